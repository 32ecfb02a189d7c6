// Scope-isolated ingest and recall: the scope class, the scope-less episode
// builder and the engine seen through one scope.
#include <string>

#include "bridge.hpp"
#include "convert.hpp"
#include "logs.hpp"
#include "engine.hpp"
#include "quorvel/rfc3339.hpp"

namespace quorvel::py {

namespace {

nb::object new_scope(const Scope& s) { return nb::cast(PyScope{s}); }

// The view and builder are taken by value, so the coroutine frame owns them until the task
// finishes, whatever happens to the Python objects they came from.
rt::Task<Result<Lsn>> scoped_ingest(ScopedQuorvel view, EpisodeBuilder builder) {
  co_return co_await view.ingest(std::move(builder));
}

// The query string is moved into the frame and only turned into a Query once the task first runs.
rt::Task<Result<std::vector<Hit>>> scoped_recall(ScopedQuorvel view, std::string query) {
  Query q = Query::of(std::move(query));
  co_return co_await view.recall(std::move(q));
}

}  // namespace

void register_scope(nb::module_& m, const Listed& listed) {
  auto scope = nb::class_<PyScope>(
      m, "Scope",
      "A validated partition key: 1 to 128 bytes of ASCII letters, digits, '-', '.' and '_'. Every record, key "
      "and query belongs to one scope. Compared by value; not hashable and not ordered.");
  scope
      .def(
          "__init__",
          [](PyScope* self, nb::handle s) {
            // The text is validated by Scope::make before any object exists. On failure the error
            // message is raised with a "Scope: " prefix and self stays unconstructed.
            std::string text = arg_str(s, "s");
            auto made = Scope::make(text);
            if (!made) raise_value("Scope: " + made.error().message());
            // Placement new builds into nanobind's uninitialised instance storage, only after
            // validation has passed.
            new (self) PyScope{std::move(*made)};
          },
          nb::arg("s").none(), nb::sig("def __init__(self, s)"))
      .def(
          "as_str", [](const PyScope& self) { return std::string(self.scope.as_str()); }, nb::sig("def as_str(self)"),
          "The scope text.")
      .def("__str__", [](const PyScope& self) { return std::string(self.scope.as_str()); })
      .def("__repr__", [](const PyScope& self) { return "Scope(" + debug_quote(self.scope.as_str()) + ")"; })
      .def("__eq__",
           [](const PyScope& self, nb::handle other) -> nb::object {
             // Returning NotImplemented for anything that is not a Scope lets Python try the other
             // operand's reflected comparison and then fall back to identity, so comparing a Scope
             // with a plain str gives False instead of raising.
             if (!nb::isinstance<PyScope>(other)) return nb::borrow(Py_NotImplemented);
             return nb::bool_(self.scope == nb::cast<const PyScope&>(other).scope);
           })
      .def("__ne__", [](nb::handle self, nb::handle other) -> nb::object {
        // The answer comes from a full rich comparison with Py_EQ, which is then negated, so !=
        // follows the same NotImplemented fallback as ==. For example, Scope("a") != "a" finds ==
        // to be False and returns True. A failed comparison or truth test rethrows the pending
        // Python error.
        PyObject* eq = PyObject_RichCompare(self.ptr(), other.ptr(), Py_EQ);
        if (!eq) throw nb::python_error();
        int truth = PyObject_IsTrue(eq);
        Py_DECREF(eq);
        if (truth < 0) throw nb::python_error();
        return nb::bool_(truth == 0);
      });
  // Python already drops __hash__ when a class defines __eq__. Setting it to None here states this
  // explicitly, so hash() on a Scope raises and a Scope cannot be a dict key or set member.
  scope.attr("__hash__") = nb::none();
  bare_class(scope);
  listed("Scope");

  auto builder = nb::class_<PyEpisodeBuilder>(
      m, "EpisodeBuilder",
      "An episode without a scope: source, content, metadata and an optional reference time. Each method returns "
      "a new builder and leaves this one unchanged. A ScopedQuorvel stamps its own scope, a fresh id and one clock "
      "tick onto it when it ingests.");
  builder
      .def(
          "__init__",
          [](PyEpisodeBuilder* self, nb::handle source, nb::handle content) {
            std::string s = arg_str(source, "source");
            std::string c = arg_str(content, "content");
            new (self) PyEpisodeBuilder{EpisodeBuilder::make(std::move(s), std::move(c))};
          },
          nb::arg("source").none(), nb::arg("content").none(), nb::sig("def __init__(self, source, content)"))
      .def(
          "t_ref",
          [](const PyEpisodeBuilder& self, nb::handle t) {
            std::string text = arg_str(t, "t");
            // A parse failure raises with the quoted input and the parser's reason. On success the
            // parsed time replaces any earlier t_ref on a copy.
            auto parsed = rfc3339::parse(text);
            if (!parsed)
              raise_value("EpisodeBuilder.t_ref: invalid ISO-8601 datetime " + debug_quote(text) + ": " +
                          parsed.error());
            // The copy is what keeps the builder immutable from Python: self is never modified,
            // and each call returns an independent builder.
            PyEpisodeBuilder copy{self.builder};
            copy.builder.t_ref = *parsed;
            return copy;
          },
          nb::arg("t").none(), nb::sig("def t_ref(self, t)"),
          "A new builder whose reference time is `t`, an RFC 3339 date-time with a zone (Z or an offset), held "
          "in UTC.")
      .def(
          "metadata",
          [](const PyEpisodeBuilder& self, nb::handle m) {
            // PyDict_Check accepts dict subclasses too. Anything else is rejected before
            // conversion starts.
            if (!PyDict_Check(m.ptr())) raise_arg("m", "dict", m);
            json::Value converted;
            // A Python error raised during conversion, such as from a value to_json cannot
            // represent, is re-raised with the original exception's text appended.
            try {
              converted = to_json(m);
            } catch (nb::python_error& e) {
              raise_value("EpisodeBuilder.metadata: serialisation failed: " +
                          nb::cast<std::string>(nb::str(e.value())));
            }
            Metadata more;
            // The converted entries are copied into a fresh Metadata. with_metadata then merges
            // them into the copied builder, so keys already present take the new values.
            for (auto& [k, v] : converted.items()) more.insert_or_assign(k, v);
            EpisodeBuilder copy = self.builder;
            return PyEpisodeBuilder{std::move(copy).with_metadata(std::move(more))};
          },
          nb::arg("m").none(), nb::sig("def metadata(self, m)"),
          "A new builder with the entries of the dict `m` merged into its metadata (JSON-compatible values; a key "
          "already present takes the new value).")
      .def("__repr__", [](const PyEpisodeBuilder&) { return "EpisodeBuilder(...)"; });
  bare_class(builder);
  listed("EpisodeBuilder");

  auto scoped = nb::class_<PyScopedQuorvel>(
      m, "ScopedQuorvel",
      "An engine seen through one scope: ingest stamps the view's scope onto every episode (the caller cannot "
      "choose another), and recall and dsl search only that scope. Holds its own reference to the engine, so it "
      "stays usable after the Quorvel object it came from is gone. Made by quorvel_scoped.");
  scoped
      .def_prop_ro(
          "scope", [](const PyScopedQuorvel& self) { return new_scope(self.view.scope()); },
          "The bound scope, as a new Scope object on every access.")
      .def(
          "ingest",
          [](const PyScopedQuorvel& self, nb::handle builder) {
            // The argument's type is checked before the task is built, so a wrong argument raises
            // at the call rather than when the awaitable is awaited.
            const PyEpisodeBuilder& b = arg_of<PyEpisodeBuilder>(builder, "builder", "EpisodeBuilder");
            // The converter runs only on success, rendering the LSN as a Python str through
            // lsn_string. or_raise handles the error case.
            return awaitable(scoped_ingest(self.view, b.builder),
                             or_raise([](Lsn l) -> nb::object { return nb::str(lsn_string(l).c_str()); }));
          },
          nb::arg("builder").none(), nb::sig("def ingest(self, builder)"),
          "Ingest the builder's episode in this view's scope with a fresh id; resolves with the LSN string of the "
          "committed write.")
      .def(
          "recall",
          [](const PyScopedQuorvel& self, nb::handle query) {
            std::string q = arg_str(query, "query");
            // Hits are converted to the list of dicts only on success, in the order recall
            // returned them.
            return awaitable(scoped_recall(self.view, std::move(q)),
                             or_raise([](std::vector<Hit> hits) -> nb::object { return hit_list(hits); }));
          },
          nb::arg("query").none(), nb::sig("def recall(self, query)"),
          "Vector recall of `query` over \"chunks\" in this view's scope only; resolves with a list of hit "
          "dicts, best first.")
      .def(
          "dsl",
          [](const PyScopedQuorvel& self) {
            // The builder is made inside logs::sync_call and placed behind a shared_ptr that the
            // Python wrapper holds; it is not executed here.
            return logs::sync_call([&] { return PyRetrievalBuilder{std::make_shared<RetrievalBuilder>(self.view.dsl())}; });
          },
          nb::sig("def dsl(self)"), "The retrieval builder bound to this view's scope, not executed.")
      .def("__repr__", [](const PyScopedQuorvel& self) {
        return "ScopedQuorvel(scope=" + debug_quote(self.view.scope().as_str()) + ")";
      });
  bare_class(scoped);
  listed("ScopedQuorvel");

  m.def(
      "quorvel_scoped",
      [](nb::handle handle, nb::handle scope) {
        // Both arguments are type-checked before the view is built. A str given for scope fails
        // the PyScope check, which is how plain strings are refused.
        const PyQuorvel& q = arg_of<PyQuorvel>(handle, "handle", "Quorvel");
        const PyScope& s = arg_of<PyScope>(scope, "scope", "Scope");
        // The view is built from the engine behind q.handle and a copy of the validated scope,
        // inside logs::sync_call like dsl.
        return logs::sync_call([&] { return PyScopedQuorvel{ScopedQuorvel(*q.handle, s.scope)}; });
      },
      nb::arg("handle").none(), nb::arg("scope").none(), nb::sig("def quorvel_scoped(handle, scope)"),
      "The engine `handle` seen through `scope` (a Scope object; a plain str is refused).");
  listed("quorvel_scoped");
}

}  // namespace quorvel::py
