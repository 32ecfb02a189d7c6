#include "bridge.hpp"

#include <chrono>
#include <new>
#include <thread>
#include <unordered_map>

#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>


namespace quorvel::py {

namespace {

// A loop settles outcomes for at most this long or this many per turn: long
// enough to settle many small outcomes, short enough that the loop's other
// callbacks wait no longer than a few milliseconds.
constexpr auto kBudget = std::chrono::milliseconds(2);
constexpr int kLetters = 256;
// How long an outcome waits for its body's log records: a handler that
// hangs must not hold every call.
constexpr auto kLogWait = std::chrono::milliseconds(100);

PyObject* interned(const char* s) {
  PyObject* o = PyUnicode_InternFromString(s);
  if (!o) throw nb::python_error();
  return o;
}

struct Names {
  PyObject* done = interned("done");
  PyObject* set_result = interned("set_result");
  PyObject* set_exception = interned("set_exception");
  PyObject* add_done_callback = interned("add_done_callback");
  PyObject* remove_done_callback = interned("remove_done_callback");
  PyObject* create_future = interned("create_future");
  PyObject* call_soon = interned("call_soon");
  PyObject* call_soon_threadsafe = interned("call_soon_threadsafe");
  PyObject* add_reader = interned("add_reader");
};

const Names& names() {
  static Names* n = nullptr;
  return made_once(n, [] { return new Names(); });
}

nb::object& get_running_loop() {
  static nb::object* f = nullptr;
  return made_once(f, [] { return new nb::object(nb::module_::import_("asyncio").attr("get_running_loop")); });
}

// Calls a method and discards its result; false (with the error cleared)
// when it raised.
bool call_quietly(PyObject* obj, PyObject* name, PyObject* arg) {
  PyObject* r = arg ? PyObject_CallMethodOneArg(obj, name, arg) : PyObject_CallMethodNoArgs(obj, name);
  if (!r) {
    PyErr_Clear();
    return false;
  }
  Py_DECREF(r);
  return true;
}

bool future_done(nb::handle future) {
  PyObject* r = PyObject_CallMethodNoArgs(future.ptr(), names().done);
  if (!r) {
    PyErr_Clear();
    return true;  // a future that cannot say is not completed by us
  }
  bool done = PyObject_IsTrue(r) == 1;
  Py_DECREF(r);
  return done;
}

// ------------------------------------------------------------ native callables

// Small callables handed to asyncio: one plain object each, no Python frame.
// `State::call` runs when asyncio calls the object and `~State` when it
// dies, both with the lock held.
template <class State>
struct Native {
  PyObject_HEAD State state;

  static PyObject* call(PyObject* self, PyObject*, PyObject*) {
    InBridge in;
    if (!in) Py_RETURN_NONE;  // the exit has begun: what waits is left to it
    try {
      reinterpret_cast<Native*>(self)->state.call();
    } catch (const std::exception& e) {
      PyErr_SetString(fault_type().ptr(), e.what());
      return nullptr;
    }
    Py_RETURN_NONE;
  }

  // A state that holds Python objects shows them to the garbage collector.
  static constexpr bool kTracked = requires(State& s, visitproc v, void* a) {
    { s.traverse(v, a) } -> std::same_as<int>;
    s.clear();
  };

  static void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    if constexpr (kTracked) PyObject_GC_UnTrack(self);
    reinterpret_cast<Native*>(self)->state.~State();
    type->tp_free(self);
    Py_DECREF(type);
  }

  static int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if constexpr (kTracked) return reinterpret_cast<Native*>(self)->state.traverse(visit, arg);
    return 0;
  }

  static int clear(PyObject* self) {
    if constexpr (kTracked) reinterpret_cast<Native*>(self)->state.clear();
    return 0;
  }

  static PyTypeObject* type() {
    static PyTypeObject* type = nullptr;
    return &made_once(type, [] {
      static PyType_Slot slots[] = {
          {Py_tp_call, reinterpret_cast<void*>(&Native::call)},
          {Py_tp_dealloc, reinterpret_cast<void*>(&Native::dealloc)},
          {kTracked ? Py_tp_traverse : 0, kTracked ? reinterpret_cast<void*>(&Native::traverse) : nullptr},
          {kTracked ? Py_tp_clear : 0, kTracked ? reinterpret_cast<void*>(&Native::clear) : nullptr},
          {0, nullptr},
      };
      static PyType_Spec spec = {State::kName, sizeof(Native), 0,
                                 Py_TPFLAGS_DEFAULT | (kTracked ? Py_TPFLAGS_HAVE_GC : 0), slots};
      PyObject* t = PyType_FromSpec(&spec);
      if (!t) throw nb::python_error();
      return reinterpret_cast<PyTypeObject*>(t);
    });
  }

  static nb::object make(State state) {
    PyTypeObject* type = Native::type();
    PyObject* o = type->tp_alloc(type, 0);
    if (!o) throw nb::python_error();
    new (&reinterpret_cast<Native*>(o)->state) State(std::move(state));
    return nb::steal(o);
  }
};

// The done callback of a call's future: a future that ends before the body
// delivered was cancelled (or completed by someone else), so the body is
// abandoned.
struct CancelHook {
  static constexpr const char* kName = "quorvel._CancelHook";
  std::weak_ptr<Pending> pending;

  void call() {
    std::shared_ptr<Pending> p = pending.lock();
    if (!p || !p->future.is_valid()) return;
    p->drop_python();
    p->cancelled.store(true, std::memory_order_release);
    // A forked child has no runtime, and the strand's lock may be held by a
    // thread that is gone.
    if (forked_child()) return;
    // The signal belongs to the body's strand; never emit it from here.
    asio::post(p->strand, [p] { p->signal.emit(asio::cancellation_type::all); });
  }
};

// A mailbox's wake-up, scheduled with call_soon_threadsafe. One that dies
// uncalled was refused by a closed loop, or dropped when its loop closed:
// nobody will receive what waits in the mailbox. Where no watch shows the
// waiting calls to the garbage collector (a loop without add_reader), the
// latest wake-up does: it sits in its loop's queue, so a loop dropped
// unclosed, or closed as the wake-up was queued, is still freed.
struct Wake {
  static constexpr const char* kName = "quorvel._Wake";
  std::shared_ptr<Mailbox> box;
  std::uint64_t id = 0;
  bool called = false;

  Wake(std::shared_ptr<Mailbox> b, std::uint64_t i) : box(std::move(b)), id(i) {}
  Wake(Wake&& o) noexcept : box(std::move(o.box)), id(o.id), called(std::exchange(o.called, true)) {}
  ~Wake() { clear(); }

  int traverse(visitproc visit, void* arg) { return called || !box ? 0 : box->traverse(visit, arg, id); }
  void clear() {
    if (!called && box) box->abandon();
  }

  void call() {
    called = true;
    if (box) box->drain();
  }
};

// The loop's watch of a mailbox's eventfd (its add_reader callback). It
// keeps the mailbox while the loop watches, and dies when the loop closes
// (its selector drops it): nobody will receive what waits then. The
// futures waiting in the mailbox hold the loop, which holds this: the
// garbage collector sees them through it, so a loop dropped unclosed is
// freed once its calls have ended.
struct Reader {
  static constexpr const char* kName = "quorvel._Reader";
  std::shared_ptr<Mailbox> box;

  explicit Reader(std::shared_ptr<Mailbox> b) : box(std::move(b)) {}
  Reader(Reader&&) noexcept = default;
  ~Reader() {
    if (box) box->unwatched();
  }

  int traverse(visitproc visit, void* arg) { return box ? box->traverse(visit, arg) : 0; }
  void clear() {
    if (box) box->abandon();
  }

  void call() {
    if (box) box->readable();
  }
};

// ------------------------------------------------------------ the launcher

// Starts bodies on the runtime. The calling thread only queues; one posted
// run drains the queue, so a burst of calls costs one wake-up.
class Launcher {
 public:
  void push(std::shared_ptr<Pending> p, std::move_only_function<void()> start) {
    bool post;
    {
      std::lock_guard lock(mu_);
      queue_.push_back(Item{std::move(p), std::move(start)});
      post = !std::exchange(scheduled_, true);
    }
    if (post) asio::post(rt::executor(), [this] { run(); });
  }

 private:
  struct Item {
    std::shared_ptr<Pending> p;
    std::move_only_function<void()> start;
  };

  void run() {
    std::vector<Item> batch;
    {
      std::lock_guard lock(mu_);
      batch.swap(queue_);
      scheduled_ = false;
    }
    for (Item& item : batch) {
      if (item.p->cancelled.load(std::memory_order_acquire)) continue;
      // Inside the strand, so a cancellation cannot be emitted while the
      // body's slot is being installed.
      asio::dispatch(item.p->strand, std::move(item.start));
    }
  }

  std::mutex mu_;
  std::vector<Item> queue_;
  bool scheduled_ = false;
};

Launcher& launcher() {
  static auto* l = new Launcher();  // never destroyed: runtime threads may use it at exit
  return *l;
}

}  // namespace

// ------------------------------------------------------------ mailbox

namespace {

// Python objects of mailboxes a runtime thread dropped while the exit gate
// was closed but the exit hook had not yet run: freed by the hook.
struct Graveyard {
  std::mutex mu;
  std::vector<PyObject*> objects;
  bool closed = false;  // the hook has run: what comes later is leaked
};

Graveyard& graveyard() {
  static auto* g = new Graveyard();
  return *g;
}

// Calls begun and not yet ended. The exit makes each drop what it holds of
// Python's: one still running then posts its outcome to nobody, and would
// keep its future, and through it the caller's frames and the module
// globals they reach, past the interpreter's end.
struct LiveCalls {
  std::mutex mu;
  std::unordered_map<const Pending*, std::weak_ptr<Pending>> calls;
};

LiveCalls& live_calls() {
  static auto* l = new LiveCalls();  // never destroyed: runtime threads end calls at exit
  return *l;
}

void bury(nb::object& o) {
  if (!o.is_valid()) return;
  if (forked_child()) {  // the lock may be held by a thread that is gone
    o.release();
    return;
  }
  Graveyard& g = graveyard();
  std::lock_guard lock(g.mu);
  PyObject* p = o.release().ptr();
  if (!g.closed) g.objects.push_back(p);
}

}  // namespace

std::shared_ptr<Mailbox> Mailbox::of(nb::handle loop) {
  static auto* boxes = [] {
    auto* b = new std::unordered_map<PyObject*, std::weak_ptr<Mailbox>>();
    on_exit({}, [b] {
      for (auto& [_, weak] : *b)
        if (std::shared_ptr<Mailbox> box = weak.lock()) box->release_python();
      if (forked_child()) return;  // the graveyard's lock may be held by a thread that is gone
      std::vector<PyObject*> dead;
      {
        Graveyard& g = graveyard();
        std::lock_guard lock(g.mu);
        dead.swap(g.objects);
        g.closed = true;
      }
      for (PyObject* o : dead) Py_DECREF(o);
      std::vector<std::shared_ptr<Pending>> running;
      {
        LiveCalls& live = live_calls();
        std::lock_guard lock(live.mu);
        for (auto& [_, weak] : live.calls)
          if (std::shared_ptr<Pending> p = weak.lock()) running.push_back(std::move(p));
      }
      for (const auto& p : running) p->drop_python();
    });
    return b;
  }();
  // A mailbox kept by calls in flight may outlive its loop and share the
  // address of a new one: it is replaced.
  if (auto it = boxes->find(loop.ptr()); it != boxes->end())
    if (auto box = it->second.lock(); box && box->loop().ptr() == loop.ptr()) return box;
  // Making and watching call into Python, where another thread may change
  // the map: it is entered afterwards.
  auto box = std::make_shared<Mailbox>(loop);
  box->watch();
  boxes->insert_or_assign(loop.ptr(), box);
  if (boxes->size() > 64) std::erase_if(*boxes, [](const auto& kv) { return kv.second.expired(); });
  return box;
}

Mailbox::Mailbox(nb::handle loop) : loop_ref_(nb::steal(PyWeakref_NewRef(loop.ptr(), nullptr))) {
  if (!loop_ref_.is_valid()) throw nb::python_error();
}

// Letters keep their mailbox alive, so none are left here, and no thread
// can write the eventfd any more.
Mailbox::~Mailbox() {
  if (fd_ >= 0) ::close(fd_);
  RuntimeGil gil;
  if (!gil) {
    // The interpreter is going away: the exit hook frees it if it has not
    // run yet; after it, it is not ours to free.
    bury(loop_ref_);
    return;
  }
  loop_ref_.reset();
}

nb::object Mailbox::loop() const {
  if (!loop_ref_.is_valid()) return {};
  PyObject* l = PyWeakref_GetObject(loop_ref_.ptr());
  if (!l || l == Py_None) return {};
  return nb::borrow(l);
}

void Mailbox::watch() {
  fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd_ < 0) return;  // woken with call_soon_threadsafe
  nb::object l = loop();
  nb::object reader = Native<Reader>::make(Reader(shared_from_this()));
  nb::object fd = nb::int_(fd_);
  PyObject* r = PyObject_CallMethodObjArgs(l.ptr(), names().add_reader, fd.ptr(), reader.ptr(), nullptr);
  if (!r) {
    PyErr_Clear();  // a loop without add_reader
    reader.reset();
    ::close(std::exchange(fd_, -1));
    return;
  }
  Py_DECREF(r);
  std::lock_guard lock(mu_);
  watched_ = true;
}

namespace {

int visit_call(const Pending& p, visitproc visit, void* arg) {
  Py_VISIT(p.future.ptr());
  Py_VISIT(p.hook.ptr());
  Py_VISIT(p.context.ptr());
  return 0;
}

}  // namespace

// Only letters are visited, each call's objects once: a call still running
// (or waiting for its records) holds its own, which keep its loop alive as
// any pending I/O does. Runtime threads only ever add letters, so between
// the collector's passes the visits only grow. One visitor: the watch, or
// without one the latest wake-up (both change only with the lock held).
int Mailbox::traverse(visitproc visit, void* arg, std::uint64_t wake) {
  // In a forked child the lock may be held by a thread that is gone.
  if (forked_child()) return 0;
  std::lock_guard lock(mu_);
  if (wake && (watched_ || wake != shown_by_)) return 0;
  for (const Letter& l : letters_)
    if (int r = visit_call(*l.p, visit, arg)) return r;
  return 0;
}

void Mailbox::unwatched() {
  // A forked child's loop closing: the lock may be held by a thread that is
  // gone, and the letters are the parent's.
  if (forked_child()) return;
  {
    std::lock_guard lock(mu_);
    watched_ = false;
  }
  abandon();
}

void Mailbox::readable() {
  // A forked child shares the eventfd with its parent: reading it there
  // would take the parent's wake-up.
  if (forked_child()) return;
  std::uint64_t count;
  while (::read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
  }
  drain();
}

void Mailbox::signal() {
  const std::uint64_t one = 1;
  // Only a full counter refuses a write, and then the loop is due anyway.
  while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

nb::object Mailbox::create_future() {
  nb::object l = loop();
  if (!l.is_valid()) {  // not reached: the caller runs the loop
    PyErr_SetString(PyExc_RuntimeError, "quorvel: the event loop is gone");
    throw nb::python_error();
  }
  PyObject* f = PyObject_CallMethodNoArgs(l.ptr(), names().create_future);
  if (!f) throw nb::python_error();
  return nb::steal(f);
}

bool Mailbox::post(Letter letter) {
  bool watched;
  {
    std::lock_guard lock(mu_);
    letters_.push_back(std::move(letter));
    if (std::exchange(woken_, true)) return false;
    watched = watched_;
  }
  if (watched) {
    signal();
    return true;
  }
  RuntimeGil gil;
  if (!gil) return false;  // the letters stay: nobody is left to receive them
  wake(false);
  return true;
}

void Mailbox::wake(bool from_loop) {
  if (!loop_ref_.is_valid()) return;  // released at exit
  nb::object l = loop();
  if (!l.is_valid()) {
    abandon();  // the loop is gone
    return;
  }
  std::uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = shown_by_ = ++wakes_;
  }
  nb::object wake = Native<Wake>::make(Wake(shared_from_this(), id));
  PyObject* r = PyObject_CallMethodOneArg(l.ptr(), from_loop ? names().call_soon : names().call_soon_threadsafe,
                                          wake.ptr());
  if (r) Py_DECREF(r);
  else PyErr_Clear();  // a closed loop: the wake-up dies uncalled
}

void Mailbox::release_python() {
  abandon();
  loop_ref_.reset();
}

void Mailbox::abandon() {
  // In a forked child the letters are the parent's calls, and the lock may
  // be held by a thread that is gone: they are left as they are.
  if (forked_child()) return;
  std::deque<Letter> dropped;
  {
    std::lock_guard lock(mu_);
    dropped.swap(letters_);
    woken_ = false;  // the next post tries again
  }
  // A call may outlive its letter on the runtime: its Python objects go now.
  for (Letter& l : dropped) l.p->drop_python();
}

void Mailbox::settle_letter(Letter& letter) {
  // The outcome is made and set in the caller's context, as if the call
  // had completed where it was made.
  nb::object context = std::move(letter.p->context);
  const bool entered = context.is_valid() && PyContext_Enter(context.ptr()) == 0;
  if (context.is_valid() && !entered) PyErr_Clear();
  settle(*letter.p, letter.make);
  if (entered && PyContext_Exit(context.ptr()) != 0) PyErr_Clear();
}

void Mailbox::drain() {
  // Released at exit; in a forked child the outcomes are the parent's.
  if (!loop_ref_.is_valid() || forked_child()) return;
  const auto until = std::chrono::steady_clock::now() + kBudget;
  for (int settled = 0;; ++settled) {
    Letter letter;
    {
      std::lock_guard lock(mu_);
      if (letters_.empty()) {
        woken_ = false;
        return;
      }
      // woken_ stays set: the next turn drains.
      if (settled == kLetters || std::chrono::steady_clock::now() >= until) break;
      letter = std::move(letters_.front());
      letters_.pop_front();
    }
    settle_letter(letter);
  }
  wake(true);
}

// ------------------------------------------------------------ calls

Pending::Pending(std::shared_ptr<Mailbox> box) : mailbox(std::move(box)), strand(asio::make_strand(rt::executor())) {}

Pending::~Pending() {
  if (forked_child()) return;  // the lock may be held by a thread that is gone
  LiveCalls& live = live_calls();
  std::lock_guard lock(live.mu);
  live.calls.erase(this);
}

nb::handle fault_type() {
  static PyObject* type = nullptr;
  return &made_once(type, [] {
    PyObject* t = PyErr_NewExceptionWithDoc("quorvel.PanicException", "An internal fault inside an engine call.",
                                            PyExc_BaseException, nullptr);
    if (!t) throw nb::python_error();
    return t;
  });
}

void raise_fault(const char* what) {
  PyErr_SetString(fault_type().ptr(), what);
  throw nb::python_error();
}

void raise_no_memory() {
  PyErr_NoMemory();
  throw nb::python_error();
}

nb::object exception_of(nb::python_error& e) {
  e.restore();
#if PY_VERSION_HEX >= 0x030C0000
  return nb::steal(PyErr_GetRaisedException());
#else
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  PyErr_NormalizeException(&type, &value, &trace);
  if (trace) PyException_SetTraceback(value, trace);
  Py_XDECREF(type);
  Py_XDECREF(trace);
  return nb::steal(value);
#endif
}

std::shared_ptr<Pending> begin_call() {
  check_calls_allowed();
  ensure_exit_hook();
  CallRecords* records = call_records();
  if (records) records->call_starting();
  nb::object loop = get_running_loop()();
  auto p = std::make_shared<Pending>(Mailbox::of(loop));
  {
    LiveCalls& live = live_calls();
    std::lock_guard lock(live.mu);
    live.calls.emplace(p.get(), p);
  }
  p->future = p->mailbox->create_future();
  p->context = nb::steal(PyContext_CopyCurrent());
  if (!p->context.is_valid()) throw nb::python_error();
  p->hook = Native<CancelHook>::make(CancelHook{p});
  p->tag = next_call_tag();
  PyObject* r = PyObject_CallMethodOneArg(p->future.ptr(), names().add_done_callback, p->hook.ptr());
  if (!r) throw nb::python_error();
  Py_DECREF(r);
  return p;
}

void launch(std::shared_ptr<Pending> p, std::move_only_function<void()> start) {
  note_threads_started();
  launcher().push(std::move(p), std::move(start));
}

namespace {

// A finished call's outcome while its records are delivered: posted by
// whichever comes first, the delivery of its last record or the time-out.
struct HeldLetter {
  std::mutex mu;
  std::optional<Mailbox::Letter> letter;
  std::uint64_t watch = 0;

  bool post() {
    std::optional<Mailbox::Letter> l;
    {
      std::lock_guard lock(mu);
      l.swap(letter);
    }
    if (!l) return false;
    std::shared_ptr<Mailbox> box = l->p->mailbox;
    return box->post(std::move(*l));
  }
};

// Every held letter waits as long, so one timer on the runtime, for the
// oldest, serves them all.
class HoldTimer {
 public:
  void add(std::shared_ptr<HeldLetter> held) {
    std::lock_guard lock(mu_);
    queue_.emplace_back(std::chrono::steady_clock::now() + kLogWait, std::move(held));
    if (!armed_) arm_locked();
  }

 private:
  void arm_locked() {
    armed_ = true;
    timer_.expires_at(queue_.front().first);
    timer_.async_wait([this](const boost::system::error_code&) { fire(); });
  }

  void fire() {
    std::vector<std::shared_ptr<HeldLetter>> due;
    {
      std::lock_guard lock(mu_);
      const auto now = std::chrono::steady_clock::now();
      while (!queue_.empty() && queue_.front().first <= now) {
        due.push_back(std::move(queue_.front().second));
        queue_.pop_front();
      }
      armed_ = false;
      if (!queue_.empty()) arm_locked();
    }
    CallRecords* records = call_records();
    for (const auto& held : due) {
      if (records) records->forget(held->watch);
      held->post();
    }
  }

  std::mutex mu_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::shared_ptr<HeldLetter>>> queue_;
  bool armed_ = false;
  asio::steady_timer timer_{rt::executor()};
};

HoldTimer& hold_timer() {
  static auto* t = new HoldTimer();  // never destroyed: runtime threads may use it at exit
  return *t;
}

}  // namespace

// The loop is woken once, when the outcome can settle: the records go out
// while the loop runs on, and another loop's burst goes between them at
// most one record at a time (the delivery serves each loop's calls in
// turn).
void post_after_records(Mailbox::Letter letter) {
  std::shared_ptr<Mailbox> box = letter.p->mailbox;
  CallRecords* records = call_records();
  if (!records || letter.p->cancelled.load(std::memory_order_acquire)) {
    box->post(std::move(letter));
    return;
  }
  const std::uint64_t tag = letter.p->tag;
  auto held = std::make_shared<HeldLetter>();
  held->letter.emplace(std::move(letter));
  if (records->delivered_or_watch(tag, reinterpret_cast<std::uintptr_t>(box.get()), [held] { return held->post(); },
                                  held->watch)) {
    held->post();
    return;
  }
  hold_timer().add(std::move(held));
}

bool take_future(Pending& p, nb::object& future) {
  if (!p.future.is_valid()) return false;
  future = std::move(p.future);
  nb::object hook = std::move(p.hook);
  if (future_done(future)) return false;
  // Nothing to signal any more: completing the future schedules no hook.
  call_quietly(future.ptr(), names().remove_done_callback, hook.ptr());
  return true;
}

void set_outcome(nb::handle future, nb::handle value, bool is_error) {
  PyObject* name = is_error ? names().set_exception : names().set_result;
  PyObject* r = PyObject_CallMethodOneArg(future.ptr(), name, value.ptr());
  if (!r) {
    PyErr_WriteUnraisable(future.ptr());
    return;
  }
  Py_DECREF(r);
}

void BodyEnd::operator()(std::exception_ptr e) const {
  if (!e || p->cancelled.load(std::memory_order_acquire)) return;
  std::string what = "internal fault";
  try {
    std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    // Not a fault of the engine: the caller asked for more than there is.
    post_after_records(Mailbox::Letter{p, []() -> nb::object { raise_no_memory(); }});
    return;
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
  }
  post_after_records(Mailbox::Letter{p, [what = std::move(what)]() -> nb::object { raise_fault(what.c_str()); }});
}

}  // namespace quorvel::py
