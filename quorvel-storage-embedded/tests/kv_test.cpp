/*
 * Tests the embedded store's versioned key-value layer, plus two free helpers: the fixed-width
 * text form of clock stamps, and prefix upper bounds. Each Kv test writes batches through the
 * fixture's helpers (put, del, vec, write), takes the returned Lsn's stamp, and reads back with
 * read, scan or read_now at that stamp or just before it. Several tests work under the API with
 * raw SQL on quorvel_kv or the graph tables to plant a trigger, a conflicting row or a bad column,
 * then check the exact error text. Others cover scope isolation, list_scopes paging, dedupe keys,
 * concurrent writers and bounded waits for the writer lock.
 */
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "support.hpp"

using namespace qtest;

TEST(ClockText, FixedWidthAndOrdered) {
  // The text form pads wall_ms to 20 digits, the counter to 10 and the last field to 5, joined by
  // dots: 20+1+10+1+5 gives the 37 characters checked below.
  EXPECT_EQ(embedded::hlc_key(Hlc{1746000000000, 1, 0}), "00000001746000000000.0000000001.00000");
  EXPECT_EQ(embedded::hlc_key(Hlc{}), "00000000000000000000.0000000000.00000");
  // The maximum of each field fills its width exactly, so no value can overflow its slot.
  EXPECT_EQ(embedded::hlc_key(Hlc{UINT64_MAX, UINT32_MAX, UINT16_MAX}), "18446744073709551615.4294967295.65535");
  const Hlc stamps[] = {{0, 0, 0}, {0, 0, 1}, {0, 1, 0}, {9, 0, 0}, {10, 0, 0}, {10, 4000000000u, 2}, {UINT64_MAX, 0, 0}};
  for (const auto& a : stamps) {
    EXPECT_EQ(embedded::hlc_key(a).size(), 37u);
    EXPECT_EQ(embedded::parse_hlc_key(embedded::hlc_key(a)), a);
    // Zero padding makes byte order match stamp order: {9,0,0} gives "…09" and {10,0,0} gives
    // "…10", so the first sorts lower, whereas unpadded "9" would sort above "10".
    for (const auto& b : stamps) EXPECT_EQ(embedded::hlc_key(a) < embedded::hlc_key(b), a < b);
  }
  // The rejected inputs are: empty; a short last field; a non-digit; a wrong separator; wall
  // values above UINT64_MAX; a counter above UINT32_MAX; a last field above UINT16_MAX; and '/'
  // and ':', which sit just outside '0'..'9' in ASCII.
  for (std::string_view bad : {"", "00000000000000000000.0000000000.0000", "0000000000000000000x.0000000000.00000",
                               "00000000000000000000-0000000000.00000", "99999999999999999999.0000000000.00000",
                               "18446744073709551616.0000000000.00000", "00000000000000000000.4294967296.00000",
                               "00000000000000000000.0000000000.65536", "00000000000000000000.000000000/.00000",
                               "00000000000000000000.0000000000.0000:"})
    EXPECT_EQ(embedded::parse_hlc_key(bad), std::nullopt) << bad;
}

// The bound is the smallest key above every key with the prefix. Trailing 0xFF bytes are dropped,
// then the last remaining byte is incremented, so "ab\xFF" becomes "ab" and then "ac". When
// nothing remains there is no bound, and a scan runs to the end of the key space.
TEST(PrefixUpperBound, IncrementsTheLastByteBelowFF) {
  using embedded::prefix_upper_bound;
  EXPECT_EQ(prefix_upper_bound("ab"), "ac");
  EXPECT_EQ(prefix_upper_bound("ab\xFF"), "ac");
  EXPECT_EQ(prefix_upper_bound("a\xFF\xFF"), "b");
  // Only the byte being incremented must be below 0xFF, so 0xFE may become 0xFF.
  EXPECT_EQ(prefix_upper_bound("\x01\xFE"), "\x01\xFF");
  EXPECT_EQ(prefix_upper_bound("\xFF\xFF"), std::nullopt);
  EXPECT_EQ(prefix_upper_bound(""), std::nullopt);
}

class Kv : public StoreTest {};
// Instantiates the parameterised Kv tests below through the project's macro.
QUORVEL_BOTH_BACKENDS(Kv);

// A put opens a version at its batch's stamp and closes the key's previous version at that same
// stamp, so each version holds over [from, to), and before(s) reads just below s.
TEST_P(Kv, HistoryPerKeyAndReadsAtBoundaries) {
  const std::string k = "quorvel:alpha:episode:01";
  const Hlc s1 = stamp(write({put(k, "v1")}));
  const Hlc s2 = stamp(write({put(k, "v2")}));
  const Hlc s3 = stamp(write({del(k)}));
  const Hlc s4 = stamp(write({put(k, "v4")}));
  ASSERT_LT(s1, s2);
  // Nothing exists before the first write.
  EXPECT_EQ(read(k, before(s1)), std::nullopt);
  EXPECT_EQ(read(k, s1), "v1");
  EXPECT_EQ(read(k, before(s2)), "v1");
  EXPECT_EQ(read(k, s2), "v2");  // the closing stamp never returns the closed version
  // The delete closes v2 at s3 and opens nothing, so the key reads empty from s3 until s4.
  EXPECT_EQ(read(k, s3), std::nullopt);
  EXPECT_EQ(read(k, before(s4)), std::nullopt);
  EXPECT_EQ(read(k, s4), "v4");

  // The row carries the open interval written with it, even once closed.
  auto row = rt::block_on(store->read_as_of(alpha, k, s1));
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->key, k);
  EXPECT_EQ((*row)->bt, embedded::bt_open(s1));
  EXPECT_EQ(read("never-written", s4), std::nullopt);
}

TEST_P(Kv, SameKeyTwiceInOneBatch) {
  // Operations in one batch apply in order, all under the single stamp t.
  const Hlc s0 = stamp(write({put("a", "old"), put("b", "old"), put("c", "old")}));
  const Hlc t = stamp(write({
      put("a", "first"), put("a", "second"),  // the later put wins
      put("b", "gone"), del("b"),             // a version covering [t, t): never seen
      del("c"), put("c", "new"),              // closed, then current from t
      del("absent"),                          // nothing to close: fine
      put("d", "x"), del("d"), put("d", "y"),
  }));
  EXPECT_EQ(read("a", t), "second");
  EXPECT_EQ(read("a", before(t)), "old");
  EXPECT_EQ(read("b", t), std::nullopt);
  EXPECT_EQ(read("b", before(t)), "old");
  EXPECT_EQ(read("c", t), "new");
  EXPECT_EQ(read("c", before(t)), "old");
  EXPECT_EQ(read("d", t), "y");
  EXPECT_EQ(read("absent", t), std::nullopt);
  // b's version from t was closed at t, an empty interval, so no read or scan ever shows it.
  EXPECT_EQ(scan(""), (std::vector<std::pair<std::string, std::string>>{{"a", "second"}, {"c", "new"}, {"d", "y"}}));
  EXPECT_EQ(scan("", t), scan(""));
  // At s0 the batch at t has not happened yet, so all three keys show their first values.
  EXPECT_EQ(scan("", s0),
            (std::vector<std::pair<std::string, std::string>>{{"a", "old"}, {"b", "old"}, {"c", "old"}}));
}

// An empty batch still takes a new Lsn, strictly above the previous one.
TEST_P(Kv, EmptyBatchAdvancesAndChangesNothing) {
  const Lsn written = write({put("k", "v")});
  const auto before_scan = scan("");
  const Lsn a = write({});
  const Lsn b = write({});
  EXPECT_LT(written, a);
  EXPECT_LT(a, b);
  EXPECT_EQ(scan(""), before_scan);
  EXPECT_EQ(read_now("k"), "v");
}

TEST_P(Kv, FailingOperationLeavesNothingAndStillTicks) {
  // The trigger aborts the insert of 'boom', the third operation, so the whole batch, including
  // the earlier put and vector, must roll back.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON quorvel_kv WHEN NEW.key = CAST('boom' AS BLOB) "
       "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  write({put("keep", "old")});
  const Hlc last = store->clock()->last();
  auto r = try_write({put("keep", "new"), vec("chunks", "v", {1, 2}), put("boom", "x"), put("after", "y")}, alpha);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StorageError::Kind::Backend);
  EXPECT_EQ(r.error().detail(), "embedded(sqlite): refused by test");
  // The clock moved past the stamp the failed batch took, so a later batch never reuses it.
  EXPECT_GT(store->clock()->last(), last);
  EXPECT_EQ(read_now("keep"), "old");
  EXPECT_EQ(read_now("after"), std::nullopt);
  const float q[] = {1, 2};
  // An empty result shows the vector written in the failed batch was not kept.
  auto hits = rt::block_on(store->vector_search(alpha, "chunks", q, 5, nullptr, std::nullopt, false));
  ASSERT_TRUE(hits);
  EXPECT_TRUE(hits->empty());
  // The store is usable afterwards.
  const Lsn next = write({put("keep", "newer")});
  EXPECT_GT(stamp(next), last);
  EXPECT_EQ(read_now("keep"), "newer");
}

TEST_P(Kv, VersionWithTheSameStampFromElsewhereIsAnErrorNotReplaced) {
  write({put("seed", "x")});
  // Rows at every stamp the next batch can get in the next 20 s, as a writer
  // that does not keep the file's clock row could have written them.
  const Hlc last = store->clock()->last();
  exec("WITH RECURSIVE w(n) AS (SELECT " + std::to_string(last.wall_ms + 1) + " UNION ALL SELECT n + 1 FROM w " +
       "WHERE n < " + std::to_string(last.wall_ms + 20000) + ") " +
       "INSERT INTO quorvel_kv SELECT CAST('k' AS BLOB), CAST('other' AS BLOB), printf('%020d.0000000000.00000', n), "
       "NULL, printf('%020d.0000000000.00000', n), NULL, '{}' FROM w");
  // This extra row covers the next stamp when the clock stays in the same millisecond and only
  // bumps the counter.
  exec("INSERT INTO quorvel_kv VALUES (CAST('k' AS BLOB), CAST('other' AS BLOB), '" +
       embedded::hlc_key(Hlc{last.wall_ms, last.counter + 1, 0}) + "', NULL, '" +
       embedded::hlc_key(Hlc{last.wall_ms, last.counter + 1, 0}) + "', NULL, '{}')");
  auto r = try_write({put("k", "mine")}, alpha);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "embedded(sqlite): UNIQUE constraint failed: quorvel_kv.key, quorvel_kv.sys_from");
  // The store's own put left no row: k still shows only the planted value.
  EXPECT_EQ(scan("k", store->clock()->last()), (std::vector<std::pair<std::string, std::string>>{{"k", "other"}}));
}

TEST_P(Kv, ScansByPrefixOncePerKeyInOrder) {
  // The three-argument constructor keeps the embedded NUL byte, which a string literal would end
  // at.
  const std::string ff0("\xFF\xFF\x00", 3);
  write({put("a\xFF", "1"), put("ab", "2"), put("ab\x01", "3"), put("b", "4"), put("\xFF\xFF", "5"), put(ff0, "6"),
         put("\xFF\xFE", "7")});
  const Hlc mid = stamp(write({put("ab", "2b"), del("b")}));
  write({put("ab", "2c")});
  using KV = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(scan("ab"), (KV{{"ab", "2c"}, {"ab\x01", "3"}}));
  // Comparison is bytewise: 'b' (0x62) is below 0xFF, so "ab" and "ab\x01" come before "a\xFF".
  EXPECT_EQ(scan("a"), (KV{{"ab", "2c"}, {"ab\x01", "3"}, {"a\xFF", "1"}}));
  // Prefix "\xFF\xFF" has no upper bound, so the scan runs to the end of the key space and still
  // finds ff0.
  EXPECT_EQ(scan("\xFF\xFF"), (KV{{"\xFF\xFF", "5"}, {ff0, "6"}}));
  EXPECT_EQ(scan("\xFF"), (KV{{"\xFF\xFE", "7"}, {"\xFF\xFF", "5"}, {ff0, "6"}}));
  // Seven keys were written, and b has since been deleted.
  EXPECT_EQ(scan("").size(), 6u);  // b is deleted
  EXPECT_EQ(scan("b"), KV{});
  EXPECT_EQ(scan("b", before(mid)), (KV{{"b", "4"}}));
  EXPECT_EQ(scan("ab", mid), (KV{{"ab", "2b"}, {"ab\x01", "3"}}));
  EXPECT_EQ(scan("ab", before(mid)), (KV{{"ab", "2"}, {"ab\x01", "3"}}));
  EXPECT_EQ(scan("zz"), KV{});
}

TEST_P(Kv, ReadsNeverCrossScopes) {
  const Scope beta = scope("beta");
  const std::string ka = "quorvel:alpha:episode:1", kb = "quorvel:beta:episode:1";
  write({put(ka, "a"), put("plain-key", "shared")});
  write_in(beta, {put(kb, "b")});
  // The largest wall value reads the latest version of every key.
  const Hlc now{UINT64_MAX, 0, 0};
  EXPECT_EQ(read(ka, now), "a");
  EXPECT_EQ(read(ka, now, &beta), std::nullopt);
  EXPECT_EQ(read(kb, now, &beta), "b");
  EXPECT_EQ(read(kb, now), std::nullopt);
  // A key not shaped as quorvel:<scope>:… written in alpha is readable from beta as well.
  EXPECT_EQ(read("plain-key", now, &beta), "shared");
  using KV = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(scan("", std::nullopt, &beta), (KV{{"plain-key", "shared"}, {kb, "b"}}));
  // Scanning "quorvel:" in alpha returns only alpha's key, not beta's.
  EXPECT_EQ(scan("quorvel:", now), (KV{{ka, "a"}}));
}

// Scope names come from keys shaped quorvel:<scope>:…. "not-a-record" yields none, and "gone"
// drops out once its only key is deleted.
TEST_P(Kv, ListScopesPages) {
  auto page = [&](std::optional<std::string_view> prefix, std::size_t n, std::optional<std::string_view> cursor) {
    auto r = rt::block_on(store->list_scopes(prefix, n, cursor));
    EXPECT_TRUE(r);
    std::vector<std::string> names;
    for (const auto& s : r->scopes) names.push_back(s.str());
    return std::pair{names, r->next_cursor};
  };
  using Page = std::pair<std::vector<std::string>, std::optional<std::string>>;
  EXPECT_EQ(page({}, 10, {}), (Page{{}, std::nullopt}));
  write({put("quorvel:beta:episode:1", "x"), put("quorvel:alpha:chunk:1", "x"), put("quorvel:alpha:chunk:2", "x"),
         put("not-a-record", "x"), put("quorvel:gone:episode:1", "x")});
  write({del("quorvel:gone:episode:1")});
  // A page size of zero returns no names and no cursor.
  EXPECT_EQ(page({}, 0, {}), (Page{{}, std::nullopt}));
  EXPECT_EQ(page({}, 10, {}), (Page{{"alpha", "beta"}, std::nullopt}));
  // When more names remain, next_cursor is the last name returned, and passing it starts the next
  // page after that name.
  EXPECT_EQ(page({}, 1, {}), (Page{{"alpha"}, "alpha"}));
  EXPECT_EQ(page({}, 1, "alpha"), (Page{{"beta"}, std::nullopt}));
  EXPECT_EQ(page("b", 10, {}), (Page{{"beta"}, std::nullopt}));
  // A page that the remaining names exactly fill carries no cursor.
  EXPECT_EQ(page({}, 2, {}), (Page{{"alpha", "beta"}, std::nullopt}));
}

TEST_P(Kv, DedupeKeepsTheFirstLsnPerScope) {
  const Scope beta = scope("beta");
  auto lookup = [&](const Scope& s, std::string_view k) {
    auto r = rt::block_on(store->lookup_by_dedupe_key(s, k));
    EXPECT_TRUE(r);
    return r.value_or(std::nullopt);
  };
  EXPECT_EQ(lookup(alpha, "d"), std::nullopt);
  ASSERT_TRUE(rt::block_on(store->insert_dedupe_key(alpha, "d", Lsn{1746000000000, 7})));
  // Inserting the same key again in the same scope succeeds but keeps the first Lsn.
  ASSERT_TRUE(rt::block_on(store->insert_dedupe_key(alpha, "d", Lsn{1746000000001, 0})));
  // Scopes are independent, and the maximal Lsn is stored intact.
  ASSERT_TRUE(rt::block_on(store->insert_dedupe_key(beta, "d", Lsn{UINT64_MAX, UINT32_MAX})));
  EXPECT_EQ(lookup(alpha, "d"), (Lsn{1746000000000, 7}));
  EXPECT_EQ(lookup(beta, "d"), (Lsn{UINT64_MAX, UINT32_MAX}));
  EXPECT_EQ(lookup(alpha, "other"), std::nullopt);
}

TEST_P(Kv, CorruptRowsAreReported) {
  const Hlc t = stamp(write({put("bad-bt", "v"), put("bad-value", "v"), put("fine", "v")}));
  exec("UPDATE quorvel_kv SET bt = 'not json' WHERE key = CAST('bad-bt' AS BLOB)");
  exec("UPDATE quorvel_kv SET value = 42 WHERE key = CAST('bad-value' AS BLOB)");
  auto bt = rt::block_on(store->read_as_of(alpha, "bad-bt", t));
  ASSERT_FALSE(bt);
  EXPECT_TRUE(bt.error().detail().starts_with("embedded(sqlite): corrupt row: bt is not BiTemporal JSON: "))
      << bt.error().detail();
  auto value = rt::block_on(store->read_as_of(alpha, "bad-value", t));
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().detail(), "embedded(sqlite): corrupt row: column 1 (\"value\"): expected BLOB, found INTEGER");
  EXPECT_EQ(read("fine", t), "v");
  auto scanned = rt::block_on(store->scan_range(alpha, "bad-value", std::nullopt));
  ASSERT_FALSE(scanned);
  // The scan reports the same column mismatch, without the corrupt-row prefix that read_as_of
  // adds.
  EXPECT_EQ(scanned.error().detail(), "embedded(sqlite): column 1 (\"value\"): expected BLOB, found INTEGER");
}

TEST_P(Kv, ConcurrentWritersCommitInStampOrder) {
  const std::string k = "contended";
  constexpr int kWriters = 24;
  std::vector<std::thread> threads;
  std::vector<Lsn> lsns(kWriters);
  for (int i = 0; i < kWriters; ++i)
    threads.emplace_back([&, i] {
      // Every writer puts the shared key plus a key of its own, so each batch conflicts only on
      // the shared key.
      std::vector<WriteOp> ops{put(k, std::to_string(i)), put("own-" + std::to_string(i), "x")};
      auto r = rt::block_on(store->atomic_write(alpha, ops));
      if (r) lsns[i] = *r;
      else ADD_FAILURE() << r.error().message();
    });
  for (auto& t : threads) t.join();
  // Had a batch with an older stamp committed after a newer one, it would
  // have closed the newer version at its older stamp, and the read at the
  // newer stamp would show the older batch's value.
  int newest = 0;
  for (int i = 0; i < kWriters; ++i) {
    EXPECT_EQ(read(k, stamp(lsns[i])), std::to_string(i));
    if (lsns[i] > lsns[newest]) newest = i;
  }
  // The current value must come from the writer holding the greatest Lsn.
  EXPECT_EQ(read_now(k), std::to_string(newest));
}

// A delete flag of false closes rows and keeps history; true removes every row of the node or
// edge.
TEST_P(Kv, GraphDeletesCloseOrPurge) {
  // Fails the statement (malformed JSON) unless the count is as expected.
  auto expect_rows = [&](const std::string& table, const std::string& where, int n) {
    auto r = rt::block_on(embedded::exec_raw(
        *store, "SELECT CASE WHEN (SELECT count(*) FROM " + table + " WHERE " + where + ") = " + std::to_string(n) +
                    " THEN 1 ELSE json('not json') END"));
    EXPECT_TRUE(r) << table << " WHERE " << where << " should hold " << n << " rows";
  };
  json::Value props = json::Value::object();
  write({write_op::GraphNodeUpsert{"g", "n1", "person", props}, write_op::GraphNodeUpsert{"g", "n2", "person", props},
         write_op::GraphEdgeUpsert{"g", "n1", "n2", "knows", props},
         write_op::GraphEdgeUpsert{"g", "n2", "n1", "knows", props}});
  // Afterwards only n2 stays open among the nodes, and only the edge n2->n1 among the edges.
  write({write_op::GraphNodeDelete{"g", "n1", false}, write_op::GraphEdgeDelete{"g", "n1", "n2", "knows", false}});
  expect_rows("quorvel_graph_node", "sys_to IS NULL", 1);
  expect_rows("quorvel_graph_node", "id = CAST('n1' AS BLOB)", 1);  // closed, history kept
  expect_rows("quorvel_graph_edge", "sys_to IS NULL", 1);
  // The purge of n2 names graph "other", where n2 was never written, so it removes nothing.
  write({write_op::GraphNodeDelete{"g", "n1", true}, write_op::GraphEdgeDelete{"g", "n1", "n2", "knows", true},
         write_op::GraphNodeDelete{"other", "n2", true}});
  expect_rows("quorvel_graph_node", "id = CAST('n1' AS BLOB)", 0);
  expect_rows("quorvel_graph_node", "1", 1);
  expect_rows("quorvel_graph_edge", "src = CAST('n1' AS BLOB)", 0);
  // The edge n2->n1 survives, although n1 was purged, because only rows with src n1 were removed.
  expect_rows("quorvel_graph_edge", "1", 1);
}

// Every operation that needs the writer waits for it within the store's
// bound, as reads wait for a connection, and fails with the same text.
TEST_P(Kv, WaitsForTheWriterAreBounded) {
  write({put("seen", "v"), vec("chunks", "a", {1.0f, 0.0f})});
  const std::vector<float> q{1.0f, 0.0f};
  struct Case {
    const char* name;
    std::function<StorageResult<void>()> run;
  };
  auto as_void = [](auto r) -> StorageResult<void> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  const Case cases[] = {
      {"write", [&] { return as_void(try_write({put("k", "v")}, alpha)); }},
      {"snapshot", [&] { return as_void(try_write({}, alpha)); }},
      {"search", [&] { return as_void(rt::block_on(store->vector_search(alpha, "chunks", q, 5, nullptr, {}, false))); }},
      {"search of a new index",
       [&] { return as_void(rt::block_on(store->vector_search(alpha, "other", q, 5, nullptr, {}, false))); }},
  };
  // Lowers the wait bound to 50 ms, so each case fails quickly while the lock is held.
  embedded::set_wait_bound(*store, std::chrono::milliseconds(50));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = std::make_optional(rt::block_on(embedded::hold_writer_lock(*store)));
    // Run aside, so that a wait without bound fails here instead of hanging.
    auto waited = std::async(std::launch::async, c.run);
    const bool ended = waited.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "still waiting for the writer";
    // If the case hangs, releasing the lock lets get() return instead of blocking the test.
    if (!ended) held.reset();
    auto r = waited.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail(), "embedded(sqlite): pool timed out while waiting for an open connection");
    EXPECT_EQ(read_now("seen"), "v") << "reads need no writer";
    held.reset();
    // Once the lock is released, the same operation must succeed.
    auto after = c.run();
    EXPECT_TRUE(after) << after.error().message();
  }
}
