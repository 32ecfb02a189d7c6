// Errors of the native models' open and inference stages. Each is a value
// with a fixed text; a wrapping error puts its own prefix before the whole
// text of the error it wraps.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "quorvel/json.hpp"
#include "quorvel/tensor/tensor.hpp"

namespace quorvel::embed_native {

// An inner error's text under the stage that failed: the stage word once,
// since the inner texts of the config, tokenizer and forward errors already
// begin with it.
inline std::string staged(std::string_view stage, std::string text) {
  if (text.starts_with(stage) && text.size() > stage.size() && text[stage.size()] == ':') return text;
  std::string out(stage);
  out += ": ";
  out += text;
  return out;
}

class ConfigError {
 public:
  enum class Kind : std::uint8_t { Read, Parse, Invariant };
  // "config: failed to read {path}: {os error}"
  static ConfigError read(const std::filesystem::path& path, std::string os_error);
  // "config: failed to parse JSON: {reader error}"
  static ConfigError parse(std::string error) { return {Kind::Parse, std::move(error)}; }
  // "config: invariant violated: {text}"
  static ConfigError invariant(std::string text) { return {Kind::Invariant, std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  std::string message() const;

 private:
  ConfigError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
  Kind kind_;
  std::string detail_;
};

class TokenizerError {
 public:
  enum class Kind : std::uint8_t { Load, Encode, Tensor };
  // "tokenizer: failed to load from {path}: {loader message}"
  static TokenizerError load(const std::filesystem::path& path, std::string message);
  // "tokenizer: encode_batch failed: {message}"
  static TokenizerError encode(std::string message) { return {Kind::Encode, std::move(message)}; }
  // "tokenizer: tensor build failed: {tensor error}"
  static TokenizerError tensor(const tensor::Error& e) { return {Kind::Tensor, e.message()}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  std::string message() const;

 private:
  TokenizerError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
  Kind kind_;
  std::string detail_;
};

// Reads one JSON object with `fn`, allowing only white space after it. A
// reader error (syntax, wrong type, missing or duplicate field) comes back
// as its text followed by " at line {l} column {c}".
std::expected<void, std::string> read_json_object(std::string_view text,
                                                  const std::function<void(json::Reader&)>& fn);

// Reads a whole file; the error is the OS error text.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// Unicode NFC of UTF-8 text (ill-formed sequences become U+FFFD).
std::string nfc(std::string_view text);

}  // namespace quorvel::embed_native
