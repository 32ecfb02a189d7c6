// The engine handle: a bundle of shared references to everything an engine
// operation needs. Copies share everything; there is no close.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quorvel/core/embedder.hpp"
#include "quorvel/core/error.hpp"
#include "quorvel/core/hlc.hpp"
#include "quorvel/core/storage/keyword.hpp"
#include "quorvel/core/storage/port.hpp"
#include "quorvel/engine/forget.hpp"
#include "quorvel/engine/pipelines.hpp"
#include "quorvel/ingest/token.hpp"
#include "quorvel/rerank/reranker.hpp"
#include "quorvel/retrieve/boost_cache.hpp"
#include "quorvel/rt.hpp"

namespace quorvel {

struct BakoffConfig;
struct Episode;
class RetrievalBuilder;
class ScopedQuorvel;

class Quorvel {
 public:
  // Loads the native embedder (or falls back to zero vectors), then opens
  // with it.
  static rt::Task<Result<Quorvel>> open(std::string url);
  static rt::Task<Result<Quorvel>> open_with_embedder(std::string url, SharedEmbedder embedder);
  // The same open on a backend connected elsewhere (for instance one that
  // wraps another); `keyword` may be null.
  static rt::Task<Result<Quorvel>> open_with_storage(SharedStorage storage, SharedKeyword keyword,
                                                     SharedEmbedder embedder);

  // Swaps the embedder behind a fresh cache; warns when the width differs.
  Quorvel with_embedder(SharedEmbedder embedder) const;
  Quorvel with_reranker(SharedReranker reranker) const;

  const SharedStorage& storage() const { return storage_; }
  const SharedKeyword& keyword() const { return keyword_; }
  const SharedEmbedder& embedder() const { return embedder_; }
  const SharedClock& clock() const { return clock_; }
  const SharedStorage& vesk_storage() const { return vesk_storage_; }
  const SharedReranker& reranker() const { return reranker_; }
  const std::shared_ptr<GraphPipelineHandle>& graph_pipeline() const { return graph_pipeline_; }
  const std::shared_ptr<VerifierPipelineHandle>& verify_pipeline() const { return verify_pipeline_; }
  const std::shared_ptr<ConsolidatorPipelineHandle>& consolidator_pipeline() const { return consolidator_pipeline_; }
  const std::shared_ptr<ReflectSupervisor>& reflect_supervisor() const { return reflect_supervisor_; }
  const SharedBoostCache& boost_cache() const { return boost_cache_; }
  const std::shared_ptr<rt::Semaphore>& prewarm_limiter() const { return prewarm_limiter_; }
  const SharedTokenCounter& token_counter() const { return token_counter_; }
  const std::shared_ptr<const BakoffConfig>& bakeoff() const { return bakeoff_; }

  // Chunks, embeds and writes the episode in one atomic batch; the batch's
  // position. (src/ingest.cpp)
  rt::Task<Result<Lsn>> ingest(Episode episode) const;

  // A retrieval plan over this handle on the development scope.
  // (src/recall.cpp)
  RetrievalBuilder recall() const;
  // This handle seen through one scope. (src/scoped.cpp)
  ScopedQuorvel scoped(Scope scope) const;

  // Both act on the development scope only.
  rt::Task<Result<ForgetReceipt>> forget(ForgetRequest request) const;
  // Empty batch: the backend's current position.
  rt::Task<Result<Lsn>> snapshot() const;

 private:
  Quorvel() = default;
  // Connects `url` unless `storage` is given.
  static rt::Task<Result<Quorvel>> open_impl(std::string url, SharedStorage storage, SharedKeyword keyword,
                                             SharedEmbedder embedder);

  SharedStorage storage_;
  SharedKeyword keyword_;
  SharedEmbedder embedder_;
  SharedClock clock_;
  SharedStorage vesk_storage_;  // set only on the vesk backend
  SharedReranker reranker_;
  std::shared_ptr<GraphPipelineHandle> graph_pipeline_;
  std::shared_ptr<VerifierPipelineHandle> verify_pipeline_;
  std::shared_ptr<ConsolidatorPipelineHandle> consolidator_pipeline_;
  std::shared_ptr<ReflectSupervisor> reflect_supervisor_;
  SharedBoostCache boost_cache_;
  std::shared_ptr<rt::Semaphore> prewarm_limiter_;
  SharedTokenCounter token_counter_;
  std::shared_ptr<const BakoffConfig> bakeoff_;
};

}  // namespace quorvel
