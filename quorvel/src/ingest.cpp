#include "quorvel/engine/ingest.hpp"

#include "quorvel/core/primitives.hpp"
#include "quorvel/engine/handle.hpp"
#include "quorvel/ingest/bakeoff.hpp"
#include "quorvel/ingest/pipeline.hpp"
#include "quorvel/json.hpp"

namespace quorvel {

namespace {

constexpr std::string_view kTarget = "quorvel::ingest";

}  // namespace

std::string ingest_committed_payload(const Ulid& episode_id, const Lsn& lsn, std::string_view source) {
  json::Writer w(128 + source.size());
  w.begin_object();
  w.key("episode_id").string(episode_id.to_string());
  w.key("kind").string("ingest_committed");
  w.key("lsn_counter").u64(lsn.counter);
  w.key("lsn_wall_ms").u64(lsn.wall_ms);
  w.key("source").string(source);
  w.end_object();
  return w.take();
}

rt::Task<void> publish_consolidate_event(StoragePort& storage, const Ulid& episode_id, Lsn lsn,
                                         std::string_view source, const Scope& scope, const diag::Span* span) {
  if (!storage.capabilities().queues) {
    diag::emit(diag::Level::Debug, kTarget, "consolidate queue unavailable; skipping consolidate-queue publish", {},
               span);
    co_return;
  }
  SharedBytes payload(ingest_committed_payload(episode_id, lsn, source));
  StorageResult<std::uint64_t> published = co_await storage.publish(scope, kConsolidateQueue, 0, payload);
  if (!published)
    diag::emit(diag::Level::Warn, kTarget, "consolidate-queue publish failed; ingest still succeeded",
               {{"err", published.error().message()}}, span);
}

rt::Task<Result<Lsn>> Quorvel::ingest(Episode episode) const {
  const Ulid episode_id = episode.id;
  const std::string source = episode.source;
  const Scope scope = episode.scope;
  diag::Span span(kTarget, "quorvel.ingest",
                  {{"episode_id", episode_id.to_string()}, {"graph_enabled", graph_pipeline_->is_enabled()}});

  // Own references for the whole operation, taken before the first suspension.
  const SharedTokenCounter counter = token_counter_;
  const std::shared_ptr<const BakoffConfig> bakeoff = bakeoff_;
  const SharedStorage storage = storage_;
  const SharedEmbedder embedder = embedder_;
  const SharedClock clock = clock_;

  if (graph_pipeline_->is_enabled())
    co_return std::unexpected(QuorvelError(StorageError::not_supported("graph-extraction ingest is not available yet")));

  const std::uint64_t max_tokens = bakeoff ? bakeoff->max_tokens : kIngestMaxTokens;
  const std::uint64_t overlap = bakeoff ? bakeoff->overlap : kIngestOverlap;
  Result<Lsn> lsn = co_await ingest_episode_with_bakeoff(*storage, *embedder, *clock, *counter, std::move(episode),
                                                         bakeoff.get(), max_tokens, overlap);
  if (!lsn) co_return lsn;

  co_await publish_consolidate_event(*storage, episode_id, *lsn, source, scope, &span);
  co_return lsn;
}

}  // namespace quorvel
