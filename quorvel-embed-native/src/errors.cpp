#include "quorvel/embed_native/errors.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace quorvel::embed_native {

ConfigError ConfigError::read(const std::filesystem::path& path, std::string os_error) {
  return {Kind::Read, path.string() + ": " + os_error};
}

std::string ConfigError::message() const {
  switch (kind_) {
    case Kind::Read: return "config: failed to read " + detail_;
    case Kind::Parse: return "config: failed to parse JSON: " + detail_;
    case Kind::Invariant: return "config: invariant violated: " + detail_;
  }
  return detail_;
}

TokenizerError TokenizerError::load(const std::filesystem::path& path, std::string message) {
  return {Kind::Load, path.string() + ": " + message};
}

std::string TokenizerError::message() const {
  switch (kind_) {
    case Kind::Load: return "tokenizer: failed to load from " + detail_;
    case Kind::Encode: return "tokenizer: encode_batch failed: " + detail_;
    case Kind::Tensor: return "tokenizer: tensor build failed: " + detail_;
  }
  return detail_;
}

std::expected<void, std::string> read_json_object(std::string_view text,
                                                  const std::function<void(json::Reader&)>& fn) {
  json::Reader r(text);
  try {
    fn(r);
    r.finish();
    return {};
  } catch (const json::ReadError& e) {
    std::size_t pos = std::min(r.position(), text.size());
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < pos; ++i) {
      if (text[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    return std::unexpected(std::string(e.what()) + " at line " + std::to_string(line) + " column " +
                           std::to_string(column));
  }
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec))
    return std::unexpected(std::string(std::strerror(EISDIR)) + " (os error " + std::to_string(EISDIR) + ")");
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int err = errno ? errno : ENOENT;
    return std::unexpected(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

std::string nfc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* norm = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(text);
  icu::UnicodeString in = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  if (norm->isNormalized(in, status) && U_SUCCESS(status)) {
    std::string out;
    return in.toUTF8String(out);
  }
  status = U_ZERO_ERROR;
  icu::UnicodeString normalized = norm->normalize(in, status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  return normalized.toUTF8String(out);
}

}  // namespace quorvel::embed_native
