/*
 * Scores chunking candidates with five metrics: size against the token target, pairwise cohesion
 * and neighbour contrast of the draft vectors, drafts ending near Markdown block ends, and drafts
 * not opening with a pronoun or entity reference. score_candidate adds them with the five weights
 * in that order. select_with_embeddings keeps the first candidate with the highest sum.
 */
#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <limits>

#include <unicode/uchar.h>

#include "markdown_events.hpp"
#include "quorvel/core/text.hpp"
#include "quorvel/ingest/bakeoff.hpp"

namespace quorvel {

namespace {

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

bool is_alphanumeric(char32_t c) {
  if (is_alphabetic(c)) return true;
  auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Matched against a draft's lower-cased first word; a draft opening with one scores 0.3.
constexpr std::array<std::string_view, 11> kPronouns = {"he",   "it",   "she",   "its",   "who",  "they",
                                                        "this", "their", "these", "those", "which"};

}  // namespace

namespace metrics {

float cosine_f32(std::span<const float> a, std::span<const float> b) {
  // Gives 0 for vectors of unequal or zero length and for norms under 1e-12. Clamping absorbs
  // float drift past ±1, but a NaN is returned as is and carries into the candidate's score.
  if (a.size() != b.size() || a.empty()) return 0.0f;
  float dot = 0.0f, na = 0.0f, nb = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  const float norm_a = std::sqrt(na);
  const float norm_b = std::sqrt(nb);
  if (norm_a < 1e-12f || norm_b < 1e-12f) return 0.0f;
  const float c = dot / (norm_a * norm_b);
  return std::isnan(c) ? c : std::clamp(c, -1.0f, 1.0f);
}

// Skips leading Unicode white space, then needs `word` followed by the end or a code point that is
// neither alphanumeric nor '_'. Example: "Ada" matches "  Ada's" but not "Adam"; an empty word
// never matches.
bool word_boundary_starts(std::string_view text, std::string_view word) {
  if (word.empty()) return false;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t next = i;
    if (!text::is_unicode_space(text::next_code_point(text, next))) break;
    i = next;
  }
  std::string_view rest = text.substr(i);
  if (!rest.starts_with(word)) return false;
  if (rest.size() == word.size()) return true;
  std::size_t after = word.size();
  char32_t c = text::next_code_point(rest, after);
  return !is_alphanumeric(c) && c != '_';
}

}  // namespace metrics

// Each draft scores 1 - |tokens - target| / target, clamped to [0, 1], and the mean is returned.
// Example: target 500 gives 400 tokens 0.8 and 1100 tokens 0; target 0 scores every draft 1; no
// drafts gives 0.
float SizeComplianceMetric::score(std::span<const ChunkDraft> drafts, std::uint32_t target) {
  float sum = 0.0f;
  for (const auto& d : drafts) {
    if (target == 0) {
      sum += 1.0f;
      continue;
    }
    const std::uint32_t diff = d.tokens > target ? d.tokens - target : target - d.tokens;
    sum += std::clamp(1.0f - static_cast<float>(diff) / static_cast<float>(target), 0.0f, 1.0f);
  }
  return sum / static_cast<float>(std::max<std::size_t>(drafts.size(), 1));
}

// Mean cosine over every pair, quadratic in the draft count, mapped from [-1, 1] to [0, 1].
float IntrachunkCohesionMetric::score_from_embeddings(std::span<const Embedding> e) {
  if (e.size() < 2) return 1.0f;
  float sum = 0.0f;
  std::size_t pairs = 0;
  for (std::size_t i = 0; i < e.size(); ++i)
    for (std::size_t j = i + 1; j < e.size(); ++j) {
      sum += metrics::cosine_f32(e[i], e[j]);
      ++pairs;
    }
  return (sum / static_cast<float>(pairs) + 1.0f) * 0.5f;
}

// Mean of 1 - cosine over adjacent drafts only, so neighbours that differ score higher.
float ContextualCoherenceMetric::score_from_embeddings(std::span<const Embedding> e) {
  if (e.size() < 2) return 1.0f;
  float sum = 0.0f;
  for (std::size_t k = 0; k + 1 < e.size(); ++k)
    sum += std::clamp(1.0f - metrics::cosine_f32(e[k], e[k + 1]), 0.0f, 1.0f);
  return sum / static_cast<float>(e.size() - 1);
}

BlockIntegrityMetric::BlockIntegrityMetric(std::string_view source) : source_(source) {
  if (!source.empty()) ends_ = markdown::block_ends(source);
}

float BlockIntegrityMetric::score(const ChunkDraft& draft) const {
  if (source_.empty() || draft.text.empty()) return 1.0f;
  std::uint64_t end;
  // Clamps a span end to the source length. Without a span, the draft's first occurrence in the
  // source is used, and a text not found scores 0.75.
  if (draft.span) {
    end = std::min<std::uint64_t>(draft.span->second, source_.size());
  } else {
    std::size_t at = source_.find(draft.text);
    if (at == std::string_view::npos) return 0.75f;
    end = at + draft.text.size();
  }
  for (std::uint64_t e : ends_)
    if ((e > end ? e - end : end - e) < 3) return 1.0f;
  return 0.5f;
}

float ReferenceIntegrityMetric::score(const ChunkDraft& draft, const MetricContext& context) {
  // With known entities, only an opening entity name or alias lowers the score; the pronoun check
  // is skipped.
  if (context.entities) {
    for (const auto& entity : *context.entities) {
      if (metrics::word_boundary_starts(draft.text, entity.name)) return 0.3f;
      for (const auto& alias : entity.aliases)
        if (metrics::word_boundary_starts(draft.text, alias)) return 0.3f;
    }
    return 1.0f;
  }
  // The first word, lower-cased, without trailing non-letters.
  std::string_view t = draft.text;
  // start marks the first non-space code point, and i stops at the following space or the end; a
  // blank text scores 1.
  std::size_t i = 0, start = std::string_view::npos;
  while (i < t.size()) {
    std::size_t at = i;
    bool space = text::is_unicode_space(text::next_code_point(t, i));
    if (!space && start == std::string_view::npos) start = at;
    if (space && start != std::string_view::npos) {
      i = at;
      break;
    }
  }
  if (start == std::string_view::npos) return 1.0f;
  std::string_view word = t.substr(start, i - start);
  std::size_t keep = 0;  // bytes up to and including the last letter
  for (std::size_t k = 0; k < word.size();) {
    char32_t c = text::next_code_point(word, k);
    // k is already past c, so keep lands after the last letter: "This," keeps "This", while "it's"
    // keeps all of it and matches nothing. Leading punctuation is never stripped.
    if (is_alphabetic(c)) keep = k;
  }
  std::string lowered(word.substr(0, keep));
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::find(kPronouns.begin(), kPronouns.end(), lowered) != kPronouns.end() ? 0.3f : 1.0f;
}

float ChunkSelector::score_candidate(const CandidateWithEmbeddings& candidate, const MetricContext& context,
                                     const MetricWeights& w) {
  const auto& drafts = candidate.drafts;
  // With no drafts, n stays 1, so block and reference score 0 instead of dividing by zero.
  const float n = static_cast<float>(std::max<std::size_t>(drafts.size(), 1));
  const float size = SizeComplianceMetric::score(drafts, context.target_tokens);
  const float intra = IntrachunkCohesionMetric::score_from_embeddings(candidate.embeddings);
  const float contextual = ContextualCoherenceMetric::score_from_embeddings(candidate.embeddings);
  float block = 0.0f, reference = 0.0f;
  if (!drafts.empty()) {
    BlockIntegrityMetric blocks(context.source);
    for (const auto& d : drafts) {
      block += blocks.score(d);
      reference += ReferenceIntegrityMetric::score(d, context);
    }
  }
  block /= n;
  reference /= n;
  float score = w[0] * size;
  score += w[1] * intra;
  score += w[2] * contextual;
  score += w[3] * block;
  score += w[4] * reference;
  return score;
}

Result<std::pair<std::size_t, float>> ChunkSelector::select_with_embeddings(
    std::span<const CandidateWithEmbeddings> candidates, const MetricContext& context, const MetricWeights& weights) {
  if (candidates.empty())
    return std::unexpected(QuorvelError(StorageError::backend("select_with_embeddings: candidates must not be empty")));
  float best = -std::numeric_limits<float>::infinity();
  std::size_t chosen = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const float s = score_candidate(candidates[i], context, weights);
    // Strict > keeps the earliest of tied candidates; if every score is NaN, index 0 is returned
    // with -infinity.
    if (s > best) {
      chosen = i;
      best = s;
    }
  }
  return std::pair{chosen, best};
}

}  // namespace quorvel
