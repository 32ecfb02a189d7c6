// The asyncio bridge: an awaitable Python call returns an asyncio future at
// once and runs its body on the process-wide runtime without the
// interpreter lock. Finished bodies post their outcome to their loop's
// mailbox; the first post into an empty mailbox wakes the loop with
// call_soon_threadsafe, and the loop converts and delivers every outcome
// waiting there in one pass. So under load the runtime's threads rarely
// take the interpreter lock at all.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <nanobind/nanobind.h>

#include "errors.hpp"
#include "quorvel/core/error.hpp"
#include "quorvel/rt.hpp"

namespace quorvel::py {

namespace nb = nanobind;
namespace asio = boost::asio;

// Work for one event loop, run on the loop's thread with the lock held.
class Mailbox {
 public:
  using Letter = std::move_only_function<void()>;

  explicit Mailbox(nb::object loop) : loop_(std::move(loop)) {}
  ~Mailbox();

  // From any thread, without the interpreter lock.
  void post(Letter letter);
  // On the loop's thread.
  void drain();

 private:
  nb::object loop_;
  std::mutex mu_;
  std::vector<Letter> letters_;
  bool woken_ = false;
};

// One pending call.
struct Pending {
  Pending() : strand(asio::make_strand(rt::executor())) {}

  std::shared_ptr<Mailbox> mailbox;
  nb::object future;  // touched only on the loop's thread
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // emitted on the strand only
  std::atomic<bool> cancelled{false};
};

// The running loop (RuntimeError without one), its future and the cancel
// hook, on the calling thread.
std::shared_ptr<Pending> begin_call();

// Sets the future's result from `make()` (or the exception `make` raises),
// unless the future is already done. Runs on the loop's thread.
void settle(Pending& p, const std::function<nb::object()>& make);

// The type of the exception an internal fault in a body resolves with.
nb::handle fault_type();

template <class T, class Convert>
rt::Task<void> run_body(std::shared_ptr<Pending> p, rt::Task<Result<T>> body, Convert convert) {
  Result<T> outcome = co_await std::move(body);
  std::shared_ptr<Mailbox> mailbox = p->mailbox;
  mailbox->post([p = std::move(p), outcome = std::move(outcome), convert = std::move(convert)]() mutable {
    settle(*p, [&]() -> nb::object {
      if (!outcome) raise(py_err(outcome.error()));
      return convert(std::move(*outcome));
    });
  });
}

// Starts `body` and returns the future. `convert` turns the body's value
// into a Python object on the loop's thread; it may raise.
template <class T, class Convert>
nb::object awaitable(rt::Task<Result<T>> body, Convert convert) {
  std::shared_ptr<Pending> p = begin_call();
  nb::object future = p->future;
  asio::co_spawn(p->strand, run_body<T>(p, std::move(body), std::move(convert)),
                 asio::bind_cancellation_slot(p->signal.slot(), [p](std::exception_ptr e) {
                   if (!e) return;
                   std::string what = "internal fault";
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& ex) {
                     what = ex.what();
                   } catch (...) {
                   }
                   std::shared_ptr<Mailbox> mailbox = p->mailbox;
                   mailbox->post([p, what] {
                     settle(*p, [&]() -> nb::object {
                       PyErr_SetObject(fault_type().ptr(), nb::str(what.c_str()).ptr());
                       throw nb::python_error();
                     });
                   });
                 }));
  return future;
}

}  // namespace quorvel::py
