// The engine class `Quorvel` and the engine functions.
#include <cstring>
#include <optional>

#include "bridge.hpp"
#include "convert.hpp"
#include "logs.hpp"
#include "engine.hpp"

namespace quorvel::py {

// Makes the class print under its bare name. With __module__ set to "builtins", Python's type repr
// omits the module. tp_name is moved past its last dot within the same text, so "quorvel.Quorvel"
// reads "Quorvel"; a name with no dot is left as it is.
void bare_class(nb::handle cls) {
  cls.attr("__module__") = "builtins";
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  // The name text lives as long as the type; only the shown part changes.
  if (const char* dot = std::strrchr(type->tp_name, '.')) type->tp_name = dot + 1;
}

namespace {

// Moves the opened engine into one shared_ptr held by the Python object, so every Python copy of
// it drives the same engine.
nb::object new_engine(Quorvel q) { return nb::cast(PyQuorvel{std::make_shared<Quorvel>(std::move(q))}); }

// The url is converted before the awaitable is made, so a non-str raises TypeError naming "url" at
// the call itself, not at await.
nb::object open_awaitable(nb::handle url) {
  std::string u = arg_str(url, "url");
  return awaitable(Quorvel::open(std::move(u)), or_raise(&new_engine));
}

nb::object lsn_result(Lsn l) { return nb::str(lsn_string(l).c_str()); }

// Each body takes the shared_ptr by value, so the coroutine frame keeps its own reference and the
// engine outlives a pending task even if the Python object is dropped.
rt::Task<Result<Lsn>> ingest_body(std::shared_ptr<Quorvel> h, Episode e) { co_return co_await h->ingest(std::move(e)); }

rt::Task<Result<ForgetReceipt>> forget_body(std::shared_ptr<Quorvel> h, ForgetRequest r) {
  co_return co_await h->forget(std::move(r));
}

rt::Task<Result<Lsn>> snapshot_body(std::shared_ptr<Quorvel> h) { co_return co_await h->snapshot(); }

// ------------------------------------------------------------ recall plan

struct Plan {
  // Defaults kept when the plan lacks the key; an absent filter or as_of_ms leaves the builder
  // with no filter or as-of.
  std::string query;
  std::uint64_t k = 5;
  std::string index = "chunks";
  std::optional<std::string> filter;
  std::optional<std::uint64_t> as_of_ms;
};

// A null from PyDict_GetItemWithError with no error set means the key is absent; a lookup error is
// rethrown. A key present as None is not absent: value_str raises TypeError, so {"filter": None}
// fails instead of meaning no filter.
Plan read_plan(nb::handle obj) {
  if (!PyDict_Check(obj.ptr())) raise_arg("plan", "dict", obj);
  auto get = [&](const char* key) -> nb::handle {
    nb::str k(key);
    PyObject* v = PyDict_GetItemWithError(obj.ptr(), k.ptr());
    if (!v && PyErr_Occurred()) throw nb::python_error();
    return v;
  };
  Plan p;
  if (nb::handle v = get("query")) p.query = value_str(v);
  if (nb::handle v = get("k")) p.k = value_u64(v);
  if (nb::handle v = get("index")) p.index = value_str(v);
  if (nb::handle v = get("filter")) p.filter = value_str(v);
  if (nb::handle v = get("as_of_ms")) p.as_of_ms = value_u64(v);
  // Checked only after every read above succeeded, so a plan that raised logs nothing. For
  // example, {"query": "x", "filter_kwargs": {}} yields a plan and a warning naming filter_kwargs.
  UnreadKeys unread("recall plan");
  unread.check(obj, "plan", {"query", "k", "index", "filter", "as_of_ms"});
  unread.log();
  return p;
}

// Carries a filter parse failure apart from the engine's Result, so recall_result can raise it
// under the code VALIDATE instead of an engine error's own code.
struct RecallOutcome {
  std::optional<std::string> filter_error;
  Result<std::vector<Hit>> hits;
};

rt::Task<RecallOutcome> recall_body(std::shared_ptr<Quorvel> h, Plan plan) {
  const std::size_t k = clamp_k(plan.k);
  RetrievalBuilder b = h->recall();
  RetrieverPtr root = std::make_unique<Vector>(Vector::make(plan.index, k));
  b = std::move(b).with_root(std::move(root));
  if (plan.filter) {
    // Parsed inside the task: a failure ends it early with only filter_error set. It surfaces when
    // the awaitable resolves, as QuorvelError("VALIDATE", "filter_str: " + the parse error text).
    auto filter = filter_str(*plan.filter);
    if (!filter) {
      RecallOutcome failed;
      failed.filter_error = "filter_str: " + std::string(filter_parse_error_text(filter.error()));
      co_return failed;
    }
    b = std::move(b).filter(std::move(*filter));
  }
  if (plan.as_of_ms) {
    // The milliseconds fill the clock's first component and the other two are zero: as_of_ms
    // 1746000000000 gives Hlc{1746000000000, 0, 0}.
    const Hlc stamp{*plan.as_of_ms, 0, 0};
    b = std::move(b).as_of(stamp);
  }
  Query query = Query::of(std::move(plan.query));
  RecallOutcome out;
  out.hits = co_await std::move(b).execute(std::move(query));
  co_return out;
}

// Checks in order: filter failure, engine error, then conversion. Any Python error from hit_list,
// such as hit_dict's UnicodeDecodeError for non-UTF-8 text, becomes QuorvelError("RETRIEVE", "hit
// serialize: " + its str).
nb::object recall_result(RecallOutcome&& out) {
  if (out.filter_error) raise(py_err_str("VALIDATE", *out.filter_error));
  if (!out.hits) raise(py_err(out.hits.error()));
  nb::list hits;
  try {
    hits = hit_list(*out.hits);
  } catch (nb::python_error& e) {
    std::string text = nb::cast<std::string>(nb::str(e.value()));
    raise(py_err_str("RETRIEVE", "hit serialize: " + text));
  }
  return hits;
}

nb::object recall_simple_execute(nb::handle handle, nb::handle plan) {
  // Checked before the plan, so a wrong handle raises TypeError naming "handle" and expecting
  // "Quorvel" even when the plan is bad too.
  const PyQuorvel& self = arg_of<PyQuorvel>(handle, "handle", "Quorvel");
  if (!PyDict_Check(plan.ptr())) raise_arg("plan", "dict", plan);
  std::shared_ptr<Quorvel> h = self.handle;
  Plan p = read_plan(plan);
  return awaitable(recall_body(std::move(h), std::move(p)), &recall_result);
}

}  // namespace

void register_engine_class(nb::module_& m, const Listed& listed) {
  // Parameters are declared with none() so None reaches the readers and is rejected with their own
  // TypeError; the nb::sig text is what introspection turns into the Python signature.
  auto cls = nb::class_<PyQuorvel>(
      m, "Quorvel",
      "High-level memory-engine handle. Opens a storage backend by URL and drives ingest, recall, forget, and "
      "snapshot.");
  cls.def_static("open", &open_awaitable, nb::arg("url").none(), nb::sig("def open(url)"),
                 "Production constructor. Routes `url` through the scheme dispatcher to pick a StoragePort "
                 "backend.")
      .def(
          "ingest",
          [](const PyQuorvel& self, nb::handle episode) {
            Episode e = read_episode(episode);
            return awaitable(ingest_body(self.handle, std::move(e)), or_raise(&lsn_result));
          },
          nb::arg("episode").none(), nb::sig("def ingest(self, episode)"),
          "Ingest one Episode through the hot path (graph-OFF default) or the graph-extraction path (toggle ON).")
      .def(
          "recall",
          [](const PyQuorvel& self) {
            // The only method here that returns a value rather than an awaitable. The builder is
            // made at once inside logs::sync_call and shared, so copies of the Python builder
            // share it.
            return logs::sync_call([&] { return PyRetrievalBuilder{std::make_shared<RetrievalBuilder>(self.handle->recall())}; });
          },
          nb::sig("def recall(self)"),
          "Build a RetrievalBuilder bound to this handle's storage / keyword / embedder / clock.")
      .def(
          "forget",
          [](const PyQuorvel& self, nb::handle req) {
            // Read before the task is made, so a malformed request raises at the call; the receipt
            // then becomes a dict through receipt_dict.
            ForgetRequest r = read_forget_request(req);
            return awaitable(forget_body(self.handle, std::move(r)),
                             or_raise([](ForgetReceipt receipt) -> nb::object { return receipt_dict(receipt); }));
          },
          nb::arg("req").none(), nb::sig("def forget(self, req)"),
          "Single-entry-point erasure API (OPS-01/02/03/04). Soft-delete default; hard mode requires a "
          "confirmation token.")
      .def(
          "snapshot", [](const PyQuorvel& self) { return awaitable(snapshot_body(self.handle), or_raise(&lsn_result)); },
          nb::sig("def snapshot(self)"),
          "Returns the current monotonic LSN — a cheap consistent snapshot marker. It is an empty atomic write on "
          "the development scope, so it also orders after every write committed before it.");
  // Renamed once every method is defined; listed then adds it to __all__, which is where
  // introspection finds its methods.
  bare_class(cls);
  listed("Quorvel");
}

void register_engine_functions(nb::module_& m, const Listed& listed) {
  m.def("recall_simple_execute", &recall_simple_execute, nb::arg("handle").none(), nb::arg("plan").none(),
        nb::sig("def recall_simple_execute(handle, plan)"),
        "Minimal recall execute bridge: runs one text recall described by a plan dict and resolves with a list of "
        "hit dicts, best first.\n\n"
        "    plan = {\"query\": \"...\", \"k\": 5, \"index\": \"chunks\", \"filter\": \"field = 'value'\",\n"
        "            \"as_of_ms\": 1746000000000, \"filter_kwargs\": {...}}\n\n"
        "Every key is optional: a missing query is empty, k defaults to 5 (clamped to 1000), index to \"chunks\", "
        "and without \"filter\" or \"as_of_ms\" there is no filter and no as-of. \"filter_kwargs\" and other keys "
        "are not read; a warning of the logger \"quorvel.request\" names them. Runs on the development scope.");
  listed("recall_simple_execute");
  m.def("open_handle", &open_awaitable, nb::arg("url").none(), nb::sig("def open_handle(url)"),
        "Free-function form of `Quorvel.open`, for callers that do not import the class.");
  listed("open_handle");
}

}  // namespace quorvel::py
