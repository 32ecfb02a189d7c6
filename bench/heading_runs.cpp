// Cost per heading of one ingest (zero-vector embedder, in-memory store) of
// a document made only of n empty headings, setext ("a\n=\n") and ATX
// ("# a\n\n"), at 10k and 100k headings. Every pass over the outline (the
// chunker's heading records, the outline tree, the section records and
// their summaries, the write) must cost the same per heading whatever the
// headings before it: the last column, the cost per heading at 100k over
// the one at 10k, stays near 1.
//
//   heading_runs_bench [small] [large]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "quorvel/core/primitives.hpp"
#include "quorvel/engine/handle.hpp"

using namespace quorvel;
using Clock = std::chrono::steady_clock;

namespace {

std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  s.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// Seconds for one ingest on a fresh store, the best of `runs`.
double seconds_for(const std::string& markdown, int runs) {
  double best = 1e300;
  for (int r = 0; r < runs; ++r) {
    auto opened = rt::block_on(Quorvel::open_with_embedder("memory://", std::make_shared<NoopEmbedder>(768)));
    if (!opened) {
      std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
      std::exit(1);
    }
    const Quorvel q = *opened;
    auto clock = HlcClock::make();
    Episode episode = Episode::make(Scope::dev(), "bench/headings.md", markdown, *clock);
    const auto t0 = Clock::now();
    auto lsn = rt::block_on(q.ingest(std::move(episode)));
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!lsn) {
      std::fprintf(stderr, "ingest: %s\n", lsn.error().message().c_str());
      std::exit(1);
    }
    best = std::min(best, s);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t small = argc > 1 ? std::stoul(argv[1]) : 10'000;
  const std::size_t large = argc > 2 ? std::stoul(argv[2]) : 100'000;
  std::printf("%-8s %14s %14s %10s\n", "kind", "us/heading sm", "us/heading lg", "lg/sm");
  for (auto [kind, unit] : {std::pair{"setext", "a\n=\n"}, std::pair{"atx", "# a\n\n"}}) {
    const double sm = seconds_for(repeat(unit, small), 3) / static_cast<double>(small);
    const double lg = seconds_for(repeat(unit, large), 2) / static_cast<double>(large);
    std::printf("%-8s %14.2f %14.2f %10.2f\n", kind, sm * 1e6, lg * 1e6, lg / sm);
    std::fflush(stdout);
  }
  return 0;
}
