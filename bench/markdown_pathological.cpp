// Cost per byte of the Markdown passes (chunking with its headings, and
// segmentation into sentences) over inputs built to trip superlinear
// behaviour, at 10 KB, 100 KB and 1 MB. A linear pass keeps the cost per
// byte flat; the last column is the 1 MB cost per byte over the 10 KB one.
// A size that would take more than 30 s, judged from the size before it as
// if the cost were quadratic, is skipped.
//
//   markdown_pathological_bench [pattern]
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "quorvel/ingest/chunker.hpp"
#include "quorvel/ingest/segment.hpp"

using namespace quorvel;
using Clock = std::chrono::steady_clock;

namespace {

struct Pattern {
  const char* name;
  std::function<std::string(std::size_t)> make;  // about `bytes` bytes of it
};

std::string repeat(std::string_view unit, std::size_t bytes) {
  std::string s;
  s.reserve(bytes + unit.size());
  while (s.size() < bytes) s += unit;
  return s;
}

std::string numbered(std::size_t bytes, const char* format) {
  std::string s;
  char buf[64];
  for (std::size_t i = 0; s.size() < bytes; ++i) {
    std::snprintf(buf, sizeof buf, format, i, i);
    s += buf;
  }
  return s;
}

const std::vector<Pattern>& patterns() {
  static const std::vector<Pattern> p = {
      {"prose", [](std::size_t n) { return repeat("The quick brown fox jumps over the lazy dog. ", n); }},
      {"quote pairs '\"", [](std::size_t n) { return repeat("'\"", n); }},
      {"quote then letter 'a", [](std::size_t n) { return repeat("'a", n); }},
      {"double quote then letter \"a", [](std::size_t n) { return repeat("\"a", n); }},
      {"quoted words 'a' \"b\"", [](std::size_t n) { return repeat("'a' \"b\" ", n); }},
      {"emphasis openers *a", [](std::size_t n) { return repeat("*a", n); }},
      {"link openers [a", [](std::size_t n) { return repeat("[a", n); }},
      {"backtick runs", [](std::size_t n) { return repeat("` `` ", n); }},
      {"headings", [](std::size_t n) { return repeat("# a\n\n", n); }},
      {"heading attributes", [](std::size_t n) { return repeat("## t {#id .c}\n", n); }},
      {"footnote labels", [](std::size_t n) { return numbered(n, "[^n%zu]: note %zu\n"); }},
      {"table rows", [](std::size_t n) { return "|a|b|\n|-|-|\n" + repeat("|x|y|\n", n); }},
      {"periods", [](std::size_t n) { return repeat("e.g. i.e. a. ", n); }},
      {"nested quotes >", [](std::size_t n) { return repeat(">", n); }},
  };
  return p;
}

double seconds_for(const std::string& text) {
  const SurrogateTokenCounter counter;
  auto t0 = Clock::now();
  auto chunked = chunk_markdown_with_headings_with_counter(text, 500, 100, counter);
  auto units = segment::segment_units(text, true);
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (chunked.drafts.size() + units.size() == static_cast<std::size_t>(-1)) std::puts("");  // keep the results
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const char* only = argc > 1 ? argv[1] : nullptr;
  const std::size_t sizes[] = {10'000, 100'000, 1'000'000};
  std::printf("%-30s %12s %12s %12s %8s\n", "pattern", "ns/B 10KB", "ns/B 100KB", "ns/B 1MB", "1MB/10KB");
  for (const Pattern& p : patterns()) {
    if (only && std::strstr(p.name, only) == nullptr) continue;
    double per_byte[3] = {0, 0, 0};
    bool skipped = false;
    for (int i = 0; i < 3; ++i) {
      if (i > 0 && per_byte[i - 1] * static_cast<double>(sizes[i]) * 10 > 30.0) {
        skipped = true;
        break;
      }
      const std::string text = p.make(sizes[i]);
      per_byte[i] = seconds_for(text) / static_cast<double>(text.size());
    }
    std::printf("%-30s", p.name);
    for (double b : per_byte) b > 0 ? std::printf(" %12.1f", b * 1e9) : std::printf(" %12s", "skipped");
    skipped ? std::printf(" %8s\n", "-") : std::printf(" %8.2f\n", per_byte[2] / per_byte[0]);
    std::fflush(stdout);
  }
  return 0;
}
