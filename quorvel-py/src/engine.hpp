// The Python classes over engine-side values and their registration. Each
// object holds shared references only; copies share everything.
#pragma once

#include <functional>
#include <memory>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "quorvel/engine/episode_builder.hpp"
#include "quorvel/engine/handle.hpp"
#include "quorvel/engine/pipelines.hpp"
#include "quorvel/engine/scoped.hpp"
#include "quorvel/retrieve/builder.hpp"
#include "quorvel/retrieve/operators.hpp"

namespace quorvel::py {

namespace nb = nanobind;

// Appends a name to the module's __all__ once its object is added.
using Listed = std::function<void(const char*)>;

struct PyQuorvel {
  std::shared_ptr<Quorvel> handle;
};

struct PyVector {
  std::shared_ptr<const Vector> op;
};
struct PyKeyword {
  std::shared_ptr<const Keyword> op;
};
struct PyGraph {
  std::shared_ptr<const Graph> op;
};
struct PyRetrievalBuilder {
  std::shared_ptr<RetrievalBuilder> builder;
};

struct PyGraphPipelineHandle {
  std::shared_ptr<GraphPipelineHandle> pipeline;
};
struct PyConsolidatorPipelineHandle {
  std::shared_ptr<ConsolidatorPipelineHandle> pipeline;
};

struct PyScope {
  Scope scope;
};
struct PyEpisodeBuilder {
  EpisodeBuilder builder;
};
struct PyScopedQuorvel {
  ScopedQuorvel view;
};

// Classes carry no module name: their type name is the bare class name.
void bare_class(nb::handle cls);

void register_engine_class(nb::module_& m, const Listed& listed);
void register_operator_classes(nb::module_& m, const Listed& listed);
void register_pipeline_classes(nb::module_& m, const Listed& listed);
// recall_simple_execute, open_handle
void register_engine_functions(nb::module_& m, const Listed& listed);
// the ten pipeline switch functions
void register_pipeline_functions(nb::module_& m, const Listed& listed);
// Scope, EpisodeBuilder, ScopedQuorvel, quorvel_scoped
void register_scope(nb::module_& m, const Listed& listed);
// the recipe classes, into the submodules conversational and documentary
void register_recipes(nb::module_& m);

}  // namespace quorvel::py
