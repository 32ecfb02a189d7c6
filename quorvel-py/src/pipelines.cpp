// Run-time switches of the graph-extraction and consolidation pipelines.
// The switches are synchronous; switching the consolidator on may start its
// worker, so the runtime is created first (on any thread, loop or not).
#include <cstring>

#include "convert.hpp"
#include "engine.hpp"
#include "logs.hpp"
#include "quorvel/rt.hpp"
#include "runtime_gate.hpp"

namespace quorvel::py {

namespace {

// Shared by both pipeline classes' `toggle` docstrings.
constexpr const char* kToggleDoc =
    "Flip the pipeline ON or OFF. Idempotent. An information-level diagnostic is emitted only on real state "
    "transitions (D-12); switching to the current state changes nothing.";

// A Python bool or a numpy boolean scalar; an int is refused.
bool read_on(nb::handle on) {
  // Only the two bool singletons pass here, tested by identity.
  if (PyBool_Check(on.ptr())) return on.ptr() == Py_True;
  const char* name = Py_TYPE(on.ptr())->tp_name;
  // numpy's bool type is recognised by its tp_name string, so numpy is neither imported nor
  // needed. Either name is accepted.
  if (std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0) {
    int truth = PyObject_IsTrue(on.ptr());
    // PyObject_IsTrue returns -1 only with a Python error set.
    if (truth < 0) throw nb::python_error();
    return truth == 1;
  }
  // Every other type, including the ints 0 and 1, ends here with an argument error.
  raise_arg("on", "bool", on);
}

// The switch logs at info level, under its own lock: the record is handed
// to logging as the call returns.
void switch_graph(GraphPipelineHandle& g, bool on) {
  // The switch runs inside sync_call, so the info record of a real transition is handed to logging
  // on this thread before the call returns.
  logs::sync_call([&] {
    if (on) g.enable();
    else g.disable();
  });
}

void switch_consolidator(ConsolidatorPipelineHandle& c, bool on) {
  // The runtime is obtained before enable or disable, so a worker started by enable has a runtime
  // to run on. This happens on every switch, off included.
  logs::sync_call([&] {
    note_threads_started();
    rt::runtime();  // the worker it may start runs there
    if (on) c.enable();
    else c.disable();
  });
}

PyGraphPipelineHandle& graph_arg(nb::handle h) {
  // Returns a reference into the Python object, which the caller uses at once.
  return arg_of<PyGraphPipelineHandle>(h, "handle", "GraphPipelineHandle");
}
PyConsolidatorPipelineHandle& consolidator_arg(nb::handle h) {
  return arg_of<PyConsolidatorPipelineHandle>(h, "handle", "ConsolidatorPipelineHandle");
}

// One section of a configuration dict: off unless {"enabled": True}.
bool section_enabled(nb::handle config, const char* section, UnreadKeys& unread) {
  // PyDict_GetItemString returns a borrowed reference, or NULL for a missing key without raising.
  // A missing or non-dict section counts as off.
  PyObject* s = PyDict_GetItemString(config.ptr(), section);
  if (!s || !PyDict_Check(s)) return false;
  // The section's keys go to `unread` with "enabled" as the only known one, under a label such as
  // "config.graph_pipeline".
  unread.check(s, std::string("config.") + section, {"enabled"});
  PyObject* enabled = PyDict_GetItemString(s, "enabled");
  if (!enabled) return false;
  // Only a real bool is taken. Example: {"enabled": 1} raises TypeError "'int' object cannot be
  // converted to 'bool'".
  if (!PyBool_Check(enabled))
    raise_type("'" + std::string(Py_TYPE(enabled)->tp_name) + "' object cannot be converted to 'bool'");
  return enabled == Py_True;
}

}  // namespace

void register_pipeline_classes(nb::module_& m, const Listed& listed) {
  auto graph = nb::class_<PyGraphPipelineHandle>(
      m, "GraphPipelineHandle",
      "Runtime toggle for the graph-extraction pipeline (default OFF per blueprint §5.2). The toggle method is the "
      "canonical single-item entry in the binding surface.");
  // The argument is read before the switch, so a bad `on` raises with no engine call made.
  graph.def(
      "toggle", [](PyGraphPipelineHandle& self, nb::handle on) { switch_graph(*self.pipeline, read_on(on)); },
      nb::arg("on").none(), nb::sig("def toggle(self, on)"), kToggleDoc);
  bare_class(graph);
  listed("GraphPipelineHandle");

  auto consolidator = nb::class_<PyConsolidatorPipelineHandle>(
      m, "ConsolidatorPipelineHandle",
      "Runtime toggle for the ACT-R consolidator worker (default OFF per blueprint §5.1). Mirrors "
      "GraphPipelineHandle's single-item toggle surface.");
  consolidator.def(
      "toggle",
      [](PyConsolidatorPipelineHandle& self, nb::handle on) { switch_consolidator(*self.pipeline, read_on(on)); },
      nb::arg("on").none(), nb::sig("def toggle(self, on)"), kToggleDoc);
  bare_class(consolidator);
  listed("ConsolidatorPipelineHandle");
}

void register_pipeline_functions(nb::module_& m, const Listed& listed) {
  m.def(
      "get_graph_pipeline",
      [](nb::handle handle) {
        const PyQuorvel& q = arg_of<PyQuorvel>(handle, "handle", "Quorvel");
        // Fetching the pipeline is an engine call, so it goes through sync_call like the switches.
        return logs::sync_call([&] { return PyGraphPipelineHandle{q.handle->graph_pipeline()}; });
      },
      nb::arg("handle").none(), nb::sig("def get_graph_pipeline(handle)"),
      "Return a switch object over the engine's graph-extraction pipeline. Every switch object of one engine "
      "shares its on/off state; a Python package layer can expose it as a `graph_pipeline` property of the "
      "engine.");
  listed("get_graph_pipeline");
  m.def(
      "get_consolidator_pipeline",
      [](nb::handle handle) {
        const PyQuorvel& q = arg_of<PyQuorvel>(handle, "handle", "Quorvel");
        return logs::sync_call([&] { return PyConsolidatorPipelineHandle{q.handle->consolidator_pipeline()}; });
      },
      nb::arg("handle").none(), nb::sig("def get_consolidator_pipeline(handle)"),
      "Return a switch object over the engine's consolidation pipeline.");
  listed("get_consolidator_pipeline");

  m.def(
      "graph_pipeline_enable", [](nb::handle handle) { switch_graph(*graph_arg(handle).pipeline, true); },
      nb::arg("handle").none(), nb::sig("def graph_pipeline_enable(handle)"));
  listed("graph_pipeline_enable");
  m.def(
      "graph_pipeline_disable", [](nb::handle handle) { switch_graph(*graph_arg(handle).pipeline, false); },
      nb::arg("handle").none(), nb::sig("def graph_pipeline_disable(handle)"));
  listed("graph_pipeline_disable");
  m.def(
      "graph_pipeline_is_enabled",
      [](nb::handle handle) {
        auto& g = graph_arg(handle);
        // Even reading the state goes through sync_call, which also refuses it once the exit hook
        // has begun or in a forked child.
        return logs::sync_call([&] { return g.pipeline->is_enabled(); });
      },
      nb::arg("handle").none(), nb::sig("def graph_pipeline_is_enabled(handle)"));
  listed("graph_pipeline_is_enabled");

  m.def(
      "consolidator_pipeline_enable",
      [](nb::handle handle) { switch_consolidator(*consolidator_arg(handle).pipeline, true); }, nb::arg("handle").none(),
      nb::sig("def consolidator_pipeline_enable(handle)"));
  listed("consolidator_pipeline_enable");
  m.def(
      "consolidator_pipeline_disable",
      [](nb::handle handle) { switch_consolidator(*consolidator_arg(handle).pipeline, false); }, nb::arg("handle").none(),
      nb::sig("def consolidator_pipeline_disable(handle)"));
  listed("consolidator_pipeline_disable");
  m.def(
      "consolidator_pipeline_is_enabled",
      [](nb::handle handle) {
        auto& c = consolidator_arg(handle);
        return logs::sync_call([&] { return c.pipeline->is_enabled(); });
      },
      nb::arg("handle").none(),
      nb::sig("def consolidator_pipeline_is_enabled(handle)"));
  listed("consolidator_pipeline_is_enabled");

  m.def(
      "from_env",
      [] {
        // No sync_call and no engine: the environment is read at the moment of the call. The tuple
        // is ordered (graph, consolidator).
        return nb::make_tuple(GraphPipelineHandle::initial_state_from_env(),
                              ConsolidatorPipelineHandle::initial_state_from_env());
      },
      nb::sig("def from_env()"),
      "The initial switch states (graph, consolidator) that a newly opened engine would take from "
      "QUORVEL_GRAPH_ENABLED and QUORVEL_CONSOLIDATE_ENABLED, read now; on only for exactly \"1\", \"true\", "
      "\"TRUE\", \"on\" or \"ON\". No engine is consulted.");
  listed("from_env");
  m.def(
      "from_config",
      [](nb::handle config) {
        // PyDict_Check also accepts dict subclasses; any other mapping is refused.
        if (!PyDict_Check(config.ptr())) raise_arg("config", "dict", config);
        UnreadKeys unread("pipeline configuration");
        // Top-level keys are checked first, then each section's. A section whose "enabled" is not
        // a bool raises before `unread.log`, so no warning is logged on that path.
        unread.check(config, "config", {"graph_pipeline", "consolidator_pipeline"});
        bool graph = section_enabled(config, "graph_pipeline", unread);
        bool consolidator = section_enabled(config, "consolidator_pipeline", unread);
        // Logs once, after both sections have been read. Example: {"graph_pipeline": {"enabled":
        // True}, "extra": 1} returns (True, False) and names "extra".
        unread.log();
        return nb::make_tuple(graph, consolidator);
      },
      nb::arg("config").none(), nb::sig("def from_config(config)"),
      "Pure decision function mirroring from_env for a configuration dict of the shape "
      "{\"graph_pipeline\": {\"enabled\": bool}, \"consolidator_pipeline\": {\"enabled\": bool}}; a missing level "
      "means off (default OFF). Other keys are not read; a warning of the logger \"quorvel.request\" names them.");
  listed("from_config");
}

}  // namespace quorvel::py
