// What ingest does after its write: announce the episode on the consolidate
// queue when the backend offers queues; and the graph-extraction path.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "quorvel/core/embedder.hpp"
#include "quorvel/core/hlc.hpp"
#include "quorvel/core/primitives.hpp"
#include "quorvel/core/scope.hpp"
#include "quorvel/core/storage/port.hpp"
#include "quorvel/diag.hpp"
#include "quorvel/engine/pipelines.hpp"
#include "quorvel/extract/records.hpp"
#include "quorvel/ingest/token.hpp"
#include "quorvel/rt.hpp"
#include "quorvel/ulid.hpp"

namespace quorvel {

inline constexpr std::string_view kConsolidateQueue = "__quorvel_consolidate__";

// The "ingest_committed" event (keys in byte order), published under the
// episode's own scope, partition 0. Best effort: never fails, only logs.
std::string ingest_committed_payload(const Ulid& episode_id, const Lsn& lsn, std::string_view source);
rt::Task<void> publish_consolidate_event(StoragePort& storage, const Ulid& episode_id, Lsn lsn,
                                         std::string_view source, const Scope& scope,
                                         const diag::Span* span = nullptr);

struct BakoffConfig;

// The graph-extraction path, taken when the graph pipeline is on: plain
// 500-token chunks (or the bake-off's), embedded; the installed extractor's
// output validated; one atomic write of the episode, its chunks and the
// accepted entities (graph nodes, "entities" vectors), relations (graph
// edges) and facts (rows, "facts" vectors); then the held-back items on the
// verify queue. No outline, no section summaries. `also` goes into the same
// write, after the episode's records.
rt::Task<Result<Lsn>> ingest_episode_graph_on(Episode episode, SharedStorage storage, SharedEmbedder embedder,
                                              SharedTokenCounter token_counter,
                                              std::shared_ptr<GraphPipelineHandle> graph_pipeline, SharedClock clock,
                                              std::shared_ptr<const BakoffConfig> bakeoff,
                                              std::vector<WriteOp> also = {});

// One ChunkInput per chunk, in chunk order.
std::vector<ChunkInput> chunk_inputs(const std::vector<Chunk>& chunks);

// A unit vector of `dim` components derived from the text alone (SipHash-1-3
// with zero keys seeding a linear congruential generator), so entities and
// facts are indexed without an embedder call. Never positive components.
std::vector<float> det_vec(std::string_view text, std::size_t dim);

// Publishes each held-back item's envelope on "__quorvel_verify__"
// (partition 0) under `scope`. Never fails: a backend without queues, a
// failed publish and a lost item are logged.
rt::Task<void> publish_needs_review(StoragePort& storage, const std::vector<NeedsReviewItem>& items,
                                    const Scope& scope);

}  // namespace quorvel
