// Tiny random models written to a directory the way the native models read
// them: config.json, tokenizer.json (a word-level tokenizer over a fixed word
// list) and model.safetensors.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "quorvel/tensor/safetensors.hpp"
#include "quorvel/tensor/tensor.hpp"

namespace quorvel::tiny {

using Json = nlohmann::json;
using Weights = std::map<std::string, tensor::Tensor>;

// 28 words, whose order fixes their token ids: word k gets id specials.size() + k.
inline const std::vector<std::string>& words() {
  static const std::vector<std::string> w = {"alpha", "bravo",  "charlie", "delta",  "echo",   "foxtrot", "golf",
                                             "hotel", "india",  "juliett", "kilo",   "lima",   "mike",    "november",
                                             "oscar", "papa",   "quebec",  "romeo",  "sierra", "tango",   "uniform",
                                             "victor", "whiskey", "xray",  "yankee", "zulu",   "café",    "naïve"};
  return w;
}

// Binary mode writes the bytes without newline translation; the temporary stream flushes and
// closes at the end of the statement.
inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Specials take ids 0.. in order; `specials[0]` is the unknown token. Single
// texts become `cls A sep`; pairs `cls A sep B sep` (or with a doubled
// separator between them).
inline void write_tokenizer(const std::filesystem::path& p, const std::vector<std::string>& specials,
                            const std::string& cls, const std::string& sep, bool doubled_sep = false) {
  // Ids are handed out in order, specials first and then words, so with four specials "alpha" is 4
  // and "zulu" is 29.
  Json vocab = Json::object();
  Json added = Json::array();
  std::uint32_t id = 0;
  for (const auto& s : specials) {
    added.push_back({{"id", id}, {"content", s}, {"single_word", false}, {"lstrip", false}, {"rstrip", false},
                     {"normalized", false}, {"special", true}});
    vocab[s] = id++;
  }
  for (const auto& w : words()) vocab[w] = id++;
  auto special = [](const std::string& t) { return Json{{"SpecialToken", {{"id", t}, {"type_id", 0}}}}; };
  auto seq = [](const char* s) { return Json{{"Sequence", {{"id", s}, {"type_id", 0}}}}; };
  Json single = Json::array({special(cls), seq("A"), special(sep)});
  // With doubled_sep a pair becomes `cls A sep sep B sep`.
  Json pair = Json::array({special(cls), seq("A"), special(sep)});
  if (doubled_sep) pair.push_back(special(sep));
  pair.push_back(seq("B"));
  pair.push_back(special(sep));
  Json specials_map = Json::object();
  // The template's special_tokens entry maps cls and sep to their vocabulary ids.
  for (const auto& t : {cls, sep}) specials_map[t] = {{"id", t}, {"ids", {vocab[t]}}, {"tokens", {t}}};
  // Written in the tokenizers JSON layout. The null normalizer means no Unicode normalisation
  // happens here. Whitespace splitting feeds a word-level model, which maps any unlisted word to
  // specials[0].
  Json doc = {{"version", "1.0"},
              {"truncation", nullptr},
              {"padding", nullptr},
              {"added_tokens", added},
              {"normalizer", nullptr},
              {"pre_tokenizer", {{"type", "Whitespace"}}},
              {"post_processor", {{"type", "TemplateProcessing"}, {"single", single}, {"pair", pair},
                                  {"special_tokens", specials_map}}},
              {"decoder", nullptr},
              {"model", {{"type", "WordLevel"}, {"vocab", vocab}, {"unk_token", specials[0]}}}};
  write_text(p, doc.dump());
}

// For example, vocab_size(4) is 4 + 28 = 32.
inline std::size_t vocab_size(std::size_t specials) { return specials + words().size(); }

// Each element is offset + scale·N(0,1). Offset 1 with scale 0.2 gives norm weights near 1.
inline tensor::Tensor random(tensor::Shape shape, std::mt19937& rng, float scale, float offset = 0) {
  tensor::Tensor t = tensor::Tensor::uninit(std::move(shape));
  std::normal_distribution<float> n(0.0f, 1.0f);
  for (float& v : t.span()) v = offset + scale * n(rng);
  return t;
}

inline void write_weights(const std::filesystem::path& p, const Weights& w) {
  auto bytes = tensor::encode_safetensors(w);
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                           static_cast<std::streamsize>(bytes.size()));
}

// The defaults are 768 wide, which passes the fixed-width check, with 12 heads of 64.
// max_positions 32 is the limit the truncation test depends on.
struct EmbedderShape {
  std::size_t hidden = 768, layers = 2, heads = 12, intermediate = 16, max_positions = 32;
};

// pad_token_id 3 is "[PAD]", the fourth special that stage_embedder writes.
inline Json embedder_config(const EmbedderShape& s) {
  return {{"vocab_size", vocab_size(4)},      {"hidden_size", s.hidden},
          {"num_hidden_layers", s.layers},    {"num_attention_heads", s.heads},
          {"intermediate_size", s.intermediate}, {"max_position_embeddings", s.max_positions},
          {"layer_norm_eps", 1e-5},           {"pad_token_id", 3},
          {"global_attn_every_n_layers", 2},  {"global_rope_theta", 160000.0},
          {"local_attention", 4},             {"local_rope_theta", 10000.0},
          {"model_type", "modernbert"}};
}

// A fixed seed gives the same weights on every call. The draw order fixes every value, so adding
// or reordering tensors changes them all. lin is 1.5/√H, about 0.054 for H = 768.
inline Weights embedder_weights(const EmbedderShape& s, unsigned seed = 7) {
  std::mt19937 rng(seed);
  const std::size_t H = s.hidden, I = s.intermediate;
  const float lin = 1.5f / std::sqrt(static_cast<float>(H));
  Weights w;
  w["embeddings.tok_embeddings.weight"] = random({vocab_size(4), H}, rng, 1.0f);
  w["embeddings.norm.weight"] = random({H}, rng, 0.2f, 1.0f);
  for (std::size_t i = 0; i < s.layers; ++i) {
    std::string p = "layers." + std::to_string(i) + ".";
    // Only layers after the first get attn_norm.weight.
    if (i) w[p + "attn_norm.weight"] = random({H}, rng, 0.2f, 1.0f);
    w[p + "attn.Wqkv.weight"] = random({3 * H, H}, rng, lin);
    w[p + "attn.Wo.weight"] = random({H, H}, rng, lin);
    w[p + "mlp_norm.weight"] = random({H}, rng, 0.2f, 1.0f);
    w[p + "mlp.Wi.weight"] = random({2 * I, H}, rng, lin);
    w[p + "mlp.Wo.weight"] = random({H, I}, rng, 1.5f / std::sqrt(static_cast<float>(I)));
  }
  w["final_norm.weight"] = random({H}, rng, 0.2f, 1.0f);
  return w;
}

// A complete embedder directory; `weights` replaces the random weights.
inline void stage_embedder(const std::filesystem::path& dir, const EmbedderShape& s = {},
                           const Weights* weights = nullptr) {
  // Existing files are overwritten, which the open tests rely on when they restage a broken
  // directory.
  std::filesystem::create_directories(dir);
  write_text(dir / "config.json", embedder_config(s).dump());
  write_tokenizer(dir / "tokenizer.json", {"[UNK]", "[CLS]", "[SEP]", "[PAD]"}, "[CLS]", "[SEP]");
  write_weights(dir / "model.safetensors", weights ? *weights : embedder_weights(s));
}

struct RerankerShape {
  std::size_t hidden = 16, layers = 2, heads = 2, intermediate = 24, max_positions = 40;
};

// pad_token_id 1 is "<pad>" in the reranker's specials. type_vocab_size 1 matches the single row
// of token_type_embeddings.
inline Json reranker_config(const RerankerShape& s) {
  return {{"vocab_size", vocab_size(4)},       {"hidden_size", s.hidden},
          {"num_hidden_layers", s.layers},     {"num_attention_heads", s.heads},
          {"intermediate_size", s.intermediate}, {"max_position_embeddings", s.max_positions},
          {"layer_norm_eps", 1e-5},            {"pad_token_id", 1},
          {"type_vocab_size", 1}};
}

inline Weights reranker_weights(const RerankerShape& s, unsigned seed = 11) {
  std::mt19937 rng(seed);
  const std::size_t H = s.hidden, I = s.intermediate;
  const float lin = 1.5f / std::sqrt(static_cast<float>(H));
  Weights w;
  const std::string e = "roberta.embeddings.";
  w[e + "word_embeddings.weight"] = random({vocab_size(4), H}, rng, 1.0f);
  // One position row for each of max_positions.
  w[e + "position_embeddings.weight"] = random({s.max_positions, H}, rng, 0.5f);
  w[e + "token_type_embeddings.weight"] = random({1, H}, rng, 0.5f);
  w[e + "LayerNorm.weight"] = random({H}, rng, 0.2f, 1.0f);
  w[e + "LayerNorm.bias"] = random({H}, rng, 0.2f);
  for (std::size_t i = 0; i < s.layers; ++i) {
    std::string p = "roberta.encoder.layer." + std::to_string(i) + ".";
    for (const char* n : {"query", "key", "value"}) {
      w[p + "attention.self." + n + ".weight"] = random({H, H}, rng, lin);
      w[p + "attention.self." + n + ".bias"] = random({H}, rng, 0.2f);
    }
    w[p + "attention.output.dense.weight"] = random({H, H}, rng, lin);
    w[p + "attention.output.dense.bias"] = random({H}, rng, 0.2f);
    w[p + "attention.output.LayerNorm.weight"] = random({H}, rng, 0.2f, 1.0f);
    w[p + "attention.output.LayerNorm.bias"] = random({H}, rng, 0.2f);
    w[p + "intermediate.dense.weight"] = random({I, H}, rng, lin);
    w[p + "intermediate.dense.bias"] = random({I}, rng, 0.2f);
    w[p + "output.dense.weight"] = random({H, I}, rng, 1.5f / std::sqrt(static_cast<float>(I)));
    w[p + "output.dense.bias"] = random({H}, rng, 0.2f);
    w[p + "output.LayerNorm.weight"] = random({H}, rng, 0.2f, 1.0f);
    w[p + "output.LayerNorm.bias"] = random({H}, rng, 0.2f);
  }
  w["classifier.dense.weight"] = random({H, H}, rng, lin);
  w["classifier.dense.bias"] = random({H}, rng, 0.2f);
  // A single output row gives one score per query–text pair.
  w["classifier.out_proj.weight"] = random({1, H}, rng, 2.0f);
  w["classifier.out_proj.bias"] = random({1}, rng, 0.2f);
  return w;
}

// `config` lets a caller write a custom config while the weights stay the seeded defaults.
inline void stage_reranker(const std::filesystem::path& dir, const RerankerShape& s = {},
                           const Json* config = nullptr) {
  std::filesystem::create_directories(dir);
  write_text(dir / "config.json", (config ? *config : reranker_config(s)).dump());
  write_tokenizer(dir / "tokenizer.json", {"<unk>", "<pad>", "<s>", "</s>"}, "<s>", "</s>", true);
  write_weights(dir / "model.safetensors", reranker_weights(s));
}

// A fresh directory under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  // The process id plus a process-wide counter keep names distinct both across processes and
  // between directories within one.
  TempDir() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("quorvel-native-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace quorvel::tiny
