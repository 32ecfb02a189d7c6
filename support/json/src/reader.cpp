/*
 * Pulls JSON from a string_view cursor one value at a time. peek classifies the next value, and
 * begin_object/next_key and begin_array/next_element walk containers while enter and leave track
 * depth and one first-member flag. The read_* methods check kind and range before converting.
 * Strings take a fast path (AVX2 blocks when the CPU has them, then eight-byte words) over plain
 * bytes, stopping at quotes, backslashes, control bytes and non-ASCII, which get full escape,
 * surrogate and UTF-8 checks. Every error throws ReadError through fail, with an offset where one
 * is known. FieldSet records which named fields an object reader has taken.
 */
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "quorvel/json.hpp"

namespace quorvel::json {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// number_token has already checked the syntax, so any '.', 'e' or 'E' marks a token that is not a
// plain integer.
bool is_integer_token(std::string_view tok) {
  return tok.find_first_of(".eE") == std::string_view::npos;
}

std::string describe(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Printable ASCII is shown quoted, anything else as two hex digits: a newline becomes "byte
  // 0x0a".
  if (u >= 0x20 && u < 0x7F) return std::string("'") + c + "'";
  constexpr char hex[] = "0123456789abcdef";
  return std::string("byte 0x") + hex[u >> 4] + hex[u & 0xF];
}

// Length of the well-formed UTF-8 sequence starting at `i`, or 0. Rejects
// overlong forms, encoded surrogates and code points above U+10FFFF.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  // Reads past the end yield 0, which no continuation range accepts, so a sequence cut off by the
  // end of the text is rejected.
  auto at = [&](std::size_t k) -> unsigned {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
  };
  auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    const unsigned c = at(k);
    return c >= lo && c <= hi;
  };
  const unsigned b = at(0);
  // Lead bytes C0, C1 and F5 and above fall through to 0. The narrowed second-byte ranges reject
  // overlong forms (E0, F0), surrogates (ED) and code points past U+10FFFF (F4). For example, C3
  // A9 gives 2.
  if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
  if (b == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if (b == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (b >= 0xE1 && b <= 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (b == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (b >= 0xF1 && b <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (b == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// Bit 7 set in each byte of w that a string cannot pass over as it is: a
// quote, a backslash, a control byte or a byte of a multibyte sequence. Eight
// bytes are tested at once with no carry between them (SWAR), so the lowest
// set bit is exact.
std::uint64_t special_bytes(std::uint64_t w) {
  constexpr std::uint64_t kBytes = 0x0101010101010101, kLow7 = kBytes * 0x7F;
  // zero(x) sets bit 7 in each byte that is 0: adding 0x7F to the low 7 bits reaches bit 7 unless
  // they are all clear, and OR-ing x covers the high bit. So zero(w ^ quotes) marks the quote
  // bytes.
  auto zero = [&](std::uint64_t x) { return ~(((x & kLow7) + kLow7) | x); };
  // Adding 0x60 to the low 7 bits sets bit 7 exactly when they are 0x20 or more (0x1F + 0x60 =
  // 0x7F, 0x20 + 0x60 = 0x80), so the inverse flags controls. Bytes from 0x80 are flagged by w's
  // own bit 7. No sum exceeds 0xFF, so bytes never carry into each other.
  const std::uint64_t control = ~((w & kLow7) + kBytes * 0x60);  // below 0x20 in the low 7 bits
  return (w | control | zero(w ^ (kBytes * '"')) | zero(w ^ (kBytes * '\\'))) & (kBytes * 0x80);
}

#if defined(__x86_64__) && defined(__GNUC__)
// The plain bytes (no byte special_bytes finds) at the start of [p, p + n),
// 32 at a time with AVX2; a multiple of 32, which the word loop finishes.
__attribute__((target("avx2,bmi"))) std::size_t plain_prefix_avx2(const char* p, std::size_t n) {
  const __m256i quote = _mm256_set1_epi8('"'), backslash = _mm256_set1_epi8('\\'), space = _mm256_set1_epi8(0x20);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    // Signed, bytes from 0x80 on are below 0x20 as well: control bytes and
    // multibyte sequences in one test.
    const __m256i special = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash)),
                                            _mm256_cmpgt_epi8(space, v));
    // movemask packs one bit per byte, so the trailing-zero count is the index of the first
    // special byte in this block.
    if (const auto found = static_cast<std::uint32_t>(_mm256_movemask_epi8(special)))
      return i + static_cast<std::size_t>(_tzcnt_u32(found));
  }
  // No special byte in any full block: the count is a multiple of 32, and any tail under 32 bytes
  // is left to the word loop.
  return i;
}

std::size_t plain_prefix(const char* p, std::size_t n) {
  // The CPU check runs once and is cached. Texts under 64 bytes skip AVX2 and return 0, leaving
  // all the work to the word loop.
  static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi");
  return avx2 && n >= 64 ? plain_prefix_avx2(p, n) : 0;
}
#else
std::size_t plain_prefix(const char*, std::size_t) { return 0; }
#endif

// Standard UTF-8 encoding in one to four bytes. scan_string only passes code points up to 0x10FFFF
// that are not lone surrogates.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decimal position of the leading digit of a number token (1 for 1..9.99,
// 0 for 0.1..0.99, ...). from_chars only says "out of range"; this tells an
// underflow (read as zero) from an overflow (an error).
std::int64_t decimal_magnitude(std::string_view tok) {
  std::size_t i = tok.front() == '-' ? 1 : 0;
  const std::size_t int_start = i;
  while (i < tok.size() && is_digit(tok[i])) ++i;
  std::int64_t mag = 0;
  // An integer part other than "0" gives its digit count ("123.4" → 3). A "0." part gives minus
  // the zeros after the point ("0.001" → -2).
  if (tok.substr(int_start, i - int_start) != "0") {
    mag = static_cast<std::int64_t>(i - int_start);
  } else if (i < tok.size() && tok[i] == '.') {
    ++i;
    while (i < tok.size() && tok[i] == '0') --mag, ++i;
  }
  const auto e = tok.find_first_of("eE");
  if (e == std::string_view::npos) return mag;
  std::size_t k = e + 1;
  // number_token guarantees a digit after the 'e' and an optional sign, so tok[k] is in range
  // here.
  const bool neg = tok[k] == '-';
  if (tok[k] == '-' || tok[k] == '+') ++k;
  std::int64_t exp = 0;
  // The exponent is capped at 1e9 so absurdly long exponents cannot overflow; "1e-400" gives 1 -
  // 400 = -399.
  for (; k < tok.size(); ++k) exp = std::min<std::int64_t>(exp * 10 + (tok[k] - '0'), 1'000'000'000);
  return mag + (neg ? -exp : exp);
}

}  // namespace

void Reader::fail(const std::string& message) const { throw ReadError(message); }

void Reader::syntax_error(const std::string& what) const {
  // Errors at the end of input get one fixed message. Others name the offending character and its
  // offset, e.g. "expected ':', found 'x' at offset 5".
  if (pos_ >= text_.size()) fail("unexpected end of input");
  fail(what + ", found " + describe(text_[pos_]) + " at offset " + std::to_string(pos_));
}

void Reader::skip_ws() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

char Reader::next_char() {
  if (pos_ >= text_.size()) fail("unexpected end of input");
  return text_[pos_++];
}

Kind Reader::peek() {
  skip_ws();
  if (pos_ >= text_.size()) fail("unexpected end of input");
  const char c = text_[pos_];
  switch (c) {
    case '{': return Kind::Object;
    case '[': return Kind::Array;
    case '"': return Kind::String;
    case 't':
    case 'f': return Kind::Bool;
    case 'n': return Kind::Null;
    default:
      if (c == '-' || is_digit(c)) return Kind::Number;
      // syntax_error never returns, so this switch needs no value after it.
      syntax_error("expected a value");
  }
}

void Reader::enter() {
  // Depth is checked before the bracket is consumed, so opening container 129 fails and the offset
  // points at its bracket.
  if (depth_ >= max_depth) syntax_error("nesting deeper than " + std::to_string(max_depth) + " levels");
  ++depth_;
  // Consumes the '{' or '['. first_ = true lets the first key or element be read without a comma.
  ++pos_;
  first_ = true;
}

void Reader::leave() {
  // Consumes the closing bracket. The parent has just read this container as a member, so its next
  // member needs a comma and first_ turns false.
  ++pos_;
  --depth_;
  first_ = false;
}

void Reader::begin_object() {
  if (peek() != Kind::Object) type_error("an object");
  enter();
}

bool Reader::next_key(std::string& key) {
  skip_ws();
  auto at = [&](char c) { return pos_ < text_.size() && text_[pos_] == c; };
  // A closing brace is accepted before the comma test, so "{}" ends at once. After a comma the
  // code below demands a key, so "{\"a\":1,}" fails.
  if (at('}')) {
    leave();
    return false;
  }
  if (!first_) {
    if (!at(',')) syntax_error("expected ',' or '}'");
    ++pos_;
    skip_ws();
  }
  first_ = false;
  if (!at('"')) syntax_error("expected a string key");
  // scan_string appends, so the buffer is cleared first; callers can reuse one string for every
  // key.
  key.clear();
  scan_string(&key);
  skip_ws();
  if (!at(':')) syntax_error("expected ':'");
  // The cursor is left just after ':'; the caller must read or skip the member's value before the
  // next next_key.
  ++pos_;
  return true;
}

void Reader::begin_array() {
  if (peek() != Kind::Array) type_error("an array");
  enter();
}

bool Reader::next_element() {
  skip_ws();
  auto at = [&](char c) { return pos_ < text_.size() && text_[pos_] == c; };
  if (at(']')) {
    leave();
    return false;
  }
  if (!first_) {
    if (!at(',')) syntax_error("expected ',' or ']'");
    ++pos_;
    skip_ws();
    // Rejects a trailing comma such as "[1,]" here; next_key gets the same effect from its key
    // check.
    if (at(']')) syntax_error("expected a value");
  }
  first_ = false;
  return true;
}

void Reader::scan_string(std::string* out) {
  ++pos_;  // opening quote
  // `run` marks the start of the plain bytes not yet copied. flush copies them in one append
  // before an escape or the closing quote.
  std::size_t run = pos_;
  auto flush = [&] {
    if (out) out->append(text_.substr(run, pos_ - run));
  };
  auto hex4 = [&]() -> std::uint32_t {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= text_.size()) fail("unexpected end of input");
      const char c = text_[pos_];
      int d;
      if (is_digit(c)) d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else syntax_error("expected a hex digit in \\u escape");
      v = v * 16 + static_cast<std::uint32_t>(d);
      ++pos_;
    }
    return v;
  };
  for (;;) {
    // Fast paths skip plain bytes first: AVX2 blocks, then eight-byte words. Under eight bytes
    // left, the plain-ASCII branch below advances one byte per pass.
    pos_ += plain_prefix(text_.data() + pos_, text_.size() - pos_);
    while (text_.size() - pos_ >= 8) {
      std::uint64_t w;
      std::memcpy(&w, text_.data() + pos_, 8);
      if (const std::uint64_t found = special_bytes(w)) {
        // The trailing-zero count divided by 8 turns a bit index into a byte count: a quote at
        // byte 2 sets bit 23, and 23 >> 3 = 2.
        pos_ += static_cast<std::size_t>(std::countr_zero(found)) >> 3;
        break;
      }
      pos_ += 8;
    }
    if (pos_ >= text_.size()) fail("unexpected end of input in string");
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      flush();
      ++pos_;
      return;
    }
    if (c == '\\') {
      flush();
      ++pos_;
      const char e = next_char();
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          std::uint32_t cp = hex4();
          if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone surrogate in \\u escape at offset " + std::to_string(pos_ - 6));
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            const std::size_t low_at = pos_;
            if (text_.substr(pos_, 2) != "\\u") fail("lone surrogate in \\u escape at offset " + std::to_string(pos_ - 6));
            pos_ += 2;
            const std::uint32_t lo = hex4();
            if (lo < 0xDC00 || lo > 0xDFFF) fail("lone surrogate in \\u escape at offset " + std::to_string(low_at - 6));
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          if (out) append_utf8(*out, cp);
          break;
        }
        default:
          // Steps back so the error reports the character after the backslash.
          --pos_;
          syntax_error("invalid escape");
      }
      if (plain && out) out->push_back(plain);
      // The next plain run starts after the escape.
      run = pos_;
      continue;
    }
    if (c < 0x20) syntax_error("control character in string");
    // Plain ASCII stays in the current run and is copied later by flush. Only bytes from 0x80 need
    // a UTF-8 check.
    if (c < 0x80) {
      ++pos_;
      continue;
    }
    // A multibyte sequence is validated and kept in the run without decoding.
    const std::size_t n = utf8_sequence(text_, pos_);
    if (n == 0) syntax_error("invalid UTF-8 in string");
    pos_ += n;
  }
}

std::string_view Reader::number_token() {
  const std::size_t start = pos_;
  auto at_digit = [&] { return pos_ < text_.size() && is_digit(text_[pos_]); };
  auto at = [&](char c) { return pos_ < text_.size() && text_[pos_] == c; };
  // JSON number grammar: "01", "-", "1." and "1e" are all rejected. The token is only sliced out;
  // conversion is left to the caller.
  if (at('-')) ++pos_;
  if (at('0')) {
    ++pos_;
    if (at_digit()) syntax_error("leading zero in number");
  } else if (at_digit()) {
    while (at_digit()) ++pos_;
  } else {
    syntax_error("expected a digit");
  }
  if (at('.')) {
    ++pos_;
    if (!at_digit()) syntax_error("expected a digit after '.'");
    while (at_digit()) ++pos_;
  }
  if (at('e') || at('E')) {
    ++pos_;
    if (at('+') || at('-')) ++pos_;
    if (!at_digit()) syntax_error("expected a digit in exponent");
    while (at_digit()) ++pos_;
  }
  return text_.substr(start, pos_ - start);
}

void Reader::expect_literal(std::string_view word) {
  // substr clamps at the end of the text, so a literal cut short there, like "nul", also fails
  // here.
  if (text_.substr(pos_, word.size()) != word) syntax_error("expected `" + std::string(word) + "`");
  pos_ += word.size();
}

void Reader::type_error(std::string_view expected) {
  std::string found;
  // The offending value is consumed to describe it. A malformed value throws its own syntax error
  // first. Arrays and objects are named without being read.
  switch (peek()) {
    case Kind::Null:
      expect_literal("null");
      found = "null";
      break;
    case Kind::Bool:
      if (text_[pos_] == 't') {
        expect_literal("true");
        found = "boolean `true`";
      } else {
        expect_literal("false");
        found = "boolean `false`";
      }
      break;
    case Kind::Number: {
      const auto tok = number_token();
      found = (is_integer_token(tok) ? "integer `" : "floating point `") + std::string(tok) + "`";
      break;
    }
    case Kind::String: {
      std::string s;
      scan_string(&s);
      found = "string ";
      // A string is decoded and then re-quoted, so the message shows it escaped, as in `string
      // "x"`.
      append_quoted(found, s);
      break;
    }
    case Kind::Array: found = "an array"; break;
    case Kind::Object: found = "an object"; break;
  }
  fail("invalid type: " + found + ", expected " + std::string(expected));
}

std::string Reader::read_string() {
  if (peek() != Kind::String) type_error("a string");
  std::string s;
  scan_string(&s);
  return s;
}

bool Reader::read_bool() {
  if (peek() != Kind::Bool) type_error("a boolean");
  if (text_[pos_] == 't') {
    expect_literal("true");
    return true;
  }
  expect_literal("false");
  return false;
}

bool Reader::try_null() {
  skip_ws();
  if (pos_ >= text_.size() || text_[pos_] != 'n') return false;
  expect_literal("null");
  return true;
}

std::uint64_t Reader::read_u64(std::uint64_t max, std::string_view what) {
  if (peek() != Kind::Number) type_error(what);
  const std::size_t start = pos_;
  const auto tok = number_token();
  if (!is_integer_token(tok)) {
    // The cursor is rewound so type_error re-reads the whole token and reports e.g. "floating
    // point `1.5`".
    pos_ = start;
    type_error(what);
  }
  auto out_of_range = [&] {
    fail("invalid value: integer `" + std::string(tok) + "`, expected " + std::string(what));
  };
  // "-0" is accepted as 0. Any other negative integer is out of range: "-1" with `what` "u32"
  // gives "invalid value: integer `-1`, expected u32".
  if (tok == "-0") return 0;
  if (tok.front() == '-') out_of_range();
  std::uint64_t v = 0;
  const auto r = std::from_chars(tok.data(), tok.data() + tok.size(), v);
  // from_chars fails on values past 2^64 - 1; `max` narrows the range further for smaller types.
  if (r.ec != std::errc{} || v > max) out_of_range();
  return v;
}

std::int64_t Reader::read_i64() {
  if (peek() != Kind::Number) type_error("i64");
  const std::size_t start = pos_;
  const auto tok = number_token();
  if (!is_integer_token(tok)) {
    pos_ = start;
    type_error("i64");
  }
  std::int64_t v = 0;
  // from_chars for a signed type takes the leading '-' itself; overflow either way gives the
  // out-of-range error.
  const auto r = std::from_chars(tok.data(), tok.data() + tok.size(), v);
  if (r.ec != std::errc{}) fail("invalid value: integer `" + std::string(tok) + "`, expected i64");
  return v;
}

namespace {

template <class T>
T parse_float(const Reader& r, std::string_view tok, std::string_view what) {
  T v{};
  // from_chars converts straight into T, so a float is rounded once from the decimal text, not by
  // way of double.
  const auto res = std::from_chars(tok.data(), tok.data() + tok.size(), v);
  if (res.ec == std::errc{}) return v;
  // Only out-of-range results get here. A magnitude of 0 or less means the number is below 1, so
  // it underflowed: "-1e-999" gives magnitude -998 and reads as -0. Larger magnitudes overflowed
  // and throw.
  if (decimal_magnitude(tok) <= 0) return tok.front() == '-' ? -T(0) : T(0);
  r.fail("invalid value: number `" + std::string(tok) + "` out of range, expected " + std::string(what));
}

}  // namespace

double Reader::read_f64() {
  if (peek() != Kind::Number) type_error("f64");
  return parse_float<double>(*this, number_token(), "f64");
}

float Reader::read_f32() {
  if (peek() != Kind::Number) type_error("f32");
  return parse_float<float>(*this, number_token(), "f32");
}

Value Reader::read_value() {
  switch (peek()) {
    case Kind::Null:
      expect_literal("null");
      return nullptr;
    case Kind::Bool:
      return read_bool();
    case Kind::String: {
      std::string s;
      scan_string(&s);
      return s;
    }
    case Kind::Number: {
      const auto tok = number_token();
      // Negative integers try int64 and others uint64. An integer that overflows both, like 2^64,
      // falls through to a double.
      if (is_integer_token(tok)) {
        const char* end = tok.data() + tok.size();
        if (tok.front() == '-') {
          std::int64_t i = 0;
          if (std::from_chars(tok.data(), end, i).ec == std::errc{}) return i;
        } else {
          std::uint64_t u = 0;
          if (std::from_chars(tok.data(), end, u).ec == std::errc{}) return u;
        }
      }
      return parse_float<double>(*this, tok, "f64");
    }
    case Kind::Array: {
      Value a = Value::array();
      begin_array();
      while (next_element()) a.push_back(read_value());
      return a;
    }
    case Kind::Object: {
      Value o = Value::object();
      begin_object();
      std::string k;
      // Assigning by key makes a repeated key overwrite the earlier member, so the last one wins.
      while (next_key(k)) {
        Value member = read_value();
        o[k] = std::move(member);
      }
      return o;
    }
  }
  return nullptr;  // unreachable: peek() covers every kind
}

void Reader::skip_value() {
  switch (peek()) {
    case Kind::Null: expect_literal("null"); return;
    case Kind::Bool: read_bool(); return;
    // A null output makes scan_string validate escapes and UTF-8 without building text. Numbers
    // are checked only for syntax, not range.
    case Kind::String: scan_string(nullptr); return;
    case Kind::Number: number_token(); return;
    case Kind::Array:
      begin_array();
      while (next_element()) skip_value();
      return;
    case Kind::Object: {
      begin_object();
      std::string k;
      while (next_key(k)) skip_value();
      return;
    }
  }
}

void Reader::finish() {
  skip_ws();
  // Only the whitespace skip_ws accepts may follow the top-level value.
  if (pos_ != text_.size()) fail("trailing characters");
}

FieldSet::FieldSet(std::initializer_list<std::string_view> names)
    : names_(names), seen_(names.size(), false) {}

int FieldSet::take(std::string_view key) {
  // Linear search over the names. A key that is not a field gives -1 so the caller can skip its
  // value; a second sighting throws "duplicate field".
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] != key) continue;
    if (seen_[i]) throw ReadError("duplicate field `" + std::string(key) + "`");
    seen_[i] = true;
    return static_cast<int>(i);
  }
  return -1;
}

void FieldSet::require(std::initializer_list<int> indexes) const {
  for (int i : indexes) {
    // at() bounds-checks each index, so an index past the names throws std::out_of_range, not
    // ReadError.
    if (!seen_.at(static_cast<std::size_t>(i))) {
      throw ReadError("missing field `" + std::string(names_.at(static_cast<std::size_t>(i))) + "`");
    }
  }
}

}  // namespace quorvel::json
