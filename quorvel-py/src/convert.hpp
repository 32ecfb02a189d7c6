// Python forms of the values that cross the boundary. Readers raise the
// converter's exceptions: plain Exception for a record-level problem
// (missing or duplicate field, unknown variant, wrong length of a record),
// TypeError for a value of the wrong kind, ValueError for a sequence of the
// wrong length; errors of converting a single value (OverflowError, ...)
// pass through.
#pragma once

#include <string>

#include <nanobind/nanobind.h>

#include "quorvel/core/hlc.hpp"
#include "quorvel/core/primitives.hpp"
#include "quorvel/core/storage/types.hpp"
#include "quorvel/engine/forget.hpp"

namespace quorvel::py {

namespace nb = nanobind;

[[noreturn]] void raise_record(const std::string& message);  // plain Exception
[[noreturn]] void raise_type(const std::string& message);
[[noreturn]] void raise_value(const std::string& message);

bool is_mapping(nb::handle obj);

Hlc read_hlc(nb::handle obj);
Episode read_episode(nb::handle obj);
ForgetRequest read_forget_request(nb::handle obj);
json::Value to_json(nb::handle obj);

std::string lsn_string(const Lsn& lsn);
nb::dict clock_dict(const Hlc& h);
nb::object from_json(const json::Value& v);
nb::dict receipt_dict(const ForgetReceipt& r);

}  // namespace quorvel::py
