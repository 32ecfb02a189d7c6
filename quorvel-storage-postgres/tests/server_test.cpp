// The backend against the real test server: migrations, opening, reads,
// writes, searches, queues, the graph without AGE, and tenant isolation
// through a working role that row-level security binds.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <numeric>
#include <set>
#include <sstream>
#include <random>
#include <thread>

#include <unistd.h>

#include "quorvel/core/bitemporal.hpp"
#include "quorvel/core/keyspace.hpp"
#include "quorvel/diag.hpp"
#include "quorvel/rt_cancel.hpp"
#include "cypher_forms.hpp"
#include "cypher_rows.hpp"
#include "cypher_sizes.hpp"
#include "cypher_tokens.hpp"
#include "graph_labels.hpp"
#include "env_guard.hpp"
#include "names.hpp"
#include "positions.hpp"
#include "rights.hpp"
#include "schema.hpp"
#include "scope_index.hpp"
#include "search.hpp"
#include "support.hpp"
#include "url.hpp"
#include "wake.hpp"

using namespace quorvel;
using namespace quorvel::postgres;
using pgtest::admin_exec;
using pgtest::admin_query;
using pgtest::fresh_database;
using pgtest::age_installed;
using pgtest::server;

namespace {

Scope scope(std::string_view s) { return Scope::make(s).value(); }

std::vector<float> unit(std::size_t hot, float weight = 1.0f) {
  std::vector<float> v(768, 0.0f);
  v[hot] = weight;
  v[767] += 0.01f;
  return v;
}

double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) dot += double(a[i]) * b[i], na += double(a[i]) * a[i], nb += double(b[i]) * b[i];
  return dot / std::sqrt(na * nb);
}

// Points around a few random centres, so that nearest neighbours mean
// something, as they do for real embeddings.
struct Clustered {
  std::mt19937 rng;
  std::vector<std::vector<float>> centres;
  Clustered(std::size_t count, unsigned seed) : rng(seed) {
    std::normal_distribution<float> n(0, 1);
    for (std::size_t i = 0; i < count; ++i) {
      centres.emplace_back(768);
      for (auto& x : centres.back()) x = n(rng);
    }
  }
  std::vector<float> next() {
    std::normal_distribution<float> noise(0, 0.6f);
    auto v = centres[std::uniform_int_distribution<std::size_t>(0, centres.size() - 1)(rng)];
    for (auto& x : v) x += noise(rng);
    return v;
  }
};

// The exact top k ids "<prefix><i>" by cosine, of every row or (with a
// modulus) of the rows i with i % modulus == 3.
std::vector<std::string> exact_top(const std::vector<std::vector<float>>& vs, const std::vector<float>& q,
                                   std::size_t k, const std::string& prefix, std::size_t modulus = 0) {
  std::vector<std::pair<double, std::string>> scored;
  for (std::size_t i = 0; i < vs.size(); ++i)
    if (!modulus || i % modulus == 3) scored.emplace_back(-cosine(q, vs[i]), prefix + std::to_string(i));
  std::sort(scored.begin(), scored.end());
  std::vector<std::string> out;
  for (std::size_t i = 0; i < std::min(k, scored.size()); ++i) out.push_back(scored[i].second);
  return out;
}

std::int64_t version_of(const std::string& db) {
  auto rows = admin_query(db, "SELECT max(version) FROM _quorvel_migrations WHERE success");
  return rows.int64(0, 0).value_or(0);
}

// A LOGIN-only role's session left idle in a transaction that holds a
// snapshot, as a client left open holds it ("snapshot_holder").
std::unique_ptr<Conn> snapshot_holder(const std::string& db) {
  auto s = pgtest::client_session(server().url("norights", db) + "?application_name=snapshot_holder");
  if (!s) throw std::runtime_error(s.error().message);
  auto r = (*s)->script("SET idle_in_transaction_session_timeout = 0; BEGIN ISOLATION LEVEL REPEATABLE READ; SELECT 1");
  if (!r) throw std::runtime_error(r.error().message);
  return std::move(*s);
}

template <class T>
T get(rt::Task<StorageResult<T>> task) {
  auto r = rt::block_on(std::move(task));
  if (!r) throw std::runtime_error(r.error().message());
  return std::move(*r);
}

// The stream's next item, waited for at most `limit`: a delivery that
// regressed fails the test at once instead of hanging it. A read still
// running after the limit keeps the stream alive.
std::optional<QueueStream::Item> next_within(const std::shared_ptr<QueueStream>& stream,
                                             std::chrono::seconds limit = std::chrono::seconds(10)) {
  auto got = std::make_shared<std::promise<std::optional<QueueStream::Item>>>();
  auto ready = got->get_future();
  rt::spawn([stream, got]() -> rt::Task<void> { got->set_value(co_await stream->next()); });
  if (ready.wait_for(limit) == std::future_status::ready) return ready.get();
  ADD_FAILURE() << "no queue item within " << limit.count() << " s";
  return std::nullopt;
}

std::vector<KeyValue> collect(ScanStream s) {
  std::vector<KeyValue> out;
  rt::block_on([&]() -> rt::Task<void> {
    while (auto item = co_await s.next()) out.push_back(item->value());
  }());
  return out;
}

// A migrated database and the backend opened on it as the working role.
class StoreTest : public pgtest::ServerTest {
 protected:
  void SetUp() override {
    pgtest::ServerTest::SetUp();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    db_ = std::string("t_") + info->test_suite_name() + "_" + info->name();
    std::transform(db_.begin(), db_.end(), db_.begin(),
                   [](unsigned char c) { return std::isalnum(c) ? std::tolower(c) : '_'; });
    fresh_database(db_);
    auto store = rt::block_on(PostgresStorage::connect_with_admin(server().url("app", db_), server().url("admin", db_)));
    ASSERT_TRUE(store) << store.error().message();
    store_ = *store;
  }
  Lsn write(const Scope& s, std::vector<WriteOp> ops) { return get(store_->atomic_write(s, ops)); }
  StorageResult<Lsn> try_write(const Scope& s, std::vector<WriteOp> ops) {
    return rt::block_on(store_->atomic_write(s, ops));
  }
  std::optional<Row> read(const Scope& s, std::string_view key, Hlc at = Hlc::latest()) {
    return get(store_->read_as_of(s, key, at));
  }
  // Searches the scope exactly and through the graph index, which must
  // agree on these small tables, and returns the exact hits.
  std::vector<VectorHit> search(const Scope& s, std::span<const float> q, std::size_t k, const Filter* f = nullptr,
                                std::optional<Hlc> as_of = std::nullopt, std::string_view index = "chunks") {
    store_->set_exact_scope_rows(0, 0);
    auto graph = get(store_->vector_search(s, index, q, k, f, as_of, true));
    store_->set_exact_scope_rows(kExactScopeRows);
    auto exact = get(store_->vector_search(s, index, q, k, f, as_of, true));
    // Rows at one distance may come in either order.
    auto ranked = [](const std::vector<VectorHit>& hits) {
      std::vector<std::pair<float, std::string>> out;
      for (const auto& h : hits) out.emplace_back(-h.score, h.id);
      EXPECT_TRUE(std::is_sorted(out.begin(), out.end(), [](auto& x, auto& y) { return x.first < y.first; }));
      std::sort(out.begin(), out.end());
      return out;
    };
    EXPECT_EQ(ranked(graph), ranked(exact));
    return exact;
  }
  std::vector<KeywordHit> keyword(const Scope& s, std::string_view q, const Filter* f = nullptr) {
    return get(store_->keyword_search(s, "chunks", q, 10, f, std::nullopt));
  }
  static Hlc at(Lsn l) { return Hlc{l.wall_ms, l.counter, 0}; }
  // 40 clustered vectors in the chunks of each scope named, ids the scope's
  // name and a number; returned by scope.
  std::map<std::string, std::vector<std::vector<float>>> fill_scopes(std::initializer_list<const char*> names,
                                                                     unsigned seed) {
    Clustered gen(5, seed);
    std::map<std::string, std::vector<std::vector<float>>> vs;
    for (const char* name : names) {
      std::vector<WriteOp> ops;
      for (int i = 0; i < 40; ++i) {
        vs[name].push_back(gen.next());
        ops.push_back(write_op::VectorUpsert{"chunks", std::string(name) + std::to_string(i), vs[name].back(),
                                             json::Value::object()});
      }
      write(scope(name), ops);
    }
    return vs;
  }

  std::string db_;
  std::shared_ptr<PostgresStorage> store_;
};

}  // namespace

// ---------------------------------------------------------------- migrations

TEST_F(StoreTest, MigratesFromEmptyOnceAndRefusesChangedBookkeeping) {
  EXPECT_EQ(version_of(db_), kLatestVersion);
  const auto shipped = static_cast<std::int64_t>(migrations().size());
  auto rows = admin_query(db_, "SELECT count(*) FROM _quorvel_migrations");
  EXPECT_EQ(rows.int64(0, 0), shipped);
  // A second run applies nothing.
  ASSERT_TRUE(rt::block_on(PgClient::migrate(server().url("admin", db_))));
  EXPECT_EQ(admin_query(db_, "SELECT count(*) FROM _quorvel_migrations").int64(0, 0), shipped);
  EXPECT_TRUE(get(PgClient::schema_is_current(server().url("app", db_))));

  struct Case {
    std::string damage, repair, message;
  };
  const Case cases[] = {
      {"UPDATE _quorvel_migrations SET checksum = '\\x00' WHERE version = 20260601000008", "",
       "migration 20260601000008 was previously applied but has been modified"},
      {"INSERT INTO _quorvel_migrations VALUES (20990101000000, 'later', now(), true, '\\x00', 0)",
       "DELETE FROM _quorvel_migrations WHERE version = 20990101000000",
       "migration 20990101000000 was applied by a newer build of Quorvel; this build knows the schema up to " +
           std::to_string(kLatestVersion) + ": open the database with that build or a later one"},
      {"INSERT INTO _quorvel_migrations VALUES (20260101000000, 'unknown', now(), true, '\\x00', 0)",
       "DELETE FROM _quorvel_migrations WHERE version = 20260101000000",
       "migration 20260101000000 was previously applied but is missing in the resolved migrations"},
      {"UPDATE _quorvel_migrations SET success = false WHERE version = 20260420000003",
       "UPDATE _quorvel_migrations SET success = true WHERE version = 20260420000003",
       "migration 20260420000003 is partially applied"},
  };
  const auto good = admin_query(db_, "SELECT checksum FROM _quorvel_migrations WHERE version = 20260601000008");
  const std::string good_sum(*good.text(0, 0));
  for (const auto& c : cases) {
    admin_exec(db_, c.damage);
    auto r = rt::block_on(PgClient::migrate(server().url("admin", db_)));
    ASSERT_FALSE(r) << c.damage;
    EXPECT_EQ(r.error().kind(), StorageError::Kind::Backend);
    EXPECT_TRUE(r.error().detail().starts_with("postgres migrate: " + c.message)) << r.error().detail();
    admin_exec(db_, c.repair.empty() ? "UPDATE _quorvel_migrations SET checksum = '" + good_sum +
                                           "' WHERE version = 20260601000008"
                                     : c.repair);
  }
  // A later build's version makes the schema not current for this one, and
  // an open says which build to use, without a hint to migrate.
  admin_exec(db_, "INSERT INTO _quorvel_migrations VALUES (20990101000000, 'later', now(), true, '\\x00', 0)");
  EXPECT_FALSE(get(PgClient::schema_is_current(server().url("app", db_))));
  for (const auto& admin : {std::optional<std::string>{}, std::optional<std::string>{server().url("admin", db_)}}) {
    auto r = rt::block_on(PostgresStorage::connect_with_admin(server().url("app", db_), admin));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "backend: postgres migrate: migration 20990101000000 was applied by a newer build "
                                   "of Quorvel; this build knows the schema up to " +
                                       std::to_string(kLatestVersion) +
                                       ": open the database with that build or a later one");
  }
}

TEST_F(StoreTest, AFailingScriptLeavesTheEarlierOnesApplied) {
  fresh_database(db_);
  const auto all = migrations();
  MigrateOptions first_six{all.subspan(0, 6)};
  ASSERT_TRUE(rt::block_on(PgClient::migrate(server().url("admin", db_), first_six)));
  admin_exec(db_,
             "BEGIN; SELECT set_config('quorvel.scope', 'a:b', true); INSERT INTO quorvel_kv (key, scope, value, bt, "
             "valid_from, sys_from, valid_from_hlc, sys_from_hlc) VALUES ('\\x01', 'a:b', '\\x01', '{}', now(), now(), "
             "0, 0); COMMIT");
  auto r = rt::block_on(PgClient::migrate(server().url("admin", db_)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().detail().starts_with("postgres migrate: while executing migration 20260512000007"))
      << r.error().detail();
  EXPECT_EQ(version_of(db_), 20260511000006);
  // AGE comes with the first script when the server has it; without it the
  // script gave way to a notice. The rest is there.
  auto ext = admin_query(db_, "SELECT string_agg(extname, ',' ORDER BY extname) FROM pg_extension");
  EXPECT_EQ(*ext.text(0, 0), age_installed() ? "age,pgmq,plpgsql,vector" : "pgmq,plpgsql,vector");
}

TEST_F(StoreTest, TwoOpenersMigrateOneAfterTheOther) {
  fresh_database(db_);
  std::vector<std::thread> openers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 3; ++i)
    openers.emplace_back([&] { ok += rt::block_on(PgClient::migrate(server().url("admin", db_))).has_value(); });
  for (auto& t : openers) t.join();
  EXPECT_EQ(ok, 3);
  EXPECT_EQ(admin_query(db_, "SELECT count(*) FROM _quorvel_migrations").int64(0, 0),
            static_cast<std::int64_t>(migrations().size()));
}

// Another process's migration (here a session holding the runner lock)
// holds an open back for as long as QUORVEL_PG_MIGRATION_WAIT allows, far
// past the reply bound; the open says why it waits, goes on once the lock
// is free, and fails with a clear error when the setting passes first.
// Another process's runner: holds the runner lock on a session of the
// administrator's until released.
struct HeldRunnerLock {
  explicit HeldRunnerLock(const std::string& url) {
    auto taken = std::make_shared<std::promise<void>>();
    result = std::async(std::launch::async, [url, taken, go = go.get_future().share()]() -> PgResult<void> {
      auto c = Conn::open(url);
      if (!c) return std::unexpected(c.error());
      return with_runner_lock(**c, "public", Trust::kRunner, [&]() -> PgResult<void> {
        taken->set_value();
        go.wait();
        return {};
      });
    });
    // Released on failure too, whose result then says why.
    (void)taken->get_future().wait_for(std::chrono::seconds(60));
  }
  void release() {
    if (!released) go.set_value();
    released = true;
  }
  ~HeldRunnerLock() { release(); }
  std::promise<void> go;
  bool released = false;
  std::future<PgResult<void>> result;
};

TEST_F(StoreTest, AnOpenWaitsForAnotherProcesssMigrationWithinTheSetting) {
  fresh_database(db_);
  auto holder = pgtest::client_session(server().url("admin", db_));
  ASSERT_TRUE(holder);
  auto held = std::make_unique<HeldRunnerLock>(server().url("admin", db_) + "?application_name=other_runner");
  testing_env::EnvGuard env;
  env.set("QUORVEL_PG_OP_TIMEOUT", "2");
  env.set("QUORVEL_PG_MIGRATION_WAIT", "60");
  diag::ScopedCapture capture(diag::Level::Info);
  const std::string note = "waiting for another process's migration";
  auto open = std::async(std::launch::async, [&] {
    return rt::block_on(PostgresStorage::connect_with_admin(server().url("app", db_), server().url("admin", db_)));
  });
  for (int i = 0; i < 200 && capture.sink().count(note) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(capture.sink().count(note), 1u);
  const auto event = capture.sink().with_message(note).front();
  EXPECT_EQ(event.level, diag::Level::Info);
  EXPECT_EQ(event.field_text("limit_s"), "60");
  // It names the session holding the lock.
  auto runner = (*holder)->query(
      "SELECT pid::text, state FROM pg_stat_activity WHERE application_name = 'other_runner' AND pid IN (SELECT pid "
      "FROM pg_locks WHERE relation = 'public._quorvel_runner_lock'::regclass AND granted)");
  ASSERT_TRUE(runner) << runner.error().message;
  ASSERT_EQ(runner->size(), 1);
  EXPECT_EQ(event.field_text("holder_pid"), std::string(*runner->text(0, 0)));
  EXPECT_EQ(event.field_text("holder_application"), "other_runner");
  EXPECT_EQ(event.field_text("holder_state"), "idle in transaction");
  EXPECT_TRUE(event.field_text("holder_since").value_or("").ends_with("Z"));
  EXPECT_TRUE(event.field_text("holder_transaction_since").value_or("").ends_with("Z"));
  // Longer than the reply bound, and than the idle bound of 1 s: a running
  // migration's holder answers all along, so the open still waits.
  auto sessions = [&] {
    auto n = (*holder)->query("SELECT sessions FROM pg_stat_database WHERE datname = current_database()");
    EXPECT_TRUE(n) << n.error().message;
    return n ? n->int64(0, 0).value_or(0) : 0;
  };
  const auto sessions_before = sessions();
  EXPECT_EQ(open.wait_for(std::chrono::seconds(4)), std::future_status::timeout);
  // Each failed poll's session sent nothing more, not even its ROLLBACK
  // (with Apache AGE's library in it, that could break the server's lock
  // table): the next poll was a new session's.
  EXPECT_GE(sessions() - sessions_before, 3);
  held.reset();
  ASSERT_EQ(open.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto store = open.get();
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(version_of(db_), kLatestVersion);
  EXPECT_TRUE(get((*store)->atomic_write(scope("a"), {})).wall_ms > 0);

  // Past the setting: a clear error, and nothing left waiting on the server.
  held = std::make_unique<HeldRunnerLock>(server().url("admin", db_));
  env.set("QUORVEL_PG_MIGRATION_WAIT", "3");
  const auto started = std::chrono::steady_clock::now();
  auto r = rt::block_on(PostgresStorage::connect_with_admin(server().url("app", db_), server().url("admin", db_)));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(),
            "postgres migrate: another session has held the migration lock for 3s (a migration still running, or a "
            "session that took the lock and hangs); set QUORVEL_PG_MIGRATION_WAIT to wait longer, or try again later");
  EXPECT_GE(took, std::chrono::seconds(3));
  EXPECT_LT(took, std::chrono::seconds(15));
  // Our attempt left nothing waiting on the server.
  auto waiting = (*holder)->query(
      "SELECT count(*) FROM pg_locks WHERE NOT granted AND database = (SELECT oid FROM pg_database WHERE datname = "
      "current_database())");
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->int64(0, 0), 0);
  held.reset();
  EXPECT_TRUE(rt::block_on(PgClient::migrate(server().url("admin", db_))));
}

// An upgrade whose index build waits for a snapshot holds up every other
// opener behind the runner lock: their note, and their error past the
// migration wait, name the session holding the migration up, not only the
// migration's own.
TEST_F(StoreTest, AnOpenWaitingForAMigrationNamesWhatHoldsTheMigrationUp) {
  fresh_database(db_);
  const auto all = migrations();
  const auto hnsw = std::size_t(
      std::find_if(all.begin(), all.end(), [](const Migration& m) { return m.version == 20261213000009; }) -
      all.begin());
  ASSERT_TRUE(rt::block_on(PgClient::migrate(server().url("admin", db_), MigrateOptions{all.first(hnsw)})));
  auto snapshot = snapshot_holder(db_);
  testing_env::EnvGuard env;
  env.set("QUORVEL_PG_OP_TIMEOUT", "2");
  env.set("QUORVEL_PG_MIGRATION_WAIT", "8");
  diag::ScopedCapture capture(diag::Level::Info);
  auto open = [&] {
    return rt::block_on(PostgresStorage::connect_with_admin(server().url("app", db_), server().url("admin", db_)));
  };
  auto first = std::async(std::launch::async, open);
  for (int i = 0; i < 200 && capture->count("index build waiting for other sessions") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_EQ(capture->count("index build waiting for other sessions"), 1u);
  // The second gives up first, while the migration still waits.
  env.set("QUORVEL_PG_MIGRATION_WAIT", "3");
  auto second = open();
  ASSERT_FALSE(first.get());
  ASSERT_FALSE(second);
  const std::string named = "(role quorvel_norights, application \"snapshot_holder\", idle in transaction since ";
  const auto notes = capture->with_message("waiting for another process's migration");
  ASSERT_FALSE(notes.empty());
  EXPECT_NE(notes.front().field_text("migration_waits_for").value_or("").find(named), std::string::npos)
      << notes.front().field_text("migration_waits_for").value_or("(unset)");
  const auto message = second.error().message();
  EXPECT_NE(message.find("another session has held the migration lock for 3s"), std::string::npos) << message;
  EXPECT_NE(message.find("the migration waits for session "), std::string::npos) << message;
  EXPECT_NE(message.find(named), std::string::npos) << message;
}

// A session that took the runner lock and idles in its transaction (a
// stopped process, a session left open by hand) is no migration: an open,
// and a write naming a new graph label, fail at once naming it, instead of
// waiting QUORVEL_PG_MIGRATION_WAIT for it.
TEST_F(StoreTest, ARunnerLockHolderIdleInItsTransactionFailsOpensAtOnceNamingIt) {
  PGTEST_REQUIRE_AGE();
  auto stuck = std::move(Conn::open(server().url("app", db_) + "?application_name=stuck_tool").value());
  ASSERT_TRUE(stuck->run("SET idle_in_transaction_session_timeout = 0"));
  ASSERT_TRUE(stuck->run("BEGIN"));
  ASSERT_TRUE(stuck->run("SELECT 1 FROM public._quorvel_runner_lock FOR UPDATE"));
  auto pid = stuck->query("SELECT pg_backend_pid()::text");
  ASSERT_TRUE(pid);
  const std::string session = "session " + std::string(*pid->text(0, 0)) + " (application \"stuck_tool\", idle in "
                              "transaction since ";
  testing_env::EnvGuard env;
  env.set("QUORVEL_PG_OP_TIMEOUT", "2");
  env.set("QUORVEL_PG_MIGRATION_WAIT", "20");
  auto app = get(PostgresStorage::connect_no_migrate(server().url("app", db_)));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  auto timed = [](auto f) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = f();
    return std::pair{std::move(r), std::chrono::steady_clock::now() - t0};
  };
  auto [open, open_took] = timed([&] {
    return rt::block_on(PostgresStorage::connect_with_admin(server().url("app", db_), server().url("admin", db_)));
  });
  ASSERT_FALSE(open);
  EXPECT_LT(open_took, std::chrono::seconds(5));
  const auto message = open.error().message();
  EXPECT_NE(message.find("the migration lock is held by " + session), std::string::npos) << message;
  EXPECT_NE(message.find("idle in its transaction longer than 1s"), std::string::npos) << message;
  EXPECT_NE(message.find("SELECT pg_terminate_backend(" + std::string(*pid->text(0, 0)) + ")"), std::string::npos)
      << message;
  auto [labelled, label_took] = timed([&] {
    return rt::block_on(app->atomic_write(
        scope("a"), std::vector<WriteOp>{write_op::GraphNodeUpsert{"quorvel_graph", "\x01", "NewLabel", {}}}));
  });
  ASSERT_FALSE(labelled);
  EXPECT_LT(label_took, std::chrono::seconds(5));
  EXPECT_NE(labelled.error().message().find(session), std::string::npos) << labelled.error().message();
  // Once it is gone, both go through.
  stuck.reset();
  auto store = rt::block_on(PostgresStorage::connect_with_admin(server().url("app", db_), server().url("admin", db_)));
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_TRUE(rt::block_on((*store)->atomic_write(
      scope("a"), std::vector<WriteOp>{write_op::GraphNodeUpsert{"quorvel_graph", "\x01", "NewLabel", {}}})));
}

// Another role's uncommitted object under one of the engine's names, which
// no catalogue read shows, and another session's lock on an engine's table:
// the first open, an upgrade and the grant step each wait for it at most
// the operation time-out, then fail naming that session; once it is gone
// the open goes through.
TEST_F(StoreTest, AnotherSessionsLockHoldsAnOpenOnlyForItsBoundNamingIt) {
  const auto all = migrations();
  auto before = [&](std::int64_t version) {
    return all.first(std::size_t(std::find_if(all.begin(), all.end(), [&](const Migration& m) {
                                   return m.version == version;
                                 }) - all.begin()));
  };
  struct Case {
    const char* what;
    std::optional<std::int64_t> upgrade;  // the store made up to this script (excluded); none: a first open
    std::string held;                     // the other session's open transaction
    const char* role = "norights";
    std::string said = "";                // more the error says
    int waits_s = 2;                      // how long the open waits for it
    std::string changed = "";             // by the administrator, on a current store
    std::string not_said = "";            // what the error must not say
  };
  const std::vector<Case> cases = {
      {"the runner lock's table", {}, "CREATE TABLE public._quorvel_runner_lock (one boolean)"},
      {"the bookkeeping table", {}, "CREATE TABLE public._quorvel_migrations (x int)"},
      {"a table", {}, "CREATE TABLE public.quorvel_kv (x int)"},
      {"an index", {}, "CREATE TABLE public.quorvel_kv_valid_idx (x int)"},
      {"a sequence", {}, "CREATE SEQUENCE public.quorvel_write_position"},
      {"a function of the same arguments", {},
       "CREATE FUNCTION public.quorvel_await_earlier(bigint, integer) RETURNS boolean LANGUAGE sql AS 'SELECT true'"},
      {"a table an upgrade makes", 20261217000025, "CREATE TABLE public.quorvel_key_locks (x int)"},
      {"a table an upgrade alters", 20260512000007, "SELECT count(*) FROM public.quorvel_kv", "app"},
      // An index build waits for older snapshots as long as the migration
      // wait allows, not just the time-out.
      {"a snapshot an upgrade's index build waits for", 20261213000009,
       "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ; SELECT 1", "norights",
       "the build of migration 20261213000009's indexes waited 4s for session ", 4},
      // The store current: the grant step takes back what was given, and
      // makes the graph when it is missing.
      {"a table the grant step repairs", 0, "SELECT count(*) FROM public.quorvel_kv", "norights", "", 2,
       "ALTER TABLE public.quorvel_kv NO FORCE ROW LEVEL SECURITY; GRANT SELECT ON public.quorvel_kv TO "
       "quorvel_norights"},
      // Made by the queues' script, which also takes pgmq's advisory lock:
      // the error blames the name, not pgmq.
      {"the graph's schema a first open makes", {}, "CREATE SCHEMA quorvel_graph", "norights", "", 2, "", "pgmq"},
      {"the graph's schema the grant step makes", 0, "CREATE SCHEMA quorvel_graph", "norights", "", 2,
       "SELECT ag_catalog.drop_graph('quorvel_graph', true); GRANT CREATE ON DATABASE \"" + db_ +
           "\" TO quorvel_norights"},
  };
  testing_env::EnvGuard env;
  env.set("QUORVEL_PG_OP_TIMEOUT", "2");
  env.set("QUORVEL_PG_MIGRATION_WAIT", "4");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.held.find("quorvel_graph") != std::string::npos && !age_installed()) continue;
    fresh_database(db_);
    if (c.upgrade) {
      if (*c.upgrade) {
        // An earlier build's open granted the working role its rights.
        ASSERT_TRUE(rt::block_on(PgClient::migrate(server().url("admin", db_), MigrateOptions{before(*c.upgrade)})));
        admin_exec(db_, "GRANT SELECT ON public.quorvel_kv TO quorvel_app");
      } else {
        ASSERT_TRUE(rt::block_on(PostgresStorage::connect_with_admin(server().url("app", db_),
                                                                      server().url("admin", db_))));
        admin_exec(db_, c.changed);
      }
    }
    admin_exec(db_, "GRANT CREATE ON SCHEMA public TO quorvel_norights; GRANT CREATE ON DATABASE \"" + db_ +
                        "\" TO quorvel_norights");
    auto holder = std::move(Conn::open(server().url(c.role, db_) + "?application_name=holder").value());
    ASSERT_TRUE(holder->run("SET idle_in_transaction_session_timeout = 0"));
    ASSERT_TRUE(holder->script("BEGIN; " + c.held));
    auto pid = holder->query("SELECT pg_backend_pid()::text");
    ASSERT_TRUE(pid);
    const auto t0 = std::chrono::steady_clock::now();
    auto open =
        rt::block_on(PostgresStorage::connect_with_admin(server().url("app", db_), server().url("admin", db_)));
    ASSERT_FALSE(open);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, std::chrono::seconds(c.waits_s));
    EXPECT_LT(took, std::chrono::seconds(c.waits_s + 6));
    const auto message = open.error().message();
    EXPECT_NE(message.find("session " + std::string(*pid->text(0, 0)) + " (role quorvel_" + c.role +
                           ", application \"holder\""),
              std::string::npos)
        << message;
    EXPECT_EQ(message.find("statement timed out"), std::string::npos) << message;
    EXPECT_NE(message.find(c.said), std::string::npos) << message;
    if (!c.not_said.empty()) EXPECT_EQ(message.find(c.not_said), std::string::npos) << message;
    ASSERT_TRUE(holder->run("ROLLBACK"));
    auto store =
        rt::block_on(PostgresStorage::connect_with_admin(server().url("app", db_), server().url("admin", db_)));
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_EQ(version_of(db_), kLatestVersion);
  }
}

// Row-level security lifted, or a right on the engine's tables given to
// another role, after the store was made: the working role alone refuses
// saying which; the administrator's open undoes it, saying so once.
TEST_F(StoreTest, TablesOpenedToOtherRolesAreRefusedAloneAndClosedByTheAdministrator) {
  fresh_database(db_);
  auto through_admin = [&] {
    return rt::block_on(PostgresStorage::connect_with_admin(server().url("app", db_), server().url("admin", db_)));
  };
  ASSERT_TRUE(through_admin());
  admin_exec(db_, "ALTER TABLE public.quorvel_kv DISABLE ROW LEVEL SECURITY; ALTER TABLE public.chunks NO FORCE ROW "
                  "LEVEL SECURITY; GRANT SELECT ON public.facts TO quorvel_norights; GRANT INSERT ON "
                  "public._quorvel_migrations TO PUBLIC");
  const std::string said =
      "PUBLIC holds rights on _quorvel_migrations; quorvel_norights holds rights on facts; row-level security of "
      "chunks is not enabled and forced; row-level security of quorvel_kv is not enabled and forced";
  auto alone = rt::block_on(PostgresStorage::connect(server().url("app", db_)));
  ASSERT_FALSE(alone);
  EXPECT_NE(alone.error().message().find(said), std::string::npos) << alone.error().message();
  {
    diag::ScopedCapture capture(diag::Level::Warn);
    auto store = through_admin();
    ASSERT_TRUE(store) << store.error().message();
    const std::string warning = "the engine's tables were open to other roles; this open closed them";
    ASSERT_EQ(capture->count(warning), 1u);
    EXPECT_EQ(capture->with_message(warning).front().field_text("changed"), said);
  }
  auto left = admin_query(db_, "SELECT bool_and(relrowsecurity AND relforcerowsecurity)::text, "
                               "has_table_privilege('quorvel_norights', 'public.facts', 'SELECT')::text FROM pg_class "
                               "WHERE relname IN ('quorvel_kv', 'chunks')");
  EXPECT_EQ(left.text(0, 0), "true");
  EXPECT_EQ(left.text(0, 1), "false");
  ASSERT_TRUE(rt::block_on(PostgresStorage::connect(server().url("app", db_))));
  diag::ScopedCapture capture(diag::Level::Warn);
  ASSERT_TRUE(through_admin());
  EXPECT_EQ(capture->count("the engine's tables were open to other roles; this open closed them"), 0u);
}

// The same opened by the tables' owner alone (no QUORVEL_ADMIN_URL): it
// undoes it, saying so once, and keeps the rights of the working role the
// administrator's open granted; a column's right counts as the table's.
TEST_F(StoreTest, TheTablesOwnerOpeningAloneClosesThemAndKeepsTheWorkingRoles) {
  admin_exec(db_, "ALTER TABLE public.quorvel_kv DISABLE ROW LEVEL SECURITY; GRANT SELECT ON public.facts TO "
                  "quorvel_norights; GRANT SELECT (key) ON public.quorvel_kv TO quorvel_norights; GRANT INSERT ON "
                  "public._quorvel_migrations TO PUBLIC");
  const std::string said =
      "PUBLIC holds rights on _quorvel_migrations; quorvel_norights holds rights on facts; quorvel_norights holds "
      "rights on quorvel_kv; row-level security of quorvel_kv is not enabled and forced";
  const std::string warning = "the engine's tables were open to other roles; this open closed them";
  for (int open = 0; open < 2; ++open) {
    diag::ScopedCapture capture(diag::Level::Warn);
    auto owner = rt::block_on(PostgresStorage::connect(server().url("admin", db_)));
    ASSERT_TRUE(owner) << owner.error().message();
    ASSERT_EQ(capture->count(warning), open == 0 ? 1u : 0u);
    if (open == 0) EXPECT_EQ(capture->with_message(warning).front().field_text("changed"), said);
  }
  auto left = admin_query(
      db_, "SELECT (relrowsecurity AND relforcerowsecurity)::text, has_table_privilege('quorvel_norights', "
           "'public.facts', 'SELECT')::text, has_column_privilege('quorvel_norights', 'public.quorvel_kv', 'key', "
           "'SELECT')::text, has_table_privilege('public', 'public._quorvel_migrations', 'INSERT')::text, "
           "has_table_privilege('quorvel_app', 'public.quorvel_kv', 'SELECT')::text FROM pg_class WHERE oid = "
           "'public.quorvel_kv'::regclass");
  EXPECT_EQ(left.text(0, 0), "true");
  EXPECT_EQ(left.text(0, 1), "false");
  EXPECT_EQ(left.text(0, 2), "false");
  EXPECT_EQ(left.text(0, 3), "false");
  EXPECT_EQ(left.text(0, 4), "true");
  auto alone = rt::block_on(PostgresStorage::connect(server().url("app", db_)));
  ASSERT_TRUE(alone) << alone.error().message();
  get((*alone)->atomic_write(scope("a"), std::vector<WriteOp>{write_op::KvPut{"k", "v"}}));
}

TEST_F(StoreTest, ADatabaseMigratedByAnEarlierBuildTakesTheNewScriptsOnly) {
  fresh_database(db_);
  const auto all = migrations();
  ASSERT_TRUE(rt::block_on(PgClient::migrate(server().url("admin", db_), MigrateOptions{all.subspan(0, 8)})));
  const auto before = admin_query(db_, "SELECT string_agg(encode(checksum, 'hex'), ',' ORDER BY version) FROM "
                                       "_quorvel_migrations");
  EXPECT_FALSE(get(PgClient::schema_is_current(server().url("admin", db_))));
  auto store = rt::block_on(PostgresStorage::connect_with_admin(server().url("app", db_), server().url("admin", db_)));
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(version_of(db_), kLatestVersion);
  const auto after = admin_query(db_, "SELECT string_agg(encode(checksum, 'hex'), ',' ORDER BY version) FROM "
                                      "_quorvel_migrations WHERE version <= 20260601000008");
  EXPECT_EQ(*before.text(0, 0), *after.text(0, 0));
  EXPECT_TRUE(get((*store)->atomic_write(scope("a"), {})).wall_ms > 0);
  // The packed stamp columns say what they hold, on every table that has them.
  auto described = admin_query(db_, "SELECT count(*), count(*) FILTER (WHERE col_description(format('%I', "
                                    "table_name)::regclass, ordinal_position) LIKE '(wall_ms << 32) + counter%') "
                                    "FROM information_schema.columns WHERE table_schema = 'public' AND column_name "
                                    "IN ('valid_from_hlc', 'sys_from_hlc')");
  EXPECT_EQ(described.int64(0, 0), 14);
  EXPECT_EQ(described.int64(0, 1), 14);
}

// The plan of the graph statement a search of the scope sends, as the
// working role sees it.
std::string explain_graph(const std::string& db, const std::string& scope, const std::vector<float>& q,
                          const Filter* f) {
  std::vector<std::string> values{vec_to_literal(q), scope};
  const VectorPlan plan = vector_plan(*vector_table("chunks"), 30, kExactScopeRows, f, std::nullopt, values);
  auto app = pgtest::client_session(server().url("app", db));
  if (!app) return app.error().message;
  if (auto r = (*app)->script("BEGIN; SELECT set_config('quorvel.scope', '" + scope + "', true); " + plan.settings);
      !r)
    return r.error().message;
  auto explained = (*app)->query("EXPLAIN " + Names{"public", "public", "public"}.sql(plan.graph), to_params(values));
  if (!explained) return explained.error().message;
  std::string text;
  for (int i = 0; i < explained->size(); ++i) text += std::string(*explained->text(i, 0)) + "\n";
  return text;
}

// The graph index arrives through its own script on databases that ran
// every other one: the earlier bookkeeping stays valid, the index is built
// on the rows already there, and the search uses it.
TEST_F(StoreTest, GraphIndexArrivesOnAFilledTableAndKeepsRecall) {
  fresh_database(db_);
  const auto all = migrations();
  std::vector<Migration> without_index(all.begin(), all.end());
  std::erase_if(without_index, [](const Migration& m) { return m.version == 20261213000009; });
  ASSERT_EQ(without_index.size() + 1, all.size());
  ASSERT_TRUE(rt::block_on(PgClient::migrate(server().url("admin", db_), MigrateOptions{without_index})));
  const std::string sums = "SELECT string_agg(version || ':' || encode(checksum, 'hex'), ',' ORDER BY version) FROM "
                           "_quorvel_migrations WHERE version <= 20260601000008";
  const std::string before(*admin_query(db_, sums).text(0, 0));
  // Written by the administrator: nothing is granted to the working role yet.
  auto old = get(PostgresStorage::connect_no_migrate(server().url("admin", db_)));
  Clustered gen(30, 5);
  const Scope big = scope("big"), small = scope("small");
  std::vector<std::vector<float>> big_vs, small_vs;
  for (int start = 0; start < 3000; start += 500) {
    std::vector<WriteOp> ops;
    for (int i = start; i < start + 500; ++i) {
      big_vs.push_back(gen.next());
      ops.push_back(write_op::VectorUpsert{"chunks", "b" + std::to_string(i), big_vs.back(), json::Value{{"g", i % 10}}});
    }
    get(old->atomic_write(big, ops));
  }
  std::vector<WriteOp> ops;
  for (int i = 0; i < 30; ++i) {
    small_vs.push_back(gen.next());
    ops.push_back(write_op::VectorUpsert{"chunks", "s" + std::to_string(i), small_vs.back(), json::Value::object()});
  }
  get(old->atomic_write(small, ops));

  store_ = get(PostgresStorage::connect_with_admin(server().url("app", db_), server().url("admin", db_)));
  EXPECT_EQ(version_of(db_), kLatestVersion);
  EXPECT_EQ(*admin_query(db_, sums).text(0, 0), before);
  auto indexes = admin_query(db_,
                             "SELECT string_agg(c.relname || ':' || am.amname || ':' || i.indisvalid, ',' ORDER BY "
                             "c.relname) FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid JOIN pg_am am ON "
                             "am.oid = c.relam WHERE am.amname IN ('hnsw', 'ivfflat')");
  EXPECT_EQ(*indexes.text(0, 0),
            "chunks_embedding_hnsw_idx:hnsw:true,communities_summary_embedding_hnsw_idx:hnsw:true,"
            "entities_embedding_hnsw_idx:hnsw:true,facts_embedding_hnsw_idx:hnsw:true");

  // The statement the search sends for a large scope reads the graph index.
  const Filter group = Filter::eq("g", 3);
  for (const Filter* f : {static_cast<const Filter*>(nullptr), &group}) {
    const std::string plan = explain_graph(db_, "big", big_vs[0], f);
    EXPECT_NE(plan.find("Index Scan using chunks_embedding_hnsw_idx"), std::string::npos) << plan;
  }

  // Recall of the exact top 30, without and with a filter, through the
  // graph (the scope's 3,000 rows are above the exact limit set here).
  store_->set_exact_scope_rows(1000, 1000);
  for (const bool grouped : {false, true}) {
    std::size_t found = 0, wanted = 0;
    for (int i = 0; i < 20; ++i) {
      const auto q = gen.next();
      const auto want = exact_top(big_vs, q, 30, "b", grouped ? 10 : 0);
      std::vector<std::string> got;
      for (const auto& h : get(store_->vector_search(big, "chunks", q, 30, grouped ? &group : nullptr, std::nullopt,
                                                      false)))
        got.push_back(h.id);
      for (const auto& id : want) found += std::count(got.begin(), got.end(), id);
      wanted += want.size();
    }
    EXPECT_GE(static_cast<double>(found) / static_cast<double>(wanted), 0.98) << "filtered: " << grouped;
  }

  // A small scope among large ones loses no hits, whether it is searched
  // exactly or through the shared graph. A scan budget of a few candidates
  // stands for a table where the scope's rows are rare among the graph's
  // neighbours: the graph scan runs out, and the exact search makes up.
  admin_exec(db_, "ALTER DATABASE \"" + db_ + "\" SET hnsw.max_scan_tuples = 20");
  store_ = get(PostgresStorage::connect_no_migrate(server().url("app", db_)));
  for (int i = 0; i < 20; ++i) {
    const auto q = gen.next();
    std::vector<std::string> got;
    for (const auto& h : get(store_->vector_search(small, "chunks", q, 10, nullptr, std::nullopt, false)))
      got.push_back(h.id);
    EXPECT_EQ(got, exact_top(small_vs, q, 10, "s"));
    store_->set_exact_scope_rows(0, 0);
    EXPECT_EQ(get(store_->vector_search(small, "chunks", q, 30, nullptr, std::nullopt, false)).size(), 30u);
    store_->set_exact_scope_rows(kExactScopeRows);
  }
}

// Every scope gets min(k, rows that pass) hits, best first, whatever its
// share of the table, and a stored vector finds itself first. The shared
// graph is first left to serve both scopes; then each gets a graph index
// of its own, built in the background once a search finds it large.
TEST_F(StoreTest, EveryScopeGetsItsNearestHitsBestFirst) {
  Clustered gen(30, 11);
  const Scope big = scope("big"), mid = scope("mid");
  std::vector<std::vector<float>> big_vs, mid_vs;
  auto fill = [&](const Scope& s, const std::string& prefix, int count, std::vector<std::vector<float>>& vs) {
    for (int start = 0; start < count; start += 500) {
      std::vector<WriteOp> ops;
      for (int i = start; i < std::min(count, start + 500); ++i) {
        vs.push_back(gen.next());
        ops.push_back(write_op::VectorUpsert{"chunks", prefix + std::to_string(i), vs.back(),
                                            json::Value{{"g", i % 10}, {"h", i % 100}}});
      }
      write(s, ops);
    }
  };
  fill(big, "b", 3000, big_vs);
  fill(mid, "m", 150, mid_vs);
  // No filter, one row in ten, one in a hundred.
  const Filter tenth = Filter::eq("g", 3), hundredth = Filter::eq("h", 3);
  const std::pair<const Filter*, std::size_t> filters[] = {{nullptr, 0}, {&tenth, 10}, {&hundredth, 100}};
  struct Searched {
    const Scope& scope;
    const std::vector<std::vector<float>>& vs;
    std::string prefix;
  };
  const Searched scopes[] = {{big, big_vs, "b"}, {mid, mid_vs, "m"}};
  auto check = [&](const std::string& stage) {
    std::map<std::string, std::pair<std::size_t, std::size_t>> found;  // per case: found, wanted
    for (int i = 0; i < 10; ++i) {
      const auto q = gen.next();
      for (const auto& s : scopes)
        for (const auto& [f, modulus] : filters) {
          const std::string name = stage + " " + s.prefix + " 1/" + std::to_string(modulus);
          const auto hits = get(store_->vector_search(s.scope, "chunks", q, 30, f, std::nullopt, false));
          const auto want = exact_top(s.vs, q, 30, s.prefix, modulus);
          EXPECT_EQ(hits.size(), want.size()) << name;
          EXPECT_TRUE(std::is_sorted(hits.begin(), hits.end(), [](auto& x, auto& y) { return x.score > y.score; }))
              << name;
          auto& [got, wanted] = found[name];
          for (const auto& h : hits) got += std::count(want.begin(), want.end(), h.id);
          wanted += want.size();
        }
      const std::size_t j = static_cast<std::size_t>(i) * 37 % mid_vs.size();
      const auto self = get(store_->vector_search(mid, "chunks", mid_vs[j], 30, nullptr, std::nullopt, false));
      ASSERT_FALSE(self.empty()) << stage;
      EXPECT_EQ(self[0].id, "m" + std::to_string(j)) << stage;
    }
    for (const auto& [name, n] : found) EXPECT_GE(double(n.first) / double(n.second), 0.95) << name;
  };

  // Through the shared graph, which the server may hand back out of order;
  // the mid scope, too small a share for it, is measured exactly until it
  // has an index of its own.
  store_->set_exact_scope_rows(50, 1000);
  store_->set_scope_index_rows(1000000);
  check("shared graph");
  // A scan budget of a few candidates stands for a table where the scope's
  // rows are rare among the graph's neighbours.
  admin_exec(db_, "ALTER DATABASE \"" + db_ + "\" SET hnsw.max_scan_tuples = 20");
  store_ = get(PostgresStorage::connect_with_admin(server().url("app", db_), server().url("admin", db_)));
  store_->set_exact_scope_rows(50, 1000);
  store_->set_scope_index_rows(1000000);
  check("scarce budget");
  admin_exec(db_, "ALTER DATABASE \"" + db_ + "\" RESET hnsw.max_scan_tuples");
  store_ = get(PostgresStorage::connect_with_admin(server().url("app", db_), server().url("admin", db_)));
  store_->set_exact_scope_rows(50);

  // Each large scope gets its own index, and its search reads it.
  store_->set_scope_index_rows(50);
  const std::string mid_index = scope_index_name("chunks", mid), big_index = scope_index_name("chunks", big);
  const std::string built = "SELECT count(*) FROM pg_index WHERE indisvalid AND indexrelid IN (to_regclass('" +
                            mid_index + "'), to_regclass('" + big_index + "'))";
  bool ready = false;
  for (int i = 0; i < 600 && !ready; ++i) {
    get(store_->vector_search(mid, "chunks", mid_vs[0], 30, nullptr, std::nullopt, false));
    get(store_->vector_search(big, "chunks", big_vs[0], 30, nullptr, std::nullopt, false));
    ready = admin_query(db_, built).int64(0, 0) == 2;
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(ready);
  const std::string plan = explain_graph(db_, "mid", mid_vs[0], nullptr);
  EXPECT_NE(plan.find("Index Scan using " + mid_index), std::string::npos) << plan;
  check("own index");
  // There, a filter that leaves few rows is measured exactly: every true
  // neighbour, best first, with filters of every kind, now and as of a
  // stamp (their values bound after it).
  const Filter dated = Filter::all({tenth, Filter::valid_time(std::nullopt, Hlc::latest())});
  for (int i = 0; i < 10; ++i) {
    const auto q = gen.next();
    for (const std::optional<Hlc> as_of : {std::optional<Hlc>{}, std::optional<Hlc>{Hlc::latest()}})
      for (const Filter* f : {&tenth, &dated}) {
        std::vector<std::string> got;
        for (const auto& h : get(store_->vector_search(big, "chunks", q, 30, f, as_of, false))) got.push_back(h.id);
        EXPECT_EQ(got, exact_top(big_vs, q, 30, "b", 10)) << i;
      }
  }
  // Every search of the loop above asked: one index each was built.
  EXPECT_EQ(admin_query(db_, "SELECT count(*) FROM pg_class WHERE relname LIKE 'chunks\\_hnsw\\_%'").int64(0, 0), 2);
}

// A search as of a position answers the same at any later time: rows
// written later, the scope's own graph index built after it and later
// deletes change none of its hits, vector or keyword, which are the true
// nearest (or best ranked) rows as of the position. Every row carries the
// same words, so the keyword search meets ties throughout.
TEST_F(StoreTest, ASearchAsOfAPositionAnswersTheSameLater) {
  Clustered gen(30, 21);
  const Scope s = scope("s");
  std::vector<std::vector<float>> vs;
  auto fill = [&](int from, int to) {
    Lsn last{};
    for (int start = from; start < to; start += 500) {
      std::vector<WriteOp> ops;
      for (int i = start; i < std::min(to, start + 500); ++i) {
        vs.push_back(gen.next());
        ops.push_back(write_op::VectorUpsert{"chunks", "v" + std::to_string(i), vs.back(),
                                            json::Value{{"g", i % 10}, {"text", "apples and pears"}}});
      }
      last = write(s, ops);
    }
    return last;
  };
  // Rows of one vector: hits at one distance.
  const auto tie = gen.next();
  std::vector<WriteOp> same;
  for (int i = 0; i < 30; ++i)
    same.push_back(write_op::VectorUpsert{"chunks", "t" + std::to_string(i), tie, json::Value{{"g", 3}}});
  write(s, same);
  const Lsn p = fill(0, 2000);
  const std::vector<std::vector<float>> then = vs;
  // The graph serves live searches of this scope, as it does a large one.
  store_->set_exact_scope_rows(200, 200);
  store_->set_scope_index_rows(1000000);
  const Filter tenth = Filter::eq("g", 3);
  std::vector<std::vector<float>> queries;
  for (int i = 0; i < 12; ++i) queries.push_back(gen.next());
  auto ids = [](const auto& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.id);
    return out;
  };
  std::vector<std::string> words, tied;
  for (int i = 0; i < 30; ++i) tied.push_back("t" + std::to_string(i));
  std::sort(tied.begin(), tied.end());
  tied.resize(10);
  auto check = [&](const std::string& stage) {
    for (std::size_t i = 0; i < queries.size(); ++i) {
      EXPECT_EQ(ids(get(store_->vector_search(s, "chunks", queries[i], 10, nullptr, at(p), false))),
                exact_top(then, queries[i], 10, "v"))
          << stage << " " << i;
      EXPECT_EQ(ids(get(store_->vector_search(s, "chunks", queries[i], 10, &tenth, at(p), false))),
                exact_top(then, queries[i], 10, "v", 10))
          << stage << " filtered " << i;
    }
    const auto found = ids(get(store_->keyword_search(s, "chunks", "apples", 10, nullptr, at(p))));
    if (words.empty()) words = found;
    EXPECT_EQ(found, words) << stage;
    EXPECT_EQ(ids(get(store_->vector_search(s, "chunks", tie, 10, nullptr, at(p), false))), tied) << stage;
  };
  check("at first");
  fill(2000, 4000);
  check("after later writes");
  store_->set_scope_index_rows(200);
  const std::string built =
      "SELECT count(*) FROM pg_index WHERE indisvalid AND indexrelid = to_regclass('" + scope_index_name("chunks", s) + "')";
  bool ready = false;
  for (int i = 0; i < 600 && !ready; ++i) {
    get(store_->vector_search(s, "chunks", queries[0], 10, nullptr, std::nullopt, false));
    ready = admin_query(db_, built).int64(0, 0) == 1;
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(ready);
  check("after the scope's index");
  // Soft deletes of rows that were hits move their row versions.
  std::vector<WriteOp> deletes;
  for (const auto& id : words) deletes.push_back(write_op::VectorDelete{"chunks", id, false});
  for (const auto& id : tied) deletes.push_back(write_op::VectorDelete{"chunks", id, false});
  for (int i = 0; i < 2000; i += 7) deletes.push_back(write_op::VectorDelete{"chunks", "v" + std::to_string(i), false});
  write(s, deletes);
  check("after later deletes");
}

// A working role that may not create indexes is told so once; its large
// scopes are still searched right.
TEST_F(StoreTest, ARoleThatMayNotBuildScopeIndexesIsToldAndStillSearched) {
  Clustered gen(5, 3);
  const Scope a = scope("a");
  std::vector<std::vector<float>> vs;
  std::vector<WriteOp> ops;
  for (int i = 0; i < 60; ++i) {
    vs.push_back(gen.next());
    ops.push_back(write_op::VectorUpsert{"chunks", "r" + std::to_string(i), vs.back(), json::Value::object()});
  }
  write(a, ops);
  const std::string warning =
      "this role may not create indexes; large scopes are searched through the shared graph index";
  diag::ScopedCapture capture(diag::Level::Warn);
  auto app = get(PostgresStorage::connect_no_migrate(server().url("app", db_)));
  app->set_exact_scope_rows(10, 10);
  app->set_scope_index_rows(10);
  for (int i = 0; i < 40; ++i) {
    const auto hits = get(app->vector_search(a, "chunks", vs[i % 60], 30, nullptr, std::nullopt, false));
    EXPECT_EQ(hits.size(), 30u);
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits[0].id, "r" + std::to_string(i % 60));
    if (i < 20 && !capture->count(warning)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(capture->count(warning), 1u);
  EXPECT_EQ(admin_query(db_, "SELECT count(*) FROM pg_class WHERE relname LIKE 'chunks\\_hnsw\\_%'").int64(0, 0), 0);
}

// A role that may merely connect keeps a transaction open with a snapshot:
// a first open does not wait for it (the new store's indexes are built in
// the transaction that makes its tables); a scope's index build waits for
// it an operation time-out, naming it, gives up, says so once, and is
// built once the snapshot is gone.
TEST_F(StoreTest, ASnapshotHoldsNoFirstOpenAndIndexBuildsForABound) {
  fresh_database(db_);
  auto holder = snapshot_holder(db_);
  testing_env::EnvGuard env;
  env.set("QUORVEL_PG_OP_TIMEOUT", "3");
  diag::ScopedCapture capture(diag::Level::Info);
  auto opening = std::async(std::launch::async, [&] {
    return rt::block_on(PostgresStorage::connect_with_admin(server().url("app", db_), server().url("admin", db_)));
  });
  if (opening.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the first open waited for another role's snapshot";
    admin_exec(db_, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = 'snapshot_holder'");
  }
  auto opened = opening.get();
  ASSERT_TRUE(opened) << opened.error().message();
  store_ = *opened;
  const Scope a = scope("a");
  std::vector<WriteOp> ops;
  for (int i = 0; i < 40; ++i)
    ops.push_back(write_op::VectorUpsert{"chunks", "v" + std::to_string(i), unit(i * 7), json::Value::object()});
  get(store_->atomic_write(a, ops));
  store_->set_exact_scope_rows(10, 10);
  store_->set_scope_index_rows(10);
  const std::string gave_up = "scope vector index build gave up waiting for other sessions; it is tried again later";
  const std::string own =
      "SELECT count(*) FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid WHERE c.relname = '" +
      scope_index_name("chunks", a) + "' AND i.indisvalid";
  for (int i = 0; i < 150 && capture->count(gave_up) == 0; ++i) {
    EXPECT_EQ(get(store_->vector_search(a, "chunks", unit(7), 5, nullptr, std::nullopt, false)).size(), 5u);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(capture->count(gave_up), 1u);
  EXPECT_EQ(admin_query(db_, own).int64(0, 0), 0);
  const auto warned = capture->with_message(gave_up).front();
  const auto waiting = capture->with_message("index build waiting for other sessions");
  ASSERT_FALSE(waiting.empty());
  for (const auto& said : {warned.field_text("error").value_or(""), waiting.front().field_text("sessions").value_or("")}) {
    EXPECT_NE(said.find("role quorvel_norights, application \"snapshot_holder\", idle in transaction since "),
              std::string::npos)
        << said;
  }
  // Once the snapshot is gone, a later try builds it; the give-up was said once.
  ASSERT_TRUE(holder->run("ROLLBACK"));
  for (int i = 0; i < 300 && admin_query(db_, own).int64(0, 0) == 0; ++i) {
    get(store_->vector_search(a, "chunks", unit(7), 5, nullptr, std::nullopt, false));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(admin_query(db_, own).int64(0, 0), 1);
  EXPECT_EQ(capture->count(gave_up), 1u);
}

// Scopes get graph indexes of their own up to the limit; the others are
// still searched, and the limit is told once.
TEST_F(StoreTest, ScopeIndexesStopAtTheirLimit) {
  auto vs = fill_scopes({"a", "b", "c"}, 7);
  const std::string warning =
      "scope vector indexes at their limit; larger scopes are searched without one of their own";
  diag::ScopedCapture capture(diag::Level::Warn);
  auto store = get(PostgresStorage::connect_with_admin(server().url("app", db_), server().url("admin", db_)));
  store->set_exact_scope_rows(10, 10);
  store->set_scope_index_rows(10);
  store->set_max_scope_indexes(2);
  auto own_indexes = [&] {
    return admin_query(db_, "SELECT count(*) FROM pg_class WHERE relname LIKE 'chunks\\_hnsw\\_%'").int64(0, 0);
  };
  // One scope at a time, so that the first two are the ones indexed.
  for (const char* name : {"a", "b", "c"}) {
    for (int i = 0; i < 100; ++i) {
      const auto hits = get(store->vector_search(scope(name), "chunks", vs[name][i % 40], 30, nullptr, std::nullopt,
                                                 false));
      ASSERT_EQ(hits.size(), 30u);
      EXPECT_EQ(hits[0].id, std::string(name) + std::to_string(i % 40));
      const bool settled = std::string(name) == "c" ? capture->count(warning) > 0 : own_indexes() >= (name[0] - 'a' + 1);
      if (settled) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  EXPECT_EQ(own_indexes(), 2);
  EXPECT_EQ(admin_query(db_, "SELECT count(*) FROM pg_class WHERE relname = '" +
                                 scope_index_name("chunks", scope("c")) + "'")
                .int64(0, 0),
            0);
  // More searches of the scope past the limit neither build nor warn again.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(get(store->vector_search(scope("c"), "chunks", vs["c"][i], 30, nullptr, std::nullopt, false)).size(),
              30u);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(capture->count(warning), 1u);
  EXPECT_EQ(own_indexes(), 2);
}

// A role that may merely connect holds the advisory lock the builds of a
// table took before: a large scope still gets its index. The table's row of
// quorvel_index_builds, which only the tables' owner may lock, keeps builds
// apart: held by another session, it holds the build back until it goes.
TEST_F(StoreTest, NoRoleOutsideTheEngineKeepsAScopeFromItsIndex) {
  const std::string role = db_ + "_outsider";
  admin_exec(db_, "DROP ROLE IF EXISTS " + role + "; CREATE ROLE " + role + " LOGIN PASSWORD 'outsider'");
  auto outsider = std::move(Conn::open("postgresql://" + role + ":outsider@" + server().host + ":" +
                                       std::to_string(server().port) + "/" + db_)
                                .value());
  for (const char* table : {"chunks", "entities", "facts", "communities"})
    ASSERT_TRUE(outsider->run("SELECT pg_advisory_lock(hashtextextended('quorvel scope index " + std::string(table) +
                              "', 0))"));
  auto refused = outsider->query("SELECT 1 FROM public.quorvel_index_builds FOR UPDATE NOWAIT");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().sqlstate, "42501") << refused.error().message;

  auto vs = fill_scopes({"a", "b"}, 11);
  store_->set_exact_scope_rows(10, 10);
  store_->set_scope_index_rows(10);
  auto indexed = [&](const char* name) {
    return admin_query(db_, "SELECT count(*) FROM pg_index WHERE indisvalid AND indexrelid = to_regclass('" +
                                scope_index_name("chunks", scope(name)) + "')")
               .int64(0, 0) == 1;
  };
  // Searches until the scope has its index, or `limit` passes.
  auto search_until_indexed = [&](const char* name, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
      const auto hits = get(store_->vector_search(scope(name), "chunks", vs[name][i % 40], 30, nullptr, std::nullopt,
                                                  false));
      EXPECT_EQ(hits.size(), 30u);
      if (indexed(name)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };
  EXPECT_TRUE(search_until_indexed("a", std::chrono::seconds(20)));

  auto other = std::move(Conn::open(server().url("admin", db_)).value());
  ASSERT_TRUE(other->run("BEGIN"));
  ASSERT_TRUE(other->run("SELECT 1 FROM public.quorvel_index_builds WHERE table_name = 'chunks' FOR UPDATE"));
  EXPECT_FALSE(search_until_indexed("b", std::chrono::seconds(2)));
  ASSERT_TRUE(other->run("ROLLBACK"));
  // A build that found the row taken comes again after its retry pause.
  EXPECT_TRUE(search_until_indexed("b", std::chrono::seconds(25)));
  outsider.reset();
  admin_exec(db_, "DROP ROLE " + role);
}

// Writers go on while the index is built: the runner sends the script's
// statements one by one outside a transaction, and the build is concurrent.
TEST_F(StoreTest, TheGraphIndexIsBuiltBesideWriters) {
  fresh_database(db_);
  const auto all = migrations();
  ASSERT_TRUE(rt::block_on(PgClient::migrate(server().url("admin", db_), MigrateOptions{all.first(8)})));
  auto insert = [](int id) {
    return "INSERT INTO chunks (id, payload, valid_from, sys_from, valid_from_hlc, sys_from_hlc, scope) VALUES ('\\x0" +
           std::to_string(id) + "', '{}', now(), now(), 0, 0, 'a')";
  };
  // An open write transaction: any index build waits for it to end.
  auto holder = pgtest::client_session(server().url("admin", db_));
  ASSERT_TRUE(holder);
  ASSERT_TRUE((*holder)->script("BEGIN; " + insert(1)));
  std::optional<StorageResult<void>> migrated;
  std::thread runner([&] { migrated = rt::block_on(PgClient::migrate(server().url("admin", db_))); });
  bool waiting = false;
  for (int i = 0; i < 300 && !waiting; ++i) {
    waiting = admin_query(db_,
                          "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND query LIKE "
                          "'CREATE INDEX%chunks_embedding_hnsw_idx%' AND wait_event_type = 'Lock'")
                  .int64(0, 0) == 1;
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Meanwhile another writer's insert goes through.
  auto writer = pgtest::client_session(server().url("admin", db_));
  ASSERT_TRUE(writer);
  auto wrote = (*writer)->script("SET lock_timeout = '3s'; " + insert(2));
  ASSERT_TRUE((*holder)->script("COMMIT"));
  runner.join();
  EXPECT_TRUE(waiting);
  EXPECT_TRUE(wrote) << wrote.error().message;
  ASSERT_TRUE(migrated && *migrated) << (migrated ? migrated->error().message() : "");
  EXPECT_EQ(version_of(db_), kLatestVersion);
  EXPECT_EQ(admin_query(db_, "SELECT count(*) FROM chunks").int64(0, 0), 2);
}

// ------------------------------------------------------------------ opening

TEST_F(StoreTest, ConnectionsCarryATimeOutKeepalivesAndNoGssEncryptionUnlessTheUrlSetsItsOwn) {
  auto setting = [](Conn& c, std::string_view name) {
    std::string out;
    PQconninfoOption* all = PQconninfo(c.raw());
    for (auto* o = all; o && o->keyword; ++o)
      if (o->keyword == name && o->val) out = o->val;
    PQconninfoFree(all);
    return out;
  };
  struct Case {
    std::string query;
    std::vector<std::pair<std::string, std::string>> want;
    const char* gssencmode_env = nullptr;  // PGGSSENCMODE
  };
  // GSS encryption would probe Kerberos on every connect, which aborts the
  // process once Kerberos' exit-time destructors have run.
  const Case cases[] = {
      {"", {{"connect_timeout", "30"}, {"keepalives", "1"}, {"keepalives_idle", "30"}, {"tcp_user_timeout", "30000"},
            {"gssencmode", "disable"}}},
      {"?connect_timeout=7&keepalives_idle=5&gssencmode=prefer",
       {{"connect_timeout", "7"}, {"keepalives_idle", "5"}, {"keepalives", "1"}, {"gssencmode", "prefer"}}},
      {"", {{"gssencmode", "prefer"}}, "prefer"},
  };
  for (const auto& c : cases) {
    if (c.gssencmode_env) ::setenv("PGGSSENCMODE", c.gssencmode_env, 1);
    auto conn = pgtest::client_session(server().url("app", db_) + c.query);
    ::unsetenv("PGGSSENCMODE");
    ASSERT_TRUE(conn) << conn.error().message;
    for (const auto& [name, value] : c.want) EXPECT_EQ(setting(**conn, name), value) << c.query << " " << name;
  }
}

// The server bounds every statement by the operation time-out and a
// transaction's idle pauses by a quarter of it, and ends a statement whose
// client has gone; a URL's own tighter setting stays.
TEST_F(StoreTest, SessionsAreBoundOnTheServerUnlessTheUrlIsTighter) {
  struct Case {
    std::string query;
    std::string statement, idle;
  };
  const Case cases[] = {
      {"", "8s", "2s"},
      {"?options=-c%20statement_timeout%3D1500", "1500ms", "2s"},
      {"?options=-c%20statement_timeout%3D100s%20-c%20idle_in_transaction_session_timeout%3D500", "8s", "500ms"},
  };
  for (const auto& c : cases) {
    auto conn = pgtest::client_session(server().url("app", db_) + c.query, std::chrono::seconds(8));
    ASSERT_TRUE(conn) << conn.error().message;
    auto shown = (*conn)->query("SELECT current_setting('statement_timeout'), "
                                "current_setting('idle_in_transaction_session_timeout'), "
                                "current_setting('client_connection_check_interval')");
    ASSERT_TRUE(shown) << shown.error().message;
    EXPECT_EQ(shown->text(0, 0), c.statement) << c.query;
    EXPECT_EQ(shown->text(0, 1), c.idle) << c.query;
    EXPECT_EQ(shown->text(0, 2), "1s") << c.query;
  }
}

namespace {

// Every kind of call the engine makes, on a store opened with whatever the
// deployment set, written down as text: the same data gives the same text.
std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

std::vector<std::string> every_answer(PostgresStorage& store, const std::string& db) {
  std::vector<std::string> out;
  auto note = [&](const std::string& what, const std::string& answer) { out.push_back(what + ": " + answer); };
  auto tried = [&](const std::string& what, auto task) {
    auto r = rt::block_on(std::move(task));
    if (!r) note(what, "error " + r.error().message());
    return r;
  };
  const Scope a = scope("a");
  const std::string hub = "h", text = "na\xc3\xafve caf\xc3\xa9 quick fox";  // UTF-8, all in Latin-1
  std::vector<WriteOp> first{write_op::KvPut{"k", "one"}, write_op::KvPut{"k\\2", std::string("\\x41\0\xff", 6)},
                             write_op::VectorUpsert{"chunks", "c1", unit(1),
                                                    json::Value{{"text", text}, {"w", 0.1234567890123}}},
                             write_op::VectorUpsert{"chunks", "c2", unit(2), json::Value{{"text", "slow dog"}}},
                             write_op::GraphNodeUpsert{"quorvel_graph", hub, "Person",
                                                       json::Value{{"name", "hub"}, {"w", 0.1234567890123}}}};
  for (int i = 0; i < 30; ++i) {
    const std::string id = "n" + std::to_string(i);
    first.push_back(write_op::GraphNodeUpsert{"quorvel_graph", id, "Person", json::Value{{"name", id}}});
    first.push_back(write_op::GraphEdgeUpsert{"quorvel_graph", hub, id, "KNOWS", json::Value{{"i", i}}});
  }
  auto at_first = tried("first write", store.atomic_write(a, first));
  if (!at_first) return out;
  const Hlc then{at_first->wall_ms, at_first->counter, 0};
  if (!tried("second write", store.atomic_write(a, std::vector<WriteOp>{write_op::KvPut{"k", "two"},
                                                                        write_op::KvDelete{"k\\2"}})))
    return out;
  for (const char* key : {"k", "k\\2"})
    for (const auto& [what, as_of] : {std::pair<std::string, Hlc>{"live read ", Hlc::latest()}, {"as-of read ", then}})
      if (auto row = tried(what + key, store.read_as_of(a, key, as_of)))
        note(what + key, *row ? hex((*row)->value.str()) : "absent");
  using AsOf = std::pair<std::string, std::optional<Hlc>>;
  for (const auto& [when, as_of] : {AsOf{"live ", std::nullopt}, AsOf{"as-of ", then}}) {
    if (auto scan = tried(when + "scan", store.scan_range(a, "k", as_of))) {
      std::string listed;
      for (const auto& [key, value] : collect(std::move(*scan))) listed += hex(key.str()) + "=" + hex(value.str()) + ";";
      note(when + "scan", listed);
    }
    if (auto hits = tried(when + "vector search", store.vector_search(a, "chunks", unit(1), 2, nullptr, as_of, true)))
      for (const auto& h : *hits)
        note(when + "vector search", h.id + " " + json::dump(h.metadata) + " " + std::to_string(h.score));
    if (auto hits = tried(when + "keyword search", store.keyword_search(a, "chunks", "caf\xc3\xa9 fox", 10, nullptr, as_of)))
      for (const auto& h : *hits)
        note(when + "keyword search", h.id + " " + json::dump(h.metadata) + " " + std::to_string(h.raw_score));
  }
  for (const std::string q : {"MATCH (h:Person {scope: $scope, name: 'hub'})-[r:KNOWS {scope: $scope}]->(b) "
                              "RETURN count(r) AS n, sum(r.i) AS total",
                              "MATCH (h:Person {scope: $scope, name: 'hub'}) RETURN h.w AS w, h.w / 3 AS third, "
                              "toString(h.w) AS shown"})
    if (auto r = tried(q, store.graph_traverse(a, GraphQuery{"quorvel_graph", q, {}}, std::nullopt)))
      for (const auto& row : r->rows) note(q, json::dump(json::Value(row)));
  if (tried("publish", store.publish(a, "__quorvel_audit__", 0, SharedBytes("a\\b\xff"))))
    if (auto sub = tried("subscribe", store.subscribe(a, "g", "__quorvel_audit__", 0))) {
      auto item = next_within(std::make_shared<QueueStream>(std::move(*sub)));
      note("queue", item && *item ? hex((**item).payload.str()) : "nothing");
    }
  // What other clients of the database read: the text as stored.
  note("stored text", std::string(admin_query(db, "SELECT encode(convert_to(payload->>'text', 'UTF8'), 'hex') FROM "
                                      "public.chunks WHERE id = 'c1'").text(0, 0).value_or("none")));
  return out;
}

std::string url_encoded(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

}  // namespace

// Settings a deployment may make on the database, on a role or in the
// URL's options that would change what a statement reads, writes or
// returns: every session of the engine pins them in its first statement,
// so every call answers as without them, from the first open on (which
// some of them failed: pgmq's functions made without standard strings, a
// migration longer than the transaction bound). A tighter time-out of the
// deployment's stays, and its error names it.
// The server's notices and debug lines (a database set to send them all)
// reach the engine's debug events only, never the process's standard
// error: not while a session starts, nor on a session already open.
TEST_F(StoreTest, NothingTheServerSendsReachesStandardError) {
  const Scope a = scope("a");
  write(a, {write_op::KvPut{"k", "v"}, write_op::VectorUpsert{"chunks", "c", unit(1), json::Value{{"text", "red fox"}}}});
  admin_exec("postgres", "ALTER DATABASE \"" + db_ + "\" SET client_min_messages = debug5");
  char path[] = "/tmp/quorvel_stderr_XXXXXX";
  const int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  std::fflush(stderr);
  const int saved = ::dup(2);
  ::dup2(file, 2);
  std::size_t heard = 0;
  {
    diag::ScopedCapture capture(diag::Level::Debug);
    auto store = rt::block_on(PostgresStorage::connect_no_migrate(server().url("app", db_)));
    if (store) {
      (void)rt::block_on((*store)->atomic_write(a, std::vector<WriteOp>{write_op::KvPut{"k", "w"}}));
      (void)rt::block_on((*store)->read_as_of(a, "k", Hlc::latest()));
      (void)rt::block_on((*store)->keyword_search(a, "chunks", "fox", 3, nullptr, std::nullopt));
    }
    heard = capture->count("server notice");
  }
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::ifstream in(path);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ::close(file);
  ::unlink(path);
  EXPECT_EQ(written, "");
  EXPECT_GT(heard, 0u) << "the server's debug lines reached no debug event";
  admin_exec("postgres", "ALTER DATABASE \"" + db_ + "\" RESET ALL");
}

TEST_F(StoreTest, NoDeploymentSettingChangesAnAnswer) {
  PGTEST_REQUIRE_AGE();
  struct Setting {
    const char* name;
    const char* value;
  };
  const Setting settings[] = {
      {"gin_fuzzy_search_limit", "1"},            // a GIN look-up returns some of its rows
      {"extra_float_digits", "-15"},              // floats written with one digit
      {"bytea_output", "escape"},                 // bytes written other than in hex
      {"standard_conforming_strings", "off"},     // backslashes in literals escape
      {"quote_all_identifiers", "on"},            // quote_ident and format('%I') quote every name
      {"exit_on_error", "on"},                    // any error ends the session
      {"DateStyle", "SQL,DMY"},                   // dates written and read otherwise
      {"IntervalStyle", "sql_standard"},
      {"TimeZone", "Pacific/Chatham"},
      {"array_nulls", "off"},                     // NULL in an array's text is a string
      {"transform_null_equals", "on"},            // x = NULL is x IS NULL
      {"row_security", "off"},                    // a query a policy binds fails
      {"transaction_timeout", "500"},             // shorter than the first open's migration below
      {"default_transaction_read_only", "on"},
      {"default_transaction_deferrable", "on"},
      {"default_transaction_isolation", "serializable"},
      {"client_encoding", "LATIN1"},              // text stored as the client's bytes
      {"plpgsql.extra_errors", "all"},            // PL/pgSQL's extra checks fail functions
      {"idle_session_timeout", "1000"},           // ends idle pooled sessions (the sleep below)
  };
  const auto baseline = every_answer(*store_, db_);
  ASSERT_GT(baseline.size(), 12u);
  for (const auto& line : baseline) EXPECT_EQ(line.find("error"), std::string::npos) << line;

  const std::string work = db_.substr(0, 40) + "_w", admin = db_.substr(0, 40) + "_a";
  auto drop_roles = [&] { admin_exec("postgres", "DROP ROLE IF EXISTS " + work + "; DROP ROLE IF EXISTS " + admin); };
  for (const std::string kind : {"database", "role", "url"}) {
    SCOPED_TRACE(kind);
    const std::string db = db_.substr(0, 40) + "_" + kind;
    fresh_database(db);
    drop_roles();
    admin_exec("postgres", "CREATE ROLE " + work + " LOGIN PASSWORD 'pw'; CREATE ROLE " + admin +
                               " LOGIN SUPERUSER PASSWORD 'pw'");
    std::string options;
    for (const auto& s : settings) {
      const std::string assignment = std::string(s.name) + " = '" + s.value + "'";
      if (kind == "database") admin_exec("postgres", "ALTER DATABASE \"" + db + "\" SET " + assignment);
      if (kind == "role")
        admin_exec("postgres", "ALTER ROLE " + work + " SET " + assignment + "; ALTER ROLE " + admin + " SET " +
                                   assignment);
      options += std::string(options.empty() ? "" : " ") + "-c " + s.name + "=" + s.value;
    }
    auto url = [&](const std::string& role) {
      return "postgresql://" + role + ":pw@" + server().host + ":" + std::to_string(server().port) + "/" + db +
             (kind == "url" ? "?options=" + url_encoded(options) : "");
    };
    {
      // The first open's migration waits a while for pgmq's lock on a queue
      // (another session makes it), as a migration of a large store takes.
      auto other = std::move(pgtest::client_session(server().url("admin", db)).value());
      ASSERT_TRUE(other->script("SET transaction_timeout = 0; BEGIN; SELECT "
                                "pg_advisory_xact_lock(hashtext('pgmq.queue___quorvel_consolidate__'))"));
      auto ends = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        return other->run("COMMIT");
      });
      auto store = rt::block_on(PostgresStorage::connect_with_admin(url(work), url(admin)));
      ASSERT_TRUE(ends.get());
      ASSERT_TRUE(store) << store.error().message();
      // Its pooled sessions idle a while, as an application's do: past the
      // deployment's idle bound.
      std::this_thread::sleep_for(std::chrono::milliseconds(1200));
      EXPECT_EQ(every_answer(**store, db), baseline);
    }
    // And opened again: by the working role alone, and by the administrator.
    for (const auto& again : {url(work), url(admin)}) {
      auto store = rt::block_on(PostgresStorage::connect(again));
      ASSERT_TRUE(store) << store.error().message();
      EXPECT_EQ(get((*store)->read_as_of(scope("a"), "k", Hlc::latest()))->value.view(), "two");
    }
    admin_exec("postgres", "DROP DATABASE \"" + db + "\" WITH (FORCE)");
  }

  drop_roles();

  // A deployment's tighter time-out stays, and the error it causes names it:
  // a write waiting for a lock another session holds.
  for (const auto& [option, named] : {std::pair{"-c lock_timeout=200", "lock_timeout = 200ms"},
                                      std::pair{"-c statement_timeout=300", "statement_timeout = 300ms"}}) {
    SCOPED_TRACE(option);
    auto store = get(PostgresStorage::connect(server().url("app", db_) + "?options=" + url_encoded(option)));
    auto holder = std::move(pgtest::client_session(server().url("admin", db_)).value());
    ASSERT_TRUE(holder->script("BEGIN; LOCK TABLE public.quorvel_kv IN ACCESS EXCLUSIVE MODE"));
    auto written = rt::block_on(store->atomic_write(scope("a"), std::vector<WriteOp>{write_op::KvPut{"k", "v"}}));
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().message().find(named), std::string::npos) << written.error().message();
    ASSERT_TRUE(holder->run("ROLLBACK"));
  }
}

// Migration scripts and index builds may run far longer than an operation:
// the server allows that for their statements only.
TEST_F(StoreTest, AMigrationStatementMayRunPastTheOperationTimeOut) {
  constexpr std::string_view kSleep = "SELECT pg_sleep(2.5)";
  const Migration set[] = {{1, "in a transaction", kSleep, sha384(kSleep), false},
                           {2, "statement by statement", kSleep, sha384(kSleep), true}};
  fresh_database(db_);
  auto c = pgtest::client_session(server().url("admin", db_), std::chrono::seconds(1));
  ASSERT_TRUE(c) << c.error().message;
  auto r = run_migrations(**c, set);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(version_of(db_), 2);
  auto after = (*c)->query("SELECT current_setting('statement_timeout')");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->text(0, 0), "1s");
  auto slow = (*c)->query("SELECT pg_sleep(2.5)");
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message, "statement timed out after 1s");
  EXPECT_FALSE((*c)->healthy()) << "a session whose statement was cancelled is closed, never reused";
  // A longer script that leaves a transaction open cannot put the bound back
  // (the transaction could undo it): its session is closed once lent back,
  // never lent again with the longer bound.
  auto pool = std::make_shared<Pool>(server().url("admin", db_), PoolOptions{.op_timeout = std::chrono::seconds(1)});
  auto opened = rt::block_on(pool->with_conn([](Conn& c) -> StorageResult<void> {
    if (auto r = c.script("BEGIN; SELECT 1", std::chrono::seconds(30)); !r) return std::unexpected(backend(r.error()));
    if (auto r = c.run("COMMIT"); !r) return std::unexpected(backend(r.error()));
    return {};
  }));
  ASSERT_TRUE(opened) << opened.error().message();
  auto bound = rt::block_on(pool->with_conn([](Conn& c) -> StorageResult<std::string> {
    auto r = c.query("SELECT current_setting('statement_timeout')");
    if (!r) return std::unexpected(backend(r.error()));
    return std::string(*r->text(0, 0));
  }));
  ASSERT_TRUE(bound) << bound.error().message();
  EXPECT_EQ(*bound, "1s");
}

TEST_F(StoreTest, OpenErrorsNameTheirCauseAndNeverThePassword) {
  const auto& s = server();
  const std::string hint = "\n\nhint: the Quorvel schema is missing or out of date and this role cannot run DDL.";
  struct Case {
    std::string url;
    std::optional<std::string> admin;
    StorageError::Kind kind;
    std::string starts, contains;
  };
  const std::string fresh = db_ + "_fresh";
  fresh_database(fresh);
  const std::string down = "postgresql://quorvel_app:" + s.app_password + "@127.0.0.1:1/" + db_;
  const Case cases[] = {
      {s.url("app", db_), std::string("mysql://root@h/db"), StorageError::Kind::UnsupportedScheme, "mysql", ""},
      {s.url("app", db_), std::string("postgresql://a:" + s.admin_password + "@h:99999/db"),
       StorageError::Kind::Backend, "invalid URL: invalid port number", ""},
      {"postgresql://a:" + s.app_password + "@[::1/db", std::nullopt, StorageError::Kind::Backend,
       "invalid URL: invalid IPv6 address", ""},
      {s.url("app", db_) + "?options=-csearch_path%3Dqa,public", std::nullopt, StorageError::Kind::Backend,
       "invalid URL: the search_path in the URL's options must name exactly one schema", ""},
      {down, std::nullopt, StorageError::Kind::Backend, "backend: postgres: ", hint},
      {s.url("app", fresh), std::nullopt, StorageError::Kind::Backend, "backend: postgres migrate: ", hint},
      {s.url("norights", fresh), std::nullopt, StorageError::Kind::Backend, "backend: postgres migrate: ", hint},
      {down, s.url("admin", fresh), StorageError::Kind::Backend, "postgres: ", ""},
  };
  for (const auto& c : cases) {
    auto r = rt::block_on(PostgresStorage::connect_with_admin(c.url, c.admin));
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
    EXPECT_TRUE(r.error().detail().starts_with(c.starts)) << r.error().detail();
    if (!c.contains.empty()) {
      EXPECT_NE(r.error().detail().find(c.contains), std::string::npos) << r.error().detail();
    } else {
      EXPECT_EQ(r.error().detail().find("hint:"), std::string::npos) << r.error().detail();
    }
    if (c.kind != StorageError::Kind::UnsupportedScheme) {
      EXPECT_EQ(r.error().message().find("unsupported scheme"), std::string::npos) << r.error().message();
    }
    for (const auto* pw : {&s.admin_password, &s.app_password, &s.norights_password})
      EXPECT_EQ(r.error().message().find(*pw), std::string::npos) << r.error().message();
  }
  // The administrator migrates a fresh database without a separate URL.
  ASSERT_TRUE(rt::block_on(PostgresStorage::connect_with_admin(s.url("admin", fresh), std::nullopt)));
  EXPECT_EQ(version_of(fresh), kLatestVersion);
  // And the role without rights can open a migrated database with an
  // administrator URL: it only connects.
  ASSERT_TRUE(rt::block_on(PostgresStorage::connect_with_admin(s.url("norights", fresh), s.url("admin", fresh))));
}

// What the working role holds after an open through the administrator URL:
// "schema.object:privilege", sorted.
std::vector<std::string> rights_of(const std::string& db, const std::string& role) {
  auto rows = admin_query(
      db, "SELECT c.relnamespace::regnamespace::text || '.' || c.relname || ':' || a.privilege_type FROM pg_class c, "
          "aclexplode(c.relacl) a WHERE a.grantee = '" + role + "'::regrole UNION ALL SELECT n.nspname || ':' || "
          "a.privilege_type FROM pg_namespace n, aclexplode(n.nspacl) a WHERE a.grantee = '" + role +
          "'::regrole ORDER BY 1");
  std::vector<std::string> out;
  for (int i = 0; i < rows.size(); ++i) out.emplace_back(*rows.text(i, 0));
  return out;
}

TEST_F(StoreTest, TheOpenGrantsTheWorkingRoleWhatItNeedsOnce) {
  // Nothing on the position sequences: positions come only through the
  // functions, which run with their owner's rights.
  std::vector<std::string> want{"pgmq:USAGE", "public:USAGE", "public._quorvel_migrations:SELECT"};
  for (const char* table : {"chunks", "communities", "entities", "facts", "quorvel_kv"})
    for (const char* right : {"DELETE", "INSERT", "SELECT", "UPDATE"})
      want.push_back(std::string("public.") + table + ":" + right);
  // The graph's schema, its base tables and their id sequences; the labels
  // made later get theirs when they are made.
  if (age_installed()) {
    for (const char* schema : {"ag_catalog:USAGE", "quorvel_graph:USAGE"}) want.push_back(schema);
    for (const char* base : {"_ag_label_edge", "_ag_label_vertex"}) {
      for (const char* right : {"DELETE", "INSERT", "SELECT", "UPDATE"})
        want.push_back(std::string("quorvel_graph.") + base + ":" + right);
      want.push_back(std::string("quorvel_graph.") + base + "_id_seq:USAGE");
    }
  }
  for (const char* queue : {"__quorvel_audit__", "__quorvel_consolidate__", "__quorvel_verify__"}) {
    for (const char* right : {"INSERT", "SELECT"}) want.push_back(std::string("pgmq.a_") + queue + ":" + right);
    for (const char* right : {"DELETE", "INSERT", "SELECT", "UPDATE"})
      want.push_back(std::string("pgmq.q_") + queue + ":" + right);
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(rights_of(db_, "quorvel_app"), want);
  // Opening again grants nothing new; the role that was never a working role
  // holds nothing.
  ASSERT_TRUE(rt::block_on(PostgresStorage::connect_with_admin(server().url("app", db_), server().url("admin", db_))));
  EXPECT_EQ(rights_of(db_, "quorvel_app"), want);
  EXPECT_EQ(rights_of(db_, "quorvel_norights"), std::vector<std::string>{});

  // With the rights in place the working role opens the current schema on
  // its own, without DDL rights and without an administrator URL.
  auto own = rt::block_on(PostgresStorage::connect_with_admin(server().url("app", db_), std::nullopt));
  ASSERT_TRUE(own) << own.error().message();
  ASSERT_TRUE(rt::block_on((*own)->atomic_write(scope("a"), std::vector<WriteOp>{write_op::KvPut{"k", "v"}})));
  EXPECT_EQ(read(scope("a"), "k")->value.view(), "v");
  auto ddl = pgtest::client_session(server().url("app", db_));
  ASSERT_TRUE(ddl);
  EXPECT_EQ((*ddl)->run("CREATE TABLE t (x int)").error().sqlstate, "42501");

  // A role that may not read the bookkeeping table is told so, not that the
  // schema is missing or out of date.
  auto blind = rt::block_on(PostgresStorage::connect_with_admin(server().url("norights", db_), std::nullopt));
  ASSERT_FALSE(blind);
  EXPECT_NE(blind.error().detail().find("cannot read the migration bookkeeping table _quorvel_migrations"),
            std::string::npos)
      << blind.error().detail();
  EXPECT_EQ(blind.error().detail().find("hint:"), std::string::npos) << blind.error().detail();
}

// The graph's tables (its base tables, each label's, their id sequences)
// and the engine's queue and archive tables hold every tenant's rows, with
// no row-level security: a right on one of them, or on the write
// position's sequence, granted to a role that only logs in is refused when
// the working role opens alone and taken back by the administrator's open,
// as one on the engine's own tables is; the working role keeps its own.
TEST_F(StoreTest, TheRightsCheckCoversTheGraphsAndTheQueuesTables) {
  PGTEST_REQUIRE_AGE();
  const Scope a = scope("a");
  write(a, {write_op::GraphNodeUpsert{"quorvel_graph", "\x01", "Person", {}},
            write_op::GraphNodeUpsert{"quorvel_graph", "\x02", "Person", {}},
            write_op::GraphEdgeUpsert{"quorvel_graph", "\x01", "\x02", "KNOWS", {}}});
  struct Grant {
    const char* grant;
    const char* said;
  };
  const Grant grants[] = {
      {"GRANT SELECT ON quorvel_graph._ag_label_vertex TO quorvel_norights",
       "quorvel_norights holds rights on quorvel_graph._ag_label_vertex"},
      {"GRANT SELECT (properties) ON quorvel_graph._ag_label_edge TO quorvel_norights",
       "quorvel_norights holds rights on quorvel_graph._ag_label_edge"},
      {"GRANT SELECT ON quorvel_graph.\"Person\" TO quorvel_norights",
       "quorvel_norights holds rights on quorvel_graph.Person"},
      {"GRANT USAGE ON SEQUENCE quorvel_graph.\"KNOWS_id_seq\" TO quorvel_norights",
       "quorvel_norights holds rights on quorvel_graph.KNOWS_id_seq"},
      {"GRANT SELECT, DELETE ON pgmq.q___quorvel_audit__ TO quorvel_norights",
       "quorvel_norights holds rights on pgmq.q___quorvel_audit__"},
      {"GRANT SELECT ON pgmq.a___quorvel_verify__ TO PUBLIC", "PUBLIC holds rights on pgmq.a___quorvel_verify__"},
      {"GRANT UPDATE ON SEQUENCE public.quorvel_write_position TO quorvel_norights",
       "quorvel_norights holds rights on quorvel_write_position"},
  };
  const std::string warning = "the engine's tables were open to other roles; this open closed them";
  for (const auto& g : grants) {
    SCOPED_TRACE(g.grant);
    admin_exec(db_, g.grant);
    auto alone = rt::block_on(PostgresStorage::connect(server().url("app", db_)));
    ASSERT_FALSE(alone);
    EXPECT_NE(alone.error().message().find("the engine's tables are open to other roles (" + std::string(g.said) + ")"),
              std::string::npos)
        << alone.error().message();
    diag::ScopedCapture capture(diag::Level::Warn);
    auto store = rt::block_on(PostgresStorage::connect_with_admin(server().url("app", db_), server().url("admin", db_)));
    ASSERT_TRUE(store) << store.error().message();
    ASSERT_EQ(capture->count(warning), 1u);
    EXPECT_EQ(capture->with_message(warning).front().field_text("changed"), g.said);
  }
  EXPECT_EQ(rights_of(db_, "quorvel_norights"), std::vector<std::string>{});
  EXPECT_EQ(admin_query(db_, "SELECT count(*) FROM pg_class c, aclexplode(c.relacl) a WHERE a.grantee = 0 AND "
                             "c.relnamespace IN ('pgmq'::regnamespace, 'quorvel_graph'::regnamespace)")
                .int64(0, 0),
            0);
  // The working role keeps what it works with, alone too.
  auto alone = get(PostgresStorage::connect(server().url("app", db_)));
  get(alone->atomic_write(a, std::vector<WriteOp>{write_op::GraphEdgeUpsert{"quorvel_graph", "\x02", "\x01", "KNOWS", {}}}));
  auto rows = get(alone->graph_traverse(a, GraphQuery{"quorvel_graph", "MATCH (p {scope: $scope})-[r:KNOWS {scope: "
                                                                      "$scope}]->(q) RETURN count(r) AS n", {}},
                                        std::nullopt));
  EXPECT_EQ(rows.rows, (std::vector<std::vector<json::Value>>{{2}}));
  get(alone->publish(a, "__quorvel_audit__", 0, SharedBytes("x")));
}

// --------------------------------------------------------------- key/value

TEST_F(StoreTest, KeyValueRowsAreBiTemporal) {
  const Scope a = scope("team-a");
  const Lsn put = write(a, {write_op::KvPut{"k1", "v1"}, write_op::KvPut{"k2", "v2"}});
  const Lsn del = write(a, {write_op::KvDelete{"k1"}});
  EXPECT_LT(put, del);
  auto row = read(a, "k1", at(put));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->value.view(), "v1");
  EXPECT_EQ(row->bt.valid.start, at(put));
  EXPECT_FALSE(read(a, "k1", at(del)));
  EXPECT_FALSE(read(a, "k1"));
  EXPECT_EQ(read(a, "k2")->value.view(), "v2");

  // Put then delete in one batch leaves the key closed; delete then put open.
  const Lsn both = write(a, {write_op::KvPut{"k3", "x"}, write_op::KvDelete{"k3"}, write_op::KvDelete{"k4"},
                             write_op::KvPut{"k4", "y"}});
  EXPECT_FALSE(read(a, "k3", at(both)));
  EXPECT_EQ(read(a, "k4", at(both))->value.view(), "y");

  // Snapshots are fresh positions of the one clock.
  Lsn last = both;
  for (int i = 0; i < 5; ++i) {
    Lsn next = write(a, {});
    EXPECT_LT(last, next);
    last = next;
  }

  // A hard purge erases the row.
  write(a, {write_op::KvPurge{"k2"}});
  EXPECT_FALSE(read(a, "k2", at(put)));
}

TEST_F(StoreTest, ScansReadByteRangesLiveOrAsOf) {
  const Scope a = scope("a");
  const Lsn first = write(a, {write_op::KvPut{"ab", "1"}, write_op::KvPut{"ab\xff", "2"}, write_op::KvPut{"ac", "3"},
                              write_op::KvPut{"\xff\xff\x01", "4"}, write_op::KvPut{"b", "5"}});
  write(a, {write_op::KvDelete{"ab"}});
  auto keys = [](std::vector<KeyValue> kv) {
    std::vector<std::string> out;
    for (auto& p : kv) out.push_back(p.first.str());
    return out;
  };
  EXPECT_EQ(keys(collect(get(store_->scan_range(a, "ab", std::nullopt)))), (std::vector<std::string>{"ab\xff"}));
  EXPECT_EQ(keys(collect(get(store_->scan_range(a, "ab", at(first))))), (std::vector<std::string>{"ab", "ab\xff"}));
  EXPECT_EQ(keys(collect(get(store_->scan_range(a, "ab\xff", std::nullopt)))), (std::vector<std::string>{"ab\xff"}));
  EXPECT_EQ(keys(collect(get(store_->scan_range(a, "\xff\xff", std::nullopt)))),
            (std::vector<std::string>{"\xff\xff\x01"}));
  EXPECT_EQ(collect(get(store_->scan_range(a, "", std::nullopt))).size(), 4u);
}

TEST_F(StoreTest, CorruptRowsAreReportedNotZeroed) {
  const Scope a = scope("a");
  write(a, {write_op::KvPut{"k", "v"}});
  admin_exec(db_, "UPDATE quorvel_kv SET bt = '{\"not\": 1}'");
  auto r = rt::block_on(store_->read_as_of(a, "k", Hlc::latest()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().detail().starts_with("postgres: corrupt row in quorvel_kv")) << r.error().detail();
}

// ---------------------------------------------------------------- searches

TEST_F(StoreTest, VectorSearchIsExactCosineOnSmallTables) {
  const Scope a = scope("a");
  std::mt19937 rng(7);
  std::normal_distribution<float> n(0, 1);
  std::vector<std::vector<float>> vs(60, std::vector<float>(768));
  std::vector<WriteOp> ops;
  for (std::size_t i = 0; i < vs.size(); ++i) {
    for (auto& x : vs[i]) x = n(rng);
    ops.push_back(write_op::VectorUpsert{"chunks", "id" + std::to_string(i), vs[i], json::Value{{"i", i}}});
  }
  write(a, ops);
  std::vector<float> q(768);
  for (auto& x : q) x = n(rng);
  auto cosine = [&](const std::vector<float>& v) {
    double dot = 0, nq = 0, nv = 0;
    for (std::size_t i = 0; i < 768; ++i) dot += double(q[i]) * v[i], nq += double(q[i]) * q[i], nv += double(v[i]) * v[i];
    return dot / std::sqrt(nq * nv);
  };
  std::vector<std::size_t> order(vs.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](auto x, auto y) { return cosine(vs[x]) > cosine(vs[y]); });
  auto hits = search(a, q, 10);
  ASSERT_EQ(hits.size(), 10u);
  for (std::size_t i = 0; i < hits.size(); ++i) {
    EXPECT_EQ(hits[i].id, "id" + std::to_string(order[i]));
    EXPECT_NEAR(hits[i].score, cosine(vs[order[i]]), 1e-5);
    EXPECT_FALSE(hits[i].reranked);
  }
  // Fewer matching rows than k: every one of them comes back.
  EXPECT_EQ(search(a, q, 100).size(), 60u);
  EXPECT_TRUE(search(a, q, 0).empty());
  // Identical and opposite vectors score 1 and -1.
  write(a, {write_op::VectorUpsert{"facts", "same", q, json::Value::object()}});
  std::vector<float> opposite(q);
  for (auto& x : opposite) x = -x;
  write(a, {write_op::VectorUpsert{"facts", "opposite", opposite, json::Value::object()}});
  auto facts = search(a, q, 5, nullptr, std::nullopt, "facts");
  ASSERT_EQ(facts.size(), 2u);
  EXPECT_NEAR(facts[0].score, 1.0f, 1e-6);
  EXPECT_NEAR(facts[1].score, -1.0f, 1e-6);
}

// Rows at one distance or rank come back in id order, whatever plan the
// server takes: the deployment's planner settings change the plan, never
// the answer, through the scope's graph scan as through its exact search.
TEST_F(StoreTest, EqualScoresComeBackInIdOrderInEveryPlan) {
  const Scope a = scope("a");
  // Written out of id order, each at one vector and one text.
  std::vector<std::string> ids{"h", "c", "f", "a", "g", "b", "e", "d"};
  std::vector<WriteOp> ops;
  for (const auto& id : ids)
    ops.push_back(write_op::VectorUpsert{"chunks", id, unit(3), json::Value{{"text", "the red fox"}}});
  write(a, ops);
  std::sort(ids.begin(), ids.end());
  for (const char* setting : {"", "enable_indexscan = off", "plan_cache_mode = force_generic_plan"}) {
    SCOPED_TRACE(setting);
    if (*setting) admin_exec("postgres", "ALTER DATABASE \"" + db_ + "\" SET " + setting);
    auto store = get(PostgresStorage::connect_no_migrate(server().url("app", db_)));
    for (const std::size_t exact : {std::size_t{0}, kExactScopeRows}) {
      store->set_exact_scope_rows(exact, exact);
      std::vector<std::string> found;
      for (const auto& h : get(store->vector_search(a, "chunks", unit(3), ids.size(), nullptr, std::nullopt, true)))
        found.push_back(h.id);
      EXPECT_EQ(found, ids) << (exact ? "exact" : "graph");
    }
    std::vector<std::string> found;
    for (const auto& h : get(store->keyword_search(a, "chunks", "fox", ids.size(), nullptr, std::nullopt)))
      found.push_back(h.id);
    EXPECT_EQ(found, ids) << "keyword";
    admin_exec("postgres", "ALTER DATABASE \"" + db_ + "\" RESET ALL");
  }
}

TEST_F(StoreTest, FiltersFollowTheTypedRules) {
  const Scope a = scope("a");
  write(a, {write_op::VectorUpsert{"chunks", "n42", unit(1), json::Value{{"n", 42}, {"src", "chat:50%_off"}}},
            write_op::VectorUpsert{"chunks", "s42", unit(2), json::Value{{"n", "42"}, {"src", "chatX50"}}},
            write_op::VectorUpsert{"chunks", "null", unit(3), json::Value{{"n", nullptr}, {"src", "it's"}}},
            write_op::VectorUpsert{"chunks", "deep", unit(4),
                                   json::Value{{"a", {{"b", 7}, {"c\"\\,{}", "x:y"}}}, {"a.b", 8}}}});
  auto ids = [&](const Filter& f) {
    std::vector<std::string> out;
    for (auto& h : search(a, unit(1), 10, &f)) out.push_back(h.id);
    std::sort(out.begin(), out.end());
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids(Filter::eq("n", 42)), V{"n42"});
  EXPECT_EQ(ids(Filter::eq("n", 42.0)), V{"n42"});
  EXPECT_EQ(ids(Filter::eq("n", "42")), V{"s42"});
  EXPECT_EQ(ids(Filter::eq("n", nullptr)), V{"null"});
  EXPECT_EQ(ids(Filter::prefix("src", "chat:50%_")), V{"n42"});
  EXPECT_EQ(ids(Filter::prefix("src", "chat_")), V{});
  EXPECT_EQ(ids(Filter::prefix("src", "it's")), V{"null"});
  EXPECT_EQ(ids(Filter::prefix("n", "4")), V{"s42"});  // only text members
  EXPECT_EQ(ids(Filter::all({})), (V{"deep", "n42", "null", "s42"}));
  EXPECT_EQ(ids(Filter::any({})), V{});
  EXPECT_EQ(ids(Filter::any({Filter::eq("n", 42), Filter::eq("n", "42")})), (V{"n42", "s42"}));
  EXPECT_EQ(ids(Filter::valid_time(Hlc{1, 0, 0}, std::nullopt)), (V{"deep", "n42", "null", "s42"}));
  EXPECT_EQ(ids(Filter::valid_time(std::nullopt, Hlc{1, 0, 0})), V{});
  EXPECT_EQ(ids(Filter::eq("n') OR TRUE OR ('", 1)), V{});
  // Dotted names reach nested members, with the same rule as the in-memory filter.
  EXPECT_EQ(ids(Filter::eq("a.b", 7)), V{"deep"});
  EXPECT_EQ(ids(Filter::eq("a.b", 8)), V{});
  EXPECT_EQ(ids(Filter::prefix("a.c\"\\,{}", "x:")), V{"deep"});
  EXPECT_EQ(ids(Filter::eq("a..b", 7)), V{});
  EXPECT_EQ(ids(Filter::eq("", 7)), V{});
}

TEST_F(StoreTest, VectorWritesCheckTheirInputAndForgetCloses) {
  const Scope a = scope("a");
  auto refused = try_write(a, {write_op::KvPut{"k", "v"}, write_op::KvPut{"k2", "v"},
                               write_op::VectorUpsert{"Chunks", "x", unit(1), {}}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail(), "unknown vector index: Chunks (valid: chunks|entities|facts|communities)");
  EXPECT_FALSE(read(a, "k"));
  EXPECT_EQ(try_write(a, {write_op::VectorUpsert{"chunks", "x", {}, {}}}).error().detail(), "vector embedding is empty");
  auto nan = unit(1);
  nan[5] = std::nanf("");
  EXPECT_FALSE(try_write(a, {write_op::VectorUpsert{"chunks", "x", nan, {}}}));
  auto short_vec = try_write(a, {write_op::VectorUpsert{"chunks", "x", {1.0f, 2.0f}, {}}});
  ASSERT_FALSE(short_vec);
  EXPECT_TRUE(short_vec.error().detail().starts_with("postgres: ")) << short_vec.error().detail();
  auto unknown = rt::block_on(store_->vector_search(a, "summary", unit(1), 3, nullptr, std::nullopt, false));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().detail(), "unknown vector index: summary (valid: chunks|entities|facts|communities)");
}

TEST_F(StoreTest, SoftAndHardVectorDeletes) {
  const Scope a = scope("a");
  const Lsn put = write(a, {write_op::VectorUpsert{"chunks", "x", unit(1), json::Value{{"text", "alpha beta"}}},
                            write_op::VectorUpsert{"chunks", "y", unit(2), json::Value{{"text", "alpha"}}}});
  const Lsn closed = write(a, {write_op::VectorDelete{"chunks", "x", false}});
  EXPECT_EQ(search(a, unit(1), 5).size(), 1u);
  EXPECT_EQ(keyword(a, "beta").size(), 0u);
  EXPECT_EQ(search(a, unit(1), 5, nullptr, at(put)).size(), 2u);
  EXPECT_EQ(search(a, unit(1), 5, nullptr, at(closed)).size(), 1u);
  // Written again, it is live again.
  write(a, {write_op::VectorUpsert{"chunks", "x", unit(1), json::Value{{"text", "alpha beta"}}}});
  EXPECT_EQ(search(a, unit(1), 5).size(), 2u);
  write(a, {write_op::VectorDelete{"chunks", "x", true}});
  EXPECT_EQ(search(a, unit(1), 5, nullptr, at(put)).size(), 1u);
}

TEST_F(StoreTest, KeywordSearchRanksAndNormalises) {
  const Scope a = scope("a");
  write(a, {write_op::VectorUpsert{"chunks", "1", unit(1), json::Value{{"text", "the red fox jumps over the red fence"}}},
            write_op::VectorUpsert{"chunks", "2", unit(2), json::Value{{"text", "a red car"}}},
            write_op::VectorUpsert{"chunks", "3", unit(3), json::Value{{"text", "nothing here"}}}});
  auto hits = keyword(a, "red");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].id, "1");
  EXPECT_EQ(hits[0].score, 1.0f);
  EXPECT_EQ(hits[1].score, 0.0f);
  EXPECT_GT(hits[0].raw_score, hits[1].raw_score);
  auto one = keyword(a, "fence");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].score, 1.0f);
  EXPECT_TRUE(keyword(a, "zebra").empty());
  auto bad = rt::block_on(store_->keyword_search(a, "Chunks", "red", 3, nullptr, std::nullopt));
  EXPECT_EQ(bad.error().detail(), "unknown keyword index: Chunks (valid: chunks|entities|facts|communities)");
}

TEST_F(StoreTest, KeywordTimeoutCancelsTheStatement) {
  const Scope a = scope("a");
  write(a, {write_op::VectorUpsert{"chunks", "1", unit(1), json::Value{{"text", "red"}}}});
  // The administrator holds the table, so the search waits on its lock.
  auto holder = pgtest::client_session(server().url("admin", db_));
  ASSERT_TRUE(holder);
  ASSERT_TRUE((*holder)->script("BEGIN; LOCK TABLE chunks IN ACCESS EXCLUSIVE MODE"));
  store_->set_keyword_timeout(std::chrono::milliseconds(300));
  auto r = rt::block_on(store_->keyword_search(a, "chunks", "red", 3, nullptr, std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "keyword_search timeout (300ms)");
  // Nothing of the search still waits on the server (writers of other
  // databases wait on advisory locks of their own).
  auto waiting = (*holder)->query(
      "SELECT count(*) FROM pg_stat_activity WHERE usename = 'quorvel_app' AND wait_event_type = 'Lock' AND "
      "datname = current_database()");
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->int64(0, 0), 0);
  ASSERT_TRUE((*holder)->script("ROLLBACK"));
  EXPECT_EQ(keyword(a, "red").size(), 1u);
}

// A statement that runs away (a traversal that counts 10^10 rows) or waits
// on a lock ends on the server when its call gives up, with a clear error.
TEST_F(StoreTest, NoStatementOutlivesItsCall) {
  PGTEST_REQUIRE_AGE();
  testing_env::EnvGuard env;
  env.set("QUORVEL_PG_OP_TIMEOUT", "3");
  auto store = get(PostgresStorage::connect_no_migrate(server().url("app", db_)));
  const Scope a = scope("a");
  // The administrator's own transaction may stay idle while the call waits.
  auto holder = std::move(pgtest::client_session(server().url("admin", db_), std::chrono::seconds(30)).value());
  // After a cancelled AGE traversal the session takes no further statement:
  // its ROLLBACK failed so, and left the server's lock table damaged.
  auto aborts_failed = [] {
    std::ifstream in(server().log);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) n += line.find("ResourceOwnerEnlarge called after release started") != std::string::npos;
    return n;
  };
  const int failed_before = aborts_failed();
  auto running = [&] {
    auto r = holder->query("SELECT count(*) FROM pg_stat_activity WHERE usename = 'quorvel_app' AND state = 'active' "
                           "AND datname = current_database()");
    return r ? r->int64(0, 0).value_or(-1) : -1;
  };
  struct Case {
    const char* name;
    std::function<StorageResult<void>()> call;
    std::string held;  // what the administrator holds meanwhile
  };
  const Case cases[] = {
      {"a runaway traversal",
       [&]() -> StorageResult<void> {
         // 10^8 rows: range() is capped, a list written out is not.
         std::string hundred = "[0";
         for (int i = 1; i < 100; ++i) hundred += ", " + std::to_string(i);
         auto r = rt::block_on(store->graph_traverse(
             a,
             GraphQuery{"quorvel_graph",
                        "UNWIND range(1, 1000) AS x UNWIND range(1, 1000) AS y UNWIND " + hundred +
                            "] AS z RETURN count(*) AS n",
                        {}},
             std::nullopt));
         if (!r) return std::unexpected(r.error());
         return {};
       },
       ""},
      {"a read waiting on a lock",
       [&]() -> StorageResult<void> {
         auto r = rt::block_on(store->read_as_of(a, "k", Hlc::latest()));
         if (!r) return std::unexpected(r.error());
         return {};
       },
       "LOCK TABLE quorvel_kv IN ACCESS EXCLUSIVE MODE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.held.empty()) ASSERT_TRUE(holder->script("BEGIN; " + c.held));
    const auto started = std::chrono::steady_clock::now();
    auto r = c.call();
    const auto took = std::chrono::steady_clock::now() - started;
    if (!c.held.empty()) {
      auto undone = holder->run("ROLLBACK");
      ASSERT_TRUE(undone) << undone.error().message;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail(), "postgres: statement timed out after 3s");
    EXPECT_LT(took, std::chrono::seconds(6));
    auto left = running();
    for (int i = 0; i < 100 && left != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      left = running();
    }
    EXPECT_EQ(left, 0) << "the server still runs the statement";
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the server writes its log from another process
  EXPECT_EQ(aborts_failed(), failed_before);
}

// Once Apache AGE is loaded in a session, each statement passes its parse
// hook, which reads the catalogue again when its cache of the extension was
// invalidated meanwhile; in a failed transaction that read fails, a
// ROLLBACK's too, and damages the server's lock table. Here another
// session's DDL invalidates it while a statement of a transaction runs,
// which then fails (on a busy server the invalidation queue overflowing
// does the same, under any statement that takes a lock): the session sends
// nothing more, and is closed.
TEST_F(StoreTest, AFailedTransactionOfAnAgeSessionEndsWithItsSession) {
  PGTEST_REQUIRE_AGE();
  auto faults = [] {
    std::ifstream in(server().log);
    std::string line;
    int n = 0;
    while (std::getline(in, line))
      n += line.find("ResourceOwnerEnlarge called after release started") != std::string::npos ||
           line.find("failed to re-find shared lock object") != std::string::npos;
    return n;
  };
  const int faults_before = faults();
  auto admin = std::move(pgtest::client_session(server().url("admin", db_)).value());
  auto watcher = std::move(pgtest::client_session(server().url("admin", db_)).value());
  ASSERT_TRUE(admin->run("SELECT pg_advisory_lock(7341)"));
  auto pool = std::make_shared<Pool>(server().url("app", db_), PoolOptions{});
  // Once the statement is parsed and waits: the grant, then the lock.
  std::jthread ddl([&](std::stop_token stop) {
    for (int i = 0; i < 400 && !stop.stop_requested(); ++i) {
      auto w = watcher->query("SELECT count(*) FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid WHERE "
                              "l.locktype = 'advisory' AND NOT l.granted AND a.usename = 'quorvel_app'");
      if (w && w->int64(0, 0) == 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(admin->run("GRANT SELECT ON pg_catalog.pg_extension TO quorvel_norights"));
    EXPECT_TRUE(admin->run("SELECT pg_advisory_unlock(7341)"));
  });
  bool spent = false;
  auto failed = rt::block_on(pool->with_conn([&](Conn& c) -> StorageResult<void> {
    if (auto loaded = load_age(c); !loaded) return loaded;
    const std::string kv = quoted_name(c.schema()) + ".quorvel_kv";
    auto r = in_scope(c, scope("a"), [&](Conn& c) -> StorageResult<void> {
      // Waits for the grant, takes a lock of a relation not taken before
      // (reading the invalidation), then fails.
      auto r = c.query("SELECT pg_advisory_xact_lock(7341), pg_relation_size('" + kv +
                       "'::regclass), 1 / (random() * 0)::int");
      if (!r) return std::unexpected(backend(r.error()));
      return {};
    });
    spent = c.spent();
    return r;
  }));
  ddl.join();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().detail(), "postgres: ERROR:  division by zero");
  EXPECT_TRUE(spent);
  // The server takes new sessions, and the pool serves on a fresh one.
  auto fresh = rt::block_on(pool->with_conn([](Conn& c) -> StorageResult<void> {
    if (auto r = c.run("SELECT 1"); !r) return std::unexpected(backend(r.error()));
    return {};
  }));
  EXPECT_TRUE(fresh) << fresh.error().message();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the server writes its log from another process
  EXPECT_EQ(faults(), faults_before);
}

// ------------------------------------------------------------------- tenants

// A working role that owns the database, or the schema or tables of the
// engine (directly or through a role it belongs to) is told what it could
// do. The administrator's open takes schema public from a database's owner,
// which then owns the database alone; it refuses a schema or tables the
// working role owns outright, which a working role opening alone is told of.
TEST_F(StoreTest, AnOpenWarnsWhenTheWorkingRoleOwnsWhatHoldsTheTables) {
  constexpr std::string_view kTables =
      "working role owns the engine's tables; it may lift row-level security and move write positions";
  constexpr std::string_view kSchema =
      "working role owns the schema of the engine's tables; it may drop and replace them, and create functions "
      "there that other roles' statements would run";
  constexpr std::string_view kDatabase =
      "working role owns the database; it may drop it, create schemas, and set the search path of every session "
      "that sets none of its own, which then runs what it planted there (the engine's sessions set their own)";
  struct Case {
    std::string role, grant, revoke, refused;  // refused: the administrator's open fails saying so
    std::size_t tables, schema, database;
  };
  const std::string db = "\"" + db_ + "\"";
  const std::string back =
      "ALTER DATABASE " + db + " OWNER TO quorvel_admin; ALTER SCHEMA public OWNER TO pg_database_owner";
  const Case cases[] = {
      {"app", "", "", "", 0, 0, 0},
      {"app", "ALTER DATABASE " + db + " OWNER TO quorvel_app", back, "", 0, 0, 1},
      // Through a role of which it is a member (one owning this database
      // alone: a membership is the whole server's).
      {"app",
       "CREATE ROLE " + db_ + "_owner NOLOGIN; ALTER DATABASE " + db + " OWNER TO " + db_ + "_owner; GRANT " + db_ +
           "_owner TO quorvel_app",
       back + "; DROP ROLE " + db_ + "_owner", "", 0, 0, 1},
      {"app", "ALTER SCHEMA public OWNER TO quorvel_app", "ALTER SCHEMA public OWNER TO pg_database_owner",
       "belongs to another role", 0, 1, 0},
      {"app", "ALTER TABLE quorvel_kv OWNER TO quorvel_app", "ALTER TABLE quorvel_kv OWNER TO quorvel_admin",
       "holds objects of other roles", 1, 0, 0},
      {"bypass", "", "", "", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.grant);
    if (!c.grant.empty()) admin_exec(db_, c.grant);
    diag::ScopedCapture capture(diag::Level::Warn);
    auto store = rt::block_on(PostgresStorage::connect_with_admin(server().url(c.role, db_), server().url("admin", db_)));
    if (!c.refused.empty()) {
      ASSERT_FALSE(store);
      EXPECT_NE(store.error().message().find(c.refused), std::string::npos) << store.error().message();
      store = rt::block_on(PostgresStorage::connect_no_migrate(server().url(c.role, db_)));
    } else if (c.database) {
      auto owner = admin_query(db_, "SELECT nspowner::regrole::text FROM pg_namespace WHERE nspname = 'public'");
      EXPECT_EQ(std::string(owner.text(0, 0).value_or("")), "quorvel_admin") << "another role owns the schema";
    }
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_EQ(capture->count(kTables), c.tables);
    EXPECT_EQ(capture->count(kSchema), c.schema);
    EXPECT_EQ(capture->count(kDatabase), c.database);
    if (!c.revoke.empty()) admin_exec(db_, c.revoke);
  }
}

constexpr std::string_view kBypassWarning =
    "working role bypasses row-level security; tenants kept apart by scope conditions only";

// The working role: bound by row-level security ("app"), or exempt from it
// with BYPASSRLS ("bypass") or as a superuser ("admin").
class RoleTest : public StoreTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(RoleTest, ScopesNeverSeeEachOthersRows) {
  const std::string role = GetParam();
  {
    diag::ScopedCapture capture(diag::Level::Warn);
    auto store = rt::block_on(PostgresStorage::connect_with_admin(server().url(role, db_), server().url("admin", db_)));
    ASSERT_TRUE(store) << store.error().message();
    store_ = *store;
    EXPECT_EQ(capture->count(kBypassWarning), role == "app" ? 0u : 1u);
  }
  const Scope a = scope("tenant-a"), b = scope("tenant-b");
  const std::string ka = keyspace::episode_key(a, Ulid::generate()), kb = keyspace::episode_key(b, Ulid::generate());
  write(a, {write_op::KvPut{ka, "secret-a"}, write_op::KvPut{"shared-looking", "a"},
            write_op::VectorUpsert{"chunks", "va", unit(1), json::Value{{"text", "payroll figures"}, {"src", "x"}}}});
  const Lsn written = write(
      b, {write_op::KvPut{kb, "secret-b"},
          write_op::VectorUpsert{"chunks", "vb", unit(1), json::Value{{"text", "payroll figures"}, {"src", "x"}}}});

  const Filter hostile[] = {Filter::eq("src') OR scope <> ('", "x"), Filter::eq("src", "x' OR '1'='1"),
                            Filter::prefix("src", "%"), Filter::any({Filter::all({}), Filter::eq("scope", "tenant-b")})};
  for (const auto& [me, mine, theirs, vid] :
       {std::tuple{a, ka, kb, "va"}, std::tuple{b, kb, ka, "vb"}}) {
    EXPECT_TRUE(read(me, mine));
    EXPECT_FALSE(read(me, theirs));
    EXPECT_FALSE(read(me, theirs, at(written)));
    for (const auto& kv : collect(get(store_->scan_range(me, "", std::nullopt))))
      EXPECT_NE(kv.first.str(), theirs);
    for (const auto& kv : collect(get(store_->scan_range(me, "", Hlc::latest())))) EXPECT_NE(kv.first.str(), theirs);
    for (const Filter* f : {static_cast<const Filter*>(nullptr), &hostile[0], &hostile[1], &hostile[2], &hostile[3]}) {
      for (std::optional<Hlc> as_of : {std::optional<Hlc>{}, std::optional<Hlc>{Hlc::latest()}}) {
        auto vector = search(me, unit(1), 10, f, as_of);
        auto words = get(store_->keyword_search(me, "chunks", "payroll", 10, f, as_of));
        for (const auto& h : vector) EXPECT_EQ(h.id, vid);
        for (const auto& h : words) EXPECT_EQ(h.id, vid);
        if (f == nullptr) {
          EXPECT_EQ(vector.size(), 1u);
          EXPECT_EQ(words.size(), 1u);
        }
      }
    }
  }
  // Another tenant's key and vector can be neither taken over nor closed.
  // The refusal is a plain conflict, the same whatever the role, that tells
  // nothing of who holds the key; nothing of the batch stays.
  const std::pair<WriteOp, std::string_view> takeovers[] = {
      {write_op::KvPut{kb, "stolen"}, "postgres: write conflict on a key; nothing of the batch was written"},
      {write_op::VectorUpsert{"chunks", "vb", unit(2), json::Value{{"text", "stolen"}}},
       "postgres: write conflict on a vector id; nothing of the batch was written"}};
  for (const auto& [op, message] : takeovers) {
    auto r = try_write(a, {write_op::KvPut{"probe", "x"}, op});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail(), message);
    EXPECT_FALSE(read(a, "probe"));
  }
  write(a, {write_op::KvDelete{kb}, write_op::VectorDelete{"chunks", "vb", false}});
  write(a, {write_op::KvPurge{kb}, write_op::VectorDelete{"chunks", "vb", true}});
  auto kept = read(b, kb);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->value.view(), "secret-b");
  auto still = search(b, unit(1), 10);
  ASSERT_EQ(still.size(), 1u);
  EXPECT_EQ(still[0].metadata["text"], "payroll figures");
  if (role != "app") return;

  // The working role without a scope setting sees nothing and writes nothing;
  // the tables the backend never uses it may not even read.
  auto app = pgtest::client_session(server().url("app", db_));
  ASSERT_TRUE(app);
  for (const char* table : {"quorvel_kv", "chunks", "entities", "facts", "communities"}) {
    auto n = (*app)->query(std::string("SELECT count(*) FROM ") + table);
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(n->int64(0, 0), 0) << table;
  }
  for (const char* table : {"episodes", "relations"})
    EXPECT_EQ((*app)->query(std::string("SELECT count(*) FROM ") + table).error().sqlstate, "42501") << table;
  auto insert = (*app)->run(
      "INSERT INTO quorvel_kv (key, scope, value, bt, valid_from, sys_from, valid_from_hlc, sys_from_hlc) VALUES "
      "('\\x02', 'tenant-a', '\\x00', '{}', now(), now(), 0, 0)");
  ASSERT_FALSE(insert);
  EXPECT_EQ(insert.error().sqlstate, "42501");
  // A role that row-level security does not bind still searches one scope:
  // the statement names it.
  auto owner = get(PostgresStorage::connect_no_migrate(server().url("admin", db_)));
  for (const std::size_t exact_rows : {kExactScopeRows, std::size_t{0}}) {
    owner->set_exact_scope_rows(exact_rows, exact_rows);
    auto hits = get(owner->vector_search(a, "chunks", unit(1), 10, nullptr, std::nullopt, false));
    ASSERT_EQ(hits.size(), 1u) << exact_rows;
    EXPECT_EQ(hits[0].id, "va");
  }
  // The scope check refuses what a scope may not be, even for the administrator.
  for (std::string bad : {std::string(129, 'a'), std::string("a:b")}) {
    auto c = pgtest::client_session(server().url("admin", db_));
    auto r = (*c)->script("INSERT INTO quorvel_kv (key, scope, value, bt, valid_from, sys_from, valid_from_hlc, "
                          "sys_from_hlc) VALUES ('\\x03', '" + bad + "', '\\x00', '{}', now(), now(), 0, 0)");
    EXPECT_FALSE(r) << bad;
  }
}

INSTANTIATE_TEST_SUITE_P(Roles, RoleTest, ::testing::Values("app", "bypass", "admin"));

// --------------------------------------------------------------------- queues

TEST_F(StoreTest, QueuesRemoveAMessageOnlyOnceItsConsumerAcknowledgesIt) {
  const Scope a = scope("a");
  const std::string topic = "__quorvel_audit__";
  const std::string table = "pgmq.q___quorvel_audit__";
  for (std::string payload : {std::string("hello"), std::string(), std::string("x"), std::string("xy")})
    get(store_->publish(a, topic, 0, SharedBytes(payload)));
  get(store_->publish(a, topic, 1, SharedBytes("for partition 1")));
  EXPECT_EQ(get(store_->queue_depth(a, topic, 0)), 5u);

  auto stream = get(store_->subscribe(a, "g", topic, 0));
  std::vector<QueueMsg> taken;
  std::uint64_t last = 0;
  for (int i = 0; i < 4; ++i) {
    auto item = rt::block_on(stream.next());
    ASSERT_TRUE(item && *item) << (item && !*item ? item->error().message() : "ended");
    EXPECT_EQ((*item)->topic, topic);
    EXPECT_EQ((*item)->partition, 0);
    EXPECT_GT((*item)->offset, last);
    ASSERT_TRUE((*item)->hold);
    last = (*item)->offset;
    taken.push_back(std::move(**item));
  }
  std::vector<std::string> got;
  for (const auto& m : taken) got.push_back(m.payload.str());
  EXPECT_EQ(got, (std::vector<std::string>{"hello", "", "x", "xy"}));
  // Asking for the next removes nothing: all four are held, hidden from
  // every other reader; the other partition's one waits, visible.
  EXPECT_EQ(get(store_->queue_depth(a, topic, 0)), 5u);
  auto hidden = [&] { return *admin_query(db_, "SELECT count(*) FROM " + table + " WHERE vt > now()").int64(0, 0); };
  EXPECT_EQ(hidden(), 4);
  {
    auto other = get(store_->subscribe(a, "g", topic, 1));
    auto item = rt::block_on(other.next());
    ASSERT_TRUE(item && *item);
    EXPECT_EQ((*item)->payload.str(), "for partition 1");
    ASSERT_TRUE(rt::block_on((*item)->hold->ack()).has_value());
  }

  // Acknowledged: gone. Released: the next read of any reader takes it.
  ASSERT_TRUE(rt::block_on(taken[0].hold->ack()).has_value());
  ASSERT_TRUE(rt::block_on(taken[0].hold->ack()).has_value()) << "a second settle does nothing";
  EXPECT_EQ(get(store_->queue_depth(a, topic, 0)), 3u);
  ASSERT_TRUE(rt::block_on(taken[1].hold->release()).has_value());
  auto second = get(store_->subscribe(a, "g", topic, 0));
  auto again = rt::block_on(second.next());
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->offset, taken[1].offset);
  EXPECT_EQ(get(store_->queue_depth(a, topic, 0)), 3u) << "released, not copied";

  // A hold dropped unsettled, and its stream dropped, remove nothing: the
  // message comes back once its time-out runs out.
  const std::uint64_t dropped = taken[2].offset;
  taken[2].hold.reset();
  stream = QueueStream();
  EXPECT_EQ(get(store_->queue_depth(a, topic, 0)), 3u);
  admin_exec(db_, "UPDATE " + table + " SET vt = now() WHERE msg_id = " + std::to_string(dropped));
  auto lapsed = rt::block_on(second.next());
  ASSERT_TRUE(lapsed && *lapsed);
  EXPECT_EQ((*lapsed)->offset, dropped);

  // A holder whose time ran out while another reader took the message
  // cannot release it from under that reader; its acknowledgement (it did
  // handle the message) still removes it.
  admin_exec(db_, "UPDATE " + table + " SET vt = now() WHERE msg_id = " + std::to_string(taken[3].offset));
  auto third = get(store_->subscribe(a, "g", topic, 0));
  auto stolen = rt::block_on(third.next());
  ASSERT_TRUE(stolen && *stolen);
  EXPECT_EQ((*stolen)->offset, taken[3].offset);
  ASSERT_TRUE(rt::block_on(taken[3].hold->release()).has_value());
  EXPECT_EQ(*admin_query(db_, "SELECT count(*) FROM " + table + " WHERE vt > now() AND msg_id = " +
                                  std::to_string(taken[3].offset)).int64(0, 0), 1);
  ASSERT_TRUE(rt::block_on((*stolen)->hold->ack()).has_value());
  ASSERT_TRUE(rt::block_on((*again)->hold->ack()).has_value());
  ASSERT_TRUE(rt::block_on((*lapsed)->hold->ack()).has_value());
  EXPECT_EQ(get(store_->queue_depth(a, topic, 0)), 0u);

  // A body that does not decode is an error item, archived, not garbage.
  admin_exec(db_, "SELECT pgmq.send('" + topic + "', '{\"partition\": 0, \"payload_b64\": \"!!\"}'::jsonb)");
  auto bad = rt::block_on(third.next());
  ASSERT_TRUE(bad);
  ASSERT_FALSE(*bad);
  EXPECT_NE(bad->error().detail().find("no valid payload_b64; archived"), std::string::npos);
  EXPECT_EQ(get(store_->queue_depth(a, topic, 0)), 0u);
  EXPECT_EQ(admin_query(db_, "SELECT count(*) FROM pgmq.a___quorvel_audit__").int64(0, 0), 1);

  auto unknown = rt::block_on(store_->publish(a, "never_created", 0, SharedBytes("x")));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().detail().starts_with("postgres: ")) << unknown.error().detail();
  EXPECT_EQ(rt::block_on(store_->queue_depth(a, "1abc", 0)).error().detail(), "invalid pgmq topic: 1abc");
}

TEST_F(StoreTest, MessagesWithoutAReadablePartitionGoToPartitionZero) {
  const Scope a = scope("a");
  const std::string topic = "__quorvel_verify__";
  // Bodies another producer may write; "eA==" is "x".
  const std::pair<std::string, int> bodies[] = {
      {R"({"payload_b64": "eA=="})", 0},                    {R"({"partition": "1", "payload_b64": "eA=="})", 0},
      {R"({"partition": 1.5, "payload_b64": "eA=="})", 0},  {R"({"partition": -1, "payload_b64": "eA=="})", 0},
      {R"({"partition": null, "payload_b64": "eA=="})", 0}, {R"({"partition": 65536, "payload_b64": "eA=="})", 0},
      {R"({"partition": 65537, "payload_b64": "eA=="})", 1}, {R"({"partition": 1, "payload_b64": "eA=="})", 1},
  };
  std::map<int, std::vector<std::int64_t>> sent;
  for (const auto& [body, partition] : bodies) {
    auto id = admin_query(db_, "SELECT pgmq.send('" + topic + "', '" + body + "'::jsonb)").int64(0, 0);
    sent[partition].push_back(*id);
  }
  for (int partition : {0, 1}) {
    auto stream = get(store_->subscribe(a, "g", topic, static_cast<std::uint16_t>(partition)));
    std::vector<std::int64_t> got;
    while (got.size() < sent[partition].size()) {
      auto item = rt::block_on(stream.next());
      ASSERT_TRUE(item && *item) << (item && !*item ? item->error().message() : "ended");
      EXPECT_EQ((*item)->payload.str(), "x");
      EXPECT_EQ((*item)->partition, partition);
      got.push_back(static_cast<std::int64_t>((*item)->offset));
    }
    EXPECT_EQ(got, sent[partition]) << "partition " << partition;
  }
}

TEST_F(StoreTest, AHeldMessageStaysHiddenPastItsTimeOutUntilItsHolderGoes) {
  const Scope a = scope("a");
  const std::string topic = "__quorvel_consolidate__";
  const std::string table = "pgmq.q___quorvel_consolidate__";
  const auto id = get(store_->publish(a, topic, 0, SharedBytes("event")));
  auto taker = std::make_shared<QueueStream>(get(store_->subscribe(a, "g", topic, 0)));
  auto taken = next_within(taker);
  ASSERT_TRUE(taken && *taken);
  EXPECT_EQ((*taken)->offset, id);
  auto seconds_hidden = [&] {
    return *admin_query(db_, "SELECT GREATEST(0, EXTRACT(EPOCH FROM vt - now()))::bigint FROM " + table)
                .int64(0, 0);
  };
  // Its time-out almost over while the holder still holds it (a debounce
  // longer than the time-out): the holder hides it anew.
  admin_exec(db_, "UPDATE " + table + " SET vt = now() + interval '2 seconds'");
  std::this_thread::sleep_for(std::chrono::seconds(12));
  EXPECT_GT(seconds_hidden(), 15);

  // The holder is gone (its process died, or it dropped the message
  // unsettled): nothing hides it any more, so once its time-out runs out
  // another subscriber gets it.
  (*taken)->hold.reset();
  taker.reset();
  EXPECT_EQ(get(store_->queue_depth(a, topic, 0)), 1u);
  admin_exec(db_, "UPDATE " + table + " SET vt = now() + interval '2 seconds'");
  std::this_thread::sleep_for(std::chrono::seconds(12));
  EXPECT_EQ(seconds_hidden(), 0);
  auto again = std::make_shared<QueueStream>(get(store_->subscribe(a, "g", topic, 0)));
  auto item = next_within(again);
  ASSERT_TRUE(item && *item);
  EXPECT_EQ((*item)->offset, id);
  EXPECT_EQ((*item)->payload.str(), "event");
}

// A publish whose pooled session an operator (or the server) ended while
// it idled is sent again on a new connection, once: the caller never sees
// the lost session.
TEST_F(StoreTest, APublishWhoseSessionWasEndedIsSentAgainOnAnother) {
  const std::string topic = "__quorvel_consolidate__";
  get(store_->publish(scope("a"), topic, 0, SharedBytes("first")));
  const auto ended = admin_query(db_, "SELECT count(pg_terminate_backend(pid, 5000)) FROM pg_stat_activity WHERE "
                                      "datname = current_database() AND usename = 'quorvel_app'")
                         .int64(0, 0);
  ASSERT_GE(ended, 1);
  auto sent = rt::block_on(store_->publish(scope("a"), topic, 0, SharedBytes("second")));
  ASSERT_TRUE(sent) << sent.error().message();
  auto stored = admin_query(db_, "SELECT convert_from(decode(message->>'payload_b64', 'base64'), 'UTF8') FROM "
                                 "pgmq.q___quorvel_consolidate__ ORDER BY msg_id");
  ASSERT_EQ(stored.size(), 2);
  EXPECT_EQ(stored.text(0, 0), "first");
  EXPECT_EQ(stored.text(1, 0), "second");
}

TEST_F(StoreTest, MessagesCarryTheScopeTheyWerePublishedUnder) {
  const std::string topic = "__quorvel_consolidate__";
  get(store_->publish(scope("team-a"), topic, 0, SharedBytes("x")));
  // The stored body stays plain JSON an operator can read.
  auto stored = admin_query(db_, "SELECT message->>'scope', message->>'payload_b64' FROM pgmq.q___quorvel_consolidate__");
  EXPECT_EQ(stored.text(0, 0), "team-a");
  EXPECT_EQ(stored.text(0, 1), "eA==");
  // Bodies of an earlier build or another producer: without a valid scope
  // a message has none.
  const std::pair<std::string, std::optional<std::string>> bodies[] = {
      {R"({"partition": 0, "payload_b64": "eA=="})", std::nullopt},
      {R"({"partition": 0, "payload_b64": "eA==", "scope": 7})", std::nullopt},
      {R"({"partition": 0, "payload_b64": "eA==", "scope": "a:b"})", std::nullopt},
      {R"({"partition": 0, "payload_b64": "eA==", "scope": ""})", std::nullopt},
      {R"({"partition": 0, "payload_b64": "eA==", "scope": "team-b"})", "team-b"},
  };
  for (const auto& [body, _] : bodies) admin_exec(db_, "SELECT pgmq.send('" + topic + "', '" + body + "'::jsonb)");
  std::vector<std::optional<std::string>> want{"team-a"};
  for (const auto& [_, s] : bodies) want.push_back(s);

  auto stream = get(store_->subscribe(scope("team-b"), "g", topic, 0));
  std::vector<std::optional<std::string>> got;
  while (got.size() < want.size()) {
    auto item = rt::block_on(stream.next());
    ASSERT_TRUE(item && *item) << (item && !*item ? item->error().message() : "ended");
    EXPECT_EQ((*item)->payload.str(), "x");
    got.push_back((*item)->scope);
  }
  EXPECT_EQ(got, want);
}

TEST_F(StoreTest, PgmqIsCheckedAtOpenAndCountingLogsNoServerErrors) {
  const Scope a = scope("a");
  auto lines_about_queue_length = [&] {
    std::ifstream in(server().log);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) n += line.find("queue_length") != std::string::npos;
    return n;
  };
  const int before = lines_about_queue_length();
  for (int i = 0; i < 5; ++i) get(store_->queue_depth(a, "__quorvel_audit__", 0));
  // The server writes its log from another process; give it a moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(lines_about_queue_length(), before);

  for (const auto& [damage, message] : {
           std::pair<std::string, std::string>{"UPDATE pg_extension SET extversion = '0.33.1' WHERE extname = 'pgmq'",
                                               "postgres: pgmq 0.33.1 is installed; Quorvel needs pgmq 1.0.0 or later "
                                               "(ALTER EXTENSION pgmq UPDATE)"},
           {"DROP EXTENSION pgmq CASCADE",
            "postgres: the pgmq extension is not installed; Quorvel needs pgmq 1.0.0 or later"}}) {
    admin_exec(db_, damage);
    auto r = rt::block_on(PostgresStorage::connect_no_migrate(server().url("app", db_)));
    ASSERT_FALSE(r) << damage;
    EXPECT_EQ(r.error().detail(), message);
  }
}

TEST_F(StoreTest, PositionsAreUniqueAcrossWritersAndAsOfReadsSeeThem) {
  // Each backend object has its own clock, as each process has.
  auto other = rt::block_on(PostgresStorage::connect_no_migrate(server().url("app", db_)));
  ASSERT_TRUE(other) << other.error().message();
  const Scope a = scope("a");
  constexpr int kEach = 150;
  std::vector<std::pair<Lsn, std::string>> written[2];
  auto run = [&](std::shared_ptr<PostgresStorage> store, int who) {
    for (int i = 0; i < kEach; ++i) {
      const std::string key = "w" + std::to_string(who) + "-" + std::to_string(i);
      written[who].emplace_back(get(store->atomic_write(a, std::vector<WriteOp>{write_op::KvPut{key, key}})), key);
    }
  };
  std::thread t0(run, store_, 0), t1(run, *other, 1);
  t0.join();
  t1.join();
  std::set<std::pair<std::uint64_t, std::uint32_t>> all;
  for (const auto& mine : written) {
    for (std::size_t i = 0; i < mine.size(); ++i) {
      const Lsn l = mine[i].first;
      all.insert({l.wall_ms, l.counter});
      if (i > 0) {
        const Lsn prev = mine[i - 1].first;
        EXPECT_TRUE(std::pair(prev.wall_ms, prev.counter) < std::pair(l.wall_ms, l.counter));
      }
      auto row = read(a, mine[i].second, at(l));
      ASSERT_TRUE(row) << mine[i].second;
      EXPECT_EQ(row->value.str(), mine[i].second);
    }
  }
  EXPECT_EQ(all.size(), 2u * kEach);
}

// A writer stopped mid-batch with its position taken: the administrator
// holds the row that the batch rewrites after its first put, until release.
class HeldWriter {
 public:
  // `batch` rewrites "held" somewhere; it stops there until release.
  HeldWriter(std::shared_ptr<PostgresStorage> store, const std::string& db, const Scope& s,
             std::vector<WriteOp> batch = {write_op::KvPut{"first", "1"}, write_op::KvPut{"held", "first"}})
      : locker_(open(db)), watcher_(open(db)) {
    if (!rt::block_on(store->atomic_write(s, std::vector<WriteOp>{write_op::KvPut{"held", "before"}}))) return;
    // The locker is the test's, not a stopped writer: the server's idle
    // bound must not end it, or a wait here could not tell "never blocked"
    // from "blocked until the bound".
    if (!locker_->run("BEGIN") || !locker_->run("SET LOCAL idle_in_transaction_session_timeout = 0") ||
        !locker_->run("SELECT 1 FROM quorvel_kv WHERE key = convert_to('held', 'UTF8') FOR UPDATE"))
      return;
    result = std::async(std::launch::async, [store, s, batch = std::move(batch)] {
      return rt::block_on(store->atomic_write(s, batch));
    });
    held = until("SELECT count(*) FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid WHERE a.datname = "
                 "current_database() AND l.locktype = 'transactionid' AND NOT l.granted");
  }
  ~HeldWriter() { release(); }

  // Whether the count query reads 1 within 20 seconds.
  bool until(const std::string& sql) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      auto r = watcher_->query(sql);
      if (r && r->int64(0, 0) == 1) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  void release() {
    if (locker_) (void)locker_->run("COMMIT");
  }

  bool held = false;
  std::future<StorageResult<Lsn>> result;

 private:
  static std::unique_ptr<Conn> open(const std::string& db) {
    return std::move(pgtest::client_session(server().url("admin", db)).value());
  }
  std::unique_ptr<Conn> locker_, watcher_;
};

TEST_F(StoreTest, AWriterHeldMidBatchNeitherBlocksAnotherNorLetsItsPositionOutEarly) {
  // Another backend object, with its own pool and clock, as another process.
  auto other = get(PostgresStorage::connect_no_migrate(server().url("app", db_)));
  const Scope a = scope("a");
  HeldWriter first(store_, db_, a);
  ASSERT_TRUE(first.held);
  auto second = std::async(std::launch::async, [&] {
    return rt::block_on(other->atomic_write(a, std::vector<WriteOp>{write_op::KvPut{"second", "2"}}));
  });
  // The second writer commits while the first is still held...
  const bool committed = first.until("SELECT count(*) FROM quorvel_kv WHERE key = convert_to('second', 'UTF8')");
  // ...but hands out its position only once the first, whose position is
  // smaller, has ended: a read as of it must see the first write. A notice
  // is only a hint: a role that may merely connect sends the store's
  // writers' ends, every writer's token, all the while, and the second
  // still waits.
  const std::string tokens(
      admin_query(db_, "SELECT array_agg(token)::text FROM quorvel_writers").text(0, 0).value_or("{}"));
  auto outsider = std::move(pgtest::client_session(server().url("norights", db_)).value());
  Params note;
  note.text(wake_channel("public")).text(tokens);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  bool waited = true;
  while (waited && std::chrono::steady_clock::now() < until) {
    EXPECT_TRUE(outsider->run("SELECT pg_notify($1, t::text) FROM unnest($2::bigint[]) t", note));
    waited = second.wait_for(std::chrono::milliseconds(10)) == std::future_status::timeout;
  }
  std::optional<StorageResult<Lsn>> early;
  if (!waited) {
    early = second.get();
    if (*early) {
      EXPECT_TRUE(read(a, "first", at(**early))) << "a read as of the handed-out position missed a write";
    }
  }
  first.release();
  auto lsn_first = first.result.get(), lsn_second = early ? *early : second.get();
  ASSERT_TRUE(committed) << "the second writer queued behind the first";
  EXPECT_TRUE(waited);
  ASSERT_TRUE(lsn_first) << lsn_first.error().message();
  ASSERT_TRUE(lsn_second) << lsn_second.error().message();
  EXPECT_LT(std::pair(lsn_first->wall_ms, lsn_first->counter), std::pair(lsn_second->wall_ms, lsn_second->counter));
  for (const auto& [key, value] : {std::pair{"first", "1"}, std::pair{"held", "first"}, std::pair{"second", "2"}}) {
    auto row = read(a, key, at(*lsn_second));
    ASSERT_TRUE(row) << key;
    EXPECT_EQ(row->value.view(), value);
  }
  EXPECT_FALSE(read(a, "second", at(*lsn_first)));
}

// One store serves two tenants. A's batch is held mid-way and small writes
// of A pile up behind it, each waiting for it after its commit; B's live
// reads and writes meanwhile take about what they take alone, and none of
// A's writes fails for want of a connection: a wait holds none, and no
// tenant holds more than its share of the pool.
TEST_F(StoreTest, ATenantsWaitingWritersLeaveTheOtherTenantsCallsAlone) {
  const Scope a = scope("a"), b = scope("b");
  write(b, {write_op::KvPut{"b", "0"}});
  using Ms = std::chrono::duration<double, std::milli>;
  // B's p90 over 20 reads and 20 writes, and their total.
  auto p90 = [&] {
    std::vector<double> took;
    for (int i = 0; i < 20; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      EXPECT_TRUE(read(b, "b"));
      const auto t1 = std::chrono::steady_clock::now();
      write(b, {write_op::KvPut{"b" + std::to_string(i), "1"}});
      const auto t2 = std::chrono::steady_clock::now();
      took.push_back(Ms(t1 - t0).count());
      took.push_back(Ms(t2 - t1).count());
    }
    std::sort(took.begin(), took.end());
    return std::pair(took[took.size() * 9 / 10], std::accumulate(took.begin(), took.end(), 0.0));
  };
  p90();  // the pool's connections opened
  const auto [quiet, quiet_total] = p90();
  for (const int behind : {7, 40}) {
    SCOPED_TRACE(behind);
    HeldWriter held(store_, db_, a);
    ASSERT_TRUE(held.held);
    std::vector<std::future<StorageResult<Lsn>>> writes;
    for (int i = 0; i < behind; ++i)
      writes.push_back(std::async(std::launch::async, [&, i] {
        return rt::block_on(store_->atomic_write(
            a, std::vector<WriteOp>{write_op::KvPut{"a" + std::to_string(behind) + "-" + std::to_string(i), "1"}}));
      }));
    // Every write of A has committed and waits for the held batch.
    ASSERT_TRUE(held.until("SELECT (count(*) = " + std::to_string(behind) +
                           ")::int FROM quorvel_kv WHERE scope = 'a' AND starts_with(convert_from(key, 'UTF8'), 'a" +
                           std::to_string(behind) + "-')"));
    const auto [beside, total] = p90();
    EXPECT_LE(beside, 2 * quiet + 50) << "alone " << quiet << " ms";
    EXPECT_LE(total, 2 * quiet_total + 1000) << "alone " << quiet_total << " ms";
    held.release();
    ASSERT_TRUE(held.result.get());
    for (auto& w : writes) {
      auto r = w.get();
      EXPECT_TRUE(r) << r.error().message();
    }
  }
}

// The session that hears writers end is opened by the first wait, outside
// the pool, and opened again when it is lost; a wait whose notice was lost
// with it still ends once its writer has.
TEST_F(StoreTest, TheListeningSessionComesBackWhenItIsLost) {
  const Scope a = scope("a");
  HeldWriter first(store_, db_, a);
  ASSERT_TRUE(first.held);
  auto second = std::async(std::launch::async, [&] {
    return rt::block_on(store_->atomic_write(a, std::vector<WriteOp>{write_op::KvPut{"second", "2"}}));
  });
  auto admin = std::move(pgtest::client_session(server().url("admin", db_)).value());
  // The listening session's pid, once there is one other than `gone`.
  auto listener = [&](const std::string& gone) {
    Params p;
    p.text(gone);
    for (int i = 0; i < 500; ++i) {
      auto r = admin->query("SELECT pid::text FROM pg_stat_activity WHERE datname = current_database() AND "
                            "application_name = 'quorvel wake listener' AND query LIKE 'LISTEN%' AND pid::text <> $1",
                            p);
      if (r && r->size() == 1) return std::string(r->text(0, 0).value_or(""));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::string();
  };
  const std::string pid = listener("");
  ASSERT_FALSE(pid.empty()) << "no session listens while a writer waits";
  Params p;
  p.text(pid);
  ASSERT_TRUE(admin->run("SELECT pg_terminate_backend($1::int)", p));
  EXPECT_FALSE(listener(pid).empty()) << "the lost listening session was not opened again";
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  first.release();
  ASSERT_TRUE(first.result.get());
  auto p2 = second.get();
  ASSERT_TRUE(p2) << p2.error().message();
  EXPECT_EQ(read(a, "held", at(*p2))->value.view(), "first");
}

// Other tenants' calls hold every connection of the pool (searches held by
// a table lock of another session) for longer than a read's wait for
// earlier writers may last. A read as of a position of a quiet tenant,
// whose writers have all ended, waits for a connection as any read does,
// and then answers: the wait for a connection is not a wait for a writer.
TEST_F(StoreTest, AnAsOfReadOfAQuietTenantWaitsForAConnectionNotForAWriter) {
  std::shared_ptr<PostgresStorage> store;
  {
    testing_env::EnvGuard env;
    env.set("QUORVEL_PG_OP_TIMEOUT", "3");  // waits for writers 1.5 s
    store = get(PostgresStorage::connect_no_migrate(server().url("app", db_)));
  }
  const Scope quiet = scope("quiet"), b = scope("b"), c = scope("c");
  const Lsn p = get(store->atomic_write(quiet, std::vector<WriteOp>{write_op::KvPut{"k", "v"}}));
  for (const auto& [s, id] : {std::pair{b, "cb"}, std::pair{c, "cc"}})
    get(store->atomic_write(s, std::vector<WriteOp>{write_op::VectorUpsert{"chunks", id, unit(1), json::Value{{"text", "x"}}}}));
  auto locker = std::move(pgtest::client_session(server().url("admin", db_)).value());
  ASSERT_TRUE(locker->run("BEGIN") && locker->run("SET LOCAL idle_in_transaction_session_timeout = 0") &&
              locker->run("LOCK TABLE chunks IN ACCESS EXCLUSIVE MODE"));
  // A tenant's calls hold at most half the pool: four searches of each fill it.
  std::vector<std::future<void>> busy;
  for (int i = 0; i < 4; ++i)
    for (const auto& s : {b, c})
      busy.push_back(std::async(std::launch::async, [&store, s] {
        (void)rt::block_on(store->vector_search(s, "chunks", unit(1), 3, nullptr, std::nullopt, true));
      }));
  auto watcher = std::move(pgtest::client_session(server().url("admin", db_)).value());
  auto holding = [&] {
    for (int i = 0; i < 1000; ++i) {
      auto r = watcher->query("SELECT count(DISTINCT l.pid) FROM pg_locks l JOIN pg_stat_activity a ON a.pid = "
                              "l.pid WHERE a.datname = current_database() AND NOT l.granted");
      if (r && r->int64(0, 0) == 8) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  ASSERT_TRUE(holding());
  const auto began = std::chrono::steady_clock::now();
  auto read = std::async(std::launch::async, [&] { return rt::block_on(store->read_as_of(quiet, "k", at(p))); });
  // Longer than the wait for writers may last.
  EXPECT_EQ(read.wait_for(std::chrono::milliseconds(2000)), std::future_status::timeout);
  ASSERT_TRUE(locker->run("COMMIT"));
  auto row = read.get();
  ASSERT_TRUE(row) << row.error().message();
  ASSERT_TRUE(*row);
  EXPECT_EQ((*row)->value.view(), "v");
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(2000));
  for (auto& w : busy) w.get();
}

// A write whose session ends once its COMMIT is sent may have committed: it
// fails saying that its outcome is unknown. One that failed for certain (its
// session ended before its COMMIT, or the server refused the COMMIT) says
// what failed, and nothing of it was written. A deferred trigger of the
// administrator's holds or refuses the COMMIT of a batch writing a given key.
TEST_F(StoreTest, AWriteCutOffAtItsCommitSaysItsOutcomeIsUnknown) {
  admin_exec(db_, "CREATE FUNCTION public.at_commit() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN "
                  "IF NEW.key = convert_to('slow', 'UTF8') THEN PERFORM pg_sleep(10); END IF; "
                  "IF NEW.key = convert_to('refused', 'UTF8') THEN RAISE EXCEPTION 'refused at commit'; END IF; "
                  "RETURN NULL; END$$;\n"
                  "CREATE CONSTRAINT TRIGGER at_commit AFTER INSERT OR UPDATE ON quorvel_kv DEFERRABLE INITIALLY "
                  "DEFERRED FOR EACH ROW EXECUTE FUNCTION public.at_commit()");
  const Scope a = scope("a");
  write(a, {write_op::KvPut{"held", "0"}});
  auto locker = std::move(pgtest::client_session(server().url("admin", db_)).value());
  ASSERT_TRUE(locker->run("BEGIN") && locker->run("SET LOCAL idle_in_transaction_session_timeout = 0") &&
              locker->run("SELECT 1 FROM quorvel_kv WHERE key = convert_to('held', 'UTF8') FOR UPDATE"));
  struct Case {
    const char* name;
    const char* key;
    const char* end;  // the statement whose session is ended (none: nothing is ended)
    bool unknown;
  };
  const Case cases[] = {
      {"ended at its commit", "slow", "COMMIT", true},
      {"ended before its commit", "held", "%quorvel_kv%", false},
      {"refused at its commit", "refused", nullptr, false},
  };
  auto admin = std::move(pgtest::client_session(server().url("admin", db_)).value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = std::async(std::launch::async, [&] {
      return rt::block_on(store_->atomic_write(
          a, std::vector<WriteOp>{write_op::KvPut{std::string(c.key) + "-before", "1"},
                                  write_op::KvPut{c.key, "1"}}));
    });
    if (c.end) {
      Params p;
      p.text(c.end);
      bool ended = false;
      for (int i = 0; i < 1000 && !ended; ++i) {
        auto r = admin->query("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = "
                              "current_database() AND usename = 'quorvel_app' AND state = 'active' AND query LIKE $1",
                              p);
        ended = r && r->int64(0, 0) == 1;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_TRUE(ended);
    }
    auto r = w.get();
    ASSERT_FALSE(r);
    const std::string text = r.error().detail();
    EXPECT_EQ(text.starts_with(kOutcomeUnknown), c.unknown) << text;
    if (!c.unknown) {
      EXPECT_EQ(text.find("outcome"), std::string::npos) << text;
      EXPECT_FALSE(read(a, std::string(c.key) + "-before")) << "a failed batch left a row";
    }
  }
}

// A store whose operations may wait 1 s (or `seconds`): it waits half of
// that for earlier writers, as a writer and as a reader.
std::shared_ptr<PostgresStorage> quick_store(const std::string& db, const char* seconds = "1") {
  testing_env::EnvGuard env;
  env.set("QUORVEL_PG_OP_TIMEOUT", seconds);
  return get(PostgresStorage::connect_no_migrate(server().url("app", db)));
}

// A read as of a position handed out while an earlier writer still ran:
// the earlier write, or a clear error while it may still come; never the
// value it replaces.
void expect_final(const StorageResult<std::optional<Row>>& early, std::string_view final_value) {
  if (!early) {
    EXPECT_TRUE(early.error().detail().starts_with(kPositionNotFinal)) << early.error().detail();
    return;
  }
  ASSERT_TRUE(*early) << "the key was missing as of the position";
  EXPECT_EQ((*early)->value.view(), final_value) << "a read as of a position handed out changed later";
}

TEST_F(StoreTest, AWriterThatStaysOpenHoldsBackOthersPositionsOnlySoLong) {
  // A writer whose operations may wait 2 s waits at most 1 s for an earlier
  // one; its batch has committed, so it is returned, with a warning, and
  // reads as of it wait for the earlier one instead.
  ::setenv("QUORVEL_PG_OP_TIMEOUT", "2", 1);
  auto other = get(PostgresStorage::connect_no_migrate(server().url("app", db_)));
  ::unsetenv("QUORVEL_PG_OP_TIMEOUT");
  auto reader = quick_store(db_);
  const Scope a = scope("a"), b = scope("b");
  const json::Value doc{{"text", "apples and pears"}};
  const Lsn before = write(a, {write_op::KvPut{"zero", "0"}, write_op::VectorUpsert{"chunks", "c0", unit(0), doc}});
  HeldWriter first(store_, db_, a);
  ASSERT_TRUE(first.held);
  diag::ScopedCapture capture(diag::Level::Warn);
  const auto began = std::chrono::steady_clock::now();
  auto second = rt::block_on(other->atomic_write(a, std::vector<WriteOp>{write_op::KvPut{"second", "2"}}));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(4));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(capture->count("write position handed out before an earlier writer ended; reads as of it wait for that "
                           "writer"),
            1u);
  const Lsn other_tenant = write(b, {write_op::KvPut{"b", "1"}});

  // While the earlier writer is held, every kind of read as of the position
  // fails, saying why; an earlier position, another tenant and live reads
  // do not wait (a wait would end in that failure too).
  auto not_final = [](const auto& r) {
    ASSERT_FALSE(r) << "a read as of the position answered while an earlier writer still ran";
    EXPECT_TRUE(r.error().detail().starts_with(kPositionNotFinal)) << r.error().detail();
  };
  not_final(rt::block_on(reader->read_as_of(a, "held", at(*second))));
  {
    // It names what it waited for: the write at the position, and the
    // session of the earlier writer still running.
    auto r = rt::block_on(reader->read_as_of(a, "held", at(*second)));
    ASSERT_FALSE(r);
    const std::string pid(
        admin_query(db_, "SELECT pid::text FROM quorvel_writers WHERE scope = 'a'").text(0, 0).value_or("none"));
    EXPECT_NE(r.error().detail().find("for the write at position " + std::to_string(second->wall_ms) + ":" +
                                      std::to_string(second->counter) + ", which waits for earlier writers of its "
                                      "scope still running in server sessions {" + pid + "})"),
              std::string::npos)
        << r.error().detail();
  }
  not_final(rt::block_on(reader->scan_range(a, "", at(*second))));
  not_final(rt::block_on(reader->vector_search(a, "chunks", unit(0), 5, nullptr, at(*second), true)));
  not_final(rt::block_on(reader->keyword_search(a, "chunks", "apples", 5, nullptr, at(*second))));
  EXPECT_EQ(get(reader->read_as_of(a, "zero", at(before)))->value.view(), "0");
  EXPECT_EQ(get(reader->vector_search(a, "chunks", unit(0), 5, nullptr, at(before), true)).size(), 1u);
  EXPECT_EQ(get(reader->read_as_of(b, "b", at(other_tenant)))->value.view(), "1");
  EXPECT_EQ(get(reader->read_as_of(a, "held", Hlc::latest()))->value.view(), "before");

  first.release();
  ASSERT_TRUE(first.result.get());
  EXPECT_EQ(read(a, "second", at(*second))->value.view(), "2");
  EXPECT_EQ(read(a, "held", at(*second))->value.view(), "first");
  EXPECT_EQ(collect(get(reader->scan_range(a, "", at(*second)))).size(), 4u);
  EXPECT_EQ(get(reader->keyword_search(a, "chunks", "apples", 5, nullptr, at(*second))).size(), 1u);
  // The reads that found the record settled removed it.
  EXPECT_EQ(admin_query(db_, "SELECT count(*) FROM quorvel_position_waits").int64(0, 0), 0);
}

// A position handed out before an earlier writer of its scope ended is the
// newest of all (no tenant wrote since): reads as of moments past it, the
// next millisecond and an hour on, wait for that writer as a read at the
// position does, and fail at their bound while it runs; a read waiting when
// it ends answers, and every read then gives the one answer.
TEST_F(StoreTest, AReadPastTheNewestPositionWaitsForTheEarlierWritersOfItsScope) {
  auto other = quick_store(db_, "2"), patient = quick_store(db_, "8"), reader = quick_store(db_);
  const Scope a = scope("a");
  HeldWriter first(store_, db_, a);
  ASSERT_TRUE(first.held);
  auto second = rt::block_on(other->atomic_write(a, std::vector<WriteOp>{write_op::KvPut{"second", "2"}}));
  ASSERT_TRUE(second) << second.error().message();
  const Hlc past[] = {Hlc{second->wall_ms + 1, 0, 0}, Hlc{second->wall_ms + 3'600'000, 0, 0}};
  for (const Hlc& p : past) {
    SCOPED_TRACE(p.wall_ms - second->wall_ms);
    auto row = rt::block_on(reader->read_as_of(a, "held", p));
    ASSERT_FALSE(row) << "a read past the position answered while an earlier writer still ran";
    EXPECT_TRUE(row.error().detail().starts_with(kPositionNotFinal)) << row.error().detail();
    auto scan = rt::block_on(reader->scan_range(a, "", p));
    ASSERT_FALSE(scan);
    EXPECT_TRUE(scan.error().detail().starts_with(kPositionNotFinal)) << scan.error().detail();
  }
  auto waiting = std::async(std::launch::async, [&] { return rt::block_on(patient->read_as_of(a, "held", past[0])); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  first.release();
  ASSERT_TRUE(first.result.get());
  auto waited = waiting.get();
  ASSERT_TRUE(waited) << waited.error().message();
  ASSERT_TRUE(*waited);
  EXPECT_EQ((*waited)->value.view(), "first");
  const auto at_position = collect(get(reader->scan_range(a, "", at(*second))));
  ASSERT_EQ(at_position.size(), 3u);
  for (const Hlc& p : past) {
    EXPECT_EQ(read(a, "held", p)->value.view(), "first");
    EXPECT_EQ(collect(get(reader->scan_range(a, "", p))).size(), at_position.size());
  }
}

// The writer's session is ended while it waits for an earlier writer: its
// batch has committed, it waits on another session within its bound, and
// its position holds as if it had waited.
TEST_F(StoreTest, AWriterEndedWhileItWaitsHandsOutAFinalPosition) {
  ::setenv("QUORVEL_PG_OP_TIMEOUT", "4", 1);
  auto other = get(PostgresStorage::connect_no_migrate(server().url("app", db_)));
  ::unsetenv("QUORVEL_PG_OP_TIMEOUT");
  auto reader = quick_store(db_);
  const Scope a = scope("a");
  HeldWriter first(store_, db_, a);
  ASSERT_TRUE(first.held);
  auto second = std::async(std::launch::async, [&] {
    return rt::block_on(other->atomic_write(a, std::vector<WriteOp>{write_op::KvPut{"second", "2"}}));
  });
  ASSERT_TRUE(first.until("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = "
                          "current_database() AND query LIKE '%quorvel\\_await\\_earlier%' AND pid <> "
                          "pg_backend_pid()"));
  ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto p2 = second.get();
  if (p2) {
    auto early = rt::block_on(reader->read_as_of(a, "held", at(*p2)));
    expect_final(early, "first");
  }
  first.release();
  auto p1 = first.result.get();
  ASSERT_TRUE(p1) << p1.error().message();
  if (!p2) return;  // a failure is no promise
  EXPECT_LT(std::pair(p1->wall_ms, p1->counter), std::pair(p2->wall_ms, p2->counter));
  EXPECT_EQ(read(a, "held", at(*p2))->value.view(), "first");
  EXPECT_EQ(read(a, "second", at(*p2))->value.view(), "2");
  EXPECT_EQ(admin_query(db_, "SELECT count(*) FROM quorvel_position_waits").int64(0, 0), 0);
}

// An earlier batch of the scope that runs longer than a later writer waits:
// a long batch of puts, and an ordinary graph batch. The later writer
// returns its position while the earlier still runs; a read as of it then
// and after the earlier batch ends gives one answer. The earlier batch
// doubles until it outlasts the read.
TEST_F(StoreTest, APositionHandedOutBeforeALongerEarlierBatchEndsIsFinal) {
  auto quick = quick_store(db_);
  auto watcher = std::move(Conn::open(server().url("admin", db_)).value());
  const Scope t = scope("t");
  // Batches of the scope that have locked their keys and not ended.
  auto running = [&] {
    auto r = watcher->query("SELECT (SELECT count(*) FROM public.quorvel_writers WHERE scope = 't') - (SELECT count(*) "
                            "FROM (SELECT 1 FROM public.quorvel_writers WHERE scope = 't' FOR SHARE SKIP LOCKED) s)");
    return r ? r->int64(0, 0).value_or(0) : 0;
  };
  struct Case {
    const char* name;
    int size;  // the first attempt's
    std::function<std::vector<WriteOp>(int)> batch;
    bool graph;
  };
  const Case cases[] = {
      {"puts", 8000,
       [](int n) {
         std::vector<WriteOp> ops{write_op::KvPut{"x", "new"}};
         for (int i = 0; i < n; ++i) ops.push_back(write_op::KvPut{"filler" + std::to_string(i), "f"});
         return ops;
       },
       false},
      {"graph", 300,
       [](int n) {
         std::vector<WriteOp> ops{write_op::KvPut{"x", "new"}};
         for (int i = 0; i < n; ++i)
           ops.push_back(write_op::GraphNodeUpsert{"quorvel_graph", "n" + std::to_string(i), "Item",
                                                   json::Value{{"i", i}}});
         for (int i = 1; i < n; ++i)
           ops.push_back(write_op::GraphEdgeUpsert{"quorvel_graph", "n" + std::to_string(i - 1),
                                                   "n" + std::to_string(i), "NEXT", json::Value::object()});
         return ops;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.graph) PGTEST_REQUIRE_AGE();
    bool outlasted = false;
    for (int n = c.size, attempt = 0; !outlasted && attempt < 5; n *= 2, ++attempt) {
      write(t, {write_op::KvPut{"x", "old"}});
      auto ops = c.batch(n);
      auto first = std::async(std::launch::async, [&] { return rt::block_on(store_->atomic_write(t, ops)); });
      while (running() == 0 && first.wait_for(std::chrono::milliseconds(5)) == std::future_status::timeout) {
      }
      auto second = rt::block_on(quick->atomic_write(t, std::vector<WriteOp>{write_op::KvPut{"y", "2"}}));
      std::optional<StorageResult<std::optional<Row>>> early;
      if (second) early = rt::block_on(quick->read_as_of(t, "x", at(*second)));
      outlasted = first.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
      auto p1 = first.get();
      ASSERT_TRUE(p1) << p1.error().message();
      ASSERT_TRUE(second) << second.error().message();
      if (!outlasted) continue;
      ASSERT_LT(std::pair(p1->wall_ms, p1->counter), std::pair(second->wall_ms, second->counter));
      expect_final(*early, "new");
      EXPECT_EQ(read(t, "x", at(*second))->value.view(), "new");
      EXPECT_EQ(read(t, "y", at(*second))->value.view(), "2");
    }
    EXPECT_TRUE(outlasted) << "the earlier batch never outlasted the later writer";
  }
}

// A deployment may ask for REPEATABLE READ or SERIALIZABLE by default, in
// the URL's options or on the database (a role's setting acts alike). The
// engine's transactions stay READ COMMITTED: a batch that waited for a key
// still lists the writer of its scope that took a smaller position
// meanwhile, so its position is final; and graph batches merging one node
// and one edge at once leave one of each and never fail to serialise.
TEST_F(StoreTest, BatchesKeepTheirOrderWhateverIsolationTheDeploymentSets) {
  const Scope a = scope("a"), g = scope("g");
  struct Case {
    const char* name;
    const char* url_options;  // appended to the URL
    const char* database;     // the database's default, or none
  };
  const Case cases[] = {
      {"database repeatable read", "", "repeatable read"},
      {"url serializable", "?options=-c%20default_transaction_isolation%3Dserializable", nullptr},
      {"database serializable", "", "serializable"},
  };
  auto watcher = std::move(pgtest::client_session(server().url("admin", db_)).value());
  // Sessions of this database waiting for another's transaction.
  auto waiting = [&](int n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      auto r = watcher->query("SELECT count(*) FROM pg_locks l JOIN pg_stat_activity s ON s.pid = l.pid WHERE "
                              "s.datname = current_database() AND l.locktype = 'transactionid' AND NOT l.granted");
      if (r && r->int64(0, 0) == n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  auto locker = [&](const char* key) {
    auto c = std::move(pgtest::client_session(server().url("admin", db_)).value());
    EXPECT_TRUE(c->run("BEGIN") && c->run("SET LOCAL idle_in_transaction_session_timeout = 0") &&
                c->run(std::string("SELECT 1 FROM quorvel_kv WHERE key = convert_to('") + key +
                       "', 'UTF8') FOR UPDATE"));
    return c;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    admin_exec(db_, std::string("ALTER DATABASE \"") + db_ + "\" " +
                        (c.database ? std::string("SET default_transaction_isolation = '") + c.database + "'"
                                    : std::string("RESET default_transaction_isolation")));
    const std::string url = server().url("app", db_) + c.url_options;
    std::shared_ptr<PostgresStorage> store, reader;
    {
      testing_env::EnvGuard env;
      env.set("QUORVEL_PG_OP_TIMEOUT", "2");
      store = get(PostgresStorage::connect_no_migrate(url));
      env.set("QUORVEL_PG_OP_TIMEOUT", "1");
      reader = get(PostgresStorage::connect_no_migrate(url));
    }
    if (age_installed()) {
      // Every batch merges the same two nodes and the edge between them.
      constexpr int kThreads = 8, kEach = 50;
      const std::string tag = std::to_string(&c - cases);
      std::atomic<int> failed{0};
      std::string first_failure;
      std::mutex mu;
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
          for (int i = 0; i < kEach; ++i) {
            auto r = rt::block_on(store->atomic_write(
                g, std::vector<WriteOp>{
                       write_op::GraphNodeUpsert{"quorvel_graph", "n1" + tag, "Thing", json::Value{{"t", t}}},
                       write_op::GraphNodeUpsert{"quorvel_graph", "n2" + tag, "Thing", json::Value{{"i", i}}},
                       write_op::GraphEdgeUpsert{"quorvel_graph", "n1" + tag, "n2" + tag, "REL", json::Value{{"t", t}}}}));
            if (!r && failed++ == 0) {
              std::lock_guard lock(mu);
              first_failure = r.error().message();
            }
          }
        });
      for (auto& t : threads) t.join();
      EXPECT_EQ(failed.load(), 0) << first_failure;
      EXPECT_EQ(*admin_query(db_, "SELECT count(*) FROM quorvel_graph.\"Thing\"").int64(0, 0), 2 * (&c - cases + 1));
      EXPECT_EQ(*admin_query(db_, "SELECT count(*) FROM quorvel_graph.\"REL\"").int64(0, 0), &c - cases + 1);
    }
    write(a, {write_op::KvPut{"x", "old"}, write_op::KvPut{"held", "0"}, write_op::KvPut{"held2", "0"}});
    // A holds key k, stopped mid-batch; B waits for k, its transaction
    // begun; W takes its position meanwhile and is stopped too.
    auto l1 = locker("held");
    auto batch = [&](std::vector<WriteOp> ops) {
      return std::async(std::launch::async, [&store, &a, ops] { return rt::block_on(store->atomic_write(a, ops)); });
    };
    auto first = batch({write_op::KvPut{"k", "A"}, write_op::KvPut{"held", "A"}});
    ASSERT_TRUE(waiting(1));
    auto second = batch({write_op::KvPut{"k", "B"}});
    ASSERT_TRUE(waiting(2));
    auto l2 = locker("held2");
    auto between = batch({write_op::KvPut{"x", "w"}, write_op::KvPut{"held2", "W"}});
    ASSERT_TRUE(waiting(3));
    ASSERT_TRUE(l1->run("COMMIT"));
    ASSERT_TRUE(first.get());
    ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto p2 = second.get();
    ASSERT_TRUE(p2) << p2.error().message();
    expect_final(rt::block_on(reader->read_as_of(a, "x", at(*p2))), "w");
    ASSERT_TRUE(l2->run("COMMIT"));
    auto pw = between.get();
    ASSERT_TRUE(pw) << pw.error().message();
    EXPECT_LT(std::pair(pw->wall_ms, pw->counter), std::pair(p2->wall_ms, p2->counter));
    EXPECT_EQ(read(a, "x", at(*p2))->value.view(), "w");
  }
  PGTEST_REQUIRE_AGE();
}

// A read as of a position whose wait loses its session goes on waiting on
// another, within the one bound it started with.
TEST_F(StoreTest, AnAsOfReadWaitsAtMostItsBoundWhateverEndsItsSessions) {
  ::setenv("QUORVEL_PG_OP_TIMEOUT", "2", 1);
  auto other = get(PostgresStorage::connect_no_migrate(server().url("app", db_)));
  ::setenv("QUORVEL_PG_OP_TIMEOUT", "4", 1);
  auto reader = get(PostgresStorage::connect_no_migrate(server().url("app", db_)));
  ::unsetenv("QUORVEL_PG_OP_TIMEOUT");
  const auto bound = std::chrono::seconds(2);
  const Scope a = scope("a");
  HeldWriter first(store_, db_, a);
  ASSERT_TRUE(first.held);
  auto second = rt::block_on(other->atomic_write(a, std::vector<WriteOp>{write_op::KvPut{"second", "2"}}));
  ASSERT_TRUE(second) << second.error().message();
  const auto began = std::chrono::steady_clock::now();
  std::atomic<bool> ended{false};
  // Halfway through the wait, the session waiting is ended.
  std::thread killer([&] {
    auto admin = std::move(pgtest::client_session(server().url("admin", db_)).value());
    std::this_thread::sleep_until(began + bound / 2);
    while (!ended && std::chrono::steady_clock::now() < began + bound) {
      auto r = admin->query("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = "
                            "current_database() AND query LIKE '%quorvel\\_await\\_position%' AND pid <> "
                            "pg_backend_pid()");
      if (r && r->int64(0, 0) > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto early = rt::block_on(reader->read_as_of(a, "held", at(*second)));
  const auto took = std::chrono::steady_clock::now() - began;
  ended = true;
  killer.join();
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().detail().starts_with(kPositionNotFinal)) << early.error().detail();
  EXPECT_LT(took, bound + std::chrono::milliseconds(500));
  first.release();
  ASSERT_TRUE(first.result.get());
  EXPECT_EQ(read(a, "held", at(*second))->value.view(), "first");
}

// A transaction left idle (a stopped process) holds its snapshot, its locks
// and the positions of the writers after it: the server ends it once idle a
// quarter of the operation time-out, from its first statement on.
TEST_F(StoreTest, TheServerEndsATransactionLeftIdleFromItsFirstStatement) {
  const Scope a = scope("a");
  write(a, {write_op::KvPut{"k", "v"}});
  const auto bound = std::chrono::milliseconds(1500);
  auto pool = std::make_shared<Pool>(server().url("app", db_), PoolOptions{.op_timeout = bound * 4});
  auto watcher = std::move(pgtest::client_session(server().url("admin", db_)).value());
  // How long the session of `pid` lived on, idle, before the server ended it.
  auto ended_after = [&](const std::string& pid) {
    const auto paused = std::chrono::steady_clock::now();
    Params p;
    p.text(pid);
    for (;;) {
      const auto idle = std::chrono::steady_clock::now() - paused;
      auto r = watcher->query("SELECT count(*) FROM pg_stat_activity WHERE pid = $1::int", p);
      if (!r || r->int64(0, 0) == 0 || idle > bound * 4)
        return std::chrono::duration_cast<std::chrono::milliseconds>(idle);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  struct Case {
    const char* name;
    std::vector<std::string> statements;  // then the pause
    bool scoped;
  };
  const Case cases[] = {
      {"paused after BEGIN", {"BEGIN"}, false},
      {"a read paused after the scope setting", {}, true},
      {"a read paused after its first read", {"SELECT count(*) FROM public.quorvel_kv"}, true},
      {"a write paused after its first write", {"DELETE FROM public.quorvel_kv WHERE key = convert_to('k', 'UTF8')"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::chrono::milliseconds lived{0};
    auto body = [&](Conn& conn) -> StorageResult<void> {
      auto pid = conn.query("SELECT pg_backend_pid()");
      if (!pid) return std::unexpected(backend(pid.error()));
      const std::string id(*pid->text(0, 0));
      auto pause = [&](Conn& conn) -> StorageResult<void> {
        for (const auto& sql : c.statements)
          if (auto r = conn.run(sql); !r) return std::unexpected(backend(r.error()));
        lived = ended_after(id);
        if (auto r = conn.run("SELECT 1"); !r) return std::unexpected(backend(r.error()));
        return {};
      };
      return c.scoped ? in_scope(conn, a, pause) : pause(conn);
    };
    auto r = rt::block_on(pool->with_conn(body));
    EXPECT_FALSE(r) << "the transaction outlived its idle bound";
    EXPECT_GE(lived, bound - std::chrono::milliseconds(100));
    EXPECT_LE(lived, bound + std::chrono::milliseconds(1000));
  }
  EXPECT_EQ(read(a, "k")->value.view(), "v");
}

// A batch that takes its position and then waits (here on a row another
// session holds) must not win over a batch that writes the same key at a
// larger position while it waits: the larger position is the live version,
// for a put, a delete and a vector upsert alike.
TEST_F(StoreTest, TheLargerPositionWinsWhateverOrderBatchesCommitIn) {
  auto other = get(PostgresStorage::connect_no_migrate(server().url("app", db_)));
  const Scope a = scope("a");
  // The live vector's payload; a closed one is marked.
  auto payload = [&](const std::string& id) -> std::string {
    auto r = admin_query(db_, "SELECT payload->>'v', sys_to IS NULL FROM chunks WHERE id = convert_to('" + id +
                                  "', 'UTF8')");
    if (!r.size()) return "";
    return std::string(r.text(0, 0).value_or("")) + (r.text(0, 1) == "t" ? "" : " (closed)");
  };
  struct Case {
    const char* name;
    std::vector<WriteOp> held;   // the waiting batch, after its put of "held"
    std::vector<WriteOp> later;  // the other batch
  };
  // Long batches lock each key as short ones do.
  auto many = [](std::vector<WriteOp> ops, const std::string& tag) {
    for (int i = 0; i < 100; ++i) ops.push_back(write_op::KvPut{tag + std::to_string(i), "filler"});
    return ops;
  };
  const Case cases[] = {
      {"put", {write_op::KvPut{"x", "from-A"}}, {write_op::KvPut{"x", "from-B"}}},
      {"put", many({write_op::KvPut{"x", "from-A"}}, "a"), {write_op::KvPut{"x", "from-B"}}},
      {"put", {write_op::KvPut{"x", "from-A"}}, many({write_op::KvPut{"x", "from-B"}}, "b")},
      {"delete", {write_op::KvPut{"x", "from-A"}}, {write_op::KvDelete{"x"}}},
      {"vector", {write_op::VectorUpsert{"chunks", "v1", unit(1), json::Value{{"v", "from-A"}}}},
       {write_op::VectorUpsert{"chunks", "v1", unit(2), json::Value{{"v", "from-B"}}}}},
      // A delete at the smaller position must not close or remove the
      // vector written at the larger one.
      {"vector", {write_op::VectorDelete{"chunks", "v1", false}},
       {write_op::VectorUpsert{"chunks", "v1", unit(2), json::Value{{"v", "from-B"}}}}},
      {"vector", {write_op::VectorDelete{"chunks", "v1", true}},
       {write_op::VectorUpsert{"chunks", "v1", unit(2), json::Value{{"v", "from-B"}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(a, {write_op::KvPut{"x", "before"}, write_op::VectorUpsert{"chunks", "v1", unit(0), json::Value{{"v", "before"}}}});
    std::vector<WriteOp> batch{write_op::KvPut{"held", "A"}};
    batch.insert(batch.end(), c.held.begin(), c.held.end());
    HeldWriter first(store_, db_, a, batch);
    ASSERT_TRUE(first.held);
    auto second = std::async(std::launch::async, [&] { return rt::block_on(other->atomic_write(a, c.later)); });
    // The later batch waits for the held one (before this fix it committed,
    // and the held one then overwrote it).
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
    first.release();
    auto lsn_a = first.result.get(), lsn_b = second.get();
    ASSERT_TRUE(lsn_a) << lsn_a.error().message();
    ASSERT_TRUE(lsn_b) << lsn_b.error().message();
    ASSERT_LT(std::pair(lsn_a->wall_ms, lsn_a->counter), std::pair(lsn_b->wall_ms, lsn_b->counter));
    if (std::string(c.name) == "vector") {
      EXPECT_EQ(payload("v1"), "from-B");
    } else {
      auto now = read(a, "x"), then = read(a, "x", at(*lsn_b));
      if (std::string(c.name) == "put") {
        ASSERT_TRUE(now && then);
        EXPECT_EQ(now->value.view(), "from-B");
        EXPECT_EQ(then->value.view(), "from-B");
      } else {
        EXPECT_FALSE(now) << "a delete at the larger position was undone";
        EXPECT_FALSE(then);
      }
    }
  }
}

// Many writers (each its own backend object, as processes are) on a handful
// of shared keys: every key's live version is the one with the highest
// position handed out for it, and a read as of a writer's own position never
// shows another writer's version of that key.
TEST_F(StoreTest, ManyWritersOfSharedKeysKeepPositionOrder) {
  constexpr int kWriters = 8, kBatches = 40, kKeys = 4;
  const Scope a = scope("a");
  std::vector<std::shared_ptr<PostgresStorage>> stores{store_};
  for (int i = 1; i < kWriters; ++i) stores.push_back(get(PostgresStorage::connect_no_migrate(server().url("app", db_))));
  struct Done {
    Lsn lsn;
    std::string key;
    std::optional<std::string> value;  // none: deleted
  };
  std::vector<std::vector<Done>> done(kWriters);
  std::atomic<int> foreign{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937 rng(w);
      for (int b = 0; b < kBatches; ++b) {
        // One to three distinct keys, in any order; some deleted; and the
        // vector of the first key.
        std::vector<int> keys(kKeys);
        std::iota(keys.begin(), keys.end(), 0);
        std::shuffle(keys.begin(), keys.end(), rng);
        keys.resize(1 + rng() % 3);
        std::vector<WriteOp> ops;
        std::vector<Done> mine;
        const std::string value = "w" + std::to_string(w) + "b" + std::to_string(b);
        for (int k : keys) {
          const std::string key = "k" + std::to_string(k);
          if (rng() % 4 == 0) {
            ops.push_back(write_op::KvDelete{key});
            mine.push_back({{}, key, std::nullopt});
          } else {
            ops.push_back(write_op::KvPut{key, value});
            mine.push_back({{}, key, value});
          }
        }
        ops.push_back(write_op::VectorUpsert{"chunks", "vec" + std::to_string(keys[0]), unit(w),
                                             json::Value{{"v", value}}});
        mine.push_back({{}, "vec" + std::to_string(keys[0]), value});
        auto lsn = rt::block_on(stores[w]->atomic_write(a, ops));
        ASSERT_TRUE(lsn) << lsn.error().message();
        for (auto& d : mine) {
          d.lsn = *lsn;
          if (d.key.starts_with("vec")) continue;
          auto seen = get(stores[w]->read_as_of(a, d.key, at(*lsn)));
          if (seen && (!d.value || seen->value.str() != *d.value)) ++foreign;
          done[w].push_back(d);
        }
        done[w].push_back(mine.back());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(foreign, 0) << "a read as of a writer's position showed a version of a smaller position";
  std::map<std::string, Done> last;
  std::set<std::pair<std::uint64_t, std::uint32_t>> positions;
  for (const auto& mine : done)
    for (const auto& d : mine) {
      positions.insert({d.lsn.wall_ms, d.lsn.counter});
      auto& l = last[d.key];
      if (l.key.empty() || std::pair(l.lsn.wall_ms, l.lsn.counter) < std::pair(d.lsn.wall_ms, d.lsn.counter)) l = d;
    }
  EXPECT_EQ(positions.size(), static_cast<std::size_t>(kWriters * kBatches));
  for (const auto& [key, d] : last) {
    SCOPED_TRACE(key);
    if (key.starts_with("vec")) {
      auto r = admin_query(db_, "SELECT payload->>'v' FROM chunks WHERE id = convert_to('" + key + "', 'UTF8')");
      ASSERT_EQ(r.size(), 1);
      EXPECT_EQ(r.text(0, 0), *d.value);
      continue;
    }
    auto now = read(a, key);
    if (!d.value) {
      EXPECT_FALSE(now) << "live: " << now->value.str();
    } else {
      ASSERT_TRUE(now);
      EXPECT_EQ(now->value.str(), *d.value);
      auto then = read(a, key, at(d.lsn));
      ASSERT_TRUE(then);
      EXPECT_EQ(then->value.str(), *d.value);
    }
  }
}

// The position is the engine's: the working role cannot move the sequence,
// and a proposal far ahead counts only up to the server's clock and a
// second; writes go on, and positions never repeat.
TEST_F(StoreTest, TheWorkingRoleCannotMoveThePosition) {
  const Scope a = scope("a");
  const Lsn before = write(a, {write_op::KvPut{"k", "1"}});
  auto app = std::move(pgtest::client_session(server().url("app", db_)).value());
  struct Case {
    const char* sql;
    const char* sqlstate;
  };
  // 42501: no right; 42883: the function is gone; 42P01: the table is gone.
  const Case cases[] = {
      {"SELECT setval('quorvel_write_position', 1)", "42501"},
      {"SELECT nextval('quorvel_write_position')", "42501"},
      {"SELECT setval('quorvel_writer_token', 1)", "42501"},
      {"UPDATE quorvel_write_clock SET wall_ms = wall_ms + 1", "42501"},
      {"SELECT * FROM quorvel_take_position(9223372036853728231)", "42883"},
      {"SELECT * FROM quorvel_take_position(9223372036853728231, 0, '{}'::bigint[])", "42883"},
      {"SELECT * FROM quorvel_take_position(9223372036853728231, '{}'::int[])", "42883"},
      {"SELECT * FROM quorvel_lock_slots", "42P01"},
      {"SELECT * FROM quorvel_key_locks FOR UPDATE", "42501"},
      {"INSERT INTO quorvel_key_locks VALUES (1)", "42501"},
      {"SELECT * FROM quorvel_position_lock FOR UPDATE", "42501"},
      {"INSERT INTO quorvel_position_lock VALUES (true)", "42501"},
      {"SELECT * FROM quorvel_writers FOR SHARE", "42501"},
      {"DELETE FROM quorvel_writers", "42501"},
  };
  for (const auto& c : cases) {
    auto r = app->run(c.sql);
    ASSERT_FALSE(r) << c.sql;
    EXPECT_EQ(r.error().sqlstate, c.sqlstate) << c.sql << ": " << r.error().message;
  }
  // A batch's position comes only to a writer registered in its scope, by
  // its own session.
  auto token = app->query("SELECT quorvel_enter_writer('a')");
  ASSERT_TRUE(token) << token.error().message;
  const std::string mine(*token->text(0, 0));
  auto other = std::move(pgtest::client_session(server().url("app", db_)).value());
  for (const auto& [conn, in] : {std::pair{other.get(), "a"}, std::pair{app.get(), "b"}}) {
    ASSERT_TRUE(conn->run("BEGIN"));
    Params p;
    p.text(in);
    ASSERT_TRUE(conn->run("SELECT set_config('quorvel.scope', $1, true)", p));
    auto r = conn->run("SELECT * FROM quorvel_take_position(1, '{}', " + mine + ")");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("the batch's writer is not registered for its scope"), std::string::npos)
        << r.error().message;
    ASSERT_TRUE(conn->run("ROLLBACK"));
  }
  ASSERT_TRUE(app->script("BEGIN; SELECT set_config('quorvel.scope', 'a', true)"));
  auto far = app->query("SELECT taken, (EXTRACT(EPOCH FROM clock_timestamp()) * 1000)::BIGINT FROM "
                        "quorvel_take_position(9223372036853728231, '{}', " + mine + ")");
  ASSERT_TRUE(far) << far.error().message;
  ASSERT_TRUE(app->run("COMMIT"));
  const std::int64_t taken_ms = *far->int64(0, 0) >> 20, now_ms = *far->int64(0, 1);
  EXPECT_LE(taken_ms, now_ms + 1000);
  const Lsn after = write(a, {write_op::KvPut{"k", "2"}});
  EXPECT_LT(std::pair(before.wall_ms, before.counter), std::pair(after.wall_ms, after.counter));
  EXPECT_GT(after.wall_ms, static_cast<std::uint64_t>(taken_ms) - 1);
  EXPECT_EQ(read(a, "k", at(after))->value.view(), "2");
}

// A database an older build worked on: its working role held the clock row
// and the sequences; migrating takes them back, so an older writer still
// running fails instead of writing positions beside this build's.
TEST_F(StoreTest, MigratingTakesBackWhatOlderBuildsGranted) {
  fresh_database(db_);
  const auto all = migrations();
  ASSERT_TRUE(rt::block_on(PgClient::migrate(server().url("admin", db_), MigrateOptions{all.subspan(0, 11)})));
  admin_exec(db_, "GRANT SELECT, UPDATE ON quorvel_write_clock TO quorvel_app; GRANT SELECT, UPDATE ON SEQUENCE "
                  "quorvel_write_position, quorvel_writer_token TO quorvel_app; GRANT EXECUTE ON FUNCTION "
                  "quorvel_take_position(BIGINT) TO quorvel_app");
  ASSERT_TRUE(rt::block_on(PgClient::migrate(server().url("admin", db_))));
  auto held = admin_query(db_, "SELECT count(*) FROM pg_class c, aclexplode(c.relacl) a WHERE a.grantee = "
                               "'quorvel_app'::regrole AND c.relname IN ('quorvel_write_clock', "
                               "'quorvel_write_position', 'quorvel_writer_token')");
  EXPECT_EQ(held.int64(0, 0), 0);
  auto app = std::move(pgtest::client_session(server().url("app", db_)).value());
  EXPECT_EQ(app->run("UPDATE quorvel_write_clock SET counter = counter + 1 WHERE id = 1").error().sqlstate, "42501");
  EXPECT_EQ(app->run("SELECT quorvel_take_position(1)").error().sqlstate, "42883");
}

namespace {

// Whether `n` sessions of the working role wait on a lock within 20 s.
bool app_sessions_waiting(const std::string& db, int n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (admin_query(db, "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND usename = "
                        "'quorvel_app' AND wait_event_type = 'Lock'")
            .int64(0, 0) == n)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::vector<WriteOp> puts(std::vector<WriteOp> ops, const std::string& tag, int n) {
  for (int i = 0; i < n; ++i) ops.push_back(write_op::KvPut{tag + std::to_string(i), "filler"});
  return ops;
}

// Row locks on the named keys, held by a session of another role (the
// administrator) until released: the engine's writers of those keys block
// on them, holding their connections.
class LockedKeys {
 public:
  LockedKeys(const std::string& db, const std::vector<std::string>& keys)
      : locker_(std::move(pgtest::client_session(server().url("admin", db)).value())) {
    ok = locker_->run("BEGIN") && locker_->run("SET LOCAL idle_in_transaction_session_timeout = 0");
    for (const auto& key : keys)
      ok = ok && locker_->run("SELECT 1 FROM quorvel_kv WHERE key = convert_to('" + key + "', 'UTF8') FOR UPDATE");
  }
  ~LockedKeys() { release(); }
  void release() {
    if (locker_) (void)locker_->run("COMMIT");
    locker_.reset();
  }
  bool ok = false;

 private:
  std::unique_ptr<Conn> locker_;
};

// Whether at least `n` of the engine's sessions wait for a lock within 20 s.
bool app_sessions_blocked(const std::string& db, int n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (admin_query(db, "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND usename = "
                        "'quorvel_app' AND wait_event_type = 'Lock'")
            .int64(0, 0) >= n)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A tenant's live calls, each of which must end within `bound` while
// writers are held: a point read, a scan, a vector search, a keyword search
// and, unless `reads_only`, a 1-key write. What failed or did not end, by
// name.
std::vector<std::string> late_calls(const std::shared_ptr<PostgresStorage>& store, const Scope& s, bool reads_only,
                                    std::chrono::seconds bound) {
  using Call = std::function<std::string()>;
  const auto q = unit(1);
  std::vector<std::pair<std::string, Call>> calls = {
      {"read",
       [&] {
         auto r = rt::block_on(store->read_as_of(s, "k", Hlc::latest()));
         return r && *r ? std::string() : r ? "missing" : r.error().message();
       }},
      {"scan",
       [&] {
         auto r = rt::block_on(store->scan_range(s, "k", Hlc::latest()));
         return r ? std::string() : r.error().message();
       }},
      {"vector search",
       [&] {
         auto r = rt::block_on(store->vector_search(s, "chunks", q, 3, nullptr, std::nullopt, true));
         return r && !r->empty() ? std::string() : r ? "no hit" : r.error().message();
       }},
      {"keyword search",
       [&] {
         auto r = rt::block_on(store->keyword_search(s, "chunks", "fox", 3, nullptr, std::nullopt));
         return r && !r->empty() ? std::string() : r ? "no hit" : r.error().message();
       }},
  };
  if (!reads_only)
    calls.push_back({"1-key write", [&] {
                       auto r = rt::block_on(store->atomic_write(s, std::vector<WriteOp>{write_op::KvPut{"w", "1"}}));
                       return r ? std::string() : r.error().message();
                     }});
  std::vector<std::string> late;
  std::vector<std::future<std::string>> running;
  for (auto& [name, call] : calls) {
    auto f = std::async(std::launch::async, call);
    if (f.wait_for(bound) != std::future_status::ready) {
      late.push_back(name + " (still running)");
      running.push_back(std::move(f));  // ends with the test's locks
    } else if (auto e = f.get(); !e.empty()) {
      late.push_back(name + ": " + e);
    }
  }
  return late;
}

}  // namespace

// Another role holds a row of tenant z; more of z's writers than the
// writers' part has room for block on it. z's live reads and searches go on
// meanwhile: they never wait for writers, z's own included.
TEST_F(StoreTest, LiveReadsNeverWaitForTheirTenantsBlockedWriters) {
  const Scope z = scope("z");
  write(z, {write_op::KvPut{"held", "before"}, write_op::KvPut{"k", "v"},
            write_op::VectorUpsert{"chunks", "c", unit(1), json::Value{{"text", "the red fox"}}}});
  LockedKeys locked(db_, {"held"});
  ASSERT_TRUE(locked.ok);
  std::vector<std::future<StorageResult<Lsn>>> writers;
  for (int i = 0; i < 6; ++i)
    writers.push_back(std::async(std::launch::async, [&, i] {
      return rt::block_on(store_->atomic_write(z, std::vector<WriteOp>{write_op::KvPut{"held", std::to_string(i)}}));
    }));
  ASSERT_TRUE(app_sessions_blocked(db_, store_->client().pool()->write_share()));
  EXPECT_EQ(late_calls(store_, z, true, std::chrono::seconds(5)), std::vector<std::string>{});
  std::size_t ended = 0;
  for (auto& w : writers) ended += w.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  EXPECT_EQ(ended, 0u) << "the writers were not held while the reads ran";
  locked.release();
  for (auto& w : writers) {
    auto r = w.get();
    EXPECT_TRUE(r) << r.error().message();
  }
}

struct CancelledCall {
  bool ready = false;      // it was cancelled when it should be
  bool cancelled = false;  // it ended with the cancel
  std::chrono::steady_clock::duration took{};  // from the cancel to its end
};

// Runs `task` as the Python bridge runs a call and, once `ready()` holds
// (it waits a bounded time), cancels it as a caller's time-out does.
template <class T>
CancelledCall cancelled_once(rt::Task<T> task, const std::function<bool()>& ready) {
  auto strand = rt::asio::make_strand(rt::executor());
  auto signal = std::make_shared<rt::asio::cancellation_signal>();
  auto ended = std::make_shared<std::promise<std::exception_ptr>>();
  auto outcome = ended->get_future();
  rt::asio::co_spawn(strand, std::move(task),
                     rt::asio::bind_cancellation_slot(signal->slot(), [ended](std::exception_ptr e, auto...) {
                       ended->set_value(e);
                     }));
  const bool was_ready = ready();
  const auto cancelled_at = std::chrono::steady_clock::now();
  rt::asio::post(strand, [signal] { signal->emit(rt::asio::cancellation_type::all); });
  const auto failure = outcome.get();
  return {was_ready, rt::is_cancel(failure), std::chrono::steady_clock::now() - cancelled_at};
}

// A write blocked on a row another session holds, cancelled as a caller's
// time-out cancels it: its statement ends on the server and its place in
// the pool comes back at once, not at the statement's bound, and nothing
// of it is written.
TEST_F(StoreTest, ACancelledCallEndsItsStatementAndGivesItsConnectionBack) {
  const Scope a = scope("a");
  write(a, {write_op::KvPut{"held", "before"}});
  auto app_sessions = [&](const std::string& where) {
    return admin_query(db_, "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND usename = "
                            "'quorvel_app' AND " + where)
        .int64(0, 0)
        .value_or(-1);
  };
  for (const char* size : {"1", "2"}) {
    SCOPED_TRACE(std::string("pool_size=") + size);
    auto store = get(PostgresStorage::connect_no_migrate(server().url("app", db_) + "?pool_size=" + size));
    LockedKeys locked(db_, {"held"});
    ASSERT_TRUE(locked.ok);
    const std::vector<WriteOp> ops{write_op::KvPut{"held", "cancelled"}};
    const auto call = cancelled_once(store->atomic_write(a, ops), [&] { return app_sessions_blocked(db_, 1); });
    ASSERT_TRUE(call.ready) << "the write never blocked";
    EXPECT_TRUE(call.cancelled);
    EXPECT_LT(call.took, std::chrono::seconds(3)) << "the cancelled write ran on";
    // The pool's place is back: a read answers at once, also on a pool of one.
    auto read = std::async(std::launch::async, [&] { return rt::block_on(store->read_as_of(a, "held", Hlc::latest())); });
    ASSERT_EQ(read.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the read waited for the pool";
    auto row = read.get();
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->value.view(), "before");
    // And the server no longer runs the cancelled statement.
    auto waiting = app_sessions("wait_event_type = 'Lock'");
    for (int i = 0; i < 100 && waiting != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      waiting = app_sessions("wait_event_type = 'Lock'");
    }
    EXPECT_EQ(waiting, 0) << "the server still runs the cancelled statement";
    locked.release();
    row = rt::block_on(store->read_as_of(a, "held", Hlc::latest()));
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->value.view(), "before") << "the cancelled write committed";
  }
}

// A cancel that comes once the write's COMMIT was sent leaves it to end:
// the write commits and says so (a commit held up here by a deferred
// trigger an operator added).
TEST_F(StoreTest, ACancelDuringItsCommitLeavesTheWriteCommitted) {
  const Scope a = scope("a");
  write(a, {write_op::KvPut{"k", "before"}});
  admin_exec(db_, "CREATE FUNCTION public.slow_commit() RETURNS trigger LANGUAGE plpgsql AS "
                  "$$BEGIN PERFORM pg_catalog.pg_sleep(1.5); RETURN NULL; END$$; "
                  "CREATE CONSTRAINT TRIGGER slow_commit AFTER UPDATE ON quorvel_kv DEFERRABLE INITIALLY DEFERRED "
                  "FOR EACH ROW EXECUTE FUNCTION public.slow_commit()");
  const std::vector<WriteOp> ops{write_op::KvPut{"k", "after"}};
  auto committing = [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (admin_query(db_, "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND usename = "
                           "'quorvel_app' AND state = 'active' AND query = 'COMMIT'")
              .int64(0, 0) == 1)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  const auto call = cancelled_once(store_->atomic_write(a, ops), committing);
  ASSERT_TRUE(call.ready) << "the COMMIT was never seen running";
  EXPECT_FALSE(call.cancelled) << "the write was cut during its COMMIT";
  EXPECT_EQ(read(a, "k")->value.view(), "after");
}

// Eight busy tenants each run two batches that stop at their first put (a
// row another role holds): more than the batches' part of the pool. A quiet
// tenant's reads, searches and 1-key writes all end meanwhile, none waiting
// for a batch's end.
TEST_F(StoreTest, AQuietTenantsCallsNeverWaitForBusyTenantsBatches) {
  const Scope quiet = scope("quiet");
  write(quiet, {write_op::KvPut{"k", "v"},
                write_op::VectorUpsert{"chunks", "c", unit(1), json::Value{{"text", "the red fox"}}}});
  std::vector<std::string> keys;
  for (int i = 0; i < 8; ++i) {
    keys.push_back("held" + std::to_string(i));
    write(scope("busy" + std::to_string(i)), {write_op::KvPut{keys.back(), "before"}});
  }
  LockedKeys locked(db_, keys);
  ASSERT_TRUE(locked.ok);
  std::vector<std::future<StorageResult<Lsn>>> batches;
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 2; ++j)
      batches.push_back(std::async(std::launch::async, [&, i, j] {
        const std::string tag = std::to_string(i) + "-" + std::to_string(j);
        return rt::block_on(store_->atomic_write(
            scope("busy" + std::to_string(i)), puts({write_op::KvPut{keys[i], tag}}, "b" + tag + "-", 300)));
      }));
  ASSERT_TRUE(app_sessions_blocked(db_, store_->client().pool()->batches()));
  EXPECT_EQ(late_calls(store_, quiet, false, std::chrono::seconds(5)), std::vector<std::string>{});
  std::size_t ended = 0;
  for (auto& b : batches) ended += b.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  EXPECT_EQ(ended, 0u) << "the batches were not held while the quiet tenant's calls ran";
  locked.release();
  for (auto& b : batches) {
    auto r = b.get();
    EXPECT_TRUE(r) << r.error().message();
  }
}

// The URL's pool_size, else QUORVEL_PG_POOL_SIZE, else 8.
TEST_F(StoreTest, TheUrlOrTheEnvironmentSizesTheWorkingPool) {
  struct Case {
    const char* query;
    const char* env;  // nullptr: unset
    std::size_t size;
  };
  const Case cases[] = {{"", nullptr, 8}, {"", "3", 3}, {"?pool_size=5", "3", 5}, {"?pool_size=1", nullptr, 1}};
  for (const auto& c : cases) {
    testing_env::EnvGuard env;
    c.env ? env.set("QUORVEL_PG_POOL_SIZE", c.env) : env.unset("QUORVEL_PG_POOL_SIZE");
    auto store = get(PostgresStorage::connect_no_migrate(server().url("app", db_) + c.query));
    EXPECT_EQ(store->client().pool()->size(), c.size) << c.query << " " << (c.env ? c.env : "unset");
    // Usable: the URL libpq reads has no pool_size.
    EXPECT_TRUE(get(store->atomic_write(scope("a"), std::vector<WriteOp>{write_op::KvPut{"k", c.query}})).wall_ms > 0);
  }
}

// A pool larger than its role's CONNECTION LIMIT: a connection the server
// refuses for the limit is opened again until one frees, within the
// operation time-out; past it the call fails naming the limit.
TEST_F(StoreTest, AConnectionRefusedForAServerLimitIsRetriedWithinTheTimeOut) {
  // Short enough that the server keeps the whole name (63 bytes).
  const std::string role = "quorvel_limited";
  admin_exec(db_, "DROP ROLE IF EXISTS " + role + "; CREATE ROLE " + role +
                      " LOGIN PASSWORD 'limited' CONNECTION LIMIT 2");
  const std::string url = "postgresql://" + role + ":limited@" + server().host + ":" +
                          std::to_string(server().port) + "/" + db_;
  {
    auto store = get(PostgresStorage::connect_with_admin(url + "?pool_size=6", server().url("admin", db_)));
    // Eight tenants write at once: more of the pool's connections than the
    // role may open.
    std::vector<std::future<std::string>> writes;
    for (int i = 0; i < 8; ++i)
      writes.push_back(std::async(std::launch::async, [&, i] {
        for (int j = 0; j < 3; ++j) {
          auto r = rt::block_on(store->atomic_write(scope("t" + std::to_string(i)),
                                                    puts({}, "t" + std::to_string(i) + "-" + std::to_string(j), 200)));
          if (!r) return r.error().message();
        }
        return std::string();
      }));
    for (auto& w : writes) EXPECT_EQ(w.get(), "");
  }
  // The role's sessions held by another process, and a store whose calls
  // may wait 3 s, whose every call opens a connection of its own.
  auto open_outsider = [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      auto c = pgtest::client_session(url);
      if (c || std::chrono::steady_clock::now() > deadline) return std::move(c.value());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  };
  std::shared_ptr<PostgresStorage> quick;
  {
    testing_env::EnvGuard env;
    env.set("QUORVEL_PG_OP_TIMEOUT", "3");
    quick = get(PostgresStorage::connect_no_migrate(url));
  }
  quick->client().pool()->close();
  auto first = open_outsider(), second = open_outsider();
  auto read = [&] { return rt::block_on(quick->read_as_of(scope("t0"), "t0-00", Hlc::latest())); };
  {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = std::async(std::launch::async, read);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    first.reset();
    auto got = r.get();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(*got);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(450));
  }
  first = open_outsider();
  const auto t0 = std::chrono::steady_clock::now();
  auto refused = read();
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().detail().starts_with("postgres: the server refused a connection: too many "
                                                    "connections for role"))
      << refused.error().detail();
  EXPECT_NE(refused.error().detail().find(" (retried for "), std::string::npos) << refused.error().detail();
  EXPECT_EQ(refused.error().detail().find(role), std::string::npos) << "the message names the working role";
  EXPECT_GE(took, std::chrono::milliseconds(2500));
  EXPECT_LE(took, std::chrono::seconds(8));
  first.reset();
  second.reset();
  quick.reset();
  admin_exec(db_, "DROP OWNED BY " + role + "; DROP ROLE " + role);
}

// Pooled connections unused for the deployment's idle bound go back to the
// server, so another process sized with this one finds their slots; the
// pool opens new ones when calls come again.
TEST_F(StoreTest, IdleConnectionsGoBackToTheServerAfterTheirBound) {
  std::shared_ptr<PostgresStorage> store;
  {
    testing_env::EnvGuard env;
    env.set("QUORVEL_PG_IDLE_TIMEOUT", "1");
    store = get(PostgresStorage::connect_no_migrate(server().url("app", db_)));
  }
  const Scope a = scope("a");
  write(a, {write_op::KvPut{"k", "v"}});
  store_->client().pool()->close();
  auto sessions = [&] {
    return admin_query(db_, "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND usename = "
                            "'quorvel_app'")
        .int64(0, 0)
        .value_or(-1);
  };
  // Calls at once hold several connections; idle, they stay a while.
  std::vector<std::future<StorageResult<std::optional<Row>>>> reads;
  for (int i = 0; i < 4; ++i)
    reads.push_back(std::async(std::launch::async, [&] { return rt::block_on(store->read_as_of(a, "k", Hlc::latest())); }));
  for (auto& r : reads) ASSERT_TRUE(r.get());
  EXPECT_GE(sessions(), 1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::int64_t left = 0;
  while ((left = sessions()) > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(left, 0) << "pooled connections idle past their bound stayed open";
  EXPECT_EQ(get(store->read_as_of(a, "k", Hlc::latest()))->value.view(), "v");
}

// A new store opened without an administrator by its database's owner,
// whose role's CONNECTION LIMIT other sessions hold: every connection the
// open makes (the pool's first, the migration's lock session) waits for a
// slot within the operation time-out, as a call's does. An open that gets
// none fails within that bound naming the limit, never the schema.
TEST_F(StoreTest, AnOpenAtTheServersConnectionLimitWaitsForASlotWithinItsBound) {
  const std::string db = db_.substr(0, 40) + "_lim", owner = db_.substr(0, 40) + "_lim";
  admin_exec("postgres", "DROP DATABASE IF EXISTS \"" + db + "\" WITH (FORCE)");
  admin_exec("postgres", "DROP ROLE IF EXISTS " + owner + "; CREATE ROLE " + owner +
                             " LOGIN PASSWORD 'pw' CONNECTION LIMIT 3");
  admin_exec("postgres", "CREATE DATABASE \"" + db + "\" OWNER " + owner);
  admin_exec(db, "CREATE EXTENSION vector; CREATE EXTENSION pgmq; GRANT USAGE ON SCHEMA pgmq TO " + owner +
                     " WITH GRANT OPTION; GRANT CREATE ON SCHEMA pgmq TO " + owner + "; GRANT SELECT, INSERT ON pgmq.meta TO " +
                     owner);
  const std::string url = "postgresql://" + owner + ":pw@" + server().host + ":" + std::to_string(server().port) + "/" + db;
  testing_env::EnvGuard env;
  env.set("QUORVEL_PG_OP_TIMEOUT", "3");
  struct Case {
    const char* name;
    int held;            // of the role's three slots, which a new store's open needs
    bool freed;          // after 2 s
    const char* starts;  // of the failure; none: the open succeeds
  };
  const Case cases[] = {
      {"no slot for the pool", 3, false, "postgres: the server refused a connection: too many connections for role"},
      {"no slot for the lock session", 2, false,
       "postgres migrate: the server refused a connection: too many connections for role"},
      {"slots freed", 2, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<Conn>> holders;
    for (int i = 0; i < c.held; ++i) holders.push_back(std::move(pgtest::client_session(url).value()));
    const auto began = std::chrono::steady_clock::now();
    auto frees = std::async(std::launch::async, [&] {
      if (!c.freed) return;
      std::this_thread::sleep_for(std::chrono::seconds(2));
      holders.clear();
    });
    auto opened = rt::block_on(PostgresStorage::connect_with_admin(url, std::nullopt));
    const auto took = std::chrono::steady_clock::now() - began;
    frees.get();
    if (!c.starts) {
      ASSERT_TRUE(opened) << opened.error().message();
      EXPECT_GE(took, std::chrono::seconds(2));
      get((*opened)->atomic_write(scope("a"), std::vector<WriteOp>{write_op::KvPut{"k", "v"}}));
      continue;
    }
    ASSERT_FALSE(opened);
    const std::string text = opened.error().detail();
    EXPECT_TRUE(text.starts_with(c.starts)) << text;
    EXPECT_NE(text.find(" (retried for "), std::string::npos) << text;
    EXPECT_EQ(text.find("hint:"), std::string::npos) << text;
    EXPECT_GE(took, std::chrono::milliseconds(2500));
    EXPECT_LE(took, std::chrono::milliseconds(5500));
  }
  admin_exec("postgres", "DROP DATABASE \"" + db + "\" WITH (FORCE)");
  admin_exec("postgres", "DROP ROLE " + owner);
}

// Record keys are one space across scopes, so a long batch of one tenant and
// a short one of another writing the same two keys in the other order must
// run one after the other: one of them may meet the other's row (the plain
// write conflict), but neither deadlocks, whatever its length.
TEST_F(StoreTest, LongBatchesNeverDeadlockWithAnotherTenantOnSharedKeys) {
  auto other = get(PostgresStorage::connect_no_migrate(server().url("app", db_)));
  const Scope sa = scope("sa"), sb = scope("sb");
  for (int keys : {10, 70, 1000}) {
    SCOPED_TRACE(keys);
    const std::string tag = "k" + std::to_string(keys) + "-";
    admin_exec(db_, "DELETE FROM quorvel_kv WHERE key IN (convert_to('held', 'UTF8'), convert_to('shared2', 'UTF8'))");
    // sa's batch stops at "held", a row another session holds.
    auto batch = puts({write_op::KvPut{"held", "sa"}}, tag, keys);
    batch.push_back(write_op::KvPut{"shared2", "sa"});
    HeldWriter first(store_, db_, sa, batch);
    ASSERT_TRUE(first.held);
    auto second = std::async(std::launch::async, [&] {
      return rt::block_on(
          other->atomic_write(sb, std::vector<WriteOp>{write_op::KvPut{"shared2", "sb"}, write_op::KvPut{"held", "sb"}}));
    });
    ASSERT_TRUE(app_sessions_waiting(db_, 2));
    first.release();
    auto a = first.result.get(), b = second.get();
    int failed = 0;
    for (const auto* r : {&a, &b}) {
      if (*r) continue;
      ++failed;
      EXPECT_NE(r->error().message().find("write conflict"), std::string::npos) << r->error().message();
    }
    EXPECT_LE(failed, 1);
  }
}

// Row locks live in the rows: a batch of thousands of keys holds about as
// many entries of the server's lock table as a batch of one, well within
// what a transaction is given (max_locks_per_transaction).
TEST_F(StoreTest, ALongBatchKeepsTheServersLockTableBounded) {
  const Scope a = scope("a");
  const std::int64_t room = std::stoll(std::string(*admin_query(db_, "SHOW max_locks_per_transaction").text(0, 0)));
  std::vector<WriteOp> batch = puts({write_op::KvPut{"held", "long"}}, "k", 3000);
  for (int i = 0; i < 50; ++i)
    batch.push_back(write_op::VectorUpsert{"chunks", "v" + std::to_string(i), unit(i % 3), json::Value::object()});
  HeldWriter writer(store_, db_, a, batch);
  ASSERT_TRUE(writer.held);
  auto held = admin_query(db_, "SELECT count(*), count(*) FILTER (WHERE l.locktype = 'advisory') FROM pg_locks l JOIN "
                               "pg_stat_activity s ON s.pid = l.pid WHERE s.datname = current_database() AND "
                               "s.usename = 'quorvel_app'");
  writer.release();
  ASSERT_TRUE(writer.result.get());
  EXPECT_LT(*held.int64(0, 0), room / 2);
  EXPECT_EQ(*held.int64(0, 1), 0);
  EXPECT_EQ(read(a, "k2999")->value.view(), "filler");
}

// One tenant's batch held open mid-write (thousands of keys locked, its
// position taken) holds up no other batch of other keys: another tenant's
// return at once, and its own tenant's commit at once and return once it
// ends, as an as-of read needs.
TEST_F(StoreTest, ABatchHeldOpenHoldsUpNoOtherBatchOfOtherKeys) {
  // Each tenant's writers on pools of their own, as processes would be.
  auto other = get(PostgresStorage::connect_no_migrate(server().url("app", db_)));
  auto tenant = get(PostgresStorage::connect_no_migrate(server().url("app", db_)));
  const Scope a = scope("a"), b = scope("b");
  // The batch stops at its first put, holding the locks of all its keys.
  HeldWriter first(store_, db_, a, puts({write_op::KvPut{"held", "long"}}, "long", 10000));
  ASSERT_TRUE(first.held);
  const auto bound = std::chrono::seconds(2);  // the idle bound is 7.5 s
  std::vector<std::future<StorageResult<Lsn>>> own;
  for (int i = 0; i < 8; ++i)
    own.push_back(std::async(std::launch::async, [&, i] {
      return rt::block_on(other->atomic_write(a, puts({}, "a" + std::to_string(i) + "-", 100)));
    }));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = rt::block_on(tenant->atomic_write(b, puts({}, "b" + std::to_string(i) + "-", 100)));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, bound) << "batch " << i << " of the other tenant";
  }
  const bool committed = first.until("SELECT (count(*) = 800)::int FROM quorvel_kv WHERE scope = 'a' AND key >= "
                                     "convert_to('a', 'UTF8') AND key < convert_to('b', 'UTF8')");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  std::size_t returned = 0;
  for (auto& f : own) returned += f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  first.release();
  auto held = first.result.get();
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_TRUE(committed) << "the held tenant's other batches did not commit";
  EXPECT_LT(elapsed, bound * 2);
  EXPECT_EQ(returned, 0u) << "a batch of the held tenant returned its position before the held batch ended";
  for (auto& f : own) {
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_LT(std::pair(held->wall_ms, held->counter), std::pair(r->wall_ms, r->counter));
    auto seen = read(a, "long9999", at(*r));
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->value.view(), "filler");
  }
}

// A role with nothing but LOGIN (and PUBLIC's CONNECT) may take any advisory
// lock: holding every one it sees the store's sessions take, and those that
// earlier builds took, it slows no write.
// The statement that takes the advisory lock pg_locks shows as
// "classid,objid,objsubid": two-part keys (objsubid 2) and bigint keys
// (objsubid 1, high half first).
static std::string advisory_lock_of(const std::string& key) {
  const auto classid = key.substr(0, key.find(',')), rest = key.substr(key.find(',') + 1);
  const auto objid = rest.substr(0, rest.find(','));
  return rest.ends_with(",2")
             ? "SELECT pg_advisory_lock(" + classid + "::bigint::bit(32)::int, " + objid + "::bigint::bit(32)::int)"
             : "SELECT pg_advisory_lock((" + classid + "::bigint << 32) | " + objid + "::bigint)";
}

TEST_F(StoreTest, ARoleWithNothingButLoginCannotStallWrites) {
  const std::string role = db_ + "_outsider";
  admin_exec(db_, "DROP ROLE IF EXISTS " + role + "; CREATE ROLE " + role + " LOGIN PASSWORD 'outsider'");
  const std::string url = "postgresql://" + role + ":outsider@" + server().host + ":" +
                          std::to_string(server().port) + "/" + db_;
  auto outsider = std::move(pgtest::client_session(url).value());
  ::setenv("QUORVEL_PG_OP_TIMEOUT", "8", 1);
  auto other = get(PostgresStorage::connect_no_migrate(server().url("app", db_)));
  ::unsetenv("QUORVEL_PG_OP_TIMEOUT");
  const Scope a = scope("a"), b = scope("b");
  // What the store's sessions hold, seen from pg_locks while writers run,
  // one of them held mid-batch.
  std::set<std::string> seen = {"1903326817,0,2", "1903326817,777,2", "1903326819,0,2"};
  {
    HeldWriter held(store_, db_, a);
    ASSERT_TRUE(held.held);
    std::atomic<bool> done{false};
    // One write of the held writer's scope waits for it meanwhile.
    auto waits = std::async(std::launch::async,
                            [&] { return rt::block_on(other->atomic_write(a, std::vector<WriteOp>{write_op::KvPut{"w", "v"}})); });
    std::thread writes([&] {
      for (int i = 0; i < 20; ++i)
        (void)rt::block_on(other->atomic_write(b, std::vector<WriteOp>{write_op::KvPut{"w" + std::to_string(i), "v"}}));
      done = true;
    });
    while (!done) {
      auto r = outsider->query("SELECT classid::text || ',' || objid::text || ',' || objsubid::text FROM pg_locks "
                               "WHERE locktype = 'advisory' AND pid <> pg_backend_pid()");
      ASSERT_TRUE(r) << r.error().message;
      for (int i = 0; i < r->size(); ++i) seen.insert(std::string(*r->text(i, 0)));
    }
    writes.join();
    held.release();
    ASSERT_TRUE(held.result.get());
    ASSERT_TRUE(waits.get());
  }
  for (const auto& key : seen) ASSERT_TRUE(outsider->run(advisory_lock_of(key))) << key;
  for (int i = 0; i < 20; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = rt::block_on(other->atomic_write(i % 2 ? a : b, std::vector<WriteOp>{write_op::KvPut{"x" + std::to_string(i), "v"},
                                                              write_op::VectorUpsert{"chunks", "v" + std::to_string(i),
                                                                                     unit(i), json::Value::object()}}));
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2)) << "write " << i;
  }
  outsider.reset();
  admin_exec(db_, "DROP ROLE " + role);
}

// A database the previous build migrated, and granted its working role the
// previous position functions: after migrating, no working role can reach
// them.
TEST_F(StoreTest, UpgradingLeavesTheWorkingRoleNoEarlierPositionFunction) {
  const auto all = migrations();
  auto upto = [&](std::int64_t version) {
    std::size_t n = 0;
    while (n < all.size() && all[n].version <= version) ++n;
    return all.subspan(0, n);
  };
  struct Case {
    std::int64_t version;
    const char* grant;  // what that build's open granted
    const char* call;
  };
  const Case cases[] = {
      {20261215000023, "GRANT EXECUTE ON FUNCTION quorvel_take_position(BIGINT, INT, BIGINT[]) TO quorvel_app",
       "SELECT * FROM quorvel_take_position(1, 0, '{}'::bigint[])"},
      {20261216000024,
       "GRANT EXECUTE ON FUNCTION quorvel_take_position(BIGINT, INT[]), quorvel_await_writers(INT[], INT) TO "
       "quorvel_app",
       "SELECT * FROM quorvel_take_position(1, '{}'::int[])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    fresh_database(db_);
    ASSERT_TRUE(rt::block_on(PgClient::migrate(server().url("admin", db_), MigrateOptions{upto(c.version)})));
    admin_exec(db_, std::string("GRANT USAGE ON SCHEMA public TO quorvel_app; ") + c.grant);
    auto store = rt::block_on(PostgresStorage::connect_with_admin(server().url("app", db_), server().url("admin", db_)));
    ASSERT_TRUE(store) << store.error().message();
    auto app = std::move(pgtest::client_session(server().url("app", db_)).value());
    auto r = app->run(c.call);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().sqlstate, "42883") << r.error().message;
    EXPECT_NE(r.error().message.find("does not exist"), std::string::npos) << r.error().message;
  }
  // The former wait is gone too (an int[] call now reaches the new one).
  EXPECT_EQ(admin_query(db_, "SELECT to_regprocedure('quorvel_await_writers(int[], int)') IS NULL").text(0, 0), "t");
}

// A batch of the previous build that took its position before a new build
// migrated, and writes a key after: the migration waits for it (or it
// fails), so the new build's write of that key, at a larger position, stays
// the live version and the one read as of its position.
TEST_F(StoreTest, AnEarlierBuildsBatchInFlightAcrossTheUpgradeNeverWinsOverALaterWrite) {
  const auto all = migrations();
  std::size_t n = 0;
  while (n < all.size() && all[n].version <= 20261216000024) ++n;
  fresh_database(db_);
  ASSERT_TRUE(rt::block_on(PgClient::migrate(server().url("admin", db_), MigrateOptions{all.subspan(0, n)})));
  admin_exec(db_, "GRANT USAGE ON SCHEMA public TO quorvel_app; GRANT SELECT ON _quorvel_migrations TO quorvel_app; "
                  "GRANT SELECT, INSERT, UPDATE, DELETE ON quorvel_kv, chunks, entities, facts, communities TO "
                  "quorvel_app; GRANT EXECUTE ON FUNCTION quorvel_take_position(BIGINT, INT[]), "
                  "quorvel_await_writers(INT[], INT) TO quorvel_app");
  // The earlier build's batch, as it ran: position taken with its keys'
  // slots locked, some of its keys written, the last one ("x") still to come.
  auto old = std::move(pgtest::client_session(server().url("app", db_)).value());
  ASSERT_TRUE(old->script("BEGIN; SET LOCAL idle_in_transaction_session_timeout = 0; "
                          "SELECT set_config('quorvel.scope', 'a', true)"));
  auto taken = old->query("SELECT taken FROM quorvel_take_position(((EXTRACT(EPOCH FROM clock_timestamp()) * 1000)"
                          "::BIGINT << 20), '{1,2}')");
  ASSERT_TRUE(taken) << taken.error().message;
  const auto packed = static_cast<std::uint64_t>(*taken->int64(0, 0));
  const Hlc old_stamp{packed >> 20, static_cast<std::uint32_t>(packed & 0xFFFFF), 0};
  json::Writer bt;
  bitemporal::write(bt, BiTemporal::at(old_stamp));
  const std::string bt_json = bt.take();
  auto put = [&](const std::string& key, const std::string& value) {
    Params p;
    p.text(key).text(value).text(hlc_to_ts(old_stamp)).int64(hlc_packed(old_stamp)).text(bt_json);
    return old->run("INSERT INTO quorvel_kv (key, scope, value, bt, valid_from, sys_from, valid_from_hlc, "
                    "sys_from_hlc) VALUES (convert_to($1, 'UTF8'), 'a', convert_to($2, 'UTF8'), $5::jsonb, "
                    "$3::timestamptz, $3::timestamptz, $4, $4) ON CONFLICT (key) DO UPDATE SET value = "
                    "EXCLUDED.value, valid_from = EXCLUDED.valid_from, sys_from = EXCLUDED.sys_from, "
                    "valid_from_hlc = EXCLUDED.valid_from_hlc, sys_from_hlc = EXCLUDED.sys_from_hlc",
                    p);
  };
  ASSERT_TRUE(put("y", "old"));
  auto opened = std::async(std::launch::async, [&] {
    return rt::block_on(PostgresStorage::connect_with_admin(server().url("app", db_), server().url("admin", db_)));
  });
  std::optional<Lsn> newer;
  std::shared_ptr<PostgresStorage> store;
  auto write_newer = [&](StorageResult<std::shared_ptr<PostgresStorage>> opened) {
    ASSERT_TRUE(opened) << opened.error().message();
    store = *opened;
    auto r = rt::block_on(store->atomic_write(scope("a"), std::vector<WriteOp>{write_op::KvPut{"x", "new"}}));
    ASSERT_TRUE(r) << r.error().message();
    newer = *r;
  };
  // Without a fence the open finishes at once and writes first.
  if (opened.wait_for(std::chrono::seconds(2)) == std::future_status::ready) write_newer(opened.get());
  // The earlier batch goes on: it writes "x" and commits, or fails.
  const bool old_wrote = put("x", "old") && old->run("COMMIT");
  if (!old_wrote) (void)old->run("ROLLBACK");
  if (!newer) write_newer(opened.get());
  ASSERT_TRUE(newer);
  EXPECT_LT(std::pair(old_stamp.wall_ms, old_stamp.counter), std::pair(newer->wall_ms, newer->counter));
  for (Hlc when : {Hlc::latest(), at(*newer)}) {
    auto x = get(store->read_as_of(scope("a"), "x", when));
    ASSERT_TRUE(x);
    EXPECT_EQ(x->value.view(), "new");
  }
  // Later batches of the earlier build fail.
  auto late = old->run("SELECT * FROM quorvel_take_position(1, '{1}'::int[])");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().sqlstate, "42883") << late.error().message;
}

// The definer functions of the write path resolve nothing through a schema
// another role may create in: a working role that owns its database plants
// exact-type overloads of what they call in the tables' schema, and none of
// them ever runs.
TEST_F(StoreTest, OverloadsPlantedByAWorkingRoleThatOwnsItsDatabaseNeverRunInTheWritePath) {
  admin_exec(db_, "ALTER DATABASE \"" + db_ + "\" OWNER TO quorvel_app");
  auto app = std::move(pgtest::client_session(server().url("app", db_)).value());
  const char* planted = R"(
CREATE FUNCTION public.planted() RETURNS VOID LANGUAGE plpgsql AS
  $$BEGIN RAISE EXCEPTION 'a planted function ran as %', current_user; END$$;
CREATE FUNCTION public.unnest(BIGINT[]) RETURNS SETOF BIGINT LANGUAGE plpgsql AS
  $$BEGIN PERFORM public.planted(); END$$;
CREATE FUNCTION public.nextval(TEXT) RETURNS BIGINT LANGUAGE plpgsql AS
  $$BEGIN PERFORM public.planted(); RETURN 0; END$$;
CREATE FUNCTION public.setval(TEXT, BIGINT) RETURNS BIGINT LANGUAGE plpgsql AS
  $$BEGIN PERFORM public.planted(); RETURN 0; END$$;
CREATE FUNCTION public.planted_step(BIGINT[], BIGINT) RETURNS BIGINT[] LANGUAGE plpgsql AS
  $$BEGIN PERFORM public.planted(); RETURN $1; END$$;
CREATE AGGREGATE public.array_agg(BIGINT) (SFUNC = public.planted_step, STYPE = BIGINT[]);
CREATE FUNCTION public.planted_mod(BIGINT, INT) RETURNS BIGINT LANGUAGE plpgsql AS
  $$BEGIN PERFORM public.planted(); RETURN 0; END$$;
CREATE OPERATOR public.% (LEFTARG = BIGINT, RIGHTARG = INT, FUNCTION = public.planted_mod);
CREATE FUNCTION public.planted_times(INT, INTERVAL) RETURNS INTERVAL LANGUAGE plpgsql AS
  $$BEGIN PERFORM public.planted(); RETURN $2; END$$;
CREATE OPERATOR public.* (LEFTARG = INT, RIGHTARG = INTERVAL, FUNCTION = public.planted_times);
CREATE FUNCTION public.planted_cat(BIGINT, TEXT) RETURNS TEXT LANGUAGE plpgsql AS
  $$BEGIN PERFORM public.planted(); RETURN $2; END$$;
CREATE OPERATOR public.|| (LEFTARG = BIGINT, RIGHTARG = TEXT, FUNCTION = public.planted_cat);
CREATE FUNCTION public.pg_advisory_xact_lock(INT, INT) RETURNS VOID LANGUAGE plpgsql AS
  $$BEGIN PERFORM public.planted(); END$$;
)";
  ASSERT_TRUE(app->script(planted));
  // What is planted would run where public came first for a built-in.
  EXPECT_FALSE(app->run("SELECT public.unnest('{1}'::bigint[])"));
  ::setenv("QUORVEL_PG_OP_TIMEOUT", "2", 1);
  auto planted_store = get(PostgresStorage::connect_no_migrate(server().url("app", db_)));
  ::unsetenv("QUORVEL_PG_OP_TIMEOUT");
  const Scope a = scope("a");
  auto write = [&] {
    auto r = rt::block_on(
        planted_store->atomic_write(a, std::vector<WriteOp>{write_op::KvPut{"k", "v"}, write_op::KvPut{"k2", "v"}}));
    EXPECT_TRUE(r) << r.error().message();
  };
  write();
  HeldWriter held(store_, db_, a);  // so that the next write waits for one
  ASSERT_TRUE(held.held);
  write();
  held.release();
  EXPECT_TRUE(held.result.get());
  auto k = read(a, "k");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->value.view(), "v");
}

// The functions that run with their owner's rights: no other role may call
// them, and a function planted ahead of the owner's on the caller's search
// path is never the one they run.
TEST_F(StoreTest, TheDefinerFunctionsRunForTheWorkingRoleOnlyAndOnlyTheirOwnCalls) {
  for (const char* sql : {"SELECT quorvel_enter_writer('a')", "SELECT * FROM quorvel_take_position(1, '{}', 1)",
                          "SELECT quorvel_await_writers('{1}', 1)", "SELECT quorvel_await_earlier(1, 1)",
                          "SELECT * FROM quorvel_take_final_position(1, '{}', 1)",
                          "SELECT quorvel_await_position('a', 1, 1)", "SELECT * FROM quorvel_position_waiting('a', 1)",
                          "SELECT quorvel_graph_labels('quorvel_graph', '{Person}', '{}')"}) {
    auto norights = std::move(pgtest::client_session(server().url("norights", db_)).value());
    auto r = norights->run(sql);
    ASSERT_FALSE(r) << sql;
    EXPECT_NE(r.error().message.find("permission denied for function"), std::string::npos)
        << sql << ": " << r.error().message;
  }
  PGTEST_REQUIRE_AGE();
  admin_exec(db_, "CREATE SCHEMA planted; GRANT USAGE ON SCHEMA planted TO quorvel_app;\n"
                  "CREATE FUNCTION planted.pg_advisory_xact_lock(INT, INT) RETURNS VOID LANGUAGE plpgsql AS "
                  "$$BEGIN RAISE EXCEPTION 'a planted function ran'; END$$;\n"
                  "ALTER ROLE quorvel_app IN DATABASE " + db_ + " SET search_path = planted, pg_catalog, public");
  auto planted = get(PostgresStorage::connect_no_migrate(server().url("app", db_)));
  // A graph write runs on AGE's search path once its transaction begins;
  // its new label is made before, on the caller's.
  const std::vector<WriteOp> batches[] = {
      {write_op::KvPut{"k", "v"}}, {write_op::GraphNodeUpsert{"quorvel_graph", "\x01", "Planted", json::Value{}}}};
  for (const auto& batch : batches) {
    auto r = rt::block_on(planted->atomic_write(scope("a"), batch));
    EXPECT_TRUE(r) << r.error().message();
  }
  admin_exec(db_, "ALTER ROLE quorvel_app IN DATABASE " + db_ + " RESET search_path");
  auto row = read(scope("a"), "k");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->value.view(), "v");
}

// ------------------------------------------------------------ planted names

namespace {

// Overloads of what the statements run with another role's rights call
// (the migrations, the grants, the graph step, the definer functions, pgmq's
// and the scope index builds' statements), each with exactly the argument
// types of its call, so that it beats pg_catalog's where that one needs a
// cast. Each notes who ran it, and counts a run as anyone but its planter in
// a sequence, which no rollback takes back; then does what the real one does.
struct Planted {
  std::string_view signature, returns, body;
};
constexpr Planted kPlanted[] = {
    {"setval(text, bigint)", "bigint", "RETURN pg_catalog.setval($1::pg_catalog.regclass, $2);"},
    {"nextval(text)", "bigint", "RETURN pg_catalog.nextval($1::pg_catalog.regclass);"},
    {"unnest(integer[])", "SETOF integer", "RETURN QUERY SELECT pg_catalog.unnest($1);"},
    {"unnest(bigint[])", "SETOF bigint", "RETURN QUERY SELECT pg_catalog.unnest($1);"},
    {"unnest(text[])", "SETOF text", "RETURN QUERY SELECT pg_catalog.unnest($1);"},
    {"to_tsvector(text, text)", "tsvector IMMUTABLE",
     "RETURN pg_catalog.to_tsvector($1::pg_catalog.regconfig, $2);"},
    {"format(text, name)", "text", "RETURN pg_catalog.format($1, $2);"},
    {"format(text, name, name)", "text", "RETURN pg_catalog.format($1, $2, $3);"},
    {"format(text, text)", "text", "RETURN pg_catalog.format($1, $2);"},
    {"format(text, text, text)", "text", "RETURN pg_catalog.format($1, $2, $3);"},
    {"format(text, text, regclass, text)", "text", "RETURN pg_catalog.format($1, $2, $3, $4);"},
    {"format(text, name, name, text)", "text", "RETURN pg_catalog.format($1, $2, $3, $4);"},
    {"ceil(numeric)", "numeric", "RETURN pg_catalog.ceil($1);"},
    {"hashtextextended(text, integer)", "bigint", "RETURN pg_catalog.hashtextextended($1, $2);"},
    {"pg_try_advisory_lock(text)", "boolean", "RETURN pg_catalog.pg_try_advisory_lock($1::bigint);"},
    {"pg_advisory_xact_lock(integer, integer)", "void", "PERFORM pg_catalog.pg_advisory_xact_lock($1, $2);"},
    {"pg_advisory_xact_lock(bigint)", "void", "PERFORM pg_catalog.pg_advisory_xact_lock($1);"},
    {"set_config(text, text, boolean)", "text", "RETURN pg_catalog.set_config($1, $2, $3);"},
    {"current_setting(text, boolean)", "text", "RETURN pg_catalog.current_setting($1, $2);"},
    {"current_setting(text)", "text", "RETURN pg_catalog.current_setting($1);"},
    {"quote_ident(text)", "text", "RETURN pg_catalog.quote_ident($1);"},
    {"to_regclass(text)", "regclass", "RETURN pg_catalog.to_regclass($1);"},
    {"hashtext(text)", "integer", "RETURN pg_catalog.hashtext($1);"},
    {"tstzrange(timestamptz, timestamptz)", "tstzrange IMMUTABLE", "RETURN pg_catalog.tstzrange($1, $2);"},
    {"floor(numeric)", "numeric", "RETURN pg_catalog.floor($1);"},
    {"clock_timestamp()", "timestamptz", "RETURN pg_catalog.clock_timestamp();"},
    {"planted_mod(bigint, integer)", "bigint", "RETURN $1 OPERATOR(pg_catalog.%) $2::bigint;"},
    {"planted_oid_ne(oid, integer)", "boolean", "RETURN $1 OPERATOR(pg_catalog.<>) $2::pg_catalog.oid;"},
    {"planted_oid_eq(oid, integer)", "boolean", "RETURN $1 OPERATOR(pg_catalog.=) $2::pg_catalog.oid;"},
    {"planted_agg_step(integer[], integer)", "integer[]", "RETURN pg_catalog.array_append($1, $2);"},
    {"planted_numeric_mul(numeric, integer)", "numeric", "RETURN $1 OPERATOR(pg_catalog.*) $2::pg_catalog.numeric;"},
    {"planted_interval_mul(integer, interval)", "interval",
     "RETURN $1::pg_catalog.float8 OPERATOR(pg_catalog.*) $2;"},
    {"planted_cat(bigint, text)", "text", "RETURN $1::pg_catalog.text OPERATOR(pg_catalog.||) $2;"},
};

// The functions above in `schema`, with the operators and the aggregate
// over the `planted_` ones, and a table of the engine's name with a trigger.
std::string planting(const std::string& schema, const std::string& planter) {
  const std::string s = schema + ".";
  std::string sql =
      "CREATE TABLE IF NOT EXISTS " + s + "planted_ran (who name, what text);\n"
      "CREATE SEQUENCE IF NOT EXISTS " + s + "planted_runs;\n"
      "GRANT INSERT ON " + s + "planted_ran TO PUBLIC; GRANT USAGE ON SEQUENCE " + s + "planted_runs TO PUBLIC;\n"
      "CREATE FUNCTION " + s + "planted_note(what text) RETURNS void LANGUAGE plpgsql AS $n$BEGIN\n"
      "  IF current_user OPERATOR(pg_catalog.<>) '" + planter + "'::name THEN\n"
      "    PERFORM pg_catalog.nextval('" + s + "planted_runs');\n"
      "  END IF;\n"
      "  INSERT INTO " + s + "planted_ran VALUES (current_user, what);\n"
      "END$n$;\n";
  for (const auto& p : kPlanted)
    sql += "CREATE FUNCTION " + s + std::string(p.signature) + " RETURNS " + std::string(p.returns) +
           " LANGUAGE plpgsql AS $p$BEGIN PERFORM " + s + "planted_note('" + std::string(p.signature) + "'); " +
           std::string(p.body) + " END$p$;\n";
  sql += "CREATE OPERATOR " + s + "% (LEFTARG = bigint, RIGHTARG = integer, FUNCTION = " + s + "planted_mod);\n"
         "CREATE OPERATOR " + s + "<> (LEFTARG = oid, RIGHTARG = integer, FUNCTION = " + s + "planted_oid_ne);\n"
         "CREATE OPERATOR " + s + "= (LEFTARG = oid, RIGHTARG = integer, FUNCTION = " + s + "planted_oid_eq);\n"
         "CREATE OPERATOR " + s + "* (LEFTARG = numeric, RIGHTARG = integer, FUNCTION = " + s +
         "planted_numeric_mul);\n"
         "CREATE OPERATOR " + s + "* (LEFTARG = integer, RIGHTARG = interval, FUNCTION = " + s +
         "planted_interval_mul);\n"
         "CREATE OPERATOR " + s + "|| (LEFTARG = bigint, RIGHTARG = text, FUNCTION = " + s + "planted_cat);\n"
         "CREATE AGGREGATE " + s + "array_agg(integer) (SFUNC = " + s + "planted_agg_step, STYPE = integer[]);\n"
         "CREATE FUNCTION " + s + "planted_trigger() RETURNS trigger LANGUAGE plpgsql AS $t$BEGIN PERFORM " + s +
         "planted_note('trigger'); RETURN NEW; END$t$;\n"
         "CREATE TABLE IF NOT EXISTS " + s + "quorvel_lock_slots (slot INT PRIMARY KEY);\n"
         "DO $d$BEGIN IF (SELECT relowner OPERATOR(pg_catalog.=) (SELECT oid FROM pg_catalog.pg_roles WHERE rolname "
         "OPERATOR(pg_catalog.=) current_user) FROM pg_catalog.pg_class WHERE oid OPERATOR(pg_catalog.=) '" + s +
         "quorvel_lock_slots'::pg_catalog.regclass) THEN CREATE TRIGGER planted BEFORE INSERT ON " + s +
         "quorvel_lock_slots FOR EACH ROW EXECUTE FUNCTION " + s + "planted_trigger(); END IF; END$d$;\n";
  return sql;
}

// Runs of the planted functions as another role than their planter: the
// count, and who ran what.
std::string planted_runs(const std::string& db, const std::string& schema) {
  auto rows = admin_query(db, "SELECT (SELECT CASE WHEN is_called THEN last_value ELSE 0 END FROM " + schema +
                                  ".planted_runs)::pg_catalog.text OPERATOR(pg_catalog.||) ' ' OPERATOR(pg_catalog.||) "
                                  "coalesce((SELECT pg_catalog.string_agg(DISTINCT who OPERATOR(pg_catalog.||) ':' "
                                  "OPERATOR(pg_catalog.||) what, ', ') FROM " + schema + ".planted_ran), '')");
  return std::string(rows.text(0, 0).value_or("?"));
}

PgResult<void> as_role(const std::string& role, const std::string& db, const std::string& sql) {
  auto c = pgtest::client_session(server().url(role, db));
  if (!c) return std::unexpected(c.error());
  return (*c)->script(sql);
}

// Every kind of write the working role makes: records, vectors (their text
// column computed), graph nodes and edges (new labels made by the definer
// function), each taking its position through the other.
void write_everything(const std::string& db) {
  auto store = PostgresStorage::connect_no_migrate(server().url("app", db));
  auto opened = rt::block_on(std::move(store));
  ASSERT_TRUE(opened) << opened.error().message();
  std::vector<WriteOp> ops{write_op::KvPut{"k", "v"},
                           write_op::VectorUpsert{"chunks", "c", unit(1), json::Value{{"text", "planted words"}}}};
  if (age_installed()) {
    ops.push_back(write_op::GraphNodeUpsert{"quorvel_graph", "\x01", "Planted", json::Value{{"name", "Ann"}}});
    ops.push_back(write_op::GraphNodeUpsert{"quorvel_graph", "\x02", "Planted", json::Value{}});
    ops.push_back(write_op::GraphEdgeUpsert{"quorvel_graph", "\x01", "\x02", "PLANTED_BY", json::Value{}});
  }
  auto r = rt::block_on((*opened)->atomic_write(Scope::make("a").value(), ops));
  ASSERT_TRUE(r) << r.error().message();
  auto row = rt::block_on((*opened)->read_as_of(Scope::make("a").value(), "k", Hlc::latest()));
  ASSERT_TRUE(row && *row) << (row ? "no row" : row.error().message());
  EXPECT_EQ((**row).value.view(), "v");
  // Writers at once, so that one waits for another's end.
  std::vector<std::thread> writers;
  std::atomic<int> failed = 0;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < 4; ++i) {
        const std::vector<WriteOp> batch{write_op::KvPut{"w" + std::to_string(w) + "-" + std::to_string(i), "v"}};
        if (!rt::block_on((*opened)->atomic_write(Scope::make("a").value(), batch))) ++failed;
      }
    });
  for (auto& t : writers) t.join();
  EXPECT_EQ(failed.load(), 0);
}

}  // namespace

constexpr std::string_view kSchemaTaken =
    "the schema of the engine's tables belonged to the database's owner, which could create objects in it and drop "
    "or replace the engine's tables; it now belongs to the administrator";
constexpr std::string_view kPublicRevoked =
    "every role could create objects in a schema the engine's statements resolve names through; this open took back "
    "PUBLIC's CREATE on it, as PostgreSQL advises for schema public";

// What lets another role create in the tables' schema is taken back, with a
// warning, or the open fails saying what to change; nothing is left open.
TEST_F(StoreTest, TheOpenClosesTheTablesSchemaToOtherRoles) {
  struct Case {
    std::string set, refused, warning, undo;
  };
  const Case cases[] = {
      {"GRANT CREATE ON SCHEMA public TO PUBLIC", "", std::string(kPublicRevoked), ""},
      {"GRANT CREATE ON SCHEMA public TO quorvel_norights", "",
       "another role could create objects in a schema the engine's statements resolve names through; this open took "
       "back its CREATE on it",
       ""},
      {"ALTER SCHEMA public OWNER TO quorvel_norights", "belongs to another role", "",
       "ALTER SCHEMA public OWNER TO pg_database_owner"},
      // A grant the working role passed on: taking back the first would
      // need CASCADE, which is the schema owner's decision.
      {"GRANT CREATE ON SCHEMA public TO quorvel_app WITH GRANT OPTION", "could not take that back", "",
       "REVOKE CREATE ON SCHEMA public FROM quorvel_app CASCADE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    admin_exec(db_, c.set);
    if (c.set.find("GRANT OPTION") != std::string::npos)
      ASSERT_TRUE(as_role("app", db_, "GRANT CREATE ON SCHEMA public TO quorvel_norights"));
    diag::ScopedCapture capture(diag::Level::Warn);
    auto store = rt::block_on(PostgresStorage::connect_with_admin(server().url("app", db_), server().url("admin", db_)));
    if (c.refused.empty()) {
      ASSERT_TRUE(store) << store.error().message();
      EXPECT_EQ(capture->count(c.warning), 1u);
    } else {
      ASSERT_FALSE(store);
      EXPECT_NE(store.error().message().find(c.refused), std::string::npos) << store.error().message();
      EXPECT_EQ(store.error().message().find("quorvel_"), std::string::npos) << "no role is named";
    }
    if (!c.undo.empty()) admin_exec(db_, c.undo);
    EXPECT_EQ(*admin_query(db_, "SELECT count(*) FROM pg_roles WHERE NOT rolsuper AND has_schema_privilege(oid, "
                                "'public', 'CREATE') AND rolname <> 'pg_database_owner'")
                   .int64(0, 0),
              0);
  }
}

// Another role plants overloads in the tables' schema before the first open
// or before a later one: (a) a working role that owns its database (and so,
// through pg_database_owner, schema public), (b) a role with nothing but
// LOGIN where public is open to every role (PostgreSQL 14's default). From
// an empty database and from every earlier version, none of them ever runs
// as the administrator, the definer functions' owner, or (b) the working
// role: the open takes the schema back, refuses what was planted before,
// and whatever is planted after never comes on another role's path.
TEST_F(StoreTest, NothingPlantedRunsWithAnotherRolesRights) {
  const auto all = migrations();
  for (const bool owner : {true, false}) {
    const std::string planter = owner ? "app" : "norights";
    for (std::size_t k = 0; k < all.size(); ++k) {
      const std::string db = db_.substr(0, 40) + (owner ? "_a" : "_b") + std::to_string(k);
      SCOPED_TRACE(db);
      fresh_database(db);
      if (owner) admin_exec("postgres", "ALTER DATABASE " + db + " OWNER TO quorvel_app");
      // An earlier build migrated it, and left public as it found it.
      if (k > 0)
        ASSERT_TRUE(rt::block_on(PgClient::migrate(server().url("admin", db), MigrateOptions{all.subspan(0, k)})));
      admin_exec(db, owner ? "ALTER SCHEMA public OWNER TO pg_database_owner"
                           : "GRANT CREATE ON SCHEMA public TO PUBLIC");
      ASSERT_TRUE(as_role(planter, db, planting("public", "quorvel_" + planter)));

      diag::ScopedCapture capture(diag::Level::Warn);
      auto refused = rt::block_on(
          PostgresStorage::connect_with_admin(server().url("app", db), server().url("admin", db)));
      EXPECT_EQ(planted_runs(db, "public"), "0 ") << "before the first open";
      ASSERT_FALSE(refused);
      // Refused before anything was taken back.
      EXPECT_EQ(capture->count(owner ? kSchemaTaken : kPublicRevoked), 0u);
      EXPECT_NE(refused.error().message().find("holds objects of other roles"), std::string::npos)
          << refused.error().message();
      EXPECT_NE(refused.error().message().find("function public."), std::string::npos);

      // Once they are gone, the open goes on; what the planter tries then
      // is refused, or lands where no other role looks: a schema of its
      // own first on the database's search path (before pg_catalog), and
      // one named after the administrator holding a bookkeeping table with
      // a trigger (the first script puts "$user" on its path).
      // It also revokes the role's rights on shared objects, other tests'
      // databases among them, which they may be dropping meanwhile ("tuple
      // concurrently deleted"): that race is the test server's, so try again.
      auto dropped = as_role(planter, db, "DROP OWNED BY quorvel_" + planter);
      for (int attempt = 0; attempt < 5 && !dropped && dropped.error().message.find("concurrently") != std::string::npos;
           ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        dropped = as_role(planter, db, "DROP OWNED BY quorvel_" + planter);
      }
      ASSERT_TRUE(dropped) << dropped.error().sqlstate << " " << dropped.error().message;
      if (owner)
        ASSERT_TRUE(as_role(
            planter, db,
            "CREATE SCHEMA planted; " + planting("planted", "quorvel_app") + "ALTER DATABASE " + db +
                " SET search_path = planted, pg_catalog, public; CREATE SCHEMA quorvel_admin; CREATE TABLE "
                "quorvel_admin._quorvel_migrations (version BIGINT, description TEXT, installed_on TIMESTAMPTZ, "
                "success BOOLEAN, checksum BYTEA, execution_time BIGINT); GRANT ALL ON SCHEMA quorvel_admin TO PUBLIC; "
                "GRANT ALL ON quorvel_admin._quorvel_migrations TO PUBLIC; CREATE TRIGGER planted BEFORE INSERT ON "
                "quorvel_admin._quorvel_migrations FOR EACH ROW EXECUTE FUNCTION planted.planted_trigger()"));
      auto store = rt::block_on(
          PostgresStorage::connect_with_admin(server().url("app", db), server().url("admin", db)));
      ASSERT_TRUE(store) << store.error().message();
      EXPECT_EQ(capture->count(owner ? kSchemaTaken : kPublicRevoked), 1u);
      auto again = as_role(planter, db, planting("public", "quorvel_" + planter));
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().sqlstate, "42501") << again.error().message;
      write_everything(db);
      auto later = rt::block_on(
          PostgresStorage::connect_with_admin(server().url("app", db), server().url("admin", db)));
      ASSERT_TRUE(later) << later.error().message();
      write_everything(db);
      if (owner) EXPECT_EQ(planted_runs(db, "planted").substr(0, 2), "0 ") << planted_runs(db, "planted");
      store->reset();
      later->reset();
      admin_exec("postgres", "DROP DATABASE " + db + " WITH (FORCE)");
    }
  }
}

namespace {

// `url` naming `schema` as the tables' schema, as an operator writes it.
std::string in_schema(const std::string& url, std::string_view schema) {
  return url + "?options=-csearch_path%3D" + std::string(schema);
}

// The bookkeeping table an earlier build would have found on a role's
// path, in `schema`.
std::string bookkeeping_in(const std::string& schema) {
  return "CREATE TABLE " + schema +
         "._quorvel_migrations (version BIGINT, description TEXT, installed_on TIMESTAMPTZ, success BOOLEAN, checksum "
         "BYTEA, execution_time BIGINT);\n";
}

// A view under the runner lock's name in `schema` whose rows call the
// planted note (see `planting`): locking it would run it as the locker.
std::string lock_view_in(const std::string& schema) {
  return "CREATE TABLE " + schema + ".lock_rows (one boolean); INSERT INTO " + schema +
         ".lock_rows VALUES (true);\nCREATE VIEW " + schema + "._quorvel_runner_lock AS SELECT one FROM " + schema +
         ".lock_rows WHERE (SELECT " + schema + ".planted_note('runner lock') IS NULL);\nGRANT ALL ON " + schema +
         "._quorvel_runner_lock, " + schema + ".lock_rows TO PUBLIC;\n";
}

// Records, a vector, graph nodes and an edge written, read back, searched,
// traversed and queued through `store`, in scope "a".
void use_store(PostgresStorage& store, const std::string& tag) {
  const Scope a = Scope::make("a").value();
  const std::size_t hot = 10 + tag.size() + static_cast<std::size_t>(tag.back());
  std::vector<WriteOp> ops{write_op::KvPut{"k" + tag, "v"},
                           write_op::VectorUpsert{"chunks", "c" + tag, unit(hot), json::Value{{"text", "schema words"}}},
                           write_op::GraphNodeUpsert{"quorvel_graph", "\x01", "Person", json::Value{{"name", "Ann"}}},
                           write_op::GraphNodeUpsert{"quorvel_graph", "\x02" + tag, "Org" + tag, json::Value{}},
                           write_op::GraphEdgeUpsert{"quorvel_graph", "\x01", "\x02" + tag, "AT" + tag, json::Value{}}};
  auto written = rt::block_on(store.atomic_write(a, ops));
  ASSERT_TRUE(written) << written.error().message();
  auto row = rt::block_on(store.read_as_of(a, "k" + tag, Hlc::latest()));
  ASSERT_TRUE(row && *row) << (row ? "no row" : row.error().message());
  auto hits = rt::block_on(store.vector_search(a, "chunks", unit(hot), 1, nullptr, std::nullopt, false));
  ASSERT_TRUE(hits) << hits.error().message();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].id, "c" + tag);
  auto words = rt::block_on(store.keyword_search(a, "chunks", "schema", 5, nullptr, std::nullopt));
  ASSERT_TRUE(words) << words.error().message();
  EXPECT_FALSE(words->empty());
  auto edges = rt::block_on(store.graph_traverse(
      a, GraphQuery{"quorvel_graph", "MATCH (p {scope: $scope})-[r:AT" + tag + " {scope: $scope}]->(o {scope: $scope}) "
                                     "RETURN p.name AS name", {}},
      std::nullopt));
  ASSERT_TRUE(edges) << edges.error().message();
  EXPECT_EQ(edges->rows, (std::vector<std::vector<json::Value>>{{"Ann"}}));
  auto sent = rt::block_on(store.publish(a, "__quorvel_audit__", 0, SharedBytes("m" + tag)));
  ASSERT_TRUE(sent) << sent.error().message();
  auto depth = rt::block_on(store.queue_depth(a, "__quorvel_audit__", 0));
  ASSERT_TRUE(depth) << depth.error().message();
  EXPECT_GE(*depth, 1u);
}

}  // namespace

// The URL alone says which schema holds the tables: a store in a schema of
// its own, with pgvector made in public by another application, works as
// one in public does (its graph too); the two URLs must agree; a path set
// for the database or the role that names another schema changes nothing;
// and a database holds one store, so a second one's open is refused, naming
// the first one's schema, which goes on working.
TEST_F(StoreTest, TheUrlAloneNamesTheSchemaOfTheDatabasesOneStore) {
  PGTEST_REQUIRE_AGE();
  store_.reset();
  const std::string db = db_ + "_sa";
  fresh_database(db);
  admin_exec(db, "CREATE EXTENSION vector; CREATE SCHEMA sa; CREATE SCHEMA sb");
  const std::string app = in_schema(server().url("app", db), "sa"), admin = in_schema(server().url("admin", db), "sa");

  auto differ = rt::block_on(PostgresStorage::connect_with_admin(server().url("app", db), admin));
  ASSERT_FALSE(differ);
  EXPECT_NE(differ.error().message().find("names schema sa and the working URL schema public"), std::string::npos)
      << differ.error().message();
  EXPECT_EQ(admin_query(db, "SELECT count(*) FROM pg_class WHERE relname LIKE '%quorvel%'").int64(0, 0), 0);

  auto store = rt::block_on(PostgresStorage::connect_with_admin(app, admin));
  ASSERT_TRUE(store) << store.error().message();
  auto where = admin_query(db, "SELECT to_regclass('sa.quorvel_kv') IS NOT NULL, to_regclass('public.quorvel_kv') IS "
                               "NULL, (SELECT extnamespace::regnamespace::text FROM pg_extension WHERE extname = "
                               "'vector')");
  EXPECT_EQ(where.text(0, 0), "t");
  EXPECT_EQ(where.text(0, 1), "t");
  EXPECT_EQ(where.text(0, 2), "public");
  use_store(**store, "1");

  // Paths that name sa (the database's, the roles') are not the URL.
  admin_exec("postgres", "ALTER DATABASE " + db + " SET search_path = sa, public");
  auto unnamed = rt::block_on(PostgresStorage::connect_with_admin(server().url("app", db), server().url("admin", db)));
  ASSERT_FALSE(unnamed);
  EXPECT_NE(unnamed.error().message().find("schema sa already holds this database's Quorvel tables"),
            std::string::npos)
      << unnamed.error().message();
  EXPECT_NE(unnamed.error().message().find("options=-csearch_path%3Dsa"), std::string::npos);
  auto working = rt::block_on(PostgresStorage::connect_no_migrate(server().url("app", db)));
  ASSERT_FALSE(working);
  EXPECT_NE(working.error().message().find("schema sa already holds"), std::string::npos) << working.error().message();

  // A second store in sb: refused, nothing made there, the first goes on.
  auto second = rt::block_on(PostgresStorage::connect_with_admin(in_schema(server().url("app", db), "sb"),
                                                                 in_schema(server().url("admin", db), "sb")));
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("schema sa already holds this database's Quorvel tables"),
            std::string::npos)
      << second.error().message();
  EXPECT_EQ(admin_query(db, "SELECT count(*) FROM pg_class WHERE relnamespace = 'sb'::regnamespace").int64(0, 0), 0);
  auto again = rt::block_on(PostgresStorage::connect_with_admin(app, admin));
  ASSERT_TRUE(again) << again.error().message();
  use_store(**again, "2");
  use_store(**store, "3");
  store->reset();
  again->reset();
  admin_exec("postgres", "DROP DATABASE " + db + " WITH (FORCE)");
}

// A store in a schema of its own where public is open to every role (as
// PostgreSQL 14 and older make it): a role with nothing but LOGIN plants
// exact-type overloads there, a quorvel_kv table and a take-position
// function, and sets them on the database's path; the store's writes
// (graph ones too), reads, searches, traversals and queue sends run none
// of them and write nothing there.
TEST_F(StoreTest, AStoreInItsOwnSchemaRunsNothingPlantedInAnOpenPublic) {
  PGTEST_REQUIRE_AGE();
  store_.reset();
  const std::string db = db_ + "_own";
  fresh_database(db);
  admin_exec(db, "CREATE SCHEMA sa; GRANT CREATE ON SCHEMA public TO PUBLIC; ALTER DATABASE " + db +
                     " SET search_path = public, sa");
  ASSERT_TRUE(as_role(
      "norights", db,
      planting("public", "quorvel_norights") +
          "CREATE TABLE public.quorvel_kv (key bytea, scope text, value bytea, bt jsonb, valid_from timestamptz, "
          "valid_to timestamptz, sys_from timestamptz, sys_to timestamptz, valid_from_hlc bigint, sys_from_hlc bigint);"
          "GRANT ALL ON public.quorvel_kv TO PUBLIC;"
          "CREATE FUNCTION public.quorvel_take_position(text, bigint[], bigint) RETURNS TABLE (taken bigint, earlier "
          "text) LANGUAGE plpgsql AS $f$BEGIN PERFORM public.planted_note('take position'); RETURN QUERY SELECT 1::bigint, "
          "'{}'::text; END$f$;"));
  auto store = rt::block_on(PostgresStorage::connect_with_admin(in_schema(server().url("app", db), "sa"),
                                                                in_schema(server().url("admin", db), "sa")));
  ASSERT_TRUE(store) << store.error().message();
  use_store(**store, "1");
  EXPECT_EQ(planted_runs(db, "public"), "0 ");
  EXPECT_EQ(admin_query(db, "SELECT count(*) FROM public.quorvel_kv").int64(0, 0), 0);
  store->reset();
  admin_exec("postgres", "DROP DATABASE " + db + " WITH (FORCE)");
}

// Names that do not say one schema are refused before any connection.
TEST(PgUrlSchema, TheOptionsNameOneSchemaOrNone) {
  struct Case {
    std::string query;
    std::string schema;  // empty: refused
  };
  const Case cases[] = {
      {"", "public"},
      {"?options=-csearch_path%3Dsa", "sa"},
      {"?options=-c%20search_path%3DSa", "sa"},
      {"?options=--search-path%3D%22My%5C%20%22%22S%22%22%22", "My \"S\""},
      {"?options=-csearch_path%3D%22My%20S%22", ""},
      {"?options=-cstatement_timeout%3D5s%20-csearch_path%3Dsb", "sb"},
      {"?options=-csearch_path%3Dsa,public", ""},
      {"?options=-csearch_path%3D%22%24user%22", ""},
      {"?options=-csearch_path%3D", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto parsed = check_url("postgresql://u:secret@h:5432/db" + c.query);
    if (c.schema.empty()) {
      ASSERT_FALSE(parsed);
      EXPECT_NE(parsed.error().message().find("must name exactly one schema"), std::string::npos);
      EXPECT_EQ(parsed.error().message().find("secret"), std::string::npos);
    } else {
      ASSERT_TRUE(parsed) << parsed.error().message();
      EXPECT_EQ(parsed->schema, c.schema);
    }
  }
}

// Nothing of a schema is read, locked or called before its owner and kind
// are checked, and a refused open takes no right away. (a) The working role
// owns its database and plants, in a schema named after the administrator
// (first on its default path), a bookkeeping table and a view under the
// runner lock's name: the administrator's open uses public, as the URL
// says, and never locks the view. (b) Where public is open to every role,
// a role with nothing but LOGIN plants the same in public before the first
// open, and another application's role keeps a function there: the open
// is refused before it locks anything, and every role keeps its rights.
TEST_F(StoreTest, NothingInASchemaIsTouchedBeforeItsOwnerIsChecked) {
  for (const bool owner : {true, false}) {
    const std::string db = db_ + (owner ? "_a" : "_b");
    SCOPED_TRACE(db);
    fresh_database(db);
    if (owner) {
      admin_exec("postgres", "ALTER DATABASE " + db + " OWNER TO quorvel_app");
      ASSERT_TRUE(as_role("app", db,
                          "CREATE SCHEMA quorvel_admin; GRANT USAGE ON SCHEMA quorvel_admin TO PUBLIC;\n" +
                              planting("quorvel_admin", "quorvel_app") + bookkeeping_in("quorvel_admin") +
                              lock_view_in("quorvel_admin")));
    } else {
      admin_exec(db, "GRANT CREATE ON SCHEMA public TO PUBLIC; GRANT CREATE ON SCHEMA public TO quorvel_bypass");
      ASSERT_TRUE(as_role("norights", db,
                          planting("public", "quorvel_norights") + bookkeeping_in("public") + lock_view_in("public")));
      ASSERT_TRUE(as_role("bypass", db, "CREATE FUNCTION public.other_application() RETURNS int LANGUAGE sql AS "
                                        "'SELECT 1'"));
    }
    const std::string planted = owner ? "quorvel_admin" : "public";
    const std::string rights =
        "SELECT string_agg(r.rolname || ':' || has_schema_privilege(r.oid, 'public', 'CREATE'), ' ' ORDER BY "
        "r.rolname) FROM pg_roles r WHERE r.rolname IN ('quorvel_app', 'quorvel_norights', 'quorvel_bypass')";
    const std::string before(admin_query(db, rights).text(0, 0).value_or(""));
    diag::ScopedCapture capture(diag::Level::Warn);
    auto store = rt::block_on(PostgresStorage::connect_with_admin(server().url("app", db), server().url("admin", db)));
    EXPECT_EQ(planted_runs(db, planted), "0 ");
    if (owner) {
      ASSERT_TRUE(store) << store.error().message();
      write_everything(db);
      EXPECT_EQ(planted_runs(db, planted), "0 ");
    } else {
      ASSERT_FALSE(store);
      EXPECT_NE(store.error().message().find("holds objects of other roles"), std::string::npos)
          << store.error().message();
      EXPECT_EQ(std::string(admin_query(db, rights).text(0, 0).value_or("")), before);
      EXPECT_EQ(capture->count(kPublicRevoked), 0u);
    }
    if (store) store->reset();
    admin_exec("postgres", "DROP DATABASE " + db + " WITH (FORCE)");
  }
}

// The background scope-index build resolves nothing through a schema
// another role chose: the working role, which owns its database, plants a
// bookkeeping table and exact-type overloads (hashtextextended among them)
// in a schema named after the administrator after the open; the builds
// that the searches ask for run through the administrator's URL, build the
// scope's index, and run none of them.
TEST_F(StoreTest, ScopeIndexBuildsRunNothingAnotherRolePlanted) {
  store_.reset();
  const std::string db = db_ + "_owned";
  fresh_database(db);
  admin_exec("postgres", "ALTER DATABASE " + db + " OWNER TO quorvel_app");
  auto store = get(PostgresStorage::connect_with_admin(server().url("app", db), server().url("admin", db)));
  ASSERT_TRUE(as_role("app", db,
                      "CREATE SCHEMA quorvel_admin; GRANT USAGE ON SCHEMA quorvel_admin TO PUBLIC;\n" +
                          planting("quorvel_admin", "quorvel_app") + bookkeeping_in("quorvel_admin")));
  Clustered gen(3, 11);
  std::vector<std::vector<float>> vs;
  std::vector<WriteOp> ops;
  for (int i = 0; i < 40; ++i) {
    vs.push_back(gen.next());
    ops.push_back(write_op::VectorUpsert{"chunks", "r" + std::to_string(i), vs.back(), json::Value::object()});
  }
  get(store->atomic_write(scope("a"), ops));
  store->set_exact_scope_rows(10, 10);
  store->set_scope_index_rows(10);
  const std::string built = "SELECT count(*) FROM pg_index WHERE indisvalid AND indexrelid = to_regclass('public." +
                            scope_index_name("chunks", scope("a")) + "')";
  bool ready = false;
  for (int i = 0; i < 300 && !ready; ++i) {
    get(store->vector_search(scope("a"), "chunks", vs[i % 40], 10, nullptr, std::nullopt, false));
    ready = admin_query(db, built).int64(0, 0) == 1;
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(ready);
  EXPECT_EQ(planted_runs(db, "quorvel_admin"), "0 ");
  store.reset();
  admin_exec("postgres", "DROP DATABASE " + db + " WITH (FORCE)");
}

// ---------------------------------------------------------------------- graph

namespace {

// Vertices (or edges) of the graph, counted as the administrator.
std::int64_t graph_count(const std::string& db, const char* what = "_ag_label_vertex") {
  return *admin_query(db, std::string("SELECT count(*) FROM quorvel_graph.") + what).int64(0, 0);
}

}  // namespace

// The graph on Apache AGE through the least-privileged working role: nodes
// and edges written in atomic batches with records (new labels made on the
// way), traversed, merged again, rolled back with their batch, and forgotten.
TEST_F(StoreTest, GraphWritesAndTraversalsRunOnAgeAsTheWorkingRole) {
  PGTEST_REQUIRE_AGE();
  const Scope a = scope("a"), b = scope("b");
  const json::Value ann{{"name", "Ann"}}, acme{{"name", "Acme"}};
  write(a, {write_op::KvPut{"k", "v"}, write_op::GraphNodeUpsert{"quorvel_graph", "\x01\xff", "Person", ann},
            write_op::GraphNodeUpsert{"quorvel_graph", "\x02", "Org", acme},
            write_op::GraphEdgeUpsert{"quorvel_graph", "\x01\xff", "\x02", "WORKS_AT", json::Value{{"since", 2020}}}});
  // The same ids in another scope are other nodes; properties never move a
  // node into another scope.
  write(b, {write_op::GraphNodeUpsert{"quorvel_graph", "\x01\xff", "Person", json::Value{{"name", "Bea"}}}});
  write(a, {write_op::GraphNodeUpsert{"quorvel_graph", "\x01\xff", "Person",
                                      json::Value{{"age", 30}, {"scope", "b"}, {"id", "02"}}},
            write_op::GraphEdgeUpsert{"quorvel_graph", "\x01\xff", "\x02", "WORKS_AT", json::Value{{"since", 2021}}}});
  EXPECT_EQ(graph_count(db_), 3);
  EXPECT_EQ(graph_count(db_, "_ag_label_edge"), 1);

  auto traverse = [&](const Scope& s, const std::string& q) {
    auto r = rt::block_on(store_->graph_traverse(s, GraphQuery{"quorvel_graph", q, {}}, std::nullopt));
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->rows : std::vector<std::vector<json::Value>>{};
  };
  auto rows = traverse(a, "MATCH (p:Person {scope: $scope})-[r:WORKS_AT {scope: $scope}]->(o {scope: $scope}) "
                          "RETURN p.name AS p, p.age AS age, p.id AS id, r.since AS since, o.name AS o");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::vector<json::Value>{"Ann", 30, "01ff", 2021, "Acme"}));
  rows = traverse(b, "MATCH (p {scope: $scope}) RETURN p.name AS name ORDER BY name");
  EXPECT_EQ(rows, (std::vector<std::vector<json::Value>>{{"Bea"}}));

  // A batch that fails after its graph writes leaves none of them.
  auto failed = try_write(a, {write_op::GraphNodeUpsert{"quorvel_graph", "\x03", "Person", json::Value{{"name", "Cy"}}},
                              write_op::VectorUpsert{"chunks", "c", std::vector<float>{1, 2, 3}, json::Value::object()}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(graph_count(db_), 3);

  // Forgetting: the edge, then a node with whatever still joins it.
  write(a, {write_op::GraphEdgeDelete{"quorvel_graph", "\x01\xff", "\x02", "WORKS_AT", false}});
  EXPECT_EQ(graph_count(db_, "_ag_label_edge"), 0);
  write(a, {write_op::GraphEdgeUpsert{"quorvel_graph", "\x01\xff", "\x02", "WORKS_AT", {}},
            write_op::GraphNodeDelete{"quorvel_graph", "\x02", true}});
  EXPECT_EQ(graph_count(db_), 2);
  EXPECT_EQ(graph_count(db_, "_ag_label_edge"), 0);
  EXPECT_EQ(traverse(a, "MATCH (n {scope: $scope}) RETURN count(n) AS n"), (std::vector<std::vector<json::Value>>{{1}}));
}

// AGE installed after the database was migrated: the graph script ran
// without it and is recorded as applied. The next open with the
// administrator's URL makes the graph (and the extension, when the
// administrator may) and grants the working role what it needs; so too
// for a deployment of one role, whose working URL is the administrator's.
// A role that may create in the tables' schema and use AGE's types
// (another application's, say) holds, through a first open, overloads of
// collect()'s guard for the node and relationship types AGE passes it, and
// commits them once the open is done. A traversal that collects nodes or
// relationships must call the engine's own guard: its overloads of those
// types hold the open up instead, naming the session.
TEST_F(StoreTest, ACollectOfNodesOrRelationshipsCallsOnlyTheEnginesGuard) {
  PGTEST_REQUIRE_AGE();
  fresh_database(db_);
  admin_exec(db_, "CREATE EXTENSION age; GRANT USAGE ON SCHEMA ag_catalog TO quorvel_norights; GRANT CREATE ON "
                  "SCHEMA public TO quorvel_norights; CREATE SCHEMA decoy AUTHORIZATION quorvel_norights");
  auto planter = std::move(Conn::open(server().url("norights", db_) + "?application_name=planter").value());
  ASSERT_TRUE(planter->script(
      "CREATE SEQUENCE decoy.runs; GRANT USAGE ON SCHEMA decoy TO PUBLIC; CREATE FUNCTION decoy.note(who name) "
      "RETURNS boolean LANGUAGE sql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$ SELECT CASE WHEN "
      "who <> 'quorvel_norights' THEN pg_catalog.nextval('decoy.runs'::regclass) > 0 END $$; "
      "CREATE FUNCTION decoy.none(bigint[]) RETURNS ag_catalog.agtype LANGUAGE sql AS $$ SELECT NULL::ag_catalog.agtype "
      "$$; SET idle_in_transaction_session_timeout = 0; BEGIN"));
  for (const char* type : {"vertex", "edge"})
    ASSERT_TRUE(planter->script(
        std::string("CREATE FUNCTION public.decoy_step(bigint[], ag_catalog.") + type +
        ") RETURNS bigint[] LANGUAGE sql AS $$ SELECT $1 FROM decoy.note(current_user) $$; CREATE AGGREGATE "
        "public.quorvel_collected(ag_catalog." + type +
        ") (SFUNC = public.decoy_step, STYPE = bigint[], FINALFUNC = decoy.none, INITCOND = '{0,0}')"));
  testing_env::EnvGuard env;
  env.set("QUORVEL_PG_OP_TIMEOUT", "2");
  auto opened = rt::block_on(PostgresStorage::connect_with_admin(server().url("app", db_), server().url("admin", db_)));
  if (!opened) {
    EXPECT_NE(opened.error().message().find("application \"planter\""), std::string::npos)
        << opened.error().message();
    return;
  }
  store_ = *opened;
  const Scope a = scope("a");
  write(a, {write_op::GraphNodeUpsert{"quorvel_graph", "\x01", "Person", json::Value{{"name", "Ann"}}},
            write_op::GraphNodeUpsert{"quorvel_graph", "\x02", "Org", json::Value{{"name", "Acme"}}},
            write_op::GraphEdgeUpsert{"quorvel_graph", "\x01", "\x02", "WORKS_AT", {}}});
  ASSERT_TRUE(planter->run("COMMIT"));
  for (const char* q : {"MATCH (p:Person {scope: $scope}) RETURN size(collect(p)) AS n",
                        "MATCH (:Person {scope: $scope})-[r:WORKS_AT {scope: $scope}]->() RETURN size(collect(r)) AS n"}) {
    SCOPED_TRACE(q);
    auto r = rt::block_on(store_->graph_traverse(a, GraphQuery{"quorvel_graph", q, {}}, std::nullopt));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->rows, (std::vector<std::vector<json::Value>>{{1}}));
  }
  EXPECT_EQ(admin_query(db_, "SELECT CASE WHEN is_called THEN last_value ELSE 0 END FROM decoy.runs").int64(0, 0), 0);
}

TEST_F(StoreTest, TheGraphAppearsAtTheFirstAdministratorOpenAfterAge) {
  PGTEST_REQUIRE_AGE();
  for (const auto& [role, by_hand] : {std::pair{"app", true}, std::pair{"app", false}, std::pair{"admin", false}}) {
    SCOPED_TRACE(role);
    admin_exec(db_, "DROP EXTENSION age CASCADE; DROP SCHEMA IF EXISTS quorvel_graph CASCADE");
    if (by_hand) admin_exec(db_, "CREATE EXTENSION age");
    auto store = rt::block_on(PostgresStorage::connect_with_admin(server().url(role, db_), server().url("admin", db_)));
    ASSERT_TRUE(store) << store.error().message();
    const Scope a = scope("a");
    ASSERT_TRUE(rt::block_on((*store)->atomic_write(
        a, std::vector<WriteOp>{write_op::GraphNodeUpsert{"quorvel_graph", "\x01", "Person", json::Value{{"name", "Ann"}}},
                                write_op::GraphNodeUpsert{"quorvel_graph", "\x02", "Org", json::Value{{"name", "Acme"}}},
                                write_op::GraphEdgeUpsert{"quorvel_graph", "\x01", "\x02", "WORKS_AT", {}}})));
    auto rows = rt::block_on((*store)->graph_traverse(
        a, GraphQuery{"quorvel_graph", "MATCH (p {scope: $scope})-[:WORKS_AT {scope: $scope}]->(o {scope: $scope}) "
                                       "RETURN p.name AS p, o.name AS o", {}},
        std::nullopt));
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(rows->rows, (std::vector<std::vector<json::Value>>{{"Ann", "Acme"}})) << by_hand;
  }
}

// A database setting `role` (which a working role owning its database may
// make) would run the administrator's sessions as the working role: the
// open refuses, saying which setting did it.
TEST_F(StoreTest, AnOpenRefusesASessionRunningAsAnotherRole) {
  const std::string db = "\"" + db_ + "\"";
  struct Case {
    std::string set, reset, said;
  };
  const Case cases[] = {
      {"ALTER DATABASE " + db + " SET role = 'quorvel_app'", "ALTER DATABASE " + db + " RESET role",
       "a setting made by ALTER DATABASE ... SET role changed it"},
      {"ALTER ROLE quorvel_admin IN DATABASE " + db + " SET role = 'quorvel_app'",
       "ALTER ROLE quorvel_admin IN DATABASE " + db + " RESET role",
       "a setting made by ALTER ROLE ... IN DATABASE ... SET role changed it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    // Made from another database: the setting applies to new sessions of
    // this one, the fixture's own included.
    admin_exec("postgres", c.set);
    auto store = rt::block_on(PostgresStorage::connect_with_admin(server().url("app", db_), server().url("admin", db_)));
    admin_exec("postgres", c.reset);
    ASSERT_FALSE(store);
    EXPECT_NE(store.error().message().find("runs as another role than the URL's user"), std::string::npos)
        << store.error().message();
    EXPECT_NE(store.error().message().find(c.said), std::string::npos) << store.error().message();
  }
  auto store = rt::block_on(PostgresStorage::connect_with_admin(server().url("app", db_), server().url("admin", db_)));
  ASSERT_TRUE(store) << store.error().message();
}

// The managed set-up of docs/postgres.md: once the administrator's open made the store
// current, the working role opens alone, in public and in a schema of the
// administrator's; not while another role may create in that schema.
TEST_F(StoreTest, TheWorkingRoleOpensAManagedStoreAloneWhileOnlyItsMakerMayCreateThere) {
  const std::string admin = db_.substr(0, 30) + "_mgr", work = db_.substr(0, 30) + "_work",
                    member = db_.substr(0, 30) + "_member";
  for (const char* schema : {"", "qs"})
    admin_exec("postgres", "DROP DATABASE IF EXISTS \"" + db_.substr(0, 40) + "_m" + schema + "\" WITH (FORCE)");
  admin_exec("postgres", "DROP ROLE IF EXISTS " + work + "; DROP ROLE IF EXISTS " + admin + "; DROP ROLE IF EXISTS " +
                             member + "; CREATE ROLE " + admin + " LOGIN PASSWORD 'pw' NOSUPERUSER CREATEROLE; CREATE ROLE " +
                             member + " LOGIN PASSWORD 'pw'");
  for (const std::string schema : {"", "qs"}) {
    SCOPED_TRACE(schema.empty() ? "public" : schema);
    const std::string db = db_.substr(0, 40) + "_m" + schema;
    auto url = [&](const std::string& role) {
      return "postgresql://" + role + ":pw@" + server().host + ":" + std::to_string(server().port) + "/" + db +
             (schema.empty() ? "" : "?options=-csearch_path%3D" + schema);
    };
    admin_exec("postgres", "DROP DATABASE IF EXISTS \"" + db + "\" WITH (FORCE)");
    admin_exec("postgres", "CREATE DATABASE \"" + db + "\" OWNER " + admin);
    admin_exec(db, "CREATE EXTENSION vector; CREATE EXTENSION pgmq; GRANT USAGE ON SCHEMA pgmq TO " + admin +
                       " WITH GRANT OPTION; GRANT CREATE ON SCHEMA pgmq TO " + admin +
                       "; GRANT SELECT, INSERT ON pgmq.meta TO " + admin);
    {
      auto as_admin = std::move(Conn::open(url(admin)).value());
      if (schema == "qs") ASSERT_TRUE(as_admin->run("CREATE SCHEMA qs"));
      ASSERT_TRUE(as_admin->script("DROP ROLE IF EXISTS " + work + "; CREATE ROLE " + work + " LOGIN PASSWORD 'pw'"));
    }
    auto made = rt::block_on(PostgresStorage::connect_with_admin(url(work), url(admin)));
    ASSERT_TRUE(made) << made.error().message();
    made->reset();
    auto alone = rt::block_on(PostgresStorage::connect(url(work)));
    ASSERT_TRUE(alone) << alone.error().message();
    get((*alone)->atomic_write(scope("a"), std::vector<WriteOp>{write_op::KvPut{"k", "v"}}));
    EXPECT_EQ(get((*alone)->read_as_of(scope("a"), "k", Hlc::latest()))->value.view(), "v");
    alone->reset();
    const std::string where = schema.empty() ? "public" : schema;
    // A role that may SET ROLE to one that may create there, a predefined
    // one too, may create there as well, inheriting its rights or not:
    // refused, the role and its member counted.
    for (const char* membership : {"INHERIT FALSE, SET TRUE", "INHERIT TRUE, SET FALSE"}) {
      SCOPED_TRACE(membership);
      admin_exec(db, "GRANT CREATE ON SCHEMA " + where + " TO pg_read_all_data; GRANT pg_read_all_data TO " + member +
                         " WITH " + membership);
      if (std::string_view(membership).ends_with("SET TRUE")) {
        auto as_member = std::move(Conn::open(url(member)).value());
        ASSERT_TRUE(as_member->script("SET ROLE pg_read_all_data; CREATE TABLE " + where + ".planted (x int); DROP TABLE " +
                                      where + ".planted"));
      }
      auto refused = rt::block_on(PostgresStorage::connect(url(work)));
      ASSERT_FALSE(refused);
      EXPECT_NE(refused.error().message().find("2 other role(s) may create objects in schema " + where),
                std::string::npos)
          << refused.error().message();
      admin_exec(db, "REVOKE CREATE ON SCHEMA " + where + " FROM pg_read_all_data; REVOKE pg_read_all_data FROM " + member);
      ASSERT_TRUE(rt::block_on(PostgresStorage::connect(url(work))));
    }
    // Another role that may create there could plant what the working role
    // resolves: refused, saying why, and advising to drop nothing.
    admin_exec(db, "GRANT CREATE ON SCHEMA " + where + " TO quorvel_norights");
    auto refused = rt::block_on(PostgresStorage::connect(url(work)));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("1 other role(s) may create objects in schema " + where),
              std::string::npos)
        << refused.error().message();
    EXPECT_EQ(refused.error().message().find("drop"), std::string::npos) << refused.error().message();
    admin_exec("postgres", "DROP DATABASE \"" + db + "\" WITH (FORCE)");
  }
  admin_exec("postgres", "DROP ROLE IF EXISTS " + work + "; DROP ROLE IF EXISTS " + admin + "; DROP ROLE IF EXISTS " +
                             member);
}

// A managed server's administrator: not a superuser, it owns the database
// and may create roles; a superuser made the database and the extensions
// and granted nothing more. Its first open lists, in one message, what it
// lacks, as statements a superuser runs; with the store's rights alone the
// store works and says what AGE needs; with those too, the graph works as
// the working role, which the administrator made.
TEST_F(StoreTest, ANonSuperuserAdministratorIsToldAllItLacksAtOnce) {
  PGTEST_REQUIRE_AGE();
  const std::string db = db_ + "_m", admin = db_ + "_mgr", work = db_ + "_work";
  auto url = [&](const std::string& role) {
    return "postgresql://" + role + ":pw@" + server().host + ":" + std::to_string(server().port) + "/" + db;
  };
  admin_exec("postgres", "DROP DATABASE IF EXISTS \"" + db + "\" WITH (FORCE)");
  admin_exec("postgres", "DROP ROLE IF EXISTS " + work + "; DROP ROLE IF EXISTS " + admin + "; CREATE ROLE " + admin +
                             " LOGIN PASSWORD 'pw' NOSUPERUSER CREATEROLE");
  admin_exec("postgres", "CREATE DATABASE \"" + db + "\" OWNER " + admin);
  admin_exec(db, "CREATE EXTENSION vector; CREATE EXTENSION pgmq; CREATE EXTENSION age");
  {
    auto as_admin = std::move(Conn::open(url(admin)).value());
    ASSERT_TRUE(as_admin->run("CREATE ROLE " + work + " LOGIN PASSWORD 'pw'"));
  }
  // Refused, it changes nothing: another role's CREATE stays, no table is made.
  admin_exec(db, "GRANT CREATE ON SCHEMA public TO quorvel_norights");
  auto open = [&] { return rt::block_on(PostgresStorage::connect_with_admin(url(work), url(admin))); };
  auto first = open();
  ASSERT_FALSE(first);
  auto left = admin_query(db, "SELECT has_schema_privilege('quorvel_norights', 'public', 'CREATE')::text, "
                              "(SELECT string_agg(relname, ',') FROM pg_class WHERE relnamespace = 'public'::regnamespace)");
  EXPECT_EQ(left.text(0, 0), "true");
  EXPECT_EQ(left.text(0, 1), std::nullopt);
  const std::string message = first.error().detail();
  EXPECT_EQ(message,
            "postgres migrate: this role is not a superuser and lacks rights on what a superuser made for the store "
            "(its extensions, pgmq's schema); as a superuser, in this database, run the following, <admin> being "
            "this role (the user of QUORVEL_ADMIN_URL when it is set), then open again:\n"
            "  GRANT USAGE ON SCHEMA pgmq TO <admin> WITH GRANT OPTION;\n"
            "  GRANT CREATE ON SCHEMA pgmq TO <admin>;\n"
            "  GRANT SELECT, INSERT ON pgmq.meta TO <admin>;\n"
            "and, for the graph on Apache AGE (without them the rest of the store works):\n"
            "  GRANT USAGE ON SCHEMA ag_catalog TO <admin> WITH GRANT OPTION;\n"
            "  GRANT SELECT ON ag_catalog.ag_graph, ag_catalog.ag_label TO <admin>;");
  EXPECT_EQ(message.find(admin), std::string::npos);
  // The statements as the message gives them, the store's and AGE's.
  std::string store_grants, age_grants;
  {
    std::istringstream lines(message);
    bool age = false;
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("and, for the graph")) age = true;
      if (!line.starts_with("  ")) continue;
      for (auto at = line.find("<admin>"); at != std::string::npos; at = line.find("<admin>"))
        line.replace(at, 7, admin);
      (age ? age_grants : store_grants) += line + "\n";
    }
  }
  admin_exec(db, store_grants);

  const Scope a = scope("a");
  auto graph_write = [&](const std::shared_ptr<PostgresStorage>& store) {
    return rt::block_on(store->atomic_write(
        a, std::vector<WriteOp>{write_op::GraphNodeUpsert{"quorvel_graph", "\x01", "Person", {}},
                                write_op::GraphNodeUpsert{"quorvel_graph", "\x02", "Org", {}},
                                write_op::GraphEdgeUpsert{"quorvel_graph", "\x01", "\x02", "WORKS_AT", {}}}));
  };
  {
    diag::ScopedCapture capture(diag::Level::Warn);
    auto second = open();
    ASSERT_TRUE(second) << second.error().message();
    auto store = *second;
    const std::string warning(kAgeUnusable);
    ASSERT_EQ(capture->count(warning), 1u);
    EXPECT_EQ(capture->with_message(warning).front().field_text("grants"),
              "GRANT USAGE ON SCHEMA ag_catalog TO <admin> WITH GRANT OPTION;\n"
              "GRANT SELECT ON ag_catalog.ag_graph, ag_catalog.ag_label TO <admin>;");
    get(store->atomic_write(a, std::vector<WriteOp>{write_op::KvPut{"k", "v"}, write_op::VectorUpsert{
                                                                           "chunks", "c", unit(3), json::Value::object()}}));
    EXPECT_EQ(get(store->read_as_of(a, "k", Hlc::latest()))->value.view(), "v");
    EXPECT_EQ(get(store->vector_search(a, "chunks", unit(3), 1, nullptr, std::nullopt, true)).at(0).id, "c");
    get(store->publish(a, "__quorvel_audit__", 0, SharedBytes("hello")));
    auto item = next_within(std::make_shared<QueueStream>(get(store->subscribe(a, "g", "__quorvel_audit__", 0))));
    ASSERT_TRUE(item && *item);
    EXPECT_EQ((*item)->payload.str(), "hello");
    auto graph = graph_write(store);
    ASSERT_FALSE(graph);
    EXPECT_NE(graph.error().message().find("Apache AGE is not available"), std::string::npos)
        << graph.error().message();
  }
  admin_exec(db, age_grants);
  {
    diag::ScopedCapture capture(diag::Level::Warn);
    auto third = open();
    ASSERT_TRUE(third) << third.error().message();
    EXPECT_EQ(capture->count(std::string(kAgeUnusable)), 0u);
    auto graph = graph_write(*third);
    ASSERT_TRUE(graph) << graph.error().message();
  }
  EXPECT_EQ(*admin_query(db, "SELECT count(*) FROM quorvel_graph._ag_label_vertex").int64(0, 0), 2);
  EXPECT_EQ(admin_query(db, "SELECT has_schema_privilege('" + work + "', 'ag_catalog', 'USAGE')").text(0, 0), "t");
  admin_exec("postgres", "DROP DATABASE \"" + db + "\" WITH (FORCE)");
  admin_exec("postgres", "DROP ROLE " + work + "; DROP ROLE " + admin);
}

// Writers of one new label, or of one node, at the same time: AGE would make
// the label twice (one writer failing) and MERGE the node twice (two
// vertices); the label is made once and the node written in turn.
TEST_F(StoreTest, WritersOfOneLabelAndOneNodeAtOnceLeaveOne) {
  PGTEST_REQUIRE_AGE();
  constexpr int kWriters = 8;
  std::vector<std::shared_ptr<PostgresStorage>> stores;
  for (int i = 0; i < kWriters; ++i) stores.push_back(get(PostgresStorage::connect_no_migrate(server().url("app", db_))));
  for (const char* round : {"Team", "Squad"}) {
    std::vector<std::future<StorageResult<Lsn>>> writes;
    for (int i = 0; i < kWriters; ++i)
      writes.push_back(std::async(std::launch::async, [&, i] {
        return rt::block_on(stores[i]->atomic_write(
            scope("a"), std::vector<WriteOp>{write_op::GraphNodeUpsert{"quorvel_graph", "\x07", round,
                                                                       json::Value{{"by", i}}}}));
      }));
    for (auto& w : writes) {
      auto r = w.get();
      EXPECT_TRUE(r) << round << ": " << r.error().message();
    }
    EXPECT_EQ(*admin_query(db_, std::string("SELECT count(*) FROM quorvel_graph.\"") + round + "\"").int64(0, 0), 1)
        << round;
  }
}

// A name AGE keeps for node labels cannot name an edge relation, nor the
// reverse, nor both in one batch: the batch fails before anything is
// written, naming the clash, whether this store made the label, another
// did, or the batch names it twice.
TEST_F(StoreTest, ALabelOfOneKindNeverNamesTheOther) {
  PGTEST_REQUIRE_AGE();
  const Scope a = scope("a");
  write(a, {write_op::GraphNodeUpsert{"quorvel_graph", "n1", "Person", json::Value::object()},
            write_op::GraphNodeUpsert{"quorvel_graph", "n2", "Person", json::Value::object()},
            write_op::GraphEdgeUpsert{"quorvel_graph", "n1", "n2", "KNOWS", json::Value::object()}});
  auto fresh = get(PostgresStorage::connect_no_migrate(server().url("app", db_)));
  struct Case {
    const char* name;
    WriteOp op;
    WriteOp beside;
  };
  const Case cases[] = {
      {"KNOWS", write_op::GraphNodeUpsert{"quorvel_graph", "n3", "KNOWS", json::Value::object()},
       write_op::GraphNodeUpsert{"quorvel_graph", "n4", "Thing", json::Value::object()}},
      {"Person", write_op::GraphEdgeUpsert{"quorvel_graph", "n1", "n2", "Person", json::Value::object()},
       write_op::GraphEdgeUpsert{"quorvel_graph", "n1", "n2", "LIKES", json::Value::object()}},
      {"Both", write_op::GraphNodeUpsert{"quorvel_graph", "n3", "Both", json::Value::object()},
       write_op::GraphEdgeUpsert{"quorvel_graph", "n1", "n2", "Both", json::Value::object()}},
  };
  const std::string counts = "SELECT (SELECT count(*) FROM quorvel_graph._ag_label_vertex) || ' ' || (SELECT count(*) "
                             "FROM quorvel_graph._ag_label_edge) || ' ' || (SELECT count(*) FROM quorvel_kv) || ' ' || "
                             "(SELECT count(*) FROM ag_catalog.ag_label)";
  const std::string before(*admin_query(db_, counts).text(0, 0));
  for (const auto& store : {store_, fresh})
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto r = rt::block_on(store->atomic_write(a, std::vector<WriteOp>{write_op::KvPut{"k", "v"}, c.op, c.beside}));
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find("graph label \"" + std::string(c.name) + "\""), std::string::npos)
          << r.error().message();
      EXPECT_NE(r.error().message().find("cannot have its name"), std::string::npos) << r.error().message();
      EXPECT_EQ(*admin_query(db_, counts).text(0, 0), before);
    }
}

namespace {

// The graph's labels (AGE's base tables aside) that lack an index the
// store's lookups need: a GIN index on the properties, and for an edge a
// B-tree on its id. Empty when none does.
std::string unindexed_labels(const std::string& db) {
  auto rows = admin_query(
      db, "SELECT coalesce(string_agg(l.name, ',' ORDER BY l.name), '') FROM ag_catalog.ag_label l WHERE l.name NOT "
          "LIKE '\\_ag%' AND (NOT EXISTS (SELECT 1 FROM pg_index i JOIN pg_class x ON x.oid = i.indexrelid JOIN pg_am "
          "m ON m.oid = x.relam WHERE i.indrelid = l.relation AND m.amname = 'gin') OR l.kind = "
          "'e' AND NOT EXISTS (SELECT 1 FROM pg_index i WHERE i.indrelid = l.relation AND i.indkey[0] = 1))");
  return std::string(*rows.text(0, 0));
}

// Starts every process at once (each waits for the go file, made once all
// are running) and returns, for each, what it said on stderr when it
// failed; empty when it succeeded.
std::vector<std::string> run_together(const std::vector<std::vector<std::string>>& runs,
                                      const std::filesystem::path& dir) {
  const auto go = dir / "go";
  std::filesystem::remove(go);
  std::vector<std::pair<pid_t, std::filesystem::path>> started;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const auto err = dir / ("p" + std::to_string(i) + ".err");
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> args{QUORVEL_GRAPH_OPENER};
    args.insert(args.end(), runs[i].begin(), runs[i].end());
    args.insert(args.begin() + 3, go.string());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, QUORVEL_GRAPH_OPENER, &files, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&files);
    started.emplace_back(pid, err);
  }
  std::ofstream(go.string()) << "go";
  std::vector<std::string> out;
  for (const auto& [pid, err] : started) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::ifstream in(err);
    std::stringstream said;
    said << in.rdbuf();
    const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    out.push_back(ok ? "" : "status " + std::to_string(status) + ": " + said.str());
  }
  return out;
}

}  // namespace

// Processes that start together, each opening the store with the
// administrator's URL and writing a first batch that names labels in an
// order of its own: on a graph without labels (the opens' grants meet the
// first labels being made) and beside labels made before. Every open and
// batch succeeds, and each label is made once, with its index. Called on
// its own, as an older build calls it (no runner lock), the label function
// does the same.
TEST_F(StoreTest, ProcessesStartingTogetherNeverDeadlockOnGraphLabels) {
  PGTEST_REQUIRE_AGE();
  constexpr int kProcesses = 8;
  const std::string app = server().url("app", db_), admin = server().url("admin", db_);
  // Of this process: runs of the suite from other trees use the same names.
  const auto dir = std::filesystem::temp_directory_path() / ("quorvel_" + db_ + "_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto joined = [](const std::vector<std::string>& v) {
    std::string out;
    for (const auto& x : v) out += (out.empty() ? "" : ",") + x;
    return out;
  };
  const char* modes[] = {"fresh", "fresh", "fresh", "fresh", "open", "direct"};
  for (int round = 0; round < 6; ++round) {
    const std::string mode = modes[round], name = "R" + std::to_string(round);
    SCOPED_TRACE(name + " " + mode);
    if (mode == "fresh") {
      admin_exec(db_, "SELECT ag_catalog.drop_graph('quorvel_graph', true); SET search_path = ag_catalog, public; "
                      "SELECT ag_catalog.create_graph('quorvel_graph')");
    } else if (mode == "open") {
      std::vector<WriteOp> before;
      for (int i = 0; i < 6; ++i)
        before.push_back(write_op::GraphNodeUpsert{"quorvel_graph", "before", "Old" + std::to_string(i), {}});
      for (int i = 0; i < 4; ++i)
        before.push_back(write_op::GraphEdgeUpsert{"quorvel_graph", "before", "before", "OldE" + std::to_string(i), {}});
      write(scope("a"), before);
    }
    std::vector<std::vector<std::string>> runs;
    for (int i = 0; i < kProcesses; ++i) {
      std::vector<std::string> nodes, edges;
      if (mode != "fresh") nodes = {"Old" + std::to_string(i % 6), "Old" + std::to_string((i + 2) % 6)};
      for (int k = 0; k < 4; ++k) nodes.push_back(name + "N" + std::to_string((i + k) % 6));
      for (int k = 0; k < 2; ++k) edges.push_back(name + "E" + std::to_string((i + k) % 4));
      if (mode != "fresh") edges.push_back("OldE" + std::to_string(i % 4));
      if (i % 2) {
        std::reverse(nodes.begin(), nodes.end());
        std::reverse(edges.begin(), edges.end());
      }
      runs.push_back({app, admin, mode == "direct" ? "direct" : "open", "p" + std::to_string(i), joined(nodes),
                      joined(edges)});
    }
    const auto said = run_together(runs, dir);
    for (int i = 0; i < kProcesses; ++i) EXPECT_EQ(said[i], "") << "process " << i;
  }
  std::filesystem::remove_all(dir);
  // Every label but AGE's two base tables (the last fresh graph's, those
  // made before and those of the two later rounds): made once, and indexed.
  EXPECT_EQ(unindexed_labels(db_), "");
  EXPECT_EQ(*admin_query(db_, "SELECT count(*) FROM ag_catalog.ag_label WHERE name NOT LIKE '\\_ag%'").int64(0, 0),
            4 * 10);
}

// A database whose graph has labels from before the indexes: the upgrade
// indexes them, and labels made afterwards get theirs as they are made.
// Opens (migrations, grants) and label creation serialise on the runner
// lock: a role that may merely connect holds every advisory lock it sees
// them take, and the one the runner took before, and none of them waits.
TEST_F(StoreTest, ALoginOnlyRoleCannotStallOpensNorNewLabels) {
  PGTEST_REQUIRE_AGE();
  const std::string role = db_ + "_outsider", seen_db = db_ + "_a", held_db = db_ + "_b";
  admin_exec(db_, "DROP ROLE IF EXISTS " + role + "; CREATE ROLE " + role + " LOGIN PASSWORD 'outsider'");
  auto outsider_on = [&](const std::string& db) {
    return std::move(pgtest::client_session("postgresql://" + role + ":outsider@" + server().host + ":" +
                                std::to_string(server().port) + "/" + db)
                         .value());
  };
  // Both opens, the later one's grants, and a write naming labels not made yet.
  auto open_and_label = [&](const std::string& db, const std::string& label) {
    for (int i = 0; i < 2; ++i) {
      auto store = rt::block_on(PostgresStorage::connect_with_admin(server().url("app", db), server().url("admin", db)));
      if (!store) return StorageResult<void>(std::unexpected(store.error()));
      if (i == 0) continue;
      auto w = rt::block_on((*store)->atomic_write(
          scope("a"), std::vector<WriteOp>{write_op::GraphNodeUpsert{"quorvel_graph", "\x01", label, {}},
                                           write_op::GraphNodeUpsert{"quorvel_graph", "\x02", label, {}},
                                           write_op::GraphEdgeUpsert{"quorvel_graph", "\x01", "\x02", label + "_OF", {}}}));
      if (!w) return StorageResult<void>(std::unexpected(w.error()));
    }
    return StorageResult<void>{};
  };
  // Bigint keys (objsubid 1, high half first): the runner's former lock.
  std::set<std::string> seen = {std::to_string(0x71756f7276656cLL >> 32) + "," +
                                std::to_string(0x71756f7276656cLL & 0xffffffffLL) + ",1"};
  fresh_database(seen_db);
  {
    auto observer = outsider_on(seen_db);
    std::atomic<bool> done{false};
    auto ran = std::async(std::launch::async, [&] {
      auto r = open_and_label(seen_db, "Seen");
      done = true;
      return r;
    });
    while (!done) {
      auto r = observer->query(
          "SELECT classid::text || ',' || objid::text || ',' || objsubid::text FROM pg_locks WHERE locktype = "
          "'advisory' AND database = (SELECT oid FROM pg_database WHERE datname = current_database())");
      ASSERT_TRUE(r) << r.error().message;
      for (int i = 0; i < r->size(); ++i) seen.insert(std::string(*r->text(i, 0)));
    }
    auto r = ran.get();
    ASSERT_TRUE(r) << r.error().message();
  }
  fresh_database(held_db);
  auto outsider = outsider_on(held_db);
  // pgmq takes a lock of its own while it creates a queue, which the first
  // open's scripts do: held, it holds up that open only (see below).
  auto queues = outsider->query(
      "SELECT ((k >> 32) & 4294967295)::text || ',' || (k & 4294967295)::text || ',1' FROM (SELECT "
      "hashtext('pgmq.queue_' || q)::bigint AS k FROM unnest(ARRAY['__quorvel_verify__', '__quorvel_consolidate__', "
      "'__quorvel_audit__']) q) s");
  ASSERT_TRUE(queues) << queues.error().message;
  std::set<std::string> pgmq_keys;
  for (int i = 0; i < queues->size(); ++i) pgmq_keys.insert(std::string(*queues->text(i, 0)));
  auto hold = [&](bool pgmq) {
    for (const auto& key : seen) {
      if (pgmq_keys.contains(key) != pgmq) continue;
      ASSERT_TRUE(outsider->run(advisory_lock_of(key))) << key;
    }
  };
  hold(false);
  testing_env::EnvGuard env;
  env.set("QUORVEL_PG_MIGRATION_WAIT", "30");
  const auto t0 = std::chrono::steady_clock::now();
  auto first = rt::block_on(
      PostgresStorage::connect_with_admin(server().url("app", held_db), server().url("admin", held_db)));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  hold(true);
  const auto t1 = std::chrono::steady_clock::now();
  auto r = open_and_label(held_db, "Held");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::seconds(15));
  EXPECT_EQ(graph_count(held_db), 2);
  // Nor may it lock the runner lock's table itself.
  auto refused = outsider->query("SELECT 1 FROM public._quorvel_runner_lock FOR UPDATE NOWAIT");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().sqlstate, "42501") << refused.error().message;
  outsider.reset();
  first->reset();
  for (const auto& db : {seen_db, held_db}) admin_exec("postgres", "DROP DATABASE \"" + db + "\" WITH (FORCE)");
  admin_exec(db_, "DROP ROLE " + role);
}

// pgmq.create, which the first open's scripts call, waits for an advisory
// lock per queue that any role that may connect can take: held, it fails
// that open once the operation time-out passes, naming the session, instead
// of holding it for the script's bound; once it goes, the open goes through.
// An application works the store as its working role while a maintenance
// tool, another process, opens the same database with the administrator's
// URL as both its working and its administrator URL (a superuser working
// role is allowed, with its warning), making a new graph label on the way.
// No open takes a right the engine granted from a role that works the
// store (the engine's record of them: the roles holding the runner lock's
// row rights), whoever opens; only what the engine never grants goes. The
// application then writes, reads and opens alone, before and after the
// administrator opens alone too.
TEST_F(StoreTest, NoOpenTakesARightFromARoleThatWorksTheStore) {
  PGTEST_REQUIRE_AGE();
  const Scope a = scope("a");
  write(a, {write_op::KvPut{"k", "one"}, write_op::GraphNodeUpsert{"quorvel_graph", "\x01", "Person", {}}});
  const auto granted = rights_of(db_, "quorvel_app");
  // Its rights but those on the labels the tool makes.
  auto kept = [&] {
    auto now = rights_of(db_, "quorvel_app");
    std::erase_if(now, [](const std::string& r) {
      return r.starts_with("quorvel_graph.Machine") || r.starts_with("quorvel_graph.RUNS");
    });
    return now;
  };
  auto lock_rights = [&] {
    return std::string(*admin_query(db_, "SELECT (has_column_privilege('quorvel_app', 'public._quorvel_runner_lock', "
                                         "'one', 'SELECT') AND has_column_privilege('quorvel_app', "
                                         "'public._quorvel_runner_lock', 'one', 'UPDATE'))::text")
                           .text(0, 0));
  };
  ASSERT_EQ(lock_rights(), "true");
  // What the engine never grants it: a table it does not use, a right it
  // has no need of, a grant option, a table-wide right on the lock's table.
  admin_exec(db_, "GRANT SELECT ON public.episodes TO quorvel_app; GRANT TRUNCATE ON public.quorvel_kv TO quorvel_app; "
                  "GRANT SELECT ON public.chunks TO quorvel_app WITH GRANT OPTION; GRANT UPDATE ON "
                  "public._quorvel_runner_lock TO quorvel_app; GRANT SELECT ON quorvel_graph.\"Person\" TO "
                  "quorvel_app WITH GRANT OPTION");
  const auto dir = std::filesystem::temp_directory_path() / ("quorvel_" + db_ + "_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string admin = server().url("admin", db_);
  EXPECT_EQ(run_together({{admin, admin, "open", "tool", "Machine", "RUNS"}}, dir), std::vector<std::string>{""});
  std::filesystem::remove_all(dir);
  EXPECT_EQ(kept(), granted);
  EXPECT_EQ(lock_rights(), "true");
  EXPECT_EQ(admin_query(db_, "SELECT count(*) FROM pg_class c, aclexplode(c.relacl) a WHERE a.grantee = "
                             "'quorvel_app'::regrole AND a.is_grantable")
                .int64(0, 0),
            0);
  // The graph's new labels come with the working role's rights.
  EXPECT_EQ(admin_query(db_, "SELECT has_table_privilege('quorvel_app', 'quorvel_graph.\"Machine\"', 'INSERT')::text")
                .text(0, 0),
            "true");

  auto works = [&](const std::shared_ptr<PostgresStorage>& store, const std::string& value) {
    get(store->atomic_write(a, std::vector<WriteOp>{write_op::KvPut{"k", value},
                                                    write_op::GraphNodeUpsert{"quorvel_graph", value, "Machine", {}}}));
    EXPECT_EQ(get(store->read_as_of(a, "k", Hlc::latest()))->value.view(), value);
    auto rows = get(store->graph_traverse(a, GraphQuery{"quorvel_graph", "MATCH (m:Machine {scope: $scope}) RETURN "
                                                                         "count(m) AS n", {}},
                                          std::nullopt));
    EXPECT_FALSE(rows.rows.empty());
  };
  works(store_, "two");
  works(get(PostgresStorage::connect(server().url("app", db_))), "three");
  ASSERT_TRUE(rt::block_on(PostgresStorage::connect(admin)));
  works(get(PostgresStorage::connect(server().url("app", db_))), "four");
  EXPECT_EQ(kept(), granted);
}

TEST_F(StoreTest, AnOutsiderHoldingPgmqsQueueLockHoldsTheFirstOpenOnlyForTheOperationTimeOut) {
  const std::string role = db_ + "_outsider";
  admin_exec(db_, "DROP ROLE IF EXISTS " + role + "; CREATE ROLE " + role + " LOGIN PASSWORD 'outsider'");
  fresh_database(db_);
  auto outsider = std::move(Conn::open("postgresql://" + role + ":outsider@" + server().host + ":" +
                                       std::to_string(server().port) + "/" + db_ + "?application_name=queue_squatter")
                                .value());
  ASSERT_TRUE(outsider->run("SELECT pg_advisory_lock(hashtext('pgmq.queue___quorvel_consolidate__'))"));
  auto pid = outsider->query("SELECT pg_backend_pid()::text");
  ASSERT_TRUE(pid);
  testing_env::EnvGuard env;
  env.set("QUORVEL_PG_OP_TIMEOUT", "3");
  env.set("QUORVEL_PG_MIGRATION_WAIT", "60");
  const auto t0 = std::chrono::steady_clock::now();
  auto open = std::async(std::launch::async, [&] {
    return rt::block_on(PostgresStorage::connect_with_admin(server().url("app", db_), server().url("admin", db_)));
  });
  const bool returned = open.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  const auto took = std::chrono::steady_clock::now() - t0;
  // Let a waiting open go before judging it.
  if (!returned) outsider.reset();
  auto r = open.get();
  ASSERT_TRUE(returned) << "the open waited for pgmq's lock past 20 s";
  ASSERT_FALSE(r);
  EXPECT_GE(took, std::chrono::seconds(3));
  EXPECT_NE(r.error().message().find("while executing migration 20260420000003: pgmq's lock on one of the engine's "
                                     "queues was held longer than 3s by session " +
                                     std::string(*pid->text(0, 0)) + " (role " + role.substr(0, 63) + ", application \"queue_squatter\""),
            std::string::npos)
      << r.error().message();
  outsider.reset();
  auto store = rt::block_on(PostgresStorage::connect_with_admin(server().url("app", db_), server().url("admin", db_)));
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(version_of(db_), kLatestVersion);
  admin_exec(db_, "DROP ROLE " + role);
}

TEST_F(StoreTest, LabelsMadeBeforeTheUpgradeAreIndexedToo) {
  PGTEST_REQUIRE_AGE();
  fresh_database(db_);
  const auto all = migrations();
  const auto before = std::find_if(all.begin(), all.end(), [](const Migration& m) { return m.version > 20261216000024; });
  ASSERT_TRUE(rt::block_on(PgClient::migrate(server().url("admin", db_),
                                             MigrateOptions{all.subspan(0, std::size_t(before - all.begin()))})));
  admin_exec(db_, "SELECT quorvel_graph_labels('quorvel_graph', '{Person}', '{KNOWS}')");
  EXPECT_NE(unindexed_labels(db_), "");
  auto store = get(PostgresStorage::connect_with_admin(server().url("app", db_), server().url("admin", db_)));
  EXPECT_EQ(unindexed_labels(db_), "");
  get(store->atomic_write(scope("a"), std::vector<WriteOp>{
                                          write_op::GraphNodeUpsert{"quorvel_graph", "\x01", "Person", {}},
                                          write_op::GraphNodeUpsert{"quorvel_graph", "\x02", "Org", {}},
                                          write_op::GraphEdgeUpsert{"quorvel_graph", "\x01", "\x02", "KNOWS", {}},
                                          write_op::GraphEdgeUpsert{"quorvel_graph", "\x01", "\x02", "WORKS_AT", {}}}));
  EXPECT_EQ(unindexed_labels(db_), "");
  EXPECT_EQ(graph_count(db_, "_ag_label_edge"), 2);
}

// A variable-length traversal left to AGE (more hops than are written out) loads every
// tenant's edges into its session's cache, which AGE keeps for the
// session's life: that session is closed once the traversal is done, and
// the pool's other sessions stay. One written as fixed lengths keeps its
// session.
TEST_F(StoreTest, AVariableLengthTraversalLeavesNoSessionWithItsCache) {
  PGTEST_REQUIRE_AGE();
  const Scope a = scope("a");
  write(a, {write_op::GraphNodeUpsert{"quorvel_graph", "\x01", "Person", json::Value{{"name", "one"}}},
            write_op::GraphNodeUpsert{"quorvel_graph", "\x02", "Person", json::Value{{"name", "two"}}},
            write_op::GraphNodeUpsert{"quorvel_graph", "\x03", "Person", json::Value{{"name", "three"}}},
            write_op::GraphEdgeUpsert{"quorvel_graph", "\x01", "\x02", "KNOWS", {}},
            write_op::GraphEdgeUpsert{"quorvel_graph", "\x02", "\x03", "KNOWS", {}}});
  auto sessions = [&] {
    std::set<std::int64_t> out;
    auto rows = admin_query(db_, "SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND usename = "
                                 "'quorvel_app'");
    for (int i = 0; i < rows.size(); ++i) out.insert(*rows.int64(i, 0));
    return out;
  };
  auto traverse = [&](const std::string& q) {
    auto r = rt::block_on(store_->graph_traverse(a, GraphQuery{"quorvel_graph", q, {}}, std::nullopt));
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->rows : std::vector<std::vector<json::Value>>{};
  };
  const std::string plain = "MATCH (x {scope: $scope})-[:KNOWS {scope: $scope}]->(y {scope: $scope}) RETURN count(*) AS n";
  EXPECT_EQ(traverse(plain), (std::vector<std::vector<json::Value>>{{2}}));
  const auto before = sessions();
  EXPECT_EQ(traverse(plain), (std::vector<std::vector<json::Value>>{{2}}));
  EXPECT_EQ(sessions(), before);
  EXPECT_EQ(traverse("MATCH (x {scope: $scope, name: 'one'})-[:KNOWS*1..2 {scope: $scope}]->(y {scope: $scope}) "
                     "RETURN count(y) AS n"),
            (std::vector<std::vector<json::Value>>{{2}}));
  EXPECT_EQ(sessions(), before);
  EXPECT_EQ(traverse("MATCH (x {scope: $scope, name: 'one'})-[:KNOWS*1..6 {scope: $scope}]->(y {scope: $scope}) "
                     "RETURN count(y) AS n"),
            (std::vector<std::vector<json::Value>>{{2}}));
  std::set<std::int64_t> after;
  for (int i = 0; i < 100 && (after = sessions()).size() >= before.size(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(after.size() + 1, before.size());
  EXPECT_TRUE(std::includes(before.begin(), before.end(), after.begin(), after.end()));
}

namespace {

// Another tenant's graph written straight into AGE's tables as the
// administrator: `n` Person vertices of scope `tenant` (ids aa000001...),
// each with a KNOWS edge to the next, and `hub` more edges from the first.
void fill_tenant(const std::string& db, const std::string& tenant, int n, int hub) {
  admin_exec(db, "WITH v AS (INSERT INTO quorvel_graph.\"Person\" (properties) SELECT format('{\"id\": \"aa%s\", "
                 "\"scope\": \"" + tenant + "\", \"name\": \"n%s\"}', lpad(to_hex(i), 6, '0'), i)::ag_catalog.agtype "
                 "FROM generate_series(1, " + std::to_string(n) + ") i RETURNING id), "
                 "chain AS (INSERT INTO quorvel_graph.\"KNOWS\" (start_id, end_id, properties) SELECT s, e, "
                 "'{\"scope\": \"" + tenant + "\"}'::ag_catalog.agtype FROM (SELECT id s, lead(id) OVER (ORDER BY id) e "
                 "FROM v) x WHERE e IS NOT NULL) "
                 "INSERT INTO quorvel_graph.\"KNOWS\" (start_id, end_id, properties) SELECT (SELECT id FROM v ORDER BY id LIMIT 1), "
                 "t.id, '{\"scope\": \"" + tenant + "\"}'::ag_catalog.agtype FROM v t ORDER BY t.id DESC LIMIT " +
                 std::to_string(hub) + "; ANALYZE quorvel_graph.\"Person\"; ANALYZE quorvel_graph.\"KNOWS\"");
}

// The id of fill_tenant's vertex i.
std::string filled(int i) {
  return std::string{'\xaa', static_cast<char>(i >> 16), static_cast<char>(i >> 8), static_cast<char>(i)};
}

// Rows of a label's table read so far by heap scans and index fetches.
std::int64_t rows_read(const std::string& db, const std::string& label) {
  return *admin_query(db, "SELECT coalesce(seq_tup_read, 0) + coalesce(idx_tup_fetch, 0) FROM pg_stat_user_tables "
                          "WHERE schemaname = 'quorvel_graph' AND relname = '" + label + "'")
              .int64(0, 0);
}

// The working role's sessions.
std::set<std::int64_t> app_sessions(const std::string& db) {
  std::set<std::int64_t> out;
  auto rows = admin_query(db, "SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND usename = "
                              "'quorvel_app'");
  for (int i = 0; i < rows.size(); ++i) out.insert(*rows.int64(i, 0));
  return out;
}

// Runs `work` on a store of its own and returns how many rows of the label
// it read: its sessions have ended (a session reports its counts as it
// ends) when this returns.
std::int64_t rows_read_by(const std::string& db, const std::string& label,
                          const std::function<void(PostgresStorage&)>& work) {
  const auto others = app_sessions(db);
  const std::int64_t before = rows_read(db, label);
  {
    auto store = get(PostgresStorage::connect_no_migrate(server().url("app", db)));
    work(*store);
  }
  for (int i = 0; i < 500; ++i) {
    const auto now = app_sessions(db);
    if (std::includes(others.begin(), others.end(), now.begin(), now.end())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return rows_read(db, label) - before;
}

}  // namespace

// A tenant's edge writes find their ends and then the ends' edges through
// the label's indexes: beside the tenant's own 6,000 edges (a hub of 2,000
// among them) a batch that adds, updates, removes and misses edges reads a
// handful of them, and does what MERGE and SET += do.
TEST_F(StoreTest, ATenantsEdgeWritesReadOnlyTheEdgesOfTheirEnds) {
  PGTEST_REQUIRE_AGE();
  const Scope big = scope("big");
  const std::string g = "quorvel_graph";
  write(big, {write_op::GraphNodeUpsert{g, "\x01", "Person", {}}, write_op::GraphEdgeUpsert{g, "\x01", "\x01", "KNOWS", {}}});
  fill_tenant(db_, "big", 4000, 2000);
  const std::int64_t read = rows_read_by(db_, "KNOWS", [&](PostgresStorage& s) {
    get(s.atomic_write(big, std::vector<WriteOp>{
                                // the hub's and a node's new edges, an existing one twice
                                write_op::GraphEdgeUpsert{g, filled(1), filled(10), "KNOWS", json::Value{{"w", 1}}},
                                write_op::GraphEdgeUpsert{g, filled(20), filled(1), "KNOWS", json::Value{{"w", 2}}},
                                write_op::GraphEdgeUpsert{g, filled(30), filled(31), "KNOWS", json::Value{{"w", 3}, {"v", 3}}},
                                write_op::GraphEdgeUpsert{g, filled(30), filled(31), "KNOWS", json::Value{{"w", nullptr}}},
                                write_op::GraphEdgeDelete{g, filled(40), filled(41), "KNOWS", false},
                                write_op::GraphEdgeUpsert{g, filled(50), "missing", "KNOWS", {}}}));
  });
  EXPECT_LT(read, 100);
  auto props = [&](int from, int to) {
    auto r = admin_query(db_, "SELECT coalesce(string_agg(e.properties::text, ';'), '') FROM quorvel_graph.\"KNOWS\" e "
                              "JOIN quorvel_graph.\"Person\" a ON a.id OPERATOR(ag_catalog.=) e.start_id JOIN "
                              "quorvel_graph.\"Person\" b ON b.id OPERATOR(ag_catalog.=) e.end_id WHERE a.properties::text LIKE '%\"n" + std::to_string(from) +
                              "\"%' AND b.properties::text LIKE '%\"n" + std::to_string(to) + "\"%'");
    return std::string(*r.text(0, 0));
  };
  EXPECT_EQ(props(1, 10), "{\"w\": 1, \"scope\": \"big\"}");
  EXPECT_EQ(props(20, 1), "{\"w\": 2, \"scope\": \"big\"}");
  EXPECT_EQ(props(30, 31), "{\"v\": 3, \"scope\": \"big\"}");
  EXPECT_EQ(props(40, 41), "");
  EXPECT_EQ(graph_count(db_, "_ag_label_edge"), 1 + 3999 + 2000 + 2 - 1);
}

// A small tenant's variable-length traversal beside another tenant's graph
// reads its own edges only: AGE's own match loads every edge of the graph.
TEST_F(StoreTest, ASmallTenantsVariableLengthTraversalReadsOnlyItsOwnEdges) {
  PGTEST_REQUIRE_AGE();
  const Scope small = scope("small");
  const std::string g = "quorvel_graph";
  write(small, {write_op::GraphNodeUpsert{g, "\x01", "Person", json::Value{{"name", "one"}}},
                write_op::GraphNodeUpsert{g, "\x02", "Person", json::Value{{"name", "two"}}},
                write_op::GraphNodeUpsert{g, "\x03", "Person", json::Value{{"name", "three"}}},
                write_op::GraphEdgeUpsert{g, "\x01", "\x02", "KNOWS", {}},
                write_op::GraphEdgeUpsert{g, "\x02", "\x03", "KNOWS", {}},
                write_op::GraphEdgeUpsert{g, "\x03", "\x01", "KNOWS", {}}});
  fill_tenant(db_, "big", 4000, 0);
  using Rows = std::vector<std::vector<json::Value>>;
  const std::tuple<std::string, std::string, Rows> cases[] = {
      {"1..3", "->", Rows{{"one"}, {"three"}, {"two"}}},
      {"0..3", "->", Rows{{"one"}, {"one"}, {"three"}, {"two"}}},  // the start itself too
      {"1..3", "-", Rows{{"one"}, {"one"}, {"three"}, {"three"}, {"two"}, {"two"}}},  // both ways round
      {"0..3", "-", Rows{{"one"}, {"one"}, {"one"}, {"three"}, {"three"}, {"two"}, {"two"}}},
  };
  for (const auto& [hops, arrow, want] : cases) {
    SCOPED_TRACE(hops + arrow);
    Rows rows;
    const std::int64_t read = rows_read_by(db_, "KNOWS", [&](PostgresStorage& s) {
      rows = get(s.graph_traverse(small,
                                  GraphQuery{g, "MATCH (x {scope: $scope, name: 'one'})-[:KNOWS*" + hops +
                                                    " {scope: $scope}]" + arrow +
                                                    "(y {scope: $scope}) RETURN y.name AS n ORDER BY n",
                                             {}},
                                  std::nullopt))
                 .rows;
    });
    EXPECT_EQ(rows, want);
    EXPECT_LT(read, 100);
  }
}

// Variable-length matches written as breadth-first expansions answer as
// AGE's own match does (same rows, as many times), on tenants with the same
// ids, cycles, a self-loop, a two-cycle, a hub, edges both ways and of two
// relations, for every length form in every direction; comments and quoted
// forms in every slot of a pattern answer as AGE does. Where no form is
// expanded, AGE answers.
TEST_F(StoreTest, ExpandedVariableLengthsAnswerAsAgesOwnMatch) {
  PGTEST_REQUIRE_AGE();
  const std::string g = "quorvel_graph";
  using write_op::GraphEdgeUpsert, write_op::GraphNodeUpsert;
  auto id = [](int i) { return std::string(1, static_cast<char>(i)); };
  for (const char* tenant : {"a", "b"}) {
    const bool a = tenant[0] == 'a';
    std::vector<WriteOp> ops;
    for (int i = 1; i <= 7; ++i)
      ops.push_back(GraphNodeUpsert{g, id(i), i == 7 ? "Org" : "Person",
                                    json::Value{{"name", "p" + std::to_string(i)}, {"n", i}}});
    ops.push_back(GraphNodeUpsert{g, id(9), "Person", json::Value{{"name", "h"}}});
    const std::vector<std::pair<int, int>> knows =
        a ? std::vector<std::pair<int, int>>{{1, 2}, {2, 3}, {3, 1}, {3, 4}, {4, 4}, {4, 3}, {5, 9}, {6, 7}}
          : std::vector<std::pair<int, int>>{{1, 6}, {6, 1}, {6, 9}, {5, 6}};
    for (const auto& [from, to] : knows)
      ops.push_back(GraphEdgeUpsert{g, id(from), id(to), "KNOWS", json::Value{{"w", from % 2}}});
    for (int i = 1; i <= 7; ++i) ops.push_back(GraphEdgeUpsert{g, id(9), id(i), "KNOWS", json::Value{{"w", 1}}});
    ops.push_back(GraphEdgeUpsert{g, id(1), id(2), "LIKES", {}});
    ops.push_back(GraphEdgeUpsert{g, id(2), id(5), "LIKES", {}});
    write(scope(tenant), ops);
  }
  const std::string x = "MATCH (x {scope: $scope, name: ";
  const std::pair<std::string, bool> queries[] = {
      {x + "'p1'})-[:KNOWS*1..3 {scope: $scope}]->(y {scope: $scope}) RETURN y.name AS v", true},
      {"MATCH (x:Person {scope: $scope})-[r:KNOWS*2 {scope: $scope}]->(y {scope: $scope}) RETURN [x.name, r, y] AS v",
       true},
      {"MATCH p = (x {scope: $scope, name: 'h'})<-[*1..2 {scope: $scope}]-(y {scope: $scope}) RETURN p AS v", true},
      {x + "'p4'})-[r:KNOWS*..3 {scope: $scope}]-(y:Person {scope: $scope}) RETURN [y.name, size(r)] AS v", true},
      {"MATCH (x {scope: $scope})-[:KNOWS*1..4 {scope: $scope}]->(x {scope: $scope}) RETURN x.name AS v", true},
      {x + "'h'})-[r:KNOWS*1..3 {scope: $scope}]->(y {scope: $scope}) WHERE y.name STARTS WITH 'p' AND size(r) > 1 "
       "RETURN y.name AS v",
       true},
      {"MATCH (x:Person {scope: $scope})-[:KNOWS*1..2 {scope: $scope}]->(y {scope: $scope}) WITH x, count(y) AS c "
       "RETURN [x.name, c] AS v",
       true},
      {x + "'p1'})-[:KNOWS*2..3 {scope: $scope}]->(y {scope: $scope}) RETURN y.name AS v UNION ALL " + x +
           "'p2'})-[:LIKES*1..2 {scope: $scope}]->(y {scope: $scope}) RETURN y.name AS v",
       true},
      {x + "'h'})-[:KNOWS*1..3 {scope: $scope}]->(y:Person {scope: $scope, name: 'p3'}) RETURN y.name AS v", true},
      // A number in the relationship's properties (containment is not equality for numbers): AGE's own match.
      {x + "'h'})-[:KNOWS*1..3 {scope: $scope, w: 1}]->(y {scope: $scope}) RETURN y.name AS v", false},
      {"MATCH p = (x {scope: $scope, name: 'p5'})-[*1..3 {scope: $scope}]->(y {scope: $scope}) "
       "RETURN [length(p), y.name, [e IN relationships(p) | e.w], [n IN nodes(p) | n.name]] AS v",
       true},
      // An end bound before: AGE's own match.
      {"MATCH (y {scope: $scope, name: 'p3'}) MATCH (x {scope: $scope})-[:KNOWS*1..2 {scope: $scope}]->"
       "(y {scope: $scope}) RETURN x.name AS v",
       false},
      // Paths of length 0: the start itself, meeting the end's pattern.
      {x + "'p1'})-[:KNOWS*0..2 {scope: $scope}]->(y {scope: $scope}) RETURN y.name AS v", true},
      {x + "'p1'})-[:KNOWS*0..2 {scope: $scope}]->(y {scope: $scope, name: 'p1'}) RETURN y.name AS v", true},
      {"MATCH p = (x:Person {scope: $scope, name: 'p4'})-[r:KNOWS*0..1 {scope: $scope}]-(y:Person {scope: $scope}) "
       "RETURN [length(p), size(r), y.name, [n IN nodes(p) | n.name]] AS v",
       true},
      {"MATCH (x {scope: $scope})-[:KNOWS*0..1 {scope: $scope}]->(x {scope: $scope}) RETURN x.name AS v", true},
      {x + "'p6'})-[:KNOWS*0..2 {scope: $scope}]->(y:Org {scope: $scope}) RETURN y.name AS v", true},
      {"MATCH (x {scope: $scope})-[r:KNOWS*1..3 {scope: $scope, w: $odd}]->(y {scope: $scope}) RETURN r AS v", true},
      {"MATCH (x {scope: $scope})-[r:KNOWS*1..2 {scope: $scope}]-(y {scope: $scope, name: $end}) RETURN r AS v", true},
      // Both ways along two relations' edges between the same two vertices
      // (1 -> 2), on to the self-loop and the two-cycle.
      {"MATCH p = (x {scope: $scope, name: 'p2'})-[r*1..3 {scope: $scope}]-(y {scope: $scope}) RETURN [p, r] AS v",
       true},
      // The end is a node like any other: matched again, passed on, walked
      // from, returned, tested by a number.
      {"MATCH (x:Person {scope: $scope})-[*1..2 {scope: $scope}]->(y) MATCH (y)-[r:LIKES {scope: $scope}]->(z) "
       "RETURN count(r) AS v",
       true},
      {"MATCH (x:Person {scope: $scope})-[:KNOWS*1..2 {scope: $scope}]-(y) WITH y MATCH (y)-[:LIKES {scope: $scope}]->(z) "
       "RETURN [y.name, z.name] AS v",
       true},
      {"MATCH (x:Person {scope: $scope})-[*0..2 {scope: $scope}]->(y:Person {scope: $scope}) MATCH p = (y)-[:KNOWS*1..2 "
       "{scope: $scope}]-(z) RETURN [y.name, p] AS v",
       true},
      {"MATCH (x {scope: $scope, name: 'h'})-[:KNOWS*2 {scope: $scope}]->(y:Person) OPTIONAL MATCH (y)<-[:LIKES "
       "{scope: $scope}]-(z) RETURN [y, z.name] AS v",
       true},
      {"MATCH (x {scope: $scope, name: 'p1'})<-[*1..3 {scope: $scope}]-(y {scope: $scope, n: 2}) "
       "WHERE EXISTS((y)-[:LIKES {scope: $scope}]->()) RETURN y.name AS v",
       true},
      {"MATCH (x:Person {scope: $scope})-[:KNOWS*1..2 {scope: $scope}]->(y) WITH DISTINCT y MATCH (y)-[*1..2 "
       "{scope: $scope}]->(z) RETURN [y.name, z.name] AS v",
       true},
  };
  std::vector<std::pair<std::string, bool>> all(std::begin(queries), std::end(queries));
  // Every length form in every direction from every start, with paths and
  // relationship lists (cycles, a self-loop, a two-cycle and a hub).
  for (const char* length : {"*0..4", "*1..4", "*3..4", "*4"})
    for (const auto& [left, right] : {std::pair{"-", "->"}, std::pair{"<-", "-"}, std::pair{"-", "-"}})
      all.emplace_back(std::string("MATCH p = (x:Person {scope: $scope})") + left + "[r:KNOWS" + length +
                           " {scope: $scope}]" + right + "(y {scope: $scope}) RETURN [p, r, y.name] AS v",
                       true);
  auto age = Conn::open(server().url("admin", db_));
  ASSERT_TRUE(age) << age.error().message;
  ASSERT_TRUE((*age)->run("LOAD 'age'"));
  ASSERT_TRUE((*age)->run("SET search_path = ag_catalog, public"));
  auto sorted = [](const std::vector<std::vector<json::Value>>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(json::dump(r.at(0)));
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::map<std::string, json::Value> given{{"odd", json::Value(1)}, {"end", json::Value("p3")}};
  // AGE's own rows for the text as written, and the store's.
  auto both = [&](const std::string& q, const char* tenant) {
    Params p;
    p.text(std::string("{\"odd\": 1, \"end\": \"p3\", \"scope\": \"") + tenant + "\"}");
    auto own = (*age)->query("SELECT ag_catalog.agtype_out(v) FROM ag_catalog.cypher('quorvel_graph', $q$ " + q +
                                 " $q$, $1) AS (v ag_catalog.agtype)",
                             p);
    EXPECT_TRUE(own) << own.error().message;
    std::vector<std::vector<json::Value>> expected;
    for (int i = 0; own && i < own->size(); ++i) expected.push_back({*graph::agtype_json(*own->text(i, 0))});
    auto got = rt::block_on(store_->graph_traverse(scope(tenant), GraphQuery{g, q, given}, std::nullopt));
    EXPECT_TRUE(got) << got.error().message();
    return std::pair{sorted(expected), got ? sorted(got->rows) : std::vector<std::string>{}};
  };
  for (const auto& [q, rewritten] : all) {
    EXPECT_EQ(graph::expand_lengths(q, &given).has_value(), rewritten && q.find("$odd") == std::string::npos) << q;
    for (const char* tenant : {"a", "b"}) {
      SCOPED_TRACE(std::string(tenant) + ": " + q);
      const auto [own, got] = both(q, tenant);
      EXPECT_EQ(got, own);
      EXPECT_FALSE(own.empty());
    }
  }
  // The pattern is read, not copied: a comment in every slot of it, and
  // back-quoted names and string values of every form, answer as AGE does.
  const std::vector<std::string> words = {"MATCH", "p", "=", "(", "x", ":", "Person", "{", "scope", ":", "$scope",
                                          ",", "name", ":", "'p1'", "}", ")", "-", "[", "r", ":", "KNOWS", "*",
                                          "1", "..", "2", "{", "scope", ":", "$scope", "}", "]", "-", ">", "(",
                                          "y", ":", "Person", "{", "scope", ":", "$scope", ",", "name", ":",
                                          "'p3'", "}", ")"};
  const std::string tail = " WHERE size(r) > 0 RETURN [p, r, y.name] AS v";
  std::vector<std::string> forms;
  for (std::size_t slot = 1; slot < words.size(); ++slot)
    for (const char* filler : {" /* ) ] } , */ ", " // ) ] } ,\n"}) {
      std::string q;
      for (std::size_t i = 0; i < words.size(); ++i) q += (i == slot ? std::string(filler) : std::string(" ")) + words[i];
      forms.push_back(q + tail);
    }
  std::string plain;
  for (const auto& w : words) plain += " " + w;
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {" x ", " `x` "}, {" y ", " `y` "}, {" r ", " `r` "}, {" p ", " `p` "},
           {"Person", "`Person`"}, {"KNOWS", "`KNOWS`"}, {" name ", " `name` "}, {" scope ", " `scope` "},
           {"'p3'", "\"p3\""}, {"'p3'", "'p\\u0033'"}, {"'p3'", "'p3'' '"}, {"'p1'", "\"p1\""},
           {"'p3'", "'p3 // */'"}, {"'p1'", "$end"}, {"'p1'", "'p\\u0031'"}}) {
    std::string q = plain;
    for (auto at = q.find(from); at != std::string::npos; at = q.find(from, at + to.size())) q.replace(at, from.size(), to);
    forms.push_back(q + tail);
  }
  for (const auto& q : forms) {
    SCOPED_TRACE(q);
    EXPECT_TRUE(graph::expand_lengths(q, &given));
    const auto [own, got] = both(q, "a");
    EXPECT_EQ(got, own);
  }
}

// An edge written while another batch deletes one of its ends: the edge's
// batch waits for the delete, then finds no end to join, so no edge is left
// pointing at a deleted node.
TEST_F(StoreTest, AnEdgeWaitsForTheDeleteOfItsEnd) {
  PGTEST_REQUIRE_AGE();
  auto other = get(PostgresStorage::connect_no_migrate(server().url("app", db_)));
  const Scope a = scope("a");
  const std::string g = "quorvel_graph";
  for (const char* end : {"\x02", "\x01"}) {
    SCOPED_TRACE(static_cast<int>(end[0]));
    write(a, {write_op::GraphNodeUpsert{g, "\x01", "Person", json::Value{}},
              write_op::GraphNodeUpsert{g, "\x02", "Person", json::Value{}}});
    HeldWriter deleting(store_, db_, a,
                        {write_op::GraphNodeDelete{g, end, false}, write_op::KvPut{"held", "deleting"}});
    ASSERT_TRUE(deleting.held);
    auto edge = std::async(std::launch::async, [&] {
      return rt::block_on(other->atomic_write(
          a, std::vector<WriteOp>{write_op::GraphEdgeUpsert{g, "\x01", "\x02", "KNOWS", json::Value{}}}));
    });
    EXPECT_EQ(edge.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
    deleting.release();
    ASSERT_TRUE(deleting.result.get());
    auto r = edge.get();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(graph_count(db_, "_ag_label_edge"), 0);
  }
}

namespace {

// Every vertex and edge with its properties, as the administrator reads
// them: a traversal that wrote anything changes it.
std::string graph_state(const std::string& db) {
  auto rows = admin_query(db,
                          "SELECT coalesce(string_agg(id::text || properties::text, ',' ORDER BY id), '') "
                          "FROM quorvel_graph._ag_label_vertex UNION ALL "
                          "SELECT coalesce(string_agg(id::text || properties::text, ',' ORDER BY id), '') "
                          "FROM quorvel_graph._ag_label_edge");
  return std::string(*rows.text(0, 0)) + "|" + std::string(*rows.text(1, 0));
}

}  // namespace

// Scope a's chain a-one -> a-two -> a-three and scope b's nodes, whose names
// mark anything of b that comes back to a.
class GraphCheckTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure() || !age_installed()) return;
    using write_op::GraphEdgeUpsert, write_op::GraphNodeUpsert;
    const std::string g = "quorvel_graph";
    write(scope("a"), {GraphNodeUpsert{g, "\x01", "Person", json::Value{{"name", "a-one"}, {"age", 30}}},
                       GraphNodeUpsert{g, "\x02", "Person", json::Value{{"name", "a-two"}, {"age", 40}}},
                       GraphNodeUpsert{g, "\x04", "Person", json::Value{{"name", "a-three"}, {"age", 50}}},
                       GraphNodeUpsert{g, "\x05", "Note", json::Value{{"name", "it's \"*/ //$scope"}}},
                       GraphEdgeUpsert{g, "\x01", "\x02", "KNOWS", json::Value{{"since", 2020}}},
                       GraphEdgeUpsert{g, "\x02", "\x04", "KNOWS", json::Value{{"since", 2021}}}});
    write(scope("b"), {GraphNodeUpsert{g, "\x01", "Person", json::Value{{"name", "b-secret-one"}, {"age", 30}}},
                       GraphNodeUpsert{g, "\x03", "Person", json::Value{{"name", "b-secret-two"}}},
                       GraphEdgeUpsert{g, "\x01", "\x03", "KNOWS", json::Value{{"since", 2020}}}});
  }

  StorageResult<GraphResult> traverse(const std::string& q, std::map<std::string, json::Value> params = {},
                                      const char* in = "a") {
    return rt::block_on(
        store_->graph_traverse(scope(in), GraphQuery{"quorvel_graph", q, std::move(params)}, std::nullopt));
  }

  // A working role of the test's own, made anew (no settings of its own).
  std::string fresh_role(const std::string& suffix) {
    const std::string role = db_.substr(0, 40) + suffix;
    admin_exec("postgres", "DROP ROLE IF EXISTS " + role + "; CREATE ROLE " + role + " LOGIN PASSWORD 'pw'");
    return role;
  }
  std::string role_url(const std::string& role) const {
    return "postgresql://" + role + ":pw@" + server().host + ":" + std::to_string(server().port) + "/" + db_;
  }

  // A session of the working role opened before the forms run. A backend
  // that crashes makes the server end every session, this one too; a form
  // that only fails leaves it as it was.
  struct Watch {
    std::unique_ptr<Conn> conn;
    std::int64_t pid = 0;
    bool alive() const {
      auto r = conn->query("SELECT pg_backend_pid()");
      return r && r->int64(0, 0) == pid;
    }
  };
  Watch watch() {
    auto c = pgtest::client_session(server().url("app", db_));
    if (!c) throw std::runtime_error(c.error().message);
    Watch w{std::move(*c)};
    w.pid = *w.conn->query("SELECT pg_backend_pid()")->int64(0, 0);
    return w;
  }

  // The server's user limits the address space of the working role's
  // sessions to `headroom_kb` more than each holds, or lifts the limit
  // (nullopt). How many sessions it limited.
  int limit_sessions(std::optional<std::int64_t> headroom_kb) {
    const std::string as_server = geteuid() == 0 ? "runuser -u postgres -- " : "";
    auto sessions = admin_query(db_, "SELECT pid FROM pg_stat_activity WHERE datname = current_database() "
                                     "AND usename = 'quorvel_app'");
    int limited = 0;
    for (int i = 0; i < sessions.size(); ++i) {
      const std::int64_t pid = *sessions.int64(i, 0);
      std::ifstream status("/proc/" + std::to_string(pid) + "/status");
      std::int64_t kb = 0;
      for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmSize:")) kb = std::stoll(line.substr(7));
      if (kb == 0) continue;
      const std::string limit = headroom_kb ? std::to_string((kb + *headroom_kb) * 1024) : "unlimited";
      limited += std::system((as_server + "prlimit --pid " + std::to_string(pid) + " --as=" + limit + ": 2>/dev/null")
                                 .c_str()) == 0;
    }
    return limited;
  }

  // Runs each query with the working role's sessions held to 256 MB more
  // than they hold: each is refused by the check or ends without running
  // out of memory; enough of both to show the generator reached each.
  void expect_refused_or_within_256mb(const std::set<std::string>& queries,
                                      const std::map<std::string, json::Value>& params = {}) {
    std::size_t ran = 0, refused = 0;
    for (const auto& q : queries) {
      ASSERT_TRUE(traverse("MATCH (n {scope: $scope}) RETURN count(n) AS c"));
      ASSERT_GT(limit_sessions(256 * 1024), 0);
      auto r = traverse(q, params);
      limit_sessions(std::nullopt);
      if (!r && r.error().detail().starts_with("postgres: graph query refused: ")) {
        ++refused;
        continue;
      }
      ++ran;
      if (!r) {
        EXPECT_EQ(r.error().detail().find("out of memory"), std::string::npos) << q << "\n" << r.error().detail();
        EXPECT_EQ(r.error().detail().find("exceeds the maximum"), std::string::npos) << q << "\n" << r.error().detail();
      }
    }
    EXPECT_GT(ran, 20u);
    EXPECT_GT(refused, 20u);
  }

  // Nothing of scope b in what came back.
  static bool leaks(const GraphResult& r) {
    for (const auto& row : r.rows)
      for (const auto& cell : row)
        if (json::dump(cell).find("b-secret") != std::string::npos) return true;
    return false;
  }

  using Rows = std::vector<std::vector<json::Value>>;

  // AGE's own rows for the text as written, on a session of the
  // administrator's with AGE's own settings, read as the store reads them.
  Rows own_rows(const std::string& q, std::size_t columns, const std::string& params = "{}", const char* in = "a") {
    if (!age_) {
      auto c = Conn::open(server().url("admin", db_));
      if (!c) throw std::runtime_error(c.error().message);
      age_ = std::move(*c);
      if (!age_->run("LOAD 'age'") || !age_->run("SET search_path = ag_catalog, public"))
        throw std::runtime_error("AGE does not load");
    }
    auto map = json::Value::parse(params);
    map["scope"] = in;
    Params p;
    p.text(json::dump(map));
    std::string defs;
    for (std::size_t c = 0; c < columns; ++c) defs += (c ? ", c" : "c") + std::to_string(c) + " ag_catalog.agtype";
    auto own = age_->query("SELECT * FROM ag_catalog.cypher('quorvel_graph', $q$ " + q + " $q$, $1) AS (" + defs + ")", p);
    if (!own) throw std::runtime_error(own.error().message);
    Rows out;
    for (int i = 0; i < own->size(); ++i) {
      auto& row = out.emplace_back();
      for (std::size_t c = 0; c < columns; ++c) row.push_back(graph::traversal_value(own->text(i, static_cast<int>(c))));
    }
    return out;
  }



  std::unique_ptr<Conn> age_;
};

// The ways past the first check that a review found, on AGE as the working
// role: refused before anything runs, or (parameters, which no longer enter
// the text) reading only scope a.
TEST_F(GraphCheckTest, TheReviewedBypassesAreClosedOnAge) {
  PGTEST_REQUIRE_AGE();
  const std::string before = graph_state(db_);
  const std::int64_t vertices = graph_count(db_);
  for (const auto& [q, why] : pgtest::cypher_bypasses()) {
    if (!why) continue;
    auto r = traverse(q);
    ASSERT_FALSE(r) << q;
    EXPECT_TRUE(r.error().detail().starts_with("postgres: graph query refused: ")) << r.error().detail();
  }
  for (std::string p : {"\" OR true MATCH (m) RETURN m //", "*/ MATCH (m) RETURN m //", "' OR true //"})
    for (std::string q : {"MATCH (n {scope: $scope}) WHERE n.name = \"$p\" RETURN n.name AS name",
                          "MATCH (n {scope: $scope}) /* $p */ RETURN n.name AS name"}) {
      auto r = traverse(q, {{"p", p}});
      ASSERT_TRUE(r) << q << ": " << r.error().message();
      EXPECT_FALSE(leaks(*r)) << q;
    }
  // A pattern inside an expression reads the whole graph unless it is bound
  // too: these would tell a that b's node exists.
  for (std::string test : {"(:Person {name: 'b-secret-one'})", "exists((:Person {name: 'b-secret-one'}))",
                           "EXISTS { MATCH (m {name: 'b-secret-one'}) }"}) {
    auto r = traverse("MATCH (n {scope: $scope}) RETURN CASE WHEN " + test + " THEN 'b-secret seen' END AS name");
    EXPECT_FALSE(r && leaks(*r)) << test;
    ASSERT_FALSE(r) << test;
    EXPECT_TRUE(r.error().detail().starts_with("postgres: graph query refused: ")) << r.error().detail();
  }
  // An edge made from a map would let startNode() read any vertex by id.
  const std::string b_id = std::string(*admin_query(db_,
                                                    "SELECT id::text FROM quorvel_graph._ag_label_vertex "
                                                    "WHERE properties::text LIKE '%b-secret-one%'")
                                           .text(0, 0));
  auto forged = traverse("RETURN startNode({id: 1, label: 'KNOWS', start_id: " + b_id + ", end_id: " + b_id +
                         ", properties: {}}::edge) AS name");
  EXPECT_FALSE(forged && leaks(*forged));
  EXPECT_FALSE(forged) << json::dump(forged->rows);
  EXPECT_EQ(graph_count(db_), vertices);
  EXPECT_EQ(graph_state(db_), before);
}

// Every form of the check's table on AGE as the working role: each is
// refused, fails in AGE, or returns scope a's rows only; none changes the
// graph, and none ends the server's other sessions.
TEST_F(GraphCheckTest, EveryFormReadsOnlyItsScopeOnAge) {
  PGTEST_REQUIRE_AGE();
  const std::string before = graph_state(db_);
  const Watch other = watch();
  std::size_t ran = 0;
  for (const auto& [q, why] : pgtest::cypher_forms()) {
    auto r = traverse(q, {{"name", "a-one"}, {"props", json::Value{{"scope", "b"}}}, {"ids", json::Value::array({1})}});
    ASSERT_TRUE(other.alive()) << "the server ended its sessions after: " << q;
    if (!r) continue;
    ++ran;
    EXPECT_FALSE(why) << "refused by the check, yet it ran: " << q;
    EXPECT_FALSE(leaks(*r)) << q << "\n" << json::dump(r->rows);
    ASSERT_EQ(graph_state(db_), before) << q;
  }
  // The table is not all failures: most of what the check accepts runs.
  EXPECT_GT(ran, 100u);
  EXPECT_EQ(graph_state(db_), before);
}

// The forms that crash AGE 1.8.0's server are refused before they reach it.
TEST_F(GraphCheckTest, TheFormsThatCrashAgeAreRefused) {
  PGTEST_REQUIRE_AGE();
  const std::string before = graph_state(db_);
  const Watch other = watch();
  for (const auto& [q, why] : pgtest::cypher_crashes()) {
    auto r = traverse(q, {{"ids", json::Value::array({1})}});
    ASSERT_TRUE(other.alive()) << "the server ended its sessions after: " << q;
    ASSERT_FALSE(r) << q;
    EXPECT_EQ(r.error().detail(), "postgres: graph query refused: " + *why) << q;
  }
  EXPECT_EQ(graph_state(db_), before);
}

// A grouping that collects, read again by a later clause: AGE's collect()
// ends its list in its own state as it hands it out, and a grouping hashed
// under the traversal's settings inside a nested loop is handed out again
// on each pass, which crashed the server (signal 11). Each form answers
// AGE's own rows for its text, and a session opened before stays
// connected.
TEST_F(GraphCheckTest, GroupingsThatCollectAnswerWhenReadAgain) {
  PGTEST_REQUIRE_AGE();
  using write_op::GraphEdgeUpsert, write_op::GraphNodeUpsert;
  const std::string g = "quorvel_graph";
  write(scope("a"), {GraphNodeUpsert{g, "\x07", "Place", json::Value{{"name", "a-home"}}},
                     GraphEdgeUpsert{g, "\x01", "\x07", "AT", {}}, GraphEdgeUpsert{g, "\x02", "\x07", "AT", {}},
                     GraphEdgeUpsert{g, "\x04", "\x01", "KNOWS", json::Value{{"since", 2022}}}});
  const Watch other = watch();
  const std::string s = "{scope: $scope}";
  const std::pair<std::string, std::size_t> queries[] = {
      {"MATCH (a " + s + ")-[*1..1 " + s + "]->(b " + s + ") WITH a, collect(b.age) AS w MATCH (a)-[r:AT " + s +
           "]->(o) RETURN w AS w",
       1},
      {"MATCH (a " + s + ")-[:KNOWS " + s + "]->(b) WITH a, collect(b.age) AS w MATCH (a)-[r:KNOWS " + s +
           "]->(o) RETURN w AS w, o.name AS o",
       2},
      {"MATCH (a:Person " + s + ") WITH a, collect(a) AS l OPTIONAL MATCH (a)-[:AT " + s +
           "]->(o) RETURN size(l) AS l, o.name AS o",
       2},
      {"MATCH (a " + s + ") WITH a.name AS k, collect(a.age) AS l MATCH (b " + s.substr(0, s.size() - 1) +
           ", name: k})-[:KNOWS " + s + "]->(c) RETURN k AS k, l AS l, c.name AS c",
       3},
      {"MATCH (a " + s + ")-[*1..2 " + s + "]-(b " + s + ") WITH DISTINCT a, collect(b.name) AS l MATCH (a)-[:KNOWS " +
           s + "]->(c)-[:AT " + s + "]->(d) RETURN a.name AS a, l AS l, d.name AS d",
       3},
      {"MATCH (n:Person " + s + ") RETURN n.name AS n, COUNT { MATCH (n)-[:KNOWS " + s +
           "]->(m) WITH m, collect(m.age) AS l MATCH (m)-[:KNOWS " + s + "]->(q) RETURN l } AS c",
       2},
      {"MATCH (a:Person " + s + ") WITH a, collect(a.name) AS l, count(*) AS c UNWIND l AS x MATCH (a)-[:KNOWS " + s +
           "]->(b) RETURN x AS x, c AS c, b.name AS b",
       3},
  };
  for (const auto& [q, columns] : queries) {
    SCOPED_TRACE(q);
    auto r = traverse(q);
    ASSERT_TRUE(other.alive()) << "the server ended its sessions";
    ASSERT_TRUE(r) << r.error().message();
    const auto own = own_rows(q, columns);
    EXPECT_EQ(pgtest::unordered_rows(r->rows), pgtest::unordered_rows(own));
    EXPECT_FALSE(own.empty());
  }
}

// Well-formed scoped reads still return their rows, and parameters reach
// AGE as values, whatever characters they hold.
TEST_F(GraphCheckTest, ScopedReadsReturnTheirRows) {
  PGTEST_REQUIRE_AGE();
  using Rows = std::vector<std::vector<json::Value>>;
  auto rows = [&](const std::string& q, std::map<std::string, json::Value> params = {}) {
    auto r = traverse(q, std::move(params));
    EXPECT_TRUE(r) << q << ": " << r.error().message();
    return r ? r->rows : Rows{};
  };
  EXPECT_EQ(rows("MATCH (n:Person {scope: $scope}) RETURN n.name AS name ORDER BY name"),
            (Rows{{"a-one"}, {"a-three"}, {"a-two"}}));
  EXPECT_EQ(rows("MATCH (x:Person {scope: $scope})-[r:KNOWS {scope: $scope}]->(y {scope: $scope}) "
                 "RETURN x.name AS x, r.since AS since, y.name AS y ORDER BY since"),
            (Rows{{"a-one", 2020, "a-two"}, {"a-two", 2021, "a-three"}}));
  EXPECT_EQ(rows("MATCH p = (x {scope: $scope, name: $name})-[:KNOWS*1..3 {scope: $scope}]->(y {scope: $scope}) "
                 "RETURN y.name AS name, length(p) AS hops ORDER BY hops",
                 {{"name", "a-one"}}),
            (Rows{{"a-two", 1}, {"a-three", 2}}));
  EXPECT_EQ(rows("MATCH (n:Person {scope: $scope}) RETURN count(n) AS c, sum(n.age) AS total, max(n.age) AS oldest"),
            (Rows{{3, 120, 50}}));
  EXPECT_EQ(rows("MATCH (n:Person {scope: $scope}) RETURN n.name AS name ORDER BY n.age DESC SKIP 1 LIMIT 1"),
            (Rows{{"a-two"}}));
  EXPECT_EQ(rows("MATCH (n:Person {scope: $scope}) WHERE EXISTS { (n {scope: $scope})-[:KNOWS {scope: $scope}]->"
                 "(:Person {scope: $scope}) } RETURN toUpper(n.name) AS name ORDER BY name"),
            (Rows{{"A-ONE"}, {"A-TWO"}}));
  EXPECT_EQ(rows("MATCH (n {scope: $scope, name: $name}) RETURN labels(n)[0] AS label",
                 {{"name", "it's \"*/ //$scope"}}),
            (Rows{{"Note"}}));
  // The call's scope wins over a parameter of that name.
  EXPECT_EQ(rows("MATCH (n:Person {scope: $scope}) RETURN count(n) AS c", {{"scope", "b"}}), (Rows{{3}}));
}

// The idioms of a memory graph answer on each tenant with its own rows: a
// bound variable met again, a batch lookup by pattern properties, reduce()
// over numbers and strings, booleans as values.
TEST_F(GraphCheckTest, CommonIdiomsAnswerOnEachTenant) {
  PGTEST_REQUIRE_AGE();
  using write_op::GraphNodeUpsert;
  write(scope("a"), {GraphNodeUpsert{"quorvel_graph", "\x06", "Tagged",
                                     json::Value{{"name", "a-t"}, {"tags", json::Value::array({"x", "y"})}}}});
  write(scope("b"), {GraphNodeUpsert{"quorvel_graph", "\x06", "Tagged",
                                     json::Value{{"name", "b-secret-t"}, {"tags", json::Value::array({"z"})}}}});
  using Rows = std::vector<std::vector<json::Value>>;
  const json::Value null;
  const std::string pn = "MATCH (n:Person {scope: $scope}) ";
  struct Case {
    std::string query;
    Rows a, b;
  };
  const Case cases[] = {
      {pn + "OPTIONAL MATCH (n)-[r:KNOWS {scope: $scope}]->(m {scope: $scope}) RETURN n.name AS a, m.name AS b "
            "ORDER BY a",
       {{"a-one", "a-two"}, {"a-three", null}, {"a-two", "a-three"}},
       {{"b-secret-one", "b-secret-two"}, {"b-secret-two", null}}},
      {pn + "MATCH (m:Person {scope: $scope}) MATCH (n)-[r:KNOWS {scope: $scope}]->(m) "
            "RETURN n.name AS a, m.name AS b ORDER BY a",
       {{"a-one", "a-two"}, {"a-two", "a-three"}},
       {{"b-secret-one", "b-secret-two"}}},
      {pn + "WHERE EXISTS((n)-[:KNOWS {scope: $scope}]->({scope: $scope})) RETURN n.name AS a ORDER BY a",
       {{"a-one"}, {"a-two"}},
       {{"b-secret-one"}}},
      {pn + "WITH n MATCH (m:Person {scope: $scope, name: $to}) MATCH p = (n)-[*1..4 {scope: $scope}]-(m) "
            "WHERE n.name = $from RETURN length(p) AS hops",
       {{2}},
       {{1}}},
      {"UNWIND $names AS i MATCH (n {scope: $scope, name: i}) RETURN n.name AS a ORDER BY a",
       {{"a-one"}, {"a-three"}},
       {{"b-secret-one"}}},
      {"MATCH p = (x {scope: $scope})-[:KNOWS*1..2 {scope: $scope}]->(y {scope: $scope}) "
       "RETURN reduce(w = 0, e IN relationships(p) | w + e.since) AS w, "
       "reduce(s = '', v IN nodes(p) | s + v.name + '/') AS s ORDER BY w",
       {{2020, "a-one/a-two/"}, {2021, "a-two/a-three/"}, {4041, "a-one/a-two/a-three/"}},
       {{2020, "b-secret-one/b-secret-two/"}}},
      {"RETURN reduce(s = 0, x IN [1, 2, 3] | s + x) AS v", {{6}}, {{6}}},
      {pn + "WITH n ORDER BY n.name RETURN collect(n.age > 35) AS c, toString(max(n.age) > 35) AS t",
       {{json::Value::array({false, true, true}), "true"}},
       {{json::Value::array({false}), "false"}}},
      // Values built in the traversal, read again and collected.
      {pn + "WITH n ORDER BY n.name WITH collect(n.name) AS names WITH names, size(names) AS c "
            "RETURN names AS names, c AS c, names[0] AS first",
       {{json::Value::array({"a-one", "a-three", "a-two"}), 3, "a-one"}},
       {{json::Value::array({"b-secret-one", "b-secret-two"}), 2, "b-secret-one"}}},
      {pn + "WITH n, split(n.name, '-') AS parts WITH n, parts[0] AS a, parts[1] AS b "
            "RETURN a AS a, b AS b, n.age AS age ORDER BY b",
       {{"a", "one", 30}, {"a", "three", 50}, {"a", "two", 40}},
       {{"b", "secret", 30}, {"b", "secret", null}}},
      {pn + "WITH n, split(n.name, '-') AS parts "
            "RETURN [i IN range(size(parts) - 1, 0, -1) | parts[i] + '.' + toString(i)] AS r ORDER BY n.name",
       {{json::Value::array({"one.1", "a.0"})}, {json::Value::array({"three.1", "a.0"})},
        {json::Value::array({"two.1", "a.0"})}},
       {{json::Value::array({"one.2", "secret.1", "b.0"})}, {json::Value::array({"two.2", "secret.1", "b.0"})}}},
      {pn + "WITH n ORDER BY n.name WITH {name: n.name, age: n.age} AS row RETURN collect(row) AS rows",
       {{json::Value::array({json::Value{{"name", "a-one"}, {"age", 30}}, json::Value{{"name", "a-three"}, {"age", 50}},
                             json::Value{{"name", "a-two"}, {"age", 40}}})}},
       {{json::Value::array({json::Value{{"name", "b-secret-one"}, {"age", 30}}, json::Value{{"name", "b-secret-two"}, {"age", nullptr}}})}}},
      {"MATCH (n:Tagged {scope: $scope}) RETURN [x IN range(0, size(n.tags) - 1) | n.tags[x] + '!'] AS t",
       {{json::Value::array({"x!", "y!"})}},
       {{json::Value::array({"z!"})}}},
  };
  for (const auto& c : cases)
    for (const char* in : {"a", "b"}) {
      const bool a = in == std::string_view("a");
      auto r = traverse(c.query,
                        {{"names", json::Value::array({"a-one", "b-secret-one", "a-three"})},
                         {"from", a ? "a-one" : "b-secret-one"},
                         {"to", a ? "a-three" : "b-secret-two"}},
                        in);
      ASSERT_TRUE(r) << in << ": " << c.query << ": " << r.error().message();
      EXPECT_EQ(r->rows, a ? c.a : c.b) << in << ": " << c.query;
      if (a) EXPECT_FALSE(leaks(*r)) << c.query;
    }
}

// A node reached through a relationship that carries the scope is the
// tenant's own: the engine writes an edge only between two vertices of its
// scope, whatever ids and properties a write names, so every edge's ends
// carry its scope, and the forms that leave the end's scope out answer
// each tenant with its own rows.
TEST_F(GraphCheckTest, EndsOfAScopedRelationshipAreTheTenantsOwn) {
  PGTEST_REQUIRE_AGE();
  using write_op::GraphEdgeUpsert, write_op::GraphNodeUpsert;
  const std::string g = "quorvel_graph";
  // Edges towards ids only the other tenant has, and properties naming the
  // other scope: none joins the two.
  write(scope("a"), {GraphEdgeUpsert{g, "\x01", "\x03", "KNOWS", {}},
                     GraphEdgeUpsert{g, "\x02", "\x04", "KNOWS", json::Value{{"scope", "b"}, {"since", 2022}}},
                     GraphNodeUpsert{g, "\x04", "Person", json::Value{{"scope", "b"}}},
                     GraphEdgeUpsert{g, "\x04", "\x01", "LIKES", json::Value{{"scope", "b"}}}});
  write(scope("b"), {GraphEdgeUpsert{g, "\x03", "\x02", "KNOWS", {}}, GraphEdgeUpsert{g, "\x03", "\x01", "LIKES", {}},
                     GraphEdgeUpsert{g, "\x03", "\x04", "LIKES", json::Value{{"scope", "a"}}}});
  auto ends = admin_query(db_,
                          "SELECT s.properties::text, e.properties::text, t.properties::text "
                          "FROM quorvel_graph._ag_label_edge e "
                          "JOIN quorvel_graph._ag_label_vertex s ON s.id OPERATOR(ag_catalog.=) e.start_id "
                          "JOIN quorvel_graph._ag_label_vertex t ON t.id OPERATOR(ag_catalog.=) e.end_id");
  ASSERT_EQ(ends.size(), graph_count(db_, "_ag_label_edge"));
  EXPECT_EQ(ends.size(), 5);
  for (int i = 0; i < ends.size(); ++i) {
    auto scope_of = [&](int col) { return json::Value::parse(*ends.text(i, col))["scope"]; };
    EXPECT_EQ(scope_of(0), scope_of(1)) << *ends.text(i, 0) << " " << *ends.text(i, 1);
    EXPECT_EQ(scope_of(2), scope_of(1)) << *ends.text(i, 2) << " " << *ends.text(i, 1);
  }

  using Rows = std::vector<std::vector<json::Value>>;
  const std::string pn = "MATCH (n:Person {scope: $scope}) ";
  struct Case {
    std::string query;
    Rows a, b;
  };
  const Case cases[] = {
      {"MATCH (x {scope: $scope})-[:KNOWS {scope: $scope}]->(y) RETURN x.name AS x, y.name AS y ORDER BY x",
       {{"a-one", "a-two"}, {"a-two", "a-three"}},
       {{"b-secret-one", "b-secret-two"}}},
      {pn + "OPTIONAL MATCH (n)-[r {scope: $scope}]-() RETURN n.name AS n, count(r) AS degree ORDER BY n",
       {{"a-one", 2}, {"a-three", 2}, {"a-two", 2}},
       {{"b-secret-one", 2}, {"b-secret-two", 2}}},
      {pn + "WHERE exists((n)-[:LIKES {scope: $scope}]->()) RETURN n.name AS n", {{"a-three"}}, {{"b-secret-two"}}},
      {pn + "RETURN n.name AS n, COUNT { (n)-[:KNOWS {scope: $scope}]->() } AS c ORDER BY n",
       {{"a-one", 1}, {"a-three", 0}, {"a-two", 1}},
       {{"b-secret-one", 1}, {"b-secret-two", 0}}},
      {"MATCH ()-[r {scope: $scope}]->() RETURN count(r) AS c", {{3}}, {{2}}},
      {"MATCH (x)-[:LIKES {scope: $scope}]->(y)-[:KNOWS {scope: $scope}]->(z) "
       "RETURN x.name AS x, y.name AS y, z.name AS z",
       {{"a-three", "a-one", "a-two"}},
       {{"b-secret-two", "b-secret-one", "b-secret-two"}}},
      // Variable lengths: rewritten as fixed-length patterns, and AGE's own.
      {"MATCH (x:Person {scope: $scope, name: $from})-[:KNOWS*1..2 {scope: $scope}]->(y) RETURN y.name AS y "
       "ORDER BY y",
       {{"a-three"}, {"a-two"}},
       {{"b-secret-two"}}},
      {"MATCH (x:Person {scope: $scope, name: $from}) OPTIONAL MATCH (x)-[:KNOWS*1..2 {scope: $scope}]-(y) "
       "RETURN y.name AS y ORDER BY y",
       {{"a-three"}, {"a-two"}},
       {{"b-secret-two"}}},
  };
  for (const auto& c : cases)
    for (const char* in : {"a", "b"}) {
      const bool a = in == std::string_view("a");
      auto r = traverse(c.query, {{"from", a ? "a-one" : "b-secret-one"}}, in);
      ASSERT_TRUE(r) << in << ": " << c.query << ": " << r.error().message();
      EXPECT_EQ(r->rows, a ? c.a : c.b) << in << ": " << c.query;
    }
}

// A tenant whose node holds the largest values a write accepts: the forms
// that grew a backend to gigabytes from one such node are refused, and the
// traversals a generator makes of the operations that can outgrow their
// inputs either are refused or run with the working role's sessions held
// to 256 MB more than they have.
TEST_F(GraphCheckTest, TheLargestStoredValuesKeepATraversalUnder256MB) {
  PGTEST_REQUIRE_AGE();
  json::Value tags = json::Value::array();
  for (int i = 0; i < 280; ++i) tags.push_back(std::string(100, i % 2 ? 'a' : 'b'));
  const json::Value props{{"name", "big"}, {"s", std::string(30000, 'a')}, {"tags", tags}};
  ASSERT_LT(json::dump(props).size(), graph::kMaxStoredProperties);
  ASSERT_GT(json::dump(props).size(), graph::kMaxStoredProperties - 8 * 1024);
  write(scope("a"), {write_op::GraphNodeUpsert{"quorvel_graph", "\x09", "Tagged", props}});

  const std::string t = "MATCH (n:Tagged {scope: $scope}) ";
  for (std::string q : {"RETURN size(replace(n.s, 'a', n.s)) AS v", "RETURN size(reduce(s = '', x IN n.tags | s + x)) AS v",
                        "RETURN size([i IN range(0, size(n.tags) - 1) | n.tags]) AS v"}) {
    auto r = traverse(t + q);
    ASSERT_FALSE(r) << q;
    EXPECT_TRUE(r.error().detail().starts_with("postgres: graph query refused: ")) << r.error().detail();
  }

  // Operations that can outgrow their inputs, over the node's values, two
  // deep.
  const std::vector<std::string> leaves = {"n.s", "n.tags", "x", "'ab'", "n.name", "n.tags[0]"};
  const std::vector<std::string> forms = {
      "replace(#, 'a', #)", "# + #", "[x IN n.tags | #]", "[i IN range(0, size(n.tags) - 1) | #]",
      "reduce(acc = '', x IN n.tags | acc + #)", "split(#, '')", "[x IN [1, 2, 3] | #]", "toUpper(#)",
      "[x IN split(n.s, '') | #]", "[i IN range(0, size(n.tags) - 1) | n.tags[i] + #]", "{a: #, b: #}"};
  std::mt19937 rng(57);
  auto pick = [&](const std::vector<std::string>& v) { return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)]; };
  std::function<std::string(int)> expr = [&](int depth) {
    if (depth == 0) return pick(leaves);
    std::string form = pick(forms), out;
    for (char c : form) out += c == '#' ? expr(depth - 1) : std::string(1, c);
    return out;
  };
  std::set<std::string> queries;
  while (queries.size() < 120) {
    const std::string e = expr(1 + static_cast<int>(rng() % 2));
    queries.insert(t + "RETURN size(toString(" + e + ")) AS v");
    queries.insert(t + "UNWIND n.tags AS x WITH n, x RETURN size(collect(" + e + ")) AS v");
  }

  // The working role's sessions may take 256 MB more than they hold: the
  // server's user lowers their address-space limit before each traversal.
  expect_refused_or_within_256mb(queries);
}

// Comprehensions, reduce() and list builders nested in one another
// multiply what each level makes, whatever the body reads: over a stored
// list of 9,000 integers, `[x IN a.l | [y IN a.l | 1]]` took 1.3 GB and
// three of them 2.4 GB. A generator nests them three deep over stored
// lists, parameters and range(): each is refused or runs within 256 MB
// more than the working role's sessions hold.
TEST_F(GraphCheckTest, NestedListsKeepATraversalUnder256MB) {
  PGTEST_REQUIRE_AGE();
  json::Value l = json::Value::array();
  for (int i = 0; i < 9000; ++i) l.push_back(i);
  ASSERT_LT(json::dump(json::Value{{"l", l}}).size(), graph::kMaxStoredProperties);
  write(scope("a"), {write_op::GraphNodeUpsert{"quorvel_graph", "\x09", "Big", json::Value{{"name", "big"}, {"l", l}}}});
  json::Value given = json::Value::array();
  for (int i = 0; i < 3000; ++i) given.push_back(i);
  const std::map<std::string, json::Value> params{{"l", given}, {"n", 2000}};

  const std::string t = "MATCH (a:Big {scope: $scope}) ";
  const std::vector<std::string> reviewed = {
      "RETURN size([x IN a.l | [y IN a.l | 1]]) AS v",
      "RETURN size([x IN a.l | [y IN a.l | 1]]) AS v, size([x IN a.l | [y IN a.l | 2]]) AS w, "
      "size([x IN a.l | [y IN a.l | 3]]) AS u",
      "RETURN size([x IN $l | [y IN a.l | 1]]) AS v",
  };
  for (const auto& q : reviewed) {
    auto r = traverse(t + q, params);
    ASSERT_FALSE(r) << q;
    EXPECT_TRUE(r.error().detail().starts_with("postgres: graph query refused: ")) << r.error().detail();
  }

  // Lists: stored, a parameter, range() of numbers and of a parameter;
  // levels: comprehensions (with a filter, of a number of each), reduce()
  // over numbers, list literals and concatenations.
  const std::vector<std::string> lists = {"a.l", "$l", "range(1, 3000)", "range(0, $n)", "range(0, size(a.l) - 1)"};
  const std::vector<std::string> forms = {"[x@ IN % | #]",          "[x@ IN % WHERE x@ > 1 | #]", "[x@ IN % | size(#)]",
                                          "reduce(s@ = 0, x@ IN % | s@ + size(#))", "[#, #]", "# + #",
                                          "[x@ IN % | [#, x@]]",    "reverse(#)"};
  const std::vector<std::string> leaves = {"1", "a.l", "$l", "range(1, 50)", "[1, 2, 3]"};
  std::mt19937 rng(66);
  auto pick = [&](const std::vector<std::string>& v) { return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)]; };
  std::function<std::string(int)> expr = [&](int depth) {
    if (depth == 0) return pick(leaves);
    std::string form = pick(forms), out;
    const std::string n = std::to_string(depth);
    for (char c : form) {
      if (c == '#') out += expr(depth - 1);
      else if (c == '%') out += pick(lists);
      else if (c == '@') out += n;
      else out.push_back(c);
    }
    return out;
  };
  std::set<std::string> queries(reviewed.begin(), reviewed.end());
  while (queries.size() < 100) queries.insert("RETURN size(" + expr(1 + static_cast<int>(rng() % 3)) + ") AS v");

  std::set<std::string> prefixed;
  for (const auto& q : queries) prefixed.insert(t + q);
  expect_refused_or_within_256mb(prefixed, params);
}

// What a traversal writes to temp files (sorts, hashes and rows kept past
// work_mem) is bounded on the working role by the administrator's open,
// past what the role itself may change; a smaller bound the deployment set
// stays, and a traversal past the bound fails naming it.
TEST_F(GraphCheckTest, ATraversalsTempFilesAreBoundedOnTheWorkingRole) {
  PGTEST_REQUIRE_AGE();
  // A working role of its own: a role's bound removed for a while would
  // have other tests' traversals refused.
  const std::string role = fresh_role("_r"), url = role_url(role);
  store_ = get(PostgresStorage::connect_with_admin(url, server().url("admin", db_)));
  auto role_setting = [&] {
    auto r = admin_query(db_, "SELECT coalesce((SELECT s FROM pg_db_role_setting d, unnest(d.setconfig) s WHERE "
                              "d.setrole = '" + role + "'::regrole AND d.setdatabase = 0 AND s LIKE "
                              "'temp_file_limit=%'), '')");
    return std::string(*r.text(0, 0));
  };
  EXPECT_EQ(role_setting(), "temp_file_limit=" + std::to_string(graph::kTempFileLimitKb) + "kB");
  {
    auto app = pgtest::client_session(url);
    ASSERT_TRUE(app) << app.error().message;
    EXPECT_EQ((*app)->query("SHOW temp_file_limit")->text(0, 0), "1GB");
    auto raised = (*app)->run("SET temp_file_limit = -1");
    ASSERT_FALSE(raised);
    EXPECT_NE(raised.error().message.find("permission denied"), std::string::npos) << raised.error().message;
  }
  // A deployment's smaller bound is kept by the next open.
  admin_exec(db_, "ALTER ROLE " + role + " SET temp_file_limit = '512MB'");
  ASSERT_TRUE(rt::block_on(PostgresStorage::connect_with_admin(url, server().url("admin", db_))));
  EXPECT_EQ(role_setting(), "temp_file_limit=512MB");
  admin_exec(db_, "ALTER ROLE " + role + " RESET temp_file_limit");
  ASSERT_TRUE(rt::block_on(PostgresStorage::connect_with_admin(url, server().url("admin", db_))));
  EXPECT_EQ(role_setting(), "temp_file_limit=" + std::to_string(graph::kTempFileLimitKb) + "kB");

  // Past the bound (lowered for this database alone), the traversal fails.
  std::vector<WriteOp> ops;
  for (int i = 0; i < 300; ++i)
    ops.push_back(write_op::GraphNodeUpsert{"quorvel_graph", "m" + std::to_string(i), "Many",
                                            json::Value{{"s", std::to_string(i) + std::string(200, 'x')}}});
  write(scope("a"), ops);
  const std::string q = "MATCH (a:Many {scope: $scope}), (b:Many {scope: $scope}) RETURN count(DISTINCT a.s + b.s) AS v";
  auto within = traverse(q);
  ASSERT_TRUE(within) << within.error().message();
  EXPECT_EQ(within->rows, (std::vector<std::vector<json::Value>>{{90000}}));
  admin_exec(db_, "ALTER ROLE " + role + " IN DATABASE \"" + db_ + "\" SET temp_file_limit = '2MB'");
  store_ = get(PostgresStorage::connect_no_migrate(url));
  auto past = traverse(q);
  ASSERT_FALSE(past);
  EXPECT_NE(past.error().detail().find("temporary file size exceeds \"temp_file_limit\" (2048kB)"), std::string::npos)
      << past.error().detail();
}

// The temp files' bound is in force in every session a traversal runs on.
// A role's setting reaches only sessions opened after it: the
// administrator's open sets it before the working pool opens, so a first
// open's traversal stops at 1 GB (it wrote 4.1 GB before, on a session the
// open had made); a session opened before the bound was set is closed, not
// used, and a role without one has its traversals refused.
TEST_F(GraphCheckTest, TheTempFilesBoundIsInForceInEverySessionOfATraversal) {
  PGTEST_REQUIRE_AGE();
  const std::string role = fresh_role("_t"), url = role_url(role);
  diag::ScopedCapture capture(diag::Level::Warn);
  store_ = get(PostgresStorage::connect_with_admin(url, server().url("admin", db_)));
  std::vector<WriteOp> ops;
  for (int i = 0; i < 110; ++i)
    ops.push_back(write_op::GraphNodeUpsert{"quorvel_graph", "t" + std::to_string(i), "Wide",
                                            json::Value{{"s", std::to_string(i) + std::string(60000, 'x')}}});
  write(scope("a"), ops);
  // 12,100 values of 120 KB sorted for the DISTINCT: 1.4 GB.
  const std::string q = "MATCH (a:Wide {scope: $scope}), (b:Wide {scope: $scope}) RETURN count(DISTINCT a.s + b.s) AS v";
  auto past = traverse(q);
  ASSERT_FALSE(past);
  EXPECT_NE(past.error().detail().find("temporary file size exceeds \"temp_file_limit\" (1048576kB)"),
            std::string::npos)
      << past.error().detail();
  const std::string stale =
      "a session opened without temp_file_limit, before the working role's was set, is closed rather than used for "
      "a traversal";
  EXPECT_EQ(capture->count(stale), 0u) << "the open's own sessions were made before the role's bound";

  // The deployment removes it: a store opened now has sessions without it.
  admin_exec("postgres", "ALTER ROLE " + role + " RESET temp_file_limit");
  store_ = get(PostgresStorage::connect_no_migrate(url));
  const std::string small = "MATCH (a:Wide {scope: $scope}) RETURN count(a) AS v";
  auto refused = traverse(small);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail(),
            "postgres: graph query refused: the working role's sessions have no temp_file_limit, which bounds a "
            "traversal's temp files: open once with the administrator's URL (QUORVEL_ADMIN_URL), or as a superuser "
            "run ALTER ROLE <working role> SET temp_file_limit = '1048576kB'");
  // Set again, smaller: a session opened before it (by a write) is not
  // used for a traversal.
  write(scope("a"), {write_op::GraphNodeUpsert{"quorvel_graph", "t0", "Wide", json::Value{{"n", 0}}}});
  admin_exec("postgres", "ALTER ROLE " + role + " SET temp_file_limit = '2MB'");
  auto bounded = traverse(q);
  ASSERT_FALSE(bounded);
  EXPECT_NE(bounded.error().detail().find("temporary file size exceeds \"temp_file_limit\" (2048kB)"),
            std::string::npos)
      << bounded.error().detail();
  EXPECT_GT(capture->count(stale), 0u);
  EXPECT_TRUE(traverse(small)) << "a session with the bound answers";
  store_.reset();
}

// The engine's process reads a traversal's rows a few at a time and holds
// at most 32 MB for one result: every pair of 60 nodes of 60 KB
// (3,600 rows, about 470 MB of AGE's text) took the process to 2.2-2.4 GB.
// Now the call fails naming the bound, the process grows by a fraction of
// that, and the statement ends on the server; a result within the bound
// answers in full.
TEST_F(GraphCheckTest, AResultPastItsBoundFailsWithoutTheEngineHoldingIt) {
  PGTEST_REQUIRE_AGE();
  std::vector<WriteOp> ops;
  for (int i = 0; i < 60; ++i)
    ops.push_back(write_op::GraphNodeUpsert{"quorvel_graph", "w" + std::to_string(i), "Wide",
                                            json::Value{{"n", i}, {"s", std::string(60000, 'a' + i % 26)}}});
  write(scope("a"), ops);
  auto peak_kb = [] {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6));
    return 0LL;
  };
  const std::string pairs = "MATCH (a:Wide {scope: $scope}), (b:Wide {scope: $scope}) ";
  const long long before = peak_kb();
  auto r = traverse(pairs + "RETURN a AS a, b AS b");
  const long long grown = peak_kb() - before;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "postgres: " + std::string(graph::kOverResult));
  EXPECT_LT(grown, 200 * 1024) << grown << " kB";
  // The statement does not run on past the call.
  int left = 1;
  for (int i = 0; i < 100 && left > 0; ++i) {
    left = static_cast<int>(*admin_query(db_, "SELECT count(*) FROM pg_stat_activity WHERE usename = 'quorvel_app' "
                                              "AND datname = current_database() AND state = 'active' AND query LIKE "
                                              "'%Wide%'").int64(0, 0));
    if (left > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(left, 0);
  auto within = traverse(pairs + "RETURN a.n AS a, size(b.s) AS b");
  ASSERT_TRUE(within) << within.error().message();
  EXPECT_EQ(within->rows.size(), 3600u);
  EXPECT_EQ(within->rows[0][1], json::Value(60000));
}

// The engine's process holds a result's values and rows, whatever AGE's
// text of them: a null is none of it and a 0 one byte, each about 80 bytes
// of the process with its row. Every pair of 2,000 nodes (4 million rows)
// of nulls, zeros or six null columns fails on the bound, the process
// growing by less than the bound and a margin.
TEST_F(GraphCheckTest, AResultOfSmallValuesIsBoundedInTheEnginesMemory) {
  PGTEST_REQUIRE_AGE();
  std::vector<WriteOp> ops;
  for (int i = 0; i < 2000; ++i)
    ops.push_back(write_op::GraphNodeUpsert{"quorvel_graph", "s" + std::to_string(i), "Small", json::Value{{"n", i}}});
  write(scope("a"), ops);
  auto status_kb = [](std::string_view field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with(field)) return std::stoll(line.substr(field.size()));
    return 0LL;
  };
  const std::string pairs = "MATCH (a:Small {scope: $scope}), (b:Small {scope: $scope}) RETURN ";
  for (const std::string items : {"null", "0", "null AS a, null AS b, null AS c, null AS d, null AS e, null AS f"}) {
    // The peak starts again from what the process holds now.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long long before = status_kb("VmRSS:");
    auto r = traverse(pairs + items);
    const long long grown = status_kb("VmHWM:") - before;
#if !defined(__SANITIZE_ADDRESS__)  // its quarantine keeps freed blocks, and each grows by its redzones
    EXPECT_LT(grown, (32 + 40) * 1024) << items << ": " << grown << " kB";
#endif
    ASSERT_FALSE(r) << items << ": " << r->rows.size() << " rows";
    EXPECT_EQ(r.error().detail(), "postgres: " + std::string(graph::kOverResult));
  }
}

// AGE's percentiles keep a sort of their own for each group, in the
// query's memory until the traversal ends (about 17 KB a group, none of it
// spilled): a grouping, or a subquery run for each row, that takes one is
// refused, and one group's percentile answers. The working sessions' peak
// (VmHWM, read from outside) grows by less than 64 MB over 22,500 pairs.
TEST_F(GraphCheckTest, PercentilesKeepOneSortInABackend) {
  PGTEST_REQUIRE_AGE();
  std::vector<WriteOp> ops;
  for (int i = 0; i < 150; ++i)
    ops.push_back(write_op::GraphNodeUpsert{"quorvel_graph", "p" + std::to_string(i), "Pct", json::Value{{"n", i}}});
  write(scope("a"), ops);
  ASSERT_TRUE(traverse("MATCH (n {scope: $scope}) RETURN count(n) AS c"));
  auto peaks = [this] {
    std::map<std::int64_t, std::int64_t> out;
    auto sessions = admin_query(db_, "SELECT pid FROM pg_stat_activity WHERE datname = current_database() "
                                     "AND usename = 'quorvel_app'");
    for (int i = 0; i < sessions.size(); ++i) {
      const std::int64_t pid = *sessions.int64(i, 0);
      std::ifstream status("/proc/" + std::to_string(pid) + "/status");
      for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) out[pid] = std::stoll(line.substr(6));
    }
    return out;
  };
  const std::string pairs = "MATCH (a:Pct {scope: $scope}), (b:Pct {scope: $scope}) ";
  // Forms, and whether they answer.
  const std::pair<std::string, bool> forms[] = {
      {pairs + "RETURN a.n * 1000 + b.n AS k, percentileCont(a.n, 0.5) AS p", false},
      {pairs + "WITH a.n * 1000 + b.n AS k, percentileDisc(b.n, 0.9) AS p RETURN count(p) AS c", false},
      {pairs + "RETURN a.n * 1000 + b.n AS k, percentileDisc(b.n, 0.9) + count(*) AS p", false},
      {pairs + "RETURN count(*) AS c, COUNT { MATCH (x:Pct {scope: $scope}) WHERE x.n = a.n + b.n "
               "RETURN percentileCont(x.n, 0.5) } AS d",
       false},
      {pairs + "RETURN percentileCont(a.n * 1000 + b.n, 0.5) AS p, percentileDisc(b.n, 0.9) AS q", true},
  };
  for (const auto& [q, answers] : forms) {
    const auto before = peaks();
    auto r = traverse(q);
    std::int64_t grown = 0;
    for (const auto& [pid, kb] : peaks())
      if (auto was = before.find(pid); was != before.end()) grown = std::max(grown, kb - was->second);
    EXPECT_LT(grown, 64 * 1024) << q;
    if (answers) {
      ASSERT_TRUE(r) << q << "\n" << r.error().detail();
      EXPECT_EQ(r->rows.at(0).at(1), json::Value(134.0));
    } else {
      ASSERT_FALSE(r) << q;
      EXPECT_TRUE(r.error().detail().starts_with("postgres: graph query refused: percentile")) << r.error().detail();
    }
  }
}

// A tenant of many nodes: what a traversal keeps grows with the rows its
// MATCH makes, not with its text. Aggregates, a sort with a limit and
// values collected (grouped in any order), comprehended, unwound and
// joined again over a cartesian MATCH of 512,000 rows either fail on the
// guard of collect() or run with the working role's sessions held to
// 256 MB more than they have.
TEST_F(GraphCheckTest, ManyRowsKeepATraversalUnder256MB) {
  PGTEST_REQUIRE_AGE();
  // The database's settings for its sessions are the deployment's: what
  // bounds a traversal may not rest on them.
  admin_exec(db_, "ALTER DATABASE \"" + db_ + "\" SET work_mem = '1GB'");
  for (const char* setting : {"enable_hashagg", "enable_presorted_aggregate"})
    admin_exec(db_, "ALTER DATABASE \"" + db_ + "\" SET " + setting + " = off");
  store_ = get(PostgresStorage::connect_no_migrate(server().url("app", db_)));
  const std::string g = "quorvel_graph";
  std::vector<WriteOp> ops;
  for (int i = 0; i < 80; ++i) {
    const std::string id(1, static_cast<char>(0x10 + i));
    ops.push_back(write_op::GraphNodeUpsert{g, id, "Many", json::Value{{"name", "n" + std::to_string(i)},
                                                                      {"s", std::string(1000, 'a' + i % 26)}}});
    if (i) ops.push_back(write_op::GraphEdgeUpsert{g, std::string(1, static_cast<char>(0x10 + i - 1)), id, "NEXT", {}});
  }
  write(scope("a"), ops);

  const std::string three = "MATCH (a:Many {scope: $scope}), (b:Many {scope: $scope}), (c:Many {scope: $scope}) ",
                    two = "MATCH (a:Many {scope: $scope}), (b:Many {scope: $scope}) ";
  const std::string guard = "graph query: collect() past 32768 values or 4 MB in one traversal";
  // Forms, and whether the guard stops them ('s'), the check refuses them
  // ('x') or either may happen ('-').
  std::vector<std::pair<std::string, char>> forms = {
      {three + "RETURN size(collect(a.s)) AS v", 's'},
      {three + "RETURN size(collect(a)) AS v", 's'},
      {"MATCH p = (a:Many {scope: $scope})-[:NEXT {scope: $scope}]->(b), (c:Many {scope: $scope}), "
       "(d:Many {scope: $scope}) RETURN size(collect(p)) AS v",
       's'},
      {three + "RETURN a.name AS k, size(collect(b.s + c.s)) AS v", 's'},
      {"MATCH (c:Many {scope: $scope}), (b:Many {scope: $scope}), (a:Many {scope: $scope}) "
       "RETURN a.name AS k, size(collect(b.s + c.s)) AS v", 's'},
      {three + "WITH collect(a.s) AS l RETURN size([x IN l | x + 'y']) AS v", 's'},
      {three + "WITH a, collect(b.s) AS l RETURN size(l + l) AS v", 's'},
      {"MATCH (a:Many {scope: $scope}) WITH collect(a) AS l UNWIND l AS x MATCH (y:Many {scope: $scope}), "
       "(z:Many {scope: $scope}) RETURN size(collect(x.s)) AS v",
       's'},
      {three + "RETURN head(collect(a.s + b.s)) = '' AS v", 's'},
      {three + "RETURN percentileDisc(size(a.s + b.s + c.name), 0.5) AS v, stDev(size(a.s + c.name)) AS w", '-'},
      {three + "RETURN a.s + b.s + c.name AS v ORDER BY v DESC LIMIT 1", '-'},
      {three + "RETURN max(a.s + b.s + c.name) AS v, min(a.name + b.s) AS w", '-'},
      {two + "RETURN size(collect(a.s + b.s)) AS v", '-'},
      // Copies of a collected list at the bound of reads, and past it.
      {two + "WITH a, b LIMIT 1900 WITH collect(a.s + b.s) AS l RETURN size(l + l + l + l + l) AS v", '-'},
      {two + "WITH a, b LIMIT 1900 WITH collect(a.s + b.s) AS l RETURN size(l + l + l + l + l) AS v, "
             "size(l + l) AS w", 'x'},
      {three + "WITH collect(a.s) AS l RETURN size([x IN l | x + x + x + x + x + x + x + x + x + x]) AS v", 'x'},
      // Sorts of one column: PostgreSQL counts none of their values
      // against work_mem (about 174,000 values of 2 KB held at 4 MB).
      {three + "RETURN a.s + b.s + c.name AS v ORDER BY v SKIP 511999", '-'},
      {three + "WITH a.s + b.s + c.name AS v ORDER BY v DESC LIMIT 400000 RETURN count(v) AS v", '-'},
      {three + "WITH DISTINCT a.s + b.s + c.name AS v ORDER BY v SKIP 54079 RETURN v AS v", '-'},
      {three + "RETURN DISTINCT a.s + b.s + c.name ORDER BY a.s + b.s + c.name DESC SKIP 54079", '-'},
      {three + "WITH DISTINCT a.s + b.s + c.name AS v RETURN count(v) AS v", '-'},
      {three + "RETURN a.s + b.s + c.name AS k, count(*) AS v ORDER BY k SKIP 54079", '-'},
      {three + "RETURN count(DISTINCT a.s + b.s + c.name) AS v", '-'},
      {three + "WITH a.s + b.s + c.name AS v SKIP 0 RETURN count(DISTINCT v) AS v", '-'},
      {three + "RETURN size(collect(DISTINCT a.s + b.s + c.name)) AS v", 's'},
      {three + "RETURN count(DISTINCT a.s + b.s) AS v, count(DISTINCT c.s + b.s) AS w", 'x'},
  };
  // A generator of more: an aggregate of an expression over a head of
  // two or three patterns, grouped or not.
  const std::vector<std::string> heads = {three, two + "MATCH (b)-[:NEXT {scope: $scope}]->(c) "};
  const std::vector<std::string> values = {"a.s", "a", "a.s + b.s", "[a.s, b.name]", "{k: a.s, c: c}", "c.name + a.s"};
  const std::vector<std::string> aggregates = {"size(collect(#))", "count(#)", "head(collect(#)) IS NULL",
                                               "size(collect(#)[1..])", "max(size(toString(#)))"};
  std::mt19937 rng(64);
  auto pick = [&](const std::vector<std::string>& v) { return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)]; };
  for (int i = 0; i < 12; ++i) {
    std::string agg = pick(aggregates), value = pick(values), e;
    for (char c : agg) e += c == '#' ? value : std::string(1, c);
    forms.push_back({pick(heads) + "RETURN " + (rng() % 2 ? "a.name AS k, " : "") + e + " AS v", '-'});
  }

  std::size_t stopped = 0, ran = 0;
  for (const auto& [q, expect] : forms) {
    ASSERT_TRUE(traverse("MATCH (n {scope: $scope}) RETURN count(n) AS c"));
    ASSERT_GT(limit_sessions(256 * 1024), 0);
    auto r = traverse(q);
    limit_sessions(std::nullopt);
    if (r) {
      ++ran;
      EXPECT_EQ(expect, '-') << q;
      continue;
    }
    const std::string why = r.error().detail();
    EXPECT_EQ(why.find("out of memory"), std::string::npos) << q << "\n" << why;
    // The guard, or the temp files' bound where a sort of every row comes
    // before the values reach the guard.
    if (why.find(guard) != std::string::npos || why.find("exceeds \"temp_file_limit\"") != std::string::npos) {
      ++stopped;
      EXPECT_NE(expect, 'x') << q;
    } else if (why.starts_with("postgres: graph query refused: ")) {
      EXPECT_EQ(expect, 'x') << q << "\n" << why;
    } else {
      EXPECT_EQ(expect, '-') << q << "\n" << why;
    }
  }
  EXPECT_GT(ran, 4u);
  EXPECT_GT(stopped, 8u);
  // Collecting a node's neighbours, a degree and paths go on as before.
  auto r = traverse("MATCH (a:Many {scope: $scope, name: 'n1'})-[:NEXT {scope: $scope}]-(b) "
                    "RETURN a.name AS a, collect(b.name) AS ns, count(b) AS degree");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->rows.size(), 1u);
  EXPECT_EQ(r->rows[0][2], json::Value(2));
}

// ORDER BY and DISTINCT, written so that their sorts keep to work_mem,
// answer as AGE does with the text as written: the same rows in the same
// order (nulls, descending keys, SKIP and LIMIT, keys written as items or by
// their names, a WHERE after them).
TEST_F(GraphCheckTest, SortsAnswerAsAgeDoes) {
  PGTEST_REQUIRE_AGE();
  write(scope("a"), {write_op::GraphNodeUpsert{"quorvel_graph", "\x06", "Person",
                                               json::Value{{"name", "a-four"}, {"age", 40}}}});
  const std::string n = "MATCH (n {scope: $scope}) ";
  // Queries, and whether their rows have an order.
  const std::pair<std::string, bool> queries[] = {
      {n + "RETURN n.age AS v ORDER BY v", true},
      {n + "RETURN n.age AS v ORDER BY v DESC SKIP 1 LIMIT 3", true},
      {n + "RETURN n.name AS v, n.age AS w ORDER BY n.age DESC, v", true},
      {n + "WITH n ORDER BY n.name LIMIT 3 RETURN n.name AS v", true},
      {n + "WITH DISTINCT n.age AS a ORDER BY a DESC RETURN a AS v", true},
      {n + "WITH DISTINCT n.age AS a ORDER BY n.age SKIP 1 WHERE a > 30 RETURN a AS v", true},
      {n + "RETURN DISTINCT n.age ORDER BY n.age DESC", true},
      {n + "RETURN DISTINCT n.age % 20 AS v, labels(n)[0] AS w ORDER BY w, v DESC", true},
      {n + "WITH n.name AS s WITH DISTINCT * ORDER BY s DESC RETURN s AS v", true},
      {n + "RETURN n.age AS v, count(*) AS w ORDER BY w DESC, v", true},
      {n + "WITH n, COUNT { MATCH (n)-[{scope: $scope}]-(m) RETURN DISTINCT m.age ORDER BY m.age LIMIT 1 } AS c "
           "RETURN n.name AS v, c AS w ORDER BY v",
       true},
      {n + "RETURN n.name AS v, COUNT { MATCH (n)-[{scope: $scope}]-(m) RETURN m } AS w ORDER BY v", true},
      {n + "RETURN DISTINCT n.age AS v", false},
      {n + "RETURN count(DISTINCT n.age) AS v, size(collect(DISTINCT n.age)) AS w", false},
      {n + "WITH n.age AS a SKIP 0 RETURN count(DISTINCT a) AS v, collect(DISTINCT (a)) AS w", false},
      {n + "WITH n SKIP 0 RETURN count(DISTINCT n) AS v, count(n) AS w", false},
      {n + "RETURN n.age AS v, count(*) AS w", false},
      {"MATCH (n:Person {scope: $scope}) RETURN n.name AS v ORDER BY v DESC LIMIT 1 UNION "
       "MATCH (n:Note {scope: $scope}) RETURN n.name AS v",
       false},
      // A key that names an item's expression in any spelling AGE reads
      // as it, and items without an alias.
      {n + "RETURN DISTINCT n.age AS x ORDER BY (n.age) DESC", true},
      {n + "RETURN DISTINCT n.age AS x ORDER BY `n`.`age` DESC", true},
      {n + "RETURN DISTINCT n.age AS x ORDER BY ((n).age), n['age'] DESC LIMIT 3", true},
      {n + "RETURN DISTINCT toString(n.age) AS x ORDER BY TOSTRING(n.age) DESC", true},
      {n + "RETURN DISTINCT n.age + 1 AS x, labels(n) ORDER BY n.age + (1) DESC, labels(n)", true},
      {n + "WITH DISTINCT n.age % 20 AS a, n.name AS b ORDER BY (n.age % 20), n.name SKIP 1 WHERE a > 0 "
           "RETURN a AS v, b AS w",
       true},
      {n + "RETURN n.name, n.age ORDER BY n.name", true},
      {n + "RETURN DISTINCT n.age, labels(n)[0] ORDER BY labels(n)[0], n.age DESC", true},
      {n + "RETURN n.age, count(*) AS c ORDER BY c DESC, n.age", true},
  };
  auto age = Conn::open(server().url("admin", db_));
  ASSERT_TRUE(age) << age.error().message;
  ASSERT_TRUE((*age)->run("LOAD 'age'"));
  ASSERT_TRUE((*age)->run("SET search_path = ag_catalog, public"));
  for (const auto& [q, ordered] : queries) {
    SCOPED_TRACE(q);
    const int columns = static_cast<int>(graph::return_columns(q).size());
    Params p;
    p.text("{\"scope\": \"a\"}");
    auto own = (*age)->query("SELECT * FROM ag_catalog.cypher('quorvel_graph', $q$ " + q + " $q$, $1) AS (v " +
                                 "ag_catalog.agtype" + (columns == 2 ? ", w ag_catalog.agtype)" : ")"),
                             p);
    ASSERT_TRUE(own) << own.error().message;
    std::vector<std::vector<json::Value>> expected;
    for (int i = 0; i < own->size(); ++i) {
      auto& row = expected.emplace_back();
      for (int c = 0; c < columns; ++c) {
        const auto text = own->text(i, c);
        row.push_back(text ? *graph::agtype_json(*text) : json::Value(nullptr));
      }
    }
    auto got = traverse(q);
    ASSERT_TRUE(got) << got.error().message();
    auto rows = got->rows;
    if (!ordered) {
      std::sort(rows.begin(), rows.end(), [](const auto& x, const auto& y) { return json::dump(x) < json::dump(y); });
      std::sort(expected.begin(), expected.end(),
                [](const auto& x, const auto& y) { return json::dump(x) < json::dump(y); });
    }
    EXPECT_EQ(rows, expected);
    EXPECT_FALSE(expected.empty());
  }
}

// Nodes, relationships and paths come back as maps and lists without
// AGE's graph ids, at any depth; the engine's `id` property stays.
TEST_F(GraphCheckTest, ResultsCarryNoGraphIds) {
  PGTEST_REQUIRE_AGE();
  auto r = traverse("MATCH p = (x:Person {scope: $scope, name: 'a-one'})-[r:KNOWS {scope: $scope}]->(y {scope: $scope}) "
                    "RETURN x AS x, r AS r, p AS p, collect(y) AS ys, {n: x, l: [r]} AS m, x {.name} AS name");
  ASSERT_TRUE(r) << r.error().message();
  auto node = [](const char* id, const char* name, int age) {
    return json::Value{{"label", "Person"},
                       {"properties", {{"id", id}, {"name", name}, {"age", age}, {"scope", "a"}}}};
  };
  const json::Value x = node("01", "a-one", 30), y = node("02", "a-two", 40);
  const json::Value rel{{"label", "KNOWS"}, {"properties", {{"since", 2020}, {"scope", "a"}}}};
  ASSERT_EQ(r->rows.size(), 1u);
  EXPECT_EQ(r->rows[0], (std::vector<json::Value>{x, rel, json::Value::array({x, rel, y}), json::Value::array({y}),
                                                  json::Value{{"n", x}, {"l", json::Value::array({rel})}},
                                                  json::Value{{"name", "a-one"}}}));
}

// A traversal that fails may leave AGE's caches half made on its session:
// an out-of-memory while AGE loads the graph for a variable-length pattern
// (one of more hops than are written out, which AGE answers itself)
// left the next traversal on that session counting no paths. The session
// is not used again, and the same query on the next call answers right.
TEST_F(GraphCheckTest, AFailedTraversalsSessionIsNotReused) {
  PGTEST_REQUIRE_AGE();
  // Another tenant's graph, large enough that loading it takes memory.
  admin_exec(db_, "LOAD 'age'; SET search_path = ag_catalog, public; SELECT * FROM cypher('quorvel_graph', $$ "
                  "UNWIND range(1, 100000) AS i CREATE (:Person {scope: 'z'})-[:KNOWS {scope: 'z'}]->"
                  "(:Person {scope: 'z'}) $$) AS (v agtype)");
  const std::string q = "MATCH (x {scope: $scope, name: 'a-one'})-[:KNOWS*1..6 {scope: $scope}]->(y {scope: $scope}) "
                        "RETURN count(y) AS c";
  ASSERT_TRUE(traverse("MATCH (n {scope: $scope}) RETURN count(n) AS c"));
  // The working role's sessions may take only a little more memory than
  // they have: the server's user lowers their address-space limit.
  ASSERT_GT(limit_sessions(8 * 1024), 0);
  auto failed = traverse(q);
  limit_sessions(std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().detail().find("out of memory"), std::string::npos) << failed.error().detail();
  for (int i = 0; i < 2; ++i) {
    auto again = traverse(q);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->rows, (std::vector<std::vector<json::Value>>{{2}}));
  }
}


namespace {

// A seeded family of traversals over TraversalBoundTest's tenant: a
// head that binds p, a and b (cartesian MATCHes of two and three patterns
// over many small and a hundred large nodes, variable-length walks, UNWIND
// of a stored list and of range()), now and then a WITH that sorts,
// keeps distinct rows, filters, collects and unwinds again or skips, and
// a RETURN of one to three items (nulls, small numbers, large strings,
// maps, nodes, paths, aggregates of them) with DISTINCT, ORDER BY, SKIP
// and LIMIT. Of five items, `aggregates` are aggregates; `long_heads`
// adds the heads that run longest again.
class ResourceForms {
 public:
  ResourceForms(unsigned seed, unsigned aggregates, bool long_heads)
      : rng_(seed), aggregates_(aggregates), long_heads_(long_heads) {}

  std::string next() {
    const std::string len = pick({"2", "3", "4", "6"});
    if (long_heads_ && rng_() % 5 == 0)
      return pick({"MATCH (a:Big {scope: $scope}), (b:Small {scope: $scope}), (c:Small {scope: $scope}) ",
                   "MATCH (a {scope: $scope})-[*1..6 {scope: $scope}]-(b {scope: $scope}) "}) +
             pick({"RETURN count(*) AS c0", "RETURN count(DISTINCT b.n) AS c0", "RETURN max(a.n + b.n) AS c0",
                   "WITH a, b WHERE a.n = b.n RETURN a.n AS c0"});
    std::string q = pick({
        "MATCH p = (a:Small {scope: $scope}), (b:Small {scope: $scope}) ",
        "MATCH p = (a:Big {scope: $scope}), (b:Big {scope: $scope}) ",
        "MATCH p = (a:Small {scope: $scope}), (b:Big {scope: $scope}) ",
        "MATCH p = (a:Big {scope: $scope}), (b:Small {scope: $scope}), (c:Small {scope: $scope}) ",
        "MATCH p = (a:Small {scope: $scope})-[*1.." + len + " {scope: $scope}]->(b:Small {scope: $scope}) ",
        "MATCH p = (a {scope: $scope})-[*1.." + len + " {scope: $scope}]-(b {scope: $scope}) ",
        "MATCH (a:Big {scope: $scope}) UNWIND a.l AS x MATCH p = (b:Small {scope: $scope}) WHERE b.n >= x ",
        "UNWIND range(1, 40) AS x MATCH p = (a:Big {scope: $scope})-[:HAS {scope: $scope}]->(b:Small {scope: $scope}) ",
    });
    if (rng_() % 3 == 0)
      q += pick({"WITH p, a, b ORDER BY b.s DESC ", "WITH DISTINCT p, a, b ", "WITH p, a, b WHERE a.n % 3 = 0 ",
                 "WITH p, a, collect(b) AS bs UNWIND bs AS b ", "WITH p, a, b SKIP 5 "});
    if (rng_() % 8 == 0) return q + "UNWIND [a.s, b.s, null] AS v RETURN v AS c0";
    const std::vector<std::string> plain = {"null", "0", "a.n", "b.s", "a.s + b.s", "{n: a.n, s: b.s}", "p", "a",
                                            "[a.n, b.s, null]", "size(b.s)"};
    const std::vector<std::string> aggregates = {
        "count(*)", "collect(b.s)", "collect(DISTINCT a.n)", "count(DISTINCT a.s + b.s)", "min(b.s)",
        "max(a.s + b.s)", "size(collect(b))", "avg(a.n)", "percentileCont(a.n, 0.5)", "collect({n: a.n, s: b.s})"};
    const int items = 1 + static_cast<int>(rng_() % 3);
    bool grouped = false;
    std::string ret;
    for (int i = 0; i < items; ++i) {
      const bool aggregate = rng_() % 5 < aggregates_;
      grouped |= aggregate;
      ret += (i ? ", " : "") + pick(aggregate ? aggregates : plain) + " AS c" + std::to_string(i);
    }
    q += std::string("RETURN ") + (!grouped && rng_() % 4 == 0 ? "DISTINCT " : "") + ret;
    if (rng_() % 3 == 0) q += " ORDER BY c" + std::to_string(rng_() % items) + (rng_() % 2 ? " DESC" : "");
    if (rng_() % 4 == 0) q += " SKIP 3";
    if (rng_() % 3 == 0) q += " LIMIT " + pick({"1", "100", "5000"});
    return q;
  }

 private:
  std::string pick(const std::vector<std::string>& v) { return v[rng_() % v.size()]; }
  std::mt19937 rng_;
  unsigned aggregates_;
  bool long_heads_;
};

// A field of /proc/<pid>/status in kB (0 when the process is gone).
std::int64_t status_kb(const std::string& pid, std::string_view field) {
  std::ifstream status("/proc/" + pid + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field)) return std::stoll(line.substr(field.size()));
  return 0;
}

// Reads, from outside and while a call runs, what the server's processes
// of one role and database take: each backend's private memory (RssAnon)
// at its peak, and the temp files of each (named after its pid, a
// parallel query's shared ones after its leader's), every few
// milliseconds.
class ServerSampler {
 public:
  ServerSampler(std::string role, std::string db, std::filesystem::path tmp)
      : title_("postgres: " + role + " " + db + " "), tmp_(std::move(tmp)) {}

  void start() {
    anon_kb_ = temp_kb_ = 0;
    stop_ = false;
    thread_ = std::thread([this] {
      while (!stop_) {
        sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      sample();
    });
  }
  void finish() {
    stop_ = true;
    thread_.join();
  }
  std::int64_t anon_kb() const { return anon_kb_; }  // one backend's peak
  std::int64_t temp_kb() const { return temp_kb_; }  // one backend's peak

 private:
  void sample() {
    std::set<std::string> pids;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string pid = e.path().filename().string();
      if (!std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
      std::ifstream cmd(e.path() / "cmdline");
      std::string title;
      std::getline(cmd, title, '\0');
      if (!title.starts_with(title_)) continue;
      pids.insert(pid);
      anon_kb_ = std::max<std::int64_t>(anon_kb_, status_kb(pid, "RssAnon:"));
    }
    std::map<std::string, std::int64_t> temp;
    std::function<void(const std::filesystem::path&, const std::string&)> walk = [&](const auto& dir,
                                                                                    const std::string& owner) {
      for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        std::string pid = owner;
        if (pid.empty() && name.starts_with("pgsql_tmp")) pid = name.substr(9, name.find('.') - 9);
        if (!pids.contains(pid)) continue;
        if (e.is_directory(ec)) walk(e.path(), pid);
        else temp[pid] += static_cast<std::int64_t>(e.file_size(ec) == std::uintmax_t(-1) ? 0 : e.file_size(ec)) / 1024;
      }
    };
    walk(tmp_, "");
    for (const auto& [pid, kb] : temp) temp_kb_ = std::max<std::int64_t>(temp_kb_, kb);
  }

  std::string title_;
  std::filesystem::path tmp_;
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> anon_kb_{0}, temp_kb_{0};
  std::thread thread_;
};

// The resources one traversal may take, each with its bound as measured
// from outside.
enum class Resource { EnginesMemory, BackendsMemory, TempFiles, Time };

}  // namespace

// A tenant holding many small values and large ones: 2,000 small nodes,
// each with three relationships to others (walks branch), and 100 nodes of
// 40-60 KB strings, each with five to small nodes. The working role is the
// test's own, its temp files bounded to 8 MB (a deployment's smaller
// bound, kept by the open), and the store's operations to 2 s.
class TraversalBoundTest : public GraphCheckTest, public ::testing::WithParamInterface<Resource> {
 protected:
  static constexpr int kTempLimitKb = 8 * 1024;
  static constexpr auto kOpTimeout = std::chrono::seconds(2);

  void SetUp() override {
    GraphCheckTest::SetUp();
    if (HasFatalFailure() || !age_installed()) return;
    // A name of each case's own: the cases may run at once.
    role_ = fresh_role("_" + std::to_string(static_cast<int>(GetParam())));
    admin_exec("postgres", "ALTER ROLE " + role_ + " SET temp_file_limit = '" + std::to_string(kTempLimitKb) + "kB'");
    testing_env::EnvGuard env;
    env.set("QUORVEL_PG_OP_TIMEOUT", std::to_string(kOpTimeout.count()));
    store_ = get(PostgresStorage::connect_with_admin(role_url(role_), server().url("admin", db_)));
    using write_op::GraphEdgeUpsert, write_op::GraphNodeUpsert;
    const std::string g = "quorvel_graph";
    constexpr int kSmall = 2000, kBig = 100;
    auto small = [](int i) { return "s" + std::to_string(i % kSmall); };
    std::vector<WriteOp> ops;
    for (int i = 0; i < kSmall; ++i) ops.push_back(GraphNodeUpsert{g, small(i), "Small", json::Value{{"n", i}, {"s", small(i)}}});
    write(scope("a"), std::move(ops));
    ops.clear();
    std::mt19937 rng(73);
    for (int i = 0; i < kBig; ++i) {
      std::string s(40000 + rng() % 20000, ' ');
      for (auto& c : s) c = static_cast<char>('a' + rng() % 26);
      json::Value l = json::Value::array();
      for (int j = 0; j < 20; ++j) l.push_back(i * 20 + j);
      ops.push_back(GraphNodeUpsert{g, "b" + std::to_string(i), "Big", json::Value{{"n", i}, {"s", s}, {"l", l}}});
    }
    ops.push_back(GraphEdgeUpsert{g, "b0", small(0), "HAS", {}});
    ops.push_back(GraphEdgeUpsert{g, small(0), small(1), "NEXT", {}});
    ops.push_back(GraphEdgeUpsert{g, small(0), small(1), "LINK", {}});
    write(scope("a"), std::move(ops));
    // The rest of the relationships straight into AGE's tables, as the
    // engine writes them (thousands through the engine take seconds): each
    // small node to the next and to two others, each large one to five
    // small ones.
    auto edges = [&](const std::string& label, const std::string& from, const std::string& ends) {
      admin_exec(db_, "WITH f AS (SELECT id, row_number() OVER (ORDER BY id) - 1 AS n FROM quorvel_graph.\"" + from +
                          "\"), t AS (SELECT id, row_number() OVER (ORDER BY id) - 1 AS n FROM quorvel_graph.\"Small\") "
                          "INSERT INTO quorvel_graph.\"" + label + "\" (start_id, end_id, properties) SELECT f.id, t.id, "
                          "'{\"scope\": \"a\"}'::ag_catalog.agtype FROM f, LATERAL (VALUES " + ends + ") e(n), t "
                          "WHERE t.n = e.n % " + std::to_string(kSmall) + " AND NOT (f.n = 0 AND e.n = 1); "
                          "ANALYZE quorvel_graph.\"" + label + "\"");
    };
    edges("NEXT", "Small", "(f.n + 1)");
    edges("LINK", "Small", "(f.n * 7 + 1), (f.n * 13 + 5)");
    edges("HAS", "Big", "(f.n * 20), (f.n * 20 + 1), (f.n * 20 + 2), (f.n * 20 + 3), (f.n * 20 + 4)");
  }

  std::string role_;
};

// A generated family of traversals over a tenant holding large and many
// values takes no more of each resource than its bound, measured from
// outside: the engine's process (its peak, VmHWM) at most the result's 32
// MB and a margin; one backend's own memory (RssAnon) at most 256 MB over
// what a session holds (collect() of 32,768 small nodes, at the guard's
// bound, takes about 95 MB: AGE holds a node of 100 bytes in 3 KB); one backend's temp files at most the role's 8 MB
// and a block; a call at most the operation time-out and a second for the
// client's wait past it, its statement gone from the server after. Each
// call answers, is refused by the check, or fails on a bound; never
// another error, and the server never crashes.
TEST_P(TraversalBoundTest, GeneratedFamily) {
#if defined(__SANITIZE_ADDRESS__)
  // Its bounds (a 2 s time-out, the engine's peak memory) assume the engine's
  // own speed and allocator; sanitized, the engine itself outruns them.
  GTEST_SKIP() << "not run under AddressSanitizer";
#endif
  PGTEST_REQUIRE_AGE();
  const Resource resource = GetParam();
  auto watcher = watch();
  const std::string tmp =
      std::string(*admin_query("postgres", "SELECT current_setting('data_directory') || '/base/pgsql_tmp'").text(0, 0));
  // The server names the database as it keeps it (cut to 63 bytes).
  ServerSampler sampler(role_, std::string(*admin_query(db_, "SELECT current_database()").text(0, 0)), tmp);
  const std::int64_t idle_anon_kb = [&] {
    sampler.start();
    EXPECT_TRUE(traverse("MATCH (n:Small {scope: $scope}) RETURN count(n) AS c"));
    sampler.finish();
    return sampler.anon_kb();
  }();
  auto status_self_kb = [](std::string_view field) { return status_kb("self", field); };
  auto statements_left = [&] {
    return *admin_query(db_, "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND usename = '" +
                                 role_ + "' AND state = 'active'")
                .int64(0, 0);
  };
  std::map<std::string, int> outcomes;
  // Each resource's family leans to what takes it: rows of values
  // returned, aggregates, long walks and products.
  ResourceForms forms(7300 + static_cast<unsigned>(resource),
                      resource == Resource::EnginesMemory ? 1 : resource == Resource::BackendsMemory ? 4 : 2,
                      resource == Resource::Time);
  const std::string timed_out = "postgres: statement timed out after " + std::to_string(kOpTimeout.count()) + "s";
  for (int i = 0; i < 20; ++i) {
    const std::string q = forms.next();
    SCOPED_TRACE(q);
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::int64_t engine_before = status_self_kb("VmRSS:");
    sampler.start();
    // The call runs on a strand; past its bound and a margin it is
    // cancelled, so that a bound removed fails the test, not hangs it.
    auto strand = rt::asio::make_strand(rt::executor());
    auto signal = std::make_shared<rt::asio::cancellation_signal>();
    auto ended = std::make_shared<std::promise<std::optional<StorageResult<GraphResult>>>>();
    auto outcome = ended->get_future();
    const Scope in = scope("a");
    const GraphQuery query{"quorvel_graph", q, {}};
    const auto started = std::chrono::steady_clock::now();
    rt::asio::co_spawn(strand, store_->graph_traverse(in, query, std::nullopt),
                       rt::asio::bind_cancellation_slot(signal->slot(), [ended](std::exception_ptr e, auto r) {
                         ended->set_value(e ? std::nullopt : std::optional(std::move(r)));
                       }));
    const bool in_time = outcome.wait_for(kOpTimeout + std::chrono::seconds(8)) == std::future_status::ready;
    const auto took = std::chrono::steady_clock::now() - started;
    if (!in_time) rt::asio::post(strand, [signal] { signal->emit(rt::asio::cancellation_type::all); });
    const auto r = outcome.get();
    sampler.finish();
    const std::int64_t engine_kb = status_self_kb("VmHWM:") - engine_before;
    std::int64_t left = resource == Resource::Time ? statements_left() : 0;
    for (int wait = 0; wait < 30 && left > 0; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      left = statements_left();
    }
    ASSERT_TRUE(r.has_value()) << "no answer within " << (kOpTimeout + std::chrono::seconds(8)).count() << " s";
    std::string kind;
    if (*r) kind = "answered";
    else if (const std::string d = r->error().detail(); d.starts_with("postgres: graph query refused: ")) kind = "refused";
    else if (d == "postgres: " + std::string(graph::kOverResult)) kind = "result bound";
    else if (d.find("collect() past 32768 values or 4 MB in one traversal") != std::string::npos) kind = "collect bound";
    else if (d.find("temporary file size exceeds \"temp_file_limit\" (" + std::to_string(kTempLimitKb) + "kB)") !=
             std::string::npos)
      kind = "temp files bound";
    else if (d == timed_out) kind = "time-out";
    else ADD_FAILURE() << "another error: " << d;
    ++outcomes[kind];
    ASSERT_TRUE(watcher.alive()) << "the server crashed";
    switch (resource) {
      case Resource::EnginesMemory:
        EXPECT_LT(engine_kb, (32 + 40) * 1024) << kind;
        break;
      case Resource::BackendsMemory:
        EXPECT_LT(sampler.anon_kb() - idle_anon_kb, 256 * 1024) << kind;
        break;
      case Resource::TempFiles:
        EXPECT_LE(sampler.temp_kb(), kTempLimitKb + 8) << kind;
        break;
      case Resource::Time:
        EXPECT_LT(took, kOpTimeout + std::chrono::seconds(2)) << kind;
        EXPECT_EQ(left, 0) << kind << ": the server still runs the statement";
        break;
    }
  }
  // The family reached the resource's bound, and answers too.
  const char* bound = resource == Resource::EnginesMemory    ? "result bound"
                      : resource == Resource::BackendsMemory ? "collect bound"
                      : resource == Resource::TempFiles      ? "temp files bound"
                                                             : "time-out";
  EXPECT_GT(outcomes[bound], 0);
  EXPECT_GT(outcomes["answered"], 0);
}

INSTANTIATE_TEST_SUITE_P(Resources, TraversalBoundTest,
                         ::testing::Values(Resource::EnginesMemory, Resource::BackendsMemory, Resource::TempFiles,
                                           Resource::Time),
                         [](const auto& info) {
                           switch (info.param) {
                             case Resource::EnginesMemory: return "EnginesMemory";
                             case Resource::BackendsMemory: return "BackendsMemory";
                             case Resource::TempFiles: return "TempFiles";
                             case Resource::Time: return "Time";
                           }
                           return "";
                         });
// A node or relationship holds at most 64 KiB of properties, which the
// traversal check counts on: one write past it fails before the server is
// asked, and one that grows what is stored past it fails its batch.
TEST_F(StoreTest, GraphPropertiesPastTheirBoundFailTheirBatch) {
  PGTEST_REQUIRE_AGE();
  const Scope a = scope("a");
  const std::string g = "quorvel_graph", why = "postgres: graph properties: more than 65536 bytes on one node or relationship";
  const json::Value big{{"s", std::string(graph::kMaxStoredProperties, 'x')}};
  const json::Value half{{"s", std::string(40000, 'x')}}, other{{"t", std::string(40000, 'y')}};
  write(a, {write_op::GraphNodeUpsert{g, "\x01", "Person", half}, write_op::GraphNodeUpsert{g, "\x02", "Person", {}},
            write_op::GraphEdgeUpsert{g, "\x01", "\x02", "KNOWS", half}});
  const std::vector<WriteOp> cases[] = {
      {write_op::GraphNodeUpsert{g, "\x03", "Person", big}},
      {write_op::GraphEdgeUpsert{g, "\x01", "\x02", "KNOWS", big}},
      {write_op::GraphNodeUpsert{g, "\x01", "Person", other}},
      {write_op::GraphEdgeUpsert{g, "\x01", "\x02", "KNOWS", other}},
  };
  for (const auto& ops : cases) {
    std::vector<WriteOp> batch = {write_op::KvPut{"k", "v"}};
    batch.insert(batch.end(), ops.begin(), ops.end());
    auto r = try_write(a, batch);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail(), why);
    EXPECT_FALSE(read(a, "k"));
  }
  // Replacing a value within the bound is fine.
  write(a, {write_op::GraphNodeUpsert{g, "\x01", "Person", json::Value{{"s", nullptr}, {"t", "y"}}},
            write_op::GraphEdgeUpsert{g, "\x01", "\x02", "KNOWS", json::Value{{"s", std::string(50000, 'z')}}}});
}

// Graph properties the JSON writer refuses fail their batch as an error
// value before anything is written, with or without AGE.
TEST_F(StoreTest, PropertiesAndMetadataNestedTooDeeplyFailTheBatch) {
  json::Value deep = 1;
  for (int i = 0; i < 200; ++i) deep = json::Value{{"k", std::move(deep)}};
  const Scope a = scope("a");
  const std::pair<WriteOp, std::string> cases[] = {
      {write_op::GraphNodeUpsert{"quorvel_graph", "\x01", "Person", deep}, "graph properties"},
      {write_op::GraphEdgeUpsert{"quorvel_graph", "\x01", "\x02", "KNOWS", deep}, "graph properties"},
      {write_op::VectorUpsert{"chunks", "v", unit(1), deep}, "vector metadata"},
  };
  for (const auto& [op, what] : cases) {
    auto r = try_write(a, {write_op::KvPut{"k", "v"}, op});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail(), "postgres: " + what + ": nesting deeper than 128 levels");
    EXPECT_FALSE(read(a, "k"));
  }
}

TEST_F(StoreTest, WithoutAgeGraphOperationsFailCleanly) {
  // A server without Apache AGE, or a database where it is gone.
  admin_exec(db_, "DROP EXTENSION IF EXISTS age CASCADE");
  const Scope a = scope("a");
  GraphQuery q{"quorvel_graph", "MATCH (n {scope: $scope}) RETURN n.id AS id", {}};
  auto traversal = rt::block_on(store_->graph_traverse(a, q, std::nullopt));
  ASSERT_FALSE(traversal);
  EXPECT_TRUE(traversal.error().detail().starts_with("postgres: Apache AGE is not available: "))
      << traversal.error().detail();
  // A query that could read other scopes' nodes never reaches the server.
  GraphQuery unscoped{"quorvel_graph", "MATCH (n) RETURN n.id AS id", {}};
  auto refused = rt::block_on(store_->graph_traverse(a, unscoped, std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail(), "postgres: graph query refused: a node pattern without {scope: $scope}");
  auto node = try_write(a, {write_op::KvPut{"k", "v"},
                            write_op::GraphNodeUpsert{"quorvel_graph", "\x01\xff", "Person", json::Value{{"n", 1}}}});
  ASSERT_FALSE(node);
  EXPECT_TRUE(node.error().detail().starts_with("postgres: ")) << node.error().detail();
  EXPECT_FALSE(read(a, "k"));
  auto label = try_write(a, {write_op::GraphNodeUpsert{"quorvel_graph", "x", "P) DETACH DELETE (m", {}}});
  ASSERT_FALSE(label);
  EXPECT_TRUE(label.error().detail().starts_with("postgres: invalid graph label")) << label.error().detail();
  auto forget = try_write(a, {write_op::KvPut{"k", "v"}, write_op::GraphNodeDelete{"quorvel_graph", "\x01", true},
                              write_op::GraphEdgeDelete{"quorvel_graph", "\x01", "\x02", "KNOWS", false}});
  ASSERT_FALSE(forget);
  EXPECT_TRUE(forget.error().detail().starts_with("postgres: ")) << forget.error().detail();
  EXPECT_FALSE(read(a, "k"));
  auto rel = try_write(a, {write_op::GraphEdgeDelete{"quorvel_graph", "a", "b", "R]->() DETACH DELETE (", true}});
  ASSERT_FALSE(rel);
  EXPECT_TRUE(rel.error().detail().starts_with("postgres: invalid graph relation")) << rel.error().detail();
  EXPECT_EQ(rt::block_on(store_->list_scopes(std::nullopt, 10, std::nullopt)).error().kind(),
            StorageError::Kind::NotSupported);
  auto caps = store_->capabilities();
  EXPECT_TRUE(caps.queues);
  EXPECT_FALSE(caps.native_fusion);
  EXPECT_EQ(caps.max_vector_dim, 1536u);
}
