// The benchmarks' clock: milliseconds since a moment, and the median of runs.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace quorvel::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The middle value; of an even count, the upper of the two.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace quorvel::bench
