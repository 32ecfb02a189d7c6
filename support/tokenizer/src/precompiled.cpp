/*
 * Loads a character map, given as raw bytes or as base64, into a vector of 32-bit trie units and a
 * block of replacement strings, and uses it to rewrite piece text. from_base64 decodes the text
 * and hands the bytes to from_bytes. lookup walks the units one input byte at a time and slices a
 * replacement out of the block. apply runs lookup over each grapheme cluster of a piece. A map
 * with no units finds nothing and leaves pieces unchanged.
 */
#include "precompiled.hpp"

#include <cstring>

#include "errors.hpp"
#include "unicode.hpp"

namespace quorvel::tok {

namespace {

// Decoding stops at the first '=', and any character outside the alphabet, white space included,
// throws LoadError. A byte comes out whenever 8 bits are pending, so four characters give three
// bytes, while two characters give one byte and drop their last 4 bits.
std::string decode_base64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    int v = value(c);
    if (v < 0) throw LoadError("normalizer Precompiled: `precompiled_charsmap` is not valid base64");
    // At most 14 bits are pending here, so any bits shifted out of the top of acc were already
    // emitted.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// Unit layout: label in bits 0-7 (bit 31 set marks a leaf), has-leaf in
// bit 8, offset from bit 10, shifted left by 8 more when bit 9 is set.
inline bool has_leaf(std::uint32_t u) { return (u >> 8) & 1; }
inline std::uint32_t unit_value(std::uint32_t u) { return u & 0x7FFFFFFFu; }
inline std::uint32_t unit_label(std::uint32_t u) { return u & 0x800000FFu; }
// Bit 9 adds a shift of 8. With bit 9 set and 3 in bits 10 and up, the offset is 768; with bit 9
// clear, it is 3.
inline std::uint32_t unit_offset(std::uint32_t u) { return (u >> 10) << ((u & (1u << 9)) >> 6); }

}  // namespace

CharsMap CharsMap::from_bytes(std::string_view bytes) {
  CharsMap m;
  if (bytes.empty()) return m;
  if (bytes.size() < 4) throw LoadError("normalizer Precompiled: charsmap shorter than its header");
  std::uint32_t trie_size = 0;
  for (int i = 3; i >= 0; --i) trie_size = (trie_size << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
  // The little-endian header counts trie bytes, which must form whole units and fit after the
  // header. For example, 12 bytes with a header of 8 give two units and an empty replacement
  // block.
  if (trie_size % 4 != 0 || trie_size > bytes.size() - 4) {
    throw LoadError("normalizer Precompiled: charsmap trie size does not fit the data");
  }
  m.units_.resize(trie_size / 4);
  for (std::size_t k = 0; k < m.units_.size(); ++k) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + 4 + 4 * k);
    m.units_[k] = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                  (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  }
  m.replacements_ = std::string(bytes.substr(4 + trie_size));
  return m;
}

CharsMap CharsMap::from_base64(std::string_view text) { return from_bytes(decode_base64(text)); }

// The first unit that reports a leaf ends the walk, so the shortest key reached wins. A leaf
// unit's label keeps bit 31 set, so it never equals an input byte. The leaf's value indexes a
// replacement that runs to the next NUL or to the end of the block. An index past the units or
// past the block means no match.
std::optional<std::string_view> CharsMap::lookup(std::string_view text) const {
  if (units_.empty()) return std::nullopt;
  std::size_t pos = unit_offset(units_[0]);
  for (unsigned char b : text) {
    // Keys are NUL-terminated strings: a NUL byte ends the walk.
    if (b == 0) return std::nullopt;
    pos ^= b;
    if (pos >= units_.size()) return std::nullopt;
    std::uint32_t u = units_[pos];
    if (unit_label(u) != b) return std::nullopt;
    pos ^= unit_offset(u);
    if (has_leaf(u)) {
      if (pos >= units_.size()) return std::nullopt;
      std::size_t at = unit_value(units_[pos]);
      if (at >= replacements_.size()) return std::nullopt;
      std::size_t end = replacements_.find('\0', at);
      if (end == std::string::npos) end = replacements_.size();
      return std::string_view(replacements_).substr(at, end - at);
    }
  }
  return std::nullopt;
}

void CharsMap::apply(Piece& piece) const {
  if (units_.empty() || piece.text.empty()) return;
  const std::string& s = piece.text;
  std::string out;
  out.reserve(s.size());
  bool changed = false;
  // A cluster mapped to nothing leaves the piece's start where it was.
  auto emit = [&](std::string_view replacement) { out += replacement; };
  // Boundaries are offsets running from 0 to the text's size, so n clusters give n + 1 entries.
  auto bounds = uni::grapheme_bounds(s);
  for (std::size_t g = 0; g + 1 < bounds.size(); ++g) {
    std::string_view grapheme(s.data() + bounds[g], bounds[g + 1] - bounds[g]);
    // Short clusters are looked up whole, the others character by character.
    if (grapheme.size() < 6) {
      if (auto r = lookup(grapheme)) {
        emit(*r);
        changed = true;
        continue;
      }
    }
    for (std::size_t i = 0; i < grapheme.size();) {
      std::size_t n = uni::char_len(static_cast<unsigned char>(grapheme[i]));
      std::string_view ch = grapheme.substr(i, n);
      if (auto r = lookup(ch)) {
        emit(*r);
        changed = true;
      } else {
        out += ch;
      }
      i += n;
    }
  }
  // When nothing was replaced, the text is left as it was instead of being swapped for its copy.
  if (changed) piece.text = std::move(out);
}

}  // namespace quorvel::tok
