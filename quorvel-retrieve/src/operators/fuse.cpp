/*
 * Reciprocal-rank fusion for FuseRrfRetriever: retrieve either hands the query to the server's
 * native fused search, using the hint taken from the inner tree at make time, or runs the inner
 * retriever and fuses its hits here. Client-side fusion groups hits by source_op, ranks each group
 * by score, and sums a weighted rank term per id.
 */
#include <unordered_map>

#include "quorvel/retrieve/fusion.hpp"

namespace quorvel {

FuseRrfRetriever FuseRrfRetriever::make(RetrieverPtr inner, std::size_t k) {
  auto hint = fusion::inspect_branches(*inner);
  return FuseRrfRetriever(std::move(hint), std::move(inner), k);
}

TopRetriever FuseRrfRetriever::top(std::size_t k) && {
  return TopRetriever::make(std::make_unique<FuseRrfRetriever>(std::move(*this)), k);
}

// All conditions must hold: an eligible hint, a backend reporting native fusion, a hybrid-search
// client, no as-of stamp, and a filter the server can answer.
bool FuseRrfRetriever::takes_native_path(const QueryContext& ctx) const {
  // The server's fused search has no as-of form: a pinned read fuses here;
  // so does a filter on fields the server does not index, which the
  // per-branch searches narrow in process.
  return hint_ && !hint_->ineligible && ctx.storage->capabilities().native_fusion && ctx.vesk_storage &&
         !ctx.query.as_of &&
         fusion::server_answers(ctx.query.filter ? &*ctx.query.filter : nullptr, hint_->index);
}

rt::Task<Result<std::vector<RawHit>>> FuseRrfRetriever::retrieve(SharedContext ctx) const {
  if (takes_native_path(*ctx))
    co_return co_await fusion::fuse_via_vesk_native(std::move(ctx), *hint_, weights_, hint_->candidates);
  auto hits = co_await inner_->retrieve(std::move(ctx));
  if (!hits) co_return hits;
  co_return fuse::client_side_rrf_weighted(*hits, weights_, k_);
}

namespace fuse {

std::vector<RawHit> client_side_rrf_weighted(const std::vector<RawHit>& hits, const FusionWeights& weights,
                                             std::size_t k) {
  if (hits.empty()) return {};

  // Branches in order of first appearance, each keeping its input order.
  std::vector<std::pair<SourceOp, std::vector<std::size_t>>> groups;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& e) { return e.first == hits[i].source_op; });
    if (g == groups.end()) groups.push_back({hits[i].source_op, {i}});
    else g->second.push_back(i);
  }

  struct Fused {
    float total = 0;
    std::size_t rep;  // index of the representative hit
  };
  std::vector<Fused> fused;  // in order of first appearance
  std::unordered_map<std::string_view, std::size_t> slot_of;
  const float kf = static_cast<float>(k);
  for (auto& [op, members] : groups) {
    auto w_it = weights.find(op);
    // A branch with no entry in weights counts with weight 1.
    const float w = w_it == weights.end() ? 1.0f : w_it->second;
    std::stable_sort(members.begin(), members.end(),
                     [&](std::size_t a, std::size_t b) { return score_before(hits[a].score, hits[b].score); });
    for (std::size_t r = 0; r < members.size(); ++r) {
      const RawHit& h = hits[members[r]];
      // Rank r counts from zero, so with weight 1 and k 60 the first hit adds 1/61, about 0.0164,
      // and the second adds 1/62.
      const float contribution = w / (static_cast<float>(r + 1) + kf);
      // Keys are views of ids inside hits, which outlive slot_of; the same id from two branches
      // lands in one Fused entry.
      auto [it, inserted] = slot_of.emplace(std::string_view(h.id), fused.size());
      if (inserted) {
        fused.push_back({contribution, members[r]});
        continue;
      }
      Fused& f = fused[it->second];
      f.total += contribution;
      // The representative is the member with the highest raw score; its id, metadata and flags
      // are what go out.
      if (h.score > hits[f.rep].score) f.rep = members[r];
    }
  }

  std::vector<RawHit> out;
  out.reserve(fused.size());
  for (const Fused& f : fused) {
    const RawHit& rep = hits[f.rep];
    // The score becomes the fused total and source_op becomes Fused.
    out.push_back(RawHit{rep.id, rep.metadata, f.total, rep.rerank_applied, rep.degraded, SourceOp::Fused});
  }
  stable_sort_by_score(out);
  return out;
}

}  // namespace fuse
}  // namespace quorvel
