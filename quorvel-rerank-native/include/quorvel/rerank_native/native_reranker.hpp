// The local cross-encoder reranker. Its inference lands with the tensor
// code; until then opening reports which stage is missing.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "quorvel/rerank/reranker.hpp"

namespace quorvel {

struct NativeRerankerOpts {
  std::filesystem::path weights_path;
  std::filesystem::path tokenizer_path;
  std::filesystem::path config_path;
  std::optional<std::string> device;
};

struct NativeRerankerError {
  std::string text;
  const std::string& message() const { return text; }
};

class NativeReranker {
 public:
  static std::expected<SharedReranker, NativeRerankerError> open(const NativeRerankerOpts& opts);
};

}  // namespace quorvel
