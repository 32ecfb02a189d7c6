// A small tenant's graph work on a server that may hold other tenants'
// graphs, and a large tenant's own edge writes, one JSON line per run:
//   --url U --admin A [--rounds 15] [--scope small] [--big N]
// Each round writes a batch of 10 new nodes and 9 edges joining them (labels
// Entity and RELATED, which the other tenants use too) and runs the scope's
// traversal; then, after one more batch (a write makes AGE reload its
// variable-length cache), 8 variable-length traversals (*1..3) at once on
// the store's pool, then 3 more one at a time. Prints the medians in ms and
// the private memory (RssAnon) of the working role's server sessions
// afterwards, the largest and their sum, in MB. With --big N, the tenant
// "big" (vertices 1..N of the driver's fill) then writes batches of 10 and
// of 100 edges between its own vertices, each a quarter from a hub, a
// quarter already there, the rest new, and their medians are printed too.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <iostream>
#include <random>

#include "quorvel/core/primitives.hpp"
#include "quorvel/storage_postgres/storage.hpp"
#include "../quorvel-storage-postgres/src/pool.hpp"
#include "flags.hpp"
#include "task_result.hpp"
#include "timing.hpp"

using namespace quorvel;
using bench::get;
using bench::Clock, bench::median, bench::ms_since;

namespace {

std::vector<WriteOp> batch(int round) {
  std::vector<WriteOp> ops;
  auto id = [&](int i) { return "r" + std::to_string(round) + "n" + std::to_string(i); };
  for (int i = 0; i < 10; ++i)
    ops.push_back(write_op::GraphNodeUpsert{"quorvel_graph", id(i), "Entity", json::Value{{"name", id(i)}}});
  for (int i = 0; i + 1 < 10; ++i)
    ops.push_back(write_op::GraphEdgeUpsert{"quorvel_graph", id(i), id(i + 1), "RELATED", json::Value{{"w", i}}});
  return ops;
}

// The id the driver's fill gives big's vertex i: 16 bytes, big-endian.
std::string big_id(std::int64_t i) {
  std::string out(16, '\0');
  for (int b = 15; b >= 8; --b, i >>= 8) out[b] = static_cast<char>(i & 0xff);
  return out;
}

// `n` edges of big's between its vertices 1..size: a quarter from one of its
// hubs (vertices 1..6), a quarter along its chain (there already), the rest
// between vertices drawn at random.
std::vector<WriteOp> big_batch(std::mt19937_64& rng, std::int64_t size, int n) {
  std::uniform_int_distribution<std::int64_t> any(7, size - 1), hub(1, 6);
  std::vector<WriteOp> ops;
  for (int i = 0; i < n; ++i) {
    std::int64_t from = any(rng), to = any(rng);
    if (i % 4 == 0) from = hub(rng);
    if (i % 4 == 1) to = from + 1;
    ops.push_back(write_op::GraphEdgeUpsert{"quorvel_graph", big_id(from), big_id(to), "RELATED", json::Value{{"w", i}}});
  }
  return ops;
}

// Private memory of a server process, in MB; 0 when it cannot be read.
double rss_anon_mb(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("RssAnon:")) return std::stod(line.substr(8)) / 1024;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto a = bench::flags(argc, argv, 1, {{"rounds", "15"}, {"scope", "small"}, {"big", "0"}});
  const int rounds = std::stoi(a["rounds"]);
  const Scope scope = Scope::make(a["scope"]).value();
  auto store = get(PostgresStorage::connect_with_admin(a["url"], a["admin"]));
  const GraphQuery scoped{"quorvel_graph",
                          "MATCH (a {scope: $scope})-[r {scope: $scope}]->(b {scope: $scope}) RETURN count(r) AS n", {}};
  const GraphQuery vle{"quorvel_graph",
                       "MATCH (a {scope: $scope, name: 'r0n0'})-[:RELATED*1..3 {scope: $scope}]->(b {scope: $scope}) "
                       "RETURN count(b) AS n",
                       {}};
  std::vector<double> writes, reads, vles;
  for (int r = 0; r < rounds + 1; ++r) {
    auto t = Clock::now();
    get(store->atomic_write(scope, batch(r)));
    const double w = ms_since(t);
    t = Clock::now();
    auto rows = get(store->graph_traverse(scope, scoped, std::nullopt));
    const double q = ms_since(t);
    if (rows.rows.at(0).at(0) != json::Value(9 * (r + 1))) throw std::runtime_error("wrong edge count");
    if (r == 0) continue;  // the first round makes the labels and warms the pool
    writes.push_back(w);
    reads.push_back(q);
  }
  get(store->atomic_write(scope, batch(rounds + 1)));
  std::vector<std::future<double>> calls;
  for (int i = 0; i < 8; ++i)
    calls.push_back(std::async(std::launch::async, [&] {
      const auto t = Clock::now();
      auto rows = get(store->graph_traverse(scope, vle, std::nullopt));
      if (rows.rows.at(0).at(0) != json::Value(3)) throw std::runtime_error("wrong path count");
      return ms_since(t);
    }));
  for (auto& c : calls) vles.push_back(c.get());
  // Again, one at a time, with no write between: AGE's cache would serve
  // these if a session kept it.
  std::vector<double> again;
  for (int i = 0; i < 3; ++i) {
    const auto t = Clock::now();
    get(store->graph_traverse(scope, vle, std::nullopt));
    again.push_back(ms_since(t));
  }
  // The working role's sessions, as the administrator sees them.
  auto admin = postgres::Conn::open(a["admin"]);
  if (!admin) throw std::runtime_error(admin.error().message);
  auto pids = (*admin)->query(
      "SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND usename <> current_user AND "
      "backend_type = 'client backend'");
  if (!pids) throw std::runtime_error(pids.error().message);
  double largest = 0, sum = 0;
  for (int i = 0; i < pids->size(); ++i) {
    const double mb = rss_anon_mb(*pids->int64(i, 0));
    largest = std::max(largest, mb);
    sum += mb;
  }
  json::Value out{{"batch_ms", median(writes)},      {"traverse_ms", median(reads)},
                  {"vle_ms", median(vles)},          {"vle_again_ms", median(again)},
                  {"sessions", pids->size()},        {"rss_anon_max_mb", largest},
                  {"rss_anon_sum_mb", sum}};
  if (const std::int64_t size = std::stoll(a["big"]); size > 0) {
    const Scope big = Scope::make("big").value();
    std::mt19937_64 rng(size);
    for (int n : {10, 100}) {
      std::vector<double> took;
      for (int r = 0; r < rounds; ++r) {
        auto ops = big_batch(rng, size, n);
        const auto t = Clock::now();
        get(store->atomic_write(big, ops));
        took.push_back(ms_since(t));
      }
      out["edges" + std::to_string(n) + "_ms"] = median(took);
    }
    // Big's own *1..3 from a vertex of its chain and from a hub.
    for (const char* from : {"n500", "n1"}) {
      const GraphQuery own{"quorvel_graph",
                           std::string("MATCH (a {scope: $scope, name: '") + from +
                               "'})-[:RELATED*1..3 {scope: $scope}]->(b {scope: $scope}) RETURN count(b) AS n",
                           {}};
      std::vector<double> took;
      for (int r = 0; r < 5; ++r) {
        const auto t = Clock::now();
        get(store->graph_traverse(big, own, std::nullopt));
        took.push_back(ms_since(t));
      }
      out[std::string("big_vle_") + from + "_ms"] = median(took);
    }
  }
  std::cout << out.dump() << std::endl;
  return 0;
}
