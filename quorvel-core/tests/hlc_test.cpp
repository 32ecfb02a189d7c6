/*
 * Tests HlcClock ticking, observing, counter saturation and ordering across threads, driven by a
 * settable fake clock. It also checks Hlc ordering and the JSON read and write forms of Hlc,
 * BiTemporal and Lsn, including rejected inputs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "quorvel/core/bitemporal.hpp"
#include "quorvel/core/hlc.hpp"
#include "quorvel/core/storage/types.hpp"

using namespace quorvel;

namespace {

// All tests share this global time source, so each test sets it before making a clock.
std::atomic<std::uint64_t> fake_now{1000};
std::uint64_t fake_time() { return fake_now.load(); }

}  // namespace

TEST(HlcClock, TicksWithinAndAcrossMilliseconds) {
  fake_now = 1000;
  auto clock = HlcClock::make_with(&fake_time);
  // Creation took (1000, 0), so the first tick in that millisecond is (1000, 1).
  EXPECT_EQ(clock->tick(), (Hlc{1000, 1, 0}));
  EXPECT_EQ(clock->tick(), (Hlc{1000, 2, 0}));
  fake_now = 1005;
  EXPECT_EQ(clock->tick(), (Hlc{1005, 0, 0}));
  // A clock that steps back freezes wall time and counts.
  fake_now = 900;
  EXPECT_EQ(clock->tick(), (Hlc{1005, 1, 0}));
  EXPECT_EQ(clock->tick(), (Hlc{1005, 2, 0}));
  fake_now = 1006;
  EXPECT_EQ(clock->tick(), (Hlc{1006, 0, 0}));
}

TEST(HlcClock, ObservingAStampAheadMovesTheNextTickPastIt) {
  fake_now = 1000;
  auto clock = HlcClock::make_with(&fake_time);
  struct Case {
    Hlc seen;
    Hlc next;  // the tick after observing `seen`
  };
  // The cases run in order on one clock, so each expected tick builds on the tick before. In the
  // third case the wall clock still reads 1000, so the stamp stays at 2000 and only the counter
  // moves.
  const Case cases[] = {
      {{1000, 7, 0}, {1000, 8, 0}},  // same millisecond, later counter
      {{2000, 0, 0}, {2000, 1, 0}},  // another clock ahead of the wall
      {{1500, 9, 3}, {2000, 2, 0}},  // behind: nothing moves back
      {{2000, 2, 0}, {2000, 3, 0}},  // equal to the last stamp
  };
  for (const auto& c : cases) {
    clock->observe(c.seen);
    EXPECT_EQ(clock->tick(), c.next);
  }
}

// make_with's second argument starts the counter near its top. At UINT32_MAX the counter stops
// instead of wrapping, and the stamp repeats until wall time moves.
TEST(HlcClock, CounterSaturatesAndPreEpochCounts) {
  fake_now = 0;  // what now_millis gives before the epoch
  auto clock = HlcClock::make_with(&fake_time);
  EXPECT_EQ(clock->tick(), (Hlc{0, 1, 0}));
  for (int i = 0; i < 3; ++i) clock->tick();
  EXPECT_EQ(clock->last(), (Hlc{0, 4, 0}));

  fake_now = 50;
  auto top = HlcClock::make_with(&fake_time, UINT32_MAX - 1);
  EXPECT_EQ(top->tick(), (Hlc{50, UINT32_MAX, 0}));
  EXPECT_EQ(top->tick(), (Hlc{50, UINT32_MAX, 0}));
  fake_now = 51;
  EXPECT_EQ(top->tick(), (Hlc{51, 0, 0}));
}

// Four threads tick 2000 times each. Every thread must see its own stamps strictly rising, and
// once all stamps are sorted none may repeat.
TEST(HlcClock, StampsIncreaseAcrossThreads) {
  auto clock = HlcClock::make();
  std::vector<std::vector<Hlc>> seen(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) seen[t].push_back(clock->tick());
    });
  for (auto& th : threads) th.join();
  std::vector<Hlc> all;
  for (auto& v : seen) {
    for (std::size_t i = 1; i < v.size(); ++i) EXPECT_LT(v[i - 1], v[i]);
    all.insert(all.end(), v.begin(), v.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

TEST(Hlc, OrderingIsWallThenCounterThenNode) {
  EXPECT_LT((Hlc{5, 9, 0}), (Hlc{6, 0, 0}));
  EXPECT_LT((Hlc{5, 1, 7}), (Hlc{5, 2, 0}));
  EXPECT_LT((Hlc{5, 1, 0}), (Hlc{5, 1, 1}));
}

TEST(Hlc, JsonForms) {
  json::Writer w;
  hlc::write(w, Hlc{1746000000000, 1, 0});
  EXPECT_EQ(w.str(), R"({"wall_ms":1746000000000,"counter":1,"node_id":0})");

  // The reader takes both a three-element array and an object with its keys in any order. It
  // rejects missing or duplicate keys, arrays of the wrong length, a negative wall_ms, counter
  // 4294967296 and node_id 65536.
  auto read = [](std::string_view text) { return json::read_all(text, [](json::Reader& r) { return hlc::read(r); }); };
  EXPECT_EQ(read("[5,0,0]").value(), (Hlc{5, 0, 0}));
  EXPECT_EQ(read(R"({"counter":0,"wall_ms":5,"node_id":0,"x":1})").value(), (Hlc{5, 0, 0}));
  EXPECT_EQ(read(R"({"wall_ms":5,"counter":0})").error(), "missing field `node_id`");
  EXPECT_EQ(read(R"({"wall_ms":5,"wall_ms":6,"counter":0,"node_id":0})").error(), "duplicate field `wall_ms`");
  EXPECT_FALSE(read(R"({"wall_ms":5,"counter":4294967296,"node_id":0})"));
  EXPECT_FALSE(read(R"({"wall_ms":5,"counter":1,"node_id":65536})"));
  EXPECT_FALSE(read("[5,0]"));
  EXPECT_FALSE(read("[5,0,0,0]"));
  EXPECT_FALSE(read(R"({"wall_ms":-1,"counter":0,"node_id":0})"));

  EXPECT_EQ(hlc::from_value(hlc::to_value(Hlc{7, 8, 9})).value(), (Hlc{7, 8, 9}));
  EXPECT_FALSE(hlc::from_value(json::Value{{"wall_ms", 1}}));
}

TEST(BiTemporal, JsonForms) {
  BiTemporal bt = BiTemporal::at(Hlc{5, 0, 0});
  json::Writer w;
  bitemporal::write(w, bt);
  EXPECT_EQ(w.str(),
            R"({"valid":[{"wall_ms":5,"counter":0,"node_id":0},null],"sys":[{"wall_ms":5,"counter":0,"node_id":0},null]})");

  auto read = [](std::string_view text) {
    return json::read_all(text, [](json::Reader& r) { return bitemporal::read(r); });
  };
  EXPECT_EQ(read(w.str()).value(), bt);
  // Bound order is free, and a null end means the interval is still open.
  auto closed = read(R"({"sys":[[1,0,0],[2,0,0]],"valid":[[1,0,0],null]})").value();
  EXPECT_EQ(closed.sys.end, (Hlc{2, 0, 0}));
  EXPECT_EQ(closed.valid.end, std::nullopt);
  EXPECT_FALSE(read(R"({"valid":[[1,0,0],null,null],"sys":[[1,0,0],null]})"));
  EXPECT_EQ(read(R"({"valid":[[1,0,0],null]})").error(), "missing field `sys`");
  // The whole value may also be written as a pair of intervals, valid first.
  EXPECT_TRUE(read(R"([[[1,0,0],null],[[1,0,0],null]])"));
}

// One tick feeds both intervals, so they start together and the clock moves by one.
TEST(BiTemporal, NowTicksOnceForBothIntervals) {
  fake_now = 77;
  auto clock = HlcClock::make_with(&fake_time);
  BiTemporal bt = BiTemporal::now(*clock);
  EXPECT_EQ(bt.valid.start, (Hlc{77, 1, 0}));
  EXPECT_EQ(bt.sys.start, bt.valid.start);
  EXPECT_EQ(clock->last(), (Hlc{77, 1, 0}));
}

TEST(Lsn, TextAndJson) {
  EXPECT_EQ((Lsn{1746000000000, 1}).to_string(), "1746000000000:1");
  EXPECT_EQ((Lsn{0, 0}).to_string(), "0:0");
  json::Writer w;
  lsn::write(w, Lsn{3, 4});
  EXPECT_EQ(w.str(), R"({"wall_ms":3,"counter":4})");
  // Keys in any order and unknown keys such as "z" are accepted when reading an Lsn back.
  auto back = json::read_all(R"({"counter":4,"wall_ms":3,"z":null})", [](json::Reader& r) { return lsn::read(r); });
  EXPECT_EQ(back.value(), (Lsn{3, 4}));
}
