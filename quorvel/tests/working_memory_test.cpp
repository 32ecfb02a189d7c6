/*
 * Tests the WorkingMemory consolidation pass: a pass for one scope and source prefix drains the
 * consolidate topic, hands its own events to the installed consolidator, and settles the rest so
 * other readers still get them. WorkingMemoryPass runs on the in-memory queue store with Held or
 * AtMostOnce delivery, so acknowledged, released and lapsed counts can be checked. WorkingMemoryOn
 * repeats the main cases on each server backend through the engine's own storage, and one test
 * shows the embedded backend refusing the subscription. Tests using the pinned ActR consolidator
 * set pinned_secs before publishing, so event ages and activation scores are fixed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "backends.hpp"
#include "env_guard.hpp"
#include "worker_fixtures.hpp"
#include "quorvel/diag.hpp"
#include "quorvel/engine/handle.hpp"
#include "quorvel/engine/working_memory.hpp"

using namespace quorvel;
using namespace quorvel::testq;
using testing_env::EnvGuard;

namespace {

// The topic and consumer group a pass drains; the subscription test checks both names.
constexpr std::string_view kTopic = "__quorvel_consolidate__";
const std::string kGroup = "quorvel-consolidate-v0";
const Scope kScope = *Scope::make("meetings");
// Three distinct episode ids built from parts, one per role: own event, foreign event, old event.
const Ulid kA = Ulid::from_parts(1, 0, 1), kB = Ulid::from_parts(2, 0, 2), kC = Ulid::from_parts(3, 0, 3);

class WorkingMemoryPass : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }
  // A fresh store and engine.
  void reopen(QueueStorage::Delivery delivery = QueueStorage::Delivery::Held) {
    // The old store's streams are ended before it is replaced, so no waiting read is left on it.
    if (store_) store_->end_all_streams();
    // Graph, verify and consolidate workers stay off, so the pass is the only reader of the
    // consolidate topic.
    for (const char* name : {"QUORVEL_GRAPH_ENABLED", "QUORVEL_CONSOLIDATOR_BACKEND", "QUORVEL_VERIFY_ENABLED",
                             "QUORVEL_CONSOLIDATE_ENABLED"})
      env_.unset(name);
    env_.set("QUORVEL_EMBEDDER_DIR", "/nonexistent/quorvel-test");
    env_.set("QUORVEL_RERANKER_DIR", "/nonexistent/quorvel-test");
    store_ = queue_store(delivery);
    auto q = rt::block_on(Quorvel::open_with_storage(store_, nullptr, std::make_shared<NoopEmbedder>(8)));
    if (!q) throw std::runtime_error(q.error().message());
    // Held in an optional because the engine only exists once the store is open; a failed reopen
    // throws before it.
    q_.emplace(std::move(*q));
  }
  void TearDown() override { store_->end_all_streams(); }

  void publish(std::string payload) {
    SharedBytes bytes(std::move(payload));
    ASSERT_TRUE(rt::block_on(store_->publish(kScope, kTopic, 0, bytes)).has_value());
  }
  Result<ConsolidationReport> pass() {
    // Each call makes a new WorkingMemory for kScope with the prefix "meeting:notes/", so every
    // pass starts with no state of its own.
    return rt::block_on(WorkingMemory::make(*q_, kScope, "meeting:notes/").consolidate());
  }
  // nullptr is accepted and leaves the pipeline with no consolidator.
  void install(std::shared_ptr<Consolidator> c) { q_->consolidator_pipeline()->install_consolidator(std::move(c)); }

  EnvGuard env_;
  std::shared_ptr<QueueStorage> store_;
  std::optional<Quorvel> q_;
};

TEST_F(WorkingMemoryPass, ConsolidatesItsOwnEventsAndPutsTheOthersBack) {
  install(pinned_actr());
  // Pinned at 1,000,000 s, so now_ms is 1,000,000,000 and event ages are exact.
  pinned_secs = 1'000'000;
  const std::uint64_t now_ms = pinned_secs * 1000;
  const ConsolidateEvent foreign = event(kB, now_ms, "chat:1/x");
  // Three events of kA at the pinned time give its promotion a score of exactly log(3). The event
  // of kC, 50 s older, is archived instead.
  for (int i = 0; i < 3; ++i) publish(event(kA, now_ms, "meeting:notes/a").to_json());
  publish(foreign.to_json());
  // A payload that is not an event; the pass acknowledges it and reports nothing.
  publish("garbage");
  publish(event(kC, now_ms - 50'000, "meeting:notes/c").to_json());

  diag::ScopedCapture capture;
  auto report = pass();
  ASSERT_TRUE(report.has_value()) << report.error().message();
  ASSERT_EQ(report->promotions.size(), 1u);
  EXPECT_EQ(report->promotions[0].episode_id, kA);
  EXPECT_DOUBLE_EQ(report->promotions[0].activation_score, std::log(3.0));
  ASSERT_EQ(report->archives.size(), 1u);
  EXPECT_EQ(report->archives[0].fact_id, synthesize_fact_id_from_episode(kC));
  EXPECT_EQ(report->communities_rebuilt, 0u);

  auto audits = store_->payloads("__quorvel_audit__");
  ASSERT_EQ(audits.size(), 2u);
  EXPECT_TRUE(audits[0].starts_with(R"({"kind":"ConsolidatorPromotion")"));
  EXPECT_TRUE(audits[1].starts_with(R"({"kind":"ConsolidatorArchive")"));
  // The pass's own events are acknowledged, the garbage too (gone without
  // a word); the foreign event is released for another reader, not copied.
  // (The pass's last read, still waiting, may take it and release it once
  // more.)
  ASSERT_TRUE(eventually([&] { return store_->pending(std::string(kTopic), kGroup) == 1; }));
  // Six messages were published and six remain, so the foreign event was released, not copied. The
  // five acknowledged are three of kA, kC and the garbage.
  EXPECT_EQ(store_->published(kTopic).size(), 6u);
  const QueueStorage::Settled settled = store_->settled(std::string(kTopic), kGroup);
  EXPECT_EQ(settled.acked, 5u);
  // At least one release, since the pass's waiting read may take the foreign event and release it
  // again.
  EXPECT_GE(settled.released, 1u);
  EXPECT_EQ(settled.held + settled.lapsed, 0u);
  EXPECT_EQ(capture->count("consolidate: failed to re-queue foreign event; it will be lost for this scope's pass"), 0u);
  EXPECT_EQ(store_->subscriptions().at(0),
            (QueueStorage::Subscribed{"meetings", "quorvel-consolidate-v0", "__quorvel_consolidate__", 0}));
  EXPECT_FALSE(q_->consolidator_pipeline()->is_enabled()) << "the pass runs with the pipeline off";
}

TEST_F(WorkingMemoryPass, APassTakesAtMost1024Events) {
  auto recorder = std::make_shared<RecordingConsolidator>();
  install(recorder);
  // 1500 events, all under the prefix, each with its own source so the order taken can be read
  // back.
  for (int i = 0; i < 1500; ++i) publish(event(kA, 1, "meeting:notes/" + std::to_string(i)).to_json());
  ASSERT_TRUE(pass().has_value());
  ASSERT_EQ(recorder->pass_count(), 1u);
  EXPECT_EQ(recorder->passes()[0].size(), 1024u);
  // The last event taken carries index 1023, the 1024th published, so a pass takes events in
  // publish order.
  EXPECT_EQ(recorder->passes()[0].back().source, "meeting:notes/1023");
  // 1500 − 1024 = 476 left pending for later passes.
  EXPECT_EQ(store_->pending(std::string(kTopic), kGroup), 476u);
}

TEST_F(WorkingMemoryPass, AnEmptyQueueOrNoConsolidator) {
  auto recorder = std::make_shared<RecordingConsolidator>();
  install(recorder);
  // On an empty queue the consolidator is still called once, with no events, and its empty report
  // is returned.
  auto empty = pass();
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, ConsolidationReport{});
  ASSERT_EQ(recorder->pass_count(), 1u);
  EXPECT_TRUE(recorder->passes()[0].empty());

  // With no consolidator installed the pass returns an empty report with no error and audits
  // nothing.
  install(nullptr);
  publish(event(kA, 1, "meeting:notes/a").to_json());
  auto none = pass();
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, ConsolidationReport{});
  EXPECT_TRUE(store_->published("__quorvel_audit__").empty());
}

TEST_F(WorkingMemoryPass, AFailedConsolidatorPutsItsEventsBack) {
  struct Case {
    RecordingConsolidator::Outcome outcome;
    std::string message;
  };
  const Case cases[] = {
      {RecordingConsolidator::Outcome::Error, "consolidate: backend: model offline"},
      {RecordingConsolidator::Outcome::Throw, "consolidate: backend: consolidator panicked: consolidator blew up"},
  };
  for (const auto& c : cases) {
    auto recorder = std::make_shared<RecordingConsolidator>();
    recorder->script(c.outcome);
    install(recorder);
    const ConsolidateEvent mine = event(kA, 1, "meeting:notes/a"), theirs = event(kB, 1, "chat:2/b");
    publish(mine.to_json());
    publish(theirs.to_json());
    auto report = pass();
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error().message(), c.message);

    // The next pass gets this memory's event again; the other one waits.
    auto again = std::make_shared<RecordingConsolidator>();
    install(again);
    // A new consolidator's pass gets this memory's event back, and only it.
    ASSERT_TRUE(pass().has_value());
    ASSERT_EQ(again->pass_count(), 1u);
    EXPECT_EQ(again->passes()[0], std::vector<ConsolidateEvent>{mine});
    ASSERT_TRUE(eventually([&] { return store_->pending(std::string(kTopic), kGroup) == 1; }));
    // The topic holds the two original payloads in order, so a failed pass releases its events
    // rather than publishing them again.
    EXPECT_EQ(store_->payloads(kTopic), (std::vector<std::string>{mine.to_json(), theirs.to_json()}))
        << "released, never copied";
    EXPECT_EQ(store_->settled(std::string(kTopic), kGroup).acked, 1u);
    // A fresh store for the next case, so counts don't carry over.
    reopen();
  }
}

// A backend that acknowledges on delivery: foreign events are published
// again, and one whose publish fails is lost.
TEST_F(WorkingMemoryPass, ForeignEventsThatCannotBePutBackAreCounted) {
  // With delivery that acknowledges on receipt, release is not possible, so foreign events must be
  // published again.
  reopen(QueueStorage::Delivery::AtMostOnce);
  install(std::make_shared<NoopConsolidator>());
  publish(event(kA, 1, "chat:1/a").to_json());
  publish(event(kB, 1, "chat:1/b").to_json());
  // The next two publishes on the topic fail, which covers the re-publish of both foreign events.
  store_->fail_publishes(std::string(kTopic), 2, StorageError::backend("queue full"));
  diag::ScopedCapture capture;
  ASSERT_TRUE(pass().has_value());
  // Each lost event gets its own message, with its source and the publish error.
  auto each = capture->with_message("consolidate: failed to re-queue foreign event; it will be lost for this scope's pass");
  ASSERT_EQ(each.size(), 2u);
  EXPECT_EQ(each[0].field_text("source"), "chat:1/a");
  EXPECT_EQ(each[0].field_text("error"), "backend: queue full");
  // One warning sums up the pass: the lost count and the prefix of the pass that dropped them.
  auto summary = capture->with_message("consolidate: 2 foreign event(s) could not be re-queued and will be lost");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0].level, diag::Level::Warn);
  EXPECT_EQ(summary[0].field_text("lost"), "2");
  EXPECT_EQ(summary[0].field_text("scope_prefix"), "meeting:notes/");
}

// Other tenants' events ahead of this one's: the drain holds them while it
// reads past them, then releases them, untouched, for their own readers.
TEST_F(WorkingMemoryPass, OtherScopesEventsAreReleasedOnceTheDrainReadPastThem) {
  auto recorder = std::make_shared<RecordingConsolidator>();
  install(recorder);
  const Scope other = *Scope::make("meetings-b");
  for (int i = 0; i < 5; ++i) {
    // Another scope's events with the same source prefix, queued ahead of this scope's own.
    SharedBytes theirs(event(kB, 1, "meeting:notes/b" + std::to_string(i)).to_json());
    ASSERT_TRUE(rt::block_on(store_->publish(other, kTopic, 0, theirs)).has_value());
  }
  publish(event(kA, 1, "meeting:notes/a").to_json());
  ASSERT_TRUE(pass().has_value());
  // Only this scope's event reaches the consolidator; the prefix alone does not decide.
  EXPECT_EQ(recorder->sources(), (std::vector<std::string>{"meeting:notes/a"}));
  // All five foreign-scope events are pending again, and the topic still holds only the six
  // published.
  ASSERT_TRUE(eventually([&] { return store_->pending(std::string(kTopic), kGroup) == 5; }));
  EXPECT_EQ(store_->published(kTopic).size(), 6u) << "released, never copied";
  EXPECT_EQ(store_->settled(std::string(kTopic), kGroup).acked, 1u);

  // Their own pass takes them.
  auto theirs = rt::block_on(WorkingMemory::make(*q_, other, "meeting:notes/").consolidate());
  ASSERT_TRUE(theirs.has_value());
  EXPECT_EQ(recorder->sources().size(), 6u);
}

TEST(WorkingMemoryEmbedded, TheRefusedSubscriptionFailsThePass) {
  EnvGuard env;
  for (const char* name : {"QUORVEL_CONSOLIDATOR_BACKEND", "QUORVEL_VERIFY_ENABLED", "QUORVEL_CONSOLIDATE_ENABLED"})
    env.unset(name);
  env.set("QUORVEL_EMBEDDER_DIR", "/nonexistent/quorvel-test");
  env.set("QUORVEL_RERANKER_DIR", "/nonexistent/quorvel-test");
  // The embedded in-memory backend, not the queue double, so subscribe is really called.
  auto q = rt::block_on(Quorvel::open_with_embedder("memory://", std::make_shared<NoopEmbedder>(8)));
  ASSERT_TRUE(q.has_value());
  auto report = rt::block_on(WorkingMemory::make(*q, kScope, "chat:7/").consolidate());
  ASSERT_FALSE(report.has_value());
  // The refused subscribe reaches the caller as a STORAGE error, and the pass does not report
  // success.
  EXPECT_EQ(report.error().code(), "STORAGE");
  EXPECT_EQ(report.error().message(),
            "storage: not supported: embedded backend: subscribe not yet implemented (in-table SKIP-LOCKED queue "
            "pending)");
}

}  // namespace

namespace {

// A pass on the queues of each server backend.
class WorkingMemoryOn : public ::testing::TestWithParam<testing_backends::Backend> {
 protected:
  void SetUp() override {
    testing_backends::plain_engine_env(env_);
    // Each test gets a fresh store URL for the backend under test, so queues start empty.
    auto q = rt::block_on(Quorvel::open(testing_backends::fresh_store_url(GetParam(), env_)));
    ASSERT_TRUE(q) << q.error().message();
    q_.emplace(std::move(*q));
  }
  void publish(std::string payload, const Scope& scope = kScope) {
    SharedBytes bytes(std::move(payload));
    // Published through the engine's storage, the same one the pass reads from.
    auto published = rt::block_on(q_->storage()->publish(scope, kTopic, 0, bytes));
    ASSERT_TRUE(published) << published.error().message();
  }
  Result<ConsolidationReport> pass(std::string prefix) {
    return rt::block_on(WorkingMemory::make(*q_, kScope, std::move(prefix)).consolidate());
  }

  EnvGuard env_;
  std::optional<Quorvel> q_;
};
// One instance of the suite for each server backend, named by BackendName.
INSTANTIATE_TEST_SUITE_P(Backends, WorkingMemoryOn, ::testing::ValuesIn(testing_backends::kServers),
                         testing_backends::BackendName());

}  // namespace

TEST_P(WorkingMemoryOn, ConsolidatesItsOwnEventsAndLeavesTheOthersQueued) {
  q_->consolidator_pipeline()->install_consolidator(pinned_actr());
  pinned_secs = 1'000'000;
  const std::uint64_t now_ms = pinned_secs * 1000;
  for (int i = 0; i < 3; ++i) publish(event(kA, now_ms, "meeting:notes/a").to_json());
  publish(event(kB, now_ms, "chat:1/x").to_json());
  publish("garbage");
  publish(event(kC, now_ms - 50'000, "meeting:notes/c").to_json());

  // Same setup as the queue-double test; the other prefix's event and the garbage must not affect
  // the report.
  auto report = pass("meeting:notes/");
  ASSERT_TRUE(report) << report.error().message();
  ASSERT_EQ(report->promotions.size(), 1u);
  EXPECT_EQ(report->promotions[0].episode_id, kA);
  EXPECT_DOUBLE_EQ(report->promotions[0].activation_score, std::log(3.0));
  ASSERT_EQ(report->archives.size(), 1u);
  EXPECT_EQ(report->archives[0].fact_id, synthesize_fact_id_from_episode(kC));

  // The other memory's event is still queued, and only it: its own pass takes it.
  auto recorder = std::make_shared<RecordingConsolidator>();
  q_->consolidator_pipeline()->install_consolidator(recorder);
  // The other prefix's event is still queued: its own pass takes exactly that one.
  auto other = pass("chat:1/");
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(recorder->sources(), (std::vector<std::string>{"chat:1/x"}));
  // A second pass on the same prefix finds nothing, so the first one consumed the event.
  auto empty = pass("chat:1/");
  ASSERT_TRUE(empty);
  EXPECT_EQ(recorder->sources(), (std::vector<std::string>{"chat:1/x"}));
}

// Two tenants whose sources share a prefix: each one's working memory takes
// only the events its own scope published and leaves the other's queued.
TEST_P(WorkingMemoryOn, TakesOnlyItsOwnScopesEvents) {
  const Scope other = *Scope::make("meetings-b");
  auto recorder = std::make_shared<RecordingConsolidator>();
  q_->consolidator_pipeline()->install_consolidator(recorder);
  publish(event(kA, 1000, "meeting:notes/a").to_json());
  publish(event(kB, 1000, "meeting:notes/b").to_json(), other);
  // kA and kC are in this scope; kB, published in between, belongs to the other scope.
  publish(event(kC, 1000, "meeting:notes/c").to_json());

  auto pass_in = [&](const Scope& s) { return rt::block_on(WorkingMemory::make(*q_, s, "meeting:notes/").consolidate()); };
  auto mine = pass_in(kScope);
  ASSERT_TRUE(mine) << mine.error().message();
  EXPECT_EQ(recorder->sources(), (std::vector<std::string>{"meeting:notes/a", "meeting:notes/c"}));
  auto theirs = pass_in(other);
  ASSERT_TRUE(theirs) << theirs.error().message();
  // The other scope's pass takes only kB, which the first pass left queued.
  EXPECT_EQ(recorder->sources(), (std::vector<std::string>{"meeting:notes/a", "meeting:notes/c", "meeting:notes/b"}));
  auto again = pass_in(kScope);
  ASSERT_TRUE(again) << again.error().message();
  // Nothing is left for this scope, so its third pass records no further source.
  EXPECT_EQ(recorder->sources().size(), 3u);
}

// More events of other prefixes than one pass takes, queued ahead of this
// memory's own: what a pass puts back waits behind the rest, so later
// passes reach its own event. (A pass may end early on a slow read, hence
// several.)
TEST_P(WorkingMemoryOn, APassIsNotStarvedByOtherPrefixesEventsAheadOfItsOwn) {
  auto recorder = std::make_shared<RecordingConsolidator>();
  q_->consolidator_pipeline()->install_consolidator(recorder);
  // Six more foreign events than one pass can take, all queued before this memory's single event.
  for (std::size_t i = 0; i < kDrainMaxEvents + 6; ++i) publish(event(kB, 1000, "chat:" + std::to_string(i) + "/").to_json());
  publish(event(kA, 1000, "meeting:notes/a").to_json());
  // A pass may end early on a slow read (a sanitized build), so passes go on
  // until one finds the event, within a bound that starvation would exceed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Runs passes until one reaches the event, or until the deadline; a starved pass would never
  // reach it.
  while (recorder->sources().empty() && std::chrono::steady_clock::now() < deadline) {
    auto report = pass("meeting:notes/");
    ASSERT_TRUE(report) << report.error().message();
  }
  EXPECT_EQ(recorder->sources(), (std::vector<std::string>{"meeting:notes/a"}));
}
