// Ingest throughput on a "sqlite://" file with the zero-vector embedder:
// episodes of about 2 KB of Markdown each, ingested one after another
// through the engine handle by `--inflight` callers at once (the store still
// commits one batch at a time). Prints one JSON object.
//
//   ingest_bench --db F [--n 2000] [--bytes 2048] [--inflight 1]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <atomic>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include "quorvel/core/primitives.hpp"
#include "quorvel/engine/handle.hpp"
#include "flags.hpp"

using namespace quorvel;
using Clock = std::chrono::steady_clock;

namespace {

// Headings, a list, a code block and prose, varied by the episode number.
std::string episode_markdown(std::size_t n, std::size_t bytes) {
  std::string md = "# Episode " + std::to_string(n) + "\n\nAn opening paragraph for this episode. It sets the scene.\n\n";
  md += "## Details\n\n- first point " + std::to_string(n) + "\n- second point\n\n```\nlet x = " + std::to_string(n) +
        ";\n```\n\n### Notes\n\n";
  std::size_t w = 0;
  while (md.size() < bytes) {
    md += "word" + std::to_string((n * 31 + w) % 997) + (w % 12 == 11 ? ". " : " ");
    if (++w % 60 == 0) md += "\n\n";
  }
  return md;
}

}  // namespace

int main(int argc, char** argv) {
  auto args = bench::flags(argc, argv, 1, {{"n", "2000"}, {"bytes", "2048"}, {"db", ""}, {"inflight", "1"}});
  const std::size_t n = std::stoul(args["n"]);
  const std::size_t bytes = std::stoul(args["bytes"]);
  const std::size_t inflight = std::max<std::size_t>(1, std::stoul(args["inflight"]));
  std::filesystem::path db = args["db"].empty() ? std::filesystem::temp_directory_path() / "quorvel-ingest-bench.db"
                                                : std::filesystem::path(args["db"]);
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db.string() + suffix);

  auto opened = rt::block_on(Quorvel::open_with_embedder("sqlite://" + db.string(), std::make_shared<NoopEmbedder>(768)));
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
    return 1;
  }
  const Quorvel q = *opened;
  auto clock = HlcClock::make();
  std::vector<Episode> episodes;
  std::size_t total_bytes = 0;
  for (std::size_t i = 0; i < n; ++i) {
    episodes.push_back(Episode::make(Scope::dev(), "bench/" + std::to_string(i) + ".md", episode_markdown(i, bytes),
                                     *clock));
    total_bytes += episodes.back().content.size();
  }

  const auto t0 = Clock::now();
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> callers;
  for (std::size_t c = 0; c < inflight; ++c) {
    callers.emplace_back([&] {
      for (std::size_t i; !failed && (i = next++) < episodes.size();) {
        auto lsn = rt::block_on(q.ingest(std::move(episodes[i])));
        if (!lsn) {
          std::fprintf(stderr, "ingest: %s\n", lsn.error().message().c_str());
          failed = true;
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  if (failed) return 1;
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();

  // Rows: stored key/value records and vectors.
  std::size_t kv = 0;
  auto stream = rt::block_on(q.storage()->scan_range(Scope::dev(), "quorvel:_dev_:", std::nullopt));
  while (stream && rt::block_on(stream->next())) ++kv;
  const std::size_t vectors = kv - 2 * n;  // every chunk and community has one; doctree and episode do not
  std::printf(
      "{\"episodes\":%zu,\"inflight\":%zu,\"avg_bytes\":%zu,\"seconds\":%.3f,\"episodes_per_s\":%.1f,\"kv_rows\":%zu,"
      "\"vector_rows\":%zu,\"rows_per_s\":%.1f}\n",
      n, inflight, total_bytes / std::max<std::size_t>(n, 1), secs, n / secs, kv, vectors, (kv + vectors) / secs);
  return 0;
}
