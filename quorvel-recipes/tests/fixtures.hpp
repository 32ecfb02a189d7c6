// Engines for the recipe tests: a bag-of-words embedder, and a keyword port
// over the embedded store so the fused recalls can run end to end there.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "env_guard.hpp"
#include "quorvel/core/keyspace.hpp"
#include "quorvel/core/storage/keyword.hpp"
#include "quorvel/engine/handle.hpp"
#include "quorvel/recipes/message_stream.hpp"
#include "quorvel/storage_embedded/storage.hpp"

namespace quorvel::recipes::testing {

inline std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (char ch : std::string(text) + " ") {
    if (std::isalnum(static_cast<unsigned char>(ch))) {
      cur.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      cur.clear();
    }
  }
  return out;
}

// Words hashed into buckets; never the zero vector. Texts containing
// "FAIL" cannot be embedded.
class WordEmbedder final : public Embedder {
 public:
  static constexpr std::size_t kDim = 64;
  std::size_t dim() const override { return kDim; }
  rt::Task<Result<std::vector<Embedding>>> embed_batch(std::span<const std::string_view> texts) override {
    std::vector<Embedding> out;
    for (std::string_view t : texts) {
      if (t.find("FAIL") != std::string_view::npos)
        co_return std::unexpected(QuorvelError(StorageError::backend("cannot embed")));
      Embedding v(kDim, 0.0f);
      for (const std::string& w : words(t)) v[std::hash<std::string>{}(w) % kDim] += 1.0f;
      v[kDim - 1] += 0.01f;
      out.push_back(std::move(v));
    }
    co_return out;
  }
};

// Keyword search over what the store's vector rows hold: every row that
// passes the filter (evaluated by the store itself) is scored by how many
// query words its "text" contains; rows with none are left out.
class VectorRowKeyword final : public KeywordPort {
 public:
  VectorRowKeyword(SharedStorage store, std::size_t dim) : store_(std::move(store)), dim_(dim) {}

  rt::Task<StorageResult<std::vector<KeywordHit>>> keyword_search(const Scope& scope, std::string_view index,
                                                                  std::string_view query, std::size_t k,
                                                                  const Filter* filter,
                                                                  std::optional<Hlc> as_of) override {
    const std::vector<float> probe(dim_, 1.0f);
    auto rows = co_await store_->vector_search(scope, index, probe, 1u << 20, filter, as_of, false);
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    const std::vector<std::string> q = words(query);
    const std::set<std::string> wanted(q.begin(), q.end());
    std::vector<KeywordHit> hits;
    for (VectorHit& row : *rows) {
      auto text = row.metadata.find("text");
      if (text == row.metadata.end() || !text->is_string()) continue;
      float raw = 0;
      for (const std::string& w : words(text->get<std::string>())) raw += wanted.contains(w) ? 1.0f : 0.0f;
      if (raw > 0) hits.push_back(KeywordHit{std::move(row.id), std::move(row.metadata), 0, raw});
    }
    std::stable_sort(hits.begin(), hits.end(),
                     [](const KeywordHit& a, const KeywordHit& b) { return a.raw_score > b.raw_score; });
    if (hits.size() > k) hits.resize(k);
    std::vector<float> raw;
    for (const KeywordHit& h : hits) raw.push_back(h.raw_score);
    const std::vector<float> scaled = keyword::min_max_normalize(raw);
    for (std::size_t i = 0; i < hits.size(); ++i) hits[i].score = scaled[i];
    co_return hits;
  }

 private:
  SharedStorage store_;
  std::size_t dim_;
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"QUORVEL_GRAPH_ENABLED", "QUORVEL_CONSOLIDATOR_BACKEND", "QUORVEL_VERIFY_ENABLED",
                             "QUORVEL_CONSOLIDATE_ENABLED", "QUORVEL_EMBED_DIM"})
      env_.unset(name);
    env_.set("QUORVEL_EMBEDDER_DIR", "/nonexistent/quorvel-recipes-e");
    env_.set("QUORVEL_RERANKER_DIR", "/nonexistent/quorvel-recipes-r");
  }

  // The embedded store as it is: keyword search is not offered.
  SharedEngine embedded() {
    auto q = rt::block_on(Quorvel::open_with_embedder("memory://", std::make_shared<WordEmbedder>()));
    if (!q) throw std::runtime_error(q.error().message());
    return std::make_shared<const Quorvel>(std::move(*q));
  }
  // The embedded store with keyword search over its vector rows.
  SharedEngine searchable() {
    auto store = rt::block_on(EmbeddedStorage::connect("memory://"));
    if (!store) throw std::runtime_error(store.error().message());
    SharedStorage storage = *store;
    auto kw = std::make_shared<VectorRowKeyword>(storage, WordEmbedder::kDim);
    auto q = rt::block_on(Quorvel::open_with_storage(storage, kw, std::make_shared<WordEmbedder>()));
    if (!q) throw std::runtime_error(q.error().message());
    return std::make_shared<const Quorvel>(std::move(*q));
  }

  // Every live record of a kind in the development scope, decoded.
  template <class Record>
  std::vector<Record> stored(const Quorvel& q, std::string_view kind) {
    std::vector<Record> out;
    const std::string prefix = "quorvel:_dev_:" + std::string(kind) + ":";
    auto stream = rt::block_on(q.storage()->scan_range(Scope::dev(), prefix, std::nullopt));
    if (!stream) throw std::runtime_error(stream.error().message());
    while (auto item = rt::block_on(stream->next())) {
      if (!*item) throw std::runtime_error(item->error().message());
      out.push_back(Record::deserialize((**item).second.view()).value());
    }
    return out;
  }

  testing_env::EnvGuard env_;
};

inline std::vector<std::string> texts(const std::vector<Hit>& hits) {
  std::vector<std::string> out;
  for (const Hit& h : hits) out.push_back(h.text);
  return out;
}
inline std::vector<std::string> sorted_texts(const std::vector<Hit>& hits) {
  std::vector<std::string> out = texts(hits);
  std::sort(out.begin(), out.end());
  return out;
}

// Each recall failed with the embedded store's keyword refusal.
inline void expect_keyword_refused(const std::vector<Result<std::vector<Hit>>>& results) {
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().layer(), QuorvelError::Layer::Storage);
    EXPECT_TRUE(r.error().message().starts_with("storage: not supported: embedded backend: keyword_search"))
        << r.error().message();
  }
}

// The recall succeeded with exactly these texts, in any order.
inline void expect_texts(const Result<std::vector<Hit>>& hits, const std::vector<std::string>& want) {
  ASSERT_TRUE(hits) << hits.error().message();
  EXPECT_EQ(sorted_texts(*hits), want);
}

}  // namespace quorvel::recipes::testing
