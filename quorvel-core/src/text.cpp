/*
 * UTF-8 helpers built on one decoder that reads a code point and, for any malformed sequence,
 * returns U+FFFD and moves on by one byte. Validation, Unicode whitespace trimming and URL
 * credential masking rest on it.
 */
#include "quorvel/core/text.hpp"

#include <algorithm>

namespace quorvel::text {

char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte sets the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and 11110xxx is 4.
  // A continuation byte or 11111xxx gives 0, which is an error.
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  // Overlong forms, surrogates and values above U+10FFFF are not UTF-8.
  static constexpr char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
  // For example, C0 80 decodes to 0, which is below 0x80 for two bytes, so it is rejected as
  // overlong.
  if (cp < min_for_len[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    char32_t cp = next_code_point(s, i);
    // A real U+FFFD takes three bytes; one byte consumed means an error.
    if (cp == 0xFFFD && i - start != 3) return false;
  }
  return true;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!is_unicode_space(next_code_point(s, next))) break;
    begin = next;
  }
  // end moves to just past each non-space code point, so trailing spaces are left out. A string of
  // only spaces gives an empty view.
  std::size_t end = begin;
  std::size_t i = begin;
  while (i < s.size()) {
    char32_t cp = next_code_point(s, i);
    if (!is_unicode_space(cp)) end = i;
  }
  return s.substr(begin, end - begin);
}

std::string redact_url(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::size_t start = colon + 1;
  while (start < url.size() && url[start] == '/') ++start;
  // Up to the first '/', not '?' or '#': an '@' after those is user
  // information to libpq, which would quote what it cannot read.
  const std::size_t end = std::min(url.find('/', start), url.size());
  // rfind takes the last '@', so a password that contains '@' is masked as well.
  const std::size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += "***";
  out += url.substr(start + at);
  return out;
}

}  // namespace quorvel::text
