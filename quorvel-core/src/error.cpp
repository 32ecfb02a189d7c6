/*
 * Formats error values as text. Each error type's message() prefixes its detail with a label for
 * its kind. QuorvelError wraps one of them and adds a category prefix and a short code.
 * debug_quote renders arbitrary bytes as a double-quoted, escaped string fit for a message.
 */
#include "quorvel/core/error.hpp"

#include <cstdio>

namespace quorvel {

namespace {

// Decodes one UTF-8 code point at `i`; returns -1 for an invalid sequence.
long decode_utf8(std::string_view s, std::size_t& i) {
  // The lead byte's high bits give the sequence length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is
  // 3 and 11110xxx is 4. Any other lead byte, a sequence running past the end or a bad
  // continuation byte moves on by one byte only and returns -1.
  auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) { ++i; return -1; }
  long cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) { ++i; return -1; }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += len;
  return cp;
}

// Default predicate: rejects C0 and C1 controls, DEL, and the listed invisible format characters
// such as U+200B and U+FEFF.
bool printable(long cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;  // C1 controls
  if (cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
      (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF)
    return false;  // invisible format characters
  return true;
}

}  // namespace

std::string debug_quote(std::string_view text, bool (*is_printable)(long cp)) {
  // Callers may pass their own test; null selects printable above.
  if (!is_printable) is_printable = &printable;
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    long cp = decode_utf8(text, i);
    char buf[32];
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (cp < 0) {
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[start]));
          out += buf;
        } else if (!is_printable(cp)) {
          std::snprintf(buf, sizeof buf, "\\u{%lx}", cp);
          out += buf;
        } else {
          out.append(text.substr(start, i - start));
        }
    }
  }
  out += '"';
  return out;
}

std::string StorageError::message() const {
  switch (kind_) {
    case Kind::Backend: return "backend: " + detail_;
    case Kind::NotSupported: return "not supported: " + detail_;
    case Kind::UnsupportedScheme: return "unsupported scheme: " + detail_;
    case Kind::Serialization: return "serialization: " + detail_;
    case Kind::Io: return "io: " + detail_;
  }
  // Reached only for a kind outside the enumerators; the bare detail is returned.
  return detail_;
}

std::string ExtractError::message() const {
  switch (kind_) {
    case Kind::ModelTimeout: return "model timeout";
    case Kind::GrammarReject: return "grammar reject: " + detail_;
    case Kind::Backend: return "backend: " + detail_;
  }
  return detail_;
}

std::string ValidateError::message() const {
  switch (kind_) {
    case Kind::Temporal: return "temporal: valid_from >= valid_to";
    case Kind::Contradiction: return "contradiction: " + detail_;
    case Kind::ConfirmationRequired: return "confirmation required: " + detail_;
  }
  return detail_;
}

std::string RetrieveError::message() const {
  switch (kind_) {
    case Kind::OperatorFailed: return "operator failed: " + detail_;
    case Kind::Backend: return "backend: " + detail_;
  }
  return detail_;
}

std::string ConsolError::message() const {
  switch (kind_) {
    case Kind::ActivationUnderflow: return "activation underflow";
    case Kind::Backend: return "backend: " + detail_;
  }
  return detail_;
}

std::string_view QuorvelError::code() const {
  // Indexed by the alternative held in inner_, so the order here must match the order of the error
  // types in that variant.
  static constexpr std::string_view codes[] = {"STORAGE", "EXTRACT", "VALIDATE", "RETRIEVE", "CONSOLIDATE"};
  return codes[inner_.index()];
}

std::string QuorvelError::message() const {
  static constexpr std::string_view prefixes[] = {"storage: ", "extract: ", "validate: ", "retrieve: ",
                                                  "consolidate: "};
  std::string inner = std::visit([](const auto& e) { return e.message(); }, inner_);
  // E.g. a storage Backend error with detail "down" reads "storage: backend: down".
  return std::string(prefixes[inner_.index()]) + inner;
}

}  // namespace quorvel
