#include "quorvel/rt.hpp"
#include "quorvel/rt_cancel.hpp"
#include "quorvel/rt_exit.hpp"
#include "quorvel/rt_on_pool.hpp"

#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "quorvel/diag.hpp"

namespace quorvel::rt {

namespace {

unsigned hardware_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace

asio::thread_pool& runtime() {
  // Leaked on purpose (see the header). Its threads outlive main, so the
  // exit gate closes at exit before what they use is torn down.
  static auto* pool = [] {
    exit_gate::close_at_exit();
    return new asio::thread_pool(std::max(2u, hardware_threads()));
  }();
  return *pool;
}

asio::any_io_executor executor() { return runtime().get_executor(); }

asio::thread_pool& blocking_pool() {
  // Blocked threads use no CPU, so allow a few more than there are cores.
  static auto* pool = new asio::thread_pool(std::max(4u, hardware_threads()));
  return *pool;
}

namespace detail {

Task<void> run_blocking(std::function<void()> body) { co_await run_blocking_on(blocking_pool(), std::move(body)); }

namespace {

// The step is the caller's: its events carry the caller's tag.
std::exception_ptr run_step(const std::function<void()>& body, std::uint64_t tag) {
  try {
    diag::TagScope scope(tag);
    body();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

}  // namespace

Task<void> run_blocking_on(asio::thread_pool& pool, std::function<void()> body) {
  const std::uint64_t tag = diag::current_tag();
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      [&body, &pool, tag](auto handler) {
        asio::post(pool, [&body, tag, caller = Parked<std::exception_ptr>(std::move(handler))]() mutable {
          std::move(caller).resume(run_step(body, tag));
        });
      },
      asio::use_awaitable);
}

Task<void> run_blocking_on(asio::thread_pool& pool, std::function<void()> body, std::function<void()> on_cancel) {
  const std::uint64_t tag = diag::current_tag();
  // Named rather than written inside the co_await (GCC 12).
  auto init = [&body, &pool, &on_cancel, tag](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    if (slot.is_connected()) slot.assign([&on_cancel](asio::cancellation_type) { on_cancel(); });
    asio::post(pool, [&body, tag, slot, ex, handler = std::move(handler)]() mutable {
      auto failure = run_step(body, tag);
      // Resumed where a cancel is emitted, so the slot is cleared there,
      // before this frame (and `on_cancel`) may go.
      asio::post(ex, [slot, failure, handler = std::move(handler)]() mutable {
        if (slot.is_connected()) slot.clear();
        std::move(handler)(failure);
      });
    });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(std::move(init),
                                                                                          asio::use_awaitable);
}

void report_task_failure(std::exception_ptr failure) noexcept {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  try {
    diag::error("quorvel::rt", "task failed", {{"err", what}});
  } catch (...) {
  }
}

void check_not_on_runtime() {
  if (runtime().get_executor().running_in_this_thread())
    throw std::logic_error("block_on called on a runtime thread");
}

struct SemaphoreState {
  explicit SemaphoreState(std::size_t n) : available(n) {}

  std::mutex mu;
  std::size_t available;
  std::deque<Parked<Semaphore::Permit>> waiters;
};

}  // namespace detail

bool is_cancel(std::exception_ptr failure) {
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

void spawn(Task<void> task) {
  asio::co_spawn(executor(), std::move(task), detail::ReportFailure{});
}

Task<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Semaphore::Permit::release() noexcept {
  auto st = std::move(state_);
  if (!st) return;
  std::optional<detail::Parked<Permit>> next;
  {
    std::lock_guard lock(st->mu);
    if (st->waiters.empty()) {
      ++st->available;
    } else {
      next.emplace(std::move(st->waiters.front()));
      st->waiters.pop_front();
    }
  }
  // Handed over directly, so the count never shows it free to a late arrival.
  if (next) std::move(*next).resume(Permit(std::move(st)));
}

Semaphore::Semaphore(std::size_t permits)
    : state_(std::make_shared<detail::SemaphoreState>(permits)) {}

Semaphore::~Semaphore() = default;

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->waiters.empty() || state_->available == 0) return std::nullopt;
    --state_->available;
  }
  return Permit(state_);
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mu);
  return state_->available;
}

Task<Semaphore::Permit> Semaphore::acquire() {
  if (auto permit = try_acquire()) co_return std::move(*permit);
  co_return co_await acquire_from(state_);
}

Task<std::optional<Semaphore::Permit>> Semaphore::acquire_for(std::chrono::milliseconds timeout) {
  if (auto permit = try_acquire()) co_return std::move(permit);
  // The wait and the timer race in tasks of their own and report to one
  // channel; the first report wins. Dropping the channel afterwards refuses
  // the late one, and a refused permit is released, so it goes to the next
  // waiter.
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = channel<Permit, bool>(2);
  auto sender = std::make_shared<Sender<Permit, bool>>(std::move(tx));
  auto timer = std::make_shared<asio::steady_timer>(ex, timeout);
  auto wait = [weak = std::weak_ptr(state_), sender, timer]() -> Task<void> {
    Permit permit = co_await acquire_from(weak);
    timer->cancel();
    co_await sender->send(std::move(permit));
  };
  auto expire = [sender, timer]() -> Task<void> {
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_await sender->send(std::unexpected(true));
  };
  asio::co_spawn(ex, std::move(wait), asio::detached);
  asio::co_spawn(ex, std::move(expire), asio::detached);
  auto first = co_await rx.next();
  if (first && *first) co_return std::move(**first);
  co_return std::nullopt;
}

Task<Semaphore::Permit> Semaphore::acquire_from(std::weak_ptr<detail::SemaphoreState> state) {
  // Weak, so a parked waiter does not keep the state alive: if the semaphore
  // and every permit are gone, the waiter is destroyed rather than leaked.
  // Named rather than written inside the co_await: GCC 12 destroys such a
  // lambda's captures twice.
  auto park = [weak = std::move(state)](auto handler) {
    auto st = weak.lock();
    if (!st) return;  // the handler is dropped, and with it the waiting task
    std::unique_lock lock(st->mu);
    if (st->waiters.empty() && st->available > 0) {
      --st->available;
      lock.unlock();
      detail::Parked<Permit>(std::move(handler)).resume(Permit(std::move(st)));
      return;
    }
    st->waiters.emplace_back(std::move(handler));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Permit)>(
      std::move(park), asio::use_awaitable);
}

}  // namespace quorvel::rt
