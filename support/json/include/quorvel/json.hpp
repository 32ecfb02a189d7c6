// JSON helpers: nlohmann::json for value trees (object keys in byte order),
// a compact writer that keeps fields in the order they are written and fixes
// the number forms, and a strict pull reader that reports duplicate and
// missing fields and trailing characters.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::json {

using Value = nlohmann::json;

// ---------------------------------------------------------------- writing

// Appends `text` as a JSON string literal: quotes, backslash escapes for '"'
// and '\\', \b \f \n \r \t, \u00XX for other control characters; everything
// else (non-ASCII included) is copied as is.
void append_quoted(std::string& out, std::string_view text);

// Shortest decimal text that reads back to the same value; integral values
// keep a ".0"; exponents without '+' or leading zeros ("1e-7", "1e20").
// Non-finite values are not numbers: callers write null (the Writer does).
void append_f32(std::string& out, float v);
void append_f64(std::string& out, double v);

// Thrown by append_value, dump and Writer::value for a tree nested deeper
// than Reader::max_depth, which nothing could read back.
class WriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Compact value text: object keys in byte order (nested too), numbers in
// the forms above, NaN and infinities as null.
void append_value(std::string& out, const Value& v);
std::string dump(const Value& v);

// Streaming compact writer; commas and colons are placed automatically.
class Writer {
 public:
  Writer() = default;
  explicit Writer(std::size_t reserve) { out_.reserve(reserve); }

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);

  Writer& string(std::string_view s);
  Writer& u64(std::uint64_t v);
  Writer& i64(std::int64_t v);
  Writer& boolean(bool v);
  Writer& null();
  Writer& f32(float v);   // null when not finite
  Writer& f64(double v);  // null when not finite
  Writer& value(const Value& v);
  Writer& f32_array(const std::vector<float>& v);

  const std::string& str() const { return out_; }
  // The text, without the spare capacity of a generous reserve or of
  // doubling: records are often held by the thousand until one write.
  std::string take() {
    if (out_.capacity() - out_.size() > out_.size() / 4) out_.shrink_to_fit();
    return std::move(out_);
  }

 private:
  void before_value();
  std::string out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool after_key_ = false;
};

// ---------------------------------------------------------------- reading

// Thrown by Reader and by record readers built on it; caught at the API edge
// (read_all) and turned into an error value. Never crosses a component.
class ReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Kind { Null, Bool, Number, String, Array, Object };

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Kind of the next value (skips white space); throws at end of input.
  Kind peek();

  void begin_object();
  // Reads the next key of the current object into `key` and returns true, or
  // consumes the closing brace and returns false.
  bool next_key(std::string& key);
  void begin_array();
  // True when another element follows (positioned at it); false after
  // consuming the closing bracket.
  bool next_element();

  std::string read_string();
  bool read_bool();
  // Consumes a null and returns true; returns false (consuming nothing)
  // when the next value is not null.
  bool try_null();
  // A value of the wrong kind throws "invalid type: {found}, expected {what}"
  // (found like `string "x"`, `floating point `1.5``, `null`).

  // Integers only (no fraction or exponent); out of range, negatives
  // included, throws "invalid value: integer `{}`, expected {what}" with
  // `what` like "u32". "-0" reads as 0.
  std::uint64_t read_u64(std::uint64_t max = UINT64_MAX, std::string_view what = "u64");
  std::int64_t read_i64();
  // Any number, rounded once to the nearest value of the type; values too
  // small for the type read as (signed) zero, too large ones throw.
  double read_f64();
  float read_f32();
  // Any value; a repeated object key keeps the last one. Integers become
  // number_unsigned / number_integer (number_float beyond 64 bits).
  Value read_value();
  // Checks the syntax (and UTF-8) of the value without building it; number
  // ranges are not checked.
  void skip_value();

  // After the top-level value: only spaces, tabs, CR and LF may follow;
  // anything else throws "trailing characters".
  void finish();

  [[noreturn]] void fail(const std::string& message) const;
  std::size_t position() const { return pos_; }

  // Containers nested deeper than this fail, so hostile input cannot
  // exhaust the stack of read_value / skip_value.
  static constexpr int max_depth = 128;

 private:
  void skip_ws();
  char next_char();
  std::string_view number_token();
  // Decodes the string at the cursor into `out`, or only validates it when
  // `out` is null.
  void scan_string(std::string* out);
  void expect_literal(std::string_view word);
  void enter();
  void leave();
  [[noreturn]] void syntax_error(const std::string& what) const;
  [[noreturn]] void type_error(std::string_view expected);
  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  // No member of the innermost open container read yet, so the next
  // next_key/next_element expects no comma. One flag suffices: an inner
  // container is always closed before its parent reads on.
  bool first_ = false;
};

// Bookkeeping of a struct's fields while its object is read.
class FieldSet {
 public:
  FieldSet(std::initializer_list<std::string_view> names);
  // Index of `key`, or -1 for a key that is not a field (to be skipped).
  // A field seen before throws "duplicate field `{}`".
  int take(std::string_view key);
  bool seen(int index) const { return seen_.at(index); }
  // Throws "missing field `{}`" for the first listed index not seen.
  void require(std::initializer_list<int> indexes) const;

 private:
  std::vector<std::string_view> names_;
  std::vector<bool> seen_;
};

// Runs `fn(reader)` over the whole text and checks for trailing characters;
// any ReadError becomes the error value.
template <class F>
auto read_all(std::string_view text, F&& fn)
    -> std::expected<decltype(fn(std::declval<Reader&>())), std::string> {
  Reader r(text);
  try {
    if constexpr (std::is_void_v<decltype(fn(r))>) {
      fn(r);
      r.finish();
      return {};
    } else {
      auto v = fn(r);
      r.finish();
      return v;
    }
  } catch (const ReadError& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace quorvel::json
