/*
 * Tests reading and writing JSON for the extraction records. EntityId is a 16-number byte array.
 * Entity, Fact and Relation are accepted both as keyed objects and as positional arrays.
 * NeedsReviewReason is an externally tagged map with one key. Two writing paths are checked side
 * by side: to_value builds a value tree that json::dump prints with sorted keys, while
 * Fact::to_json writes a row in field declaration order. Reading errors are matched by substring,
 * so texts such as "missing field `id`", "invalid type" and "unknown variant" are part of the
 * tested contract.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quorvel/extract/records.hpp"

namespace quorvel {
namespace {

// The textual forms of counting_id() and filled(1): a JSON array of sixteen decimal byte values.
const std::string kIds = "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]";
const std::string kOnes = "[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]";
// A ULID text that Ulid::parse accepts; Fact ids and the CrossEpisodeContradiction fact ids are
// written as this quoted string, not as byte arrays.
const std::string kUlid = "01ARZ3NDEKTSV4RRFFQ69G5FAV";

// Bytes 0 to 15 in order, so a wrong byte order or a truncation shows up in the text.
EntityId counting_id() {
  EntityId id;
  for (int i = 0; i < 16; ++i) id.bytes[i] = static_cast<std::uint8_t>(i);
  return id;
}

// Every byte is b; filled(1) serialises as kOnes.
EntityId filled(std::uint8_t b) {
  EntityId id;
  id.bytes.fill(b);
  return id;
}

TEST(EntityId, ReadsExactlySixteenBytes) {
  // Wraps EntityId::read in json::read_all so that each case parses a complete text.
  auto read = [](const std::string& text) {
    return json::read_all(text, [](json::Reader& r) { return EntityId::read(r); });
  };
  ASSERT_TRUE(read(kIds).has_value());
  EXPECT_EQ(*read(kIds), counting_id());
  EXPECT_EQ(json::dump(counting_id().to_value()), kIds);
  // Refused in turn: 15 and 17 elements, a byte of 256, a negative byte, a fraction, the hex
  // string that to_string prints, and an empty array. Reading therefore accepts only an array of
  // exactly sixteen integers in 0..255.
  for (std::string bad : {"[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14]", "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]",
                          "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,256]", "[-1,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]",
                          "[0.5,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]", "\"000102030405060708090a0b0c0d0e0f\"",
                          "[]"})
    EXPECT_FALSE(read(bad).has_value()) << bad;
}

TEST(Entity, ReadsLenientlyAndWritesSortedValueTrees) {
  // The fields follow the positional order: id, name, aliases, entity_type, confidence,
  // valid_from_iso, valid_to_iso. 0.5 is exact in float, so the text round trip compares equal.
  Entity ann{counting_id(), "Ann", {}, "person", 0.5f, "2020-01-01", std::nullopt};
  const std::string base = R"("id":)" + kIds + R"(,"name":"Ann","entity_type":"person","confidence":0.5,)"
                           R"("valid_from_iso":"2020-01-01")";
  // Without aliases, with valid_to_iso null or absent, extra keys, any order.
  for (std::string text : {"{" + base + "}", "{" + base + R"(,"valid_to_iso":null})",
                           R"({"extra":{"x":[1]},"aliases":[],)" + base + "}"}) {
    // Every text must give exactly this Entity, so a missing aliases list reads as empty and a
    // null or absent end reads as nullopt.
    auto e = Entity::from_json(text);
    ASSERT_TRUE(e.has_value()) << text << ": " << e.error();
    EXPECT_EQ(*e, ann) << text;
  }
  // Positional form, with and without the trailing optional member.
  auto positional = Entity::from_json("[" + kIds + R"(,"Ann",["A."],"person",1,"2020","2021"])");
  // The positional confidence 1 is an integer literal and is still read into the float field.
  ASSERT_TRUE(positional.has_value()) << positional.error();
  EXPECT_EQ(positional->aliases, std::vector<std::string>{"A."});
  EXPECT_EQ(positional->valid_to_iso, "2021");
  EXPECT_TRUE(Entity::from_json("[" + kIds + R"(,"Ann",[],"person",1,"2020"])").has_value());
  // Dropping valid_from_iso as well leaves five elements, which is refused: only the trailing
  // valid_to_iso may be left out.
  EXPECT_FALSE(Entity::from_json("[" + kIds + R"(,"Ann",[],"person",1])").has_value());

  // With both optional members set, to_value writes them, and the keys come out alphabetically
  // rather than in declaration order.
  ann.aliases = {"A"};
  ann.valid_to_iso = "2021";
  EXPECT_EQ(json::dump(ann.to_value()),
            R"({"aliases":["A"],"confidence":0.5,"entity_type":"person","id":)" + kIds +
                R"(,"name":"Ann","valid_from_iso":"2020-01-01","valid_to_iso":"2021"})");
  // Dumping and reading back gives the same entity, which ties the writer to the reader.
  EXPECT_EQ(Entity::from_json(json::dump(ann.to_value())), ann);

  struct Bad {
    std::string text;
    std::string error_part;
  };
  // Each case must fail with an error containing error_part. The cases are: id removed by cutting
  // base at "name"; name omitted; name repeated (a second key is an error, not an override); a
  // null or string confidence; and a numeric valid_to_iso.
  const Bad bad[] = {
      {"{" + base.substr(base.find("\"name\"")) + "}", "missing field `id`"},
      {R"({"id":)" + kIds + R"(,"entity_type":"p","confidence":1,"valid_from_iso":"x"})", "missing field `name`"},
      {"{" + base + R"(,"name":"B"})", "duplicate field `name`"},
      {R"({"id":)" + kIds + R"(,"name":"Ann","entity_type":"person","confidence":null,"valid_from_iso":"x"})",
       "invalid type"},
      {R"({"id":)" + kIds + R"(,"name":"Ann","entity_type":"person","confidence":"0.5","valid_from_iso":"x"})",
       "invalid type"},
      {"{" + base + R"(,"valid_to_iso":5})", "invalid type"},
  };
  for (const auto& c : bad) {
    auto e = Entity::from_json(c.text);
    ASSERT_FALSE(e.has_value()) << c.text;
    EXPECT_NE(e.error().find(c.error_part), std::string::npos) << c.text << ": " << e.error();
  }
}

TEST(Fact, RowTextKeepsDeclarationOrderAndRefusesWhatItCannotWrite) {
  // 0.1f is not exact in float. The row still prints 0.1, while the value tree shows the widened
  // double 0.10000000149011612.
  Fact fact{*Ulid::parse(kUlid), counting_id(), "works_at", filled(1), "Ann works at Acme.", 0.1f, "2020", std::nullopt};
  // The Ulid is written as quoted text while subject_id and object_id stay byte arrays. A nullopt
  // end is written as null, not left out.
  const std::string row = R"({"id":")" + kUlid + R"(","subject_id":)" + kIds + R"(,"predicate":"works_at","object_id":)" +
                          kOnes + R"(,"fact_text":"Ann works at Acme.","confidence":0.1,"valid_from_iso":"2020",)"
                          R"("valid_to_iso":null})";
  // The row keeps declaration order: id, subject_id, predicate, object_id, fact_text, confidence,
  // valid_from_iso, valid_to_iso.
  EXPECT_EQ(fact.to_json(), row);
  EXPECT_EQ(Fact::from_json(row), fact);
  // The value tree widens the confidence and sorts the keys.
  EXPECT_EQ(json::dump(fact.to_value()),
            R"({"confidence":0.10000000149011612,"fact_text":"Ann works at Acme.","id":")" + kUlid +
                R"(","object_id":)" + kOnes + R"(,"predicate":"works_at","subject_id":)" + kIds +
                R"(,"valid_from_iso":"2020","valid_to_iso":null})");

  // NaN has no JSON number form. Both writers emit null for it, and reading that null back as a
  // confidence fails, so a NaN fact does not round trip.
  fact.confidence = std::numeric_limits<float>::quiet_NaN();
  const std::string nan_row = fact.to_json();
  EXPECT_NE(nan_row.find(R"("confidence":null)"), std::string::npos) << nan_row;
  EXPECT_TRUE(fact.to_value()["confidence"].is_null());
  EXPECT_FALSE(Fact::from_json(nan_row).has_value());

  // Replacing the id text with a non-ULID string must make reading fail rather than yield some
  // default id.
  std::string bad_id = row;
  bad_id.replace(bad_id.find(kUlid), kUlid.size(), "not-a-ulid");
  EXPECT_FALSE(Fact::from_json(bad_id).has_value());
  // Trailing bytes after the closing brace are refused too.
  EXPECT_FALSE(Fact::from_json(row + "x").has_value());
}

TEST(Relation, RoundTripsInBothForms) {
  // An empty valid_from_iso and a set end are kept as given. 1.0f is exact, so the integer 1 in
  // the positional text compares equal.
  Relation rel{counting_id(), "lives_in", filled(9), 1.0f, "", std::string("2030")};
  auto back = Relation::from_json(json::dump(rel.to_value()));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, rel);
  // The positional order for Relation is subject_id, predicate, object_id, confidence,
  // valid_from_iso, valid_to_iso.
  auto positional = Relation::from_json("[" + kIds + R"(,"lives_in",[9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9],1,"","2030"])");
  ASSERT_TRUE(positional.has_value()) << positional.error();
  EXPECT_EQ(*positional, rel);
}

TEST(NeedsReviewReason, ExternallyTaggedForms) {
  const Ulid a = *Ulid::parse(kUlid);
  const Ulid b = Ulid::from_parts(1, 2, 3);
  struct Case {
    NeedsReviewReason reason;
    std::string text;
  };
  // Each variant writes as a one-key object named after the variant. Struct variants nest their
  // fields with sorted keys, TransientAfterRetry holds a bare string, a nullopt valid_to is
  // written as null, and the StructuralContradiction conflict list keeps its given order.
  const Case cases[] = {
      {{NeedsReviewReason::InvalidBitemporal{"2021", "2020"}},
       R"({"InvalidBitemporal":{"valid_from":"2021","valid_to":"2020"}})"},
      {{NeedsReviewReason::InvalidBitemporal{"x", std::nullopt}},
       R"({"InvalidBitemporal":{"valid_from":"x","valid_to":null}})"},
      {{NeedsReviewReason::StructuralContradiction{counting_id(), "works_at", {filled(1), filled(2)}}},
       R"({"StructuralContradiction":{"conflict":[)" + kOnes + ",[2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2]]," +
           R"("predicate":"works_at","subject":)" + kIds + "}}"},
      {{NeedsReviewReason::GbnfFailure{"entities.gbnf", "bad \"name\""}},
       R"({"GbnfFailure":{"error":"bad \"name\"","schema_path":"entities.gbnf"}})"},
      {{NeedsReviewReason::TransientAfterRetry{"rate limited"}}, R"({"TransientAfterRetry":"rate limited"})"},
      {{NeedsReviewReason::CrossEpisodeContradiction{counting_id(), "p", a, filled(1), b, filled(2)}},
       R"({"CrossEpisodeContradiction":{"existing_fact_id":")" + kUlid + R"(","existing_object":)" + kOnes +
           R"(,"new_fact_id":")" + b.to_string() + R"(","new_object":[2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2],)" +
           R"("predicate":"p","subject":)" + kIds + "}}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::dump(c.reason.to_value()), c.text);
    auto back = NeedsReviewReason::from_json(c.text);
    ASSERT_TRUE(back.has_value()) << c.text << ": " << back.error();
    EXPECT_EQ(*back, c.reason) << c.text;
  }

  // A missing valid_to reads as nullopt, the same as an explicit null.
  auto no_end = NeedsReviewReason::from_json(R"({"InvalidBitemporal":{"valid_from":"2021"}})");
  ASSERT_TRUE(no_end.has_value()) << no_end.error();
  EXPECT_EQ(*no_end, (NeedsReviewReason{NeedsReviewReason::InvalidBitemporal{"2021", std::nullopt}}));

  struct Bad {
    std::string text;
    std::string error_part;
  };
  // Refused in turn: a map where the string belongs; a variant name in the wrong case (the message
  // lists all five variants in declaration order); missing required fields; two keys; no key; and
  // a bare string instead of a map.
  const Bad bad[] = {
      {R"({"TransientAfterRetry":{"message":"x"}})", "invalid type"},
      {R"({"transientAfterRetry":"x"})",
       "unknown variant `transientAfterRetry`, expected one of `InvalidBitemporal`, `StructuralContradiction`, "
       "`GbnfFailure`, `TransientAfterRetry`, `CrossEpisodeContradiction`"},
      {R"({"GbnfFailure":{"schema_path":"x"}})", "missing field `error`"},
      {R"({"InvalidBitemporal":{"valid_to":"x"}})", "missing field `valid_from`"},
      {R"({"TransientAfterRetry":"x","GbnfFailure":{"schema_path":"a","error":"b"}})", "more than one key"},
      {R"({})", "empty map"},
      {R"("TransientAfterRetry")", "invalid type"},
  };
  for (const auto& c : bad) {
    auto got = NeedsReviewReason::from_json(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_NE(got.error().find(c.error_part), std::string::npos) << c.text << ": " << got.error();
  }
}

// kind_word follows the record the item holds, whatever its reason.
TEST(NeedsReviewItem, KindWordFollowsTheRecord) {
  const NeedsReviewReason reason{NeedsReviewReason::TransientAfterRetry{""}};
  EXPECT_EQ((NeedsReviewItem{Entity{}, reason}.kind_word()), "entity");
  EXPECT_EQ((NeedsReviewItem{Relation{}, reason}.kind_word()), "relation");
  EXPECT_EQ((NeedsReviewItem{Fact{}, reason}.kind_word()), "fact");
}

}  // namespace
}  // namespace quorvel
