// The local text embedding model: a ModernBERT encoder whose first-token
// output, L2-normalised, is a text's 768-wide vector. Opened from a model
// directory ("config.json", "tokenizer.json", "model.safetensors").
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quorvel/core/embedder.hpp"
#include "quorvel/embed_native/errors.hpp"
#include "quorvel/embed_native/model_dir.hpp"
#include "quorvel/tensor/modernbert.hpp"
#include "quorvel/tensor/tensor.hpp"
#include "quorvel/tokenizer/tokenizer.hpp"

namespace quorvel {

inline constexpr std::size_t GRANITE_R2_DIM = 768;
inline constexpr std::size_t kEmbedMicroBatch = 8;

struct NativeEmbedderOpts {
  std::filesystem::path weights_path;
  std::filesystem::path tokenizer_path;
  std::filesystem::path config_path;
  std::optional<tensor::Device> device;  // none: the CPU
};

namespace embed_native {

using ModernBertConfig = tensor::ModernBertConfig;

// Reads "config.json": all twelve keys required, others ignored; then validate().
std::expected<ModernBertConfig, ConfigError> config_from_json_path(const std::filesystem::path& path);
std::expected<ModernBertConfig, ConfigError> config_from_json(std::string_view text);
// The invariants in order; the first that fails is reported.
std::expected<void, ConfigError> validate(const ModernBertConfig& config);

// The tokenizer with the embedder's settings: padding on the right to the
// longest of the batch with "[PAD]" and the configured pad id, truncation
// from the right at max_position_embeddings tokens.
class GraniteTokenizer {
 public:
  static std::expected<GraniteTokenizer, TokenizerError> from_file(const std::filesystem::path& path,
                                                                   const ModernBertConfig& config);
  // Input ids and attention mask, [batch, tokens]; texts are NFC-normalised first.
  std::expected<std::pair<tensor::IdTensor, tensor::IdTensor>, TokenizerError> encode_batch(
      std::span<const std::string_view> texts) const;

 private:
  explicit GraniteTokenizer(tok::Tokenizer t) : tok_(std::move(t)) {}
  tok::Tokenizer tok_;
};

class ForwardError {
 public:
  // "forward: model returned shape [2, 9, 1024], expected hidden size 768"
  static ForwardError shape(tensor::Shape sizes, std::size_t expected) {
    return ForwardError(Shape{std::move(sizes), expected});
  }
  static ForwardError tensor(tensor::Error e) { return ForwardError(std::move(e)); }
  bool is_shape() const { return std::holds_alternative<Shape>(v_); }
  std::string message() const;

 private:
  struct Shape {
    tensor::Shape sizes;
    std::size_t expected;
  };
  explicit ForwardError(std::variant<Shape, tensor::Error> v) : v_(std::move(v)) {}
  std::variant<Shape, tensor::Error> v_;
};

// First-token hidden states, L2-normalised with the sum of squares floored
// at 1e-12: [batch, 768].
std::expected<tensor::Tensor, ForwardError> pooled_forward(const tensor::ModernBert& model,
                                                           const tensor::IdTensor& ids,
                                                           const tensor::IdTensor& mask);
// The same for several padded batches run as one pass: [rows of all, 768].
std::expected<tensor::Tensor, ForwardError> pooled_forward(const tensor::ModernBert& model,
                                                           std::span<const tensor::IdBatch> parts);

}  // namespace embed_native

// Display text begins with the failing stage: "config: ", "tokenizer: ",
// "weights: ", "forward: ", or "tensor: " for the model build.
class NativeEmbedderError {
 public:
  enum class Kind : std::uint8_t { Config, Tokenizer, Weights, Forward, Tensor };
  NativeEmbedderError(embed_native::ConfigError e)
      : kind_(Kind::Config), text_(embed_native::staged("config", e.message())) {}
  NativeEmbedderError(embed_native::TokenizerError e)
      : kind_(Kind::Tokenizer), text_(embed_native::staged("tokenizer", e.message())) {}
  NativeEmbedderError(embed_native::ForwardError e)
      : kind_(Kind::Forward), text_(embed_native::staged("forward", e.message())) {}
  NativeEmbedderError(tensor::Error e) : kind_(Kind::Tensor), text_(e.message()) {}
  static NativeEmbedderError weights(std::string text) { return {Kind::Weights, "weights: " + std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& message() const { return text_; }

 private:
  NativeEmbedderError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
};

class NativeEmbedder final : public Embedder {
 public:
  // Blocks while it reads the three files and builds the model.
  static std::expected<std::shared_ptr<NativeEmbedder>, NativeEmbedderError> open(const NativeEmbedderOpts& opts);

  std::size_t dim() const override { return GRANITE_R2_DIM; }
  // Runs on the blocking pool, in micro-batches of at most 8 texts.
  rt::Task<Result<std::vector<Embedding>>> embed_batch(std::span<const std::string_view> texts) override;
  // One micro-batch, on the calling thread.
  std::expected<std::vector<Embedding>, NativeEmbedderError> embed_blocking(
      std::span<const std::string_view> texts) const;
  // Every text, on the calling thread: micro-batches of at most 8 texts,
  // each tokenised and padded on its own, consecutive ones run through the
  // model together up to `tensor::kPassTokens` real tokens. A failing
  // micro-batch fails the whole call.
  std::expected<std::vector<Embedding>, NativeEmbedderError> embed_all(
      std::span<const std::string_view> texts) const;

  struct Inner;
  explicit NativeEmbedder(std::shared_ptr<const Inner> inner) : inner_(std::move(inner)) {}

 private:
  std::shared_ptr<const Inner> inner_;
};

}  // namespace quorvel
