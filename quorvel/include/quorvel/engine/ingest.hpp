// What ingest does after its write: announce the episode on the consolidate
// queue when the backend offers queues.
#pragma once

#include <string_view>

#include "quorvel/core/scope.hpp"
#include "quorvel/core/storage/port.hpp"
#include "quorvel/diag.hpp"
#include "quorvel/rt.hpp"
#include "quorvel/ulid.hpp"

namespace quorvel {

inline constexpr std::string_view kConsolidateQueue = "__quorvel_consolidate__";

// The "ingest_committed" event (keys in byte order), published under the
// episode's own scope, partition 0. Best effort: never fails, only logs.
std::string ingest_committed_payload(const Ulid& episode_id, const Lsn& lsn, std::string_view source);
rt::Task<void> publish_consolidate_event(StoragePort& storage, const Ulid& episode_id, Lsn lsn,
                                         std::string_view source, const Scope& scope,
                                         const diag::Span* span = nullptr);

}  // namespace quorvel
