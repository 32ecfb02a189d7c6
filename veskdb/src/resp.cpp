#include "quorvel/veskdb/resp.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include "quorvel/veskdb/types.hpp"

namespace quorvel::veskdb::resp {

Value Value::int_(std::int64_t v) {
  Value out;
  out.kind = Kind::Int;
  out.integer = v;
  return out;
}
Value Value::bulk(std::string bytes) {
  Value out;
  out.kind = Kind::Bulk;
  out.text = std::move(bytes);
  return out;
}
Value Value::simple(std::string text) {
  Value out;
  out.kind = text == "OK" ? Kind::Okay : Kind::Simple;
  out.text = std::move(text);
  return out;
}
Value Value::array(std::vector<Value> items) {
  Value out;
  out.kind = Kind::Array;
  out.items = std::move(items);
  return out;
}
Value Value::dbl(double v) {
  Value out;
  out.kind = Kind::Double;
  out.number = v;
  return out;
}
Value Value::boolean_(bool v) {
  Value out;
  out.kind = Kind::Boolean;
  out.boolean = v;
  return out;
}
Value Value::error(std::string text) {
  Value out;
  out.kind = Kind::ServerError;
  out.text = std::move(text);
  return out;
}

namespace {

void append_escaped(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      out.append("\\x");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  out.push_back('"');
}

void append_debug(std::string& out, const Value& v) {
  using K = Value::Kind;
  auto list = [&](std::string_view name, const std::vector<Value>& items, std::size_t from, std::size_t to) {
    out.append(name).push_back('(');
    for (std::size_t i = from; i < to; ++i) {
      if (i > from) out.append(", ");
      append_debug(out, items[i]);
    }
    out.push_back(')');
  };
  auto pairs = [&](std::string_view name, const std::vector<Value>& items, std::size_t count) {
    out.append(name).push_back('(');
    for (std::size_t i = 0; i + 1 < count; i += 2) {
      if (i) out.append(", ");
      append_debug(out, items[i]);
      out.append(": ");
      append_debug(out, items[i + 1]);
    }
    out.push_back(')');
  };
  switch (v.kind) {
    case K::Nil: out.append("nil"); return;
    case K::Int: out.append("int(").append(std::to_string(v.integer)).push_back(')'); return;
    case K::Bulk: out.append("bulk("); append_escaped(out, v.text); out.push_back(')'); return;
    case K::Simple: out.append("simple("); append_escaped(out, v.text); out.push_back(')'); return;
    case K::Okay: out.append("ok"); return;
    case K::Double: out.append("double(").append(types::f64_arg(v.number)).push_back(')'); return;
    case K::Boolean: out.append(v.boolean ? "bool(true)" : "bool(false)"); return;
    case K::Verbatim: out.append("verbatim("); append_escaped(out, v.text); out.push_back(')'); return;
    case K::BigNumber: out.append("bignum(").append(v.text).push_back(')'); return;
    case K::ServerError: out.append("error("); append_escaped(out, v.text); out.push_back(')'); return;
    case K::Array: list("array", v.items, 0, v.items.size()); return;
    case K::Set: list("set", v.items, 0, v.items.size()); return;
    case K::Push: list("push", v.items, 0, v.items.size()); return;
    case K::Map: pairs("map", v.items, v.items.size()); return;
    case K::Attribute:
      pairs("attribute", v.items, v.items.empty() ? 0 : v.items.size() - 1);
      if (!v.items.empty()) {
        out.append(" ");
        append_debug(out, v.items.back());
      }
      return;
  }
}

}  // namespace

std::string Value::debug() const {
  std::string out;
  append_debug(out, *this);
  return out;
}

std::string encode_command(const std::vector<std::string>& args) {
  std::size_t size = 16;
  for (const auto& a : args) size += a.size() + 16;
  std::string out;
  out.reserve(size);
  out.push_back('*');
  out.append(std::to_string(args.size())).append("\r\n");
  for (const auto& a : args) {
    out.push_back('$');
    out.append(std::to_string(a.size())).append("\r\n").append(a).append("\r\n");
  }
  return out;
}

namespace {

using Status = ParseOutcome::Status;

class Parser {
 public:
  Parser(std::string_view buf, const ParseLimits& limits) : buf_(buf), limits_(limits) {}

  ParseOutcome run() {
    ParseOutcome out;
    std::optional<Value> v = value(0);
    if (v) {
      out.status = Status::Complete;
      out.value = std::move(*v);
      out.consumed = pos_;
    } else {
      out.status = status_;
      out.error = std::move(error_);
      out.min_total = std::max(min_total_, buf_.size() + 1);
    }
    return out;
  }

 private:
  std::optional<Value> fail(std::string why) {
    status_ = Status::Invalid;
    error_ = std::move(why);
    return std::nullopt;
  }
  std::optional<Value> more(std::size_t total = 0) {
    status_ = Status::Incomplete;
    min_total_ = total;
    return std::nullopt;
  }

  // The text up to the next CRLF. Lines are short (a type byte and a number,
  // or a simple string); one longer than a bulk string may be is refused.
  enum class LineStatus { Ok, More, Bad };
  LineStatus line(std::string_view& out) {
    const std::size_t cr = buf_.find('\r', pos_);
    if (cr == std::string_view::npos) {
      if (buf_.size() - pos_ > limits_.max_bulk) return bad_line("line too long");
      return LineStatus::More;
    }
    if (cr + 1 >= buf_.size()) return LineStatus::More;
    if (buf_[cr + 1] != '\n') return bad_line("CR not followed by LF");
    out = buf_.substr(pos_, cr - pos_);
    if (out.find('\n') != std::string_view::npos) return bad_line("LF inside a line");
    pos_ = cr + 2;
    return LineStatus::Ok;
  }
  LineStatus bad_line(std::string why) {
    status_ = Status::Invalid;
    error_ = std::move(why);
    return LineStatus::Bad;
  }

  static std::optional<std::int64_t> integer(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::int64_t v = 0;
    const char* first = s.data();
    if (*first == '+') ++first;
    auto [end, ec] = std::from_chars(first, s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || first == end) return std::nullopt;
    return v;
  }

  // Reads `len` bytes and the CRLF after them.
  std::optional<std::string_view> payload(std::int64_t len) {
    if (len < 0 || static_cast<std::uint64_t>(len) > limits_.max_bulk) {
      fail("string length " + std::to_string(len) + " out of range");
      return std::nullopt;
    }
    const std::size_t n = static_cast<std::size_t>(len);
    if (buf_.size() - pos_ < n + 2) {
      more(pos_ + n + 2);
      return std::nullopt;
    }
    if (buf_[pos_ + n] != '\r' || buf_[pos_ + n + 1] != '\n') {
      fail("string not followed by CRLF");
      return std::nullopt;
    }
    std::string_view out = buf_.substr(pos_, n);
    pos_ += n + 2;
    return out;
  }

  std::optional<Value> aggregate(Value::Kind kind, std::int64_t count, std::size_t depth) {
    if (count < 0 || static_cast<std::uint64_t>(count) > limits_.max_elements)
      return fail("aggregate size " + std::to_string(count) + " out of range");
    if (depth + 1 > limits_.max_depth) return fail("nesting too deep");
    const std::size_t n = static_cast<std::size_t>(count);
    Value out;
    out.kind = kind;
    // Every member takes at least three bytes; never reserve beyond that.
    out.items.reserve(std::min(n, (buf_.size() - pos_) / 3));
    for (std::size_t i = 0; i < n; ++i) {
      std::optional<Value> item = value(depth + 1);
      if (!item) return std::nullopt;
      out.items.push_back(std::move(*item));
    }
    return out;
  }

  std::optional<Value> value(std::size_t depth) {
    if (pos_ >= buf_.size()) return more();
    const char type = buf_[pos_++];
    std::string_view head;
    switch (line(head)) {
      case LineStatus::Ok: break;
      case LineStatus::More: return more();
      case LineStatus::Bad: return std::nullopt;
    }
    using K = Value::Kind;
    switch (type) {
      case '+': return Value::simple(std::string(head));
      case '-': return Value::error(std::string(head));
      case ':': {
        auto v = integer(head);
        if (!v) return fail("bad integer");
        return Value::int_(*v);
      }
      case '_':
        if (!head.empty()) return fail("bad null");
        return Value::nil();
      case '#':
        if (head == "t") return Value::boolean_(true);
        if (head == "f") return Value::boolean_(false);
        return fail("bad boolean");
      case ',': {
        if (head == "inf" || head == "+inf") return Value::dbl(HUGE_VAL);
        if (head == "-inf") return Value::dbl(-HUGE_VAL);
        if (head == "nan" || head == "-nan") return Value::dbl(std::nan(""));
        double d = 0;
        auto [end, ec] = std::from_chars(head.data(), head.data() + head.size(), d);
        if (head.empty() || ec != std::errc() || end != head.data() + head.size()) return fail("bad double");
        return Value::dbl(d);
      }
      case '(': {
        std::string_view digits = head;
        if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
        if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
          return fail("bad big number");
        Value out;
        out.kind = K::BigNumber;
        out.text = std::string(head);
        return out;
      }
      case '$':
      case '!':
      case '=': {
        auto len = integer(head);
        if (!len) return fail("bad string length");
        if (*len == -1 && type == '$') return Value::nil();
        auto body = payload(*len);
        if (!body) return std::nullopt;
        if (type == '$') return Value::bulk(std::string(*body));
        if (type == '!') return Value::error(std::string(*body));
        if (body->size() < 4 || (*body)[3] != ':') return fail("bad verbatim string");
        Value out;
        out.kind = K::Verbatim;
        out.text = std::string(body->substr(4));
        return out;
      }
      case '*':
      case '~':
      case '>':
      case '%':
      case '|': {
        auto count = integer(head);
        if (!count) return fail("bad aggregate length");
        if (*count == -1 && type == '*') return Value::nil();
        const bool paired = type == '%' || type == '|';
        if (paired && (*count < 0 || *count > static_cast<std::int64_t>(limits_.max_elements / 2)))
          return fail("aggregate size " + std::to_string(*count) + " out of range");
        const K kind = type == '*' ? K::Array : type == '~' ? K::Set : type == '>' ? K::Push
                       : type == '%' ? K::Map : K::Attribute;
        auto out = aggregate(kind, paired ? *count * 2 : *count, depth);
        if (!out || type != '|') return out;
        // An attribute annotates the value that follows it.
        std::optional<Value> annotated = value(depth + 1);
        if (!annotated) return std::nullopt;
        out->items.push_back(std::move(*annotated));
        return out;
      }
      default: return fail(std::string("unknown type byte 0x") + "0123456789abcdef"[(type >> 4) & 0xF] +
                           "0123456789abcdef"[type & 0xF]);
    }
  }

  std::string_view buf_;
  const ParseLimits& limits_;
  std::size_t pos_ = 0;
  Status status_ = Status::Incomplete;
  std::size_t min_total_ = 0;
  std::string error_;
};

}  // namespace

ParseOutcome parse_reply(std::string_view buf, const ParseLimits& limits) { return Parser(buf, limits).run(); }

}  // namespace quorvel::veskdb::resp

namespace quorvel::veskdb::resp {

namespace {
RespError type_error(const Value& v, std::string_view wanted) {
  return RespError::type(std::string(wanted) + " expected, got " + v.debug());
}
}  // namespace

std::expected<std::int64_t, RespError> as_i64(const Value& v) {
  if (v.kind == Value::Kind::Int) return v.integer;
  if (v.is_text()) {
    std::int64_t out = 0;
    auto [end, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), out);
    if (!v.text.empty() && ec == std::errc() && end == v.text.data() + v.text.size()) return out;
  }
  return std::unexpected(type_error(v, "integer"));
}

std::expected<std::string, RespError> as_text(const Value& v) {
  using K = Value::Kind;
  if (v.kind == K::Bulk || v.kind == K::Simple || v.kind == K::Okay || v.kind == K::Verbatim) return v.text;
  return std::unexpected(type_error(v, "text"));
}

std::expected<std::optional<std::string>, RespError> as_optional_bytes(const Value& v) {
  if (v.kind == Value::Kind::Nil) return std::optional<std::string>();
  auto t = as_text(v);
  if (!t) return std::unexpected(type_error(v, "bytes or nil"));
  return std::optional<std::string>(std::move(*t));
}

std::expected<std::vector<std::string>, RespError> as_text_list(const Value& v) {
  if (v.kind == Value::Kind::Nil) return std::vector<std::string>{};
  if (!v.is_list()) return std::unexpected(type_error(v, "list of texts"));
  std::vector<std::string> out;
  out.reserve(v.items.size());
  for (const Value& item : v.items) {
    auto t = as_text(item);
    if (!t) return std::unexpected(type_error(v, "list of texts"));
    out.push_back(std::move(*t));
  }
  return out;
}

std::expected<std::vector<std::optional<std::string>>, RespError> as_optional_bytes_list(const Value& v) {
  if (!v.is_list()) return std::unexpected(type_error(v, "list of bytes or nil"));
  std::vector<std::optional<std::string>> out;
  out.reserve(v.items.size());
  for (const Value& item : v.items) {
    auto b = as_optional_bytes(item);
    if (!b) return std::unexpected(type_error(v, "list of bytes or nil"));
    out.push_back(std::move(*b));
  }
  return out;
}

}  // namespace quorvel::veskdb::resp
