// Ingest of one episode: chunk, embed (batches with a per-text fallback),
// outline and section summaries, then one atomic write of everything.
#pragma once

#include <array>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorvel/core/embedder.hpp"
#include "quorvel/core/error.hpp"
#include "quorvel/core/hlc.hpp"
#include "quorvel/core/primitives.hpp"
#include "quorvel/core/storage/port.hpp"
#include "quorvel/ingest/chunker.hpp"
#include "quorvel/ingest/token.hpp"
#include "quorvel/json.hpp"
#include "quorvel/rt.hpp"

namespace quorvel {

struct BakoffConfig;

inline constexpr std::uint64_t kIngestMaxTokens = 500;
inline constexpr std::uint64_t kIngestOverlap = 100;
inline constexpr std::size_t kEmbedBatch = 32;

struct AssembleReceipt {
  std::vector<Ulid> chunk_ids;
  Lsn lsn;
};

struct IngestReceipt {
  Ulid episode_id;
  std::vector<Ulid> chunk_ids;
  Lsn lsn;
};

class SchemaError {
 public:
  enum class Kind : std::uint8_t { MissingField, Empty, WrongType };
  static SchemaError missing_field(std::string field) { return {Kind::MissingField, std::move(field), {}}; }
  static SchemaError empty(std::string field) { return {Kind::Empty, std::move(field), {}}; }
  static SchemaError wrong_type(std::string field, std::string expected) {
    return {Kind::WrongType, std::move(field), std::move(expected)};
  }
  Kind kind() const { return kind_; }
  std::string message() const;
  bool operator==(const SchemaError&) const = default;

 private:
  SchemaError(Kind k, std::string f, std::string e) : kind_(k), field_(std::move(f)), expected_(std::move(e)) {}
  Kind kind_;
  std::string field_;
  std::string expected_;
};

// A chunk vector's metadata must carry a non-empty "text" string.
std::expected<void, SchemaError> validate_chunk_metadata(const json::Value& metadata);

// Metadata of the "chunks" and "communities" vectors (keys sorted). A chunk
// vector carries its episode's metadata too, so searches can filter on it;
// the chunk's own keys win over episode keys of the same name.
json::Value chunk_vector_metadata(const Chunk& chunk, const Episode& episode);
json::Value community_vector_metadata(const Community& community);

// What ingest holds at its peak for each chunk and outline section: the
// vector, its stored texts (record and row) and the records around them, for
// vectors of `dim` values. An upper bound for finite values.
double ingest_bytes_per_item(std::size_t dim);
// An error when `items` chunks and sections of vectors of `dim` values would
// need more than `available` bytes: refused before anything is allocated for
// them, instead of failing (or being killed) halfway.
std::optional<QuorvelError> check_ingest_fits(std::size_t items, std::size_t dim, std::uint64_t available);
// Physical memory the system can still hand out (MemAvailable on Linux).
std::uint64_t available_memory();

// What one ingested version of an episode stored beyond its per-episode
// records, named in the record `keyspace::version_key` that goes into the
// version's own batch, so a forget reaches it whatever else was written
// under the id. Entity ids are 32 hex digits; relations are src, rel, dst;
// `index` holds the keys of its episode index records (`episode_index`).
struct VersionNames {
  std::vector<Ulid> chunks, sections, facts;
  std::vector<std::string> entities, index;
  std::vector<std::array<std::string, 3>> relations;
};
WriteOp version_record(const Scope& scope, const Ulid& episode, const VersionNames& names);

// Every reference argument below is borrowed until the task completes.

// One vector per draft, in order. Batches of 32; a batch that fails or
// returns another number of rows is retried text by text, and a text whose
// own call fails or returns no row fails the whole call.
rt::Task<Result<std::vector<Embedding>>> embed_with_fallback(Embedder& embedder, std::span<const ChunkDraft> drafts);
rt::Task<Result<std::vector<Embedding>>> embed_summaries_per_item(Embedder& embedder,
                                                                  std::span<const std::string_view> texts);

// Outline, section communities with summaries and their vectors, then one
// atomic write: doctree, episode, each chunk with its "chunks" vector, each
// community with its "communities" vector, then `also`, made op by op as
// the backend takes them (`atomic_write_from`). Every chunk must carry its
// embedding; an empty or non-finite vector is refused before the write.
rt::Task<Result<AssembleReceipt>> assemble_and_write(StoragePort& storage, Embedder& embedder, const Episode& episode,
                                                     std::vector<Chunk> chunks,
                                                     std::span<const HeadingRecord> headings, HlcClock& clock,
                                                     std::vector<WriteOp> also = {});

rt::Task<Result<IngestReceipt>> ingest_episode_inner(StoragePort& storage, Embedder& embedder, HlcClock& clock,
                                                     const Episode& episode, std::vector<ChunkDraft> drafts,
                                                     std::vector<HeadingRecord> headings,
                                                     std::vector<WriteOp> also = {});

// The default path: 500-token drafts with a 100-word overlap.
rt::Task<Result<IngestReceipt>> ingest_episode_with_counter_and_receipt(StoragePort& storage, Embedder& embedder,
                                                                        HlcClock& clock, const Episode& episode,
                                                                        const TokenCounter& counter,
                                                                        std::vector<WriteOp> also = {});
rt::Task<Result<Lsn>> ingest_episode_with_counter(StoragePort& storage, Embedder& embedder, HlcClock& clock,
                                                  const Episode& episode, const TokenCounter& counter,
                                                  std::vector<WriteOp> also = {});

// With a bake-off configuration the bake-off chooses the chunks (cut with
// `max_tokens` and `overlap`); without one, the default path (which ignores
// both). Every path writes `also` in the episode's batch, after its records.
rt::Task<Result<Lsn>> ingest_episode_with_bakeoff(StoragePort& storage, Embedder& embedder, HlcClock& clock,
                                                  const TokenCounter& counter, Episode episode,
                                                  const BakoffConfig* bakeoff, std::uint64_t max_tokens,
                                                  std::uint64_t overlap, std::vector<WriteOp> also = {});

}  // namespace quorvel
