// Many tenants in one store, one JSON line per run:
//   --url U --admin A [--tenants 20] [--busy 0,4,8,16] [--long 30000] [--quiet-seconds 5]
// For each count of busy tenants, one store (one pool, as one process has)
// serves `tenants` tenants: each busy one runs two batches of `long` puts at
// once, the others (quiet) loop over a 1-key read and a 1-key write until
// the busy tenants' batches have all ended (with none busy, for
// `quiet-seconds`). Prints, per count, the quiet calls' p50, p90 and max
// (ms), how many there were, how long the busy batches took, and how many
// calls of either kind failed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <string>
#include <map>
#include <mutex>
#include <thread>

#include "quorvel/storage_postgres/storage.hpp"
#include "flags.hpp"
#include "task_result.hpp"
#include "timing.hpp"

using namespace quorvel;
using quorvel::bench::get;
using bench::Clock, bench::ms_since;

namespace {

std::vector<WriteOp> puts(const std::string& tag, int keys) {
  std::vector<WriteOp> ops;
  for (int i = 0; i < keys; ++i) ops.push_back(write_op::KvPut{tag + std::to_string(i), std::string(100, 'x')});
  return ops;
}

Scope tenant(int i) { return Scope::make("tenant-" + std::to_string(i)).value(); }

json::Value one_count(const std::string& url, int tenants, int busy, int length, int quiet_seconds, int round) {
  auto store = get(PostgresStorage::connect_no_migrate(url));
  const std::string tag = "r" + std::to_string(round) + "-";
  // Record keys are one space across tenants: each tenant's carry its number.
  auto key = [&](int i, const std::string& what) { return tag + std::to_string(i) + "-" + what; };
  for (int i = 0; i < tenants; ++i) get(store->atomic_write(tenant(i), puts(key(i, "k"), 1)));
  std::atomic<int> batches_left{2 * busy};
  std::atomic<int> busy_failed{0}, quiet_failed{0};
  std::mutex mu;
  std::string busy_error;  // the first
  std::vector<double> took;
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  std::vector<std::future<double>> batches;
  for (int i = 0; i < busy; ++i)
    for (int j = 0; j < 2; ++j)
      batches.push_back(std::async(std::launch::async, [&, i, j] {
        const auto t0 = Clock::now();
        auto r = rt::block_on(store->atomic_write(
            tenant(i), puts(key(i, "b" + std::to_string(j) + "-"), length)));
        if (!r) {
          ++busy_failed;
          std::lock_guard lock(mu);
          if (busy_error.empty()) busy_error = r.error().message();
        }
        --batches_left;
        return ms_since(t0);
      }));
  auto go_on = [&] {
    return busy > 0 ? batches_left > 0 : Clock::now() - start < std::chrono::seconds(quiet_seconds);
  };
  for (int i = busy; i < tenants; ++i)
    threads.emplace_back([&, i] {
      const Scope s = tenant(i);
      std::vector<double> mine;
      for (int n = 0; go_on(); ++n) {
        auto t0 = Clock::now();
        auto read = rt::block_on(store->read_as_of(s, key(i, "k0"), Hlc::latest()));
        mine.push_back(ms_since(t0));
        if (!read || !*read) ++quiet_failed;
        t0 = Clock::now();
        auto written = rt::block_on(store->atomic_write(s, puts(key(i, "q" + std::to_string(n) + "-"), 1)));
        mine.push_back(ms_since(t0));
        if (!written) ++quiet_failed;
      }
      std::lock_guard lock(mu);
      took.insert(took.end(), mine.begin(), mine.end());
    });
  std::vector<double> batch_ms;
  for (auto& b : batches) batch_ms.push_back(b.get());
  for (auto& t : threads) t.join();
  std::sort(took.begin(), took.end());
  auto at = [&](double q) {
    return took.empty() ? 0.0 : took[std::min(took.size() - 1, static_cast<std::size_t>(q * took.size()))];
  };
  std::sort(batch_ms.begin(), batch_ms.end());
  return json::Value{{"busy", busy},
                     {"quiet_calls", took.size()},
                     {"p50", at(0.5)},
                     {"p90", at(0.9)},
                     {"max", took.empty() ? 0.0 : took.back()},
                     {"over_1s", std::count_if(took.begin(), took.end(), [](double ms) { return ms > 1000; })},
                     {"busy_s", ms_since(start) / 1000},
                     {"batch_s_min", batch_ms.empty() ? 0.0 : batch_ms.front() / 1000},
                     {"batch_s_max", batch_ms.empty() ? 0.0 : batch_ms.back() / 1000},
                     {"busy_failed", busy_failed.load()},
                     {"busy_error", busy_error},
                     {"quiet_failed", quiet_failed.load()}};
}

}  // namespace

int main(int argc, char** argv) {
  auto a = bench::flags(argc, argv, 1, {{"tenants", "20"}, {"long", "30000"}, {"quiet-seconds", "5"}, {"busy", "0,4,8,16"}});
  const int tenants = std::stoi(a["tenants"]), length = std::stoi(a["long"]);
  const int quiet_seconds = std::stoi(a["quiet-seconds"]);
  const std::string counts = a["busy"];
  get(PostgresStorage::connect_with_admin(a["url"], a["admin"]));
  json::Value out = json::Value::array();
  int round = 0;
  for (std::size_t at = 0; at < counts.size();) {
    const auto comma = counts.find(',', at);
    const int busy = std::min(tenants, std::stoi(counts.substr(at, comma - at)));
    at = comma == std::string::npos ? counts.size() : comma + 1;
    out.push_back(one_count(a["url"], tenants, busy, length, quiet_seconds, round++));
  }
  std::cout << json::dump(json::Value{{"counts", out}}) << "\n";
  return 0;
}
