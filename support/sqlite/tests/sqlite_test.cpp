#include "quorvel/sqlite.hpp"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

namespace sq = quorvel::sqlite;
namespace fs = std::filesystem;

namespace {

std::unique_ptr<sq::Connection> memory() {
  auto c = sq::Connection::open({});
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

struct TempDir {
  // The process id plus the object's address keeps directories apart across concurrent test
  // processes and between TempDirs alive at once in one process.
  fs::path path = fs::temp_directory_path() / ("quorvel-sqlite-" + std::to_string(::getpid()) + "-" +
                                               std::to_string(reinterpret_cast<std::uintptr_t>(this)));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

}  // namespace

TEST(SqliteConnection, OpenAppliesSettingsAndFailsInMissingDirectory) {
  TempDir dir;
  sq::OpenOptions opts{.path = (dir.path / "a.db").string(), .busy_timeout = std::chrono::milliseconds(5000),
                       .pragmas = {{"journal_mode", "WAL"}, {"synchronous", "NORMAL"}}};
  auto c = sq::Connection::open(opts);
  ASSERT_TRUE(c) << c.error().message;
  auto st = (*c)->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(*st->column_text(0), "wal");

  opts.path = (dir.path / "missing" / "a.db").string();
  auto bad = sq::Connection::open(opts);
  ASSERT_FALSE(bad);
  // When the parent directory is absent, CREATE cannot help, and the message is SQLite's own text.
  EXPECT_EQ(bad.error().message, "unable to open database file");

  opts.path = (dir.path / "absent.db").string();
  opts.create_if_missing = false;
  // With create_if_missing off, a missing file is an error rather than a new empty database.
  EXPECT_FALSE(sq::Connection::open(opts));
}

TEST(SqliteConnection, PrivateMemoryDatabasesAreSeparate) {
  auto a = memory();
  auto b = memory();
  ASSERT_TRUE(a->exec("CREATE TABLE t (x INTEGER)"));
  EXPECT_FALSE(b->exec("SELECT * FROM t"));
}

// Connections on many threads allocate without one process-wide count (and
// its mutex) between them: the count stays at zero while they work.
TEST(SqliteConnection, KeepsNoProcessWideMemoryCount) {
  auto a = memory();
  ASSERT_TRUE(a->exec("CREATE TABLE t (x TEXT)"));
  // printf('%.*c', 100000, 'x') repeats 'x' 100000 times, so the insert and the later read both
  // allocate large buffers.
  ASSERT_TRUE(a->exec("INSERT INTO t VALUES (printf('%.*c', 100000, 'x'))"));
  auto st = a->prepare("SELECT x FROM t");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->step());
  // Zero holds only if the statistics setting in open took effect, that is, if it ran before
  // SQLite was first used in this process.
  EXPECT_EQ(sqlite3_memory_used(), 0);
}

TEST(SqliteStatement, BindsAndTypedReads) {
  auto c = memory();
  ASSERT_TRUE(c->exec("CREATE TABLE t (b BLOB, s TEXT, i INTEGER, n TEXT)"));
  {
    auto ins = c->prepare("INSERT INTO t VALUES (?1, ?2, ?3, ?4)");
    ASSERT_TRUE(ins);
    // The embedded NUL byte checks that the explicit length is kept end to end.
    ASSERT_TRUE(ins->bind_blob(1, std::string_view("a\0b", 3)));
    ASSERT_TRUE(ins->bind_text(2, "héllo"));
    ASSERT_TRUE(ins->bind_int64(3, -(std::int64_t{1} << 62)));
    ASSERT_TRUE(ins->bind_null(4));
    ASSERT_TRUE(ins->run());
  }
  {
    // Empty values stay empty values, not NULL.
    auto ins = c->prepare("INSERT INTO t VALUES (?1, ?2, 0, NULL)");
    ASSERT_TRUE(ins->bind_blob(1, ""));
    ASSERT_TRUE(ins->bind_text(2, ""));
    ASSERT_TRUE(ins->run());
  }
  // ORDER BY i puts the row with i = -2^62 first and the empty-value row (i = 0) second.
  auto sel = c->prepare("SELECT b, s, i, n FROM t ORDER BY i");
  ASSERT_TRUE(sel);
  ASSERT_TRUE(*sel->step());
  EXPECT_EQ(*sel->column_blob(0), std::string_view("a\0b", 3));
  EXPECT_EQ(*sel->column_text(1), "héllo");
  EXPECT_EQ(*sel->column_int64(2), -(std::int64_t{1} << 62));
  EXPECT_EQ(sel->column_type(3), sq::Type::Null);
  EXPECT_EQ(*sel->column_blob(1), "héllo");  // a blob read takes text bytes

  // Turns a Result into "ok" or its error message so the expected text can be compared directly.
  auto err = [&](auto r) { return r ? std::string("ok") : r.error().message; };
  EXPECT_EQ(err(sel->column_text(0)), "column 0 (\"b\"): expected TEXT, found BLOB");
  EXPECT_EQ(err(sel->column_int64(1)), "column 1 (\"s\"): expected INTEGER, found TEXT");
  EXPECT_EQ(err(sel->column_text(3)), "column 3 (\"n\"): expected TEXT, found NULL");
  EXPECT_EQ(err(sel->column_blob(2)), "column 2 (\"i\"): expected BLOB, found INTEGER");

  ASSERT_TRUE(*sel->step());
  EXPECT_EQ(sel->column_type(0), sq::Type::Blob);
  EXPECT_EQ(*sel->column_blob(0), "");
  EXPECT_EQ(sel->column_type(1), sq::Type::Text);
  EXPECT_EQ(*sel->column_text(1), "");
  EXPECT_FALSE(*sel->step());
}

TEST(SqliteStatement, CachedPerTextAndResetOnRelease) {
  auto c = memory();
  ASSERT_TRUE(c->exec("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1), (2)"));
  const char* sql = "SELECT x FROM t WHERE x >= ?1 ORDER BY x";
  sqlite3_stmt* first = nullptr;
  {
    auto s = c->prepare(sql);
    first = s->handle();
    // Binding 2 and stepping leaves the cached handle mid-query and in use.
    ASSERT_TRUE(s->bind_int64(1, 2));
    ASSERT_TRUE(*s->step());
    // The cached statement is busy: a second user gets its own.
    auto other = c->prepare(sql);
    ASSERT_TRUE(other);
    // This copy is owned and finalized at the end of the block, while the cached handle returns to
    // the cache.
    EXPECT_NE(other->handle(), first);
    ASSERT_TRUE(other->bind_int64(1, 1));
    ASSERT_TRUE(*other->step());
    EXPECT_EQ(*other->column_int64(0), 1);
  }
  auto again = c->prepare(sql);
  EXPECT_EQ(again->handle(), first);
  // Bindings were cleared: NULL compares false, so no rows.
  EXPECT_FALSE(*again->step());

  auto bad = c->prepare("SELEKT 1");
  ASSERT_FALSE(bad);
  // The message comes from the connection, because the failed prepare's code matches its last
  // error.
  EXPECT_NE(bad.error().message.find("syntax error"), std::string::npos);
}

TEST(SqliteTransaction, RollsBackUnlessCommitted) {
  auto c = memory();
  ASSERT_TRUE(c->exec("CREATE TABLE t (x INTEGER PRIMARY KEY)"));
  // Each call borrows the cached statement and releases it on return, so the next call starts it
  // from the beginning.
  auto count = [&] {
    auto s = c->prepare("SELECT count(*) FROM t");
    (void)s->step();
    return *s->column_int64(0);
  };
  {
    // Never committed, so the destructor at the end of the block rolls the insert back.
    auto tx = sq::Transaction::begin(*c, sq::Transaction::Mode::Immediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(c->exec("INSERT INTO t VALUES (1)"));
  }
  EXPECT_EQ(count(), 0);
  EXPECT_FALSE(c->in_transaction());
  {
    auto tx = sq::Transaction::begin(*c);
    ASSERT_TRUE(c->exec("INSERT INTO t VALUES (1)"));
    // A constraint failure inside is the caller's to handle; commit keeps the rest.
    auto dup = c->exec("INSERT INTO t VALUES (1)");
    ASSERT_FALSE(dup);
    EXPECT_NE(dup.error().message.find("UNIQUE constraint failed"), std::string::npos);
    // The failed duplicate undid only its own statement; the transaction stays open and commits
    // the first row.
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(count(), 1);
}

TEST(SqliteConnection, BusyWriterFailsAfterTimeout) {
  TempDir dir;
  sq::OpenOptions opts{.path = (dir.path / "b.db").string(), .busy_timeout = std::chrono::milliseconds(50),
                       .pragmas = {{"journal_mode", "WAL"}}};
  auto a = sq::Connection::open(opts);
  auto b = sq::Connection::open(opts);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*a)->exec("CREATE TABLE t (x)"));
  // a's immediate transaction holds the write lock, so b's BEGIN IMMEDIATE waits out its 50 ms
  // timeout and then fails with a BUSY-class code.
  auto tx = sq::Transaction::begin(**a, sq::Transaction::Mode::Immediate);
  ASSERT_TRUE(tx);
  auto other = sq::Transaction::begin(**b, sq::Transaction::Mode::Immediate);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code & 0xff, 5);  // SQLITE_BUSY
}

TEST(SqliteConnection, WalCommitHookReportsFramesAndReplacesAutoCheckpoints) {
  TempDir dir;
  sq::OpenOptions opts{.path = (dir.path / "w.db").string(), .pragmas = {{"journal_mode", "WAL"}}};
  auto c = sq::Connection::open(opts);
  ASSERT_TRUE(c);
  std::vector<int> frames;
  (*c)->on_wal_commit([&](int n) { frames.push_back(n); });
  ASSERT_TRUE((*c)->exec("CREATE TABLE t (x BLOB)"));
  // The CREATE plus 300 autocommit inserts each commit once, so the hook fires 301 times.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE((*c)->exec("INSERT INTO t VALUES (zeroblob(8000))"));
  ASSERT_EQ(frames.size(), 301u);
  // Without SQLite's own checkpoints the log only grows.
  EXPECT_TRUE(std::is_sorted(frames.begin(), frames.end()));
  EXPECT_GT(frames.back(), 600);
  // RESTART checkpoints the log so the next writer starts it over, which makes the following
  // commit report only a few frames.
  ASSERT_TRUE((*c)->exec("PRAGMA wal_checkpoint(RESTART)"));
  ASSERT_TRUE((*c)->exec("INSERT INTO t VALUES (1)"));
  EXPECT_LT(frames.back(), 10);
}
