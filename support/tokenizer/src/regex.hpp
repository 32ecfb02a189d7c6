// Oniguruma patterns (Ruby syntax, UTF-8), the dialect tokenizer files are written in.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::tok {

class Regex {
 public:
  // Throws LoadError naming the pattern when it does not compile.
  explicit Regex(std::string_view pattern);
  // Non-overlapping matches, left to right, as byte ranges. Empty matches
  // are reported too, except one right where the previous match ended.
  std::vector<std::pair<std::size_t, std::size_t>> find_all(std::string_view text) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The byte-level pre-tokenizer's pattern.
inline constexpr std::string_view kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// The matches of kByteLevelPattern in a text of ASCII characters, found by
// hand: the same as Regex(kByteLevelPattern).find_all, several times faster
// on the short pieces token counting asks about. Nothing when the text has
// another character.
std::optional<std::vector<std::pair<std::size_t, std::size_t>>> byte_level_ascii_matches(std::string_view text);

}  // namespace quorvel::tok

namespace quorvel::tok {

// A file's {"String": ...} or {"Regex": ...} pattern.
class Pattern {
 public:
  static Pattern literal(std::string text);
  static Pattern regex(std::string_view pattern);
  std::vector<std::pair<std::size_t, std::size_t>> find_all(std::string_view text) const;

 private:
  std::string literal_;
  std::shared_ptr<Regex> regex_;
};

}  // namespace quorvel::tok
