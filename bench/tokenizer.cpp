// Encoding throughput of a tokenizer.json on a corpus (one text per line),
// single-threaded: one text per call, then batches. Prints one JSON line with
// MB/s of UTF-8 input; --ids-out writes the ids (one line per text, spaces
// between) so a caller can check it timed the same output as another library.
//
//   tokenizer_bench TOKENIZER_JSON CORPUS [--repeat N] [--batch-size N] [--ids-out FILE]
//                   [--no-special-tokens]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/tokenizer/tokenizer.hpp"

using Clock = std::chrono::steady_clock;
using quorvel::tok::Encoding;
using quorvel::tok::Tokenizer;

namespace {

// Marked noreturn, so callers write nothing after it.
[[noreturn]] void fail(const std::string& msg) {
  std::fprintf(stderr, "tokenizer_bench: %s\n", msg.c_str());
  std::exit(1);
}


}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fail("usage: tokenizer_bench TOKENIZER_JSON CORPUS [--repeat N] [--batch-size N] [--ids-out FILE] "
         "[--no-special-tokens]");
  }
  int repeat = 3;
  std::size_t batch_size = 1000;
  bool special = true;
  std::string ids_out;
  // Options start after the two positional paths. A value flag that comes last falls through to
  // "unknown argument".
  for (int i = 3; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--repeat" && i + 1 < argc) {
      // A non-numeric value makes atoi return 0, which is clamped to 1.
      repeat = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--batch-size" && i + 1 < argc) {
      batch_size = static_cast<std::size_t>(std::max(1, std::atoi(argv[++i])));
    } else if (a == "--ids-out" && i + 1 < argc) {
      ids_out = argv[++i];
    } else if (a == "--no-special-tokens") {
      special = false;
    } else {
      fail("unknown argument " + std::string(a));
    }
  }

  auto t0 = Clock::now();
  auto tok = Tokenizer::from_file(argv[1]);
  if (!tok) fail("cannot load " + std::string(argv[1]) + ": " + tok.error());
  // Load time covers reading and parsing the tokenizer file.
  double load_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();

  std::ifstream in(argv[2], std::ios::binary);
  if (!in) fail("cannot read " + std::string(argv[2]));
  std::ostringstream buf;
  buf << in.rdbuf();
  // `texts` holds views into this string, so the corpus must outlive them.
  const std::string corpus = buf.str();
  std::vector<std::string_view> texts;
  std::size_t bytes = 0;
  // Splits on '\n' only. "a\n\nb\n" gives "a", "" and "b", counting 2 bytes: newlines are not
  // counted, and the trailing one adds no text.
  for (std::size_t pos = 0; pos < corpus.size();) {
    std::size_t nl = corpus.find('\n', pos);
    if (nl == std::string::npos) nl = corpus.size();
    texts.emplace_back(corpus.data() + pos, nl - pos);
    bytes += nl - pos;
    pos = nl + 1;
  }

  // Best of the repetitions: the least disturbed run. The encodings stay
  // alive until the clock stops, as a caller's would.
  double single_s = 1e300, batch_s = 1e300;
  std::vector<Encoding> singles;
  for (int r = 0; r < repeat; ++r) {
    std::vector<Encoding> keep;
    keep.reserve(texts.size());
    auto start = Clock::now();
    for (auto t : texts) {
      auto e = tok->encode(t, special);
      if (!e) fail("encode: " + e.error());
      keep.push_back(std::move(*e));
    }
    single_s = std::min(single_s, std::chrono::duration<double>(Clock::now() - start).count());
    // Only the last repetition's encodings are kept. They feed the batch check, the token count
    // and --ids-out.
    singles = std::move(keep);
  }
  for (int r = 0; r < repeat; ++r) {
    std::vector<std::vector<Encoding>> keep;
    keep.reserve(texts.size() / batch_size + 1);
    auto start = Clock::now();
    // The final batch takes the remainder. 2500 texts with a batch size of 1000 gives 1000, 1000
    // and 500.
    for (std::size_t k = 0; k < texts.size(); k += batch_size) {
      std::span<const std::string_view> chunk(texts.data() + k, std::min(batch_size, texts.size() - k));
      auto e = tok->encode_batch(chunk, special);
      if (!e) fail("encode_batch: " + e.error());
      keep.push_back(std::move(*e));
    }
    batch_s = std::min(batch_s, std::chrono::duration<double>(Clock::now() - start).count());
    // Runs outside the clock. It compares each batch encoding, in order, with the single-call
    // encoding at the same index.
    std::size_t n = 0;
    for (const auto& b : keep) {
      for (const auto& e : b) {
        if (e.ids != singles[n++].ids) fail("encode and encode_batch gave different ids");
      }
    }
  }

  std::size_t tokens = 0;
  for (const auto& e : singles) tokens += e.ids.size();
  if (!ids_out.empty()) {
    std::ofstream out(ids_out, std::ios::binary);
    std::string line;
    for (const auto& e : singles) {
      line.clear();
      // Writes one line per text, with an empty line for an encoding without ids.
      for (std::size_t k = 0; k < e.ids.size(); ++k) {
        if (k) line += ' ';
        line += std::to_string(e.ids[k]);
      }
      line += '\n';
      out << line;
    }
    // The stream state is checked once after all lines, so a failed open or write surfaces here.
    if (!out) fail("cannot write " + ids_out);
  }

  std::printf(
      "{\"texts\": %zu, \"bytes\": %zu, \"tokens\": %zu, \"load_ms\": %.1f, \"encode_s\": %.4f, "
      "\"encode_batch_s\": %.4f, \"encode_mb_s\": %.3f, \"encode_batch_mb_s\": %.3f}\n",
      texts.size(), bytes, tokens, load_ms, single_s, batch_s, bytes / single_s / 1e6, bytes / batch_s / 1e6);
  return 0;
}
