// The consolidation port and its two backends.
#pragma once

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
  bool operator==(const ActRScorer&) const = default;
};

class ActRConsolidator final : public Consolidator {
 public:
  explicit ActRConsolidator(ActRScorer scorer = {}) : scorer_(scorer) {}

  // Fails until the activation model is in place.
  rt::Task<Result<ConsolidationReport>> consolidate(SharedStorage storage,
                                                    std::span<const ConsolidateEvent> events) override;
  bool applies() const override { return true; }
  std::string_view debug_name() const override { return "ActRConsolidator"; }
  const ActRScorer& scorer() const { return scorer_; }

 private:
  const ActRScorer scorer_;
};

}  // namespace quorvel
