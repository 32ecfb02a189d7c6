/*
 * Loads a cross-encoder from a config file, a tokenizer file and a weights file, and scores
 * (query, text) pairs with it. config_from_json parses and validate checks the config. open then
 * demands exactly one label, builds the PairTokenizer with the config's pad id, loads the weights
 * into XlmRobertaReranker, warms the device and keeps all three in one immutable Inner shared by
 * pointer. score_blocking cuts the pairs into micro-batches that encode_pair_batch pads one by
 * one, and hands groups of them to XlmRobertaReranker::score, appending scores in input order.
 * rerank runs that work on the blocking pool and orders the candidates by the scores.
 */
#include "quorvel/rerank_native/native_reranker.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numeric>

#include "quorvel/diag.hpp"
#include "quorvel/embed_native/blocking_call.hpp"
#include "quorvel/tensor/kernels.hpp"
#include "quorvel/tensor/passes.hpp"
#include "quorvel/tensor/safetensors.hpp"
#include "quorvel/tensor/services.hpp"

namespace quorvel {

namespace rerank_native {

namespace {

// Backend name given to the pool set-up, to the log fields and to blocking_call.
constexpr std::string_view kBackend = "quorvel-rerank-native";
// Reported in the load events only; nothing compares it with the config or the weights read.
constexpr std::string_view kModel = "bge-reranker-v2-m3";
// Log target for the two diag::info events in open.
constexpr std::string_view kTarget = "quorvel_rerank_native";

}  // namespace

// Field indices follow the FieldSet order. A key outside the list falls to default and its value
// is skipped, so extra keys such as the test's "extra" are ignored. Keys 9 to 13 are optional:
// when absent, c keeps its default-constructed values, which the test checks as gelu, "absolute",
// zero dropout and one label.
std::expected<XlmRobertaRerankerConfig, ConfigError> config_from_json(std::string_view text) {
  XlmRobertaRerankerConfig c;
  // A failure raised inside the lambda (r.fail or require) comes back as read.error and becomes
  // ConfigError::parse, for example "failed to parse JSON: missing field `type_vocab_size`".
  auto read = embed_native::read_json_object(text, [&](json::Reader& r) {
    json::FieldSet fields{"vocab_size",          "hidden_size",       "num_hidden_layers",
                          "num_attention_heads", "intermediate_size", "max_position_embeddings",
                          "layer_norm_eps",      "pad_token_id",      "type_vocab_size",
                          "hidden_act",          "position_embedding_type", "attention_probs_dropout_prob",
                          "hidden_dropout_prob", "num_labels"};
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
        // The read is bounded by UINT32_MAX before the value is narrowed to uint32_t.
        case 7: c.pad_token_id = static_cast<std::uint32_t>(r.read_u64(UINT32_MAX, "u32")); break;
        case 8: c.type_vocab_size = r.read_u64(); break;
        case 9: {
          auto act = tensor::activation_from_name(r.read_string());
          // An unknown name such as "gelu_fancy" fails the whole parse; "gelu_new" maps to
          // GeluTanh, as the tests show.
          if (!act) r.fail(act.error());
          c.hidden_act = *act;
          break;
        }
        case 10: c.position_embedding_type = r.read_string(); break;
        case 11: c.attention_probs_dropout_prob = r.read_f32(); break;
        case 12: c.hidden_dropout_prob = r.read_f32(); break;
        case 13: c.num_labels = r.read_u64(); break;
        default: r.skip_value();
      }
    }
    // Indices 0 to 8 are the nine required keys. The check runs after the loop, so key order in
    // the JSON does not matter.
    fields.require({0, 1, 2, 3, 4, 5, 6, 7, 8});
  });
  if (!read) return std::unexpected(ConfigError::parse(read.error()));
  // Values that parse but break a rule are reported as invariant errors, apart from parse errors.
  if (auto ok = validate(c); !ok) return std::unexpected(ok.error());
  return c;
}

// A read failure is reported with the path before any parsing.
std::expected<XlmRobertaRerankerConfig, ConfigError> config_from_json_path(const std::filesystem::path& path) {
  auto text = embed_native::read_file(path);
  if (!text) return std::unexpected(ConfigError::read(path, text.error()));
  return config_from_json(*text);
}

// Checks run in order and the first failure is returned. The zero check comes first so the modulo
// below never divides by zero; for example, 768 hidden with 12 heads passes with 64 per head. One
// label is enough here, and only open demands exactly one.
std::expected<void, ConfigError> validate(const XlmRobertaRerankerConfig& c) {
  if (c.hidden_size == 0 || c.num_attention_heads == 0)
    return std::unexpected(ConfigError::invariant("hidden_size and num_attention_heads must be > 0"));
  if (c.hidden_size % c.num_attention_heads != 0)
    return std::unexpected(ConfigError::invariant("hidden_size must be divisible by num_attention_heads"));
  if (c.num_hidden_layers == 0) return std::unexpected(ConfigError::invariant("num_hidden_layers must be > 0"));
  if (c.num_labels == 0) return std::unexpected(ConfigError::invariant("num_labels must be >= 1"));
  if (c.type_vocab_size == 0) return std::unexpected(ConfigError::invariant("type_vocab_size must be >= 1"));
  return {};
}

std::expected<PairTokenizer, TokenizerError> PairTokenizer::from_file(const std::filesystem::path& path,
                                                                      std::uint32_t pad_id) {
  // Each pair is cut to at most kRerankMaxTokens (512) tokens.
  return from_file_with_max_len(path, pad_id, kRerankMaxTokens);
}

std::expected<PairTokenizer, TokenizerError> PairTokenizer::from_file_with_max_len(const std::filesystem::path& path,
                                                                                   std::uint32_t pad_id,
                                                                                   std::size_t max_len) {
  auto loaded = tok::Tokenizer::from_file(path);
  if (!loaded) return std::unexpected(TokenizerError::load(path, loaded.error()));
  // Pad id comes from the config and pad type id is 0, so padded positions get the model's own pad
  // embedding and segment 0.
  tok::Padding padding;
  padding.pad_id = pad_id;
  padding.pad_type_id = 0;
  padding.pad_token = "<pad>";
  loaded->set_padding(padding);
  tok::Truncation truncation;
  truncation.max_length = max_len;
  // A rejected truncation setting is reported as an encode error prefixed "with_truncation: ".
  if (auto ok = loaded->set_truncation(truncation); !ok)
    return std::unexpected(TokenizerError::encode("with_truncation: " + ok.error()));
  return PairTokenizer(std::move(*loaded));
}

std::expected<PairBatch, TokenizerError> PairTokenizer::encode_pair_batch(std::span<const tok::TextPair> pairs) const {
  // Rejected up front because front() below needs at least one encoding.
  if (pairs.empty()) return std::unexpected(TokenizerError::encode("encode_pair_batch called with empty pair slice"));
  // Both texts of each pair are normalised and stored here, at indices 2i and 2i+1, before the
  // normalised pairs are built from them.
  std::vector<std::string> texts;
  texts.reserve(2 * pairs.size());
  for (const tok::TextPair& p : pairs) {
    texts.push_back(embed_native::nfc(p.first));
    texts.push_back(embed_native::nfc(p.second));
  }
  std::vector<tok::TextPair> normalized;
  for (std::size_t i = 0; i < pairs.size(); ++i) normalized.push_back({texts[2 * i], texts[2 * i + 1]});
  // On success this holds one encoding per pair, in pair order.
  auto encodings = tok_.encode_pair_batch(normalized, true);
  if (!encodings) return std::unexpected(TokenizerError::encode(encodings.error()));
  PairBatch out;
  // Padding makes every encoding as long as the longest pair, so the first one's length is taken
  // as the row width for all three tensors.
  const std::size_t tokens = encodings->front().ids.size();
  for (tensor::IdTensor* t : {&out.ids, &out.mask, &out.type_ids}) {
    t->batch = encodings->size();
    t->tokens = tokens;
  }
  for (const tok::Encoding& e : *encodings) {
    // Any encoding of a different length fails the batch as a tensor error instead of shifting
    // later rows.
    if (e.ids.size() != tokens || e.attention_mask.size() != tokens || e.type_ids.size() != tokens)
      return std::unexpected(TokenizerError::tensor(tensor::Error{
          "encodings of unequal length " + std::to_string(e.ids.size()) + " and " + std::to_string(tokens)}));
    // Rows are appended in pair order, row-major: three pairs padded to 10 tokens give 30 values
    // per tensor, with pair i at [10i, 10i + 10).
    out.ids.values.insert(out.ids.values.end(), e.ids.begin(), e.ids.end());
    out.mask.values.insert(out.mask.values.end(), e.attention_mask.begin(), e.attention_mask.end());
    out.type_ids.values.insert(out.type_ids.values.end(), e.type_ids.begin(), e.type_ids.end());
  }
  return out;
}

// The shape case builds its own text with the required label count; a tensor error passes its
// message through unchanged.
std::string ForwardError::message() const {
  if (const Shape* s = std::get_if<Shape>(&v_))
    return "forward: model returned shape " + tensor::shape_text(s->sizes) + ", expected (batch, " +
           std::to_string(s->labels) + ")";
  return std::get<tensor::Error>(v_).message();
}

// Any load failure, such as a missing weight name, becomes ForwardError::tensor, so open reports
// it under the "forward" stage (the test expects "forward: tensor: cannot find tensor
// classifier.out_proj.bias").
std::expected<XlmRobertaReranker, ForwardError> XlmRobertaReranker::load(tensor::WeightStore& store,
                                                                         const XlmRobertaRerankerConfig& config) {
  auto model = tensor::XlmRobertaClassifier::load(store, config);
  if (!model) return std::unexpected(ForwardError::tensor(model.error()));
  return XlmRobertaReranker(std::move(*model));
}

// All batches go through one forward call. parts holds pointers into batches, which stay alive for
// that call. The logits must be [rows, num_labels]; only column 0 is used, and dim(0) counts the
// rows of all batches together, in order.
std::expected<std::vector<float>, ForwardError> XlmRobertaReranker::score(std::span<const PairBatch> batches) const {
  std::vector<tensor::IdBatch> parts;
  for (const PairBatch& b : batches) parts.push_back({&b.ids, &b.mask, &b.type_ids});
  auto logits = model_.forward(parts);
  if (!logits) return std::unexpected(ForwardError::tensor(logits.error()));
  const std::size_t labels = num_labels();
  if (logits->rank() != 2 || logits->dim(1) != labels)
    return std::unexpected(ForwardError::shape(logits->shape(), labels));
  std::vector<float> scores;
  scores.reserve(logits->dim(0));
  // The sigmoid maps each logit into [0, 1]; a logit of 0 gives 0.5.
  for (std::size_t b = 0; b < logits->dim(0); ++b) scores.push_back(tensor::sigmoid(logits->row(b)[0]));
  return scores;
}

}  // namespace rerank_native

// Held as shared_ptr<const Inner>, so each NativeReranker built from the same pointer uses the
// same model, tokenizer and device, as rerank does when it copies itself into its job.
struct NativeReranker::Inner {
  rerank_native::XlmRobertaReranker model;
  rerank_native::PairTokenizer tokenizer;
  tensor::Device device;
};

// Steps run in a fixed order and the first failure returns with nothing kept. The config comes
// first because the tokenizer needs its pad id and the model needs its shape, and the cheap file
// checks come before the weights are read.
std::expected<std::shared_ptr<NativeReranker>, NativeRerankerError> NativeReranker::open(
    const NativeRerankerOpts& opts) {
  using namespace rerank_native;
  // Function-local and static, so the pool set-up runs at most once across all calls to open.
  static std::once_flag pool_guard;
  tensor::ensure_physical_core_pool(pool_guard, kBackend, "quorvel_rerank_native::pool");
  tensor::Device device = tensor::select_device(opts.device, false, "quorvel_rerank_native::device_select");

  auto config = config_from_json_path(opts.config_path);
  if (!config) return std::unexpected(config.error());
  // The engine needs one score per pair; a multi-label head would fail every call.
  if (config->num_labels != 1)
    return std::unexpected(ConfigError::invariant("num_labels must be 1 (one score per pair), got " +
                                                  std::to_string(config->num_labels)));
  auto tokenizer = PairTokenizer::from_file(opts.tokenizer_path, config->pad_token_id);
  if (!tokenizer) return std::unexpected(tokenizer.error());

  diag::info(kTarget, "native reranker loading",
             {{"backend", kBackend}, {"model", kModel}, {"weights", opts.weights_path.string()}});
  auto store = tensor::WeightStore::read_file(opts.weights_path);
  // The read error is wrapped as "weights: ...", for example "weights: safetensors read from
  // <path> failed: ...".
  if (!store) return std::unexpected(NativeRerankerError::weights(store.error()));
  auto model = XlmRobertaReranker::load(*store, *config);
  if (!model) return std::unexpected(model.error());
  diag::info(kTarget, "native reranker initialized", {{"backend", kBackend}, {"model", kModel}});
  // Runs once per open after the model loads; the test expects exactly one warm-up event.
  tensor::warmup_device(device, "quorvel_rerank_native::device_select");
  auto inner = std::make_shared<const Inner>(Inner{std::move(*model), std::move(*tokenizer), device});
  return std::make_shared<NativeReranker>(std::move(inner));
}

// in_passes gets three callbacks: one encodes pairs [at, at + n) as a micro-batch of at most 8,
// one counts the real tokens in its mask for grouping, and one scores a group and appends the
// scores. Twenty pairs give micro-batches of 8, 8 and 4. Appending in order keeps out[i] matched
// to pairs[i]. Any error ends the call, and out is then dropped.
std::expected<std::vector<float>, NativeRerankerError> NativeReranker::score_blocking(
    std::span<const tok::TextPair> pairs) const {
  using rerank_native::PairBatch;
  std::vector<float> out;
  out.reserve(pairs.size());
  auto done = tensor::in_passes<NativeRerankerError, PairBatch>(
      pairs.size(), kRerankMicroBatch,
      [&](std::size_t at, std::size_t n) { return inner_->tokenizer.encode_pair_batch(pairs.subspan(at, n)); },
      [](const PairBatch& b) { return tensor::real_tokens(b.mask); },
      [&](std::span<const PairBatch> group) -> std::expected<void, NativeRerankerError> {
        auto scores = inner_->model.score(group);
        if (!scores) return std::unexpected(scores.error());
        out.insert(out.end(), scores->begin(), scores->end());
        return {};
      });
  if (!done) return std::unexpected(done.error());
  return out;
}

namespace {

// Reranker failures reach callers as a backend StorageError inside QuorvelError.
QuorvelError rerank_error(std::string text) { return QuorvelError(StorageError::backend(std::move(text))); }

// Best first; NaN after every number, so the order stays a strict weak ordering.
bool better(float a, float b) {
  // better(NaN, 0.3) is false and better(0.3, NaN) is true, and two NaNs are neither better than
  // the other. NaNs are therefore equivalent to each other, and stable_sort keeps them at the end
  // in input order.
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a > b;
}

}  // namespace

rt::Task<Result<std::vector<RerankCandidate>>> NativeReranker::rerank(std::string_view query,
                                                                      std::vector<RerankCandidate> candidates) {
  // An empty list returns at once, without a trip to the blocking pool.
  if (candidates.empty()) co_return std::vector<RerankCandidate>{};
  // The job owns everything it uses: a copy sharing inner_, the query copied out of the
  // string_view, and the moved candidates. It then stays valid after rerank suspends and its
  // caller's buffers go away.
  auto job = [self = NativeReranker(inner_), q = std::string(query),
              cands = std::move(candidates)]() mutable -> Result<std::vector<RerankCandidate>> {
    std::vector<tok::TextPair> pairs;
    pairs.reserve(cands.size());
    for (const RerankCandidate& c : cands) pairs.push_back({q, c.text});
    auto scored = self.score_blocking(pairs);
    if (!scored) return std::unexpected(rerank_error("quorvel-rerank-native: " + scored.error().message()));
    const std::vector<float>& scores = *scored;
    std::vector<std::size_t> order(cands.size());
    std::iota(order.begin(), order.end(), 0);
    // Indices are sorted instead of candidates. Scores [0.2, 0.7, 0.2, NaN] give order [1, 0, 2,
    // 3], and the two 0.2 entries keep their input order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return better(scores[a], scores[b]); });
    std::vector<RerankCandidate> out;
    out.reserve(cands.size());
    for (std::size_t i : order) {
      // order is a permutation, so each candidate is moved out exactly once.
      out.push_back(std::move(cands[i]));
      // The computed score replaces whatever score the candidate came in with.
      out.back().score = scores[i];
    }
    return out;
  };
  std::string backend(rerank_native::kBackend);
  // The job runs on the blocking pool and this coroutine awaits its result.
  co_return co_await embed_native::blocking_call<std::vector<RerankCandidate>>(std::move(job), std::move(backend));
}

}  // namespace quorvel
