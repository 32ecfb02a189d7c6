// Python forms of the values that cross the boundary. Readers raise the
// converter's exceptions: plain Exception for a record-level problem
// (missing or duplicate field, unknown variant, wrong length of a record),
// TypeError for a value of the wrong kind, ValueError for a sequence of the
// wrong length; errors of converting a single value (OverflowError, ...)
// pass through.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nanobind/nanobind.h>

#include "quorvel/core/hlc.hpp"
#include "quorvel/core/primitives.hpp"
#include "quorvel/core/storage/types.hpp"
#include "quorvel/engine/forget.hpp"
#include "quorvel/retrieve/types.hpp"

namespace quorvel::py {

namespace nb = nanobind;

[[noreturn]] void raise_record(const std::string& message);  // plain Exception
[[noreturn]] void raise_type(const std::string& message);
[[noreturn]] void raise_value(const std::string& message);

bool is_mapping(nb::handle obj);

// Single values as the binding layer converts them: TypeError for a value of
// the wrong type (None included), the interpreter's OverflowError for an
// integer out of range.
std::string value_str(nb::handle v);
std::uint64_t value_u64(nb::handle v);
// The same for a named parameter: its TypeError names it.
std::string arg_str(nb::handle v, const char* name);
std::uint64_t arg_u64(nb::handle v, const char* name);
[[noreturn]] void raise_arg(const char* name, const std::string& expected, nb::handle got);

template <class T>
T& arg_of(nb::handle v, const char* name, const char* type_name) {
  if (!nb::isinstance<T>(v)) raise_arg(name, type_name, v);
  return nb::cast<T&>(v);
}

// Keys of a request's mappings that its reader does not read. They are
// ignored, as ever, but each mapping that has some is logged (a warning of
// "quorvel::request" naming them, where they sit and the keys read there):
// a misspelt key would otherwise read as absent and, say, give an
// unfiltered answer without a word. Gathered while the request is read and
// logged once it has been read whole, so no logging handler runs in the
// middle of a reader; a request that fails to read logs nothing.
class UnreadKeys {
 public:
  // `kind` names the request in the message ("recall plan").
  explicit UnreadKeys(std::string_view kind) : kind_(kind) {}
  // The keys of the dict or mapping `obj` outside `read`; `at` is where it
  // sits (the parameter's name, then the path below it).
  void check(nb::handle obj, std::string_view at, std::initializer_list<std::string_view> read);
  // Keys already found, as text.
  void note(std::string_view at, std::vector<std::string> keys, std::initializer_list<std::string_view> read);
  // Logs what was gathered; call it once the request has been read.
  void log() const;

 private:
  struct Place {
    std::string at;
    std::string keys;
    std::string read;
  };
  std::string kind_;
  std::vector<Place> places_;
};

// A clock dict passed as the parameter `arg`.
Hlc read_hlc(nb::handle obj, const char* arg);
// One clock dict of several, or of a request, sitting at `at`.
Hlc read_hlc(nb::handle obj, UnreadKeys& unread, std::string_view at);
Episode read_episode(nb::handle obj);
ForgetRequest read_forget_request(nb::handle obj);
json::Value to_json(nb::handle obj);

std::string lsn_string(const Lsn& lsn);
nb::dict clock_dict(const Hlc& h);
nb::object from_json(const json::Value& v);
nb::dict receipt_dict(const ForgetReceipt& r);
// Raises UnicodeDecodeError for text that is not UTF-8.
nb::dict hit_dict(const Hit& h);
nb::list hit_list(const std::vector<Hit>& hits);

}  // namespace quorvel::py
