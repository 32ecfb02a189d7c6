#include "logs.hpp"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cxxabi.h>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <nanobind/nanobind.h>

#include "bridge.hpp"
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
constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();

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
  double created = 0;  // when the engine emitted it, in seconds since the epoch
  diag::Event event;
};

// Set on a thread while it runs logging's code for us: an event the engine
// emits there (a handler calling the engine) is dropped, so a handler never
// feeds itself, and a nested delivery never waits on the outer one.
thread_local bool tl_delivering = false;

class Bridge final : public diag::Sink {
 public:
  void on_event(const diag::Event& event) override;
  Level min_level() const override { return static_cast<Level>(min_.load(std::memory_order_relaxed)); }

  // The rest with the interpreter lock held.
  void setup();
  void refresh();
  // Delivers the queue up to `upto`, for at most `budget`; false when that
  // ran out or another thread is delivering (either goes on to the end).
  bool deliver(std::uint64_t upto,
               std::chrono::steady_clock::duration budget = std::chrono::steady_clock::duration::max());
  bool deliver_before_outcomes();
  static int pending_call(void*);

 private:
  struct Courier {
    bool start = false;
    bool wake = false;
  };
  Courier want_courier_locked();
  void call_courier(Courier c);
  void courier_loop();
  void drop_all();
  void handle(const Queued& q);
  nb::object logger_for(const std::string& target);

  std::atomic<int> min_{static_cast<int>(Level::Warn)};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Queued> queue_;
  std::uint64_t queued_ = 0;  // the last sequence number given
  std::uint64_t done_ = 0;    // every event up to this one is delivered (or dropped)
  std::uint64_t dropped_ = 0;
  bool delivering_ = false;
  bool courier_started_ = false;
  bool courier_wanted_ = false;
  std::atomic<bool> pending_{false};
  unsigned long main_thread_ = 0;

  // Python objects: touched only with the lock held, never released (the
  // bridge lives as long as the process).
  nb::object get_logger_, logger_type_, manager_, root_, root_cache_, levels_read_;
  std::chrono::steady_clock::time_point uncached_at_{};
  std::unordered_map<std::string, nb::object> loggers_;  // by target; only the deliverer touches it
};

// Never destroyed: runtime threads emit while the process exits.
const std::shared_ptr<Bridge>& shared_bridge() {
  static auto* b = new std::shared_ptr<Bridge>(std::make_shared<Bridge>());
  return *b;
}

Bridge& bridge() { return *shared_bridge(); }

void Bridge::setup() {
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

void Bridge::refresh() {
  if (!root_.is_valid()) return;  // not installed
  if (root_cache_.is_valid()) {
    if (PyDict_Contains(root_cache_.ptr(), levels_read_.ptr()) == 1) return;
  } else {
    auto now = std::chrono::steady_clock::now();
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

// Any thread, any locks held: queue, never wait for the interpreter.
void Bridge::on_event(const diag::Event& event) {
  if (tl_delivering || exiting()) return;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  Queued q{0, std::chrono::duration<double>(now).count(), event};
  Courier courier;
  {
    std::lock_guard lock(mu_);
    if (queue_.size() >= kQueueBound) {
      ++dropped_;
      return;
    }
    q.seq = ++queued_;
    queue_.push_back(std::move(q));
    if (!delivering_) courier = want_courier_locked();  // else the deliverer takes it
  }
  call_courier(courier);
  // Emitted by the main thread inside a call it made: delivered as soon as
  // that call returns to Python, before the caller's next line.
  if (PyGILState_Check() && PyThread_get_thread_ident() == main_thread_ && !pending_.exchange(true))
    if (Py_AddPendingCall(&Bridge::pending_call, nullptr) != 0) pending_.store(false);
}

Bridge::Courier Bridge::want_courier_locked() {
  Courier c;
  c.wake = !std::exchange(courier_wanted_, true);
  c.start = !std::exchange(courier_started_, true);
  return c;
}

void Bridge::call_courier(Courier c) {
  if (c.start) {
    try {
      std::thread([this] { courier_loop(); }).detach();
    } catch (...) {
      std::lock_guard lock(mu_);
      courier_started_ = false;  // the next event tries again; loops and pending calls still deliver
    }
    return;
  }
  if (c.wake) cv_.notify_one();
}

// A thread of our own, so no runtime thread ever waits for the interpreter
// on an event's behalf. It takes the lock through the exit gate.
void Bridge::courier_loop() {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return courier_wanted_; });
      courier_wanted_ = false;
    }
    RuntimeGil gil;
    if (!gil) {
      drop_all();
      continue;
    }
    try {
      deliver(kAll);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {  // out of memory: the events wait for the next delivery
    }
  }
}

void Bridge::drop_all() {
  std::deque<Queued> gone;
  std::lock_guard lock(mu_);
  gone.swap(queue_);
  done_ = queued_;
  dropped_ = 0;
}

bool Bridge::deliver(std::uint64_t upto, std::chrono::steady_clock::duration budget) {
  const auto start = std::chrono::steady_clock::now();
  if (tl_delivering) return true;  // inside a handler: the outer delivery goes on
  if (exiting()) {
    drop_all();
    return true;
  }
  {
    std::lock_guard lock(mu_);
    if (delivering_) return false;
    delivering_ = true;
  }
  // Whatever ends the delivery (an allocation failure included) hands it on.
  struct Release {
    Bridge& b;
    Courier courier;
    ~Release() {
      tl_delivering = false;
      {
        std::lock_guard lock(b.mu_);
        if (b.delivering_) {
          b.delivering_ = false;
          if (!b.queue_.empty()) courier = b.want_courier_locked();
        }
      }
      b.call_courier(courier);
    }
  } release{*this, {}};
  tl_delivering = true;
  refresh();
  for (std::uint64_t finished = 0;;) {
    if (exiting()) {  // the exit waits for us: what is left is dropped
      drop_all();
      break;
    }
    const bool in_time = std::chrono::steady_clock::now() - start < budget;
    Queued q;
    std::uint64_t dropped = 0;
    {
      std::lock_guard lock(mu_);
      if (finished) done_ = finished;
      if (!in_time) return false;  // the courier takes the rest
      dropped = std::exchange(dropped_, 0);
      if (!dropped) {
        if (queue_.empty() || queue_.front().seq > upto) {
          delivering_ = false;
          if (!queue_.empty()) release.courier = want_courier_locked();
          break;
        }
        q = std::move(queue_.front());
        queue_.pop_front();
      }
    }
    if (dropped) {
      q.event = diag::Event{Level::Warn, "quorvel", "diagnostic events dropped: too many waited for the interpreter",
                            {{"dropped", dropped}}};
      q.created = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    }
    handle(q);
    finished = q.seq;
  }
  return true;
}

bool Bridge::deliver_before_outcomes() {
  std::uint64_t upto;
  {
    std::lock_guard lock(mu_);
    upto = queued_;
    if (done_ >= upto) return true;
  }
  // A loop delivers in turns as short as its mailbox's; a backlog goes on in
  // the courier.
  if (deliver(upto, std::chrono::milliseconds(2))) return true;
  std::lock_guard lock(mu_);
  return done_ >= upto;
}

int Bridge::pending_call(void*) {
  Bridge& b = bridge();
  b.pending_.store(false);
  std::uint64_t upto;
  {
    std::lock_guard lock(b.mu_);
    upto = b.queued_;
  }
  try {
    b.deliver(upto);  // false: another thread is delivering, and takes these too
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
  return 0;
}

nb::object Bridge::logger_for(const std::string& target) {
  auto it = loggers_.find(target);
  if (it != loggers_.end()) return it->second;
  const std::string name = logger_name(target);
  nb::object logger = get_logger_(nb::str(name.c_str(), name.size()));
  loggers_.emplace(target, logger);
  return logger;
}

// One record through the logger's own checks, filters and handlers; what
// they raise is reported as unraisable and the next event goes on.
void Bridge::handle(const Queued& q) {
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
  Bridge& b = bridge();
  b.setup();
  ensure_exit_hook();
  diag::add_sink(shared_bridge());
  installed = true;
}

void refresh_levels() { bridge().refresh(); }

bool deliver_queued() { return bridge().deliver_before_outcomes(); }

}  // namespace quorvel::py::logs
