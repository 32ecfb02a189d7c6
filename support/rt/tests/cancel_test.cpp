/*
 * Checks that for_each_bounded never lets a cancelled or failing caller unwind while a body it
 * started still runs, never returns a partial result, and keeps at most `limit` bodies in flight,
 * and that then_shielded finishes the work after a step once the step has returned. fan_out's
 * bodies write into a vector in its own frame from pool threads, and Probe records how many were
 * still running as that frame went, so any value but zero means a child outlived the memory it
 * writes into.
 */
#include "quorvel/rt_fanout.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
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
  // Starts at -1, so a frame that never unwound fails the check for zero as surely as one that
  // unwound too early.
  std::atomic<int> running_at_unwind{-1};
};

// Returns the count of items written, so 64 of 64 means every body ran to its end; with the
// default fail_at of -1 no index matches.
Task<int> fan_out(Probe& probe, std::size_t n, std::size_t limit, int fail_at = -1) {
  struct Unwind {
    Probe& p;
    // Declared before `written`, so it is destroyed after it, as the frame's last step on a return
    // and on a throw alike.
    ~Unwind() { p.running_at_unwind = p.running.load(); }
  } unwind{probe};
  std::vector<int> written(n, 0);
  auto body = [&](std::size_t i) -> Task<void> {
    ++probe.running;
    ++probe.started;
    // Runs on a pool thread yet writes into `written` in this frame, which is why the fan-out must
    // wait for it.
    auto step = [&written, i, fail_at] {
      std::this_thread::sleep_for(200us);
      if (static_cast<int>(i) == fail_at) {
        throw std::runtime_error("item failed");
      }
      written[i] = 1;
    };
    // Lowering the count on the failing path too keeps running_at_unwind at zero in the failure
    // test.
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
    // An assert: a child still running at unwind has written into freed memory, so later rounds
    // would prove nothing.
    ASSERT_EQ(probe.running_at_unwind.load(), 0) << "round " << round;
    if (run.value) {
      EXPECT_EQ(*run.value, 64);  // a result is whole or there is none
      ++finished;
    } else {
      EXPECT_TRUE(rt::is_cancel(run.failure));
      // A cancel that lands after every item was taken still ends in operation_aborted, so only
      // runs that started fewer than 64 count as stopped early.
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

// Item 3 of 200 throws with four in flight; the others stop taking items, and the caller unwinds
// only after those still running have ended.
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
      // Raises `most` to `now` unless it is already as high; a failed compare_exchange_weak
      // reloads `m`, so a racing higher peak ends the loop.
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

// A commit followed by the work that must follow it, cancelled at each
// moment: before the commit, as it returns (the cancel pending on the way
// into the work), and during the work. A plain co_await of the work is the
// control: it never starts for a cancel that is already pending.
TEST(RtShielded, WorkAfterAStepRunsWheneverTheCancelLandsOnceTheStepReturned) {
  enum class When { BeforeStep, AsStepReturns, DuringAfter };
  struct Case {
    const char* name;
    When when;
    bool shield;
    bool committed, announced;
  };
  const Case cases[] = {
      {"before the step", When::BeforeStep, true, false, false},
      {"as the step returns", When::AsStepReturns, true, true, true},
      {"during the work", When::DuringAfter, true, true, true},
      {"as the step returns, plain", When::AsStepReturns, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto signal = std::make_shared<rt::asio::cancellation_signal>();
    std::atomic<bool> committed{false}, announced{false}, caller_went_on{false};
    auto cancel = [signal] { signal->emit(rt::asio::cancellation_type::all); };
    auto step = [&]() -> Task<int> {
      co_await rt::sleep_for(1ms);
      committed = true;
      if (c.when == When::AsStepReturns) cancel();
      co_return 7;
    };
    auto after = [&](int v) -> Task<int> {
      if (c.when == When::DuringAfter) cancel();
      co_await rt::sleep_for(20ms);  // a timer: cancelled where the cancel reaches it
      announced = true;
      co_return v + 1;
    };
    auto caller = [&]() -> Task<int> {
      // Suspended once first, as a call is by the time any cancel reaches it.
      co_await rt::sleep_for(1ms);
      if (c.when == When::BeforeStep) cancel();
      // Shielded, the work after the step runs to its end even when the cancel is pending or lands
      // inside it; plain, the work's first sleep meets the pending cancel and throws.
      int got = c.shield ? co_await rt::then_shielded(step(), after) : co_await after(co_await step());
      caller_went_on = true;
      co_await rt::sleep_for(1ms);
      co_return got;
    };
    std::promise<std::exception_ptr> ended;
    auto strand = rt::asio::make_strand(rt::executor());
    rt::asio::co_spawn(strand, caller(),
                       rt::asio::bind_cancellation_slot(signal->slot(), [&ended](std::exception_ptr e, int) {
                         ended.set_value(e);
                       }));
    // Every case ends in operation_aborted; when the work ran, the caller meets the cancel at its
    // next sleep instead.
    EXPECT_TRUE(rt::is_cancel(ended.get_future().get())) << "the caller meets the cancel";
    EXPECT_EQ(committed.load(), c.committed);
    EXPECT_EQ(announced.load(), c.announced);
    EXPECT_EQ(caller_went_on.load(), c.announced) << "the caller goes on to its next co_await after the work";
  }
}

// then_shielded hands the step's value to the work and rethrows the work's exception; `fails`
// throws inside its coroutine body, so the failure surfaces only when awaited.
TEST(RtShielded, PassesValuesAndFailuresThrough) {
  auto value = []() -> Task<std::string> { co_return "kept"; };
  auto plus = [](std::string v) -> Task<std::string> { co_return v + "!"; };
  auto fails = [](std::string) -> Task<int> {
    throw std::runtime_error("inner");
    co_return 0;
  };
  EXPECT_EQ(rt::block_on(rt::then_shielded(value(), plus)), "kept!");
  EXPECT_THROW(rt::block_on(rt::then_shielded(value(), fails)), std::runtime_error);
}
