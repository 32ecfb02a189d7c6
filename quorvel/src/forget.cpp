#include "quorvel/engine/forget.hpp"

#include <charconv>
#include <set>
#include <unordered_set>

#include "quorvel/core/keyspace.hpp"
#include "quorvel/core/primitives.hpp"
#include "quorvel/diag.hpp"

namespace quorvel::forget {

namespace {

constexpr std::string_view kTarget = "quorvel::forget";

std::optional<json::Value> parse_object(std::string_view value) {
  json::Value v = json::Value::parse(value, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  return v;
}

bool match_scope(const json::Value& row, const ScopeSpec& spec) {
  return std::visit(
      [&](const auto& s) -> bool {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, ScopeSpec::BySource>) {
          auto it = row.find("source");
          return it != row.end() && it->is_string() && it->template get_ref<const std::string&>().starts_with(s.source);
        } else if constexpr (std::is_same_v<T, ScopeSpec::ByMetadata>) {
          auto meta = row.find("metadata");
          if (meta == row.end() || !meta->is_object()) return false;
          auto it = meta->find(s.key);
          return it != meta->end() && it->is_string() && it->template get_ref<const std::string&>() == s.value;
        } else {
          auto it = row.find("id");
          return it != row.end() && it->is_string() && it->template get_ref<const std::string&>() == s.id.to_string();
        }
      },
      spec.spec);
}

bool match_before(const json::Value& row, const Hlc& stamp) {
  auto bt = row.find("bt");
  if (bt == row.end() || !bt->is_object()) return false;
  auto valid = bt->find("valid");
  if (valid == bt->end() || !valid->is_array() || valid->empty()) return false;
  auto start = hlc::from_value((*valid)[0]);
  return start && *start < stamp;
}

constexpr std::string_view kGraph = "quorvel_graph";

// The record the graph path keeps beside an episode's graph items.
struct Extraction {
  struct Edge {
    std::string src, rel, dst;
    auto operator<=>(const Edge&) const = default;
  };
  Ulid episode_id;
  std::vector<Ulid> facts;
  std::vector<std::string> entities;  // entity ids, 32 hex digits
  std::vector<Edge> relations;
};

std::optional<Extraction> read_extraction(std::string_view value) {
  auto row = parse_object(value);
  if (!row) return std::nullopt;
  auto text = [](const json::Value& obj, const char* name) -> std::optional<std::string> {
    auto it = obj.find(name);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto list = [&](const char* name) -> const json::Value* {
    auto it = row->find(name);
    return it != row->end() && it->is_array() ? &*it : nullptr;
  };
  auto id = text(*row, "episode_id");
  if (!id) return std::nullopt;
  auto episode = Ulid::parse(*id);
  if (!episode) return std::nullopt;
  Extraction out{*episode, {}, {}, {}};
  if (const auto* facts = list("facts"))
    for (const auto& f : *facts) {
      if (!f.is_string()) continue;
      if (auto fid = Ulid::parse(f.get_ref<const std::string&>())) out.facts.push_back(*fid);
    }
  if (const auto* entities = list("entities"))
    for (const auto& e : *entities)
      if (e.is_string()) out.entities.push_back(e.get<std::string>());
  if (const auto* relations = list("relations"))
    for (const auto& r : *relations) {
      if (!r.is_object()) continue;
      auto src = text(r, "src"), rel = text(r, "rel"), dst = text(r, "dst");
      if (src && rel && dst) out.relations.push_back({*src, *rel, *dst});
    }
  return out;
}

// 32 hex digits back to the 16 bytes of an entity id.
std::optional<std::string> hex_bytes(std::string_view hex) {
  if (hex.size() != 32) return std::nullopt;
  std::string out(16, '\0');
  for (std::size_t i = 0; i < 16; ++i) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, v, 16);
    if (ec != std::errc() || p != hex.data() + 2 * i + 2) return std::nullopt;
    out[i] = static_cast<char>(v);
  }
  return out;
}

const char* target_name(const ForgetTarget& t) {
  switch (t.target.index()) {
    case 0: return "id";
    case 1: return "scope";
    default: return "before";
  }
}

std::string episode_prefix() { return keyspace::scope_prefix(Scope::dev()) + "episode:"; }

// Drains a scan into owned pairs; the first error item ends it.
rt::Task<StorageResult<std::vector<std::pair<std::string, std::string>>>> scan_all(SharedStorage storage,
                                                                                  std::string prefix) {
  auto stream = co_await storage->scan_range(Scope::dev(), prefix, std::nullopt);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  std::vector<std::pair<std::string, std::string>> rows;
  while (auto item = co_await stream->next()) {
    if (!*item) co_return std::unexpected(std::move(item->error()));
    rows.emplace_back((*item)->first.str(), (*item)->second.str());
  }
  co_return rows;
}

}  // namespace

bool matches_target(std::string_view, std::string_view value, const ForgetTarget& target) {
  if (std::holds_alternative<ForgetTarget::Id>(target.target)) return true;
  auto row = parse_object(value);
  if (!row) return false;
  if (const auto* spec = std::get_if<ScopeSpec>(&target.target)) return match_scope(*row, *spec);
  return match_before(*row, std::get<ForgetTarget::Before>(target.target).stamp);
}

std::vector<IndexKind> classify_indices() { return {IndexKind::Kv, IndexKind::Vector, IndexKind::Graph}; }

rt::Task<Result<std::vector<ForgetMatch>>> scan_matches(SharedStorage storage, const ForgetTarget& target,
                                                        SharedClock clock) {
  std::vector<ForgetMatch> matches;
  if (const auto* id = std::get_if<ForgetTarget::Id>(&target.target)) {
    clock->tick();
    std::string key = keyspace::episode_key(Scope::dev(), id->id);
    auto row = co_await storage->read_as_of(Scope::dev(), key, Hlc::latest());
    if (!row) co_return std::unexpected(QuorvelError(std::move(row.error())));
    if (*row) matches.push_back({key, (*row)->value.str()});
    co_return matches;
  }
  auto rows = co_await scan_all(storage, episode_prefix());
  if (!rows) co_return std::unexpected(QuorvelError(std::move(rows.error())));
  for (auto& [key, value] : *rows) {
    if (!matches_target(key, value, target)) continue;
    clock->tick();
    auto reread = co_await storage->read_as_of(Scope::dev(), key, Hlc::latest());
    if (!reread) co_return std::unexpected(QuorvelError(std::move(reread.error())));
    matches.push_back({std::move(key), std::move(value)});
  }
  co_return matches;
}

rt::Task<Result<std::vector<WriteOp>>> removal_ops(SharedStorage storage, const std::vector<ForgetMatch>& matches,
                                                   bool hard) {
  const Scope dev = Scope::dev();
  std::vector<WriteOp> ops;
  auto remove_key = [&](std::string key) {
    if (hard) ops.emplace_back(write_op::KvPurge{std::move(key)});
    else ops.emplace_back(write_op::KvDelete{std::move(key)});
  };
  auto remove_vector = [&](std::string_view index, const Ulid& id) {
    ops.emplace_back(write_op::VectorDelete{std::string(index), id.byte_string(), hard});
  };

  std::set<Ulid> episodes;
  for (const auto& m : matches) {
    auto id = Ulid::parse(std::string_view(m.key).substr(m.key.rfind(':') + 1));
    if (id) episodes.insert(*id);
    remove_key(m.key);
  }
  if (episodes.empty()) co_return ops;

  std::unordered_set<Ulid> chunk_ids;
  auto chunks = co_await scan_all(storage, keyspace::scope_prefix(dev) + "chunk:");
  if (!chunks) co_return std::unexpected(QuorvelError(std::move(chunks.error())));
  for (auto& [key, value] : *chunks) {
    auto chunk = Chunk::deserialize(value);
    if (!chunk || !episodes.contains(chunk->episode_id)) continue;
    chunk_ids.insert(chunk->id);
    remove_key(key);
    remove_vector("chunks", chunk->id);
  }

  // Section records name their member chunks and child sections; a section
  // belongs to the episode when any member does.
  auto sections = co_await scan_all(storage, keyspace::scope_prefix(dev) + "community:");
  if (!sections) co_return std::unexpected(QuorvelError(std::move(sections.error())));
  struct Section {
    std::string key;
    Ulid id;
    std::vector<Ulid> members;
    bool taken = false;
  };
  std::vector<Section> pending;
  for (auto& [key, value] : *sections) {
    auto row = parse_object(value);
    if (!row) continue;
    Section s{key, {}, {}};
    auto id = row->find("id");
    if (id == row->end() || !id->is_string()) continue;
    auto parsed = Ulid::parse(id->get_ref<const std::string&>());
    if (!parsed) continue;
    s.id = *parsed;
    if (auto members = row->find("members"); members != row->end() && members->is_array())
      for (const auto& m : *members)
        if (m.is_string())
          if (auto mid = Ulid::parse(m.get_ref<const std::string&>())) s.members.push_back(*mid);
    pending.push_back(std::move(s));
  }
  std::unordered_set<Ulid> owned = chunk_ids;
  for (bool grew = true; grew;) {
    grew = false;
    for (auto& s : pending) {
      if (s.taken) continue;
      if (std::any_of(s.members.begin(), s.members.end(), [&](const Ulid& m) { return owned.contains(m); })) {
        s.taken = grew = true;
        owned.insert(s.id);
        remove_key(s.key);
        remove_vector("communities", s.id);
      }
    }
  }

  // Only an outline that exists is removed, so the receipt counts real rows
  // (graph-path and hand-written episodes have none).
  for (const Ulid& e : episodes) {
    std::string key = keyspace::doctree_key(dev, e);
    auto outline = co_await storage->read_as_of(dev, key, Hlc::latest());
    if (!outline) co_return std::unexpected(QuorvelError(std::move(outline.error())));
    if (*outline) remove_key(std::move(key));
  }

  // Graph-path extractions: the episode's facts go with it; an entity or a
  // relation goes only when no other episode's extraction names it.
  auto extractions = co_await scan_all(storage, keyspace::scope_prefix(dev) + "extraction:");
  if (!extractions) co_return std::unexpected(QuorvelError(std::move(extractions.error())));
  std::vector<std::pair<std::string, Extraction>> forgotten;
  std::set<std::string> kept_entities;
  std::set<Extraction::Edge> kept_relations;
  for (auto& [key, value] : *extractions) {
    auto record = read_extraction(value);
    if (!record) continue;
    if (episodes.contains(record->episode_id)) {
      forgotten.emplace_back(std::move(key), std::move(*record));
    } else {
      kept_entities.insert(record->entities.begin(), record->entities.end());
      kept_relations.insert(record->relations.begin(), record->relations.end());
    }
  }
  std::set<std::string> dropped_entities;
  std::set<Extraction::Edge> dropped_relations;
  for (auto& [key, record] : forgotten) {
    remove_key(key);
    for (const Ulid& fact : record.facts) {
      remove_key(keyspace::fact_key(dev, fact));
      remove_vector("facts", fact);
    }
    for (const std::string& hex : record.entities) {
      if (kept_entities.contains(hex) || !dropped_entities.insert(hex).second) continue;
      auto id = hex_bytes(hex);
      if (!id) continue;
      ops.emplace_back(write_op::GraphNodeDelete{std::string(kGraph), *id, hard});
      ops.emplace_back(write_op::VectorDelete{"entities", *id, hard});
    }
    for (const auto& edge : record.relations) {
      if (kept_relations.contains(edge) || !dropped_relations.insert(edge).second) continue;
      auto src = hex_bytes(edge.src), dst = hex_bytes(edge.dst);
      if (!src || !dst) continue;
      ops.emplace_back(write_op::GraphEdgeDelete{std::string(kGraph), *src, *dst, edge.rel, hard});
    }
  }
  co_return ops;
}

rt::Task<Result<ForgetReceipt>> run(SharedStorage storage, SharedClock clock, ForgetRequest request) {
  const auto& opts = request.options;
  diag::Span span(diag::Level::Info, kTarget, "quorvel.forget",
                  {{"correlation_id", diag::unset},
                   {"target", target_name(request.target)},
                   {"hard", opts.hard},
                   {"dry_run", opts.dry_run}});
  span.warn(
      "Quorvel::forget is hard-coded to Scope::dev() in v0.2.x — same-scope forget under any non-`_dev_` scope "
      "silently returns zero matches. ScopedQuorvel::forget(target) lands in v0.3. See CHANGELOG.md v0.2.0 Known "
      "issues.");
  if (opts.hard && !opts.confirmation_token)
    co_return std::unexpected(
        QuorvelError(ValidateError::confirmation_required("hard-delete requires confirmation token from prior dry_run")));

  auto matches = co_await scan_matches(storage, request.target, clock);
  if (!matches) co_return std::unexpected(std::move(matches.error()));

  ForgetReceipt receipt{request.target, classify_indices(), 0, 0, Lsn{}, opts.dry_run};
  if (!opts.dry_run && !matches->empty()) {
    auto ops = co_await removal_ops(storage, *matches, opts.hard);
    if (!ops) co_return std::unexpected(std::move(ops.error()));
    auto written = co_await storage->atomic_write(Scope::dev(), *ops);
    if (!written) co_return std::unexpected(QuorvelError(std::move(written.error())));
    (opts.hard ? receipt.rows_deleted : receipt.rows_written) = ops->size();
  }

  AuditEvent event{audit::Forget{receipt}};
  std::uint64_t message_id = co_await publish_audit_event(storage, std::move(event));
  receipt.audit_lsn = Lsn{message_id, 0};
  co_return receipt;
}

}  // namespace quorvel::forget
