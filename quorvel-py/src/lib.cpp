// The extension module `quorvel`: its names are added in a fixed order and
// each public name is listed in __all__ as it is added.
#include <nanobind/nanobind.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

#include "engine.hpp"
#include "errors.hpp"

namespace nb = nanobind;

namespace quorvel::py {

namespace {

void list_name(nb::module_& m, const char* name) {
  if (!nb::hasattr(m, "__all__")) m.attr("__all__") = nb::list();
  nb::list(m.attr("__all__")).append(nb::str(name));
}

}  // namespace

void register_module(nb::module_& m) {
  auto listed = [&m](const char* name) { list_name(m, name); };
  register_engine_class(m);
  listed("Quorvel");
  listed("QuorvelError");
  m.attr("QuorvelError") = quorvel_error_type();
  register_engine_functions(m, listed);
  m.attr("__version__") = "0.5.0";
}

}  // namespace quorvel::py

NB_MODULE(quorvel, m) { quorvel::py::register_module(m); }
