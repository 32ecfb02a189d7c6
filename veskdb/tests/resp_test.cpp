/*
 * Checks the RESP reply parser, the command encoder and the reply converters against fixed wire
 * texts. Each valid case is parsed whole with a reply after it, cut at every shorter length, and
 * fed byte by byte through a ReplyReader, so parse_reply and the reader must agree on value and
 * consumed count. Further tests push malformed bytes, declared sizes past ParseLimits and
 * memory-heavy replies through the same entry points. A seeded random round then checks that every
 * outcome keeps the fields of its status consistent.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "quorvel/veskdb/resp.hpp"

namespace quorvel::veskdb {
namespace {

using resp::ParseLimits;
using resp::ParseOutcome;
using resp::Value;
using Status = ParseOutcome::Status;

// Builds a Value by setting kind, items and text directly, for kinds compared here without a named
// factory, such as Okay, Map or Verbatim; every other field stays as a default-constructed Value
// has it.
Value kind_of(Value::Kind k, std::vector<Value> items = {}, std::string text = {}) {
  Value v;
  v.kind = k;
  v.items = std::move(items);
  v.text = std::move(text);
  return v;
}

TEST(RespParse, ReadsEveryValueKindOfBothVersions) {
  struct Case {
    std::string wire;
    Value want;
  };
  // The cases pin down several mappings. "+OK" becomes its own Okay kind, not a simple string. A
  // bulk length counts an embedded CRLF. "$-1", "*-1" and "_" all give nil. A map's keys and
  // values sit alternately in items. A verbatim value drops its "txt:" prefix. A blob error equals
  // a plain error. An attribute's pair and the reply after it (ttl, 3, then 7) land together in
  // one Attribute's items.
  const std::vector<Case> cases = {
      {"+PONG\r\n", Value::simple("PONG")},
      {"+OK\r\n", kind_of(Value::Kind::Okay, {}, "OK")},
      {"-ERR Index already exists\r\n", Value::error("ERR Index already exists")},
      {":-42\r\n", Value::int_(-42)},
      {":9223372036854775807\r\n", Value::int_(INT64_MAX)},
      {"$5\r\nhe\r\no\r\n", Value::bulk("he\r\no")},
      {"$0\r\n\r\n", Value::bulk("")},
      {"$-1\r\n", Value::nil()},
      {"*-1\r\n", Value::nil()},
      {"_\r\n", Value::nil()},
      {"*2\r\n:1\r\n*1\r\n$1\r\na\r\n", Value::array({Value::int_(1), Value::array({Value::bulk("a")})})},
      {",0.25\r\n", Value::dbl(0.25)},
      {",-inf\r\n", Value::dbl(-HUGE_VAL)},
      {"#t\r\n", Value::boolean_(true)},
      {"#f\r\n", Value::boolean_(false)},
      {"(12345678901234567890\r\n", kind_of(Value::Kind::BigNumber, {}, "12345678901234567890")},
      {"=8\r\ntxt:abcd\r\n", kind_of(Value::Kind::Verbatim, {}, "abcd")},
      {"!7\r\nERR bad\r\n", Value::error("ERR bad")},
      {"%1\r\n+k\r\n:1\r\n", kind_of(Value::Kind::Map, {Value::simple("k"), Value::int_(1)})},
      {"~1\r\n:1\r\n", kind_of(Value::Kind::Set, {Value::int_(1)})},
      {">2\r\n+a\r\n+b\r\n", kind_of(Value::Kind::Push, {Value::simple("a"), Value::simple("b")})},
      {"|1\r\n+ttl\r\n:3\r\n:7\r\n",
       kind_of(Value::Kind::Attribute, {Value::simple("ttl"), Value::int_(3), Value::int_(7)})},
  };
  for (const auto& c : cases) {
    // Appending "+next" shows that consumed stops at the end of the case, and that the parser
    // never reads into the following reply.
    ParseOutcome out = resp::parse_reply(c.wire + "+next\r\n");
    ASSERT_EQ(out.status, Status::Complete) << c.wire << out.error;
    EXPECT_EQ(out.value, c.want) << c.wire << " -> " << out.value.debug();
    EXPECT_EQ(out.consumed, c.wire.size()) << c.wire;
    // Every proper prefix waits for more.
    for (std::size_t n = 0; n < c.wire.size(); ++n)
      EXPECT_EQ(resp::parse_reply(c.wire.substr(0, n)).status, Status::Incomplete) << c.wire << " cut at " << n;
    // Fed a byte at a time, the reader waits, then gives the same value, and
    // the next reply after it.
    resp::ReplyReader reader;
    // next() is asked before each feed, so the reader sees every length from 0 to size-1 and must
    // answer Incomplete each time while keeping the bytes it has buffered.
    for (std::size_t n = 0; n < c.wire.size(); ++n) {
      ASSERT_EQ(reader.next().status, Status::Incomplete) << c.wire << " fed up to " << n;
      reader.feed(c.wire.substr(n, 1));
    }
    // The trailing reply arrives in its own feed. The second next() returning "next" proves the
    // reader drops exactly the consumed bytes of the first reply.
    reader.feed("+next\r\n");
    ParseOutcome fed = reader.next();
    ASSERT_EQ(fed.status, Status::Complete) << c.wire << fed.error;
    EXPECT_EQ(fed.value, c.want) << c.wire;
    EXPECT_EQ(fed.consumed, c.wire.size()) << c.wire;
    EXPECT_EQ(reader.next().value, Value::simple("next")) << c.wire;
  }
}

TEST(RespParse, RefusesMalformedInput) {
  // Each entry breaks one rule: an unknown type byte, a non-digit or empty integer, an integer
  // past int64, a negative length other than -1, a body longer than declared, a bare CR in a line,
  // a bad boolean, double or big number, a verbatim body with no room for its prefix, text after
  // "_", and an unknown byte nested in an array.
  for (std::string bad : {
           "?\r\n", ":12a\r\n", ":\r\n", ":99999999999999999999\r\n", "$abc\r\n", "$-2\r\n", "$3\r\nabcd\r\n",
           "*-5\r\n", "*x\r\n", "+a\rb\r\n", "#x\r\n", ",1.5x\r\n", "(12a\r\n", "=3\r\nabc\r\n", "_x\r\n",
           "%-1\r\n", "*1\r\n?\r\n",
       }) {
    ParseOutcome out = resp::parse_reply(bad);
    EXPECT_EQ(out.status, Status::Invalid) << bad;
    // An Invalid outcome must carry a non-empty message.
    EXPECT_FALSE(out.error.empty()) << bad;
  }
}

TEST(RespParse, DeclaredSizesBeyondTheLimitsFailWithoutAllocating) {
  ParseLimits small;
  small.max_bulk = 16;
  small.max_elements = 4;
  small.max_depth = 3;
  // The bulk limit is inclusive: 17 is refused at once, while 16 only waits for its body.
  EXPECT_EQ(resp::parse_reply("$17\r\n", small).status, Status::Invalid);
  EXPECT_EQ(resp::parse_reply("$16\r\n", small).status, Status::Incomplete);
  EXPECT_EQ(resp::parse_reply("*5\r\n", small).status, Status::Invalid);
  // A map header counts both keys and values, so 3 pairs make 6 elements, which is over
  // max_elements 4.
  EXPECT_EQ(resp::parse_reply("%3\r\n", small).status, Status::Invalid);  // six members
  // Four nested arrays exceed max_depth 3; the next line shows that three nested arrays parse.
  EXPECT_EQ(resp::parse_reply("*1\r\n*1\r\n*1\r\n*1\r\n:1\r\n", small).status, Status::Invalid);
  EXPECT_EQ(resp::parse_reply("*1\r\n*1\r\n*1\r\n:1\r\n", small).status, Status::Complete);
  // Under these small limits, a first line of 40 bytes with no CRLF is refused instead of waiting
  // for more input.
  EXPECT_EQ(resp::parse_reply(std::string(40, 'a'), small).status, Status::Invalid);  // a line without end
  // Default limits: a huge declared count is refused, a large plausible one
  // only waits (nothing is reserved beyond the bytes at hand).
  EXPECT_EQ(resp::parse_reply("*9223372036854775807\r\n").status, Status::Invalid);
  // The same holds for a bulk length of INT64_MAX: it is refused, not awaited.
  EXPECT_EQ(resp::parse_reply("$9223372036854775807\r\n").status, Status::Invalid);
  EXPECT_EQ(resp::parse_reply("*16000000\r\n:1\r\n").status, Status::Incomplete);
}

// The parsed form's memory, counted as the reader bounds it.
std::size_t memory_of(const Value& v) {
  // The capacity of an empty string is taken as the inline buffer size. A text that fits there
  // costs nothing beyond its Value; a longer one costs its capacity plus one terminator byte.
  static const std::size_t inline_capacity = std::string().capacity();
  std::size_t m = v.text.capacity() > inline_capacity ? v.text.capacity() + 1 : 0;
  // Every reserved vector slot counts. A child's own sizeof(Value) already lies in that storage,
  // so it is taken off the child's total. Example: two childless items with short texts, in a
  // vector of capacity 2, give 2*sizeof(Value) + sizeof(Value) for the parent.
  m += v.items.capacity() * sizeof(Value);
  for (const auto& i : v.items) m += memory_of(i) - sizeof(Value);
  return m + sizeof(Value);
}

// An array of `n` copies of `item`.
std::string array_of(std::size_t n, std::string_view item) {
  // The result is "*n" with CRLF, then n copies of item; item must itself be one complete reply
  // for the array to be well formed.
  std::string out = "*";
  out.append(std::to_string(n)).append("\r\n");
  out.reserve(out.size() + item.size() * n);
  for (std::size_t i = 0; i < n; ++i) out.append(item);
  return out;
}

// Replies of many tiny members would take ~29 times their size in memory
// (an 88-byte value node for a 3-byte "_\r\n"); past the floor, a reply may
// take at most 16 times its size, fed whole or in reads.
TEST(RespParse, AParsedReplyTakesBoundedMemory) {
  struct Case {
    const char* name;
    std::string wire;
    bool accepted;
  };
  // big is 1,048,576, so the nil array below is about 3 MiB on the wire, and the 64-byte-string
  // array about 4.5 MiB.
  const std::size_t big = std::size_t{1} << 20;
  const std::vector<Case> cases = {
      {"RESP3 nils", array_of(big, "_\r\n"), false},
      {"integers", array_of(big, ":1\r\n"), false},
      {"empty arrays", array_of(big, "*0\r\n"), false},
      {"nested pairs", array_of(big / 4, "*2\r\n_\r\n_\r\n"), false},
      {"nils under the floor", array_of(10000, "_\r\n"), true},
      {"short strings", array_of(big, "$7\r\nchunks:\r\n"), true},
      {"64-byte strings", array_of(65536, "$64\r\n" + std::string(64, 'x') + "\r\n"), true},
      {"one large string", std::string("$8388608\r\n") + std::string(8 * big, 'y') + "\r\n", true},
  };
  const ParseLimits limits;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs twice, once as a single feed and once in 64 KiB reads, so the bound and the
    // refusal must hold however the bytes arrive.
    for (const std::size_t piece : {c.wire.size(), std::size_t{64 * 1024}}) {
      resp::ReplyReader reader;
      ParseOutcome out;
      // Feeding stops at the first outcome that is not Incomplete, so a refusal ends the loop
      // before the rest of the wire is fed.
      for (std::size_t at = 0; at < c.wire.size() && out.status == Status::Incomplete; at += piece) {
        reader.feed(std::string_view(c.wire).substr(at, piece));
        out = reader.next();
      }
      if (!c.accepted) {
        ASSERT_EQ(out.status, Status::Invalid) << piece;
        // The error must mention memory, which tells the memory-budget refusal apart from other
        // Invalid causes.
        EXPECT_NE(out.error.find("in memory"), std::string::npos) << out.error;
        continue;
      }
      ASSERT_EQ(out.status, Status::Complete) << piece << " " << out.error;
      EXPECT_EQ(out.consumed, c.wire.size());
      // The allowed memory is the larger of the fixed floor and max_expansion times the wire size,
      // so small replies with a high ratio still pass.
      EXPECT_LE(memory_of(out.value), std::max(limits.memory_floor, limits.max_expansion * c.wire.size()));
    }
  }
}

TEST(RespParse, IncompleteBulkSaysHowMuchItNeeds) {
  ParseOutcome out = resp::parse_reply("$10\r\nabc");
  ASSERT_EQ(out.status, Status::Incomplete);
  // min_total is the 5-byte header "$10\r\n", the 10 body bytes and the closing CRLF: 5 + 10 + 2 =
  // 17, the total length needed before another try.
  EXPECT_EQ(out.min_total, 5u + 10u + 2u);
}

TEST(RespEncode, CommandsAreArraysOfBulkStrings) {
  // Empty and NUL-holding arguments are length-prefixed like any other. The expected string is
  // built with an explicit length of 36 so that its embedded NUL survives.
  EXPECT_EQ(resp::encode_command({"HSET", "k", "", std::string("a\0b", 3)}),
            std::string("*4\r\n$4\r\nHSET\r\n$1\r\nk\r\n$0\r\n\r\n$3\r\na\0b\r\n", 36));
}

TEST(RespConvert, RepliesOfTheWrongKindAreTypeErrors) {
  EXPECT_EQ(resp::as_i64(Value::int_(3)).value(), 3);
  // as_i64 also accepts a bulk string of digits; a non-numeric bulk is a Type error, not a parse
  // error.
  EXPECT_EQ(resp::as_i64(Value::bulk("12")).value(), 12);
  EXPECT_EQ(resp::as_i64(Value::bulk("x")).error().kind(), RespError::Kind::Type);
  EXPECT_EQ(resp::as_text(Value::simple("OK")).value(), "OK");
  EXPECT_FALSE(resp::as_text(Value::int_(1)));
  EXPECT_EQ(resp::as_optional_bytes(Value::nil()).value(), std::nullopt);
  EXPECT_FALSE(resp::as_optional_bytes(Value::array({})));
  EXPECT_FALSE(resp::as_text_list(Value::array({Value::bulk("a"), Value::int_(1)})));
  auto e = resp::as_i64(Value::array({Value::bulk("x\n")}));
  // The message shows the received value with control bytes escaped, so the newline appears as
  // \x0a.
  EXPECT_EQ(e.error().message(), "response was of incompatible type: integer expected, got array(bulk(\"x\\x0a\"))");
}

// Random bytes, truncations and byte flips of valid replies: the parser must
// return one of its three outcomes, never fault (the sanitizer build runs it).
TEST(RespFuzz, RandomAndDamagedRepliesNeverFault) {
  const std::vector<std::string> seeds = {
      "*3\r\n:3\r\n$1\r\na\r\n*4\r\n$9\r\nvec_score\r\n$3\r\n0.5\r\n$1\r\nx\r\n:1\r\n",
      "%2\r\n+a\r\n,1.5\r\n+b\r\n~1\r\n#t\r\n",
      "|1\r\n+k\r\n:1\r\n>1\r\n=5\r\ntxt:a\r\n",
      "*2\r\n*1\r\n$5\r\nid(n)\r\n*1\r\n*1\r\n:1\r\n",
      "-ERR x\r\n",
      "(123\r\n",
  };
  ParseLimits limits;
  limits.max_bulk = 1 << 16;
  limits.max_elements = 1 << 12;
  // The fixed seed 17 makes every run replay the same 20000 inputs.
  std::mt19937 rng(17);
  // The alphabet is mostly type bytes, CR, LF and digits, so random input often reaches header and
  // length parsing.
  const char alphabet[] = "*$%~>|=!+-:_,#(\r\n0123456789-abc";
  // The checks differ by outcome. Complete must consume between 1 and the input size. Invalid must
  // explain itself. Incomplete must ask for more bytes than it was given.
  auto check = [&](const std::string& input) {
    ParseOutcome out = resp::parse_reply(input, limits);
    if (out.status == Status::Complete) {
      ASSERT_LE(out.consumed, input.size());
      ASSERT_GT(out.consumed, 0u);
    } else if (out.status == Status::Invalid) {
      ASSERT_FALSE(out.error.empty());
    } else {
      ASSERT_GT(out.min_total, input.size());
    }
  };
  for (int round = 0; round < 20000; ++round) {
    std::string input;
    // The rounds cycle through three modes in turn: random bytes, a seed cut to a random length
    // from 0 to its full size, and a seed with 1 to 3 bytes overwritten by random values.
    const int mode = round % 3;
    if (mode == 0) {
      const std::size_t n = rng() % 48;
      for (std::size_t i = 0; i < n; ++i) input.push_back(alphabet[rng() % (sizeof alphabet - 1)]);
    } else {
      input = seeds[rng() % seeds.size()];
      if (mode == 1) {
        input.resize(rng() % (input.size() + 1));
      } else {
        for (int flips = 1 + rng() % 3; flips > 0; --flips)
          input[rng() % input.size()] = static_cast<char>(rng() % 256);
      }
    }
    check(input);
    // A failing ASSERT inside the lambda only returns from the lambda, so this check is what ends
    // the loop after the first fatal failure.
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace quorvel::veskdb
