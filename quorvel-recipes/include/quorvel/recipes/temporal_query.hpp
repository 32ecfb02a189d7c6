// A one-off query on the engine's default plan, pinned to a system-time
// stamp or limited to a valid-time window.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/core/hlc.hpp"
#include "quorvel/recipes/message_stream.hpp"
#include "quorvel/retrieve/builder.hpp"

namespace quorvel::recipes {

// Marker for queries over documents; carries nothing.
struct Documents {};

struct BoundsError {
  std::string message;
  bool operator==(const BoundsError&) const = default;
};

// lo must not be later than hi, by wall_ms then counter; node_id plays no
// part.
std::expected<void, BoundsError> check_between_bounds(const Hlc& lo, const Hlc& hi);

// The development-scope builder with its default root, the as-of stamp and
// the window as a ValidTimeRange filter.
RetrievalBuilder temporal_builder(const Quorvel& engine, std::optional<Hlc> as_of, std::optional<Hlc> after,
                                  std::optional<Hlc> before);
rt::Task<Result<std::vector<Hit>>> run_temporal(SharedEngine engine, std::string query, std::optional<Hlc> as_of,
                                                std::optional<Hlc> after, std::optional<Hlc> before);

template <class Marker>
struct TemporalQuery {
  SharedEngine engine;
  std::string query;
  std::optional<Hlc> as_of;
  std::optional<Hlc> after;   // inclusive
  std::optional<Hlc> before;  // exclusive

  static TemporalQuery make(SharedEngine engine, std::string query) {
    return TemporalQuery{std::move(engine), std::move(query), std::nullopt, std::nullopt, std::nullopt};
  }
  TemporalQuery at(Hlc stamp) && {
    as_of = stamp;
    return std::move(*this);
  }
  std::expected<TemporalQuery, BoundsError> between(Hlc lo, Hlc hi) && {
    if (auto ok = check_between_bounds(lo, hi); !ok) return std::unexpected(std::move(ok.error()));
    after = lo;
    before = hi;
    return std::move(*this);
  }
  rt::Task<Result<std::vector<Hit>>> execute() && {
    return run_temporal(std::move(engine), std::move(query), as_of, after, before);
  }
};

}  // namespace quorvel::recipes
