/*
 * Two combinators: TopRetriever keeps the k best of its inner retriever's hits after a stable sort
 * by score, and AndRetriever runs both branches concurrently and concatenates left hits before
 * right ones.
 */
#include "quorvel/rt_fanout.hpp"
#include "quorvel/retrieve/operators.hpp"

namespace quorvel {

rt::Task<Result<std::vector<RawHit>>> TopRetriever::retrieve(SharedContext ctx) const {
  auto hits = co_await inner_->retrieve(std::move(ctx));
  if (!hits) co_return hits;
  stable_sort_by_score(*hits);
  if (hits->size() > k_) hits->resize(k_);
  co_return hits;
}

FuseRrfRetriever AndRetriever::fuse_rrf(std::size_t k) && {
  return FuseRrfRetriever::make(std::make_unique<AndRetriever>(std::move(*this)), k);
}

rt::Task<Result<std::vector<RawHit>>> AndRetriever::retrieve(SharedContext ctx) const {
  using R = Result<std::vector<RawHit>>;
  auto left = left_->retrieve(ctx);
  auto right = right_->retrieve(ctx);
  auto both = co_await rt::join_both<R, R>(std::move(left), std::move(right));
  // A left error wins over a right one; both branches have already finished by this point.
  if (!both.first) co_return std::move(both.first);
  if (!both.second) co_return std::move(both.second);
  std::vector<RawHit> hits = std::move(*both.first);
  hits.reserve(hits.size() + both.second->size());
  for (RawHit& h : *both.second) hits.push_back(std::move(h));
  co_return hits;
}

}  // namespace quorvel
