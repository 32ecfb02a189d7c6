#include "quorvel/rt_fanout.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

#include "quorvel/rt_cancel.hpp"

namespace rt = quorvel::rt;
using rt::Task;
using namespace std::chrono_literals;

namespace {

// A caller that fans out blocking steps writing into its own frame, and
// records how many were still running when its frame unwound.
struct Probe {
  std::atomic<int> running{0};
  std::atomic<int> started{0};
  std::atomic<int> running_at_unwind{-1};
};

Task<int> fan_out(Probe& probe, std::size_t n, std::size_t limit, int fail_at = -1) {
  struct Unwind {
    Probe& p;
    ~Unwind() { p.running_at_unwind = p.running.load(); }
  } unwind{probe};
  std::vector<int> written(n, 0);
  auto body = [&](std::size_t i) -> Task<void> {
    ++probe.running;
    ++probe.started;
    auto step = [&written, i, fail_at] {
      std::this_thread::sleep_for(200us);
      if (static_cast<int>(i) == fail_at) {
        throw std::runtime_error("item failed");
      }
      written[i] = 1;
    };
    try {
      co_await rt::blocking(step);
    } catch (...) {
      --probe.running;
      throw;
    }
    --probe.running;
  };
  co_await rt::for_each_bounded(n, limit, body);
  int sum = 0;
  for (int w : written) sum += w;
  co_return sum;
}

}  // namespace

TEST(RtFanout, ACancelledCallerUnwindsOnlyOnceEveryChildEndedAndNeverReturnsPartly) {
  std::mt19937 rng(7);
  int stopped_early = 0, finished = 0;
  for (int round = 0; round < 300; ++round) {
    Probe probe;
    const auto delay = std::chrono::microseconds(rng() % 3000);
    auto run = rt::run_cancelled(fan_out(probe, 64, 8), delay);
    ASSERT_EQ(probe.running_at_unwind.load(), 0) << "round " << round;
    if (run.value) {
      EXPECT_EQ(*run.value, 64);  // a result is whole or there is none
      ++finished;
    } else {
      EXPECT_TRUE(rt::is_cancel(run.failure));
      if (probe.started.load() < 64) ++stopped_early;
    }
  }
  EXPECT_GT(stopped_early, 0) << "a cancel never stopped the children taking more items";
}

TEST(RtFanout, ACancelBeforeTheFanOutStartsNothing) {
  Probe probe;
  auto caller = [&]() -> Task<int> {
    co_await rt::sleep_for(50ms);  // the cancel lands here
    co_return co_await fan_out(probe, 16, 4);
  };
  auto run = rt::run_cancelled(caller(), 1ms);
  EXPECT_TRUE(rt::is_cancel(run.failure));
  EXPECT_EQ(probe.started.load(), 0);
}

TEST(RtFanout, AFailureStopsTheOthersAndIsRethrownOnceTheyEnded) {
  Probe probe;
  auto run = rt::run_cancelled(fan_out(probe, 200, 4, 3), 10s);
  ASSERT_TRUE(run.failure);
  EXPECT_EQ(probe.running_at_unwind.load(), 0);
  EXPECT_LT(probe.started.load(), 200);
  try {
    std::rethrow_exception(run.failure);
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "item failed");
  }
}

TEST(RtFanout, WithoutACancelEveryItemRunsWithinTheLimit) {
  Probe probe;
  std::atomic<int> most{0};
  auto caller = [&]() -> Task<int> {
    std::vector<int> seen(100, 0);
    auto body = [&](std::size_t i) -> Task<void> {
      const int now = ++probe.running;
      for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
      }
      auto step = [] { std::this_thread::sleep_for(100us); };
      co_await rt::blocking(step);
      seen[i] = 1;
      --probe.running;
    };
    co_await rt::for_each_bounded(seen.size(), 5, body);
    int sum = 0;
    for (int s : seen) sum += s;
    co_return sum;
  };
  EXPECT_EQ(rt::block_on(caller()), 100);
  EXPECT_LE(most.load(), 5);
}

TEST(RtShielded, WorkBegunFinishesAndTheCallerMeetsTheCancelAfter) {
  for (const bool shield : {true, false}) {
    SCOPED_TRACE(shield ? "shielded" : "plain");
    std::atomic<bool> finished{false}, caller_went_on{false};
    auto work = [&]() -> Task<int> {
      co_await rt::sleep_for(30ms);  // a timer: cancelled where the cancel reaches it
      finished = true;
      co_return 7;
    };
    auto caller = [&]() -> Task<int> {
      int got = shield ? co_await rt::shielded(work()) : co_await work();
      caller_went_on = true;
      co_await rt::sleep_for(1ms);
      co_return got;
    };
    auto run = rt::run_cancelled(caller(), 5ms);
    EXPECT_TRUE(rt::is_cancel(run.failure));
    EXPECT_EQ(finished.load(), shield);
    EXPECT_EQ(caller_went_on.load(), shield);
  }
}

TEST(RtShielded, PassesValuesAndFailuresThrough) {
  auto value = []() -> Task<std::string> { co_return "kept"; };
  auto fails = []() -> Task<void> {
    throw std::runtime_error("inner");
    co_return;
  };
  EXPECT_EQ(rt::block_on(rt::shielded(value())), "kept");
  EXPECT_THROW(rt::block_on(rt::shielded(fails())), std::runtime_error);
}
