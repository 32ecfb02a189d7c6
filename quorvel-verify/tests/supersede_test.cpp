/*
 * Exercises apply_supersede against RowStore, a recording fake, and against an in-memory embedded
 * store. It also checks that publish_arbitration_audit emits one event. RowStore hands out rows by
 * full key, optionally fails every read, and keeps each key read, each write batch and each audit
 * payload so that exact keys, order and bytes can be asserted. A clock built with a fixed wall
 * time makes every tick predictable, so expected stamps are written out in full.
 */
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "../../quorvel-core/tests/fake_storage.hpp"
#include "quorvel/core/keyspace.hpp"
#include "quorvel/storage_embedded/storage.hpp"
#include "quorvel/verify/supersede.hpp"

namespace quorvel {
namespace {

const Ulid kWinner = *Ulid::parse("01ARZ3NDEKTSV4RRFFQ69G5FAV");
const Ulid kLoser = *Ulid::parse("01BX5ZZKBKACTAV9WEVGEMMVRZ");
const Scope kDev = Scope::dev();

// A fixed wall time means the clock's tick depends only on its counter, so the expected stamps
// below are exact.
std::uint64_t fixed_ms() { return 1'700'000'000'000; }

// Rows to hand out, and what was written.
class RowStore final : public fake::FakeStorage {
 public:
  // Keyed by the full storage key. The Hlc passed to read_as_of is ignored, so every read sees the
  // map as it is now.
  std::map<std::string, Row> rows;
  // When set, every read fails before the map is consulted.
  std::optional<StorageError> read_error;
  std::vector<std::string> reads;
  // Each atomic_write stores a copy of its batch and always answers Lsn{5, 6}, whatever it was
  // given.
  std::vector<std::vector<WriteOp>> writes;
  std::vector<std::string> audits;

  rt::Task<StorageResult<std::optional<Row>>> read_as_of(const Scope&, std::string_view key, Hlc) override {
    reads.emplace_back(key);
    if (read_error) co_return std::unexpected(*read_error);
    auto it = rows.find(std::string(key));
    if (it == rows.end()) co_return std::optional<Row>{};
    co_return std::optional<Row>(it->second);
  }
  rt::Task<StorageResult<Lsn>> atomic_write(const Scope&, std::span<const WriteOp> ops) override {
    writes.emplace_back(ops.begin(), ops.end());
    co_return Lsn{5, 6};
  }
  rt::Task<StorageResult<std::uint64_t>> publish(const Scope&, std::string_view, std::uint16_t,
                                                 SharedBytes payload) override {
    // Appends under the mutex and answers the running count of payloads.
    std::lock_guard lock(mu_);
    audits.push_back(payload.str());
    co_return audits.size();
  }

 private:
  std::mutex mu_;
};

VerifyDecision decision(std::optional<Ulid> winner = kWinner, std::optional<Ulid> loser = kLoser) {
  // The decision carries a fixed reason and timestamp, so both can be compared verbatim in written
  // rows and in the audit event.
  return {winner, loser, "newer source", "2024-05-01T10:00:00.5+00:00", VerifierBackend::CloudOpenAI};
}

std::string stamp(const Hlc& h) {
  // The JSON an Hlc is written as, keys sorted, with node 0; every clock in these cases has node
  // 0.
  return R"({"counter":)" + std::to_string(h.counter) + R"(,"node_id":0,"wall_ms":)" + std::to_string(h.wall_ms) + "}";
}

std::string written(const WriteOp& op, std::string* key = nullptr) {
  // std::get throws if the operation is not a KvPut, which would fail the case.
  const auto& put = std::get<write_op::KvPut>(op);
  if (key) *key = put.key;
  return put.value;
}

TEST(Supersede, SyntheticRowsWhenNeitherSideIsStored) {
  for (std::string kind : {"entity", "relation", "fact"}) {
    RowStore store;
    // The counter starts at 41 and the wall time never moves, so the single tick gives
    // Hlc{fixed_ms(), 42, 0}.
    auto clock = HlcClock::make_with(fixed_ms, 41);
    auto lsn = rt::block_on(apply_supersede(store, decision(), *clock, kind, kDev));
    ASSERT_TRUE(lsn.has_value()) << lsn.error().message();
    EXPECT_EQ(*lsn, (Lsn{5, 6}));
    const Hlc now{fixed_ms(), 42, 0};
    ASSERT_EQ(store.writes.size(), 1u);
    ASSERT_EQ(store.writes[0].size(), 2u);
    std::string loser_key, winner_key;
    const std::string loser = written(store.writes[0][0], &loser_key);
    const std::string winner = written(store.writes[0][1], &winner_key);
    const std::string prefix = "quorvel:_dev_:" + kind + ":";
    EXPECT_EQ(loser_key, prefix + kLoser.to_string());
    EXPECT_EQ(winner_key, prefix + kWinner.to_string());
    // The winner is read before the loser, each under the key the kind selects.
    EXPECT_EQ(store.reads, (std::vector<std::string>{winner_key, loser_key}));
    // The synthetic loser: sys is [now, now] and valid is [now, null], followed by its decision
    // members in sorted order.
    EXPECT_EQ(loser, R"({"bt":{"sys":[)" + stamp(now) + "," + stamp(now) + R"(],"valid":[)" + stamp(now) +
                         R"(,null]},"decided_at_iso":"2024-05-01T10:00:00.5+00:00","superseded_by":")" +
                         kWinner.to_string() + R"(","ulid":")" + kLoser.to_string() +
                         R"(","verifier_decision":"loser_superseded_no_prior_row"})");
    EXPECT_EQ(winner, R"({"bt":{"sys":[)" + stamp(now) + R"(,null],"valid":[)" + stamp(now) +
                          R"(,null]},"decided_at_iso":"2024-05-01T10:00:00.5+00:00","reason":"newer source","ulid":")" +
                          kWinner.to_string() + R"(","verifier_decision":"winner"})");
  }
}

TEST(Supersede, StoredRowsAreRestampedAndKeepTheirMembers) {
  RowStore store;
  // Four stamps, so each output position can be traced back to the stored interval it came from.
  const Hlc a{100, 1, 0}, b{200, 0, 0}, c{150, 3, 0}, d{300, 0, 0};
  const std::string loser_key = keyspace::fact_key(kDev, kLoser), winner_key = keyspace::fact_key(kDev, kWinner);
  // Keys are out of order, including nested ones, and there is an old non-object "bt"; the output
  // must sort all keys and replace "bt".
  store.rows[loser_key] = Row{loser_key, R"({"zeta":1,"alpha":{"y":2,"x":1},"bt":"old"})",
                              BiTemporal{Interval{a, b}, Interval{c, std::nullopt}}};
  // A stored JSON null shows the null-to-object path of restamp.
  store.rows[winner_key] = Row{winner_key, "null", BiTemporal{Interval{a, b}, Interval{c, d}}};
  // The counter starts at 0 here, so the tick is Hlc{fixed_ms(), 1, 0}.
  auto clock = HlcClock::make_with(fixed_ms, 0);
  auto lsn = rt::block_on(apply_supersede(store, decision(), *clock, "fact", kDev));
  ASSERT_TRUE(lsn.has_value()) << lsn.error().message();
  const Hlc now{fixed_ms(), 1, 0};
  // The loser keeps its valid time; its system time closes now.
  EXPECT_EQ(written(store.writes[0][0]), R"({"alpha":{"x":1,"y":2},"bt":{"sys":[)" + stamp(c) + "," + stamp(now) +
                                             R"(],"valid":[)" + stamp(a) + "," + stamp(b) + R"(]},"zeta":1})");
  // The winner's closed intervals restart now, open; null becomes an object.
  EXPECT_EQ(written(store.writes[0][1]),
            R"({"bt":{"sys":[)" + stamp(now) + R"(,null],"valid":[)" + stamp(now) + ",null]}}");

  // One record on both sides still gives two operations, loser first.
  RowStore same;
  // The same ULID on both sides with nothing stored: both synthetic rows are built and both puts
  // go out under one key.
  auto one = rt::block_on(apply_supersede(same, decision(kLoser, kLoser), *clock, "entity", kDev));
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(same.writes.at(0).size(), 2u);
  EXPECT_NE(written(same.writes[0][0]).find("loser_superseded_no_prior_row"), std::string::npos);
  EXPECT_NE(written(same.writes[0][1]).find(R"("verifier_decision":"winner")"), std::string::npos);
}

TEST(Supersede, FailuresWriteNothing) {
  const std::string loser_key = keyspace::entity_key(kDev, kLoser), winner_key = keyspace::entity_key(kDev, kWinner);
  struct Case {
    const char* name;
    std::optional<std::string> loser_value;
    std::optional<std::string> winner_value;
    std::string kind;
    bool read_fails;
    std::string message;  // prefix of the error text
  };
  // Each row lists the stored values, the kind, whether reads fail, and the expected error prefix;
  // a read failure keeps its own "storage: io" text.
  const Case cases[] = {
      {"loser not JSON", "{oops", std::nullopt, "entity", false, "storage: backend: loser payload parse: "},
      {"winner not JSON", std::nullopt, "1 2", "entity", false, "storage: backend: winner payload parse: "},
      {"loser an array", "[1]", std::nullopt, "entity", false,
       "storage: backend: loser payload parse: stored value is array, not a JSON object"},
      {"winner a string", std::nullopt, "\"s\"", "entity", false,
       "storage: backend: winner payload parse: stored value is string, not a JSON object"},
      {"unknown kind", std::nullopt, std::nullopt, "Entity", false, "storage: backend: unknown envelope kind: Entity"},
      {"read fails", std::nullopt, std::nullopt, "entity", true, "storage: io: disk"},
  };
  for (const auto& c : cases) {
    RowStore store;
    if (c.loser_value) store.rows[loser_key] = Row{loser_key, *c.loser_value, BiTemporal::at(Hlc{1, 0, 0})};
    if (c.winner_value) store.rows[winner_key] = Row{winner_key, *c.winner_value, BiTemporal::at(Hlc{1, 0, 0})};
    if (c.read_fails) store.read_error = StorageError::io("disk");
    // A wall-clock-based clock is enough here, since no expected text depends on the stamp.
    auto clock = HlcClock::make();
    auto lsn = rt::block_on(apply_supersede(store, decision(), *clock, c.kind, kDev));
    ASSERT_FALSE(lsn.has_value()) << c.name;
    EXPECT_TRUE(lsn.error().message().starts_with(c.message)) << c.name << ": " << lsn.error().message();
    EXPECT_TRUE(store.writes.empty()) << c.name;
    // An unknown kind must fail before storage is touched at all.
    if (c.kind == "Entity") EXPECT_TRUE(store.reads.empty()) << "the kind is checked before any read";
  }
}

TEST(Supersede, OnTheEmbeddedStoreTheRowsChangeAtOneWrite) {
  auto opened = rt::block_on(EmbeddedStorage::connect("memory://"));
  ASSERT_TRUE(opened.has_value());
  std::shared_ptr<EmbeddedStorage> store = *opened;
  const Scope scope = *Scope::make("tenant");
  const std::string loser_key = keyspace::relation_key(scope, kLoser);
  // The seed goes through the store's own atomic_write, so its stamps come from the store's clock.
  std::vector<WriteOp> seed{write_op::KvPut{loser_key, R"({"predicate":"works_at"})"}};
  ASSERT_TRUE(rt::block_on(store->atomic_write(scope, seed)).has_value());
  auto before = rt::block_on(store->read_as_of(scope, loser_key, Hlc::latest()));
  ASSERT_TRUE(before.has_value() && before->has_value());

  // The engine clock starts behind the store's stamps: the stored row is
  // still found and rewritten, not replaced by a synthetic one.
  auto clock = HlcClock::make_with([]() -> std::uint64_t { return 1; });
  auto lsn = rt::block_on(apply_supersede(*store, decision(), *clock, "relation", scope));
  ASSERT_TRUE(lsn.has_value()) << lsn.error().message();
  auto loser = rt::block_on(store->read_as_of(scope, loser_key, Hlc::latest()));
  ASSERT_TRUE(loser.has_value() && loser->has_value());
  const std::string value((*loser)->value.view());
  // The stored sys start is kept and closed at the engine's tick, even though that tick is earlier
  // than the start.
  EXPECT_TRUE(value.starts_with(R"({"bt":{"sys":[)" + stamp((*before)->bt.sys.start) + "," + stamp(Hlc{1, 1, 0})))
      << value;
  // The seed's own member survives and comes after "bt" because keys are written sorted.
  EXPECT_TRUE(value.ends_with(R"("predicate":"works_at"})")) << value;
  auto winner = rt::block_on(store->read_as_of(scope, keyspace::relation_key(scope, kWinner), Hlc::latest()));
  ASSERT_TRUE(winner.has_value() && winner->has_value());
  // No winner row was seeded, so the synthetic winner is what the write stored.
  EXPECT_NE((*winner)->value.view().find(R"("verifier_decision":"winner")"), std::string::npos);
}

TEST(ArbitrationAudit, OneEventWithTheDecision) {
  auto store = std::make_shared<RowStore>();
  auto done = rt::block_on(publish_arbitration_audit(store, decision()));
  ASSERT_TRUE(done.has_value());
  ASSERT_EQ(store->audits.size(), 1u);
  // Unlike the rewritten rows, the event's keys are not sorted; "kind" leads and the backend is
  // written by its audit name.
  EXPECT_EQ(store->audits[0], R"({"kind":"VerifierArbitration","winner_id":")" + kWinner.to_string() +
                                  R"(","loser_id":")" + kLoser.to_string() +
                                  R"(","reason":"newer source","backend":"CloudOpenAI",)"
                                  R"("decided_at_iso":"2024-05-01T10:00:00.5+00:00"})");
}

}  // namespace
}  // namespace quorvel
