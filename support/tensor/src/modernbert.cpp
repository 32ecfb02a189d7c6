/*
 * Loads a ModernBERT-style encoder and runs it over packed batches. load checks the config, reads
 * every tensor by name through a TensorReader and precomputes rotary tables for global and local
 * layers. Weights::run embeds and normalises the packed rows; each layer then applies a pre-norm,
 * a fused QKV projection, rotary rotation, full or windowed attention, an output projection and a
 * GEGLU MLP, adding both results into the residual buffer x. Every layer reuses the same scratch
 * buffers in a fixed order. forward scatters the final-normed rows back into a padded tensor, and
 * forward_first_token keeps only each row's first token.
 */
#include "quorvel/tensor/modernbert.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "packed.hpp"
#include "packed_gemm.hpp"
#include "tensor_reader.hpp"
#include "quorvel/tensor/kernels.hpp"
#include "quorvel/tensor/ops.hpp"
#include "quorvel/tensor/pool.hpp"

namespace quorvel::tensor {

namespace {

// Rows of the MLP computed at once, bounding its [rows, 2 x intermediate] buffer.
constexpr std::size_t kMlpChunk = 2048;
// The grain passed to every parallel_ranges call in this file.
constexpr std::size_t kRowGrain = 16;

// Optional tensors that were not found come back empty and turn into null, so layer_norm_rows
// takes its no-beta branch.
const float* ptr(const Tensor& t) { return t.empty() ? nullptr : t.data(); }

// cos and sin of position x frequency, [positions, d/2] each, with the
// frequencies rounded to f32 the way the reference implementation does.
void rope_tables(std::size_t positions, std::size_t d, double theta, Tensor& cos_t, Tensor& sin_t) {
  // inv[j] = theta^(-2j/d), with the exponent formed in f32 and the power rounded to f32. For d =
  // 64 and theta = 10000, j = 0 gives 1 and j = 16 gives 0.01.
  std::size_t half = d / 2;
  cos_t = Tensor::uninit({positions, half});
  sin_t = Tensor::uninit({positions, half});
  std::vector<float> inv(half);
  for (std::size_t j = 0; j < half; ++j) {
    float e = static_cast<float>(2 * j) / static_cast<float>(d);
    float p = static_cast<float>(std::pow(theta, static_cast<double>(e)));
    inv[j] = 1.0f / p;
  }
  for (std::size_t p = 0; p < positions; ++p)
    for (std::size_t j = 0; j < half; ++j) {
      // The angle is multiplied in float, and only its cos and sin are evaluated in double.
      float angle = static_cast<float>(p) * inv[j];
      cos_t.data()[p * half + j] = static_cast<float>(std::cos(static_cast<double>(angle)));
      sin_t.data()[p * half + j] = static_cast<float>(std::sin(static_cast<double>(angle)));
    }
}

}  // namespace

// Everything load reads, plus the rotary tables. ModernBert holds it through a shared pointer
// (w_).
struct ModernBert::Weights {
  ModernBertConfig cfg;
  Tensor tok_emb, emb_norm_w, emb_norm_b;
  struct Layer {
    bool global = true;
    Tensor attn_norm_w, attn_norm_b;  // absent on the first layer
    detail::LinearWeight wqkv, wo, wi, wo2;
    Tensor bqkv, bo, bi, bo2;
    Tensor mlp_norm_w, mlp_norm_b;
  };
  std::vector<Layer> layers;
  Tensor final_w, final_b;
  Tensor cos_global, sin_global, cos_local, sin_local;

  // Hidden states of the packed rows before the final norm, [rows, hidden].
  // With `first_only`, the last layer computes each batch row's first packed
  // token only (its attention still reads every token), and the result holds
  // those, [batch, hidden].
  std::expected<detail::Scratch, Error> run(const detail::Packed& p, bool first_only) const;
};

// Shape checks come before any read. For example, H = 768 with 12 heads gives d = 64, which is
// even, so loading goes on.
std::expected<ModernBert, Error> ModernBert::load(WeightStore& store, const ModernBertConfig& cfg) {
  const std::size_t H = cfg.hidden_size, I = cfg.intermediate_size;
  if (H == 0 || cfg.num_attention_heads == 0 || H % cfg.num_attention_heads != 0)
    return std::unexpected(Error{"hidden size " + std::to_string(H) + " does not split into " +
                                 std::to_string(cfg.num_attention_heads) + " heads"});
  const std::size_t d = H / cfg.num_attention_heads;
  if (d % 2 != 0) return std::unexpected(Error{"rotary embeddings need an even head size, got " + std::to_string(d)});
  // Zero is rejected because it is used as the divisor of the layer-index modulus below.
  if (cfg.global_attn_every_n_layers == 0) return std::unexpected(Error{"global_attn_every_n_layers must be >= 1"});

  auto w = std::make_shared<Weights>();
  w->cfg = cfg;
  detail::TensorReader read(store);
  // The reader records a failure instead of stopping, so every tensor is requested and the failure
  // is checked once after the last read.
  auto need = [&](const std::string& name, const Shape& shape) { return read.need(name, shape); };
  auto maybe = [&](const std::string& name, const Shape& shape) { return read.maybe(name, shape); };
  auto linear_weight = [&](const std::string& name, const Shape& shape) { return read.linear(name, shape); };
  w->tok_emb = need("embeddings.tok_embeddings.weight", {cfg.vocab_size, H});
  w->emb_norm_w = need("embeddings.norm.weight", {H});
  w->emb_norm_b = maybe("embeddings.norm.bias", {H});
  for (std::size_t i = 0; i < cfg.num_hidden_layers; ++i) {
    std::string p = "layers." + std::to_string(i) + ".";
    Weights::Layer l;
    // Layer i uses global attention when i is a multiple of n. With n = 3, layers 0, 3 and 6 are
    // global and the rest are windowed.
    l.global = i % cfg.global_attn_every_n_layers == 0;
    // Only layer 0 may lack an attention norm; run then feeds x straight into the QKV projection.
    l.attn_norm_w = i == 0 ? maybe(p + "attn_norm.weight", {H}) : need(p + "attn_norm.weight", {H});
    l.attn_norm_b = maybe(p + "attn_norm.bias", {H});
    // The fused output row is q | k | v, each H wide. attention relies on this layout when it
    // reads keys at offset H and values at offset 2H.
    l.wqkv = linear_weight(p + "attn.Wqkv.weight", {3 * H, H});
    l.bqkv = maybe(p + "attn.Wqkv.bias", {3 * H});
    l.wo = linear_weight(p + "attn.Wo.weight", {H, H});
    l.bo = maybe(p + "attn.Wo.bias", {H});
    l.mlp_norm_w = need(p + "mlp_norm.weight", {H});
    l.mlp_norm_b = maybe(p + "mlp_norm.bias", {H});
    l.wi = linear_weight(p + "mlp.Wi.weight", {2 * I, H});
    l.bi = maybe(p + "mlp.Wi.bias", {2 * I});
    l.wo2 = linear_weight(p + "mlp.Wo.weight", {H, I});
    l.bo2 = maybe(p + "mlp.Wo.bias", {H});
    w->layers.push_back(std::move(l));
  }
  w->final_w = need("final_norm.weight", {H});
  w->final_b = maybe("final_norm.bias", {H});
  if (read.failed()) return std::unexpected(*read.failed());
  // Both tables have max_position_embeddings rows, which is why run rejects longer inputs.
  rope_tables(cfg.max_position_embeddings, d, cfg.global_rope_theta, w->cos_global, w->sin_global);
  rope_tables(cfg.max_position_embeddings, d, cfg.local_rope_theta, w->cos_local, w->sin_local);
  return ModernBert(std::move(w));
}

const ModernBertConfig& ModernBert::config() const { return w_->cfg; }

std::expected<detail::Scratch, Error> ModernBert::Weights::run(const detail::Packed& p, bool first_only) const {
  const std::size_t N = p.rows(), H = cfg.hidden_size, I = cfg.intermediate_size;
  const std::size_t heads = cfg.num_attention_heads, d = H / heads;
  const float eps = static_cast<float>(cfg.layer_norm_eps);
  // Ids are checked before any embedding row is copied, since each one indexes tok_emb.
  for (std::uint32_t id : p.ids)
    if (id >= cfg.vocab_size)
      return std::unexpected(Error{"token id " + std::to_string(id) + " out of range for a vocabulary of " +
                                   std::to_string(cfg.vocab_size)});
  // Positions are indices within a padded row, so they are all below p.tokens; this check keeps
  // every rotary table lookup in range.
  if (p.tokens > cfg.max_position_embeddings)
    return std::unexpected(Error{"sequence length " + std::to_string(p.tokens) + " exceeds max_position_embeddings " +
                                 std::to_string(cfg.max_position_embeddings)});
  ComputePool& pool = ComputePool::global();
  // x is the residual stream. h holds the normed attention input, then the attention output, then
  // MLP scratch. qkv is [N, 3H].
  detail::Scratch x(N * H), h(N * H), qkv(N * 3 * H);
  // The MLP runs in chunks of at most 2048 rows, and chunk is at least 1 even when N is 0. For N =
  // 5000, the chunks are 2048, 2048 and 904 rows.
  const std::size_t chunk = std::max<std::size_t>(std::min(N, kMlpChunk), 1);
  detail::Scratch inter(chunk * 2 * I), gated(chunk * I);

  pool.parallel_ranges(N, kRowGrain, [&](std::size_t r0, std::size_t r1) {
    // Copies H floats (H * 4 bytes) of each token's embedding, then normalises them in place.
    for (std::size_t r = r0; r < r1; ++r) std::memcpy(x.get() + r * H, tok_emb.data() + p.ids[r] * H, H * 4);
    layer_norm_rows(x.get(), H, x.get(), H, r0, r1, H, emb_norm_w.data(), ptr(emb_norm_b), eps);
  });
  auto norm_rows = [&](std::size_t rows, const Tensor& g, const Tensor& b, const float* in, float* out) {
    pool.parallel_ranges(rows, kRowGrain, [&](std::size_t r0, std::size_t r1) {
      layer_norm_rows(in, H, out, H, r0, r1, H, g.data(), ptr(b), eps);
    });
  };
  // A layer after its attention, over `rows` rows: xs holds the residual
  // stream, hs the attention output (then scratch).
  auto finish_layer = [&](const Layer& l, std::size_t rows, float* xs, float* hs) {
    // With accumulate set, the output projection is added into xs, which is the attention
    // residual. hs is then free to be overwritten by the MLP norm.
    detail::apply(pool, hs, H, rows, l.wo, ptr(l.bo), xs, H, true);
    norm_rows(rows, l.mlp_norm_w, l.mlp_norm_b, xs, hs);
    // Chunks reuse the inter and gated buffers. Each chunk's down-projection is added into its own
    // rows of xs.
    for (std::size_t c0 = 0; c0 < rows; c0 += chunk) {
      std::size_t n = std::min(chunk, rows - c0);
      detail::apply(pool, hs + c0 * H, H, n, l.wi, ptr(l.bi), inter.get(), 2 * I, false);
      pool.parallel_ranges(n, kRowGrain, [&](std::size_t r0, std::size_t r1) {
        geglu_rows(inter.get(), 2 * I, gated.get(), I, r0, r1, I);
      });
      detail::apply(pool, gated.get(), I, n, l.wo2, ptr(l.bo2), xs + c0 * H, H, true);
    }
  };

  for (const Layer& l : layers) {
    const float* attn_in = x.get();
    if (!l.attn_norm_w.empty()) {
      norm_rows(N, l.attn_norm_w, l.attn_norm_b, x.get(), h.get());
      attn_in = h.get();
    }
    detail::apply(pool, attn_in, H, N, l.wqkv, ptr(l.bqkv), qkv.get(), 3 * H, false);
    const Tensor& cos_t = l.global ? cos_global : cos_local;
    const Tensor& sin_t = l.global ? sin_global : sin_local;
    pool.parallel_ranges(N, kRowGrain, [&](std::size_t r0, std::size_t r1) {
      rotary_rows(qkv.get(), 3 * H, r0, r1, heads, d, p.positions.data(), cos_t.data(), sin_t.data());
    });
    std::optional<std::uint32_t> half;
    // A local layer lets a token see keys within local_attention / 2 positions on either side; for
    // 128, a token at position p sees p - 64 through p + 64.
    if (!l.global) half = static_cast<std::uint32_t>(cfg.local_attention / 2);
    // On the last layer in first_only mode, attention gets queries = 1, so only each sequence's
    // first row receives output, although every key is still read. The first rows of x and h are
    // then gathered so the rest of the layer runs on just B rows.
    if (first_only && &l == &layers.back()) {
      attention(pool, qkv.get(), 3 * H, p.starts, p.positions.data(), heads, d, half, h.get(), H, 1);
      const std::size_t B = p.batch;
      detail::Scratch fx(B * H), fh(B * H);
      detail::gather_first_rows(p, x.get(), fx.get(), H);
      detail::gather_first_rows(p, h.get(), fh.get(), H);
      finish_layer(l, B, fx.get(), fh.get());
      return fx;
    }
    attention(pool, qkv.get(), 3 * H, p.starts, p.positions.data(), heads, d, half, h.get(), H);
    finish_layer(l, N, x.get(), h.get());
  }
  return x;
}

namespace {

// A token's position is its index in the padded row, padding included. With mask 1 0 1, the kept
// tokens get positions 0 and 2.
detail::PositionRule index_positions() {
  return [](const std::uint32_t*, std::size_t tokens, std::uint32_t* out) {
    for (std::size_t t = 0; t < tokens; ++t) out[t] = static_cast<std::uint32_t>(t);
  };
}

}  // namespace

std::expected<Tensor, Error> ModernBert::forward(const IdTensor& ids, const IdTensor& mask) const {
  const IdBatch part{&ids, &mask};
  auto packed = detail::pack({&part, 1}, index_positions());
  if (!packed) return std::unexpected(packed.error());
  auto x = w_->run(*packed, false);
  if (!x) return std::unexpected(x.error());
  const std::size_t H = w_->cfg.hidden_size;
  // The output starts zeroed, so masked tokens stay zero. token[r] sends packed row r back to its
  // padded column.
  Tensor out = Tensor::zeros({ids.batch, ids.tokens, H});
  const float eps = static_cast<float>(w_->cfg.layer_norm_eps);
  for (std::size_t b = 0; b < ids.batch; ++b)
    for (std::size_t r = packed->starts[b]; r < packed->starts[b + 1]; ++r)
      layer_norm_rows(x->get() + r * H, H, out.data() + (b * ids.tokens + packed->token[r]) * H, H, 0, 1, H,
                      w_->final_w.data(), ptr(w_->final_b), eps);
  return out;
}

// Treats a single batch as a one-part span.
std::expected<Tensor, Error> ModernBert::forward_first_token(const IdTensor& ids, const IdTensor& mask) const {
  const IdBatch part{&ids, &mask};
  return forward_first_token({&part, 1});
}

// Rows of all parts are packed in order, so output row b follows the concatenated batches.
std::expected<Tensor, Error> ModernBert::forward_first_token(std::span<const IdBatch> parts) const {
  auto packed = detail::pack(parts, index_positions());
  if (!packed) return std::unexpected(packed.error());
  auto x = w_->run(*packed, true);
  if (!x) return std::unexpected(x.error());
  const std::size_t H = w_->cfg.hidden_size;
  Tensor out = Tensor::zeros({packed->batch, H});
  const float eps = static_cast<float>(w_->cfg.layer_norm_eps);
  for (std::size_t b = 0; b < packed->batch; ++b)
    if (packed->first(b))
      layer_norm_rows(x->get() + b * H, H, out.data() + b * H, H, 0, 1, H, w_->final_w.data(), ptr(w_->final_b),
                      eps);
  return out;
}

}  // namespace quorvel::tensor
