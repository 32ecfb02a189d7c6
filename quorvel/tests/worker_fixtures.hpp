// Doubles shared by the worker tests: an in-memory store with queues, a
// consolidator that records its passes, and a pinned activation clock.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "queue_storage.hpp"
#include "quorvel/consolidate/consolidator.hpp"
#include "quorvel/extract/extractor.hpp"
#include "quorvel/storage_embedded/storage.hpp"

namespace quorvel::testq {

inline std::shared_ptr<QueueStorage> queue_store(QueueStorage::Delivery delivery = QueueStorage::Delivery::Held) {
  auto inner = rt::block_on(EmbeddedStorage::connect("memory://"));
  if (!inner) throw std::runtime_error(inner.error().message());
  return std::make_shared<QueueStorage>(*inner, delivery);
}

// The reference time of PinnedActR passes, in seconds.
inline std::atomic<std::uint64_t> pinned_secs{0};
inline std::uint64_t pinned_now() { return pinned_secs.load(); }
inline std::shared_ptr<ActRConsolidator> pinned_actr() {
  return std::make_shared<ActRConsolidator>(ActRScorer{}, pinned_now);
}

// Records every pass. Each pass takes the next scripted outcome, if any:
// an error, a throw, or a wait at a gate first.
class RecordingConsolidator final : public Consolidator {
 public:
  enum class Outcome { Report, Error, Throw };

  void script(Outcome outcome, SharedShutdown gate = nullptr) {
    std::lock_guard lock(mu_);
    script_.push_back({outcome, std::move(gate)});
  }
  std::vector<std::vector<ConsolidateEvent>> passes() const {
    std::lock_guard lock(mu_);
    return passes_;
  }
  std::size_t pass_count() const {
    std::lock_guard lock(mu_);
    return passes_.size();
  }
  // Every source seen, over all passes, in order.
  std::vector<std::string> sources() const {
    std::vector<std::string> out;
    for (const auto& pass : passes())
      for (const auto& e : pass) out.push_back(e.source);
    return out;
  }

  rt::Task<Result<ConsolidationReport>> consolidate(SharedStorage, std::span<const ConsolidateEvent> events) override {
    Step step{Outcome::Report, nullptr};
    {
      std::lock_guard lock(mu_);
      if (!script_.empty()) {
        step = std::move(script_.front());
        script_.pop_front();
      }
      passes_.emplace_back(events.begin(), events.end());
    }
    if (step.gate) co_await step.gate->wait();
    if (step.outcome == Outcome::Error) co_return std::unexpected(QuorvelError(ConsolError::backend("model offline")));
    if (step.outcome == Outcome::Throw) throw std::runtime_error("consolidator blew up");
    co_return ConsolidationReport{};
  }
  bool applies() const override { return true; }
  std::string_view debug_name() const override { return "Recording"; }

 private:
  struct Step {
    Outcome outcome;
    SharedShutdown gate;
  };
  mutable std::mutex mu_;
  std::deque<Step> script_;
  std::vector<std::vector<ConsolidateEvent>> passes_;
};

// Answers every extract call with its batch (or error) and records the
// calls.
class ScriptedExtractor final : public Extractor {
 public:
  RawExtractionBatch batch;
  std::optional<QuorvelError> error;

  struct Call {
    Ulid episode_id;
    std::vector<ChunkInput> chunks;
  };
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  rt::Task<Result<RawExtractionBatch>> extract(const Ulid& episode_id, std::vector<ChunkInput> chunks) override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back({episode_id, std::move(chunks)});
    }
    if (error) co_return std::unexpected(*error);
    co_return batch;
  }
  bool applies() const override { return true; }

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

inline EntityId entity_id(std::uint8_t b) {
  EntityId id;
  id.bytes.fill(b);
  return id;
}

inline ConsolidateEvent event(const Ulid& episode, std::uint64_t wall_ms, std::string source = "src") {
  return {"ingest_committed", episode, wall_ms, 0, std::move(source)};
}

}  // namespace quorvel::testq
