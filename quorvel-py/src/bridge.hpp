// The asyncio bridge: an awaitable Python call returns an asyncio future at
// once, runs its body on the process-wide runtime without the interpreter
// lock, and hands the outcome back with loop.call_soon_threadsafe.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <string>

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

// One pending call. Python objects in it are touched only with the
// interpreter lock held.
struct Pending {
  Pending() : strand(asio::make_strand(rt::executor())) {}
  ~Pending();

  nb::object loop;
  nb::object future;
  nb::object context;
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // emitted on the strand only
  std::atomic<bool> cancelled{false};
};

// Steps 2-3 of a call, on the calling thread: the running loop (RuntimeError
// without one), the caller's context, the future and its cancel hook.
std::shared_ptr<Pending> begin_call();

// With the interpreter lock taken here: runs `make` to build the outcome
// (a result, or the exception it raises) and schedules it on the loop.
void deliver(const std::shared_ptr<Pending>& p, const std::function<nb::object()>& make);
// Completes the future with the bridge's own fault exception.
void deliver_fault(const std::shared_ptr<Pending>& p, const std::string& what);
// Drops the Python references of an abandoned call.
void abandon(const std::shared_ptr<Pending>& p);

// The type of the exception an internal fault in a body resolves with.
nb::handle fault_type();

template <class T, class Convert>
rt::Task<void> run_body(std::shared_ptr<Pending> p, rt::Task<Result<T>> body, Convert convert) {
  Result<T> outcome = co_await std::move(body);
  if (p->cancelled.load()) {
    abandon(p);
    co_return;
  }
  deliver(p, [&]() -> nb::object {
    if (!outcome) raise(py_err(outcome.error()));
    return convert(std::move(*outcome));
  });
}

// Starts `body` and returns the future. `convert` turns the body's value
// into a Python object with the lock held; it may raise.
template <class T, class Convert>
nb::object awaitable(rt::Task<Result<T>> body, Convert convert) {
  std::shared_ptr<Pending> p = begin_call();
  nb::object future = p->future;
  asio::co_spawn(p->strand, run_body<T>(p, std::move(body), std::move(convert)),
                 asio::bind_cancellation_slot(p->signal.slot(), [p](std::exception_ptr e) {
                   if (!e) return;
                   if (p->cancelled.load()) {
                     abandon(p);
                     return;
                   }
                   std::string what = "internal fault";
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& ex) {
                     what = ex.what();
                   } catch (...) {
                   }
                   deliver_fault(p, what);
                 }));
  return future;
}

}  // namespace quorvel::py
