// The pieces of the two background workers, for the pipeline handles and
// for tests: settings, the consolidation buffer and its flush, and the
// handling of one verify-queue message.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quorvel/consolidate/consolidator.hpp"
#include "quorvel/core/hlc.hpp"
#include "quorvel/core/scope.hpp"
#include "quorvel/core/storage/port.hpp"
#include "quorvel/rt.hpp"
#include "quorvel/verify/verifier.hpp"

namespace quorvel::workers {

inline constexpr std::string_view kConsolidateGroup = "quorvel-consolidate-v0";
inline constexpr std::string_view kConsolidateTopic = "__quorvel_consolidate__";

// QUORVEL_CONSOLIDATE_DEBOUNCE_MS (default 60000) and QUORVEL_WORKER_DRAIN_MS
// (default 5000): an unsigned decimal with an optional "+", untrimmed;
// anything else gives the default silently. 0 becomes 1, so an idle loop
// never spins; deadlines saturate at the end of the monotonic clock.
std::uint64_t debounce_ms_from_env();
std::uint64_t drain_ms_from_env();

// A failed pass keeps at most this many of its events for the next one,
// the newest by commit position.
inline constexpr std::size_t kMaxRetainedEvents = 100'000;

// An event and its message's hold on the queue (none where the backend
// keeps none): acknowledged once a pass has handled the event.
struct HeldEvent {
  ConsolidateEvent event;
  SharedQueueHold hold;
};

// Events waiting for the next pass, per episode in arrival order.
using EpisodeBuffer = std::unordered_map<Ulid, std::vector<HeldEvent>>;

// A payload that is not a ConsolidateEvent is logged and dropped (false;
// its hold is the caller's to settle).
bool ingest_into_buffer(EpisodeBuffer& buffer, std::string_view payload, SharedQueueHold hold = nullptr);

// One pass over the whole buffer, in a task of its own, then its audit
// events, then the acknowledgement of the pass's messages. The buffer is
// emptied, except that a pass that fails (or throws) puts its events back
// for the next one, still held; those past the retention bound are
// released for another delivery.
rt::Task<void> flush(EpisodeBuffer& buffer, std::shared_ptr<Consolidator> consolidator, SharedStorage storage,
                     std::optional<std::string> scope);

// One verify-queue message: rebuild the held item, ask the verifier (in a
// task of its own), and when its decision applies supersede the loser and
// publish the arbitration audit. Every outcome ends in a log event or the
// write. False when the message should come again (the verifier or the
// write failed): the worker leaves it unacknowledged.
rt::Task<bool> process_one(SharedStorage storage, std::shared_ptr<Verifier> verifier, SharedClock clock, Scope scope,
                           SharedBytes payload);

}  // namespace quorvel::workers
