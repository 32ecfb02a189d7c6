// SentencePiece's precompiled character map: a double-array trie from UTF-8
// keys to offsets into a block of NUL-terminated replacement strings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline.hpp"

namespace quorvel::tok {

class CharsMap {
 public:
  CharsMap() = default;
  // Throws LoadError when the bytes do not hold a well-formed map.
  static CharsMap from_bytes(std::string_view bytes);
  static CharsMap from_base64(std::string_view text);

  // The replacement of the shortest key that prefixes text, if any.
  std::optional<std::string_view> lookup(std::string_view text) const;
  // Rewrites each grapheme cluster (or each of its characters) as mapped.
  void apply(Piece& piece) const;

 private:
  std::vector<std::uint32_t> units_;
  std::string replacements_;
};

}  // namespace quorvel::tok
