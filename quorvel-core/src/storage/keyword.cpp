/*
 * Rescales a list of keyword scores into the range 0 to 1 by min-max normalization. Empty input
 * gives empty output.
 */
#include "quorvel/core/storage/keyword.hpp"

#include <limits>

namespace quorvel::keyword {

std::vector<float> min_max_normalize(std::span<const float> scores) {
  std::vector<float> out;
  if (scores.empty()) return out;
  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
  for (float s : scores) {
    lo = std::min(lo, s);
    hi = std::max(hi, s);
  }
  out.reserve(scores.size());
  float span = hi - lo;
  // When all scores are equal, within float epsilon, every score maps to 1.0 and nothing is
  // divided by zero. For example, {2,2} gives {1,1}, while {2,4,3} gives {0,1,0.5}.
  if (span <= std::numeric_limits<float>::epsilon()) {
    out.assign(scores.size(), 1.0f);
    return out;
  }
  for (float s : scores) out.push_back((s - lo) / span);
  return out;
}

}  // namespace quorvel::keyword
