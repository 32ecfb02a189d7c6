// Consolidation for one slice of memory: the episodes whose source begins
// with a prefix. A pass drains the consolidate queue itself (as one more
// reader of the workers' consumer group), keeps its own events, puts the
// others back and runs the engine's consolidator on what it kept.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "quorvel/consolidate/records.hpp"
#include "quorvel/core/error.hpp"
#include "quorvel/core/scope.hpp"
#include "quorvel/core/storage/port.hpp"
#include "quorvel/engine/handle.hpp"
#include "quorvel/engine/workers.hpp"
#include "quorvel/rt.hpp"

namespace quorvel {

// At most this many events per pass, each awaited at most kDrainWaitMs.
inline constexpr std::size_t kDrainMaxEvents = 1024;
inline constexpr std::uint64_t kDrainWaitMs = 50;

struct WorkingMemory {
  std::string scope_prefix;
  Scope scope;
  std::shared_ptr<const Quorvel> engine;

  static WorkingMemory make(Quorvel engine, Scope scope, std::string scope_prefix) {
    return WorkingMemory{std::move(scope_prefix), std::move(scope),
                         std::make_shared<const Quorvel>(std::move(engine))};
  }

  // Fails only when the queue cannot be subscribed or the consolidator
  // fails; in the second case the kept events are put back on the queue
  // first, so a later pass (or the worker) still sees them. Kept events are
  // acknowledged once the pass and its audits are done; events of other
  // prefixes are put back (released, not copied, where the backend holds
  // its messages).
  rt::Task<Result<ConsolidationReport>> consolidate() const;
};

// The decodable events the queue delivers under `scope`, in arrival order,
// each with its message's hold (the caller acknowledges or releases it):
// until kDrainMaxEvents, a quiet kDrainWaitMs, the stream's end or an error
// item. Undecodable messages are acknowledged and vanish; a message taken
// after the drain stopped waiting is put back. A message published under
// another scope is never taken: where the backend holds it, it stays held
// until the drain ends (at most kDrainMaxEvents of them) and is then
// released; else it is published again under its scope at once, and the
// drain stops when one it put back comes round again.
rt::Task<StorageResult<std::vector<workers::HeldEvent>>> drain_consolidate_events(SharedStorage storage, Scope scope);

}  // namespace quorvel
