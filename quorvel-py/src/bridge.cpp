#include "bridge.hpp"

#include <unordered_map>

namespace quorvel::py {

namespace {

bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

nb::object& get_running_loop() {
  static nb::object* f = new nb::object(nb::module_::import_("asyncio").attr("get_running_loop"));
  return *f;
}

// One mailbox per live loop; looked up with the interpreter lock held.
std::shared_ptr<Mailbox> mailbox_for(nb::handle loop) {
  static auto* boxes = new std::unordered_map<PyObject*, std::weak_ptr<Mailbox>>();
  auto& slot = (*boxes)[loop.ptr()];
  if (auto box = slot.lock()) return box;
  // A dead entry may share the address of a freed loop; it is replaced.
  auto box = std::make_shared<Mailbox>(nb::borrow(loop));
  slot = box;
  if (boxes->size() > 64) std::erase_if(*boxes, [](const auto& kv) { return kv.second.expired(); });
  return box;
}

}  // namespace

Mailbox::~Mailbox() {
  if (!loop_.is_valid()) return;
  if (finalizing()) {
    loop_.release();
    return;
  }
  nb::gil_scoped_acquire gil;
  loop_.reset();
}

void Mailbox::post(Letter letter) {
  bool wake;
  {
    std::lock_guard lock(mu_);
    letters_.push_back(std::move(letter));
    wake = !std::exchange(woken_, true);
  }
  if (!wake || finalizing()) return;
  nb::gil_scoped_acquire gil;
  try {
    auto self = this;
    loop_.attr("call_soon_threadsafe")(nb::cpp_function([self] { self->drain(); }));
  } catch (nb::python_error&) {
    // The loop is closed: nobody is left to receive the outcomes.
    std::vector<Letter> dropped;
    std::lock_guard lock(mu_);
    dropped.swap(letters_);
  }
}

void Mailbox::drain() {
  std::vector<Letter> letters;
  {
    std::lock_guard lock(mu_);
    letters.swap(letters_);
    woken_ = false;
  }
  for (auto& letter : letters) letter();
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
  nb::object loop = get_running_loop()();
  auto p = std::make_shared<Pending>();
  p->mailbox = mailbox_for(loop);
  p->future = loop.attr("create_future")();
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

void settle(Pending& p, const std::function<nb::object()>& make) {
  nb::object future = std::move(p.future);
  if (!future.is_valid() || nb::cast<bool>(future.attr("done")())) return;
  try {
    nb::object value = make();
    future.attr("set_result")(value);
  } catch (nb::python_error& e) {
    future.attr("set_exception")(e.value());
  } catch (const std::exception& e) {
    future.attr("set_exception")(fault_type()(nb::str(e.what())));
  }
}

}  // namespace quorvel::py
