// The retrieval operator classes and the retrieval builder class. Plans are
// not composed from Python: the builder's chaining methods check their
// argument and refuse.
#include <string>
#include <vector>

#include "convert.hpp"
#include "engine.hpp"

namespace quorvel::py {

namespace {

// The message of every NotImplementedError raised by the compiled RetrievalBuilder's chaining
// methods.
constexpr const char* kNotWired =
    "Use quorvel.RetrievalBuilder from quorvel.dsl for a working builder; this compiled class's chaining methods "
    "are not wired to the engine.";

[[noreturn]] void not_wired() {
  // The exception is set first and then thrown as nb::python_error, so nanobind hands exactly this
  // NotImplementedError back to Python.
  PyErr_SetString(PyExc_NotImplementedError, kNotWired);
  throw nb::python_error();
}

// Text of the record converter for a bad entity id list.
[[noreturn]] void bad_ids(const std::string& text) { raise_value("entity_ids: " + text); }

// A str is rejected although it is a sequence. bytes or bytearray of 16 items pass, since their
// items are ints.
Graph::EntityId read_entity_id(nb::handle item) {
  if (PyUnicode_Check(item.ptr()) || !PySequence_Check(item.ptr()))
    bad_ids("invalid type: expected a sequence of 16 integers");
  Py_ssize_t n = PySequence_Size(item.ptr());
  // PySequence_Size returns -1 only with a Python error set, and that error is rethrown.
  if (n < 0) throw nb::python_error();
  // Example: 15 items raise ValueError "entity_ids: invalid length 15, expected an array of length
  // 16".
  if (n != 16) bad_ids("invalid length " + std::to_string(n) + ", expected an array of length 16");
  Graph::EntityId id{};
  for (Py_ssize_t i = 0; i < 16; ++i) {
    nb::object v = nb::steal(PySequence_GetItem(item.ptr(), i));
    if (!v.is_valid()) throw nb::python_error();
    // PyLong_Check also accepts bool, so True is read as 1.
    if (!PyLong_Check(v.ptr())) bad_ids("invalid type: expected an integer from 0 to 255");
    int overflow = 0;
    // The overflow flag catches integers beyond long long. Those, like 256 or -1, give the same
    // message, e.g. "invalid value: integer `256`, expected u8".
    long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (overflow != 0 || x < 0 || x > 255)
      bad_ids("invalid value: integer `" + nb::cast<std::string>(nb::str(v)) + "`, expected u8");
    id[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(x);
  }
  return id;
}

std::vector<Graph::EntityId> read_entity_ids(nb::handle obj) {
  // The outer list gets the same str refusal as each id. An empty sequence yields no ids.
  if (PyUnicode_Check(obj.ptr()) || !PySequence_Check(obj.ptr()))
    bad_ids("invalid type: expected a sequence of entity ids");
  // PySequence_Fast returns the list or tuple itself or a new list. Its items are borrowed
  // references that `seq` keeps alive while read_entity_id reads them.
  nb::object seq = nb::steal(PySequence_Fast(obj.ptr(), "expected a sequence"));
  if (!seq.is_valid()) throw nb::python_error();
  std::vector<Graph::EntityId> ids;
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  ids.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) ids.push_back(read_entity_id(PySequence_Fast_GET_ITEM(seq.ptr(), i)));
  return ids;
}

}  // namespace

void register_operator_classes(nb::module_& m, const Listed& listed) {
  auto vector = nb::class_<PyVector>(m, "Vector", "Vector-search DSL operator; root-level constructor for kNN retrieval.");
  vector.def_static(
      "new",
      [](nb::handle index, nb::handle k) {
        // `index` is read before `k`, so when both are wrong the error names `index`.
        std::string i = arg_str(index, "index");
        std::uint64_t n = arg_u64(k, "k");
        // `k` passes through clamp_k before Vector::make.
        return PyVector{std::make_shared<const Vector>(Vector::make(i, clamp_k(n)))};
      },
      nb::arg("index").none(), nb::arg("k").none(), nb::sig("def new(index, k)"),
      "Construct a Vector retriever over `index` with top-k fan-out.");
  bare_class(vector);
  listed("Vector");

  auto keyword = nb::class_<PyKeyword>(m, "Keyword",
                                       "Keyword / BM25 DSL operator; root-level constructor for lexical retrieval.");
  keyword.def_static(
      "bm25",
      [](nb::handle index, nb::handle k) {
        std::string i = arg_str(index, "index");
        std::uint64_t n = arg_u64(k, "k");
        // Same reading order and clamp_k as Vector.new.
        return PyKeyword{std::make_shared<const Keyword>(Keyword::bm25(i, clamp_k(n)))};
      },
      nb::arg("index").none(), nb::arg("k").none(), nb::sig("def bm25(index, k)"),
      "Construct a BM25 keyword retriever over `index` with top-k fan-out.");
  bare_class(keyword);
  listed("Keyword");

  auto graph = nb::class_<PyGraph>(m, "Graph",
                                   "Graph-traversal DSL operator; anchors on a set of entity ids and expands N hops.");
  graph.def_static(
      "anchored",
      [](nb::handle entity_ids, nb::handle hops) {
        // `hops` is read before the ids, so a bad `hops` is reported first. `hops` is not passed
        // through clamp_k.
        std::uint64_t h = arg_u64(hops, "hops");
        std::vector<std::pair<Graph::EntityId, float>> anchors;
        // Every anchor gets weight 1.0, and duplicate ids are kept as given.
        for (const auto& id : read_entity_ids(entity_ids)) anchors.emplace_back(id, 1.0f);
        return PyGraph{std::make_shared<const Graph>(Graph::anchored(std::move(anchors), h))};
      },
      nb::arg("entity_ids").none(), nb::arg("hops").none(), nb::sig("def anchored(entity_ids, hops)"),
      "Anchor on `entity_ids` and traverse up to `hops` edges out in the Quorvel graph.");
  bare_class(graph);
  listed("Graph");

  auto builder = nb::class_<PyRetrievalBuilder>(
      m, "RetrievalBuilder",
      "Chainable retrieval plan builder. Terminal .execute() runs the plan through the hydrate stage.");
  // Each chaining method first runs the argument reader it has, so a wrongly typed argument raises
  // that reader's error instead of NotImplementedError. `and` and `as_of` check nothing before
  // refusing.
  builder
      .def(
          "and", [](PyRetrievalBuilder&, nb::handle) { not_wired(); }, nb::arg("other").none(), nb::sig("def and(self, other)"),
          "Compose `other` in parallel with the current plan; unions the result set.")
      .def(
          "fuse_rrf",
          [](PyRetrievalBuilder&, nb::handle k) {
            arg_u64(k, "k");
            not_wired();
          },
          nb::arg("k").none(), nb::sig("def fuse_rrf(self, k)"),
          "Fuse two parallel branches via reciprocal-rank fusion (client-side or Vesk-native depending on "
          "capabilities).")
      .def(
          "top",
          [](PyRetrievalBuilder&, nb::handle n) {
            arg_u64(n, "n");
            not_wired();
          },
          nb::arg("n").none(), nb::sig("def top(self, n)"), "Keep only the top `n` hits after fusion.")
      .def(
          "filter",
          [](PyRetrievalBuilder&, nb::handle pred) {
            arg_str(pred, "pred");
            not_wired();
          },
          nb::arg("pred").none(), nb::sig("def filter(self, pred)"),
          "Attach a filter predicate (parsed via filter_str) to the query; fails on a malformed predicate string.")
      .def(
          "as_of", [](PyRetrievalBuilder&, nb::handle) { not_wired(); }, nb::arg("hlc").none(), nb::sig("def as_of(self, hlc)"),
          "Pin the query to an as-of-HLC time-travel view (SQL:2011 bi-temporal read).");
  // Called after every method of the class has been defined, as for the other classes.
  bare_class(builder);
  listed("RetrievalBuilder");
}

}  // namespace quorvel::py
