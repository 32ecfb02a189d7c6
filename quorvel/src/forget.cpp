#include "quorvel/engine/forget.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <unordered_set>

#include "quorvel/core/keyspace.hpp"
#include "quorvel/core/primitives.hpp"
#include "quorvel/diag.hpp"
#include "quorvel/ingest/outline.hpp"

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
  std::optional<std::vector<Ulid>> chunks;  // absent in records written before the list
};

// The ULIDs of a JSON array; other members are passed over.
std::vector<Ulid> ulids_in(const json::Value& array) {
  std::vector<Ulid> out;
  for (const auto& v : array)
    if (v.is_string())
      if (auto id = Ulid::parse(v.get_ref<const std::string&>())) out.push_back(*id);
  return out;
}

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
  Extraction out{*episode, {}, {}, {}, std::nullopt};
  if (const auto* chunks = list("chunks")) out.chunks = ulids_in(*chunks);
  if (const auto* facts = list("facts")) out.facts = ulids_in(*facts);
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

// The section ids of a stored outline: one per node, derived as ingest
// derives them.
void collect_sections(const json::Value& node, const Ulid& episode, std::string_view source, std::vector<Ulid>& out) {
  if (!node.is_object()) return;
  auto level = node.find("level");
  auto span = node.find("char_span");
  if (level != node.end() && level->is_number_unsigned() && span != node.end() && span->is_array() &&
      span->size() == 2 && (*span)[0].is_number_unsigned() && (*span)[1].is_number_unsigned())
    out.push_back(raptor_community_id(Scope::dev().as_str(), episode, source, (*span)[0].get<std::uint64_t>(),
                                      (*span)[1].get<std::uint64_t>(),
                                      static_cast<std::uint8_t>(level->get<std::uint64_t>())));
  if (auto children = node.find("children"); children != node.end() && children->is_array())
    for (const auto& child : *children) collect_sections(child, episode, source, out);
}

std::vector<Ulid> outline_sections(std::string_view outline, const Ulid& episode, std::string_view source) {
  std::vector<Ulid> out;
  auto tree = parse_object(outline);
  if (!tree) return out;
  if (auto roots = tree->find("roots"); roots != tree->end() && roots->is_array())
    for (const auto& root : *roots) collect_sections(root, episode, source, out);
  return out;
}

std::vector<Ulid> section_members(std::string_view value) {
  auto row = parse_object(value);
  if (!row) return {};
  auto members = row->find("members");
  return members != row->end() && members->is_array() ? ulids_in(*members) : std::vector<Ulid>{};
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

rt::Task<StorageResult<ScanStream>> open_scan(SharedStorage storage, std::string prefix, bool closed_too) {
  const Scope dev = Scope::dev();
  if (closed_too) co_return co_await storage->scan_last_versions(dev, prefix);
  co_return co_await storage->scan_range(dev, prefix, std::nullopt);
}

// Drains a scan into owned pairs; the first error item ends it.
rt::Task<StorageResult<std::vector<std::pair<std::string, std::string>>>> scan_all(SharedStorage storage,
                                                                                  std::string prefix,
                                                                                  bool closed_too) {
  auto stream = co_await open_scan(storage, prefix, closed_too);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  std::vector<std::pair<std::string, std::string>> rows;
  while (auto item = co_await stream->next()) {
    if (!*item) co_return std::unexpected(std::move(item->error()));
    rows.emplace_back((*item)->first.str(), (*item)->second.str());
  }
  co_return rows;
}

// The current version of a key, or with `closed_too` its last one even when
// a delete closed it.
rt::Task<StorageResult<std::optional<Row>>> read_current(SharedStorage storage, std::string key, bool closed_too) {
  const Scope dev = Scope::dev();
  if (closed_too) co_return co_await storage->read_last_version(dev, key);
  co_return co_await storage->read_as_of(dev, key, Hlc::latest());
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
                                                        SharedClock clock, bool closed_too) {
  std::vector<ForgetMatch> matches;
  if (const auto* id = std::get_if<ForgetTarget::Id>(&target.target)) {
    clock->tick();
    std::string key = keyspace::episode_key(Scope::dev(), id->id);
    auto row = co_await read_current(storage, key, closed_too);
    if (!row) co_return std::unexpected(QuorvelError(std::move(row.error())));
    if (*row) matches.push_back({key, (*row)->value.str()});
    co_return matches;
  }
  auto rows = co_await scan_all(storage, episode_prefix(), closed_too);
  if (!rows) co_return std::unexpected(QuorvelError(std::move(rows.error())));
  for (auto& [key, value] : *rows) {
    if (!matches_target(key, value, target)) continue;
    clock->tick();
    auto reread = co_await read_current(storage, key, closed_too);
    if (!reread) co_return std::unexpected(QuorvelError(std::move(reread.error())));
    matches.push_back({std::move(key), std::move(value)});
  }
  co_return matches;
}

rt::Task<Result<std::vector<WriteOp>>> removal_ops(SharedStorage storage, const std::vector<ForgetMatch>& matches,
                                                   bool hard) {
  const Scope dev = Scope::dev();
  std::vector<WriteOp> ops;
  std::unordered_set<std::string> removed;
  auto remove_key = [&](std::string key) {
    if (!removed.insert(key).second) return;
    if (hard) ops.emplace_back(write_op::KvPurge{std::move(key)});
    else ops.emplace_back(write_op::KvDelete{std::move(key)});
  };
  auto remove_vector = [&](std::string_view index, const Ulid& id) {
    ops.emplace_back(write_op::VectorDelete{std::string(index), id.byte_string(), hard});
  };
  auto remove_chunk = [&](const Ulid& id) {
    std::string key = keyspace::chunk_key(dev, id);
    if (removed.contains(key)) return;
    remove_key(std::move(key));
    remove_vector("chunks", id);
  };
  // A hard forget also reaches what a soft forget closed.
  auto read = [&](std::string key) { return read_current(storage, std::move(key), hard); };

  std::map<Ulid, std::string> episodes;  // id -> source
  for (const auto& m : matches) {
    auto id = Ulid::parse(std::string_view(m.key).substr(m.key.rfind(':') + 1));
    if (id) {
      std::string source;
      if (auto row = parse_object(m.value))
        if (auto it = row->find("source"); it != row->end() && it->is_string()) source = it->get<std::string>();
      episodes.emplace(*id, std::move(source));
    }
    remove_key(m.key);
  }
  if (episodes.empty()) co_return ops;

  std::vector<Ulid> unlisted;  // episodes whose chunks no record of theirs lists
  std::vector<std::pair<std::string, Extraction>> forgotten;
  for (const auto& [episode, source] : episodes) {
    bool listed = false;

    // The outline gives every section id; the sections list their chunks.
    std::string outline_key = keyspace::doctree_key(dev, episode);
    auto outline = co_await read(outline_key);
    if (!outline) co_return std::unexpected(QuorvelError(std::move(outline.error())));
    if (*outline) {
      listed = true;
      remove_key(std::move(outline_key));
      std::vector<Ulid> sections = outline_sections((*outline)->value.view(), episode, source);
      const std::unordered_set<Ulid> section_ids(sections.begin(), sections.end());
      for (const Ulid& id : sections) {
        std::string key = keyspace::community_key(dev, id);
        if (removed.contains(key)) continue;
        auto section = co_await read(key);
        if (!section) co_return std::unexpected(QuorvelError(std::move(section.error())));
        if (!*section) continue;
        remove_key(std::move(key));
        remove_vector("communities", id);
        for (const Ulid& member : section_members((*section)->value.view()))
          if (!section_ids.contains(member)) remove_chunk(member);
      }
    }

    std::string extraction_key = keyspace::extraction_key(dev, episode);
    auto extraction = co_await read(extraction_key);
    if (!extraction) co_return std::unexpected(QuorvelError(std::move(extraction.error())));
    if (*extraction) {
      if (auto record = read_extraction((*extraction)->value.view()); record && record->episode_id == episode) {
        if (record->chunks) {
          listed = true;
          for (const Ulid& c : *record->chunks) remove_chunk(c);
        }
        forgotten.emplace_back(std::move(extraction_key), std::move(*record));
      }
    }
    if (!listed) unlisted.push_back(episode);
  }

  // Episodes written without an outline or a chunk list (hand-written rows,
  // stores from before the list): their chunks are found by a scan.
  if (!unlisted.empty()) {
    const std::unordered_set<Ulid> wanted(unlisted.begin(), unlisted.end());
    auto chunks = co_await scan_all(storage, keyspace::scope_prefix(dev) + "chunk:", hard);
    if (!chunks) co_return std::unexpected(QuorvelError(std::move(chunks.error())));
    for (auto& [key, value] : *chunks) {
      auto chunk = Chunk::deserialize(value);
      if (chunk && wanted.contains(chunk->episode_id)) remove_chunk(chunk->id);
    }
  }

  // Graph-path extractions: the episode's facts go with it; an entity or a
  // relation goes only when no other episode's extraction names it, which
  // takes a look at the others only when there is a shared item to weigh.
  std::set<std::string> kept_entities;
  std::set<Extraction::Edge> kept_relations;
  const bool weigh = std::any_of(forgotten.begin(), forgotten.end(), [](const auto& f) {
    return !f.second.entities.empty() || !f.second.relations.empty();
  });
  if (weigh) {
    auto extractions = co_await scan_all(storage, keyspace::scope_prefix(dev) + "extraction:", false);
    if (!extractions) co_return std::unexpected(QuorvelError(std::move(extractions.error())));
    for (auto& [key, value] : *extractions) {
      auto record = read_extraction(value);
      if (!record || episodes.contains(record->episode_id)) continue;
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

  auto matches = co_await scan_matches(storage, request.target, clock, opts.hard);
  if (!matches) co_return std::unexpected(std::move(matches.error()));

  ForgetReceipt receipt{request.target, classify_indices(), 0, 0, Lsn{}, opts.dry_run};
  if (!opts.dry_run && !matches->empty()) {
    auto ops = co_await removal_ops(storage, *matches, opts.hard);
    if (!ops) co_return std::unexpected(std::move(ops.error()));
    auto written = co_await storage->atomic_write(Scope::dev(), *ops);
    if (!written) co_return std::unexpected(QuorvelError(std::move(written.error())));
    (opts.hard ? receipt.rows_deleted : receipt.rows_written) = ops->size();
  }

  // A forget that wrote is audited even when its caller gave up meanwhile.
  AuditEvent event{audit::Forget{receipt}};
  auto publishing = rt::shielded(publish_audit_event(storage, std::move(event)));
  std::uint64_t message_id = co_await std::move(publishing);
  receipt.audit_lsn = Lsn{message_id, 0};
  co_return receipt;
}

}  // namespace quorvel::forget
