/*
 * Puts a cache in front of an inner embedder. A batch is looked up under a shared lock, only the
 * distinct misses go to the inner embedder in one call, and their rows are cached under an
 * exclusive lock and copied to every position that asked for them. maybe_cached_embedder wraps
 * only when the configured capacity is nonzero.
 */
#include "quorvel/engine/embed_cache.hpp"

#include <mutex>
#include <unordered_map>

#include "quorvel/engine/settings.hpp"

namespace quorvel {

// Output keeps input order. For texts {a, b, a}, both missed: missed = {a, b} and positions[a] =
// {0, 2}, so the inner embedder sees two texts and row a fills slots 0 and 2.
rt::Task<Result<std::vector<Embedding>>> CachedEmbedder::embed_batch(std::span<const std::string_view> texts) {
  std::vector<std::optional<Embedding>> slots(texts.size());
  std::vector<std::string_view> missed;  // distinct, in first-seen order
  std::unordered_map<std::string_view, std::vector<std::size_t>> positions;
  {
    std::shared_lock lock(mu_);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (const Embedding* hit = cache_.find(std::string(texts[i]))) {
        slots[i] = *hit;
      } else {
        auto [it, fresh] = positions.try_emplace(texts[i]);
        if (fresh) missed.push_back(texts[i]);
        it->second.push_back(i);
      }
    }
  }
  if (!missed.empty()) {
    auto rows = co_await inner_->embed_batch(missed);
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    // Rows are paired with missed by index, so any other count is an error.
    if (rows->size() != missed.size()) {
      co_return std::unexpected(QuorvelError(StorageError::backend(
          "cached embedder inner returned " + std::to_string(rows->size()) + " rows for " +
          std::to_string(missed.size()) + " inputs")));
    }
    std::unique_lock lock(mu_);
    for (std::size_t m = 0; m < missed.size(); ++m) {
      cache_.insert(std::string(missed[m]), (*rows)[m]);
      // The row itself goes to its last place: a large call would otherwise
      // hold every vector twice.
      const std::vector<std::size_t>& at = positions[missed[m]];
      for (std::size_t k = 0; k + 1 < at.size(); ++k) slots[at[k]] = (*rows)[m];
      slots[at.back()] = std::move((*rows)[m]);
    }
  }
  std::vector<Embedding> out;
  out.reserve(slots.size());
  for (auto& slot : slots) {
    if (!slot) co_return std::unexpected(QuorvelError(StorageError::backend("cached embedder failed to fill an output row")));
    out.push_back(std::move(*slot));
  }
  co_return out;
}

SharedEmbedder maybe_cached_embedder(SharedEmbedder embedder) {
  std::uint64_t capacity = settings::embed_cache_capacity();
  if (capacity == 0) return embedder;
  return std::make_shared<CachedEmbedder>(std::move(embedder), static_cast<std::size_t>(capacity));
}

}  // namespace quorvel
