/*
 * Implements the helpers declared in unicode.hpp: a strict UTF-8 check, character-class
 * predicates, normalization, lowercasing and grapheme boundaries. Most predicates answer ASCII
 * inline and consult ICU's property tables only above it. lowercase walks its input with decode,
 * which trusts the bytes, so its text must already be valid UTF-8. Normalizers are ICU's shared
 * instances, and grapheme_bounds keeps one break iterator per thread.
 */
#include "unicode.hpp"

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>

#include <memory>
#include <stdexcept>

namespace quorvel::tok::uni {

// Rejects stray continuation bytes, lead bytes from 0xF8 up, truncated sequences, overlong forms,
// surrogates and values above U+10FFFF. For example, C0 80 decodes to 0, which is below min 0x80,
// so it fails.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    char32_t min;
    if ((b & 0xE0) == 0xC0) {
      len = 2, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, min = 0x10000;
    } else {
      return false;
    }
    if (i + len > n) return false;
    // 0x7F >> len keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four. C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    char32_t c = b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      auto t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      c = (c << 6) | (t & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) return false;
    i += len;
  }
  return true;
}

bool is_whitespace(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
  return (mask & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

bool is_punctuation(char32_t c) {
  // Above ASCII only P* counts, but in ASCII every printable non-alphanumeric character counts,
  // symbols such as $ and + included.
  if (c < 0x80) return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
                        (c >= 0x7B && c <= 0x7E);
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_P_MASK) != 0;
}

bool is_bert_control(char32_t c) {
  // Tab, line feed and carriage return are Cc, yet they return false here.
  if (c == '\t' || c == '\n' || c == '\r') return false;
  auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
  return (mask & (U_GC_CC_MASK | U_GC_CF_MASK | U_GC_CO_MASK)) != 0;
}

bool is_cjk_ideograph(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x2F800 && c <= 0x2FA1F);
}

bool is_mark(char32_t c) {
  // No code point below U+0300 has a mark category, so the ICU lookup is skipped there.
  if (c < 0x300) return false;
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0;
}

bool is_nonspacing_mark(char32_t c) {
  if (c < 0x300) return false;
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_MN_MASK) != 0;
}

bool is_word(char32_t c) {
  // c | 0x20 folds ASCII upper case onto lower case, so 'A' (0x41) tests as 'a' (0x61).
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_';
  if (c == 0x200C || c == 0x200D) return true;
  auto cp = static_cast<UChar32>(c);
  return u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) ||
         (U_GET_GC_MASK(cp) & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0;
}

namespace {

// Returns ICU's shared instance, which the caller must not delete; throws if ICU cannot supply it.
const icu::Normalizer2& normalizer(Form form) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = nullptr;
  switch (form) {
    case Form::NFC: n = icu::Normalizer2::getNFCInstance(status); break;
    case Form::NFD: n = icu::Normalizer2::getNFDInstance(status); break;
    case Form::NFKC: n = icu::Normalizer2::getNFKCInstance(status); break;
    case Form::NFKD: n = icu::Normalizer2::getNFKDInstance(status); break;
  }
  if (U_FAILURE(status) || n == nullptr) throw std::runtime_error("ICU normalizer unavailable");
  return *n;
}

}  // namespace

std::string normalize(std::string_view s, Form form) {
  const auto& n = normalizer(form);
  UErrorCode status = U_ZERO_ERROR;
  icu::StringPiece piece(s.data(), static_cast<int32_t>(s.size()));
  // Input that is already normalized is copied back without a rewrite.
  if (n.isNormalizedUTF8(piece, status) && U_SUCCESS(status)) return std::string(s);
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  icu::StringByteSink<std::string> sink(&out);
  // Reset because an ICU call does nothing when status already holds a failure.
  status = U_ZERO_ERROR;
  n.normalizeUTF8(0, piece, sink, nullptr, status);
  if (U_FAILURE(status)) throw std::runtime_error("ICU normalization failed");
  return out;
}

void append_lowercase(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    return;
  }
  auto cp = static_cast<UChar32>(c);
  if (!u_hasBinaryProperty(cp, UCHAR_CHANGES_WHEN_LOWERCASED)) {
    append(out, c);
    return;
  }
  // One code point at a time: no context such as a final sigma applies.
  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, cp);
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  // One code point can lower to several, e.g. U+0130 becomes i followed by U+0307; dst holds up to
  // 8 UTF-16 units.
  int32_t len = u_strToLower(dst, 8, src, src_len, "", &status);
  // On failure, such as dst being too small, this falls back to the one-to-one mapping.
  if (U_FAILURE(status)) {
    append(out, static_cast<char32_t>(u_tolower(cp)));
    return;
  }
  for (int32_t i = 0; i < len;) {
    UChar32 d;
    U16_NEXT(dst, i, len, d);
    append(out, static_cast<char32_t>(d));
  }
}

std::string lowercase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) append_lowercase(out, decode(s, i));
  return out;
}

std::vector<std::size_t> grapheme_bounds(std::string_view s) {
  std::vector<std::size_t> out;
  UErrorCode status = U_ZERO_ERROR;
  UText* text = utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &status);
  // A break iterator is costly to create and not thread-safe: one per thread.
  thread_local std::unique_ptr<icu::BreakIterator> it;
  // Created on a thread's first call; if creation fails the pointer stays null and the next call
  // tries again.
  if (!it) {
    UErrorCode st = U_ZERO_ERROR;
    it.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), st));
    if (U_FAILURE(st)) it.reset();
  }
  if (U_FAILURE(status) || !it) {
    if (text) utext_close(text);
    throw std::runtime_error("ICU grapheme segmentation unavailable");
  }
  it->setText(text, status);
  for (int32_t p = it->first(); p != icu::BreakIterator::DONE; p = it->next()) out.push_back(static_cast<std::size_t>(p));
  utext_close(text);
  if (out.empty() || out.back() != s.size()) out.push_back(s.size());
  return out;
}

}  // namespace quorvel::tok::uni
