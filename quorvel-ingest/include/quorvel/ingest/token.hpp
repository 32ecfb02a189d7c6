// Token counting: by the embedding model's tokenizer file when it loads,
// otherwise by a word-count estimate.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "quorvel/tokenizer/tokenizer.hpp"

namespace quorvel {

class TokenCounter {
 public:
  virtual ~TokenCounter() = default;
  virtual std::uint32_t count(std::string_view text) const = 0;
  // Only a counter whose count depends on nothing but the number of words
  // answers here (the count of any text of `words` words); the chunker then
  // counts text it builds word by word without reading it again.
  virtual std::optional<std::uint32_t> count_for_words(std::uint64_t /*words*/) const { return std::nullopt; }
  // A counter that counts a text of words (no white space inside) separated,
  // led and followed by runs of spaces as the sum of its pieces, the text cut
  // before each run of spaces that follows a word, says so here and counts
  // such pieces with count_piece; the chunker then counts each piece once.
  virtual bool counts_add_up_over_words() const { return false; }
  // The exact, unclamped count of one piece, or nothing when there is none
  // (the caller then counts whole texts with `count`).
  virtual std::optional<std::uint64_t> count_piece(std::string_view /*piece*/) const { return std::nullopt; }
};

using SharedTokenCounter = std::shared_ptr<const TokenCounter>;

// ceil(words * 1.3) in f32, words being runs of non-white-space characters.
class SurrogateTokenCounter final : public TokenCounter {
 public:
  std::uint32_t count(std::string_view text) const override;
  std::optional<std::uint32_t> count_for_words(std::uint64_t words) const override;
};

class BpeTokenCounter final : public TokenCounter {
 public:
  // "BpeTokenCounter: failed to load tokenizer from {path}: {reason}" on failure.
  static std::expected<std::shared_ptr<BpeTokenCounter>, std::string> try_new(const std::filesystem::path& path);
  std::uint32_t count(std::string_view text) const override;
  // Where the tokenizer file allows it (see Tokenizer::counts_add_up_over_words).
  bool counts_add_up_over_words() const override { return adds_up_; }
  // Nothing where the encoding fails, whose count falls back to the estimate
  // of the whole text.
  std::optional<std::uint64_t> count_piece(std::string_view piece) const override;

 private:
  explicit BpeTokenCounter(tok::Tokenizer tokenizer)
      : tokenizer_(std::move(tokenizer)), adds_up_(tokenizer_.counts_add_up_over_words()) {}

  // Piece counts shared by every run: documents share most of their words.
  // Bounded: a full shard starts over.
  struct PieceShard {
    std::mutex mu;
    struct Hash {
      using is_transparent = void;
      std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, std::uint64_t, Hash, std::equal_to<>> counts;
  };
  static constexpr std::size_t kPieceShards = 16;
  static constexpr std::size_t kPiecesPerShard = 8192;

  // Padding and truncation switched off: they would change the count.
  tok::Tokenizer tokenizer_;
  bool adds_up_;
  std::unique_ptr<PieceShard[]> pieces_ = std::make_unique<PieceShard[]>(kPieceShards);
};

std::size_t count_words(std::string_view text);

// Never fails: falls back to the estimate with a warning.
SharedTokenCounter make_token_counter(const std::optional<std::filesystem::path>& path);

}  // namespace quorvel
