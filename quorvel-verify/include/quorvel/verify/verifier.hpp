// The verification and reflection ports, and the do-nothing implementations
// the engine installs at open.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "quorvel/core/error.hpp"
#include "quorvel/extract/records.hpp"
#include "quorvel/rt.hpp"
#include "quorvel/verify/decision.hpp"

namespace quorvel {

// Arbitrates one held-back item. Shared by reference count; `verify` runs on
// another task than the caller's.
class Verifier {
 public:
  virtual ~Verifier() = default;
  virtual rt::Task<Result<VerifyDecision>> verify(NeedsReviewItem item) = 0;
  // False: the worker drops every message unread.
  virtual bool applies() const = 0;
};

class NoopVerifier final : public Verifier {
 public:
  // Always the deferred decision; never fails.
  rt::Task<Result<VerifyDecision>> verify(NeedsReviewItem item) override;
  bool applies() const override;
};

// What a reflection pass looks at. Nothing in the engine builds one yet;
// the fields are the texts a reflecting backend needs at least.
struct ReflectInput {
  std::string scope;
  std::string query;
  std::string answer;
  std::optional<std::string> turn_id;
};

// Records a reflection would invalidate or boost, and an optional note.
struct ReflectOutcome {
  std::vector<std::string> invalidate;
  std::vector<std::string> boost;
  std::optional<std::string> note;
  bool operator==(const ReflectOutcome&) const = default;
};

// Held by the engine handle; no engine operation reflects yet.
class ReflectSupervisor {
 public:
  virtual ~ReflectSupervisor() = default;
  virtual rt::Task<ReflectOutcome> reflect(ReflectInput input) = 0;
  virtual bool applies() const = 0;
};

class NoopReflectSupervisor final : public ReflectSupervisor {
 public:
  rt::Task<ReflectOutcome> reflect(ReflectInput input) override;
  bool applies() const override;
};

}  // namespace quorvel
