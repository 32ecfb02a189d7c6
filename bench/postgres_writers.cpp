// Concurrent writers on one PostgreSQL database, one JSON line per run:
//   --url U --admin A --writers N --batches B [--keys K]
//   --url U --admin A --tenants 10000,100000 [--samples S]
// N backend objects (each its own pool and clock, as N processes would
// have) write B batches each at once, batches of K disjoint keys (50 by
// default: half record puts, half 768-dim vector upserts) in one scope;
// prints the aggregate rows/s, and
// whether the positions were unique, increasing within each writer, and
// seen by a read as of each writer's last one.
// With --tenants: tenant B's write latency (S batches of 1 key, then S of
// 100 keys, record puts of disjoint keys) alone, and beside tenant A
// writing batches of each given length one after another, with B's
// percentiles per case.
//   --url U --admin A --shared 7,40 [--samples S] [--long 30000]
// One store serving two tenants: tenant B's 1-key reads and writes alone,
// and while tenant A runs a batch of L puts with N small writes of A
// behind it (each waiting for it once committed); B's percentiles, and how
// many of A's writes failed.
//   --url U --admin A --lag S [--long 2000]
// How late a wait for an earlier writer ends: S times, a batch of L puts of
// one tenant runs (one backend object) and a 1-key write of the same tenant
// (another) takes its position meanwhile and waits for it; the time from the
// batch's return to the 1-key write's return, p50, p90, p99.
//   --url U --admin A --writers N --batches B --keys K --overlap M
// As the first form, but each batch is K record puts of keys drawn from M
// keys that every writer shares, so writers meet on keys. With --one 1 all
// N writers share one backend object (one engine, its pool's share of a
// scope), as one process's concurrent calls do.
#include <algorithm>
#include <future>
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
#include "task_result.hpp"
#include "timing.hpp"

using namespace quorvel;
using quorvel::bench::get;
using bench::Clock, bench::ms_since;

namespace {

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

std::vector<WriteOp> puts(const std::string& tag, int keys) {
  std::vector<WriteOp> ops;
  for (int i = 0; i < keys; ++i) ops.push_back(write_op::KvPut{tag + std::to_string(i), std::string(100, 'x')});
  return ops;
}

json::Value percentiles(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  return json::Value{{"p50", at(0.5)}, {"p90", at(0.9)}, {"p99", at(0.99)}, {"n", ms.size()}};
}

int tenants(std::map<std::string, std::string>& a) {
  const Scope sa = Scope::make("tenant-a").value(), sb = Scope::make("tenant-b").value();
  get(PostgresStorage::connect_with_admin(a["url"], a["admin"]));
  auto big = get(PostgresStorage::connect_no_migrate(a["url"]));
  auto small = get(PostgresStorage::connect_no_migrate(a["url"]));
  const int samples = std::stoi(a["samples"]);
  int round = 0;
  // B's latencies, in ms, for S batches of each length.
  auto measure = [&](const std::atomic<bool>& go_on) {
    json::Value out = json::Value::object();
    for (int keys : {1, 100}) {
      std::vector<double> ms;
      for (int i = 0; i < samples && go_on; ++i) {
        auto ops = puts("b" + std::to_string(round) + "-" + std::to_string(keys) + "-" + std::to_string(i) + "-", keys);
        const auto t0 = Clock::now();
        get(small->atomic_write(sb, ops));
        ms.push_back(ms_since(t0));
      }
      out[std::to_string(keys)] = ms.empty() ? json::Value() : percentiles(std::move(ms));
    }
    ++round;
    return out;
  };
  json::Value result = json::Value::object();
  std::atomic<bool> always{true};
  result["alone"] = measure(always);
  std::string lengths = a["tenants"];
  for (std::size_t at = 0; at < lengths.size();) {
    const auto comma = lengths.find(',', at);
    const int keys = std::stoi(lengths.substr(at, comma - at));
    at = comma == std::string::npos ? lengths.size() : comma + 1;
    // A writes batches of `keys` one after another while B measures; B's
    // samples all fall inside A's run.
    std::atomic<bool> stop{false}, a_running{true};
    std::atomic<int> a_batches{0};
    std::vector<double> a_seconds;
    std::thread writer([&] {
      for (int b = 0; !stop; ++b) {
        auto ops = puts("a" + std::to_string(keys) + "-" + std::to_string(b) + "-", keys);
        const auto t0 = Clock::now();
        get(big->atomic_write(sa, ops));
        a_seconds.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        ++a_batches;
      }
      a_running = false;
    });
    // B starts once A is inside its first batch.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    json::Value beside = measure(a_running);
    stop = true;
    writer.join();
    beside["a_batches"] = a_batches.load();
    beside["a_batch_s"] = a_seconds.empty() ? 0.0 : a_seconds.front();
    result["beside_" + std::to_string(keys)] = std::move(beside);
  }
  std::cout << result.dump() << "\n";
  return 0;
}

int shared(std::map<std::string, std::string>& a) {
  const Scope sa = Scope::make("tenant-a").value(), sb = Scope::make("tenant-b").value();
  get(PostgresStorage::connect_with_admin(a["url"], a["admin"]));
  auto store = get(PostgresStorage::connect_no_migrate(a["url"]));
  const int samples = std::stoi(a["samples"]), length = std::stoi(a["long"]);
  get(store->atomic_write(sb, puts("b-", 1)));
  int round = 0;
  // B's read and write latencies, in ms, while `go_on` holds.
  auto measure = [&](const std::atomic<bool>& go_on) {
    std::vector<double> reads, writes;
    for (int i = 0; i < samples && go_on; ++i) {
      auto t0 = Clock::now();
      get(store->read_as_of(sb, "b-0", Hlc::latest()));
      reads.push_back(ms_since(t0));
      t0 = Clock::now();
      get(store->atomic_write(sb, puts("b" + std::to_string(round) + "-" + std::to_string(i) + "-", 1)));
      writes.push_back(ms_since(t0));
    }
    ++round;
    return json::Value{{"read", reads.empty() ? json::Value() : percentiles(reads)},
                       {"write", writes.empty() ? json::Value() : percentiles(writes)}};
  };
  json::Value result = json::Value::object();
  std::atomic<bool> always{true};
  measure(always);  // the pool's connections opened
  result["alone"] = measure(always);
  std::string counts = a["shared"];
  for (std::size_t at = 0; at < counts.size();) {
    const auto comma = counts.find(',', at);
    const int behind = std::stoi(counts.substr(at, comma - at));
    at = comma == std::string::npos ? counts.size() : comma + 1;
    std::atomic<bool> running{true};
    const auto t0 = Clock::now();
    auto first = std::async(std::launch::async, [&] {
      auto r = rt::block_on(store->atomic_write(sa, puts("long" + std::to_string(behind) + "-", length)));
      running = false;
      return r;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<std::future<StorageResult<Lsn>>> small;
    for (int i = 0; i < behind; ++i)
      small.push_back(std::async(std::launch::async, [&, i] {
        return rt::block_on(store->atomic_write(sa, puts("a" + std::to_string(behind) + "-" + std::to_string(i) + "-", 1)));
      }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    json::Value beside = measure(running);
    const bool outlasted = running;
    auto long_batch = first.get();
    int failed = long_batch ? 0 : 1;
    for (auto& w : small) failed += w.get() ? 0 : 1;
    beside["a_batch_s"] = ms_since(t0) / 1000;
    beside["a_failed"] = failed;
    beside["outlasted"] = outlasted;
    result["beside_" + std::to_string(behind)] = std::move(beside);
  }
  std::cout << result.dump() << "\n";
  return 0;
}

int lag(std::map<std::string, std::string>& a) {
  const Scope s = Scope::make("tenant-a").value();
  get(PostgresStorage::connect_with_admin(a["url"], a["admin"]));
  auto big = get(PostgresStorage::connect_no_migrate(a["url"]));
  auto small = get(PostgresStorage::connect_no_migrate(a["url"]));
  const int samples = std::stoi(a["lag"]), length = std::stoi(a["long"]);
  // Both pools' connections opened, and the waits' listening session.
  get(small->atomic_write(s, puts("warm-", 1)));
  std::vector<double> late;
  int not_behind = 0;
  for (int i = 0; i < samples; ++i) {
    std::atomic<bool> started{false};
    Clock::time_point batch_end;
    std::thread batch([&] {
      started = true;
      get(big->atomic_write(s, puts("long" + std::to_string(i) + "-", length)));
      batch_end = Clock::now();
    });
    while (!started) std::this_thread::yield();
    // Well inside the batch: it has its keys and its position.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    get(small->atomic_write(s, puts("w" + std::to_string(i) + "-", 1)));
    const auto write_end = Clock::now();
    batch.join();
    if (write_end <= batch_end) {
      ++not_behind;  // it took its position before the batch took its own
      continue;
    }
    late.push_back(std::chrono::duration<double, std::milli>(write_end - batch_end).count());
  }
  std::cout << json::Value{{"late", late.empty() ? json::Value() : percentiles(late)}, {"not_behind", not_behind}}
                   .dump()
            << "\n";
  return 0;
}

std::vector<WriteOp> shared_puts(std::mt19937& rng, int keys, int among) {
  std::uniform_int_distribution<int> pick(0, among - 1);
  std::set<int> chosen;
  while (static_cast<int>(chosen.size()) < std::min(keys, among)) chosen.insert(pick(rng));
  std::vector<WriteOp> ops;
  for (int k : chosen) ops.push_back(write_op::KvPut{"shared-" + std::to_string(k), std::string(100, 'x')});
  return ops;
}

}  // namespace

int main(int argc, char** argv) {
  auto a = bench::flags(argc, argv, 1, {{"keys", "50"}, {"samples", "200"}, {"long", "30000"}, {"overlap", "0"}, {"one", "0"}});
  if (a.count("tenants")) return tenants(a);
  if (a.count("shared")) return shared(a);
  if (a.count("lag")) return lag(a);
  const int overlap = std::stoi(a["overlap"]);
  const int writers = std::stoi(a["writers"]), batches = std::stoi(a["batches"]), keys = std::stoi(a["keys"]);
  const Scope scope = Scope::make("bench").value();
  get(PostgresStorage::connect_with_admin(a["url"], a["admin"]));  // migrates and grants
  std::vector<std::shared_ptr<PostgresStorage>> stores;
  std::vector<std::vector<std::vector<WriteOp>>> work(writers);
  for (int w = 0; w < writers; ++w) {
    // --one 1: every writer on one backend object (one engine's calls).
    if (a["one"] == "1" && w > 0) stores.push_back(stores.front());
    else stores.push_back(get(PostgresStorage::connect_no_migrate(a["url"])));
    std::mt19937 rng(w + 1);
    for (int b = 0; b < batches; ++b)
      work[w].push_back(overlap > 0 ? shared_puts(rng, keys, overlap) : batch(scope, rng, keys));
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
    // Shared keys are rewritten by later batches of other writers, and so
    // read as absent as of an earlier position: only disjoint keys are read.
    if (overlap > 0) continue;
    const Lsn last = positions[w].back();
    const auto& put = std::get<write_op::KvPut>(work[w].back().front());
    seen = seen && get(stores[w]->read_as_of(scope, put.key, Hlc{last.wall_ms, last.counter, 0})).has_value();
  }
  std::size_t rows = 0;
  for (const auto& mine : work)
    for (const auto& ops : mine) rows += ops.size();
  std::cout << json::Value{{"rows_per_s", static_cast<double>(rows) / seconds},
                           {"unique", unique},
                           {"increasing", increasing},
                           {"seen", seen}}
                   .dump()
            << "\n";
  return 0;
}
