// Concurrent writers on one PostgreSQL database, one JSON line per run:
//   --url U --admin A --writers N --batches B [--keys K]
// N backend objects (each its own pool and clock, as N processes would
// have) write B batches each at once, batches of K disjoint keys (50 by
// default: half record puts, half 768-dim vector upserts) in one scope;
// prints the aggregate rows/s, and
// whether the positions were unique, increasing within each writer, and
// seen by a read as of each writer's last one.
#include <algorithm>
#include <barrier>
#include <chrono>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "quorvel/core/keyspace.hpp"
#include "quorvel/core/primitives.hpp"
#include "quorvel/storage_postgres/storage.hpp"
#include "flags.hpp"

using namespace quorvel;
using Clock = std::chrono::steady_clock;

namespace {

template <class T>
T get(rt::Task<StorageResult<T>> task) {
  auto r = rt::block_on(std::move(task));
  if (!r) throw std::runtime_error(r.error().message());
  return std::move(*r);
}

std::vector<WriteOp> batch(const Scope& scope, std::mt19937& rng, int keys) {
  std::normal_distribution<float> n(0, 1);
  std::vector<WriteOp> ops;
  for (int i = 0; i < keys; i += 2) {
    const Ulid id = Ulid::generate();
    ops.push_back(write_op::KvPut{keyspace::chunk_key(scope, id), std::string(400, 'x')});
    if (i + 1 == keys) break;
    std::vector<float> v(768);
    for (auto& x : v) x = n(rng);
    ops.push_back(write_op::VectorUpsert{"chunks", id.byte_string(), std::move(v),
                                         json::Value{{"text", "some words here"}, {"source", "doc:1"}}});
  }
  return ops;
}

}  // namespace

int main(int argc, char** argv) {
  auto a = bench::flags(argc, argv, 1, {{"keys", "50"}});
  const int writers = std::stoi(a["writers"]), batches = std::stoi(a["batches"]), keys = std::stoi(a["keys"]);
  const Scope scope = Scope::make("bench").value();
  get(PostgresStorage::connect_with_admin(a["url"], a["admin"]));  // migrates and grants
  std::vector<std::shared_ptr<PostgresStorage>> stores;
  std::vector<std::vector<std::vector<WriteOp>>> work(writers);
  for (int w = 0; w < writers; ++w) {
    stores.push_back(get(PostgresStorage::connect_no_migrate(a["url"])));
    std::mt19937 rng(w + 1);
    for (int b = 0; b < batches; ++b) work[w].push_back(batch(scope, rng, keys));
  }
  std::vector<std::vector<Lsn>> positions(writers);
  std::barrier start(writers + 1);
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w)
    threads.emplace_back([&, w] {
      start.arrive_and_wait();
      for (const auto& ops : work[w]) positions[w].push_back(get(stores[w]->atomic_write(scope, ops)));
    });
  start.arrive_and_wait();
  const auto t0 = Clock::now();
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();

  bool unique = true, increasing = true, seen = true;
  std::set<std::pair<std::uint64_t, std::uint32_t>> all;
  for (int w = 0; w < writers; ++w) {
    for (std::size_t i = 0; i < positions[w].size(); ++i) {
      const Lsn l = positions[w][i];
      unique = all.insert({l.wall_ms, l.counter}).second && unique;
      if (i > 0) {
        const Lsn p = positions[w][i - 1];
        increasing = increasing && std::pair(p.wall_ms, p.counter) < std::pair(l.wall_ms, l.counter);
      }
    }
    const Lsn last = positions[w].back();
    const auto& put = std::get<write_op::KvPut>(work[w].back().front());
    seen = seen && get(stores[w]->read_as_of(scope, put.key, Hlc{last.wall_ms, last.counter, 0})).has_value();
  }
  std::cout << json::Value{{"rows_per_s", writers * batches * keys / seconds},
                           {"unique", unique},
                           {"increasing", increasing},
                           {"seen", seen}}
                   .dump()
            << "\n";
  return 0;
}
