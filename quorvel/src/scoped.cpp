#include "quorvel/engine/scoped.hpp"

namespace quorvel {

namespace {

// Takes the handle by value so the task never refers to a view that may be
// gone by the time it runs.
rt::Task<Result<Lsn>> ingest_with(Quorvel engine, Episode episode) {
  co_return co_await engine.ingest(std::move(episode));
}

}  // namespace

ScopedQuorvel Quorvel::scoped(Scope scope) const { return ScopedQuorvel(*this, std::move(scope)); }

ScopedQuorvel quorvel_scoped(const Quorvel& engine, Scope scope) { return engine.scoped(std::move(scope)); }

RetrievalBuilder ScopedQuorvel::dsl() const { return recall_detail::builder_of(engine_).with_scope(scope_); }

rt::Task<Result<std::vector<Hit>>> ScopedQuorvel::recall(Query query) const {
  return dsl().execute(std::move(query));
}

rt::Task<Result<Lsn>> ScopedQuorvel::ingest(EpisodeBuilder episode) const {
  Episode e = std::move(episode).into_episode(scope_, *engine_.clock());
  return ingest_with(engine_, std::move(e));
}

}  // namespace quorvel
