// Timings of a storage backend chosen by URL, one JSON line per run:
//   write  --url U [--admin A] --batches N      rows/s, batches of 50
//   ingest --url U [--admin A] --episodes N     episodes/s of 2 KB each
//   migrate --admin A [--first N]              seconds to apply the scripts
//   cases --url U --admin A --k K --cases F --results-out F
//         [--writes N --write-scopes S,S]      median and p99 search latency
//          per case (a scope, a filter, queries), then write rows/s per scope
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>

#include "quorvel/core/keyspace.hpp"
#include "quorvel/core/primitives.hpp"
#include "quorvel/engine/handle.hpp"
#include "quorvel/storage_embedded/storage.hpp"
#include "quorvel/storage_postgres/storage.hpp"
#include "flags.hpp"

using namespace quorvel;
using Clock = std::chrono::steady_clock;

namespace {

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

std::vector<std::vector<float>> read_vectors(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::vector<float>> out;
  std::vector<float> v(768);
  while (in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * 4))) out.push_back(v);
  return out;
}

// Applies the first `first` schema scripts through the administrator URL
// (all of them when absent), so data can be loaded before the graph index
// is built; prints the seconds it took.
void migrate_bench(std::map<std::string, std::string>& a) {
  auto all = postgres::migrations();
  postgres::MigrateOptions options{a["first"].empty() ? all : all.first(std::stoul(a["first"]))};
  const auto t0 = Clock::now();
  if (auto r = rt::block_on(PgClient::migrate(a["admin"], options)); !r) throw std::runtime_error(r.error().message());
  std::cout << json::Value{{"seconds", seconds_since(t0)}}.dump() << "\n";
}

// Times k-nearest searches through the store, one case after another. Each
// line of --cases is "<case> <scope> <field or -> <integer value> <queries
// file>" (the queries as 768 float32 each). First one search per scope,
// then "ready" on stdout and a wait for a line on stdin, so that the driver
// can let the server finish what those searches started (index builds of
// this process) before the clock runs. The hits of each search go to
// --results-out as "<case> <id> <id> ..."; the JSON line holds, per case,
// the median and p99 latency and how many queries came back out of order.
// Then --writes batches of 50 vector upserts go into each of --write-scopes
// (comma-separated), timed.
void cases_bench(std::map<std::string, std::string>& a) {
  auto store = open_store(a["url"], a["admin"]);
  const std::size_t k = std::stoul(a["k"]);
  struct Case {
    std::string name, scope, field;
    int value;
    std::vector<std::vector<float>> queries;
  };
  std::vector<Case> cases;
  std::ifstream in(a["cases"]);
  for (std::string name, scope, field, file; in >> name >> scope >> field;) {
    int value;
    in >> value >> file;
    cases.push_back(Case{name, scope, field, value, read_vectors(file)});
  }
  std::map<std::string, bool> warmed;
  for (const auto& c : cases)
    if (!warmed[c.scope])
      if (auto r = rt::block_on(store->vector_search(Scope::make(c.scope).value(), "chunks", c.queries[0], k, nullptr,
                                                     std::nullopt, false));
          !r)
        throw std::runtime_error(r.error().message());
  std::cout << "ready" << std::endl;
  std::string line;
  std::getline(std::cin, line);
  std::ofstream results(a["results-out"]);
  json::Value out = json::Value::object();
  for (const auto& c : cases) {
    const Scope scope = Scope::make(c.scope).value();
    const Filter filter = Filter::eq(c.field, c.value);
    std::vector<double> lat;
    std::size_t unordered = 0;
    for (const auto& q : c.queries) {
      const auto s0 = Clock::now();
      auto hits = rt::block_on(
          store->vector_search(scope, "chunks", q, k, c.field == "-" ? nullptr : &filter, std::nullopt, false));
      lat.push_back(seconds_since(s0) * 1000);
      if (!hits) throw std::runtime_error(hits.error().message());
      unordered += !std::is_sorted(hits->begin(), hits->end(), [](auto& x, auto& y) { return x.score > y.score; });
      results << c.name;
      for (const auto& h : *hits) results << ' ' << h.id;
      results << '\n';
    }
    std::sort(lat.begin(), lat.end());
    out[c.name] = {{"median_ms", lat[lat.size() / 2]},
                   {"p99_ms", lat[std::min(lat.size() - 1, lat.size() * 99 / 100)]},
                   {"unordered", unordered}};
  }
  std::mt19937 rng(3);
  const int writes = a["writes"].empty() ? 0 : std::stoi(a["writes"]);
  std::stringstream scopes(a["write-scopes"]);
  for (std::string name; std::getline(scopes, name, ',');) {
    if (!writes) break;
    const Scope scope = Scope::make(name).value();
    std::vector<std::vector<WriteOp>> batches;
    for (int b = 0; b < writes; ++b) {
      std::vector<WriteOp> ops;
      for (int i = 0; i < 50; ++i)
        ops.push_back(write_op::VectorUpsert{"chunks", name + "-w" + std::to_string(b) + "-" + std::to_string(i),
                                            random_vector(rng), json::Value{{"g", i % 10}}});
      batches.push_back(std::move(ops));
    }
    const auto t0 = Clock::now();
    for (const auto& ops : batches)
      if (auto r = rt::block_on(store->atomic_write(scope, ops)); !r) throw std::runtime_error(r.error().message());
    out["writes " + name] = writes * 50 / seconds_since(t0);
  }
  std::cout << out.dump() << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  auto a = bench::flags(argc, argv, 2);
  const std::string mode = argv[1];
  try {
    if (mode == "write") write_bench(a);
    else if (mode == "ingest") ingest_bench(a);
    else if (mode == "migrate") migrate_bench(a);
    else if (mode == "cases") cases_bench(a);
    else return 2;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
