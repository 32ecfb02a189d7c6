// The local cross-encoder reranker: an XLM-RoBERTa sequence classifier that
// reads (query, candidate text) as one pair and scores it with the sigmoid
// of its logit. Opened from a model directory like the embedder.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "quorvel/embed_native/errors.hpp"
#include "quorvel/embed_native/model_dir.hpp"
#include "quorvel/rerank/reranker.hpp"
#include "quorvel/tensor/tensor.hpp"
#include "quorvel/tensor/xlm_roberta.hpp"
#include "quorvel/tokenizer/tokenizer.hpp"

namespace quorvel {

inline constexpr std::size_t kRerankMicroBatch = 8;
inline constexpr std::size_t kRerankMaxTokens = 512;

struct NativeRerankerOpts {
  std::filesystem::path weights_path;
  std::filesystem::path tokenizer_path;
  std::filesystem::path config_path;
  std::optional<tensor::Device> device;  // none: the CPU
};

namespace rerank_native {

using ConfigError = embed_native::ConfigError;
using TokenizerError = embed_native::TokenizerError;
using XlmRobertaRerankerConfig = tensor::XlmRobertaConfig;

// Reads "config.json": nine keys required; "hidden_act" ("gelu"),
// "position_embedding_type" ("absolute"), the two dropout keys (0) and
// "num_labels" (1) default when absent; then validate().
std::expected<XlmRobertaRerankerConfig, ConfigError> config_from_json_path(const std::filesystem::path& path);
std::expected<XlmRobertaRerankerConfig, ConfigError> config_from_json(std::string_view text);
std::expected<void, ConfigError> validate(const XlmRobertaRerankerConfig& config);

struct PairBatch {
  tensor::IdTensor ids, mask, type_ids;
};

// The tokenizer with the reranker's settings: padding on the right to the
// longest pair with "<pad>" and the configured pad id, truncation of each
// pair to `max_len` tokens, taking from the longer side first.
class PairTokenizer {
 public:
  static std::expected<PairTokenizer, TokenizerError> from_file(const std::filesystem::path& path,
                                                                std::uint32_t pad_id);
  static std::expected<PairTokenizer, TokenizerError> from_file_with_max_len(const std::filesystem::path& path,
                                                                             std::uint32_t pad_id,
                                                                             std::size_t max_len);
  // Both texts of every pair are NFC-normalised first.
  std::expected<PairBatch, TokenizerError> encode_pair_batch(std::span<const tok::TextPair> pairs) const;

 private:
  explicit PairTokenizer(tok::Tokenizer t) : tok_(std::move(t)) {}
  tok::Tokenizer tok_;
};

class ForwardError {
 public:
  // "forward: model returned shape [2, 3], expected (batch, 1)"
  static ForwardError shape(tensor::Shape sizes, std::size_t labels) {
    return ForwardError(Shape{std::move(sizes), labels});
  }
  static ForwardError tensor(tensor::Error e) { return ForwardError(std::move(e)); }
  std::string message() const;

 private:
  struct Shape {
    tensor::Shape sizes;
    std::size_t labels;
  };
  explicit ForwardError(std::variant<Shape, tensor::Error> v) : v_(std::move(v)) {}
  std::variant<Shape, tensor::Error> v_;
};

// The classification model with its label count.
class XlmRobertaReranker {
 public:
  static std::expected<XlmRobertaReranker, ForwardError> load(tensor::WeightStore& store,
                                                              const XlmRobertaRerankerConfig& config);
  // Sigmoid of the first logit of each pair: [batch].
  // Several padded batches are run as one pass; the scores come in order.
  std::expected<std::vector<float>, ForwardError> score(std::span<const PairBatch> batches) const;
  std::size_t num_labels() const { return model_.config().num_labels; }

 private:
  explicit XlmRobertaReranker(tensor::XlmRobertaClassifier m) : model_(std::move(m)) {}
  tensor::XlmRobertaClassifier model_;
};

}  // namespace rerank_native

// Display text begins with the failing stage, as for the embedder.
class NativeRerankerError {
 public:
  enum class Kind : std::uint8_t { Config, Tokenizer, Weights, Forward, Tensor };
  NativeRerankerError(rerank_native::ConfigError e)
      : kind_(Kind::Config), text_(embed_native::staged("config", e.message())) {}
  NativeRerankerError(rerank_native::TokenizerError e)
      : kind_(Kind::Tokenizer), text_(embed_native::staged("tokenizer", e.message())) {}
  NativeRerankerError(rerank_native::ForwardError e)
      : kind_(Kind::Forward), text_(embed_native::staged("forward", e.message())) {}
  NativeRerankerError(tensor::Error e) : kind_(Kind::Tensor), text_(e.message()) {}
  static NativeRerankerError weights(std::string text) { return {Kind::Weights, "weights: " + std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& message() const { return text_; }

 private:
  NativeRerankerError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
};

class NativeReranker final : public Reranker {
 public:
  static std::expected<std::shared_ptr<NativeReranker>, NativeRerankerError> open(const NativeRerankerOpts& opts);

  // Scores every candidate against the query on the blocking pool (micro-
  // batches of 8 pairs) and returns them best first; equal scores keep their
  // order, NaN scores go last.
  rt::Task<Result<std::vector<RerankCandidate>>> rerank(std::string_view query,
                                                        std::vector<RerankCandidate> candidates) override;
  bool applies() const override { return true; }
  // One score per (query, text) pair, on the calling thread: micro-batches
  // of at most 8 pairs, each tokenised and padded on its own, consecutive
  // ones run through the model together up to `tensor::kPassTokens` real
  // tokens. A failing micro-batch fails the whole call.
  std::expected<std::vector<float>, NativeRerankerError> score_blocking(std::span<const tok::TextPair> pairs) const;

  struct Inner;
  explicit NativeReranker(std::shared_ptr<const Inner> inner) : inner_(std::move(inner)) {}

 private:
  std::shared_ptr<const Inner> inner_;
};

}  // namespace quorvel
