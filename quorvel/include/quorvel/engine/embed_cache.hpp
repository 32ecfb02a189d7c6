// A bounded text-to-vector cache in front of an embedder.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>

#include "quorvel/core/embedder.hpp"
#include "quorvel/lru.hpp"

namespace quorvel {

class CachedEmbedder final : public Embedder {
 public:
  CachedEmbedder(SharedEmbedder inner, std::size_t capacity) : inner_(std::move(inner)), cache_(capacity) {}

  std::size_t dim() const override { return inner_->dim(); }
  // Each distinct missed text goes to the inner embedder once; neither lock
  // is held while it runs.
  rt::Task<Result<std::vector<Embedding>>> embed_batch(std::span<const std::string_view> texts) override;

  const SharedEmbedder& inner() const { return inner_; }
  std::size_t capacity() const { return cache_.capacity(); }

 private:
  SharedEmbedder inner_;
  mutable std::shared_mutex mu_;
  InsertionLru<std::string, Embedding> cache_;
};

// The embedder itself when QUORVEL_EMBED_CACHE_CAPACITY is 0, else a new cache
// around it.
SharedEmbedder maybe_cached_embedder(SharedEmbedder embedder);

}  // namespace quorvel
