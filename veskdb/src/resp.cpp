/*
 * Implements the RESP wire format for the client. encode_command frames commands as arrays of bulk
 * strings. ReplyReader parses replies incrementally from bytes passed in through feed: each next
 * call either yields one complete reply, asks for a minimum total size, or reports an error that
 * stays set. Aggregates are built on a stack of frames that each count their remaining members.
 * Limits on line length, string size, element count, depth and memory (scaled to the bytes
 * received) keep a hostile reply from allocating without bound. The as_* helpers convert parsed
 * values to C++ types, and their type errors describe the value through debug.
 */
#include "quorvel/veskdb/resp.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include "quorvel/veskdb/types.hpp"

namespace quorvel::veskdb::resp {

// Each factory sets kind and only the one payload field that kind uses.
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
  // A status reply of exactly "OK" gets its own kind, but its text is kept, so as_text still
  // yields "OK".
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

// Writes bytes as a quoted literal. Quote and backslash are escaped with a backslash, printable
// ASCII is copied as is, and any other byte becomes \x and two lowercase hex digits, so a newline
// prints as \x0a.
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

// Recursively renders a value as compact text, for example array(int(1), bulk("a")). The type
// error messages use this text.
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
  // Pairs run over the first count items; an odd last item inside that range is not printed.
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
      // An attribute holds its key/value pairs followed by the value it annotates, so the pairs
      // stop before the last item, which is printed after them.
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

// Frames each argument as a bulk string, so {"GET", "k"} becomes "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n".
// The 16 extra bytes reserved per argument cover the length line and the CRLFs.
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

// from_chars does not accept a leading '+', so it is skipped first. "+12" gives 12, while "+", ""
// and "12x" give no value, because the digits must reach the end.
std::optional<std::int64_t> integer(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  const char* first = s.data();
  if (*first == '+') ++first;
  auto [end, ec] = std::from_chars(first, s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || first == end) return std::nullopt;
  return v;
}

// The heap bytes a string holds beyond its node.
std::size_t heap_of(const std::string& s) {
  // The capacity of an empty string is the size of its inline buffer; only a larger capacity means
  // heap storage, counted with one more byte for the terminator.
  static const std::size_t inline_capacity = std::string().capacity();
  return s.capacity() > inline_capacity ? s.capacity() + 1 : 0;
}

}  // namespace

void ReplyReader::feed(std::string_view bytes) {
  // What was parsed is kept in the half-built value, not in the buffer;
  // moving the rest down costs no more than the bytes parsed since.
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    // Dropping the parsed prefix shifts buffer indices, so base_ keeps the stream offset at which
    // the buffer now starts.
    buf_.erase(0, pos_);
    base_ += pos_;
    pos_ = 0;
  }
  buf_.append(bytes);
}

ReplyReader::Step ReplyReader::fail(std::string why) {
  // Once set, error_ makes every later next call return Invalid.
  error_ = std::move(why);
  return Step::Invalid;
}

// Adds `bytes` to the current reply's memory; false, with the error set,
// when that passes its bound for `wire` bytes of reply.
bool ReplyReader::charge(std::size_t bytes, std::size_t wire) {
  memory_ += bytes;
  // For example, with max_expansion 8 and 1000 wire bytes the cap is 8000, unless memory_floor is
  // larger.
  const std::size_t cap = std::max(limits_.memory_floor, limits_.max_expansion * wire);
  if (memory_ <= cap) return true;
  error_ = "reply would take more than " + std::to_string(cap) + " bytes in memory";
  return false;
}

// Reads the element at pos_: a whole scalar, or the head of an aggregate,
// which is pushed. More: nothing consumed, need_ says how far to wait.
ReplyReader::Step ReplyReader::element(Value& out) {
  if (pos_ >= buf_.size()) {
    // Nothing is buffered at pos_, so wait for at least one more byte.
    need_ = abs(buf_.size()) + 1;
    return Step::More;
  }
  const char type = buf_[pos_];
  // Resumes the search for CR where the last attempt stopped. line_scan_ is a stream offset, so
  // base_ is subtracted to get a buffer index, which keeps a long line from being rescanned on
  // every feed.
  const std::size_t from = std::max(pos_ + 1, line_scan_ > base_ ? line_scan_ - base_ : 0);
  const std::size_t cr = buf_.find('\r', from);
  if (cr == std::string::npos || cr + 1 >= buf_.size()) {
    // A line with no CR yet is bounded by max_bulk, so a peer can't grow the buffer without end by
    // never ending a line.
    if (cr == std::string::npos && buf_.size() - pos_ > limits_.max_bulk) return fail("line too long");
    line_scan_ = abs(cr == std::string::npos ? buf_.size() : cr);
    need_ = abs(buf_.size()) + 1;
    return Step::More;
  }
  if (buf_[cr + 1] != '\n') return fail("CR not followed by LF");
  const std::string_view head = std::string_view(buf_).substr(pos_ + 1, cr - pos_ - 1);
  if (head.find('\n') != std::string_view::npos) return fail("LF inside a line");
  // body is the index just past the CRLF, where a string's bytes or an aggregate's first member
  // begin.
  const std::size_t body = cr + 2;
  using K = Value::Kind;
  auto done = [&](Value v) {
    pos_ = body;
    out = std::move(v);
    return Step::Value;
  };
  switch (type) {
    case '+': return done(Value::simple(std::string(head)));
    case '-': return done(Value::error(std::string(head)));
    case ':': {
      auto v = integer(head);
      if (!v) return fail("bad integer");
      return done(Value::int_(*v));
    }
    case '_':
      if (!head.empty()) return fail("bad null");
      return done(Value::nil());
    case '#':
      if (head == "t") return done(Value::boolean_(true));
      if (head == "f") return done(Value::boolean_(false));
      return fail("bad boolean");
    case ',': {
      // Infinity and NaN spellings are matched first, because they are checked apart from the
      // numeric parse below.
      if (head == "inf" || head == "+inf") return done(Value::dbl(HUGE_VAL));
      if (head == "-inf") return done(Value::dbl(-HUGE_VAL));
      if (head == "nan" || head == "-nan") return done(Value::dbl(std::nan("")));
      double d = 0;
      auto [end, ec] = std::from_chars(head.data(), head.data() + head.size(), d);
      if (head.empty() || ec != std::errc() || end != head.data() + head.size()) return fail("bad double");
      return done(Value::dbl(d));
    }
    case '(': {
      std::string_view digits = head;
      // One optional sign is allowed, followed by at least one decimal digit; the text is kept as
      // is, with no conversion.
      if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
      if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return fail("bad big number");
      Value v;
      v.kind = K::BigNumber;
      v.text = std::string(head);
      return done(std::move(v));
    }
    case '$':
    case '!':
    case '=': {
      auto len = integer(head);
      if (!len) return fail("bad string length");
      // Length -1 means null only for '$'; for '!' and '=' it falls into the range check and
      // fails.
      if (*len == -1 && type == '$') return done(Value::nil());
      if (*len < 0 || static_cast<std::uint64_t>(*len) > limits_.max_bulk)
        return fail("string length " + std::to_string(*len) + " out of range");
      const std::size_t n = static_cast<std::size_t>(*len);
      // The string needs n bytes plus its trailing CRLF after body.
      if (buf_.size() - body < n + 2) {
        // Wait for the whole string; its head is found again at once.
        line_scan_ = abs(cr);
        need_ = abs(body) + n + 2;
        return Step::More;
      }
      if (buf_[body + n] != '\r' || buf_[body + n + 1] != '\n') return fail("string not followed by CRLF");
      const std::string_view bytes = std::string_view(buf_).substr(body, n);
      Value v;
      if (type == '$') {
        v = Value::bulk(std::string(bytes));
      } else if (type == '!') {
        v = Value::error(std::string(bytes));
      } else {
        // A verbatim string starts with a three-byte format and a colon, which are dropped:
        // "txt:hi" is stored as "hi".
        if (bytes.size() < 4 || bytes[3] != ':') return fail("bad verbatim string");
        v.kind = K::Verbatim;
        v.text = std::string(bytes.substr(4));
      }
      pos_ = body + n + 2;
      out = std::move(v);
      return Step::Value;
    }
    case '*':
    case '~':
    case '>':
    case '%':
    case '|': {
      auto count = integer(head);
      if (!count) return fail("bad aggregate length");
      if (*count == -1 && type == '*') return done(Value::nil());
      const bool paired = type == '%' || type == '|';
      // A map or attribute count counts pairs, so its limit is half of max_elements, because each
      // pair takes two values.
      if (*count < 0 || static_cast<std::uint64_t>(*count) > (paired ? limits_.max_elements / 2 : limits_.max_elements))
        return fail("aggregate size " + std::to_string(*count) + " out of range");
      if (stack_.size() + 1 > limits_.max_depth) return fail("nesting too deep");
      // For example, "%2" expects 4 values, and "|1" expects 3: one pair plus the value it
      // annotates.
      std::size_t n = static_cast<std::size_t>(*count) * (paired ? 2 : 1);
      if (type == '|') ++n;  // an attribute annotates the value after it
      Value v;
      v.kind = type == '*' ? K::Array : type == '~' ? K::Set : type == '>' ? K::Push : type == '%' ? K::Map
                                                                                                  : K::Attribute;
      // An empty aggregate is complete at once and is never pushed.
      if (n == 0) return done(std::move(v));
      // Every member takes at least three bytes; never reserve beyond that.
      const std::size_t reserve = std::min(n, (buf_.size() - body) / 3);
      // Charged against the wire bytes of this reply received so far.
      if (!charge(reserve * sizeof(Value), abs(buf_.size()) - reply_start_)) return Step::Invalid;
      v.items.reserve(reserve);
      pos_ = body;
      stack_.push_back({std::move(v), n});
      // Opened tells next to go straight on to the first member.
      return Step::Opened;
    }
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      // Prints the unknown byte as two hex digits after 0x.
      return fail(std::string("unknown type byte 0x") + kHex[(type >> 4) & 0xF] + kHex[type & 0xF]);
    }
  }
}

ParseOutcome ReplyReader::next() {
  ParseOutcome out;
  auto invalid = [&] {
    out.status = Status::Invalid;
    out.error = error_;
    return out;
  };
  // The error stays set, so each call after a failure reports the same error again.
  if (!error_.empty()) return invalid();
  // Too few bytes for the last More request; returning early avoids parsing again with nothing
  // new.
  if (abs(buf_.size()) < need_) {
    // min_total counts from the start of the current reply, not from the start of the stream.
    out.min_total = need_ - reply_start_;
    return out;
  }
  for (;;) {
    Value v;
    switch (element(v)) {
      case Step::Invalid: return invalid();
      case Step::More: out.min_total = need_ - reply_start_; return out;
      case Step::Opened: continue;
      case Step::Value: break;
    }
    // While a reply is read its memory is bounded by the bytes received, and
    // once whole by its own size.
    const std::size_t received = abs(buf_.size()) - reply_start_;
    if (!charge(heap_of(v.text), received)) return invalid();
    // Close every aggregate this value completes.
    for (;;) {
      if (stack_.empty()) {
        // wire is the full encoded size of the finished reply.
        const std::size_t wire = abs(pos_) - reply_start_;
        if (!charge(sizeof(Value), wire)) return invalid();  // the reply on its own
        out.status = Status::Complete;
        out.value = std::move(v);
        // The reply's bytes stay in the buffer until a later feed compacts it. The scan, need and
        // memory state is reset for the next reply, which starts at pos_.
        out.consumed = wire;
        reply_start_ = abs(pos_);
        line_scan_ = 0;
        need_ = 0;
        memory_ = 0;
        return out;
      }
      Frame& top = stack_.back();
      // Growth of a parent's member vector is charged as memory too, by the bytes its capacity
      // grew.
      const std::size_t before = top.value.items.capacity();
      top.value.items.push_back(std::move(v));
      if (top.value.items.capacity() != before &&
          !charge((top.value.items.capacity() - before) * sizeof(Value), received))
        return invalid();
      // The frame still expects more members; go back and read the next one.
      if (--top.remaining > 0) break;
      // The aggregate is now complete and becomes the value that closes into its own parent.
      v = std::move(top.value);
      stack_.pop_back();
    }
  }
}

// Parses at most one reply from a standalone buffer with a new reader. When incomplete, min_total
// is raised to at least one byte past the buffer, so a caller always waits for more data.
ParseOutcome parse_reply(std::string_view buf, const ParseLimits& limits) {
  ReplyReader reader(limits);
  reader.feed(buf);
  ParseOutcome out = reader.next();
  if (out.status == Status::Incomplete) out.min_total = std::max(out.min_total, buf.size() + 1);
  return out;
}

}  // namespace quorvel::veskdb::resp

namespace quorvel::veskdb::resp {

namespace {
// The message shows the type that was wanted and the debug form of the value actually received.
RespError type_error(const Value& v, std::string_view wanted) {
  return RespError::type(std::string(wanted) + " expected, got " + v.debug());
}
}  // namespace

std::expected<std::int64_t, RespError> as_i64(const Value& v) {
  if (v.kind == Value::Kind::Int) return v.integer;
  if (v.is_text()) {
    std::int64_t out = 0;
    auto [end, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), out);
    // A text reply counts as an integer only when its whole text is decimal digits, so "12" is
    // accepted and "" or "1.5" are not.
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
  // Nil becomes an empty optional. Any other non-text value is a type error.
  if (v.kind == Value::Kind::Nil) return std::optional<std::string>();
  auto t = as_text(v);
  if (!t) return std::unexpected(type_error(v, "bytes or nil"));
  return std::optional<std::string>(std::move(*t));
}

std::expected<std::vector<std::string>, RespError> as_text_list(const Value& v) {
  // A nil reply is read as an empty list.
  if (v.kind == Value::Kind::Nil) return std::vector<std::string>{};
  if (!v.is_list()) return std::unexpected(type_error(v, "list of texts"));
  std::vector<std::string> out;
  out.reserve(v.items.size());
  for (const Value& item : v.items) {
    auto t = as_text(item);
    // The error shows the whole list, not the member that failed.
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
