// Running several coroutines at once and waiting for all of them.
//
// A cancelled caller never unwinds while a child it started still runs: the
// children point into its frame. The fan-outs here wait for every child they
// started, whatever happens to the caller, and only then report the cancel.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "quorvel/rt.hpp"

namespace quorvel::rt {

namespace detail {

// The children of one fan-out: how many still run, and the caller parked
// until they all have ended.
struct Fanout {
  explicit Fanout(std::size_t n) : running(n) {}

  std::mutex mu;
  std::size_t running;
  std::move_only_function<void()> waiter;
  // Set by a cancel of the caller (on its executor) or by a child's failure:
  // children take no further items.
  std::atomic<bool> stop{false};

  void child_ended() {
    std::move_only_function<void()> wake;
    {
      std::lock_guard lock(mu);
      if (--running == 0) wake = std::move(waiter);
    }
    if (wake) wake();
  }
};

// Completes once every child has ended. A cancel meanwhile only sets `stop`:
// the wait itself goes on, so the caller's frame outlives the children.
inline Task<void> all_ended(std::shared_ptr<Fanout> st) {
  auto init = [st](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    std::unique_lock lock(st->mu);
    if (st->running == 0) {
      lock.unlock();
      asio::post(ex, [h = std::move(handler)]() mutable { h(); });
      return;
    }
    if (slot.is_connected()) slot.assign([raw = st.get()](asio::cancellation_type) { raw->stop = true; });
    // The slot is cleared on the caller's executor, where a cancel is
    // emitted, never from the child's thread.
    st->waiter = [ex, slot, h = std::move(handler)]() mutable {
      asio::post(ex, [slot, h = std::move(h)]() mutable {
        if (slot.is_connected()) slot.clear();
        h();
      });
    };
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(init), asio::use_awaitable);
}

template <class Body>
Task<void> drain_indexes(std::shared_ptr<Fanout> st, std::atomic<std::size_t>& next, std::size_t n, Body& body,
                         std::exception_ptr& failure) {
  try {
    for (std::size_t i; !st->stop.load() && (i = next.fetch_add(1, std::memory_order_relaxed)) < n;)
      co_await body(i);
  } catch (...) {
    failure = std::current_exception();
    st->stop = true;
  }
  st->child_ended();
}

[[noreturn]] inline void throw_cancelled() {
  throw boost::system::system_error(asio::error::operation_aborted, "co_await");
}

}  // namespace detail

// Awaits body(i) for every i in [0, n) with at most `limit` in flight, and
// returns once all have finished; `body` is borrowed until then. A failure
// of one body stops the others taking more and is rethrown once they have
// ended. A cancel of the caller stops them taking more too; once they have
// ended it throws `operation_aborted`, never returning with items skipped.
// (Not a ranged parallel_group: Boost 1.81's reads the range after the last
// operation may have completed and the caller freed it.)
template <class Body>
Task<void> for_each_bounded(std::size_t n, std::size_t limit, Body& body) {
  if (n == 0) co_return;
  asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  if (cancel.cancelled() != asio::cancellation_type::none) detail::throw_cancelled();
  auto ex = co_await asio::this_coro::executor;
  std::atomic<std::size_t> next{0};
  const std::size_t workers = std::min(n, std::max<std::size_t>(limit, 1));
  std::vector<std::exception_ptr> failures(workers);
  auto st = std::make_shared<detail::Fanout>(workers);
  for (std::size_t w = 0; w < workers; ++w)
    asio::co_spawn(ex, detail::drain_indexes(st, next, n, body, failures[w]), asio::detached);
  // A co_await would throw at once on a cancelled caller, before the wait.
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await detail::all_ended(st);
  co_await asio::this_coro::throw_if_cancelled(throws);
  for (const std::exception_ptr& e : failures)
    if (e) std::rethrow_exception(e);
  if (next.load() < n || cancel.cancelled() != asio::cancellation_type::none) detail::throw_cancelled();
}

// Both tasks run to their end concurrently; their results in order. A cancel
// reaches both, and the group completes only once both have ended.
template <class A, class B>
Task<std::pair<A, B>> join_both(Task<A> a, Task<B> b) {
  auto ex = co_await asio::this_coro::executor;
  auto op_a = asio::co_spawn(ex, std::move(a), asio::deferred);
  auto op_b = asio::co_spawn(ex, std::move(b), asio::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(op_a), std::move(op_b));
  auto [order, ea, ra, eb, rb] = co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  if (ea) std::rethrow_exception(ea);
  if (eb) std::rethrow_exception(eb);
  co_return std::pair<A, B>(std::move(ra), std::move(rb));
}

}  // namespace quorvel::rt
