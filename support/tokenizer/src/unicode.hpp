// UTF-8 walking and the Unicode predicates and mappings the pipeline needs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::tok::uni {

// Input is validated once at the API boundary, so decoding can trust it.
inline char32_t decode(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  int n = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
  char32_t c = b & (0x3F >> n);
  for (int k = 0; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + 1 + k]) & 0x3F);
  i += n + 1;
  return c;
}

inline std::size_t char_len(unsigned char lead) {
  return lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
}

inline void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool valid_utf8(std::string_view s);

// White_Space property.
bool is_whitespace(char32_t c);
// Nd, Nl or No.
bool is_numeric(char32_t c);
// ASCII punctuation or a P* general category.
bool is_punctuation(char32_t c);
// Cc, Cf or Co, except tab, line feed and carriage return.
bool is_bert_control(char32_t c);
bool is_cjk_ideograph(char32_t c);
bool is_mark(char32_t c);
bool is_nonspacing_mark(char32_t c);
// Word characters as Unicode regexes define \w: alphabetic, marks, decimal
// digits, connector punctuation and the joiners.
bool is_word(char32_t c);

enum class Form { NFC, NFD, NFKC, NFKD };
std::string normalize(std::string_view s, Form form);
void append_lowercase(std::string& out, char32_t c);
std::string lowercase(std::string_view s);

// Byte offsets where extended grapheme clusters start, then the end offset.
std::vector<std::size_t> grapheme_bounds(std::string_view s);

}  // namespace quorvel::tok::uni
