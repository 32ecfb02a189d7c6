// Running several coroutines at once and waiting for all of them.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include "quorvel/rt.hpp"

namespace quorvel::retrieve_detail {

namespace asio = boost::asio;

template <class Body>
rt::Task<void> drain_indexes(std::atomic<std::size_t>& next, std::size_t n, Body& body, std::exception_ptr& failure,
                             [[maybe_unused]] rt::Permit done) {
  try {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) co_await body(i);
  } catch (...) {
    failure = std::current_exception();
  }
  // `done` goes back to its semaphore when this frame is destroyed: after
  // that the waiting caller may release everything borrowed here.
}

// Awaits body(i) for every i in [0, n) with at most `limit` in flight;
// returns once all have finished. `body` is borrowed until then.
// (Not a ranged parallel_group: Boost 1.81's reads the range after the last
// operation may have completed and the caller freed it.)
template <class Body>
rt::Task<void> for_each_bounded(std::size_t n, std::size_t limit, Body& body) {
  if (n == 0) co_return;
  auto ex = co_await asio::this_coro::executor;
  std::atomic<std::size_t> next{0};
  const std::size_t workers = std::min(n, std::max<std::size_t>(limit, 1));
  std::vector<std::exception_ptr> failures(workers);
  rt::Semaphore finished(workers);
  for (std::size_t w = 0; w < workers; ++w) {
    std::optional<rt::Permit> permit = finished.try_acquire();
    asio::co_spawn(ex, drain_indexes(next, n, body, failures[w], std::move(*permit)), asio::detached);
  }
  std::vector<rt::Permit> returned;  // held, or the next acquire would get the same permit again
  returned.reserve(workers);
  for (std::size_t w = 0; w < workers; ++w) returned.push_back(co_await finished.acquire());
  for (const std::exception_ptr& e : failures)
    if (e) std::rethrow_exception(e);
}

// Both tasks run to their end concurrently; their results in order.
template <class A, class B>
rt::Task<std::pair<A, B>> join_both(rt::Task<A> a, rt::Task<B> b) {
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

}  // namespace quorvel::retrieve_detail
