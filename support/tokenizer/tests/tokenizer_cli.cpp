// Test driver for the reference checks: loads the tokenizer.json given as the
// argument, then answers one JSON request per stdin line with one JSON line.
//
// Request: {"texts": [...]} or {"pairs": [[a, b], ...]}, optional
// "add_special_tokens" (default true), "batch" (default true: one batch call,
// else one call per input), "truncation" and "padding" (absent: the file's;
// null: none; an object: as in tokenizer.json).
// Reply: {"encodings": [{"ids", "type_ids", "attention_mask", "tokens",
// "overflowing"}]}, with "counts" (Tokenizer::count of each text) for texts,
// or {"error": "..."}. A file that fails to load gives one
// {"load_error": "..."} line.
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "quorvel/tokenizer/tokenizer.hpp"

using nlohmann::json;
using namespace quorvel::tok;

namespace {

json to_json(const Encoding& e) {
  json o = {{"ids", e.ids}, {"type_ids", e.type_ids}, {"attention_mask", e.attention_mask}, {"tokens", e.tokens}};
  json over = json::array();
  for (const auto& x : e.overflowing) over.push_back(to_json(x));
  o["overflowing"] = over;
  return o;
}

Direction direction(const json& j) { return j.value("direction", "Right") == "Left" ? Direction::Left : Direction::Right; }

std::optional<Truncation> truncation(const json& j) {
  if (j.is_null()) return std::nullopt;
  Truncation t;
  t.max_length = j.value("max_length", std::size_t{512});
  t.stride = j.value("stride", std::size_t{0});
  std::string s = j.value("strategy", "LongestFirst");
  t.strategy = s == "OnlyFirst"    ? TruncationStrategy::OnlyFirst
               : s == "OnlySecond" ? TruncationStrategy::OnlySecond
                                   : TruncationStrategy::LongestFirst;
  t.direction = direction(j);
  return t;
}

std::optional<Padding> padding(const json& j) {
  if (j.is_null()) return std::nullopt;
  Padding p;
  if (j.contains("length") && !j["length"].is_null()) p.fixed_length = j["length"].get<std::size_t>();
  p.direction = direction(j);
  if (j.contains("pad_to_multiple_of") && !j["pad_to_multiple_of"].is_null()) {
    p.pad_to_multiple_of = j["pad_to_multiple_of"].get<std::size_t>();
  }
  p.pad_id = j.value("pad_id", 0u);
  p.pad_type_id = j.value("pad_type_id", 0u);
  p.pad_token = j.value("pad_token", "[PAD]");
  return p;
}

json answer(Tokenizer tok, const json& req) {
  if (req.contains("truncation")) {
    if (auto r = tok.set_truncation(truncation(req["truncation"])); !r) return {{"error", r.error()}};
  }
  if (req.contains("padding")) tok.set_padding(padding(req["padding"]));
  bool special = req.value("add_special_tokens", true);
  bool batch = req.value("batch", true);
  json encs = json::array();
  json counts;
  if (req.contains("pairs")) {
    std::vector<std::string> store;
    for (const auto& p : req["pairs"]) {
      store.push_back(p[0].get<std::string>());
      store.push_back(p[1].get<std::string>());
    }
    std::vector<TextPair> pairs;
    for (std::size_t k = 0; k < store.size(); k += 2) pairs.push_back({store[k], store[k + 1]});
    if (batch) {
      auto r = tok.encode_pair_batch(pairs, special);
      if (!r) return {{"error", r.error()}};
      for (const auto& e : *r) encs.push_back(to_json(e));
    } else {
      for (const auto& p : pairs) {
        auto r = tok.encode_pair(p.first, p.second, special);
        if (!r) return {{"error", r.error()}};
        encs.push_back(to_json(*r));
      }
    }
  } else {
    std::vector<std::string> store = req["texts"].get<std::vector<std::string>>();
    std::vector<std::string_view> texts(store.begin(), store.end());
    // What encode(text, false) gives in ids, counted without encoding.
    counts = json::array();
    for (auto t : texts) {
      auto n = tok.count(t);
      counts.push_back(n ? json(*n) : json(nullptr));
    }
    if (batch) {
      auto r = tok.encode_batch(texts, special);
      if (!r) return {{"error", r.error()}};
      for (const auto& e : *r) encs.push_back(to_json(e));
    } else {
      for (auto t : texts) {
        auto r = tok.encode(t, special);
        if (!r) return {{"error", r.error()}};
        encs.push_back(to_json(*r));
      }
    }
  }
  json reply = {{"encodings", encs}};
  if (!counts.is_null()) reply["counts"] = counts;
  return reply;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: tokenizer_cli TOKENIZER_JSON < requests\n";
    return 2;
  }
  auto tok = Tokenizer::from_file(argv[1]);
  if (!tok) {
    std::cout << json{{"load_error", tok.error()}}.dump() << std::endl;
    return 0;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    json reply;
    try {
      reply = answer(*tok, json::parse(line));
    } catch (const std::exception& e) {
      reply = {{"error", std::string("bad request: ") + e.what()}};
    }
    std::cout << reply.dump(-1, ' ', false, json::error_handler_t::replace) << '\n' << std::flush;
  }
  return 0;
}
