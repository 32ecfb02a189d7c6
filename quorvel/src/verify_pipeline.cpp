/*
 * Controls the verify pipeline from the engine handle. Bound storage and clock each sit behind
 * their own shared mutex, and spawn_worker_if_idle snapshots them to start verify_outer.
 * verify_outer runs the worker from verify_worker.cpp and logs when it cannot start or when its
 * join fails. The shutdown signal is made once in the constructor and handed to every spawned
 * worker, so signalling it reaches whichever worker runs.
 */
#include "quorvel/core/scope.hpp"
#include "quorvel/core/text.hpp"
#include "quorvel/core/env.hpp"
#include "quorvel/diag.hpp"
#include "quorvel/engine/pipelines.hpp"

namespace quorvel {

namespace {

constexpr std::string_view kTarget = "quorvel::verify_pipeline";

rt::Task<void> verify_outer(SharedStorage storage, std::shared_ptr<Verifier> verifier, SharedShutdown shutdown,
                            SharedClock clock) {
  auto loop = co_await run_verify_worker(std::move(storage), std::move(verifier), std::move(shutdown),
                                         std::move(clock));
  if (!loop) {
    diag::error(kTarget, "verify_pipeline_worker_spawn_failed", {{"err", loop.error().message()}});
    co_return;
  }
  auto joined = co_await loop->join();
  if (!joined) diag::warn(kTarget, "verify_pipeline_inner_worker_join_failed", {{"err", joined.error()}});
}

}  // namespace

std::size_t boost_cache_capacity() {
  constexpr std::size_t fallback = 10000;
  auto raw = env::utf8("QUORVEL_BOOST_CACHE_CAPACITY");
  if (!raw) return fallback;
  auto n = env::parse_unsigned(text::trim_unicode_space(*raw));
  // Unset, unparsable or zero values all give 10000; for example, " 500 " gives 500.
  return n && *n != 0 ? static_cast<std::size_t>(*n) : fallback;
}

VerifierPipelineHandle::VerifierPipelineHandle(std::shared_ptr<Verifier> verifier, bool)
    : verifier_(std::move(verifier)), shutdown_(std::make_shared<ShutdownSignal>()) {}

bool VerifierPipelineHandle::initial_state_from_value(std::string_view value) {
  return GraphPipelineHandle::initial_state_from_value(value);
}

bool VerifierPipelineHandle::initial_state_from_env() {
  auto value = env::utf8("QUORVEL_VERIFY_ENABLED");
  // An unset variable means off; set values follow the graph pipeline's parsing.
  return value && initial_state_from_value(*value);
}

void VerifierPipelineHandle::bind_storage(SharedStorage storage) {
  std::unique_lock lock(storage_mu_);
  storage_.swap(storage);  // the previous one is released with the argument, after the lock
}

void VerifierPipelineHandle::bind_clock(SharedClock clock) {
  std::unique_lock lock(clock_mu_);
  clock_.swap(clock);
}

std::shared_ptr<Verifier> VerifierPipelineHandle::snapshot_verifier() const {
  std::shared_lock lock(verifier_mu_);
  return verifier_;
}

std::optional<TaskHandle> VerifierPipelineHandle::snapshot_worker() const {
  std::lock_guard lock(spawn_mu_);
  return task_;
}

void VerifierPipelineHandle::spawn_worker_if_idle() {
  // spawn_mu_ is held for the whole call, so two concurrent calls cannot both spawn; the storage
  // and clock locks are taken only briefly inside it.
  std::lock_guard spawn(spawn_mu_);
  // An ended worker is replaced, so the pipeline never stays on without one.
  if (task_ && !task_->finished()) return;
  SharedStorage storage;
  {
    std::shared_lock lock(storage_mu_);
    storage = storage_;
  }
  if (!storage) {
    diag::warn(kTarget, "verify_pipeline_enable_without_storage; worker not spawned");
    return;
  }
  SharedClock clock;
  {
    std::shared_lock lock(clock_mu_);
    clock = clock_;
  }
  // A missing clock or verifier is replaced with a fresh HLC clock or a no-op verifier; only
  // missing storage stops the spawn.
  if (!clock) clock = HlcClock::make();
  std::shared_ptr<Verifier> verifier = snapshot_verifier();
  if (!verifier) verifier = std::make_shared<NoopVerifier>();
  task_ = TaskHandle::spawn(verify_outer(std::move(storage), std::move(verifier), shutdown_, std::move(clock)));
}

}  // namespace quorvel
