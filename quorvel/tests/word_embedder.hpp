// A test embedder for recall on any backend: the bag of words of a text,
// hashed into 768 buckets (the PostgreSQL schema's width).
#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "quorvel/core/embedder.hpp"

namespace quorvel::testing_embed {

// Texts sharing more words lie closer; never the zero vector.
class WordEmbedder final : public Embedder {
 public:
  static constexpr std::size_t kDim = 768;
  std::size_t dim() const override { return kDim; }
  rt::Task<Result<std::vector<Embedding>>> embed_batch(std::span<const std::string_view> texts) override {
    std::vector<Embedding> out;
    for (std::string_view t : texts) out.push_back(embed(t));
    co_return out;
  }
  static Embedding embed(std::string_view text) {
    Embedding v(kDim, 0.0f);
    std::uint64_t h = 1469598103934665603ull;
    bool in_word = false;
    for (char ch : std::string(text) + " ") {
      if (std::isalnum(static_cast<unsigned char>(ch))) {
        h = (h ^ static_cast<unsigned char>(std::tolower(ch))) * 1099511628211ull;
        in_word = true;
      } else if (in_word) {
        v[h % kDim] += 1.0f;
        h = 1469598103934665603ull;
        in_word = false;
      }
    }
    v[kDim - 1] += 0.01f;
    return v;
  }
};

}  // namespace quorvel::testing_embed
