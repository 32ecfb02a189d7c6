// Tokens added on top of the model's vocabulary, found in the text before the
// model sees it: leftmost, longest match first.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline.hpp"
#include "trie.hpp"

namespace quorvel::tok {

struct AddedToken {
  std::string content;
  std::uint32_t id = 0;
  bool single_word = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = true;
  bool special = false;
};

struct AddedMatch {
  std::size_t begin, end;  // the span the token takes, stripped white space included
  std::uint32_t token;     // index into the token list
};

class AddedMatcher {
 public:
  void add(std::string_view key, std::uint32_t token) {
    if (key.empty()) return;
    trie_.insert(key, token);
    first_bytes_[static_cast<unsigned char>(key[0])] = true;
  }
  bool empty() const { return trie_.empty(); }
  std::vector<AddedMatch> find(std::string_view text, const std::vector<AddedToken>& tokens) const;

 private:
  ByteTrie trie_;
  bool first_bytes_[256] = {};
};

}  // namespace quorvel::tok
