/*
 * Holds the retrieval helpers the recipes share and the MessageStream they build on. fused_plan
 * makes a vector and a BM25 leg over the chunk index, fuses them by reciprocal rank and cuts the
 * result to a top count; run_plan runs such a plan on the engine with an optional filter.
 * MessageStream writes each message under prefix, thread id and "/". Its recall over-fetches
 * twelve times k, keeps its own prefix, reranks by an age-based base level plus retrieval score,
 * and returns k.
 */
#include "quorvel/recipes/message_stream.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "quorvel/retrieve/builder.hpp"

namespace quorvel::recipes {

std::uint64_t candidate_count(std::uint64_t k) {
  constexpr std::uint64_t kFactor = 12;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The multiply saturates: k 8 gives 96, and any k above max/12 gives the maximum instead of
  // wrapping.
  return k > kMax / kFactor ? kMax : k * kFactor;
}

RetrieverPtr fused_plan(std::size_t candidates, std::size_t top) {
  Vector vector = Vector::make(kChunksIndex, candidates);
  Keyword keyword = Keyword::bm25(kChunksIndex, candidates);
  // Both legs fetch the same number of candidates before fusion with kRrfConstant.
  FuseRrfRetriever fused = std::move(vector).and_(std::move(keyword)).fuse_rrf(kRrfConstant);
  return std::make_unique<TopRetriever>(std::move(fused).top(top));
}

float hit_age_seconds(std::uint64_t now_ms, const Hit& hit) {
  const std::uint64_t from = hit.valid_from.wall_ms;
  // A valid_from later than now counts as age zero instead of wrapping the unsigned difference.
  const std::uint64_t age_ms = now_ms > from ? now_ms - from : 0;
  return static_cast<float>(age_ms) / 1000.0f;
}

float act_r_base_level(float age_seconds) {
  // Ages under one second floor to 1, giving log(1) = 0 rather than the infinity pow(0, -0.5)
  // would give; 100 s gives log(0.1) ≈ -2.30.
  const float a = std::max(age_seconds, 1.0f);
  return std::log(std::pow(a, -0.5f));
}

std::vector<Hit> retain_prefix(std::vector<Hit> hits, std::string_view prefix, std::size_t limit) {
  std::vector<Hit> kept;
  for (Hit& h : hits) {
    // The limit is checked before the prefix test, so the scan stops once enough hits are kept,
    // and kept hits stay in input order.
    if (kept.size() >= limit) break;
    if (h.source.starts_with(prefix)) kept.push_back(std::move(h));
  }
  return kept;
}

std::vector<Hit> recency_order(std::vector<Hit> hits, std::uint64_t now_ms, std::size_t k) {
  struct Scored {
    float score;
    Hit hit;
  };
  std::vector<Scored> scored;
  scored.reserve(hits.size());
  for (Hit& h : hits) {
    // A hit with score 0.5 that is 100 s old scores about 0.5 - 2.30 = -1.80.
    const float adjusted = act_r_base_level(hit_age_seconds(now_ms, h)) + h.score;
    scored.push_back(Scored{adjusted, std::move(h)});
  }
  stable_sort_by_score(scored);
  std::vector<Hit> out;
  for (std::size_t i = 0; i < scored.size() && i < k; ++i) out.push_back(std::move(scored[i].hit));
  return out;
}

rt::Task<Result<std::vector<Hit>>> run_plan(SharedEngine engine, RetrieverPtr plan, std::optional<Filter> filter,
                                            std::string query) {
  RetrievalBuilder builder = engine->recall().with_root(std::move(plan));
  // The filter is added only when given; without one the plan's results come back unfiltered.
  if (filter) builder = std::move(builder).filter(std::move(*filter));
  Query q = Query::of(std::move(query));
  co_return co_await std::move(builder).execute(std::move(q));
}

MessageStream MessageStream::make(SharedEngine engine, Scope scope, std::string prefix) {
  return MessageStream{std::move(prefix), std::move(scope), std::move(engine), kStreamK};
}

Episode MessageStream::episode(const std::string& thread_id, const std::string& participant_id, std::string content,
                               Metadata extra) const {
  // Valid time from the engine's clock, so time-bounded reads see messages
  // where they were said.
  Episode e = Episode::make(scope, prefix + thread_id + "/", std::move(content), *engine->clock());
  // extra goes in first so that thread_id and participant_id replace any same-named members the
  // caller passed.
  e.metadata = std::move(extra);
  e.metadata.insert_or_assign("thread_id", json::Value(thread_id));
  e.metadata.insert_or_assign("participant_id", json::Value(participant_id));
  return e;
}

rt::Task<Result<Lsn>> MessageStream::ingest(std::string thread_id, std::string participant_id,
                                            std::string content) const {
  co_return co_await ingest_with(std::move(thread_id), std::move(participant_id), std::move(content), Metadata{});
}

rt::Task<Result<Lsn>> MessageStream::ingest_with(std::string thread_id, std::string participant_id, std::string content,
                                                 Metadata extra) const {
  Episode e = episode(thread_id, participant_id, std::move(content), std::move(extra));
  co_return co_await engine->ingest(std::move(e));
}

rt::Task<Result<std::vector<Hit>>> MessageStream::recall(std::string query) const {
  const std::uint64_t n = candidate_count(k);
  Result<std::vector<Hit>> hits = co_await run_plan(engine, fused_plan(n, n), std::nullopt, std::move(query));
  if (!hits) co_return std::unexpected(std::move(hits.error()));
  // No limit here, because the cut to k must follow the recency reranking; cutting first would
  // keep fused order and drop hits the reranking would promote.
  std::vector<Hit> own = retain_prefix(std::move(*hits), prefix, std::numeric_limits<std::size_t>::max());
  // Now is taken from the engine's clock tick, the same clock that stamps valid time on ingest.
  const std::uint64_t now_ms = engine->clock()->tick().wall_ms;
  co_return recency_order(std::move(own), now_ms, k);
}

}  // namespace quorvel::recipes
