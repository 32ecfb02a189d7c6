// The extraction validator: decides which extracted records may be stored
// and which are held back for review, each with its reason.
#pragma once

#include <string>
#include <string_view>

#include "quorvel/extract/records.hpp"

namespace quorvel::validator {

inline constexpr std::string_view kSentinelType = "__quorvel_sentinel__";
inline constexpr std::string_view kSentinelName = "__transient_after_retry__";

// Pure and total: every defect becomes a NeedsReviewItem. Entities, then
// relations, then facts of each extraction in batch order; relations that
// share subject and predicate across the whole batch and point at
// different objects over overlapping valid times are all held back.
ValidatedExtraction validate(RawExtractionBatch batch);

// The text forms used in the review messages: a quoted literal with
// backslash escapes (non-printable characters and combining marks as
// \u{hex}), and a float in plain decimal with the fewest digits that read
// back ("1", "1.5", "-0", "0.0000001", "NaN", "inf").
std::string debug_text(std::string_view text);
std::string display_f32(float value);

}  // namespace quorvel::validator
