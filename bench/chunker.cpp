// Chunking cost per word on a 10k-word and a 100k-word Markdown document with
// the word-count estimate (budget 500, overlap 100): the cost per word should
// not grow with the document. The same counts through a counter that does not
// declare itself word-based show the cost of recounting the body per word, and
// a budget above the document's size keeps the whole text in one body.
//
//   chunker_bench [repetitions]
//
// With a tokenizer file the counter is that tokenizer (as at ingest), on
// Markdown files given by the caller: the cost per byte of each document,
// counting each piece once, and the same counts recounting the whole body
// after every word (the literal definition) on the documents up to
// --literal-max bytes, for the ratio. Prints one JSON line; run by
// chunker_tokenizer.py.
//
//   chunker_bench --tokenizer T [--repeat R] [--literal-max BYTES] DOC...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <random>
#include <string>
#include <vector>

#include "quorvel/ingest/chunker.hpp"

using namespace quorvel;
using Clock = std::chrono::steady_clock;

namespace {

class OpaqueSurrogate final : public TokenCounter {
 public:
  std::uint32_t count(std::string_view text) const override { return SurrogateTokenCounter().count(text); }
};

// Sections of headings, paragraphs, lists and code, until `words` words.
std::string document(std::size_t words, std::uint32_t seed) {
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  std::size_t written = 0;
  auto word = [&] {
    ++written;
    std::string w(static_cast<std::size_t>(pick(2, 9)), 'a');
    for (char& c : w) c = static_cast<char>('a' + pick(0, 25));
    return w;
  };
  auto line = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
      if (i) s += ' ';
      s += word();
    }
    return s;
  };
  std::string md;
  while (written < words) {
    md += std::string(static_cast<std::size_t>(pick(1, 3)), '#') + " " + line(pick(1, 4)) + "\n\n";
    for (int blocks = pick(2, 6); blocks > 0 && written < words; --blocks) {
      switch (pick(0, 5)) {
        case 0:
          for (int items = pick(2, 6); items > 0; --items) md += "- " + line(pick(3, 12)) + "\n";
          md += "\n";
          break;
        case 1:
          md += "```\n";
          for (int lines = pick(2, 8); lines > 0; --lines) md += line(pick(1, 6)) + "\n";
          md += "```\n\n";
          break;
        default:
          for (int lines = pick(2, 8); lines > 0; --lines) md += line(pick(6, 16)) + (lines > 1 ? "\n" : "\n\n");
      }
    }
  }
  return md;
}

struct Timing {
  double seconds;
  std::size_t drafts;
};

Timing best_of(int repetitions, const std::string& md, const TokenCounter& counter, std::uint64_t budget = 500) {
  Timing best{1e300, 0};
  for (int r = 0; r < repetitions; ++r) {
    auto t0 = Clock::now();
    auto drafts = chunk_markdown_with_headings_with_counter(md, budget, 100, counter).drafts;
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (s < best.seconds) best = {s, drafts.size()};
  }
  return best;
}

// The tokenizer's counts, without telling the chunker they add up.
class OpaqueCounter final : public TokenCounter {
 public:
  explicit OpaqueCounter(const TokenCounter& inner) : inner_(inner) {}
  std::uint32_t count(std::string_view text) const override { return inner_.count(text); }

 private:
  const TokenCounter& inner_;
};

int run_tokenizer(int argc, char** argv) {
  std::string tokenizer;
  int repeat = 3;
  std::size_t literal_max = 20'000;
  std::vector<std::string> docs;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--tokenizer" && i + 1 < argc) {
      tokenizer = argv[++i];
    } else if (a == "--repeat" && i + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--literal-max" && i + 1 < argc) {
      literal_max = std::strtoull(argv[++i], nullptr, 10);
    } else {
      docs.push_back(a);
    }
  }
  auto load = [&] { return BpeTokenCounter::try_new(tokenizer); };
  auto counter = load();
  if (!counter) {
    std::fprintf(stderr, "%s\n", counter.error().c_str());
    return 1;
  }
  const OpaqueCounter literal(**counter);
  std::vector<std::string> texts;
  for (const auto& path : docs) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    texts.push_back(buf.str());
  }
  // Warm: the counter has met every document once, as at a long ingest.
  for (const auto& md : texts) chunk_markdown_with_headings_with_counter(md, 500, 100, **counter);
  std::printf("{\"adds_up\": %s, \"docs\": [", (*counter)->counts_add_up_over_words() ? "true" : "false");
  for (std::size_t d = 0; d < texts.size(); ++d) {
    const std::string& md = texts[d];
    // Cold: a counter fresh from its file, each piece counted for the first time.
    Timing cold{1e300, 0};
    for (int r = 0; r < repeat; ++r) {
      auto fresh = load();
      Timing t = best_of(1, md, **fresh);
      if (t.seconds < cold.seconds) cold = t;
    }
    Timing warm = best_of(repeat, md, **counter);
    Timing estimate = best_of(repeat, md, SurrogateTokenCounter());
    double literal_s = -1;
    bool same = true;
    if (md.size() <= literal_max) {
      literal_s = best_of(1, md, literal).seconds;
      same = chunk_markdown_with_headings_with_counter(md, 500, 100, **counter).drafts ==
             chunk_markdown_with_headings_with_counter(md, 500, 100, literal).drafts;
    }
    std::printf("%s{\"bytes\": %zu, \"drafts\": %zu, \"cold_seconds\": %.6f, \"seconds\": %.6f, "
                "\"literal_seconds\": %.6f, \"estimate_seconds\": %.6f, \"same_drafts\": %s}",
                d ? ", " : "", md.size(), warm.drafts, cold.seconds, warm.seconds, literal_s, estimate.seconds,
                same ? "true" : "false");
  }
  std::printf("]}\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--tokenizer") == 0) return run_tokenizer(argc, argv);
  int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const SurrogateTokenCounter surrogate;
  const OpaqueSurrogate opaque;
  const std::size_t sizes[] = {10'000, 100'000};

  std::printf("%-10s %-22s %10s %8s %14s %14s\n", "words", "counter", "seconds", "drafts", "words/s", "ns/word");
  double per_word[2][2] = {};
  for (int s = 0; s < 2; ++s) {
    std::string md = document(sizes[s], 42);
    int c = 0;
    for (const TokenCounter* counter : {static_cast<const TokenCounter*>(&surrogate),
                                        static_cast<const TokenCounter*>(&opaque)}) {
      Timing t = best_of(c == 0 ? repetitions : 1, md, *counter);
      per_word[c][s] = t.seconds / static_cast<double>(sizes[s]);
      std::printf("%-10zu %-22s %10.4f %8zu %14.0f %14.1f\n", sizes[s], c == 0 ? "surrogate" : "surrogate, recounting",
                  t.seconds, t.drafts, static_cast<double>(sizes[s]) / t.seconds, per_word[c][s] * 1e9);
      ++c;
    }
    // No draft before the end: the body grows with the whole document.
    Timing whole = best_of(repetitions, md, surrogate, UINT32_MAX);
    std::printf("%-10zu %-22s %10.4f %8zu %14.0f %14.1f\n", sizes[s], "surrogate, one draft", whole.seconds,
                whole.drafts, static_cast<double>(sizes[s]) / whole.seconds,
                whole.seconds / static_cast<double>(sizes[s]) * 1e9);
  }
  std::printf("per-word cost 100k / 10k: %.2f (surrogate), %.2f (recounting)\n", per_word[0][1] / per_word[0][0],
              per_word[1][1] / per_word[1][0]);
  return 0;
}
