/*
 * Tests CachedEmbedder over a recording inner embedder whose rows are [text length, call number],
 * so a cache hit shows up as an unchanged call count and equal rows. The tests cover deduplication
 * within a batch and insertion-order eviction that lookups do not refresh. They also cover
 * rejecting a wrong row count without caching anything, and reading the capacity from the
 * environment.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "env_guard.hpp"
#include "quorvel/diag.hpp"
#include "quorvel/engine/embed_cache.hpp"

using namespace quorvel;
using testing_env::EnvGuard;

namespace {

// Embeds a text as [length, call number]; records what it was sent.
class RecordingEmbedder : public Embedder {
 public:
  std::vector<std::vector<std::string>> calls;
  // When set, the returned rows are cut or padded to this count, imitating an inner embedder that
  // answers with the wrong number of rows.
  std::optional<std::size_t> rows_override;

  std::size_t dim() const override { return 2; }
  rt::Task<Result<std::vector<Embedding>>> embed_batch(std::span<const std::string_view> texts) override {
    calls.emplace_back(texts.begin(), texts.end());
    std::vector<Embedding> out;
    for (auto t : texts) out.push_back({static_cast<float>(t.size()), static_cast<float>(calls.size())});
    if (rows_override) out.resize(*rows_override);
    co_return out;
  }
};

std::vector<Embedding> embed(Embedder& e, std::vector<std::string_view> texts) {
  return rt::block_on(e.embed_batch(texts)).value();
}

}  // namespace

TEST(CachedEmbedder, RepeatedTextsGoInnerOnce) {
  auto inner = std::make_shared<RecordingEmbedder>();
  CachedEmbedder cache(inner, 8);
  // An empty batch is answered without calling the inner embedder.
  EXPECT_TRUE(embed(cache, {}).empty());
  EXPECT_TRUE(inner->calls.empty());

  auto out = embed(cache, {"A", "BB", "A"});
  ASSERT_EQ(inner->calls.size(), 1u);
  // The duplicate "A" is sent once, so the single inner call carries two texts.
  EXPECT_EQ(inner->calls[0].size(), 2u);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], out[2]);
  EXPECT_EQ(out[1][0], 2.0f);

  auto again = embed(cache, {"A", "BB", "A"});
  EXPECT_EQ(inner->calls.size(), 1u);
  EXPECT_EQ(again, out);

  // A mixed call sends only the miss.
  embed(cache, {"A", "CCC"});
  ASSERT_EQ(inner->calls.size(), 2u);
  EXPECT_EQ(inner->calls[1], std::vector<std::string>{"CCC"});
}

TEST(CachedEmbedder, LookupsDoNotRefreshEntries) {
  auto inner = std::make_shared<RecordingEmbedder>();
  CachedEmbedder cache(inner, 2);
  embed(cache, {"A"});
  embed(cache, {"B"});
  embed(cache, {"A"});  // a hit
  embed(cache, {"C"});  // evicts A, the oldest insertion
  // Traced with capacity 2: A and B are inserted, the hit on A leaves the order alone, and C
  // evicts A. So B still hits and A costs one more inner call.
  std::size_t before = inner->calls.size();
  embed(cache, {"B"});
  EXPECT_EQ(inner->calls.size(), before);
  embed(cache, {"A"});
  EXPECT_EQ(inner->calls.size(), before + 1);
}

TEST(CachedEmbedder, WrongRowCountFailsAndCachesNothing) {
  auto inner = std::make_shared<RecordingEmbedder>();
  CachedEmbedder cache(inner, 8);
  inner->rows_override = 3;
  auto r = rt::block_on(cache.embed_batch(std::vector<std::string_view>{"a", "b", "c", "d"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "storage: backend: cached embedder inner returned 3 rows for 4 inputs");
  inner->rows_override.reset();
  embed(cache, {"a"});
  EXPECT_EQ(inner->calls.size(), 2u);  // "a" was not cached by the failed call
}

TEST(CachedEmbedder, CapacityFromTheEnvironment) {
  auto inner = std::make_shared<RecordingEmbedder>();
  EnvGuard env;
  env.set("QUORVEL_EMBED_CACHE_CAPACITY", " 0 ");
  // " 0 " trims to zero, which gives back the inner embedder unwrapped.
  EXPECT_EQ(maybe_cached_embedder(inner), inner);
  env.set("QUORVEL_EMBED_CACHE_CAPACITY", "16");
  auto cached = std::dynamic_pointer_cast<CachedEmbedder>(maybe_cached_embedder(inner));
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->capacity(), 16u);
  EXPECT_EQ(cached->dim(), 2u);
}
