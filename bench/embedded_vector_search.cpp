// Measures the embedded store: vector search latency over a file store, and
// atomic-write throughput. Prints one JSON object; run by embedded_storage.py.
//
//   embedded_vector_search search --db F --n N --dim D --k K --queries Q
//       --vectors-out F --queries-out F --results-out F
//   embedded_vector_search write --db F --batches B --dim D
//   embedded_vector_search tail --db F --batches B --dim D --packs 0|1
//   embedded_vector_search fill --db F --n N --dim D [--vectors-out F]
//   embedded_vector_search open --db F --dim D --k K --queries Q
//   embedded_vector_search beside --db F --dim D --k K
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quorvel/storage_embedded/storage.hpp"
#include "flags.hpp"
#include "timing.hpp"

using namespace quorvel;
using bench::Clock, bench::ms_since;

namespace {

std::string id_of(std::uint32_t i) {
  std::string id(4, '\0');
  for (int b = 0; b < 4; ++b) id[b] = static_cast<char>((i >> (24 - 8 * b)) & 0xFF);
  return id;
}

std::uint32_t index_of(const std::string& id) {
  std::uint32_t i = 0;
  for (unsigned char c : id) i = (i << 8) | c;
  return i;
}

std::vector<float> random_unit(std::mt19937& rng, std::size_t dim) {
  std::normal_distribution<float> nd;
  std::vector<float> v(dim);
  double s = 0;
  for (auto& x : v) {
    x = nd(rng);
    s += double(x) * x;
  }
  const float inv = static_cast<float>(1.0 / std::sqrt(s));
  for (auto& x : v) x *= inv;
  return v;
}

std::shared_ptr<EmbeddedStorage> connect(const std::string& path) {
  std::remove(path.c_str());
  auto s = rt::block_on(EmbeddedStorage::connect("sqlite://" + path));
  if (!s) {
    std::fprintf(stderr, "connect: %s\n", s.error().message().c_str());
    std::exit(1);
  }
  return *s;
}

int run_search(std::map<std::string, std::string> a) {
  const std::size_t n = std::stoul(a["n"]), dim = std::stoul(a["dim"]), k = std::stoul(a["k"]),
                    nq = std::stoul(a["queries"]);
  auto store = connect(a["db"]);
  const Scope scope = Scope::make("bench").value();
  std::mt19937 rng(42);

  std::ofstream vout(a["vectors-out"], std::ios::binary);
  const auto t_fill = Clock::now();
  constexpr std::size_t kFillBatch = 500;
  for (std::size_t first = 0; first < n; first += kFillBatch) {
    std::vector<WriteOp> ops;
    for (std::size_t i = first; i < std::min(n, first + kFillBatch); ++i) {
      auto v = random_unit(rng, dim);
      vout.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
      ops.push_back(write_op::VectorUpsert{"chunks", id_of(static_cast<std::uint32_t>(i)), std::move(v),
                                           json::Value{{"i", i}, {"source", "bench"}}});
    }
    auto r = rt::block_on(store->atomic_write(scope, ops));
    if (!r) {
      std::fprintf(stderr, "write: %s\n", r.error().message().c_str());
      return 1;
    }
  }
  vout.close();
  const double fill_ms = ms_since(t_fill);

  std::vector<std::vector<float>> queries;
  std::ofstream qout(a["queries-out"], std::ios::binary);
  for (std::size_t i = 0; i < nq; ++i) {
    queries.push_back(random_unit(rng, dim));
    qout.write(reinterpret_cast<const char*>(queries.back().data()), static_cast<std::streamsize>(dim * sizeof(float)));
  }
  qout.close();

  // The first search decodes the index from the table.
  const auto t_load = Clock::now();
  auto warm = rt::block_on(store->vector_search(scope, "chunks", queries[0], k, nullptr, std::nullopt, false));
  const double load_ms = ms_since(t_load);
  if (!warm || warm->size() != std::min(k, n)) {
    std::fprintf(stderr, "warm-up search failed\n");
    return 1;
  }

  std::vector<double> lat;
  std::ofstream rout(a["results-out"]);
  for (const auto& q : queries) {
    const auto t0 = Clock::now();
    auto hits = rt::block_on(store->vector_search(scope, "chunks", q, k, nullptr, std::nullopt, false));
    lat.push_back(ms_since(t0));
    if (!hits) {
      std::fprintf(stderr, "search: %s\n", hits.error().message().c_str());
      return 1;
    }
    for (std::size_t i = 0; i < hits->size(); ++i) rout << (i ? " " : "") << index_of((*hits)[i].id);
    rout << "\n";
  }
  std::sort(lat.begin(), lat.end());
  const double median = lat.size() % 2 ? lat[lat.size() / 2] : (lat[lat.size() / 2 - 1] + lat[lat.size() / 2]) / 2;
  std::printf("{\"n\": %zu, \"dim\": %zu, \"k\": %zu, \"queries\": %zu, \"fill_ms\": %.1f, \"load_ms\": %.1f, "
              "\"median_ms\": %.4f, \"min_ms\": %.4f, \"max_ms\": %.4f}\n",
              n, dim, k, nq, fill_ms, load_ms, median, lat.front(), lat.back());
  return 0;
}

// Batches of 50: 25 record puts (chunk-sized JSON) and 25 vector upserts.
int run_write(std::map<std::string, std::string> a) {
  const std::size_t batches = std::stoul(a["batches"]), dim = std::stoul(a["dim"]);
  auto store = connect(a["db"]);
  const Scope scope = Scope::make("bench").value();
  std::mt19937 rng(7);
  std::vector<std::vector<WriteOp>> all(batches);
  const std::string text(600, 'x');
  for (std::size_t b = 0; b < batches; ++b)
    for (std::size_t j = 0; j < 25; ++j) {
      const auto i = static_cast<std::uint32_t>(b * 25 + j);
      std::string key = "quorvel:bench:chunk:" + std::to_string(1000000000 + i);
      all[b].push_back(write_op::KvPut{key, "{\"id\":\"" + key + "\",\"text\":\"" + text + "\"}"});
      all[b].push_back(write_op::VectorUpsert{"chunks", id_of(i), random_unit(rng, dim), json::Value{{"i", i}}});
    }
  const auto t0 = Clock::now();
  for (const auto& ops : all) {
    auto r = rt::block_on(store->atomic_write(scope, ops));
    if (!r) {
      std::fprintf(stderr, "write: %s\n", r.error().message().c_str());
      return 1;
    }
  }
  const double ms = ms_since(t0);
  const double rows = static_cast<double>(batches * 50);
  std::printf("{\"batches\": %zu, \"rows\": %.0f, \"dim\": %zu, \"ms\": %.1f, \"rows_per_s\": %.0f}\n", batches,
              rows, dim, ms, rows / (ms / 1000.0));
  return 0;
}

// The latency of each batch of 50 (25 record puts and 25 vector upserts) as
// the store grows from empty; --packs 0 writes as the build before packs.
int run_tail(std::map<std::string, std::string> a) {
  const std::size_t batches = std::stoul(a["batches"]), dim = std::stoul(a["dim"]);
  auto store = connect(a["db"]);
  embedded::set_packing(*store, a["packs"] != "0");
  const Scope scope = Scope::make("bench").value();
  std::mt19937 rng(11);
  const std::string text(600, 'x');
  std::vector<double> lat;
  for (std::size_t b = 0; b < batches; ++b) {
    std::vector<WriteOp> ops;
    for (std::size_t j = 0; j < 25; ++j) {
      const auto i = static_cast<std::uint32_t>(b * 25 + j);
      std::string key = "quorvel:bench:chunk:" + std::to_string(1000000000 + i);
      ops.push_back(write_op::KvPut{key, "{\"id\":\"" + key + "\",\"text\":\"" + text + "\"}"});
      ops.push_back(write_op::VectorUpsert{"chunks", id_of(i), random_unit(rng, dim), json::Value{{"i", i}}});
    }
    const auto t0 = Clock::now();
    auto r = rt::block_on(store->atomic_write(scope, ops));
    lat.push_back(ms_since(t0));
    if (!r) {
      std::fprintf(stderr, "write: %s\n", r.error().message().c_str());
      return 1;
    }
  }
  std::sort(lat.begin(), lat.end());
  auto at = [&](double q) { return lat[static_cast<std::size_t>(q * static_cast<double>(lat.size() - 1))]; };
  std::printf("{\"batches\": %zu, \"p50_ms\": %.3f, \"p99_ms\": %.3f, \"max_ms\": %.3f}\n", batches, at(0.5),
              at(0.99), lat.back());
  return 0;
}

// Chunk-like rows: a 768-dim vector and the metadata ingest stores with a
// chunk (its text of about 2 KB among it).
// Fields "tenth" (i % 10) and "hundredth" (i % 100) let a filter pass one
// row in 10 or in 100. With --vectors-out the floats are written there too.
// `shape`: "random" (independent directions), "clustered" (50 clusters of
// very unequal sizes, which the random queries are off), or "history" (n
// rows, each of n/2 ids written twice, so half the rows are closed
// versions). The vectors written out are the live ones, in id order.
int run_fill(std::map<std::string, std::string> a) {
  const std::size_t n = std::stoul(a["n"]), dim = std::stoul(a["dim"]);
  const std::string shape = a.contains("shape") ? a["shape"] : "random";
  if (shape != "random" && shape != "clustered" && shape != "history") {
    std::fprintf(stderr, "unknown shape %s\n", shape.c_str());
    return 1;
  }
  auto store = connect(a["db"]);
  const Scope scope = Scope::make("bench").value();
  std::mt19937 rng(42);
  std::vector<std::vector<float>> centres;
  for (int c = 0; shape == "clustered" && c < 50; ++c) centres.push_back(random_unit(rng, dim));
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  auto next_vector = [&] {
    auto v = random_unit(rng, dim);
    if (centres.empty()) return v;
    // Cluster c with a share falling as the cube: the first few hold most rows.
    const float u = unit(rng);
    const auto& centre = centres[std::min<std::size_t>(centres.size() - 1, std::size_t(centres.size() * u * u * u))];
    double s = 0;
    for (std::size_t j = 0; j < dim; ++j) s += double(v[j] = centre[j] + 0.25f * v[j]) * v[j];
    for (auto& x : v) x = static_cast<float>(x / std::sqrt(s));
    return v;
  };
  const std::size_t ids = shape == "history" ? std::max<std::size_t>(1, n / 2) : n;
  std::vector<std::vector<float>> live(ids);
  std::uniform_int_distribution<int> letter('a', 'z'), len(2, 9);
  constexpr std::size_t kFillBatch = 500;
  for (std::size_t first = 0; first < n; first += kFillBatch) {
    std::vector<WriteOp> ops;
    for (std::size_t row = first; row < std::min(n, first + kFillBatch); ++row) {
      const std::size_t i = row % ids;
      std::string text;
      while (text.size() < 2000) {
        if (!text.empty()) text += ' ';
        for (int c = len(rng); c > 0; --c) text += static_cast<char>(letter(rng));
      }
      json::Value meta{{"episode_id", "01JEXAMPLE0000000000000000"},
                       {"heading_path", json::Value::array({"Guide", "Section " + std::to_string(i % 50)})},
                       {"offset", i % 40},
                       {"hundredth", i % 100},
                       {"source", "docs/guide.md"},
                       {"tenth", i % 10},
                       {"text", text},
                       {"valid_time_ms", 1700000000000 + i}};
      live[i] = next_vector();
      ops.push_back(write_op::VectorUpsert{"chunks", id_of(static_cast<std::uint32_t>(i)), live[i], std::move(meta)});
    }
    auto r = rt::block_on(store->atomic_write(scope, ops));
    if (!r) {
      std::fprintf(stderr, "write: %s\n", r.error().message().c_str());
      return 1;
    }
  }
  if (a.contains("vectors-out")) {
    std::ofstream vout(a["vectors-out"], std::ios::binary);
    for (const auto& v : live)
      vout.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
  }
  std::printf("{\"n\": %zu, \"live\": %zu}\n", n, ids);
  return 0;
}

// Anonymous resident memory: what the process allocated, not file pages.
std::size_t rss_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stoull(line.substr(8)) * 1024;
  }
  return 0;
}

// Opens an existing file and times the first search (which loads the index)
// and the following ones; the memory the process gained over the first
// search is mostly the decoded copy.
int run_open(std::map<std::string, std::string> a) {
  const std::size_t dim = std::stoul(a["dim"]), k = std::stoul(a["k"]), nq = std::stoul(a["queries"]);
  const std::size_t rss_before_open = rss_bytes();
  const auto t_open = Clock::now();
  auto opened = rt::block_on(EmbeddedStorage::connect("sqlite://" + a["db"]));
  const double open_ms = ms_since(t_open);
  if (!opened) {
    std::fprintf(stderr, "connect: %s\n", opened.error().message().c_str());
    return 1;
  }
  auto store = *opened;
  const Scope scope = Scope::make("bench").value();
  std::mt19937 rng(7);
  std::vector<std::vector<float>> queries;
  for (std::size_t i = 0; i < nq + 1; ++i) queries.push_back(random_unit(rng, dim));
  const std::size_t rss0 = std::min(rss_before_open, rss_bytes());
  const auto t0 = Clock::now();
  auto first = rt::block_on(store->vector_search(scope, "chunks", queries[0], k, nullptr, std::nullopt, false));
  const double first_ms = ms_since(t0);
  const std::size_t rss1 = rss_bytes();
  if (!first || first->empty()) {
    std::fprintf(stderr, "first search failed\n");
    return 1;
  }
  // Unfiltered, then filters that pass one row in 10 and one in 100, each
  // as many rounds over the same queries (medians).
  const Filter tenth = Filter::eq("tenth", 0), hundredth = Filter::eq("hundredth", 0);
  const Filter window = Filter::valid_time(Hlc{1700000000000, 0, 0}, Hlc{1700000000000 + 1000, 0, 0});
  const Filter* filters[] = {nullptr, &tenth, &hundredth, &window};
  double medians[4] = {0, 0, 0, 0};
  double first_filtered_ms = 0;  // reads the filter's field from every row once
  // --queries 0: the open and first search alone (to profile them).
  for (int f = 0; f < 4 && nq > 0; ++f) {
    std::vector<double> lat;
    for (int round = 0; round < 3; ++round)
      for (std::size_t i = 1; i <= nq; ++i) {
        const auto t = Clock::now();
        auto hits = rt::block_on(store->vector_search(scope, "chunks", queries[i], k, filters[f], std::nullopt, false));
        lat.push_back(ms_since(t));
        if (!hits) return 1;
      }
    if (f == 1) first_filtered_ms = lat.front();
    medians[f] = bench::median(lat);
  }
  std::printf("{\"open_ms\": %.1f, \"first_ms\": %.1f, \"median_ms\": %.3f, \"tenth_ms\": %.3f, \"hundredth_ms\": %.3f, "
              "\"window_ms\": %.3f, \"first_filtered_ms\": %.1f, \"rss_growth_mb\": %.1f, \"hits\": %zu}\n",
              open_ms, first_ms, medians[0], medians[1], medians[2], medians[3], first_filtered_ms,
              (double(rss1) - double(rss0)) / 1e6,
              first->size());
  return 0;
}

// A one-key write of a fresh process, alone and then started 20 ms into the
// first search (which loads the index): how long each write takes.
int run_beside(std::map<std::string, std::string> a) {
  const std::size_t dim = std::stoul(a["dim"]), k = std::stoul(a["k"]);
  auto opened = rt::block_on(EmbeddedStorage::connect("sqlite://" + a["db"]));
  if (!opened) {
    std::fprintf(stderr, "connect: %s\n", opened.error().message().c_str());
    return 1;
  }
  auto store = *opened;
  const Scope scope = Scope::make("bench").value();
  auto write = [&](int i) {
    std::vector<WriteOp> ops{write_op::KvPut{"quorvel:bench:beside:" + std::to_string(i), "{}"}};
    const auto t = Clock::now();
    auto r = rt::block_on(store->atomic_write(scope, ops));
    if (!r) std::exit(1);
    return ms_since(t);
  };
  write(0);  // the first write prepares what later ones reuse
  const double alone = write(1);
  std::mt19937 rng(7);
  const auto q = random_unit(rng, dim);
  double search_ms = 0;
  std::thread first([&] {
    const auto t = Clock::now();
    auto hits = rt::block_on(store->vector_search(scope, "chunks", q, k, nullptr, std::nullopt, false));
    search_ms = ms_since(t);
    if (!hits || hits->empty()) std::exit(1);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const double beside = write(2);
  first.join();
  std::printf("{\"write_alone_ms\": %.2f, \"write_beside_ms\": %.2f, \"first_search_ms\": %.1f}\n", alone, beside,
              search_ms);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s search|write --key value ...\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "search") return run_search(bench::flags(argc, argv, 2));
  if (mode == "write") return run_write(bench::flags(argc, argv, 2));
  if (mode == "tail") return run_tail(bench::flags(argc, argv, 2));
  if (mode == "fill") return run_fill(bench::flags(argc, argv, 2));
  if (mode == "open") return run_open(bench::flags(argc, argv, 2));
  if (mode == "beside") return run_beside(bench::flags(argc, argv, 2));
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
