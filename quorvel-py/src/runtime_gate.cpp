#include "runtime_gate.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "quorvel/rt_exit.hpp"

namespace quorvel::py {

namespace nb = nanobind;

namespace {

bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

// Threads of ours take the interpreter lock only through this gate. At
// interpreter exit the gate closes and waits for those inside it: a thread
// that asks for the lock once finalisation has begun is terminated by the
// interpreter in the middle of our frames.
std::atomic<int> g_inside{0};
std::atomic<bool> g_closed{false};
std::atomic<bool> g_refusing{false};
thread_local bool tl_in_handler = false;

// Threads inside the bridge (InBridge), each counted once however deep.
std::atomic<int> g_in_bridge{0};
thread_local int tl_bridge_depth = 0;
thread_local bool tl_exit_thread = false;
// How long the exit waits for them. They run only our code and the
// library code it calls (asyncio's, logging's record making), never a
// handler, so this is reached only by a thread stuck in something else.
constexpr auto kBridgeWait = std::chrono::seconds(2);

// Guarded by the interpreter lock; never freed (the hook may run while
// static destructors do).
using ExitWork = std::vector<std::function<void()>>;
ExitWork& before_exit() {
  static auto* w = new ExitWork();
  return *w;
}
ExitWork& after_exit() {
  static auto* w = new ExitWork();
  return *w;
}

std::atomic<bool> g_threads_started{false};
std::atomic<bool> g_forked_child{false};

void after_fork_in_child() {
  if (!g_threads_started.load()) return;
  g_forked_child.store(true);
  g_inside.store(0);  // the threads inside the gate are the parent's
  g_in_bridge.store(tl_bridge_depth > 0 ? 1 : 0);
}

// A KeyboardInterrupt or SystemExit (Ctrl-C while the exit waits for
// handlers) is kept for the hook to raise once the rest is done.
void run_exit_work(const ExitWork& work, std::optional<nb::python_error>& stop) {
  // By index, each a copy: work runs Python, during which another thread may
  // register more.
  for (std::size_t i = 0; i < work.size(); ++i) {
    std::function<void()> w = work[i];
    if (!w) continue;
    try {
      w();
    } catch (nb::python_error& e) {
      if (!stop && (e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit))) stop.emplace(std::move(e));
      else e.discard_as_unraisable("quorvel exit");
    } catch (...) {
    }
  }
}

// Threads still running keep what their frames reach (a function of
// __main__ keeps its globals, and an engine there) past the interpreter's
// end: the interpreter never frees it, and nanobind's report of it as
// leaked would be a false alarm. Daemon threads, and any other: Python
// joins its threads before the atexit hooks, so one alive now was started
// since (by a handler the exit's delivery ran), or Ctrl-C cut its join
// short, and it is never joined.
void quiet_leaks_if_threads_live() {
  try {
    nb::module_ threading = nb::module_::import_("threading");
    nb::handle dummy = threading.attr("_DummyThread");
    nb::handle main = threading.attr("main_thread")();
    for (nb::handle t : threading.attr("enumerate")()) {
      if (t.is(main) || nb::isinstance(t, dummy)) continue;
      if (nb::cast<bool>(t.attr("is_alive")())) {
        quiet_leak_report();
        return;
      }
    }
  } catch (nb::python_error& e) {
    e.discard_as_unraisable("quorvel exit");
  }
}

void close_gate() {
  tl_exit_thread = true;
  g_refusing.store(true);
  if (g_forked_child.load()) {
    // The parent's threads are gone and whatever they held stays held: the
    // exit takes none of their locks, waits for none of them (the backends'
    // passes included), and leaves the records queued to the parent, which
    // delivers or counts them. What their frames reach is never freed here.
    g_closed.store(true);
    rt::exit_gate::close(std::chrono::milliseconds(0));
    std::optional<nb::python_error> ignored;
    run_exit_work(after_exit(), ignored);
    quiet_leak_report();
    return;
  }
  std::optional<nb::python_error> stop;
  run_exit_work(before_exit(), stop);
  g_closed.store(true);
  bool left = false;
  Py_BEGIN_ALLOW_THREADS
  // The backends' gate too, long before the C library's exit hooks tear
  // down what a connect uses (OpenSSL's, registered when asyncio loaded it).
  rt::exit_gate::close();
  const auto until = std::chrono::steady_clock::now() + kBridgeWait;
  for (;;) {
    left = g_in_bridge.load() == 0;
    if (g_inside.load() == 0 && (left || std::chrono::steady_clock::now() >= until)) break;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  Py_END_ALLOW_THREADS
  run_exit_work(after_exit(), stop);
  if (!left) quiet_leak_report();  // a thread left inside keeps what its frames hold
  quiet_leaks_if_threads_live();
  if (stop) throw std::move(*stop);
}

std::atomic<std::uint64_t> g_next_tag{1};

constexpr const char* kExitingMessage =
    "quorvel: the interpreter is exiting; no engine call can start once its atexit hooks have begun "
    "closing the engine (register hooks that use the engine after importing quorvel)";

CallRecords* g_call_records = nullptr;

}  // namespace

RuntimeGil::RuntimeGil(Kind kind) : counted_(kind == kWaitedFor) {
  if (counted_) g_inside.fetch_add(1);
  if ((kind != kPassed && g_closed.load()) || finalizing()) return;
  state_ = PyGILState_Ensure();
  held_ = true;
}

RuntimeGil::~RuntimeGil() {
  // An abandoned holder that the finalising interpreter ends while it waits
  // for the lock unwinds without it: nothing to release then.
  if (held_ && (counted_ || PyGILState_Check())) PyGILState_Release(state_);
  if (counted_) g_inside.fetch_sub(1);
}

namespace {

// Counted before the look at the gate, as the exit closes it before it
// counts: one of the two sees the other. False, and not counted, once closed.
bool count_in() {
  g_in_bridge.fetch_add(1);
  if (!g_closed.load()) return true;
  g_in_bridge.fetch_sub(1);
  return false;
}

}  // namespace

InBridge::InBridge() {
  if (tl_exit_thread || tl_bridge_depth > 0) {
    if (!tl_exit_thread) ++tl_bridge_depth;
    entered_ = true;
    return;
  }
  if (!count_in()) return;
  tl_bridge_depth = 1;
  entered_ = true;
}

InBridge::~InBridge() {
  if (!entered_ || tl_exit_thread) return;
  if (--tl_bridge_depth == 0) g_in_bridge.fetch_sub(1);
}

BridgePass::BridgePass() : held_(count_in()) {}

BridgePass::~BridgePass() {
  if (!held_) return;
  if (entered_here_) tl_bridge_depth = 0;
  g_in_bridge.fetch_sub(1);
}

void BridgePass::enter_here() {
  if (!held_) return;
  entered_here_ = true;
  tl_bridge_depth = 1;
}

void check_entered(const InBridge& in) {
  if (in) return;
  PyErr_SetString(PyExc_RuntimeError, kExitingMessage);
  throw nb::python_error();
}

void sleep_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

OutsideBridge::OutsideBridge() {
  if (tl_exit_thread || tl_bridge_depth == 0) return;
  depth_ = std::exchange(tl_bridge_depth, 0);
  g_in_bridge.fetch_sub(1);
}

// Back from the handler with the lock held. Once the exit has closed the
// bridge, the interpreter may finalise as soon as the lock is free: this
// thread must not run on in our frames, nor drop what they hold.
OutsideBridge::~OutsideBridge() {
  if (depth_ == 0) return;
  if (!count_in()) {
    PyEval_SaveThread();
    sleep_forever();
  }
  tl_bridge_depth = depth_;
}

bool exiting() { return g_closed.load(); }
void quiet_leak_report() { nb::set_leak_warnings(false); }
bool refusing() { return g_refusing.load(); }
bool in_handler() { return tl_in_handler; }
InHandler::InHandler() : saved_(std::exchange(tl_in_handler, true)) {}
InHandler::~InHandler() { tl_in_handler = saved_; }

void ensure_exit_hook() {
  static bool registered = false;  // guarded by the interpreter lock
  if (registered) return;
  // Set first: registering runs Python, where another thread may come here.
  registered = true;
  try {
    nb::module_::import_("atexit").attr("register")(nb::cpp_function(&close_gate));
  } catch (...) {
    registered = false;
    throw;
  }
  pthread_atfork(nullptr, nullptr, &after_fork_in_child);
}

void on_exit(std::function<void()> before, std::function<void()> after) {
  before_exit().push_back(std::move(before));
  after_exit().push_back(std::move(after));
}

void check_calls_allowed() {
  if (g_refusing.load() && !tl_in_handler) {
    PyErr_SetString(PyExc_RuntimeError, kExitingMessage);
    throw nb::python_error();
  }
  if (g_forked_child.load()) {
    PyErr_SetString(PyExc_RuntimeError,
                    "quorvel: this process was forked from one whose engine threads had started, and a forked "
                    "child has none of them; start processes with the 'spawn' start method "
                    "(multiprocessing.get_context(\"spawn\") or multiprocessing.set_start_method(\"spawn\"))");
    throw nb::python_error();
  }
}

void note_threads_started() { g_threads_started.store(true, std::memory_order_relaxed); }

bool forked_child() { return g_forked_child.load(std::memory_order_relaxed); }

std::uint64_t current_call() { return diag::current_tag(); }

std::uint64_t next_call_tag() { return g_next_tag.fetch_add(1, std::memory_order_relaxed); }

void set_call_records(CallRecords* records) { g_call_records = records; }
CallRecords* call_records() { return g_call_records; }

}  // namespace quorvel::py
