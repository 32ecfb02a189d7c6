// Test driver for the Python reference checks of both native models: one
// JSON request per line on stdin, one JSON answer per line on stdout.
//   {"op": "open_embedder" | "open_reranker", "dir": path}   -> {"ok": true} | {"error": text}
//   {"op": "embed", "texts": [...]}                            -> {"vectors": [[...]]} | {"error": text}
//   {"op": "rerank", "query": q, "texts": [...]}              -> {"ranked": [{"index": i, "score": s}]} | {"error": text}
#include <iostream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "quorvel/embed_native/native_embedder.hpp"
#include "quorvel/rerank_native/native_reranker.hpp"
#include "quorvel/rt.hpp"

using namespace quorvel;
using Json = nlohmann::json;

namespace {

struct Session {
  std::shared_ptr<NativeEmbedder> embedder;
  std::shared_ptr<NativeReranker> reranker;

  Json handle(const Json& req) {
    std::string op = req.at("op");
    if (op == "open_embedder") {
      auto e = NativeEmbedder::open(
          embed_native::opts_in_dir<NativeEmbedderOpts>(req.at("dir").get<std::string>()));
      if (!e) return {{"error", e.error().message()}};
      embedder = *e;
      return {{"ok", true}};
    }
    if (op == "open_reranker") {
      auto r = NativeReranker::open(
          embed_native::opts_in_dir<NativeRerankerOpts>(req.at("dir").get<std::string>()));
      if (!r) return {{"error", r.error().message()}};
      reranker = *r;
      return {{"ok", true}};
    }
    if (op == "embed") {
      std::vector<std::string> texts = req.at("texts");
      std::vector<std::string_view> views(texts.begin(), texts.end());
      auto out = rt::block_on(embedder->embed_batch(views));
      if (!out) return {{"error", out.error().message()}};
      return {{"vectors", *out}};
    }
    if (op == "rerank") {
      std::vector<std::string> texts = req.at("texts");
      std::vector<RerankCandidate> cands;
      for (std::size_t i = 0; i < texts.size(); ++i)
        cands.push_back(RerankCandidate{std::to_string(i), texts[i], Json::object(), -1.0f});
      std::string query = req.at("query");
      auto out = rt::block_on(reranker->rerank(query, std::move(cands)));
      if (!out) return {{"error", out.error().message()}};
      Json ranked = Json::array();
      for (const auto& c : *out) ranked.push_back({{"index", std::stoul(c.id)}, {"score", c.score}});
      return {{"ranked", ranked}};
    }
    return {{"error", "unknown op " + op}};
  }
};

}  // namespace

int main() {
  Session session;
  std::string line;
  while (std::getline(std::cin, line)) {
    Json out;
    try {
      out = session.handle(Json::parse(line));
    } catch (const std::exception& e) {
      out = {{"error", std::string("bad request: ") + e.what()}};
    }
    std::cout << out.dump() << std::endl;
  }
}
