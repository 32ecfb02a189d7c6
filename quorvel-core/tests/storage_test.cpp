#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "fake_storage.hpp"
#include "quorvel/core/embedder.hpp"
#include "quorvel/core/storage/keyword.hpp"

using namespace quorvel;

namespace {

class GraphStorage : public fake::FakeStorage {
 public:
  rt::Task<StorageResult<GraphResult>> graph_traverse(const Scope&, const GraphQuery& q, std::optional<Hlc>) override {
    GraphResult r;
    r.columns = {q.query};
    co_return r;
  }
};

}  // namespace

TEST(StoragePort, Defaults) {
  auto storage = std::make_shared<GraphStorage>();
  Scope s = Scope::dev();
  GraphQuery q{"g", "MATCH (n) RETURN n", {}};
  rt::block_on([&]() -> rt::Task<void> {
    EXPECT_TRUE(co_await storage->health_check());
    co_await storage->insert_dedupe_key(s, "k", Lsn{1, 1});
    auto found = co_await storage->lookup_by_dedupe_key(s, "k");
    EXPECT_TRUE(found.has_value() && !found->has_value());

    auto hot = co_await storage->hot_keys(5);
    EXPECT_EQ(hot.error().message(), "not supported: hot_keys_unsupported: backend has no hot-key sketch");
    std::vector<float> v{1, 0};
    auto nav = co_await storage->vector_navigate(s, "chunks", v, 3, NavigateOptions{});
    EXPECT_EQ(nav.error().message(), "not supported: graph_navigate_unsupported: backend has no native navigate");
    auto inv = co_await storage->invalidate_range(s, "chunks", "a", "b", "c", 0, 1);
    EXPECT_EQ(inv.error().message(), "not supported: invalidate_range not implemented for this StoragePort backend");

    auto plain = co_await storage->graph_traverse_decayed(s, q, std::nullopt, nullptr);
    EXPECT_EQ(plain->columns, std::vector<std::string>{"MATCH (n) RETURN n"});
    DecaySettings decay{0.5, std::nullopt};
    auto decayed = co_await storage->graph_traverse_decayed(s, q, std::nullopt, &decay);
    EXPECT_EQ(decayed.error().message(), "not supported: graph_decay_unsupported: backend has no native decay traversal");

    // Without its own graph_traverse the default hands back that error.
    fake::FakeStorage bare;
    auto refused = co_await bare.graph_traverse_decayed(s, q, std::nullopt, nullptr);
    EXPECT_EQ(refused.error(), fake::FakeStorage::refused());
  }());
}

TEST(Keyword, MinMaxNormalize) {
  struct Case {
    std::vector<float> in;
    std::vector<float> out;
  };
  const Case cases[] = {
      {{}, {}},
      {{3.0f}, {1.0f}},
      {{2.0f, 2.0f, 2.0f}, {1.0f, 1.0f, 1.0f}},
      {{1.0f, 3.0f, 2.0f}, {0.0f, 1.0f, 0.5f}},
      {{1.0f, 1.0f + 1e-7f}, {1.0f, 1.0f}},
      {{-4.0f, 0.0f}, {0.0f, 1.0f}},
  };
  for (const auto& c : cases) EXPECT_EQ(keyword::min_max_normalize(c.in), c.out);
}

TEST(Embedder, NoopGivesZeroVectors) {
  NoopEmbedder e(768);
  EXPECT_EQ(e.dim(), 768u);
  std::vector<std::string_view> texts{"a", "b", "c"};
  auto out = rt::block_on(e.embed_batch(texts)).value();
  ASSERT_EQ(out.size(), 3u);
  for (const auto& v : out) EXPECT_EQ(v, std::vector<float>(768, 0.0f));
  EXPECT_TRUE(rt::block_on(e.embed_batch({})).value().empty());
  NoopEmbedder zero(0);
  EXPECT_EQ(rt::block_on(zero.embed_batch(texts)).value(), std::vector<Embedding>(3));
}

// Runtime threads are never joined: a queue reader can still be building
// empty values while the process runs its static destructors.
TEST(SharedBytes, EmptyValuesOutliveStaticDestruction) {
  // A fresh process, free of the runtime threads that other tests started.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static std::atomic<bool> started{false};
        std::thread([] {
          for (;;) {
            SharedBytes b;
            started = b.size() == 0;
          }
        }).detach();
        while (!started) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Filter, CopiesAreDeep) {
  Filter f = Filter::all({Filter::eq("a", 1),
                          Filter::any({Filter::prefix("src", "chat:"), Filter::valid_time(Hlc{5, 0, 0}, std::nullopt)})});
  Filter copy = f;
  EXPECT_EQ(copy, f);
  std::get<Filter::Eq>(std::get<Filter::And>(copy.node).all[0].node).value = 2;
  EXPECT_NE(copy, f);
  EXPECT_EQ(std::get<Filter::Eq>(std::get<Filter::And>(f.node).all[0].node).value, 1);
}

TEST(Filter, Matches) {
  const json::Value meta = {{"n", 42},   {"s", "chat:alice"}, {"f", 1.5},
                            {"o", {{"k", 1}}},   {"p", {{"deep", {{"t", "x:y"}}}}},
                            {"b", true}, {"a.b", 7},          {"arr", json::Value::array({json::Value{{"k", 1}}})}};
  const Hlc at{100, 0, 0};
  struct Case {
    Filter filter;
    bool expect;
  };
  const Case cases[] = {
      {Filter::eq("n", 42), true},
      {Filter::eq("n", "42"), false},
      {Filter::eq("n", 42.0), true},
      {Filter::eq("b", true), true},
      {Filter::eq("b", 1), false},
      {Filter::eq("missing", nullptr), false},
      {Filter::eq("o", json::Value{{"k", 1}}), true},
      {Filter::prefix("s", "chat:"), true},
      {Filter::prefix("s", "Chat:"), false},
      {Filter::prefix("s", "chat%"), false},
      {Filter::prefix("s", ""), true},
      {Filter::prefix("n", "4"), false},
      {Filter::all({}), true},
      {Filter::any({}), false},
      {Filter::all({Filter::eq("n", 42), Filter::prefix("s", "chat")}), true},
      {Filter::any({Filter::eq("n", 1), Filter::prefix("s", "chat")}), true},
      {Filter::valid_time(std::nullopt, std::nullopt), true},
      {Filter::valid_time(Hlc{100, 0, 0}, std::nullopt), true},
      {Filter::valid_time(std::nullopt, Hlc{100, 0, 0}), false},
      {Filter::valid_time(Hlc{50, 0, 0}, Hlc{100, 0, 1}), true},
      // Dotted names walk nested objects, with the same typed Eq and exact prefix.
      {Filter::eq("o.k", 1), true},
      {Filter::eq("o.k", "1"), false},
      {Filter::prefix("p.deep.t", "x:"), true},
      {Filter::prefix("p.deep.t", "X:"), false},
      {Filter::eq("p.deep", json::Value{{"t", "x:y"}}), true},
      {Filter::eq("o.missing", nullptr), false},
      {Filter::eq("n.k", 42), false},
      {Filter::eq("arr.0.k", 1), false},
      {Filter::eq("a.b", 7), false},
      {Filter::eq("o..k", 1), false},
      {Filter::eq(".o.k", 1), false},
      {Filter::eq("o.k.", 1), false},
      {Filter::eq("", 1), false},
      {Filter::all({Filter::eq("o.k", 1), Filter::any({Filter::prefix("p.deep.t", "x")})}), true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(cases[i].filter.matches(meta, at), cases[i].expect) << "case " << i;
  EXPECT_FALSE(Filter::eq("n", 42).matches(json::Value::array(), at));

  // Records without valid time pass every range, and each range node reports it.
  int untimed = 0;
  Filter nested = Filter::all({Filter::valid_time(Hlc{1, 0, 0}, Hlc{2, 0, 0}),
                               Filter::any({Filter::valid_time(std::nullopt, Hlc{1, 0, 0})})});
  EXPECT_TRUE(nested.matches(meta, std::nullopt, [&] { ++untimed; }));
  EXPECT_EQ(untimed, 2);
}
