// A retrieval plan: one root operator, a scope, an optional filter and as-of
// stamp, and the shared ports it runs against. Setters consume the builder
// and return it; `execute` consumes it too.
#pragma once

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "quorvel/core/embedder.hpp"
#include "quorvel/core/error.hpp"
#include "quorvel/core/scope.hpp"
#include "quorvel/core/storage/keyword.hpp"
#include "quorvel/core/storage/port.hpp"
#include "quorvel/retrieve/boost_cache.hpp"
#include "quorvel/retrieve/hybrid_search.hpp"
#include "quorvel/retrieve/operators.hpp"
#include "quorvel/retrieve/types.hpp"
#include "quorvel/rt.hpp"

namespace quorvel {

class RetrievalBuilder {
 public:
  // Root: a vector search over "chunks" for 30 candidates; scope "_dev_".
  RetrievalBuilder(SharedStorage storage, SharedKeyword keyword, SharedEmbedder embedder);

  template <class Handle>
  static RetrievalBuilder from_handle(const Handle& handle) {
    return RetrievalBuilder(handle.storage(), handle.keyword(), handle.embedder());
  }

  RetrievalBuilder(RetrievalBuilder&&) noexcept = default;
  RetrievalBuilder& operator=(RetrievalBuilder&&) noexcept = default;

  RetrievalBuilder with_root(RetrieverPtr root) &&;
  RetrievalBuilder with_scope(Scope scope) &&;
  RetrievalBuilder with_vesk_storage(SharedHybridSearch vesk) &&;
  RetrievalBuilder with_boost_cache(SharedBoostCache cache) &&;
  RetrievalBuilder with_recency(RecencyConfig recency) &&;
  RetrievalBuilder with_degraded(bool degraded) &&;
  RetrievalBuilder as_of(Hlc stamp) &&;
  RetrievalBuilder filter(Filter filter) &&;
  std::expected<RetrievalBuilder, FilterParseError> filter_str(std::string_view text) &&;

  // Runs the plan once; the builder is moved into the task.
  rt::Task<Result<std::vector<Hit>>> execute(Query query) &&;

  const Scope& scope() const { return scope_; }
  const std::optional<Hlc>& as_of_stamp() const { return as_of_; }
  const std::optional<Filter>& filter_value() const { return filter_; }
  const Retriever& root() const { return *root_; }
  const SharedStorage& storage() const { return storage_; }
  const SharedKeyword& keyword() const { return keyword_; }
  const SharedEmbedder& embedder() const { return embedder_; }
  const SharedHybridSearch& vesk_storage() const { return vesk_storage_; }
  const SharedBoostCache& boost_cache() const { return boost_cache_; }
  bool degraded() const { return degraded_; }
  bool has_recency() const { return recency_.has_value(); }

 private:
  static rt::Task<Result<std::vector<Hit>>> run(RetrievalBuilder self, Query query);

  std::optional<Hlc> as_of_;
  std::optional<Filter> filter_;
  std::optional<RecencyConfig> recency_;
  Scope scope_;
  RetrieverPtr root_;
  SharedEmbedder embedder_;
  SharedStorage storage_;
  SharedKeyword keyword_;
  SharedHybridSearch vesk_storage_;
  SharedBoostCache boost_cache_;
  bool degraded_ = false;
};

}  // namespace quorvel
