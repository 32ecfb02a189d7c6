// Record keys: "quorvel:{scope}:{kind}:{ulid}".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quorvel/core/scope.hpp"
#include "quorvel/ulid.hpp"

namespace quorvel::keyspace {

std::string scope_prefix(const Scope& scope);  // "quorvel:{scope}:"
std::string episode_key(const Scope& scope, const Ulid& id);
std::string chunk_key(const Scope& scope, const Ulid& id);
std::string entity_key(const Scope& scope, const Ulid& id);
std::string relation_key(const Scope& scope, const Ulid& id);
std::string fact_key(const Scope& scope, const Ulid& id);
std::string community_key(const Scope& scope, const Ulid& id);
std::string doctree_key(const Scope& scope, const Ulid& id);
// What the graph path stored for an episode (its facts, entities and
// relations), keyed by the episode's id, so forget can find them.
std::string extraction_key(const Scope& scope, const Ulid& episode_id);
// What an episode's earlier versions stored, merged into one record by
// builds before `version_key`; still read by forget.
std::string versions_key(const Scope& scope, const Ulid& episode_id);
// What one ingested version of an episode stored, under a key of its own
// ("{versions_key}:{tag}"), written in that version's batch: forget finds
// every version under the prefix `versions_key`, and two ingests of one id
// never read or rewrite each other's record.
std::string version_key(const Scope& scope, const Ulid& episode_id, const Ulid& tag);

// The scope of a stored key, or nullopt for a key that is not a valid
// record key prefix; only the scope field is looked at.
std::optional<Scope> parse_scope_from_key(std::string_view key);

// The exclusive upper bound of the keys that start with `prefix`; nullopt when
// there is none (empty prefix, or only 0xFF bytes).
std::optional<std::string> prefix_upper_bound(std::string_view prefix);

}  // namespace quorvel::keyspace
