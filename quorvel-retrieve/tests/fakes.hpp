// Ports that record what retrieval asks of them and answer from scripts.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include "../../quorvel-core/tests/fake_storage.hpp"
#include "quorvel/core/keyspace.hpp"
#include "quorvel/core/primitives.hpp"
#include "quorvel/retrieve/hybrid_search.hpp"
#include "quorvel/retrieve/operators.hpp"

namespace quorvel::testing {

// Blocks until the task finishes and returns its value, so tests call async code directly.
template <class T>
T run(rt::Task<T> task) {
  return rt::block_on(std::move(task));
}

class FakeEmbedder final : public Embedder {
 public:
  // The default vector is {1, 0}, so dim() is 2.
  explicit FakeEmbedder(Embedding v = {1.0f, 0.0f}) : v_(std::move(v)) {}
  std::size_t dim() const override { return v_.size(); }
  // calls counts every call, failed ones included; while failures is positive each call fails and
  // decrements it; empty_reply returns no vectors, which embed_once turns into an error; otherwise
  // the reply is one copy of v_ per text.
  rt::Task<Result<std::vector<Embedding>>> embed_batch(std::span<const std::string_view> texts) override {
    calls.fetch_add(1);
    // Long enough that a second caller arrives while the first is in flight.
    co_await rt::sleep_for(std::chrono::milliseconds(5));
    if (failures.load() > 0) {
      failures.fetch_sub(1);
      co_return std::unexpected(QuorvelError(StorageError::backend("embedder down")));
    }
    if (empty_reply) co_return std::vector<Embedding>{};
    co_return std::vector<Embedding>(texts.size(), v_);
  }
  std::atomic<int> calls{0};
  std::atomic<int> failures{0};
  bool empty_reply = false;

 private:
  Embedding v_;
};

// Arguments of one search; the keyword fake leaves query empty and rerank false.
struct SearchCall {
  Scope scope;
  std::string index;
  std::vector<float> query;
  std::size_t k;
  std::optional<Filter> filter;
  std::optional<Hlc> as_of;
  bool rerank;
};

struct ReadCall {
  std::string key;
  Hlc as_of;
};

// Vector search answers from `vector_hits`; reads answer from `rows` keyed by
// record key, failing for the keys in `failing`.
class ScriptedStorage : public fake::FakeStorage {
 public:
  // Records the call under mu, then returns search_error if set, else vector_hits unchanged,
  // whatever k or filter asked for.
  rt::Task<StorageResult<std::vector<VectorHit>>> vector_search(const Scope& scope, std::string_view index,
                                                                std::span<const float> query, std::size_t k,
                                                                const Filter* filter, std::optional<Hlc> as_of,
                                                                bool rerank) override {
    {
      std::lock_guard lock(mu);
      searches.push_back(SearchCall{scope, std::string(index), {query.begin(), query.end()}, k,
                                    filter ? std::optional<Filter>(*filter) : std::nullopt, as_of, rerank});
    }
    if (search_error) co_return std::unexpected(*search_error);
    co_return vector_hits;
  }

  rt::Task<StorageResult<std::optional<Row>>> read_as_of(const Scope&, std::string_view key, Hlc as_of) override {
    // now is this read's count including itself; the loop raises max_in_flight to now unless it is
    // already as high, since a failed compare_exchange_weak reloads seen.
    const int now = in_flight.fetch_add(1) + 1;
    for (int seen = max_in_flight.load(); now > seen && !max_in_flight.compare_exchange_weak(seen, now);) {
    }
    // The pause keeps the read counted as in flight, so overlapping reads show up in
    // max_in_flight.
    if (read_delay.count()) co_await rt::sleep_for(read_delay);
    in_flight.fetch_sub(1);
    std::lock_guard lock(mu);
    reads.push_back(ReadCall{std::string(key), as_of});
    // A failing key fails even if a row exists, and the read is still recorded.
    if (failing.contains(std::string(key))) co_return std::unexpected(StorageError::backend("disk on fire"));
    auto it = rows.find(std::string(key));
    if (it == rows.end()) co_return std::optional<Row>{};
    // Rows come back with a default BiTemporal.
    co_return std::optional<Row>(Row{it->first, SharedBytes(it->second), BiTemporal{}});
  }

  StorageCapabilities capabilities() const override {
    StorageCapabilities c;
    c.native_fusion = native_fusion;
    return c;
  }

  // Matches reads whose key contains ":" + kind + ":", for example ":chunk:".
  std::vector<ReadCall> reads_of(std::string_view kind) {
    std::string marker = ":";
    marker.append(kind).append(":");
    std::lock_guard lock(mu);
    std::vector<ReadCall> out;
    for (const auto& r : reads)
      if (r.key.find(marker) != std::string::npos) out.push_back(r);
    return out;
  }

  // Guards searches and reads, which concurrent calls append to; the scripted fields are set
  // before a run.
  std::mutex mu;
  std::vector<VectorHit> vector_hits;
  std::optional<StorageError> search_error;
  std::map<std::string, std::string> rows;
  std::set<std::string> failing;
  std::vector<SearchCall> searches;
  std::vector<ReadCall> reads;
  std::chrono::milliseconds read_delay{0};
  std::atomic<int> in_flight{0};
  std::atomic<int> max_in_flight{0};
  // Reported through capabilities(), so tests can switch FuseRrfRetriever's native-fusion
  // condition.
  bool native_fusion = false;
};

class ScriptedKeyword final : public KeywordPort {
 public:
  rt::Task<StorageResult<std::vector<KeywordHit>>> keyword_search(const Scope& scope, std::string_view index,
                                                                  std::string_view query, std::size_t k,
                                                                  const Filter* filter,
                                                                  std::optional<Hlc> as_of) override {
    // Records the call and its query text, then returns error if set, else hits.
    calls.push_back(SearchCall{scope, std::string(index), {}, k, filter ? std::optional<Filter>(*filter) : std::nullopt,
                               as_of, false});
    texts.emplace_back(query);
    if (error) co_return std::unexpected(*error);
    co_return hits;
  }
  std::vector<KeywordHit> hits;
  std::optional<StorageError> error;
  std::vector<SearchCall> calls;
  std::vector<std::string> texts;
};

class ScriptedHybrid final : public HybridSearchClient {
 public:
  rt::Task<std::expected<std::vector<TextSearchHit>, std::string>> hybrid_search(
      const HybridSearchRequest& request) override {
    // Keeps each request for inspection; returns error if set, else reply.
    requests.push_back(request);
    if (error) co_return std::unexpected(*error);
    co_return reply;
  }
  std::vector<TextSearchHit> reply;
  std::optional<std::string> error;
  std::vector<HybridSearchRequest> requests;
};

// Returns its script after an optional pause, and notes that it finished.
class ScriptedRetriever final : public Retriever {
 public:
  // A zero pause skips the sleep entirely.
  explicit ScriptedRetriever(Result<std::vector<RawHit>> out, std::chrono::milliseconds pause = {})
      : out_(std::move(out)), pause_(pause) {}
  rt::Task<Result<std::vector<RawHit>>> retrieve(SharedContext) const override {
    if (pause_.count()) co_await rt::sleep_for(pause_);
    finished->store(true);
    co_return out_;
  }
  // Held through a shared_ptr, so a copy of the pointer taken before the retriever is moved into a
  // combinator still sees the flag.
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);

 private:
  Result<std::vector<RawHit>> out_;
  std::chrono::milliseconds pause_;
};

// Builds a RawHit with rerank_applied and degraded both false.
inline RawHit raw(std::string id, float score, SourceOp op = SourceOp::Vector, json::Value meta = nullptr) {
  return RawHit{std::move(id), std::move(meta), score, false, false, op};
}

// Unwraps Scope::make with value(), so the name must be one Scope::make accepts.
inline Scope scope_of(std::string_view s) { return Scope::make(s).value(); }

}  // namespace quorvel::testing
