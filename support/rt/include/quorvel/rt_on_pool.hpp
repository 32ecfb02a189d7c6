// Blocking calls on a pool of the caller's own, for calls that may wait long
// on another machine and must keep off the threads that local work needs.
#pragma once

#include "quorvel/rt.hpp"

namespace quorvel::rt {

namespace detail {
Task<void> run_blocking_on(asio::thread_pool& pool, std::function<void()> body);
Task<void> run_blocking_on(asio::thread_pool& pool, std::function<void()> body, std::function<void()> on_cancel);
}  // namespace detail

// As `blocking`, on `pool`.
template <class F>
  requires std::invocable<F&>
Task<std::invoke_result_t<F&>> blocking_on(asio::thread_pool& pool, F f) {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_reference_v<R>, "return a value; a reference would outlive its thread hop");
  if constexpr (std::is_void_v<R>) {
    co_await detail::run_blocking_on(pool, [&f] { f(); });
  } else {
    std::optional<R> out;
    co_await detail::run_blocking_on(pool, [&] { out.emplace(f()); });
    co_return std::move(*out);
  }
}

// As `blocking_on`, but a cancel of the caller while `f` runs calls
// `on_cancel` (on the caller's executor), which is to make `f` end soon: the
// caller still resumes only once `f` has ended.
template <class F>
  requires std::invocable<F&>
Task<std::invoke_result_t<F&>> blocking_on(asio::thread_pool& pool, F f, std::function<void()> on_cancel) {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<R> && !std::is_reference_v<R>, "return a value");
  std::optional<R> out;
  co_await detail::run_blocking_on(pool, [&] { out.emplace(f()); }, std::move(on_cancel));
  co_return std::move(*out);
}

}  // namespace quorvel::rt
