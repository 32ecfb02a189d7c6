#include "quorvel/engine/forget.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <unordered_set>

#include "quorvel/core/keyspace.hpp"
#include "quorvel/core/primitives.hpp"
#include "quorvel/diag.hpp"
#include "quorvel/ingest/episode_index.hpp"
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

// A relation as the graph path records it: entity ids as 32 hex digits.
struct Edge {
  std::string src, rel, dst;
  auto operator<=>(const Edge&) const = default;
};

// The record the graph path keeps beside an episode's graph items.
struct Extraction {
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

std::optional<std::string> text_in(const json::Value& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

const json::Value* array_in(const json::Value& obj, const char* name) {
  auto it = obj.find(name);
  return it != obj.end() && it->is_array() ? &*it : nullptr;
}

std::vector<Edge> edges_in(const json::Value& array) {
  std::vector<Edge> out;
  for (const auto& r : array) {
    if (!r.is_object()) continue;
    auto src = text_in(r, "src"), rel = text_in(r, "rel"), dst = text_in(r, "dst");
    if (src && rel && dst) out.push_back({*src, *rel, *dst});
  }
  return out;
}

std::optional<Extraction> read_extraction(std::string_view value) {
  auto row = parse_object(value);
  if (!row) return std::nullopt;
  auto id = text_in(*row, "episode_id");
  if (!id) return std::nullopt;
  auto episode = Ulid::parse(*id);
  if (!episode) return std::nullopt;
  Extraction out{*episode, {}, {}, {}, std::nullopt};
  if (const auto* chunks = array_in(*row, "chunks")) out.chunks = ulids_in(*chunks);
  if (const auto* facts = array_in(*row, "facts")) out.facts = ulids_in(*facts);
  if (const auto* entities = array_in(*row, "entities"))
    for (const auto& e : *entities)
      if (e.is_string()) out.entities.push_back(e.get<std::string>());
  if (const auto* relations = array_in(*row, "relations")) out.relations = edges_in(*relations);
  return out;
}

// What an episode's records name: records of its own (sections, chunks,
// facts) and the graph items it may share with other episodes.
struct Named {
  std::set<Ulid> sections, chunks, facts;
  std::set<std::string> entities;
  std::set<Edge> relations;
  std::set<std::string> index;  // keys of episode index records

  void merge(const Named& o) {
    index.insert(o.index.begin(), o.index.end());
    sections.insert(o.sections.begin(), o.sections.end());
    chunks.insert(o.chunks.begin(), o.chunks.end());
    facts.insert(o.facts.begin(), o.facts.end());
    entities.insert(o.entities.begin(), o.entities.end());
    relations.insert(o.relations.begin(), o.relations.end());
  }
  void add(const Extraction& e) {
    if (e.chunks) chunks.insert(e.chunks->begin(), e.chunks->end());
    facts.insert(e.facts.begin(), e.facts.end());
    entities.insert(e.entities.begin(), e.entities.end());
    relations.insert(e.relations.begin(), e.relations.end());
  }
};

json::Value named_value(const Named& n) {
  auto ids = [](const std::set<Ulid>& set) {
    json::Value out = json::Value::array();
    for (const Ulid& id : set) out.push_back(id.to_string());
    return out;
  };
  json::Value relations = json::Value::array();
  for (const Edge& e : n.relations) relations.push_back({{"dst", e.dst}, {"rel", e.rel}, {"src", e.src}});
  json::Value entities = json::Value::array();
  for (const std::string& e : n.entities) entities.push_back(e);
  return {{"chunks", ids(n.chunks)},
          {"entities", std::move(entities)},
          {"facts", ids(n.facts)},
          {"relations", std::move(relations)},
          {"sections", ids(n.sections)}};
}

Named named_from(const json::Value& v) {
  Named out;
  if (!v.is_object()) return out;
  auto ids = [&](const char* name, std::set<Ulid>& into) {
    if (const auto* a = array_in(v, name))
      for (const Ulid& id : ulids_in(*a)) into.insert(id);
  };
  ids("sections", out.sections);
  ids("chunks", out.chunks);
  ids("facts", out.facts);
  if (const auto* a = array_in(v, "entities"))
    for (const auto& e : *a)
      if (e.is_string()) out.entities.insert(e.get<std::string>());
  if (const auto* a = array_in(v, "relations"))
    for (Edge& e : edges_in(*a)) out.relations.insert(std::move(e));
  if (const auto* a = array_in(v, "index"))
    for (const auto& k : *a)
      if (k.is_string()) out.index.insert(k.get<std::string>());
  return out;
}

// The record of an episode's earlier versions (`keyspace::versions_key`):
// what versions replaced by a later ingest named ("open"), and what
// versions a soft forget had closed before the episode was ingested again
// ("closed": only a hard forget still has work there).
struct Earlier {
  Named open, closed;
};

std::optional<Earlier> read_earlier(std::string_view value, const Ulid& episode) {
  auto row = parse_object(value);
  if (!row || text_in(*row, "episode_id") != episode.to_string()) return std::nullopt;
  Earlier out;
  if (auto it = row->find("open"); it != row->end()) out.open = named_from(*it);
  if (auto it = row->find("closed"); it != row->end()) out.closed = named_from(*it);
  return out;
}

std::string earlier_text(const Ulid& episode, const Earlier& e) {
  json::Value record = {
      {"closed", named_value(e.closed)}, {"episode_id", episode.to_string()}, {"open", named_value(e.open)}};
  return json::dump(record);
}

// The section ids of a stored outline: one per node, derived as ingest
// derives them.
void collect_sections(const json::Value& node, std::string_view scope, const Ulid& episode, std::string_view source,
                      std::vector<Ulid>& out) {
  if (!node.is_object()) return;
  auto level = node.find("level");
  auto span = node.find("char_span");
  if (level != node.end() && level->is_number_unsigned() && span != node.end() && span->is_array() &&
      span->size() == 2 && (*span)[0].is_number_unsigned() && (*span)[1].is_number_unsigned())
    out.push_back(raptor_community_id(scope, episode, source, (*span)[0].get<std::uint64_t>(),
                                      (*span)[1].get<std::uint64_t>(),
                                      static_cast<std::uint8_t>(level->get<std::uint64_t>())));
  if (auto children = node.find("children"); children != node.end() && children->is_array())
    for (const auto& child : *children) collect_sections(child, scope, episode, source, out);
}

std::vector<Ulid> outline_sections(std::string_view outline, const Scope& scope, const Ulid& episode,
                                   std::string_view source) {
  std::vector<Ulid> out;
  auto tree = parse_object(outline);
  if (!tree) return out;
  if (auto roots = tree->find("roots"); roots != tree->end() && roots->is_array())
    for (const auto& root : *roots) collect_sections(root, scope.as_str(), episode, source, out);
  return out;
}

std::vector<Ulid> section_members(std::string_view value) {
  auto row = parse_object(value);
  if (!row) return {};
  const auto* members = array_in(*row, "members");
  return members ? ulids_in(*members) : std::vector<Ulid>{};
}

std::string source_of(std::string_view episode_row) {
  auto row = parse_object(episode_row);
  return row ? text_in(*row, "source").value_or("") : std::string();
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
rt::Task<StorageResult<std::optional<Row>>> read_current(SharedStorage storage, Scope scope, std::string key,
                                                         bool closed_too) {
  if (closed_too) co_return co_await storage->read_last_version(scope, key);
  co_return co_await storage->read_as_of(scope, key, Hlc::latest());
}

// The versions before the newest that a forget has still to reach: for a
// hard forget all of them; for a soft one those each replaced by the next,
// back from a current newest (a version a forget closed was closed with
// every version before it).
std::vector<Row> earlier_versions(const std::vector<Row>& rows, bool hard) {
  if (rows.size() < 2) return {};
  std::size_t from = 0;
  if (!hard) {
    if (rows.back().bt.sys.end) return {};
    from = rows.size() - 1;
    while (from > 0 && rows[from - 1].bt.sys.end == rows[from].bt.sys.start) --from;
  }
  return std::vector<Row>(rows.begin() + static_cast<std::ptrdiff_t>(from), rows.end() - 1);
}

// What the newest stored version of the episode's outline, sections and
// extraction record name, closed or not.
rt::Task<Result<Named>> newest_named(SharedStorage storage, Scope scope, Ulid episode, std::string source) {
  Named out;
  const std::string outline_key = keyspace::doctree_key(scope, episode);
  auto outline = co_await read_current(storage, scope, outline_key, true);
  if (!outline) co_return std::unexpected(QuorvelError(std::move(outline.error())));
  if (*outline) {
    const std::vector<Ulid> sections = outline_sections((*outline)->value.view(), scope, episode, source);
    const std::set<Ulid> section_ids(sections.begin(), sections.end());
    for (const Ulid& id : sections) {
      std::string key = keyspace::community_key(scope, id);
      auto section = co_await read_current(storage, scope, std::move(key), true);
      if (!section) co_return std::unexpected(QuorvelError(std::move(section.error())));
      if (!*section) continue;
      out.sections.insert(id);
      for (const Ulid& member : section_members((*section)->value.view()))
        if (!section_ids.contains(member)) out.chunks.insert(member);
    }
  }
  std::string extraction_key = keyspace::extraction_key(scope, episode);
  auto extraction = co_await read_current(storage, scope, std::move(extraction_key), true);
  if (!extraction) co_return std::unexpected(QuorvelError(std::move(extraction.error())));
  if (*extraction)
    if (auto record = read_extraction((*extraction)->value.view()); record && record->episode_id == episode)
      out.add(*record);
  co_return out;
}

// The operations of one forget, each record and vector once.
class Removal {
 public:
  Removal(SharedStorage storage, bool hard) : storage_(std::move(storage)), hard_(hard) {}

  bool done(const std::string& key) const { return keys_.contains(key); }
  void key(std::string key) {
    if (!keys_.insert(key).second) return;
    if (hard_) ops_.emplace_back(write_op::KvPurge{std::move(key)});
    else ops_.emplace_back(write_op::KvDelete{std::move(key)});
  }
  void vector(std::string_view index, std::string id) {
    if (!vectors_.insert(std::string(index) + '\0' + id).second) return;
    ops_.emplace_back(write_op::VectorDelete{std::string(index), std::move(id), hard_});
  }
  void record(std::string key, std::string_view index, const Ulid& id) {
    if (done(key)) return;
    this->key(std::move(key));
    vector(index, id.byte_string());
  }
  // What this forget reaches of a key: the version `read` gives, and the
  // earlier versions the store still holds (`earlier_versions`).
  struct Stored {
    std::optional<Row> newest;
    std::vector<Row> earlier;
  };
  rt::Task<StorageResult<Stored>> stored(std::string key) const {
    Stored out;
    if (!storage_->keeps_versions()) {
      auto row = co_await read(std::move(key));
      if (!row) co_return std::unexpected(std::move(row.error()));
      out.newest = std::move(*row);
      co_return out;
    }
    auto rows = co_await storage_->read_versions(Scope::dev(), key);
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    out.earlier = earlier_versions(*rows, hard_);
    if (!rows->empty() && (hard_ || !rows->back().bt.sys.end)) out.newest = std::move(rows->back());
    co_return out;
  }
  // A record with its vector, when it is still stored.
  rt::Task<StorageResult<void>> record_if_stored(std::string key, std::string_view index, Ulid id) {
    if (done(key)) co_return StorageResult<void>{};
    auto row = co_await read(key);
    if (!row) co_return std::unexpected(std::move(row.error()));
    if (*row) record(std::move(key), index, id);
    co_return StorageResult<void>{};
  }
  void op(WriteOp op) { ops_.push_back(std::move(op)); }
  // What a soft forget closes is current; a hard one also reaches what a
  // soft one closed.
  rt::Task<StorageResult<std::optional<Row>>> read(std::string key) const {
    return read_current(storage_, Scope::dev(), std::move(key), hard_);
  }
  std::vector<WriteOp> take() { return std::move(ops_); }

 private:
  SharedStorage storage_;
  bool hard_;
  std::vector<WriteOp> ops_;
  std::unordered_set<std::string> keys_, vectors_;
};

}  // namespace

bool matches_target(std::string_view, std::string_view value, const ForgetTarget& target) {
  if (std::holds_alternative<ForgetTarget::Id>(target.target)) return true;
  auto row = parse_object(value);
  if (!row) return false;
  if (const auto* spec = std::get_if<ScopeSpec>(&target.target)) return match_scope(*row, *spec);
  return match_before(*row, std::get<ForgetTarget::Before>(target.target).stamp);
}

namespace {

bool is_index_key(std::string_view key) { return key.starts_with(episode_index::prefix(Scope::dev())); }

// What a forget's receipt counts: the operations that remove what ingest
// stored, not the index records that found it.
std::size_t counted(const std::vector<WriteOp>& ops) {
  return static_cast<std::size_t>(std::count_if(ops.begin(), ops.end(), [](const WriteOp& op) {
    if (const auto* d = std::get_if<write_op::KvDelete>(&op)) return !is_index_key(d->key);
    if (const auto* p = std::get_if<write_op::KvPurge>(&op)) return !is_index_key(p->key);
    return true;
  }));
}

// The index records of every episode row the scope holds, current or
// closed, and the mark that they are all there: laid once, on the first
// forget that writes, in a store an older build wrote. Until then matching
// scans the episode rows.
rt::Task<Result<void>> lay_index(SharedStorage storage) {
  const Scope dev = Scope::dev();
  const std::string built = episode_index::built_key(dev);
  auto mark = co_await storage->read_as_of(dev, built, Hlc::latest());
  if (!mark) co_return std::unexpected(QuorvelError(std::move(mark.error())));
  if (*mark) co_return Result<void>{};
  auto rows = co_await scan_all(storage, episode_prefix(), true);
  if (!rows) co_return std::unexpected(QuorvelError(std::move(rows.error())));
  // Records an ingest of this build wrote stay as they are.
  auto laid = co_await scan_all(storage, episode_index::prefix(dev), true);
  if (!laid) co_return std::unexpected(QuorvelError(std::move(laid.error())));
  std::unordered_set<std::string> present;
  for (auto& [key, value] : *laid) present.insert(std::move(key));
  std::vector<WriteOp> ops;
  std::vector<std::pair<std::string, std::vector<std::string>>> laid_for;  // episode key, its records
  std::size_t missing = 0;
  for (std::size_t i = 0; i <= rows->size(); ++i) {
    if (i < rows->size()) {
      const auto& [key, value] = (*rows)[i];
      auto id = episode_index::episode_of(key);
      if (!id) continue;
      std::vector<std::string> keys = episode_index::keys_of_row(dev, *id, value);
      std::erase_if(keys, [&](const std::string& k) { return present.contains(k); });
      if (keys.empty()) continue;
      ++missing;
      for (WriteOp& op : episode_index::puts(keys, *id)) ops.push_back(std::move(op));
      laid_for.emplace_back(key, std::move(keys));
      if (ops.size() < 4096) continue;
    } else {
      ops.emplace_back(write_op::KvPut{built, "1"});
    }
    auto written = co_await storage->atomic_write(dev, ops);
    if (!written) co_return std::unexpected(QuorvelError(std::move(written.error())));
    ops.clear();
    // A hard forget that erased a row after it was read here could not see
    // the records laid for it: they go again, so none names what it erased.
    // One that comes later finds them from the row.
    std::vector<WriteOp> stale;
    for (auto& [key, keys] : laid_for) {
      auto row = co_await read_current(storage, dev, key, true);
      if (!row) co_return std::unexpected(QuorvelError(std::move(row.error())));
      if (*row) continue;
      for (std::string& k : keys) stale.emplace_back(write_op::KvPurge{std::move(k)});
    }
    laid_for.clear();
    if (!stale.empty())
      if (auto purged = co_await storage->atomic_write(dev, stale); !purged)
        co_return std::unexpected(QuorvelError(std::move(purged.error())));
  }
  // Said only where an older build left rows without records.
  if (missing > 0) diag::info(kTarget, "episode index laid", {{"episodes", missing}});
  co_return Result<void>{};
}

// Where the index records of the episodes a scope or time target may match
// are: the range [first, second); nullopt for a target that names its
// episode (by id, or `ByEpisode`).
std::optional<std::pair<std::string, std::string>> index_range(const ForgetTarget& target) {
  const Scope dev = Scope::dev();
  auto whole = [](std::string prefix) {
    std::string upper = keyspace::prefix_upper_bound(prefix).value_or(std::string());
    return std::pair{std::move(prefix), std::move(upper)};
  };
  if (const auto* before = std::get_if<ForgetTarget::Before>(&target.target))
    return std::pair{episode_index::valid_prefix(dev), episode_index::valid_bound(dev, before->stamp)};
  const auto* scope = std::get_if<ScopeSpec>(&target.target);
  if (!scope) return std::nullopt;
  const auto& spec = *scope;
  if (const auto* by = std::get_if<ScopeSpec::BySource>(&spec.spec))
    return whole(episode_index::source_prefix(dev, by->source));
  if (const auto* by = std::get_if<ScopeSpec::ByMetadata>(&spec.spec))
    return whole(episode_index::metadata_prefix(dev, by->key, by->value));
  return std::nullopt;
}

// The matches of a scope or time target through the episode index, or
// nullopt while the store has none.
rt::Task<Result<std::optional<std::vector<ForgetMatch>>>> index_matches(SharedStorage storage,
                                                                        const ForgetTarget& target, SharedClock clock,
                                                                        bool closed_too) {
  using Out = std::optional<std::vector<ForgetMatch>>;
  const Scope dev = Scope::dev();
  const auto range = index_range(target);
  std::set<std::string> keys;  // episode keys, in the order a scan gives them
  if (!range) {
    const auto& spec = std::get<ScopeSpec>(target.target);
    keys.insert(keyspace::episode_key(dev, std::get<ScopeSpec::ByEpisode>(spec.spec).id));
  } else {
    auto mark = co_await storage->read_as_of(dev, episode_index::built_key(dev), Hlc::latest());
    if (!mark) co_return std::unexpected(QuorvelError(std::move(mark.error())));
    if (!*mark) co_return Out{};
    auto stream = co_await storage->scan_key_range(dev, range->first, range->second, closed_too);
    if (!stream) co_return std::unexpected(QuorvelError(std::move(stream.error())));
    while (auto item = co_await stream->next()) {
      if (!*item) co_return std::unexpected(QuorvelError(std::move(item->error())));
      if (auto id = episode_index::episode_of((*item)->first.view())) keys.insert(keyspace::episode_key(dev, *id));
    }
  }
  // A record only points (an older version's, or one laid beside a
  // re-ingest): the row decides.
  std::vector<ForgetMatch> matches;
  for (const std::string& key : keys) {
    auto row = co_await read_current(storage, dev, key, closed_too);
    if (!row) co_return std::unexpected(QuorvelError(std::move(row.error())));
    if (!*row || !matches_target(key, (*row)->value.view(), target)) continue;
    clock->tick();
    matches.push_back({key, (*row)->value.str()});
  }
  co_return Out{std::move(matches)};
}

}  // namespace

std::vector<IndexKind> classify_indices() { return {IndexKind::Kv, IndexKind::Vector, IndexKind::Graph}; }

rt::Task<Result<std::vector<ForgetMatch>>> scan_matches(SharedStorage storage, const ForgetTarget& target,
                                                        SharedClock clock, bool closed_too) {
  std::vector<ForgetMatch> matches;
  if (const auto* id = std::get_if<ForgetTarget::Id>(&target.target)) {
    clock->tick();
    std::string key = keyspace::episode_key(Scope::dev(), id->id);
    auto row = co_await read_current(storage, Scope::dev(), key, closed_too);
    if (!row) co_return std::unexpected(QuorvelError(std::move(row.error())));
    if (*row) matches.push_back({key, (*row)->value.str()});
    co_return matches;
  }
  auto indexed = co_await index_matches(storage, target, clock, closed_too);
  if (!indexed) co_return std::unexpected(std::move(indexed.error()));
  if (*indexed) co_return std::move(**indexed);
  auto rows = co_await scan_all(storage, episode_prefix(), closed_too);
  if (!rows) co_return std::unexpected(QuorvelError(std::move(rows.error())));
  for (auto& [key, value] : *rows) {
    if (!matches_target(key, value, target)) continue;
    clock->tick();
    auto reread = co_await read_current(storage, Scope::dev(), key, closed_too);
    if (!reread) co_return std::unexpected(QuorvelError(std::move(reread.error())));
    matches.push_back({std::move(key), std::move(value)});
  }
  co_return matches;
}

namespace {

// The episode id a key of the prefix `versions_key` names, whichever record
// (one version's, or the merged one of builds before) it is.
std::optional<Ulid> versions_episode(std::string_view key, std::string_view kind_prefix) {
  if (!key.starts_with(kind_prefix) || key.size() < kind_prefix.size() + 26) return std::nullopt;
  auto id = Ulid::parse(key.substr(kind_prefix.size(), 26));
  return id ? std::optional(*id) : std::nullopt;
}

// What a record of one version names ("stored", written with that version,
// so every item is there), or nullopt for the merged record of builds
// before, read as `Earlier`.
std::optional<Named> version_stored(std::string_view value, const Ulid& episode) {
  auto row = parse_object(value);
  if (!row || text_in(*row, "episode_id") != episode.to_string()) return std::nullopt;
  auto it = row->find("stored");
  if (it == row->end()) return std::nullopt;
  return named_from(*it);
}

// `episodes` (id -> source) and the matched keys removed with them.
rt::Task<Result<std::vector<WriteOp>>> removal_for(SharedStorage storage, std::map<Ulid, std::string> episodes,
                                                   std::vector<std::string> keys, bool hard) {
  const Scope dev = Scope::dev();
  Removal out(storage, hard);
  // A chunk named by a record read now: written with it, so there.
  auto remove_chunk = [&](const Ulid& id) { out.record(keyspace::chunk_key(dev, id), "chunks", id); };
  auto failed = [](StorageError e) { return std::unexpected(QuorvelError(std::move(e))); };

  for (std::string& key : keys) out.key(std::move(key));
  if (episodes.empty()) co_return out.take();

  std::vector<Ulid> unlisted;  // episodes whose chunks no record of theirs lists
  // Extraction records and the graph items only earlier versions name (no key).
  std::vector<std::pair<std::string, Extraction>> forgotten;
  for (const auto& [episode, source] : episodes) {
    bool listed = false;
    std::set<Ulid> sections;  // named by any version
    Named earlier;            // named by earlier versions: removed where still stored

    // The newest outline gives every section id; the sections list their
    // chunks. Earlier outlines give those of earlier versions.
    const std::string outline_key = keyspace::doctree_key(dev, episode);
    auto outline = co_await out.stored(outline_key);
    if (!outline) co_return failed(std::move(outline.error()));
    if (outline->newest) {
      listed = true;
      out.key(outline_key);
      for (const Ulid& id : outline_sections(outline->newest->value.view(), dev, episode, source)) sections.insert(id);
    }
    if (!outline->earlier.empty()) {
      listed = true;
      // Section ids hash the source, which each version of the episode row holds.
      std::set<std::string> sources{source};
      auto rows = co_await storage->read_versions(dev, keyspace::episode_key(dev, episode));
      if (!rows) co_return failed(std::move(rows.error()));
      for (const Row& row : *rows) sources.insert(source_of(row.value.view()));
      for (const Row& row : outline->earlier)
        for (const std::string& s : sources)
          for (const Ulid& id : outline_sections(row.value.view(), dev, episode, s)) sections.insert(id);
    }

    // Each version's record, written with it: what it stored. And the
    // record builds before kept of the versions before the newest (merged
    // into one key, or one key per version for a version they left),
    // whose items may be gone already.
    Named own;
    const std::string versions_key = keyspace::versions_key(dev, episode);
    auto versions = co_await scan_all(storage, versions_key, hard);
    if (!versions) co_return failed(std::move(versions.error()));
    for (auto& [key, value] : *versions) {
      listed = true;
      if (auto stored = version_stored(value, episode)) {
        own.merge(*stored);
      } else if (auto record = read_earlier(value, episode)) {
        earlier.merge(record->open);
        if (hard) earlier.merge(record->closed);
      }
      out.key(std::move(key));
    }
    sections.insert(earlier.sections.begin(), earlier.sections.end());
    sections.insert(own.sections.begin(), own.sections.end());
    for (const Ulid& c : own.chunks) remove_chunk(c);
    // Every version's index records, whatever source or metadata it had.
    for (const std::string& k : own.index)
      if (is_index_key(k) && episode_index::episode_of(k) == episode) out.key(k);
    for (const Ulid& f : own.facts) out.record(keyspace::fact_key(dev, f), "facts", f);
    if (!own.entities.empty() || !own.relations.empty())
      forgotten.emplace_back(std::string(), Extraction{episode,
                                                       {},
                                                       {own.entities.begin(), own.entities.end()},
                                                       {own.relations.begin(), own.relations.end()},
                                                       std::nullopt});

    const std::string extraction_key = keyspace::extraction_key(dev, episode);
    auto extraction = co_await out.stored(extraction_key);
    if (!extraction) co_return failed(std::move(extraction.error()));
    for (const Row& row : extraction->earlier)
      if (auto record = read_extraction(row.value.view()); record && record->episode_id == episode) {
        listed = listed || record->chunks.has_value();
        earlier.add(*record);
      }
    if (extraction->newest) {
      if (auto record = read_extraction(extraction->newest->value.view()); record && record->episode_id == episode) {
        if (record->chunks) {
          listed = true;
          for (const Ulid& c : *record->chunks) remove_chunk(c);
        }
        forgotten.emplace_back(extraction_key, std::move(*record));
      }
    }

    for (const Ulid& id : sections) {
      std::string key = keyspace::community_key(dev, id);
      if (out.done(key)) continue;
      auto section = co_await out.stored(key);
      if (!section) co_return failed(std::move(section.error()));
      for (const Row& row : section->earlier)
        for (const Ulid& member : section_members(row.value.view())) earlier.chunks.insert(member);
      if (!section->newest) continue;
      out.record(std::move(key), "communities", id);
      for (const Ulid& member : section_members(section->newest->value.view()))
        if (!sections.contains(member)) remove_chunk(member);
    }

    // What only earlier versions name may be gone already: each is read.
    for (const Ulid& id : earlier.chunks) {
      if (sections.contains(id)) continue;
      std::string key = keyspace::chunk_key(dev, id);
      auto removed = co_await out.record_if_stored(std::move(key), "chunks", id);
      if (!removed) co_return failed(std::move(removed.error()));
    }
    for (const Ulid& id : earlier.facts) {
      std::string key = keyspace::fact_key(dev, id);
      auto removed = co_await out.record_if_stored(std::move(key), "facts", id);
      if (!removed) co_return failed(std::move(removed.error()));
    }
    if (!earlier.entities.empty() || !earlier.relations.empty())
      forgotten.emplace_back(std::string(),
                             Extraction{episode,
                                        {},
                                        {earlier.entities.begin(), earlier.entities.end()},
                                        {earlier.relations.begin(), earlier.relations.end()},
                                        std::nullopt});
    if (!listed) unlisted.push_back(episode);
  }

  // Episodes written without an outline or a chunk list (hand-written rows,
  // stores from before the list): their chunks are found by a scan.
  if (!unlisted.empty()) {
    const std::unordered_set<Ulid> wanted(unlisted.begin(), unlisted.end());
    auto chunks = co_await scan_all(storage, keyspace::scope_prefix(dev) + "chunk:", hard);
    if (!chunks) co_return failed(std::move(chunks.error()));
    for (auto& [key, value] : *chunks) {
      auto chunk = Chunk::deserialize(value);
      if (chunk && wanted.contains(chunk->episode_id)) remove_chunk(chunk->id);
    }
  }

  // Graph-path extractions: the episode's facts go with it; an entity or a
  // relation goes only when no other episode's extraction (or a current
  // earlier version of it) names it, which takes a look at the others only
  // when there is a shared item to weigh.
  std::set<std::string> kept_entities;
  std::set<Edge> kept_relations;
  const bool weigh = std::any_of(forgotten.begin(), forgotten.end(), [](const auto& f) {
    return !f.second.entities.empty() || !f.second.relations.empty();
  });
  if (weigh) {
    auto extractions = co_await scan_all(storage, keyspace::scope_prefix(dev) + "extraction:", false);
    if (!extractions) co_return failed(std::move(extractions.error()));
    for (auto& [key, value] : *extractions) {
      auto record = read_extraction(value);
      if (!record || episodes.contains(record->episode_id)) continue;
      kept_entities.insert(record->entities.begin(), record->entities.end());
      kept_relations.insert(record->relations.begin(), record->relations.end());
    }
    const std::string versions_prefix = keyspace::scope_prefix(dev) + "versions:";
    auto versions = co_await scan_all(storage, versions_prefix, false);
    if (!versions) co_return failed(std::move(versions.error()));
    for (auto& [key, value] : *versions) {
      auto id = versions_episode(key, versions_prefix);
      if (!id || episodes.contains(*id)) continue;
      Named named;
      if (auto stored = version_stored(value, *id)) named = std::move(*stored);
      else if (auto record = read_earlier(value, *id)) named = std::move(record->open);
      kept_entities.insert(named.entities.begin(), named.entities.end());
      kept_relations.insert(named.relations.begin(), named.relations.end());
    }
  }
  std::set<std::string> dropped_entities;
  std::set<Edge> dropped_relations;
  for (auto& [key, record] : forgotten) {
    if (!key.empty()) out.key(key);
    for (const Ulid& fact : record.facts) out.record(keyspace::fact_key(dev, fact), "facts", fact);
    for (const std::string& hex : record.entities) {
      if (kept_entities.contains(hex) || !dropped_entities.insert(hex).second) continue;
      auto id = hex_bytes(hex);
      if (!id) continue;
      out.op(write_op::GraphNodeDelete{std::string(kGraph), *id, hard});
      out.vector("entities", *id);
    }
    for (const auto& edge : record.relations) {
      if (kept_relations.contains(edge) || !dropped_relations.insert(edge).second) continue;
      auto src = hex_bytes(edge.src), dst = hex_bytes(edge.dst);
      if (!src || !dst) continue;
      out.op(write_op::GraphEdgeDelete{std::string(kGraph), *src, *dst, edge.rel, hard});
    }
  }
  co_return out.take();
}

// The matched episodes: id -> source.
std::map<Ulid, std::string> episodes_of(const std::vector<ForgetMatch>& matches) {
  std::map<Ulid, std::string> out;
  for (const auto& m : matches)
    if (auto id = Ulid::parse(std::string_view(m.key).substr(m.key.rfind(':') + 1)))
      out.emplace(*id, source_of(m.value));
  return out;
}

// What the first write of a forget reached.
struct Applied {
  std::map<Ulid, std::string> episodes;
  std::size_t written = 0;
};

rt::Task<Result<Applied>> apply(SharedStorage storage, SharedClock clock, ForgetTarget target, ForgetOptions opts) {
  if (!opts.dry_run && index_range(target)) {
    auto laid = co_await lay_index(storage);
    if (!laid) co_return std::unexpected(std::move(laid.error()));
  }
  auto matches = co_await scan_matches(storage, target, clock, opts.hard);
  if (!matches) co_return std::unexpected(std::move(matches.error()));
  Applied out;
  if (opts.dry_run || matches->empty()) co_return out;
  auto ops = co_await removal_ops(storage, *matches, opts.hard);
  if (!ops) co_return std::unexpected(std::move(ops.error()));
  auto written = co_await storage->atomic_write(Scope::dev(), *ops);
  if (!written) co_return std::unexpected(QuorvelError(std::move(written.error())));
  out.episodes = episodes_of(*matches);
  out.written = counted(*ops);
  co_return out;
}

// Nothing makes a forget's write conditional on what it read, so an ingest
// of a matched id that committed in between stored a version the write did
// not name (and may have lost its episode row to it). Rounds follow until
// no version the forget must reach is left under a matched id: its record
// is there (any, hard; a current one, soft) only if a version came since.
rt::Task<Result<std::size_t>> settle(SharedStorage storage, const std::map<Ulid, std::string>& episodes, bool hard) {
  const Scope dev = Scope::dev();
  std::size_t written = 0;
  for (;;) {
    std::map<Ulid, std::string> again;
    std::vector<std::string> keys;
    for (const auto& [id, source] : episodes) {
      auto left = co_await scan_all(storage, keyspace::versions_key(dev, id), hard);
      if (!left) co_return std::unexpected(QuorvelError(std::move(left.error())));
      if (left->empty()) continue;
      std::string key = keyspace::episode_key(dev, id);
      auto row = co_await read_current(storage, dev, key, hard);
      if (!row) co_return std::unexpected(QuorvelError(std::move(row.error())));
      std::string now = *row ? source_of((*row)->value.view()) : source;
      if (*row) {
        for (std::string& k : episode_index::keys_of_row(dev, id, (*row)->value.view())) keys.push_back(std::move(k));
        keys.push_back(std::move(key));
      }
      again.emplace(id, std::move(now));
    }
    if (again.empty()) co_return written;
    auto ops = co_await removal_for(storage, std::move(again), std::move(keys), hard);
    if (!ops) co_return std::unexpected(std::move(ops.error()));
    auto w = co_await storage->atomic_write(dev, *ops);
    if (!w) co_return std::unexpected(QuorvelError(std::move(w.error())));
    written += counted(*ops);
  }
}

}  // namespace

rt::Task<Result<std::vector<WriteOp>>> removal_ops(SharedStorage storage, const std::vector<ForgetMatch>& matches,
                                                   bool hard) {
  std::vector<std::string> keys;
  for (const auto& m : matches) {
    keys.push_back(m.key);
    if (auto id = episode_index::episode_of(m.key))
      for (std::string& k : episode_index::keys_of_row(Scope::dev(), *id, m.value)) keys.push_back(std::move(k));
  }
  co_return co_await removal_for(std::move(storage), episodes_of(matches), std::move(keys), hard);
}

rt::Task<Result<std::optional<WriteOp>>> versions_write(SharedStorage storage, Scope scope, Ulid episode) {
  using Out = std::optional<WriteOp>;
  const std::string episode_key = keyspace::episode_key(scope, episode);
  auto newest = co_await read_current(storage, scope, episode_key, true);
  if (!newest) co_return std::unexpected(QuorvelError(std::move(newest.error())));
  if (!*newest) co_return Out{};  // the first version: one read
  // A version this build wrote has its own record, and so has any version
  // before it that another ingest of this build found: nothing to add.
  auto records = co_await storage->scan_last_versions(scope, keyspace::versions_key(scope, episode) + ':');
  if (!records) co_return std::unexpected(QuorvelError(std::move(records.error())));
  if (auto first = co_await records->next()) {
    if (!*first) co_return std::unexpected(QuorvelError(std::move(first->error())));
    co_return Out{};
  }
  auto current = co_await read_current(storage, scope, episode_key, false);
  if (!current) co_return std::unexpected(QuorvelError(std::move(current.error())));
  auto named = co_await newest_named(storage, scope, episode, source_of((*newest)->value.view()));
  if (!named) co_return std::unexpected(std::move(named.error()));
  // The newest version a build before left: kept under a key of its own,
  // open, or closed when a forget had closed it (only a hard forget reads it).
  Earlier record;
  (current->has_value() ? record.open : record.closed) = std::move(*named);
  WriteOp put = write_op::KvPut{keyspace::version_key(scope, episode, Ulid::generate()), earlier_text(episode, record)};
  co_return Out{std::move(put)};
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

  ForgetReceipt receipt{request.target, classify_indices(), 0, 0, Lsn{}, opts.dry_run};
  // Once the first write returned, the rounds after it and the audit run to
  // their end whatever the caller's cancel does.
  co_return co_await rt::then_shielded(
      apply(storage, clock, request.target, opts),
      [&](Result<Applied> applied) -> rt::Task<Result<ForgetReceipt>> {
        if (!applied) co_return std::unexpected(std::move(applied.error()));
        std::optional<QuorvelError> failed;
        std::size_t written = applied->written;
        if (!applied->episodes.empty()) {
          auto more = co_await settle(storage, applied->episodes, opts.hard);
          if (more) written += *more;
          else failed = std::move(more.error());
        }
        (opts.hard ? receipt.rows_deleted : receipt.rows_written) = written;
        // What was written is audited, whatever came after it.
        AuditEvent event{audit::Forget{receipt}};
        receipt.audit_lsn = Lsn{co_await publish_audit_event(storage, std::move(event)), 0};
        if (failed) co_return std::unexpected(std::move(*failed));
        co_return receipt;
      });
}

}  // namespace quorvel::forget
