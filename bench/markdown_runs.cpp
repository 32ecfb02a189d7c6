// Chunking cost per input byte of long delimiter runs ("$", "^", "~", "[["
// and their mixes with words) at 20k and 200k repetitions: the ratio of the
// two per-byte costs stays near 1 when parsing is linear.
//
//   markdown_runs_bench [repetitions]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "quorvel/ingest/chunker.hpp"

using namespace quorvel;
using Clock = std::chrono::steady_clock;

namespace {

double best_seconds(int repetitions, const std::string& doc) {
  const SurrogateTokenCounter counter;
  double best = 1e300;
  for (int r = 0; r < repetitions; ++r) {
    auto t0 = Clock::now();
    auto drafts = chunk_markdown_with_counter(doc, 500, 100, counter);
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    if (drafts.empty() && !doc.empty()) std::printf("(no drafts)\n");
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const char* units[] = {"$", "$$", "^", "~", "[[", "]]", "x$ ", "$x ", "$$x ", "^x ", "x^", "a~", "~a", "[[x ",
                         "[[x|", "\\$x$ "};
  const int sizes[] = {20'000, 200'000};
  std::printf("%-8s %14s %14s %8s\n", "unit", "ns/byte 20k", "ns/byte 200k", "ratio");
  for (const char* unit : units) {
    double per_byte[2];
    for (int s = 0; s < 2; ++s) {
      std::string doc = "start ";
      for (int i = 0; i < sizes[s]; ++i) doc += unit;
      per_byte[s] = best_seconds(repetitions, doc) / static_cast<double>(doc.size()) * 1e9;
    }
    std::printf("%-8s %14.1f %14.1f %8.2f\n", unit, per_byte[0], per_byte[1], per_byte[1] / per_byte[0]);
  }
  return 0;
}
