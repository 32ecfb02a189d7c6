// For tests: a task run as the Python bridge runs a call, on a strand of its
// own with a cancellation slot, and cancelled the way a caller's time-out
// cancels it.
#pragma once

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include "quorvel/rt.hpp"

namespace quorvel::rt {

// What became of a cancelled run: its value (true for a void task) if it
// finished first, else the exception it ended with (operation_aborted for a
// cancel that took).
template <class T>
struct CancelledRun {
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  std::exception_ptr failure;
};

// Starts `task`, emits a cancel on its strand after `delay` (or once the
// task has ended, if sooner), and waits until both have happened.
template <class T>
CancelledRun<T> run_cancelled(Task<T> task, std::chrono::microseconds delay) {
  detail::check_not_on_runtime();
  auto strand = asio::make_strand(executor());
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto ended = std::make_shared<std::promise<CancelledRun<T>>>();
  auto outcome = ended->get_future();
  asio::co_spawn(strand, std::move(task),
                 asio::bind_cancellation_slot(signal->slot(), [ended](std::exception_ptr e, auto... v) {
                   CancelledRun<T> r;
                   r.failure = e;
                   if constexpr (sizeof...(v) == 1) {
                     if (!e) r.value.emplace(std::move(v)...);
                   } else if (!e) {
                     r.value.emplace(true);
                   }
                   ended->set_value(std::move(r));
                 }));
  outcome.wait_for(delay);
  std::promise<void> emitted;
  asio::post(strand, [signal, &emitted] {
    signal->emit(asio::cancellation_type::all);
    emitted.set_value();
  });
  emitted.get_future().wait();
  return outcome.get();
}

// Whether `failure` is the cancel a coroutine throws at its next co_await.
bool is_cancel(std::exception_ptr failure);

}  // namespace quorvel::rt
