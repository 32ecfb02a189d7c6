// The engine handle seen through one scope: recall and ingest there.
#pragma once

#include <vector>

#include "quorvel/core/error.hpp"
#include "quorvel/core/scope.hpp"
#include "quorvel/engine/episode_builder.hpp"
#include "quorvel/engine/handle.hpp"
#include "quorvel/retrieve/builder.hpp"
#include "quorvel/rt.hpp"

namespace quorvel {

class ScopedQuorvel {
 public:
  ScopedQuorvel(Quorvel engine, Scope scope) : engine_(std::move(engine)), scope_(std::move(scope)) {}

  // The handle's retrieval plan bound to this scope; no warning of its own.
  RetrievalBuilder dsl() const;
  rt::Task<Result<std::vector<Hit>>> recall(Query query) const;
  // The episode stamped with this scope and a tick of the handle's clock,
  // then ingested.
  rt::Task<Result<Lsn>> ingest(EpisodeBuilder episode) const;

  const Scope& scope() const { return scope_; }
  const Quorvel& engine() const { return engine_; }

 private:
  Quorvel engine_;  // copies share everything
  Scope scope_;
};

ScopedQuorvel quorvel_scoped(const Quorvel& engine, Scope scope);

namespace recall_detail {
// The handle's retrieval plan without the development-scope warning.
RetrievalBuilder builder_of(const Quorvel& engine);
}  // namespace recall_detail

}  // namespace quorvel
