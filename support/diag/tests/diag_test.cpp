#include "quorvel/diag.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <cstdint>
#include <limits>
#include <set>
#include <thread>

namespace diag = quorvel::diag;
using diag::Level;

namespace {

// Counts span exits, which CaptureSink does not record.
struct ExitCounter : diag::Sink {
  // Guards `exits` so that span exits ending on different threads are pushed one at a time.
  std::mutex mu;
  std::vector<std::uint64_t> exits;
  // Events are ignored here; the test that adds this sink records them through a separate
  // ScopedCapture.
  void on_event(const diag::Event&) override {}
  void on_span_exit(const diag::SpanRecord& s) override {
    std::lock_guard lock(mu);
    exits.push_back(s.id);
  }
};

}  // namespace

TEST(DiagEvents, ReachCaptureSinkWithTargetLevelMessageAndTypedFields) {
  // The capture installs its sink for this scope; its records are read through `cap->`.
  diag::ScopedCapture cap;
  diag::warn("quorvel::test", "k clamped to MAX_K",
             {{"k", std::int32_t{-3}}, {"max", std::uint64_t{1000}}, {"ratio", 0.25}, {"on", true},
              {"name", "alpha"}});

  auto events = cap->events();
  ASSERT_EQ(events.size(), 1u);
  const auto& e = events[0];
  EXPECT_EQ(e.level, Level::Warn);
  EXPECT_EQ(e.target, "quorvel::test");
  EXPECT_EQ(e.message, "k clamped to MAX_K");
  EXPECT_EQ(e.span, "");
  EXPECT_EQ(e.span_id, 0u);

  // Types are kept, not flattened to text.
  ASSERT_NE(e.field("k"), nullptr);
  EXPECT_EQ(e.field("k")->repr(), diag::Value::Repr(std::int64_t{-3}));
  EXPECT_EQ(e.field("max")->repr(), diag::Value::Repr(std::uint64_t{1000}));
  EXPECT_EQ(e.field("ratio")->repr(), diag::Value::Repr(0.25));
  EXPECT_EQ(e.field("on")->repr(), diag::Value::Repr(true));
  EXPECT_EQ(e.field("name")->repr(), diag::Value::Repr(std::string("alpha")));

  // field_text is the field's to_string form, so -3 reads as "-3" and a string field reads without
  // quotes.
  EXPECT_EQ(e.field_text("k"), "-3");
  EXPECT_EQ(e.field_text("name"), "alpha");
  // A missing field gives nullopt and nullptr rather than an empty text or value.
  EXPECT_EQ(e.field_text("missing"), std::nullopt);
  EXPECT_EQ(e.field("missing"), nullptr);

  // count and with_message select captured events by their exact message text.
  EXPECT_EQ(cap->count("k clamped to MAX_K"), 1u);
  EXPECT_EQ(cap->with_message("other").size(), 0u);
}

TEST(DiagEvents, ValueDisplayText) {
  struct Case {
    diag::Value value;
    std::string text;
  };
  // Quotes are not escaped in display text. Whole doubles drop their fraction ("1"). Large ones
  // switch to exponent form ("1e+21"). Negative zero keeps its sign.
  const Case cases[] = {
      {diag::Value("plain text"), "plain text"},
      {diag::Value(std::string("with \"quotes\"")), "with \"quotes\""},
      {diag::Value(std::string_view("")), ""},
      {diag::Value(true), "true"},
      {diag::Value(false), "false"},
      {diag::Value(std::int64_t{-42}), "-42"},
      {diag::Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {diag::Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {diag::Value(std::uint8_t{7}), "7"},  // a number, not a character
      {diag::Value(0.1), "0.1"},
      {diag::Value(1.0), "1"},
      {diag::Value(1e21), "1e+21"},
      {diag::Value(0.1f), "0.10000000149011612"},  // widened to double first
      {diag::Value(-0.0), "-0"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.to_string(), c.text);
}

TEST(DiagLevels, SinksOnlyReceiveTheirLevelsAndEnabledFollowsTheLowest) {
  // This relies on every earlier test having removed its sinks.
  EXPECT_FALSE(diag::enabled(Level::Error)) << "no sink is installed by default";

  auto debug_sink = std::make_shared<diag::CaptureSink>(Level::Debug);
  {
    // enabled(L) is true when L is at or above the lowest minimum among installed sinks; with only
    // this Warn sink, Info is off.
    diag::ScopedCapture warn_cap(Level::Warn);
    EXPECT_FALSE(diag::enabled(Level::Info));
    EXPECT_TRUE(diag::enabled(Level::Warn));
    EXPECT_TRUE(diag::enabled(Level::Error));

    // A Debug sink lowers that threshold, so Debug becomes enabled for every emitter, yet the Warn
    // sink still gets only Warn and above.
    diag::add_sink(debug_sink);
    EXPECT_TRUE(diag::enabled(Level::Debug));

    diag::debug("t", "d");
    diag::info("t", "i");
    diag::warn("t", "w");
    diag::error("t", "e");

    std::vector<std::string> seen;
    for (const auto& e : warn_cap->events()) seen.push_back(e.message);
    EXPECT_EQ(seen, (std::vector<std::string>{"w", "e"}));
    // The Debug sink saw all four events (d, i, w, e); the Warn capture saw only two of them.
    EXPECT_EQ(debug_sink->events().size(), 4u);

    // debug_sink stays alive through its shared_ptr but is no longer called, and the threshold
    // rises back to Warn.
    diag::remove_sink(debug_sink.get());
    EXPECT_FALSE(diag::enabled(Level::Debug));
    EXPECT_TRUE(diag::enabled(Level::Warn));
  }
  // warn_cap ended with its scope, so no sink remains and even Error is disabled.
  EXPECT_FALSE(diag::enabled(Level::Error));
}

// A sink whose minimum follows something outside (a logging configuration):
// `enabled` follows it once told, and a level above Error means nothing.
TEST(DiagLevels, EnabledFollowsASinkWhoseMinimumMoves) {
  struct Moving : diag::Sink {
    // The minimum lives in an atomic because the test changes it after the sink is installed,
    // while min_level may read it.
    std::atomic<int> min{static_cast<int>(Level::Warn)};
    std::atomic<int> seen{0};
    void on_event(const diag::Event&) override { ++seen; }
    Level min_level() const override { return static_cast<Level>(min.load()); }
  };
  auto sink = std::make_shared<Moving>();
  diag::add_sink(sink);
  EXPECT_FALSE(diag::enabled(Level::Debug));
  sink->min = static_cast<int>(Level::Debug);
  diag::levels_changed();
  EXPECT_TRUE(diag::enabled(Level::Debug));
  diag::debug("t", "d");
  EXPECT_EQ(sink->seen, 1);
  sink->min = static_cast<int>(Level::Error) + 1;
  diag::levels_changed();
  EXPECT_FALSE(diag::enabled(Level::Error));
  diag::error("t", "e");
  EXPECT_EQ(sink->seen, 1);
  // Removed by hand, since no ScopedCapture owns this sink.
  diag::remove_sink(sink.get());
}

TEST(DiagSinks, NothingIsDeliveredAfterRemoval) {
  auto sink = std::make_shared<diag::CaptureSink>();
  diag::add_sink(sink);
  diag::info("t", "before");
  diag::remove_sink(sink.get());
  diag::info("t", "after");
  { diag::Span span("t", "quorvel.after"); }

  // The sink outlives its removal through the shared_ptr, so its record shows only the event from
  // before removal and no span.
  ASSERT_EQ(sink->events().size(), 1u);
  EXPECT_EQ(sink->events()[0].message, "before");
  EXPECT_TRUE(sink->spans().empty());

  // A ScopedCapture removes its sink when it ends.
  { diag::ScopedCapture cap; }
  EXPECT_FALSE(diag::enabled(Level::Error));
}

TEST(DiagSinks, SinkMayRemoveItselfWhileBeingCalled) {
  // Sinks are called outside the registry lock; this would deadlock otherwise.
  struct SelfRemoving : diag::Sink {
    int calls = 0;
    void on_event(const diag::Event&) override {
      ++calls;
      diag::remove_sink(this);
    }
  };
  auto sink = std::make_shared<SelfRemoving>();
  diag::add_sink(sink);
  diag::info("t", "one");
  diag::info("t", "two");
  EXPECT_EQ(sink->calls, 1);
}

TEST(DiagSinks, ConcurrentEmitAndSinkChangesDeliverWholeEvents) {
  diag::ScopedCapture steady;
  constexpr int kThreads = 4, kEach = 500;
  std::atomic<bool> stop{false};
  // Adds and removes a fresh sink in a loop until every emitter is done, so the registry changes
  // during emission.
  std::thread churn([&] {
    while (!stop.load()) {
      auto s = std::make_shared<diag::CaptureSink>();
      diag::add_sink(s);
      diag::remove_sink(s.get());
    }
  });
  std::vector<std::thread> emitters;
  for (int t = 0; t < kThreads; ++t)
    emitters.emplace_back([t] {
      // Each event carries two int fields, so a torn or half-delivered event would show a
      // different field count.
      for (int i = 0; i < kEach; ++i) diag::info("t", "tick", {{"thread", t}, {"i", i}});
    });
  for (auto& th : emitters) th.join();
  stop = true;
  churn.join();

  auto events = steady->events();
  // 4 threads × 500 events = 2000, so no event reached `steady` twice or was lost.
  ASSERT_EQ(events.size(), std::size_t{kThreads * kEach});
  for (const auto& e : events) {
    ASSERT_EQ(e.fields.size(), 2u);
    EXPECT_EQ(e.message, "tick");
  }
}

TEST(DiagOnce, FiresExactlyOnceAcrossThreads) {
  diag::Once once;
  EXPECT_FALSE(once.done());
  constexpr int kThreads = 8;
  // The barrier releases all 8 threads together so their first() calls race. 8 × 100 = 800 calls
  // must yield exactly one true.
  std::barrier start(kThreads);
  std::atomic<int> firsts{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int j = 0; j < 100; ++j)
        if (once.first()) firsts.fetch_add(1);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(firsts.load(), 1);
  EXPECT_TRUE(once.done());

  // Re-armed (for tests), it fires exactly once more.
  diag::rearm_once_guards();
  // rearm_once_guards resets this local Once as well, so done() is false again and first()
  // succeeds once more.
  EXPECT_FALSE(once.done());
  EXPECT_TRUE(once.first());
  EXPECT_FALSE(once.first());
}

TEST(DiagSpans, TagEventsAndReportEnterAndExit) {
  diag::ScopedCapture cap;
  auto exits = std::make_shared<ExitCounter>();
  // ExitCounter is added beside the capture only to record the order in which spans exit.
  diag::add_sink(exits);

  std::uint64_t outer_id = 0, inner_id = 0;
  {
    diag::Span outer("quorvel::ingest", "quorvel.ingest", {{"scope", "s1"}});
    outer_id = outer.id();
    // Span::info tags the event with this span's name and id.
    outer.info("ingest started", {{"n", 3}});
    {
      diag::Span inner("quorvel::extract", "quorvel.extract");
      inner_id = inner.id();
      inner.warn("extract_failed; continuing");
      // Passing the span explicitly to emit tags the event the same way inner.warn does.
      diag::emit(Level::Debug, "quorvel::extract", "explicit", {}, &inner);
    }
    diag::info("quorvel::ingest", "outside any span");
  }
  // Both spans have already exited here, so their exits are recorded before the counter is
  // removed.
  diag::remove_sink(exits.get());

  // Span ids start at 1; 0 marks "no span".
  EXPECT_GE(outer_id, 1u);
  EXPECT_NE(outer_id, inner_id);

  auto started = cap->with_message("ingest started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].span, "quorvel.ingest");
  EXPECT_EQ(started[0].span_id, outer_id);
  EXPECT_EQ(started[0].target, "quorvel::ingest");
  EXPECT_EQ(started[0].field_text("n"), "3");

  for (const char* msg : {"extract_failed; continuing", "explicit"}) {
    auto e = cap->with_message(msg);
    ASSERT_EQ(e.size(), 1u) << msg;
    EXPECT_EQ(e[0].span, "quorvel.extract");
    EXPECT_EQ(e[0].span_id, inner_id);
  }
  auto outside = cap->with_message("outside any span");
  ASSERT_EQ(outside.size(), 1u);
  EXPECT_EQ(outside[0].span_id, 0u);

  // spans() holds one record per span entered, in the order they were opened: outer first, then
  // inner.
  auto spans = cap->spans();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].name, "quorvel.ingest");
  EXPECT_EQ(spans[0].target, "quorvel::ingest");
  EXPECT_EQ(spans[0].id, outer_id);
  ASSERT_EQ(spans[0].fields.size(), 1u);
  EXPECT_EQ(spans[0].fields[0].name, "scope");
  EXPECT_EQ(spans[1].id, inner_id);

  // Inner closes first.
  EXPECT_EQ(exits->exits, (std::vector<std::uint64_t>{inner_id, outer_id}));
}

TEST(DiagSpans, IdsAreUniqueAcrossThreads) {
  constexpr int kThreads = 4, kEach = 1000;
  std::vector<std::vector<std::uint64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&ids, t] {
      // Each temporary Span is destroyed at the end of this statement. With no sink installed, ids
      // are still drawn, and 4 × 1000 must all differ.
      for (int i = 0; i < kEach; ++i) ids[t].push_back(diag::Span("t", "s").id());
    });
  for (auto& th : threads) th.join();
  std::set<std::uint64_t> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(all.count(0), 0u);
}

TEST(DiagSpans, CarryTheirLevelAndFieldsDeclaredWithoutValue) {
  diag::ScopedCapture info_sink(Level::Info);
  diag::ScopedCapture warn_sink(Level::Warn);
  {
    // diag::unset declares a field without a value. Its record shows is_set() false and empty
    // text, while `n` is set.
    diag::Span span(Level::Info, "t", "quorvel.op", {{"correlation_id", diag::unset}, {"n", 2u}});
    // A Debug span is below both sinks' minimums, so neither sink records it.
    diag::Span quiet(Level::Debug, "t", "quorvel.quiet");
  }
  auto spans = info_sink->spans();
  ASSERT_EQ(spans.size(), 1u);  // the debug span stays below this sink
  EXPECT_EQ(spans[0].level, Level::Info);
  ASSERT_EQ(spans[0].fields.size(), 2u);
  EXPECT_EQ(spans[0].fields[0].name, "correlation_id");
  EXPECT_FALSE(spans[0].fields[0].value.is_set());
  EXPECT_EQ(spans[0].fields[0].value.to_string(), "");
  EXPECT_TRUE(spans[0].fields[1].value.is_set());
  // Both spans are below Warn, so the Warn capture records no spans at all.
  EXPECT_TRUE(warn_sink->spans().empty());

  // unset works the same for event fields: the field exists but has no value.
  diag::info("t", "declared", {{"scope", diag::unset}});
  auto e = info_sink->with_message("declared");
  ASSERT_EQ(e.size(), 1u);
  ASSERT_NE(e[0].field("scope"), nullptr);
  EXPECT_FALSE(e[0].field("scope")->is_set());
}
