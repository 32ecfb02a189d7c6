/*
 * Builds the retrieval builder used by both the unscoped and scoped recall, adding vesk's fused
 * search when the storage offers it, and the engine's boost cache.
 */
#include "quorvel/diag.hpp"
#include "quorvel/engine/handle.hpp"
#include "quorvel/engine/scoped.hpp"

namespace quorvel {

RetrievalBuilder recall_detail::builder_of(const Quorvel& engine) {
  RetrievalBuilder b = RetrievalBuilder::from_handle(engine);
  // The vesk backend offers its fused search beside the storage port.
  if (auto hybrid = std::dynamic_pointer_cast<HybridSearchClient>(engine.vesk_storage()))
    b = std::move(b).with_vesk_storage(std::move(hybrid));
  return std::move(b).with_boost_cache(engine.boost_cache());
}

RetrievalBuilder Quorvel::recall() const {
  // Warns on every call, then builds without a scope.
  diag::warn("quorvel::recall",
             "Quorvel::recall() uses Scope::dev() — migrate to engine.scoped(scope).recall() for scope-isolated "
             "retrieval");
  return recall_detail::builder_of(*this);
}

}  // namespace quorvel
