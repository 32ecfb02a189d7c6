/*
 * Finds where added tokens occur in a text by scanning bytes left to right. Each match is reported
 * as a byte span with the index of its token. Matches never overlap, and white space stripped into
 * one match is never reached by a later one.
 */
#include "added_vocab.hpp"

#include "unicode.hpp"

namespace quorvel::tok {

namespace {

bool is_word_char(char32_t c) { return uni::is_word(c); }

// The character ending right before byte offset at.
char32_t char_before(std::string_view s, std::size_t at) {
  // Requires at > 0; steps back over UTF-8 continuation bytes to the lead byte of the preceding
  // character.
  std::size_t start = at - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  return uni::decode(s, start);
}

}  // namespace

std::vector<AddedMatch> AddedMatcher::find(std::string_view text, const std::vector<AddedToken>& tokens) const {
  std::vector<AddedMatch> out;
  if (empty()) return out;
  std::size_t pos = 0;
  std::size_t floor = 0;  // end of the previous match: stripping stops there
  while (pos < text.size()) {
    // A byte that no key starts with is skipped without touching the trie.
    if (!first_bytes_[static_cast<unsigned char>(text[pos])]) {
      ++pos;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t which = 0;
    // Keeps the last prefix the trie reports at this position; len stays 0 when nothing matches
    // here.
    trie_.prefixes(text.substr(pos), [&](std::size_t l, std::uint32_t t) {
      len = l;
      which = t;
    });
    if (len == 0) {
      ++pos;
      continue;
    }
    const AddedToken& tok = tokens[which];
    std::size_t begin = pos, end = pos + len;
    // Set before the single-word check, so a rejected match is skipped whole rather than retried
    // with a shorter key.
    pos = end;
    if (tok.single_word) {
      bool before_ok = begin == 0 || !is_word_char(char_before(text, begin));
      std::size_t after = end;
      bool after_ok = end == text.size() || !is_word_char(uni::decode(text, after));
      if (!before_ok || !after_ok) continue;
    }
    if (tok.lstrip) {
      // Walks back one character at a time over white space, never past the end of the previous
      // match.
      while (begin > floor) {
        std::size_t start = begin - 1;
        while (start > floor && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t i = start;
        if (!uni::is_whitespace(uni::decode(text, i))) break;
        begin = start;
      }
    }
    if (tok.rstrip) {
      while (end < text.size()) {
        std::size_t i = end;
        if (!uni::is_whitespace(uni::decode(text, i))) break;
        end = i;
      }
      // The scan resumes after the stripped white space, so that white space cannot start another
      // match.
      pos = end;
    }
    out.push_back({begin, end, which});
    floor = end;
  }
  return out;
}

}  // namespace quorvel::tok
