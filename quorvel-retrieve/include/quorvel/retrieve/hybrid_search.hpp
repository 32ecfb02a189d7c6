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
#include "quorvel/veskdb.hpp"

namespace quorvel {

// The vesk client library's filter tree and reply hit.
using HybridFilter = veskdb::HybridFilter;
using TextSearchHit = veskdb::TextSearchHit;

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

// The request through the vesk client library's hybrid search, its query
// text escaped; a failure is the client error's display text.
rt::Task<std::expected<std::vector<TextSearchHit>, std::string>> vesk_hybrid_search(veskdb::TextClient text,
                                                                                    HybridSearchRequest request);

// The seam over a vesk connection.
class VeskHybridSearch final : public HybridSearchClient {
 public:
  explicit VeskHybridSearch(veskdb::VeskClient client) : client_(std::move(client)) {}
  rt::Task<std::expected<std::vector<TextSearchHit>, std::string>> hybrid_search(
      const HybridSearchRequest& request) override;

 private:
  veskdb::VeskClient client_;
};

}  // namespace quorvel
