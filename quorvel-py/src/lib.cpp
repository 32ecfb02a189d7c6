// The extension module `quorvel`.
#include <nanobind/nanobind.h>

#include "errors.hpp"

namespace nb = nanobind;

namespace quorvel::py {

namespace {

// Adds a public name: listed in __all__ (created on first use), then set.
void add(nb::module_& m, const char* name, nb::handle value) {
  if (!nb::hasattr(m, "__all__")) m.attr("__all__") = nb::list();
  nb::list(m.attr("__all__")).append(nb::str(name));
  m.attr(name) = value;
}

}  // namespace

void register_module(nb::module_& m) {
  add(m, "QuorvelError", quorvel_error_type());
  m.attr("__version__") = "0.5.0";
}

}  // namespace quorvel::py

NB_MODULE(quorvel, m) { quorvel::py::register_module(m); }
