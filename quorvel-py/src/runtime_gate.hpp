// What the asyncio bridge and the log delivery both stand on: the gate
// through which threads of ours take the interpreter lock, the interpreter's
// exit, the check that a forked child has the threads it needs, the tag of
// the call a thread works for, and the seam through which the bridge asks
// about a call's log records.
//
// Both depend on this unit and neither on the other: the log delivery
// registers itself here (`set_call_records`, `on_exit`), and the bridge
// reaches it only through that registration.
#pragma once

#include <cxxabi.h>

#include <cstdint>
#include <functional>
#include <utility>

#include <nanobind/nanobind.h>

#include "quorvel/diag.hpp"

namespace quorvel::py {

// A process-wide value made on first use, with the interpreter lock held.
// Not a C++ static: making it may call into Python (an import, or an
// allocation that runs the garbage collector and finalisers) and so let
// another thread run, which would wait on the static's guard while holding
// the lock the maker needs. A thread that comes meanwhile makes one too;
// the first stored is kept and the other leaked (once, and small).
template <class T, class Make>
T& made_once(T*& slot, Make&& make) {
  if (!slot) {
    T* made = make();
    if (!slot) slot = made;
  }
  return *slot;
}

// Takes the interpreter lock, from a thread that does not hold it, through
// the gate that the interpreter's exit closes (waiting for those inside):
// false, and nothing taken, once the interpreter is exiting.
class RuntimeGil {
 public:
  // An abandonable holder (the log courier, which runs handlers of any
  // speed) is not waited for when the gate closes: the exit leaves it to the
  // interpreter.
  // A thread with a BridgePass entered takes it even once the gate has
  // closed: the exit waits for that thread through the bridge.
  enum Kind { kWaitedFor, kAbandonable, kPassed };
  explicit RuntimeGil(Kind kind = kWaitedFor);
  ~RuntimeGil();
  RuntimeGil(const RuntimeGil&) = delete;
  RuntimeGil& operator=(const RuntimeGil&) = delete;
  explicit operator bool() const { return held_; }

 private:
  PyGILState_STATE state_{};
  bool held_ = false;
  bool counted_ = true;
};

// A thread that runs our frames with Python objects in them: a Python
// thread in a call or a callback of ours, or the log courier. The exit
// waits for every such thread to leave before the interpreter finalises: a
// daemon thread that asks for the lock once finalisation has begun is ended
// by the interpreter where it stands, and would unwind our frames, dropping
// their Python references without the lock while the interpreter frees
// objects. False (nothing entered) once the exit has closed the bridge;
// entering again from inside is free. The thread running the exit is never
// held or counted.
class InBridge {
 public:
  InBridge();
  ~InBridge();
  InBridge(const InBridge&) = delete;
  InBridge& operator=(const InBridge&) = delete;
  explicit operator bool() const { return entered_; }

 private:
  bool entered_ = false;
};
// A place in the bridge taken by one thread for another it starts (the
// exit's notice thread, started while the exit delivers): counted from the
// moment it is made, so the exit cannot close the bridge between the start
// and the other thread's first step. False once the bridge has closed.
class BridgePass {
 public:
  BridgePass();
  BridgePass(BridgePass&& o) noexcept : held_(std::exchange(o.held_, false)) {}
  BridgePass& operator=(BridgePass&&) = delete;
  ~BridgePass();
  explicit operator bool() const { return held_; }
  // On the thread it was made for, once: inside the bridge until it ends.
  void enter_here();

 private:
  bool held_ = false;
  bool entered_here_ = false;
};

// Raises the exiting RuntimeError unless `in` entered.
void check_entered(const InBridge& in);

// Never returns; the thread holds neither the interpreter lock nor ours.
[[noreturn]] void sleep_forever();

// Around code of any speed that a thread inside the bridge runs (a log
// handler): the exit does not wait for it. If the interpreter ends the
// thread in it, the thread sleeps for ever instead of unwinding the frames
// below; one that comes back once the exit has closed the bridge lets go of
// the lock and sleeps too. Either way nothing of those frames is dropped.
class OutsideBridge {
 public:
  OutsideBridge();
  ~OutsideBridge();
  OutsideBridge(const OutsideBridge&) = delete;
  OutsideBridge& operator=(const OutsideBridge&) = delete;

 private:
  int depth_ = 0;
};

template <class F>
decltype(auto) outside_bridge(F&& f) {
  OutsideBridge out;
  try {
    return std::forward<F>(f)();
  } catch (abi::__forced_unwind&) {
    sleep_forever();
  }
}

// The gate has closed: the interpreter is exiting.
bool exiting();
// At exit: what threads left running hold is never freed, so nanobind's
// report of leaked objects says nothing.
void quiet_leak_report();
// The exit hook has begun: no engine call may start (but inside a handler
// the exit's own delivery runs).
bool refusing();
// Registers the gate's close with atexit, once; with the lock held.
void ensure_exit_hook();

// Work for the interpreter's exit, run by the atexit hook with the lock
// held: `before` while threads of ours may still take the lock, `after`
// once the gate has closed and every thread inside it has left. Each
// registration runs once, in the order registered.
void on_exit(std::function<void()> before, std::function<void()> after);

// Raises RuntimeError, with the lock held, when no engine call can start:
// the interpreter's exit hook has begun (unless the exit's own delivery
// runs the caller, a handler), or this process is a fork of one whose
// engine threads had started (they do not exist in the child).
void check_calls_allowed();
// Set while this thread runs a log handler for the delivery.
bool in_handler();
class InHandler {
 public:
  InHandler();
  ~InHandler();
  InHandler(const InHandler&) = delete;
  InHandler& operator=(const InHandler&) = delete;

 private:
  bool saved_;
};
// A thread of ours has started (or is about to): a forked child of this
// process cannot run engine calls.
void note_threads_started();
// This process is such a child: our threads, and what they held, are gone.
bool forked_child();

// The call whose body the current thread runs (0: none): the diagnostics'
// tag, set around every step of an awaitable's body (and carried by the
// runtime to the body's steps on the blocking pools), and by synchronous
// calls.
std::uint64_t current_call();
using CallTag = diag::TagScope;
// A fresh call tag; never 0.
std::uint64_t next_call_tag();

// What the log delivery offers the bridge. Registered by the delivery at
// import; without it every call's records count as delivered.
class CallRecords {
 public:
  virtual ~CallRecords() = default;
  // An awaitable call starts; with the lock held.
  virtual void call_starting() = 0;
  // From any thread, the interpreter lock held or not: true when none of
  // the call's records waits (those tagged with it; an untagged record never
  // holds a call). Otherwise `ready` is kept and called once they are all
  // delivered (by the delivering thread, with the lock held), unless
  // `forget` came first; `watch` names it; it says whether it woke an idle
  // loop (which then wants the lock). Waiting calls are served by `group`
  // (their loop) in turn, so one loop's burst never stands between another
  // loop's call and its records.
  virtual bool delivered_or_watch(std::uint64_t tag, std::uint64_t group, std::function<bool()> ready,
                                  std::uint64_t& watch) = 0;
  // From any thread: `ready` will not be called.
  virtual void forget(std::uint64_t watch) = 0;
};
void set_call_records(CallRecords* records);
CallRecords* call_records();

}  // namespace quorvel::py
