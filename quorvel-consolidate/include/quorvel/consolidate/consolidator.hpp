// The consolidation port and its two backends.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "quorvel/consolidate/records.hpp"
#include "quorvel/core/error.hpp"
#include "quorvel/core/storage/port.hpp"
#include "quorvel/rt.hpp"

namespace quorvel {

// Backends are shared read-only between tasks. `events` (and a scope view)
// are borrowed until the returned task completes.
class Consolidator {
 public:
  virtual ~Consolidator() = default;

  virtual rt::Task<Result<ConsolidationReport>> consolidate(SharedStorage storage,
                                                            std::span<const ConsolidateEvent> events) = 0;

  // With a scope, only the events whose source begins with it (byte-wise;
  // the empty text keeps all) take part, in input order.
  rt::Task<Result<ConsolidationReport>> consolidate_scoped(SharedStorage storage,
                                                           std::span<const ConsolidateEvent> events,
                                                           std::optional<std::string_view> scope);

  // False: callers skip the pass.
  virtual bool applies() const = 0;
  virtual std::string_view debug_name() const = 0;
};

class NoopConsolidator final : public Consolidator {
 public:
  rt::Task<Result<ConsolidationReport>> consolidate(SharedStorage storage,
                                                    std::span<const ConsolidateEvent> events) override;
  bool applies() const override { return false; }
  std::string_view debug_name() const override { return "NoopConsolidator"; }
};

// Parameters of the base-level activation.
struct ActRScorer {
  double decay = 0.5;               // exponent of the power-law decay
  double archive_threshold = -0.5;  // strictly below: archive
  double promote_threshold = 1.0;   // strictly above: promote
  double offset = 0.0;              // added to every activation
  // Carried with their defaults; no decision reads them.
  double inert_rate = 0.05;
  bool inert_flag = true;

  // ln(sum of max(age, 1)^-decay, in order) + offset; ages in seconds.
  double activation(std::span<const std::uint64_t> ages) const;
  bool should_promote(double activation) const { return activation > promote_threshold; }
  bool should_archive(double activation) const { return activation < archive_threshold; }
  bool operator==(const ActRScorer&) const = default;
};

// The first 16 bytes of BLAKE3("quorvel-consolidate::episode-fact::" ||
// episode id bytes): the same episode always gives the same fact.
FactId synthesize_fact_id_from_episode(const Ulid& episode_id);

// Whole seconds since the epoch on the system clock; 0 before the epoch.
std::uint64_t system_now_secs();

// Scores each episode by the ACT-R base-level activation of its references
// (one per event) and reports promotions and archives; reads and writes
// nothing.
class ActRConsolidator final : public Consolidator {
 public:
  using NowSecs = std::uint64_t (*)();

  // `now` is the reference clock of a pass (tests pin it).
  explicit ActRConsolidator(ActRScorer scorer = {}, NowSecs now = system_now_secs) : scorer_(scorer), now_(now) {}

  rt::Task<Result<ConsolidationReport>> consolidate(SharedStorage storage,
                                                    std::span<const ConsolidateEvent> events) override;
  bool applies() const override { return true; }
  std::string_view debug_name() const override { return "ActRConsolidator"; }
  const ActRScorer& scorer() const { return scorer_; }

  // One pass at a given reference time: episodes in ascending id order.
  ConsolidationReport pass(std::span<const ConsolidateEvent> events, std::uint64_t reference_secs) const;
  // Adds the episode's decision (if any) to `report`; `events` are one
  // episode's references in arrival order.
  void classify_episode(std::span<const ConsolidateEvent* const> events, std::uint64_t reference_secs,
                        ConsolidationReport& report) const;

 private:
  const ActRScorer scorer_;
  const NowSecs now_;
};

}  // namespace quorvel
