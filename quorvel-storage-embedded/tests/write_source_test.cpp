// Writes whose ops a source makes one at a time: a batch larger than the
// store's window is taken and encoded a window at a time, partly inside its
// transaction, and is still one batch that commits whole or not at all.
#include <cmath>
#include <set>
#include <optional>

#include "support.hpp"

using namespace qtest;

namespace {

constexpr std::size_t kDim = 768;
// Far more vectors of this width than one 16 MiB window takes.
constexpr std::size_t kVectors = 3000;

std::vector<float> unit(std::size_t at) {
  std::vector<float> v(kDim, 0.0f);
  v[at % kDim] = 1.0f;
  v[(at / kDim) % kDim] += 0.5f;
  return v;
}

// Record `i`, then its vector, for i below `count`. The op numbered
// `fail_at` ends the write with an error; the vector numbered `nan_at`
// carries a NaN.
class Source final : public WriteSource {
 public:
  explicit Source(std::size_t count, std::optional<std::size_t> fail_at = {}, std::optional<std::size_t> nan_at = {})
      : count_(count), fail_at_(fail_at), nan_at_(nan_at) {}

  StorageResult<std::optional<WriteOp>> next() override {
    const std::size_t op = made_++;
    if (op == fail_at_) return std::unexpected(StorageError::backend("made up: op " + std::to_string(op)));
    const std::size_t i = op / 2;
    if (i >= count_) return std::optional<WriteOp>{};
    if (op % 2 == 0) return std::optional<WriteOp>{put("rec:" + std::to_string(i), std::string(200, 'x'))};
    std::vector<float> v = unit(i);
    if (op == nan_at_) v[2] = NAN;
    return std::optional<WriteOp>{vec("chunks", "v" + std::to_string(i), std::move(v), {{"i", i}})};
  }

  std::size_t made() const { return made_; }

 private:
  std::size_t count_;
  std::optional<std::size_t> fail_at_, nan_at_;
  std::size_t made_ = 0;
};

}  // namespace

class WriteFromSource : public StoreTest {
 protected:
  StorageResult<Lsn> write_from(Source& source) { return rt::block_on(store->atomic_write_from(alpha, source)); }
  std::vector<VectorHit> search(const std::vector<float>& q, std::size_t k) {
    auto r = rt::block_on(store->vector_search(alpha, "chunks", q, k, nullptr, std::nullopt, false));
    if (!r) ADD_FAILURE() << r.error().message();
    return r.value_or(std::vector<VectorHit>{});
  }
};
QUORVEL_BOTH_BACKENDS(WriteFromSource);

TEST_P(WriteFromSource, ABatchOfManyWindowsCommitsAsOne) {
  std::vector<float> other(kDim, 1.0f);
  write({vec("chunks", "before", other)});
  ASSERT_EQ(search(other, 1).size(), 1u);  // the decoded index is loaded and must follow the write
  Source source(kVectors);
  auto lsn = write_from(source);
  ASSERT_TRUE(lsn) << lsn.error().message();
  EXPECT_EQ(source.made(), 2 * kVectors + 1);

  const auto rows = scan("rec:");
  ASSERT_EQ(rows.size(), kVectors);
  EXPECT_EQ(read("rec:0", before(stamp(*lsn))), std::nullopt);
  EXPECT_EQ(read("rec:0", stamp(*lsn)), std::string(200, 'x'));
  for (std::size_t i : {std::size_t{0}, kVectors / 2, kVectors - 1}) {
    auto hits = search(unit(i), 1);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].id, "v" + std::to_string(i));
    EXPECT_EQ(hits[0].metadata, (json::Value{{"i", i}}));
  }
  // The copy kept in step equals a fresh load.
  auto scored = [&] {
    std::multiset<std::pair<std::string, float>> out;
    for (const auto& h : search(unit(7), 2 * kVectors)) out.emplace(h.id, h.score);
    return out;
  };
  const auto warm = scored();
  // A file store's binary copy was kept in step through every window: still
  // trusted, one row per stored version, with its stamps.
  if (GetParam() == Kind::File) {
    sqlite::OpenOptions o;
    o.path = (dir.path / "store.db").string();
    auto c = sqlite::Connection::open(o);
    ASSERT_TRUE(c);
    auto one = [&](const char* sql) {
      auto st = (*c)->prepare(sql);
      if (!st || !st->step().value_or(false)) {
        ADD_FAILURE() << sql;
        return std::int64_t{-1};
      }
      return st->column_int64(0).value_or(-1);
    };
    EXPECT_EQ(one("SELECT complete = 1 AND stamp IS (SELECT stamp FROM quorvel_clock) FROM quorvel_vec_copy_state"),
              1);
    EXPECT_EQ(one("SELECT count(*) FROM quorvel_vec_f32"), one("SELECT count(*) FROM quorvel_vec"));
    EXPECT_EQ(one("SELECT count(*) FROM quorvel_vec v JOIN quorvel_vec_f32 f ON f.row = v.rowid AND "
                  "f.sys_from = v.sys_from AND f.sys_to IS v.sys_to AND f.id = v.id"),
              one("SELECT count(*) FROM quorvel_vec"));
  }
  exec("SELECT 1");
  EXPECT_EQ(warm.size(), kVectors + 1);
  EXPECT_EQ(warm, scored());
}

// The first window is taken before the transaction begins, later ones inside
// it: a failure at either point writes nothing and leaves the store usable.
TEST_P(WriteFromSource, AFailureInAnyWindowWritesNothing) {
  struct Case {
    const char* name;
    std::optional<std::size_t> fail_at, nan_at;
    std::string error;
  };
  const std::size_t late = 2 * kVectors - 5;  // a vector in the last window
  for (const Case& c : {Case{"first window", 3, {}, "made up: op 3"},
                        Case{"a later window", late, {}, "made up: op " + std::to_string(late)},
                        Case{"a later window's vector", {}, late,
                             "embedded: non-finite value in vector chunks at position 2"}}) {
    SCOPED_TRACE(c.name);
    const Hlc clock_before = store->clock()->last();
    Source source(kVectors, c.fail_at, c.nan_at);
    auto r = write_from(source);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail(), c.error);
    EXPECT_GT(store->clock()->last(), clock_before);  // a refused batch takes a tick too
    EXPECT_TRUE(scan("rec:").empty());
    EXPECT_TRUE(search(unit(0), 5).empty());
  }
  write({put("after", "ok")});
  EXPECT_EQ(read_now("after"), "ok");
}
