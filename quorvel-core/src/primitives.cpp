/*
 * Creates and serializes the stored records Episode, Chunk and Community as JSON objects. make()
 * gives each new record a fresh ULID and a bitemporal stamp from the clock, and serialize() writes
 * every field, with null for absent optionals. Episode and Chunk read() walk the object keys
 * through a FieldSet, skip unknown keys and then require the mandatory ones. The record:: readers
 * turn parse failures of ULIDs, scopes and RFC 3339 times into reader failures, and deserialize()
 * wraps read() so that errors come back as text.
 */
#include "quorvel/core/primitives.hpp"

namespace quorvel {

namespace record {

// Parse errors are reported through r.fail, like any other malformed JSON.
Ulid read_ulid(json::Reader& r) {
  auto text = r.read_string();
  auto id = Ulid::parse(text);
  if (!id) r.fail(id.error());
  return *id;
}

Scope read_scope(json::Reader& r) {
  auto text = r.read_string();
  auto scope = Scope::make(text);
  // The scope's own error message becomes the reader failure.
  if (!scope) r.fail(scope.error().message());
  return *scope;
}

// An empty array yields an empty list.
std::vector<float> read_f32_list(json::Reader& r) {
  std::vector<float> out;
  r.begin_array();
  while (r.next_element()) out.push_back(r.read_f32());
  return out;
}

std::vector<std::string> read_string_list(json::Reader& r) {
  std::vector<std::string> out;
  r.begin_array();
  while (r.next_element()) out.push_back(r.read_string());
  return out;
}

UtcDateTime read_datetime(json::Reader& r) {
  auto text = r.read_string();
  auto t = rfc3339::parse(text);
  if (!t) r.fail(t.error());
  return *t;
}

}  // namespace record

namespace {

void write_optional_ulid(json::Writer& w, const std::optional<Ulid>& id) {
  if (id) w.string(id->to_string());
  else w.null();
}

void write_optional_floats(json::Writer& w, const std::optional<std::vector<float>>& v) {
  if (v) w.f32_array(*v);
  else w.null();
}

// Runs fn over the whole of bytes through json::read_all, returning either the record or the error
// text.
template <class F>
std::expected<std::remove_cvref_t<std::invoke_result_t<F, json::Reader&>>, std::string> read_stored(
    std::string_view bytes, F&& fn) {
  return json::read_all(bytes, std::forward<F>(fn));
}

}  // namespace

// ---------------------------------------------------------------- Episode

Episode Episode::make(Scope scope, std::string source, std::string content, HlcClock& clock) {
  Episode e;
  // The id is new, and the valid and system starts come from one clock tick; t_ref and metadata
  // stay empty.
  e.id = Ulid::generate();
  e.bt = BiTemporal::now(clock);
  e.scope = std::move(scope);
  e.source = std::move(source);
  e.content = std::move(content);
  return e;
}

std::string Episode::serialize() const {
  // The writer sizes itself for a large content, escapes included.
  json::Writer w(512);
  w.begin_object();
  w.key("id").string(id.to_string());
  w.key("scope").string(scope.as_str());
  w.key("source").string(source);
  w.key("content").string(content);
  // An absent reference time is written as null, a present one as RFC 3339 text.
  w.key("t_ref");
  if (t_ref) w.string(rfc3339::format(*t_ref));
  else w.null();
  w.key("bt");
  bitemporal::write(w, bt);
  w.key("metadata").begin_object();
  for (const auto& [k, v] : metadata) w.key(k).value(v);
  w.end_object();
  w.end_object();
  return w.take();
}

Episode Episode::read(json::Reader& r) {
  // The enumerators must stay in the same order as the names in the FieldSet, since the switch
  // matches take()'s result against them.
  enum { Id, ScopeF, Source, Content, TRef, Bt, Meta };
  json::FieldSet fields{"id", "scope", "source", "content", "t_ref", "bt", "metadata"};
  Episode e;
  r.begin_object();
  std::string key;
  while (r.next_key(key)) {
    switch (fields.take(key)) {
      case Id: e.id = record::read_ulid(r); break;
      case ScopeF: e.scope = record::read_scope(r); break;
      case Source: e.source = r.read_string(); break;
      case Content: e.content = r.read_string(); break;
      case TRef:
        // Null and absence both leave no reference time.
        if (r.try_null()) e.t_ref.reset();
        else e.t_ref = record::read_datetime(r);
        break;
      case Bt: e.bt = bitemporal::read(r); break;
      case Meta: {
        if (r.peek() != json::Kind::Object) r.fail("invalid type: expected a map for `metadata`");
        json::Value v = r.read_value();
        // metadata must be a JSON object; its members replace whatever the map held.
        e.metadata.clear();
        for (auto& [k, val] : v.items()) e.metadata.emplace(k, val);
        break;
      }
      default: r.skip_value();
    }
  }
  // t_ref and metadata are optional; a missing one keeps its default.
  fields.require({Id, ScopeF, Source, Content, Bt});
  return e;
}

std::expected<Episode, std::string> Episode::deserialize(std::string_view bytes) {
  return read_stored(bytes, [](json::Reader& r) { return Episode::read(r); });
}

// ---------------------------------------------------------------- Chunk

Chunk Chunk::make(Scope scope, Ulid episode_id, std::string text, std::uint32_t tokens, std::uint32_t offset,
                  std::vector<std::string> heading_path, HlcClock& clock) {
  Chunk c;
  c.id = Ulid::generate();
  c.bt = BiTemporal::now(clock);
  c.scope = std::move(scope);
  c.episode_id = episode_id;
  c.text = std::move(text);
  c.tokens = tokens;
  c.offset = offset;
  c.heading_path = std::move(heading_path);
  return c;
}

std::string Chunk::serialize() const {
  // Capacity estimate: 256 for the fixed fields plus the text and about 12 characters per float,
  // e.g. 384 floats add 4608.
  json::Writer w(256 + text.size() + (embedding ? embedding->size() * 12 : 0));
  w.begin_object();
  w.key("id").string(id.to_string());
  w.key("scope").string(scope.as_str());
  w.key("episode_id").string(episode_id.to_string());
  w.key("text").string(text);
  w.key("tokens").u64(tokens);
  w.key("offset").u64(offset);
  w.key("heading_path").begin_array();
  for (const auto& h : heading_path) w.string(h);
  w.end_array();
  w.key("overlap_tail").string(overlap_tail);
  w.key("embedding");
  write_optional_floats(w, embedding);
  w.key("parent_id");
  write_optional_ulid(w, parent_id);
  w.key("bt");
  bitemporal::write(w, bt);
  w.end_object();
  return w.take();
}

Chunk Chunk::read(json::Reader& r) {
  enum { Id, ScopeF, EpisodeId, Text, Tokens, Offset, Headings, Tail, Emb, Parent, Bt };
  json::FieldSet fields{"id",           "scope",     "episode_id", "text", "tokens", "offset", "heading_path",
                        "overlap_tail", "embedding", "parent_id",  "bt"};
  Chunk c;
  r.begin_object();
  std::string key;
  while (r.next_key(key)) {
    switch (fields.take(key)) {
      case Id: c.id = record::read_ulid(r); break;
      case ScopeF: c.scope = record::read_scope(r); break;
      case EpisodeId: c.episode_id = record::read_ulid(r); break;
      case Text: c.text = r.read_string(); break;
      // Counts wider than 32 bits fail rather than being truncated.
      case Tokens: c.tokens = static_cast<std::uint32_t>(r.read_u64(UINT32_MAX, "u32")); break;
      case Offset: c.offset = static_cast<std::uint32_t>(r.read_u64(UINT32_MAX, "u32")); break;
      case Headings: c.heading_path = record::read_string_list(r); break;
      case Tail: c.overlap_tail = r.read_string(); break;
      case Emb:
        // Null reads as no embedding, the same as a missing key.
        if (r.try_null()) c.embedding.reset();
        else c.embedding = record::read_f32_list(r);
        break;
      case Parent:
        if (r.try_null()) c.parent_id.reset();
        else c.parent_id = record::read_ulid(r);
        break;
      case Bt: c.bt = bitemporal::read(r); break;
      default: r.skip_value();
    }
  }
  // heading_path, overlap_tail, embedding and parent_id may be missing; they keep their defaults.
  fields.require({Id, ScopeF, EpisodeId, Text, Tokens, Offset, Bt});
  return c;
}

std::expected<Chunk, std::string> Chunk::deserialize(std::string_view bytes) {
  return read_stored(bytes, [](json::Reader& r) { return Chunk::read(r); });
}

// ---------------------------------------------------------------- Community

Community Community::make(Scope scope, std::uint8_t level, std::string summary, HlcClock& clock) {
  Community c;
  // Members, parent and summary embedding start empty.
  c.id = Ulid::generate();
  c.bt = BiTemporal::now(clock);
  c.scope = std::move(scope);
  c.level = level;
  c.summary = std::move(summary);
  return c;
}

std::string Community::serialize() const {
  // About 30 characters per member: a 26-character ULID plus quotes and a comma.
  json::Writer w(256 + summary.size() + members.size() * 30);
  w.begin_object();
  w.key("id").string(id.to_string());
  w.key("scope").string(scope.as_str());
  // The 8-bit level is written as a plain unsigned number.
  w.key("level").u64(level);
  w.key("parent");
  write_optional_ulid(w, parent);
  w.key("members").begin_array();
  for (const auto& m : members) w.string(m.to_string());
  w.end_array();
  w.key("summary").string(summary);
  w.key("summary_embedding");
  write_optional_floats(w, summary_embedding);
  w.key("bt");
  bitemporal::write(w, bt);
  w.end_object();
  return w.take();
}

}  // namespace quorvel
