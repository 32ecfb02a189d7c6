// A log of short messages under one source prefix, each filed under a thread
// and attributed to a participant. Recall fuses vector and keyword search
// over "chunks", keeps the stream's own messages and orders them by recency.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/core/error.hpp"
#include "quorvel/core/primitives.hpp"
#include "quorvel/core/scope.hpp"
#include "quorvel/engine/handle.hpp"
#include "quorvel/retrieve/operators.hpp"
#include "quorvel/retrieve/types.hpp"
#include "quorvel/rt.hpp"

namespace quorvel::recipes {

using SharedEngine = std::shared_ptr<const Quorvel>;

inline constexpr std::uint64_t kStreamK = 8;
inline constexpr std::size_t kRrfConstant = 60;
inline constexpr std::string_view kChunksIndex = "chunks";

// k × 12, the candidates fetched per returned hit; saturates instead of
// wrapping.
std::uint64_t candidate_count(std::uint64_t k);

// Vector and BM25 search over "chunks" for `candidates` each (clamped),
// fused by RRF and cut to `top` hits.
RetrieverPtr fused_plan(std::size_t candidates, std::size_t top);

// Seconds between the hit's valid-time start and now_ms (0 when the hit is
// from the future).
float hit_age_seconds(std::uint64_t now_ms, const Hit& hit);
// ln(max(age, 1) ^ -0.5): 0 up to one second, then falling with the log of
// the age.
float act_r_base_level(float age_seconds);

// The hits whose source starts with `prefix`, in order, at most `limit`.
std::vector<Hit> retain_prefix(std::vector<Hit> hits, std::string_view prefix, std::size_t limit);
// Stable order by recency-adjusted score, first `k`; each hit keeps the
// score it came with.
std::vector<Hit> recency_order(std::vector<Hit> hits, std::uint64_t now_ms, std::size_t k);

struct MessageStream {
  std::string prefix;
  Scope scope;
  SharedEngine engine;
  std::uint64_t k = kStreamK;

  static MessageStream make(SharedEngine engine, Scope scope, std::string prefix);

  // The episode of one message: source prefix + thread + "/", the metadata
  // "thread_id" and "participant_id" (plus `extra`), both intervals opened
  // at one tick of the engine's clock.
  Episode episode(const std::string& thread_id, const std::string& participant_id, std::string content,
                  Metadata extra = {}) const;

  // The stream is borrowed until each task completes.
  rt::Task<Result<Lsn>> ingest(std::string thread_id, std::string participant_id, std::string content) const;
  rt::Task<Result<Lsn>> ingest_with(std::string thread_id, std::string participant_id, std::string content,
                                    Metadata extra) const;
  rt::Task<Result<std::vector<Hit>>> recall(std::string query) const;
};

// Runs a fused plan on the engine's development-scope builder, with an
// optional filter.
rt::Task<Result<std::vector<Hit>>> run_plan(SharedEngine engine, RetrieverPtr plan, std::optional<Filter> filter,
                                            std::string query);

}  // namespace quorvel::recipes
