// Reads tokenizer.json files and encodes texts and text pairs into token ids,
// type ids and attention masks, with the file's (or the caller's) truncation
// and padding.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::tok {

struct Encoding {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> type_ids;
  std::vector<std::string> tokens;
  std::vector<std::uint32_t> attention_mask;
  std::vector<std::uint32_t> special_tokens_mask;
  // Windows of a single text cut off by truncation (stride apart), each
  // finished like the main encoding. Pairs report none.
  std::vector<Encoding> overflowing;

  std::size_t size() const { return ids.size(); }
};

enum class Direction { Left, Right };
enum class TruncationStrategy { LongestFirst, OnlyFirst, OnlySecond };

struct Truncation {
  std::size_t max_length = 512;  // special tokens included
  std::size_t stride = 0;
  TruncationStrategy strategy = TruncationStrategy::LongestFirst;
  Direction direction = Direction::Right;
};

struct Padding {
  std::optional<std::size_t> fixed_length;  // none: to the longest of the batch
  Direction direction = Direction::Right;
  std::optional<std::size_t> pad_to_multiple_of;
  std::uint32_t pad_id = 0;
  std::uint32_t pad_type_id = 0;
  std::string pad_token = "[PAD]";
};

struct TextPair {
  std::string_view first;
  std::string_view second;
};

class Tokenizer {
 public:
  // Errors name the file feature that is malformed or not supported.
  static std::expected<Tokenizer, std::string> from_file(const std::filesystem::path& path);
  static std::expected<Tokenizer, std::string> from_json(std::string_view json);

  // Refused when the stride does not fit in the length left after special tokens.
  std::expected<void, std::string> set_truncation(std::optional<Truncation> truncation);
  void set_padding(std::optional<Padding> padding);
  const std::optional<Truncation>& truncation() const { return truncation_; }
  const std::optional<Padding>& padding() const { return padding_; }

  std::expected<Encoding, std::string> encode(std::string_view text, bool add_special_tokens) const;
  std::expected<Encoding, std::string> encode_pair(std::string_view first, std::string_view second,
                                                   bool add_special_tokens) const;
  std::expected<std::vector<Encoding>, std::string> encode_batch(std::span<const std::string_view> texts,
                                                                 bool add_special_tokens) const;
  std::expected<std::vector<Encoding>, std::string> encode_pair_batch(std::span<const TextPair> pairs,
                                                                      bool add_special_tokens) const;

  // The number of ids `encode(text, false)` gives, found without building
  // the encoding: post-processing adds nothing without special tokens.
  std::expected<std::size_t, std::string> count(std::string_view text) const;

  std::optional<std::uint32_t> token_to_id(std::string_view token) const;
  std::optional<std::string> id_to_token(std::uint32_t id) const;
  std::size_t num_special_tokens_to_add(bool is_pair) const;

  // For a text of words (no white space inside) separated, led and followed
  // by runs of U+0020: whether the number of ids `encode(text, false)` gives
  // is the sum of the numbers its pieces give, the text cut before every run
  // of spaces that follows a word. It holds, without truncation or padding,
  // when the normalizer keeps words apart (none, NFC, NFD, lower case), the
  // pre-tokenizer splits at white space (byte level with its regex,
  // whitespace splits, BERT's) and no added token mixes white space with
  // other characters or takes the white space after a word. Post-processing
  // without special tokens only repeats the sequence, which keeps a sum.
  bool counts_add_up_over_words() const;

 private:
  struct Core;
  explicit Tokenizer(std::shared_ptr<const Core> core) : core_(std::move(core)) {}

  std::expected<Encoding, std::string> encode_one(std::string_view first, const std::string_view* second,
                                                  bool add_special_tokens) const;

  // The pipeline is immutable and shared by copies; the settings are per copy.
  std::shared_ptr<const Core> core_;
  std::optional<Truncation> truncation_;
  std::optional<Padding> padding_;
};

}  // namespace quorvel::tok
