// The extraction port and the extractor a new engine starts with.
#pragma once

#include <vector>

#include "quorvel/core/error.hpp"
#include "quorvel/extract/records.hpp"
#include "quorvel/rt.hpp"
#include "quorvel/ulid.hpp"

namespace quorvel {

// Shared between concurrent ingests, so implementations must be safe to call
// from several threads at once.
class Extractor {
 public:
  virtual ~Extractor() = default;
  // `episode_id` is borrowed until the task completes.
  virtual rt::Task<Result<RawExtractionBatch>> extract(const Ulid& episode_id, std::vector<ChunkInput> chunks) = 0;
  // False: ingest skips extraction and validation altogether.
  virtual bool applies() const = 0;
};

class NoopExtractor final : public Extractor {
 public:
  // One empty extraction per input, carrying its chunk id; never fails.
  rt::Task<Result<RawExtractionBatch>> extract(const Ulid& episode_id, std::vector<ChunkInput> chunks) override;
  bool applies() const override { return false; }
};

}  // namespace quorvel
