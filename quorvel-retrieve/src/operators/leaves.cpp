/*
 * Leaf retrievers: Vector embeds the query text through the context and runs the storage vector
 * search, while Keyword runs the keyword port's search on the raw query text. Both clamp k when
 * built and tag each hit with their own source_op.
 */
#include "quorvel/retrieve/operators.hpp"

namespace quorvel {

Vector Vector::make(std::string_view index, std::size_t k) { return Vector(std::string(index), clamp_k(k)); }

AndRetriever Vector::and_(Keyword keyword) && {
  return AndRetriever::make(std::make_unique<Vector>(std::move(*this)), std::make_unique<Keyword>(std::move(keyword)));
}

rt::Task<Result<std::vector<RawHit>>> Vector::retrieve(SharedContext ctx) const {
  // embed_once caches the vector on the shared context, so sibling Vector branches share one
  // embedder call.
  auto embedding = co_await ctx->embed_once();
  if (!embedding) co_return std::unexpected(std::move(embedding.error()));
  const Filter* filter = ctx->query.filter ? &*ctx->query.filter : nullptr;
  const std::span<const float> query(*embedding);
  // Rerank is not requested here; each hit's reranked flag comes straight from the backend's
  // reply.
  auto found = co_await ctx->storage->vector_search(ctx->scope, index_, query, k_, filter, ctx->query.as_of, false);
  if (!found) co_return std::unexpected(QuorvelError(std::move(found.error())));
  std::vector<RawHit> hits;
  hits.reserve(found->size());
  for (VectorHit& h : *found)
    hits.push_back(RawHit{std::move(h.id), std::move(h.metadata), h.score, h.reranked, false, SourceOp::Vector});
  co_return hits;
}

Keyword Keyword::bm25(std::string_view index, std::size_t k) { return Keyword(std::string(index), clamp_k(k)); }

rt::Task<Result<std::vector<RawHit>>> Keyword::retrieve(SharedContext ctx) const {
  const Filter* filter = ctx->query.filter ? &*ctx->query.filter : nullptr;
  auto found =
      co_await ctx->keyword->keyword_search(ctx->scope, index_, ctx->query.text, k_, filter, ctx->query.as_of);
  if (!found) co_return std::unexpected(QuorvelError(std::move(found.error())));
  std::vector<RawHit> hits;
  hits.reserve(found->size());
  for (KeywordHit& h : *found)
    hits.push_back(RawHit{std::move(h.id), std::move(h.metadata), h.score, false, false, SourceOp::Keyword});
  co_return hits;
}

}  // namespace quorvel
