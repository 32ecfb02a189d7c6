// Times the native embedder or reranker on texts given in a JSON plan and
// prints one JSON line: open time, resident memory after open, and the
// median time of each case. Driven by bench/native_models.py.
//   native_models_bench embed PLAN   (PLAN: {"dir", "repeats", "cases": [{"name", "texts": [...]}]})
//   native_models_bench rerank PLAN  (PLAN: {"dir", "repeats", "cases": [{"name", "query", "texts": [...]}]})
#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorvel/embed_native/native_embedder.hpp"
#include "quorvel/rerank_native/native_reranker.hpp"
#include "quorvel/rt.hpp"

using namespace quorvel;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// VmRSS or VmHWM from /proc/self/status, in bytes.
std::uint64_t status_bytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key + ":")) return std::stoull(line.substr(key.size() + 1)) * 1024;
  return 0;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

template <class F>
double median_of(int repeats, F&& run) {
  run();  // warm caches and the pool
  std::vector<double> times;
  for (int i = 0; i < repeats; ++i) {
    auto t0 = Clock::now();
    run();
    times.push_back(seconds_since(t0));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: native_models_bench embed|rerank PLAN\n";
    return 2;
  }
  std::string mode = argv[1];
  Json plan = Json::parse(std::ifstream(argv[2]));
  int repeats = plan.value("repeats", 3);
  Json out = {{"mode", mode}, {"rss_before", status_bytes("VmRSS")}};
  auto t0 = Clock::now();
  std::shared_ptr<NativeEmbedder> embedder;
  std::shared_ptr<NativeReranker> reranker;
  if (mode == "embed") {
    auto e = NativeEmbedder::open(
        embed_native::opts_in_dir<NativeEmbedderOpts>(plan.at("dir").get<std::string>()));
    if (!e) {
      std::cout << Json{{"error", e.error().message()}}.dump() << std::endl;
      return 1;
    }
    embedder = *e;
  } else {
    auto r = NativeReranker::open(
        embed_native::opts_in_dir<NativeRerankerOpts>(plan.at("dir").get<std::string>()));
    if (!r) {
      std::cout << Json{{"error", r.error().message()}}.dump() << std::endl;
      return 1;
    }
    reranker = *r;
  }
  out["open_s"] = seconds_since(t0);
  out["rss_after_open"] = status_bytes("VmRSS");
  out["peak_rss_after_open"] = status_bytes("VmHWM");
  Json cases = Json::object();
  for (const Json& c : plan.at("cases")) {
    std::vector<std::string> texts = c.at("texts");
    std::vector<std::string_view> views(texts.begin(), texts.end());
    double t;
    if (embedder) {
      t = median_of(repeats, [&] {
        auto r = rt::block_on(embedder->embed_batch(views));
        if (!r) throw std::runtime_error(r.error().message());
      });
    } else {
      std::string query = c.at("query");
      t = median_of(repeats, [&] {
        std::vector<RerankCandidate> cands;
        for (const auto& s : texts) cands.push_back({"", s, Json::object(), 0.0f});
        auto r = rt::block_on(reranker->rerank(query, std::move(cands)));
        if (!r) throw std::runtime_error(r.error().message());
      });
    }
    cases[c.at("name").get<std::string>()] = t;
  }
  out["cases"] = cases;
  out["peak_rss"] = status_bytes("VmHWM");
  std::cout << out.dump() << std::endl;
}
