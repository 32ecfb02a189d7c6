/*
 * Tests the writing side: append_quoted escaping, the large-text path, number text from append_f32
 * and append_f64, dump of whole trees, and the Writer call chain. Float output is checked against
 * fixed strings and also read back through Reader, bit for bit, from random bit patterns.
 */
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "quorvel/json.hpp"

namespace json = quorvel::json;

namespace {

// Quotes into an empty buffer so each case compares a single string.
std::string as_literal(std::string_view s) {
  std::string out;
  json::append_quoted(out, s);
  return out;
}

TEST(AppendQuoted, EscapesOnlyWhatJsonRequires) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\" \\ now", R"("say \"hi\" \\ now")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"\x7f/", "\"\x7f/\""},  // DEL and '/' need no escape
      {"é 😀", "\"é 😀\""},
  };
  for (const auto& c : cases) EXPECT_EQ(as_literal(c.in), c.out) << c.out;
}

// A text of a megabyte or more is appended after sizing the output once; the
// text is the same as piece by piece.
TEST(AppendQuoted, ALargeTextAfterOtherOutput) {
  // Ten bytes covering a quote, a backslash, a newline, a control byte, a 2-byte UTF-8 character
  // and a NUL; the explicit length keeps the NUL.
  const std::string unit = std::string("a\"b\\\n\x01 é\0", 10);
  const std::string unit_quoted = as_literal(unit);
  std::string text, inner;
  // Growing to 3 MiB puts the text over kLargeText, and the prefix already in out must survive the
  // resize. Each small unit takes the ordinary path, which builds the expected text.
  while (text.size() < (std::size_t{3} << 20)) {
    text += unit;
    inner += unit_quoted.substr(1, unit_quoted.size() - 2);
  }
  std::string out = "{\"content\":";
  json::append_quoted(out, text);
  out += '}';
  EXPECT_EQ(out, "{\"content\":\"" + inner + "\"}");
}

TEST(AppendFloat, ShortestFormsWithNormalisedExponent) {
  const struct {
    double v;
    const char* text;
  } f64_cases[] = {
      {0.5, "0.5"},         {1.0, "1.0"},       {0.0, "0.0"},        {-0.0, "-0.0"},
      {100.0, "100.0"},     {-2.0, "-2.0"},     {0.1, "0.1"},        {1e20, "1e20"},
      {1e-7, "1e-7"},       {1.5e300, "1.5e300"}, {1e16, "1e16"},    {-2.5e-10, "-2.5e-10"},
      {5e-324, "5e-324"},   {DBL_MAX, "1.7976931348623157e308"},
  };
  // -0.0 keeps its sign and gains ".0". 1e16 and above use exponent form with no '+'.
  for (const auto& c : f64_cases) {
    std::string out;
    json::append_f64(out, c.v);
    EXPECT_EQ(out, c.text);
  }
  const struct {
    float v;
    const char* text;
  } f32_cases[] = {
      {1.0f, "1.0"},  {0.1f, "0.1"},  {-0.0f, "-0.0"},          {16777216.0f, "16777216.0"},
      {1e10f, "1e10"}, {1e-7f, "1e-7"}, {FLT_MAX, "3.4028235e38"}, {1e-45f, "1e-45"},
  };
  for (const auto& c : f32_cases) {
    std::string out;
    json::append_f32(out, c.v);
    EXPECT_EQ(out, c.text);
  }
}

// Every finite value must read back bit for bit, through our own reader.
TEST(AppendFloat, RoundTripsThroughReader) {
  // The fixed seed makes any failing pattern repeat. The low 32 bits serve as a float and all 64
  // bits as a double.
  std::mt19937_64 gen(7);
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t bits = gen();
    float f;
    const auto b32 = static_cast<std::uint32_t>(bits);
    std::memcpy(&f, &b32, sizeof f);
    if (std::isfinite(f)) {
      std::string s;
      json::append_f32(s, f);
      json::Reader r(s);
      const float back = r.read_f32();
      // memcmp rather than ==, so that -0.0 read back as 0.0 would fail.
      ASSERT_EQ(std::memcmp(&back, &f, sizeof f), 0) << s;
    }
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (std::isfinite(d)) {
      std::string s;
      json::append_f64(s, d);
      json::Reader r(s);
      const double back = r.read_f64();
      ASSERT_EQ(std::memcmp(&back, &d, sizeof d), 0) << s;
    }
  }
}

TEST(AppendValue, SortsKeysByBytesAndFixesNumberForms) {
  json::Value v = json::Value::object();
  v["b"] = 1;
  v["a"] = json::Value::array({-3, std::numeric_limits<std::uint64_t>::max(), 2.0, 0.25});
  v["é"] = "x\"y";
  v["Z"] = json::Value::object({{"y", nullptr}, {"x", true}});
  v["n"] = std::numeric_limits<double>::quiet_NaN();
  v["i"] = -std::numeric_limits<double>::infinity();
  v["e"] = json::Value::object();
  v["f"] = json::Value::array();
  // Keys sort by byte value: uppercase Z comes before lowercase, and the UTF-8 lead byte of é
  // comes after all of ASCII. NaN and -infinity become null, and 2.0 keeps its point.
  EXPECT_EQ(json::dump(v),
            R"({"Z":{"x":true,"y":null},"a":[-3,18446744073709551615,2.0,0.25],"b":1,)"
            R"("e":{},"f":[],"i":null,"n":null,"é":"x\"y"})");
}

TEST(Writer, PlacesSeparatorsAcrossNesting) {
  json::Writer w;
  w.begin_object()
      .key("id").string("a\nb")
      .key("n").u64(7)
      .key("neg").i64(-7)
      .key("list").begin_array().begin_object().end_object().begin_array().end_array().null().end_array()
      .key("emb").f32_array({1.0f, std::numeric_limits<float>::infinity(), 0.5f})
      .key("x").f64(std::nan(""))
      .key("ok").boolean(false)
      .key("meta").value(json::Value::object({{"k", 1.0}}))
      .end_object();
  EXPECT_EQ(w.str(),
            R"({"id":"a\nb","n":7,"neg":-7,"list":[{},[],null],"emb":[1.0,null,0.5],"x":null,"ok":false,"meta":{"k":1.0}})");

  json::Writer top;
  // In nested arrays, commas restart at each level and resume in the outer one; take hands back
  // the text.
  top.begin_array().u64(1).begin_array().u64(2).u64(3).end_array().u64(4).end_array();
  EXPECT_EQ(top.take(), "[1,[2,3],4]");
}

}  // namespace
