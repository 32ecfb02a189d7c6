/*
 * Tests the exact JSON form of each audit event kind, and publish_audit_event against
 * QueueStorage, which records each publish or returns a preset error. A diag::ScopedCapture
 * collects log events, so the tests can show that a publish that works logs nothing and a refused
 * one logs exactly one warning.
 */
#include <gtest/gtest.h>

#include "fake_storage.hpp"
#include "quorvel/core/audit.hpp"
#include "quorvel/diag.hpp"

using namespace quorvel;

namespace {

const Ulid kId = *Ulid::parse("01ARZ3NDEKTSV4RRFFQ69G5FAV");

// The bytes are 0 to 15, so the serialized fact_id array shows byte order.
FactIdData ramp() {
  FactIdData id{};
  for (int i = 0; i < 16; ++i) id[i] = static_cast<std::uint8_t>(i);
  return id;
}

// refuse, when set, fails every publish. Otherwise published records scope, queue, partition and
// payload for each call.
class QueueStorage : public fake::FakeStorage {
 public:
  std::optional<StorageError> refuse;
  std::vector<std::tuple<std::string, std::string, std::uint16_t, std::string>> published;

  rt::Task<StorageResult<std::uint64_t>> publish(const Scope& scope, std::string_view queue, std::uint16_t partition,
                                                 SharedBytes payload) override {
    if (refuse) co_return std::unexpected(*refuse);
    published.emplace_back(scope.str(), std::string(queue), partition, payload.str());
    // The first id is 42, so a test can tell the returned id came from storage and is not a
    // default.
    co_return 41 + published.size();
  }
};

}  // namespace

TEST(AuditEvent, Serialization) {
  ForgetReceiptData receipt{ForgetTargetData{ForgetTargetData::Id{kId}},
                            {IndexKindData::Kv, IndexKindData::Vector},
                            3,
                            0,
                            Lsn{10, 2},
                            true};
  struct Case {
    AuditEvent event;
    std::string json;
  };
  // Covers every Forget target form. A NaN score is written as null, loser_id is written as null
  // when absent, and turn_id is left out entirely when absent.
  const Case cases[] = {
      {{audit::Forget{receipt}},
       R"({"kind":"Forget","target":{"Id":"01ARZ3NDEKTSV4RRFFQ69G5FAV"},"indices_affected":["Kv","Vector"],)"
       R"("rows_written":3,"rows_deleted":0,"audit_lsn":{"wall_ms":10,"counter":2},"preview":true})"},
      {{audit::Forget{ForgetReceiptData{
           ForgetTargetData{ScopeSpecData{ScopeSpecData::ByMetadata{"thread", "t1"}}}, {}, 0, 5, Lsn{}, false}}},
       R"({"kind":"Forget","target":{"Scope":{"ByMetadata":["thread","t1"]}},"indices_affected":[],)"
       R"("rows_written":0,"rows_deleted":5,"audit_lsn":{"wall_ms":0,"counter":0},"preview":false})"},
      {{audit::Forget{ForgetReceiptData{ForgetTargetData{ScopeSpecData{ScopeSpecData::BySource{"chat:"}}}, {IndexKindData::Graph}, 0, 0, Lsn{}, false}}},
       R"({"kind":"Forget","target":{"Scope":{"BySource":"chat:"}},"indices_affected":["Graph"],)"
       R"("rows_written":0,"rows_deleted":0,"audit_lsn":{"wall_ms":0,"counter":0},"preview":false})"},
      {{audit::Forget{ForgetReceiptData{ForgetTargetData{ForgetTargetData::Before{Hlc{9, 1, 0}}}, {}, 0, 0, Lsn{}, false}}},
       R"({"kind":"Forget","target":{"Before":{"wall_ms":9,"counter":1,"node_id":0}},"indices_affected":[],)"
       R"("rows_written":0,"rows_deleted":0,"audit_lsn":{"wall_ms":0,"counter":0},"preview":false})"},
      {{audit::ConsolidatorPromotion{kId, ramp(), 0.75}},
       R"({"kind":"ConsolidatorPromotion","episode_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV",)"
       R"("fact_id":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15],"activation_score":0.75})"},
      {{audit::ConsolidatorPromotion{kId, {}, std::numeric_limits<double>::quiet_NaN()}},
       R"({"kind":"ConsolidatorPromotion","episode_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV",)"
       R"("fact_id":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"activation_score":null})"},
      {{audit::ConsolidatorArchive{ramp(), -1.5, "cold"}},
       R"({"kind":"ConsolidatorArchive","fact_id":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15],)"
       R"("final_activation":-1.5,"moved_to":"cold"})"},
      {{audit::VerifierArbitration{"W", std::nullopt, "newer", "noop", "2026-01-01T00:00:00Z"}},
       R"({"kind":"VerifierArbitration","winner_id":"W","loser_id":null,"reason":"newer","backend":"noop",)"
       R"("decided_at_iso":"2026-01-01T00:00:00Z"})"},
      {{audit::ReflectInvalidation{"U", "s", "t", std::nullopt}},
       R"({"kind":"ReflectInvalidation","ulid":"U","scope":"s","invalidated_at_iso":"t"})"},
      {{audit::ReflectInvalidation{"U", "s", "t", "turn-1"}},
       R"({"kind":"ReflectInvalidation","ulid":"U","scope":"s","invalidated_at_iso":"t","turn_id":"turn-1"})"},
  };
  // The match is exact on the whole string, so the order of keys is part of the contract.
  for (const auto& c : cases) EXPECT_EQ(c.event.serialize(), c.json);
}

TEST(AuditPublish, AcceptedPublishReturnsTheIdOnTheDevScope) {
  auto storage = std::make_shared<QueueStorage>();
  diag::ScopedCapture capture;
  // The event carries no scope, yet the publish lands on the dev scope, on the audit queue,
  // partition 0.
  auto id = rt::block_on(publish_audit_event(storage, AuditEvent{audit::ConsolidatorArchive{ramp(), 1.0, "x"}}));
  EXPECT_EQ(id, 42u);
  ASSERT_EQ(storage->published.size(), 1u);
  auto& [scope, queue, partition, payload] = storage->published[0];
  EXPECT_EQ(scope, "_dev_");
  EXPECT_EQ(queue, "__quorvel_audit__");
  EXPECT_EQ(partition, 0);
  EXPECT_TRUE(payload.starts_with(R"({"kind":"ConsolidatorArchive")"));
  EXPECT_TRUE(capture->events().empty());
}

// A refused publish still returns, with id 0, so the caller's change stands. The error text is
// kept in the warning's err field.
TEST(AuditPublish, RefusedPublishWarnsOnceAndSucceeds) {
  auto storage = std::make_shared<QueueStorage>();
  storage->refuse =
      StorageError::not_supported("embedded backend: publish not yet implemented (in-table SKIP-LOCKED queue pending)");
  diag::ScopedCapture capture;
  auto id = rt::block_on(publish_audit_event(storage, AuditEvent{audit::ReflectInvalidation{"u", "s", "t", {}}}));
  EXPECT_EQ(id, 0u);
  auto events = capture->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, diag::Level::Warn);
  EXPECT_EQ(events[0].message, "audit publish failed; caller mutation still succeeded");
  EXPECT_EQ(events[0].field_text("err"),
            "audit publish backend failed: not supported: embedded backend: publish not yet implemented (in-table "
            "SKIP-LOCKED queue pending)");
}
