/*
 * Adapts the hybrid-search seam to a vesk connection: the member forwards each request to a free
 * function that calls the client library.
 */
#include "quorvel/retrieve/hybrid_search.hpp"

namespace quorvel {

rt::Task<std::expected<std::vector<TextSearchHit>, std::string>> vesk_hybrid_search(veskdb::TextClient text,
                                                                                    HybridSearchRequest r) {
  // The recall text is words to find, never query syntax.
  auto search = text.hybrid_search(std::move(r.index), veskdb::escape::words(r.query), std::move(r.vector),
                                   std::move(r.vector_field), std::move(r.sparse_field), r.weights, r.limit,
                                   std::move(r.filter));
  auto hits = co_await std::move(search);
  if (!hits) co_return std::unexpected(hits.error().message());
  co_return std::move(*hits);
}

rt::Task<std::expected<std::vector<TextSearchHit>, std::string>> VeskHybridSearch::hybrid_search(
    const HybridSearchRequest& request) {
  // The borrowed request is copied into the by-value parameter, so that call owns its fields and
  // can move them into the library.
  auto search = vesk_hybrid_search(client_.text(), request);
  co_return co_await std::move(search);
}

}  // namespace quorvel
