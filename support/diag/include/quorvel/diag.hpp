// Structured diagnostics: events and spans with a target, a level and named
// fields. The library installs no sink; an application (or a test) adds one.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::diag {

enum class Level : std::uint8_t { Debug = 0, Info = 1, Warn = 2, Error = 3 };
std::string_view level_name(Level level);

// Marks a field that is declared without a value (kept in its place, empty).
struct Unset {
  bool operator==(const Unset&) const = default;
};
inline constexpr Unset unset{};

// A field value. Integers keep their signedness; texts are owned.
class Value {
 public:
  using Repr = std::variant<bool, std::int64_t, std::uint64_t, double, std::string, Unset>;

  Value(bool v) : repr_(v) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, bool>)
  Value(T v) : repr_(static_cast<std::int64_t>(v)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Value(T v) : repr_(static_cast<std::uint64_t>(v)) {}
  Value(double v) : repr_(v) {}
  Value(float v) : repr_(static_cast<double>(v)) {}
  Value(std::string v) : repr_(std::move(v)) {}
  Value(std::string_view v) : repr_(std::string(v)) {}
  Value(const char* v) : repr_(std::string(v)) {}
  Value(Unset v) : repr_(v) {}

  bool is_set() const { return !std::holds_alternative<Unset>(repr_); }

  const Repr& repr() const { return repr_; }
  // Display text: texts unquoted, numbers in decimal, booleans as true/false,
  // an unset value as the empty text.
  std::string to_string() const;
  bool operator==(const Value&) const = default;

 private:
  Repr repr_;
};

struct Field {
  std::string name;
  Value value;
};

using Fields = std::initializer_list<Field>;

struct Event {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
  std::string span;             // name of the span the event was emitted in, or empty
  std::uint64_t span_id = 0;    // its correlation id, 0 when none

  const Value* field(std::string_view name) const;
  // The field's display text, or nullopt when the event has no such field.
  std::optional<std::string> field_text(std::string_view name) const;
};

struct SpanRecord {
  std::string name;
  std::string target;
  std::uint64_t id;
  std::vector<Field> fields;
  Level level = Level::Info;

  // "name=text" per field, in declared order; an unset field is "name" alone.
  std::vector<std::string> field_list() const;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void on_event(const Event& event) = 0;
  virtual void on_span_enter(const SpanRecord&) {}
  virtual void on_span_exit(const SpanRecord&) {}
  // May change over time (then call `levels_changed`); a value above
  // Level::Error means the sink wants nothing.
  virtual Level min_level() const { return Level::Debug; }
};

void add_sink(std::shared_ptr<Sink> sink);
void remove_sink(const Sink* sink);
// A sink whose min_level() changed calls this, so `enabled` follows it.
void levels_changed();
// True when some installed sink wants events of this level; lets hot paths
// skip building fields nobody reads.
bool enabled(Level level);

// The caller a thread works for, as its sink tells events apart (0: none).
// Set around each step a caller's work runs; the async layer carries it to
// the threads that run the steps it hands off (the blocking pools), so an
// event is told apart by whom it was emitted for, wherever it was emitted.
std::uint64_t current_tag();
class TagScope {
 public:
  explicit TagScope(std::uint64_t tag);
  ~TagScope();
  TagScope(const TagScope&) = delete;
  TagScope& operator=(const TagScope&) = delete;

 private:
  std::uint64_t saved_;
};

// A span groups the events of one operation under a correlation id. It is an
// explicit object (not thread-local) because async bodies move between threads.
class Span {
 public:
  // Sinks whose minimum level is above `level` do not see the span (its
  // events still reach them by their own levels).
  Span(Level level, std::string_view target, std::string_view name, Fields fields = {});
  Span(std::string_view target, std::string_view name, Fields fields = {})
      : Span(Level::Info, target, name, fields) {}
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  std::uint64_t id() const { return id_; }
  const std::string& name() const { return name_; }

  void emit(Level level, std::string_view message, Fields fields = {}) const;
  void debug(std::string_view message, Fields fields = {}) const { emit(Level::Debug, message, fields); }
  void info(std::string_view message, Fields fields = {}) const { emit(Level::Info, message, fields); }
  void warn(std::string_view message, Fields fields = {}) const { emit(Level::Warn, message, fields); }
  void error(std::string_view message, Fields fields = {}) const { emit(Level::Error, message, fields); }

 private:
  std::string target_;
  std::string name_;
  std::uint64_t id_;
  Level level_;
  bool entered_;
};

void emit(Level level, std::string_view target, std::string_view message, Fields fields = {},
          const Span* span = nullptr);
inline void debug(std::string_view target, std::string_view message, Fields fields = {}) {
  emit(Level::Debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, Fields fields = {}) {
  emit(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {}) {
  emit(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, Fields fields = {}) {
  emit(Level::Error, target, message, fields);
}

std::atomic<std::uint64_t>& once_epoch();

// A once-per-process guard: `static Once g; if (g.first()) ...`.
class Once {
 public:
  bool first() {
    const std::uint64_t now = once_epoch().load(std::memory_order_acquire);
    std::uint64_t seen = fired_.load(std::memory_order_acquire);
    while (seen != now)
      if (fired_.compare_exchange_weak(seen, now, std::memory_order_acq_rel)) return true;
    return false;
  }
  bool done() const { return fired_.load(std::memory_order_acquire) == once_epoch().load(std::memory_order_acquire); }

 private:
  std::atomic<std::uint64_t> fired_{0};  // the epoch it last fired in; epochs start at 1
};

// For tests: every guard fires once more, so a test of a once-per-process
// event holds whatever ran before it in the same process.
void rearm_once_guards();

// Records every event (and span) it receives; for tests.
class CaptureSink : public Sink {
 public:
  explicit CaptureSink(Level min = Level::Debug) : min_(min) {}
  void on_event(const Event& event) override;
  void on_span_enter(const SpanRecord& span) override;
  Level min_level() const override { return min_; }

  std::vector<Event> events() const;
  std::vector<Event> with_message(std::string_view message) const;
  std::size_t count(std::string_view message) const;
  std::vector<SpanRecord> spans() const;
  void clear();

 private:
  Level min_;
  mutable std::mutex mu_;
  std::vector<Event> events_;
  std::vector<SpanRecord> spans_;
};

// Installs a CaptureSink for its own lifetime.
class ScopedCapture {
 public:
  explicit ScopedCapture(Level min = Level::Debug);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  CaptureSink& sink() { return *sink_; }
  const CaptureSink* operator->() const { return sink_.get(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace quorvel::diag
