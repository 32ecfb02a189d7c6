/*
 * Tests the embedded connection pool directly: acquire yields a Lease, and the connection goes
 * back to the pool when the lease is destroyed. A TEMP table marker tells whether a lease got the
 * same connection again, since such a table lives only on the connection that created it. Settings
 * cover the pool size, the acquire timeout, idle and lifetime retirement, keep_forever and an
 * optional per-connection check. The tests show that timeouts, failed checks and cancellations
 * never lose the connection a keep_forever pool must keep.
 */
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "quorvel/rt_cancel.hpp"

#include "../src/internal.hpp"

using namespace quorvel;
using namespace std::chrono_literals;
using embedded::Pool;
using embedded::PoolSettings;

namespace {

// A TEMP table exists only on the connection that made it, so finding it
// tells a reused connection from a new one.
void mark(sqlite::Connection& c) { ASSERT_TRUE(c.exec("CREATE TEMP TABLE IF NOT EXISTS marker (x)")); }
bool marked(sqlite::Connection& c) { return c.exec("SELECT * FROM temp.marker").has_value(); }

// Blocks the calling thread on the pool's coroutine acquire.
StorageResult<Pool::Lease> acquire(Pool& pool) { return rt::block_on(pool.acquire()); }

// Only max is set; every other setting keeps its default.
PoolSettings settings(std::size_t max) {
  PoolSettings s;
  s.max = max;
  return s;
}

}  // namespace

TEST(EmbeddedPool, AcquireGivesUpAfterItsTimeoutAndLosesNoConnection) {
  PoolSettings s = settings(1);
  s.acquire_timeout = 50ms;
  Pool pool({}, s);
  {
    auto held = acquire(pool);
    ASSERT_TRUE(held);
    // With max 1 and the only connection held, this acquire fails once the 50 ms timeout passes.
    auto waited = acquire(pool);
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().detail(), "embedded(sqlite): pool timed out while waiting for an open connection");
    EXPECT_EQ(waited.error().kind(), StorageError::Kind::Backend);
  }
  // The connection given back after a waiter gave up is lent again at once.
  auto again = acquire(pool);
  ASSERT_TRUE(again) << again.error().detail();
}

TEST(EmbeddedPool, AWaiterGetsTheConnectionReleasedWithinItsTimeout) {
  PoolSettings s = settings(1);
  Pool pool({}, s);
  auto held = std::make_optional(acquire(pool));
  ASSERT_TRUE(*held);
  // Releases the lease after 30 ms while the main thread is already waiting in acquire.
  std::thread releaser([&] {
    std::this_thread::sleep_for(30ms);
    held.reset();
  });
  auto waited = acquire(pool);
  releaser.join();
  ASSERT_TRUE(waited) << waited.error().detail();
}

TEST(EmbeddedPool, RetiresIdleAndOldConnectionsUnlessKeptForever) {
  struct Case {
    const char* name;
    std::chrono::milliseconds idle, lifetime;
    bool keep_forever;
    bool reused;
  };
  const Case cases[] = {
      {"fresh connection is reused", 600s, 1800s, false, true},
      {"idle past its limit is closed", 1ms, 1800s, false, false},
      {"open past its lifetime is closed", 600s, 1ms, false, false},
      {"the in-memory connection is kept", 1ms, 1ms, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PoolSettings s = settings(1);
    s.idle_timeout = c.idle;
    s.max_lifetime = c.lifetime;
    s.keep_forever = c.keep_forever;
    Pool pool({}, s);
    {
      auto first = acquire(pool);
      ASSERT_TRUE(first);
      mark(first->conn());
    }
    // The 20 ms sleep outlasts a 1 ms idle or lifetime limit, so those cases must get a new,
    // unmarked connection unless keep_forever is set.
    std::this_thread::sleep_for(20ms);
    auto second = acquire(pool);
    ASSERT_TRUE(second);
    EXPECT_EQ(marked(second->conn()), c.reused);
  }
}

TEST(EmbeddedPool, AConnectionThatFailsItsCheckIsNeverLent) {
  int failures = 1;
  // The check fails exactly once, and only on a marked connection, so only the connection used
  // first is refused.
  auto check = [&](sqlite::Connection& c) -> sqlite::Result<void> {
    if (failures > 0 && marked(c)) {
      --failures;
      return std::unexpected(sqlite::Error{1, "check failed"});
    }
    return {};
  };
  {
    // With max 2, the pool can open a fresh connection in place of the refused one.
    Pool pool({}, settings(2), check);
    {
      auto first = acquire(pool);
      ASSERT_TRUE(first);
      mark(first->conn());
    }
    auto second = acquire(pool);
    ASSERT_TRUE(second);
    EXPECT_FALSE(marked(second->conn())) << "the failed connection was replaced";
  }
  // The in-memory store cannot replace its connection: the failure is
  // reported, and the connection stays for the next caller.
  failures = 1;
  PoolSettings kept = settings(1);
  kept.keep_forever = true;
  Pool pool({}, kept, check);
  {
    auto first = acquire(pool);
    ASSERT_TRUE(first);
    mark(first->conn());
  }
  auto refused = acquire(pool);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail(), "embedded(sqlite): check failed");
  // failures has dropped to 0, so this time the check passes and the kept, marked connection is
  // lent.
  auto next = acquire(pool);
  ASSERT_TRUE(next);
  EXPECT_TRUE(marked(next->conn()));
}

TEST(EmbeddedPool, ACancelAtAnyMomentOfAnAcquireGivesTheConnectionBack) {
  // The in-memory store's one connection is its database: losing it loses
  // every record.
  PoolSettings kept = settings(1);
  kept.keep_forever = true;
  Pool pool({}, kept);
  {
    auto first = acquire(pool);
    ASSERT_TRUE(first);
    mark(first->conn());
  }
  std::mt19937 rng(3);
  int cancelled = 0;
  // Four hundred rounds with random hold times under 300 µs and cancel delays under 400 µs, so the
  // cancel falls both before and after the handoff. The fixed seed makes the rounds repeatable.
  for (int round = 0; round < 400; ++round) {
    // The cancel lands while the acquire waits for the connection another
    // caller holds, or just after it came.
    auto held = std::make_optional(acquire(pool));
    ASSERT_TRUE(*held);
    const auto hold_for = std::chrono::microseconds(rng() % 300);
    std::thread releaser([&] {
      std::this_thread::sleep_for(hold_for);
      held.reset();
    });
    auto lend = [&]() -> rt::Task<bool> {
      auto lease = co_await pool.acquire();
      co_return lease.has_value();
    };
    auto run = rt::run_cancelled(lend(), std::chrono::microseconds(rng() % 400));
    releaser.join();
    // An empty value means the cancel won; the recorded failure must then be a cancellation and
    // nothing else.
    if (!run.value) {
      ASSERT_TRUE(rt::is_cancel(run.failure));
      ++cancelled;
    }
    auto next = acquire(pool);
    ASSERT_TRUE(next) << "round " << round << ": " << next.error().detail();
    ASSERT_TRUE(marked(next->conn())) << "round " << round << ": the kept connection was replaced";
  }
  // At least one round must really have been cancelled, or the race was never exercised.
  EXPECT_GT(cancelled, 0);
}
