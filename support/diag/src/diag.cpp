/*
 * Sends structured events and spans to a process-wide set of sinks. A registry keeps an immutable
 * list of sinks plus an atomic minimum of their levels. `enabled` reads only that minimum, and
 * each emit filters again against every sink's own level. Spans hand out ids and report enter and
 * exit to the sinks that want their level. A thread-local tag and an epoch counter behind `Once`
 * are kept here too, and the capture sink stores what it receives for later queries.
 */
#include "quorvel/diag.hpp"

#include <algorithm>
#include <charconv>
#include <utility>
#include <limits>
#include <type_traits>

namespace quorvel::diag {

namespace {

using SinkList = std::vector<std::shared_ptr<Sink>>;

// Above every real level, so `enabled` is false while no sink is installed.
constexpr int kNoSink = std::numeric_limits<std::uint8_t>::max();

struct Registry {
  std::mutex mu;
  // Replaced, never mutated, so emitters can walk a snapshot without the lock
  // (and a sink may add or remove sinks from inside a callback).
  std::shared_ptr<const SinkList> sinks = std::make_shared<const SinkList>();
  // Cached minimum of every sink's min_level(); it is refreshed only by publish or levels_changed.
  std::atomic<int> min_level{kNoSink};
};

// Leaked on purpose: events may be emitted from threads that outlive static
// destruction (the runtime's pools are never joined).
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

std::shared_ptr<const SinkList> snapshot() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return r.sinks;
}

// Returns kNoSink for an empty list, which makes `enabled` false for every level.
int lowest(const SinkList& sinks) {
  int min = kNoSink;
  for (const auto& s : sinks) min = std::min(min, static_cast<int>(s->min_level()));
  return min;
}

// The caller must hold r.mu; the list and the cached level are replaced together.
void publish(Registry& r, SinkList next) {
  r.sinks = std::make_shared<const SinkList>(std::move(next));
  r.min_level.store(lowest(*r.sinks), std::memory_order_release);
}

// Starts at 1, so 0 can mean "no span" in Event::span_id.
std::atomic<std::uint64_t> next_span_id{1};

// A faulty sink must not break the operation that is being reported on.
template <class F>
void each_sink(F&& f) {
  auto sinks = snapshot();
  for (const auto& s : *sinks) {
    try {
      f(*s);
    } catch (...) {
    }
  }
}

}  // namespace

namespace {
thread_local std::uint64_t tl_tag = 0;
}  // namespace

std::uint64_t current_tag() { return tl_tag; }
// Nested scopes restore the outer tag on exit, per thread.
TagScope::TagScope(std::uint64_t tag) : saved_(std::exchange(tl_tag, tag)) {}
TagScope::~TagScope() { tl_tag = saved_; }

std::atomic<std::uint64_t>& once_epoch() {
  // Starts at 1 while each guard starts at 0, so every guard fires once at first.
  static std::atomic<std::uint64_t> epoch{1};
  return epoch;
}

// Moves the epoch past every guard's recorded value, so each guard's next first() returns true
// once.
void rearm_once_guards() { once_epoch().fetch_add(1, std::memory_order_acq_rel); }

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
  }
  return "unknown";
}

std::string Value::to_string() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Unset>) {
          return {};
        } else if constexpr (std::is_same_v<V, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<V, std::string>) {
          return v;
        } else {
          char buf[64];
          auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
          (void)ec;  // 64 bytes hold any int64, uint64 or shortest double
          return std::string(buf, end);
        }
      },
      repr_);
}

std::vector<std::string> SpanRecord::field_list() const {
  std::vector<std::string> out;
  out.reserve(fields.size());
  // Example: {a=1, b unset} gives "a=1" and "b".
  for (const auto& f : fields) out.push_back(f.value.is_set() ? f.name + "=" + f.value.to_string() : f.name);
  return out;
}

const Value* Event::field(std::string_view name) const {
  // With duplicate names, the first match wins.
  for (const auto& f : fields)
    if (f.name == name) return &f.value;
  return nullptr;
}

std::optional<std::string> Event::field_text(std::string_view name) const {
  if (const Value* v = field(name)) return v->to_string();
  return std::nullopt;
}

void add_sink(std::shared_ptr<Sink> sink) {
  if (!sink) return;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  SinkList next = *r.sinks;
  next.push_back(std::move(sink));
  publish(r, std::move(next));
}

void remove_sink(const Sink* sink) {
  Registry& r = registry();
  std::shared_ptr<const SinkList> old;  // released after unlocking: may run a sink's destructor
  {
    std::lock_guard lock(r.mu);
    SinkList next = *r.sinks;
    // Removes every entry with that address; an unknown pointer leaves the list unchanged.
    std::erase_if(next, [sink](const auto& s) { return s.get() == sink; });
    old = r.sinks;
    publish(r, std::move(next));
  }
}

void levels_changed() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.min_level.store(lowest(*r.sinks), std::memory_order_release);
}

bool enabled(Level level) {
  return static_cast<int>(level) >= registry().min_level.load(std::memory_order_acquire);
}

void emit(Level level, std::string_view target, std::string_view message, Fields fields,
          const Span* span) {
  // Cheap early exit before any strings or field vectors are built.
  if (!enabled(level)) return;
  Event event{level, std::string(target), std::string(message),
              std::vector<Field>(fields.begin(), fields.end()),
              span ? span->name() : std::string(), span ? span->id() : 0};
  each_sink([&](Sink& s) {
    // Filtered again per sink, because the cached minimum only tells that some sink wants the
    // level.
    if (level >= s.min_level()) s.on_event(event);
  });
}

Span::Span(Level level, std::string_view target, std::string_view name, Fields fields)
    : target_(target),
      name_(name),
      id_(next_span_id.fetch_add(1, std::memory_order_relaxed)),
      level_(level),
      entered_(enabled(level)) {
  // entered_ is fixed here, so the destructor reports an exit only when an enter was attempted.
  if (!entered_) return;
  SpanRecord rec{name_, target_, id_, std::vector<Field>(fields.begin(), fields.end()), level_};
  each_sink([&](Sink& s) {
    if (level_ >= s.min_level()) s.on_span_enter(rec);
  });
}

Span::~Span() {
  if (!entered_) return;
  // The exit record carries no fields; sinks that need them keep the enter record.
  SpanRecord rec{name_, target_, id_, {}, level_};
  each_sink([&](Sink& s) {
    // Sinks are filtered by their level at exit time, which may differ from the level at entry.
    if (level_ >= s.min_level()) s.on_span_exit(rec);
  });
}

void Span::emit(Level level, std::string_view message, Fields fields) const {
  diag::emit(level, target_, message, fields, this);
}

void CaptureSink::on_event(const Event& event) {
  std::lock_guard lock(mu_);
  events_.push_back(event);
}

// CaptureSink keeps no on_span_exit override, so spans() lists entries only.
void CaptureSink::on_span_enter(const SpanRecord& span) {
  std::lock_guard lock(mu_);
  spans_.push_back(span);
}

std::vector<Event> CaptureSink::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<Event> CaptureSink::with_message(std::string_view message) const {
  std::lock_guard lock(mu_);
  std::vector<Event> out;
  for (const auto& e : events_)
    if (e.message == message) out.push_back(e);
  return out;
}

std::size_t CaptureSink::count(std::string_view message) const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(events_.begin(), events_.end(), [&](const Event& e) { return e.message == message; }));
}

std::vector<SpanRecord> CaptureSink::spans() const {
  std::lock_guard lock(mu_);
  return spans_;
}

void CaptureSink::clear() {
  std::lock_guard lock(mu_);
  events_.clear();
  spans_.clear();
}

ScopedCapture::ScopedCapture(Level min) : sink_(std::make_shared<CaptureSink>(min)) {
  add_sink(sink_);
}

// Removal by address; the registry's shared_ptr keeps the sink alive until any in-flight snapshot
// drops it.
ScopedCapture::~ScopedCapture() { remove_sink(sink_.get()); }

}  // namespace quorvel::diag
