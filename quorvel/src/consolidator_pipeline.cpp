/*
 * Implements the consolidation pipeline handle, with the one-permit shutdown signal and the
 * joinable task handle it is built on. Switching the handle on starts an outer task,
 * consolidate_outer, which runs the consolidate-queue worker to its end and then reports back;
 * switching it off notifies the shared shutdown signal. The spawn mutex keeps one worker running
 * at a time. A start count and a count of switch-offs let an ending worker tell whether the handle
 * was switched off and on again while it drained; if so, it starts its successor. Locks are taken
 * spawn_mu_ before switch_mu_, and waiters and listeners are woken only after mu_ is dropped.
 */
#include <algorithm>
#include <cctype>
#include <exception>
#include <functional>
#include <vector>

#include "quorvel/core/scope.hpp"
#include "quorvel/core/text.hpp"
#include "quorvel/core/env.hpp"
#include "quorvel/diag.hpp"
#include "quorvel/engine/pipelines.hpp"

namespace quorvel {

// ------------------------------------------------------------ signal and task handle

void ShutdownSignal::notify_one() {
  // Each notify wakes only the front parked waiter. A permit is stored only when nobody waits, so
  // a notify that wakes a waiter leaves stored_ false.
  std::optional<rt::detail::Parked<>> waiter;
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      stored_ = true;
    } else {
      waiter.emplace(std::move(waiters_.front()));
      waiters_.pop_front();
    }
    for (const auto& [id, listener] : listeners_) wake.push_back(listener);
  }
  // The waiter and the listener copies run outside mu_, so a listener may call listen or unlisten
  // without blocking on the non-recursive mutex.
  if (waiter) std::move(*waiter).resume();
  for (const auto& w : wake) w();
}

std::uint64_t ShutdownSignal::listen(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  // Ids only grow, so an id passed to unlisten is not reused while the counter lasts.
  const std::uint64_t id = next_listener_++;
  listeners_.emplace(id, std::move(wake));
  return id;
}

void ShutdownSignal::unlisten(std::uint64_t id) {
  std::function<void()> gone;  // destroyed after unlocking
  std::lock_guard lock(mu_);
  if (auto it = listeners_.find(id); it != listeners_.end()) {
    gone = std::move(it->second);
    listeners_.erase(it);
  }
}

rt::Task<void> ShutdownSignal::wait() {
  // If a permit is kept, this consumes it and returns at once; otherwise it parks in waiters_,
  // where notify_one resumes the front waiter.
  co_await rt::detail::park_unless(mu_, waiters_, [this] { return std::exchange(stored_, false); });
}

bool ShutdownSignal::try_take() {
  std::lock_guard lock(mu_);
  return std::exchange(stored_, false);
}

// Shared by every copy of the handle and by the completion callback; done and failure are set
// once, when the task ends.
struct TaskHandle::State {
  std::mutex mu;
  bool done = false;
  std::optional<std::string> failure;
  std::deque<rt::detail::Parked<>> joiners;
};

namespace {

// Rethrows the exception to reach its message: a std::exception gives what(), anything else gives
// a fixed text.
std::string failure_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

TaskHandle TaskHandle::spawn(rt::Task<void> body) {
  TaskHandle handle;
  handle.state_ = std::make_shared<State>();
  // Runs when the body ends, whether by return or by exception. It records the outcome and takes
  // the joiner list under the lock, then resumes the joiners after unlocking.
  rt::asio::co_spawn(rt::executor(), std::move(body), [st = handle.state_](std::exception_ptr failure) {
    std::deque<rt::detail::Parked<>> joiners;
    {
      std::lock_guard lock(st->mu);
      st->done = true;
      if (failure) st->failure = failure_text(failure);
      joiners.swap(st->joiners);
    }
    rt::detail::resume_all(joiners);
  });
  return handle;
}

bool TaskHandle::finished() const {
  std::lock_guard lock(state_->mu);
  return state_->done;
}

rt::Task<std::expected<void, std::string>> TaskHandle::join() const {
  // The local copy keeps the state alive across the suspension even if this handle is destroyed
  // meanwhile.
  std::shared_ptr<State> st = state_;
  co_await rt::detail::park_unless(st->mu, st->joiners, [&st] { return st->done; });
  std::optional<std::string> failure;
  {
    std::lock_guard lock(st->mu);
    failure = st->failure;
  }
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return std::expected<void, std::string>{};
}

// ------------------------------------------------------------ consolidation

namespace {

constexpr std::string_view kTarget = "quorvel::consolidator_pipeline";
constexpr const char* kBackendVar = "QUORVEL_CONSOLIDATOR_BACKEND";

// What an ended worker reports back to its handle.
struct Origin {
  // A weak reference, so a running worker does not keep the handle alive; once the handle is gone,
  // on_end does nothing.
  std::weak_ptr<ConsolidatorPipelineHandle> handle;
  // The value generation_ took at this start, and the value disables_ had at that moment.
  std::uint64_t generation = 0;
  std::uint64_t disables = 0;
};

// If the worker cannot be started, this returns without calling on_end, so no successor is
// started. Otherwise on_end runs once the inner loop has ended, even when the join reports a
// failure.
rt::Task<void> consolidate_outer(SharedStorage storage, std::shared_ptr<Consolidator> consolidator,
                                 SharedShutdown shutdown, std::optional<std::string> scope,
                                 std::function<void()> on_end) {
  auto loop = co_await run_consolidate_worker(std::move(storage), std::move(consolidator), std::move(shutdown),
                                              std::move(scope));
  if (!loop) {
    diag::error(kTarget, "consolidator_pipeline_worker_spawn_failed", {{"err", loop.error().message()}});
    co_return;
  }
  auto joined = co_await loop->join();
  if (!joined) diag::warn(kTarget, "consolidator_pipeline_inner_worker_join_failed", {{"err", joined.error()}});
  on_end();
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  // ranges::equal also compares lengths, so "act" does not match "actr".
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// Logs the resolved backend only once per process, however often backend_from_env runs.
diag::Once backend_resolved_once;

}  // namespace

ConsolidatorPipelineHandle::ConsolidatorPipelineHandle(std::shared_ptr<Consolidator> consolidator, bool enabled)
    : enabled_(enabled), consolidator_(std::move(consolidator)), shutdown_(std::make_shared<ShutdownSignal>()) {}

bool ConsolidatorPipelineHandle::initial_state_from_value(std::string_view value) {
  return GraphPipelineHandle::initial_state_from_value(value);
}

bool ConsolidatorPipelineHandle::initial_state_from_env() {
  auto value = env::utf8("QUORVEL_CONSOLIDATE_ENABLED");
  // An unset variable means off.
  return value && initial_state_from_value(*value);
}

Result<std::shared_ptr<Consolidator>> ConsolidatorPipelineHandle::backend_from_env() {
  auto raw = env::utf8(kBackendVar);
  // Trimming comes first, so "  NoOp " selects the no-op backend and an all-space value selects
  // the activation model.
  std::string_view value = raw ? text::trim_unicode_space(*raw) : std::string_view();
  std::shared_ptr<Consolidator> chosen;
  if (value.empty() || equals_ascii_nocase(value, "actr")) {
    chosen = std::make_shared<ActRConsolidator>();
  } else if (equals_ascii_nocase(value, "noop")) {
    chosen = std::make_shared<NoopConsolidator>();
  } else {
    return std::unexpected(QuorvelError(StorageError::backend(
        std::string(kBackendVar) + "=" + debug_quote(value) +
        " is not one of [actr, noop]; unset for the ActR default, or set to \"noop\" to pin the no-op backend. "
        "CONSOL-V1-01.")));
  }
  if (backend_resolved_once.first())
    diag::info("quorvel::consolidator", "consolidator_backend_resolved",
               {{"consolidator_backend", chosen->debug_name()}});
  return chosen;
}

void ConsolidatorPipelineHandle::bind_storage(SharedStorage storage) {
  std::unique_lock lock(storage_mu_);
  storage_.swap(storage);  // the previous one is released with the argument, after the lock
}

void ConsolidatorPipelineHandle::clear_scope() {
  // The old scope is destroyed after the lock is released, as in bind_storage.
  std::optional<std::string> previous;
  std::unique_lock lock(scope_mu_);
  scope_.swap(previous);
}

void ConsolidatorPipelineHandle::enable() {
  clear_scope();
  {
    std::unique_lock lock(switch_mu_);
    // Already on: nothing more happens, so no second worker is started.
    if (enabled_) return;
    enabled_ = true;
    diag::info(kTarget, "consolidator_pipeline_state_changed", {{"state", "enabled"}, {"scope", diag::unset}});
  }
  // Called after switch_mu_ is released, because spawn_locked and is_enabled take that lock again
  // and a shared_mutex is not recursive.
  spawn_worker_if_idle();
}

void ConsolidatorPipelineHandle::disable() {
  bool was_on = false;
  {
    std::unique_lock lock(switch_mu_);
    if (enabled_) {
      enabled_ = false;
      // Counted only on a real on-to-off change, so repeated disable calls neither raise the count
      // nor store extra shutdown permits.
      ++disables_;
      was_on = true;
      diag::info(kTarget, "consolidator_pipeline_state_changed", {{"state", "disabled"}});
    }
  }
  // If no worker is waiting, the permit is kept for its next wait.
  if (was_on) shutdown_->notify_one();
  clear_scope();
}

bool ConsolidatorPipelineHandle::is_enabled() const {
  std::shared_lock lock(switch_mu_);
  return enabled_;
}

std::shared_ptr<Consolidator> ConsolidatorPipelineHandle::snapshot_consolidator() const {
  std::shared_lock lock(consolidator_mu_);
  return consolidator_;
}

void ConsolidatorPipelineHandle::install_consolidator(std::shared_ptr<Consolidator> consolidator) {
  std::unique_lock lock(consolidator_mu_);
  consolidator_.swap(consolidator);
}

std::optional<TaskHandle> ConsolidatorPipelineHandle::snapshot_worker() const {
  std::lock_guard lock(spawn_mu_);
  return task_;
}

void ConsolidatorPipelineHandle::spawn_worker_if_idle() {
  std::lock_guard spawn(spawn_mu_);
  // An ended worker is replaced, so switching on again after a shutdown
  // starts a new one; the mutex keeps it to one running worker.
  if (task_ && !task_->finished()) return;
  spawn_locked();
}

void ConsolidatorPipelineHandle::respawn_if_cycled(std::uint64_t generation, std::uint64_t disables_at_start) {
  std::lock_guard spawn(spawn_mu_);
  // Only the newest worker may start a successor. Example: a worker starts as generation 3 with
  // disables 5. It is switched off (disables 6) and on again while it drains; enable finds it
  // unfinished and starts nothing. At its end, 3 == 3, the switch is on and 6 ≠ 5, so a new worker
  // starts.
  if (generation != generation_) return;
  {
    std::shared_lock lock(switch_mu_);
    if (!enabled_ || disables_ == disables_at_start) return;
  }
  // The slot still holds the caller's own task, which is ending.
  spawn_locked();
}

void ConsolidatorPipelineHandle::spawn_locked() {
  SharedStorage storage;
  {
    std::shared_lock lock(storage_mu_);
    storage = storage_;
  }
  // Without storage, task_ and generation_ are left unchanged, so a later enable tries again.
  if (!storage) {
    diag::warn(kTarget, "consolidator_pipeline_enable_without_storage; worker not spawned");
    return;
  }
  std::shared_ptr<Consolidator> consolidator = snapshot_consolidator();
  // An empty consolidator slot runs the no-op backend.
  if (!consolidator) consolidator = std::make_shared<NoopConsolidator>();
  std::optional<std::string> scope;
  {
    std::shared_lock lock(scope_mu_);
    scope = scope_;
  }
  Origin origin{weak_from_this(), ++generation_, 0};
  {
    std::shared_lock lock(switch_mu_);
    origin.disables = disables_;
  }
  // A wake-up kept from an earlier shutdown must not stop the new worker; a
  // switch-off racing with this start still must.
  shutdown_->try_take();
  if (!is_enabled()) shutdown_->notify_one();
  // Captures the origin by value, so the callback needs nothing from the handle except through the
  // weak reference.
  std::function<void()> on_end = [origin] {
    if (auto handle = origin.handle.lock()) handle->respawn_if_cycled(origin.generation, origin.disables);
  };
  // Replaces the slot, even when it still holds the ending task that called respawn_if_cycled.
  // Every worker gets the same shutdown signal.
  task_ = TaskHandle::spawn(consolidate_outer(std::move(storage), std::move(consolidator), shutdown_,
                                              std::move(scope), std::move(on_end)));
}

}  // namespace quorvel
