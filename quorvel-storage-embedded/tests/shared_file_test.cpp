// Several stores on one database file (as several processes would have),
// and what a purge leaves on disk.
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "support.hpp"
#include "../src/internal.hpp"

using namespace qtest;

namespace {

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Rows of quorvel_kv in insertion (commit) order with their stamps.
std::vector<std::string> stamps_in_commit_order(const fs::path& db) {
  sqlite::OpenOptions o;
  o.path = db.string();
  o.busy_timeout = std::chrono::milliseconds(5000);
  auto conn = sqlite::Connection::open(o);
  EXPECT_TRUE(conn);
  std::vector<std::string> out;
  if (!conn) return out;
  auto st = (*conn)->prepare("SELECT sys_from FROM quorvel_kv ORDER BY rowid");
  EXPECT_TRUE(st);
  while (st && st->step().value_or(false)) out.emplace_back(st->column_text(0).value_or(""));
  return out;
}

// Records to forget whose bytes are easy to find: a text, and vectors of
// unusual values, some of them packed (the first 1024 rows of the index).
struct Secrets {
  static constexpr std::string_view kText = "sec" "ret-91c2e-forget-me";
  static std::vector<float> vector(int i) {
    return {7654.321f + static_cast<float>(i), -1234.5677f, 3141.5928f - static_cast<float>(i), -2718.2817f};
  }
  static std::string id(int i) { return "secret" + std::to_string(i); }
  static constexpr int kCount = 3;
  static constexpr int kRows = 1100;

  static void write(EmbeddedStorage& store) {
    std::vector<WriteOp> ops{put("quorvel:alpha:episode:1", "{\"content\":\"" + std::string(kText) + "\"}")};
    std::mt19937 rng(5);
    std::normal_distribution<float> nd;
    for (int i = 0; i < kRows; ++i) {
      if (i % 300 == 7 && i / 300 < kCount) {
        ops.push_back(vec("chunks", id(i / 300), vector(i / 300), {{"note", std::string(kText)}}));
        continue;
      }
      ops.push_back(vec("chunks", "plain" + std::to_string(i), {nd(rng), nd(rng), nd(rng), nd(rng)}));
    }
    auto r = rt::block_on(store.atomic_write(scope("alpha"), ops));
    ASSERT_TRUE(r) << r.error().message();
  }
  static StorageResult<Lsn> forget(EmbeddedStorage& store) {
    std::vector<WriteOp> ops{write_op::KvPurge{"quorvel:alpha:episode:1"}};
    for (int i = 0; i < kCount; ++i) ops.push_back(write_op::VectorDelete{"chunks", id(i), true});
    return rt::block_on(store.atomic_write(scope("alpha"), ops));
  }
  // What of them any of the files still holds.
  static std::vector<std::string> left(const fs::path& db) {
    std::vector<std::pair<std::string, std::string>> needles{{"the text", std::string(kText)}};
    for (int i = 0; i < kCount; ++i) {
      const auto v = vector(i);
      needles.emplace_back("the text of vector " + std::to_string(i), embedded::encode_embedding(v));
      for (std::size_t j = 0; j < v.size(); j += 2)
        needles.emplace_back("float " + std::to_string(j) + " of vector " + std::to_string(i),
                             std::string(reinterpret_cast<const char*>(&v[j]), sizeof(float)));
    }
    std::vector<std::string> out;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const std::string bytes = file_bytes(db.string() + suffix);
      for (const auto& [what, needle] : needles)
        if (bytes.find(needle) != std::string::npos) out.push_back(what + " in '" + suffix + "'");
    }
    return out;
  }
};

// A connection holding a read transaction, as a second process's search,
// a backup or an open `sqlite3` shell holds one.
struct Reader {
  std::unique_ptr<sqlite::Connection> conn;
  explicit Reader(const fs::path& db) {
    sqlite::OpenOptions o;
    o.path = db.string();
    auto c = sqlite::Connection::open(o);
    EXPECT_TRUE(c);
    if (!c) return;
    conn = std::move(*c);
    EXPECT_TRUE(conn->exec("BEGIN"));
    auto st = conn->prepare("SELECT count(*) FROM quorvel_vec");
    EXPECT_TRUE(st && st->step().value_or(false));
  }
  void let_go() {
    ASSERT_TRUE(conn);
    EXPECT_TRUE(conn->exec("COMMIT"));
  }
};

std::vector<std::string> ids_of(const std::vector<VectorHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.id);
  return out;
}

constexpr std::string_view kTruncationWaits =
    "wal truncation after a purge waits for readers; tried again until they let go";
constexpr const char* kDieAfterPurge = "QUORVEL_TEST_PURGE_BESIDE_A_READER_AND_DIE";

// In a child process of the test below: forgets beside a reader, then dies
// without closing anything, as a killed process does.
struct PurgeAndDie : ::testing::Environment {
  void SetUp() override {
    const char* db = std::getenv(kDieAfterPurge);
    if (!db) return;
    auto store = open_store(std::string("sqlite://") + db);
    if (!store) std::_Exit(2);
    Secrets::write(*store);
    Reader reader(db);
    if (!Secrets::forget(*store) || ::testing::Test::HasFailure()) std::_Exit(3);
    std::_Exit(Secrets::left(db).empty() ? 4 : 0);
  }
};
[[maybe_unused]] const auto* purge_and_die = ::testing::AddGlobalTestEnvironment(new PurgeAndDie);

}  // namespace

TEST(SharedFile, StampsAreUniqueAndFollowCommitOrderAcrossStores) {
  TempDir dir;
  const fs::path db = dir.path / "shared.db";
  const std::string url = "sqlite://" + db.string();
  // Two stores keep two clocks, as two processes do.
  auto a = open_store(url), b = open_store(url);
  ASSERT_TRUE(a && b);
  constexpr int kWrites = 300;
  std::vector<Lsn> lsns[2];
  auto writer = [&](int who) {
    auto& store = who == 0 ? a : b;
    for (int i = 0; i < kWrites; ++i) {
      std::vector<WriteOp> ops{put("w" + std::to_string(who) + ":" + std::to_string(i), "v")};
      auto r = rt::block_on(store->atomic_write(scope("alpha"), ops));
      ASSERT_TRUE(r) << r.error().message();
      lsns[who].push_back(*r);
    }
  };
  std::thread t0(writer, 0), t1(writer, 1);
  t0.join();
  t1.join();

  std::set<std::pair<std::uint64_t, std::uint32_t>> positions;
  for (const auto& list : lsns)
    for (const Lsn& l : list) positions.insert({l.wall_ms, l.counter});
  EXPECT_EQ(positions.size(), 2u * kWrites) << "two commits share a position";

  const auto order = stamps_in_commit_order(db);
  ASSERT_EQ(order.size(), 2u * kWrites);
  int backwards = 0;
  for (std::size_t i = 1; i < order.size(); ++i) backwards += order[i] <= order[i - 1];
  EXPECT_EQ(backwards, 0) << "commits stamped no later than the commit before";
}

TEST(SharedFile, AFileWithoutTheClockRowStampsPastItsRows) {
  TempDir dir;
  const fs::path db = dir.path / "old.db";
  const std::string url = "sqlite://" + db.string();
  const Hlc ahead{hlc::now_millis() + 3'600'000, 7, 0};
  {
    auto s = open_store(url);
    ASSERT_TRUE(s);
    // As a file written before the clock row: rows stamped by a clock far
    // ahead of this one, and no row in quorvel_clock.
    const std::string t = embedded::hlc_key(ahead);
    auto r = rt::block_on(embedded::exec_raw(
        *s, "INSERT INTO quorvel_kv VALUES (x'6b', x'76', '" + t + "', NULL, '" + t + "', NULL, '{}');"
            "DELETE FROM quorvel_clock"));
    ASSERT_TRUE(r) << r.error().message();
  }
  auto s = open_store(url);
  ASSERT_TRUE(s);
  std::vector<WriteOp> ops{put("k2", "v")};
  auto lsn = rt::block_on(s->atomic_write(scope("alpha"), ops));
  ASSERT_TRUE(lsn) << lsn.error().message();
  EXPECT_GT(stamp(*lsn), ahead);
}

TEST(SharedFile, APurgeLeavesNoByteOfTheRecordInAnyFile) {
  TempDir dir;
  const fs::path db = dir.path / "forget.db";
  auto s = open_store("sqlite://" + db.string());
  ASSERT_TRUE(s);
  const std::string secret = "sec" + std::string("ret-7f3a9c-do-not-keep");
  json::Value meta = {{"note", secret}};
  std::vector<WriteOp> first{put("quorvel:alpha:episode:1", "{\"content\":\"" + secret + "\"}"),
                             vec("chunks", "c1", {1, 0}, meta), put("quorvel:alpha:episode:2", "kept")};
  ASSERT_TRUE(rt::block_on(s->atomic_write(scope("alpha"), first)));
  // A second version, so history must go too.
  std::vector<WriteOp> second{put("quorvel:alpha:episode:1", "{\"content\":\"" + secret + "-v2\"}")};
  ASSERT_TRUE(rt::block_on(s->atomic_write(scope("alpha"), second)));
  std::vector<WriteOp> purge{write_op::KvPurge{"quorvel:alpha:episode:1"},
                             write_op::VectorDelete{"chunks", "c1", true}};
  ASSERT_TRUE(rt::block_on(s->atomic_write(scope("alpha"), purge)));

  for (const char* suffix : {"", "-wal", "-shm"}) {
    const fs::path p = db.string() + suffix;
    SCOPED_TRACE(p.string());
    EXPECT_EQ(file_bytes(p).find(secret), std::string::npos);
  }
  // The store goes on as before.
  std::vector<WriteOp> later{put("quorvel:alpha:episode:3", "v3")};
  ASSERT_TRUE(rt::block_on(s->atomic_write(scope("alpha"), later)));
  auto kept = rt::block_on(s->read_as_of(scope("alpha"), "quorvel:alpha:episode:2", Hlc::latest()));
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->value.view(), "kept");
}

// A hard forget beside a reader returns at once, not after the busy timeout
// with the writer lock held; the log keeps the erased pages only while the
// reader holds them: once it lets go, the next commit or the timer
// truncates it. Said once at WARN, however many commits wait.
TEST(SharedFile, AForgetBesideAReaderLeavesNothingOnceTheReaderLetsGo) {
  enum class Then { ALaterCommit, TheTimer };
  for (Then then : {Then::ALaterCommit, Then::TheTimer}) {
    SCOPED_TRACE(then == Then::ALaterCommit ? "a later commit" : "the timer");
    TempDir dir;
    const fs::path db = dir.path / "held.db";
    auto s = open_store("sqlite://" + db.string());
    ASSERT_TRUE(s);
    Secrets::write(*s);
    Reader reader(db);
    diag::ScopedCapture cap;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(Secrets::forget(*s));
    // The busy timeout is 5 s; a loaded 2-core machine commits in far less.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
    EXPECT_FALSE(Secrets::left(db).empty()) << "the reader holds the pages";
    for (int i = 0; i < 3; ++i) {
      std::vector<WriteOp> ops{put("quorvel:alpha:episode:w" + std::to_string(i), "w")};
      const auto at = std::chrono::steady_clock::now();
      ASSERT_TRUE(rt::block_on(s->atomic_write(scope("alpha"), ops)));
      EXPECT_LT(std::chrono::steady_clock::now() - at, std::chrono::milliseconds(2500));
    }
    reader.let_go();
    if (then == Then::ALaterCommit) {
      std::vector<WriteOp> ops{put("quorvel:alpha:episode:later", "v")};
      ASSERT_TRUE(rt::block_on(s->atomic_write(scope("alpha"), ops)));
      EXPECT_EQ(Secrets::left(db), std::vector<std::string>{});
    } else {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!Secrets::left(db).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(Secrets::left(db), std::vector<std::string>{});
    }
    const auto said = cap->with_message(kTruncationWaits);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].level, diag::Level::Warn);
  }
}

// Past the log's restart threshold, the restarting checkpoint would hold
// writers while it waits for a reader of an old snapshot: writes beside such
// a reader never wait for the busy timeout, and once it lets go the log is
// restarted (it stops growing).
TEST(SharedFile, WritesPastTheLogsRestartDoNotWaitForAReader) {
  TempDir dir;
  const fs::path db = dir.path / "restart.db";
  auto s = open_store("sqlite://" + db.string());
  ASSERT_TRUE(s);
  std::vector<WriteOp> first{put("quorvel:alpha:episode:0", "v")};
  ASSERT_TRUE(rt::block_on(s->atomic_write(scope("alpha"), first)));
  Reader reader(db);
  const std::string big(256 * 1024, 'x');  // 64 log frames a write
  auto slowest = std::chrono::steady_clock::duration::zero();
  for (int i = 0; i < 160; ++i) {  // past 4000 frames, then on beside the restart
    std::vector<WriteOp> ops{put("quorvel:alpha:big:" + std::to_string(i), big + std::to_string(i))};
    const auto at = std::chrono::steady_clock::now();
    auto r = rt::block_on(s->atomic_write(scope("alpha"), ops));
    ASSERT_TRUE(r) << r.error().message();
    slowest = std::max(slowest, std::chrono::steady_clock::now() - at);
  }
  // The busy timeout is 5 s; a loaded 2-core machine commits in far less.
  EXPECT_LT(slowest, std::chrono::milliseconds(2500));
  reader.let_go();
  const auto wal = db.string() + "-wal";
  std::uintmax_t size = 0;
  for (int i = 0; i < 400; ++i) {
    std::vector<WriteOp> ops{put("quorvel:alpha:big:" + std::to_string(i % 100), big)};
    ASSERT_TRUE(rt::block_on(s->atomic_write(scope("alpha"), ops)));
    if (i == 200) size = fs::file_size(wal);
  }
  EXPECT_EQ(fs::file_size(wal), size) << "the log is reused once the reader let go";
}

// A process killed after a forget beside a reader, before its log was
// truncated: the next open truncates it.
TEST(SharedFile, AForgetOfAProcessKilledBesideAReaderIsCompletedAtOpen) {
  TempDir dir;
  const fs::path db = dir.path / "killed.db";
  std::string env = std::string(kDieAfterPurge) + "=" + db.string();
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(env.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=SharedFile.AForgetOfAProcessKilledBesideAReaderIsCompletedAtOpen";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "2: no store, 3: the forget failed, 4: the reader held nothing";
  ASSERT_FALSE(Secrets::left(db).empty());
  auto s = open_store("sqlite://" + db.string());
  ASSERT_TRUE(s);
  EXPECT_EQ(Secrets::left(db), std::vector<std::string>{});
}

// The build before packs knows nothing of them: its hard forget erases the
// rows and its own copy, and a process of this build open beside it zeroes
// the floats those rows left in packs at its next write.
TEST(SharedFile, AForgetByTheBuildBeforePacksLeavesNoFloatsInThem) {
  TempDir dir;
  const fs::path db = dir.path / "mixed.db";
  auto s = open_store("sqlite://" + db.string());
  ASSERT_TRUE(s);
  Secrets::write(*s);
  auto search = [&] {
    auto r = rt::block_on(
        s->vector_search(scope("alpha"), "chunks", Secrets::vector(0), 5, nullptr, std::nullopt, false));
    EXPECT_TRUE(r) << r.error().message();
    return r ? ids_of(*r) : std::vector<std::string>{};
  };
  ASSERT_EQ(search().front(), Secrets::id(0));
  {
    sqlite::OpenOptions o;
    o.path = db.string();
    o.busy_timeout = std::chrono::milliseconds(5000);
    auto earlier = sqlite::Connection::open(o);
    ASSERT_TRUE(earlier);
    // Its open puts its state row back; its forget erases with secure_delete
    // and truncates its log.
    const std::string secret_rows = "SELECT rowid FROM quorvel_vec WHERE CAST(id AS TEXT) LIKE 'secret%'";
    ASSERT_TRUE((*earlier)->exec(
        "PRAGMA secure_delete = ON; BEGIN IMMEDIATE; INSERT OR IGNORE INTO quorvel_vec_f32_state (id, stamp, "
        "rebuilt_to, complete) SELECT 0, stamp, NULL, 1 FROM quorvel_clock; DELETE FROM quorvel_kv; "
        "DELETE FROM quorvel_vec_f32 WHERE row IN (" + secret_rows + "); DELETE FROM quorvel_vec WHERE rowid IN (" +
        secret_rows + "); COMMIT; PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  ASSERT_FALSE(Secrets::left(db).empty()) << "the packs hold the floats";
  std::vector<WriteOp> ops{put("quorvel:alpha:episode:next", "v")};
  ASSERT_TRUE(rt::block_on(s->atomic_write(scope("alpha"), ops)));
  EXPECT_EQ(Secrets::left(db), std::vector<std::string>{});
  EXPECT_NE(search().front(), Secrets::id(0));
}
