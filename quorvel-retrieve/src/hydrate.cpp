/*
 * Turns raw search hits into full hits by reading, at one stamp, each hit's chunk record and then
 * the episode record of every distinct episode those chunks name. Each raw hit owns a ChunkSlot at
 * the same index, and a hit whose id is not a Ulid gets no key and no read. Chunk reads, then
 * episode reads, run through rt::for_each_bounded with at most kMaxInFlight at a time, and a
 * storage error in either phase fails the whole call. A missing or undecodable chunk drops its
 * hit, while a missing or undecodable episode only leaves the source empty; the output keeps raw
 * order.
 */
#include "quorvel/retrieve/hydrate.hpp"

#include <unordered_map>
#include <unordered_set>

#include "quorvel/rt_fanout.hpp"
#include "quorvel/core/keyspace.hpp"
#include "quorvel/core/primitives.hpp"
#include "quorvel/diag.hpp"

namespace quorvel::hydrate {

namespace {

constexpr std::string_view kTarget = "quorvel_retrieve::hydrate";

// One per raw hit; at most one of chunk and error ends up set, and neither is set when the row is
// absent or does not decode.
struct ChunkSlot {
  std::optional<std::string> key;
  std::optional<Chunk> chunk;
  std::optional<StorageError> error;
};

struct EpisodeSlot {
  Ulid id;
  std::optional<std::string> source;
  std::optional<StorageError> error;
};

// Requires slot.key to be set, which holds because the caller only schedules slots listed in
// lookups.
rt::Task<void> read_chunk(StoragePort& storage, const Scope& scope, Hlc stamp, ChunkSlot& slot) {
  auto row = co_await storage.read_as_of(scope, *slot.key, stamp);
  if (!row) {
    slot.error = std::move(row.error());
    co_return;
  }
  // An absent row is not an error: the chunk stays empty and the hit is dropped when hits are
  // built.
  if (!*row) co_return;
  auto chunk = Chunk::deserialize((*row)->value.view());
  if (!chunk) {
    diag::warn(kTarget, "chunk record does not decode; hit dropped", {{"key", *slot.key}, {"err", chunk.error()}});
    co_return;
  }
  slot.chunk = std::move(*chunk);
}

rt::Task<void> read_episode(StoragePort& storage, const Scope& scope, Hlc stamp, EpisodeSlot& slot) {
  const std::string key = episode_lookup_key(scope, slot.id);
  auto row = co_await storage.read_as_of(scope, key, stamp);
  if (!row) {
    slot.error = std::move(row.error());
    co_return;
  }
  // Unlike a bad chunk, an absent or undecodable episode keeps its hits; they just get an empty
  // source.
  if (!*row) co_return;
  auto episode = Episode::deserialize((*row)->value.view());
  if (!episode) {
    diag::warn(kTarget, "episode record does not decode; source left empty", {{"key", key}, {"err", episode.error()}});
    co_return;
  }
  slot.source = std::move(episode->source);
}

}  // namespace

// Yields nullopt when the id bytes do not parse as a Ulid, such as the test's "short-id", so that
// hit is never read.
std::optional<std::string> chunk_lookup_key(const Scope& scope, std::string_view id) {
  auto ulid = Ulid::from_bytes(id);
  if (!ulid) return std::nullopt;
  return keyspace::chunk_key(scope, *ulid);
}

std::string episode_lookup_key(const Scope& scope, const Ulid& episode_id) {
  return keyspace::episode_key(scope, episode_id);
}

rt::Task<Result<std::vector<Hit>>> hydrate(SharedStorage storage, Scope scope, std::vector<RawHit> raw,
                                           std::optional<Hlc> as_of, bool degraded) {
  // Not a fresh clock's tick: the store stamps writes with its own clock,
  // which may be ahead of any clock made here.
  const Hlc stamp = as_of.value_or(Hlc::latest());

  std::vector<ChunkSlot> chunks(raw.size());
  std::vector<std::size_t> lookups;  // hits that have a key
  lookups.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    chunks[i].key = chunk_lookup_key(scope, raw[i].id);
    if (chunks[i].key) lookups.push_back(i);
  }
  // Body n maps through lookups to its slot; the lambda holds references, so chunks and lookups
  // must not change size until the fan-out returns.
  auto chunk_body = [&](std::size_t n) { return read_chunk(*storage, scope, stamp, chunks[lookups[n]]); };
  co_await rt::for_each_bounded(lookups.size(), kMaxInFlight, chunk_body);
  // Checked only after every read has finished, so the first failing slot in raw order supplies
  // the error, not the first read to fail in time.
  for (ChunkSlot& slot : chunks)
    if (slot.error) co_return std::unexpected(QuorvelError(std::move(*slot.error)));

  std::vector<EpisodeSlot> episodes;
  {
    // One entry per distinct episode, in order of first appearance, so three hits from one episode
    // cost one read.
    std::unordered_set<Ulid> seen;
    for (const ChunkSlot& slot : chunks)
      if (slot.chunk && seen.insert(slot.chunk->episode_id).second) episodes.push_back({slot.chunk->episode_id, {}, {}});
  }
  auto episode_body = [&](std::size_t n) { return read_episode(*storage, scope, stamp, episodes[n]); };
  co_await rt::for_each_bounded(episodes.size(), kMaxInFlight, episode_body);
  std::unordered_map<Ulid, std::string> sources;
  for (EpisodeSlot& slot : episodes) {
    if (slot.error) co_return std::unexpected(QuorvelError(std::move(*slot.error)));
    if (slot.source) sources.emplace(slot.id, std::move(*slot.source));
  }

  std::vector<Hit> hits;
  hits.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Hits without a decoded chunk are skipped, so the result can be shorter than raw.
    if (!chunks[i].chunk) continue;
    Chunk& c = *chunks[i].chunk;
    Hit h;
    h.id = std::move(raw[i].id);
    h.score = raw[i].score;
    h.text = std::move(c.text);
    if (auto s = sources.find(c.episode_id); s != sources.end()) h.source = s->second;
    h.heading_path = std::move(c.heading_path);
    h.valid_from = c.bt.valid.start;
    h.valid_to = c.bt.valid.end;
    // Either the branch's own flag or the caller's flag marks the hit degraded.
    h.degraded = raw[i].degraded || degraded;
    h.rerank_applied = raw[i].rerank_applied;
    h.source_op = raw[i].source_op;
    h.episode_id = c.episode_id.byte_string();
    hits.push_back(std::move(h));
  }
  co_return hits;
}

}  // namespace quorvel::hydrate
