/*
 * Serialises JSON text in two ways: append_value and dump walk a whole Value tree recursively, and
 * Writer emits a document call by call into its own buffer. Both paths send strings through
 * append_quoted and numbers through the to_chars helpers, so escaping and number forms are the
 * same in each. Non-finite floats are written as null. The tree walk also stops at the reader's
 * nesting limit, so it never emits a document too deep for Reader to accept.
 */
#include "quorvel/json.hpp"

#include <charconv>
#include <cmath>

namespace quorvel::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// std::to_chars writes "1e+20" / "1e-07" and drops ".0" from integral
// values; the stored format wants "1e20", "1e-7" and "1.0".
void append_number_text(std::string& out, const char* first, const char* last) {
  std::string_view s(first, static_cast<std::size_t>(last - first));
  const auto e = s.find('e');
  if (e == std::string_view::npos) {
    out.append(s);
    // An integral value comes back from to_chars as "100" and becomes "100.0"; "0.5" already has a
    // point and is left as it is.
    if (s.find('.') == std::string_view::npos) out.append(".0");
    return;
  }
  // Example: "1e-07" keeps "1e", writes '-', then strips the zero to leave "1e-7"; "1e+20" drops
  // the '+' and becomes "1e20".
  out.append(s.substr(0, e + 1));
  auto exp = s.substr(e + 1);
  if (exp.front() == '+') {
    exp.remove_prefix(1);
  } else if (exp.front() == '-') {
    out.push_back('-');
    exp.remove_prefix(1);
  }
  while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
  out.append(exp);
}

template <class T>
void append_float(std::string& out, T v) {
  // to_chars with no format gives the shortest text that reads back to the same value, in fixed or
  // scientific form, whichever is shorter.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  append_number_text(out, buf, r.ptr);
}

template <class T>
void append_integer(std::string& out, T v) {
  // 24 bytes hold the 20 characters of the int64 minimum or the uint64 maximum.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

namespace {

// Below this a text grows its output the usual way.
constexpr std::size_t kLargeText = std::size_t{1} << 20;

std::size_t quoted_size(std::string_view text) {
  std::size_t n = text.size() + 2;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    n += (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') ? 1 : 5;
  }
  return n;
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  // A large text (a document) grows the output once, to its size and a
  // little more for what follows: growing by doubling would hold up to twice
  // the record, and the old and the new buffer at once on every step.
  if (text.size() >= kLargeText) {
    const std::size_t need = out.size() + quoted_size(text);
    if (need > out.capacity()) {
      std::string grown;
      // The output is copied into a fresh buffer sized once and then swapped in, so the text is
      // appended without any further reallocation; out's earlier contents are kept.
      grown.reserve(need + 4096);
      grown.append(out);
      out.swap(grown);
    }
  }
  out.push_back('"');
  // Bytes that need no escape are appended as one run each, not one byte at a time. run is where
  // the current plain run starts, and i is where it ends.
  std::size_t run = 0;  // start of the pending unescaped bytes
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  // Flushes the last plain run; for text with no escapes this is the whole text.
  out.append(text.substr(run));
  out.push_back('"');
}

void append_f32(std::string& out, float v) { append_float(out, v); }
void append_f64(std::string& out, double v) { append_float(out, v); }

namespace {

void append_nested(std::string& out, const Value& v, int depth) {
  using T = Value::value_t;
  // Only objects and arrays count toward the limit. A top-level container is at depth 0, so
  // exactly max_depth levels of nesting are allowed.
  const bool container = v.type() == T::object || v.type() == T::array;
  // Nothing is written that the reader would refuse, and a hostile tree
  // cannot exhaust the stack here.
  if (container && depth >= Reader::max_depth)
    throw WriteError("nesting deeper than " + std::to_string(Reader::max_depth) + " levels");
  switch (v.type()) {
    case T::object: {
      out.push_back('{');
      bool first = true;
      // Keys come out in the order items() yields them, which the writer test expects to be byte
      // order.
      for (const auto& [k, member] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        append_quoted(out, k);
        out.push_back(':');
        append_nested(out, member, depth + 1);
      }
      out.push_back('}');
      return;
    }
    case T::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        append_nested(out, e, depth + 1);
      }
      out.push_back(']');
      return;
    }
    case T::string: append_quoted(out, v.get_ref<const std::string&>()); return;
    case T::boolean: out.append(v.get<bool>() ? "true" : "false"); return;
    case T::number_integer: append_integer(out, v.get<std::int64_t>()); return;
    case T::number_unsigned: append_integer(out, v.get<std::uint64_t>()); return;
    case T::number_float: {
      const double d = v.get<double>();
      // NaN and the infinities have no JSON form and become null, matching Writer::f32 and
      // Writer::f64.
      if (std::isfinite(d)) {
        append_f64(out, d);
      } else {
        out.append("null");
      }
      return;
    }
    case T::null:
    case T::binary:     // not a JSON type; never built by this code
    case T::discarded:  // a parse failure marker; never stored
      out.append("null");
      return;
  }
}

}  // namespace

void append_value(std::string& out, const Value& v) { append_nested(out, v, 0); }

std::string dump(const Value& v) {
  std::string out;
  append_value(out, v);
  return out;
}

// A comma goes before a value, not after it. A value right after a key gets none, the first value
// in a container gets none, and every later value gets one. At top level first_ is empty, so
// nothing is added.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

Writer& Writer::begin_object() {
  before_value();
  out_.push_back('{');
  // Each open container pushes a first-element flag, and end_object or end_array pops it. Calls
  // must nest the way the document does.
  first_.push_back(true);
  return *this;
}

Writer& Writer::end_object() {
  first_.pop_back();
  out_.push_back('}');
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

Writer& Writer::end_array() {
  first_.pop_back();
  out_.push_back(']');
  return *this;
}

Writer& Writer::key(std::string_view k) {
  before_value();
  append_quoted(out_, k);
  out_.push_back(':');
  // A key takes the comma as if it were a value; after_key_ then stops the value that follows from
  // adding a second one.
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  before_value();
  append_quoted(out_, s);
  return *this;
}

Writer& Writer::u64(std::uint64_t v) {
  before_value();
  append_integer(out_, v);
  return *this;
}

Writer& Writer::i64(std::int64_t v) {
  before_value();
  append_integer(out_, v);
  return *this;
}

Writer& Writer::boolean(bool v) {
  before_value();
  out_.append(v ? "true" : "false");
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_.append("null");
  return *this;
}

Writer& Writer::f32(float v) {
  before_value();
  if (std::isfinite(v)) {
    append_f32(out_, v);
  } else {
    out_.append("null");
  }
  return *this;
}

Writer& Writer::f64(double v) {
  before_value();
  if (std::isfinite(v)) {
    append_f64(out_, v);
  } else {
    out_.append("null");
  }
  return *this;
}

Writer& Writer::value(const Value& v) {
  before_value();
  append_value(out_, v);
  return *this;
}

Writer& Writer::f32_array(const std::vector<float>& v) {
  begin_array();
  // Each element goes through f32, so an infinite element becomes null inside the array.
  for (float f : v) f32(f);
  return end_array();
}

}  // namespace quorvel::json
