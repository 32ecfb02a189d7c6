// The async layer: one process-wide runtime for async bodies, a separate
// blocking pool for calls that block (SQLite, model inference), a counting
// semaphore and streams whose items are a value or an error.
#pragma once

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvel::rt {

namespace asio = boost::asio;

template <class T>
using Task = asio::awaitable<T>;

// A pull stream: each `next()` yields the next item, or nullopt at the end.
// Items are values or errors; an error item does not end the stream, the
// consumer decides whether to go on. Dropping the stream drops the producer.
template <class T, class E>
class Stream {
 public:
  using Item = std::expected<T, E>;
  using Pull = std::function<Task<std::optional<Item>>()>;

  Stream() = default;  // ends at once
  explicit Stream(Pull pull) : pull_(std::move(pull)) {}

  static Stream from_items(std::vector<Item> items) {
    auto queue = std::make_shared<std::deque<Item>>(std::make_move_iterator(items.begin()),
                                                    std::make_move_iterator(items.end()));
    return Stream([queue]() -> Task<std::optional<Item>> {
      if (queue->empty()) co_return std::nullopt;
      Item item = std::move(queue->front());
      queue->pop_front();
      co_return std::optional<Item>(std::move(item));
    });
  }
  static Stream failed(E error) {
    std::vector<Item> items;
    items.emplace_back(std::unexpected(std::move(error)));
    return from_items(std::move(items));
  }

  Task<std::optional<Item>> next() {
    if (!pull_) co_return std::nullopt;
    co_return co_await pull_();
  }

 private:
  Pull pull_;
};

// The process-wide runtime that runs async bodies (one thread per hardware
// thread, at least two). Created on first use and never destroyed: joining it
// from a static destructor at process exit would hang or crash an embedding
// interpreter.
asio::thread_pool& runtime();
asio::any_io_executor executor();

// A separate pool for calls that block a thread, so they never starve the
// runtime. Same lifetime as the runtime.
asio::thread_pool& blocking_pool();

namespace detail {

// A suspended coroutine parked in a wait queue. Resuming posts it to the
// executor it was running on: it never runs inline, so never under the lock of
// whoever resumes it.
template <class... Args>
class Parked {
 public:
  template <class Handler>
  explicit Parked(Handler handler)
      : ex_(asio::prefer(asio::get_associated_executor(handler),
                         asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)) {}

  void resume(Args... args) && {
    asio::post(ex_, [h = std::move(handler_), ... a = std::move(args)]() mutable {
      h(std::move(a)...);
    });
  }

 private:
  asio::any_io_executor ex_;
  std::move_only_function<void(Args...)> handler_;
};

Task<void> run_blocking(std::function<void()> body);

template <class T>
Task<void> fulfil(Task<T> task, std::promise<T> done) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      done.set_value();
    } else {
      done.set_value(co_await std::move(task));
    }
  } catch (...) {
    done.set_exception(std::current_exception());
  }
}

void report_task_failure(std::exception_ptr failure) noexcept;
void check_not_on_runtime();

struct ReportFailure {
  void operator()(std::exception_ptr failure) const {
    if (failure) report_task_failure(failure);
  }
};

}  // namespace detail

// Runs `f` on the blocking pool; the caller resumes on its own executor with
// f's result, or with f's exception rethrown.
// With GCC 12, name a lambda that captures by value before co_awaiting this:
// a lambda written inside the co_await expression has its captures destroyed
// twice (a compiler fault; plain by-reference captures are unaffected).
template <class F>
  requires std::invocable<F&>
Task<std::invoke_result_t<F&>> blocking(F f) {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_reference_v<R>, "return a value; a reference would outlive its thread hop");
  if constexpr (std::is_void_v<R>) {
    co_await detail::run_blocking([&f] { f(); });
  } else {
    std::optional<R> out;
    co_await detail::run_blocking([&] { out.emplace(f()); });
    co_return std::move(*out);
  }
}

namespace detail {
template <class R>
struct TaskValue;
template <class U>
struct TaskValue<Task<U>> {
  using type = U;
};
}  // namespace detail

// Runs `step`, then `after(step's value)` in the same frame with cancels
// not thrown at its co_awaits: for what follows a commit, which a cancel
// may cut short (the operations `after` starts still see it, and so does
// its cancellation state) but never turn into a failure. A cancel that
// lands before `step` starts stops both. The two run in one frame because a
// frame that awaits a coroutine throws a pending cancel at that co_await,
// before the coroutine starts. The caller meets the cancel at its next
// co_await.
template <class T, class F, class R = std::invoke_result_t<F&, T>>
R then_unthrown(Task<T> step, F after) {
  using U = typename detail::TaskValue<R>::type;
  static_assert(!std::is_void_v<T> && !std::is_void_v<U>, "step and after yield values");
  T done = co_await std::move(step);
  // Awaiting these never throws a cancel.
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  std::exception_ptr failure;
  std::optional<U> out;
  try {
    out.emplace(co_await after(std::move(done)));
  } catch (...) {
    failure = std::current_exception();
  }
  co_await asio::this_coro::throw_if_cancelled(throws);
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*out);
}

// As `then_unthrown`, with `after` out of the cancel's reach altogether: it
// runs to its end whatever the cancel does, one already pending included.
// For work that must follow once begun, as the events that follow a
// committed write.
template <class T, class F, class R = std::invoke_result_t<F&, T>>
R then_shielded(Task<T> step, F after) {
  auto shielded = [&after](T done) -> R {
    auto ex = co_await asio::this_coro::executor;
    auto unreached = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
    co_return co_await asio::co_spawn(ex, after(std::move(done)), unreached);
  };
  co_return co_await then_unthrown(std::move(step), std::move(shielded));
}

// Runs `task` on the runtime and waits for it; for synchronous callers and
// tests. Rethrows the task's exception. Throws std::logic_error when called on
// a runtime thread, where waiting could starve the task it waits for.
template <class T>
T block_on(Task<T> task) {
  detail::check_not_on_runtime();
  std::promise<T> done;
  std::future<T> result = done.get_future();
  asio::co_spawn(executor(), detail::fulfil(std::move(task), std::move(done)), asio::detached);
  return result.get();
}

// Fire and forget on the runtime. An escaping exception is logged (target
// "quorvel::rt", message "task failed", field "err") and swallowed. Prefer the
// callable form for lambdas with captures: co_spawn keeps the callable alive
// for the whole task.
void spawn(Task<void> task);

template <class F>
  requires std::invocable<F&> && std::same_as<std::invoke_result_t<F&>, Task<void>>
void spawn(F f) {
  asio::co_spawn(executor(), std::move(f), detail::ReportFailure{});
}

// Suspends the calling coroutine on a timer of its own executor.
Task<void> sleep_for(std::chrono::milliseconds duration);

namespace detail {
struct SemaphoreState;
}

// A counting semaphore for coroutines. Waiters are served in arrival order: a
// released permit goes straight to the oldest waiter, so later arrivals cannot
// barge ahead of it.
class Semaphore {
 public:
  // One permit, given back when the Permit is destroyed (or released early).
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : state_(std::move(other.state_)) {}
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    void release() noexcept;
    explicit operator bool() const { return state_ != nullptr; }

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<detail::SemaphoreState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::SemaphoreState> state_;
  };

  explicit Semaphore(std::size_t permits);
  Semaphore(Semaphore&&) noexcept = default;
  Semaphore& operator=(Semaphore&&) noexcept = default;
  ~Semaphore();

  Task<Permit> acquire();
  // As `acquire`, but gives up after `timeout` and yields nullopt. A permit
  // that arrives after the caller gave up is passed straight on.
  Task<std::optional<Permit>> acquire_for(std::chrono::milliseconds timeout);
  // Fails while others are waiting, to keep arrival order.
  std::optional<Permit> try_acquire();
  std::size_t available() const;

 private:
  static Task<Permit> acquire_from(std::weak_ptr<detail::SemaphoreState> weak);
  std::shared_ptr<detail::SemaphoreState> state_;
};

using Permit = Semaphore::Permit;

namespace detail {

template <class T, class E>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(std::max<std::size_t>(cap, 1)) {}

  std::mutex mu;
  std::deque<std::expected<T, E>> items;
  std::size_t capacity;
  bool closed = false;   // no more sends; the stream ends once drained
  bool dropped = false;  // the stream is gone; sends fail
  std::deque<Parked<>> senders;    // waiting for room
  std::deque<Parked<>> receivers;  // waiting for an item or the end
};

inline void resume_all(std::deque<Parked<>>& parked) {
  for (auto& p : parked) std::move(p).resume();
  parked.clear();
}

// Parks the caller in `queue` unless `ready()` holds. Both happen under `mu`,
// so a wake-up between the caller's own check and parking cannot be lost.
template <class Ready>
Task<void> park_unless(std::mutex& mu, std::deque<Parked<>>& queue, Ready ready) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&mu, &queue, &ready](auto handler) {
        std::unique_lock lock(mu);
        if (!ready()) {
          queue.emplace_back(std::move(handler));
          return;
        }
        lock.unlock();
        Parked<>(std::move(handler)).resume();
      },
      asio::use_awaitable);
}

template <class T, class E>
Task<std::optional<std::expected<T, E>>> channel_next(std::shared_ptr<ChannelState<T, E>> st) {
  for (;;) {
    std::optional<std::expected<T, E>> item;
    std::optional<Parked<>> sender;
    bool ended = false;
    {
      std::lock_guard lock(st->mu);
      if (!st->items.empty()) {
        item.emplace(std::move(st->items.front()));
        st->items.pop_front();
        if (!st->senders.empty()) {
          sender.emplace(std::move(st->senders.front()));
          st->senders.pop_front();
        }
      } else {
        ended = st->closed || st->dropped;
      }
    }
    if (item) {
      if (sender) std::move(*sender).resume();
      co_return std::move(item);
    }
    if (ended) co_return std::nullopt;
    co_await park_unless(st->mu, st->receivers,
                         [&] { return !st->items.empty() || st->closed || st->dropped; });
  }
}

// Owned by the stream's pull function: when the last copy of the stream goes,
// buffered items are dropped and waiting senders are told.
template <class T, class E>
struct StreamEnd {
  std::shared_ptr<ChannelState<T, E>> st;

  explicit StreamEnd(std::shared_ptr<ChannelState<T, E>> s) : st(std::move(s)) {}
  StreamEnd(const StreamEnd&) = delete;
  StreamEnd& operator=(const StreamEnd&) = delete;
  ~StreamEnd() {
    std::deque<std::expected<T, E>> items;  // destroyed after unlocking
    std::deque<Parked<>> senders, receivers;
    {
      std::lock_guard lock(st->mu);
      st->dropped = true;
      items.swap(st->items);
      senders.swap(st->senders);
      receivers.swap(st->receivers);
    }
    resume_all(senders);
    resume_all(receivers);
  }
};

}  // namespace detail

// The producing side of a channel. Closing it (or destroying it) ends the
// stream once the buffered items have been read.
template <class T, class E>
class Sender {
 public:
  using Item = std::expected<T, E>;

  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T, E>> state) : state_(std::move(state)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { close(); }

  // Waits while the buffer is full. False when the item was not taken: the
  // stream was dropped or the sender closed.
  Task<bool> send(Item item) {
    auto st = state_;
    if (!st) co_return false;
    for (;;) {
      enum { Sent, Refused, Full } outcome;
      std::optional<detail::Parked<>> receiver;
      {
        std::lock_guard lock(st->mu);
        if (st->closed || st->dropped) {
          outcome = Refused;
        } else if (st->items.size() >= st->capacity) {
          outcome = Full;
        } else {
          st->items.push_back(std::move(item));
          outcome = Sent;
          if (!st->receivers.empty()) {
            receiver.emplace(std::move(st->receivers.front()));
            st->receivers.pop_front();
          }
        }
      }
      if (outcome == Refused) co_return false;
      if (outcome == Sent) {
        if (receiver) std::move(*receiver).resume();
        co_return true;
      }
      co_await detail::park_unless(st->mu, st->senders, [&] {
        return st->closed || st->dropped || st->items.size() < st->capacity;
      });
    }
  }

  void close() {
    if (!state_) return;
    std::deque<detail::Parked<>> senders, receivers;
    {
      std::lock_guard lock(state_->mu);
      if (state_->closed) return;
      state_->closed = true;
      senders.swap(state_->senders);
      receivers.swap(state_->receivers);
    }
    detail::resume_all(senders);
    detail::resume_all(receivers);
  }

 private:
  std::shared_ptr<detail::ChannelState<T, E>> state_;
};

// A bounded channel (capacity at least 1) whose receiving side is a Stream.
template <class T, class E>
std::pair<Sender<T, E>, Stream<T, E>> channel(std::size_t capacity) {
  auto st = std::make_shared<detail::ChannelState<T, E>>(capacity);
  auto end = std::make_shared<detail::StreamEnd<T, E>>(st);
  Stream<T, E> stream([end]() { return detail::channel_next(end->st); });
  return {Sender<T, E>(std::move(st)), std::move(stream)};
}

}  // namespace quorvel::rt
