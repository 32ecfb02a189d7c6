/*
 * Implements the no-op extractor, which turns each input chunk into an empty extraction tagged
 * with that chunk's id, in input order.
 */
#include "quorvel/extract/extractor.hpp"

namespace quorvel {

rt::Task<Result<RawExtractionBatch>> NoopExtractor::extract(const Ulid&, std::vector<ChunkInput> chunks) {
  RawExtractionBatch batch;
  batch.reserve(chunks.size());
  for (const ChunkInput& chunk : chunks) {
    RawExtraction raw;
    raw.chunk_id = chunk.chunk_id.bytes();
    batch.push_back(std::move(raw));
  }
  co_return batch;
}

}  // namespace quorvel
