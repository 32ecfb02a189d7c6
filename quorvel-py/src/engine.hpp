#pragma once

#include <functional>
#include <memory>

#include <nanobind/nanobind.h>

#include "quorvel/engine/handle.hpp"

namespace quorvel::py {

namespace nb = nanobind;

// The Python object of an engine handle; copies share the handle.
struct PyQuorvel {
  std::shared_ptr<Quorvel> handle;
};

void register_engine_class(nb::module_& m);
// `listed` appends a name to __all__ after the function is added.
void register_engine_functions(nb::module_& m, const std::function<void(const char*)>& listed);

}  // namespace quorvel::py
