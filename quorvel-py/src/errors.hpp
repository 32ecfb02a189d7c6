// The Python exception QuorvelError and the mapping of engine errors to it.
#pragma once

#include <string_view>

#include <nanobind/nanobind.h>

#include "quorvel/core/error.hpp"

namespace quorvel::py {

namespace nb = nanobind;

// The exception type, created once per process on first need.
nb::handle quorvel_error_type();

// A new QuorvelError instance with the two str arguments (code, message).
nb::object py_err_str(std::string_view code, std::string_view message);
// The instance for an engine error: its layer's code and its display text.
nb::object py_err(const QuorvelError& error);

// Raises `exc` (an exception instance) in the calling thread.
[[noreturn]] void raise(nb::handle exc);

}  // namespace quorvel::py
