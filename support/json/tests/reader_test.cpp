/*
 * Tests the pull Reader and the read_all entry point. It covers building Value trees, decoding
 * strings, rejecting malformed input, depth limits, typed number reads and reading records field
 * by field. Most checks run text through read_all and compare the result or the exact error text,
 * so message wording is pinned down too. Wherever both are tried, skip_value must refuse the same
 * input that reading refuses.
 */
#include <cmath>
#include <limits>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "quorvel/json.hpp"

namespace json = quorvel::json;
using json::Value;

namespace {

// Reads one value of any kind; read_all also rejects anything after it, as the Finish test shows.
std::expected<Value, std::string> parse(std::string_view text) {
  return json::read_all(text, [](json::Reader& r) { return r.read_value(); });
}

// On success this returns a marker string, so an input that is wrongly accepted shows up as a
// mismatch in EXPECT_EQ rather than as an access to a missing error.
std::string error_of(std::string_view text) {
  auto v = parse(text);
  return v ? std::string("<no error>") : v.error();
}

TEST(ReadValue, BuildsTreesWithIntegerAndFloatKinds) {
  auto v = parse(R"( {"a": [1, -2, 1.0, 1e2, 18446744073709551615, 18446744073709551616, -9223372036854775809],
                     "b": {"c": null, "d": true, "e": false, "f": ""}, "a2": [] } )");
  ASSERT_TRUE(v) << v.error();
  const Value& a = (*v)["a"];
  // A '.' or an exponent makes a number float even when it is integral, as with 1.0 and 1e2. The
  // value one past the u64 maximum and the value one below the i64 minimum both fall back to
  // float.
  const Value::value_t kinds[] = {Value::value_t::number_unsigned, Value::value_t::number_integer,
                                  Value::value_t::number_float,    Value::value_t::number_float,
                                  Value::value_t::number_unsigned, Value::value_t::number_float,
                                  Value::value_t::number_float};
  ASSERT_EQ(a.size(), std::size(kinds));
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].type(), kinds[i]) << i;
  EXPECT_EQ(a[4].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(a[1].get<std::int64_t>(), -2);
  EXPECT_EQ((*v)["b"], Value::parse(R"({"c":null,"d":true,"e":false,"f":""})"));
  EXPECT_TRUE((*v)["a2"].is_array());
}

TEST(ReadValue, RepeatedKeyKeepsLast) {
  // The later value replaces the earlier one even when its type differs.
  auto v = parse(R"({"k":1,"k":{"x":2}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, Value::parse(R"({"k":{"x":2}})"));
}

TEST(ReadString, DecodesEscapesAndKeepsUtf8) {
  const struct {
    const char* in;
    std::string out;
  } cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u00E9")", "éé"},
      {R"("\u20ac")", "€"},
      {R"("\uD83D\uDE00")", "😀"},
      {R"("a\u0000b")", std::string("a\0b", 3)},
      {"\"é 😀 \x7f\"", "é 😀 \x7f"},
  };
  for (const auto& c : cases) {
    json::Reader r(c.in);
    EXPECT_EQ(r.read_string(), c.out) << c.in;
    EXPECT_NO_THROW(r.finish());
  }
}

// Plain runs are passed over a word or a vector at a time: what ends them
// is found at every place within a word, within a vector of 32 bytes and
// past it, and at the end of the text.
TEST(ReadString, FindsEveryStopInLongRuns) {
  // Pads from 0 to 99 move each stop across word and 32-byte boundaries.
  for (std::size_t pad = 0; pad < 100; ++pad) {
    SCOPED_TRACE(pad);
    const std::string run(pad, 'a');
    const std::string text = "\"" + run + "\\n" + run + "\xC3\xA9" + run + "\x7F ~" + run + "\"";
    json::Reader ok(text);
    EXPECT_EQ(ok.read_string(), run + "\n" + run + "\xC3\xA9" + run + "\x7F ~" + run);
    // Offsets count from the opening quote at 0, so a bad byte after pad letters is at pad + 1.
    EXPECT_EQ(error_of("\"" + run + "\x1F" + run + "\""),
              "control character in string, found byte 0x1f at offset " + std::to_string(pad + 1));
    EXPECT_EQ(error_of("\"" + run + "\xFF" + run + "\""),
              "invalid UTF-8 in string, found byte 0xff at offset " + std::to_string(pad + 1));
    // An unterminated string must end in the same error whatever its length.
    EXPECT_EQ(error_of("\"" + run), "unexpected end of input in string");
  }
}

TEST(ReadValue, RejectsMalformedInput) {
  // Includes missing and extra commas, bad keys, leading zeros, bare signs and points, non-JSON
  // literals, raw control bytes, bad escapes, unpaired surrogates, invalid UTF-8 sequences and a
  // leading byte-order mark.
  const char* cases[] = {
      "", " ", "{", "[", "[1,]", "[,1]", "[1 2]", R"({"a":1,})", R"({,"a":1})", R"({"a" 1})",
      R"({"a":1 "b":2})", "{a:1}", "{'a':1}", "01", "-01", "1.", ".5", "-", "1e", "1e+", "+1",
      "NaN", "Infinity", "tru", "nul", "True",
      R"("abc)", "\"\x01\"", "\"a\nb\"", R"("\x")", R"("\u12G4")", R"("\u12")",
      R"("\uD800")", R"("\uDC00")", R"("\uD800\u0041")", R"("\uD800x")",
      "\"\xC3\"", "\"\xC0\xAF\"", "\"\xE0\x80\xAF\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"",
      "\"\xFF\"", "\"\x80\"", "\xEF\xBB\xBF{}",
  };
  for (const char* c : cases) {
    auto v = parse(c);
    EXPECT_FALSE(v) << "accepted: " << c;
    // Skipping must be as strict as reading.
    auto s = json::read_all(c, [](json::Reader& r) { r.skip_value(); });
    EXPECT_FALSE(s) << "skipped: " << c;
  }
  // Out of range is a value error, not a syntax one: reading fails, skipping
  // an unknown field holding it does not.
  EXPECT_EQ(error_of("[-1e400]"), "invalid value: number `-1e400` out of range, expected f64");
  EXPECT_TRUE(json::read_all("1e400", [](json::Reader& r) { r.skip_value(); }));
}

TEST(ReadValue, ErrorMessagesSayWhatWentWrong) {
  // Syntax errors name what was expected and what was found, with a byte offset; end of input
  // gives no offset.
  EXPECT_EQ(error_of(""), "unexpected end of input");
  EXPECT_EQ(error_of("[1 2]"), "expected ',' or ']', found '2' at offset 3");
  EXPECT_EQ(error_of("\"\xFF\""), "invalid UTF-8 in string, found byte 0xff at offset 1");
  EXPECT_EQ(error_of(R"("\uDE00")"), "lone surrogate in \\u escape at offset 1");
}

TEST(Finish, AllowsOnlyJsonWhitespaceAfterTheValue) {
  // Only space, newline, tab and carriage return may follow the value; a form feed counts as
  // trailing data.
  EXPECT_TRUE(parse("{} \n\t\r"));
  for (const char* c : {"{}{}", "[1]]", "1 2", "{} x", "{}\f", "null,"}) {
    EXPECT_EQ(error_of(c), "trailing characters") << c;
  }
}

TEST(Depth, DeepNestingFailsCleanly) {
  // n opening brackets followed by n closing ones: max_depth levels pass, and one more level
  // fails.
  const auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(parse(nested(json::Reader::max_depth)));
  EXPECT_FALSE(parse(nested(json::Reader::max_depth + 1)));
  // A million unclosed brackets must fail by the depth limit, for both reading and skipping,
  // instead of running out of stack.
  const std::string hostile(1'000'000, '[');
  EXPECT_FALSE(parse(hostile));
  EXPECT_FALSE(json::read_all(hostile, [](json::Reader& r) { r.skip_value(); }));
  // 200 nested single-key objects form valid JSON, but the test expects them to be refused for
  // their depth.
  const std::string objects = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += R"({"a":)";
    return s + "1" + std::string(200, '}');
  }();
  EXPECT_FALSE(parse(objects));
}

using Outcome = std::variant<std::uint64_t, std::string>;  // value or error text

TEST(ReadU64, RangeAndTypeErrors) {
  constexpr std::uint64_t u32 = 4294967295;
  constexpr std::uint64_t u64 = std::numeric_limits<std::uint64_t>::max();
  const struct {
    const char* in;
    std::uint64_t max;
    const char* what;
    Outcome out;
  } cases[] = {
      {"0", u32, "u32", std::uint64_t{0}},
      {"-0", u32, "u32", std::uint64_t{0}},
      {"4294967295", u32, "u32", u32},
      {"18446744073709551615", u64, "u64", u64},
      {"4294967296", u32, "u32", "invalid value: integer `4294967296`, expected u32"},
      {"-1", u32, "u32", "invalid value: integer `-1`, expected u32"},
      {"-99999999999999999999", u64, "u64", "invalid value: integer `-99999999999999999999`, expected u64"},
      {"18446744073709551616", u64, "u64", "invalid value: integer `18446744073709551616`, expected u64"},
      {"256", 255, "u8", "invalid value: integer `256`, expected u8"},
      {"1.5", u32, "u32", "invalid type: floating point `1.5`, expected u32"},
      {"1e3", u64, "u64", "invalid type: floating point `1e3`, expected u64"},
      {R"("x")", u64, "u64", R"(invalid type: string "x", expected u64)"},
      {"null", u64, "u64", "invalid type: null, expected u64"},
      {"true", u64, "u64", "invalid type: boolean `true`, expected u64"},
      {"[1]", u64, "u64", "invalid type: an array, expected u64"},
      {"{}", u64, "u64", "invalid type: an object, expected u64"},
  };
  for (const auto& c : cases) {
    // max bounds the value and what names the type in the message. "-0" reads as 0. Going past
    // either end of the range, a fraction or exponent, and a non-number each get their own
    // wording.
    auto got = json::read_all(c.in, [&](json::Reader& r) { return r.read_u64(c.max, c.what); });
    if (const auto* want = std::get_if<std::uint64_t>(&c.out)) {
      ASSERT_TRUE(got) << c.in << ": " << got.error();
      EXPECT_EQ(*got, *want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error(), std::get<std::string>(c.out));
    }
  }
}

TEST(ReadI64, FullRangeOnly) {
  auto read = [](const char* s) { return json::read_all(s, [](json::Reader& r) { return r.read_i64(); }); };
  // Both ends of i64 read exactly. One past the maximum is a value error, while "-1.0" is a type
  // error even though it is integral.
  EXPECT_EQ(read("-9223372036854775808").value(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(read("9223372036854775807").value(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(read("9223372036854775808").error(), "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(read("-1.0").error(), "invalid type: floating point `-1.0`, expected i64");
}

TEST(ReadFloat, RoundsOnceAndHandlesRangeEnds) {
  auto f64 = [](const char* s) { return json::read_all(s, [](json::Reader& r) { return r.read_f64(); }); };
  auto f32 = [](const char* s) { return json::read_all(s, [](json::Reader& r) { return r.read_f32(); }); };
  EXPECT_EQ(f64("3").value(), 3.0);
  EXPECT_EQ(f64("-2.5e-3").value(), -0.0025);
  EXPECT_EQ(f64("5e-324").value(), std::numeric_limits<double>::denorm_min());
  // Underflow rounds to zero and keeps the sign; overflow is an error, not infinity.
  EXPECT_EQ(f64("1e-400").value(), 0.0);
  EXPECT_TRUE(std::signbit(f64("-1e-400").value()));
  EXPECT_EQ(f64("0.000000001e-400").value(), 0.0);
  EXPECT_FALSE(f64("1e400"));
  EXPECT_FALSE(f64("1000000000000000000000e300"));
  EXPECT_FALSE(f64("\"1\""));
  // Just above the midpoint between 1 and the next float: reading through a
  // double would land on the midpoint and round down to 1.
  EXPECT_EQ(f32("1.00000005960464477539062500001").value(), std::nextafter(1.0f, 2.0f));
  EXPECT_EQ(f32("0.1").value(), 0.1f);
  EXPECT_EQ(f32("1e-50").value(), 0.0f);
  EXPECT_EQ(f32("1e39").error(), "invalid value: number `1e39` out of range, expected f32");
}

// A struct read the way record readers do it: any key order, unknown keys
// skipped, duplicates and missing fields reported by name.
struct Rec {
  std::string a;
  std::vector<std::uint64_t> b;
  bool c_null = false;
};

// Indexes follow the FieldSet constructor order: 0 for a, 1 for b, 2 for c. Any other key falls to
// default and is skipped.
Rec read_rec(json::Reader& r) {
  Rec rec;
  json::FieldSet fields{"a", "b", "c"};
  r.begin_object();
  std::string key;
  while (r.next_key(key)) {
    switch (fields.take(key)) {
      case 0: rec.a = r.read_string(); break;
      case 1:
        r.begin_array();
        while (r.next_element()) rec.b.push_back(r.read_u64());
        break;
      // A null for c is recorded; any other value is skipped with no type check.
      case 2: rec.c_null = r.try_null(); if (!rec.c_null) r.skip_value(); break;
      default: r.skip_value();
    }
  }
  // b is checked before a, so an object missing both reports b.
  fields.require({1, 0});
  return rec;
}

TEST(PullReader, ReadsRecordsStrictly) {
  // The unknown key comes first and holds nested values, showing that skip_value passes over a
  // whole subtree; the trailing newline is allowed.
  auto ok = json::read_all(R"({"skip":{"deep":[true,null,"x",{"y":[]}]},"b":[1,2],"c":null,"a":"x"}
)", read_rec);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->a, "x");
  EXPECT_EQ(ok->b, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_TRUE(ok->c_null);

  const struct {
    const char* in;
    const char* error;
  } cases[] = {
      {R"({"a":"x","b":[],"a":"y"})", "duplicate field `a`"},
      {R"({"a":"x"})", "missing field `b`"},
      {R"({})", "missing field `b`"},  // first missing in require() order
      {R"({"b":[]})", "missing field `a`"},
      {R"({"a":"x","b":[]} {})", "trailing characters"},
      {R"({"a":1,"b":[]})", "invalid type: integer `1`, expected a string"},
      {R"({"a":"x","b":{}})", "invalid type: an object, expected an array"},
      {R"(["x",[]])", "invalid type: an array, expected an object"},
  };
  for (const auto& c : cases) {
    auto got = json::read_all(c.in, read_rec);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error(), c.error) << c.in;
  }
}

TEST(PullReader, TryNullConsumesOnlyNull) {
  json::Reader r(R"([null, 5])");
  r.begin_array();
  ASSERT_TRUE(r.next_element());
  EXPECT_TRUE(r.try_null());
  ASSERT_TRUE(r.next_element());
  // A failed try_null leaves the number unread, so peek and read_u64 still see it.
  EXPECT_FALSE(r.try_null());
  EXPECT_EQ(r.peek(), json::Kind::Number);
  EXPECT_EQ(r.read_u64(), 5u);
  // After the last element, next_element reports the end, and finish then finds nothing left.
  EXPECT_FALSE(r.next_element());
  EXPECT_NO_THROW(r.finish());
}

}  // namespace
