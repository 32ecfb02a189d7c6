/*
 * Round-trips ConsolidateEvent through JSON and pins its exact compact text. Then checks the
 * lenient forms the reader accepts: a missing source, shuffled and unknown keys, surrounding white
 * space, and four- or five-element arrays. Finally runs a table of malformed inputs, each of which
 * must fail with an error containing a given piece.
 */
#include <gtest/gtest.h>

#include "quorvel/consolidate/records.hpp"

namespace quorvel {
namespace {

const std::string kId = "01ARZ3NDEKTSV4RRFFQ69G5FAV";

ConsolidateEvent sample() {
  // lsn_counter is the largest uint64, 2^64 - 1, so both writing and reading must cover the full
  // range.
  return {"ingest_committed", *Ulid::parse(kId), 1700000000123ULL, 18446744073709551615ULL, "chat:42"};
}

TEST(ConsolidateEvent, WritesCompactKeysInDeclarationOrderAndReadsBack) {
  ConsolidateEvent e = sample();
  std::string text = e.to_json();
  EXPECT_EQ(text, R"({"kind":"ingest_committed","episode_id":")" + kId +
                      R"(","lsn_wall_ms":1700000000123,"lsn_counter":18446744073709551615,"source":"chat:42"})");
  EXPECT_EQ(ConsolidateEvent::from_json(text), e);

  // An empty source must still be written, and quotes and backslashes in kind must be escaped and
  // read back intact.
  e.source.clear();
  e.kind = "quote \" and \\ back";
  text = e.to_json();
  EXPECT_NE(text.find(R"("source":"")"), std::string::npos) << text;
  EXPECT_EQ(ConsolidateEvent::from_json(text), e);
}

TEST(ConsolidateEvent, ReadsLenientForms) {
  ConsolidateEvent no_source = sample();
  no_source.source.clear();
  struct Case {
    std::string text;
    ConsolidateEvent expected;
  };
  const Case cases[] = {
      {R"({"kind":"ingest_committed","episode_id":")" + kId +
           R"(","lsn_wall_ms":1700000000123,"lsn_counter":18446744073709551615})",
       no_source},
      // Key order is free and unknown keys are skipped with their values.
      {R"( {"source":"chat:42","extra":{"a":[1,2]},"lsn_counter":18446744073709551615,"lsn_wall_ms":1700000000123,)"
       R"("episode_id":")" + kId + R"(","kind":"ingest_committed"} )" "\n",
       sample()},
      {R"(["ingest_committed",")" + kId + R"(",1700000000123,18446744073709551615])", no_source},
      {R"(["ingest_committed",")" + kId + R"(",1700000000123,18446744073709551615,"chat:42"])", sample()},
  };
  for (const auto& c : cases) {
    auto got = ConsolidateEvent::from_json(c.text);
    // Printing the error text shows why a lenient form was rejected.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.expected) << c.text;
  }
}

TEST(ConsolidateEvent, RejectsMalformedInput) {
  const std::string id = R"("episode_id":")" + kId + R"(")";
  struct Case {
    std::string text;
    std::string error_part;  // a piece the error text must contain
  };
  // Covers each missing required key by name; numbers that are quoted, negative, fractional, in
  // exponent form, or 2^64 (one past the maximum); a duplicate key; a numeric kind; a null source;
  // a bad or overlong ULID; text after the value; arrays of three and six elements; a bare string;
  // and empty input. An empty error_part matches any message, since find returns 0 for it.
  const Case cases[] = {
      {R"({"kind":"k",)" + id + R"(,"lsn_wall_ms":1})", "lsn_counter"},
      {R"({)" + id + R"(,"lsn_wall_ms":1,"lsn_counter":2})", "kind"},
      {R"({"kind":"k","lsn_wall_ms":1,"lsn_counter":2})", "episode_id"},
      {R"({"kind":"k",)" + id + R"(,"lsn_counter":2})", "lsn_wall_ms"},
      {R"({"kind":"k",)" + id + R"(,"lsn_wall_ms":"1","lsn_counter":2})", ""},
      {R"({"kind":"k",)" + id + R"(,"lsn_wall_ms":-1,"lsn_counter":2})", ""},
      {R"({"kind":"k",)" + id + R"(,"lsn_wall_ms":1.5,"lsn_counter":2})", ""},
      {R"({"kind":"k",)" + id + R"(,"lsn_wall_ms":1e3,"lsn_counter":2})", ""},
      {R"({"kind":"k",)" + id + R"(,"lsn_wall_ms":18446744073709551616,"lsn_counter":2})", ""},
      {R"({"kind":"k",)" + id + R"(,"lsn_wall_ms":1,"lsn_wall_ms":1,"lsn_counter":2})", "duplicate"},
      {R"({"kind":1,)" + id + R"(,"lsn_wall_ms":1,"lsn_counter":2})", ""},
      {R"({"kind":"k",)" + id + R"(,"lsn_wall_ms":1,"lsn_counter":2,"source":null})", ""},
      {R"({"kind":"k","episode_id":"not-a-ulid","lsn_wall_ms":1,"lsn_counter":2})", ""},
      {R"({"kind":"k","episode_id":")" + kId + R"(0","lsn_wall_ms":1,"lsn_counter":2})", ""},
      {R"({"kind":"k",)" + id + R"(,"lsn_wall_ms":1,"lsn_counter":2} x)", "trailing"},
      {R"({"kind":"k",)" + id + R"(,"lsn_wall_ms":1,"lsn_counter":2}{})", "trailing"},
      {R"(["k",")" + kId + R"(",1])", "invalid length 3"},
      {R"(["k",")" + kId + R"(",1,2,"s","extra"])", "invalid length 6"},
      {R"("ingest_committed")", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto got = ConsolidateEvent::from_json(c.text);
    // The ASSERT ends the test before got.error() could be read from a successful result.
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_NE(got.error().find(c.error_part), std::string::npos) << c.text << ": " << got.error();
  }
}

}  // namespace
}  // namespace quorvel
