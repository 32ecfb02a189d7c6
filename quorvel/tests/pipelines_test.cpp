/*
 * Tests, against a fake storage, how the graph, verifier and consolidator pipeline handles read
 * their switches and backend choice from environment variables, log only real state changes, start
 * at most one queue worker at a time, and report a refused subscription. EnvVar scopes each
 * environment change to one test or loop iteration, and QueueStorage records every subscribe call
 * and can refuse it or hold it at a gate until the test notifies. Captured diagnostics are checked
 * by message, level, target and fields. The last tests cover ShutdownSignal's kept wake-up and
 * listeners, TaskHandle's failure text, and the boost cache capacity parser.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "../../quorvel-core/tests/fake_storage.hpp"
#include "quorvel/diag.hpp"
#include "quorvel/engine/pipelines.hpp"

namespace quorvel {
namespace {

// Sets (or unsets, with nullopt) a variable and restores it afterwards.
class EnvVar {
 public:
  // Remembers the current value before setting the new one, so the destructor can put back the
  // earlier value or, if there was none, unset the name again.
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~EnvVar() { set(old_); }
  // The overwrite flag 1 replaces an existing value; nullopt removes the variable instead.
  void set(const std::optional<std::string>& value) {
    if (value) ::setenv(name_, value->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Held as a raw pointer, so the name must outlive the EnvVar; every use here passes a string
  // literal.
  const char* name_;
  // Stays nullopt when the variable was unset at construction, so the destructor unsets it.
  std::optional<std::string> old_;
};

using SubscribeCall = std::tuple<std::string, std::string, std::string, std::uint16_t>;

// Records subscriptions; refuses them when told to, and holds each one at a
// gate when one is given, so a test decides when the worker entry returns.
class QueueStorage : public fake::FakeStorage {
 public:
  // When set, every subscribe call fails with this error, but only after the call is recorded and
  // after the gate, if any, opens.
  std::optional<StorageError> refusal;
  // When set, subscribe waits on this signal, so each call is held until the test calls
  // notify_one.
  SharedShutdown gate;

  // Records the call under the lock before any wait, so calls() already shows a subscription still
  // held at the gate. With neither refusal nor gate it returns an empty QueueStream at once, which
  // the worker tests treat as a stream that ends immediately.
  rt::Task<StorageResult<QueueStream>> subscribe(const Scope& scope, std::string_view group, std::string_view queue,
                                                 std::uint16_t partition) override {
    {
      std::lock_guard lock(mu_);
      calls_.emplace_back(scope.str(), std::string(group), std::string(queue), partition);
    }
    if (gate) co_await gate->wait();
    if (refusal) co_return std::unexpected(*refusal);
    co_return QueueStream{};
  }

  std::vector<SubscribeCall> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  // Mutable so the const calls() can lock it; the lock guards calls_ between subscribe on a worker
  // task and calls() from the test.
  mutable std::mutex mu_;
  std::vector<SubscribeCall> calls_;
};

// The spawn-failure events must quote this text after the "storage: not supported: " prefix.
const std::string kEmbeddedRefusal =
    "embedded backend: subscribe not yet implemented (in-table SKIP-LOCKED queue pending)";

// Blocks until the task ends and expects no error, since join yields an expected whose error holds
// the failure text.
void join(const TaskHandle& task) { EXPECT_TRUE(rt::block_on(task.join()).has_value()); }

// All three handles parse their switch the same way: only 1, true, TRUE, on and ON turn it on,
// with no trimming and no other casing, so unset, empty, surrounding spaces or a trailing newline
// all leave it off.
TEST(PipelineSwitch, OnOnlyForTheFiveExactTexts) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  const Case cases[] = {
      {"1", true},      {"true", true},  {"TRUE", true},   {"on", true},   {"ON", true},
      {std::nullopt, false}, {"", false}, {"True", false}, {"On", false},  {"oN", false},
      {"yes", false},   {" 1", false},   {"1 ", false},    {"0", false},   {"false", false},
      {"\xff", false},  {"1\n", false},
  };
  for (const auto& c : cases) {
    const std::string shown = c.value.value_or("<unset>");
    // initial_state_from_value only takes a present text, so the unset case is checked through the
    // environment alone.
    if (c.value) {
      EXPECT_EQ(GraphPipelineHandle::initial_state_from_value(*c.value), c.on) << shown;
      EXPECT_EQ(VerifierPipelineHandle::initial_state_from_value(*c.value), c.on) << shown;
      EXPECT_EQ(ConsolidatorPipelineHandle::initial_state_from_value(*c.value), c.on) << shown;
    }
    // All three variables get the same value so one case checks each handle's reading; the EnvVars
    // restore them at the end of each iteration.
    EnvVar graph("QUORVEL_GRAPH_ENABLED", c.value);
    EnvVar verify("QUORVEL_VERIFY_ENABLED", c.value);
    EnvVar consolidate("QUORVEL_CONSOLIDATE_ENABLED", c.value);
    EXPECT_EQ(GraphPipelineHandle::initial_state_from_env(), c.on) << shown;
    EXPECT_EQ(VerifierPipelineHandle::initial_state_from_env(), c.on) << shown;
    EXPECT_EQ(ConsolidatorPipelineHandle::initial_state_from_env(), c.on) << shown;
  }
  // Each handle reads its own variable.
  EnvVar graph("QUORVEL_GRAPH_ENABLED", "1");
  EnvVar verify("QUORVEL_VERIFY_ENABLED", std::nullopt);
  EnvVar consolidate("QUORVEL_CONSOLIDATE_ENABLED", "off");
  // Only the graph variable holds an accepted text; "off" and unset both read as off.
  EXPECT_TRUE(GraphPipelineHandle::initial_state_from_env());
  EXPECT_FALSE(VerifierPipelineHandle::initial_state_from_env());
  EXPECT_FALSE(ConsolidatorPipelineHandle::initial_state_from_env());
}

TEST(ConsolidatorBackend, ChoiceFromEnvironmentAndOnceEvent) {
  diag::rearm_once_guards();  // whatever chose a backend before in this process
  diag::ScopedCapture capture;
  EnvVar var("QUORVEL_CONSOLIDATOR_BACKEND", "act-r");
  // "act-r" differs from "actr" by its hyphen, so no backend is chosen and a STORAGE error comes
  // back instead.
  auto bad = ConsolidatorPipelineHandle::backend_from_env();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code(), "STORAGE");
  EXPECT_EQ(bad.error().message(),
            "storage: backend: QUORVEL_CONSOLIDATOR_BACKEND=\"act-r\" is not one of [actr, noop]; unset for the "
            "ActR default, or set to \"noop\" to pin the no-op backend. CONSOL-V1-01.");
  EXPECT_EQ(capture->count("consolidator_backend_resolved"), 0u) << "a failed choice must not use up the event";

  // Leading and trailing spaces are trimmed, so this picks the no-op backend; as the first success
  // it emits the one resolved event, carrying the backend's debug name.
  var.set(" noop ");
  auto first = ConsolidatorPipelineHandle::backend_from_env();
  ASSERT_TRUE(first.has_value());
  auto resolved = capture->with_message("consolidator_backend_resolved");
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0].level, diag::Level::Info);
  EXPECT_EQ(resolved[0].target, "quorvel::consolidator");
  ASSERT_EQ(resolved[0].fields.size(), 1u);
  EXPECT_EQ(resolved[0].field_text("consolidator_backend"), "NoopConsolidator");

  struct Case {
    std::optional<std::string> value;
    std::string backend;
  };
  // Trimming covers tabs, newlines and a no-break space and matching ignores case; a value that
  // trims to nothing, and the lone byte \xff, fall back to ActR like an unset variable.
  const Case chosen[] = {
      {std::nullopt, "ActRConsolidator"}, {"", "ActRConsolidator"},      {" \t\n ", "ActRConsolidator"},
      {"\xff", "ActRConsolidator"},       {"actr", "ActRConsolidator"},  {"ACTR", "ActRConsolidator"},
      {" AcTr\t", "ActRConsolidator"},    {"noop", "NoopConsolidator"},  {"NOOP", "NoopConsolidator"},
      {" noop ", "NoopConsolidator"},     {"\u00a0NoOp\n", "NoopConsolidator"},
  };
  for (const auto& c : chosen) {
    var.set(c.value);
    auto got = ConsolidatorPipelineHandle::backend_from_env();
    ASSERT_TRUE(got.has_value()) << c.value.value_or("<unset>");
    EXPECT_EQ((*got)->debug_name(), c.backend) << c.value.value_or("<unset>");
    // Only the ActR backend reports applies() as true.
    EXPECT_EQ((*got)->applies(), c.backend == "ActRConsolidator");
  }

  struct Refused {
    std::string value;
    std::string shown;  // the value as the message quotes it
  };
  // The message quotes the trimmed value with quotes and backslashes escaped and a tab shown as
  // \t; inner whitespace is kept and so blocks the match.
  const Refused refused[] = {
      {"act-r", R"("act-r")"},
      {"  noop noop ", R"("noop noop")"},
      {R"(x"y\z)", R"("x\"y\\z")"},
      {"no\top", R"("no\top")"},
      {"NOOP!", R"("NOOP!")"},
  };
  for (const auto& c : refused) {
    var.set(c.value);
    auto got = ConsolidatorPipelineHandle::backend_from_env();
    ASSERT_FALSE(got.has_value()) << c.value;
    EXPECT_EQ(got.error().message(),
              "storage: backend: QUORVEL_CONSOLIDATOR_BACKEND=" + c.shown +
                  " is not one of [actr, noop]; unset for the ActR default, or set to \"noop\" to pin the no-op "
                  "backend. CONSOL-V1-01.");
  }
  // The many successes in the loop emitted no further resolved event, so only the first success in
  // the process counts.
  EXPECT_EQ(capture->count("consolidator_backend_resolved"), 1u);
}

TEST(GraphPipeline, SwitchLogsOnlyChanges) {
  auto extractor = std::make_shared<NoopExtractor>();
  // make keeps the given extractor, or null, for snapshot_extractor, and the boolean is the
  // starting switch state.
  auto handle = GraphPipelineHandle::make(extractor, false);
  EXPECT_EQ(handle->snapshot_extractor(), extractor);
  EXPECT_EQ(GraphPipelineHandle::make(nullptr, true)->snapshot_extractor(), nullptr);

  diag::ScopedCapture capture;
  // The handle starts off, so this disable does nothing; of the six switch calls only the three
  // that change state log, and nothing else is logged.
  handle->disable();
  handle->enable();
  handle->enable();
  EXPECT_TRUE(handle->is_enabled());
  handle->disable();
  handle->disable();
  EXPECT_FALSE(handle->is_enabled());
  handle->enable();

  auto events = capture->with_message("graph_pipeline_state_changed");
  ASSERT_EQ(events.size(), 3u);
  const char* states[] = {"enabled", "disabled", "enabled"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i].target, "quorvel::graph_pipeline");
    EXPECT_EQ(events[i].level, diag::Level::Info);
    ASSERT_EQ(events[i].fields.size(), 1u);
    EXPECT_EQ(events[i].field_text("state"), states[i]);
  }
  EXPECT_EQ(capture->events().size(), 3u);
}

TEST(ConsolidatorPipeline, SwitchLogsChangesAndWakesShutdownOnlyWhenTurnedOff) {
  auto consolidator = std::make_shared<NoopConsolidator>();
  auto handle = ConsolidatorPipelineHandle::make(consolidator, false);
  EXPECT_EQ(handle->snapshot_consolidator(), consolidator);
  // The handle shares this signal; a switch-off notifies it so a running worker can stop.
  auto shutdown = handle->shutdown_signal();

  diag::ScopedCapture capture;
  // Already off, so there is neither an event nor a wake-up.
  handle->disable();
  EXPECT_TRUE(capture->events().empty());
  EXPECT_FALSE(shutdown->try_take());

  // No storage bound: the switch goes on, the worker start only warns.
  handle->enable();
  handle->enable();
  EXPECT_TRUE(handle->is_enabled());
  EXPECT_FALSE(handle->snapshot_worker().has_value());
  // Logged once, since the second enable finds the switch already on and does nothing.
  auto warnings = capture->with_message("consolidator_pipeline_enable_without_storage; worker not spawned");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, diag::Level::Warn);
  EXPECT_EQ(warnings[0].target, "quorvel::consolidator_pipeline");
  EXPECT_TRUE(warnings[0].fields.empty());

  handle->disable();
  handle->disable();
  EXPECT_FALSE(handle->is_enabled());
  // Only the real switch-off notified, and the signal keeps a single pending wake-up, so one take
  // succeeds and the next fails.
  EXPECT_TRUE(shutdown->try_take());
  EXPECT_FALSE(shutdown->try_take()) << "one wake-up per switch-off";

  auto changes = capture->with_message("consolidator_pipeline_state_changed");
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].field_text("state"), "enabled");
  EXPECT_EQ(changes[1].field_text("state"), "disabled");
  // Only "enabled" declares the scope, without a value.
  ASSERT_EQ(changes[0].fields.size(), 2u);
  EXPECT_EQ(changes[0].fields[1].name, "scope");
  EXPECT_FALSE(changes[0].fields[1].value.is_set());
  EXPECT_EQ(changes[1].fields.size(), 1u);
  for (const auto& e : changes) {
    EXPECT_EQ(e.target, "quorvel::consolidator_pipeline");
    EXPECT_EQ(e.level, diag::Level::Info);
  }
  // Three events in all: the warning and the two state changes.
  EXPECT_EQ(capture->events().size(), 3u);
}

// For both workers the recorded subscribe call's scope, group, topic and partition are checked,
// and a refusal must still end the worker without an error, leaving one Error event whose err
// field is the storage error's text.
TEST(WorkerStart, RefusedSubscriptionIsLoggedWithTheBackendText) {
  struct Case {
    std::string target;
    std::string message;
    std::string group;
    std::string topic;
    std::function<std::optional<TaskHandle>(SharedStorage)> start;
  };
  const Case cases[] = {
      {"quorvel::consolidator_pipeline", "consolidator_pipeline_worker_spawn_failed", "quorvel-consolidate-v0",
       "__quorvel_consolidate__",
       [](SharedStorage storage) {
         // This handle starts off, so enable is what spawns its worker once storage is bound.
         auto h = ConsolidatorPipelineHandle::make(std::make_shared<NoopConsolidator>(), false);
         h->bind_storage(std::move(storage));
         h->enable();
         return h->snapshot_worker();
       }},
      {"quorvel::verify_pipeline", "verify_pipeline_worker_spawn_failed", "quorvel-verify-v0", "__quorvel_verify__",
       [](SharedStorage storage) {
         // This handle starts on, so its worker starts only through spawn_worker_if_idle.
         auto h = VerifierPipelineHandle::make(std::make_shared<NoopVerifier>(), true);
         h->bind_storage(std::move(storage));
         h->bind_clock(HlcClock::make());
         h->spawn_worker_if_idle();
         return h->snapshot_worker();
       }},
  };
  for (const auto& c : cases) {
    auto storage = std::make_shared<QueueStorage>();
    storage->refusal = StorageError::not_supported(kEmbeddedRefusal);
    diag::ScopedCapture capture;
    auto worker = c.start(storage);
    ASSERT_TRUE(worker.has_value()) << c.target;
    join(*worker);

    EXPECT_EQ(storage->calls(), (std::vector<SubscribeCall>{{"_dev_", c.group, c.topic, 0}}));
    auto failed = capture->with_message(c.message);
    ASSERT_EQ(failed.size(), 1u) << c.target;
    EXPECT_EQ(failed[0].level, diag::Level::Error);
    EXPECT_EQ(failed[0].target, c.target);
    ASSERT_EQ(failed[0].fields.size(), 1u);
    EXPECT_EQ(failed[0].field_text("err"), "storage: not supported: " + kEmbeddedRefusal);
  }
}

TEST(WorkerStart, VerifierWithoutStorageWarnsUntilBound) {
  auto handle = VerifierPipelineHandle::make(std::make_shared<NoopVerifier>(), true);
  diag::ScopedCapture capture;
  // Before storage is bound the spawn only warns and leaves no worker.
  handle->spawn_worker_if_idle();
  EXPECT_FALSE(handle->snapshot_worker().has_value());
  auto warnings = capture->with_message("verify_pipeline_enable_without_storage; worker not spawned");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, diag::Level::Warn);
  EXPECT_EQ(warnings[0].target, "quorvel::verify_pipeline");

  // Without a bound clock the worker still starts (with a fresh one).
  auto storage = std::make_shared<QueueStorage>();
  // After binding, the same call starts a worker; with no refusal and no gate its stream ends at
  // once, so it exits through the stream-closed path rather than reporting a spawn failure.
  handle->bind_storage(storage);
  handle->spawn_worker_if_idle();
  auto worker = handle->snapshot_worker();
  ASSERT_TRUE(worker.has_value());
  join(*worker);
  EXPECT_EQ(storage->calls().size(), 1u);
  EXPECT_EQ(capture->count("verify_pipeline_worker_spawn_failed"), 0u);
  EXPECT_EQ(capture->count("verify_worker_stream_closed; exiting"), 1u);
}

TEST(WorkerStart, OneWorkerWhileRunningAndANewOneAfterItEnded) {
  auto storage = std::make_shared<QueueStorage>();
  // The gate holds each worker inside subscribe, so the test can check that another spawn, or an
  // enable, while one runs starts nothing.
  storage->gate = std::make_shared<ShutdownSignal>();
  auto handle = ConsolidatorPipelineHandle::make(std::make_shared<NoopConsolidator>(), true);
  handle->bind_storage(storage);
  diag::ScopedCapture capture;

  handle->spawn_worker_if_idle();
  auto first = handle->snapshot_worker();
  ASSERT_TRUE(first.has_value());
  handle->spawn_worker_if_idle();
  handle->enable();  // already on: no event, no start
  EXPECT_FALSE(first->finished());

  // Opening the gate lets the held subscribe return an empty stream, which ends the worker.
  storage->gate->notify_one();
  join(*first);
  EXPECT_EQ(storage->calls().size(), 1u);
  EXPECT_EQ(capture->count("consolidate_worker_exited"), 1u) << "its stream ended at once";
  EXPECT_EQ(capture->count("consolidator_pipeline_state_changed"), 0u);

  // The first worker ended; switching off and on again starts a second one,
  // and the wake-up of the switch-off is not left for it to find.
  handle->disable();
  handle->enable();
  EXPECT_TRUE(handle->is_enabled());
  auto second = handle->snapshot_worker();
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->finished());
  EXPECT_FALSE(handle->shutdown_signal()->try_take());
  // The second worker is still held at the gate, so this starts nothing and the call count below
  // stays at two.
  handle->spawn_worker_if_idle();

  storage->gate->notify_one();
  join(*second);
  EXPECT_EQ(storage->calls().size(), 2u);
  EXPECT_EQ(capture->count("consolidate_worker_exited"), 2u);
  auto changes = capture->with_message("consolidator_pipeline_state_changed");
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].field_text("state"), "disabled");
  EXPECT_EQ(changes[1].field_text("state"), "enabled");

  // The same for the verification worker.
  auto verifier = VerifierPipelineHandle::make(std::make_shared<NoopVerifier>(), true);
  // The verifier shares the gated storage: the repeated spawn while held adds no call, and a spawn
  // after the join adds the fourth.
  verifier->bind_storage(storage);
  verifier->spawn_worker_if_idle();
  verifier->spawn_worker_if_idle();
  storage->gate->notify_one();
  join(*verifier->snapshot_worker());
  EXPECT_EQ(storage->calls().size(), 3u);
  verifier->spawn_worker_if_idle();
  storage->gate->notify_one();
  join(*verifier->snapshot_worker());
  EXPECT_EQ(storage->calls().size(), 4u);
}

TEST(ShutdownSignal, KeepsOneWakeUpForTheNextWait) {
  auto signal = std::make_shared<ShutdownSignal>();
  // Two notifies with no waiter collapse into one kept wake-up, which the wait consumes, leaving
  // nothing for try_take.
  signal->notify_one();
  signal->notify_one();
  rt::block_on(signal->wait());
  EXPECT_FALSE(signal->try_take()) << "two wake-ups while nobody waited are kept as one";

  // A waiter parked first is woken directly, and nothing is kept.
  auto parked = std::make_shared<ShutdownSignal>();
  // The waiter notifies parked just before waiting on signal, so the test's notify comes when the
  // waiter is at or near its wait; either way the wake-up is used and none is left.
  auto waiter = TaskHandle::spawn([](SharedShutdown s, SharedShutdown p) -> rt::Task<void> {
    p->notify_one();
    co_await s->wait();
  }(signal, parked));
  rt::block_on(parked->wait());  // the waiter is about to wait, or waits
  signal->notify_one();
  join(waiter);
  EXPECT_FALSE(signal->try_take());

  // Listeners hear every notify until they leave; the wake-up is still kept.
  int heard = 0;
  // listen returns an id for unlisten; the callback runs on each notify while the wake-up is also
  // kept for try_take.
  const std::uint64_t id = signal->listen([&heard] { ++heard; });
  signal->notify_one();
  EXPECT_EQ(heard, 1);
  EXPECT_TRUE(signal->try_take());
  signal->unlisten(id);
  signal->notify_one();
  EXPECT_EQ(heard, 1);
}

TEST(TaskHandle, ReportsAFailedTaskWithItsText) {
  // The throw happens inside the coroutine body, and join reports the exception's message as the
  // error text rather than rethrowing.
  auto failing = TaskHandle::spawn([]() -> rt::Task<void> {
    throw std::runtime_error("loop blew up");
    co_return;
  }());
  auto joined = rt::block_on(failing.join());
  EXPECT_TRUE(failing.finished());
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error(), "loop blew up");
  // Joining again after the end gives the same outcome.
  EXPECT_EQ(rt::block_on(failing.join()).error(), "loop blew up");
}

// The parser trims whitespace, including the ideographic space, accepts one optional plus sign,
// and falls back to 10000 for unset, empty, zero, negative, non-numeric, split or overflowing
// text; 18446744073709551615, the largest unsigned 64-bit value, is kept, while one more overflows
// and falls back.
TEST(BoostCacheCapacity, TrimmedUnsignedWithTenThousandFallback) {
  struct Case {
    std::optional<std::string> value;
    std::size_t capacity;
  };
  const Case cases[] = {
      {std::nullopt, 10000}, {"500", 500},          {" 500 ", 500},      {"\t+42\n", 42},
      {"\u3000" "7", 7},     {"0", 10000},          {"+0", 10000},       {"-1", 10000},
      {"abc", 10000},        {"", 10000},           {"+", 10000},        {"1 2", 10000},
      {"++1", 10000},        {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", 10000}, {"\xff", 10000},
  };
  for (const auto& c : cases) {
    // A fresh EnvVar each iteration restores the variable before the next case.
    EnvVar var("QUORVEL_BOOST_CACHE_CAPACITY", c.value);
    EXPECT_EQ(boost_cache_capacity(), c.capacity) << c.value.value_or("<unset>");
  }
}

}  // namespace
}  // namespace quorvel
