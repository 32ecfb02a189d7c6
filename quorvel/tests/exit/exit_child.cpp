// A program that opens an engine, ingests one episode, leaves 8 snapshots
// and 4 recalls running and returns from main: the exit test runs it many
// times. Arguments: URL, case ("calls", "workers" or "idle", which waits for
// the calls first), run number, milliseconds to wait before returning.
// Prints the episode's source once its write is acknowledged.
#include <chrono>
#include <cstdio>
#include <latch>
#include <memory>
#include <string>
#include <thread>

#include "quorvel/engine/episode_builder.hpp"
#include "quorvel/engine/handle.hpp"
#include "quorvel/engine/scoped.hpp"

using namespace quorvel;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: exit_child URL CASE RUN DELAY_MS\n");
    return 64;
  }
  const std::string url = argv[1], which = argv[2];
  const int run = std::stoi(argv[3]), delay_ms = std::stoi(argv[4]);
  auto q = rt::block_on(Quorvel::open(url));
  if (!q) {
    std::fprintf(stderr, "open: %s\n", q.error().message().c_str());
    return 2;
  }
  const ScopedQuorvel dev = q->scoped(Scope::dev());
  char source[32];  // fixed width: forgetting by source matches a prefix
  std::snprintf(source, sizeof source, "exit:%03d", run);
  auto lsn = rt::block_on(dev.ingest(EpisodeBuilder::make(std::string(source), "# Exit\n\nrun " + std::to_string(run) +
                                                                       " leaves calls behind")));
  if (!lsn) {
    std::fprintf(stderr, "ingest: %s\n", lsn.error().message().c_str());
    return 3;
  }
  std::printf("%s\n", source);
  std::fflush(stdout);

  auto finished = std::make_shared<std::latch>(12);
  for (int i = 0; i < 12; ++i)
    rt::spawn([q = *q, dev, finished, i]() -> rt::Task<void> {
      if (i < 8) (void)co_await q.snapshot();
      else (void)co_await dev.recall(Query::of("calls"));
      finished->count_down();
    });
  if (which == "idle") finished->wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  return 0;
}
