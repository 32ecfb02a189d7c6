// Ordering hits by score, shared by the backends and retrieval.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

namespace quorvel {

// Highest score first, NaN after every number. Unlike "NaN equals
// everything" this is a strict weak ordering, so a stable sort is
// well defined whatever the input.
inline bool score_before(float a, float b) {
  if (std::isnan(a)) return false;
  return std::isnan(b) || a > b;
}

template <class T>
void stable_sort_by_score(std::vector<T>& items) {
  std::stable_sort(items.begin(), items.end(), [](const T& a, const T& b) { return score_before(a.score, b.score); });
}

}  // namespace quorvel
