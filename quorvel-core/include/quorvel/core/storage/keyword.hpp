// The keyword-search companion of the storage port.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quorvel/core/error.hpp"
#include "quorvel/core/scope.hpp"
#include "quorvel/core/storage/types.hpp"
#include "quorvel/rt.hpp"

namespace quorvel {

struct KeywordHit {
  Bytes id;
  json::Value metadata;
  float score = 0;      // scaled to [0, 1]
  float raw_score = 0;  // the backend's own score
};

class KeywordPort {
 public:
  virtual ~KeywordPort() = default;
  virtual rt::Task<StorageResult<std::vector<KeywordHit>>> keyword_search(const Scope& scope, std::string_view index,
                                                                          std::string_view query, std::size_t k,
                                                                          const Filter* filter,
                                                                          std::optional<Hlc> as_of) = 0;
};

using SharedKeyword = std::shared_ptr<KeywordPort>;

namespace keyword {
// Scales scores to [0, 1]; all 1.0 when they span no more than f32 epsilon.
std::vector<float> min_max_normalize(std::span<const float> scores);
}  // namespace keyword

}  // namespace quorvel
