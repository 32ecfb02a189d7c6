/*
 * Escapes text for the search server's query syntax by putting a backslash before each character
 * the server would read as syntax. words escapes punctuation only. term also escapes blanks, so a
 * phrase stays one token.
 */
#include "quorvel/veskdb/escape.hpp"

namespace quorvel::veskdb::escape {

namespace {

// ASCII punctuation but "_" and "`", which the server reads as word
// characters.
bool punctuation(char c) {
  // The ranges are the printable ASCII punctuation blocks 33-47, 58-64, 91-94 and 123-126, which
  // leave out 95 ('_') and 96 ('`').
  const auto u = static_cast<unsigned char>(c);
  return (u >= 33 && u <= 47) || (u >= 58 && u <= 64) || (u >= 91 && u <= 94) || (u >= 123 && u <= 126);
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

template <class Escaped>
std::string escaped(std::string_view text, Escaped escape) {
  std::string out;
  // Reserves at least the input size; each escape adds one more byte.
  out.reserve(text.size());
  for (char c : text) {
    if (escape(c)) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

// For example, "a-b c" becomes "a\-b c".
std::string words(std::string_view text) { return escaped(text, punctuation); }

std::string term(std::string_view text) {
  return escaped(text, [](char c) { return punctuation(c) || blank(c); });
}

}  // namespace quorvel::veskdb::escape
