// The ModernBERT encoder: token embeddings with a norm, pre-norm layers with
// a fused QKV projection and rotary position embeddings, global attention on
// every n-th layer (from the first) and sliding-window attention on the
// others, a GeGLU MLP, and a final norm.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "quorvel/tensor/safetensors.hpp"
#include "quorvel/tensor/tensor.hpp"

namespace quorvel::tensor {

struct ModernBertConfig {
  std::size_t vocab_size = 0;
  std::size_t hidden_size = 0;
  std::size_t num_hidden_layers = 0;
  std::size_t num_attention_heads = 0;
  std::size_t intermediate_size = 0;
  std::size_t max_position_embeddings = 0;
  double layer_norm_eps = 1e-5;
  std::uint32_t pad_token_id = 0;
  std::size_t global_attn_every_n_layers = 1;
  double global_rope_theta = 160000.0;
  std::size_t local_attention = 128;  // window width; a token sees half of it on each side
  double local_rope_theta = 10000.0;
};

class ModernBert {
 public:
  // Weight names as the published model saves them ("embeddings.tok_embeddings.weight",
  // "layers.0.attn.Wqkv.weight", ...); biases are used when present. The
  // weights of linear layers are taken out of the store as they are packed.
  static std::expected<ModernBert, Error> load(WeightStore& store, const ModernBertConfig& config);

  // Hidden states [batch, tokens, hidden] after the final norm; rows of
  // padding tokens (mask 0) are zero.
  std::expected<Tensor, Error> forward(const IdTensor& ids, const IdTensor& mask) const;
  // The final hidden state of each row's first token: [batch, hidden].
  std::expected<Tensor, Error> forward_first_token(const IdTensor& ids, const IdTensor& mask) const;
  // The same for several padded batches run as one pass: [rows of all, hidden],
  // in order. A row's result does not depend on the rows beside it.
  std::expected<Tensor, Error> forward_first_token(std::span<const IdBatch> parts) const;

  const ModernBertConfig& config() const;

  struct Weights;

 private:
  explicit ModernBert(std::shared_ptr<const Weights> w) : w_(std::move(w)) {}
  std::shared_ptr<const Weights> w_;
};

}  // namespace quorvel::tensor
