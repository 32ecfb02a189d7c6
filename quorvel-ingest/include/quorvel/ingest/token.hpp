// Token counting: by the embedding model's tokenizer file when it loads,
// otherwise by a word-count estimate.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

 private:
  explicit BpeTokenCounter(tok::Tokenizer tokenizer) : tokenizer_(std::move(tokenizer)) {}

  // Padding and truncation switched off: they would change the count.
  tok::Tokenizer tokenizer_;
};

std::size_t count_words(std::string_view text);

// Never fails: falls back to the estimate with a warning.
SharedTokenCounter make_token_counter(const std::optional<std::filesystem::path>& path);

}  // namespace quorvel
