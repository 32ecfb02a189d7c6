// The model configuration classes and the functions that put a configured
// model into a copy of an engine handle.
#pragma once

#include "engine.hpp"

namespace quorvel::py {

// EmbedderConfig, quorvel_with_embedder, RerankerConfig, quorvel_with_reranker
void register_model_configs(nb::module_& m, const Listed& listed);

}  // namespace quorvel::py
