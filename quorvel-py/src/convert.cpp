/*
 * Converts between Python objects and the engine's request and result types, calling the Python C
 * API throughout, so the interpreter lock must be held. The readers take a mapping, look up the
 * expected keys through MappingFields and check each value's type and range, raising TypeError,
 * ValueError, OverflowError or a plain Exception for record-level errors. Keys that match no field
 * are collected in an UnreadKeys and logged as warnings only once the whole request has been read.
 * to_json and from_json move nested values to and from json::Value, and hit_dict and receipt_dict
 * build the result dicts.
 */
#include "convert.hpp"

#include <initializer_list>

#include <nanobind/stl/string.h>
#include <cmath>
#include <limits>
#include <vector>

#include "logs.hpp"
#include "quorvel/diag.hpp"
#include "runtime_gate.hpp"

namespace quorvel::py {

namespace {

// The Mapping class is imported on first use through made_once and then kept for every later
// is_mapping call.
nb::object& abc_mapping() {
  static nb::object* m = nullptr;
  return made_once(m, [] { return new nb::object(nb::module_::import_("collections.abc").attr("Mapping")); });
}

std::string backticked(std::string_view name) { return "`" + std::string(name) + "`"; }

// The fields of one mapping, read key by key: unknown keys are skipped and
// noted in `unread` under `at`.
class MappingFields {
 public:
  // Walks the mapping's own keys() in order and compares each one against every expected name. For
  // names {"valid","sys"} and keys valid, sys and x, slots 0 and 1 are filled and "x" is noted
  // under `at`. A key that is not a str raises TypeError at once.
  MappingFields(nb::handle obj, std::string_view what, std::initializer_list<std::string_view> names,
                UnreadKeys& unread, std::string_view at)
      : obj_(obj), names_(names), values_(names.size()) {
    // A mapping is either a dict or a collections.abc.Mapping instance; anything else fails before
    // keys() is called.
    if (!is_mapping(obj)) raise_type("invalid type: expected a mapping for " + std::string(what));
    nb::object keys = obj.attr("keys")();
    std::vector<std::string> unknown;
    for (nb::handle key : keys) {
      if (!nb::isinstance<nb::str>(key)) raise_type("mapping keys must be str");
      std::string k = value_str(key);
      bool known = false;
      for (std::size_t i = 0; i < names_.size(); ++i)
        if (names_[i] == k) {
          // values_ holds owned references, so the handles get() returns stay valid for as long as
          // this object lives.
          values_[i] = obj[key];
          known = true;
        }
      if (!known) unknown.push_back(std::move(k));
    }
    // Every unknown key of one mapping goes into a single note, together with the names that were
    // read.
    if (!unknown.empty()) unread.note(at, std::move(unknown), names);
  }
  // True whenever the key was present, even when its value is None, so optional fields also test
  // is_none themselves.
  bool has(std::size_t i) const { return values_[i].is_valid(); }
  nb::handle get(std::size_t i) const {
    // A missing field is a record-level error (plain Exception), not a TypeError.
    if (!has(i)) raise_record("missing field " + backticked(names_[i]));
    return values_[i];
  }

 private:
  nb::handle obj_;
  std::vector<std::string_view> names_;
  std::vector<nb::object> values_;
};

std::string read_str(nb::handle v, std::string_view field) {
  if (!nb::isinstance<nb::str>(v)) raise_type("invalid type: expected a string for " + backticked(field));
  return value_str(v);
}

// PyLong_Check also accepts bools, so True reads as 1. A negative value makes the conversion
// itself raise OverflowError.
std::uint64_t read_uint(nb::handle v, std::uint64_t max) {
  if (!PyLong_Check(v.ptr())) raise_type("invalid type: expected an integer");
  unsigned long long n = PyLong_AsUnsignedLongLong(v.ptr());
  // The error flag is tested rather than a -1 return, because all ones is a valid result when max
  // is UINT64_MAX.
  if (PyErr_Occurred()) throw nb::python_error();
  // The range is checked before callers narrow the value: with max UINT16_MAX, 70000 raises
  // OverflowError instead of being truncated.
  if (n > max) {
    PyErr_SetString(PyExc_OverflowError, "integer out of range");
    throw nb::python_error();
  }
  return n;
}

// A text of another kind than ASCII is encoded into a bytes object of its
// own, let go at once: asked for its UTF-8 directly, the interpreter would
// keep a copy inside the caller's string for as long as that lives (the
// whole ingest and beyond, for a document).
std::string read_text(nb::handle v, std::string_view field) {
  if (!nb::isinstance<nb::str>(v)) raise_type("invalid type: expected a string for " + backticked(field));
  // An ASCII string takes the plain value_str path, because the copy described above is kept only
  // for other kinds of text.
  if (PyUnicode_IS_ASCII(v.ptr())) return value_str(v);
  nb::object bytes = nb::steal(PyUnicode_AsUTF8String(v.ptr()));
  // Encoding fails for text holding lone surrogates, and that UnicodeEncodeError propagates
  // unchanged.
  if (!bytes.is_valid()) throw nb::python_error();
  return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

bool read_bool(nb::handle v, std::string_view field) {
  if (!PyBool_Check(v.ptr())) raise_type("invalid type: expected a bool for " + backticked(field));
  // Only the two bool objects pass, so 1 and 0 raise TypeError.
  return v.ptr() == Py_True;
}

Ulid read_ulid(nb::handle v, std::string_view field) {
  auto id = Ulid::parse(read_str(v, field));
  // A malformed id is a record-level error that carries the parser's own message.
  if (!id) raise_record(id.error());
  return *id;
}

// A tagged variant: a dict with exactly one key, the variant's name. A plain
// string would name a variant without data, which none of these has: a
// record-level error.
std::pair<std::string, nb::object> read_tagged(nb::handle v, std::string_view expected) {
  if (nb::isinstance<nb::str>(v))
    raise_record("invalid type: a unit variant where a variant with data of " + std::string(expected) + " is expected");
  if (!nb::isinstance<nb::dict>(v)) raise_value("invalid type: expected a dict for an enumeration");
  nb::dict d = nb::borrow<nb::dict>(v);
  // Both an empty dict and a dict with two keys are rejected here, so the loop below returns on
  // the only entry there is.
  if (d.size() != 1) raise_type("invalid value: an enumeration dict must hold exactly one key");
  for (auto [key, value] : d) {
    if (!nb::isinstance<nb::str>(key)) raise_type("mapping keys must be str");
    return {value_str(key), nb::borrow(value)};
  }
  raise_type("empty enumeration dict");
}

std::pair<nb::handle, nb::handle> read_pair(nb::handle v, std::string_view what) {
  // Only a list or a tuple is accepted, and it must hold exactly two items: a 3-tuple raises
  // "invalid length 3, ...".
  if (!nb::isinstance<nb::list>(v) && !nb::isinstance<nb::tuple>(v))
    raise_type("invalid type: expected a sequence for " + std::string(what));
  nb::sequence seq = nb::borrow<nb::sequence>(v);
  std::size_t n = nb::len(seq);
  if (n != 2) raise_value("invalid length " + std::to_string(n) + ", expected a sequence of 2 elements");
  return {seq[0], seq[1]};
}

// A None end leaves iv.end unset, which makes the interval open. The clock paths get "[0]" or
// "[1]" appended, as in "episode.bt.valid[1]".
Interval read_interval(nb::handle v, UnreadKeys& unread, const std::string& at) {
  auto [start, end] = read_pair(v, "an interval");
  Interval iv;
  iv.start = read_hlc(start, unread, at + "[0]");
  if (!end.is_none()) iv.end = read_hlc(end, unread, at + "[1]");
  return iv;
}

BiTemporal read_bt(nb::handle v, UnreadKeys& unread, const std::string& at) {
  // Both intervals are required. Unknown keys beside them are noted under `at`.
  MappingFields f(v, "`bt`", {"valid", "sys"}, unread, at);
  return BiTemporal{read_interval(f.get(0), unread, at + ".valid"), read_interval(f.get(1), unread, at + ".sys")};
}

// Joins with ", ", so {"a","b"} gives "a, b" and an empty list gives "".
std::string joined(const auto& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

}  // namespace

// All three raisers set the Python error first and then throw nb::python_error, so callers catch
// one type whatever its kind.
void raise_record(const std::string& message) {
  PyErr_SetString(PyExc_Exception, message.c_str());
  throw nb::python_error();
}

void raise_type(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  throw nb::python_error();
}

void raise_value(const std::string& message) {
  PyErr_SetString(PyExc_ValueError, message.c_str());
  throw nb::python_error();
}

// The dict check is a fast path; other objects go through isinstance, so classes registered with
// Mapping pass too. A failing isinstance propagates as a Python error.
bool is_mapping(nb::handle obj) {
  if (PyDict_Check(obj.ptr())) return true;
  int r = PyObject_IsInstance(obj.ptr(), abc_mapping().ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

// PyUnicode_Check also accepts str subclasses. A string holding surrogates cannot give UTF-8 and
// raises.
std::string value_str(nb::handle v) {
  if (!PyUnicode_Check(v.ptr())) raise_type("'" + std::string(Py_TYPE(v.ptr())->tp_name) + "' object is not an instance of 'str'");
  Py_ssize_t n = 0;
  const char* data = PyUnicode_AsUTF8AndSize(v.ptr(), &n);
  if (!data) throw nb::python_error();
  return std::string(data, static_cast<std::size_t>(n));
}

// A non-int object is converted through __index__, and `index` owns the new int until the function
// returns.
std::uint64_t value_u64(nb::handle v) {
  nb::object index;
  PyObject* o = v.ptr();
  if (!PyLong_Check(o)) {
    o = PyNumber_Index(o);  // TypeError for a non-integer
    if (!o) throw nb::python_error();
    index = nb::steal(o);
  }
  unsigned long long n = PyLong_AsUnsignedLongLong(o);
  // -1 converted to unsigned has the same bits as 2**64-1, so only the error flag tells a failure
  // such as a negative input from that valid value.
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw nb::python_error();
  return n;
}

// Builds a message such as "argument 'k': expected str, got 'int'".
void raise_arg(const char* name, const std::string& expected, nb::handle got) {
  raise_type("argument '" + std::string(name) + "': expected " + expected + ", got '" +
             std::string(Py_TYPE(got.ptr())->tp_name) + "'");
}

namespace {

// A TypeError of a single value, raised again naming the parameter.
template <class F>
auto naming(const char* name, F f) {
  // Only a TypeError is reworded with the parameter's name. An OverflowError, for example,
  // propagates unchanged. raise_type never returns, so nothing falls through.
  try {
    return f();
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    raise_type("argument '" + std::string(name) + "': " + nb::cast<std::string>(nb::str(e.value())));
  }
}

}  // namespace

std::string arg_str(nb::handle v, const char* name) {
  if (!PyUnicode_Check(v.ptr())) raise_arg(name, "str", v);
  return value_str(v);
}

std::uint64_t arg_u64(nb::handle v, const char* name) {
  return naming(name, [&] { return value_u64(v); });
}

// For mappings whose keys the caller has already read itself. Unlike MappingFields, a key that is
// not a str is reported by its repr here instead of raising.
void UnreadKeys::check(nb::handle obj, std::string_view at, std::initializer_list<std::string_view> read) {
  std::vector<std::string> unknown;
  auto take = [&](nb::handle key) {
    if (nb::isinstance<nb::str>(key)) {
      std::string k = value_str(key);
      for (std::string_view r : read)
        if (r == k) return;
      unknown.push_back(std::move(k));
    } else {
      unknown.push_back(nb::cast<std::string>(nb::repr(key)));
    }
  };
  if (PyDict_Check(obj.ptr())) {
    // Its own entries, as the readers look keys up in them.
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    std::vector<nb::object> keys;
    while (PyDict_Next(obj.ptr(), &pos, &key, &value)) keys.push_back(nb::borrow(key));
    for (const nb::object& k : keys) take(k);
  } else {
    for (nb::handle key : obj.attr("keys")()) take(key);
  }
  if (!unknown.empty()) note(at, std::move(unknown), read);
}

// One Place per mapping, with its unknown keys and its read names each joined into one text.
void UnreadKeys::note(std::string_view at, std::vector<std::string> keys, std::initializer_list<std::string_view> read) {
  places_.push_back(Place{std::string(at), joined(keys), joined(read)});
}

void UnreadKeys::log() const {
  // Nothing is built when no key was unknown or when warnings are off. Otherwise one warning is
  // emitted per place, for example "unknown key in episode; ignored".
  if (places_.empty() || !diag::enabled(diag::Level::Warn)) return;
  const std::string message = "unknown key in " + kind_ + "; ignored";
  logs::own_events([&] {
    for (const Place& p : places_) diag::warn("quorvel::request", message, {{"key", p.keys}, {"at", p.at}, {"read", p.read}});
  });
}

// All three fields are required. counter and node_id are range-checked against their own widths
// before the casts, so the casts never drop bits.
Hlc read_hlc(nb::handle obj, UnreadKeys& unread, std::string_view at) {
  MappingFields f(obj, "a clock", {"wall_ms", "counter", "node_id"}, unread, at);
  Hlc h;
  h.wall_ms = read_uint(f.get(0), UINT64_MAX);
  h.counter = static_cast<std::uint32_t>(read_uint(f.get(1), UINT32_MAX));
  h.node_id = static_cast<std::uint16_t>(read_uint(f.get(2), UINT16_MAX));
  return h;
}

// The argument form keeps its own UnreadKeys, uses the argument's name as the path, and logs
// straight away.
Hlc read_hlc(nb::handle obj, const char* arg) {
  UnreadKeys unread("clock");
  Hlc h = read_hlc(obj, unread, arg);
  unread.log();
  return h;
}

namespace {

// Deep enough for any metadata a caller means; shallow enough that the
// records that carry it stay well inside what the JSON reader accepts, and
// that a self-referencing container ends here instead of in the C stack.
constexpr std::size_t kMaxNesting = 64;

// Where a value sits below the converted object, for error messages.
std::string path_text(const std::vector<std::string>& path) {
  std::string out;
  for (const std::string& part : path) {
    if (!part.empty() && part.front() == '[') out += part;
    else out += (out.empty() ? "" : ".") + part;
  }
  return out;
}

// Bool is tested before int because bool is an int subclass. An int that fits int64 stays signed;
// 2**63 overflows that and goes through read_uint as an unsigned value, while anything above
// 2**64-1 or below the int64 minimum raises OverflowError.
json::Value to_json_at(nb::handle obj, std::vector<std::string>& path) {
  if (obj.is_none()) return nullptr;
  if (PyBool_Check(obj.ptr())) return obj.ptr() == Py_True;
  if (PyLong_Check(obj.ptr())) {
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
    if (overflow == 0) return static_cast<std::int64_t>(n);
    return static_cast<std::uint64_t>(read_uint(obj, UINT64_MAX));
  }
  if (PyFloat_Check(obj.ptr())) {
    const double d = PyFloat_AsDouble(obj.ptr());
    // JSON has no form for these; storing null would change the caller's data.
    if (!std::isfinite(d))
      raise_value("non-finite number " + nb::cast<std::string>(nb::repr(obj)) + " under key `" + path_text(path) +
                  "` has no JSON form");
    return d;
  }
  if (nb::isinstance<nb::str>(obj)) return value_str(obj);
  const bool sequence = nb::isinstance<nb::list>(obj) || nb::isinstance<nb::tuple>(obj);
  // Sets, bytes and any other objects raise TypeError.
  if (!sequence && !is_mapping(obj)) raise_type("invalid type: a value that has no JSON form");
  // path grows by one segment per container level, so this tests depth before descending. The
  // message names only the top-level key.
  if (path.size() >= kMaxNesting)
    raise_value("value nested deeper than " + std::to_string(kMaxNesting) + " levels under key `" +
                (path.empty() ? std::string() : path.front()) + "`");
  if (sequence) {
    json::Value arr = json::Value::array();
    std::size_t i = 0;
    for (nb::handle item : obj) {
      // The segment is popped after each item, so path always mirrors the current position.
      path.push_back("[" + std::to_string(i++) + "]");
      arr.push_back(to_json_at(item, path));
      path.pop_back();
    }
    return arr;
  }
  json::Value o = json::Value::object();
  // Mappings are read through keys() and then obj[key], so any Mapping works, not only dict. A key
  // that is not a str raises TypeError.
  for (nb::handle key : obj.attr("keys")()) {
    if (!nb::isinstance<nb::str>(key)) raise_type("mapping keys must be str");
    std::string k = value_str(key);
    path.push_back(k);
    o[k] = to_json_at(obj[key], path);
    path.pop_back();
  }
  return o;
}

}  // namespace

json::Value to_json(nb::handle obj) {
  std::vector<std::string> path;
  return to_json_at(obj, path);
}

// id, scope, source, content and bt are required. t_ref may be absent or None, and metadata may be
// absent. Unknown keys are logged only after every field has been read, so a failing episode logs
// nothing.
Episode read_episode(nb::handle obj) {
  UnreadKeys unread("episode");
  MappingFields f(obj, "an episode", {"id", "scope", "source", "content", "t_ref", "bt", "metadata"}, unread,
                  "episode");
  Episode e;
  e.id = read_ulid(f.get(0), "id");
  auto scope = Scope::make(read_str(f.get(1), "scope"));
  if (!scope) raise_record(scope.error().message());
  e.scope = *scope;
  e.source = read_str(f.get(2), "source");
  e.content = read_text(f.get(3), "content");
  // t_ref, when it is given, is RFC 3339 text parsed into the engine's time.
  if (f.has(4) && !f.get(4).is_none()) {
    auto t = rfc3339::parse(read_str(f.get(4), "t_ref"));
    if (!t) raise_record(t.error());
    e.t_ref = *t;
  }
  e.bt = read_bt(f.get(5), unread, "episode.bt");
  if (f.has(6)) {
    json::Value meta = to_json(f.get(6));
    // metadata given as None converts to JSON null, which is not an object, and so raises this
    // TypeError.
    if (!meta.is_object()) raise_type("invalid type: expected a mapping for `metadata`");
    for (auto& [k, v] : meta.items()) e.metadata.emplace(k, v);
  }
  unread.log();
  return e;
}

// target is a one-key dict naming Id, Before or Scope. Scope holds a second one-key dict, as in
// {"Scope": {"ByMetadata": ["k", "v"]}}.
ForgetRequest read_forget_request(nb::handle obj) {
  UnreadKeys unread("forget request");
  MappingFields f(obj, "a forget request", {"target", "options"}, unread, "req");
  ForgetRequest req;
  auto [variant, payload] = read_tagged(f.get(0), "a forget target");
  if (variant == "Id") {
    req.target = ForgetTarget{ForgetTarget::Id{read_ulid(payload, "Id")}};
  } else if (variant == "Before") {
    req.target = ForgetTarget{ForgetTarget::Before{read_hlc(payload, unread, "req.target.Before")}};
  } else if (variant == "Scope") {
    auto [spec, value] = read_tagged(payload, "a scope selector");
    if (spec == "BySource") {
      req.target = ForgetTarget{ScopeSpec{ScopeSpec::BySource{read_str(value, "BySource")}}};
    } else if (spec == "ByMetadata") {
      auto [k, v] = read_pair(value, "`ByMetadata`");
      req.target = ForgetTarget{ScopeSpec{ScopeSpec::ByMetadata{read_str(k, "ByMetadata"), read_str(v, "ByMetadata")}}};
    } else if (spec == "ByEpisode") {
      req.target = ForgetTarget{ScopeSpec{ScopeSpec::ByEpisode{read_ulid(value, "ByEpisode")}}};
    } else {
      raise_record("unknown variant `" + spec + "`, expected one of `BySource`, `ByMetadata`, `ByEpisode`");
    }
  } else {
    raise_record("unknown variant `" + variant + "`, expected one of `Id`, `Scope`, `Before`");
  }
  // options is required, and both hard and dry_run must be bools. confirmation_token may be absent
  // or None; when present it must hold for_audit_lsn with wall_ms and counter.
  MappingFields o(f.get(1), "`options`", {"hard", "dry_run", "confirmation_token"}, unread, "req.options");
  req.options.hard = read_bool(o.get(0), "hard");
  req.options.dry_run = read_bool(o.get(1), "dry_run");
  if (o.has(2) && !o.get(2).is_none()) {
    MappingFields t(o.get(2), "`confirmation_token`", {"for_audit_lsn"}, unread, "req.options.confirmation_token");
    MappingFields l(t.get(0), "`for_audit_lsn`", {"wall_ms", "counter"}, unread,
                    "req.options.confirmation_token.for_audit_lsn");
    req.options.confirmation_token =
        ForgetConfirmation{Lsn{read_uint(l.get(0), UINT64_MAX), static_cast<std::uint32_t>(read_uint(l.get(1), UINT32_MAX))}};
  }
  unread.log();
  return req;
}

std::string lsn_string(const Lsn& lsn) { return lsn.to_string(); }

// Gives the same three-key shape that read_hlc accepts.
nb::dict clock_dict(const Hlc& h) {
  nb::dict d;
  d["wall_ms"] = h.wall_ms;
  d["counter"] = h.counter;
  d["node_id"] = h.node_id;
  return d;
}

// Integers too large for int64 are stored as unsigned and come back through
// PyLong_FromUnsignedLongLong. Arrays and objects are converted by recursion.
nb::object from_json(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null: return nb::none();
    case json::Value::value_t::boolean: return nb::bool_(v.get<bool>());
    case json::Value::value_t::number_integer: return nb::int_(v.get<std::int64_t>());
    case json::Value::value_t::number_unsigned: return nb::steal(PyLong_FromUnsignedLongLong(v.get<std::uint64_t>()));
    case json::Value::value_t::number_float: return nb::float_(v.get<double>());
    case json::Value::value_t::string: return nb::str(v.get_ref<const std::string&>().c_str());
    case json::Value::value_t::array: {
      nb::list l;
      for (const auto& item : v) l.append(from_json(item));
      return l;
    }
    case json::Value::value_t::object: {
      nb::dict d;
      for (const auto& [k, item] : v.items()) d[nb::str(k.c_str())] = from_json(item);
      return d;
    }
    default: return nb::none();
  }
}

// Renders the target in the tagged shape read_forget_request accepts, except that ByMetadata comes
// back as a tuple. Index kinds become their names, and any kind other than Kv or Vector is named
// "Graph".
nb::dict receipt_dict(const ForgetReceipt& r) {
  nb::dict target;
  std::visit(
      [&](const auto& t) {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, ForgetTarget::Id>) {
          target["Id"] = t.id.to_string();
        } else if constexpr (std::is_same_v<T, ForgetTarget::Before>) {
          target["Before"] = clock_dict(t.stamp);
        } else {
          nb::dict spec;
          std::visit(
              [&](const auto& s) {
                using S = std::decay_t<decltype(s)>;
                if constexpr (std::is_same_v<S, ScopeSpec::BySource>) spec["BySource"] = s.source;
                else if constexpr (std::is_same_v<S, ScopeSpec::ByMetadata>) spec["ByMetadata"] = nb::make_tuple(s.key, s.value);
                else spec["ByEpisode"] = s.id.to_string();
              },
              t.spec);
          target["Scope"] = spec;
        }
      },
      r.target.target);
  nb::list indices;
  for (IndexKind k : r.indices_affected)
    indices.append(k == IndexKind::Kv ? "Kv" : k == IndexKind::Vector ? "Vector" : "Graph");
  nb::dict lsn;
  lsn["wall_ms"] = r.audit_lsn.wall_ms;
  lsn["counter"] = r.audit_lsn.counter;
  nb::dict d;
  d["target"] = target;
  d["indices_affected"] = indices;
  d["rows_written"] = r.rows_written;
  d["rows_deleted"] = r.rows_deleted;
  d["audit_lsn"] = lsn;
  d["preview"] = r.preview;
  return d;
}

namespace {

// The key strings are interned and built once, then shared by every hit dict.
struct HitKeys {
  nb::object id = key("id"), score = key("score"), text = key("text"), source = key("source"),
             heading_path = key("heading_path"), valid_from = key("valid_from"), valid_to = key("valid_to"),
             degraded = key("degraded"), rerank_applied = key("rerank_applied"), source_op = key("source_op");
  static nb::object key(const char* s) {
    PyObject* o = PyUnicode_InternFromString(s);
    if (!o) throw nb::python_error();
    return nb::steal(o);
  }
};

const HitKeys& hit_keys() {
  static HitKeys* k = nullptr;
  return made_once(k, [] { return new HitKeys(); });
}

// Strict decoding: bytes that are not valid UTF-8 raise UnicodeDecodeError instead of being
// replaced.
nb::object utf8(std::string_view s) {
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict");
  if (!o) throw nb::python_error();
  return nb::steal(o);
}

// Stores the prebuilt key objects directly and raises on failure.
void put(nb::dict& d, const nb::object& key, nb::handle value) {
  if (PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()) != 0) throw nb::python_error();
}

}  // namespace

nb::dict hit_dict(const Hit& h) {
  const HitKeys& k = hit_keys();
  // The list is made at full length and then filled slot by slot. Each byte goes through unsigned
  // char, so 0xFF becomes 255 and not -1.
  nb::list id = nb::steal<nb::list>(PyList_New(static_cast<Py_ssize_t>(h.id.size())));
  if (!id.is_valid()) throw nb::python_error();
  for (std::size_t i = 0; i < h.id.size(); ++i)
    PyList_SET_ITEM(id.ptr(), static_cast<Py_ssize_t>(i), PyLong_FromLong(static_cast<unsigned char>(h.id[i])));
  nb::list path;
  for (const std::string& title : h.heading_path) path.append(utf8(title));
  nb::dict d;
  put(d, k.id, id);
  put(d, k.score, nb::float_(static_cast<double>(h.score)));
  put(d, k.text, utf8(h.text));
  put(d, k.source, utf8(h.source));
  put(d, k.heading_path, path);
  put(d, k.valid_from, clock_dict(h.valid_from));
  // An open validity gives None for valid_to.
  put(d, k.valid_to, h.valid_to ? nb::object(clock_dict(*h.valid_to)) : nb::none());
  put(d, k.degraded, nb::bool_(h.degraded));
  put(d, k.rerank_applied, nb::bool_(h.rerank_applied));
  put(d, k.source_op, utf8(source_op_name(h.source_op)));
  return d;
}

// Hits keep their order.
nb::list hit_list(const std::vector<Hit>& hits) {
  nb::list out;
  for (const Hit& h : hits) out.append(hit_dict(h));
  return out;
}

}  // namespace quorvel::py
