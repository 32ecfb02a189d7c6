#include "logs.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cxxabi.h>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "runtime_gate.hpp"
#include "quorvel/diag.hpp"

namespace quorvel::py::logs {

namespace {

namespace nb = nanobind;
using diag::Level;

// Above every level: the loggers want nothing.
constexpr int kNothing = static_cast<int>(Level::Error) + 1;
// Events waiting for the interpreter beyond this are counted and dropped;
// the count is logged with the next delivery.
constexpr std::size_t kQueueBound = 10000;
// Without the loggers' level cache to watch, levels are read at most this often.
constexpr auto kUncachedRefresh = std::chrono::milliseconds(50);
// At the interpreter's exit, queued events are delivered for at most this
// long; the rest are counted in one last record.
constexpr auto kExitBudget = std::chrono::seconds(1);

int python_level(Level level) {
  switch (level) {
    case Level::Debug: return 10;
    case Level::Info: return 20;
    case Level::Warn: return 30;
    case Level::Error: return 40;
  }
  return 40;
}

// "quorvel::handle" -> "quorvel.handle", "quorvel_storage_postgres::pool"
// -> "quorvel.storage_postgres.pool": the component (crate) name after
// "quorvel_" stays whole, "::" becomes ".". Any other target goes under
// "quorvel." as it is.
std::string logger_name(std::string_view target) {
  constexpr std::string_view kRoot = "quorvel";
  std::string_view rest = target;
  if (target.starts_with(kRoot)) {
    std::string_view after = target.substr(kRoot.size());
    if (after.empty()) rest = after;
    else if (after.starts_with("::")) rest = after.substr(2);
    else if (after.starts_with("_")) rest = after.substr(1);
  }
  std::string name(kRoot);
  if (rest.empty()) return name;
  name += '.';
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest.compare(i, 2, "::") == 0) {
      name += '.';
      ++i;
    } else {
      name += rest[i];
    }
  }
  return name;
}

// name=value; a text that is empty or holds spaces, quotes, '=' or control
// characters is quoted, so the fields read back unambiguously.
void append_field(std::string& out, const diag::Field& f) {
  out += ' ';
  out += f.name;
  if (!f.value.is_set()) return;
  out += '=';
  std::string text = f.value.to_string();
  bool quote = std::holds_alternative<std::string>(f.value.repr()) && text.empty();
  for (unsigned char c : text)
    if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7f) quote = true;
  if (!quote) {
    out += text;
    return;
  }
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') out += "\\n";
    else out += c;
  }
  out += '"';
}

nb::object python_value(const diag::Value& v) {
  return std::visit(
      [](const auto& x) -> nb::object {
        using V = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<V, diag::Unset>) return nb::none();
        else if constexpr (std::is_same_v<V, std::string>) {
          PyObject* s = PyUnicode_DecodeUTF8(x.data(), static_cast<Py_ssize_t>(x.size()), "replace");
          if (!s) throw nb::python_error();
          return nb::steal(s);
        } else {
          return nb::cast(x);
        }
      },
      v.repr());
}

struct Queued {
  std::uint64_t seq = 0;
  std::uint64_t call = 0;  // the call whose body emitted it, kMainThreadTag, or 0
  double created = 0;      // when the engine emitted it, in seconds since the epoch
  diag::Event event;
};

using Clock = std::chrono::steady_clock;

// Set on a thread while it runs logging's code for us: an event the engine
// emits there (a handler calling the engine) is dropped, so a handler never
// feeds itself.
thread_local bool tl_delivering = false;

bool in_window(const CallWindow& w, std::uint64_t call, std::uint64_t seq) {
  return seq > w.since && seq <= w.upto && (call == w.tag || call == 0);
}

double wall_now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

class Delivery final : public diag::Sink, public CallRecords {
 public:
  void on_event(const diag::Event& event) override;
  Level min_level() const override { return static_cast<Level>(min_.load(std::memory_order_relaxed)); }

  void call_starting() override { refresh(); }
  std::uint64_t mark() override {
    std::lock_guard lock(mu_);
    return queued_;
  }
  bool delivered(const CallWindow& w) override {
    std::lock_guard lock(mu_);
    return !waiting_locked(w);
  }
  bool delivered_or_watch(const CallWindow& w, std::function<void()> ready, std::uint64_t& watch) override;
  void forget(std::uint64_t watch) override;

  // The rest with the interpreter lock held.
  void setup();
  void refresh();
  static int pending_call(void*);
  void before_exit();
  void after_exit();

 private:
  // Who takes records: the courier takes any but the main thread's own
  // (until the exit), the watched ones first; the main thread takes its own.
  enum class Taker { Courier, MainThread };
  struct InFlight {
    std::uint64_t seq, call;
    Clock::time_point since;
  };
  struct Watch {
    std::uint64_t id;
    CallWindow window;
    std::function<void()> ready;
  };

  bool waiting_locked(const CallWindow& w) const;
  std::deque<Queued>::iterator pick_locked(Taker who);
  void deliver(Taker who);
  void completed(const Queued& q, Clock::duration took);
  void start_courier_locked(bool& start);
  void courier_loop();
  void handle(const Queued& q);
  nb::object logger_for(const std::string& target);

  std::atomic<int> min_{static_cast<int>(Level::Warn)};
  std::mutex mu_;
  std::condition_variable courier_cv_;  // a record waits for the courier
  std::condition_variable done_cv_;     // a record was delivered
  std::deque<Queued> queue_;            // in sequence order
  std::vector<InFlight> in_flight_;
  std::vector<Watch> watches_;
  std::uint64_t next_watch_ = 0;
  std::uint64_t queued_ = 0;  // the last sequence number given
  std::uint64_t dropped_ = 0;
  Clock::duration slowest_ = Clock::duration::zero();  // the longest recent delivery of one record
  bool courier_started_ = false;
  bool courier_wanted_ = false;
  bool exit_drain_ = false;  // the exit has begun: the courier takes every record
  bool closed_ = false;      // the exit has counted what it drops: nothing more is queued
  std::atomic<bool> pending_{false};
  unsigned long main_thread_ = 0;

  // Python objects: touched only with the lock held; released at exit, so
  // that what they reach (handlers, filters, the modules they were defined
  // in) is freed with the interpreter.
  nb::object get_logger_, logger_type_, manager_, root_, root_cache_, levels_read_;
  Clock::time_point uncached_at_{};
  std::unordered_map<std::string, nb::object> loggers_;  // by target
};

// Never destroyed: runtime threads emit while the process exits.
const std::shared_ptr<Delivery>& shared_delivery() {
  static auto* d = new std::shared_ptr<Delivery>(std::make_shared<Delivery>());
  return *d;
}

Delivery& delivery() { return *shared_delivery(); }

void Delivery::setup() {
  nb::module_ logging = nb::module_::import_("logging");
  get_logger_ = logging.attr("getLogger");
  logger_type_ = logging.attr("Logger");
  root_ = get_logger_("quorvel");
  manager_ = root_.attr("manager");
  // Logging clears every logger's level cache when a level changes
  // anywhere (setLevel, logging.disable). A key of ours in the cache (logging
  // looks up only levels there) outlives nothing but such a change.
  nb::object cache = nb::steal(PyObject_GetAttrString(root_.ptr(), "_cache"));
  if (cache.is_valid() && PyDict_Check(cache.ptr())) root_cache_ = cache;
  else PyErr_Clear();
  levels_read_ = nb::str("quorvel: levels read");
  main_thread_ = nb::cast<unsigned long>(nb::module_::import_("threading").attr("main_thread")().attr("ident"));
  refresh();
}

void Delivery::refresh() {
  if (!root_.is_valid()) return;  // not installed, or released at exit
  if (root_cache_.is_valid()) {
    if (PyDict_Contains(root_cache_.ptr(), levels_read_.ptr()) == 1) return;
  } else {
    auto now = Clock::now();
    if (now - uncached_at_ < kUncachedRefresh) return;
    uncached_at_ = now;
  }
  int threshold = 0;
  try {
    threshold = nb::cast<int>(root_.attr("getEffectiveLevel")());
    // A copy: the loggers' code below may let another thread add loggers.
    nb::object items = nb::steal(PyDict_Items(manager_.attr("loggerDict").ptr()));
    if (!items.is_valid()) throw nb::python_error();
    for (nb::handle item : items) {
      nb::handle name = nb::borrow(PyTuple_GET_ITEM(item.ptr(), 0));
      nb::handle logger = nb::borrow(PyTuple_GET_ITEM(item.ptr(), 1));
      if (!PyUnicode_Check(name.ptr())) continue;
      Py_ssize_t size = 0;
      const char* text = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
      if (!text) throw nb::python_error();
      if (!std::string_view(text, static_cast<std::size_t>(size)).starts_with("quorvel.")) continue;
      if (!nb::isinstance(logger, logger_type_)) continue;
      threshold = std::min(threshold, nb::cast<int>(logger.attr("getEffectiveLevel")()));
    }
    threshold = std::max(threshold, nb::cast<int>(manager_.attr("disable")) + 1);
    if (root_cache_.is_valid() && PyDict_SetItem(root_cache_.ptr(), levels_read_.ptr(), Py_True) != 0)
      throw nb::python_error();
  } catch (nb::python_error& e) {
    e.discard_as_unraisable(root_);
    threshold = 0;  // unknown: let everything through, logging itself filters
  }
  int min = kNothing;
  for (Level l : {Level::Debug, Level::Info, Level::Warn, Level::Error})
    if (python_level(l) >= threshold) {
      min = static_cast<int>(l);
      break;
    }
  if (min_.exchange(min, std::memory_order_relaxed) != min) diag::levels_changed();
}

// Any thread, any locks held: queue, never wait for the interpreter, never
// run Python code.
void Delivery::on_event(const diag::Event& event) {
  // In a forked child the queue's lock may have been held by a thread that
  // is gone: its events are dropped (its engine calls are refused anyway).
  if (tl_delivering || exiting() || forked_child()) return;
  std::uint64_t call = current_call();
  // The main thread's own synchronous call: delivered as that call returns.
  const bool main_sync =
      call == 0 && PyGILState_Check() && PyThread_get_thread_ident() == main_thread_;
  if (main_sync) call = kMainThreadTag;
  Queued q{0, call, wall_now(), event};
  bool start = false, wake = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (queue_.size() >= kQueueBound) {
      ++dropped_;
      return;
    }
    q.seq = ++queued_;
    queue_.push_back(std::move(q));
    if (!main_sync || exit_drain_) {
      wake = !std::exchange(courier_wanted_, true);
      start_courier_locked(start);
    }
  }
  if (start) {
    try {
      note_threads_started();
      std::thread([this] { courier_loop(); }).detach();
    } catch (...) {
      std::lock_guard lock(mu_);
      courier_started_ = false;  // the next event tries again
    }
  } else if (wake) {
    courier_cv_.notify_one();
  }
  // Delivered as soon as the call returns to Python, before the caller's
  // next line, and never inside it (where an engine lock may be held).
  if (main_sync && !pending_.exchange(true))
    if (Py_AddPendingCall(&Delivery::pending_call, nullptr) != 0) pending_.store(false);
}

void Delivery::start_courier_locked(bool& start) { start = !std::exchange(courier_started_, true); }

bool Delivery::waiting_locked(const CallWindow& w) const {
  for (const InFlight& f : in_flight_)
    if (in_window(w, f.call, f.seq)) return true;
  // Sorted by sequence number: only the window's stretch is read.
  auto it = std::partition_point(queue_.begin(), queue_.end(), [&](const Queued& q) { return q.seq <= w.since; });
  for (; it != queue_.end() && it->seq <= w.upto; ++it)
    if (in_window(w, it->call, it->seq)) return true;
  return false;
}

bool Delivery::delivered_or_watch(const CallWindow& w, std::function<void()> ready, std::uint64_t& watch) {
  std::lock_guard lock(mu_);
  if (!waiting_locked(w)) return true;
  watch = ++next_watch_;
  watches_.push_back(Watch{watch, w, std::move(ready)});
  return false;
}

void Delivery::forget(std::uint64_t watch) {
  std::function<void()> gone;  // released after unlocking
  std::lock_guard lock(mu_);
  auto it = std::find_if(watches_.begin(), watches_.end(), [&](const Watch& x) { return x.id == watch; });
  if (it == watches_.end()) return;
  gone = std::move(it->ready);
  watches_.erase(it);
}

std::deque<Queued>::iterator Delivery::pick_locked(Taker who) {
  if (who == Taker::MainThread)
    return std::find_if(queue_.begin(), queue_.end(), [](const Queued& q) { return q.call == kMainThreadTag; });
  const bool all = exit_drain_;
  // A record a settling call waits for goes first: such a call waits only
  // for its own records, never behind a backlog.
  if (!watches_.empty()) {
    std::uint64_t since = std::numeric_limits<std::uint64_t>::max();
    for (const Watch& w : watches_) since = std::min(since, w.window.since);
    auto it = std::partition_point(queue_.begin(), queue_.end(), [&](const Queued& q) { return q.seq <= since; });
    for (; it != queue_.end(); ++it)
      for (const Watch& w : watches_)
        if (in_window(w.window, it->call, it->seq)) return it;
  }
  return std::find_if(queue_.begin(), queue_.end(), [&](const Queued& q) { return all || q.call != kMainThreadTag; });
}

void Delivery::completed(const Queued& q, Clock::duration took) {
  std::vector<std::function<void()>> ready;
  {
    std::lock_guard lock(mu_);
    std::erase_if(in_flight_, [&](const InFlight& f) { return f.seq == q.seq; });
    // Decays, so one slow record is not held against later ones forever.
    slowest_ = std::max(took, slowest_ / 2);
    for (auto it = watches_.begin(); it != watches_.end();) {
      if (in_window(it->window, q.call, q.seq) && !waiting_locked(it->window)) {
        ready.push_back(std::move(it->ready));
        it = watches_.erase(it);
      } else {
        ++it;
      }
    }
  }
  done_cv_.notify_all();
  for (auto& r : ready) {
    try {
      r();
    } catch (nb::python_error& e) {
      e.discard_as_unraisable(root_);
    } catch (...) {
    }
  }
}

// With the interpreter lock: delivers the records `who` takes, one at a
// time, until none is left for it.
void Delivery::deliver(Taker who) {
  if (tl_delivering) return;  // inside a handler: the outer delivery goes on
  struct Flag {
    Flag() { tl_delivering = true; }
    ~Flag() { tl_delivering = false; }
  } flag;
  refresh();
  for (;;) {
    if (exiting()) return;  // the exit counts what is left
    Queued q;
    std::uint64_t dropped = 0;
    {
      std::lock_guard lock(mu_);
      if (who == Taker::Courier) dropped = std::exchange(dropped_, 0);
      if (!dropped) {
        auto it = pick_locked(who);
        if (it == queue_.end()) return;
        q = std::move(*it);
        queue_.erase(it);
        in_flight_.push_back(InFlight{q.seq, q.call, Clock::now()});
      }
    }
    if (dropped) {
      q.event = diag::Event{Level::Warn, "quorvel", "diagnostic events dropped: too many waited for the interpreter",
                            {{"dropped", dropped}}};
      q.created = wall_now();
    }
    const auto start = Clock::now();
    handle(q);
    if (!dropped) completed(q, Clock::now() - start);
  }
}

// A thread of our own, so no runtime thread ever waits for the interpreter
// on an event's behalf. It takes the lock through the exit gate.
void Delivery::courier_loop() {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      courier_cv_.wait(lock, [this] { return courier_wanted_; });
      courier_wanted_ = false;
    }
    RuntimeGil gil;
    if (!gil) continue;  // the exit has counted what it dropped
    try {
      deliver(Taker::Courier);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {  // out of memory: the events wait for the next delivery
    }
  }
}

int Delivery::pending_call(void*) {
  Delivery& d = delivery();
  d.pending_.store(false);
  try {
    d.deliver(Taker::MainThread);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
  return 0;
}

// The interpreter's exit, with the lock held: what is queued goes to its
// handlers for at most kExitBudget (the courier delivers; this thread waits
// without the lock), never starting a record that would overrun it; the
// records left that a logger wanted are counted in one last record.
void Delivery::before_exit() {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    exit_drain_ = true;
    if (!queue_.empty() && courier_started_) wake = !std::exchange(courier_wanted_, true);
  }
  if (wake) courier_cv_.notify_one();
  if (pending_.load()) deliver(Taker::MainThread);  // this thread's own, still waiting
  std::deque<Queued> left;
  std::uint64_t overflow = 0;
  Py_BEGIN_ALLOW_THREADS
  {
    const auto until = Clock::now() + kExitBudget;
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty() && in_flight_.empty()) break;
      if (!courier_started_) break;
      const auto now = Clock::now();
      // A record runs to its end once started: none is left to start when
      // the slowest recent one would not fit any more.
      if (now >= until || now + slowest_ >= until) break;
      done_cv_.wait_until(lock, until);
    }
    closed_ = true;
    left.swap(queue_);
    overflow = std::exchange(dropped_, 0);
    watches_.clear();
  }
  Py_END_ALLOW_THREADS
  if (!root_.is_valid()) return;
  std::uint64_t dropped = overflow;
  for (const Queued& q : left) {
    try {
      if (nb::cast<bool>(logger_for(q.event.target).attr("isEnabledFor")(python_level(q.event.level)))) ++dropped;
    } catch (nb::python_error& e) {
      e.discard_as_unraisable(root_);
      ++dropped;
    }
  }
  if (!dropped) return;
  Queued last;
  last.event = diag::Event{Level::Warn, "quorvel", "diagnostic events dropped: the interpreter was exiting",
                           {{"dropped", dropped}}};
  last.created = wall_now();
  tl_delivering = true;
  handle(last);
  tl_delivering = false;
}

void Delivery::after_exit() {
  loggers_.clear();
  get_logger_.reset();
  logger_type_.reset();
  manager_.reset();
  root_cache_.reset();
  levels_read_.reset();
  root_.reset();
}

nb::object Delivery::logger_for(const std::string& target) {
  auto it = loggers_.find(target);
  if (it != loggers_.end()) return it->second;
  const std::string name = logger_name(target);
  nb::object logger = get_logger_(nb::str(name.c_str(), name.size()));
  loggers_.emplace(target, logger);
  return logger;
}

// One record through the logger's own checks, filters and handlers; what
// they raise is reported as unraisable and the next event goes on.
void Delivery::handle(const Queued& q) {
  if (!root_.is_valid()) return;  // released at exit
  nb::object logger;
  try {
    logger = logger_for(q.event.target);
    const int level = python_level(q.event.level);
    if (!nb::cast<bool>(logger.attr("isEnabledFor")(level))) return;  // nothing formatted
    std::string text = q.event.message;
    nb::dict fields;
    for (const diag::Field& f : q.event.fields) {
      append_field(text, f);
      fields[nb::str(f.name.c_str(), f.name.size())] = python_value(f.value);
    }
    nb::dict extra;
    extra["quorvel_target"] = python_value(diag::Value(q.event.target));
    extra["quorvel_fields"] = fields;
    extra["quorvel_span"] = q.event.span.empty() ? nb::none() : python_value(diag::Value(q.event.span));
    nb::object message = python_value(diag::Value(text));
    nb::object record = logger.attr("makeRecord")(logger.attr("name"), level, "(unknown file)", 0, message,
                                                  nb::none(), nb::none(), nb::none(), extra, nb::none());
    // The record tells when the engine emitted the event, not when it was
    // delivered.
    const double made = nb::cast<double>(record.attr("created"));
    record.attr("created") = q.created;
    record.attr("msecs") = std::floor((q.created - std::floor(q.created)) * 1000.0);
    record.attr("relativeCreated") =
        nb::cast<double>(record.attr("relativeCreated")) + (q.created - made) * 1000.0;
    logger.attr("handle")(record);
  } catch (nb::python_error& e) {
    e.discard_as_unraisable(logger.is_valid() ? logger : root_);
  } catch (const std::exception&) {
  }
}

}  // namespace

void install() {
  static bool installed = false;  // guarded by the interpreter lock
  if (installed) return;
  Delivery& d = delivery();
  d.setup();
  ensure_exit_hook();
  on_exit([&d] { d.before_exit(); }, [&d] { d.after_exit(); });
  set_call_records(&d);
  diag::add_sink(shared_delivery());
  installed = true;
}

void refresh_levels() { delivery().refresh(); }

}  // namespace quorvel::py::logs
