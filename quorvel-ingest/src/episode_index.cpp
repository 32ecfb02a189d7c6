/*
 * Builds the secondary index keys for an episode within its scope. There is one key for a hash of
 * the first kSourceBytes of its source, one for each metadata pair whose value is a string, and
 * one for the stamp its validity starts at, when it has one. Every key ends in ':' and the
 * episode's ULID text, which episode_of reads back. keys builds them from an Episode and
 * keys_of_row from its stored JSON row, so both should give the same keys for the same episode.
 * puts turns the keys into writes whose value is the id.
 */
#include "quorvel/ingest/episode_index.hpp"

#include <cstdio>

#include "quorvel/blake3.hpp"
#include "quorvel/core/keyspace.hpp"
#include "quorvel/json.hpp"

namespace quorvel::episode_index {

namespace {

// Fixed width, so the keys sort as the stamps do.
std::string stamp_text(const Hlc& h) {
  // 16 + 8 + 4 hex digits and the terminating null.
  char buf[29];
  std::snprintf(buf, sizeof buf, "%016llx%08x%04x", static_cast<unsigned long long>(h.wall_ms),
                static_cast<unsigned>(h.counter), static_cast<unsigned>(h.node_id));
  return buf;
}

std::string keyed(std::string head, const Ulid& id) {
  head += ':';
  head += id.to_string();
  return head;
}

std::vector<std::string> keys_for(const Scope& scope, const Ulid& id, std::string_view source,
                                  const std::vector<std::pair<std::string_view, std::string_view>>& metadata,
                                  std::optional<Hlc> valid_from) {
  std::vector<std::string> out;
  out.push_back(keyed(source_prefix(scope, source.substr(0, kSourceBytes)), id));
  for (const auto& [key, value] : metadata) out.push_back(keyed(metadata_prefix(scope, key, value), id));
  if (valid_from) out.push_back(keyed(valid_bound(scope, *valid_from), id));
  return out;
}

}  // namespace

std::string prefix(const Scope& scope) { return keyspace::scope_prefix(scope) + "index:"; }
std::string built_key(const Scope& scope) { return keyspace::scope_prefix(scope) + "indexed"; }

std::string source_prefix(const Scope& scope, std::string_view source) {
  const std::string_view head = source.substr(0, kSourceBytes);
  return prefix(scope) + "source:" +
         blake3::to_hex({reinterpret_cast<const std::uint8_t*>(head.data()), head.size()});
}

std::string metadata_prefix(const Scope& scope, std::string_view key, std::string_view value) {
  // Length-prefixed, so no key and value pair hashes as another.
  blake3::Hasher h;
  h.update(std::to_string(key.size()) + ':').update(key).update(value);
  const blake3::Digest d = h.finalize();
  // Only the first 16 digest bytes are kept, giving 32 hex digits in the key.
  return prefix(scope) + "meta:" + blake3::to_hex(std::span(d).first(16));
}

std::string valid_prefix(const Scope& scope) { return prefix(scope) + "valid:"; }
std::string valid_bound(const Scope& scope, const Hlc& stamp) { return valid_prefix(scope) + stamp_text(stamp); }

std::optional<Ulid> episode_of(std::string_view key) {
  // A ULID's text is 26 characters, so with its ':' the key needs at least 27; any shorter key, or
  // one without the colon there, gives no episode.
  if (key.size() < 27 || key[key.size() - 27] != ':') return std::nullopt;
  auto id = Ulid::parse(key.substr(key.size() - 26));
  return id ? std::optional(*id) : std::nullopt;
}

std::vector<std::string> keys(const Episode& episode) {
  std::vector<std::pair<std::string_view, std::string_view>> metadata;
  for (const auto& [key, value] : episode.metadata)
    if (value.is_string()) metadata.emplace_back(key, value.get_ref<const std::string&>());
  return keys_for(episode.scope, episode.id, episode.source, metadata, episode.bt.valid.start);
}

std::vector<std::string> keys_of_row(const Scope& scope, const Ulid& id, std::string_view row) {
  // No callback and no exceptions: bad JSON comes back as a discarded value, and it, like any row
  // that is not an object, gives no keys.
  json::Value v = json::Value::parse(row, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return {};
  auto source = v.find("source");
  // A missing or non-string source is indexed as an empty head.
  std::string_view src = source != v.end() && source->is_string() ? std::string_view(source->get_ref<const std::string&>())
                                                                   : std::string_view();
  std::vector<std::pair<std::string_view, std::string_view>> metadata;
  if (auto meta = v.find("metadata"); meta != v.end() && meta->is_object())
    for (const auto& [key, value] : meta->items())
      if (value.is_string()) metadata.emplace_back(key, value.get_ref<const std::string&>());
  std::optional<Hlc> valid_from;
  if (auto bt = v.find("bt"); bt != v.end() && bt->is_object())
    if (auto valid = bt->find("valid"); valid != bt->end() && valid->is_array() && !valid->empty())
      if (auto start = hlc::from_value((*valid)[0])) valid_from = *start;
  return keys_for(scope, id, src, metadata, valid_from);
}

std::vector<WriteOp> puts(const std::vector<std::string>& keys, const Ulid& id) {
  std::vector<WriteOp> out;
  // Each put stores the id's text as the value under its key.
  for (const std::string& key : keys) out.emplace_back(write_op::KvPut{key, id.to_string()});
  return out;
}

}  // namespace quorvel::episode_index
