/*
 * Loads an XLM-RoBERTa-style sequence classifier from a WeightStore and scores packed token
 * batches with it. load checks the config, then reads every tensor through a TensorReader, fusing
 * each layer's query, key and value weights and biases into one [3H, H] projection, and reports
 * only the first read error after all reads. forward packs the input parts with a position-id rule
 * and hands them to Weights::run. run embeds the tokens and runs the encoder layers, with the last
 * layer kept to each batch row's first token. The classifier head then applies a dense projection,
 * tanh and an output projection to give [batch, num_labels] logits.
 */
#include "quorvel/tensor/xlm_roberta.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "packed.hpp"
#include "packed_gemm.hpp"
#include "tensor_reader.hpp"
#include "quorvel/tensor/ops.hpp"
#include "quorvel/tensor/pool.hpp"

namespace quorvel::tensor {

namespace {

constexpr std::size_t kMlpChunk = 2048;
// Smallest number of rows in each piece handed to parallel_ranges by the row-wise steps below.
constexpr std::size_t kRowGrain = 16;

}  // namespace

// Matching is exact and case-sensitive, and several names share one value: "gelu_new" and
// "gelu_pytorch_tanh" both give GeluTanh, and "swish" gives Silu. Any other name is an error that
// lists the accepted spellings.
std::expected<Activation, std::string> activation_from_name(std::string_view name) {
  if (name == "gelu") return Activation::Gelu;
  if (name == "gelu_new" || name == "gelu_pytorch_tanh") return Activation::GeluTanh;
  if (name == "relu") return Activation::Relu;
  if (name == "silu" || name == "swish") return Activation::Silu;
  return std::unexpected("unknown activation `" + std::string(name) +
                         "`, expected one of `gelu`, `gelu_new`, `gelu_pytorch_tanh`, `relu`, `silu`, `swish`");
}

// Shared by the classifier through a shared_ptr and only read after load, so run is const. The
// embedding tables are [rows, H], and the linear weights are stored as [out, in].
struct XlmRobertaClassifier::Weights {
  XlmRobertaConfig cfg;
  Tensor word, position, type, emb_ln_w, emb_ln_b;
  struct Layer {
    // wqkv is the fused [3H, H] projection built in load; wo, wi and wo2 are read as stored and
    // converted by TensorReader::linear.
    detail::LinearWeight wqkv, wo, wi, wo2;
    // bqkv is the query, key and value biases placed end to end in the same row order as wqkv.
    Tensor bqkv, bo, ln1_w, ln1_b, bi, bo2, ln2_w, ln2_b;
  };
  std::vector<Layer> layers;
  detail::LinearWeight dense_w, out_w;
  Tensor dense_b, out_b;

  // The classifier reads first tokens only: the last layer computes each batch
  // row's first packed token (its attention still reads every token), and
  // the result holds those, [batch, hidden].
  std::expected<detail::Scratch, Error> run(const detail::Packed& p) const;
};

// The head split and position type are checked before any read, so a bad config fails without
// touching the store. Every tensor is then requested in a fixed order. After the first failure the
// reader hands back empty values, so layers can be built from empty tensors, but the single check
// before returning discards them.
std::expected<XlmRobertaClassifier, Error> XlmRobertaClassifier::load(WeightStore& store,
                                                                      const XlmRobertaConfig& cfg) {
  const std::size_t H = cfg.hidden_size, I = cfg.intermediate_size;
  // Zero heads is tested before the modulo so it cannot divide by zero. For example, H=768 with 12
  // heads passes with d=64, while 10 heads fails because 768 % 10 = 8.
  if (H == 0 || cfg.num_attention_heads == 0 || H % cfg.num_attention_heads != 0)
    return std::unexpected(Error{"hidden size " + std::to_string(H) + " does not split into " +
                                 std::to_string(cfg.num_attention_heads) + " heads"});
  // run only supports a learned table indexed by position id, added to each token's embedding.
  if (cfg.position_embedding_type != "absolute")
    return std::unexpected(Error{"unsupported position_embedding_type " + cfg.position_embedding_type});
  auto w = std::make_shared<Weights>();
  w->cfg = cfg;
  detail::TensorReader read(store);
  auto need = [&](const std::string& name, const Shape& shape) { return read.need(name, shape); };
  auto take = [&](const std::string& name, const Shape& shape) { return read.take(name, shape); };
  auto linear_weight = [&](const std::string& name, const Shape& shape) { return read.linear(name, shape); };
  const std::string e = "roberta.embeddings.";
  w->word = need(e + "word_embeddings.weight", {cfg.vocab_size, H});
  w->position = need(e + "position_embeddings.weight", {cfg.max_position_embeddings, H});
  w->type = need(e + "token_type_embeddings.weight", {cfg.type_vocab_size, H});
  w->emb_ln_w = need(e + "LayerNorm.weight", {H});
  w->emb_ln_b = need(e + "LayerNorm.bias", {H});
  for (std::size_t i = 0; i < cfg.num_hidden_layers; ++i) {
    // For example, layer 3 reads names such as
    // "roberta.encoder.layer.3.attention.self.query.weight".
    std::string p = "roberta.encoder.layer." + std::to_string(i) + ".";
    Weights::Layer l;
    // One fused projection: rows [query; key; value].
    Tensor q = take(p + "attention.self.query.weight", {H, H});
    Tensor k = take(p + "attention.self.key.weight", {H, H});
    Tensor v = take(p + "attention.self.value.weight", {H, H});
    Tensor qb = take(p + "attention.self.query.bias", {H});
    Tensor kb = take(p + "attention.self.key.bias", {H});
    Tensor vb = take(p + "attention.self.value.bias", {H});
    // The copies run only if every read so far succeeded, because after a failure q, k, v and the
    // biases may be empty tensors with no data to copy.
    if (!read.failed()) {
      Tensor fused = Tensor::uninit({3 * H, H});
      l.bqkv = Tensor::uninit({3 * H});
      // Sizes are in bytes of 4-byte floats. Query rows fill [0, H), key rows [H, 2H) and value
      // rows [2H, 3H), so one product gives each token [q | k | v], which matches the 3*H stride
      // passed to attention in run. At H=768 each copy moves 2,359,296 bytes.
      std::memcpy(fused.data(), q.data(), H * H * 4);
      std::memcpy(fused.data() + H * H, k.data(), H * H * 4);
      std::memcpy(fused.data() + 2 * H * H, v.data(), H * H * 4);
      // The weight is packed only after all three blocks are written; from takes ownership of the
      // filled tensor.
      l.wqkv = detail::LinearWeight::from(std::move(fused));
      std::memcpy(l.bqkv.data(), qb.data(), H * 4);
      std::memcpy(l.bqkv.data() + H, kb.data(), H * 4);
      std::memcpy(l.bqkv.data() + 2 * H, vb.data(), H * 4);
    }
    l.wo = linear_weight(p + "attention.output.dense.weight", {H, H});
    l.bo = need(p + "attention.output.dense.bias", {H});
    l.ln1_w = need(p + "attention.output.LayerNorm.weight", {H});
    l.ln1_b = need(p + "attention.output.LayerNorm.bias", {H});
    l.wi = linear_weight(p + "intermediate.dense.weight", {I, H});
    l.bi = need(p + "intermediate.dense.bias", {I});
    l.wo2 = linear_weight(p + "output.dense.weight", {H, I});
    l.bo2 = need(p + "output.dense.bias", {H});
    l.ln2_w = need(p + "output.LayerNorm.weight", {H});
    l.ln2_b = need(p + "output.LayerNorm.bias", {H});
    w->layers.push_back(std::move(l));
  }
  // The head's names carry no "roberta." prefix; out_proj has one row per label.
  w->dense_w = linear_weight("classifier.dense.weight", {H, H});
  w->dense_b = need("classifier.dense.bias", {H});
  w->out_w = linear_weight("classifier.out_proj.weight", {cfg.num_labels, H});
  w->out_b = need("classifier.out_proj.bias", {cfg.num_labels});
  // This is the only error check on reads. It returns the first failure, and w with its partly
  // filled layers is dropped.
  if (read.failed()) return std::unexpected(*read.failed());
  return XlmRobertaClassifier(std::move(w));
}

const XlmRobertaConfig& XlmRobertaClassifier::config() const { return w_->cfg; }

// Every id, type and position is checked against its table size before any work, so the embedding
// lookups below stay inside the tables; a value equal to the size is already out of range. Each
// layer then runs the fused projection, attention and finish_layer, and the last layer is limited
// to first tokens.
std::expected<detail::Scratch, Error> XlmRobertaClassifier::Weights::run(const detail::Packed& p) const {
  const std::size_t N = p.rows(), H = cfg.hidden_size, I = cfg.intermediate_size;
  // The division is exact because load rejected any H that the heads do not divide.
  const std::size_t heads = cfg.num_attention_heads, d = H / heads;
  const float eps = static_cast<float>(cfg.layer_norm_eps);
  for (std::size_t r = 0; r < N; ++r) {
    if (p.ids[r] >= cfg.vocab_size)
      return std::unexpected(Error{"token id " + std::to_string(p.ids[r]) + " out of range for a vocabulary of " +
                                   std::to_string(cfg.vocab_size)});
    if (p.types[r] >= cfg.type_vocab_size)
      return std::unexpected(Error{"token type id " + std::to_string(p.types[r]) + " out of range for " +
                                   std::to_string(cfg.type_vocab_size) + " types"});
    if (p.positions[r] >= cfg.max_position_embeddings)
      return std::unexpected(Error{"position id " + std::to_string(p.positions[r]) + " out of range for " +
                                   std::to_string(cfg.max_position_embeddings) + " positions"});
  }
  ComputePool& pool = ComputePool::global();
  // x is the residual stream, h the attention output, y the target of the projections, and qkv the
  // fused [N, 3H] projection.
  detail::Scratch x(N * H), h(N * H), y(N * H), qkv(N * 3 * H);
  // chunk is N when N is at most kMlpChunk, otherwise kMlpChunk, and never below 1, so inter has
  // room even when N is 0.
  const std::size_t chunk = std::max<std::size_t>(std::min(N, kMlpChunk), 1);
  detail::Scratch inter(chunk * I);

  // Each piece sums the word, type and position rows and then layer-normalizes those same rows in
  // place, so the embedding needs no second pass over x.
  pool.parallel_ranges(N, kRowGrain, [&](std::size_t r0, std::size_t r1) {
    for (std::size_t r = r0; r < r1; ++r) {
      float* row = x.get() + r * H;
      const float* a = word.data() + p.ids[r] * H;
      const float* b = type.data() + p.types[r] * H;
      const float* c = position.data() + p.positions[r] * H;
      for (std::size_t j = 0; j < H; ++j) row[j] = a[j] + b[j] + c[j];
    }
    layer_norm_rows(x.get(), H, x.get(), H, r0, r1, H, emb_ln_w.data(), emb_ln_b.data(), eps);
  });
  // xs <- norm(xs + ys), row-wise, over `rows` rows.
  auto add_norm = [&](std::size_t rows, float* xs, float* ys, const Tensor& g, const Tensor& b) {
    pool.parallel_ranges(rows, kRowGrain, [&](std::size_t r0, std::size_t r1) {
      for (std::size_t r = r0; r < r1; ++r) {
        float* yr = ys + r * H;
        const float* xr = xs + r * H;
        for (std::size_t j = 0; j < H; ++j) yr[j] += xr[j];
      }
      layer_norm_rows(ys, H, xs, H, r0, r1, H, g.data(), b.data(), eps);
    });
  };
  // A layer after its attention, over `rows` rows: xs holds the residual
  // stream, hs the attention output, ys scratch.
  auto finish_layer = [&](const Layer& l, std::size_t rows, float* xs, float* hs, float* ys) {
    detail::apply(pool, hs, H, rows, l.wo, l.bo.data(), ys, H, false);
    add_norm(rows, xs, ys, l.ln1_w, l.ln1_b);
    for (std::size_t c0 = 0; c0 < rows; c0 += chunk) {
      std::size_t n = std::min(chunk, rows - c0);
      // No bias here: bi goes to activate_rows below, which gets it together with the activation.
      detail::apply(pool, xs + c0 * H, H, n, l.wi, nullptr, inter.get(), I, false);
      pool.parallel_ranges(n, kRowGrain, [&](std::size_t r0, std::size_t r1) {
        activate_rows(inter.get(), I, r0, r1, I, l.bi.data(), cfg.hidden_act);
      });
      detail::apply(pool, inter.get(), I, n, l.wo2, l.bo2.data(), ys + c0 * H, H, false);
      add_norm(n, xs + c0 * H, ys + c0 * H, l.ln2_w, l.ln2_b);
    }
  };

  for (const Layer& l : layers) {
    // The projection covers all N rows even in the last layer, because the first tokens' attention
    // still reads every key and value.
    detail::apply(pool, x.get(), H, N, l.wqkv, l.bqkv.data(), qkv.get(), 3 * H, false);
    // The trailing 1 asks attention to write only the first query row of each sequence. Those rows
    // of x and h are then gathered into B-row buffers, and only they are finished, returning [B,
    // H].
    if (&l == &layers.back()) {
      attention(pool, qkv.get(), 3 * H, p.starts, p.positions.data(), heads, d, std::nullopt, h.get(), H, 1);
      const std::size_t B = p.batch;
      detail::Scratch fx(B * H), fh(B * H), fy(B * H);
      detail::gather_first_rows(p, x.get(), fx.get(), H);
      detail::gather_first_rows(p, h.get(), fh.get(), H);
      finish_layer(l, B, fx.get(), fh.get(), fy.get());
      return fx;
    }
    attention(pool, qkv.get(), 3 * H, p.starts, p.positions.data(), heads, d, std::nullopt, h.get(), H);
    finish_layer(l, N, x.get(), h.get(), y.get());
  }
  // Reached only when there are no layers, and then it returns the N normalized embedding rows.
  return x;
}

std::expected<Tensor, Error> XlmRobertaClassifier::forward(const IdTensor& ids, const IdTensor& mask,
                                                           const IdTensor& type_ids) const {
  // Wraps the three tensors as a single part so both overloads share the span path.
  const IdBatch part{&ids, &mask, &type_ids};
  return forward({&part, 1});
}

std::expected<Tensor, Error> XlmRobertaClassifier::forward(std::span<const IdBatch> parts) const {
  const std::uint32_t pad = w_->cfg.pad_token_id;
  // Position ids count the non-padding tokens, offset past the padding id.
  auto rule = [pad](const std::uint32_t* row, std::size_t tokens, std::uint32_t* out) {
    std::uint32_t seen = 0;
    for (std::size_t t = 0; t < tokens; ++t) out[t] = row[t] == pad ? pad : pad + ++seen;
  };
  auto packed = detail::pack(parts, rule);
  if (!packed) return std::unexpected(packed.error());
  auto x = w_->run(*packed);
  if (!x) return std::unexpected(x.error());
  const std::size_t H = w_->cfg.hidden_size, L = w_->cfg.num_labels, B = packed->batch;
  // Rows where packed->first(b) is false are not copied and stay zero before the head runs.
  Tensor first = Tensor::zeros({B, H});
  for (std::size_t b = 0; b < B; ++b)
    if (packed->first(b)) std::memcpy(first.data() + b * H, x->get() + b * H, H * 4);
  ComputePool& pool = ComputePool::global();
  Tensor dense = Tensor::uninit({B, H});
  detail::apply(pool, first.data(), H, B, w_->dense_w, w_->dense_b.data(), dense.data(), H, false);
  // tanh is applied in place over the whole [B, H] dense output, between the two projections.
  for (float& v : dense.span()) v = std::tanh(v);
  Tensor logits = Tensor::uninit({B, L});
  // The result has one row of L logits per batch row, with out_b added.
  detail::apply(pool, dense.data(), H, B, w_->out_w, w_->out_b.data(), logits.data(), L, false);
  return logits;
}

}  // namespace quorvel::tensor
