/*
 * Drives the verify worker against an in-memory queue store: tests publish needs-review envelopes
 * on the verify topic, then run either the worker loop or a single process_one call with a
 * scripted verifier. They check what lands on the audit topic, the stored fact rows, the queue's
 * settlement counts, and the diagnostic events and spans. The VerifyWorker fixture gives each test
 * one store, one shutdown signal and one HLC clock. start() launches the loop, publish() and
 * process() feed messages, and row() reads a fact's latest value. Each loop test ends its streams
 * or signals shutdown before join(), and TearDown ends every stream so no read is left waiting.
 */
#include <gtest/gtest.h>

#include "env_guard.hpp"
#include "worker_fixtures.hpp"
#include "quorvel/core/keyspace.hpp"
#include "quorvel/core/primitives.hpp"
#include "quorvel/diag.hpp"
#include "quorvel/engine/handle.hpp"
#include "quorvel/engine/workers.hpp"
#include "quorvel/rt_exit.hpp"
#include "quorvel/verify/envelope.hpp"

using namespace quorvel;
using namespace quorvel::testq;
using testing_env::EnvGuard;

namespace {

// The worker's topic: tests publish envelopes here and also count what ingest published to it.
constexpr std::string_view kTopic = "__quorvel_verify__";
// Two fixed fact ids; the dereferences assume both strings parse. kOld plays the stored fact and
// kNew the held-back one in every arbitration below.
const Ulid kOld = *Ulid::parse("01ARZ3NDEKTSV4RRFFQ69G5FAV"), kNew = *Ulid::parse("01BX5ZZKBKACTAV9WEVGEMMVRZ");

// Decides by a script; records what it was asked.
class ScriptedVerifier final : public Verifier {
 public:
  using Script = std::function<Result<VerifyDecision>(const NeedsReviewItem&)>;
  // applies() reports the flag given here; every test in this file uses the default.
  explicit ScriptedVerifier(Script script, bool applies = true) : script_(std::move(script)), applies_(applies) {}

  // The item is recorded under the lock before the script runs, so seen() counts a call even when
  // the script returns an error or throws, and the throw leaves the coroutine for the worker to
  // handle.
  rt::Task<Result<VerifyDecision>> verify(NeedsReviewItem item) override {
    {
      std::lock_guard lock(mu_);
      seen_.push_back(item);
    }
    co_return script_(item);
  }
  bool applies() const override { return applies_; }
  // Returns a copy made under the lock, so a test thread can poll it while the worker thread is
  // still appending.
  std::vector<NeedsReviewItem> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  Script script_;
  bool applies_;
  mutable std::mutex mu_;
  std::vector<NeedsReviewItem> seen_;
};

// The reason, timestamp and backend are fixed, so the audit test can compare the emitted JSON as
// one exact string.
VerifyDecision decide(std::optional<Ulid> winner, std::optional<Ulid> loser) {
  return {winner, loser, "the newer fact wins", "2024-05-01T10:00:00+00:00", VerifierBackend::Ollama};
}

// Facts of the old and the new statement, the new one held back.
NeedsReviewItem fact_item(const Ulid& id) {
  // The fact carries the two time strings "2021" and "2020", and the reason names the same pair;
  // ingest holds back a fact like this instead of storing it.
  return {Fact{id, entity_id(1), "works_at", entity_id(2), "Ann works at Acme.", 0.5f, "2021", std::string("2020")},
          {NeedsReviewReason::InvalidBitemporal{"2021", "2020"}}};
}

// Uses the same needs_review_envelope builder as the producer, so the worker is fed exactly the
// wire format it parses.
std::string envelope(const NeedsReviewItem& item) { return json::dump(needs_review_envelope(item)); }

class VerifyWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    // A long drain window, so a shutdown test sees queued messages handled in the drain rather
    // than cut off; the drain_ms field is later checked against this value. Two tests lower it to
    // 1 ms.
    env_.set("QUORVEL_WORKER_DRAIN_MS", "60000");
    store_ = queue_store();
  }
  // Ending every stream wakes any read still waiting, so a worker left running cannot outlive the
  // fixture's store.
  void TearDown() override { store_->end_all_streams(); }

  // run_verify_worker yields a handle for the background loop; a failure to start becomes an
  // exception, which fails the test.
  TaskHandle start(std::shared_ptr<Verifier> verifier) {
    auto task = rt::block_on(run_verify_worker(store_, std::move(verifier), shutdown_, clock_));
    if (!task) throw std::runtime_error(task.error().message());
    return *task;
  }
  // ASSERT_TRUE in a void helper only returns from the helper; the calling test carries on after
  // recording the failure.
  void publish(std::string payload) {
    SharedBytes bytes(std::move(payload));
    ASSERT_TRUE(rt::block_on(store_->publish(Scope::dev(), kTopic, 0, bytes)).has_value());
  }
  bool all_taken() {
    return eventually([&] { return store_->pending(std::string(kTopic), "quorvel-verify-v0") == 0; });
  }
  // Handles one message through workers::process_one with no subscription or loop, so a case sees
  // only that message's events and spans.
  void process(std::shared_ptr<Verifier> verifier, std::string payload) {
    SharedBytes bytes(std::move(payload));
    rt::block_on(workers::process_one(store_, std::move(verifier), clock_, Scope::dev(), bytes));
  }
  // Reads the newest version of the fact key in the dev scope; nullopt covers both a failed read
  // and a missing key.
  std::optional<std::string> row(const Ulid& id) {
    auto r = rt::block_on(store_->read_as_of(Scope::dev(), keyspace::fact_key(Scope::dev(), id), Hlc::latest()));
    if (!r || !*r) return std::nullopt;
    return std::string((*r)->value.view());
  }

  EnvGuard env_;
  std::shared_ptr<QueueStorage> store_;
  SharedShutdown shutdown_ = std::make_shared<ShutdownSignal>();
  SharedClock clock_ = HlcClock::make();
};

TEST_F(VerifyWorker, HeldBackFactsFromIngestAreArbitratedAndAudited) {
  // Ingest through the engine: the old fact is stored, the new one (with a
  // reversed valid time) and a nameless entity are held back.
  for (const char* name : {"QUORVEL_GRAPH_ENABLED", "QUORVEL_CONSOLIDATOR_BACKEND", "QUORVEL_VERIFY_ENABLED",
                           "QUORVEL_CONSOLIDATE_ENABLED"})
    env_.unset(name);
  // Model directories that do not exist, so nothing is loaded from disk; the embedder is passed in
  // directly as a NoopEmbedder.
  env_.set("QUORVEL_EMBEDDER_DIR", "/nonexistent/quorvel-test");
  env_.set("QUORVEL_RERANKER_DIR", "/nonexistent/quorvel-test");
  auto q = rt::block_on(Quorvel::open_with_storage(store_, nullptr, std::make_shared<NoopEmbedder>(8)));
  ASSERT_TRUE(q.has_value()) << q.error().message();
  auto extractor = std::make_shared<ScriptedExtractor>();
  RawExtraction found;
  // An entity with an empty name, which ingest holds back for review.
  found.entities = {Entity{entity_id(9), "", {}, "person", 0.5f, "2020", std::nullopt}};
  // kOld has no second time string and goes into the store. The second fact is taken from
  // fact_item(kNew), so the item the verifier later sees can be compared with fact_item(kNew) as a
  // whole.
  found.facts = {Fact{kOld, entity_id(1), "works_at", entity_id(3), "Ann worked at Initech.", 0.5f, "2019", std::nullopt},
                 std::get<Fact>(fact_item(kNew).record)};
  extractor->batch = {found};
  q->graph_pipeline()->install_extractor(extractor);
  q->graph_pipeline()->enable();
  Episode episode = Episode::make(Scope::dev(), "chat:1/a", "Ann moved to Acme.", *q->clock());
  ASSERT_TRUE(rt::block_on(q->ingest(episode)).has_value());
  // Both held-back records, the entity and the new fact, must already be queued before the worker
  // starts.
  ASSERT_EQ(store_->published(kTopic).size(), 2u);
  // Snapshot of the stored row, kept to show that arbitration rewrote it.
  const std::string old_row = *row(kOld);

  // Any fact wins over kOld; the entity is deferred, so exactly one audit record is expected.
  auto verifier = std::make_shared<ScriptedVerifier>([](const NeedsReviewItem& item) -> Result<VerifyDecision> {
    if (const Fact* f = std::get_if<Fact>(&item.record)) return decide(f->id, kOld);
    return VerifyDecision::deferred();
  });
  diag::ScopedCapture capture;
  TaskHandle task = start(verifier);
  // One audit record means the fact was decided. The entity was queued first, so it was handled
  // before. Only then are the streams ended, so the loop leaves through a closed stream rather
  // than through shutdown.
  ASSERT_TRUE(eventually([&] { return store_->published("__quorvel_audit__").size() == 1; }));
  store_->end_streams(std::string(kTopic));
  ASSERT_TRUE(rt::block_on(task.join()).has_value());

  ASSERT_EQ(verifier->seen().size(), 2u);
  EXPECT_EQ(verifier->seen()[0].kind_word(), "entity");
  // The fact arrives intact: the envelope round trip keeps every field of the item.
  EXPECT_EQ(verifier->seen()[1], fact_item(kNew));
  EXPECT_EQ(store_->payloads("__quorvel_audit__")[0],
            R"({"kind":"VerifierArbitration","winner_id":")" + kNew.to_string() + R"(","loser_id":")" +
                kOld.to_string() +
                R"(","reason":"the newer fact wins","backend":"Ollama","decided_at_iso":"2024-05-01T10:00:00+00:00"})");
  // The stored old fact keeps its members and gets a closed system time; the
  // new one, never stored, gets a synthetic winner row.
  const std::string loser = *row(kOld);
  // The row changed, yet its text below is still the old fact's own.
  EXPECT_NE(loser, old_row);
  auto parsed = json::read_all(loser, [](json::Reader& r) { return r.read_value(); });
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ((*parsed)["fact_text"], "Ann worked at Initech.");
  EXPECT_FALSE((*parsed)["bt"]["sys"][1].is_null());
  EXPECT_NE(row(kNew)->find(R"("verifier_decision":"winner")"), std::string::npos);

  // Only the worker loop's own events are kept; exactly these three show it started, saw the
  // stream close and exited with no error or shutdown event in between.
  std::vector<std::string> loop;
  for (const auto& e : capture->events())
    if (e.target == "quorvel_verify::worker") loop.push_back(e.message);
  EXPECT_EQ(loop, (std::vector<std::string>{"verify_worker_started", "verify_worker_stream_closed; exiting",
                                            "verify_worker_exited"}));
  auto started = capture->with_message("verify_worker_started");
  EXPECT_EQ(started[0].field_text("consumer_group"), "quorvel-verify-v0");
  EXPECT_EQ(started[0].field_text("topic"), "__quorvel_verify__");
}

// The noop verifier produces no event and no audit for either payload, even one that is not JSON;
// only a process_message span each.
TEST_F(VerifyWorker, TheNoopVerifierDropsEveryMessageUnread) {
  diag::ScopedCapture capture;
  for (std::string payload : {std::string("not json"), envelope(fact_item(kNew))})
    process(std::make_shared<NoopVerifier>(), payload);
  for (const auto& e : capture->events()) ADD_FAILURE() << "unexpected event " << e.message;
  auto spans = capture->spans();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].name, "quorvel.verify_pipeline.process_message");
  EXPECT_EQ(spans[0].level, diag::Level::Info);
  // "not json" is 8 bytes long; correlation_id is listed by name alone.
  EXPECT_EQ(spans[0].field_list(), (std::vector<std::string>{"correlation_id", "payload_bytes=8"}));
  EXPECT_EQ(spans[1].field_list(),
            (std::vector<std::string>{"correlation_id",
                                      "payload_bytes=" + std::to_string(envelope(fact_item(kNew)).size())}));
  EXPECT_TRUE(store_->published("__quorvel_audit__").empty());
}

TEST_F(VerifyWorker, EachWayAMessageFailsEndsInItsOwnEvent) {
  // A well-formed reason for the case that lacks only the raw record.
  const std::string reason = R"({"TransientAfterRetry":"x"})";
  std::string capital = envelope(fact_item(kNew));
  // 13 is the length of "kind":"fact" with its quotes; the result still parses as an envelope, but
  // its kind is unknown.
  capital.replace(capital.find(R"("kind":"fact")"), 13, R"("kind":"Fact")");
  // Puts a non-JSON value under kOld's fact key, so the case that names kOld as loser fails when
  // the worker parses the loser's row.
  ASSERT_TRUE(rt::block_on(store_->atomic_write(Scope::dev(), std::vector<WriteOp>{write_op::KvPut{
                                                    keyspace::fact_key(Scope::dev(), kOld), "{not json"}}))
                  .has_value());
  struct Case {
    const char* name;
    std::string payload;
    ScriptedVerifier::Script script;
    std::string message;  // empty: no event at all
    diag::Level level;
    std::string err;
  };
  // Each failing case ends in exactly one worker event, with the message, level and error prefix
  // given. The winner-only case, with no loser, ends in no event and no write.
  const Case cases[] = {
      {"not JSON", "{", nullptr, "verify_worker_payload_deserialize_failed; dropping", diag::Level::Warn, ""},
      {"no item", R"({"kind":"fact"})", nullptr, "verify_worker_payload_deserialize_failed; dropping",
       diag::Level::Warn, "missing field `item`"},
      {"no raw", R"({"kind":"fact","item":{"reason":)" + reason + "}}", nullptr,
       "verify_worker_payload_deserialize_failed; dropping", diag::Level::Warn, "missing field `raw`"},
      {"kind in capitals", capital, nullptr, "verify_worker_envelope_to_item_failed; dropping", diag::Level::Warn,
       "unknown envelope kind: Fact"},
      {"verifier error", envelope(fact_item(kNew)),
       [](const NeedsReviewItem&) -> Result<VerifyDecision> {
         return std::unexpected(QuorvelError(StorageError::io("rate limited")));
       },
       "verify_worker_verifier_returned_error; nack", diag::Level::Warn, "storage: io: rate limited"},
      {"verifier throws", envelope(fact_item(kNew)),
       [](const NeedsReviewItem&) -> Result<VerifyDecision> { throw std::runtime_error("verifier crashed"); },
       "verify_worker_verifier_panicked; loop continues", diag::Level::Error, "verifier crashed"},
      {"winner only", envelope(fact_item(kNew)),
       [](const NeedsReviewItem&) -> Result<VerifyDecision> { return decide(kNew, std::nullopt); }, "",
       diag::Level::Warn, ""},
      {"loser row unreadable", envelope(fact_item(kNew)),
       [](const NeedsReviewItem&) -> Result<VerifyDecision> { return decide(kNew, kOld); },
       "verify_worker_atomic_write_failed; broker will redeliver", diag::Level::Warn,
       "storage: backend: loser payload parse: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases with no script get one that fails the test if it is called, which shows that parse
    // failures stop before the verifier is asked.
    auto script = c.script ? c.script : [](const NeedsReviewItem&) -> Result<VerifyDecision> {
      ADD_FAILURE() << "the verifier must not be asked";
      return VerifyDecision::deferred();
    };
    // A fresh capture for each case, so events from earlier cases are not counted.
    diag::ScopedCapture capture;
    process(std::make_shared<ScriptedVerifier>(script), c.payload);
    std::vector<diag::Event> events;
    for (const auto& e : capture->events())
      if (e.target == "quorvel_verify::worker") events.push_back(e);
    if (c.message.empty()) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, c.message);
    EXPECT_EQ(events[0].level, c.level);
    EXPECT_EQ(events[0].span, "quorvel.verify_pipeline.process_message");
    // A prefix match, because the loser parse error goes on with parser detail; an empty err
    // matches any text. The dereference assumes the event has an err field.
    EXPECT_TRUE(events[0].field_text("err")->starts_with(c.err)) << *events[0].field_text("err");
  }
  // Checked after every case, the winner-only one included: no audit record, and no row for kNew.
  EXPECT_TRUE(store_->published("__quorvel_audit__").empty());
  EXPECT_FALSE(row(kNew).has_value()) << "nothing was written";
}

TEST_F(VerifyWorker, StreamErrorsPauseAndShutdownDrainsByHandling) {
  auto verifier = std::make_shared<ScriptedVerifier>(
      [](const NeedsReviewItem&) -> Result<VerifyDecision> { return decide(kNew, kOld); });
  diag::ScopedCapture capture;
  TaskHandle task = start(verifier);
  // Two injected stream errors come before the message; each is logged with its err and the loop
  // keeps reading.
  store_->inject_stream_error(std::string(kTopic), StorageError::backend("flaky"));
  store_->inject_stream_error(std::string(kTopic), StorageError::backend("flaky"));
  publish(envelope(fact_item(kNew)));
  ASSERT_TRUE(eventually([&] { return verifier->seen().size() == 1; }));
  auto errors = capture->with_message("verify_worker_stream_error; continuing");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].field_text("err"), "backend: flaky");

  // A shutdown with messages still queued: the drain handles them.
  shutdown_->notify_one();
  publish(envelope(fact_item(kNew)));
  ASSERT_TRUE(eventually([&] { return verifier->seen().size() == 2; }));
  // Ending the streams once the drained message is handled lets the drain finish and join()
  // return.
  store_->end_streams(std::string(kTopic));
  ASSERT_TRUE(rt::block_on(task.join()).has_value());
  auto asked = capture->with_message("verify_worker_shutdown_requested; entering drain");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].field_text("drain_ms"), "60000");
  EXPECT_EQ(capture->count("verify_worker_exited"), 1u);
  // Both messages made kNew the winner over kOld, so there is one audit record for each.
  EXPECT_EQ(store_->published("__quorvel_audit__").size(), 2u);
}

TEST_F(VerifyWorker, AMessageTakenAfterTheWorkerLeftGoesBackToTheQueue) {
  // A 1 ms drain, so the first worker leaves almost at once after shutdown while its last read is
  // still waiting.
  env_.set("QUORVEL_WORKER_DRAIN_MS", "1");
  auto verifier = std::make_shared<ScriptedVerifier>(
      [](const NeedsReviewItem&) -> Result<VerifyDecision> { return VerifyDecision::deferred(); });
  TaskHandle first = start(verifier);
  // One waiting read means the worker is blocked on the stream; shutdown comes only then.
  ASSERT_TRUE(eventually([&] { return store_->waiting_reads() == 1; }));
  shutdown_->notify_one();
  ASSERT_TRUE(rt::block_on(first.join()).has_value());

  // The first worker's last read is still waiting; it takes this message.
  diag::ScopedCapture capture;
  publish(envelope(fact_item(kNew)));
  // The late message is released to the consumer group, not published again: the topic still holds
  // one message and the released count is 1.
  ASSERT_TRUE(eventually([&] { return capture->count("verify_worker_late_message_requeued") == 1; }));
  EXPECT_EQ(store_->published(kTopic).size(), 1u) << "released, not copied";
  EXPECT_EQ(store_->settled(std::string(kTopic), "quorvel-verify-v0").released, 1u);
  EXPECT_TRUE(verifier->seen().empty());

  // A fresh worker on the same store receives the released message and asks the verifier.
  TaskHandle second = start(verifier);
  ASSERT_TRUE(eventually([&] { return verifier->seen().size() == 1; }));
  store_->end_streams(std::string(kTopic));
  ASSERT_TRUE(rt::block_on(second.join()).has_value());
}

// A message is acknowledged once handled; one whose verifier or write
// failed is left unacknowledged and comes again after its time-out.
TEST_F(VerifyWorker, AMessageIsAcknowledgedOnceHandledAndAFailedOneComesAgain) {
  // The first call fails with a storage error and every later one defers.
  std::atomic<int> calls{0};
  auto verifier = std::make_shared<ScriptedVerifier>([&](const NeedsReviewItem&) -> Result<VerifyDecision> {
    if (calls++ == 0) return std::unexpected(QuorvelError(StorageError::io("rate limited")));
    return VerifyDecision::deferred();
  });
  TaskHandle task = start(verifier);
  publish(envelope(fact_item(kNew)));
  // Not an envelope: it is dropped on deserialize, and dropping still acknowledges it.
  publish("not an envelope");
  const std::string group = "quorvel-verify-v0";
  // The dropped message is acknowledged; the failed one is left unacknowledged and shows up as
  // lapsed.
  ASSERT_TRUE(eventually([&] { return store_->settled(std::string(kTopic), group).acked == 1; }));
  ASSERT_TRUE(eventually([&] { return store_->settled(std::string(kTopic), group).lapsed == 1; }));
  EXPECT_EQ(verifier->seen().size(), 1u);
  // lapse() delivers the lapsed messages again, as their time-out would.
  store_->lapse();
  ASSERT_TRUE(eventually([&] { return verifier->seen().size() == 2; }));
  ASSERT_TRUE(eventually([&] {
    return store_->settled(std::string(kTopic), group) == QueueStorage::Settled{0, 2, 0, 0};
  }));
  store_->end_streams(std::string(kTopic));
  ASSERT_TRUE(rt::block_on(task.join()).has_value());
}

// Once the process is exiting the late message is left to the broker (at
// least once: it comes back), never put back on a connection of its own.
// The exit gate never opens again, so this runs in a process of its own;
// its text is compared whole (glibc's regexec hung in the sanitized build).
TEST_F(VerifyWorker, OnceTheProcessIsExitingALateMessageIsNotRequeued) {
  // The threadsafe style runs the child as a new process, so it does not inherit the parent's
  // worker threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto body = [&] {
    env_.set("QUORVEL_WORKER_DRAIN_MS", "1");
    auto verifier = std::make_shared<ScriptedVerifier>(
        [](const NeedsReviewItem&) -> Result<VerifyDecision> { return VerifyDecision::deferred(); });
    TaskHandle first = start(verifier);
    // Each early exit has its own code, so a failed run shows where it stopped; any code but 0
    // fails EXPECT_EXIT.
    if (!eventually([&] { return store_->waiting_reads() == 1; })) std::_Exit(2);
    shutdown_->notify_one();
    if (!rt::block_on(first.join())) std::_Exit(3);
    // With the exit gate closed, a late message must be left to the broker rather than put back.
    rt::exit_gate::close();
    diag::ScopedCapture capture;
    publish(envelope(fact_item(kNew)));
    // Reads drop back to zero once the first worker's waiting read has taken the message.
    if (!eventually([&] { return store_->waiting_reads() == 0; })) std::_Exit(4);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // time for a requeue to show
    std::fprintf(stderr, "requeued %zu, lost %zu, published %zu\n",
                 capture->count("verify_worker_late_message_requeued"),
                 capture->count("verify_worker_late_message_requeue_failed; message lost"),
                 store_->published(kTopic).size());
    // _Exit ends the child at once, without destructors or atexit handlers.
    std::_Exit(0);
  };
  // The whole stderr text must match: nothing requeued, nothing logged as lost, and the topic
  // still holding the one message.
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0),
              ::testing::Matcher<const std::string&>("requeued 0, lost 0, published 1\n"));
}

}  // namespace

namespace {

// Opens the engine with both workers switched on; "1" and "ON" are both taken as enabled.
TEST(WorkersAtOpen, SwitchedOnWorkersSubscribeToTheirQueues) {
  EnvGuard env;
  env.unset("QUORVEL_CONSOLIDATOR_BACKEND");
  env.set("QUORVEL_VERIFY_ENABLED", "1");
  env.set("QUORVEL_CONSOLIDATE_ENABLED", "ON");
  env.set("QUORVEL_EMBEDDER_DIR", "/nonexistent/quorvel-test");
  env.set("QUORVEL_RERANKER_DIR", "/nonexistent/quorvel-test");
  auto store = queue_store();
  diag::ScopedCapture capture;
  auto q = rt::block_on(Quorvel::open_with_storage(store, nullptr, std::make_shared<NoopEmbedder>(8)));
  ASSERT_TRUE(q.has_value()) << q.error().message();
  ASSERT_TRUE(eventually([&] {
    return capture->count("verify_worker_started") == 1 && capture->count("consolidate_worker_started") == 1;
  }));
  auto subs = store->subscriptions();
  // Sorted by group, so the comparison does not depend on which worker subscribed first.
  std::ranges::sort(subs, {}, &QueueStorage::Subscribed::group);
  EXPECT_EQ(subs, (std::vector<QueueStorage::Subscribed>{
                      {"_dev_", "quorvel-consolidate-v0", "__quorvel_consolidate__", 0},
                      {"_dev_", "quorvel-verify-v0", "__quorvel_verify__", 0}}));
  // Ending the streams lets both workers' loops end; each snapshot is polled until it reports
  // finished.
  store->end_all_streams();
  for (auto worker : {q->verify_pipeline()->snapshot_worker(), q->consolidator_pipeline()->snapshot_worker()})
    EXPECT_TRUE(eventually([&] { return worker->finished(); }));
}

}  // namespace
