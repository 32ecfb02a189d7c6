/*
 * Implements the scope filter shared by every backend, the no-op backend and the ACT-R scoring
 * path. For ACT-R, consolidate reads the clock once, pass groups the events by episode, and
 * classify_episode turns each group's commit times into ages. It scores those ages with
 * ActRScorer::activation and appends at most one promotion or archive, with a fact id hashed from
 * the episode id. No storage is read or written, so a pass depends only on the events and the
 * reference time.
 */
#include "quorvel/consolidate/consolidator.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>
#include <vector>

#include "quorvel/blake3.hpp"

namespace quorvel {

rt::Task<Result<ConsolidationReport>> Consolidator::consolidate_scoped(SharedStorage storage,
                                                                      std::span<const ConsolidateEvent> events,
                                                                      std::optional<std::string_view> scope) {
  // Without a scope, the caller's span goes straight through uncopied. With one, the kept events
  // are copied into a local vector in the coroutine frame, which stays alive while the inner task
  // runs.
  if (!scope) co_return co_await consolidate(std::move(storage), events);
  std::vector<ConsolidateEvent> kept;
  // A byte-wise prefix test, so "chat:1" is kept under scope "chat:1" but not under "chat:10", and
  // letter case matters.
  for (const ConsolidateEvent& e : events)
    if (e.source.starts_with(*scope)) kept.push_back(e);
  co_return co_await consolidate(std::move(storage), kept);
}

rt::Task<Result<ConsolidationReport>> NoopConsolidator::consolidate(SharedStorage, std::span<const ConsolidateEvent>) {
  co_return ConsolidationReport{};
}

double ActRScorer::activation(std::span<const std::uint64_t> ages) const {
  double sum = 0.0;
  // Age 0 is clamped to 1 so pow never sees zero. With decay 0.5, ages {0,1,1} give 1+1+1 = 3 and
  // ln 3 ≈ 1.0986, while a single age 3 gives ln(3^-0.5) ≈ -0.5493.
  for (std::uint64_t age : ages) sum += std::pow(static_cast<double>(std::max<std::uint64_t>(age, 1)), -decay);
  return std::log(sum) + offset;
}

FactId synthesize_fact_id_from_episode(const Ulid& episode_id) {
  blake3::Hasher hasher;
  hasher.update(std::string_view("quorvel-consolidate::episode-fact::"));
  hasher.update(std::span<const std::uint8_t>(episode_id.bytes()));
  const blake3::Digest digest = hasher.finalize();
  FactId id;
  // Keeps only the first 16 digest bytes, the width of FactId.
  std::copy_n(digest.begin(), id.bytes.size(), id.bytes.begin());
  return id;
}

std::uint64_t system_now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A negative count, meaning a clock before the epoch, clamps to 0.
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

void ActRConsolidator::classify_episode(std::span<const ConsolidateEvent* const> events, std::uint64_t reference_secs,
                                        ConsolidationReport& report) const {
  std::vector<std::uint64_t> ages;
  ages.reserve(events.size());
  for (const ConsolidateEvent* e : events) {
    // Milliseconds truncate to whole seconds, so 1699999999999 ms counts as second 1699999999.
    const std::uint64_t secs = e->lsn_wall_ms / 1000;
    ages.push_back(reference_secs > secs ? reference_secs - secs : 0);  // the future counts as now
  }
  const double activation = scorer_.activation(ages);
  // Every event in the span shares one episode id, and pass never hands over an empty span, so the
  // first event names the episode.
  const Ulid& episode = events.front()->episode_id;
  // If custom thresholds let both tests hold, promotion wins. With the defaults, an activation
  // from -0.5 to 1.0 inclusive adds nothing.
  if (scorer_.should_promote(activation)) {
    report.promotions.push_back({episode, synthesize_fact_id_from_episode(episode), activation});
  } else if (scorer_.should_archive(activation)) {
    report.archives.push_back({synthesize_fact_id_from_episode(episode), activation, "cold_storage"});
  }
}

ConsolidationReport ActRConsolidator::pass(std::span<const ConsolidateEvent> events,
                                           std::uint64_t reference_secs) const {
  ConsolidationReport report;
  if (events.empty()) return report;
  // A stable sort by episode id groups each episode's references in arrival
  // order and puts the episodes in ascending id order in one step.
  std::vector<const ConsolidateEvent*> order(events.size());
  std::ranges::transform(events, order.begin(), [](const ConsolidateEvent& e) { return &e; });
  std::ranges::stable_sort(order, {}, [](const ConsolidateEvent* e) { return e->episode_id; });
  for (std::size_t start = 0; start < order.size();) {
    std::size_t end = start + 1;
    while (end < order.size() && order[end]->episode_id == order[start]->episode_id) ++end;
    // Each run [start, end) of equal ids is one episode's references.
    classify_episode(std::span(order).subspan(start, end - start), reference_secs, report);
    start = end;
  }
  return report;
}

rt::Task<Result<ConsolidationReport>> ActRConsolidator::consolidate(SharedStorage,
                                                                    std::span<const ConsolidateEvent> events) {
  // An empty input returns before the clock is read.
  if (events.empty()) co_return ConsolidationReport{};
  co_return pass(events, now_());
}

}  // namespace quorvel
