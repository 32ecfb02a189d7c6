/*
 * NoopEmbedder returns, for each input text, a vector of dim_ zeros.
 */
#include "quorvel/core/embedder.hpp"

namespace quorvel {

rt::Task<Result<std::vector<Embedding>>> NoopEmbedder::embed_batch(std::span<const std::string_view> texts) {
  co_return std::vector<Embedding>(texts.size(), Embedding(dim_, 0.0f));
}

}  // namespace quorvel
