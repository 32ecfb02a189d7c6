#include "logs.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cxxabi.h>
#include <cstdint>
#include <map>
#include <optional>
#include <system_error>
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

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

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
// long; the rest are counted in notices, which get at most kNoticeGrace more.
constexpr auto kExitBudget = std::chrono::seconds(1);
constexpr auto kNoticeGrace = std::chrono::milliseconds(300);
// The courier lets go of the interpreter lock this often while it delivers,
// for long enough that a thread waiting for it (the event loop) wakes and
// takes it: the lock goes to whoever asks first once free, and a courier
// that asked again at once would keep it until the interpreter's switch
// interval forced it off, half of the loop's time under a backlog.
constexpr auto kCourierSlice = std::chrono::milliseconds(1);
constexpr auto kCourierPause = std::chrono::microseconds(200);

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

// The thread an event came from, captured once per thread.
struct Origin {
  unsigned long ident = 0;  // as threading.get_ident() gives it
  std::string name;         // its own name, for a thread Python does not know
  std::uint64_t lane = 0;   // the lane of its untagged events
};

// Lanes of untagged events are keyed by thread, apart from call tags.
constexpr std::uint64_t kThreadLane = std::uint64_t{1} << 63;

std::string g_process_name;  // the main thread's name, which unnamed threads inherit

std::shared_ptr<const Origin> make_origin() {
  static std::atomic<std::uint64_t> serial{0};
  auto o = std::make_shared<Origin>();
  o->ident = PyThread_get_thread_ident();
  o->lane = kThreadLane | ++serial;
  char name[64] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) == 0 && name[0] && g_process_name != name)
    o->name = name;
  else
    o->name = "quorvel-" + std::to_string(static_cast<long>(syscall(SYS_gettid)));
  return o;
}

const std::shared_ptr<const Origin>& this_origin() {
  thread_local std::shared_ptr<const Origin> o = make_origin();
  return o;
}

struct Queued {
  std::uint64_t seq = 0;
  std::uint64_t lane = 0;  // the call's tag, or the thread's lane for an untagged event
  double created = 0;      // when the engine emitted it, in seconds since the epoch
  std::shared_ptr<const Origin> origin;
  diag::Event event;
};

using Clock = std::chrono::steady_clock;

// The tag of the synchronous call this thread runs: its records are
// delivered by the call itself as it returns.
thread_local std::uint64_t tl_sync_tag = 0;
// Set while this thread hands a drop notice to logging: what a handler's
// engine calls emit then is not counted again, so a notice never feeds
// itself.
thread_local bool tl_notice = false;

double wall_now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// Why records were dropped; each kind has its notice.
enum class Drop { Overflow, InHandler, Exit };

const char* drop_text(Drop why) {
  switch (why) {
    case Drop::Overflow: return "diagnostic events dropped: too many waited for the interpreter";
    case Drop::InHandler: return "diagnostic events dropped: emitted by an engine call inside a handler";
    case Drop::Exit: return "diagnostic events dropped: the interpreter was exiting";
  }
  return "";
}

// A reference dropped only while this thread holds the interpreter lock: a
// courier that the finalising interpreter ends in the middle of a handler
// unwinds without it, and leaks what it held.
struct Ref {
  PyObject* p = nullptr;
  Ref() = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (p && PyGILState_Check()) Py_DECREF(p);
  }
};

class Delivery final : public diag::Sink, public CallRecords {
 public:
  void on_event(const diag::Event& event) override;
  Level min_level() const override { return static_cast<Level>(min_.load(std::memory_order_relaxed)); }

  void call_starting() override { refresh(); }
  bool delivered_or_watch(std::uint64_t tag, std::uint64_t group, std::function<bool()> ready,
                          std::uint64_t& watch) override;
  void forget(std::uint64_t watch) override;

  // The rest with the interpreter lock held.
  void setup();
  void refresh();
  // A synchronous call's own records, on its thread as it returns.
  void deliver_own(std::uint64_t tag);
  // A synchronous call that raised leaves its records to the courier.
  void hand_over(std::uint64_t tag);
  void before_exit();
  void after_exit();

 private:
  // The events of one call (its tag) or the untagged events of one thread,
  // handled one at a time in the order they were emitted.
  struct Lane {
    std::deque<Queued> q;
    bool own = false;     // a synchronous call's: delivered by the caller
    bool busy = false;    // its head is being handled
    bool listed = false;         // in ready_
    bool waited_listed = false;  // in its group's lanes
    std::uint64_t watch = 0;     // the call waiting for this lane to empty
  };
  struct Watch {
    std::uint64_t tag;
    std::uint64_t group;
    std::function<bool()> ready;
  };
  // The lanes that waiting calls of one group (a loop) need, oldest first.
  struct Group {
    std::deque<std::uint64_t> lanes;
    bool listed = false;  // in turns_
  };
  struct InFlight {
    std::uint64_t seq;
    std::string target;
    Level level;
  };
  struct Tally {
    std::uint64_t count = 0;
    Level level = Level::Debug;
  };
  using Ready = std::vector<std::function<bool()>>;

  bool takeable(const Lane& l) const { return !l.busy && !l.q.empty() && (!l.own || exit_drain_); }
  void list_locked(std::uint64_t key, Lane& l);
  bool advance_locked(std::uint64_t id, Ready& ready);
  bool take_locked(Queued& out);
  void take_from_locked(Lane& l, Queued& out);
  // True when a waiting call's records are all delivered and its idle loop
  // woken.
  bool completed(const Queued& q, Clock::duration took);
  void tally_locked(Drop why, const std::string& target, Level level, std::uint64_t n = 1);
  std::vector<Queued> notices_locked();
  // With the interpreter lock: counts, as dropped at exit, records a logger wanted.
  void count_exit(const std::string& target, Level level, std::uint64_t n = 1);
  // With the interpreter lock, once: the exit's last notices, counting the
  // records still in a handler and those emitted since the drain.
  std::vector<Queued> final_notices();
  void wake_courier_locked(bool& start, bool& wake);
  void start_or_wake(bool start, bool wake);
  void courier_loop();
  void deliver_courier();
  // Hands one record to logging; false when a handler raised
  // KeyboardInterrupt or SystemExit, left in `stop`.
  bool handle(const Queued& q, std::optional<nb::python_error>& stop);
  nb::object logger_for(const std::string& target);

  std::atomic<int> min_{static_cast<int>(Level::Warn)};
  std::mutex mu_;
  std::condition_variable courier_cv_;  // a record waits for the courier
  std::condition_variable done_cv_;     // a record was handled
  std::unordered_map<std::uint64_t, Lane> lanes_;
  std::deque<std::uint64_t> ready_;  // lanes no call waits for, oldest first
  std::unordered_map<std::uint64_t, Group> groups_;
  std::deque<std::uint64_t> turns_;  // groups with lanes waited for, in turn
  std::unordered_map<std::uint64_t, Watch> watches_;
  std::vector<InFlight> in_flight_;
  std::map<std::pair<Drop, std::string>, Tally> drops_;
  std::uint64_t next_watch_ = 0;
  std::uint64_t queued_ = 0;  // the last sequence number given
  std::size_t waiting_ = 0;   // queued, not yet taken
  Clock::duration slowest_ = Clock::duration::zero();  // the longest recent handling of one record
  bool courier_started_ = false;
  bool courier_wanted_ = false;
  bool exit_drain_ = false;   // the exit has begun: the courier takes every record
  bool stop_taking_ = false;  // the exit's budget is spent: no record is started
  bool closed_ = false;       // the exit has counted what it drops: nothing more is queued
  bool final_ = false;        // the exit's last notices are made: nothing more is counted
  std::map<std::pair<std::string, Level>, std::uint64_t> late_;  // emitted after closed_
  Clock::time_point exit_until_{};

  // Python objects: touched only with the lock held; released at exit, so
  // that what they reach (handlers, filters, the modules they were defined
  // in) is freed with the interpreter.
  nb::object get_logger_, logger_type_, manager_, root_, root_cache_, levels_read_, threads_;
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
  // Python's threads by id, for the records' thread names.
  nb::object active = nb::steal(PyObject_GetAttrString(nb::module_::import_("threading").ptr(), "_active"));
  if (active.is_valid() && PyDict_Check(active.ptr())) threads_ = active;
  else PyErr_Clear();
  char name[64] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) == 0) g_process_name = name;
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
  if (forked_child()) return;
  bool start = false, wake = false;
  if (in_handler()) {
    // A handler's own engine call: delivering it would let a handler feed
    // itself; it is counted where it would have gone.
    std::lock_guard lock(mu_);
    if (closed_ || tl_notice) return;
    tally_locked(Drop::InHandler, event.target, event.level);
    wake_courier_locked(start, wake);
  } else {
    const std::uint64_t tag = current_call();
    const std::shared_ptr<const Origin>& origin = this_origin();
    Queued q{0, tag ? tag : origin->lane, wall_now(), origin, event};
    const bool own = tag != 0 && tag == tl_sync_tag;
    std::lock_guard lock(mu_);
    if (closed_) {
      // Past the exit's drain: counted in its last notice, if it is still to come.
      if (!final_) ++late_[{event.target, event.level}];
      return;
    }
    if (waiting_ >= kQueueBound) {
      tally_locked(Drop::Overflow, event.target, event.level);
    } else {
      q.seq = ++queued_;
      ++waiting_;
      const std::uint64_t key = q.lane;
      Lane& l = lanes_[key];
      l.own = own;
      l.q.push_back(std::move(q));
      if (own && !exit_drain_) return;  // its call delivers it
      list_locked(key, l);
    }
    wake_courier_locked(start, wake);
  }
  start_or_wake(start, wake);
}

void Delivery::wake_courier_locked(bool& start, bool& wake) {
  wake = !std::exchange(courier_wanted_, true);
  start = !std::exchange(courier_started_, true);
}

void Delivery::start_or_wake(bool start, bool wake) {
  if (start) {
    try {
      note_threads_started();
      std::thread([this] {
        pthread_setname_np(pthread_self(), "quorvel-log");
        courier_loop();
      }).detach();
    } catch (...) {
      std::lock_guard lock(mu_);
      courier_started_ = false;  // the next event tries again
    }
  } else if (wake) {
    courier_cv_.notify_one();
  }
}

void Delivery::tally_locked(Drop why, const std::string& target, Level level, std::uint64_t n) {
  Tally& t = drops_[{why, target}];
  t.count += n;
  t.level = std::max(t.level, level);
}

// One notice per kind and logger: on the logger of the records it counts,
// at the highest of their levels, so it shows wherever they would have.
std::vector<Queued> Delivery::notices_locked() {
  std::vector<Queued> out;
  for (auto& [key, t] : drops_) {
    Queued n;
    n.created = wall_now();
    n.origin = this_origin();
    n.event = diag::Event{t.level, key.second, drop_text(key.first), {{"dropped", t.count}}};
    out.push_back(std::move(n));
  }
  drops_.clear();
  return out;
}

void Delivery::list_locked(std::uint64_t key, Lane& l) {
  if (!takeable(l)) return;
  if (auto w = l.watch ? watches_.find(l.watch) : watches_.end(); w != watches_.end()) {
    if (std::exchange(l.waited_listed, true)) return;
    Group& g = groups_[w->second.group];
    g.lanes.push_back(key);
    if (!std::exchange(g.listed, true)) turns_.push_back(w->second.group);
  } else if (!std::exchange(l.listed, true)) {
    ready_.push_back(key);
  }
}

void Delivery::take_from_locked(Lane& l, Queued& out) {
  out = std::move(l.q.front());
  l.q.pop_front();
  l.busy = true;
  --waiting_;
  in_flight_.push_back(InFlight{out.seq, out.event.target, out.event.level});
}

// The courier's next record: first the lanes waiting calls need, one
// record of each group (loop) in turn, a group's lanes one after another,
// so a call's few records never queue behind another loop's burst; then
// the other lanes in turn, each lane's head only.
bool Delivery::take_locked(Queued& out) {
  while (!turns_.empty()) {
    const std::uint64_t key = turns_.front();
    turns_.pop_front();
    auto found = groups_.find(key);
    if (found == groups_.end()) continue;
    Group& g = found->second;  // stays valid: the map's nodes never move
    g.listed = false;
    while (!g.lanes.empty()) {
      const std::uint64_t lane = g.lanes.front();
      auto it = lanes_.find(lane);
      if (it == lanes_.end()) {
        g.lanes.pop_front();
        continue;
      }
      Lane& l = it->second;
      if (!takeable(l) || !l.watch) {
        // Busy: listed again once handled. No longer waited for: in turn
        // with the others.
        g.lanes.pop_front();
        l.waited_listed = false;
        list_locked(lane, l);
        continue;
      }
      // The lane stays first in its group until it is empty.
      take_from_locked(l, out);
      g.listed = true;
      turns_.push_back(key);
      return true;
    }
    groups_.erase(key);
  }
  while (!ready_.empty()) {
    const std::uint64_t key = ready_.front();
    ready_.pop_front();
    auto it = lanes_.find(key);
    if (it == lanes_.end()) continue;
    Lane& l = it->second;
    l.listed = false;
    if (!takeable(l)) continue;
    if (l.watch) {  // waited for since: its group's turn
      list_locked(key, l);
      continue;
    }
    take_from_locked(l, out);
    return true;
  }
  return false;
}

// A watch waits for its call's lane to empty. True, and the watch gone,
// once it has.
bool Delivery::advance_locked(std::uint64_t id, Ready& ready) {
  auto w = watches_.find(id);
  if (w == watches_.end()) return false;
  if (auto it = lanes_.find(w->second.tag); it != lanes_.end() && (it->second.busy || !it->second.q.empty())) {
    it->second.watch = id;
    list_locked(it->first, it->second);
    return false;
  }
  ready.push_back(std::move(w->second.ready));
  watches_.erase(w);
  return true;
}

bool Delivery::delivered_or_watch(std::uint64_t tag, std::uint64_t group, std::function<bool()> ready,
                                  std::uint64_t& watch) {
  bool start = false, wake = false, done;
  Ready now;  // released after unlocking, uncalled: the caller goes on itself
  {
    std::lock_guard lock(mu_);
    const std::uint64_t id = ++next_watch_;
    watches_.emplace(id, Watch{tag, group, std::move(ready)});
    done = advance_locked(id, now);
    if (!done) {
      watch = id;
      // An own lane is never waited for; a lane waited for may need the courier.
      if (!turns_.empty()) wake_courier_locked(start, wake);
    }
  }
  start_or_wake(start, wake);
  return done;
}

void Delivery::forget(std::uint64_t watch) {
  std::function<bool()> gone;  // released after unlocking
  std::lock_guard lock(mu_);
  auto it = watches_.find(watch);
  if (it == watches_.end()) return;
  gone = std::move(it->second.ready);
  if (auto l = lanes_.find(it->second.tag); l != lanes_.end() && l->second.watch == watch) l->second.watch = 0;
  watches_.erase(it);
}

bool Delivery::completed(const Queued& q, Clock::duration took) {
  Ready ready;
  {
    std::lock_guard lock(mu_);
    std::erase_if(in_flight_, [&](const InFlight& f) { return f.seq == q.seq; });
    // Decays, so one slow record is not held against later ones forever.
    slowest_ = std::max(took, slowest_ / 2);
    if (auto it = lanes_.find(q.lane); it != lanes_.end()) {
      Lane& l = it->second;
      l.busy = false;
      if (l.q.empty()) {
        const std::uint64_t id = std::exchange(l.watch, 0);
        lanes_.erase(it);
        if (id) advance_locked(id, ready);
      } else {
        list_locked(it->first, l);
      }
    }
  }
  done_cv_.notify_all();
  bool woke = false;
  for (auto& r : ready) {
    try {
      woke |= r();
    } catch (nb::python_error& e) {
      e.discard_as_unraisable(root_);
    } catch (abi::__forced_unwind&) {
      throw;  // the finalising interpreter ends this thread
    } catch (...) {
    }
  }
  return woke;
}

// A handler's KeyboardInterrupt or SystemExit on the courier is raised in
// the main thread, where a signal's would be.
int raise_in_main(void* error) {
  std::unique_ptr<nb::python_error> e(static_cast<nb::python_error*>(error));
  e->restore();
  return -1;
}

void forward_to_main(nb::python_error&& e) {
  auto* copy = new nb::python_error(std::move(e));
  if (Py_AddPendingCall(&raise_in_main, copy) != 0) delete copy;
}

// With the interpreter lock, on the courier: notices first, then records
// one at a time until none is left for it.
void Delivery::deliver_courier() {
  InHandler flag;
  refresh();
  auto held_since = Clock::now();
  for (;;) {
    // A thread that waits for the lock (the event loop) gets it after at
    // most kCourierSlice, not after the interpreter's switch interval.
    if (Clock::now() - held_since >= kCourierSlice) {
      Py_BEGIN_ALLOW_THREADS
      std::this_thread::sleep_for(kCourierPause);
      Py_END_ALLOW_THREADS
      held_since = Clock::now();
    }
    std::vector<Queued> notices;
    Queued q;
    bool taken = false;
    {
      std::lock_guard lock(mu_);
      if (stop_taking_ || (exit_drain_ && Clock::now() + slowest_ >= exit_until_)) return;
      if (!drops_.empty()) notices = notices_locked();
      else taken = take_locked(q);
    }
    std::optional<nb::python_error> stop;
    if (!notices.empty()) {
      tl_notice = true;
      for (const Queued& n : notices)
        if (!handle(n, stop)) forward_to_main(std::move(*std::exchange(stop, std::nullopt)));
      tl_notice = false;
      continue;
    }
    if (!taken) return;
    const auto start = Clock::now();
    if (!handle(q, stop)) forward_to_main(std::move(*stop));
    // A call's records are all delivered and its idle loop woken: it takes
    // the lock at once, not at the end of the slice.
    if (completed(q, Clock::now() - start)) held_since = Clock::now() - kCourierSlice;
  }
}

// A thread of our own, so no runtime thread ever waits for the interpreter
// on an event's behalf. It takes the lock through the exit gate, which does
// not wait for it: a handler that hangs is left to the interpreter.
void Delivery::courier_loop() {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      courier_cv_.wait(lock, [this] { return courier_wanted_; });
      courier_wanted_ = false;
    }
    RuntimeGil gil(RuntimeGil::kAbandonable);
    if (!gil) continue;  // the exit has counted what it dropped
    InBridge in;
    if (!in) continue;
    try {
      deliver_courier();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {  // out of memory: the events wait for the next delivery
    }
  }
}

void Delivery::deliver_own(std::uint64_t tag) {
  if (in_handler()) return;
  InHandler flag;
  for (;;) {
    Queued q;
    {
      std::unique_lock lock(mu_);
      auto it = lanes_.find(tag);
      if (it == lanes_.end()) return;
      Lane& l = it->second;
      if (exit_drain_) {
        l.own = false;  // the exit's courier takes it, within the exit's budget
        list_locked(tag, l);
        return;
      }
      if (l.busy || l.q.empty()) return;
      take_from_locked(l, q);
    }
    std::optional<nb::python_error> stop;
    const auto start = Clock::now();
    const bool go_on = handle(q, stop);
    completed(q, Clock::now() - start);
    if (!go_on) {
      hand_over(tag);
      throw std::move(*stop);
    }
  }
}

void Delivery::hand_over(std::uint64_t tag) {
  bool start = false, wake = false;
  {
    std::lock_guard lock(mu_);
    auto it = lanes_.find(tag);
    if (it == lanes_.end()) return;
    it->second.own = false;
    list_locked(tag, it->second);
    if (!it->second.q.empty()) wake_courier_locked(start, wake);
  }
  start_or_wake(start, wake);
}

// Logging's own exit hook (which runs after ours) flushes and closes every
// handler under its lock: a handler still held by a thread we abandon
// would hold the exit for ever. Those are left out of it.
void release_held_handlers() {
  try {
    nb::module_ logging = nb::module_::import_("logging");
    nb::object list = logging.attr("_handlerList");
    for (nb::handle ref : nb::list(list)) {
      nb::object h = ref();
      if (h.is_none() || !nb::hasattr(h, "lock") || h.attr("lock").is_none()) continue;
      nb::object lock = h.attr("lock");
      if (nb::cast<bool>(lock.attr("acquire")(false))) lock.attr("release")();
      else list.attr("remove")(ref);
    }
  } catch (nb::python_error& e) {
    e.discard_as_unraisable("quorvel exit");
  }
}

// The interpreter's exit, with the lock held: what is queued goes to its
// handlers for at most kExitBudget (the courier delivers; this thread waits
// without the lock, and Ctrl-C stops the wait), never starting a record
// that would overrun it; a handler still running then is abandoned. What
// was not handled, and what a logger wanted, is counted in notices.
void Delivery::before_exit() {
  bool start = false, wake = false;
  const auto until = Clock::now() + kExitBudget;
  {
    std::lock_guard lock(mu_);
    exit_drain_ = true;
    exit_until_ = until;
    for (auto& [key, l] : lanes_) list_locked(key, l);
    if (waiting_ || !drops_.empty()) wake_courier_locked(start, wake);
  }
  start_or_wake(start, wake);
  bool interrupted = false;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      const auto now = Clock::now();
      // A record runs to its end once started: none is left to start when
      // the slowest recent one would not fit any more.
      if ((!waiting_ && in_flight_.empty() && drops_.empty()) || now >= until ||
          (in_flight_.empty() && now + slowest_ >= until)) {
        stop_taking_ = true;
        break;
      }
    }
    Py_BEGIN_ALLOW_THREADS
    {
      std::unique_lock lock(mu_);
      done_cv_.wait_until(lock, std::min(until, Clock::now() + std::chrono::milliseconds(20)));
    }
    Py_END_ALLOW_THREADS
    if (PyErr_CheckSignals() != 0) {
      interrupted = true;
      std::lock_guard lock(mu_);
      stop_taking_ = true;
      break;
    }
  }
  std::optional<nb::python_error> stop;
  if (interrupted) stop.emplace();
  // Ctrl-C goes on once what it left undelivered is counted in the
  // notices (a second one, or the grace's end, cuts them short).
  auto go_on = [&] {
    if (stop) {
      PyErr_Clear();
      throw std::move(*stop);
    }
    if (PyErr_Occurred()) throw nb::python_error();
  };
  std::vector<Queued> left;
  std::unordered_map<std::uint64_t, Watch> watches;  // released after unlocking
  bool abandoned;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& [key, l] : lanes_)
      for (Queued& q : l.q) left.push_back(std::move(q));
    lanes_.clear();
    groups_.clear();
    turns_.clear();
    ready_.clear();
    abandoned = !in_flight_.empty();
    waiting_ = 0;
    watches.swap(watches_);
  }
  if (!root_.is_valid()) return go_on();
  for (const Queued& q : left) count_exit(q.event.target, q.event.level);
  if (abandoned) {
    release_held_handlers();
    quiet_leak_report();  // the handler's frames keep what they reach
  }
  bool nothing_left;
  {
    std::lock_guard lock(mu_);
    nothing_left = drops_.empty() && in_flight_.empty() && late_.empty();
    if (nothing_left) final_ = true;
  }
  if (nothing_left) return go_on();
  // On a thread of its own: the courier may be held by a handler that
  // hangs, and the notices may reach it too. They are made there, once
  // the handler still running has ended or most of the grace is gone, so
  // a record whose handler ends meanwhile is not counted as well as
  // delivered.
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  try {
    const auto settle_until = Clock::now() + kNoticeGrace * 2 / 3;
    std::thread([this, done, settle_until, pass = BridgePass()]() mutable {
      {
        {
          std::unique_lock lock(mu_);
          done_cv_.wait_until(lock, settle_until, [this] { return in_flight_.empty(); });
        }
        // Counted since before_exit started it, so the exit's close of the
        // gate waits for the notices rather than shutting them out.
        pass.enter_here();
        std::optional<RuntimeGil> gil;
        if (pass) gil.emplace(RuntimeGil::kPassed);
        if (gil && *gil) {
          InHandler flag;
          tl_notice = true;
          std::optional<nb::python_error> ignored;
          for (const Queued& n : final_notices())
            if (!handle(n, ignored)) ignored.reset();
        }
      }
      std::lock_guard lock(done->mu);
      done->done = true;
      done->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return go_on();
  }
  const auto grace = Clock::now() + kNoticeGrace;
  for (;;) {
    bool finished;
    Py_BEGIN_ALLOW_THREADS
    std::unique_lock lock(done->mu);
    finished = done->cv.wait_until(lock, std::min(grace, Clock::now() + std::chrono::milliseconds(20)),
                                   [&] { return done->done; });
    Py_END_ALLOW_THREADS
    if (finished) return go_on();
    if (Clock::now() >= grace) break;
    if (PyErr_CheckSignals() != 0) break;
  }
  release_held_handlers();
  quiet_leak_report();
  go_on();
}

void Delivery::count_exit(const std::string& target, Level level, std::uint64_t n) {
  try {
    if (!nb::cast<bool>(logger_for(target).attr("isEnabledFor")(python_level(level)))) return;
  } catch (nb::python_error& e) {
    e.discard_as_unraisable(root_);
  }
  std::lock_guard lock(mu_);
  tally_locked(Drop::Exit, target, level, n);
}

std::vector<Queued> Delivery::final_notices() {
  std::vector<InFlight> running;
  std::map<std::pair<std::string, Level>, std::uint64_t> late;
  {
    std::lock_guard lock(mu_);
    running = in_flight_;
    late.swap(late_);
    final_ = true;
  }
  for (const InFlight& f : running) count_exit(f.target, f.level);
  for (const auto& [key, n] : late) count_exit(key.first, key.second, n);
  std::lock_guard lock(mu_);
  return notices_locked();
}

void Delivery::after_exit() {
  loggers_.clear();
  get_logger_.reset();
  logger_type_.reset();
  manager_.reset();
  root_cache_.reset();
  levels_read_.reset();
  threads_.reset();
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
// they raise is reported as unraisable and the next event goes on, except
// KeyboardInterrupt and SystemExit, which are the program's (as plain
// logging lets them through).
bool Delivery::handle(const Queued& q, std::optional<nb::python_error>& stop) {
  if (!root_.is_valid()) return true;  // released at exit
  // Interned once: a record costs no name lookups beyond logging's own.
  struct Names {
    nb::str is_enabled_for{"isEnabledFor"}, make_record{"makeRecord"}, name{"name"}, created{"created"},
        msecs{"msecs"}, relative_created{"relativeCreated"}, thread{"thread"}, thread_name{"threadName"},
        handle{"handle"}, unknown_file{"(unknown file)"};
    Names() {
      for (nb::str* s : {&is_enabled_for, &make_record, &name, &created, &msecs, &relative_created, &thread,
                         &thread_name, &handle, &unknown_file}) {
        PyObject* p = s->release().ptr();
        PyUnicode_InternInPlace(&p);
        *s = nb::steal<nb::str>(p);
      }
    }
  };
  static Names* names = nullptr;
  const Names* n = &made_once(names, [] { return new Names(); });
  Ref logger, record;
  try {
    {
      nb::object lg = logger_for(q.event.target);
      const int level = python_level(q.event.level);
      if (!nb::cast<bool>(lg.attr(n->is_enabled_for)(level))) return true;  // nothing formatted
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
      nb::object rec = lg.attr(n->make_record)(lg.attr(n->name), level, n->unknown_file, 0, message, nb::none(),
                                             nb::none(), nb::none(), extra, nb::none());
      // The record tells when and on which thread the engine emitted the
      // event, not when and where it was delivered.
      const double made = nb::cast<double>(rec.attr(n->created));
      rec.attr(n->created) = q.created;
      rec.attr(n->msecs) = std::floor((q.created - std::floor(q.created)) * 1000.0);
      rec.attr(n->relative_created) = nb::cast<double>(rec.attr(n->relative_created)) + (q.created - made) * 1000.0;
      if (q.origin) {
        nb::object ident = nb::cast(q.origin->ident);
        rec.attr(n->thread) = ident;
        PyObject* thread = threads_.is_valid() ? PyDict_GetItemWithError(threads_.ptr(), ident.ptr()) : nullptr;
        if (!thread && PyErr_Occurred()) throw nb::python_error();
        if (thread) rec.attr(n->thread_name) = nb::handle(thread).attr(n->name);
        else rec.attr(n->thread_name) = nb::str(q.origin->name.c_str(), q.origin->name.size());
      }
      logger.p = lg.release().ptr();
      record.p = rec.release().ptr();
    }
    // Only references that look for the lock before they let go live
    // across the handlers, which may run past the exit.
    PyObject* r = outside_bridge([&] { return PyObject_CallMethodOneArg(logger.p, n->handle.ptr(), record.p); });
    if (!r) throw nb::python_error();
    Py_DECREF(r);
  } catch (nb::python_error& e) {
    if (e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit)) {
      stop.emplace(std::move(e));
      return false;
    }
    e.discard_as_unraisable(logger.p ? nb::handle(logger.p) : nb::handle(root_));
  } catch (const std::exception&) {
  }
  return true;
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

SyncCall::SyncCall() {
  check_calls_allowed();
  check_entered(in_);
  delivery().refresh();
  tag_ = next_call_tag();
  saved_tag_ = std::exchange(tl_sync_tag, tag_);
  tagged_.emplace(tag_);
}

SyncCall::~SyncCall() {
  tagged_.reset();
  tl_sync_tag = saved_tag_;
  if (!settled_) delivery().hand_over(tag_);
}

void SyncCall::settle() {
  tagged_.reset();
  tl_sync_tag = saved_tag_;
  settled_ = true;
  delivery().deliver_own(tag_);
}

}  // namespace quorvel::py::logs
