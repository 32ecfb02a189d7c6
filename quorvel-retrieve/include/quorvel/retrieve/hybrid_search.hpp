// The seam to a backend that fuses vector and keyword ranks itself (the vesk
// server's hybrid search). Retrieval knows the backend only through this
// interface; the backend implements it beside StoragePort.
#pragma once

#include <array>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quorvel/rt.hpp"

namespace quorvel {

struct HybridFilter {
  struct And {
    std::vector<HybridFilter> all;
    bool operator==(const And&) const = default;
  };
  struct Or {
    std::vector<HybridFilter> any;
    bool operator==(const Or&) const = default;
  };
  struct Tag {
    std::string field;
    std::string value;
    bool operator==(const Tag&) const = default;
  };
  struct Numeric {
    std::string field;
    double min = 0;
    double max = 0;
    bool operator==(const Numeric&) const = default;
  };
  std::variant<And, Or, Tag, Numeric> node;
  bool operator==(const HybridFilter&) const = default;
};

struct TextSearchHit {
  std::string key;  // "{index}:{hex id}"
  std::map<std::string, std::string> fields;
  double score = 0;
};

struct HybridSearchRequest {
  std::string index;
  std::string query;
  std::vector<float> vector;
  std::string vector_field;
  std::optional<std::string> sparse_field;
  std::array<double, 3> weights{};  // keyword, vector, third
  std::size_t limit = 0;
  std::optional<HybridFilter> filter;
};

class HybridSearchClient {
 public:
  virtual ~HybridSearchClient() = default;
  // Hits in the server's order, or the client's error text. The request is
  // borrowed until the task completes.
  virtual rt::Task<std::expected<std::vector<TextSearchHit>, std::string>> hybrid_search(
      const HybridSearchRequest& request) = 0;
};

using SharedHybridSearch = std::shared_ptr<HybridSearchClient>;

}  // namespace quorvel
