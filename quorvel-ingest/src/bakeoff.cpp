/*
 * Runs a chunking bake-off over one document. The text is cut into sentence units, which are
 * embedded once and handed to every generator through the context. The structural chunker and up
 * to max_candidates - 1 configured generators then each propose drafts. Each surviving candidate's
 * drafts are embedded in one batch, and ChunkSelector keeps the best score. The winner carries its
 * drafts, their vectors and the caller's headings unchanged.
 */
#include "quorvel/ingest/bakeoff.hpp"

#include "quorvel/diag.hpp"
#include "quorvel/ingest/segment.hpp"

namespace quorvel {

namespace {

constexpr std::string_view kTarget = "quorvel_ingest::chunker::candidate";
// Ends every bakeoff_error message: a short or failed embed is an error and is never padded with
// zero vectors.
constexpr std::string_view kNoZeroFill = "; refusing to zero-fill (would corrupt vector storage)";

QuorvelError bakeoff_error(std::string text) {
  return QuorvelError(StorageError::backend("run_bakeoff: " + std::move(text) + std::string(kNoZeroFill)));
}

}  // namespace

// Returns the heading-aware chunker's drafts and never an error, so run_bakeoff dereferences its
// result unchecked.
Result<std::vector<ChunkDraft>> StructuralGenerator::generate(std::string_view text, const GeneratorContext& context,
                                                              const TokenCounter& counter) const {
  return chunk_markdown_with_headings_with_counter(text, context.max_tokens, context.overlap, counter).drafts;
}

rt::Task<Result<ScoredCandidate>> run_bakeoff(std::vector<HeadingRecord> headings, std::string_view text,
                                              const BakoffConfig& config, Embedder& embedder,
                                              const TokenCounter& counter, std::uint64_t max_tokens,
                                              std::uint64_t overlap) {
  const std::vector<segment::TextUnit> units = segment::segment_units(text, true);
  std::vector<std::string_view> unit_texts;
  unit_texts.reserve(units.size());
  for (const auto& u : units) unit_texts.push_back(u.text);
  const std::span<const std::string_view> unit_batch(unit_texts);
  Result<std::vector<Embedding>> unit_rows = co_await embedder.embed_batch(unit_batch);
  if (!unit_rows) co_return std::unexpected(bakeoff_error("unit embed_batch failed: " + unit_rows.error().message()));
  // A row count other than one per unit would misalign units and vectors, so it is refused like a
  // failed call.
  if (unit_rows->size() != units.size())
    co_return std::unexpected(bakeoff_error("unit embed_batch returned " + std::to_string(unit_rows->size()) +
                                            " rows, expected " + std::to_string(units.size())));

  GeneratorContext context;
  context.unit_embeddings = std::move(*unit_rows);
  context.max_tokens = max_tokens;
  context.overlap = overlap;

  // names and candidates stay parallel: index c of one belongs to index c of the other, which the
  // error messages and the winner's name rely on.
  std::vector<std::string> names;
  std::vector<CandidateWithEmbeddings> candidates;
  StructuralGenerator structural;
  names.push_back(structural.name());
  // The structural candidate is always index 0, so it wins every tie in select_with_embeddings.
  candidates.push_back(CandidateWithEmbeddings{*structural.generate(text, context, counter), {}});
  if (config.max_candidates > 1) {
    // Only the first max_candidates - 1 generators are consulted, and a dropped one is not
    // replaced. Example: max_candidates 3 with five generators tries generators 0 and 1 only.
    const std::size_t consulted = std::min(config.max_candidates - 1, config.generators.size());
    for (std::size_t i = 0; i < consulted; ++i) {
      const CandidateGenerator& g = *config.generators[i];
      Result<std::vector<ChunkDraft>> drafts = g.generate(text, context, counter);
      if (!drafts) {
        diag::warn(kTarget, "generator errored; dropping from bake-off",
                   {{"generator", g.name()}, {"err", drafts.error().message()}});
        continue;
      }
      if (drafts->empty()) {
        diag::warn(kTarget, "generator produced no chunks; dropping", {{"generator", g.name()}});
        continue;
      }
      names.push_back(g.name());
      candidates.push_back(CandidateWithEmbeddings{std::move(*drafts), {}});
    }
  }

  // Every candidate's drafts are embedded as one batch, the structural one's included; any single
  // failure aborts the whole bake-off.
  for (std::size_t c = 0; c < candidates.size(); ++c) {
    auto& candidate = candidates[c];
    std::vector<std::string_view> texts;
    texts.reserve(candidate.drafts.size());
    for (const auto& d : candidate.drafts) texts.push_back(d.text);
    const std::span<const std::string_view> batch(texts);
    Result<std::vector<Embedding>> rows = co_await embedder.embed_batch(batch);
    if (!rows)
      co_return std::unexpected(bakeoff_error("chunk embed_batch for candidate '" + names[c] +
                                              "' failed: " + rows.error().message()));
    if (rows->size() != texts.size())
      co_return std::unexpected(bakeoff_error("chunk embed_batch for candidate '" + names[c] + "' returned " +
                                              std::to_string(rows->size()) + " rows, expected " +
                                              std::to_string(texts.size())));
    candidate.embeddings = std::move(*rows);
  }

  MetricContext metric_context;
  metric_context.source = text;
  metric_context.target_tokens = static_cast<std::uint32_t>(max_tokens);
  Result<std::pair<std::size_t, float>> chosen =
      ChunkSelector::select_with_embeddings(candidates, metric_context, config.weights);
  if (!chosen) co_return std::unexpected(std::move(chosen.error()));

  ScoredCandidate winner;
  // Moves out of names and candidates at the chosen index; neither is read afterwards.
  winner.name = std::move(names[chosen->first]);
  winner.drafts = std::move(candidates[chosen->first].drafts);
  winner.embeddings = std::move(candidates[chosen->first].embeddings);
  winner.headings = std::move(headings);
  co_return winner;
}

}  // namespace quorvel
