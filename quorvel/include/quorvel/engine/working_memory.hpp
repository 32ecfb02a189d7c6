// Consolidation for one slice of memory: the episodes whose source begins
// with a prefix. The consolidation pass itself is added with the workers.
#pragma once

#include <memory>
#include <string>

#include "quorvel/core/scope.hpp"
#include "quorvel/engine/handle.hpp"

namespace quorvel {

struct WorkingMemory {
  std::string scope_prefix;
  Scope scope;
  std::shared_ptr<const Quorvel> engine;

  static WorkingMemory make(Quorvel engine, Scope scope, std::string scope_prefix) {
    return WorkingMemory{std::move(scope_prefix), std::move(scope),
                         std::make_shared<const Quorvel>(std::move(engine))};
  }
};

}  // namespace quorvel
