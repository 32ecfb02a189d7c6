/*
 * Tests validator::validate, which takes a batch of raw extractions and moves each entity,
 * relation and fact either into its accepted list or into needs_review with a typed reason. The
 * cases cover a sentinel entity that carries a transient failure, reversed valid-time intervals,
 * and shape checks whose GbnfFailure messages quote text with debug_text and confidences with
 * display_f32. They also cover structural contradictions among relations that share a subject and
 * predicate. A seeded random test compares the group verdict with a plain pairwise rule, and two
 * table tests pin the exact output of both formatting helpers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "quorvel/extract/validator.hpp"

namespace quorvel {
namespace {

using validator::validate;

// All sixteen bytes equal b. A, B and C below are the subjects and objects used throughout.
EntityId id_of(std::uint8_t b) {
  EntityId id;
  id.bytes.fill(b);
  return id;
}

const EntityId A = id_of(0xA), B = id_of(0xB), C = id_of(0xC);

// The defaults pass every check. Every entity gets the same id, and the batch test shows that such
// duplicates are still accepted.
Entity entity(std::string name, std::string type = "person", float conf = 0.9f, std::string from = "2020",
              std::optional<std::string> to = std::nullopt) {
  return Entity{id_of(1), std::move(name), {}, std::move(type), conf, std::move(from), std::move(to)};
}

Relation relation(EntityId subject, std::string predicate, EntityId object, std::string from,
                  std::optional<std::string> to = std::nullopt, float conf = 0.9f) {
  return Relation{subject, std::move(predicate), object, conf, std::move(from), std::move(to)};
}

// Every fact has the same Ulid, subject A and object B, so only predicate, text, confidence and
// times vary.
Fact fact(std::string predicate, std::string text, float conf = 0.9f, std::string from = "2020",
          std::optional<std::string> to = std::nullopt) {
  return Fact{Ulid::from_parts(7, 0, 7), A, std::move(predicate), B, std::move(text), conf, std::move(from),
              std::move(to)};
}

// A batch of one extraction with a default chunk id.
RawExtractionBatch one(std::vector<Entity> es, std::vector<Relation> rs = {}, std::vector<Fact> fs = {}) {
  return {RawExtraction{{}, std::move(es), std::move(rs), std::move(fs)}};
}

// Expects exactly one review item and returns its reason. at() throws on an empty list instead of
// reading past it.
const NeedsReviewReason& only_reason(const ValidatedExtraction& v) {
  EXPECT_EQ(v.needs_review.size(), 1u);
  return v.needs_review.at(0).reason;
}

// Renders a GbnfFailure as "schema_path: error" so whole messages can be compared. Any other
// reason gives a marker that matches no expected message.
std::string gbnf_error(const ValidatedExtraction& v) {
  const auto* g = std::get_if<NeedsReviewReason::GbnfFailure>(&only_reason(v).reason);
  return g ? g->schema_path + ": " + g->error : "<not a GbnfFailure>";
}

// Both an empty batch and extractions without records give a default ValidatedExtraction.
TEST(Validator, EmptyInputGivesEmptyLists) {
  EXPECT_EQ(validate({}), ValidatedExtraction{});
  EXPECT_EQ(validate({RawExtraction{}, RawExtraction{}}), ValidatedExtraction{});
}

TEST(Validator, SentinelEntitySignalsATransientFailure) {
  using Transient = NeedsReviewReason::TransientAfterRetry;
  struct Case {
    Entity entity;
    std::string message;
  };
  // The sentinel needs both the reserved name and the reserved type, and its valid_from_iso
  // carries the failure message.
  const std::string sentinel_type(validator::kSentinelType), sentinel_name(validator::kSentinelName);
  // "transient: rate limited" gives "rate limited", because the prefix "transient: " with its
  // space is cut. "transient:x" lacks the space and is kept whole. With confidence 7 and a
  // reversed interval, the transient reason is still the only one reported.
  const Case cases[] = {
      {entity(sentinel_name, sentinel_type, 0.5f, "transient: rate limited"), "rate limited"},
      {entity(sentinel_name, sentinel_type, 0.5f, "transient: "), ""},
      {entity(sentinel_name, sentinel_type, 0.5f, "transient:x"), "transient:x"},
      {entity(sentinel_name, sentinel_type, 7.0f, "b", "a"), "b"},  // no other test applies
  };
  // The sentinel itself becomes the review item's record and is never accepted.
  for (const auto& c : cases) {
    auto v = validate(one({c.entity}));
    EXPECT_TRUE(v.entities.empty());
    const NeedsReviewReason expected{Transient{c.message}};
    EXPECT_EQ(only_reason(v), expected) << c.entity.valid_from_iso;
    EXPECT_EQ(std::get<Entity>(v.needs_review[0].record), c.entity);
  }
  // Only one of the two sentinel values: an ordinary entity.
  EXPECT_EQ(validate(one({entity("someone", sentinel_type)})).entities.size(), 1u);
  EXPECT_EQ(validate(one({entity(sentinel_name, "person")})).entities.size(), 1u);
}

TEST(Validator, ValidTimeAndShapeTestsWithTheirMessages) {
  using Bitemporal = NeedsReviewReason::InvalidBitemporal;
  // Valid time: equal or reversed texts are out of order, an open end never is.
  const NeedsReviewReason equal{Bitemporal{"2020", "2020"}}, reversed{Bitemporal{"2021", "2020"}},
      fact_reversed{Bitemporal{"b", "a"}};
  // A start equal to the end is already out of order: an interval is valid only when start < end.
  EXPECT_EQ(only_reason(validate(one({entity("Ann", "person", 0.9f, "2020", "2020")}))), equal);
  EXPECT_EQ(only_reason(validate(one({}, {relation(A, "p", B, "2021", "2020")}))), reversed);
  // The confidence of 5 is out of range too, but only the time failure is reported.
  EXPECT_EQ(only_reason(validate(one({}, {}, {fact("p", "t", 5.0f, "b", "a")}))), fact_reversed);
  // An empty start sorts before "2020", so this passes. With no end as well, there is nothing to
  // compare.
  EXPECT_EQ(validate(one({entity("Ann", "person", 0.9f, "", "2020")})).entities.size(), 1u);
  EXPECT_EQ(validate(one({entity("Ann", "person", 0.9f, "")})).entities.size(), 1u);

  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Confidence bounds are inclusive, and -0.0 counts as within them.
  for (float ok : {0.0f, 1.0f, -0.0f}) EXPECT_EQ(validate(one({entity("Ann", "p", ok)})).entities.size(), 1u) << ok;
  EXPECT_EQ(validate(one({entity(" ", "p")})).entities.size(), 1u) << "a single space is a name";

  struct Case {
    RawExtractionBatch batch;
    std::string error;
  };
  // Messages name the schema file and quote every checked field, valid or not. Facts report under
  // relations.gbnf and give only fact_text's byte length: "Ann works at Acme — yes" has 23
  // characters, but the em dash takes 3 bytes, giving 25. An empty name is invalid, while a single
  // space is not.
  const Case cases[] = {
      {one({entity("Ann", "", 0.5f)}), R"(entities.gbnf: invalid name/type/confidence: name="Ann" type="" conf=0.5)"},
      {one({entity("Ann", "p", 1.5f)}), R"(entities.gbnf: invalid name/type/confidence: name="Ann" type="p" conf=1.5)"},
      {one({entity("Ann", "p", nan)}), R"(entities.gbnf: invalid name/type/confidence: name="Ann" type="p" conf=NaN)"},
      {one({entity("", "p", -1e-7f)}),
       R"(entities.gbnf: invalid name/type/confidence: name="" type="p" conf=-0.0000001)"},
      {one({entity("Zoë \"Z\"\n", "p\t", 2.0f)}),
       R"(entities.gbnf: invalid name/type/confidence: name="Zoë \"Z\"\n" type="p\t" conf=2)"},
      {one({}, {relation(A, "", B, "2020")}), R"(relations.gbnf: invalid predicate/confidence: pred="" conf=0.9)"},
      {one({}, {relation(A, "works_at", B, "2020", std::nullopt, -0.5f)}),
       R"(relations.gbnf: invalid predicate/confidence: pred="works_at" conf=-0.5)"},
      {one({}, {}, {fact("works_at", "", 2.0f)}),
       R"(relations.gbnf: invalid predicate/fact_text/confidence: pred="works_at" fact_text_len=0 conf=2)"},
      {one({}, {}, {fact("", "Ann works at Acme — yes", 0.5f)}),
       R"(relations.gbnf: invalid predicate/fact_text/confidence: pred="" fact_text_len=25 conf=0.5)"},
  };
  for (const auto& c : cases) EXPECT_EQ(gbnf_error(validate(c.batch)), c.error);
}

TEST(Validator, RecordsKeepBatchOrderAndReviewItemsFollowTheSteps) {
  // Subjects that name no entity of the batch are fine.
  RawExtractionBatch batch = {
      RawExtraction{{}, {entity("e1"), entity("", "x")}, {relation(A, "p", B, "1", "0")}, {fact("p", "f1")}},
      RawExtraction{{}, {entity("e2")}, {relation(A, "works_at", B, "2020"), relation(C, "q", A, "1")},
                    {fact("", "f2"), fact("p", "f3")}},
      RawExtraction{{}, {}, {relation(A, "works_at", C, "2019", "2021")}, {}},
  };
  // In the first extraction, entity "" fails its shape, relation "1"→"0" is reversed, and fact f1
  // passes. In the second, fact "" fails its shape. The works_at relations A→B (2020, open) and
  // A→C (2019 to 2021) come from different extractions yet form one group and overlap, so both go
  // to review, leaving q as the only accepted relation.
  auto v = validate(batch);
  ASSERT_EQ(v.entities.size(), 2u);
  EXPECT_EQ(v.entities[0].name, "e1");
  EXPECT_EQ(v.entities[1].name, "e2");
  ASSERT_EQ(v.facts.size(), 2u);
  EXPECT_EQ(v.facts[0].fact_text, "f1");
  EXPECT_EQ(v.facts[1].fact_text, "f3");
  ASSERT_EQ(v.relations.size(), 1u);
  EXPECT_EQ(v.relations[0].predicate, "q");

  std::vector<std::string> review;
  // The variant index follows the declaration order listed in the unknown-variant error: 0
  // InvalidBitemporal, 1 StructuralContradiction, 2 GbnfFailure.
  for (const auto& item : v.needs_review) review.push_back(std::string(item.kind_word()) + ":" +
                                                           std::to_string(item.reason.reason.index()));
  // Entity shape, relation time, fact shape, then the two contradictions
  // (which span the second and third extraction) in acceptance order.
  EXPECT_EQ(review, (std::vector<std::string>{"entity:2", "relation:0", "fact:2", "relation:1", "relation:1"}));
  // Contradicting relations appear in acceptance order, so the earlier B comes before C.
  EXPECT_EQ(std::get<Relation>(v.needs_review[3].record).object_id, B);
  EXPECT_EQ(std::get<Relation>(v.needs_review[4].record).object_id, C);
}

// One relation of a contradiction case, given by its object and valid-time interval.
struct Member {
  EntityId object;
  std::string from;
  std::optional<std::string> to;
};

TEST(Validator, ContradictionsByGroup) {
  struct Case {
    const char* name;
    std::vector<Member> members;  // all with subject A and predicate works_at
    bool conflict;
  };
  // In "overlap hidden", [1,9) with B and [8,95) with C overlap because "8" < "9". The short B
  // interval [2,3) between them overlaps neither neighbour, so comparing only intervals adjacent
  // by start would miss the conflict. In "empty start", "" < "0", so [,1) and [0,1) overlap.
  const Case cases[] = {
      {"open-ended overlaps a closed one", {{B, "2020", {}}, {C, "2019", "2021"}}, true},
      {"touching ends do not overlap", {{B, "2020", "2021"}, {C, "2021", "2022"}}, false},
      {"same object never conflicts", {{B, "2020", "2022"}, {B, "2021", "2023"}}, false},
      {"two open ends overlap whatever their starts", {{B, "2030", {}}, {C, "1990", {}}}, true},
      {"one pair overlapping is enough", {{B, "2020", "2021"}, {C, "2020-06", "2022"}, {B, "2023", {}}}, true},
      {"disjoint chain", {{B, "1", "2"}, {C, "2", "3"}, {B, "3", "4"}, {C, "4", {}}}, false},
      {"overlap hidden behind an earlier long interval", {{B, "1", "9"}, {B, "2", "3"}, {C, "8", "95"}}, true},
      {"empty start precedes everything", {{B, "", "1"}, {C, "0", "1"}}, true},
      {"a single relation", {{B, "2020", {}}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Relation> rs;
    std::vector<EntityId> objects;
    for (const auto& m : c.members) {
      rs.push_back(relation(A, "works_at", m.object, m.from, m.to));
      objects.push_back(m.object);
    }
    // A relation of another predicate and one of another subject stay out of it.
    rs.push_back(relation(A, "lives_in", C, "2000"));
    // These two outside relations are accepted in every case and never appear in a conflict list.
    rs.push_back(relation(B, "works_at", C, "2000"));
    auto v = validate(one({}, rs));
    if (!c.conflict) {
      EXPECT_EQ(v.relations.size(), rs.size());
      EXPECT_TRUE(v.needs_review.empty());
      continue;
    }
    // Only the two outside relations survive: once a group conflicts, every member goes to review,
    // not just the overlapping pair.
    EXPECT_EQ(v.relations.size(), 2u);
    ASSERT_EQ(v.needs_review.size(), c.members.size());
    for (std::size_t i = 0; i < c.members.size(); ++i) {
      EXPECT_EQ(std::get<Relation>(v.needs_review[i].record), rs[i]);
      // The reason lists every member's object in input order, duplicates included; the "one pair
      // overlapping" case lists B, C, B.
      const NeedsReviewReason expected{NeedsReviewReason::StructuralContradiction{A, "works_at", objects}};
      EXPECT_EQ(v.needs_review[i].reason, expected);
    }
  }
}

// The literal rule: compare every pair of a group, i before j.
bool pairwise_conflict(const std::vector<Relation>& group) {
  // Pairs with the same object are skipped and two open ends always overlap. Otherwise the later
  // start must lie below the earlier set end, and since at least one end is set here, *end is
  // defined.
  for (std::size_t i = 0; i < group.size(); ++i)
    for (std::size_t j = i + 1; j < group.size(); ++j) {
      const Relation &x = group[i], &y = group[j];
      if (x.object_id == y.object_id) continue;
      if (!x.valid_to_iso && !y.valid_to_iso) return true;
      const std::string& start = std::max(x.valid_from_iso, y.valid_from_iso);
      std::optional<std::string> end;
      for (const auto& t : {x.valid_to_iso, y.valid_to_iso})
        if (t && (!end || *t < *end)) end = *t;
      // Strict <, so intervals that touch, like [2020,2021) and [2021,2022), do not overlap.
      if (start < *end) return true;
    }
  return false;
}

TEST(Validator, GroupVerdictAgreesWithThePairwiseRule) {
  // The fixed seed keeps all 3000 rounds reproducible, so a reported round number can be replayed.
  std::mt19937 rng(12345);
  for (int round = 0; round < 3000; ++round) {
    // Between 2 and 8 relations, with objects drawn from three ids so that same-object pairs are
    // common.
    const int n = 2 + static_cast<int>(rng() % 7);
    std::vector<Relation> group;
    for (int i = 0; i < n; ++i) {
      int from = static_cast<int>(rng() % 10);
      std::optional<std::string> to;
      // A quarter of the ends stay open. The others lie 1 to 4 after the start: from 8 with step 3
      // gives "11", which sorts before "8" and makes the relation reversed.
      if (rng() % 4 != 0) to = std::to_string(from + 1 + static_cast<int>(rng() % 4));
      // Single-digit starts and ends up to 13 compare as bytes, like the
      // validator does: "10" < "2".
      group.push_back(relation(A, "p", id_of(static_cast<std::uint8_t>(rng() % 3)), std::to_string(from), to));
    }
    // Reversed relations go to review for their time and take no part in contradictions, so the
    // reference rule is given only the in-order ones.
    std::vector<Relation> in_order;
    for (const auto& r : group)
      if (!r.valid_to_iso || r.valid_from_iso < *r.valid_to_iso) in_order.push_back(r);
    auto v = validate(one({}, group));
    // Only whether some StructuralContradiction appears is compared, not which relations were
    // moved.
    const bool held = std::ranges::any_of(v.needs_review, [](const NeedsReviewItem& item) {
      return std::holds_alternative<NeedsReviewReason::StructuralContradiction>(item.reason.reason);
    });
    ASSERT_EQ(held, pairwise_conflict(in_order)) << "round " << round;
  }
}

TEST(ValidatorText, QuotedLiterals) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"Ann", R"("Ann")"},
      {"", R"("")"},
      {"a\"b\\c'd", R"("a\"b\\c'd")"},
      {std::string("\n\r\t\0x", 5), R"("\n\r\t\0x")"},
      {"\x01\x7f", R"("\u{1}\u{7f}")"},
      {"café Zoë 日本 😀", R"("café Zoë 日本 😀")"},
      {"e\u0301", R"("e\u{301}")"},
      {"\u0301", R"("\u{301}")"},
      {"a\u00a0b\u200bc\u2028d", R"("a\u{a0}b\u{200b}c\u{2028}d")"},
      {"\u00ad", R"("\u{ad}")"},
      {"\xff", R"("\xff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(validator::debug_text(c.text), c.quoted) << c.quoted;
}

TEST(ValidatorText, PlainShortestFloats) {
  struct Case {
    float value;
    std::string text;
  };
  // Each value is written with the shortest digits that read back as the same float, never in
  // exponent form: max gives 39 digits and denorm_min 45 decimals. Whole values drop the fraction,
  // -0 keeps its sign, and NaN and the infinities get the words shown.
  const Case cases[] = {
      {1.0f, "1"},
      {1.5f, "1.5"},
      {0.5f, "0.5"},
      {0.1f, "0.1"},
      {2.0f, "2"},
      {-0.0f, "-0"},
      {0.0f, "0"},
      {1e-7f, "0.0000001"},
      {123.456f, "123.456"},
      {16777216.0f, "16777216"},
      {1e20f, "100000000000000000000"},
      {std::numeric_limits<float>::max(), "340282350000000000000000000000000000000"},
      {std::numeric_limits<float>::denorm_min(), "0.000000000000000000000000000000000000000000001"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(validator::display_f32(c.value), c.text) << c.text;
}

}  // namespace
}  // namespace quorvel
