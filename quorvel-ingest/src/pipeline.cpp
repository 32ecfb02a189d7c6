/*
 * Turns one episode into a single atomic storage write. The content is cut into chunk drafts, and
 * each draft's text is embedded in batches, falling back to one text at a time. The chunks then go
 * into a doctree and a tree of sections (communities) whose summaries are embedded too, and every
 * vector is checked before any op exists. IngestOps then feeds the backend the doctree, the
 * episode record, each chunk's and section's record and vector, and last the caller's extra ops
 * with a version record and episode-index puts. Drafts, vectors and content are let go once a
 * later stage owns their data, and check_ingest_fits refuses episodes whose estimated memory
 * exceeds what the machine reports free.
 */
#include "quorvel/ingest/pipeline.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

#include <unistd.h>

#include "quorvel/core/keyspace.hpp"
#include "quorvel/core/text.hpp"
#include "quorvel/diag.hpp"
#include "quorvel/ingest/bakeoff.hpp"
#include "quorvel/ingest/episode_index.hpp"
#include "quorvel/ingest/outline.hpp"

namespace quorvel {

namespace {

// Log target passed to diag::warn for each embedding fallback warning in this file.
constexpr std::string_view kTarget = "quorvel_ingest::pipeline";

// Wraps a message as a backend StorageError inside a QuorvelError; the refusals built in this file
// go through it.
QuorvelError backend_error(std::string text) { return QuorvelError(StorageError::backend(std::move(text))); }

// Counts code points, not bytes: next_code_point moves i past one code point per call, so "né"
// (three bytes in UTF-8) counts 2.
std::uint64_t count_chars(std::string_view s) {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    text::next_code_point(s, i);
    ++n;
  }
  return n;
}

// Why a vector must not be stored, or nullopt when it may.
std::optional<std::string> vector_fault(const std::vector<float>& v) {
  if (v.empty()) return "is empty; an empty vector is never indexed";
  // Positions are zero-based, and NaN and both infinities fail std::isfinite.
  for (std::size_t k = 0; k < v.size(); ++k)
    if (!std::isfinite(v[k])) return "has a non-finite value at position " + std::to_string(k) + "; refusing to write it";
  return std::nullopt;
}

// Checked before the batch is built, so a bad vector writes nothing.
std::optional<QuorvelError> check_vectors(const std::vector<Chunk>& chunks, const std::vector<Community>& communities) {
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const Chunk& c = chunks[i];
    const std::string which = "chunk " + std::to_string(i) + " (" + c.id.to_string() + ")";
    // The first fault found ends the check, so an error names one item, and chunks are checked
    // before any community.
    if (!c.embedding) return backend_error(which + " has no embedding");
    if (auto fault = vector_fault(*c.embedding)) return backend_error(which + " embedding " + *fault);
  }
  for (const Community& c : communities) {
    const std::string which = "community " + c.id.to_string();
    if (!c.summary_embedding) return backend_error(which + " has no summary embedding");
    if (auto fault = vector_fault(*c.summary_embedding)) return backend_error(which + " summary embedding " + *fault);
  }
  return std::nullopt;
}

// The ops of the ingest's one write, in order: doctree, episode, then each
// chunk's record and vector, then each section's. Each is made when the
// backend takes it; a chunk's or section's vector moves into its op and the
// rest of it is let go, so the batch never holds every record and row text
// at once (a backend that takes the ops one by one holds only a few).
class IngestOps final : public WriteSource {
 public:
  // Holds references to the caller's chunk, community and extra-op vectors and empties them item
  // by item as next() runs, so they must outlive the write and are not meant to be read for
  // content afterwards.
  IngestOps(const Episode& episode, std::optional<std::string> episode_record, std::string doctree_json,
            std::vector<Chunk>& chunks, std::vector<Community>& communities, std::vector<WriteOp>& also)
      : episode_(episode),
        record_(std::move(episode_record)),
        doctree_(std::move(doctree_json)),
        chunks_(chunks),
        communities_(communities),
        also_(also) {}

  // Each call yields one op and advances the stage. A chunk or community takes two calls: the
  // first gives its KvPut record and caches its vector metadata in meta_, the second gives its
  // VectorUpsert and resets the item. Once Also is exhausted it returns an empty optional, and
  // later calls land in End and return it again. Example: 2 chunks, 1 community and 1 extra op
  // give 2 + 4 + 2 + 1 = 9 ops, then the empty one.
  StorageResult<std::optional<WriteOp>> next() override {
    const Scope& scope = episode_.scope;
    switch (stage_) {
      case Stage::Doctree:
        stage_ = Stage::Episode;
        // std::exchange leaves doctree_ empty, so from here the JSON text is owned only by the op.
        return WriteOp{write_op::KvPut{keyspace::doctree_key(scope, episode_.id), std::exchange(doctree_, {})}};
      case Stage::Episode:
        stage_ = Stage::Chunks;
        // A record made earlier, while the content still existed, is used as is; without one the
        // episode serializes here, which needs its content still present.
        return WriteOp{write_op::KvPut{keyspace::episode_key(scope, episode_.id),
                                       record_ ? std::exchange(*record_, {}) : episode_.serialize()}};
      case Stage::Chunks:
        if (at_ < chunks_.size()) {
          Chunk& c = chunks_[at_];
          // An empty meta_ means this chunk's record has not gone out yet. Its metadata is built
          // and validated before the record op, so a chunk that fails the gate stops the write
          // before any of its own ops.
          if (!meta_) {
            json::Value meta = chunk_vector_metadata(c, episode_);
            // chunk_vector_metadata copies chunk.text into "text", so a chunk with empty text
            // fails here and next() returns this error instead of an op.
            if (auto ok = validate_chunk_metadata(meta); !ok)
              return std::unexpected(StorageError::backend("schema gate: " + ok.error().message()));
            meta_ = std::move(meta);
            return WriteOp{write_op::KvPut{keyspace::chunk_key(scope, c.id), c.serialize()}};
          }
          // The record holds its own text of the vector: the write takes the floats.
          WriteOp vec{write_op::VectorUpsert{"chunks", c.id.byte_string(), std::move(*c.embedding),
                                             std::exchange(*meta_, {})}};
          meta_.reset();
          // The chunk is reset after its upsert so its text and record stop taking memory; its id
          // is already in the op, and the receipt copied the ids before the write began.
          c = Chunk{};
          ++at_;
          return vec;
        }
        // at_ serves all three list stages and is zeroed at each hand-over; the fallthrough lets
        // an empty list pass on within the same call.
        stage_ = Stage::Communities;
        at_ = 0;
        [[fallthrough]];
      case Stage::Communities:
        if (at_ < communities_.size()) {
          Community& c = communities_[at_];
          if (!meta_) {
            // Unlike chunk metadata, community metadata goes through no schema gate.
            meta_ = community_vector_metadata(c);
            return WriteOp{write_op::KvPut{keyspace::community_key(scope, c.id), c.serialize()}};
          }
          WriteOp vec{write_op::VectorUpsert{"communities", c.id.byte_string(), std::move(*c.summary_embedding),
                                             std::exchange(*meta_, {})}};
          meta_.reset();
          c = Community{};
          ++at_;
          return vec;
        }
        stage_ = Stage::Also;
        at_ = 0;
        [[fallthrough]];
      case Stage::Also:
        // Each extra op is moved out, leaving a moved-from entry in the caller's vector.
        if (at_ < also_.size()) return std::move(also_[at_++]);
        stage_ = Stage::End;
        [[fallthrough]];
      case Stage::End: break;
    }
    return std::optional<WriteOp>{};
  }

 private:
  // The order of the stages is the order of the ops in the write.
  enum class Stage { Doctree, Episode, Chunks, Communities, Also, End };
  const Episode& episode_;
  std::optional<std::string> record_;  // made earlier, the content let go
  std::string doctree_;
  std::vector<Chunk>& chunks_;
  std::vector<Community>& communities_;
  std::vector<WriteOp>& also_;  // after the episode's own records
  Stage stage_ = Stage::Doctree;
  // Position within whichever list the current stage walks.
  std::size_t at_ = 0;
  std::optional<json::Value> meta_;  // of the item whose record went last
};

// The episode's record, made as soon as its content has been cut into
// chunks, and the content's length in characters: the record holds the
// content, so the content can be let go instead of being held beside it.
struct MadeEpisode {
  // The serialized episode, content included.
  std::string record;
  // Counted in code points as count_chars counts them; assemble uses it because the episode's
  // content is empty by then.
  std::uint64_t content_chars = 0;
};

// Serializes and counts while the content is still there; only then is the content replaced by a
// fresh empty string.
MadeEpisode record_and_let_go(Episode& episode) {
  MadeEpisode made{episode.serialize(), count_chars(episode.content)};
  episode.content = std::string();
  return made;
}

// Declared ahead because assemble_and_write, outside this unnamed namespace, calls it before its
// definition.
rt::Task<Result<AssembleReceipt>> assemble(StoragePort& storage, Embedder& embedder, const Episode& episode,
                                           std::optional<MadeEpisode> made, std::vector<Chunk> chunks,
                                           std::span<const HeadingRecord> headings, HlcClock& clock,
                                           std::vector<WriteOp> also);

rt::Task<Result<IngestReceipt>> embed_and_assemble(StoragePort& storage, Embedder& embedder, HlcClock& clock,
                                                   const Episode& episode, std::optional<MadeEpisode> made,
                                                   std::vector<ChunkDraft> drafts,
                                                   std::vector<HeadingRecord> headings, std::vector<WriteOp> also);

}  // namespace

// Stores the ids of the episode's chunks, facts and sections as strings, its entity names as
// given, its relations as src/rel/dst objects, and its index keys only when there are any. The key
// takes a freshly generated Ulid, so two calls for the same episode write two records rather than
// overwriting one.
WriteOp version_record(const Scope& scope, const Ulid& episode, const VersionNames& names) {
  auto ids = [](const std::vector<Ulid>& list) {
    json::Value out = json::Value::array();
    for (const Ulid& id : list) out.push_back(id.to_string());
    return out;
  };
  json::Value relations = json::Value::array();
  for (const auto& [src, rel, dst] : names.relations) relations.push_back({{"dst", dst}, {"rel", rel}, {"src", src}});
  json::Value stored = {{"chunks", ids(names.chunks)},
                        {"entities", names.entities},
                        {"facts", ids(names.facts)},
                        {"relations", std::move(relations)},
                        {"sections", ids(names.sections)}};
  if (!names.index.empty()) stored["index"] = names.index;
  json::Value record = {{"episode_id", episode.to_string()}, {"stored", std::move(stored)}};
  return write_op::KvPut{keyspace::version_key(scope, episode, Ulid::generate()), json::dump(record)};
}

// With 4-byte floats this is dim × 40 + 2048 bytes. For dim 768 that is 768 × 40 + 2048 = 32768
// bytes, 32 KiB per item.
double ingest_bytes_per_item(std::size_t dim) {
  // The floats twice (the built value and the one in the write), the record
  // and the row text at up to 16 characters a value, and 2 KB of the rest.
  return static_cast<double>(dim) * (2 * sizeof(float) + 2 * 16) + 2048.0;
}

// Compares in double so a large items × dim product cannot wrap. Example at dim 768: 1000 items
// need 32,768,000 bytes, shown as 31 MiB because mib truncates, and with 20 MiB available the
// ingest is refused before any embedding call.
std::optional<QuorvelError> check_ingest_fits(std::size_t items, std::size_t dim, std::uint64_t available) {
  const double need = static_cast<double>(items) * ingest_bytes_per_item(dim);
  if (need <= static_cast<double>(available)) return std::nullopt;
  auto mib = [](double bytes) { return std::to_string(static_cast<std::uint64_t>(bytes / (1 << 20))); };
  return backend_error("episode too large to ingest: " + std::to_string(items) + " chunks and sections of " +
                       std::to_string(dim) + "-value vectors need about " + mib(need) + " MiB, " +
                       mib(static_cast<double>(available)) + " MiB available");
}

// Reads MemAvailable from /proc/meminfo, which is given in kB and scaled by 1024. Where that file
// or line is absent it asks sysconf for available physical pages times page size. If both fail it
// returns UINT64_MAX, which makes check_ingest_fits pass.
std::uint64_t available_memory() {
  if (std::FILE* f = std::fopen("/proc/meminfo", "r")) {
    char line[256];
    unsigned long long kib = 0;
    bool found = false;
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) {
        found = true;
        break;
      }
    std::fclose(f);
    if (found) return static_cast<std::uint64_t>(kib) * 1024;
  }
  const long pages = sysconf(_SC_AVPHYS_PAGES), size = sysconf(_SC_PAGESIZE);
  return pages > 0 && size > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size) : UINT64_MAX;
}

// Returns an empty string for a kind outside the three handled cases.
std::string SchemaError::message() const {
  switch (kind_) {
    case Kind::MissingField: return "chunk metadata is missing required field '" + field_ + "'";
    case Kind::Empty: return "chunk metadata field '" + field_ + "' must not be empty";
    case Kind::WrongType: return "chunk metadata field '" + field_ + "' has wrong type; expected " + expected_;
  }
  return {};
}

// Accepts only a JSON object whose "text" member is a non-empty string; other keys are ignored.
// find runs only on objects, and the missing-field error covers both a non-object and an absent
// key.
std::expected<void, SchemaError> validate_chunk_metadata(const json::Value& metadata) {
  auto it = metadata.is_object() ? metadata.find("text") : metadata.end();
  if (!metadata.is_object() || it == metadata.end()) return std::unexpected(SchemaError::missing_field("text"));
  if (!it->is_string()) return std::unexpected(SchemaError::wrong_type("text", "non-null string"));
  if (it->get_ref<const std::string&>().empty()) return std::unexpected(SchemaError::empty("text"));
  return {};
}

// Episode metadata is copied first so the fixed keys written after it win: an episode entry named
// "text" or "offset" is overwritten by the chunk's own value.
json::Value chunk_vector_metadata(const Chunk& chunk, const Episode& episode) {
  json::Value m = json::Value::object();
  for (const auto& [key, value] : episode.metadata) m[key] = value;
  m["episode_id"] = chunk.episode_id.to_string();
  m["heading_path"] = chunk.heading_path;
  m["offset"] = chunk.offset;
  m["source"] = episode.source;
  m["text"] = chunk.text;
  // What a valid-time window filters on, on every backend.
  m["valid_time_ms"] = chunk.bt.valid.start.wall_ms;
  return m;
}

// parent is JSON null for a community without one, so the key is always present.
json::Value community_vector_metadata(const Community& community) {
  json::Value m = json::Value::object();
  m["level"] = community.level;
  m["parent"] = community.parent ? json::Value(community.parent->to_string()) : json::Value(nullptr);
  m["summary"] = community.summary;
  return m;
}

// Embeds drafts in groups of kEmbedBatch, keeping order so out[i] belongs to drafts[i]. A group
// that fails or returns a different row count is logged and redone one text at a time. A failure
// or empty reply for a single text aborts the whole call, and extra rows in a single reply are
// dropped. If kEmbedBatch were 32, 70 drafts would go as groups of 32, 32 and 6.
rt::Task<Result<std::vector<Embedding>>> embed_with_fallback(Embedder& embedder, std::span<const ChunkDraft> drafts) {
  std::vector<Embedding> out;
  out.reserve(drafts.size());
  for (std::size_t start = 0; start < drafts.size(); start += kEmbedBatch) {
    const std::size_t n = std::min(kEmbedBatch, drafts.size() - start);
    // texts are views into drafts, so drafts must stay alive and unchanged until this returns.
    std::vector<std::string_view> texts;
    texts.reserve(n);
    for (std::size_t i = 0; i < n; ++i) texts.push_back(drafts[start + i].text);
    const std::span<const std::string_view> batch(texts);
    Result<std::vector<Embedding>> rows = co_await embedder.embed_batch(batch);
    if (rows && rows->size() == n) {
      std::move(rows->begin(), rows->end(), std::back_inserter(out));
      continue;
    }
    if (rows) {
      diag::warn(kTarget, "embed_batch returned wrong row count; falling back to per-chunk",
                 {{"expected", n}, {"got", rows->size()}});
    } else {
      diag::warn(kTarget, "embed_batch failed; falling back to per-chunk",
                 {{"err", rows.error().message()}, {"batch_size", n}});
    }
    for (std::size_t i = 0; i < n; ++i) {
      const std::span<const std::string_view> one(&texts[i], 1);
      Result<std::vector<Embedding>> single = co_await embedder.embed_batch(one);
      if (!single) co_return std::unexpected(std::move(single.error()));
      if (single->empty()) co_return std::unexpected(backend_error("embed_batch returned 0 rows for single input"));
      out.push_back(std::move(single->front()));
    }
  }
  co_return out;
}

// The one-at-a-time path for community summaries; the first failure or empty reply ends it with an
// error.
rt::Task<Result<std::vector<Embedding>>> embed_summaries_per_item(Embedder& embedder,
                                                                  std::span<const std::string_view> texts) {
  std::vector<Embedding> out;
  out.reserve(texts.size());
  for (const std::string_view& view : texts) {
    const std::span<const std::string_view> one(&view, 1);
    Result<std::vector<Embedding>> single = co_await embedder.embed_batch(one);
    if (!single) co_return std::unexpected(std::move(single.error()));
    if (single->empty())
      co_return std::unexpected(backend_error("community summary embed_batch returned 0 rows for single input"));
    out.push_back(std::move(single->front()));
  }
  co_return out;
}

// Entry for callers whose chunks are already embedded: the episode still has its content, so
// assemble serializes it and counts its characters itself.
rt::Task<Result<AssembleReceipt>> assemble_and_write(StoragePort& storage, Embedder& embedder, const Episode& episode,
                                                     std::vector<Chunk> chunks,
                                                     std::span<const HeadingRecord> headings, HlcClock& clock,
                                                     std::vector<WriteOp> also) {
  std::optional<MadeEpisode> none;
  co_return co_await assemble(storage, embedder, episode, std::move(none), std::move(chunks), headings, clock,
                              std::move(also));
}

namespace {

// Builds the doctree from the heading records and the content length, then the section tree over
// the chunks. It summarizes and embeds the sections, checks every vector and issues one atomic
// write. The receipt's chunk ids are copied before IngestOps runs, since the write resets each
// chunk once its vector is sent.
rt::Task<Result<AssembleReceipt>> assemble(StoragePort& storage, Embedder& embedder, const Episode& episode,
                                           std::optional<MadeEpisode> made, std::vector<Chunk> chunks,
                                           std::span<const HeadingRecord> headings, HlcClock& clock,
                                           std::vector<WriteOp> also) {
  const Scope& scope = episode.scope;
  // When made is set, the content has already been cleared, so counting it here would give 0; the
  // stored count is used instead.
  const std::uint64_t chars = made ? made->content_chars : count_chars(episode.content);
  const DocTree tree = build_doctree(headings, scope.as_str(), episode.source, chars);
  std::string doctree_json = tree.serialize();

  // chunks moves into the tree, and from here raptor.chunks is the list that is checked and
  // written.
  RaptorTree raptor = build_raptor_tree(tree, std::move(chunks), scope, episode.id, episode.source, clock);
  std::vector<Community>& communities = raptor.communities;

  ExtractiveSummarizer summarizer;
  // order lists the positions of the communities whose summaries get embedded; summaries[k] and
  // vectors[k] both belong to communities[order[k]].
  const std::vector<std::size_t> order = co_await summarize_sections(summarizer, communities, raptor.chunks);

  // Views of the summaries where they are kept.
  std::vector<std::string_view> summaries;
  summaries.reserve(order.size());
  for (std::size_t pos : order) summaries.push_back(communities[pos].summary);
  std::vector<Embedding> vectors;
  if (!summaries.empty()) {
    const std::span<const std::string_view> batch(summaries);
    Result<std::vector<Embedding>> rows = co_await embedder.embed_batch(batch);
    // The batch result is taken only when it has exactly one row per summary; otherwise each
    // summary is embedded alone.
    if (rows && rows->size() == summaries.size()) {
      vectors = std::move(*rows);
    } else {
      if (rows) {
        diag::warn(kTarget, "community summary embed_batch returned wrong row count; falling back to per-item",
                   {{"expected", summaries.size()}, {"got", rows->size()}});
      } else {
        diag::warn(kTarget, "community summary embed_batch failed; falling back to per-item",
                   {{"err", rows.error().message()}, {"n", summaries.size()}});
      }
      const std::span<const std::string_view> texts(summaries);
      Result<std::vector<Embedding>> per_item = co_await embed_summaries_per_item(embedder, texts);
      if (!per_item) co_return std::unexpected(std::move(per_item.error()));
      vectors = std::move(*per_item);
    }
  }
  // This indexing relies on one row per summary: the batch result was size-checked, and the
  // per-item path pushes one row per text.
  for (std::size_t k = 0; k < order.size(); ++k) communities[order[k]].summary_embedding = std::move(vectors[k]);
  // The views and the emptied vector list are dropped so their memory is not held during the
  // write.
  summaries = {};
  vectors = {};

  // Runs before any op is built, so a missing, empty or non-finite vector writes nothing.
  if (auto fault = check_vectors(raptor.chunks, communities)) co_return std::unexpected(std::move(*fault));

  AssembleReceipt receipt;
  receipt.chunk_ids.reserve(raptor.chunks.size());
  for (const Chunk& c : raptor.chunks) receipt.chunk_ids.push_back(c.id);
  std::optional<std::string> record;
  // The record is moved out and made is reset, so IngestOps alone holds the serialized episode.
  if (made) record = std::move(made->record);
  made.reset();
  VersionNames names;
  names.chunks = receipt.chunk_ids;
  for (const Community& c : communities) names.sections.push_back(c.id);
  names.index = episode_index::keys(episode);
  // The version record and index puts follow the caller's own extra ops, and all of them follow
  // the episode's records, since IngestOps emits also_ last.
  also.push_back(version_record(scope, episode.id, names));
  for (WriteOp& op : episode_index::puts(names.index, episode.id)) also.push_back(std::move(op));
  IngestOps source(episode, std::move(record), std::move(doctree_json), raptor.chunks, communities, also);
  StorageResult<Lsn> lsn = co_await storage.atomic_write_from(scope, source);
  if (!lsn) co_return std::unexpected(QuorvelError(std::move(lsn.error())));
  receipt.lsn = *lsn;
  co_return receipt;
}

// Checks memory before embedding; for example, 100 drafts and 9 headings count as 110 items. It
// then turns the drafts into chunks carrying their vectors, drops the drafts and vectors, and
// hands the chunks to assemble.
rt::Task<Result<IngestReceipt>> embed_and_assemble(StoragePort& storage, Embedder& embedder, HlcClock& clock,
                                                   const Episode& episode, std::optional<MadeEpisode> made,
                                                   std::vector<ChunkDraft> drafts,
                                                   std::vector<HeadingRecord> headings, std::vector<WriteOp> also) {
  // One section per heading at most, and the document's root.
  if (auto fault = check_ingest_fits(drafts.size() + headings.size() + 1, embedder.dim(), available_memory()))
    co_return std::unexpected(std::move(*fault));
  const std::span<const ChunkDraft> draft_view(drafts);
  Result<std::vector<Embedding>> vectors = co_await embed_with_fallback(embedder, draft_view);
  if (!vectors) co_return std::unexpected(std::move(vectors.error()));
  std::vector<Chunk> chunks;
  chunks.reserve(drafts.size());
  for (std::size_t i = 0; i < drafts.size(); ++i) {
    // Indexing vectors by i is sound because embed_with_fallback returns exactly one row per draft
    // or fails.
    Chunk c = std::move(drafts[i]).into_chunk(episode.scope, episode.id, clock);
    c.embedding = std::move((*vectors)[i]);
    chunks.push_back(std::move(c));
  }
  // Both are emptied so neither is held while assemble summarizes and writes.
  drafts = {};
  *vectors = {};
  const std::span<const HeadingRecord> heading_view(headings);
  Result<AssembleReceipt> written =
      co_await assemble(storage, embedder, episode, std::move(made), std::move(chunks), heading_view, clock,
                        std::move(also));
  if (!written) co_return std::unexpected(std::move(written.error()));
  IngestReceipt receipt;
  receipt.episode_id = episode.id;
  receipt.chunk_ids = std::move(written->chunk_ids);
  receipt.lsn = written->lsn;
  co_return receipt;
}

}  // namespace

// For callers that already cut the content; the episode keeps its content, so no record is made
// ahead.
rt::Task<Result<IngestReceipt>> ingest_episode_inner(StoragePort& storage, Embedder& embedder, HlcClock& clock,
                                                     const Episode& episode, std::vector<ChunkDraft> drafts,
                                                     std::vector<HeadingRecord> headings,
                                                     std::vector<WriteOp> also) {
  std::optional<MadeEpisode> none;
  co_return co_await embed_and_assemble(storage, embedder, clock, episode, std::move(none), std::move(drafts),
                                        std::move(headings), std::move(also));
}

// Cuts the content with kIngestMaxTokens and kIngestOverlap and returns the full receipt, chunk
// ids included.
rt::Task<Result<IngestReceipt>> ingest_episode_with_counter_and_receipt(StoragePort& storage, Embedder& embedder,
                                                                        HlcClock& clock, const Episode& episode,
                                                                        const TokenCounter& counter,
                                                                        std::vector<WriteOp> also) {
  ChunkedMarkdown cut = chunk_markdown_with_headings_with_counter(episode.content, kIngestMaxTokens, kIngestOverlap,
                                                                  counter);
  co_return co_await ingest_episode_inner(storage, embedder, clock, episode, std::move(cut.drafts),
                                          std::move(cut.headings), std::move(also));
}

// The same ingest, keeping only the receipt's Lsn.
rt::Task<Result<Lsn>> ingest_episode_with_counter(StoragePort& storage, Embedder& embedder, HlcClock& clock,
                                                  const Episode& episode, const TokenCounter& counter,
                                                  std::vector<WriteOp> also) {
  Result<IngestReceipt> receipt =
      co_await ingest_episode_with_counter_and_receipt(storage, embedder, clock, episode, counter, std::move(also));
  if (!receipt) co_return std::unexpected(std::move(receipt.error()));
  co_return receipt->lsn;
}

// Takes the episode by value so it may clear the content. Without a bakeoff config it cuts with
// kIngestMaxTokens and kIngestOverlap. With one it cuts with max_tokens and overlap, and
// run_bakeoff chooses the drafts, embeddings and headings that assemble_and_write then writes.
rt::Task<Result<Lsn>> ingest_episode_with_bakeoff(StoragePort& storage, Embedder& embedder, HlcClock& clock,
                                                  const TokenCounter& counter, Episode episode,
                                                  const BakoffConfig* bakeoff, std::uint64_t max_tokens,
                                                  std::uint64_t overlap, std::vector<WriteOp> also) {
  if (!bakeoff) {
    // The episode is this call's own: once cut, its content lives on only
    // in its record.
    ChunkedMarkdown cut = chunk_markdown_with_headings_with_counter(episode.content, kIngestMaxTokens, kIngestOverlap,
                                                                    counter);
    // Must come after chunking, which reads the content this clears.
    std::optional<MadeEpisode> made = record_and_let_go(episode);
    Result<IngestReceipt> receipt =
        co_await embed_and_assemble(storage, embedder, clock, episode, std::move(made), std::move(cut.drafts),
                                    std::move(cut.headings), std::move(also));
    if (!receipt) co_return std::unexpected(std::move(receipt.error()));
    co_return receipt->lsn;
  }

  // The chunker runs once more only for its heading records.
  ChunkedMarkdown first = chunk_markdown_with_headings_with_counter(episode.content, max_tokens, overlap, counter);
  // episode.content is still intact here, since this branch never clears it.
  Result<ScoredCandidate> winner = co_await run_bakeoff(std::move(first.headings), episode.content, *bakeoff, embedder,
                                                        counter, max_tokens, overlap);
  if (!winner) co_return std::unexpected(std::move(winner.error()));
  std::vector<Chunk> chunks;
  chunks.reserve(winner->drafts.size());
  for (std::size_t i = 0; i < winner->drafts.size(); ++i) {
    Chunk c = std::move(winner->drafts[i]).into_chunk(episode.scope, episode.id, clock);
    // Drafts and embeddings of the winner are paired by position.
    c.embedding = std::move(winner->embeddings[i]);
    chunks.push_back(std::move(c));
  }
  winner->drafts = {};
  // The heading records come from the winner, not from the first cut.
  const std::span<const HeadingRecord> heading_view(winner->headings);
  Result<AssembleReceipt> written =
      co_await assemble_and_write(storage, embedder, episode, std::move(chunks), heading_view, clock, std::move(also));
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return written->lsn;
}

}  // namespace quorvel
