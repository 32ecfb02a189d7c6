// Records that find a scope's episodes by source, by metadata value and by
// valid time without reading every episode: one key per episode and value,
// written in the episode's own batch, each ending in the episode's id. A
// record only points: whoever reads one checks the episode row it names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/core/hlc.hpp"
#include "quorvel/core/primitives.hpp"
#include "quorvel/core/scope.hpp"
#include "quorvel/core/storage/types.hpp"
#include "quorvel/ulid.hpp"

namespace quorvel::episode_index {

// A source is indexed by its first bytes up to this many, hex-encoded, so a
// prefix of a source is a prefix of its record's key.
inline constexpr std::size_t kSourceBytes = 256;

// Every record of the scope's episode index starts with this.
std::string prefix(const Scope& scope);
// Present once every episode row of the scope has its records: a store an
// older build wrote has none until they are laid.
std::string built_key(const Scope& scope);

// Where the records of episodes whose source starts with `source` are.
std::string source_prefix(const Scope& scope, std::string_view source);
// Where the records of episodes whose metadata maps `key` to the string `value` are.
std::string metadata_prefix(const Scope& scope, std::string_view key, std::string_view value);
// The records by valid-time start: those of episodes valid from before
// `stamp` sort in [valid_prefix, valid_bound(stamp)).
std::string valid_prefix(const Scope& scope);
std::string valid_bound(const Scope& scope, const Hlc& stamp);

// The episode a record names.
std::optional<Ulid> episode_of(std::string_view key);

// The record keys of one episode version.
std::vector<std::string> keys(const Episode& episode);
// The same from a stored episode row; none when it is not an episode row.
std::vector<std::string> keys_of_row(const Scope& scope, const Ulid& id, std::string_view row);
// The writes of `keys` for the episode `id`.
std::vector<WriteOp> puts(const std::vector<std::string>& keys, const Ulid& id);

}  // namespace quorvel::episode_index
