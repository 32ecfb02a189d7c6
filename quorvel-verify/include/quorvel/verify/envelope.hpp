// The verify-queue message as the verification worker reads it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "quorvel/extract/records.hpp"

namespace quorvel {

inline constexpr std::string_view kVerifyQueue = "__quorvel_verify__";
inline constexpr std::string_view kVerifyGroup = "quorvel-verify-v0";

struct VerifyEnvelopeBody {
  NeedsReviewReason reason;
  std::string raw;  // the held record's JSON text, read by `kind`
};

struct VerifyEnvelope {
  std::string kind;  // "entity", "relation" or "fact"
  VerifyEnvelopeBody item;

  // {"kind":..,"item":{"reason":..,"raw":..}} in any member order, unknown
  // members skipped, or the array form [kind, [reason, raw]]; exactly one
  // JSON value.
  static std::expected<VerifyEnvelope, std::string> from_json(std::string_view payload);
  // "unknown envelope kind: {kind}", or the record reader's own error.
  std::expected<NeedsReviewItem, std::string> into_needs_review() &&;
};

// The message graph-extraction ingest publishes for one held-back item:
// {"item":{"raw":..,"reason":..},"kind":..}, every object's keys sorted.
json::Value needs_review_envelope(const NeedsReviewItem& item);

}  // namespace quorvel
