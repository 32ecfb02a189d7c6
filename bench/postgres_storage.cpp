// Timings of a storage backend chosen by URL, one JSON line per run:
//   write  --url U [--admin A] --batches N      rows/s, batches of 50
//   ingest --url U [--admin A] --episodes N     episodes/s of 2 KB each
//   search --url U [--admin A] --n N --queries Q --k K --vectors-out F
//          --queries-out F --results-out F      median and p99 latency,
//          without and with a filter (one group of ten)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <random>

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

void search_bench(std::map<std::string, std::string>& a) {
  auto store = open_store(a["url"], a["admin"]);
  const int n = std::stoi(a["n"]), queries = std::stoi(a["queries"]);
  const std::size_t k = std::stoul(a["k"]);
  const Scope scope = Scope::make("bench").value();
  std::mt19937 rng(42);
  std::ofstream vectors(a["vectors-out"], std::ios::binary);
  for (int start = 0; start < n; start += 500) {
    std::vector<WriteOp> ops;
    for (int i = start; i < std::min(n, start + 500); ++i) {
      auto v = random_vector(rng);
      vectors.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * 4));
      ops.push_back(write_op::VectorUpsert{"chunks", std::to_string(i), std::move(v), json::Value{{"g", i % 10}}});
    }
    if (auto r = rt::block_on(store->atomic_write(scope, ops)); !r) throw std::runtime_error(r.error().message());
  }
  vectors.close();
  std::ofstream qs(a["queries-out"], std::ios::binary), results(a["results-out"]);
  const Filter filter = Filter::eq("g", 3);
  json::Value out;
  for (const bool filtered : {false, true}) {
    std::vector<double> lat;
    std::mt19937 qrng(7);
    for (int i = 0; i < queries; ++i) {
      auto q = random_vector(qrng);
      if (!filtered) qs.write(reinterpret_cast<const char*>(q.data()), static_cast<std::streamsize>(q.size() * 4));
      const auto t0 = Clock::now();
      auto hits = rt::block_on(store->vector_search(scope, "chunks", q, k, filtered ? &filter : nullptr,
                                                    std::nullopt, false));
      lat.push_back(seconds_since(t0) * 1000);
      if (!hits) throw std::runtime_error(hits.error().message());
      for (const auto& h : *hits) results << h.id << ' ';
      results << '\n';
    }
    std::sort(lat.begin(), lat.end());
    out[filtered ? "filtered" : "plain"] = {{"median_ms", lat[lat.size() / 2]},
                                            {"p99_ms", lat[std::min(lat.size() - 1, lat.size() * 99 / 100)]}};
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
