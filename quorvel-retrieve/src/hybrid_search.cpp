#include "quorvel/retrieve/hybrid_search.hpp"

namespace quorvel {

std::string vesk_text_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (((u >= 33 && u <= 47) || (u >= 58 && u <= 64) || (u >= 91 && u <= 94) || (u >= 123 && u <= 126)) &&
        c != '_' && c != '`')
      out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

rt::Task<std::expected<std::vector<TextSearchHit>, std::string>> vesk_hybrid_search(veskdb::TextClient text,
                                                                                    HybridSearchRequest r) {
  // The recall text is words to find, never query syntax.
  auto search = text.hybrid_search(std::move(r.index), vesk_text_escape(r.query), std::move(r.vector),
                                   std::move(r.vector_field), std::move(r.sparse_field), r.weights, r.limit,
                                   std::move(r.filter));
  auto hits = co_await std::move(search);
  if (!hits) co_return std::unexpected(hits.error().message());
  co_return std::move(*hits);
}

rt::Task<std::expected<std::vector<TextSearchHit>, std::string>> VeskHybridSearch::hybrid_search(
    const HybridSearchRequest& request) {
  auto search = vesk_hybrid_search(client_.text(), request);
  co_return co_await std::move(search);
}

}  // namespace quorvel
