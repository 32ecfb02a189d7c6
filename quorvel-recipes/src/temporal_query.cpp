/*
 * Backs TemporalQuery with three helpers: a check that a time range is not reversed, a builder
 * that adds an as_of point and a valid-time filter to the engine's recall, and a runner that
 * executes that builder for a text query.
 */
#include "quorvel/recipes/temporal_query.hpp"

#include <string>

namespace quorvel::recipes {

std::expected<void, BoundsError> check_between_bounds(const Hlc& lo, const Hlc& hi) {
  // Hybrid clock stamps compare by wall_ms then counter; equal bounds pass, while lo 5.2 with hi
  // 5.1 is refused.
  const bool hi_earlier = hi.wall_ms < lo.wall_ms || (hi.wall_ms == lo.wall_ms && hi.counter < lo.counter);
  if (!hi_earlier) return {};
  return std::unexpected(BoundsError{"TemporalQuery::between — after (" + std::to_string(lo.wall_ms) + "." +
                                     std::to_string(lo.counter) + ") must be ≤ before (" + std::to_string(hi.wall_ms) +
                                     "." + std::to_string(hi.counter) + ")"});
}

RetrievalBuilder temporal_builder(const Quorvel& engine, std::optional<Hlc> as_of, std::optional<Hlc> after,
                                  std::optional<Hlc> before) {
  RetrievalBuilder builder = engine.recall();
  if (as_of) builder = std::move(builder).as_of(*as_of);
  // One valid_time filter carries whichever bounds are set; with neither set, no filter is added.
  if (after || before) builder = std::move(builder).filter(Filter::valid_time(after, before));
  return builder;
}

rt::Task<Result<std::vector<Hit>>> run_temporal(SharedEngine engine, std::string query, std::optional<Hlc> as_of,
                                                std::optional<Hlc> after, std::optional<Hlc> before) {
  RetrievalBuilder builder = temporal_builder(*engine, as_of, after, before);
  Query q = Query::of(std::move(query));
  co_return co_await std::move(builder).execute(std::move(q));
}

}  // namespace quorvel::recipes
