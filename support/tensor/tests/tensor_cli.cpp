// Test driver for the reference checks: reads one JSON request per line and
// answers with one JSON line holding the encoder's output.
//   {"op": "modernbert", "weights": path, "config": {...}, "ids": [[...]], "mask": [[...]], "first_token": false}
//   {"op": "xlmr", "weights": path, "config": {...}, "ids": [[...]], "mask": [[...]], "type_ids": [[...]]}
// Answers {"shape": [...], "values": [...]} or {"error": text}.
#include <iostream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "quorvel/tensor/modernbert.hpp"
#include "quorvel/tensor/safetensors.hpp"
#include "quorvel/tensor/xlm_roberta.hpp"

using namespace quorvel::tensor;
using nlohmann::json;

namespace {

// Flattens rows in row-major order. The token count comes from the first row only, and an empty
// array gives batch 0 and tokens 0. get<uint32_t> throws on a non-numeric entry, and main reports
// that as a bad request.
IdTensor ids_of(const json& rows) {
  IdTensor t;
  t.batch = rows.size();
  t.tokens = rows.empty() ? 0 : rows[0].size();
  for (const auto& r : rows)
    for (const auto& v : r) t.values.push_back(v.get<std::uint32_t>());
  return t;
}

// Decode errors become their message text. The "model." fallback lets a lookup of "a" find
// "model.a".
std::expected<WeightStore, std::string> store_of(const std::string& path) {
  auto file = MappedFile::open(path);
  if (!file) return std::unexpected(file.error());
  auto store = WeightStore::decode(file->bytes());
  if (!store) return std::unexpected(store.error().message());
  store->set_fallback_prefix("model.");
  return std::move(*store);
}

json answer(const std::expected<Tensor, Error>& t) {
  if (!t) return {{"error", t.error().message()}};
  return {{"shape", t->shape()}, {"values", std::vector<float>(t->span().begin(), t->span().end())}};
}

// Any missing key makes at() throw, and main turns that into a "bad request" error. Every op other
// than "modernbert" takes the XLM-R path. The store is decoded before op is examined.
json handle(const json& req) {
  std::string op = req.at("op");
  auto store = store_of(req.at("weights"));
  if (!store) return {{"error", store.error()}};
  const json& c = req.at("config");
  IdTensor ids = ids_of(req.at("ids")), mask = ids_of(req.at("mask"));
  if (op == "modernbert") {
    // The ModernBertConfig fields are taken from the config object in this brace order.
    ModernBertConfig cfg{c.at("vocab_size"), c.at("hidden_size"), c.at("num_hidden_layers"),
                         c.at("num_attention_heads"), c.at("intermediate_size"), c.at("max_position_embeddings"),
                         c.at("layer_norm_eps"), c.at("pad_token_id"), c.at("global_attn_every_n_layers"),
                         c.at("global_rope_theta"), c.at("local_attention"), c.at("local_rope_theta")};
    auto model = ModernBert::load(*store, cfg);
    if (!model) return {{"error", model.error().message()}};
    if (req.value("first_token", false)) return answer(model->forward_first_token(ids, mask));
    return answer(model->forward(ids, mask));
  }
  XlmRobertaConfig cfg;
  cfg.vocab_size = c.at("vocab_size");
  cfg.hidden_size = c.at("hidden_size");
  cfg.num_hidden_layers = c.at("num_hidden_layers");
  cfg.num_attention_heads = c.at("num_attention_heads");
  cfg.intermediate_size = c.at("intermediate_size");
  cfg.max_position_embeddings = c.at("max_position_embeddings");
  cfg.layer_norm_eps = c.at("layer_norm_eps");
  cfg.pad_token_id = c.at("pad_token_id");
  cfg.type_vocab_size = c.at("type_vocab_size");
  // num_labels defaults to 1 and hidden_act to "gelu" when the config leaves them out.
  cfg.num_labels = c.value("num_labels", 1);
  auto act = activation_from_name(c.value("hidden_act", "gelu"));
  if (!act) return {{"error", act.error()}};
  cfg.hidden_act = *act;
  auto model = XlmRobertaClassifier::load(*store, cfg);
  if (!model) return {{"error", model.error().message()}};
  return answer(model->forward(ids, mask, ids_of(req.at("type_ids"))));
}

}  // namespace

// Writes exactly one JSON line per input line, including on failure. endl flushes each answer so
// that a reader waiting on a pipe sees it at once.
int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    json out;
    try {
      out = handle(json::parse(line));
    } catch (const std::exception& e) {
      out = {{"error", std::string("bad request: ") + e.what()}};
    }
    std::cout << out.dump() << std::endl;
  }
}
