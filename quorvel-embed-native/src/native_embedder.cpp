#include "quorvel/embed_native/native_embedder.hpp"

#include <cmath>
#include <mutex>

#include "quorvel/diag.hpp"
#include "quorvel/embed_native/blocking_call.hpp"
#include "quorvel/tensor/passes.hpp"
#include "quorvel/tensor/safetensors.hpp"
#include "quorvel/tensor/services.hpp"

namespace quorvel {

namespace embed_native {

namespace {

constexpr std::string_view kBackend = "quorvel-embed-native";
constexpr std::string_view kModel = "granite-embedding-311m-multilingual-r2";
constexpr std::string_view kTarget = "quorvel_embed_native";

}  // namespace

std::expected<ModernBertConfig, ConfigError> config_from_json(std::string_view text) {
  ModernBertConfig c;
  auto read = read_json_object(text, [&](json::Reader& r) {
    json::FieldSet fields{"vocab_size",          "hidden_size",         "num_hidden_layers",
                          "num_attention_heads", "intermediate_size",   "max_position_embeddings",
                          "layer_norm_eps",      "pad_token_id",        "global_attn_every_n_layers",
                          "global_rope_theta",   "local_attention",     "local_rope_theta"};
    r.begin_object();
    std::string key;
    while (r.next_key(key)) {
      switch (fields.take(key)) {
        case 0: c.vocab_size = r.read_u64(); break;
        case 1: c.hidden_size = r.read_u64(); break;
        case 2: c.num_hidden_layers = r.read_u64(); break;
        case 3: c.num_attention_heads = r.read_u64(); break;
        case 4: c.intermediate_size = r.read_u64(); break;
        case 5: c.max_position_embeddings = r.read_u64(); break;
        case 6: c.layer_norm_eps = r.read_f64(); break;
        case 7: c.pad_token_id = static_cast<std::uint32_t>(r.read_u64(UINT32_MAX, "u32")); break;
        case 8: c.global_attn_every_n_layers = r.read_u64(); break;
        case 9: c.global_rope_theta = r.read_f64(); break;
        case 10: c.local_attention = r.read_u64(); break;
        case 11: c.local_rope_theta = r.read_f64(); break;
        default: r.skip_value();
      }
    }
    fields.require({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  });
  if (!read) return std::unexpected(ConfigError::parse(read.error()));
  if (auto ok = validate(c); !ok) return std::unexpected(ok.error());
  return c;
}

std::expected<ModernBertConfig, ConfigError> config_from_json_path(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) return std::unexpected(ConfigError::read(path, text.error()));
  return config_from_json(*text);
}

std::expected<void, ConfigError> validate(const ModernBertConfig& c) {
  if (c.hidden_size == 0 || c.num_attention_heads == 0)
    return std::unexpected(ConfigError::invariant("hidden_size and num_attention_heads must be > 0"));
  if (c.hidden_size % c.num_attention_heads != 0)
    return std::unexpected(ConfigError::invariant("hidden_size must be divisible by num_attention_heads"));
  if (c.num_hidden_layers == 0) return std::unexpected(ConfigError::invariant("num_hidden_layers must be > 0"));
  if (c.global_attn_every_n_layers == 0)
    return std::unexpected(ConfigError::invariant("global_attn_every_n_layers must be >= 1"));
  if (c.local_attention == 0) return std::unexpected(ConfigError::invariant("local_attention window must be > 0"));
  return {};
}

std::expected<GraniteTokenizer, TokenizerError> GraniteTokenizer::from_file(const std::filesystem::path& path,
                                                                            const ModernBertConfig& config) {
  auto loaded = tok::Tokenizer::from_file(path);
  if (!loaded) return std::unexpected(TokenizerError::load(path, loaded.error()));
  tok::Padding padding;
  padding.pad_id = config.pad_token_id;
  padding.pad_type_id = 0;
  padding.pad_token = "[PAD]";
  loaded->set_padding(padding);
  tok::Truncation truncation;
  truncation.max_length = config.max_position_embeddings;
  if (auto ok = loaded->set_truncation(truncation); !ok)
    return std::unexpected(TokenizerError::encode("with_truncation: " + ok.error()));
  return GraniteTokenizer(std::move(*loaded));
}

std::expected<std::pair<tensor::IdTensor, tensor::IdTensor>, TokenizerError> GraniteTokenizer::encode_batch(
    std::span<const std::string_view> texts) const {
  if (texts.empty()) return std::unexpected(TokenizerError::encode("encode_batch called with empty input slice"));
  std::vector<std::string> normalized;
  normalized.reserve(texts.size());
  for (std::string_view t : texts) normalized.push_back(nfc(t));
  std::vector<std::string_view> views(normalized.begin(), normalized.end());
  auto encodings = tok_.encode_batch(views, true);
  if (!encodings) return std::unexpected(TokenizerError::encode(encodings.error()));
  tensor::IdTensor ids, mask;
  ids.batch = mask.batch = encodings->size();
  ids.tokens = mask.tokens = encodings->front().ids.size();
  for (const tok::Encoding& e : *encodings) {
    if (e.ids.size() != ids.tokens || e.attention_mask.size() != ids.tokens)
      return std::unexpected(TokenizerError::tensor(
          tensor::Error{"encodings of unequal length " + std::to_string(e.ids.size()) + " and " +
                        std::to_string(ids.tokens)}));
    ids.values.insert(ids.values.end(), e.ids.begin(), e.ids.end());
    mask.values.insert(mask.values.end(), e.attention_mask.begin(), e.attention_mask.end());
  }
  return std::pair{std::move(ids), std::move(mask)};
}

std::string ForwardError::message() const {
  if (const Shape* s = std::get_if<Shape>(&v_))
    return "forward: model returned shape " + tensor::shape_text(s->sizes) + ", expected hidden size " +
           std::to_string(s->expected);
  return std::get<tensor::Error>(v_).message();
}

std::expected<tensor::Tensor, ForwardError> pooled_forward(const tensor::ModernBert& model,
                                                           const tensor::IdTensor& ids,
                                                           const tensor::IdTensor& mask) {
  const tensor::IdBatch part{&ids, &mask};
  return pooled_forward(model, {&part, 1});
}

std::expected<tensor::Tensor, ForwardError> pooled_forward(const tensor::ModernBert& model,
                                                           std::span<const tensor::IdBatch> parts) {
  const std::size_t hidden = model.config().hidden_size;
  if (hidden != GRANITE_R2_DIM) {
    std::size_t batch = 0, tokens = 0;
    for (const tensor::IdBatch& p : parts) {
      batch += p.ids->batch;
      tokens = std::max(tokens, p.ids->tokens);
    }
    return std::unexpected(ForwardError::shape({batch, tokens, hidden}, GRANITE_R2_DIM));
  }
  auto first = model.forward_first_token(parts);
  if (!first) return std::unexpected(ForwardError::tensor(first.error()));
  for (std::size_t b = 0; b < first->dim(0); ++b) {
    auto row = first->row(b);
    double sq = 0;
    for (float v : row) sq += static_cast<double>(v) * v;
    float norm = std::sqrt(std::max(static_cast<float>(sq), 1e-12f));
    for (float& v : row) v /= norm;
  }
  return std::move(*first);
}

}  // namespace embed_native

struct NativeEmbedder::Inner {
  tensor::ModernBert model;
  embed_native::GraniteTokenizer tokenizer;
  tensor::Device device;
};

std::expected<std::shared_ptr<NativeEmbedder>, NativeEmbedderError> NativeEmbedder::open(
    const NativeEmbedderOpts& opts) {
  using namespace embed_native;
  static std::once_flag pool_guard;
  tensor::ensure_physical_core_pool(pool_guard, kBackend, "quorvel_embed_native::pool");
  tensor::Device device = tensor::select_device(opts.device, true, "quorvel_embed_native::device_select");

  auto config = config_from_json_path(opts.config_path);
  if (!config) return std::unexpected(config.error());
  // Every vector must be 768 wide; a model of another width would fail each call.
  if (config->hidden_size != GRANITE_R2_DIM)
    return std::unexpected(ConfigError::invariant("hidden_size must be " + std::to_string(GRANITE_R2_DIM) +
                                                  " (the embedding width), got " +
                                                  std::to_string(config->hidden_size)));
  auto tokenizer = GraniteTokenizer::from_file(opts.tokenizer_path, *config);
  if (!tokenizer) return std::unexpected(tokenizer.error());

  diag::info(kTarget, "native embedder loading",
             {{"backend", kBackend}, {"model", kModel}, {"weights", opts.weights_path.string()}});
  auto store = tensor::WeightStore::read_file(opts.weights_path);
  if (!store) return std::unexpected(NativeEmbedderError::weights(store.error()));
  store->set_fallback_prefix("model.");
  auto model = tensor::ModernBert::load(*store, *config);
  if (!model) return std::unexpected(model.error());
  diag::info(kTarget, "native embedder initialized", {{"backend", kBackend}, {"model", kModel}});
  tensor::warmup_device(device, "quorvel_embed_native::device_select");
  auto inner = std::make_shared<const Inner>(Inner{std::move(*model), std::move(*tokenizer), device});
  return std::make_shared<NativeEmbedder>(std::move(inner));
}

std::expected<std::vector<Embedding>, NativeEmbedderError> NativeEmbedder::embed_blocking(
    std::span<const std::string_view> texts) const {
  if (texts.empty()) return std::vector<Embedding>{};
  auto encoded = inner_->tokenizer.encode_batch(texts);
  if (!encoded) return std::unexpected(encoded.error());
  auto pooled = embed_native::pooled_forward(inner_->model, encoded->first, encoded->second);
  if (!pooled) return std::unexpected(pooled.error());
  return pooled->to_rows();
}

std::expected<std::vector<Embedding>, NativeEmbedderError> NativeEmbedder::embed_all(
    std::span<const std::string_view> texts) const {
  using Encoded = std::pair<tensor::IdTensor, tensor::IdTensor>;
  std::vector<Embedding> out;
  out.reserve(texts.size());
  auto done = tensor::in_passes<NativeEmbedderError, Encoded>(
      texts.size(), kEmbedMicroBatch,
      [&](std::size_t at, std::size_t n) { return inner_->tokenizer.encode_batch(texts.subspan(at, n)); },
      [](const Encoded& e) { return tensor::real_tokens(e.second); },
      [&](std::span<const Encoded> group) -> std::expected<void, NativeEmbedderError> {
        std::vector<tensor::IdBatch> parts;
        for (const auto& [ids, mask] : group) parts.push_back({&ids, &mask});
        auto pooled = embed_native::pooled_forward(inner_->model, parts);
        if (!pooled) return std::unexpected(pooled.error());
        for (auto& v : pooled->to_rows()) out.push_back(std::move(v));
        return {};
      });
  if (!done) return std::unexpected(done.error());
  return out;
}

namespace {

QuorvelError embed_error(std::string text) { return QuorvelError(StorageError::backend(std::move(text))); }

}  // namespace

rt::Task<Result<std::vector<Embedding>>> NativeEmbedder::embed_batch(std::span<const std::string_view> texts) {
  if (texts.empty()) co_return std::vector<Embedding>{};
  auto job = [self = NativeEmbedder(inner_), owned = std::vector<std::string>(texts.begin(), texts.end())]()
      -> Result<std::vector<Embedding>> {
    std::vector<std::string_view> views(owned.begin(), owned.end());
    auto out = self.embed_all(views);
    if (!out) return std::unexpected(embed_error("quorvel-embed-native: " + out.error().message()));
    return std::move(*out);
  };
  std::string backend(embed_native::kBackend);
  co_return co_await embed_native::blocking_call<std::vector<Embedding>>(std::move(job), std::move(backend));
}

}  // namespace quorvel
