// The reranking interface and the pass-through reranker.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/core/error.hpp"
#include "quorvel/json.hpp"
#include "quorvel/rt.hpp"

namespace quorvel {

// Every field except score is carried through unchanged; NativeReranker::rerank overwrites score.
struct RerankCandidate {
  std::string id;    // carried through, never scored
  std::string text;  // scored against the query
  json::Value metadata;
  float score = 0;
};

class Reranker {
 public:
  virtual ~Reranker() = default;
  virtual rt::Task<Result<std::vector<RerankCandidate>>> rerank(std::string_view query,
                                                                std::vector<RerankCandidate> candidates) = 0;
  // NoopReranker returns false here and NativeReranker returns true.
  virtual bool applies() const = 0;
};

using SharedReranker = std::shared_ptr<Reranker>;

class NoopReranker final : public Reranker {
 public:
  rt::Task<Result<std::vector<RerankCandidate>>> rerank(std::string_view,
                                                        std::vector<RerankCandidate> candidates) override {
    // Candidates come back in input order with their scores unchanged.
    co_return candidates;
  }
  bool applies() const override { return false; }
};

}  // namespace quorvel
