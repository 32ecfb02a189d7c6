// Cost of forgetting one episode by id as the store grows: a "sqlite://"
// file holding about 1k, then about 100k stored chunks (other episodes laid
// out as ingest lays them out: outline, sections, chunks and vectors); each
// round ingests a fresh episode of three sections and times its hard (and
// soft) forget. The ratio of the medians at the large and the small store
// stays near 1 when a forget costs what the episode stored, not the store.
// Then the same for a forget by source, by metadata and by time (valid from
// before a stamp) in files of about 1k and 100k episodes, each matching the
// round's one episode (these find their episodes through the index
// records), with a forget by id in the same files as the reference.
//
//   forget_bench [--rounds 31] [--small 1000] [--large 100000]
//                [--episodes-small 1000] [--episodes-large 100000] [--dir D]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "quorvel/core/keyspace.hpp"
#include "quorvel/core/primitives.hpp"
#include "quorvel/engine/handle.hpp"
#include "quorvel/ingest/episode_index.hpp"
#include "quorvel/ingest/outline.hpp"
#include "flags.hpp"
#include "timing.hpp"

using namespace quorvel;
using bench::Clock, bench::median, bench::ms_since;

namespace {

constexpr std::size_t kDim = 8;
constexpr std::size_t kChunksPerEpisode = 100;

std::vector<float> unit(std::size_t n) {
  std::vector<float> v(kDim, 0.0f);
  v[n % kDim] = 1.0f;
  return v;
}

// Writes a batch of the fill; false on a failure.
bool flush(const Quorvel& q, std::vector<WriteOp>& ops) {
  auto written = rt::block_on(q.storage()->atomic_write(Scope::dev(), ops));
  if (!written) {
    std::fprintf(stderr, "fill: %s\n", written.error().message().c_str());
    return false;
  }
  ops.clear();
  return true;
}

// Other episodes, `kChunksPerEpisode` chunks each, written in batches.
bool fill(const Quorvel& q, std::size_t chunks) {
  const Scope dev = Scope::dev();
  auto clock = HlcClock::make();
  std::vector<WriteOp> ops;
  for (std::size_t done = 0, e = 0; done < chunks; ++e) {
    const std::string source = "fill/" + std::to_string(e);
    const std::string content(kChunksPerEpisode * 20, 'x');
    Episode episode = Episode::make(dev, source, content, *clock);
    const DocTree outline = build_doctree({}, dev.as_str(), source, content.size());
    std::vector<Chunk> drafts;
    for (std::size_t i = 0; i < kChunksPerEpisode && done < chunks; ++i, ++done)
      drafts.push_back(Chunk::make(dev, episode.id, "filler text " + std::to_string(done), 3, i * 20, {}, *clock));
    RaptorTree tree = build_raptor_tree(outline, std::move(drafts), dev, episode.id, source, *clock);
    ops.push_back(write_op::KvPut{keyspace::doctree_key(dev, episode.id), outline.serialize()});
    ops.push_back(write_op::KvPut{keyspace::episode_key(dev, episode.id), episode.serialize()});
    for (WriteOp& op : episode_index::puts(episode_index::keys(episode), episode.id)) ops.push_back(std::move(op));
    for (const Chunk& c : tree.chunks) {
      ops.push_back(write_op::KvPut{keyspace::chunk_key(dev, c.id), c.serialize()});
      json::Value meta = {{"episode_id", episode.id.to_string()}, {"source", source}, {"text", c.text}};
      ops.push_back(write_op::VectorUpsert{"chunks", c.id.byte_string(), unit(c.offset), std::move(meta)});
    }
    for (const Community& c : tree.communities) {
      ops.push_back(write_op::KvPut{keyspace::community_key(dev, c.id), c.serialize()});
      ops.push_back(write_op::VectorUpsert{"communities", c.id.byte_string(), unit(1), json::Value::object()});
    }
    if ((ops.size() > 20'000 || done >= chunks) && !flush(q, ops)) return false;
  }
  return true;
}

struct Timing {
  double hard_ms = 0, soft_ms = 0;
};

// Median forget times over `rounds` fresh episodes; false on a failure.
bool measure(const std::filesystem::path& db, std::size_t chunks, int rounds, Timing& out) {
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db.string() + suffix);
  auto open = [&] {
    return rt::block_on(Quorvel::open_with_embedder("sqlite://" + db.string(), std::make_shared<NoopEmbedder>(kDim)));
  };
  {
    auto filling = open();
    if (!filling) {
      std::fprintf(stderr, "open: %s\n", filling.error().message().c_str());
      return false;
    }
    if (!fill(*filling, chunks)) return false;
  }
  // Measured on a fresh open, as a process that finds the store on disk.
  auto opened = open();
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
    return false;
  }
  const Quorvel q = *opened;
  std::vector<double> hard, soft;
  // The first rounds warm the caches and fold the fill's log into the file.
  constexpr int kWarmup = 3;
  for (int r = 0; r < rounds + kWarmup; ++r) {
    for (bool is_hard : {false, true}) {
      Episode e = Episode::make(Scope::dev(), "bench/" + std::to_string(r), "# Alpha\n\nalpha text of round " +
                                std::to_string(r) + ".\n\n# Beta\n\nbeta text.\n\n## Gamma\n\ngamma text.",
                                *q.clock());
      const Ulid id = e.id;
      if (auto lsn = rt::block_on(q.ingest(std::move(e))); !lsn) {
        std::fprintf(stderr, "ingest: %s\n", lsn.error().message().c_str());
        return false;
      }
      ForgetOptions o{is_hard, false, is_hard ? std::optional(ForgetConfirmation{Lsn{}}) : std::nullopt};
      const auto t0 = Clock::now();
      auto receipt = rt::block_on(q.forget(ForgetRequest{{ForgetTarget::Id{id}}, o}));
      const double ms = ms_since(t0);
      if (!receipt || (is_hard ? receipt->rows_deleted : receipt->rows_written) == 0) {
        std::fprintf(stderr, "forget: %s\n", receipt ? "removed nothing" : receipt.error().message().c_str());
        return false;
      }
      if (r >= kWarmup) (is_hard ? hard : soft).push_back(ms);
    }
  }
  out = Timing{median(hard), median(soft)};
  return true;
}

// Other episodes, each its row and index records as ingest writes them.
bool fill_episodes(const Quorvel& q, std::size_t count) {
  const Scope dev = Scope::dev();
  auto clock = HlcClock::make();
  std::vector<WriteOp> ops;
  for (std::size_t e = 0; e < count; ++e) {
    Episode episode = Episode::make(dev, "fill/" + std::to_string(e), "filler text " + std::to_string(e), *clock);
    episode.metadata["batch"] = json::Value("fill-" + std::to_string(e % 97));
    ops.push_back(write_op::KvPut{keyspace::episode_key(dev, episode.id), episode.serialize()});
    for (WriteOp& op : episode_index::puts(episode_index::keys(episode), episode.id)) ops.push_back(std::move(op));
    if ((ops.size() > 20'000 || e + 1 == count) && !flush(q, ops)) return false;
  }
  return true;
}

constexpr const char* kTargets[] = {"source", "metadata", "before", "id"};

// Stamps from long before the fill's, so a forget of what is valid from
// before one of them matches the round's episode alone.
std::uint64_t early_millis() { return 1'000; }

// Median soft and hard forget times by each target over `rounds` fresh
// episodes, each forgotten softly and then hard by the same target, in a
// file of `small` and one of `large` other episodes. The two take turns, so
// a machine busy with other work slows both alike. "id" is the reference.
bool measure_targets(const std::filesystem::path& dir, std::size_t small, std::size_t large, int rounds,
                     std::map<std::string, Timing> (&out)[2]) {
  std::vector<Quorvel> stores;
  for (std::size_t count : {small, large}) {
    const std::string db = (dir / ("quorvel-forget-bench-" + std::to_string(count) + ".db")).string();
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db + suffix);
    auto open = [&] {
      return rt::block_on(Quorvel::open_with_embedder("sqlite://" + db, std::make_shared<NoopEmbedder>(kDim)));
    };
    {
      auto filling = open();
      if (!filling || !fill_episodes(*filling, count)) return false;
    }
    auto opened = open();
    if (!opened) return false;
    stores.push_back(*opened);
  }
  auto early = HlcClock::make_with(&early_millis);
  std::map<std::string, std::vector<double>> soft[2], hard[2];
  // The first rounds lay the index mark, warm the caches and fold the
  // fill's log into the file.
  constexpr int kWarmup = 3;
  for (int r = 0; r < rounds + kWarmup; ++r)
    for (std::size_t at = 0; at < 2; ++at)
      for (const std::string target : kTargets) {
        const Quorvel& q = stores[at];
        const std::string source = "bench/" + std::to_string(r) + "/" + target + "/";
        Episode e = Episode::make(Scope::dev(), source + "doc", "# Alpha\n\nalpha text of round " +
                                  std::to_string(r) + ".\n\n# Beta\n\nbeta text.", *early);
        e.metadata["round"] = json::Value(source);
        const Hlc valid = e.bt.valid.start;
        const Ulid id = e.id;
        if (auto lsn = rt::block_on(q.ingest(std::move(e))); !lsn) {
          std::fprintf(stderr, "ingest: %s\n", lsn.error().message().c_str());
          return false;
        }
        ForgetTarget t = target == "source"     ? ForgetTarget{ScopeSpec{ScopeSpec::BySource{source}}}
                         : target == "metadata" ? ForgetTarget{ScopeSpec{ScopeSpec::ByMetadata{"round", source}}}
                         : target == "before"
                             ? ForgetTarget{ForgetTarget::Before{Hlc{valid.wall_ms, valid.counter + 1, 0}}}
                             : ForgetTarget{ForgetTarget::Id{id}};
        for (bool is_hard : {false, true}) {
          ForgetOptions o{is_hard, false, is_hard ? std::optional(ForgetConfirmation{Lsn{}}) : std::nullopt};
          const auto t0 = Clock::now();
          auto receipt = rt::block_on(q.forget(ForgetRequest{t, o}));
          const double ms = ms_since(t0);
          if (!receipt || (is_hard ? receipt->rows_deleted : receipt->rows_written) == 0) {
            std::fprintf(stderr, "forget by %s: %s\n", target.c_str(),
                         receipt ? "removed nothing" : receipt.error().message().c_str());
            return false;
          }
          if (r >= kWarmup) (is_hard ? hard : soft)[at][target].push_back(ms);
        }
      }
  for (std::size_t at = 0; at < 2; ++at)
    for (const char* target : kTargets) out[at][target] = Timing{median(hard[at][target]), median(soft[at][target])};
  stores.clear();
  for (std::size_t count : {small, large})
    for (const char* suffix : {"", "-wal", "-shm"})
      std::filesystem::remove((dir / ("quorvel-forget-bench-" + std::to_string(count) + ".db")).string() + suffix);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  auto args = bench::flags(argc, argv, 1,
                           {{"rounds", "31"},
                            {"small", "1000"},
                            {"large", "100000"},
                            {"episodes-small", "1000"},
                            {"episodes-large", "100000"},
                            {"dir", ""}});
  const int rounds = std::max(1, std::stoi(args["rounds"]));
  const std::size_t small = std::stoul(args["small"]), large = std::stoul(args["large"]);
  const std::filesystem::path dir =
      args["dir"].empty() ? std::filesystem::temp_directory_path() : std::filesystem::path(args["dir"]);
  const std::filesystem::path db = dir / "quorvel-forget-bench.db";
  const std::size_t ep_small = std::stoul(args["episodes-small"]), ep_large = std::stoul(args["episodes-large"]);
  Timing at_small, at_large;
  std::map<std::string, Timing> by[2];
  const bool ok = measure(db, small, rounds, at_small) && measure(db, large, rounds, at_large) &&
                  measure_targets(dir, ep_small, ep_large, rounds, by);
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db.string() + suffix);
  if (!ok) return 1;
  std::printf(
      "{\"small_chunks\":%zu,\"large_chunks\":%zu,\"rounds\":%d,\"hard_ms_small\":%.3f,\"hard_ms_large\":%.3f,"
      "\"hard_ratio\":%.2f,\"soft_ms_small\":%.3f,\"soft_ms_large\":%.3f,\"soft_ratio\":%.2f,"
      "\"small_episodes\":%zu,\"large_episodes\":%zu,\"targets\":{",
      small, large, rounds, at_small.hard_ms, at_large.hard_ms, at_large.hard_ms / at_small.hard_ms,
      at_small.soft_ms, at_large.soft_ms, at_large.soft_ms / at_small.soft_ms, ep_small, ep_large);
  const char* sep = "";
  for (const char* t : kTargets) {
    const Timing& a = by[0][t];
    const Timing& b = by[1][t];
    std::printf(
        "%s\"%s\":{\"hard_ms_small\":%.3f,\"hard_ms_large\":%.3f,\"hard_ratio\":%.2f,\"soft_ms_small\":%.3f,"
        "\"soft_ms_large\":%.3f,\"soft_ratio\":%.2f}",
        sep, t, a.hard_ms, b.hard_ms, b.hard_ms / a.hard_ms, a.soft_ms, b.soft_ms, b.soft_ms / a.soft_ms);
    sep = ",";
  }
  std::printf("}}\n");
  return 0;
}
