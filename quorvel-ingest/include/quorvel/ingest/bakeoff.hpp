// The chunking bake-off: alternative ways of cutting one episode compete,
// each candidate's chunks are embedded and scored by five quality metrics
// with configured weights, and the best candidate's chunks and vectors are
// what the episode stores.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel/core/embedder.hpp"
#include "quorvel/core/error.hpp"
#include "quorvel/ingest/chunker.hpp"
#include "quorvel/ingest/token.hpp"
#include "quorvel/rt.hpp"

namespace quorvel {

struct GeneratorContext {
  std::vector<Embedding> unit_embeddings;  // one per sentence unit, in unit order
  std::uint64_t max_tokens = 0;
  std::uint64_t overlap = 0;
};

// An extra candidate; shared by concurrent ingests, so usable from any thread.
class CandidateGenerator {
 public:
  virtual ~CandidateGenerator() = default;
  virtual Result<std::vector<ChunkDraft>> generate(std::string_view text, const GeneratorContext& context,
                                                   const TokenCounter& counter) const = 0;
  virtual std::string name() const = 0;
};

// The Markdown chunker as a candidate, named "structural".
class StructuralGenerator final : public CandidateGenerator {
 public:
  Result<std::vector<ChunkDraft>> generate(std::string_view text, const GeneratorContext& context,
                                           const TokenCounter& counter) const override;
  std::string name() const override { return "structural"; }
};

// w0 size compliance, w1 intra-chunk cohesion, w2 contextual coherence,
// w3 block integrity, w4 reference integrity.
using MetricWeights = std::array<float, 5>;

struct BakoffConfig {
  std::vector<std::unique_ptr<CandidateGenerator>> generators;  // consulted in order
  // Candidates including the structural one: at most max_candidates - 1
  // generators are consulted (none for 0 or 1).
  std::size_t max_candidates = 1;
  std::uint64_t max_tokens = 500;
  std::uint64_t overlap = 100;
  MetricWeights weights{};
};

struct CandidateWithEmbeddings {
  std::vector<ChunkDraft> drafts;
  std::vector<Embedding> embeddings;  // one per draft
};

struct ScoredCandidate {
  std::string name;
  std::vector<ChunkDraft> drafts;
  std::vector<Embedding> embeddings;  // one per draft
  std::vector<HeadingRecord> headings;  // passed through unchanged
};

struct EntityRef {
  std::string name;
  std::vector<std::string> aliases;
};

struct MetricContext {
  std::string_view source;
  std::optional<std::vector<EntityRef>> entities;
  std::uint32_t target_tokens = 0;
};

namespace metrics {

// 0 for different lengths, empty vectors or a near-zero norm; else in [-1, 1].
float cosine_f32(std::span<const float> a, std::span<const float> b);
// `text` (leading white space skipped) starts with `word`, followed by
// nothing or by a character that is neither alphanumeric nor '_'.
bool word_boundary_starts(std::string_view text, std::string_view word);

}  // namespace metrics

struct SizeComplianceMetric {
  // Mean of clamp(1 - |tokens - T| / T, 0, 1); every draft counts 1 for T = 0.
  static float score(std::span<const ChunkDraft> drafts, std::uint32_t target);
};

struct IntrachunkCohesionMetric {
  // (mean pairwise cosine + 1) / 2; 1 for fewer than two vectors.
  static float score_from_embeddings(std::span<const Embedding> embeddings);
};

struct ContextualCoherenceMetric {
  // Mean of clamp(1 - cosine(e_k, e_k+1), 0, 1); 1 for fewer than two vectors.
  static float score_from_embeddings(std::span<const Embedding> embeddings);
};

// Does a draft end where a Markdown block ends? The source is parsed once.
class BlockIntegrityMetric {
 public:
  explicit BlockIntegrityMetric(std::string_view source);
  // 1 within 2 bytes of a block end, 0.5 elsewhere, 0.75 when the draft is
  // not found verbatim in the source, 1 for an empty source or draft.
  float score(const ChunkDraft& draft) const;
  const std::vector<std::uint64_t>& block_ends() const { return ends_; }

 private:
  std::string_view source_;
  std::vector<std::uint64_t> ends_;  // byte offsets where blocks end
};

struct ReferenceIntegrityMetric {
  // 0.3 when the draft opens with a known entity (with a list) or with a
  // pronoun (without one), else 1.
  static float score(const ChunkDraft& draft, const MetricContext& context);
};

class ChunkSelector {
 public:
  static float score_candidate(const CandidateWithEmbeddings& candidate, const MetricContext& context,
                               const MetricWeights& weights);
  // The best candidate's index and score; ties keep the earlier one and a
  // NaN score never wins. An empty list is refused.
  static Result<std::pair<std::size_t, float>> select_with_embeddings(
      std::span<const CandidateWithEmbeddings> candidates, const MetricContext& context,
      const MetricWeights& weights);
};

// Structural candidate plus the configured generators; every candidate is
// embedded (never zero-filled) and the best one is returned.
rt::Task<Result<ScoredCandidate>> run_bakeoff(std::vector<HeadingRecord> headings, std::string_view text,
                                              const BakoffConfig& config, Embedder& embedder,
                                              const TokenCounter& counter, std::uint64_t max_tokens,
                                              std::uint64_t overlap);

}  // namespace quorvel
