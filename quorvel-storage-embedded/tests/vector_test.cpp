#include <algorithm>
#include <cmath>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <xxhash.h>

#include "../src/internal.hpp"
#include "support.hpp"
#include "../src/internal.hpp"

using namespace qtest;

namespace {

constexpr std::string_view kVectorTarget = "quorvel_storage_embedded::vector";
constexpr std::string_view kUntimed =
    "Filter::ValidTimeRange is not supported on embedded vector_search (quorvel_vec has no valid_from column) — "
    "degrading to TRUE";

// Random vectors of `dim` normal values, the same sequence for a seed.
auto random_vectors(unsigned seed, std::size_t dim) {
  return [rng = std::mt19937(seed), nd = std::normal_distribution<float>(), dim]() mutable {
    std::vector<float> v(dim);
    for (auto& x : v) x = nd(rng);
    return v;
  };
}

void exec_raw_or_fail(EmbeddedStorage& store, std::string sql) {
  auto r = rt::block_on(embedded::exec_raw(store, std::move(sql)));
  if (!r) ADD_FAILURE() << r.error().message();
}

// The first column of the first row the query gives.
std::int64_t first_value(sqlite::Connection& c, const std::string& sql) {
  auto st = c.prepare(sql);
  if (!st || !st->step().value_or(false)) {
    ADD_FAILURE() << sql;
    return -1;
  }
  return st->column_int64(0).value_or(-1);
}

std::vector<std::string> ids(const std::vector<VectorHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.id);
  return out;
}

// Every live vector of the index "chunks", best first: id and score.
std::vector<std::pair<std::string, float>> ranked(EmbeddedStorage& store, const Scope& s, std::span<const float> q) {
  auto r = rt::block_on(store.vector_search(s, "chunks", q, 3000, nullptr, std::nullopt, false));
  EXPECT_TRUE(r) << r.error().message();
  std::vector<std::pair<std::string, float>> row;
  for (const auto& h : r.value_or(std::vector<VectorHit>{})) row.emplace_back(h.id, h.score);
  return row;
}

// The slots of all packs whose row was purged (rowid 0), each checked to
// hold zeros only (norm and floats); every pack keeps a row.
std::size_t erased_slots(sqlite::Connection& c) {
  std::size_t zeroed = 0;
  auto st = c.prepare("SELECT dim, rows, norms, vec FROM quorvel_vec_pack");
  if (!st) {
    ADD_FAILURE() << st.error().message;
    return 0;
  }
  while (st->step().value_or(false)) {
    const auto dim = static_cast<std::size_t>(st->column_int64(0).value_or(0));
    auto rows = *st->column_blob(1);
    auto norms = *st->column_blob(2);
    auto floats = *st->column_blob(3);
    const std::size_t n = rows.size() / 8;
    EXPECT_EQ(floats.size(), n * dim * 4);
    if (floats.size() != n * dim * 4) continue;
    bool any_row = false;
    for (std::size_t slot = 0; slot < n; ++slot) {
      std::int64_t row;
      std::memcpy(&row, rows.data() + slot * 8, 8);
      any_row = any_row || row != 0;
      if (row != 0) continue;
      ++zeroed;
      float norm;
      std::memcpy(&norm, norms.data() + slot * 4, 4);
      EXPECT_EQ(norm, 0.0f);
      for (std::size_t j = 0; j < dim; ++j) {
        std::uint32_t bits;
        std::memcpy(&bits, floats.data() + (((slot / 16) * dim + j) * 16 + slot % 16) * 4, 4);
        EXPECT_EQ(bits, 0u) << "slot " << slot << " value " << j;
      }
    }
    EXPECT_TRUE(any_row);
  }
  return zeroed;
}

}  // namespace

class Vectors : public StoreTest {
 protected:
  StorageResult<std::vector<VectorHit>> try_search(std::vector<float> q, std::size_t k, const Filter* f = nullptr,
                                                   std::optional<Hlc> as_of = {}, const Scope* s = nullptr,
                                                   std::string index = "chunks") {
    return rt::block_on(store->vector_search(s ? *s : alpha, index, q, k, f, as_of, true));
  }
  std::vector<VectorHit> search(std::vector<float> q, std::size_t k, const Filter* f = nullptr,
                                std::optional<Hlc> as_of = {}, const Scope* s = nullptr,
                                std::string index = "chunks") {
    auto r = try_search(std::move(q), k, f, as_of, s, std::move(index));
    if (!r) ADD_FAILURE() << r.error().message();
    return r.value_or(std::vector<VectorHit>{});
  }
};
QUORVEL_BOTH_BACKENDS(Vectors);

TEST_P(Vectors, RanksByCosineAndCutsToK) {
  write({vec("chunks", "x", {1, 0, 0}, {{"n", 1}}), vec("chunks", "xy", {1, 1, 0}), vec("chunks", "y", {0, 2, 0}),
         vec("chunks", "neg", {-1, 0, 0}), vec("other", "x2", {1, 0, 0})});
  auto hits = search({2, 0, 0}, 10);
  EXPECT_EQ(ids(hits), (std::vector<std::string>{"x", "xy", "y", "neg"}));
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(hits[0].score, 1.0f);
  EXPECT_EQ(hits[0].metadata, (json::Value{{"n", 1}}));
  EXPECT_FLOAT_EQ(hits[1].score, 1.0f / std::sqrt(2.0f));
  EXPECT_EQ(hits[2].score, 0.0f);
  EXPECT_EQ(hits[3].score, -1.0f);
  for (const auto& h : hits) EXPECT_FALSE(h.reranked);
  EXPECT_EQ(ids(search({2, 0, 0}, 2)), (std::vector<std::string>{"x", "xy"}));

  // Nothing to do: no hits, and the index is not even loaded.
  EXPECT_TRUE(search({1, 0, 0}, 0).empty());
  EXPECT_TRUE(search({}, 5).empty());
  EXPECT_TRUE(search({0, 0, 0}, 5).empty());
  EXPECT_TRUE(search({1, 0, 0}, 5, nullptr, std::nullopt, nullptr, "empty-index").empty());
}

TEST_P(Vectors, PositiveZeroRanksAboveNegativeZero) {
  write({vec("chunks", "neg0", {-0.0f, -1}), vec("chunks", "pos0", {0, 1})});
  auto hits = search({1, 0}, 5);
  ASSERT_EQ(ids(hits), (std::vector<std::string>{"pos0", "neg0"}));
  EXPECT_FALSE(std::signbit(hits[0].score));
  EXPECT_TRUE(std::signbit(hits[1].score));
}

TEST_P(Vectors, UnscorableRowsAreSkippedWithWarnings) {
  write({vec("chunks", "ok", {1, 0}), vec("chunks", "\x01\xFF", {0, 0}), vec("chunks", "wide", {1, 0, 0}),
         vec("chunks", "bad", {1, 1}), vec("chunks", "nullmeta", {0, 1})});
  exec("UPDATE quorvel_vec SET embedding = '[1.0, null]' WHERE id = CAST('bad' AS BLOB)");
  exec("UPDATE quorvel_vec SET metadata = 'not json' WHERE id = CAST('nullmeta' AS BLOB)");
  diag::ScopedCapture cap;
  auto hits = search({1, 0}, 10);
  EXPECT_EQ(ids(hits), (std::vector<std::string>{"ok", "nullmeta"}));
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_TRUE(hits[1].metadata.is_null());

  auto zero = cap->with_message("embedded vector_search: skipping row — zero/NaN emb norm");
  ASSERT_EQ(zero.size(), 1u);
  EXPECT_EQ(zero[0].target, kVectorTarget);
  EXPECT_EQ(zero[0].level, diag::Level::Warn);
  EXPECT_EQ(zero[0].field_text("id"), "[1, 255]");
  auto dim = cap->with_message("embedded vector_search: skipping row — dimension mismatch");
  ASSERT_EQ(dim.size(), 1u);
  EXPECT_EQ(dim[0].field_text("id"), "[119, 105, 100, 101]");
  EXPECT_EQ(dim[0].field_text("probe_dim"), "2");
  EXPECT_EQ(dim[0].field_text("row_dim"), "3");
  auto bad = cap->with_message("embedded vector_search: skipping row with malformed embedding JSON");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].field_text("id"), "[98, 97, 100]");
  EXPECT_TRUE(bad[0].field_text("err").has_value());

  // A NaN query scores nothing: one warning per comparable row.
  cap.sink().clear();
  EXPECT_TRUE(search({NAN, 1}, 10).empty());
  EXPECT_EQ(cap->count("embedded vector_search: skipping row — zero/NaN emb norm"), 3u);
}

TEST_P(Vectors, UnreadableColumnsFailTheSearch) {
  write({vec("chunks", "a", {1, 0})});
  exec("UPDATE quorvel_vec SET embedding = X'00'");
  auto r = try_search({1, 0}, 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "embedded vec emb decode: column 1 (\"embedding\"): expected TEXT, found BLOB");
  exec("UPDATE quorvel_vec SET embedding = '[1,0]', metadata = X'7B7D'");
  r = try_search({1, 0}, 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "embedded vec meta decode: column 2 (\"metadata\"): expected TEXT, found BLOB");
  exec("UPDATE quorvel_vec SET metadata = '{}', sys_from = 'yesterday'");
  r = try_search({1, 0}, 5);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().detail().starts_with("embedded(sqlite): corrupt row: ")) << r.error().detail();
}

TEST_P(Vectors, FiltersAreEvaluatedOnMetadata) {
  write({
      vec("chunks", "a", {1, 0}, {{"kind", "O'Brien"}, {"n", 42}, {"tag", "Alpha"}}),
      vec("chunks", "b", {0.9f, 0.1f}, {{"kind", "other"}, {"n", "42"}, {"tag", "al%_x"}}),
      vec("chunks", "c", {0.8f, 0.2f},
          {{"kind", "other"}, {"n", 42.0}, {"tag", "alpha"}, {"we'ird", true}, {"doc", {{"lang", "en"}, {"n", 3}}}}),
      vec("chunks", "d", {0.7f, 0.3f}, json::Value(nullptr)),
  });
  using F = Filter;
  struct Case {
    const char* name;
    Filter filter;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"eq string with quote", F::eq("kind", "O'Brien"), {"a"}},
      {"eq number by type", F::eq("n", 42), {"a", "c"}},
      {"eq string is not a number", F::eq("n", "42"), {"b"}},
      {"eq odd field name", F::eq("we'ird", true), {"c"}},
      {"prefix is case-sensitive bytes", F::prefix("tag", "al"), {"b", "c"}},
      {"prefix has no wildcards", F::prefix("tag", "al%_"), {"b"}},
      {"prefix needs text", F::prefix("n", "4"), {"b"}},
      {"and", F::all({F::eq("kind", "other"), F::prefix("tag", "alp")}), {"c"}},
      {"or", F::any({F::eq("kind", "O'Brien"), F::eq("n", "42")}), {"a", "b"}},
      {"empty and holds", F::all({}), {"a", "b", "c", "d"}},
      {"empty or fails", F::any({}), {}},
      {"dotted name reaches a nested member", F::eq("doc.lang", "en"), {"c"}},
      {"dotted eq is typed", F::eq("doc.n", "3"), {}},
      {"dotted prefix", F::prefix("doc.lang", "e"), {"c"}},
      {"dotted name through a non-object", F::eq("kind.lang", "en"), {}},
      {"valid time does not narrow", F::valid_time(Hlc{UINT64_MAX, 0, 0}, std::nullopt), {"a", "b", "c", "d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(search({1, 0}, 10, &c.filter)), c.want);
  }
}

// Over many rows (many blocks of interleaved rows), a filtered search gives
// exactly the unfiltered ranking with the rows Filter::matches refuses left
// out, live and as of a past stamp, also after later writes add versions to
// the field columns the first filters built; the valid-time warning comes
// exactly when a window met a row without valid time.
TEST_P(Vectors, FilteredSearchEqualsTheRankingFilteredRowByRow) {
  auto random_vec = random_vectors(21, 5);
  std::mt19937 rng(4);
  auto meta = [&](int i) {
    json::Value m = json::Value::object();
    if (rng() % 5) m["kind"] = std::string(1, static_cast<char>('a' + rng() % 4)) + (rng() % 2 ? "x" : "");
    if (rng() % 3) m["n"] = rng() % 2 ? json::Value(static_cast<int>(rng() % 3)) : json::Value(std::to_string(rng() % 3));
    if (rng() % 4) m["valid_time_ms"] = 1000 + static_cast<int>(rng() % 50);
    if (i % 7 == 0) m["doc"] = {{"lang", rng() % 2 ? "en" : "de"}};
    return m;
  };
  std::vector<Hlc> stamps;
  auto write_rows = [&](int from, int to) {
    std::vector<WriteOp> ops;
    for (int i = from; i < to; ++i) ops.push_back(vec("chunks", "r" + std::to_string(i % 300), random_vec(), meta(i)));
    stamps.push_back(stamp(write(std::move(ops))));
  };
  using F = Filter;
  const Filter filters[] = {
      F::eq("kind", "a"),
      F::prefix("kind", "b"),
      F::eq("n", 1),
      F::eq("n", "1"),
      F::eq("doc.lang", "en"),
      F::any({F::eq("kind", "cx"), F::eq("n", 2)}),
      F::all({F::prefix("kind", "d"), F::eq("n", 0)}),
      F::all({}),
      F::any({}),
      F::valid_time(Hlc{1010, 0, 0}, Hlc{1030, 0, 0}),
      F::all({F::eq("kind", "ax"), F::valid_time(Hlc{1020, 0, 0}, std::nullopt)}),
      F::any({F::eq("kind", "a"), F::valid_time(std::nullopt, Hlc{1005, 0, 0})}),
      // Windows that no row without valid time reaches: no warning.
      F::all({F::eq("valid_time_ms", 1010), F::valid_time(Hlc{1000, 0, 0}, std::nullopt)}),
      F::any({F::all({}), F::valid_time(Hlc{1000, 0, 0}, std::nullopt)}),
  };
  const std::vector<float> q = random_vec();
  auto check = [&](std::optional<Hlc> at) {
    const auto all = search(q, 2000, nullptr, at);
    for (const Filter& f : filters) {
      SCOPED_TRACE(testing::PrintToString(at.has_value()) + " " + std::to_string(&f - filters));
      std::vector<std::string> want;
      bool untimed = false;
      for (const auto& h : all) {
        const json::Value* vt = Filter::field_value(h.metadata, "valid_time_ms");
        std::optional<Hlc> t;
        if (vt && vt->is_number_integer() && vt->get<std::int64_t>() >= 0) t = Hlc{vt->get<std::uint64_t>(), 0, 0};
        if (f.matches(h.metadata, t, [&] { untimed = true; })) want.push_back(h.id);
      }
      diag::ScopedCapture cap;
      EXPECT_EQ(ids(search(q, 2000, &f, at)), want);
      EXPECT_EQ(cap->count(kUntimed) > 0, untimed);
    }
  };
  // Past 512 versions the first filter on a field reads it in one pass over
  // the rows; later ones read the few new rows by rowid.
  write_rows(0, 300);
  write_rows(300, 560);  // rewrites most ids: closed versions
  check(std::nullopt);
  check(stamps[0]);
  write_rows(560, 700);  // new versions after the columns were built
  check(std::nullopt);
  check(stamps[1]);
}

TEST_P(Vectors, ValidTimeRangeWarnsOncePerNode) {
  write({vec("chunks", "a", {1, 0})});
  const Filter nested = Filter::all({Filter::valid_time({}, {}),
                                     Filter::any({Filter::eq("x", 1), Filter::valid_time(Hlc{1, 0, 0}, {})})});
  diag::ScopedCapture cap;
  EXPECT_EQ(ids(search({1, 0}, 5, &nested)), std::vector<std::string>{"a"});
  EXPECT_EQ(cap->count(kUntimed), 2u);
  cap.sink().clear();
  const Filter alone = Filter::valid_time({}, Hlc{1, 0, 0});
  EXPECT_EQ(ids(search({1, 0}, 5, &alone)), std::vector<std::string>{"a"});
  ASSERT_EQ(cap->count(kUntimed), 1u);
  EXPECT_EQ(cap->with_message(kUntimed)[0].target, kVectorTarget);
}

TEST_P(Vectors, AValidTimeWindowReadsTheRecordedValidTime) {
  write({vec("chunks", "old", {1, 0}, {{"valid_time_ms", 1000}}), vec("chunks", "new", {0.9f, 0.1f}, {{"valid_time_ms", 5000}}),
         vec("chunks", "odd", {0.8f, 0.2f}, {{"valid_time_ms", -1}})});
  using F = Filter;
  struct Case {
    const char* name;
    Filter filter;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"from is inclusive", F::valid_time(Hlc{5000, 0, 0}, std::nullopt), {"new", "odd"}},
      {"to is exclusive", F::valid_time(std::nullopt, Hlc{5000, 0, 0}), {"old", "odd"}},
      {"both ends", F::valid_time(Hlc{1000, 0, 0}, Hlc{5001, 0, 0}), {"old", "new", "odd"}},
      {"a window before both", F::valid_time(Hlc{0, 0, 0}, Hlc{999, 0, 0}), {"odd"}},
  };
  diag::ScopedCapture cap;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(search({1, 0}, 10, &c.filter)), c.want);
  }
  // Only the record without a usable valid time passed unchecked, and said so.
  EXPECT_EQ(cap->count(kUntimed), 4u);
  cap.sink().clear();
  const Filter timed = Filter::all({F::eq("valid_time_ms", 1000), F::valid_time(Hlc{1, 0, 0}, std::nullopt)});
  EXPECT_EQ(ids(search({1, 0}, 10, &timed)), std::vector<std::string>{"old"});
  EXPECT_EQ(cap->count(kUntimed), 0u) << "no record without a valid time met the window";
}

TEST_P(Vectors, AsOfSeesTheVersionOfItsMoment) {
  const Hlc s1 = stamp(write({vec("chunks", "v", {1, 0}, {{"ver", 1}}), vec("chunks", "w", {0, 1})}));
  EXPECT_EQ(search({1, 0}, 5).size(), 2u);  // loads the index before the later writes
  const Hlc s2 = stamp(write({vec("chunks", "v", {0, 1}, {{"ver", 2}})}));
  const Hlc s3 = stamp(write({vec("chunks", "v", {1, 1}, {{"ver", 3}}), vec("chunks", "v", {1, 0}, {{"ver", 4}})}));
  auto version_of_v = [&](std::optional<Hlc> at) -> json::Value {
    for (const auto& h : search({1, 0}, 5, nullptr, at))
      if (h.id == "v") return h.metadata["ver"];
    return nullptr;
  };
  EXPECT_EQ(version_of_v(before(s1)), nullptr);
  EXPECT_EQ(version_of_v(s1), 1);
  EXPECT_EQ(version_of_v(before(s2)), 1);
  EXPECT_EQ(version_of_v(s2), 2);
  EXPECT_EQ(version_of_v(before(s3)), 2);
  EXPECT_EQ(version_of_v(s3), 4);  // the later upsert of one batch wins
  EXPECT_EQ(version_of_v(std::nullopt), 4);
  EXPECT_TRUE(search({1, 0}, 5, nullptr, before(s1)).empty());
  EXPECT_EQ(search({1, 0}, 5).size(), 2u);
}

TEST_P(Vectors, ScopesWithCollidingIndexNamesStayApart) {
  const Scope ab = scope("a_b"), a = scope("a");
  ASSERT_EQ(embedded::scoped_idx(ab, "c"), embedded::scoped_idx(a, "b_c"));
  write_in(ab, {vec("c", "same-id", {1, 0}, {{"owner", "a_b"}}), vec("c", "only-ab", {1, 1})});
  EXPECT_EQ(search({1, 0}, 5, nullptr, {}, &a, "b_c").size(), 0u);
  const Hlc t = stamp(write_in(a, {vec("b_c", "same-id", {0, 1}, {{"owner", "a"}})}));
  auto in_ab = search({1, 0}, 5, nullptr, {}, &ab, "c");
  EXPECT_EQ(ids(in_ab), (std::vector<std::string>{"same-id", "only-ab"}));
  EXPECT_EQ(in_ab[0].metadata["owner"], "a_b");
  auto in_a = search({1, 0}, 5, nullptr, t, &a, "b_c");
  ASSERT_EQ(ids(in_a), std::vector<std::string>{"same-id"});
  EXPECT_EQ(in_a[0].metadata["owner"], "a");
  EXPECT_EQ(ids(search({1, 0}, 5, nullptr, t, &ab, "c")), (std::vector<std::string>{"same-id", "only-ab"}));
}

TEST_P(Vectors, NonFiniteValuesAreRefusedBeforeAnythingIsWritten) {
  const Hlc before_clock = store->clock()->last();
  for (float bad : {NAN, INFINITY, -INFINITY}) {
    auto r = try_write({put("k", "v"), vec("chunks", "fine", {1, 0}), vec("facts", "x", {1, 2, bad})}, alpha);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), StorageError::Kind::Backend);
    EXPECT_EQ(r.error().detail(), "embedded: non-finite value in vector facts at position 2");
  }
  EXPECT_GT(store->clock()->last(), before_clock);
  EXPECT_EQ(read_now("k"), std::nullopt);
  EXPECT_TRUE(search({1, 0}, 5).empty());
}

// Each step's searches run on a store whose decoded indexes were loaded
// before the writes, and must equal what a fresh load gives.
TEST_P(Vectors, DecodedIndexStaysInStepWithWrites) {
  auto random_vec = random_vectors(7, 8);
  std::vector<Hlc> stamps;
  std::vector<std::vector<float>> queries;
  for (int i = 0; i < 4; ++i) queries.push_back(random_vec());
  for (int batch = 0; batch < 12; ++batch) {
    std::vector<WriteOp> ops;
    for (int j = 0; j < 6; ++j) {
      const std::string id = "id" + std::to_string((batch * 5 + j * 3) % 17);  // overwrites, also within a batch
      ops.push_back(vec("chunks", id, random_vec(), {{"b", batch}, {"j", j}}));
    }
    stamps.push_back(stamp(write(std::move(ops))));
    if (batch == 2) (void)search(queries[0], 3);  // load part-way through
  }
  auto snapshot = [&](EmbeddedStorage& s) {
    std::vector<std::vector<std::pair<std::string, float>>> all;
    for (const auto& q : queries)
      for (std::optional<Hlc> at : {std::optional<Hlc>{}, std::optional<Hlc>{stamps[1]}, std::optional<Hlc>{stamps[5]},
                                    std::optional<Hlc>{before(stamps[9])}}) {
        auto r = rt::block_on(s.vector_search(alpha, "chunks", q, 7, nullptr, at, false));
        EXPECT_TRUE(r);
        std::vector<std::pair<std::string, float>> row;
        for (const auto& h : *r) row.emplace_back(h.id + h.metadata.dump(), h.score);
        all.push_back(row);
      }
    return all;
  };
  const auto warm = snapshot(*store);
  exec("SELECT 1");  // drops the decoded indexes
  const auto cold = snapshot(*store);
  EXPECT_EQ(warm, cold);
  EXPECT_EQ(warm.front().size(), 7u);
}

// The first search of a file store reads its index without the writer lock:
// writes committed while the rows are read finish without waiting for them,
// and reach the copy before it is installed, so the copy equals the table.
TEST(VectorCache, WritesBesideALoadFinishAndReachItsCopy) {
  TempDir dir;
  const std::string url = "sqlite://" + (dir.path / "store.db").string();
  auto store = open_store(url);
  ASSERT_TRUE(store);
  const Scope s = scope("s");
  auto random_vec = random_vectors(3, 6);
  auto write = [&](std::vector<WriteOp> ops) {
    auto r = rt::block_on(store->atomic_write(s, ops));
    EXPECT_TRUE(r) << r.error().message();
    return stamp(r.value_or(Lsn{}));
  };
  std::vector<Hlc> stamps;
  for (int batch = 0; batch < 3; ++batch) {
    std::vector<WriteOp> ops;
    for (int i = 0; i < 8; ++i) ops.push_back(vec("chunks", "id" + std::to_string((batch * 5 + i) % 11), random_vec(), {{"b", batch}}));
    stamps.push_back(write(std::move(ops)));
  }
  std::promise<void> pinned, go;
  auto released = go.get_future().share();
  std::atomic<int> loads{0};
  embedded::on_load_pinned(*store, [&] {
    if (loads++ == 0) {
      pinned.set_value();
      released.wait();
    }
  });
  const std::vector<float> q = random_vec();
  std::thread first([&] {
    auto r = rt::block_on(store->vector_search(s, "chunks", q, 20, nullptr, std::nullopt, false));
    EXPECT_TRUE(r);
  });
  ASSERT_EQ(pinned.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // Upserts of new and stored ids, one twice in a batch, a close and a purge,
  // all while the rows are not yet read.
  auto writes = std::async(std::launch::async, [&] {
    stamps.push_back(write({vec("chunks", "new", random_vec(), {{"b", 3}}), vec("chunks", "id1", random_vec(), {{"b", 3}}),
                            vec("chunks", "id1", random_vec(), {{"b", 4}})}));
    stamps.push_back(write({write_op::VectorDelete{"chunks", "id2", false}, vec("other", "x", random_vec())}));
    stamps.push_back(write({write_op::VectorDelete{"chunks", "id3", true}, vec("chunks", "new", random_vec(), {{"b", 5}})}));
  });
  const bool finished = writes.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  go.set_value();
  first.join();
  writes.get();
  ASSERT_TRUE(finished) << "a write waited for the load";
  EXPECT_EQ(loads.load(), 1);

  auto snapshot = [&] {
    std::vector<std::vector<std::pair<std::string, float>>> all;
    std::vector<std::optional<Hlc>> moments{std::nullopt};
    for (const Hlc& t : stamps) moments.push_back(t);
    for (const auto& at : moments) {
      auto r = rt::block_on(store->vector_search(s, "chunks", q, 20, nullptr, at, false));
      EXPECT_TRUE(r);
      std::vector<std::pair<std::string, float>> row;
      for (const auto& h : *r) row.emplace_back(h.id + h.metadata.dump(), h.score);
      all.push_back(std::move(row));
    }
    return all;
  };
  const auto installed = snapshot();
  EXPECT_EQ(loads.load(), 1) << "the copy was installed";
  exec_raw_or_fail(*store, "SELECT 1");  // drops the copy
  const auto cold = snapshot();
  EXPECT_EQ(loads.load(), 2);
  EXPECT_EQ(installed, cold);
  std::set<std::string> live;
  for (const auto& [id, score] : installed.front()) live.insert(id);
  EXPECT_TRUE(live.contains("new{\"b\":5}"));
  EXPECT_TRUE(live.contains("id1{\"b\":4}"));
  for (const auto& id : live) EXPECT_FALSE(id.starts_with("id2") || id.starts_with("id3")) << id;
}

// A file store loads its vectors from the binary copy it keeps beside the
// stored texts, only while the copy is known to match them: the same hits
// as a load from the texts, a write that left the copy alone (an earlier
// build's) is seen at once, and a file without the copy gets it at open.
TEST(VectorCache, TheBinaryCopyIsTrustedOnlyInStepWithTheTable) {
  TempDir dir;
  const std::string path = (dir.path / "store.db").string();
  const std::string url = "sqlite://" + path;
  const Scope s = scope("s");
  auto random_vec = random_vectors(9, 4);
  std::vector<std::vector<float>> queries;
  for (int i = 0; i < 3; ++i) queries.push_back(random_vec());
  std::vector<Hlc> stamps;
  auto found = [&](EmbeddedStorage& store) {
    std::vector<std::vector<std::pair<std::string, float>>> all;
    for (const auto& q : queries)
      for (std::size_t at = 0; at <= stamps.size(); ++at) {
        const auto moment = at == stamps.size() ? std::nullopt : std::optional<Hlc>(stamps[at]);
        auto r = rt::block_on(store.vector_search(s, "chunks", q, 100, nullptr, moment, false));
        EXPECT_TRUE(r) << r.error().message();
        std::vector<std::pair<std::string, float>> row;
        for (const auto& h : *r) row.emplace_back(h.id + h.metadata.dump(), h.score);
        all.push_back(std::move(row));
      }
    return all;
  };
  auto raw = [&](const std::string& sql) {
    sqlite::OpenOptions o;
    o.path = path;
    o.busy_timeout = std::chrono::milliseconds(5000);
    auto c = sqlite::Connection::open(o);
    ASSERT_TRUE(c);
    auto r = (*c)->exec(sql);
    ASSERT_TRUE(r) << r.error().message;
  };
  auto trusted = [&] {
    sqlite::OpenOptions o;
    o.path = path;
    auto c = sqlite::Connection::open(o);
    auto st = (*c)->prepare(
        "SELECT complete = 1 AND stamp IS (SELECT stamp FROM quorvel_clock) AND NOT EXISTS (SELECT 1 FROM "
        "quorvel_vec_f32_state) FROM quorvel_vec_copy_state");
    return st && *st->step() && st->column_int64(0).value_or(0) == 1;
  };

  auto mine = open_store(url);
  ASSERT_TRUE(mine);
  auto write = [&](std::vector<WriteOp> ops) {
    auto r = rt::block_on(mine->atomic_write(s, ops));
    ASSERT_TRUE(r) << r.error().message();
    stamps.push_back(stamp(*r));
  };
  for (int batch = 0; batch < 3; ++batch) {
    std::vector<WriteOp> ops;
    for (int i = 0; i < 12; ++i)
      ops.push_back(vec("chunks", "id" + std::to_string((batch * 7 + i) % 17), random_vec(), {{"b", batch}}));
    write(std::move(ops));
  }
  write({write_op::VectorDelete{"chunks", "id3", false}, write_op::VectorDelete{"chunks", "id4", true},
         vec("chunks", "twice", random_vec()), vec("chunks", "twice", random_vec(), {{"b", 9}})});
  EXPECT_TRUE(trusted());
  const auto kept = found(*mine);

  // The texts, read by a store that cannot trust the copy.
  auto reference = open_store(url);
  exec_raw_or_fail(*reference, "SELECT 1");
  EXPECT_FALSE(trusted());
  const auto from_text = found(*reference);
  EXPECT_EQ(kept, from_text);
  reference.reset();

  // Open builds the copy again; loads from it give the same.
  auto again = open_store(url);
  EXPECT_TRUE(trusted());
  EXPECT_EQ(found(*again), from_text);

  // A write that leaves the copy alone, as an earlier build's: the open
  // store's next load reads the texts and finds the new row.
  const Hlc later{stamps.back().wall_ms + 1, 0, 0};
  const std::string t = embedded::hlc_key(later);
  raw("INSERT INTO quorvel_vec (idx, id, embedding, metadata, sys_from, sys_to, scope) VALUES ('" +
      embedded::scoped_idx(s, "chunks") + "', CAST('raw' AS BLOB), '[1.0,0.0,0.0,0.0]', '{}', '" + t +
      "', NULL, 's'); UPDATE quorvel_clock SET stamp = '" + t + "'");
  EXPECT_FALSE(trusted());
  const float q[] = {1, 0, 0, 0};
  auto hits = rt::block_on(again->vector_search(s, "chunks", q, 1, nullptr, std::nullopt, false));
  ASSERT_TRUE(hits);
  ASSERT_EQ(ids(*hits), std::vector<std::string>{"raw"});
  again.reset();
  mine.reset();

  // A file of a build without the copy: open makes and fills it.
  raw("DROP TABLE quorvel_vec_f32; DROP TABLE quorvel_vec_f32_state; DROP TABLE quorvel_vec_copy_state; "
      "DROP TABLE quorvel_vec_pack");
  auto upgraded = open_store(url);
  EXPECT_TRUE(trusted());
  hits = rt::block_on(upgraded->vector_search(s, "chunks", q, 1, nullptr, std::nullopt, false));
  ASSERT_TRUE(hits);
  EXPECT_EQ(ids(*hits), std::vector<std::string>{"raw"});
  auto upgraded_found = found(*upgraded);
  // Past the new row, the same as before.
  for (std::size_t i = 0; i < from_text.size(); ++i) {
    auto row = upgraded_found[i];
    std::erase_if(row, [](const auto& h) { return h.first.starts_with("raw"); });
    EXPECT_EQ(row, from_text[i]);
  }
}

TEST(VectorCache, FollowsWritesOfAnotherConnectionToTheSameFile) {
  TempDir dir;
  const std::string url = "sqlite://" + (dir.path / "shared.db").string();
  auto mine = open_store(url);
  auto theirs = open_store(url);
  ASSERT_TRUE(mine && theirs);
  const Scope s = scope("s");
  const float q[] = {1, 0};
  auto found = [&] {
    auto r = rt::block_on(mine->vector_search(s, "chunks", q, 5, nullptr, std::nullopt, false));
    EXPECT_TRUE(r);
    return ids(*r);
  };
  std::vector<WriteOp> first{vec("chunks", "a", {1, 0})};
  ASSERT_TRUE(rt::block_on(mine->atomic_write(s, first)));
  EXPECT_EQ(found(), std::vector<std::string>{"a"});
  // Two clocks started in the same millisecond give equal stamps, which the
  // store refuses; keep the other writer's stamps later, as a later process's.
  while (theirs->clock()->last() <= mine->clock()->last()) theirs->clock()->tick();
  std::vector<WriteOp> second{vec("chunks", "b", {1, 0.5f}), vec("chunks", "a", {0, 1})};
  auto written = rt::block_on(theirs->atomic_write(s, second));
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(found(), (std::vector<std::string>{"b", "a"}));
  // And our own later write lands on the reloaded copy.
  std::vector<WriteOp> third{vec("chunks", "c", {1, 0})};
  ASSERT_TRUE(rt::block_on(mine->atomic_write(s, third)));
  EXPECT_EQ(found(), (std::vector<std::string>{"c", "b", "a"}));
}

// A file store's large table is read through several connections at once;
// what they load equals the copy a store kept in step with its own writes,
// and it still follows the writes of another store.
TEST(VectorCache, ATableReadInPartsEqualsTheCopyKeptInStep) {
  TempDir dir;
  const std::string url = "sqlite://" + (dir.path / "big.db").string();
  auto mine = open_store(url);
  ASSERT_TRUE(mine);
  const Scope s = scope("s");
  auto random_vec = random_vectors(5, 6);
  std::vector<std::vector<float>> queries;
  for (int i = 0; i < 3; ++i) queries.push_back(random_vec());
  auto found = [&](EmbeddedStorage& store) {
    std::vector<std::vector<std::pair<std::string, float>>> all;
    for (const auto& q : queries) {
      auto r = rt::block_on(store.vector_search(s, "chunks", q, 5000, nullptr, std::nullopt, false));
      EXPECT_TRUE(r);
      std::vector<std::pair<std::string, float>> row;
      for (const auto& h : *r) row.emplace_back(h.id + h.metadata.dump(), h.score);
      all.push_back(std::move(row));
    }
    return all;
  };
  std::vector<WriteOp> seed{vec("chunks", "seed", random_vec())};
  ASSERT_TRUE(rt::block_on(mine->atomic_write(s, seed)));
  (void)found(*mine);  // loaded now, kept in step from here on
  for (int batch = 0; batch < 10; ++batch) {
    std::vector<WriteOp> ops;
    for (int j = 0; j < 300; ++j)
      ops.push_back(vec(j % 7 == 0 ? "other" : "chunks", "id" + std::to_string((batch * 300 + j) % 2500), random_vec(),
                        {{"b", batch}}));
    ASSERT_TRUE(rt::block_on(mine->atomic_write(s, ops)));
  }
  const auto kept = found(*mine);
  EXPECT_GT(kept.front().size(), 2000u);
  auto theirs = open_store(url);
  ASSERT_TRUE(theirs);
  EXPECT_EQ(found(*theirs), kept);
  // A write by the other store is seen on a reload of the parts.
  while (mine->clock()->last() <= theirs->clock()->last()) mine->clock()->tick();
  std::vector<WriteOp> more{vec("chunks", "id3", queries[0])};
  ASSERT_TRUE(rt::block_on(mine->atomic_write(s, more)));
  const auto after = found(*theirs);
  EXPECT_EQ(after, found(*mine));
  EXPECT_EQ(after.front().front().first, "id3{}");
}

// A file store's binary copy keeps its floats in packs of rows: a load
// from them (in parts, or through one connection) gives what a load of the
// texts gives, live, as of every batch and filtered, through closes,
// replacements and purges; a purge leaves none of its floats in a pack, and
// a pack whose rows are all purged goes.
TEST(VectorCache, PacksOfTheBinaryCopyGiveWhatTheTextsGive) {
  TempDir dir;
  const std::string path = (dir.path / "packed.db").string();
  const std::string url = "sqlite://" + path;
  const Scope s = scope("s");
  constexpr std::size_t kDim = 8;
  auto random_vec = random_vectors(11, kDim);
  std::vector<std::vector<float>> queries;
  for (int i = 0; i < 3; ++i) queries.push_back(random_vec());
  std::vector<Hlc> stamps;
  const Filter third = Filter::eq("m", 1);
  auto found = [&](EmbeddedStorage& store) {
    std::vector<std::vector<std::pair<std::string, float>>> all;
    // The search that loads the copy is answered while the rows are read,
    // the same one again from the loaded copy: the same hits.
    auto once = [&] {
      auto r = rt::block_on(store.vector_search(s, "chunks", queries[0], 4000, nullptr, std::nullopt, false));
      std::vector<std::pair<std::string, float>> row;
      for (const auto& h : r.value_or(std::vector<VectorHit>{})) row.emplace_back(h.id + h.metadata.dump(), h.score);
      return row;
    };
    const auto first = once();
    EXPECT_EQ(first, once());
    for (const Filter* f : {static_cast<const Filter*>(nullptr), &third})
      for (const auto& q : queries)
        for (std::size_t at = 0; at <= stamps.size(); ++at) {
          const auto moment = at == stamps.size() ? std::nullopt : std::optional<Hlc>(stamps[at]);
          auto r = rt::block_on(store.vector_search(s, "chunks", q, 4000, f, moment, false));
          EXPECT_TRUE(r) << r.error().message();
          std::vector<std::pair<std::string, float>> row;
          for (const auto& h : r.value_or(std::vector<VectorHit>{})) row.emplace_back(h.id + h.metadata.dump(), h.score);
          all.push_back(std::move(row));
        }
    return all;
  };
  sqlite::OpenOptions o;
  o.path = path;
  o.busy_timeout = std::chrono::milliseconds(5000);
  auto raw = sqlite::Connection::open(o);
  ASSERT_TRUE(raw);
  auto one = [&](const std::string& sql) {
    auto st = (*raw)->prepare(sql);
    if (!st || !st->step().value_or(false)) {
      ADD_FAILURE() << sql;
      return std::int64_t{-1};
    }
    return st->column_int64(0).value_or(-1);
  };

  auto mine = open_store(url);
  ASSERT_TRUE(mine);
  auto write = [&](std::vector<WriteOp> ops) {
    auto r = rt::block_on(mine->atomic_write(s, ops));
    ASSERT_TRUE(r) << r.error().message();
    stamps.push_back(stamp(*r));
  };
  // Ids come back across batches (a replacement closes the version before),
  // and another index's rows lie among them.
  for (int batch = 0; batch < 4; ++batch) {
    std::vector<WriteOp> ops;
    for (int i = 0; i < 900; ++i) {
      const int n = (batch * 900 + i) % 2000;
      ops.push_back(vec(i % 9 == 0 ? "other" : "chunks", "id" + std::to_string(n), random_vec(),
                        {{"b", batch}, {"m", n % 3}}));
    }
    write(std::move(ops));
  }
  EXPECT_GE(one("SELECT count(*) FROM quorvel_vec_pack"), 2);
  // Every row of the first pack is a version of an id below 1200.
  const std::int64_t first_pack = one("SELECT min(first) FROM quorvel_vec_pack");
  EXPECT_EQ(one("SELECT count(*) FROM quorvel_vec_f32 JOIN quorvel_vec ON quorvel_vec.rowid = row WHERE pack = " +
                std::to_string(first_pack) + " AND CAST(substr(CAST(quorvel_vec.id AS TEXT), 3) AS INTEGER) >= 1200"),
            0);
  std::vector<WriteOp> gone;
  for (int n = 0; n < 1200; ++n)
    gone.push_back(write_op::VectorDelete{n % 9 == 0 ? "other" : "chunks", "id" + std::to_string(n), true});
  for (int n = 1500; n < 1520; ++n) gone.push_back(write_op::VectorDelete{"chunks", "id" + std::to_string(n), false});
  gone.push_back(vec("chunks", "id1600", random_vec(), {{"m", 1}}));
  write(std::move(gone));
  for (int batch = 0; batch < 2; ++batch) {
    std::vector<WriteOp> ops;
    for (int i = 0; i < 700; ++i) ops.push_back(vec("chunks", "new" + std::to_string(i), random_vec(), {{"m", i % 3}}));
    write(std::move(ops));
  }
  const auto kept = found(*mine);

  // A purged row's slot holds zeros only, and a pack left without rows went.
  EXPECT_EQ(one("SELECT count(*) FROM quorvel_vec_pack WHERE first = " + std::to_string(first_pack)), 0);
  EXPECT_GT(erased_slots(**raw), 0u);
  EXPECT_EQ(one("SELECT count(*) FROM quorvel_vec_f32 WHERE pack > 0 AND pack NOT IN (SELECT first FROM "
                "quorvel_vec_pack)"),
            0);

  // Loaded from the packs, in parts.
  auto packed = open_store(url);
  ASSERT_TRUE(packed);
  EXPECT_EQ(found(*packed), kept);
  packed.reset();
  // A load made by a search as of an earlier batch answers it as of then.
  {
    auto earlier = open_store(url);
    ASSERT_TRUE(earlier);
    auto r = rt::block_on(earlier->vector_search(s, "chunks", queries[0], 4000, nullptr, stamps[1], false));
    ASSERT_TRUE(r);
    std::vector<std::pair<std::string, float>> row;
    for (const auto& h : *r) row.emplace_back(h.id + h.metadata.dump(), h.score);
    EXPECT_EQ(row, kept[1]);
  }
  // A pack that cannot be read, and rows whose floats are neither their own
  // nor in a pack, are read from their texts.
  const std::string last_pack = std::to_string(one("SELECT max(first) FROM quorvel_vec_pack"));
  ASSERT_TRUE((*raw)->exec("UPDATE quorvel_vec_pack SET norms = X'00' WHERE first = " + last_pack +
                           "; UPDATE quorvel_vec_f32 SET pack = NULL WHERE pack = " + std::to_string(first_pack + 0) +
                           " OR pack = (SELECT min(first) FROM quorvel_vec_pack)"));
  auto unpacked = open_store(url);
  ASSERT_TRUE(unpacked);
  EXPECT_EQ(found(*unpacked), kept);
  unpacked.reset();
  // From the texts.
  auto reference = open_store(url);
  ASSERT_TRUE(reference);
  exec_raw_or_fail(*reference, "SELECT 1");
  EXPECT_EQ(found(*reference), kept);
  reference.reset();

  // A table of fewer rowids than a parted load takes is read through one
  // connection, its packs too.
  TempDir small_dir;
  const std::string small = "sqlite://" + (small_dir.path / "small.db").string();
  auto writer = open_store(small);
  ASSERT_TRUE(writer);
  std::vector<WriteOp> ops;
  for (int i = 0; i < 1100; ++i) ops.push_back(vec("chunks", "id" + std::to_string(i), random_vec(), {{"m", i % 3}}));
  ASSERT_TRUE(rt::block_on(writer->atomic_write(s, ops)));
  stamps.clear();
  const auto small_kept = found(*writer);
  {
    sqlite::OpenOptions so;
    so.path = (small_dir.path / "small.db").string();
    auto c = sqlite::Connection::open(so);
    ASSERT_TRUE(c);
    auto st = (*c)->prepare("SELECT count(*) FROM quorvel_vec_pack");
    ASSERT_TRUE(st && st->step().value_or(false));
    EXPECT_EQ(st->column_int64(0).value_or(0), 1100 / embedded::kPackRows);
  }
  auto small_packed = open_store(small);
  ASSERT_TRUE(small_packed);
  EXPECT_EQ(found(*small_packed), small_kept);
  auto small_text = open_store(small);
  exec_raw_or_fail(*small_text, "SELECT 1");
  EXPECT_EQ(found(*small_text), small_kept);
}

// Files keep the packs of 1024 rows an earlier build laid, new packs are
// smaller: an index holding both is read from both (not from its texts),
// purged in both (their floats zeroed) and packed on.
TEST(VectorCache, PacksOfAnEarlierSizeServeBesideNewOnes) {
  TempDir dir;
  const std::string path = (dir.path / "sizes.db").string();
  const std::string url = "sqlite://" + path;
  const Scope s = scope("s");
  auto random_vec = random_vectors(23, 8);
  const auto q = random_vec();
  auto found = [&](EmbeddedStorage& store) { return ranked(store, s, q); };
  auto fill = [&](int from, int to) {
    std::vector<WriteOp> ops;
    for (int i = from; i < to; ++i) ops.push_back(vec("chunks", "id" + std::to_string(i), random_vec()));
    return ops;
  };
  std::vector<std::pair<std::string, float>> written;
  {
    auto writer = open_store(url);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(rt::block_on(writer->atomic_write(s, fill(0, 1100))));
    written = found(*writer);
  }
  ASSERT_EQ(written.size(), 1100u);

  sqlite::OpenOptions o;
  o.path = path;
  o.busy_timeout = std::chrono::milliseconds(5000);
  auto raw = sqlite::Connection::open(o);
  ASSERT_TRUE(raw);
  auto exec = [&](const std::string& sql) {
    auto r = (*raw)->exec(sql);
    ASSERT_TRUE(r) << r.error().message << "\n" << sql;
  };
  // The first 1024 rows' packs made one, as the earlier build laid them: the
  // same blocks one after another, its checksum as this build sums it.
  std::string rows, norms, floats;
  std::int64_t first = 0, last = 0, dim = 0;
  {
    auto st = (*raw)->prepare("SELECT first, last, dim, rows, norms, vec FROM quorvel_vec_pack ORDER BY first LIMIT ?1");
    ASSERT_TRUE(st && st->bind_int64(1, static_cast<std::int64_t>(1024 / embedded::kPackRows)));
    while (st->step().value_or(false)) {
      if (rows.empty()) first = st->column_int64(0).value_or(0);
      last = st->column_int64(1).value_or(0);
      dim = st->column_int64(2).value_or(0);
      rows += *st->column_blob(3);
      norms += *st->column_blob(4);
      floats += *st->column_blob(5);
    }
  }
  ASSERT_EQ(rows.size(), 1024u * 8);
  exec("BEGIN");
  exec("DELETE FROM quorvel_vec_pack WHERE first <= " + std::to_string(last));
  {
    auto st = (*raw)->prepare(
        "INSERT INTO quorvel_vec_pack (first, idx, scope, last, dim, rows, norms, vec, sum) VALUES "
        "(?1, 'quorvel_s_chunks_idx', 's', ?2, ?3, ?4, ?5, ?6, ?7)");
    const std::int64_t sum = embedded::PackSum::sum(first, last, dim, rows, norms, floats.data(), floats.size());
    ASSERT_TRUE(st && st->bind_int64(1, first) && st->bind_int64(2, last) && st->bind_int64(3, dim) &&
                st->bind_blob(4, rows) && st->bind_blob(5, norms) && st->bind_blob(6, floats) &&
                st->bind_int64(7, sum) && st->run());
  }
  exec("UPDATE quorvel_vec_f32 SET pack = " + std::to_string(first) + " WHERE pack > 0 AND pack <= " +
       std::to_string(last));
  exec("COMMIT");
  // Its rows' texts say otherwise for a while: a load that read them instead
  // of the pack would differ.
  const std::string in_pack = "rowid IN (SELECT row FROM quorvel_vec_f32 WHERE pack = " + std::to_string(first) + ")";
  exec("CREATE TEMP TABLE texts AS SELECT rowid AS r, embedding AS e FROM quorvel_vec WHERE " + in_pack);
  exec("UPDATE quorvel_vec SET embedding = '[1.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0]' WHERE " + in_pack);
  auto store = open_store(url);
  ASSERT_TRUE(store);
  EXPECT_EQ(found(*store), written);
  exec("UPDATE quorvel_vec SET embedding = (SELECT e FROM texts WHERE r = quorvel_vec.rowid) WHERE " + in_pack);

  // Purges in the large pack, in the rows not packed yet and, a batch later,
  // in a small pack laid since.
  auto purge = [](std::vector<int> ns) {
    std::vector<WriteOp> ops;
    for (int n : ns) ops.push_back(write_op::VectorDelete{"chunks", "id" + std::to_string(n), true});
    return ops;
  };
  auto batch = purge({5, 700, 1050});
  for (auto& op : fill(1100, 1400)) batch.push_back(std::move(op));
  ASSERT_TRUE(rt::block_on(store->atomic_write(s, batch)));
  ASSERT_TRUE(rt::block_on(store->atomic_write(s, purge({1030, 1300}))));
  const auto kept = found(*store);
  EXPECT_EQ(kept.size(), 1395u);
  EXPECT_EQ(erased_slots(**raw), 3u);  // 1050 and 1300 were not packed yet
  auto count = [&](const std::string& sql) {
    auto st = (*raw)->prepare(sql);
    return st && st->step().value_or(false) ? st->column_int64(0).value_or(-1) : -1;
  };
  EXPECT_EQ(count("SELECT count(*) FROM quorvel_vec_pack WHERE length(rows) = 1024 * 8"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM quorvel_vec_pack"), 1 + (1400 - 5 - 1024) / embedded::kPackRows);
  store.reset();

  auto reloaded = open_store(url);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(found(*reloaded), kept);
  exec_raw_or_fail(*reloaded, "SELECT 1");
  EXPECT_EQ(found(*reloaded), kept);
}

// A pack takes the floats of its rows from what the writer wrote, where it
// kept them, rather than from the texts: it must take the floats of the row
// that holds the rowid when it packs. A rowid comes back once the row last
// written is purged, by this store or by another one on the file; an id
// written twice in one batch keeps the second vector.
TEST(VectorCache, APackHoldsTheFloatsOfTheRowsItNames) {
  TempDir dir;
  const std::string url = "sqlite://" + (dir.path / "tail.db").string();
  const Scope s = scope("s");
  constexpr std::size_t kDim = 8;
  auto random_vec = random_vectors(17, kDim);
  const auto q = random_vec();
  auto found = [&](EmbeddedStorage& store) { return ranked(store, s, q); };
  auto mine = open_store(url);
  auto theirs = open_store(url);
  ASSERT_TRUE(mine && theirs);
  auto write = [&](EmbeddedStorage& store, std::vector<WriteOp> ops) {
    // Stamps of the two stores apart, as of two processes one after another.
    auto* other = &store == mine.get() ? theirs.get() : mine.get();
    while (store.clock()->last() <= other->clock()->last()) store.clock()->tick();
    auto r = rt::block_on(store.atomic_write(s, ops));
    ASSERT_TRUE(r) << r.error().message();
  };
  auto fill = [&](int from, int to) {
    std::vector<WriteOp> ops;
    for (int i = from; i < to; ++i) ops.push_back(vec("chunks", "id" + std::to_string(i), random_vec()));
    return ops;
  };
  auto purge = [](std::string id) { return std::vector<WriteOp>{write_op::VectorDelete{"chunks", std::move(id), true}}; };

  auto twice = fill(0, 300);
  twice.push_back(vec("chunks", "id299", random_vec()));
  write(*mine, std::move(twice));
  write(*mine, purge("id299"));
  write(*mine, fill(299, 400));
  write(*theirs, purge("id399"));
  write(*theirs, fill(399, 500));
  write(*mine, purge("id499"));
  write(*mine, fill(499, 1100));

  sqlite::OpenOptions o;
  o.path = (dir.path / "tail.db").string();
  auto raw = sqlite::Connection::open(o);
  ASSERT_TRUE(raw);
  auto st = (*raw)->prepare("SELECT count(*) FROM quorvel_vec_pack");
  ASSERT_TRUE(st && st->step().value_or(false));
  EXPECT_EQ(st->column_int64(0).value_or(0), 1100 / embedded::kPackRows);
  const auto kept = found(*mine);
  ASSERT_EQ(kept.size(), 1100u);
  mine.reset();
  theirs.reset();
  auto packed = open_store(url);
  ASSERT_TRUE(packed);
  EXPECT_EQ(found(*packed), kept);
  exec_raw_or_fail(*packed, "SELECT 1");
  EXPECT_EQ(found(*packed), kept);
}

// A load sums a pack's floats in pieces as it reads them: the same sum as
// the writer's, whole. A row id moved into the norms (the same bytes in
// all) changes it.
TEST(PackSum, PiecesSumAsTheWholeAndPartsAreKeptApart) {
  std::mt19937_64 rng(3);
  std::vector<unsigned char> vec(3 * 1024 * 1024 + 40);
  for (auto& b : vec) b = static_cast<unsigned char>(rng());
  const std::string rows(64, 'r'), norms(64, 'n');
  const std::int64_t whole = embedded::PackSum::sum(1, 16, 768, rows, norms, vec.data(), vec.size());
  embedded::PackSum pieces;
  pieces.head(1, 16, 768, rows, norms);
  for (std::size_t at = 0; at < vec.size();) {
    const std::size_t piece = std::min(vec.size() - at, 64 * (1 + rng() % 4000));
    pieces.feed(vec.data() + at, piece);
    at += piece;
  }
  pieces.end_part();
  EXPECT_EQ(pieces.value(), whole);
  EXPECT_NE(embedded::PackSum::sum(1, 16, 768, rows.substr(8), rows.substr(0, 8) + norms, vec.data(), vec.size()),
            whole);
  EXPECT_NE(embedded::PackSum::sum(2, 16, 768, rows, norms, vec.data(), vec.size()), whole);
  // What packs in files already hold: XXH3 of the parts, each closed by its
  // length, however the sum is reached on this machine.
  std::string stream;
  auto part = [&](const void* p, std::uint64_t n) {
    stream.append(static_cast<const char*>(p), n);
    stream.append(reinterpret_cast<const char*>(&n), sizeof n);
  };
  const std::int64_t head[3] = {1, 16, 768};
  part(head, sizeof head);
  part(rows.data(), rows.size());
  part(norms.data(), norms.size());
  part(vec.data(), vec.size());
  EXPECT_EQ(whole, static_cast<std::int64_t>(XXH3_64bits(stream.data(), stream.size())));
}

// A pack is proved by its checksum before its floats are used: one whose
// floats or norms were overwritten with bytes of the same length is read
// from the texts by a fresh process (said at WARN) and laid again, so the
// next process copies it as before; a purge does not stamp the damage
// proved. A pack laid before checksums (none) proves nothing: its rows are
// read from their texts, quietly, and it is laid again.
TEST(VectorCache, ADamagedPackIsReadFromTheTextsAndLaidAgain) {
  TempDir dir;
  const std::string path = (dir.path / "damaged.db").string();
  const std::string url = "sqlite://" + path;
  const Scope s = scope("s");
  constexpr std::size_t kDim = 16;
  auto random_vec = random_vectors(23, kDim);
  std::map<std::string, std::vector<float>> stored;
  std::vector<std::vector<float>> queries;
  for (int i = 0; i < 4; ++i) queries.push_back(random_vec());
  {
    auto writer = open_store(url);
    ASSERT_TRUE(writer);
    for (int batch = 0; batch < 4; ++batch) {
      std::vector<WriteOp> ops;
      for (int i = 0; i < 800; ++i) {
        const std::string id = "id" + std::to_string(batch * 800 + i);
        ops.push_back(vec("chunks", id, stored[id] = random_vec()));
      }
      ASSERT_TRUE(rt::block_on(writer->atomic_write(s, ops)));
    }
  }
  // What the texts say, ranked here.
  auto cosine = [](const std::vector<float>& a, const std::vector<float>& b) {
    double dot = 0, na = 0, nb = 0;
    for (std::size_t j = 0; j < a.size(); ++j) dot += a[j] * b[j], na += a[j] * a[j], nb += b[j] * b[j];
    return dot / std::sqrt(na * nb);
  };
  auto expected_ids = [&](const std::vector<float>& q) {
    std::vector<std::pair<double, std::string>> all;
    for (const auto& [id, v] : stored) all.emplace_back(-cosine(q, v), id);
    std::sort(all.begin(), all.end());
    all.resize(20);
    return all;
  };
  auto recall_is_right = [&](EmbeddedStorage& store) {
    for (const auto& q : queries) {
      auto r = rt::block_on(store.vector_search(s, "chunks", q, 20, nullptr, std::nullopt, false));
      ASSERT_TRUE(r) << r.error().message();
      const auto want = expected_ids(q);
      ASSERT_EQ(r->size(), want.size());
      for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ((*r)[i].id, want[i].second) << "rank " << i;
        EXPECT_NEAR((*r)[i].score, -want[i].first, 1e-5) << "rank " << i;
      }
    }
  };
  sqlite::OpenOptions o;
  o.path = path;
  o.busy_timeout = std::chrono::milliseconds(5000);
  auto raw = sqlite::Connection::open(o);
  ASSERT_TRUE(raw);
  auto one = [&](const std::string& sql) { return first_value(**raw, sql); };
  ASSERT_EQ(one("SELECT count(*) FROM quorvel_vec_pack"), 3200 / embedded::kPackRows);
  const std::string first = std::to_string(one("SELECT min(first) FROM quorvel_vec_pack"));
  const std::string other = std::to_string(one("SELECT max(first) FROM quorvel_vec_pack"));
  constexpr std::string_view kFails =
      "vector pack fails its checksum; its rows are read from their texts and it is laid again";

  struct Damage {
    const char* what;
    std::string sql;
    bool warned;
  };
  const std::string at = " WHERE first = " + first;
  const Damage damages[] = {
      {"random floats", "UPDATE quorvel_vec_pack SET vec = randomblob(length(vec))" + at, true},
      {"zeroed floats", "UPDATE quorvel_vec_pack SET vec = zeroblob(length(vec))" + at, true},
      {"another pack's floats",
       "UPDATE quorvel_vec_pack SET vec = (SELECT vec FROM quorvel_vec_pack WHERE first = " + other + ")" + at, true},
      {"random norms", "UPDATE quorvel_vec_pack SET norms = randomblob(length(norms))" + at, true},
      {"zeroed norms", "UPDATE quorvel_vec_pack SET norms = zeroblob(length(norms))" + at, true},
      {"no checksum, zeroed floats", "UPDATE quorvel_vec_pack SET sum = NULL, vec = zeroblob(length(vec))" + at, false},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    ASSERT_TRUE((*raw)->exec(d.sql));
    {
      diag::ScopedCapture cap;
      auto fresh = open_store(url);
      ASSERT_TRUE(fresh);
      recall_is_right(*fresh);
      const auto warned = cap->with_message(kFails);
      ASSERT_EQ(warned.size(), d.warned ? 1u : 0u);
      if (d.warned) {
        EXPECT_EQ(warned[0].level, diag::Level::Warn);
        EXPECT_EQ(warned[0].field_text("first"), first);
      }
    }
    // Laid again: the next process copies it, with nothing to say.
    diag::ScopedCapture cap;
    auto next = open_store(url);
    ASSERT_TRUE(next);
    recall_is_right(*next);
    EXPECT_EQ(cap->count(kFails), 0u);
    EXPECT_EQ(one("SELECT count(*) FROM quorvel_vec_pack WHERE sum IS NULL"), 0);
  }

  // A purge of a row in a damaged pack: the pack is laid again from the
  // texts of the rows left, not zeroed in place and stamped proved.
  ASSERT_TRUE((*raw)->exec("UPDATE quorvel_vec_pack SET vec = randomblob(length(vec))" + at));
  {
    auto writer = open_store(url);
    ASSERT_TRUE(writer);
    std::vector<WriteOp> purge{write_op::VectorDelete{"chunks", "id5", true}};
    ASSERT_TRUE(rt::block_on(writer->atomic_write(s, purge)));
    stored.erase("id5");
  }
  diag::ScopedCapture cap;
  auto after_purge = open_store(url);
  ASSERT_TRUE(after_purge);
  recall_is_right(*after_purge);
  EXPECT_EQ(cap->count(kFails), 0u);
}

// A file whose binary copy the build before packs kept (rows with their
// own floats, its state row in step) opens trusted, its rows packed; once
// such a build writes its state row again (as its open does), the copy is
// not trusted until it is built anew. Searches give the same throughout.
TEST(VectorCache, ACopyOfTheLayoutBeforePacksIsAdoptedAndPacked) {
  TempDir dir;
  const std::string path = (dir.path / "before.db").string();
  const std::string url = "sqlite://" + path;
  const Scope s = scope("s");
  auto random_vec = random_vectors(13, 6);
  const auto q = random_vec();
  auto found = [&](EmbeddedStorage& store) { return ranked(store, s, q); };
  sqlite::OpenOptions o;
  o.path = path;
  o.busy_timeout = std::chrono::milliseconds(5000);
  auto one = [&](const std::string& sql) {
    auto c = sqlite::Connection::open(o);
    if (!c) return std::int64_t{-1};
    auto st = (*c)->prepare(sql);
    if (!st || !st->step().value_or(false)) return std::int64_t{-1};
    return st->column_int64(0).value_or(-1);
  };
  auto raw = [&](const std::string& sql) {
    auto c = sqlite::Connection::open(o);
    ASSERT_TRUE(c);
    auto r = (*c)->exec(sql);
    ASSERT_TRUE(r) << r.error().message;
  };
  const std::string trusted =
      "SELECT complete = 1 AND stamp IS (SELECT stamp FROM quorvel_clock) AND NOT EXISTS (SELECT 1 FROM "
      "quorvel_vec_f32_state) FROM quorvel_vec_copy_state";

  std::vector<std::pair<std::string, float>> expected;
  {
    auto writer = open_store(url);
    ASSERT_TRUE(writer);
    // While the earlier build's state row is there, writes keep the rows of
    // the copy but make no packs.
    raw("INSERT INTO quorvel_vec_f32_state (id, stamp, rebuilt_to, complete) VALUES (0, NULL, NULL, 0)");
    for (int batch = 0; batch < 3; ++batch) {
      std::vector<WriteOp> ops;
      for (int i = 0; i < 1000; ++i) ops.push_back(vec("chunks", "id" + std::to_string((batch * 1000 + i) % 2500), random_vec()));
      ASSERT_TRUE(rt::block_on(writer->atomic_write(s, ops)));
    }
    expected = found(*writer);
  }
  ASSERT_EQ(expected.size(), 2500u);
  EXPECT_EQ(one("SELECT count(*) FROM quorvel_vec_pack"), 0);
  // The earlier build's file: no packs, no column for them, its state in step.
  raw("DROP INDEX quorvel_vec_f32_loose; DROP INDEX quorvel_vec_f32_tail; DROP TABLE quorvel_vec_pack; "
      "DROP TABLE quorvel_vec_copy_state; ALTER TABLE quorvel_vec_f32 DROP COLUMN pack; UPDATE quorvel_vec_f32_state "
      "SET stamp = (SELECT stamp FROM quorvel_clock), complete = 1");

  auto adopted = open_store(url);
  ASSERT_TRUE(adopted);
  EXPECT_EQ(one(trusted), 1);
  EXPECT_EQ(one("SELECT count(*) FROM quorvel_vec_pack"), 3000 / embedded::kPackRows);
  EXPECT_EQ(found(*adopted), expected);
  adopted.reset();

  // The earlier build opens it again (its state row back); its rows would
  // go back to holding their floats, without the packs knowing.
  raw("INSERT INTO quorvel_vec_f32_state (id, stamp, rebuilt_to, complete) SELECT 0, stamp, NULL, 1 FROM "
      "quorvel_clock");
  EXPECT_EQ(one(trusted), 0);
  raw("UPDATE quorvel_vec_f32 SET pack = NULL");
  auto rebuilt = open_store(url);
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(one(trusted), 1);
  EXPECT_EQ(one("SELECT count(*) FROM quorvel_vec_f32 WHERE vec IS NULL AND pack IS NULL"), 0);
  EXPECT_EQ(one("SELECT count(*) FROM quorvel_vec_pack"), 3000 / embedded::kPackRows);
  EXPECT_EQ(found(*rebuilt), expected);
}

// Each load of a large table, read in parts while another store rewrites
// every row in one commit after another, sees exactly one of those commits:
// every id once, all of the same generation.
TEST(VectorCache, APartedLoadSeesOneCommitWhileAnotherStoreWrites) {
  TempDir dir;
  const std::string url = "sqlite://" + (dir.path / "busy.db").string();
  auto theirs = open_store(url);
  ASSERT_TRUE(theirs);
  const Scope s = scope("s");
  constexpr int kIds = 400;
  auto rewrite = [&](int gen) {
    std::vector<WriteOp> ops;
    for (int i = 0; i < kIds; ++i)
      ops.push_back(vec("chunks", "id" + std::to_string(i), {1, static_cast<float>(i)}, {{"gen", gen}}));
    return rt::block_on(theirs->atomic_write(s, ops)).has_value();
  };
  for (int gen = 0; gen < 6; ++gen) ASSERT_TRUE(rewrite(gen));  // past the rowids read in parts
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int gen = 6; !stop && gen < 40; ++gen)
      if (!rewrite(gen)) ADD_FAILURE();
  });
  for (int round = 0; round < 10; ++round) {
    auto mine = open_store(url);
    ASSERT_TRUE(mine);
    const float q[] = {1, 0};
    auto r = rt::block_on(mine->vector_search(s, "chunks", q, 2 * kIds, nullptr, std::nullopt, false));
    ASSERT_TRUE(r) << r.error().message();
    std::set<std::string> seen;
    std::set<std::int64_t> gens;
    for (const auto& h : *r) {
      seen.insert(h.id);
      gens.insert(h.metadata["gen"].get<std::int64_t>());
    }
    EXPECT_EQ(r->size(), static_cast<std::size_t>(kIds));
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kIds));
    EXPECT_EQ(gens.size(), 1u);
  }
  stop = true;
  writer.join();
}

// The search that makes a fresh process load its copy is answered from the
// rows as they are read, before the copy exists: exactly the hits and scores
// the loaded copy gives, live and as of every batch, for every k (ties
// between parts kept in row order, the candidates trimmed on the way), over
// packs, rows not packed yet, closed versions and purged rows.
TEST(VectorCache, AFirstSearchScoredAsItsRowsAreReadGivesWhatTheCopyGives) {
  TempDir dir;
  const std::string url = "sqlite://" + (dir.path / "first.db").string();
  const Scope s = scope("s");
  constexpr std::size_t kDim = 8;
  auto random_vec = random_vectors(31, kDim);
  // A few vectors many rows share: equal scores in every part.
  std::vector<std::vector<float>> shared;
  for (int i = 0; i < 3; ++i) shared.push_back(random_vec());
  std::vector<Hlc> stamps;
  {
    auto writer = open_store(url);
    ASSERT_TRUE(writer);
    auto write = [&](std::vector<WriteOp> ops) {
      auto r = rt::block_on(writer->atomic_write(s, ops));
      ASSERT_TRUE(r) << r.error().message();
      stamps.push_back(stamp(*r));
    };
    for (int batch = 0; batch < 4; ++batch) {
      std::vector<WriteOp> ops;
      for (int i = 0; i < 700; ++i) {
        const int n = (batch * 700 + i) % 1900;
        ops.push_back(vec(i % 11 == 0 ? "other" : "chunks", "id" + std::to_string(n),
                          i % 5 == 0 ? shared[static_cast<std::size_t>(i % 3)] : random_vec(), {{"b", batch}}));
      }
      write(std::move(ops));
    }
    std::vector<WriteOp> gone;
    for (int n = 0; n < 300; n += 2) gone.push_back(write_op::VectorDelete{"chunks", "id" + std::to_string(n), true});
    for (int n = 700; n < 760; ++n) gone.push_back(write_op::VectorDelete{"chunks", "id" + std::to_string(n), false});
    write(std::move(gone));
    std::vector<WriteOp> tail;  // fewer than a pack: its rows stay unpacked
    for (int i = 0; i < 90; ++i) tail.push_back(vec("chunks", "tail" + std::to_string(i), i % 4 ? random_vec() : shared[0]));
    write(std::move(tail));
  }
  std::vector<std::vector<float>> queries{random_vec(), shared[0], shared[1]};
  auto hits = [&](EmbeddedStorage& store, const std::vector<float>& q, std::size_t k, std::optional<Hlc> at) {
    auto r = rt::block_on(store.vector_search(s, "chunks", q, k, nullptr, at, false));
    EXPECT_TRUE(r) << r.error().message();
    std::vector<std::tuple<std::string, float, std::string>> out;
    for (const auto& h : r.value_or(std::vector<VectorHit>{})) out.emplace_back(h.id, h.score, h.metadata.dump());
    return out;
  };
  std::vector<std::optional<Hlc>> moments{std::nullopt};
  for (const Hlc& t : stamps) moments.push_back(t);
  for (std::size_t k : {1, 9, 40, 5000})
    for (std::size_t qi = 0; qi < queries.size(); ++qi)
      for (std::size_t m = 0; m < moments.size(); ++m) {
        SCOPED_TRACE("k " + std::to_string(k) + ", query " + std::to_string(qi) + ", moment " + std::to_string(m));
        auto fresh = open_store(url);
        ASSERT_TRUE(fresh);
        const auto first = hits(*fresh, queries[qi], k, moments[m]);
        const auto copy = hits(*fresh, queries[qi], k, moments[m]);
        EXPECT_EQ(first, copy);
        EXPECT_EQ(first.size(), std::min<std::size_t>(k, copy.size()));
      }
}

// `n` random vectors "id0".. of index "chunks" in one batch.
template <class Random>
void write_chunks(const std::string& url, const Scope& s, std::size_t n, Random& random_vec) {
  auto writer = open_store(url);
  ASSERT_TRUE(writer);
  std::vector<WriteOp> ops;
  for (std::size_t i = 0; i < n; ++i) ops.push_back(vec("chunks", "id" + std::to_string(i), random_vec()));
  ASSERT_TRUE(rt::block_on(writer->atomic_write(s, ops)));
}

// Each part of that search meets many packs in turn (more than the parts of
// the widest load hold one each), and a pack's rows are scored from the pack
// as it was read, not from the one read after it.
TEST(VectorCache, AFirstSearchAcrossManyPacksPerPartGivesWhatTheCopyGives) {
  TempDir dir;
  const std::string url = "sqlite://" + (dir.path / "many.db").string();
  const Scope s = scope("s");
  auto random_vec = random_vectors(41, 8);
  ASSERT_NO_FATAL_FAILURE(write_chunks(url, s, 100 * embedded::kPackRows, random_vec));
  for (std::size_t k : {1, 30}) {
    const std::vector<float> q = random_vec();
    auto fresh = open_store(url);
    ASSERT_TRUE(fresh);
    std::atomic<int> early{0};
    embedded::on_answered_early(*fresh, [&early] { ++early; });
    auto first = rt::block_on(fresh->vector_search(s, "chunks", q, k, nullptr, std::nullopt, false));
    auto copy = rt::block_on(fresh->vector_search(s, "chunks", q, k, nullptr, std::nullopt, false));
    ASSERT_TRUE(first && copy);
    EXPECT_EQ(early.load(), 1) << "answered by the copy, not as the rows were read";
    ASSERT_EQ(first->size(), k);
    for (std::size_t i = 0; i < k; ++i) {
      EXPECT_EQ((*first)[i].id, (*copy)[i].id) << "k " << k << ", rank " << i;
      EXPECT_EQ((*first)[i].score, (*copy)[i].score) << "k " << k << ", rank " << i;
    }
  }
}

// That search does not wait for the copy: it is answered while the copy is
// held back, a write commits meanwhile and reaches the copy, and a store
// closed while its copy is still to be built gives the build up.
TEST(VectorCache, TheFirstSearchIsAnsweredBeforeItsCopyIsBuilt) {
  TempDir dir;
  const std::string url = "sqlite://" + (dir.path / "early.db").string();
  const Scope s = scope("s");
  auto random_vec = random_vectors(37, 8);
  ASSERT_NO_FATAL_FAILURE(write_chunks(url, s, 3000, random_vec));
  const std::vector<float> q = random_vec();
  struct Held {
    std::promise<void> answered, go;
    std::shared_future<void> released = go.get_future().share();
  };
  auto hold = [](EmbeddedStorage& store, Held& held) {
    embedded::on_answered_early(store, [&held] {
      held.answered.set_value();
      held.released.wait();
    });
  };
  auto search = [&](EmbeddedStorage& store) {
    return std::async(std::launch::async,
                      [&] { return rt::block_on(store.vector_search(s, "chunks", q, 5, nullptr, std::nullopt, false)); });
  };
  {
    auto store = open_store(url);
    ASSERT_TRUE(store);
    Held held;
    hold(*store, held);
    auto first = search(*store);
    const bool answered = first.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!answered) held.go.set_value();
    ASSERT_TRUE(answered) << "the first search waited for the copy";
    auto r = first.get();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->size(), 5u);
    std::vector<WriteOp> near{vec("chunks", "near", q)};
    auto wrote = std::async(std::launch::async, [&] { return rt::block_on(store->atomic_write(s, near)); });
    const bool written = wrote.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    held.go.set_value();
    ASSERT_TRUE(written) << "a write waited for the copy";
    ASSERT_TRUE(wrote.get());
    auto next = search(*store).get();
    ASSERT_TRUE(next);
    ASSERT_FALSE(next->empty());
    EXPECT_EQ(next->front().id, "near");
  }
  diag::ScopedCapture cap;
  auto store = open_store(url);
  ASSERT_TRUE(store);
  Held held;
  hold(*store, held);
  ASSERT_TRUE(search(*store).get());
  auto closed = std::async(std::launch::async, [&] { store.reset(); });
  // Time for the close to begin: it then waits for the load, which gives up.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  held.go.set_value();
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(cap->count("vector index loaded"), 0u) << "the copy was built for a closed store";
}

// A first search without a point in time reads the id and stamp of its hits
// only. A damaged stamp on another row does not change its answer, and the
// load behind it still fails on that row: every search after says so
// (none is answered early again). A damaged hit, or a search as of a time
// (which reads every stamp), fails at once.
TEST(VectorCache, AFirstSearchNamesOnlyItsHitsAndTheLoadStillMeetsDamage) {
  const Scope s = scope("s");
  auto random_vec = random_vectors(43, 8);
  std::vector<std::vector<float>> stored;
  constexpr std::size_t kRows = 24 * embedded::kPackRows;  // read by several connections, as a large table is
  for (std::size_t i = 0; i < kRows; ++i) stored.push_back(random_vec());
  const std::vector<float> q = random_vec();
  auto cosine = [&](const std::vector<float>& v) {
    double dot = 0, nv = 0, nq = 0;
    for (std::size_t j = 0; j < v.size(); ++j) dot += v[j] * q[j], nv += v[j] * v[j], nq += q[j] * q[j];
    return dot / std::sqrt(nv * nq);
  };
  std::vector<std::pair<double, std::string>> ranked;
  for (std::size_t i = 0; i < stored.size(); ++i) ranked.emplace_back(-cosine(stored[i]), "id" + std::to_string(i));
  std::sort(ranked.begin(), ranked.end());
  constexpr std::string_view kCorrupt = "embedded(sqlite): corrupt row: quorvel_vec sys_from of id ";
  struct Case {
    const char* what;
    std::string damaged;  // the id whose stamp is damaged
    bool as_of;
    bool first_ok;
  };
  const Case cases[] = {
      {"a row far from the query", ranked.back().second, false, true},
      {"the best hit", ranked.front().second, false, false},
      {"a row far from the query, searched as of now", ranked.back().second, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = (dir.path / "stamps.db").string();
    const std::string url = "sqlite://" + path;
    {
      auto writer = open_store(url);
      ASSERT_TRUE(writer);
      std::vector<WriteOp> ops;
      for (std::size_t i = 0; i < stored.size(); ++i) ops.push_back(vec("chunks", "id" + std::to_string(i), stored[i]));
      ASSERT_TRUE(rt::block_on(writer->atomic_write(s, ops)));
    }
    {
      sqlite::OpenOptions o;
      o.path = path;
      auto raw = sqlite::Connection::open(o);
      ASSERT_TRUE(raw);
      ASSERT_TRUE((*raw)->exec("UPDATE quorvel_vec_f32 SET sys_from = 'yesterday' WHERE CAST(id AS TEXT) = '" +
                               c.damaged + "'"));
      ASSERT_EQ(first_value(**raw, "SELECT changes()"), 1);
    }
    auto store = open_store(url);
    ASSERT_TRUE(store);
    const std::optional<Hlc> as_of = c.as_of ? std::optional(Hlc{UINT64_MAX >> 1, 0, 0}) : std::nullopt;
    auto search = [&] { return rt::block_on(store->vector_search(s, "chunks", q, 10, nullptr, as_of, false)); };
    auto first = search();
    ASSERT_EQ(first.has_value(), c.first_ok) << (first ? "answered" : first.error().message());
    if (first) {
      ASSERT_EQ(first->size(), 10u);
      for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ((*first)[i].id, ranked[i].second) << "rank " << i;
    } else {
      EXPECT_TRUE(first.error().detail().starts_with(kCorrupt)) << first.error().detail();
    }
    for (int again = 0; again < 2; ++again) {
      auto next = search();
      ASSERT_FALSE(next) << "search " << again + 2 << " was answered beside a damaged row";
      EXPECT_TRUE(next.error().detail().starts_with(kCorrupt)) << next.error().detail();
    }
  }
}

TEST_P(Vectors, SearchesRunBesideWrites) {
  write({vec("chunks", "seed", {1, 0})});
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 40; ++i) {
      std::string id = "w";
      id += std::to_string(i % 7);
      std::vector<WriteOp> ops{vec("chunks", id, {1, static_cast<float>(i)})};
      if (!rt::block_on(store->atomic_write(alpha, ops))) ADD_FAILURE();
    }
    stop = true;
  });
  std::size_t last = 1;
  while (!stop) {
    auto hits = search({1, 0}, 100);
    EXPECT_GE(hits.size(), last);  // ids are never lost, only added
    last = hits.size();
  }
  writer.join();
  EXPECT_EQ(search({1, 0}, 100).size(), 8u);
}

// Scores equal the plain definition: f32 sums in index order from -0.0, the
// row's norm times the query's as divisor; more rows than one block, and a
// last block that is only partly filled.
TEST_P(Vectors, ScoresMatchTheSequentialDefinition) {
  std::mt19937 rng(11);
  std::normal_distribution<float> nd;
  constexpr std::size_t kDim = 37, kRows = 45;
  std::vector<std::vector<float>> rows(kRows, std::vector<float>(kDim));
  std::vector<WriteOp> ops;
  for (std::size_t r = 0; r < kRows; ++r) {
    for (auto& x : rows[r]) x = nd(rng);
    ops.push_back(vec("chunks", "r" + std::to_string(r), rows[r]));
  }
  write(std::move(ops));
  std::vector<float> q(kDim);
  for (auto& x : q) x = nd(rng);
  auto seq = [](const std::vector<float>& a, const std::vector<float>& b) {
    float s = -0.0f;
    for (std::size_t i = 0; i < a.size(); ++i) {
      volatile float p = a[i] * b[i];  // rounded before it is added
      s += p;
    }
    return s;
  };
  std::map<std::string, float> want;
  for (std::size_t r = 0; r < kRows; ++r) {
    volatile float denom = std::sqrt(seq(rows[r], rows[r])) * std::sqrt(seq(q, q));
    want["r" + std::to_string(r)] = seq(q, rows[r]) / denom;
  }
  auto hits = search(q, kRows);
  ASSERT_EQ(hits.size(), kRows);
  for (std::size_t i = 0; i < hits.size(); ++i) {
    EXPECT_EQ(hits[i].score, want[hits[i].id]) << hits[i].id;
    if (i) {
      EXPECT_GE(hits[i - 1].score, hits[i].score);
    }
  }
}

TEST_P(Vectors, DeleteClosesOrPurges) {
  Lsn first = write({vec("chunks", "a", {1, 0}), vec("chunks", "b", {0, 1}), put("k", "v")});
  // Warm the decoded index so the deletes must update it.
  EXPECT_EQ(search({1, 1}, 10).size(), 2u);
  Lsn closed = write({write_op::VectorDelete{"chunks", "a", false}});
  EXPECT_EQ(ids(search({1, 1}, 10)), std::vector<std::string>{"b"});
  EXPECT_EQ(search({1, 1}, 10, nullptr, qtest::stamp(first)).size(), 2u);  // history kept
  EXPECT_EQ(ids(search({1, 1}, 10, nullptr, qtest::stamp(closed))), std::vector<std::string>{"b"});

  write({write_op::VectorDelete{"chunks", "b", true}, write_op::KvPurge{"k"}});
  EXPECT_EQ(ids(search({1, 1}, 10, nullptr, qtest::stamp(first))), std::vector<std::string>{"a"});
  EXPECT_EQ(read("k", qtest::stamp(first)), std::nullopt);
  // The other scope with a colliding index name is untouched by a purge.
  Scope a_b = qtest::scope("a_b"), a = qtest::scope("a");
  write_in(a_b, {vec("c", "x", {1, 0})});
  write_in(a, {vec("b_c", "x", {1, 0})});
  write_in(a, {write_op::VectorDelete{"b_c", "x", true}});
  EXPECT_EQ(search({1, 0}, 10, nullptr, std::nullopt, &a_b, "c").size(), 1u);
  EXPECT_EQ(search({1, 0}, 10, nullptr, std::nullopt, &a, "b_c").size(), 0u);
}
