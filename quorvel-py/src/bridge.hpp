// The asyncio bridge: an awaitable Python call returns an asyncio future at
// once and runs its body on the process-wide runtime without the
// interpreter lock.
//
// Per-call costs are kept off the calling thread: it only queues the body
// for a launcher on the runtime (one wake-up of the runtime per burst of
// calls, not one per call). Finished bodies post their outcome to their
// loop's mailbox; the first post into an empty mailbox wakes the loop by
// writing to an eventfd the loop watches (add_reader), so no runtime thread
// ever waits for the interpreter lock on an outcome's behalf, and the loop
// converts and delivers every outcome waiting there in one pass. A loop
// without add_reader is woken with call_soon_threadsafe instead.
//
// A call's outcome is posted once the log records its body emitted have
// been delivered (runtime_gate.hpp's seam to the log delivery): the loop
// does not run handlers for them, and is woken once, when they are done.
#pragma once

#include <atomic>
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
#include "runtime_gate.hpp"
#include "quorvel/core/error.hpp"
#include "quorvel/rt.hpp"

namespace quorvel::py {

namespace nb = nanobind;
namespace asio = boost::asio;

struct Pending;

// Outcomes for one event loop, delivered on the loop's thread with the lock
// held.
class Mailbox : public std::enable_shared_from_this<Mailbox> {
 public:
  // `make` gives the call's result (or raises) on the loop's thread.
  struct Letter {
    std::shared_ptr<Pending> p;
    std::move_only_function<nb::object()> make;
  };

  // One mailbox per live loop, which keeps it while it watches its
  // eventfd; on the loop's thread, with the interpreter lock held.
  static std::shared_ptr<Mailbox> of(nb::handle loop);
  explicit Mailbox(nb::handle loop);
  ~Mailbox();

  // From any thread, without the interpreter lock; true when it woke the
  // loop.
  bool post(Letter letter);
  // On the loop's thread: settles the waiting outcomes for a bounded time,
  // then yields to the loop and goes on in a later turn, so a burst of
  // outcomes never stalls the loop in one stretch.
  void drain();
  nb::object create_future();
  // With the lock held, once the loop can no longer drain: every waiting
  // outcome is dropped.
  void abandon();
  // With the lock held: the loop closed, dropping its watch of the eventfd.
  void unwatched();
  // On the loop's thread: the eventfd was written.
  void readable();
  // The Python objects of the waiting calls, for the garbage collector;
  // with the lock held. `wake` names the wake-up asking (0: the watch).
  int traverse(visitproc visit, void* arg, std::uint64_t wake = 0);
  // The loop, or an invalid object once it is gone or released.
  nb::object loop() const;
  // Starts the loop's watch of the eventfd; on the loop's thread, once.
  void watch();
  // At the interpreter's exit, with the lock held and the gate closed: the
  // Python objects go now, while they can (a runtime thread may drop the
  // last reference to the mailbox later, and could only leak them).
  void release_python();

 private:
  // Wakes the loop with call_soon_threadsafe (or call_soon, from the
  // loop's own thread); a wake-up the loop refuses drops what waits.
  void wake(bool from_loop);
  // Wakes the watching loop from any thread, without the interpreter lock.
  void signal();
  void settle_letter(Letter& letter);

  // Weak: the loop keeps its mailbox (through its watch of the eventfd),
  // never the other way round, so a loop nobody closes is still freed.
  nb::object loop_ref_;
  int fd_ = -1;  // the eventfd; closed with the mailbox, when no thread can write it
  std::mutex mu_;
  bool watched_ = false;  // the loop watches fd_
  std::deque<Letter> letters_;
  bool woken_ = false;  // a wake-up is scheduled and will drain
  std::uint64_t wakes_ = 0;     // wake-ups made
  std::uint64_t shown_by_ = 0;  // the one that shows the letters to the collector
};

// One pending call. Its Python objects are touched only with the lock held
// and are dropped before the call ends (settled, the future ended first, or
// its loop was closed), so the runtime may release the last reference to a
// Pending without the lock.
struct Pending {
  explicit Pending(std::shared_ptr<Mailbox> box);
  ~Pending();
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  // With the lock held: lets go of the future, its hook and the context.
  void drop_python() {
    future.reset();
    hook.reset();
    context.reset();
  }

  std::shared_ptr<Mailbox> mailbox;
  nb::object future;
  nb::object hook;     // the future's done callback
  nb::object context;  // the caller's context variables, for the outcome
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // emitted on the strand only
  std::atomic<bool> cancelled{false};
  std::uint64_t tag = 0;  // the body's records carry it
};

// The running loop (RuntimeError without one), its future and the cancel
// hook, on the calling thread.
std::shared_ptr<Pending> begin_call();

// Runs `start` on the runtime, inside the call's strand.
void launch(std::shared_ptr<Pending> p, std::move_only_function<void()> start);

// From any thread: posts a finished call's outcome to its loop once the log
// records its body emitted are delivered, or after a bounded wait (a handler
// that hangs must not hold every call).
void post_after_records(Mailbox::Letter letter);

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

// Runs every step it is given with a call's tag set on the thread, so the
// log records a body emits are told apart from other calls'.
template <class Inner>
class TaggedExecutor {
 public:
  TaggedExecutor(Inner inner, std::uint64_t tag) : inner_(std::move(inner)), tag_(tag) {}

  template <class Property>
  auto query(const Property& p) const -> decltype(asio::query(std::declval<const Inner&>(), p)) {
    return asio::query(inner_, p);
  }
  template <class Property>
  auto require(const Property& p) const
      -> TaggedExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
    return {asio::require(inner_, p), tag_};
  }
  template <class Property>
  auto prefer(const Property& p) const
      -> TaggedExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>> {
    return {asio::prefer(inner_, p), tag_};
  }
  template <class F>
  void execute(F&& f) const {
    inner_.execute([tag = tag_, f = std::forward<F>(f)]() mutable {
      CallTag scope(tag);
      std::move(f)();
    });
  }
  friend bool operator==(const TaggedExecutor& a, const TaggedExecutor& b) noexcept {
    return a.tag_ == b.tag_ && a.inner_ == b.inner_;
  }
  friend bool operator!=(const TaggedExecutor& a, const TaggedExecutor& b) noexcept { return !(a == b); }

 private:
  Inner inner_;
  std::uint64_t tag_;
};

template <class R, class Convert>
rt::Task<void> run_body(std::shared_ptr<Pending> p, rt::Task<R> body, Convert convert) {
  if (p->cancelled.load(std::memory_order_acquire)) co_return;
  R outcome = co_await std::move(body);
  if (p->cancelled.load(std::memory_order_acquire)) co_return;
  post_after_records(Mailbox::Letter{std::move(p), [outcome = std::move(outcome), convert = std::move(convert)]() mutable {
                                       return convert(std::move(outcome));
                                     }});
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
  InBridge in;
  check_entered(in);
  std::shared_ptr<Pending> p = begin_call();
  nb::object future = p->future;
  launch(p, [p, body = std::move(body), convert = std::move(convert)]() mutable {
    asio::co_spawn(TaggedExecutor(p->strand, p->tag), run_body<R>(p, std::move(body), std::move(convert)),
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
