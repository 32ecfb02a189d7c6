#include "bridge.hpp"

namespace quorvel::py {

namespace {

bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

nb::object& asyncio_module() {
  static nb::object* m = new nb::object(nb::module_::import_("asyncio"));
  return *m;
}

nb::object& contextvars_module() {
  static nb::object* m = new nb::object(nb::module_::import_("contextvars"));
  return *m;
}

// Runs on the loop's thread: a future that was cancelled or completed
// meanwhile is left as it is.
void set_outcome(nb::handle future, bool is_error, nb::handle value) {
  if (nb::cast<bool>(future.attr("done")())) return;
  if (is_error) future.attr("set_exception")(value);
  else future.attr("set_result")(value);
}

nb::object& setter() {
  static nb::object* f = new nb::object(nb::cpp_function(&set_outcome));
  return *f;
}

void schedule(const std::shared_ptr<Pending>& p, bool is_error, nb::handle value) {
  nb::dict kwargs;
  kwargs["context"] = p->context;
  p->loop.attr("call_soon_threadsafe")(*nb::make_tuple(setter(), p->future, is_error, value), **kwargs);
}

void release_objects(Pending& p) {
  p.loop.reset();
  p.future.reset();
  p.context.reset();
}

}  // namespace

Pending::~Pending() {
  if (!loop.is_valid() && !future.is_valid() && !context.is_valid()) return;
  if (finalizing()) {
    loop.release();
    future.release();
    context.release();
    return;
  }
  nb::gil_scoped_acquire gil;
  release_objects(*this);
}

nb::handle fault_type() {
  static PyObject* type = [] {
    PyObject* t = PyErr_NewExceptionWithDoc("quorvel.PanicException",
                                            "An internal fault inside an engine call.", PyExc_BaseException, nullptr);
    if (!t) throw nb::python_error();
    return t;
  }();
  return type;
}

std::shared_ptr<Pending> begin_call() {
  auto p = std::make_shared<Pending>();
  p->loop = asyncio_module().attr("get_running_loop")();
  p->context = contextvars_module().attr("copy_context")();
  p->future = p->loop.attr("create_future")();
  std::weak_ptr<Pending> weak = p;
  auto on_done = nb::cpp_function([weak](nb::handle future) {
    if (!nb::cast<bool>(future.attr("cancelled")())) return;
    if (auto pending = weak.lock()) {
      pending->cancelled.store(true);
      // The signal belongs to the body's strand; never emit it from here.
      asio::post(pending->strand, [pending] { pending->signal.emit(asio::cancellation_type::all); });
    }
  });
  p->future.attr("add_done_callback")(on_done);
  return p;
}

void deliver(const std::shared_ptr<Pending>& p, const std::function<nb::object()>& make) {
  if (finalizing()) return;
  nb::gil_scoped_acquire gil;
  try {
    nb::object value = make();
    schedule(p, false, value);
  } catch (nb::python_error& e) {
    try {
      schedule(p, true, e.value());
    } catch (nb::python_error&) {
      // The loop is closed: nobody can receive the outcome.
    }
  } catch (const std::exception& e) {
    nb::object exc = fault_type()(nb::str(e.what()));
    try {
      schedule(p, true, exc);
    } catch (nb::python_error&) {
    }
  }
  release_objects(*p);
}

void deliver_fault(const std::shared_ptr<Pending>& p, const std::string& what) {
  deliver(p, [&]() -> nb::object {
    PyErr_SetObject(fault_type().ptr(), nb::str(what.c_str()).ptr());
    throw nb::python_error();
  });
}

void abandon(const std::shared_ptr<Pending>& p) {
  if (finalizing()) return;
  nb::gil_scoped_acquire gil;
  release_objects(*p);
}

}  // namespace quorvel::py
