// Several stores on one database file (as several processes would have),
// and what a purge leaves on disk.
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
