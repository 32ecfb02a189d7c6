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
};

struct ParseOutcome {
  enum class Status : std::uint8_t { Complete, Incomplete, Invalid } status = Status::Incomplete;
  Value value;               // Complete
  std::size_t consumed = 0;  // Complete: bytes the value took
  // Incomplete: the buffer length below which parsing again is pointless.
  std::size_t min_total = 0;
  std::string error;  // Invalid
};

// Parses one reply from the front of `buf`. Allocation never exceeds what
// the buffer holds: declared sizes are checked against the limits and
// reserve no more than the remaining bytes can fill.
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
