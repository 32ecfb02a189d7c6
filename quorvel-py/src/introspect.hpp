// Gives every callable the module lists a signature that `inspect` reads and
// its plain docstring (see introspect.cpp). Runs once, after registration.
#pragma once

#include <nanobind/nanobind.h>

namespace nb = nanobind;

namespace quorvel::py {

void expose_signatures(nb::module_& m);

}  // namespace quorvel::py
