// Where a native model's three files lie in its directory. Shared by the
// embedder and the reranker, whose options have the same fields in the same
// order.
#pragma once

#include <filesystem>
#include <optional>

namespace quorvel::embed_native {

// The options of a model kept in `dir` as "model.safetensors",
// "tokenizer.json" and "config.json", on the CPU.
template <class Opts>
Opts opts_in_dir(const std::filesystem::path& dir) {
  return Opts{dir / "model.safetensors", dir / "tokenizer.json", dir / "config.json", std::nullopt};
}

}  // namespace quorvel::embed_native
