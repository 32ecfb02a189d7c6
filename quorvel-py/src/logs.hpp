// The engine's diagnostics, forwarded to Python's `logging`.
//
// An event becomes a record of the logger "quorvel" or of a child named
// after its target ("quorvel::handle" -> "quorvel.handle",
// "quorvel_storage_postgres" -> "quorvel.storage_postgres"). The emitting
// thread never waits for the interpreter lock and never runs Python code:
// it may be a runtime thread that the lock's holder waits on, or hold an
// engine lock a handler needs. It only queues the event, in a lane of its
// call (or of its thread, for an event of no call), so each lane's records
// are handled in the order they were emitted. A courier thread of the
// module delivers the lanes, first those an awaited call waits for; a
// synchronous call delivers its own as it returns. The asyncio bridge
// learns about a call's records through the seam in runtime_gate.hpp,
// which `install` registers.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime_gate.hpp"

namespace quorvel::py::logs {

// Installs the sink; at import, with the interpreter lock held.
void install();

// Around a synchronous engine call, with the lock held: refuses it once
// the exit hook has begun or in a forked child (as awaited calls are),
// tags the records it emits, and `settle` (after the engine call, its
// locks released) hands them to logging on the calling thread, raising a
// handler's KeyboardInterrupt or SystemExit. A call that raises leaves its
// records to the courier.
class SyncCall {
 public:
  SyncCall();
  ~SyncCall();
  SyncCall(const SyncCall&) = delete;
  SyncCall& operator=(const SyncCall&) = delete;
  void settle();

 private:
  InBridge in_;  // first: left last
  std::uint64_t tag_ = 0;
  std::uint64_t saved_tag_ = 0;
  bool settled_ = false;
  std::optional<CallTag> tagged_;
};

template <class F>
auto sync_call(F&& f) -> std::invoke_result_t<F&> {
  SyncCall call;
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    f();
    call.settle();
  } else {
    auto result = f();
    call.settle();
    return result;
  }
}

// Runs `f`, which emits events about the caller's own arguments (a
// reader's warnings), and hands them to logging before returning, as a
// synchronous call does. Where no engine call may start (the exit, a forked
// child) nothing is refused: they go the way of any event of no call.
template <class F>
void own_events(F&& f) {
  if ((refusing() && !in_handler()) || forked_child()) {
    f();
    return;
  }
  sync_call(f);
}

}  // namespace quorvel::py::logs
