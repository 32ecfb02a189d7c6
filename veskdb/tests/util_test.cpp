/*
 * Checks the veskdb helpers that turn loosely shaped RESP replies into strings, maps, index info,
 * search hits and queue messages, and that escape caller text for queries. Replies are built with
 * the local pairs and b helpers, and most cases check that malformed or unexpected items are
 * skipped or defaulted instead of failing.
 */
#include <gtest/gtest.h>

#include <cctype>

#include "quorvel/veskdb.hpp"

namespace quorvel::veskdb {
namespace {

using resp::Value;
using Map = std::map<std::string, std::string>;

Value pairs(std::vector<Value> items) { return Value::array(std::move(items)); }
Value b(std::string s) { return Value::bulk(std::move(s)); }

TEST(Util, ValueToString) {
  Value map;
  map.kind = Value::Kind::Map;
  struct Case {
    Value v;
    std::string want;
  };
  // The simple string OK becomes empty while PONG keeps its text. Nil, arrays and maps also become
  // empty. Bulk bytes that are invalid as UTF-8 are replaced, while valid ones pass through.
  for (const Case& c : std::vector<Case>{
           {Value::int_(-7), "-7"},
           {b("h\xC3\xA9"), "h\xC3\xA9"},
           {b("a\xFF" "b"), "a\xEF\xBF\xBD" "b"},
           {Value::simple("PONG"), "PONG"},
           {Value::simple("OK"), ""},
           {Value::dbl(2.0), "2"},
           {Value::dbl(0.25), "0.25"},
           {Value::boolean_(false), "false"},
           {Value::boolean_(true), "true"},
           {Value::nil(), ""},
           {Value::array({b("x")}), ""},
           {map, ""},
       })
    EXPECT_EQ(util::value_to_string(c.v), c.want) << c.v.debug();
}

TEST(Util, FlatKeyValueLists) {
  // The integer key 7 becomes "7" and the nil-keyed pair is dropped. The later a overwrites 1 with
  // 2, and the unpaired trailing odd is ignored.
  EXPECT_EQ(util::parse_flat_kv({b("a"), b("1"), Value::int_(7), b("x"), Value::nil(), b("skipped"), b("a"),
                                 b("2"), b("odd")}),
            (Map{{"a", "2"}, {"7", "x"}}));
}

TEST(Util, IndexInfo) {
  // The value +12 parses to 12. This reply leaves dimension at 0, and only the unrecognized
  // index_name lands in the extra map.
  auto info = util::parse_index_info(
      "chunks", pairs({b("num_docs"), b("+12"), b("dimension"), b("abc"), b("dim"), b("768"), b("distance_metric"),
                       b("COSINE"), b("index_name"), b("chunks")}));
  EXPECT_EQ(info, (IndexInfo{"chunks", 12, 0, "COSINE", Map{{"index_name", "chunks"}}}));
  EXPECT_EQ(util::parse_index_info("c", pairs({b("dim"), Value::int_(768)})).dimension, 768);
  // A trailing non-digit fails the whole number, so the value stays 0.
  EXPECT_EQ(util::parse_index_info("c", pairs({b("num_docs"), b("1x")})).num_docs, 0);
  // A non-array reply yields only the given name with defaults.
  EXPECT_EQ(util::parse_index_info("c", Value::simple("nope")), (IndexInfo{"c", 0, 0, "", {}}));
}

TEST(Util, SearchResults) {
  // count, a with a list, b with a plain text, then a lone c.
  Value reply = pairs({Value::int_(3), b("a"), pairs({b("vec_score"), b("0.5"), b("x"), Value::int_(1)}), b("b"),
                       b("not a list"), b("c")});
  // The leading count 3 is not relied on: b has no field list and c has no partner, so only a
  // survives, with vec_score moved into score.
  auto hits = util::parse_search_results(reply);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0], (SearchResult{"a", 0.5, std::nullopt, std::nullopt, Map{{"x", "1"}}}));

  auto fields = [](std::vector<Value> f) {
    return util::parse_search_results(pairs({Value::int_(1), b("k"), pairs(std::move(f))})).at(0);
  };
  // The later __vec_score overrides vec_score, and its unparsable text gives 0 rather than keeping
  // 0.9.
  EXPECT_EQ(fields({b("vec_score"), b("0.9"), b("__vec_score"), b("nan-ish")}).score, 0.0);
  EXPECT_EQ(fields({b("__vec_score"), Value::dbl(0.75)}).score, 0.75);
  // Only TRUE and 1 count as true here; other text is false, and an absent key leaves cache_hit
  // unset.
  EXPECT_EQ(fields({b("cache_hit"), b("TRUE")}).cache_hit, true);
  EXPECT_EQ(fields({b("cache_hit"), b("1")}).cache_hit, true);
  EXPECT_EQ(fields({b("cache_hit"), b("yes")}).cache_hit, false);
  EXPECT_EQ(fields({}).cache_hit, std::nullopt);
  EXPECT_EQ(fields({b("__graph_hops"), b("-2")}).graph_hops, -2);
  EXPECT_EQ(fields({b("__graph_hops"), b("two")}).graph_hops, std::nullopt);
  // An empty key is kept, but an unpaired trailing item is dropped.
  EXPECT_EQ(fields({b(""), b("e"), b("trailing")}).fields, (Map{{"", "e"}}));
  EXPECT_TRUE(util::parse_search_results(b("x")).empty());

  // Text hits read the same reply shape and carry the score as their last member.
  auto text = util::parse_text_search_hits(reply);
  ASSERT_EQ(text.size(), 1u);
  EXPECT_EQ(text[0], (TextSearchHit{"a", Map{{"x", "1"}}, 0.5}));
}

TEST(Util, QueueMessages) {
  Value reply = pairs({
      pairs({b("1-1"), pairs({b("BODY"), b("payload")})}),
      pairs({b("1-2"), pairs({b("body"), Value::int_(5), b("body"), b("later")})}),
      pairs({b("1-3"), b("raw")}),
      b("skipped"),
      pairs({}),
      pairs({b("1-4"), pairs({b("other"), b("x")})}),
  });
  // The body key matches regardless of case and the first match wins, so 1-2 turns its integer
  // into empty text. A bare bulk is the body itself and a non-array entry is skipped, while an
  // empty array still yields an empty message.
  EXPECT_EQ(mq::parse_mq_messages(reply), (std::vector<MqMessage>{
                                              {"1-1", "payload"}, {"1-2", ""}, {"1-3", "raw"}, {"", ""}, {"1-4", ""}}));
  EXPECT_TRUE(mq::parse_mq_messages(Value::nil()).empty());
}

// Caller text in a query matches itself: no punctuation or blank of it is
// read as query syntax.
TEST(Escape, WordsAndTerms) {
  struct Case {
    std::string text, words, term;
  };
  for (const Case& c : std::vector<Case>{
           {"a-b (c)", "a\\-b \\(c\\)", "a\\-b\\ \\(c\\)"},
           {"chat.7:2", "chat\\.7\\:2", "chat\\.7\\:2"},
           {"x} | @source:{y*", "x\\} \\| \\@source\\:\\{y\\*", "x\\}\\ \\|\\ \\@source\\:\\{y\\*"},
           {"snake_case `tick`", "snake_case `tick`", "snake_case\\ `tick`"},
           {"tab\tnew\nline", "tab\tnew\nline", "tab\\\tnew\\\nline"},
           {"caf\xC3\xA9 \\ \"q\"", "caf\xC3\xA9 \\\\ \\\"q\\\"", "caf\xC3\xA9\\ \\\\\\ \\\"q\\\""},
           {"", "", ""},
       }) {
    EXPECT_EQ(escape::words(c.text), c.words) << c.text;
    // term also escapes blanks, tabs and newlines, so the text stays one term, whereas words
    // leaves whitespace as separators.
    EXPECT_EQ(escape::term(c.text), c.term) << c.text;
  }
  // Every ASCII punctuation character but "_" and "`".
  for (int ch = 33; ch < 127; ++ch) {
    const std::string one(1, static_cast<char>(ch));
    // Each printable ASCII character gets at most one backslash.
    const bool escaped = std::ispunct(ch) != 0 && ch != '_' && ch != '`';
    EXPECT_EQ(escape::words(one).size(), escaped ? 2u : 1u) << one;
    EXPECT_EQ(escape::term(one).size(), escaped ? 2u : 1u) << one;
  }
}

}  // namespace
}  // namespace quorvel::veskdb
