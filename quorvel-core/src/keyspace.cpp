/*
 * Builds storage keys for records as "quorvel:<scope>:<kind>:<ulid>" and recovers the scope from
 * such a key. It also computes the exclusive upper bound of a key prefix, usable as the end of a
 * key range.
 */
#include "quorvel/core/keyspace.hpp"

#include "quorvel/core/text.hpp"

namespace quorvel::keyspace {

namespace {

std::string make_key(const Scope& scope, std::string_view kind, const Ulid& id) {
  std::string key;
  // 8 is the length of "quorvel:" and 26 the length of a ULID's text form.
  key.reserve(8 + scope.as_str().size() + 1 + kind.size() + 1 + 26);
  key += "quorvel:";
  key += scope.as_str();
  key += ':';
  key += kind;
  key += ':';
  key += id.to_string();
  return key;
}

}  // namespace

std::string scope_prefix(const Scope& scope) { return "quorvel:" + scope.str() + ":"; }
std::string episode_key(const Scope& s, const Ulid& id) { return make_key(s, "episode", id); }
std::string chunk_key(const Scope& s, const Ulid& id) { return make_key(s, "chunk", id); }
std::string entity_key(const Scope& s, const Ulid& id) { return make_key(s, "entity", id); }
std::string relation_key(const Scope& s, const Ulid& id) { return make_key(s, "relation", id); }
std::string fact_key(const Scope& s, const Ulid& id) { return make_key(s, "fact", id); }
std::string community_key(const Scope& s, const Ulid& id) { return make_key(s, "community", id); }
std::string doctree_key(const Scope& s, const Ulid& id) { return make_key(s, "doctree", id); }
std::string extraction_key(const Scope& s, const Ulid& id) { return make_key(s, "extraction", id); }
std::string versions_key(const Scope& s, const Ulid& id) { return make_key(s, "versions", id); }
std::string version_key(const Scope& s, const Ulid& id, const Ulid& tag) {
  // Version keys extend the versions key, so they all share it as a prefix.
  return versions_key(s, id) + ':' + tag.to_string();
}

std::optional<Scope> parse_scope_from_key(std::string_view key) {
  if (!text::valid_utf8(key)) return std::nullopt;
  constexpr std::string_view head = "quorvel:";
  if (!key.starts_with(head)) return std::nullopt;
  std::string_view rest = key.substr(head.size());
  // The scope is the text up to the next ':' after "quorvel:"; it must still pass Scope::make.
  auto colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto scope = Scope::make(rest.substr(0, colon));
  if (!scope) return std::nullopt;
  return *scope;
}

// Returns the smallest string above every string that starts with prefix: trailing 0xFF bytes are
// dropped and the last remaining byte is raised by one, e.g. "ab\xFF" gives "ac". An empty prefix,
// or one made only of 0xFF bytes, has no such bound and gives nullopt.
std::optional<std::string> prefix_upper_bound(std::string_view prefix) {
  std::string b(prefix);
  while (!b.empty()) {
    auto& last = reinterpret_cast<unsigned char&>(b.back());
    if (last == 0xFF) {
      b.pop_back();
      continue;
    }
    ++last;
    return b;
  }
  return std::nullopt;
}

}  // namespace quorvel::keyspace
