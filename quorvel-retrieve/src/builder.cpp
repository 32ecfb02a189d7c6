/*
 * Runs one recall end to end: the builder collects scope, root operator, filter, as-of stamp and
 * the optional boost, recency and hybrid-search hooks, then execute consumes it. The root operator
 * yields raw hits, hydration turns them into hits from stored records, and recency rescoring and
 * then boosts adjust the scores, each re-sorting best first. Every setter takes and returns the
 * builder by value, so calls chain on a temporary.
 */
#include "quorvel/retrieve/builder.hpp"

#include <cmath>
#include <unordered_map>

#include "quorvel/diag.hpp"
#include "quorvel/retrieve/hydrate.hpp"

namespace quorvel {

namespace {

constexpr std::string_view kTarget = "quorvel_retrieve::builder";
constexpr std::string_view kDevScopeWarning =
    "RetrievalBuilder using Scope::dev() default — migrate to engine.scoped(scope).dsl()";

void apply_recency(std::vector<Hit>& hits, const RecencyScorer& scorer, std::optional<Hlc> as_of) {
  // With an as-of stamp its wall clock is "now", so an as-of recall ages hits against that moment
  // rather than the current time.
  const std::uint64_t now = as_of ? as_of->wall_ms : hlc::now_millis();
  for (Hit& h : hits) {
    if (h.valid_from == Hlc{}) continue;  // no timestamp
    // A valid_from later than now gives age 0 instead of wrapping; e.g. now 10000 ms and
    // valid_from 4000 ms give the scorer 6 seconds.
    const std::uint64_t age_ms = now > h.valid_from.wall_ms ? now - h.valid_from.wall_ms : 0;
    const float rescored = scorer.score(static_cast<float>(age_ms) / 1000.0f, h.score);
    // A NaN from the scorer keeps the hit's previous score.
    if (!std::isnan(rescored)) h.score = rescored;
  }
  if (hits.size() >= 2) stable_sort_by_score(hits);
}

// Adds each cached boost to the hit's score; a hit whose id is not a ULID gets no boost.
void apply_boosts(std::vector<Hit>& hits, const BoostCache& cache, const Scope& scope) {
  std::vector<Ulid> ids;
  ids.reserve(hits.size());
  for (const Hit& h : hits)
    if (auto id = Ulid::from_bytes(h.id)) ids.push_back(*id);
  const std::unordered_map<Ulid, float> boosts = cache.get_many(scope, ids);
  // Without any boost no sort runs and the order is left as hydration gave it.
  if (boosts.empty()) return;
  for (Hit& h : hits) {
    auto id = Ulid::from_bytes(h.id);
    if (!id) continue;
    if (auto b = boosts.find(*id); b != boosts.end()) h.score = b->second + h.score;
  }
  if (hits.size() >= 2) stable_sort_by_score(hits);
}

}  // namespace

// Defaults to the dev scope and a 30-deep vector search over "chunks"; run warns on every
// execution while the scope is still dev.
RetrievalBuilder::RetrievalBuilder(SharedStorage storage, SharedKeyword keyword, SharedEmbedder embedder)
    : scope_(Scope::dev()),
      root_(std::make_unique<Vector>(Vector::make("chunks", 30))),
      embedder_(std::move(embedder)),
      storage_(std::move(storage)),
      keyword_(std::move(keyword)) {}

RetrievalBuilder RetrievalBuilder::with_root(RetrieverPtr root) && {
  root_ = std::move(root);
  return std::move(*this);
}
RetrievalBuilder RetrievalBuilder::with_scope(Scope scope) && {
  scope_ = std::move(scope);
  return std::move(*this);
}
RetrievalBuilder RetrievalBuilder::with_vesk_storage(SharedHybridSearch vesk) && {
  vesk_storage_ = std::move(vesk);
  return std::move(*this);
}
RetrievalBuilder RetrievalBuilder::with_boost_cache(SharedBoostCache cache) && {
  boost_cache_ = std::move(cache);
  return std::move(*this);
}
RetrievalBuilder RetrievalBuilder::with_recency(RecencyConfig recency) && {
  recency_ = std::move(recency);
  return std::move(*this);
}
RetrievalBuilder RetrievalBuilder::with_degraded(bool degraded) && {
  degraded_ = degraded;
  return std::move(*this);
}
RetrievalBuilder RetrievalBuilder::as_of(Hlc stamp) && {
  as_of_ = stamp;
  return std::move(*this);
}
RetrievalBuilder RetrievalBuilder::filter(Filter filter) && {
  filter_ = std::move(filter);
  return std::move(*this);
}
std::expected<RetrievalBuilder, FilterParseError> RetrievalBuilder::filter_str(std::string_view text) && {
  auto parsed = quorvel::filter_str(text);
  if (!parsed) return std::unexpected(parsed.error());
  filter_ = std::move(*parsed);
  return std::move(*this);
}

rt::Task<Result<std::vector<Hit>>> RetrievalBuilder::execute(Query query) && {
  // run takes the builder by value, so the coroutine frame owns the root operator, which each
  // retrieve borrows until its task completes.
  return run(std::move(*this), std::move(query));
}

rt::Task<Result<std::vector<Hit>>> RetrievalBuilder::run(RetrievalBuilder self, Query query) {
  if (self.scope_ == Scope::dev()) diag::warn(kTarget, kDevScopeWarning);
  // A filter or as-of stamp set on the query itself wins over the builder's.
  if (!query.filter && self.filter_) query.filter = self.filter_;
  if (!query.as_of) query.as_of = self.as_of_;
  const std::optional<Hlc> as_of = query.as_of;

  auto ctx = std::make_shared<QueryContext>(std::move(query), self.scope_, self.embedder_, self.storage_,
                                            self.keyword_, self.vesk_storage_);
  auto raw = co_await self.root_->retrieve(ctx);
  if (!raw) co_return std::unexpected(std::move(raw.error()));

  // Hydration reads as of the same stamp the operators saw; its failure is returned unchanged.
  auto hits = co_await hydrate::hydrate(self.storage_, self.scope_, std::move(*raw), as_of, self.degraded_);
  if (!hits) co_return hits;
  // Recency runs before boosts, so a boost is added to the rescored value.
  if (self.recency_ && self.recency_->scorer) apply_recency(*hits, *self.recency_->scorer, as_of);
  if (self.boost_cache_) apply_boosts(*hits, *self.boost_cache_, self.scope_);
  co_return hits;
}

}  // namespace quorvel
