/*
 * Exercises the runtime's blocking hops, block_on, spawn, Semaphore, channels and Stream helpers,
 * and the exit gate. Async tests either run a task on the runtime through `run`, which turns a
 * hang into an abort after 60 seconds, or drive a test-owned io_context with poll() so each
 * intermediate state can be checked before the next step, finishing with drain_context. The
 * exit-gate cases run in death-test children because a closed gate stays closed for the process.
 */
#include "quorvel/rt.hpp"
#include "quorvel/rt_exit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "quorvel/diag.hpp"

namespace rt = quorvel::rt;
namespace asio = boost::asio;
using rt::Task;
using namespace std::chrono_literals;

namespace {

// Runs `task` on the runtime; a hang is reported as a deadlock instead of
// stalling the suite.
template <class T>
T run(Task<T> task) {
  auto done = std::make_shared<std::promise<T>>();
  auto result = done->get_future();
  // The wrapper is captureless and takes the task and promise as parameters: parameters are moved
  // into the coroutine frame, whereas captures would live in the temporary lambda, gone once the
  // call returns.
  asio::co_spawn(
      rt::executor(),
      [](Task<T> t, std::shared_ptr<std::promise<T>> p) -> Task<void> {
        try {
          if constexpr (std::is_void_v<T>) {
            co_await std::move(t);
            p->set_value();
          } else {
            p->set_value(co_await std::move(t));
          }
        } catch (...) {
          p->set_exception(std::current_exception());
        }
      }(std::move(task), done),
      asio::detached);
  // Aborting ends the whole suite at once rather than leaving the test waiting forever.
  if (result.wait_for(60s) != std::future_status::ready) {
    std::fprintf(stderr, "deadlock guard: task did not finish\n");
    std::abort();
  }
  return result.get();
}

// Runs a test-owned context until it has no work left; the bound only guards
// against a lost wake-up hanging the suite.
void drain_context(asio::io_context& ctx) {
  // run_for returns early once the context has no work left, which stops it; not stopped means
  // something stayed parked.
  ctx.run_for(60s);
  ASSERT_TRUE(ctx.stopped()) << "deadlock guard: work left on the context";
}

bool on_runtime() { return rt::runtime().get_executor().running_in_this_thread(); }

// No default constructor, so the result of `blocking` must be built from the callable's return
// value.
struct NoDefault {
  explicit NoDefault(int v) : value(v) {}
  int value;
};

}  // namespace

// ---- blocking ----------------------------------------------------------------

TEST(RtBlocking, RunsOffTheRuntimeAndReturnsValuesVoidAndMoveOnlyResults) {
  run([]() -> Task<void> {
    auto caller = std::this_thread::get_id();
    std::thread::id worker;
    int v = co_await rt::blocking([&] {
      worker = std::this_thread::get_id();
      EXPECT_FALSE(on_runtime());
      return 42;
    });
    EXPECT_EQ(v, 42);
    EXPECT_NE(worker, caller);
    // The runtime has several threads, so only being back on one of them is checked, not on the
    // very thread that called.
    EXPECT_TRUE(on_runtime()) << "caller must resume on its own executor";

    bool ran = false;
    co_await rt::blocking([&] { ran = true; });
    EXPECT_TRUE(ran);

    auto owned = co_await rt::blocking([] { return std::make_unique<std::string>("moved"); });
    EXPECT_EQ(*owned, "moved");

    // The callable itself may be move-only too. Named first: GCC 12 destroys
    // the captures of a lambda written inside a co_await expression twice.
    auto make = [p = std::make_unique<int>(7)] { return NoDefault(*p); };
    // The callable is moved in, never copied.
    auto nd = co_await rt::blocking(std::move(make));
    EXPECT_EQ(nd.value, 7);
  }());
}

TEST(RtBlocking, ExceptionReachesTheAwaitingCoroutine) {
  auto msg = run([]() -> Task<std::string> {
    try {
      // A throw on the pool thread travels back as an exception_ptr and is rethrown at the
      // co_await on the caller's side.
      co_await rt::blocking([]() -> int { throw std::runtime_error("disk on fire"); });
    } catch (const std::runtime_error& e) {
      co_return std::string(e.what());
    }
    co_return std::string("no exception");
  }());
  EXPECT_EQ(msg, "disk on fire");

  EXPECT_THROW(run(rt::blocking([] { throw std::invalid_argument("void too"); })),
               std::invalid_argument);
}

// The caller runs on this thread under tag 42; the step must carry that tag, and this thread must
// be untagged once the coroutine and its TagScope have gone.
TEST(RtBlocking, TheStepCarriesTheCallersDiagnosticTagAndLeavesThePoolThreadUntagged) {
  asio::io_context ctx;
  // Each starts away from its expected value, so a missing assignment cannot pass.
  std::uint64_t inside = 0, after = 1, pool_after = 1;
  asio::co_spawn(
      ctx,
      [&]() -> Task<void> {
        quorvel::diag::TagScope tag(42);
        inside = co_await rt::blocking([] { return quorvel::diag::current_tag(); });
      },
      asio::detached);
  drain_context(ctx);
  after = quorvel::diag::current_tag();
  // The pool's next step, for no caller, carries no tag.
  pool_after = run(rt::blocking([] { return quorvel::diag::current_tag(); }));
  EXPECT_EQ(inside, 42u);
  EXPECT_EQ(after, 0u);
  EXPECT_EQ(pool_after, 0u);
}

TEST(RtBlocking, ResumesOnTheCallersOwnExecutor) {
  // A single-threaded context run by this thread: resuming anywhere else, or
  // letting run() return before the result arrives, would break the checks.
  asio::io_context ctx;
  auto self = std::this_thread::get_id();
  std::thread::id worker, resumed;
  int got = 0;
  asio::co_spawn(
      ctx,
      [&]() -> Task<void> {
        got = co_await rt::blocking([&] {
          worker = std::this_thread::get_id();
          return 5;
        });
        resumed = std::this_thread::get_id();
      },
      asio::detached);
  drain_context(ctx);
  EXPECT_EQ(got, 5);
  EXPECT_NE(worker, self);
  EXPECT_EQ(resumed, self);
}

// ---- block_on and spawn ------------------------------------------------------

TEST(RtBlockOn, ReturnsValuesAndRethrows) {
  EXPECT_EQ(rt::block_on([]() -> Task<int> { co_return 3; }()), 3);

  auto p = rt::block_on([]() -> Task<std::unique_ptr<int>> { co_return std::make_unique<int>(9); }());
  EXPECT_EQ(*p, 9);

  std::atomic<bool> ran{false};
  // The flag goes in as a reference parameter, valid because block_on returns only after the task
  // has ended.
  rt::block_on([](std::atomic<bool>& r) -> Task<void> {
    EXPECT_TRUE(on_runtime());
    r = true;
    co_return;
  }(ran));
  EXPECT_TRUE(ran);

  EXPECT_THROW(rt::block_on([]() -> Task<void> {
                 throw std::runtime_error("boom");
                 co_return;
               }()),
               std::runtime_error);
}

// block_on from a runtime coroutine throws logic_error instead of waiting, and run carries it back
// to the test thread.
TEST(RtBlockOn, RefusesToBlockARuntimeThread) {
  auto inner = []() -> Task<int> { co_return 1; };
  EXPECT_THROW(run([&]() -> Task<void> {
                 rt::block_on(inner());
                 co_return;
               }()),
               std::logic_error);
}

TEST(RtSpawn, RunsCallableAndLogsEscapingExceptions) {
  quorvel::diag::ScopedCapture cap(quorvel::diag::Level::Error);

  auto done = std::make_shared<std::promise<int>>();
  auto value = done->get_future();
  // spawn is handed the callable, not a started task, and must keep its captures alive, since `n`
  // and `done` are read after the sleep.
  rt::spawn([done, n = 11]() -> Task<void> {
    co_await rt::sleep_for(1ms);
    done->set_value(n);  // captures must outlive the suspension above
  });
  ASSERT_EQ(value.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(value.get(), 11);

  // An exception escaping a spawned task is logged as the error "task failed" under target
  // quorvel::rt with its what() text in field err.
  rt::spawn([]() -> Task<void> {
    co_await rt::sleep_for(0ms);
    throw std::runtime_error("worker crashed");
  }());
  // Bounded poll: only a guard against the log never arriving.
  for (int i = 0; i < 6000 && cap->count("task failed") == 0; ++i) std::this_thread::sleep_for(10ms);

  auto failed = cap->with_message("task failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].target, "quorvel::rt");
  EXPECT_EQ(failed[0].level, quorvel::diag::Level::Error);
  EXPECT_EQ(failed[0].field_text("err"), "worker crashed");
}

// ---- semaphore ---------------------------------------------------------------

TEST(RtSemaphore, TryAcquireAvailableAndPermitLifetime) {
  rt::Semaphore sem(2);
  EXPECT_EQ(sem.available(), 2u);
  auto a = sem.try_acquire();
  auto b = sem.try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(*a);
  // With both permits out, a third try fails rather than waiting.
  EXPECT_FALSE(sem.try_acquire());
  EXPECT_EQ(sem.available(), 0u);

  // Moving a permit leaves the source empty and false, so destroying it returns nothing.
  rt::Permit moved = std::move(*a);
  EXPECT_FALSE(*a);
  a.reset();  // an emptied permit gives nothing back
  EXPECT_EQ(sem.available(), 0u);

  moved.release();
  EXPECT_FALSE(moved);
  EXPECT_EQ(sem.available(), 1u);
  // release() empties the permit, so a second call finds nothing to give back.
  moved.release();  // twice is harmless
  EXPECT_EQ(sem.available(), 1u);

  moved = std::move(*b);  // assigning over an empty permit
  EXPECT_EQ(sem.available(), 1u);
  {
    auto c = sem.try_acquire();
    ASSERT_TRUE(c);
    *c = std::move(moved);  // assigning over a held permit releases it
    EXPECT_EQ(sem.available(), 1u);
  }
  EXPECT_EQ(sem.available(), 2u);

  rt::Semaphore none(0);
  EXPECT_FALSE(none.try_acquire());
}

TEST(RtSemaphore, ManyConcurrentAcquirersNeverExceedPermitsAndAllFinish) {
  constexpr int kPermits = 3, kTasks = 200;
  rt::Semaphore sem(kPermits);
  std::atomic<int> inside{0}, peak{0}, finished{0};
  auto all_done = std::make_shared<std::promise<void>>();

  for (int i = 0; i < kTasks; ++i) {
    rt::spawn([&, all_done, i]() -> Task<void> {
      auto permit = co_await sem.acquire();
      int now = inside.fetch_add(1) + 1;
      int prev = peak.load();
      // Raises peak to `now` unless already as high; a failed exchange reloads `prev`.
      while (now > prev && !peak.compare_exchange_weak(prev, now)) {
      }
      // Hold the permit across a suspension, sometimes off the runtime.
      if (i % 2) co_await rt::sleep_for(0ms);
      else co_await rt::blocking([] { std::this_thread::yield(); });
      inside.fetch_sub(1);
      // Released before counting the task finished: the destructor would run only after set_value,
      // and the final available() check could see a permit still out.
      permit.release();
      if (finished.fetch_add(1) + 1 == kTasks) all_done->set_value();
    });
  }
  ASSERT_EQ(all_done->get_future().wait_for(60s), std::future_status::ready) << "deadlock guard";
  EXPECT_LE(peak.load(), kPermits);
  EXPECT_GE(peak.load(), 1);
  EXPECT_EQ(sem.available(), std::size_t{kPermits});
}

TEST(RtSemaphore, WaitersAreServedInArrivalOrderWithoutBarging) {
  asio::io_context ctx;
  rt::Semaphore sem(1);
  auto held = sem.try_acquire();
  ASSERT_TRUE(held);

  std::vector<int> order;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        ctx,
        [&, i]() -> Task<void> {
          auto p = co_await sem.acquire();
          order.push_back(i);
        },
        asio::detached);
    ctx.poll();  // parks waiter i before the next one arrives
  }
  EXPECT_TRUE(order.empty());

  // release() hands the permit straight to the front waiter and leaves available at zero;
  // try_acquire also refuses while waiters queue, so no newcomer barges in.
  held->release();
  // The permit went to waiter 0, not back into the pool.
  EXPECT_FALSE(sem.try_acquire());
  EXPECT_EQ(sem.available(), 0u);

  // Each waiter's permit is released as its coroutine ends, passing it to the next; the last goes
  // back to the count.
  drain_context(ctx);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(sem.available(), 1u);
}

TEST(RtSemaphore, DroppingTheSemaphoreDestroysParkedWaiters) {
  asio::io_context ctx;
  // Zero permits, so the waiter can only park; the marker travels in the coroutine's callable, so
  // its lifetime shows whether the coroutine is still held.
  auto sem = std::make_unique<rt::Semaphore>(0);
  auto marker = std::make_shared<int>(0);
  std::weak_ptr<int> watch = marker;
  bool acquired = false;
  asio::co_spawn(
      ctx,
      [&, m = std::move(marker)]() -> Task<void> {
        auto p = co_await sem->acquire();
        acquired = true;
      },
      asio::detached);
  ctx.poll();
  EXPECT_FALSE(watch.expired());

  // With no permit out, this drops the last owner of the shared state; the parked handler goes
  // with it, destroying the waiting coroutine and the marker.
  sem.reset();  // nobody can ever release: the waiter must be freed, not leaked
  drain_context(ctx);  // the coroutine unwinds on its executor; no parked work keeps run() going
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(acquired);
}

// ---- channel -----------------------------------------------------------------

TEST(RtChannel, DeliversInOrderWithErrorItemsThenEnds) {
  using Item = std::expected<std::unique_ptr<int>, std::string>;
  auto [tx, rx] = rt::channel<std::unique_ptr<int>, std::string>(2);

  rt::spawn([tx = std::move(tx)]() mutable -> Task<void> {
    for (int i = 0; i < 5; ++i) {
      // An error item travels as an ordinary item: it does not end the stream, and later sends
      // still succeed.
      bool ok = i == 2 ? co_await tx.send(std::unexpected(std::string("bad row")))
                       : co_await tx.send(std::make_unique<int>(i));
      EXPECT_TRUE(ok);
    }
    tx.close();
  });

  auto seen = run([](rt::Stream<std::unique_ptr<int>, std::string> s) -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    while (auto item = co_await s.next()) {
      Item& it = *item;
      out.push_back(it ? std::to_string(**it) : "err:" + it.error());
    }
    // Stays ended.
    if (co_await s.next()) out.push_back("extra");
    co_return out;
  }(std::move(rx)));
  EXPECT_EQ(seen, (std::vector<std::string>{"0", "1", "err:bad row", "3", "4"}));
}

// Capacity 2 traced: the first poll sends 0 and 1 and parks on 2; taking 0 frees a slot, so 2 goes
// in and the producer parks on 3; the drain takes the rest.
TEST(RtChannel, SendWaitsWhileFull) {
  asio::io_context ctx;
  auto [tx, rx] = rt::channel<int, std::string>(2);
  int sent = 0;
  asio::co_spawn(
      ctx,
      [&, &tx = tx]() -> Task<void> {
        for (int i = 0; i < 4; ++i)
          if (co_await tx.send(i)) ++sent;
        tx.close();
      },
      asio::detached);
  ctx.poll();
  EXPECT_EQ(sent, 2);

  std::vector<int> got;
  asio::co_spawn(
      ctx,
      [&, &rx = rx]() -> Task<void> {
        auto first = co_await rx.next();
        got.push_back(**first);
      },
      asio::detached);
  ctx.poll();
  EXPECT_EQ(got, std::vector<int>{0});
  EXPECT_EQ(sent, 3) << "one slot freed, one more send";

  asio::co_spawn(
      ctx,
      [&, &rx = rx]() -> Task<void> {
        while (auto item = co_await rx.next()) got.push_back(**item);
      },
      asio::detached);
  drain_context(ctx);
  EXPECT_EQ(sent, 4);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));
}

TEST(RtChannel, CloseEndsTheStreamAfterBufferedItems) {
  auto [tx, rx] = rt::channel<int, std::string>(4);
  // The sender and stream are passed by reference, valid because run waits for each task to end.
  run([](rt::Sender<int, std::string>& s) -> Task<void> {
    EXPECT_TRUE(co_await s.send(1));
    EXPECT_TRUE(co_await s.send(2));
    s.close();
    // A send after close fails at once, while items already buffered are still delivered.
    EXPECT_FALSE(co_await s.send(3)) << "send after close";
  }(tx));

  auto got = run([](rt::Stream<int, std::string>& s) -> Task<std::vector<int>> {
    std::vector<int> out;
    while (auto item = co_await s.next()) out.push_back(**item);
    co_return out;
  }(rx));
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

// The consumer parks on an empty channel; dropping the only sender, with no close(), must wake it
// with the end of the stream.
TEST(RtChannel, DroppingTheSenderWakesAWaitingConsumer) {
  asio::io_context ctx;
  auto [tx, rx] = rt::channel<int, std::string>(1);
  std::optional<bool> ended;
  asio::co_spawn(
      ctx,
      [&, &rx = rx]() -> Task<void> { ended = !(co_await rx.next()).has_value(); },
      asio::detached);
  ctx.poll();
  EXPECT_FALSE(ended.has_value());
  { auto gone = std::move(tx); }
  drain_context(ctx);
  EXPECT_EQ(ended, true);
}

TEST(RtChannel, ProducerSeesFalseOnceTheStreamIsDropped) {
  asio::io_context ctx;
  auto [tx, rx] = rt::channel<std::shared_ptr<int>, std::string>(1);
  auto buffered = std::make_shared<int>(1);
  std::weak_ptr<int> watch = buffered;
  std::vector<bool> results;
  asio::co_spawn(
      ctx,
      [&, &tx = tx]() -> Task<void> {
        results.push_back(co_await tx.send(std::move(buffered)));
        // Capacity 1: the first send was buffered, so this one parks until the stream goes.
        results.push_back(co_await tx.send(std::make_shared<int>(2)));  // parks: full
        results.push_back(co_await tx.send(std::make_shared<int>(3)));
      },
      asio::detached);
  ctx.poll();
  EXPECT_EQ(results, std::vector<bool>{true});

  { auto gone = std::move(rx); }
  // Dropping the stream frees the buffered item at once, before the context runs again.
  EXPECT_TRUE(watch.expired()) << "buffered items are freed with the stream";
  drain_context(ctx);
  // The parked send wakes with false, and the later send fails without parking.
  EXPECT_EQ(results, (std::vector<bool>{true, false, false}));
}

// Four producers on runtime threads push 2000 items each through a buffer of 3; a lost wake-up
// would leave a side parked forever and trip run's abort.
TEST(RtChannel, NoLostWakeupsUnderManyProducersOnTheRuntime) {
  constexpr int kProducers = 4, kEach = 2000;
  auto [tx, rx] = rt::channel<std::pair<int, int>, std::string>(3);
  auto shared_tx = std::make_shared<rt::Sender<std::pair<int, int>, std::string>>(std::move(tx));
  auto producers_left = std::make_shared<std::atomic<int>>(kProducers);
  for (int p = 0; p < kProducers; ++p) {
    rt::spawn([shared_tx, producers_left, p]() -> Task<void> {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(co_await shared_tx->send(std::pair{p, i}));
      // fetch_sub returns the value before the decrement, so only the last producer to finish sees
      // 1 and closes.
      if (producers_left->fetch_sub(1) == 1) shared_tx->close();
    });
  }
  // Drops the test's own handle, leaving the sender to the producers alone.
  shared_tx.reset();

  auto ok = run([](rt::Stream<std::pair<int, int>, std::string> s) -> Task<bool> {
    std::vector<int> next(kProducers, 0);
    int total = 0;
    while (auto item = co_await s.next()) {
      auto [p, i] = **item;
      // One producer's items must arrive in the order sent; items of different producers may
      // interleave.
      if (next[p] != i) co_return false;  // per-producer order broken
      ++next[p];
      ++total;
    }
    co_return total == kProducers * kEach;
  }(std::move(rx)));
  EXPECT_TRUE(ok);
}

// ---- stream helpers ----------------------------------------------------------

namespace {

// Renders each item as its number or as "err:" and its error, in order, until the stream ends.
Task<std::vector<std::string>> drain(rt::Stream<int, std::string> s) {
  std::vector<std::string> out;
  while (auto item = co_await s.next())
    out.push_back(*item ? std::to_string(**item) : "err:" + item->error());
  co_return out;
}

}  // namespace

// from_items yields its items in order, errors included; failed yields one error item; a default
// stream and an empty from_items end at once.
TEST(RtStream, FromItemsFailedAndEmpty) {
  using S = rt::Stream<int, std::string>;
  struct Case {
    const char* name;
    S stream;
    std::vector<std::string> want;
  };
  std::vector<S::Item> items;
  items.emplace_back(1);
  items.emplace_back(std::unexpected(std::string("mid")));
  items.emplace_back(2);
  Case cases[] = {
      {"from_items", S::from_items(std::move(items)), {"1", "err:mid", "2"}},
      {"failed", S::failed("no backend"), {"err:no backend"}},
      {"default", S(), {}},
      {"empty items", S::from_items({}), {}},
  };
  for (auto& c : cases) EXPECT_EQ(run(drain(std::move(c.stream))), c.want) << c.name;
}

// The gate never opens again: each case closes it in a process of its own
// (a death test's child, which runs the test afresh). Its text is compared
// whole, not as a regular expression: glibc's regexec hung in the sanitized
// build.
TEST(RtExitGate, TheCloseWaitsForPassesHeldAndNoneIsGivenAfter) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto body = [] {
    std::atomic<bool> entered{false};
    std::atomic<bool> released{false};
    // The holder keeps a pass for 100 ms and sets `released` before the pass goes out of scope.
    std::thread holder([&] {
      rt::exit_gate::Pass pass;
      entered = static_cast<bool>(pass);
      std::this_thread::sleep_for(100ms);
      released = true;
    });
    while (!entered) std::this_thread::yield();
    // Returns only after the pass is gone, so `released` is already true when read next.
    rt::exit_gate::close();
    const bool waited = released;
    holder.join();
    // A pass asked for after the close is refused: its constructor sees the flag and takes back
    // its count.
    const bool refused = !rt::exit_gate::Pass();
    std::fprintf(stderr, "waited %d, refused %d\n", waited, refused);
    // _Exit skips atexit handlers and static destructors, so the exit-time close does not run and
    // only the exit code and printed line are judged.
    std::_Exit(0);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0),
              ::testing::Matcher<const std::string&>("waited 1, refused 1\n"));
}

TEST(RtExitGate, APassHeldPastTheBoundDoesNotHoldTheExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto body = [] {
    std::atomic<bool> entered{false};
    // Detached and never giving up its pass, so only the 50 ms bound can end the close.
    std::thread([&entered] {
      rt::exit_gate::Pass pass;  // a connect that never ends
      entered = true;
      for (;;) std::this_thread::sleep_for(1h);
    }).detach();
    while (!entered) std::this_thread::yield();
    // Returns once the 50 ms have passed although a pass is still held.
    rt::exit_gate::close(50ms);
    std::fprintf(stderr, "closed\n");
    std::_Exit(0);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), ::testing::Matcher<const std::string&>("closed\n"));
}
