// The engine on a "vesk://" URL against the stand-in server: open, ingest,
// recall (server-side and in-process fusion), scans, scopes and queues.
#include <gtest/gtest.h>

#include "env_guard.hpp"
#include "quorvel/core/keyspace.hpp"
#include "quorvel/engine/handle.hpp"
#include "quorvel/engine/scoped.hpp"
#include "quorvel/engine/working_memory.hpp"
#include "quorvel/veskdb_test/server.hpp"
#include "word_embedder.hpp"
#include "worker_fixtures.hpp"

using namespace quorvel;
using testing_env::EnvGuard;
using testing_embed::WordEmbedder;

namespace {

// Each test opens a fresh engine on the shared server's vesk URL, with a WordEmbedder passed in
// directly and the model directories pointed at paths that don't exist.
class VeskEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("QUORVEL_EMBEDDER_DIR", "/nonexistent/quorvel-vesk-e");
    env_.set("QUORVEL_RERANKER_DIR", "/nonexistent/quorvel-vesk-r");
    env_.unset("QUORVEL_CONSOLIDATOR_BACKEND");
    // Left unset, the dimension falls back to 768, which matches WordEmbedder::kDim.
    env_.unset("QUORVEL_EMBED_DIM");
    // The server instance is shared by every test, so its data is reset here. Otherwise, scopes
    // and episodes from earlier tests would show up in scans and scope listings.
    server().reset();
    auto q = rt::block_on(Quorvel::open_with_embedder(server().vesk_url(), std::make_shared<WordEmbedder>()));
    ASSERT_TRUE(q) << q.error().message();
    q_ = std::move(*q);
  }
  static veskdb_test::TestServer& server() { return veskdb_test::TestServer::shared(); }
  // A failed ingest records a non-fatal failure and returns a default Lsn, so the test can go on
  // and report more.
  Lsn ingest(const Scope& s, std::string source, std::string body) {
    auto lsn = rt::block_on(q_->scoped(s).ingest(EpisodeBuilder::make(std::move(source), std::move(body))));
    EXPECT_TRUE(lsn) << (lsn ? "" : lsn.error().message());
    return lsn.value_or(Lsn{});
  }
  std::vector<std::string> texts(Result<std::vector<Hit>> hits) {
    EXPECT_TRUE(hits) << (hits ? "" : hits.error().message());
    std::vector<std::string> out;
    if (hits)
      for (const auto& h : *hits) out.push_back(h.text);
    return out;
  }
  // Each log entry is one command sent to the server, held as its arguments. This returns true if
  // any argument of any command equals word.
  bool sent(std::string_view word) {
    for (const auto& c : server().log())
      for (const auto& a : c)
        if (a == word) return true;
    return false;
  }

  EnvGuard env_;
  std::optional<Quorvel> q_;
  Scope team_ = Scope::make("team-a").value();
  Scope other_ = Scope::make("team-b").value();
};

TEST_F(VeskEngine, IngestsAndRecallsWithinEachScope) {
  EXPECT_TRUE(q_->vesk_storage());
  ingest(team_, "docs/fruit.md", "# Fruit\n\napple banana cherry");
  ingest(team_, "docs/tools.md", "# Tools\n\nhammer nails and a saw");
  // This document shares both query words but lives in the other scope, so recall in team_ must
  // never return it.
  ingest(other_, "docs/secret.md", "# Secret\n\napple banana secret");

  auto hits = texts(rt::block_on(q_->scoped(team_).recall(Query::of("apple banana"))));
  ASSERT_FALSE(hits.empty());
  // Under the bag-of-words embedding, this is the only team_ text containing both query words, so
  // it ranks first.
  EXPECT_EQ(hits[0], "apple banana cherry");
  for (const auto& t : hits) EXPECT_EQ(t.find("secret"), std::string::npos);

  // A vector and keyword pair over one index is fused on the server.
  server().clear_log();
  // Reciprocal-rank fusion with constant 60 of a vector search and a BM25 search, both over the
  // "chunks" index with 10 results each, cut to the top 5.
  auto plan = Vector::make("chunks", 10).and_(Keyword::bm25("chunks", 10)).fuse_rrf(60).top(5);
  auto fused = texts(rt::block_on(q_->scoped(team_).dsl().with_root(std::make_unique<TopRetriever>(std::move(plan)))
                                      .execute(Query::of("apple"))));
  ASSERT_FALSE(fused.empty());
  EXPECT_EQ(fused[0], "apple banana cherry");
  // A HYBRID command in the log shows the fusion was delegated to the server.
  EXPECT_TRUE(sent("HYBRID"));

  // Pinned to a moment, the engine fuses itself from as-of searches.
  server().clear_log();
  Query pinned = Query::of("apple");
  // Pinning the query to a moment makes the engine run separate AS_OF searches and fuse them
  // itself, which the next checks confirm through the log.
  pinned.as_of = Hlc{4000000000000ull, 0, 0};
  auto plan2 = Vector::make("chunks", 10).and_(Keyword::bm25("chunks", 10)).fuse_rrf(60).top(5);
  auto as_of = texts(rt::block_on(q_->scoped(team_).dsl().with_root(std::make_unique<TopRetriever>(std::move(plan2)))
                                      .execute(std::move(pinned))));
  ASSERT_FALSE(as_of.empty());
  EXPECT_EQ(as_of[0], "apple banana cherry");
  EXPECT_FALSE(sent("HYBRID"));
  EXPECT_TRUE(sent("AS_OF"));
}

TEST_F(VeskEngine, ScansScopesAndQueues) {
  ingest(team_, "docs/a.md", "# A\n\nalpha text");
  ingest(other_, "docs/b.md", "# B\n\nbeta text");
  // Two episodes were ingested, but the scan covers only team_'s episode key prefix, so exactly
  // one is found.
  auto stream = rt::block_on(q_->storage()->scan_range(team_, keyspace::scope_prefix(team_) + "episode:", std::nullopt));
  ASSERT_TRUE(stream);
  int episodes = 0;
  while (auto item = rt::block_on(stream->next())) {
    ASSERT_TRUE(*item);
    ++episodes;
  }
  EXPECT_EQ(episodes, 1);
  auto page = rt::block_on(q_->storage()->list_scopes(std::nullopt, 10, std::nullopt));
  ASSERT_TRUE(page);
  std::vector<std::string> names;
  for (const auto& s : page->scopes) names.push_back(s.str());
  // Because the server was reset in SetUp, only the two scopes used here exist, and they come back
  // in name order.
  EXPECT_EQ(names, (std::vector<std::string>{"team-a", "team-b"}));
  // Ingest told the consolidation queue, whichever scope it wrote.
  EXPECT_TRUE(q_->storage()->capabilities().queues);
  bool pushed = false;
  for (const auto& c : server().log())
    if (c.size() > 2 && c[0] == "MQ" && c[1] == "PUSH" && c[2] == "quorvel:__quorvel_consolidate__") pushed = true;
  EXPECT_TRUE(pushed);
}

// Two tenants whose sources share a prefix: each one's working memory takes
// only the events its own scope published and leaves the other's queued.
TEST_F(VeskEngine, WorkingMemoryTakesOnlyItsOwnScopesEvents) {
  ingest(team_, "chat/one", "# One\n\nfirst team note");
  ingest(other_, "chat/two", "# Two\n\nsecond team note");
  auto recorder = std::make_shared<testq::RecordingConsolidator>();
  q_->consolidator_pipeline()->install_consolidator(recorder);

  // team_'s working memory over the shared "chat/" prefix must hand the recorder only chat/one,
  // even though chat/two was queued too.
  ASSERT_TRUE(rt::block_on(WorkingMemory::make(*q_, team_, "chat/").consolidate()));
  EXPECT_EQ(recorder->sources(), std::vector<std::string>{"chat/one"});
  // The other scope's event went back under its own scope.
  std::vector<std::string> pushed_scopes;
  for (const auto& c : server().log())
    if (c.size() > 4 && c[0] == "MQ" && c[1] == "PUSH" && c[2] == "quorvel:__quorvel_consolidate__")
      pushed_scopes.push_back(c[4].substr(0, c[4].find('\n')));
  // The first two pushes come from the two ingests, team-a then team-b. Any further pushes are
  // team-b's event being put back, so at least three are expected.
  ASSERT_GE(pushed_scopes.size(), 3u);
  EXPECT_EQ(pushed_scopes[0], "quorvel-scope:team-a");
  for (std::size_t i = 1; i < pushed_scopes.size(); ++i) EXPECT_EQ(pushed_scopes[i], "quorvel-scope:team-b");

  ASSERT_TRUE(rt::block_on(WorkingMemory::make(*q_, other_, "chat/").consolidate()));
  // The recorder accumulates across calls. chat/two arriving now shows the event put back under
  // team-b survived for that scope's own working memory.
  EXPECT_EQ(recorder->sources(), (std::vector<std::string>{"chat/one", "chat/two"}));
}

}  // namespace
