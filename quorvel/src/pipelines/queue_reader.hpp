// Reading a queue stream from a loop that must also wake for other reasons
// (a shutdown, a timer). A stream's `next` cannot be abandoned midway, so
// each read runs in a task of its own and hands its item over; the loop
// stops waiting whenever it likes without losing what the read takes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quorvel/core/scope.hpp"
#include "quorvel/core/storage/port.hpp"
#include "quorvel/rt.hpp"

namespace quorvel::pipelines {

using Clock = std::chrono::steady_clock;

// Now plus `ms`, saturating at the clock's last instant.
Clock::time_point deadline_after(std::uint64_t ms);

class QueueReader {
 public:
  using Item = QueueStream::Item;
  // Given a message that a read took after the reader was closed.
  using LateHandler = std::function<rt::Task<void>(QueueMsg)>;

  QueueReader(QueueStream stream, LateHandler late);
  ~QueueReader();
  QueueReader(const QueueReader&) = delete;
  QueueReader& operator=(const QueueReader&) = delete;

  // What the stream yielded since the last take: an item, or nullopt inside
  // for its end. Nothing when no read has finished.
  std::optional<std::optional<Item>> take();
  // Starts a read when none runs and nothing is held, then waits until an
  // item arrives, a waker is called or `deadline` passes. May return early;
  // callers look again.
  rt::Task<void> wait(std::optional<Clock::time_point> deadline);
  // Wakes a waiting loop; safe to call after the reader is gone.
  std::function<void()> waker() const;
  // Stops handing items over: a held message and the one a running read
  // still takes go to the late handler.
  void close();

  struct State;

 private:
  std::shared_ptr<State> st_;
};

// Settles a handled message: acknowledged where the backend holds it. A
// failed acknowledgement is logged under `target`; the message comes again.
rt::Task<void> acknowledge(const QueueMsg& msg, std::string_view target);
rt::Task<void> acknowledge(const SharedQueueHold& hold, std::string_view target, std::string_view queue);

// Releases a held message for the next read; a failed release is logged
// under `target` and is no loss (the message comes again after its
// time-out).
rt::Task<void> release(const SharedQueueHold& hold, std::string_view target, std::string_view queue);

// Hands a message back for another reader: its hold is released, or, where
// the backend acknowledged it on delivery, it is published again under the
// scope it was published under (`scope` when the backend does not say). A
// failed release is logged under `target` and is no loss (the message comes
// again after its time-out); a failed publish is returned: that message is
// lost.
rt::Task<StorageResult<void>> put_back(StoragePort& storage, const Scope& scope, std::string_view queue,
                                       const QueueMsg& msg, std::string_view target);

// A late handler that puts the message back (`put_back`) on `queue`, so
// another reader of the group gets it; logs under `target` with
// "{prefix}_late_message_requeued" (debug) or
// "{prefix}_late_message_requeue_failed; message lost" (warn).
QueueReader::LateHandler requeue_late(SharedStorage storage, Scope scope, std::string queue, std::string target,
                                      std::string prefix);

// Keeps a shutdown signal's listener for as long as it lives.
template <class Signal>
class ListenGuard {
 public:
  ListenGuard(std::shared_ptr<Signal> signal, std::function<void()> wake)
      : signal_(std::move(signal)), id_(signal_->listen(std::move(wake))) {}
  ~ListenGuard() { signal_->unlisten(id_); }
  ListenGuard(const ListenGuard&) = delete;
  ListenGuard& operator=(const ListenGuard&) = delete;

 private:
  std::shared_ptr<Signal> signal_;
  std::uint64_t id_;
};

// Awaits `task` in a task of its own, so a throwing backend ends only that
// task: the value, or the failure's text.
template <class T>
rt::Task<std::expected<T, std::string>> run_apart(rt::Task<T> task) {
  try {
    auto spawned = rt::asio::co_spawn(rt::executor(), std::move(task), rt::asio::use_awaitable);
    co_return co_await std::move(spawned);
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  } catch (...) {
    co_return std::unexpected(std::string("unknown exception"));
  }
}

}  // namespace quorvel::pipelines
