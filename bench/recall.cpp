// End-to-end recall over a "sqlite://" file: a scoped view's recall (query
// embedding, vector search, hydration of every hit from its chunk and
// episode records), k = 30, with a deterministic embedder. The pieces are
// then timed on their own for the same queries: vector search, hydration,
// and client-side fusion of two 30-hit lists (not part of the default
// vector-only plan). Prints one JSON object.
//
//   recall --db F [--n 100000] [--dim 768] [--k 30] [--queries 200]
//          [--per-episode 10] [--reuse 1]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "quorvel/core/keyspace.hpp"
#include "quorvel/core/primitives.hpp"
#include "quorvel/engine/handle.hpp"
#include "quorvel/engine/scoped.hpp"
#include "quorvel/retrieve/fusion.hpp"
#include "quorvel/retrieve/hydrate.hpp"
#include "flags.hpp"
#include "timing.hpp"

using namespace quorvel;
using bench::Clock, bench::ms_since;

namespace {

// Adds a fixed increment to the caller's state, then scrambles it with shifts and multiplies. The
// state is passed by reference, so repeated calls on one variable give a sequence that repeats
// exactly from the same starting seed.
std::uint64_t splitmix(std::uint64_t& s) {
  std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// A unit vector seeded by the text's hash: the same text, the same vector.
class HashEmbedder final : public Embedder {
 public:
  explicit HashEmbedder(std::size_t dim) : dim_(dim) {}
  std::size_t dim() const override { return dim_; }
  // Embeds each text in order with embed() and returns at once. The coroutine never yields an
  // error.
  rt::Task<Result<std::vector<Embedding>>> embed_batch(std::span<const std::string_view> texts) override {
    std::vector<Embedding> out;
    for (std::string_view t : texts) out.push_back(embed(t));
    co_return out;
  }
  Embedding embed(std::string_view text) const {
    std::uint64_t s = 1469598103934665603ull;
    // Folds every byte into the seed with an xor and then a multiply, so the vector depends on
    // each byte and on their order.
    for (unsigned char c : text) s = (s ^ c) * 1099511628211ull;
    Embedding v(dim_);
    double norm = 0;
    for (auto& x : v) {
      // Shifting right by 11 keeps 53 bits. Subtracting 2^52 centres them on zero, and dividing by
      // about 2^52 gives roughly [-1, 1). The scale does not matter, because the vector is
      // normalised below.
      x = static_cast<float>(static_cast<std::int64_t>(splitmix(s) >> 11) - (std::int64_t{1} << 52)) / 4.5e15f;
      norm += double(x) * x;
    }
    const float inv = static_cast<float>(1.0 / std::sqrt(norm));
    for (auto& x : v) x *= inv;
    return v;
  }

 private:
  std::size_t dim_;
};

const char* kWords[] = {"memory", "agent",  "vector", "recall", "episode", "chunk",   "scope",  "clock",
                        "fusion", "search", "index",  "ticket", "commit",  "meeting", "thread", "paper",
                        "budget", "launch", "plan",   "review", "design",  "query",   "cache",  "store"};

// The seed is a copy, so the caller's seed is not advanced. Each seed always yields the same
// string of `words` picks from the 24 words.
std::string text_of(std::uint64_t seed, int words) {
  std::string t;
  for (int i = 0; i < words; ++i) {
    if (i) t += ' ';
    t += kWords[splitmix(seed) % std::size(kWords)];
  }
  return t;
}

// Takes v by value, so the caller's order is kept. It interpolates between sorted neighbours. With
// 200 values and p = 0.99, pos = 197.01, so the result is v[197] plus 1% of the gap to v[198].
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const double pos = p * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<std::size_t>(pos);
  const std::size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
}

// On error it prints the label and the message, then exits with status 1. Otherwise it moves the
// value out.
template <class T>
T must(Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().message().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

// Writes n chunks, per_episode to an episode, with up to 50 episodes per atomic write. With n =
// 100000 and per_episode = 10, that is 200 writes of 1050 ops each: 50 episode puts, 500 chunk
// puts and 500 vector upserts.
int fill(const Quorvel& q, const HashEmbedder& embedder, const Scope& scope, std::size_t n, std::size_t per_episode) {
  SharedClock clock = q.clock();
  std::size_t written = 0;
  std::uint64_t seed = 7;
  constexpr std::size_t kEpisodesPerBatch = 50;
  while (written < n) {
    std::vector<WriteOp> ops;
    // Both loops also stop at n, so the last episode can be short. With n = 25 and per_episode =
    // 10, the episodes hold 10, 10 and 5 chunks.
    for (std::size_t e = 0; e < kEpisodesPerBatch && written < n; ++e) {
      // At each episode start, `written` is a multiple of per_episode, so the sources run doc-0,
      // doc-1, and so on.
      Episode ep = Episode::make(scope, "bench/doc-" + std::to_string(written / per_episode) + ".md", "body", *clock);
      ops.push_back(write_op::KvPut{keyspace::episode_key(scope, ep.id), ep.serialize()});
      for (std::size_t c = 0; c < per_episode && written < n; ++c, ++written) {
        // Chunk i gets seed 7 + i and 60 words. Its heading groups every three chunks: chunks 0–2
        // are "Section 0", chunks 3–5 are "Section 1".
        Chunk chunk = Chunk::make(scope, ep.id, text_of(seed++, 60), 60, static_cast<std::uint32_t>(c),
                                  {"Section " + std::to_string(c / 3)}, *clock);
        chunk.embedding = embedder.embed(chunk.text);
        // Comes back as h.metadata on vector_search hits, which main hands to hydrate as each
        // RawHit's metadata.
        json::Value meta{{"episode_id", ep.id.to_string()},
                         {"heading_path", chunk.heading_path},
                         {"offset", chunk.offset},
                         {"source", ep.source},
                         {"text", chunk.text}};
        ops.push_back(write_op::KvPut{keyspace::chunk_key(scope, chunk.id), chunk.serialize()});
        ops.push_back(write_op::VectorUpsert{"chunks", chunk.id.byte_string(), *chunk.embedding, std::move(meta)});
      }
    }
    // One transaction per batch. Any failure ends the run.
    must(lift(rt::block_on(q.storage()->atomic_write(scope, ops))), "write");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto a = bench::flags(argc, argv, 1,
                        {{"n", "100000"}, {"dim", "768"}, {"k", "30"}, {"queries", "200"}, {"per-episode", "10"},
                         {"reuse", "0"}});
  if (!a.contains("db")) {
    std::fprintf(stderr, "usage: %s --db FILE [--n N] [--dim D] [--k K] [--queries Q] [--reuse 1]\n", argv[0]);
    return 2;
  }
  const std::string path = a["db"];
  const std::size_t n = std::stoul(a["n"]), dim = std::stoul(a["dim"]), k = std::stoul(a["k"]),
                    nq = std::stoul(a["queries"]), per_episode = std::stoul(a["per-episode"]);
  // An existing file is reused only when --reuse is exactly "1". Any other value rebuilds the
  // database.
  const bool reuse = a["reuse"] == "1" && std::filesystem::exists(path);
  if (!reuse) {
    // Also removes the -wal and -shm side files, so nothing from an earlier database is left
    // beside the new one.
    std::filesystem::remove(path);
    std::filesystem::remove(path + "-wal");
    std::filesystem::remove(path + "-shm");
  }

  auto embedder = std::make_shared<HashEmbedder>(dim);
  // The same embedder instance fills the store and embeds queries in recall, so stored vectors and
  // query vectors match.
  const Quorvel q = must(rt::block_on(Quorvel::open_with_embedder("sqlite://" + path, embedder)), "open");
  const Scope scope = Scope::make("bench").value();

  // Stays 0 when the database is reused, since nothing is filled.
  double fill_ms = 0;
  if (!reuse) {
    const auto t0 = Clock::now();
    fill(q, *embedder, scope, n, per_episode);
    fill_ms = ms_since(t0);
  }

  const ScopedQuorvel view = q.scoped(scope);
  std::vector<std::string> queries;
  // Query seeds start at 1,000,000. While n is below about a million, they differ from the chunk
  // seeds 7…n+6, so no query repeats a chunk's text.
  for (std::size_t i = 0; i < nq; ++i) queries.push_back(text_of(1'000'000 + i, 8));
  // Builds a fresh plan for each call: a single Vector root asking for k hits from "chunks".
  auto plan = [&] { return view.dsl().with_root(std::make_unique<Vector>(Vector::make("chunks", k))); };

  // The first search decodes the stored vectors into memory.
  const auto t_load = Clock::now();
  auto warm = must(rt::block_on(plan().execute(Query::of(queries[0]))), "warm-up recall");
  const double load_ms = ms_since(t_load);
  // A full recall must return min(k, n) hits. For example, n = 20 with k = 30 expects 20.
  if (warm.size() != std::min(k, n)) {
    std::fprintf(stderr, "warm-up recall returned %zu hits\n", warm.size());
    return 1;
  }
  // Five more recalls whose results and times are discarded, so the timed loop starts warm.
  for (int i = 0; i < 5; ++i) must(rt::block_on(plan().execute(Query::of(queries[i % nq]))), "warm-up recall");

  std::vector<double> total, search, hydration, fusion;
  for (const auto& text : queries) {
    // Times the whole recall: query embedding, search and hydration.
    auto t0 = Clock::now();
    auto hits = must(rt::block_on(plan().execute(Query::of(text))), "recall");
    total.push_back(ms_since(t0));
    if (hits.size() != std::min(k, n)) {
      std::fprintf(stderr, "recall returned %zu hits\n", hits.size());
      return 1;
    }

    // Embedded outside the clock, so the search figure below excludes embedding.
    const Embedding qv = embedder->embed(text);
    t0 = Clock::now();
    // Calls storage directly, bypassing the plan, so only the search itself is timed.
    auto found = must(lift(rt::block_on(q.storage()->vector_search(scope, "chunks", qv, k, nullptr, std::nullopt,
                                                                     false))),
                      "vector search");
    search.push_back(ms_since(t0));

    std::vector<RawHit> raw;
    // Wraps each found hit as a vector-sourced RawHit, with its metadata and score, which is the
    // input hydrate takes.
    for (auto& h : found) raw.push_back(RawHit{h.id, h.metadata, h.score, false, false, SourceOp::Vector});
    t0 = Clock::now();
    auto hydrated = must(rt::block_on(hydrate::hydrate(q.storage(), scope, raw, std::nullopt, false)), "hydrate");
    hydration.push_back(ms_since(t0));

    // Builds 2k entries: the hits, then the same hits in reverse order relabelled as keyword.
    // Every id appears twice, at mirrored ranks.
    std::vector<RawHit> two = raw;
    for (auto it = raw.rbegin(); it != raw.rend(); ++it) {
      two.push_back(*it);
      two.back().source_op = SourceOp::Keyword;
    }
    t0 = Clock::now();
    auto fused = fuse::client_side_rrf_weighted(two, {}, 60);
    fusion.push_back(ms_since(t0));
    // Each piece must return as many hits as the search found. For fusion, that means the
    // duplicated ids collapse to one per id.
    if (hydrated.size() != found.size() || fused.size() != found.size()) {
      std::fprintf(stderr, "piece mismatch\n");
      return 1;
    }
  }

  const double med = percentile(total, 0.5);
  // Each piece's median divided by the median total. A 2 ms search against an 8 ms total gives
  // 0.25. Medians of separate series need not sum to 1.
  auto share = [&](const std::vector<double>& v) { return percentile(v, 0.5) / med; };
  std::printf(
      "{\"n\": %zu, \"dim\": %zu, \"k\": %zu, \"queries\": %zu, \"fill_ms\": %.0f, \"load_ms\": %.0f, "
      "\"median_ms\": %.3f, \"p99_ms\": %.3f, \"max_ms\": %.3f, "
      "\"vector_search_median_ms\": %.3f, \"hydration_median_ms\": %.3f, \"fusion_median_ms\": %.4f, "
      "\"vector_search_share\": %.3f, \"hydration_share\": %.3f, \"fusion_share\": %.4f}\n",
      n, dim, k, nq, fill_ms, load_ms, med, percentile(total, 0.99), *std::max_element(total.begin(), total.end()),
      percentile(search, 0.5), percentile(hydration, 0.5), percentile(fusion, 0.5), share(search), share(hydration),
      share(fusion));
  return 0;
}
