/*
 * Shared storage value helpers: one empty byte string for the whole process, the text and JSON
 * forms of Lsn, and Filter evaluation against JSON metadata. A filter names its field with a
 * dotted path that walks nested objects. Matcher visits the filter's node variant and recurses
 * through And and Or by calling matches again.
 */
#include "quorvel/core/storage/types.hpp"

namespace quorvel {

const std::shared_ptr<const std::string>& SharedBytes::empty() {
  // Never destroyed: runtime threads are never joined, so they can still
  // copy it while the process runs its static destructors.
  static const auto* e = new std::shared_ptr<const std::string>(std::make_shared<const std::string>());
  return *e;
}

// For example, Lsn{10,2} gives "10:2".
std::string Lsn::to_string() const { return std::to_string(wall_ms) + ":" + std::to_string(counter); }

namespace lsn {

void write(json::Writer& w, const Lsn& l) {
  w.begin_object().key("wall_ms").u64(l.wall_ms).key("counter").u64(l.counter).end_object();
}

// Keys may come in any order and unknown keys are skipped. require fails the read if either field
// is missing. counter is limited to UINT32_MAX before it is narrowed.
Lsn read(json::Reader& r) {
  Lsn l;
  json::FieldSet fields{"wall_ms", "counter"};
  r.begin_object();
  std::string key;
  while (r.next_key(key)) {
    switch (fields.take(key)) {
      case 0: l.wall_ms = r.read_u64(); break;
      case 1: l.counter = static_cast<std::uint32_t>(r.read_u64(UINT32_MAX, "u32")); break;
      default: r.skip_value();
    }
  }
  fields.require({0, 1});
  return l;
}

}  // namespace lsn

namespace {

// Holds references only, so a Matcher must not outlive the single matches call that builds it.
struct Matcher {
  const json::Value& metadata;
  const std::optional<Hlc>& valid_from;
  const std::function<void()>& on_untimed_range;

  const json::Value* member(const std::string& field) const { return Filter::field_value(metadata, field); }

  bool operator()(const Filter::Eq& f) const {
    const json::Value* v = member(f.field);
    return v && *v == f.value;
  }
  bool operator()(const Filter::Prefix& f) const {
    const json::Value* v = member(f.field);
    // Only a string value can match a prefix; a number or an object never does.
    return v && v->is_string() && v->get_ref<const std::string&>().starts_with(f.prefix);
  }
  bool operator()(const Filter::And& f) const {
    for (const auto& m : f.all)
      if (!m.matches(metadata, valid_from, on_untimed_range)) return false;
    return true;
  }
  bool operator()(const Filter::Or& f) const {
    for (const auto& m : f.any)
      if (m.matches(metadata, valid_from, on_untimed_range)) return true;
    return false;
  }
  bool operator()(const Filter::ValidTimeRange& f) const {
    // A row with no valid_from stamp passes the time test, and on_untimed_range is called, if set,
    // so the caller can tell.
    if (!valid_from) {
      if (on_untimed_range) on_untimed_range();
      return true;
    }
    // The range is half-open: from is included and to is excluded.
    if (f.from && *valid_from < *f.from) return false;
    if (f.to && !(*valid_from < *f.to)) return false;
    return true;
  }
};

}  // namespace

// Splits on '.', so "a.b" gives {"a","b"}. Any empty segment, as in "", "a..b", ".a" or "a.",
// makes the whole path invalid.
std::optional<std::vector<std::string_view>> Filter::field_path(std::string_view field) {
  std::vector<std::string_view> path;
  for (std::size_t start = 0;;) {
    const std::size_t dot = field.find('.', start);
    std::string_view segment = field.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (segment.empty()) return std::nullopt;
    path.push_back(segment);
    if (dot == std::string_view::npos) return path;
    start = dot + 1;
  }
}

const json::Value* Filter::field_value(const json::Value& metadata, std::string_view field) {
  auto path = field_path(field);
  if (!path) return nullptr;
  const json::Value* at = &metadata;
  for (std::string_view name : *path) {
    // If a step lands on something that is not an object, or on a missing key, there is no value.
    if (!at->is_object()) return nullptr;
    auto it = at->find(name);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

bool Filter::matches(const json::Value& metadata, std::optional<Hlc> valid_from,
                     const std::function<void()>& on_untimed_range) const {
  return std::visit(Matcher{metadata, valid_from, on_untimed_range}, node);
}

}  // namespace quorvel
