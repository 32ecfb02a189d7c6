// The RESP wire format, both protocol versions: the reply value model, the
// request encoding and an incremental reply parser that refuses malformed or
// oversized input instead of trusting declared lengths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::veskdb::resp {

struct Value {
  enum class Kind : std::uint8_t {
    Nil,
    Int,
    Bulk,
    Array,
    Simple,
    Okay,  // the simple string "OK"
    Map,
    Attribute,
    Set,
    Double,
    Boolean,
    Verbatim,
    BigNumber,
    Push,
    ServerError,
  };

  Kind kind = Kind::Nil;
  std::int64_t integer = 0;
  double number = 0;
  bool boolean = false;
  // Bulk, Simple, Verbatim (without its format), BigNumber (its digits),
  // ServerError (the whole line as sent).
  std::string text;
  // Array, Set, Push: the elements. Map: key, value, key, value. Attribute:
  // its key/value pairs followed by the value they annotate.
  std::vector<Value> items;

  static Value nil() { return {}; }
  static Value int_(std::int64_t v);
  static Value bulk(std::string bytes);
  static Value simple(std::string text);
  static Value array(std::vector<Value> items);
  static Value dbl(double v);
  static Value boolean_(bool v);
  static Value error(std::string text);

  bool is_text() const { return kind == Kind::Bulk || kind == Kind::Simple; }
  bool is_list() const { return kind == Kind::Array || kind == Kind::Set || kind == Kind::Push; }

  // A readable rendering for error messages.
  std::string debug() const;

  bool operator==(const Value&) const = default;
};

// "*n\r\n" then each argument as a bulk string.
std::string encode_command(const std::vector<std::string>& args);

struct ParseLimits {
  std::size_t max_bulk = std::size_t{512} << 20;  // bytes of one string
  std::size_t max_elements = std::size_t{1} << 24;  // declared members of one aggregate
  std::size_t max_depth = 64;                        // nesting of aggregates
  // A parsed reply takes at most max(memory_floor, max_expansion x its size
  // on the wire) bytes (value nodes, element arrays, string buffers); one
  // that would take more is refused. Tiny elements ("_\r\n" is 3 bytes, a
  // value node 88) would otherwise let a reply grow ~29 times in memory.
  std::size_t max_expansion = 16;
  std::size_t memory_floor = std::size_t{4} << 20;
};

struct ParseOutcome {
  enum class Status : std::uint8_t { Complete, Incomplete, Invalid } status = Status::Incomplete;
  Value value;               // Complete
  std::size_t consumed = 0;  // Complete: bytes the value took
  // Incomplete: the buffer length below which parsing again is pointless.
  std::size_t min_total = 0;
  std::string error;  // Invalid
};

// Reads replies from bytes that arrive in pieces. A reply cut short stays
// half-built between feeds and parsing goes on where it stopped, so a reply
// costs time in proportion to its size however it is cut. Allocation never
// exceeds what has arrived: declared sizes are checked against the limits
// and reserve no more than the bytes at hand can fill.
class ReplyReader {
 public:
  explicit ReplyReader(ParseLimits limits = {}) : limits_(limits) {}

  void feed(std::string_view bytes);
  // The next reply. Incomplete: min_total is the size the current reply must
  // reach before another try is of use. Invalid stays invalid.
  ParseOutcome next();
  // Bytes received and not yet parsed into a value.
  std::size_t buffered() const { return buf_.size() - pos_; }

 private:
  struct Frame {
    Value value;
    std::size_t remaining = 0;  // members still to come
  };
  enum class Step : std::uint8_t { Value, Opened, More, Invalid };

  Step element(Value& out);
  bool charge(std::size_t bytes, std::size_t wire);
  Step fail(std::string why);
  std::size_t abs(std::size_t at) const { return base_ + at; }

  ParseLimits limits_;
  std::string buf_;
  std::size_t pos_ = 0;          // start of the element being read
  std::size_t base_ = 0;         // bytes dropped from the front of buf_
  std::size_t reply_start_ = 0;  // absolute offset of the current reply
  std::size_t line_scan_ = 0;    // absolute offset the search for a line end goes on from
  std::size_t need_ = 0;         // absolute size the input must reach before trying again
  std::size_t memory_ = 0;       // bytes the current reply takes so far
  std::vector<Frame> stack_;
  std::string error_;
};

// Parses one reply from the front of `buf`, as a ReplyReader fed `buf`.
ParseOutcome parse_reply(std::string_view buf, const ParseLimits& limits = {});

}  // namespace quorvel::veskdb::resp

#include <expected>
#include <optional>

#include "quorvel/veskdb/error.hpp"

namespace quorvel::veskdb::resp {

// The conversions a command's reply must pass; a reply of another kind is a
// type error carrying its rendering.
std::expected<std::int64_t, RespError> as_i64(const Value& v);  // integer, or text of one
std::expected<std::string, RespError> as_text(const Value& v);  // bulk, simple, "OK", verbatim
std::expected<std::optional<std::string>, RespError> as_optional_bytes(const Value& v);
std::expected<std::vector<std::string>, RespError> as_text_list(const Value& v);
std::expected<std::vector<std::optional<std::string>>, RespError> as_optional_bytes_list(const Value& v);

}  // namespace quorvel::veskdb::resp
