// The extension module `quorvel`: its names are added in a fixed order and
// each public name is listed in __all__ as it is added. Importing creates
// no runtime, engine or model.
#include <exception>
#include <new>

#include <nanobind/nanobind.h>

#include "bridge.hpp"
#include "engine.hpp"
#include "errors.hpp"
#include "introspect.hpp"
#include "logs.hpp"
#include "models.hpp"
#include "quorvel/tensor/ops.hpp"

namespace nb = nanobind;

namespace quorvel::py {

namespace {

void list_name(nb::handle m, const char* name) {
  if (!nb::hasattr(m, "__all__")) m.attr("__all__") = nb::list();
  nb::list(m.attr("__all__")).append(nb::str(name));
}

// A submodule reached only as an attribute: it is not entered in
// sys.modules and its name has no dotted prefix.
nb::object submodule(const char* name, const char* doc) {
  nb::object sub = nb::steal(PyModule_New(name));
  if (!sub.is_valid()) throw nb::python_error();
  sub.attr("__doc__") = doc;
  sub.attr("__all__") = nb::list();
  return sub;
}

// A C++ exception escaping a synchronous call is an internal fault.
void translate_fault(const std::exception_ptr& p, void*) {
  try {
    std::rethrow_exception(p);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    PyErr_SetString(fault_type().ptr(), e.what());
  }
}

}  // namespace

void register_module(nb::module_& m) {
  // The OpenBLAS library starts a thread pool when the module is loaded;
  // importing must leave no thread behind.
  tensor::single_threaded_blas();
  m.doc() =
      "quorvel: a memory engine for software agents. Open an engine with `await Quorvel.open(url)` "
      "(\"memory://\" or \"sqlite://<path>\"), then ingest, recall, forget and take snapshots through "
      "awaitables; `quorvel_scoped(engine, Scope(...))` gives a view bound to one tenant's scope.";
  Listed listed = [&m](const char* name) { list_name(m, name); };

  register_engine_class(m, listed);
  register_operator_classes(m, listed);
  register_pipeline_classes(m, listed);

  // The recipe classes are added to these by their own registration.
  m.attr("conversational") = submodule("conversational", "Ready-made conversational memories.");
  listed("conversational");
  m.attr("documentary") = submodule("documentary", "Ready-made document memories.");
  listed("documentary");
  register_recipes(m);

  m.attr("QuorvelError") = quorvel_error_type();
  listed("QuorvelError");

  register_engine_functions(m, listed);
  register_pipeline_functions(m, listed);
  register_scope(m, listed);
  register_model_configs(m, listed);

  m.attr("__version__") = "0.5.0";
  nb::register_exception_translator(&translate_fault);
  // The engine's diagnostics reach Python's logging (no thread starts here).
  logs::install();
  // Last, so every callable registered above (and in the submodules) gets it.
  expose_signatures(m);
}

}  // namespace quorvel::py

NB_MODULE(quorvel, m) { quorvel::py::register_module(m); }
