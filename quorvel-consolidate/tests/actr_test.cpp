/*
 * Tests the ACT-R backend against hand-computed activations at a pinned reference time. It checks
 * that episodes come out in id order, with fact ids matching an independent BLAKE3 oracle. It
 * exercises the clock and scope path through consolidate_scoped. It also checks that the audit
 * publisher sends promotions and then archives with their exact JSON payloads, even when the first
 * publish fails.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

#include "../../quorvel-core/tests/fake_storage.hpp"
#include "quorvel/blake3.hpp"
#include "quorvel/consolidate/audits.hpp"
#include "quorvel/consolidate/consolidator.hpp"
#include "quorvel/diag.hpp"

namespace quorvel {
namespace {

constexpr std::uint64_t kNow = 1'700'000'000;  // the pinned reference time, seconds
// Has the plain function-pointer shape that ActRConsolidator::NowSecs requires, and always returns
// kNow.
std::uint64_t pinned_now() { return kNow; }

// The ordering checks below rely on kA sorting before kC and kD before kB by id.
const Ulid kA = Ulid::from_parts(1, 0, 1), kB = Ulid::from_parts(2, 0, 2), kC = Ulid::from_parts(3, 0, 3);

// An event whose commit lies `age` seconds before the reference time
// (negative: in the future); the milliseconds inside that second do not
// matter.
ConsolidateEvent aged(const Ulid& episode, std::int64_t age, std::uint64_t ms = 999) {
  // With ms = 999 the wall time is (kNow - age) s plus 0.999 s, which truncates back to second
  // kNow - age, so the computed age is exactly age. A negative age puts the commit after kNow.
  return {"ingest_committed", episode, (kNow - age) * 1000 + ms, 0, "src"};
}

// Computes the expected id through the one-shot hash of the prefix concatenated with the id's byte
// string, not through the incremental hasher under test.
FactId oracle_fact_id(const Ulid& id) {
  blake3::Digest d = blake3::hash("quorvel-consolidate::episode-fact::" + id.byte_string());
  FactId f;
  std::copy_n(d.begin(), 16, f.bytes.begin());
  return f;
}

TEST(ActR, SingleEpisodeDecisionsByAge) {
  struct Case {
    std::vector<std::int64_t> ages;
    double activation;
    char decision;  // 'p'romote, 'a'rchive, '-' nothing
  };
  // With decay 0.5: age 2 gives -0.3466, which is not below -0.5, so nothing happens; age 3 gives
  // -0.5493 and is archived; ages 1,0,1 give ln 3 ≈ 1.0986 > 1 and are promoted; two references
  // give ln 2 ≈ 0.693 and nothing happens.
  const Case cases[] = {
      {{0}, 0.0, '-'},
      {{1}, 0.0, '-'},
      {{-3600}, 0.0, '-'},  // the future counts as one second
      {{2}, -0.5 * std::log(2.0), '-'},
      {{3}, -0.5 * std::log(3.0), 'a'},
      {{1, 0, 1}, std::log(3.0), 'p'},
      {{1, 0}, std::log(2.0), '-'},
      {{-5, -5, -5}, std::log(3.0), 'p'},
      // n references of age a promote once n > e * sqrt(a): 27.18 at 100 s.
      {std::vector<std::int64_t>(28, 100), std::log(2.8), 'p'},
      {std::vector<std::int64_t>(27, 100), std::log(2.7), '-'},
  };
  ActRConsolidator actr;
  for (const auto& c : cases) {
    std::vector<ConsolidateEvent> events;
    for (std::int64_t age : c.ages) events.push_back(aged(kA, age));
    // Calls pass directly with kNow, so no clock is involved.
    const ConsolidationReport report = actr.pass(events, kNow);
    EXPECT_EQ(report.communities_rebuilt, 0u);
    // Labels failures by reference count and first age, since the cases carry no names.
    const std::string shown = "ages x" + std::to_string(c.ages.size()) + " first " + std::to_string(c.ages[0]);
    switch (c.decision) {
      case 'p':
        ASSERT_EQ(report.promotions.size(), 1u) << shown;
        EXPECT_TRUE(report.archives.empty()) << shown;
        EXPECT_NEAR(report.promotions[0].activation_score, c.activation, 1e-12) << shown;
        EXPECT_EQ(report.promotions[0].episode_id, kA);
        break;
      case 'a':
        ASSERT_EQ(report.archives.size(), 1u) << shown;
        EXPECT_TRUE(report.promotions.empty()) << shown;
        EXPECT_NEAR(report.archives[0].final_activation, c.activation, 1e-12) << shown;
        EXPECT_EQ(report.archives[0].moved_to, "cold_storage");
        break;
      default:
        // A case with no decision must produce a report equal to the empty one.
        EXPECT_EQ(report, ConsolidationReport{}) << shown;
    }
  }
  // The documented values, to four places.
  EXPECT_NEAR(actr.scorer().activation(std::vector<std::uint64_t>{2}), -0.3466, 5e-5);
  EXPECT_NEAR(actr.scorer().activation(std::vector<std::uint64_t>{3}), -0.5493, 5e-5);
  EXPECT_NEAR(actr.scorer().activation(std::vector<std::uint64_t>{0, 1, 1}), 1.0986, 5e-5);
}

TEST(ActR, EpisodesComeOutInIdOrderWithStableFactIds) {
  ActRConsolidator actr;
  // Interleaved arrival: C and A promote, B and a second old one archive.
  const Ulid kD = Ulid::from_parts(0, 0, 9);
  // Per episode: A has ages 0,0,1 → ln 3, promoted; C has 0,1,0 → ln 3, promoted; B has one
  // reference at 50 s → -0.5 ln 50 ≈ -1.956, archived; D has one at 7 s → ≈ -0.973, archived.
  std::vector<ConsolidateEvent> events = {aged(kC, 0), aged(kB, 50), aged(kA, 0), aged(kC, 1), aged(kA, 0),
                                          aged(kC, 0), aged(kA, 1),  aged(kD, 7)};
  const ConsolidationReport first = actr.pass(events, kNow);
  ASSERT_EQ(first.promotions.size(), 2u);
  EXPECT_EQ(first.promotions[0].episode_id, kA);
  EXPECT_EQ(first.promotions[1].episode_id, kC);
  ASSERT_EQ(first.archives.size(), 2u);
  EXPECT_EQ(first.archives[0].fact_id, oracle_fact_id(kD));  // kD < kB by id
  EXPECT_EQ(first.archives[1].fact_id, oracle_fact_id(kB));
  EXPECT_EQ(first.promotions[0].fact_id, oracle_fact_id(kA));
  EXPECT_EQ(synthesize_fact_id_from_episode(kC), oracle_fact_id(kC));

  // Another pass, another arrival order, the same facts; the same episode
  // archived later keeps its fact id.
  std::ranges::reverse(events);
  // Reversal changes arrival order both within and across episodes. Every term here is exactly 1
  // or a single value, so the report still compares exactly equal.
  EXPECT_EQ(actr.pass(events, kNow), first);
  // Half a second later in kilo-seconds: a lone reference to A aged 1000 s scores -0.5 ln 1000 ≈
  // -3.45, so A is archived under the same fact id it was promoted with.
  const ConsolidationReport later = actr.pass(std::vector<ConsolidateEvent>{aged(kA, 0)}, kNow + 1000);
  ASSERT_EQ(later.archives.size(), 1u);
  EXPECT_EQ(later.archives[0].fact_id, first.promotions[0].fact_id);
}

TEST(ActR, ConsolidateUsesTheReferenceClockAndScopes) {
  ActRConsolidator actr(ActRScorer{}, pinned_now);
  EXPECT_TRUE(actr.applies());
  EXPECT_EQ(actr.debug_name(), "ActRConsolidator");
  // Storage is nullptr because the ACT-R backend ignores it, and with no events the clock is never
  // read.
  auto empty = rt::block_on(actr.consolidate_scoped(nullptr, {}, std::nullopt));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, ConsolidationReport{});

  // Unscoped, A's three fresh references (ln 3) promote and B at 9 s (-0.5 ln 9 ≈ -1.10) archives.
  // Scoped to "meeting:notes/", only B's source matches, so only the archive remains.
  std::vector<ConsolidateEvent> events = {aged(kA, 0), aged(kA, 0), aged(kA, 0), aged(kB, 9)};
  events[3].source = "meeting:notes/x";
  auto all = rt::block_on(actr.consolidate_scoped(nullptr, events, std::nullopt));
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->promotions.size(), 1u);
  EXPECT_EQ(all->archives.size(), 1u);
  auto notes = rt::block_on(actr.consolidate_scoped(nullptr, events, "meeting:notes/"));
  ASSERT_TRUE(notes.has_value());
  EXPECT_TRUE(notes->promotions.empty());
  EXPECT_EQ(notes->archives.size(), 1u);

  // The system clock: an event from the epoch is ancient.
  ActRConsolidator live;
  // An event at wall time 0 has an age of the current epoch seconds, giving -0.5 ln(now). That is
  // below -10 once now exceeds e^20 ≈ 4.85e8 seconds.
  auto old = rt::block_on(live.consolidate(nullptr, std::vector<ConsolidateEvent>{{"k", kA, 0, 0, ""}}));
  ASSERT_TRUE(old.has_value());
  ASSERT_EQ(old->archives.size(), 1u);
  EXPECT_LT(old->archives[0].final_activation, -10.0);
}

// Fake storage that records every successful publish and can fail the first fail_first attempts.
// The mutex guards both the counter and the log.
class AuditRecorder final : public fake::FakeStorage {
 public:
  struct Msg {
    std::string scope, queue;
    std::uint16_t partition;
    std::string payload;
  };
  std::vector<Msg> published;
  int fail_first = 0;

  rt::Task<StorageResult<std::uint64_t>> publish(const Scope& scope, std::string_view queue, std::uint16_t partition,
                                                 SharedBytes payload) override {
    std::lock_guard lock(mu_);
    if (fail_first > 0) {
      --fail_first;
      // A failed attempt is not recorded, so published holds only the messages that went out.
      co_return std::unexpected(StorageError::backend("queue down"));
    }
    published.push_back({scope.str(), std::string(queue), partition, payload.str()});
    co_return published.size();
  }

 private:
  std::mutex mu_;
};

TEST(ConsolidationAudits, PromotionsThenArchivesWithTheirJson) {
  auto storage = std::make_shared<AuditRecorder>();
  const Ulid id = *Ulid::parse("01ARZ3NDEKTSV4RRFFQ69G5FAV");
  FactId f1, f2, f3;
  f1.bytes.fill(1);
  f2.bytes.fill(2);
  for (int i = 0; i < 16; ++i) f3.bytes[i] = static_cast<std::uint8_t>(240 + i);
  ConsolidationReport report{{{id, f1, std::log(3.0)}, {id, f2, 2.5}}, {{f3, -0.5493061443340549, "cold_storage"}}, 0};

  diag::ScopedCapture capture;
  storage->fail_first = 1;  // the first publish fails; the rest still go out
  rt::block_on(publish_per_event_audits(storage, report));
  // The failed publish was f1's promotion, so the first recorded payload carries f2's bytes and
  // score 2.5. Fact ids serialize as arrays of byte values.
  const std::string twos = "[2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2]";
  ASSERT_EQ(storage->published.size(), 2u);
  EXPECT_EQ(storage->published[0].payload, R"({"kind":"ConsolidatorPromotion","episode_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV",)"
                                           R"("fact_id":)" + twos + R"(,"activation_score":2.5})");
  EXPECT_EQ(storage->published[1].payload,
            R"({"kind":"ConsolidatorArchive","fact_id":[240,241,242,243,244,245,246,247,248,249,250,251,252,253,254,)"
            R"(255],"final_activation":-0.5493061443340549,"moved_to":"cold_storage"})");
  for (const auto& m : storage->published) {
    EXPECT_EQ(m.scope, "_dev_");
    EXPECT_EQ(m.queue, "__quorvel_audit__");
    EXPECT_EQ(m.partition, 0);
  }
  // communities_rebuilt is 0 in this report, so no rebuilt line is logged.
  EXPECT_EQ(capture->count("consolidate_worker_communities_rebuilt"), 0u);

  storage->published.clear();
  // A report with only a rebuilt count publishes nothing and logs one info line whose field reads
  // "3".
  rt::block_on(publish_per_event_audits(storage, ConsolidationReport{{}, {}, 3}));
  EXPECT_TRUE(storage->published.empty());
  auto rebuilt = capture->with_message("consolidate_worker_communities_rebuilt");
  ASSERT_EQ(rebuilt.size(), 1u);
  EXPECT_EQ(rebuilt[0].target, "quorvel_consolidate::worker");
  EXPECT_EQ(rebuilt[0].field_text("communities_rebuilt"), "3");
}

}  // namespace
}  // namespace quorvel
