/*
 * Writes an episode and everything derived from it to storage in one atomic batch, then publishes
 * follow-up queue events. Quorvel::ingest reads the graph switch once and takes its own
 * references. write_episode first asks forget for a write op covering an earlier version, then
 * picks the graph path or the plain bakeoff path. The graph path chunks and embeds the content,
 * runs the installed extractor and validates its output. It then builds one batch with the episode
 * row, chunks and their vectors, graph nodes and edges, facts, index keys, and an extraction and
 * version record. After a successful commit, shielded continuations publish needs-review items and
 * the consolidation event.
 */
#include "quorvel/engine/ingest.hpp"

#include <bit>
#include <cmath>

#include "quorvel/core/keyspace.hpp"
#include "quorvel/core/primitives.hpp"
#include "quorvel/engine/forget.hpp"
#include "quorvel/engine/handle.hpp"
#include "quorvel/extract/validator.hpp"
#include "quorvel/ingest/bakeoff.hpp"
#include "quorvel/ingest/episode_index.hpp"
#include "quorvel/ingest/pipeline.hpp"
#include "quorvel/json.hpp"
#include "quorvel/verify/envelope.hpp"

namespace quorvel {

namespace {

constexpr std::string_view kTarget = "quorvel::ingest";
constexpr std::string_view kGraph = "quorvel_graph";

// Wraps free text as a storage backend error, for failures found before storage is touched.
QuorvelError backend_error(std::string text) { return QuorvelError(StorageError::backend(std::move(text))); }

// SipHash-1-3 with both keys zero.
std::uint64_t siphash13(std::string_view bytes) {
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                v3 = 0x7465646279746573ULL;
  // One compression round, mixing the four state words with add, rotate and xor.
  auto round = [&] {
    v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
    v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
  };
  // Reads n bytes from position at as a little-endian word. When n is below 8, the high bytes stay
  // zero.
  auto word = [&](std::size_t at, std::size_t n) {
    std::uint64_t m = 0;
    for (std::size_t k = 0; k < n; ++k) m |= std::uint64_t{static_cast<unsigned char>(bytes[at + k])} << (8 * k);
    return m;
  };
  // Rounds the length down to whole 8-byte words, e.g. 11 bytes give full = 8.
  const std::size_t full = bytes.size() / 8 * 8;
  // Each full word gets one round: xored into v3 before the round and into v0 after it.
  for (std::size_t at = 0; at < full; at += 8) {
    const std::uint64_t m = word(at, 8);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // The final word keeps the length in its top byte, and only the low 8 bits of the size survive
  // the shift. The leftover bytes sit below it. For 11 bytes this is (11 << 56) | bytes 8..10; for
  // 16 bytes it is 16 << 56 alone.
  const std::uint64_t last = (std::uint64_t{bytes.size()} << 56) | word(full, bytes.size() - full);
  v3 ^= last;
  round();
  v0 ^= last;
  // Finalization: xor 0xff into v2, then three rounds, then fold all four words into one.
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// What forget needs to find the episode's graph items again: fact ids,
// entity ids (hex) and relation triples. Entities and relations are shared
// between episodes that mention them; only the fact rows are the episode's own.
// What the graph path stored for an episode beyond its row, so forget finds
// it by the episode id alone.
std::string extraction_record(const Ulid& episode_id, const ValidatedExtraction& v, const std::vector<Chunk>& chunk_rows) {
  // Chunk ids are recorded too, besides the facts, entities and relation triples.
  json::Value entities = json::Value::array(), relations = json::Value::array(), facts = json::Value::array();
  json::Value chunks = json::Value::array();
  for (const Chunk& c : chunk_rows) chunks.push_back(c.id.to_string());
  for (const Entity& e : v.entities) entities.push_back(e.id.to_string());
  for (const Relation& r : v.relations)
    relations.push_back({{"dst", r.object_id.to_string()}, {"rel", r.predicate}, {"src", r.subject_id.to_string()}});
  for (const Fact& f : v.facts) facts.push_back(f.id.to_string());
  json::Value record = {{"chunks", std::move(chunks)},
                        {"entities", std::move(entities)},
                        {"episode_id", episode_id.to_string()},
                        {"facts", std::move(facts)},
                        {"relations", std::move(relations)}};
  return json::dump(record);
}

// Holds the same items as extraction_record, but chunk and fact ids stay typed and entities become
// hex strings. The caller fills index afterwards.
VersionNames version_names(const ValidatedExtraction& v, const std::vector<Chunk>& chunk_rows) {
  VersionNames out;
  for (const Chunk& c : chunk_rows) out.chunks.push_back(c.id);
  for (const Fact& f : v.facts) out.facts.push_back(f.id);
  for (const Entity& e : v.entities) out.entities.push_back(e.id.to_string());
  for (const Relation& r : v.relations)
    out.relations.push_back({r.subject_id.to_string(), r.predicate, r.object_id.to_string()});
  return out;
}

// A NaN or infinite confidence is stored as JSON null rather than as a number.
json::Value confidence_value(float c) { return std::isfinite(c) ? json::Value(static_cast<double>(c)) : json::Value(); }

// An absent text becomes JSON null.
json::Value optional_text(const std::optional<std::string>& t) { return t ? json::Value(*t) : json::Value(); }

// Why a chunk vector must not be stored, or nullopt when it may.
std::optional<std::string> vector_fault(const std::vector<float>& v) {
  if (v.empty()) return "is empty; an empty vector is never indexed";
  for (std::size_t k = 0; k < v.size(); ++k)
    if (!std::isfinite(v[k])) return "has a non-finite value at position " + std::to_string(k) + "; refusing to write it";
  return std::nullopt;
}

// drafts[i] and vectors[i] describe the same chunk; the graph path pairs them by index.
struct Drafts {
  std::vector<ChunkDraft> drafts;
  std::vector<Embedding> vectors;
};

// Without a bakeoff config, the content is cut with the fixed ingest limits and embedded through
// embed_with_fallback. With one, run_bakeoff scores candidate chunkings, and the winner's drafts
// and embeddings are used as they are.
rt::Task<Result<Drafts>> chunk_and_embed(const Episode& episode, Embedder& embedder, const TokenCounter& counter,
                                         const BakoffConfig* bakeoff) {
  Drafts out;
  if (!bakeoff) {
    // The plain chunker, not the heading-aware one of the plain path.
    out.drafts = chunk_markdown_with_counter(episode.content, kIngestMaxTokens, kIngestOverlap, counter);
    const std::span<const ChunkDraft> drafts(out.drafts);
    Result<std::vector<Embedding>> vectors = co_await embed_with_fallback(embedder, drafts);
    if (!vectors) co_return std::unexpected(std::move(vectors.error()));
    out.vectors = std::move(*vectors);
    co_return out;
  }
  ChunkedMarkdown cut =
      chunk_markdown_with_headings_with_counter(episode.content, bakeoff->max_tokens, bakeoff->overlap, counter);
  Result<ScoredCandidate> winner = co_await run_bakeoff(std::move(cut.headings), episode.content, *bakeoff, embedder,
                                                        counter, bakeoff->max_tokens, bakeoff->overlap);
  if (!winner) co_return std::unexpected(std::move(winner.error()));
  out.drafts = std::move(winner->drafts);
  out.vectors = std::move(winner->embeddings);
  co_return out;
}

}  // namespace

// The same text and dimension always give the same unit-length vector. A dimension of 0 gives an
// empty vector.
std::vector<float> det_vec(std::string_view text, std::size_t dim) {
  std::vector<float> v;
  if (dim == 0) return v;
  std::string bytes(text);
  // The bytes that get hashed are the text followed by one 0xff byte.
  bytes.push_back('\xff');
  std::uint64_t x = siphash13(bytes);
  // The state is never 0 when the sequence starts.
  if (x == 0) x = 1;
  v.reserve(dim);
  for (std::size_t i = 0; i < dim; ++i) {
    // A 64-bit linear congruential step. Each component comes from the top 31 bits of the new
    // state.
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    const float scaled = static_cast<float>(x >> 33) * 0x1p-32f;  // exact
    v.push_back(scaled + -0.5f);
  }
  float sum = 0.0f;
  for (float c : v) sum += c * c;
  // The floor keeps a zero sum from causing a division by zero.
  const float norm = std::max(std::sqrt(sum), 1e-12f);
  for (float& c : v) c /= norm;
  return v;
}

// Copies each chunk's id, text and heading path into the shape the extractor takes.
std::vector<ChunkInput> chunk_inputs(const std::vector<Chunk>& chunks) {
  std::vector<ChunkInput> out;
  out.reserve(chunks.size());
  for (const Chunk& c : chunks) out.push_back(ChunkInput{c.id, c.text, c.heading_path});
  return out;
}

// Never fails the ingest. Without queue support the items are dropped with a warning, and each
// failed publish is logged while the loop goes on to the next item.
rt::Task<void> publish_needs_review(StoragePort& storage, const std::vector<NeedsReviewItem>& items,
                                    const Scope& scope) {
  if (!storage.capabilities().queues) {
    diag::debug(kTarget, "verify queue unavailable; skipping verify-queue publish");
    // Nothing keeps them elsewhere, so their loss is worth a warning.
    if (!items.empty())
      diag::warn(kTarget, "verify queue unavailable; needs-review items dropped", {{"count", items.size()}});
    co_return;
  }
  for (const NeedsReviewItem& item : items) {
    SharedBytes payload(json::dump(needs_review_envelope(item)));
    StorageResult<std::uint64_t> published = co_await storage.publish(scope, kVerifyQueue, 0, payload);
    if (!published)
      diag::warn(kTarget, "verify-queue publish failed; ingest still succeeded", {{"err", published.error().message()}});
  }
}

rt::Task<Result<Lsn>> ingest_episode_graph_on(Episode episode, SharedStorage storage, SharedEmbedder embedder,
                                              SharedTokenCounter token_counter,
                                              std::shared_ptr<GraphPipelineHandle> graph_pipeline, SharedClock clock,
                                              std::shared_ptr<const BakoffConfig> bakeoff, std::vector<WriteOp> also) {
  // Chunking, embedding and extraction all finish before the batch is built, so a failure in any
  // of them writes nothing.
  Result<Drafts> cut = co_await chunk_and_embed(episode, *embedder, *token_counter, bakeoff.get());
  if (!cut) co_return std::unexpected(std::move(cut.error()));
  std::vector<Chunk> chunks;
  chunks.reserve(cut->drafts.size());
  for (std::size_t i = 0; i < cut->drafts.size(); ++i) {
    // Each chunk gets the episode's scope and id and a stamp from the shared clock, then takes
    // over its vector by index.
    Chunk c = std::move(cut->drafts[i]).into_chunk(episode.scope, episode.id, *clock);
    c.embedding = std::move(cut->vectors[i]);
    chunks.push_back(std::move(c));
  }

  std::shared_ptr<Extractor> extractor = graph_pipeline->snapshot_extractor();
  // A null extractor fails the ingest before any write is made.
  if (!extractor) co_return std::unexpected(backend_error("graph_pipeline enabled but no extractor installed"));
  ValidatedExtraction validated;
  // When the extractor does not apply, validated stays empty. Only the episode row, chunks and
  // index keys are then written, along with the records that chunks alone require.
  if (extractor->applies()) {
    std::vector<ChunkInput> inputs = chunk_inputs(chunks);
    diag::Span span(diag::Level::Info, kTarget, "quorvel.extract",
                    {{"correlation_id", diag::unset},
                     {"episode_id", episode.id.to_string()},
                     {"chunk_count", inputs.size()}});
    Result<RawExtractionBatch> batch = co_await extractor->extract(episode.id, std::move(inputs));
    if (!batch) co_return std::unexpected(std::move(batch.error()));
    validated = validator::validate(std::move(*batch));
  }

  // Every vector is checked before the batch is built, so a bad one writes
  // nothing.
  for (std::size_t i = 0; i < chunks.size(); ++i)
    if (auto fault = vector_fault(*chunks[i].embedding))
      co_return std::unexpected(
          backend_error("chunk " + std::to_string(i) + " (" + chunks[i].id.to_string() + ") embedding " + *fault));
  const std::size_t dim = embedder->dim();
  // Relations get no vector, so with dimension 0 an extraction made only of relations still
  // passes.
  if (dim == 0 && (!validated.entities.empty() || !validated.facts.empty()))
    co_return std::unexpected(
        backend_error("entity and fact vectors need an embedder dimension above 0; an empty vector is never indexed"));

  const Scope& scope = episode.scope;
  std::vector<WriteOp> ops;
  const bool extracted = !validated.entities.empty() || !validated.relations.empty() || !validated.facts.empty();
  // A capacity hint. For example, 3 chunks, 2 entities, 1 relation, 1 fact and no extra ops
  // reserve 1+6+4+1+2+1 = 15. Index puts and the version record push past it as needed.
  ops.reserve(1 + 2 * chunks.size() + 2 * validated.entities.size() + validated.relations.size() +
              2 * validated.facts.size() + 1 + also.size());
  ops.emplace_back(write_op::KvPut{keyspace::episode_key(scope, episode.id), episode.serialize()});
  for (Chunk& c : chunks) {
    json::Value metadata = chunk_vector_metadata(c, episode);
    // The chunk is serialized here, before the next line moves its embedding out of c.
    ops.emplace_back(write_op::KvPut{keyspace::chunk_key(scope, c.id), c.serialize()});
    ops.emplace_back(write_op::VectorUpsert{"chunks", c.id.byte_string(), std::move(*c.embedding), std::move(metadata)});
  }
  for (const Entity& e : validated.entities) {
    json::Value props = json::Value::object();
    props["aliases"] = e.aliases;
    props["confidence"] = confidence_value(e.confidence);
    props["id_hex"] = e.id.to_string();
    props["name"] = e.name;
    props["type"] = e.entity_type;
    props["valid_from_iso"] = e.valid_from_iso;
    props["valid_to_iso"] = optional_text(e.valid_to_iso);
    // The node lives in the kGraph graph, keyed by the entity id bytes and labelled with its type.
    ops.emplace_back(write_op::GraphNodeUpsert{std::string(kGraph), e.id.byte_string(), e.entity_type, std::move(props)});
    json::Value metadata = {{"entity_type", e.entity_type}, {"name", e.name}};
    // The entity vector comes from det_vec of the name, so equal names get equal vectors in every
    // episode.
    ops.emplace_back(write_op::VectorUpsert{"entities", e.id.byte_string(), det_vec(e.name, dim), std::move(metadata)});
  }
  for (const Relation& r : validated.relations) {
    json::Value props = json::Value::object();
    props["confidence"] = confidence_value(r.confidence);
    props["valid_from_iso"] = r.valid_from_iso;
    props["valid_to_iso"] = optional_text(r.valid_to_iso);
    // Each edge runs from subject to object and is labelled with the predicate.
    ops.emplace_back(write_op::GraphEdgeUpsert{std::string(kGraph), r.subject_id.byte_string(), r.object_id.byte_string(),
                                               r.predicate, std::move(props)});
  }
  for (const Fact& f : validated.facts) {
    ops.emplace_back(write_op::KvPut{keyspace::fact_key(scope, f.id), f.to_json()});
    json::Value metadata = {{"fact_text", f.fact_text}, {"predicate", f.predicate}};
    // The fact vector is derived from the fact text the same way entity vectors come from names.
    ops.emplace_back(write_op::VectorUpsert{"facts", f.id.byte_string(), det_vec(f.fact_text, dim), std::move(metadata)});
  }
  // Computed once, so the index puts and the version names list the same keys.
  const std::vector<std::string> index_keys = episode_index::keys(episode);
  for (WriteOp& op : episode_index::puts(index_keys, episode.id)) ops.push_back(std::move(op));
  // A version that stored nothing beside its episode row needs no record:
  // no forget can miss anything of it.
  if (extracted || !chunks.empty()) {
    ops.emplace_back(
        write_op::KvPut{keyspace::extraction_key(scope, episode.id), extraction_record(episode.id, validated, chunks)});
    VersionNames names = version_names(validated, chunks);
    names.index = index_keys;
    ops.push_back(version_record(scope, episode.id, names));
  }
  // The extra ops, such as an earlier version's write op, go last in the same atomic batch.
  std::move(also.begin(), also.end(), std::back_inserter(ops));

  const std::span<const WriteOp> batch(ops);
  // The events of a committed write go out even when its caller gave up.
  StorageResult<Lsn> lsn = co_await rt::then_shielded(
      storage->atomic_write(scope, batch), [&](StorageResult<Lsn> lsn) -> rt::Task<StorageResult<Lsn>> {
        // Needs-review items are published only after a successful commit, and a failed write
        // publishes nothing.
        if (lsn) co_await publish_needs_review(*storage, validated.needs_review, scope);
        co_return lsn;
      });
  if (!lsn) co_return std::unexpected(QuorvelError(std::move(lsn.error())));
  co_return *lsn;
}

// The capacity hint is 128 bytes plus the source length. The keys are written in a fixed order.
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
  // Skipping, or a failed publish, only logs under the given span; the ingest result is never
  // changed.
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

namespace {

// The graph-extraction path when a graph pipeline is given, else the plain one.
rt::Task<Result<Lsn>> write_episode(Episode episode, SharedStorage storage, SharedEmbedder embedder,
                                    SharedTokenCounter counter, std::shared_ptr<GraphPipelineHandle> graph,
                                    SharedClock clock, std::shared_ptr<const BakoffConfig> bakeoff) {
  // A version a build before left names nothing of its own: what it stored
  // goes into this version's batch.
  Result<std::optional<WriteOp>> versions = co_await forget::versions_write(storage, episode.scope, episode.id);
  // If the earlier-version lookup fails, the ingest ends before anything is chunked or written.
  if (!versions) co_return std::unexpected(std::move(versions.error()));
  std::vector<WriteOp> also;
  if (*versions) also.push_back(std::move(**versions));
  if (graph)
    co_return co_await ingest_episode_graph_on(std::move(episode), std::move(storage), std::move(embedder),
                                               std::move(counter), std::move(graph), std::move(clock),
                                               std::move(bakeoff), std::move(also));
  // The plain path takes its limits from the bakeoff config when there is one, else the fixed
  // ingest defaults.
  const std::uint64_t max_tokens = bakeoff ? bakeoff->max_tokens : kIngestMaxTokens;
  const std::uint64_t overlap = bakeoff ? bakeoff->overlap : kIngestOverlap;
  co_return co_await ingest_episode_with_bakeoff(*storage, *embedder, *clock, *counter, std::move(episode),
                                                 bakeoff.get(), max_tokens, overlap, std::move(also));
}

}  // namespace

rt::Task<Result<Lsn>> Quorvel::ingest(Episode episode) const {
  // Id, source and scope are copied out because episode is moved into write_episode, and the
  // continuation still needs them.
  const Ulid episode_id = episode.id;
  const std::string source = episode.source;
  const Scope scope = episode.scope;
  // Read once: switching during an ingest affects only later ones.
  const bool graph_on = graph_pipeline_->is_enabled();
  diag::Span span(diag::Level::Info, kTarget, "quorvel.ingest",
                  {{"correlation_id", diag::unset},
                   {"episode_id", episode_id.to_string()},
                   {"graph_enabled", graph_on}});

  // Own references for the whole operation, taken before the first suspension.
  const SharedTokenCounter counter = token_counter_;
  const std::shared_ptr<const BakoffConfig> bakeoff = bakeoff_;
  const SharedStorage storage = storage_;
  const SharedEmbedder embedder = embedder_;
  const SharedClock clock = clock_;
  // A null graph handle is what sends write_episode down the plain path.
  std::shared_ptr<GraphPipelineHandle> graph = graph_on ? graph_pipeline_ : nullptr;

  // The consolidation event of a committed write goes out even when its
  // caller gave up, at whatever moment.
  co_return co_await rt::then_shielded(
      write_episode(std::move(episode), storage, embedder, counter, std::move(graph), clock, bakeoff),
      [&](Result<Lsn> lsn) -> rt::Task<Result<Lsn>> {
        // The lambda reads locals of this coroutine by reference; they stay alive because it runs
        // inside the co_await above.
        if (lsn) co_await publish_consolidate_event(*storage, episode_id, *lsn, source, scope, &span);
        co_return lsn;
      });
}

}  // namespace quorvel
