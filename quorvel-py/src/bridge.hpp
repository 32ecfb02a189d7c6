// The asyncio bridge: an awaitable Python call returns an asyncio future at
// once and runs its body on the process-wide runtime without the
// interpreter lock.
//
// Per-call costs are kept off the calling thread: it only queues the body
// for a launcher on the runtime (one wake-up of the runtime per burst of
// calls, not one per call). Finished bodies post their outcome to their
// loop's mailbox; the first post into an empty mailbox wakes the loop with
// call_soon_threadsafe, and the loop converts and delivers every outcome
// waiting there in one pass, so the runtime's threads rarely take the
// interpreter lock.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <nanobind/nanobind.h>

#include "errors.hpp"
#include "quorvel/core/error.hpp"
#include "quorvel/rt.hpp"

namespace quorvel::py {

namespace nb = nanobind;
namespace asio = boost::asio;

struct Pending;

// Takes the interpreter lock, from a thread that does not hold it, through
// the gate that the interpreter's exit closes (waiting for those inside):
// false, and nothing taken, once the interpreter is exiting.
class RuntimeGil {
 public:
  RuntimeGil();
  ~RuntimeGil();
  RuntimeGil(const RuntimeGil&) = delete;
  RuntimeGil& operator=(const RuntimeGil&) = delete;
  explicit operator bool() const { return held_; }

 private:
  PyGILState_STATE state_{};
  bool held_ = false;
};

// The gate has closed: the interpreter is exiting.
bool exiting();
// Registers the gate's close with atexit, once; with the lock held.
void ensure_exit_hook();

// Outcomes for one event loop, delivered on the loop's thread with the lock
// held.
class Mailbox : public std::enable_shared_from_this<Mailbox> {
 public:
  // `make` gives the call's result (or raises) on the loop's thread.
  struct Letter {
    std::shared_ptr<Pending> p;
    std::move_only_function<nb::object()> make;
  };

  // One mailbox per live loop; with the interpreter lock held.
  static std::shared_ptr<Mailbox> of(nb::handle loop);
  explicit Mailbox(nb::handle loop);
  ~Mailbox();

  // From any thread, without the interpreter lock.
  void post(Letter letter);
  // On the loop's thread: settles the waiting outcomes for a bounded time,
  // then yields to the loop and goes on in a later turn, so a burst of
  // outcomes never stalls the loop in one stretch.
  void drain();
  nb::object create_future();
  // With the lock held, once the loop can no longer drain: every waiting
  // outcome is dropped.
  void abandon();

 private:
  // Wakes the loop with call_soon_threadsafe (or call_soon, from the
  // loop's own thread); a wake-up the loop refuses drops what waits.
  void wake(bool from_loop);

  nb::object loop_;
  nb::object create_future_;  // the loop's bound method
  nb::object call_soon_threadsafe_;
  nb::object call_soon_;
  std::mutex mu_;
  std::deque<Letter> letters_;
  bool woken_ = false;  // a wake-up is scheduled and will drain
  std::optional<std::chrono::steady_clock::time_point> log_wait_since_;  // the loop's thread only
};

// One pending call. Its Python objects are touched only with the lock held
// and are dropped before the call ends (settled, the future ended first, or
// its loop was closed), so the runtime may release the last reference to a
// Pending without the lock.
struct Pending {
  explicit Pending(std::shared_ptr<Mailbox> box);

  std::shared_ptr<Mailbox> mailbox;
  nb::object future;
  nb::object hook;     // the future's done callback
  nb::object context;  // the caller's context variables, for the outcome
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // emitted on the strand only
  std::atomic<bool> cancelled{false};
};

// The running loop (RuntimeError without one), its future and the cancel
// hook, on the calling thread.
std::shared_ptr<Pending> begin_call();

// Runs `start` on the runtime, inside the call's strand.
void launch(std::shared_ptr<Pending> p, std::move_only_function<void()> start);

// On the loop's thread: moves the call's future out unless it is done
// already (then false, and the outcome is dropped).
bool take_future(Pending& p, nb::object& future);
void set_outcome(nb::handle future, nb::handle value, bool is_error);

// The type of the exception an internal fault resolves with or raises.
nb::handle fault_type();
[[noreturn]] void raise_fault(const char* what);
// Raises MemoryError: what a failed allocation resolves with.
[[noreturn]] void raise_no_memory();
// The exception instance a raised error carries. A future takes only an
// instance, and an error raised from C (PyErr_SetString) may still hold
// just its arguments until it is normalised.
nb::object exception_of(nb::python_error& e);

template <class Make>
void settle(Pending& p, Make&& make) {
  nb::object future;
  if (!take_future(p, future)) return;
  try {
    nb::object value = make();
    set_outcome(future, value, false);
  } catch (nb::python_error& e) {
    set_outcome(future, exception_of(e), true);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    nb::python_error e;
    set_outcome(future, exception_of(e), true);
  } catch (const std::exception& e) {
    set_outcome(future, fault_type()(nb::str(e.what())), true);
  }
}

template <class R, class Convert>
rt::Task<void> run_body(std::shared_ptr<Pending> p, rt::Task<R> body, Convert convert) {
  if (p->cancelled.load(std::memory_order_acquire)) co_return;
  R outcome = co_await std::move(body);
  if (p->cancelled.load(std::memory_order_acquire)) co_return;
  std::shared_ptr<Mailbox> mailbox = p->mailbox;
  Mailbox::Letter letter{std::move(p), [outcome = std::move(outcome), convert = std::move(convert)]() mutable {
                           return convert(std::move(outcome));
                         }};
  mailbox->post(std::move(letter));
}

// An escaped exception: the bridge's fault, unless the call was cancelled
// (then the body was abandoned and nobody waits).
struct BodyEnd {
  std::shared_ptr<Pending> p;
  void operator()(std::exception_ptr e) const;
};

// Starts `body` and returns the future. `convert` takes the body's outcome
// and gives the Python result on the loop's thread; it raises for an error.
// It must hold no Python object: it is destroyed on the runtime.
template <class R, class Convert>
nb::object awaitable(rt::Task<R> body, Convert convert) {
  static_assert(std::is_invocable_r_v<nb::object, Convert&, R&&>);
  std::shared_ptr<Pending> p = begin_call();
  nb::object future = p->future;
  launch(p, [p, body = std::move(body), convert = std::move(convert)]() mutable {
    asio::co_spawn(p->strand, run_body<R>(p, std::move(body), std::move(convert)),
                   asio::bind_cancellation_slot(p->signal.slot(), BodyEnd{p}));
  });
  return future;
}

// The usual conversion of an engine result: QuorvelError for an error,
// else `convert` of the value.
template <class Convert>
auto or_raise(Convert convert) {
  return [convert = std::move(convert)]<class T>(Result<T>&& r) mutable -> nb::object {
    if (!r) raise(py_err(r.error()));
    return convert(std::move(*r));
  };
}

}  // namespace quorvel::py
