// The XLM-RoBERTa sequence classifier: word, position and token-type
// embeddings with a norm, post-norm layers with biases, and the
// classification head (dense, tanh, projection) on the first token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "quorvel/tensor/kernels.hpp"
#include "quorvel/tensor/safetensors.hpp"
#include "quorvel/tensor/tensor.hpp"

namespace quorvel::tensor {

struct XlmRobertaConfig {
  std::size_t vocab_size = 0;
  std::size_t hidden_size = 0;
  std::size_t num_hidden_layers = 0;
  std::size_t num_attention_heads = 0;
  std::size_t intermediate_size = 0;
  std::size_t max_position_embeddings = 0;
  double layer_norm_eps = 1e-5;
  std::uint32_t pad_token_id = 1;  // also the offset of position ids
  std::size_t type_vocab_size = 1;
  Activation hidden_act = Activation::Gelu;
  std::string position_embedding_type = "absolute";
  float attention_probs_dropout_prob = 0;  // inference ignores dropout
  float hidden_dropout_prob = 0;
  std::size_t num_labels = 1;
};

// Activation names accepted in configurations: "gelu", "gelu_new",
// "gelu_pytorch_tanh", "relu", "silu", "swish".
std::expected<Activation, std::string> activation_from_name(std::string_view name);

class XlmRobertaClassifier {
 public:
  // Weight names as the published classification model saves them
  // ("roberta.embeddings.word_embeddings.weight", ..., "classifier.out_proj.weight").
  // The weights of linear layers are taken out of the store as they are
  // fused and packed.
  static std::expected<XlmRobertaClassifier, Error> load(WeightStore& store, const XlmRobertaConfig& config);

  // Logits [batch, num_labels].
  std::expected<Tensor, Error> forward(const IdTensor& ids, const IdTensor& mask, const IdTensor& type_ids) const;
  // The same for several padded batches (types given) run as one pass:
  // [rows of all, labels], in order.
  std::expected<Tensor, Error> forward(std::span<const IdBatch> parts) const;

  const XlmRobertaConfig& config() const;

  struct Weights;

 private:
  explicit XlmRobertaClassifier(std::shared_ptr<const Weights> w) : w_(std::move(w)) {}
  std::shared_ptr<const Weights> w_;
};

}  // namespace quorvel::tensor
