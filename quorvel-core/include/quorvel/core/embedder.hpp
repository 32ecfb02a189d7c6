// Text embedding interface and the zero-vector embedder.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "quorvel/core/error.hpp"
#include "quorvel/rt.hpp"

namespace quorvel {

using Embedding = std::vector<float>;

// `dim()` is the vector length the embedder is built around. `embed_batch` is a coroutine whose
// Result carries either the vectors or a QuorvelError.
class Embedder {
 public:
  virtual ~Embedder() = default;
  virtual std::size_t dim() const = 0;
  // One vector per text, in input order.
  virtual rt::Task<Result<std::vector<Embedding>>> embed_batch(std::span<const std::string_view> texts) = 0;
};

using SharedEmbedder = std::shared_ptr<Embedder>;

// `dim_` is fixed at construction and never changes, so `dim()` answers without any work. The
// constructor does not reject 0.
class NoopEmbedder final : public Embedder {
 public:
  explicit NoopEmbedder(std::size_t dim) : dim_(dim) {}
  std::size_t dim() const override { return dim_; }
  rt::Task<Result<std::vector<Embedding>>> embed_batch(std::span<const std::string_view> texts) override;

 private:
  std::size_t dim_;
};

}  // namespace quorvel
