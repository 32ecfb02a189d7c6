// Timings of a storage backend chosen by URL, one JSON line per run:
//   write  --url U [--admin A] --batches N      rows/s, batches of 50
//   ingest --url U [--admin A] --episodes N     episodes/s of 2 KB each
//   search --url U --admin A --n N --others O --queries Q --k K
//          --threads T --vectors-out F --small-vectors-out F
//          --queries-out F --results-out F      load and index build time,
//          then median and p99 search latency in a large and a small scope,
//          without and with a filter (one group of ten)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <tuple>

#include "quorvel/core/keyspace.hpp"
#include "quorvel/core/primitives.hpp"
#include "quorvel/engine/handle.hpp"
#include "quorvel/storage_embedded/storage.hpp"
#include "quorvel/storage_postgres/storage.hpp"

using namespace quorvel;
using Clock = std::chrono::steady_clock;

namespace {

std::map<std::string, std::string> args(int argc, char** argv) {
  std::map<std::string, std::string> out;
  for (int i = 2; i + 1 < argc; i += 2) out[std::string(argv[i]).substr(2)] = argv[i + 1];
  return out;
}

SharedStorage open_store(const std::string& url, const std::string& admin) {
  if (url.starts_with("postgres")) {
    auto s = rt::block_on(PostgresStorage::connect_with_admin(
        url, admin.empty() ? std::nullopt : std::optional<std::string>(admin)));
    if (!s) throw std::runtime_error(s.error().message());
    return *s;
  }
  auto s = rt::block_on(EmbeddedStorage::connect(url));
  if (!s) throw std::runtime_error(s.error().message());
  return *s;
}

std::vector<float> random_vector(std::mt19937& rng) {
  std::normal_distribution<float> n(0, 1);
  std::vector<float> v(768);
  for (auto& x : v) x = n(rng);
  return v;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void write_bench(std::map<std::string, std::string>& a) {
  auto store = open_store(a["url"], a["admin"]);
  const int batches = std::stoi(a["batches"]);
  const Scope scope = Scope::make("bench").value();
  std::mt19937 rng(1);
  std::vector<std::vector<WriteOp>> all;
  for (int b = 0; b < batches; ++b) {
    std::vector<WriteOp> ops;
    for (int i = 0; i < 25; ++i) {
      const Ulid id = Ulid::generate();
      ops.push_back(write_op::KvPut{keyspace::chunk_key(scope, id), std::string(400, 'x')});
      ops.push_back(write_op::VectorUpsert{"chunks", id.byte_string(), random_vector(rng),
                                          json::Value{{"text", "some words here"}, {"source", "doc:1"}}});
    }
    all.push_back(std::move(ops));
  }
  const auto t0 = Clock::now();
  for (const auto& ops : all)
    if (auto r = rt::block_on(store->atomic_write(scope, ops)); !r) throw std::runtime_error(r.error().message());
  std::cout << json::Value{{"rows_per_s", batches * 50 / seconds_since(t0)}}.dump() << "\n";
}

class CheapEmbedder final : public Embedder {
 public:
  std::size_t dim() const override { return 768; }
  rt::Task<Result<std::vector<Embedding>>> embed_batch(std::span<const std::string_view> texts) override {
    std::vector<Embedding> out;
    for (std::string_view t : texts) {
      Embedding v(768, 0.0f);
      for (std::size_t i = 0; i < t.size(); ++i) v[(i * 31 + static_cast<unsigned char>(t[i])) % 768] += 1.0f;
      out.push_back(std::move(v));
    }
    co_return out;
  }
};

void ingest_bench(std::map<std::string, std::string>& a) {
  if (!a["admin"].empty()) ::setenv("QUORVEL_ADMIN_URL", a["admin"].c_str(), 1);
  auto q = rt::block_on(Quorvel::open_with_embedder(a["url"], std::make_shared<CheapEmbedder>()));
  if (!q) throw std::runtime_error(q.error().message());
  const int n = std::stoi(a["episodes"]);
  const Scope scope = Scope::make("bench").value();
  std::string body = "# Report\n\n";
  for (int i = 0; body.size() < 2048; ++i)
    body += "Paragraph " + std::to_string(i) + " tells of the harbour, the ships and the weather that week.\n\n";
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto r = rt::block_on(q->ingest(Episode::make(scope, "doc:" + std::to_string(i), body, *q->clock())));
    if (!r) throw std::runtime_error(r.error().message());
  }
  std::cout << json::Value{{"episodes_per_s", n / seconds_since(t0)}}.dump() << "\n";
}

// Clustered vectors in two levels, as embeddings of texts on topics and
// subtopics: a point is a subtopic's centre plus noise, a subtopic its
// topic's centre plus a smaller offset. Nearest neighbours are then the
// point's subtopic, then its topic, and a filter that keeps one row in ten
// still finds its k within the topic (with one level of small clusters, the
// filtered k would reach rows of other clusters, all about equally far).
struct Clusters {
  std::vector<std::vector<float>> centres;  // the subtopics
  Clusters(std::size_t topics, std::mt19937& rng) {
    std::normal_distribution<float> offset(0, 0.7f);
    for (std::size_t t = 0; t < topics; ++t) {
      const auto topic = random_vector(rng);
      for (int s = 0; s < 10; ++s) {
        auto c = topic;
        for (auto& x : c) x += offset(rng);
        centres.push_back(std::move(c));
      }
    }
  }
  std::vector<float> point(std::mt19937& rng) const {
    std::uniform_int_distribution<std::size_t> pick(0, centres.size() - 1);
    std::normal_distribution<float> noise(0, 0.6f);
    auto v = centres[pick(rng)];
    for (auto& x : v) x += noise(rng);
    return v;
  }
};

// Writes `count` rows "<prefix><i>" into the scope, batches of 500 on
// `threads` writers; each row's vector goes to `out` (when open) in id order.
void load(const SharedStorage& store, const Scope& scope, const std::string& prefix, int count, const Clusters& clusters,
          std::uint32_t seed, std::ofstream* out, int threads) {
  std::mt19937 rng(seed);
  std::vector<std::vector<float>> vs;
  vs.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) vs.push_back(clusters.point(rng));
  if (out)
    for (const auto& v : vs) out->write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * 4));
  std::atomic<int> next{0};
  std::vector<std::thread> writers;
  std::string failure;
  std::mutex mu;
  for (int t = 0; t < threads; ++t)
    writers.emplace_back([&] {
      for (int start; (start = next.fetch_add(500)) < count;) {
        std::vector<WriteOp> ops;
        for (int i = start; i < std::min(count, start + 500); ++i)
          ops.push_back(write_op::VectorUpsert{"chunks", prefix + std::to_string(i), vs[static_cast<std::size_t>(i)],
                                              json::Value{{"g", i % 10}}});
        if (auto r = rt::block_on(store->atomic_write(scope, ops)); !r) {
          std::lock_guard lock(mu);
          failure = r.error().message();
          return;
        }
      }
    });
  for (auto& w : writers) w.join();
  if (!failure.empty()) throw std::runtime_error(failure);
}

// Loads a large scope of n rows and a small one of 1,000 among `others`
// scopes of 1,000, all under the eight first schema scripts; then opens
// with every script, which builds the graph index on the filled table while
// a writer keeps writing; then times k-nearest searches in the large and
// the small scope, without and with a filter (one group of ten). Vectors of
// the two searched scopes and the queries go to files, the hits of each
// search to --results-out as "<case> <id> <id> ...".
void search_bench(std::map<std::string, std::string>& a) {
  const int n = std::stoi(a["n"]), queries = std::stoi(a["queries"]), others = std::stoi(a["others"]);
  const int threads = std::stoi(a["threads"]);
  const std::size_t k = std::stoul(a["k"]);
  postgres::MigrateOptions eight{postgres::migrations().first(8)};
  if (auto r = rt::block_on(PgClient::migrate(a["admin"], eight)); !r) throw std::runtime_error(r.error().message());
  auto opened = rt::block_on(PostgresStorage::connect_no_migrate(a["url"]));
  if (!opened) throw std::runtime_error(opened.error().message());
  const SharedStorage store = *opened;
  std::mt19937 rng(42);
  // Topics of about a thousand rows of the large scope.
  const Clusters clusters(static_cast<std::size_t>(std::max(10, n / 1000)), rng);
  const Scope big = Scope::make("big").value(), small = Scope::make("small").value();
  auto t0 = Clock::now();
  {
    std::ofstream vectors(a["vectors-out"], std::ios::binary);
    load(store, big, "b", n, clusters, 1, &vectors, threads);
  }
  {
    std::ofstream vectors(a["small-vectors-out"], std::ios::binary);
    load(store, small, "s", 1000, clusters, 2, &vectors, 1);
  }
  for (int i = 0; i < others; ++i)
    load(store, Scope::make("other-" + std::to_string(i)).value(), "o" + std::to_string(i) + "-", 1000, clusters,
         static_cast<std::uint32_t>(100 + i), nullptr, threads);
  const double load_s = seconds_since(t0);

  // The index arrives on the filled table; a writer goes on meanwhile.
  std::atomic<bool> migrating{true};
  std::vector<double> write_ms;
  std::string write_failure;
  std::thread writer([&] {
    std::mt19937 wrng(9);
    const Scope scope = Scope::make("writer").value();
    for (int i = 0; migrating; ++i) {
      const std::vector<WriteOp> ops{
          write_op::VectorUpsert{"chunks", "w" + std::to_string(i), clusters.point(wrng), json::Value{{"g", 0}}}};
      const auto w0 = Clock::now();
      auto r = rt::block_on(store->atomic_write(scope, ops));
      if (!r) {
        write_failure = r.error().message();
        return;
      }
      write_ms.push_back(seconds_since(w0) * 1000);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  t0 = Clock::now();
  auto migrated = rt::block_on(PgClient::migrate(a["admin"]));
  const double index_s = seconds_since(t0);
  migrating = false;
  writer.join();
  if (!migrated) throw std::runtime_error(migrated.error().message());
  if (!write_failure.empty()) throw std::runtime_error("a write during the index build: " + write_failure);
  std::sort(write_ms.begin(), write_ms.end());

  std::ofstream qs(a["queries-out"], std::ios::binary), results(a["results-out"]);
  std::vector<std::vector<float>> qv;
  std::mt19937 qrng(7);
  for (int i = 0; i < queries; ++i) {
    qv.push_back(clusters.point(qrng));
    qs.write(reinterpret_cast<const char*>(qv.back().data()), static_cast<std::streamsize>(qv.back().size() * 4));
  }
  const Filter filter = Filter::eq("g", 3);
  json::Value out{{"load_s", load_s},
                  {"index_s", index_s},
                  {"writes_during_index", write_ms.size()},
                  {"write_max_ms", write_ms.empty() ? 0.0 : write_ms.back()}};
  for (const auto& [name, scope, filtered] :
       {std::tuple{"big", big, false}, std::tuple{"big-filtered", big, true}, std::tuple{"small", small, false},
        std::tuple{"small-filtered", small, true}}) {
    std::vector<double> lat;
    for (const auto& q : qv) {
      const auto s0 = Clock::now();
      auto hits = rt::block_on(store->vector_search(scope, "chunks", q, k, filtered ? &filter : nullptr, std::nullopt,
                                                    false));
      lat.push_back(seconds_since(s0) * 1000);
      if (!hits) throw std::runtime_error(hits.error().message());
      results << name;
      for (const auto& h : *hits) results << ' ' << h.id;
      results << '\n';
    }
    std::sort(lat.begin(), lat.end());
    out[name] = {{"median_ms", lat[lat.size() / 2]}, {"p99_ms", lat[std::min(lat.size() - 1, lat.size() * 99 / 100)]}};
  }
  std::cout << out.dump() << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  auto a = args(argc, argv);
  const std::string mode = argv[1];
  try {
    if (mode == "write") write_bench(a);
    else if (mode == "ingest") ingest_bench(a);
    else if (mode == "search") search_bench(a);
    else return 2;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
