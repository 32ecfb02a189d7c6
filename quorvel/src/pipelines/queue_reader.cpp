/*
 * Turns a pull-style queue stream into something one loop can poll and wait on: take returns what
 * a background read produced, and wait starts that read when none is in flight, then parks until a
 * read result, a deadline or an outside poke wakes it. All state sits in a shared State under one
 * mutex, so spawned read and sleeper tasks outlive the reader and check closed before acting. A
 * message that arrives after close goes to the late handler, which requeue_late builds from
 * put_back. The acknowledge and release helpers log failures instead of returning them.
 */
#include "queue_reader.hpp"

#include <deque>
#include <mutex>
#include <utility>

#include "quorvel/diag.hpp"
#include "quorvel/rt_exit.hpp"

namespace quorvel::pipelines {

Clock::time_point deadline_after(std::uint64_t ms) {
  const Clock::time_point now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  // When ms meets or exceeds the milliseconds left before time_point::max, max is returned instead
  // of overflowing.
  if (ms >= static_cast<std::uint64_t>(room.count())) return Clock::time_point::max();
  return now + std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

struct QueueReader::State {
  std::mutex mu;
  QueueStream stream;  // read by one read task at a time
  LateHandler late;
  // True while a start_read task is in flight; at most one runs.
  bool reading = false;
  bool ended = false;
  bool closed = false;
  // A wake-up that wait has not yet consumed, so a poke landing before wait parks is not lost.
  bool poked = false;
  // Outer empty: nothing pending; inner empty: the stream ended; otherwise a message or an error.
  std::optional<std::optional<Item>> ready;
  std::deque<rt::detail::Parked<>> waiters;
  std::optional<Clock::time_point> armed;  // the deadline a sleeper runs for
};

namespace {

using State = QueueReader::State;

void poke(const std::shared_ptr<State>& st) {
  std::deque<rt::detail::Parked<>> waiters;
  {
    std::lock_guard lock(st->mu);
    st->poked = true;
    // Waiters are swapped out under the lock and resumed after it is released, so they run without
    // mu held.
    waiters.swap(st->waiters);
  }
  rt::detail::resume_all(waiters);
}

void start_read(std::shared_ptr<State> st) {
  rt::spawn([st]() -> rt::Task<void> {
    std::optional<QueueReader::Item> item;
    try {
      item = co_await st->stream.next();
    } catch (const std::exception& e) {
      // An exception from next() becomes a backend error item, so reading is still cleared and the
      // loop sees a result.
      item.emplace(std::unexpected(StorageError::backend(std::string("queue stream failed: ") + e.what())));
    }
    std::optional<QueueMsg> late;
    std::deque<rt::detail::Parked<>> waiters;
    {
      std::lock_guard lock(st->mu);
      st->reading = false;
      if (!item) st->ended = true;
      // After close nothing goes to ready: a message is passed to the late handler, while an error
      // or end of stream is dropped.
      if (st->closed) {
        if (item && *item) late.emplace(std::move(**item));
      } else {
        st->ready.emplace(std::move(item));
        st->poked = true;
        waiters.swap(st->waiters);
      }
    }
    rt::detail::resume_all(waiters);
    if (late && st->late) co_await st->late(std::move(*late));
  });
}

// Pokes the reader at `deadline`, unless a newer deadline or a close makes
// it pointless first. Sleeps in bounded steps, so a far deadline costs one
// wake-up an hour.
void start_sleeper(std::shared_ptr<State> st, Clock::time_point deadline) {
  rt::spawn([st, deadline]() -> rt::Task<void> {
    for (;;) {
      const Clock::time_point now = Clock::now();
      if (now >= deadline) break;
      {
        std::lock_guard lock(st->mu);
        // A changed armed means wait set a later deadline with its own sleeper, so this one exits
        // without poking.
        if (st->closed || st->armed != deadline) co_return;
      }
      const auto left = std::min<Clock::duration>(deadline - now, std::chrono::hours(1));
      co_await rt::sleep_for(std::chrono::ceil<std::chrono::milliseconds>(left));
    }
    poke(st);
  });
}

}  // namespace

// The state is shared so read, sleeper and late-handler tasks keep it alive after the reader is
// gone.
QueueReader::QueueReader(QueueStream stream, LateHandler late) : st_(std::make_shared<State>()) {
  st_->stream = std::move(stream);
  st_->late = std::move(late);
}

QueueReader::~QueueReader() { close(); }

std::optional<std::optional<QueueReader::Item>> QueueReader::take() {
  std::lock_guard lock(st_->mu);
  // Returns and clears the one pending result, letting the next wait start another read.
  return std::exchange(st_->ready, std::nullopt);
}

rt::Task<void> QueueReader::wait(std::optional<Clock::time_point> deadline) {
  std::shared_ptr<State> st = st_;
  bool read = false;
  bool arm = false;
  {
    std::lock_guard lock(st->mu);
    // Reads start only when none is running, nothing waits to be taken, and the stream is neither
    // ended nor closed.
    if (!st->reading && !st->ready && !st->ended && !st->closed) st->reading = read = true;
    if (deadline && st->armed != deadline) {
      st->armed = deadline;
      arm = true;
    }
  }
  if (read) start_read(st);
  // A deadline already past returns at once, after any read has started.
  if (deadline && Clock::now() >= *deadline) co_return;
  if (arm) start_sleeper(st, *deadline);
  // A pending poke is consumed here, so each poke releases one round of waiting; close releases
  // every round.
  co_await rt::detail::park_unless(st->mu, st->waiters, [&st] { return std::exchange(st->poked, false) || st->closed; });
}

std::function<void()> QueueReader::waker() const {
  // The weak reference means the waker neither keeps the state alive nor acts once it is gone.
  return [weak = std::weak_ptr<State>(st_)] {
    if (auto st = weak.lock()) poke(st);
  };
}

void QueueReader::close() {
  std::optional<QueueMsg> held;
  std::deque<rt::detail::Parked<>> waiters;
  {
    std::lock_guard lock(st_->mu);
    if (st_->closed) return;
    st_->closed = true;
    // A message read but never taken goes to the late handler instead of being dropped.
    if (st_->ready && *st_->ready && **st_->ready) held.emplace(std::move(***st_->ready));
    st_->ready.reset();
    waiters.swap(st_->waiters);
  }
  rt::detail::resume_all(waiters);
  if (held && st_->late)
    rt::spawn([st = st_, msg = std::move(*held)]() mutable -> rt::Task<void> { co_await st->late(std::move(msg)); });
}

rt::Task<void> acknowledge(const SharedQueueHold& hold, std::string_view target, std::string_view queue) {
  if (!hold) co_return;
  auto acked = co_await hold->ack();
  if (!acked)
    diag::warn(target, "queue_ack_failed; the message will be delivered again",
               {{"topic", std::string(queue)}, {"err", acked.error().message()}});
}

rt::Task<void> acknowledge(const QueueMsg& msg, std::string_view target) {
  co_await acknowledge(msg.hold, target, msg.topic);
}

rt::Task<void> release(const SharedQueueHold& hold, std::string_view target, std::string_view queue) {
  if (!hold) co_return;
  auto released = co_await hold->release();
  if (!released)
    diag::warn(target, "queue_release_failed; the message comes again after its time-out",
               {{"topic", std::string(queue)}, {"err", released.error().message()}});
}

rt::Task<StorageResult<void>> put_back(StoragePort& storage, const Scope& scope, std::string_view queue,
                                       const QueueMsg& msg, std::string_view target) {
  // A held message is released, and put_back reports success even if that release failed, since
  // release only logs.
  if (msg.hold) {
    co_await release(msg.hold, target, queue);
    co_return StorageResult<void>{};
  }
  // Back under the scope it was published under, where the backend says.
  Scope own = scope;
  // A scope name that Scope::make rejects falls back to the given scope.
  if (msg.scope)
    if (auto named = Scope::make(*msg.scope)) own = std::move(*named);
  auto published = co_await storage.publish(own, queue, 0, msg.payload);
  if (!published) co_return std::unexpected(std::move(published.error()));
  co_return StorageResult<void>{};
}

namespace {

rt::Task<void> requeue(SharedStorage storage, Scope scope, std::string queue, std::string target, std::string prefix,
                       QueueMsg msg) {
  // Dropped once the process is exiting: nothing may connect any more. A
  // broker that delivers at least once (pgmq) hands the message out again
  // after its visibility time-out; vesk delivers at most once by contract.
  if (rt::exit_gate::closed()) co_return;
  auto put = co_await put_back(*storage, scope, queue, msg, target);
  if (put)
    diag::debug(target, prefix + "_late_message_requeued", {{"topic", queue}});
  else
    diag::warn(target, prefix + "_late_message_requeue_failed; message lost",
               {{"topic", queue}, {"err", put.error().message()}});
}

}  // namespace

QueueReader::LateHandler requeue_late(SharedStorage storage, Scope scope, std::string queue, std::string target,
                                      std::string prefix) {
  // Every argument is captured by copy, so each late message runs its own requeue with these
  // settings.
  return [=](QueueMsg msg) { return requeue(storage, scope, queue, target, prefix, std::move(msg)); };
}

}  // namespace quorvel::pipelines
