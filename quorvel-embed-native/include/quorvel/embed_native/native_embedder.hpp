// The local embedding model. Its inference lands with the tensor code; until
// then opening reports which stage is missing, and the engine falls back.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "quorvel/core/embedder.hpp"

namespace quorvel {

struct NativeEmbedderOpts {
  std::filesystem::path weights_path;
  std::filesystem::path tokenizer_path;
  std::filesystem::path config_path;
  std::optional<std::string> device;  // none: the CPU
};

// Display text begins with the failing stage ("config: ", "tokenizer: ", ...).
struct NativeEmbedderError {
  std::string text;
  const std::string& message() const { return text; }
};

class NativeEmbedder {
 public:
  static std::expected<SharedEmbedder, NativeEmbedderError> open(const NativeEmbedderOpts& opts);
};

}  // namespace quorvel
