// One ACT-R consolidation pass over many buffered events: 100,000 events of
// 10,000 episodes by default, arriving interleaved, with ages spread over
// the last day. Prints one JSON object (best and median of the runs).
//
//   actr_bench [--events 100000] [--episodes 10000] [--runs 15]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "quorvel/consolidate/consolidator.hpp"
#include "flags.hpp"

using namespace quorvel;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  // Flags are read as "--name value" pairs from argv[1] on; a name left out keeps its default, and
  // std::stoul throws on a value that is not a number.
  auto a = bench::flags(argc, argv, 1, {{"events", "100000"}, {"episodes", "10000"}, {"runs", "15"}});
  const std::size_t n = std::stoul(a["events"]), episodes = std::stoul(a["episodes"]), runs = std::stoul(a["runs"]);

  const std::uint64_t now = system_now_secs();
  // The fixed seed gives the same ids and the same event order on every run of the program, so
  // results can be compared.
  std::mt19937_64 rng(7);
  std::vector<Ulid> ids;
  for (std::size_t i = 0; i < episodes; ++i) ids.push_back(Ulid::from_parts(now * 1000 - i, 0, rng()));
  std::vector<ConsolidateEvent> events;
  events.reserve(n);
  // Each event names a random episode, so episodes arrive interleaved, and is stamped in
  // milliseconds up to 86399 seconds before now.
  for (std::size_t i = 0; i < n; ++i)
    events.push_back({"ingest_committed", ids[rng() % episodes], (now - rng() % 86400) * 1000, i, "bench/src"});

  ActRConsolidator actr;
  std::vector<double> seconds;
  std::size_t promotions = 0, archives = 0;
  // Each run consolidates the same buffered events, and only the last run's promotion and archive
  // counts are printed.
  for (std::size_t r = 0; r < runs; ++r) {
    const auto t0 = Clock::now();
    auto report = rt::block_on(actr.consolidate_scoped(nullptr, events, std::nullopt));
    seconds.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    promotions = report->promotions.size();
    archives = report->archives.size();
  }
  std::ranges::sort(seconds);
  // With 15 runs the median is seconds[7], the eighth fastest after sorting.
  const double best = seconds.front(), median = seconds[seconds.size() / 2];
  // Throughput divides the event count by seconds: 100000 events in 0.05 s print as 2000000.
  std::printf(
      "{\"events\":%zu,\"episodes\":%zu,\"runs\":%zu,\"best_ms\":%.3f,\"median_ms\":%.3f,"
      "\"events_per_s_best\":%.0f,\"events_per_s_median\":%.0f,\"promotions\":%zu,\"archives\":%zu}\n",
      n, episodes, runs, best * 1e3, median * 1e3, n / best, n / median, promotions, archives);
}
