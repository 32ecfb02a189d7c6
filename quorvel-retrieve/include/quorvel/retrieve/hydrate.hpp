// Hydration: raw hits to hits, from the stored chunk and episode records.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/core/error.hpp"
#include "quorvel/core/scope.hpp"
#include "quorvel/core/storage/port.hpp"
#include "quorvel/retrieve/types.hpp"
#include "quorvel/rt.hpp"
#include "quorvel/ulid.hpp"

namespace quorvel::hydrate {

// Reads in flight at once, for chunks and then for episodes.
inline constexpr std::size_t kMaxInFlight = 32;

// The chunk key of a 16-byte hit id; nullopt for any other length.
std::optional<std::string> chunk_lookup_key(const Scope& scope, std::string_view id);
std::string episode_lookup_key(const Scope& scope, const Ulid& episode_id);

// Every read is as of `as_of`, or without one as of Hlc::latest(), so a read
// of "now" sees every committed write whichever clock stamped it. A hit whose
// chunk is missing or undecodable is dropped; a storage error fails the whole
// call (after every read finished); one read per distinct episode.
rt::Task<Result<std::vector<Hit>>> hydrate(SharedStorage storage, Scope scope, std::vector<RawHit> raw,
                                           std::optional<Hlc> as_of, bool degraded);

}  // namespace quorvel::hydrate
