/*
 * Makes QuorvelError, a RuntimeError subclass created once per process, and its instances, whose
 * args are (code, message) as two str values. py_err takes both from an engine error, and raise
 * sets an instance as the pending error and throws so nanobind carries it back to Python.
 */
#include "errors.hpp"

#include <string>

namespace quorvel::py {

nb::handle quorvel_error_type() {
  // Created under the interpreter lock and kept for the life of the process.
  static PyObject* type = [] {
    PyObject* t = PyErr_NewExceptionWithDoc(
        "quorvel.QuorvelError",
        "Engine error. args holds (code, message): code is a coarse subsystem tag, one of "
        "\"STORAGE\", \"EXTRACT\", \"VALIDATE\", \"RETRIEVE\" or \"CONSOLIDATE\"; message is the "
        "display text of the inner error.",
        PyExc_RuntimeError, nullptr);
    // A failed creation throws out of the static initializer, so the next call tries to create the
    // type again instead of caching null.
    if (!t) throw nb::python_error();
    return t;
  }();
  return type;
}

nb::object py_err_str(std::string_view code, std::string_view message) {
  nb::object args = nb::make_tuple(nb::str(code.data(), code.size()), nb::str(message.data(), message.size()));
  PyObject* exc = PyObject_CallObject(quorvel_error_type().ptr(), args.ptr());
  if (!exc) throw nb::python_error();
  return nb::steal(exc);
}

nb::object py_err(const QuorvelError& error) {
  std::string message = error.message();
  return py_err_str(error.code(), message);
}

// nb::python_error picks up the error just set, so the throw hands this exact instance back to the
// Python caller.
void raise(nb::handle exc) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw nb::python_error();
}

}  // namespace quorvel::py
