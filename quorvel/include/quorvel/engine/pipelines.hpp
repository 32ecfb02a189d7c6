// The pipeline handles: run-time switches of the graph-extraction step and
// the consolidation worker, the verification worker started at open, and
// the resources the handles give their workers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "quorvel/consolidate/consolidator.hpp"
#include "quorvel/core/error.hpp"
#include "quorvel/core/hlc.hpp"
#include "quorvel/core/storage/port.hpp"
#include "quorvel/extract/extractor.hpp"
#include "quorvel/rt.hpp"
#include "quorvel/verify/verifier.hpp"

namespace quorvel {

// A one-permit wake-up: a notify given while nobody waits is kept, once, for
// the next wait, so a shutdown asked before the worker waits is not lost.
class ShutdownSignal {
 public:
  void notify_one();
  rt::Task<void> wait();
  // Takes a kept wake-up without waiting, for loops that test shutdown
  // before their other sources.
  bool try_take();
  // Such a loop waits on its own wake-up source; `wake` is called after
  // every later notify until `unlisten`.
  std::uint64_t listen(std::function<void()> wake);
  void unlisten(std::uint64_t id);

 private:
  std::mutex mu_;
  bool stored_ = false;
  std::deque<rt::detail::Parked<>> waiters_;
  std::map<std::uint64_t, std::function<void()>> listeners_;
  std::uint64_t next_listener_ = 0;
};

using SharedShutdown = std::shared_ptr<ShutdownSignal>;

// The handle of a task on the runtime; copies refer to the same task.
// Dropping every handle detaches the task, it never stops it.
class TaskHandle {
 public:
  static TaskHandle spawn(rt::Task<void> body);

  bool finished() const;
  // Waits for the end; the error is the failure text of a task that ended
  // by an exception.
  rt::Task<std::expected<void, std::string>> join() const;

 private:
  TaskHandle() = default;
  struct State;
  std::shared_ptr<State> state_;
};

// Worker entries: subscribe to the queue, read their settings, then start
// the loop and return its handle. A refused subscription is returned as the
// storage error. (src/pipelines/)
rt::Task<Result<TaskHandle>> run_consolidate_worker(SharedStorage storage, std::shared_ptr<Consolidator> consolidator,
                                                    SharedShutdown shutdown, std::optional<std::string> scope);
rt::Task<Result<TaskHandle>> run_verify_worker(SharedStorage storage, std::shared_ptr<Verifier> verifier,
                                               SharedShutdown shutdown, SharedClock clock);

// Capacity of the engine's boost cache from QUORVEL_BOOST_CACHE_CAPACITY;
// never 0.
std::size_t boost_cache_capacity();

class GraphPipelineHandle {
 public:
  GraphPipelineHandle(std::shared_ptr<Extractor> extractor, bool enabled)
      : enabled_(enabled), extractor_(std::move(extractor)) {}
  static std::shared_ptr<GraphPipelineHandle> make(std::shared_ptr<Extractor> extractor, bool enabled) {
    return std::make_shared<GraphPipelineHandle>(std::move(extractor), enabled);
  }

  // QUORVEL_GRAPH_ENABLED.
  static bool initial_state_from_env();
  // On only for exactly "1", "true", "TRUE", "on" or "ON".
  static bool initial_state_from_value(std::string_view value);

  void enable();
  void disable();
  bool is_enabled() const;
  // Null when no extractor is installed.
  std::shared_ptr<Extractor> snapshot_extractor() const;
  // Replaces the extractor (null empties the slot); ingests that already
  // took their snapshot keep theirs.
  void install_extractor(std::shared_ptr<Extractor> extractor);

 private:
  void set(bool on);

  mutable std::shared_mutex switch_mu_;
  bool enabled_;
  mutable std::shared_mutex extractor_mu_;
  std::shared_ptr<Extractor> extractor_;
};

class VerifierPipelineHandle {
 public:
  // The switch decides only whether open starts the worker; the handle
  // keeps nothing of it.
  VerifierPipelineHandle(std::shared_ptr<Verifier> verifier, bool enabled);
  static std::shared_ptr<VerifierPipelineHandle> make(std::shared_ptr<Verifier> verifier, bool enabled) {
    return std::make_shared<VerifierPipelineHandle>(std::move(verifier), enabled);
  }

  // QUORVEL_VERIFY_ENABLED.
  static bool initial_state_from_env();
  static bool initial_state_from_value(std::string_view value);

  // A running worker keeps what it was given.
  void bind_storage(SharedStorage storage);
  void bind_clock(SharedClock clock);
  std::shared_ptr<Verifier> snapshot_verifier() const;

  // Starts the worker unless one is running; without bound storage it warns
  // instead. Never fails: the worker's failures are logged.
  void spawn_worker_if_idle();

  // The last started worker task, if any.
  std::optional<TaskHandle> snapshot_worker() const;
  SharedShutdown shutdown_signal() const { return shutdown_; }

 private:
  mutable std::shared_mutex verifier_mu_;
  std::shared_ptr<Verifier> verifier_;
  const SharedShutdown shutdown_;
  mutable std::mutex spawn_mu_;
  std::optional<TaskHandle> task_;
  mutable std::shared_mutex storage_mu_;
  SharedStorage storage_;
  mutable std::shared_mutex clock_mu_;
  SharedClock clock_;
};

class ConsolidatorPipelineHandle : public std::enable_shared_from_this<ConsolidatorPipelineHandle> {
 public:
  ConsolidatorPipelineHandle(std::shared_ptr<Consolidator> consolidator, bool enabled);
  static std::shared_ptr<ConsolidatorPipelineHandle> make(std::shared_ptr<Consolidator> consolidator, bool enabled) {
    return std::make_shared<ConsolidatorPipelineHandle>(std::move(consolidator), enabled);
  }

  // QUORVEL_CONSOLIDATE_ENABLED.
  static bool initial_state_from_env();
  static bool initial_state_from_value(std::string_view value);
  // QUORVEL_CONSOLIDATOR_BACKEND: unset or blank and "actr" give the
  // activation model, "noop" the no-op backend (trimmed, ASCII case
  // ignored); any other value is a storage error of backend kind.
  static Result<std::shared_ptr<Consolidator>> backend_from_env();

  void bind_storage(SharedStorage storage);

  // Switching on may start the worker; switching off wakes its shutdown.
  void enable();
  void disable();
  bool is_enabled() const;
  std::shared_ptr<Consolidator> snapshot_consolidator() const;
  // Replaces the consolidator (null empties the slot) for workers started
  // later and for the next working-memory pass; a running worker keeps its
  // own.
  void install_consolidator(std::shared_ptr<Consolidator> consolidator);

  void spawn_worker_if_idle();

  std::optional<TaskHandle> snapshot_worker() const;
  SharedShutdown shutdown_signal() const { return shutdown_; }

 private:
  void clear_scope();
  void spawn_locked();
  // Called by a worker's outer task as it ends: a switch-off and back on
  // while the worker was still draining asked for a worker that the
  // running one could not be.
  void respawn_if_cycled(std::uint64_t generation, std::uint64_t disables_at_start);

  mutable std::shared_mutex switch_mu_;
  bool enabled_;
  std::uint64_t disables_ = 0;  // effective switch-offs, under switch_mu_
  mutable std::shared_mutex consolidator_mu_;
  std::shared_ptr<Consolidator> consolidator_;
  const SharedShutdown shutdown_;
  mutable std::mutex spawn_mu_;
  std::optional<TaskHandle> task_;
  std::uint64_t generation_ = 0;  // starts so far, under spawn_mu_
  mutable std::shared_mutex storage_mu_;
  SharedStorage storage_;
  // Never set: the worker consolidates the events of every source.
  mutable std::shared_mutex scope_mu_;
  std::optional<std::string> scope_;
};

}  // namespace quorvel
