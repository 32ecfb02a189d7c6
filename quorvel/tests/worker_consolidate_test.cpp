/*
 * Tests the consolidation worker, which reads ingest events from the "__quorvel_consolidate__"
 * topic as group "quorvel-consolidate-v0", buffers them per episode for a debounce window, and
 * passes each batch to a Consolidator in a flush pass. The ConsolidateWorker fixture drives the
 * worker directly over a queue store. It uses the store's pending, waiting_reads and settled
 * counters to tell when messages were taken and how they were settled, and ends the worker by
 * ending its stream. Tests cover shutdown flushing and draining, events kept across failed passes,
 * holding messages until a pass handles them, window parsing, and the audit records produced when
 * the engine's pipeline is switched on and off. A parameterised suite repeats the ingest-to-worker
 * path on each server backend.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "backends.hpp"
#include "env_guard.hpp"
#include "worker_fixtures.hpp"
#include "quorvel/blake3.hpp"
#include "quorvel/core/primitives.hpp"
#include "quorvel/diag.hpp"
#include "quorvel/engine/handle.hpp"
#include "quorvel/engine/ingest.hpp"
#include "quorvel/engine/workers.hpp"

using namespace quorvel;
using namespace quorvel::testq;
using testing_env::EnvGuard;

namespace {

constexpr std::string_view kTopic = "__quorvel_consolidate__";
constexpr std::string_view kGroup = "quorvel-consolidate-v0";

// Fixed episode ids keep the expected events distinct and reproducible between runs.
const Ulid kA = Ulid::from_parts(1, 0, 1), kB = Ulid::from_parts(2, 0, 2), kC = Ulid::from_parts(3, 0, 3);

// Renders the fact id derived from an episode the way the audit records carry it: its 16 bytes as
// a JSON array of decimal numbers.
std::string fact_id_json(const Ulid& episode) {
  const FactId id = synthesize_fact_id_from_episode(episode);
  std::string out = "[";
  for (std::size_t i = 0; i < 16; ++i) out += (i ? "," : "") + std::to_string(id.bytes[i]);
  return out + "]";
}

// Doubles are formatted by the library's json::append_f64, so the expected text follows that
// routine rather than std::to_string.
std::string number(double v) {
  std::string out;
  json::append_f64(out, v);
  return out;
}

// Audit records are compared as whole strings, so the field order and spelling here must match
// exactly.
std::string archive_json(const Ulid& episode, double activation) {
  return R"({"kind":"ConsolidatorArchive","fact_id":)" + fact_id_json(episode) + R"(,"final_activation":)" +
         number(activation) + R"(,"moved_to":"cold_storage"})";
}

// Unlike an archive record, a promotion record also carries the episode id as a string and names
// its number activation_score.
std::string promotion_json(const Ulid& episode, double activation) {
  return R"({"kind":"ConsolidatorPromotion","episode_id":")" + episode.to_string() + R"(","fact_id":)" +
         fact_id_json(episode) + R"(,"activation_score":)" + number(activation) + "}";
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::ranges::sort(v);
  return v;
}

class ConsolidateWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    // Unset, the debounce falls back to 60000 ms, as the started event in the first test reports.
    env_.unset("QUORVEL_CONSOLIDATE_DEBOUNCE_MS");
    env_.set("QUORVEL_WORKER_DRAIN_MS", "60000");  // the tests end drains by ending the stream
    store_ = queue_store();
    shutdown_ = std::make_shared<ShutdownSignal>();
  }
  // Ending every stream lets any worker a test left running see its stream close.
  void TearDown() override { store_->end_all_streams(); }

  TaskHandle start(std::shared_ptr<Consolidator> consolidator) {
    // With this last argument empty, the started event reports scope "None".
    auto task = rt::block_on(run_consolidate_worker(store_, std::move(consolidator), shutdown_, std::nullopt));
    if (!task) throw std::runtime_error(task.error().message());
    return *task;
  }
  void publish(std::string payload) {
    SharedBytes bytes(std::move(payload));
    // Publishing under the dev scope, which the store records as "_dev_".
    ASSERT_TRUE(rt::block_on(store_->publish(Scope::dev(), kTopic, 0, bytes)).has_value());
  }
  void publish(const ConsolidateEvent& e) { publish(e.to_json()); }
  // Zero pending only means the worker has taken every message, not that a pass has handled it.
  bool all_taken() {
    return eventually([&] { return store_->pending(std::string(kTopic), std::string(kGroup)) == 0; });
  }
  // Everything published is buffered: the worker reads again only after it
  // handled what it read before.
  bool idle() {
    return eventually([&] {
      return store_->pending(std::string(kTopic), std::string(kGroup)) == 0 && store_->waiting_reads() == 1;
    });
  }
  // Ends the worker through its stream: whatever it buffered is flushed.
  void finish(const TaskHandle& task) {
    // Ending the stream makes the worker flush and exit, and the join must then succeed.
    store_->end_streams(std::string(kTopic));
    EXPECT_TRUE(rt::block_on(task.join()).has_value());
  }

  EnvGuard env_;
  std::shared_ptr<QueueStorage> store_;
  SharedShutdown shutdown_;
};

TEST_F(ConsolidateWorker, ShutdownFlushesTheBufferThenWhatTheDrainTakes) {
  auto consolidator = std::make_shared<RecordingConsolidator>();
  auto gate = std::make_shared<ShutdownSignal>();
  // The scripted pass reports success but waits on the gate, which holds the shutdown pass open
  // while another event is published.
  consolidator->script(RecordingConsolidator::Outcome::Report, gate);
  diag::ScopedCapture capture;
  TaskHandle task = start(consolidator);
  publish(event(kA, 1000, "a1"));
  publish(event(kB, 1000, "b1"));
  publish(event(kA, 2000, "a2"));
  // With the default 60 s debounce, nothing is flushed before shutdown, so all three events sit in
  // the buffer.
  ASSERT_TRUE(idle());

  shutdown_->notify_one();
  // The first pass is now blocked at the gate.
  ASSERT_TRUE(eventually([&] { return consolidator->pass_count() == 1; }));
  // Arrives while the shutdown pass runs: the drain takes it, and it is
  // flushed, not dropped.
  publish(event(kC, 3000, "c1"));
  gate->notify_one();
  ASSERT_TRUE(all_taken());
  // The drain window is 60 s, so the drain is ended by closing the stream instead of by its
  // timeout.
  store_->end_streams(std::string(kTopic));
  ASSERT_TRUE(rt::block_on(task.join()).has_value());

  auto passes = consolidator->passes();
  // Two passes are expected: the buffer at shutdown, then what the drain took.
  ASSERT_EQ(passes.size(), 2u);
  std::vector<std::string> first;
  for (const auto& e : passes[0]) first.push_back(e.source);
  // Episodes in any order, each episode's events in arrival order.
  EXPECT_TRUE(first == (std::vector<std::string>{"a1", "a2", "b1"}) ||
              first == (std::vector<std::string>{"b1", "a1", "a2"}))
      << first.size();
  ASSERT_EQ(passes[1].size(), 1u);
  EXPECT_EQ(passes[1][0].source, "c1");

  auto started = capture->with_message("consolidate_worker_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].target, "quorvel_consolidate::worker");
  EXPECT_EQ(started[0].field_text("consumer_group"), "quorvel-consolidate-v0");
  EXPECT_EQ(started[0].field_text("topic"), "__quorvel_consolidate__");
  EXPECT_EQ(started[0].field_text("debounce_ms"), "60000");
  EXPECT_EQ(started[0].field_text("drain_ms"), "60000");
  EXPECT_EQ(started[0].field_text("scope"), "None");
  auto asked = capture->with_message("consolidate_worker_shutdown_requested; flushing buffer + draining");
  ASSERT_EQ(asked.size(), 1u);
  // The count is of episodes, not events: kA and kB give 2, although three events were buffered.
  EXPECT_EQ(asked[0].field_text("buffered_episodes"), "2");
  EXPECT_EQ(capture->count("consolidate_worker_exited"), 1u);
  // A single subscription is expected: scope, group, topic and a trailing 0.
  EXPECT_EQ(store_->subscriptions(), (std::vector<QueueStorage::Subscribed>{
                                         {"_dev_", "quorvel-consolidate-v0", "__quorvel_consolidate__", 0}}));
  std::vector<diag::SpanRecord> spans;
  for (const auto& s : capture->spans())
    if (s.name == "quorvel.consolidator_pipeline.process_message") spans.push_back(s);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].level, diag::Level::Info);
  // Each pass opens its own process_message span. The first one records 2 episodes holding 3
  // events.
  EXPECT_EQ(spans[0].field_list(),
            (std::vector<std::string>{"correlation_id", "buffered_episodes=2", "total_events=3"}));
}

TEST_F(ConsolidateWorker, FlushesOnItsPeriodWithoutBeingAsked) {
  // "+5" is accepted as 5 ms, so the worker flushes on its own period without a shutdown, and the
  // started event reports 5.
  env_.set("QUORVEL_CONSOLIDATE_DEBOUNCE_MS", "+5");
  auto consolidator = std::make_shared<RecordingConsolidator>();
  diag::ScopedCapture capture;
  TaskHandle task = start(consolidator);
  for (const char* s : {"x", "y", "z"}) publish(event(kA, 1, s));
  ASSERT_TRUE(eventually([&] { return consolidator->sources().size() == 3; }));
  EXPECT_EQ(consolidator->sources(), (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(capture->with_message("consolidate_worker_started").at(0).field_text("debounce_ms"), "5");
  finish(task);
  // finish flushes again, but the buffer is already empty, so no source is seen a second time.
  EXPECT_EQ(consolidator->sources().size(), 3u) << "nothing is consolidated twice";
}

TEST_F(ConsolidateWorker, AFailedPassKeepsItsEventsForTheNext) {
  // A 1 ms debounce makes passes follow each other quickly. The first pass returns an error, the
  // second throws, and later passes succeed by default.
  env_.set("QUORVEL_CONSOLIDATE_DEBOUNCE_MS", "1");
  auto consolidator = std::make_shared<RecordingConsolidator>();
  consolidator->script(RecordingConsolidator::Outcome::Error);
  consolidator->script(RecordingConsolidator::Outcome::Throw);
  diag::ScopedCapture capture;
  TaskHandle task = start(consolidator);
  publish(event(kA, 1, "a"));
  publish(event(kB, 1, "b"));
  ASSERT_TRUE(all_taken());
  ASSERT_TRUE(eventually([&] { return consolidator->pass_count() >= 3; }));
  finish(task);

  // What the two failed passes saw reaches the third; every event is
  // consolidated exactly once by the passes that succeed.
  auto passes = consolidator->passes();
  auto sources = [](const std::vector<ConsolidateEvent>& pass) {
    std::vector<std::string> out;
    for (const auto& e : pass) out.push_back(e.source);
    return sorted(out);
  };
  // Every source seen by either failed pass must appear again in the third pass, showing it was
  // kept rather than dropped.
  for (int failed : {0, 1})
    for (const auto& s : sources(passes[failed])) EXPECT_TRUE(std::ranges::count(sources(passes[2]), s)) << s;
  std::vector<std::string> succeeded;
  for (std::size_t i = 2; i < passes.size(); ++i)
    for (const auto& s : sources(passes[i])) succeeded.push_back(s);
  // Taken together, the succeeding passes saw a and b exactly once each.
  EXPECT_EQ(sorted(succeeded), (std::vector<std::string>{"a", "b"}));
  auto failed = capture->with_message("consolidate_worker_returned_error; events kept for the next pass");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, diag::Level::Warn);
  EXPECT_EQ(failed[0].field_text("err"), "consolidate: backend: model offline");
  auto panicked = capture->with_message("consolidate_worker_panicked; loop continues");
  ASSERT_EQ(panicked.size(), 1u);
  EXPECT_EQ(panicked[0].level, diag::Level::Error);
  EXPECT_EQ(panicked[0].field_text("err"), "consolidator blew up");
  // Each failure log's kept_events equals the number of events that failed pass held.
  EXPECT_EQ(failed[0].field_text("kept_events"), std::to_string(passes[0].size()));
  EXPECT_EQ(panicked[0].field_text("kept_events"), std::to_string(passes[1].size()));
  // After the successful pass, both messages are acknowledged: the second field, acked. None are
  // left open or released.
  EXPECT_EQ(store_->settled(std::string(kTopic), std::string(kGroup)), (QueueStorage::Settled{0, 2, 0, 0}));
}

// Counts how its message was settled.
struct CountingHold final : QueueHold {
  std::atomic<int>* acks;
  std::atomic<int>* releases;
  CountingHold(std::atomic<int>* a, std::atomic<int>* r) : acks(a), releases(r) {}
  rt::Task<StorageResult<void>> ack() override {
    ++*acks;
    co_return StorageResult<void>{};
  }
  rt::Task<StorageResult<void>> release() override {
    ++*releases;
    co_return StorageResult<void>{};
  }
};

TEST(ConsolidateFlush, KeptEventsAreBoundedToTheNewest) {
  auto consolidator = std::make_shared<RecordingConsolidator>();
  consolidator->script(RecordingConsolidator::Outcome::Error);
  workers::EpisodeBuffer buffer;
  const std::size_t extra = 7;
  // Seven events more than the retention limit, so exactly seven must be dropped.
  const std::size_t n = workers::kMaxRetainedEvents + extra;
  std::atomic<int> acks{0}, releases{0};
  for (std::size_t i = 0; i < n; ++i) {
    // Ids repeat every 1000 iterations, so several events share one episode's list.
    const Ulid episode = Ulid::from_parts(i % 1000, 0, i % 1000);
    // Commit positions fall with i, so the first `extra` are the newest.
    buffer[episode].push_back(
        {event(episode, 10 * (n - i), std::to_string(i)), std::make_shared<CountingHold>(&acks, &releases)});
  }
  diag::ScopedCapture capture;
  // The scripted error makes this flush keep its events, which must then be cut down to
  // kMaxRetainedEvents.
  rt::block_on(workers::flush(buffer, consolidator, nullptr, std::nullopt));
  std::size_t total = 0;
  std::uint64_t oldest = UINT64_MAX;
  for (const auto& [id, events] : buffer) {
    total += events.size();
    // Within each episode, kept events stay newest first, in strictly falling commit time.
    for (std::size_t k = 1; k < events.size(); ++k)
      EXPECT_GT(events[k - 1].event.lsn_wall_ms, events[k].event.lsn_wall_ms);
    for (const auto& e : events) oldest = std::min(oldest, e.event.lsn_wall_ms);
  }
  EXPECT_EQ(total, workers::kMaxRetainedEvents);
  // Worked example: event i has time 10*(n-i). Dropping the newest-indexed seven (times 70 down to
  // 10) leaves the smallest kept time at 10*8 = 80, which is 10*(extra+1).
  EXPECT_EQ(oldest, 10 * (extra + 1)) << "the oldest were dropped";
  auto dropped = capture->with_message("consolidate_worker_retained_events_dropped");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].field_text("dropped_events"), std::to_string(extra));
  // The dropped ones go back to their queue; the kept ones stay held.
  EXPECT_EQ(releases.load(), static_cast<int>(extra));
  EXPECT_EQ(acks.load(), 0);
  for (const auto& [id, events] : buffer)
    for (const auto& e : events) ASSERT_TRUE(e.hold);
}

// The worker holds what it buffers for its debounce: nothing is
// acknowledged before a pass has handled it (an undecodable message at
// once, as it is dropped).
TEST_F(ConsolidateWorker, BufferedEventsAreAcknowledgedOnlyOnceAPassHandledThem) {
  auto consolidator = std::make_shared<RecordingConsolidator>();
  TaskHandle task = start(consolidator);
  publish(event(kA, 1, "a"));
  // The undecodable message is acknowledged at once, since it is dropped rather than buffered.
  publish("not json");
  publish(event(kB, 1, "b"));
  ASSERT_TRUE(idle());
  // While idle, the two good events are still held and only the bad payload is acked.
  EXPECT_EQ(store_->settled(std::string(kTopic), std::string(kGroup)), (QueueStorage::Settled{2, 1, 0, 0}));
  finish(task);
  EXPECT_EQ(consolidator->pass_count(), 1u);
  // The single pass run by finish acknowledges the two held events, giving three acks in total.
  EXPECT_EQ(store_->settled(std::string(kTopic), std::string(kGroup)), (QueueStorage::Settled{0, 3, 0, 0}));
}

// A worker that leaves with events its last pass failed on hands them back
// to the queue for another worker.
TEST_F(ConsolidateWorker, EventsOfAFailedLastPassAreReleasedForAnotherWorker) {
  auto consolidator = std::make_shared<RecordingConsolidator>();
  consolidator->script(RecordingConsolidator::Outcome::Error);
  diag::ScopedCapture capture;
  TaskHandle task = start(consolidator);
  publish(event(kA, 1, "a"));
  ASSERT_TRUE(idle());
  finish(task);
  // The failed last pass releases its one event instead of acknowledging it, so the message
  // becomes pending again.
  EXPECT_EQ(store_->settled(std::string(kTopic), std::string(kGroup)), (QueueStorage::Settled{0, 0, 1, 0}));
  EXPECT_EQ(store_->pending(std::string(kTopic), std::string(kGroup)), 1u);
  auto left = capture->with_message("consolidate_worker_exiting_with_unflushed_events; released");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].field_text("released"), "1");
  EXPECT_EQ(left[0].field_text("lost"), "0");

  auto next = std::make_shared<RecordingConsolidator>();
  // A second worker with a fresh recorder, which by default succeeds, picks up the released event
  // and acknowledges it.
  TaskHandle second = start(next);
  ASSERT_TRUE(idle());
  finish(second);
  EXPECT_EQ(next->sources(), (std::vector<std::string>{"a"}));
  EXPECT_EQ(store_->settled(std::string(kTopic), std::string(kGroup)).acked, 1u);
}

TEST_F(ConsolidateWorker, StreamErrorsAndBadPayloadsLeaveTheBufferAlone) {
  auto consolidator = std::make_shared<RecordingConsolidator>();
  diag::ScopedCapture capture;
  TaskHandle task = start(consolidator);
  publish(event(kA, 1, "kept"));
  ASSERT_TRUE(all_taken());
  // The injected error is logged and the loop continues, leaving the already-buffered "kept" event
  // in place.
  store_->inject_stream_error(std::string(kTopic), StorageError::backend("flaky"));
  publish("not json");
  // This payload lacks lsn_counter and fails to decode, and its error names that missing field.
  publish(R"({"kind":"ingest_committed","episode_id":")" + kB.to_string() + R"(","lsn_wall_ms":1})");
  publish(event(kC, 1, "after"));
  ASSERT_TRUE(all_taken());
  finish(task);

  // Sorted because the two episodes may reach the consolidator in either order.
  EXPECT_EQ(sorted(consolidator->sources()), (std::vector<std::string>{"after", "kept"}));
  auto errors = capture->with_message("consolidate_worker_stream_error; continuing");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].field_text("err"), "backend: flaky");
  auto dropped = capture->with_message("consolidate_worker_payload_deserialize_failed; dropping");
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_NE(dropped[1].field_text("err")->find("lsn_counter"), std::string::npos);
  EXPECT_EQ(capture->count("consolidate_worker_stream_closed; flushing + exiting"), 1u);
}

TEST_F(ConsolidateWorker, NoopConsolidatorClearsTheBufferAndPublishesNothing) {
  diag::ScopedCapture capture;
  TaskHandle task = start(std::make_shared<NoopConsolidator>());
  publish(event(kA, 1));
  publish(event(kB, 1));
  ASSERT_TRUE(all_taken());
  finish(task);
  // The no-op consolidator logs one debug flush covering the two buffered episodes.
  auto noop = capture->with_message("consolidate_worker_noop_flush; clearing buffer");
  ASSERT_EQ(noop.size(), 1u);
  EXPECT_EQ(noop[0].level, diag::Level::Debug);
  EXPECT_EQ(noop[0].field_text("buffered_episodes"), "2");
  // Nothing is published to the audit topic.
  EXPECT_TRUE(store_->published("__quorvel_audit__").empty());
}

// Unlike the settings resolvers, these values are not trimmed: " 2500" and "2500 " fall back to
// the defaults, 60000 ms for debounce and 5000 ms for drain. Zero is raised to a floor of 1, and
// UINT64_MAX is accepted unchanged.
TEST(WorkerSettings, UntrimmedUnsignedWithDefaultsAndAFloor) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t debounce, drain;
  };
  const Case cases[] = {
      {std::nullopt, 60000, 5000},
      {"2500", 2500, 2500},
      {"+2500", 2500, 2500},
      {" 2500", 60000, 5000},
      {"2500 ", 60000, 5000},
      {"-1", 60000, 5000},
      {"", 60000, 5000},
      {"+", 60000, 5000},
      {"0", 1, 1},
      {"18446744073709551615", 18446744073709551615ULL, 18446744073709551615ULL},
      {"18446744073709551616", 60000, 5000},
      {"\xff", 60000, 5000},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    for (const char* name : {"QUORVEL_CONSOLIDATE_DEBOUNCE_MS", "QUORVEL_WORKER_DRAIN_MS"}) {
      if (c.value) env.set(name, *c.value);
      else env.unset(name);
    }
    EXPECT_EQ(workers::debounce_ms_from_env(), c.debounce) << c.value.value_or("<unset>");
    EXPECT_EQ(workers::drain_ms_from_env(), c.drain) << c.value.value_or("<unset>");
  }
}

TEST_F(ConsolidateWorker, HugeWindowsSaturate) {
  // Both windows are set to UINT64_MAX ms. The worker must still run its shutdown pass and end
  // with the stream.
  env_.set("QUORVEL_CONSOLIDATE_DEBOUNCE_MS", "18446744073709551615");
  env_.set("QUORVEL_WORKER_DRAIN_MS", "18446744073709551615");
  auto consolidator = std::make_shared<RecordingConsolidator>();
  TaskHandle task = start(consolidator);
  publish(event(kA, 1, "a"));
  ASSERT_TRUE(idle());
  shutdown_->notify_one();
  ASSERT_TRUE(eventually([&] { return consolidator->pass_count() == 1; }));
  finish(task);  // the drain ends with the stream, not with the window
  EXPECT_EQ(consolidator->sources(), std::vector<std::string>{"a"});
}

// ------------------------------------------------------------ through the engine

class ConsolidationPipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh Ulid gives each run its own directory. The model paths under it do not exist.
    dir_ = std::filesystem::temp_directory_path() / ("quorvel-consolidation-" + Ulid::generate().to_string());
    env_.set("QUORVEL_EMBEDDER_DIR", (dir_ / "none").string());
    env_.set("QUORVEL_RERANKER_DIR", (dir_ / "none").string());
    // Clearing these toggles lets the engine's defaults apply, whatever the outer environment
    // sets.
    for (const char* name : {"QUORVEL_GRAPH_ENABLED", "QUORVEL_CONSOLIDATOR_BACKEND", "QUORVEL_VERIFY_ENABLED",
                             "QUORVEL_CONSOLIDATE_ENABLED", "QUORVEL_CONSOLIDATE_DEBOUNCE_MS"})
      env_.unset(name);
    // A 1 ms drain lets disable() end the worker promptly.
    env_.set("QUORVEL_WORKER_DRAIN_MS", "1");
    store_ = queue_store();
    auto q = rt::block_on(Quorvel::open_with_storage(store_, nullptr, std::make_shared<NoopEmbedder>(8)));
    if (!q) throw std::runtime_error(q.error().message());
    q_.emplace(std::move(*q));
    // Audits below follow pinned_secs. Each expected activation is the log of the summed (age in
    // seconds)^-0.5 over an episode's references.
    q_->consolidator_pipeline()->install_consolidator(pinned_actr());
  }
  void TearDown() override {
    q_->consolidator_pipeline()->disable();
    store_->end_all_streams();
  }

  Lsn ingest(const Episode& episode) {
    auto lsn = rt::block_on(q_->ingest(episode));
    if (!lsn) throw std::runtime_error(lsn.error().message());
    return *lsn;
  }
  Episode episode(std::string source) {
    return Episode::make(Scope::dev(), std::move(source), "# Note\n\nSome words.\n", *q_->clock());
  }
  std::vector<std::string> audits() const { return store_->payloads("__quorvel_audit__"); }
  bool worker_ended() const {
    auto worker = q_->consolidator_pipeline()->snapshot_worker();
    // Holds only if a worker was ever started and it then finishes within eventually's wait.
    return worker && eventually([&] { return worker->finished(); });
  }

  EnvGuard env_;
  std::filesystem::path dir_;
  std::shared_ptr<QueueStorage> store_;
  std::optional<Quorvel> q_;
};

TEST_F(ConsolidationPipeline, IngestFeedsTheWorkerWhichArchivesOnItsPeriod) {
  env_.set("QUORVEL_CONSOLIDATE_DEBOUNCE_MS", "5");
  // One reference each, about 100 s before the pass: both archived, however
  // the period splits them.
  pinned_secs = system_now_secs() + 100;
  q_->consolidator_pipeline()->enable();
  const Episode first = episode("notes/one"), second = episode("notes/two");
  const Lsn a = ingest(first), b = ingest(second);
  ASSERT_TRUE(eventually([&] { return audits().size() == 2; }));
  // For example, one reference about 100 s old gives ln(100^-0.5) = -ln 10 ≈ -2.30, which is
  // archived.
  auto activation = [](const Lsn& l) { return std::log(std::pow(double(pinned_secs - l.wall_ms / 1000), -0.5)); };
  EXPECT_EQ(sorted(audits()), sorted({archive_json(first.id, activation(a)), archive_json(second.id, activation(b))}));

  auto committed = store_->published(kTopic);
  // Each ingest publishes one committed event on the consolidation topic, all under the dev scope.
  ASSERT_EQ(committed.size(), 2u);
  EXPECT_EQ(committed[0].payload, ingest_committed_payload(first.id, a, "notes/one"));
  EXPECT_EQ(committed[1].scope, "_dev_");
  for (const auto& m : store_->published("__quorvel_audit__")) EXPECT_EQ(m.scope, "_dev_");
}

TEST_F(ConsolidationPipeline, SwitchingOffFlushesDrainsAndStopsAndOnAgainStartsANewWorker) {
  // Queued before the worker starts: one episode referenced three times and
  // an old reference to another.
  const Episode often = episode("notes/often");
  Lsn first = ingest(often);
  ingest(often);
  ingest(often);
  const Ulid old = Ulid::from_parts(5, 0, 5);
  pinned_secs = first.wall_ms / 1000;  // later commits count as one second old
  SharedBytes stale(event(old, (pinned_secs - 100) * 1000 + 999).to_json());
  // The stale event's commit is 100 s (plus 999 ms, dropped by the whole-second age) before
  // pinned_secs.
  ASSERT_TRUE(rt::block_on(store_->publish(Scope::dev(), kTopic, 0, stale)).has_value());

  diag::ScopedCapture capture;
  q_->consolidator_pipeline()->enable();
  // All four buffered: the worker waits on its next read.
  ASSERT_TRUE(eventually([&] {
    return store_->pending(std::string(kTopic), std::string(kGroup)) == 0 && store_->waiting_reads() == 1;
  }));
  // Disabling makes the worker flush its four buffered events and then drain before it ends.
  q_->consolidator_pipeline()->disable();
  ASSERT_TRUE(worker_ended());
  // "often" has three references each weighing 1, so it is promoted with ln 3 ≈ 1.10. The old
  // episode's single 100 s reference gives ln(100^-0.5), so it is archived.
  EXPECT_EQ(audits(), (std::vector<std::string>{promotion_json(often.id, std::log(3.0)),
                                                archive_json(old, std::log(std::pow(100.0, -0.5)))}));
  EXPECT_EQ(capture->count("consolidate_worker_shutdown_requested; flushing buffer + draining"), 1u);
  EXPECT_EQ(capture->count("consolidate_worker_exited"), 1u);

  // On again: a second worker (a second subscription) consolidates what
  // comes next.
  env_.set("QUORVEL_CONSOLIDATE_DEBOUNCE_MS", "5");
  pinned_secs = system_now_secs() + 9;
  q_->consolidator_pipeline()->enable();
  const Episode later = episode("notes/later");
  const Lsn l = ingest(later);
  ASSERT_TRUE(eventually([&] { return audits().size() == 3; }));
  EXPECT_EQ(audits()[2], archive_json(later.id, std::log(std::pow(double(pinned_secs - l.wall_ms / 1000), -0.5))));
  // Re-enabling opened a second subscription for the new worker.
  EXPECT_EQ(store_->subscriptions().size(), 2u);
  EXPECT_FALSE(q_->consolidator_pipeline()->snapshot_worker()->finished());
}

TEST_F(ConsolidationPipeline, OnAgainWhileTheOldWorkerDrainsStartsANewOneAfterIt) {
  auto consolidator = std::make_shared<RecordingConsolidator>();
  auto gate = std::make_shared<ShutdownSignal>();
  consolidator->script(RecordingConsolidator::Outcome::Report, gate);
  q_->consolidator_pipeline()->install_consolidator(consolidator);
  q_->consolidator_pipeline()->enable();
  ingest(episode("notes/x"));
  ASSERT_TRUE(eventually([&] { return store_->pending(std::string(kTopic), std::string(kGroup)) == 0; }));
  // A copy of the first worker's handle, kept so the test can watch it after it is replaced.
  auto first = *q_->consolidator_pipeline()->snapshot_worker();

  q_->consolidator_pipeline()->disable();
  ASSERT_TRUE(eventually([&] { return consolidator->pass_count() == 1; }));  // the shutdown pass waits at the gate
  // The old worker is still inside its gated shutdown pass, so no new subscription may open yet.
  q_->consolidator_pipeline()->enable();  // too early for a second worker
  EXPECT_EQ(store_->subscriptions().size(), 1u);
  gate->notify_one();

  ASSERT_TRUE(eventually([&] { return first.finished(); }));
  // Once the first worker finishes, the pending enable starts a second worker with its own
  // subscription.
  ASSERT_TRUE(eventually([&] { return store_->subscriptions().size() == 2; }));
  EXPECT_TRUE(q_->consolidator_pipeline()->is_enabled());
  EXPECT_FALSE(q_->consolidator_pipeline()->snapshot_worker()->finished());
}

}  // namespace

// The worker on the queues of each server backend: ingest's events reach it.
class ConsolidationPipelineOn : public ::testing::TestWithParam<testing_backends::Backend> {
 protected:
  void SetUp() override {
    testing_backends::plain_engine_env(env_);
    env_.set("QUORVEL_WORKER_DRAIN_MS", "1");
    env_.set("QUORVEL_CONSOLIDATE_DEBOUNCE_MS", "5");
    auto q = rt::block_on(Quorvel::open(testing_backends::fresh_store_url(GetParam(), env_)));
    ASSERT_TRUE(q) << q.error().message();
    q_.emplace(std::move(*q));
  }
  void TearDown() override {
    // q_ is empty if SetUp's ASSERT failed, and in that case there is no pipeline to disable.
    if (q_) q_->consolidator_pipeline()->disable();
  }

  EnvGuard env_;
  std::optional<Quorvel> q_;
};
// One test instance per entry in kServers, each named by BackendName.
INSTANTIATE_TEST_SUITE_P(Backends, ConsolidationPipelineOn, ::testing::ValuesIn(testing_backends::kServers),
                         testing_backends::BackendName());

TEST_P(ConsolidationPipelineOn, IngestFeedsTheWorker) {
  auto recorder = std::make_shared<RecordingConsolidator>();
  q_->consolidator_pipeline()->install_consolidator(recorder);
  q_->consolidator_pipeline()->enable();
  for (std::string source : {"notes/one", "notes/two"}) {
    Episode e = Episode::make(Scope::dev(), source, "# Note\n\nSome words.\n", *q_->clock());
    auto lsn = rt::block_on(q_->ingest(e));
    ASSERT_TRUE(lsn) << lsn.error().message();
  }
  auto seen = [&] {
    std::vector<std::string> sources = recorder->sources();
    std::sort(sources.begin(), sources.end());
    return sources;
  };
  // Passes may split and order the two episodes either way, hence the wait followed by a sorted
  // comparison.
  EXPECT_TRUE(eventually([&] { return seen().size() >= 2; }));
  EXPECT_EQ(seen(), (std::vector<std::string>{"notes/one", "notes/two"}));
}
