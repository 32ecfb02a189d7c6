/*
 * Counts tokens either by an estimate from the word count or through a loaded BPE tokenizer, and
 * make_token_counter picks the tokenizer when a path is given and loads, else the estimate. The
 * BPE counter falls back to the estimate when its tokenizer gives no count for a text. It also
 * keeps per-piece counts in lock-guarded shards.
 */
#include "quorvel/ingest/token.hpp"

#include <algorithm>
#include <cmath>

#include "quorvel/core/text.hpp"
#include "quorvel/diag.hpp"

namespace quorvel {

namespace {
constexpr std::string_view kTarget = "quorvel_ingest::chunker::token";
}

// A word starts at each non-space code point that follows a space or the start of the text, so "
// a  b " gives 2. next_code_point moves i past each code point.
std::size_t count_words(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  std::size_t i = 0;
  while (i < text.size()) {
    bool space = text::is_unicode_space(text::next_code_point(text, i));
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

std::uint32_t SurrogateTokenCounter::count(std::string_view text) const { return *count_for_words(count_words(text)); }

std::optional<std::uint32_t> SurrogateTokenCounter::count_for_words(std::uint64_t words) const {
  // Example: 3 words give ceil(3.9) = 4. The negated comparison also sends NaN to 0, and estimates
  // at or past the 32-bit limit clamp to UINT32_MAX.
  float estimate = std::ceil(static_cast<float>(words) * 1.3f);
  if (!(estimate > 0.0f)) return 0;
  if (estimate >= 4294967295.0f) return UINT32_MAX;
  return static_cast<std::uint32_t>(estimate);
}

std::expected<std::shared_ptr<BpeTokenCounter>, std::string> BpeTokenCounter::try_new(
    const std::filesystem::path& path) {
  auto loaded = tok::Tokenizer::from_file(path);
  if (!loaded) {
    return std::unexpected("BpeTokenCounter: failed to load tokenizer from " + path.string() + ": " + loaded.error());
  }
  // Padding and truncation are switched off so a count covers the whole text, with nothing added
  // or cut.
  loaded->set_padding(std::nullopt);
  (void)loaded->set_truncation(std::nullopt);  // switching off is never refused
  return std::shared_ptr<BpeTokenCounter>(new BpeTokenCounter(std::move(*loaded)));
}

std::uint32_t BpeTokenCounter::count(std::string_view text) const {
  auto n = tokenizer_.count(text);
  // When the tokenizer gives no count, the word estimate stands in; larger counts clamp to
  // UINT32_MAX.
  if (!n) return SurrogateTokenCounter().count(text);
  return static_cast<std::uint32_t>(std::min<std::size_t>(*n, UINT32_MAX));
}

std::optional<std::uint64_t> BpeTokenCounter::count_piece(std::string_view piece) const {
  if (!adds_up_) return std::nullopt;
  const std::size_t hash = std::hash<std::string_view>{}(piece);
  PieceShard& shard = pieces_[hash % kPieceShards];
  {
    std::lock_guard lock(shard.mu);
    if (auto it = shard.counts.find(piece); it != shard.counts.end()) return it->second;
  }
  auto counted = tokenizer_.count(piece);
  if (!counted) return std::nullopt;
  const std::uint64_t n = *counted;
  std::lock_guard lock(shard.mu);
  // A full shard is emptied at once instead of losing single entries.
  if (shard.counts.size() >= kPiecesPerShard) shard.counts.clear();
  shard.counts.emplace(std::string(piece), n);
  return n;
}

SharedTokenCounter make_token_counter(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::make_shared<SurrogateTokenCounter>();
  auto bpe = BpeTokenCounter::try_new(*path);
  if (bpe) {
    diag::debug(kTarget, "BpeTokenCounter loaded", {{"path", path->string()}});
    return *bpe;
  }
  diag::warn(kTarget, "BpeTokenCounter init failed; falling back to SurrogateTokenCounter", {{"err", bpe.error()}});
  return std::make_shared<SurrogateTokenCounter>();
}

}  // namespace quorvel
