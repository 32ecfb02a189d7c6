/*
 * Exercises retrieval through a Quorvel handle: recall on scoped views and on builders, metadata
 * filters, as-of reads, isolation between scopes, development-scope warnings, boosts, keyword
 * plans on the embedded backend, plus EpisodeBuilder and scoped ingest. The RecallTest fixture
 * changes the environment, then opens an in-memory store with a word embedder. It writes episodes
 * and chunks straight through atomic_write in the ingest layout, so recall finds them without
 * ingest running. RecallOn reruns its parametrized cases on a fresh store for each backend in
 * testing_backends::kAll, while TEST_F cases run on the in-memory store only.
 */
#include <gtest/gtest.h>

#include "backends.hpp"
#include "env_guard.hpp"
#include "quorvel/core/keyspace.hpp"
#include "quorvel/core/primitives.hpp"
#include "quorvel/diag.hpp"
#include "quorvel/engine/handle.hpp"
#include "quorvel/engine/scoped.hpp"
#include "word_embedder.hpp"

using namespace quorvel;
using testing_env::EnvGuard;
using testing_embed::WordEmbedder;

namespace {

// Both warnings are counted by exact text in DevelopmentScopeWarningsComeExactlyWhereDue, so any
// change in the emitted wording drops those counts to zero.
constexpr std::string_view kRecallWarning =
    "Quorvel::recall() uses Scope::dev() — migrate to engine.scoped(scope).recall() for scope-isolated retrieval";
constexpr std::string_view kBuilderWarning =
    "RetrievalBuilder using Scope::dev() default — migrate to engine.scoped(scope).dsl()";

// The Scope::make result is unwrapped without a check, so pass only names that make a valid scope.
Scope scope(std::string_view s) { return Scope::make(s).value(); }

class RecallTest : public ::testing::Test {
 protected:
  // The environment is changed before open_store, so it is in place while the store opens.
  void SetUp() override {
    env_.set("QUORVEL_EMBEDDER_DIR", "/nonexistent/quorvel-recall-e");
    env_.set("QUORVEL_RERANKER_DIR", "/nonexistent/quorvel-recall-r");
    env_.unset("QUORVEL_CONSOLIDATOR_BACKEND");
    env_.unset("QUORVEL_EMBED_DIM");
    q_ = open_store();
  }
  // Virtual so that RecallOn can swap the backend; the WordEmbedder attached here must match
  // WordEmbedder::embed in put_chunk, or query and chunk vectors would not be comparable.
  virtual Quorvel open_store() {
    return rt::block_on(Quorvel::open("memory://")).value().with_embedder(std::make_shared<WordEmbedder>());
  }

  // Lays an episode out as ingest does: the episode record, and per chunk its
  // record and its "chunks" vector with the ingest metadata.
  struct Stored {
    Episode episode;
    std::vector<Chunk> chunks;
    Lsn lsn;
  };
  // All records go into one atomic write, and its Lsn is kept: the episode, then a record and a
  // vector per chunk. Offsets count up from 0 in the order the chunks are given. Two chunks make
  // five ops: one episode put and two per chunk.
  Stored store(const Scope& sc, std::string source, std::vector<std::pair<std::string, std::vector<std::string>>> chunks) {
    Stored s{Episode::make(sc, source, "body", *q_->clock()), {}, {}};
    std::vector<WriteOp> ops;
    ops.push_back(write_op::KvPut{keyspace::episode_key(sc, s.episode.id), s.episode.serialize()});
    std::uint32_t offset = 0;
    for (auto& [text, path] : chunks) {
      Chunk c = Chunk::make(sc, s.episode.id, text, 4, offset++, path, *q_->clock());
      put_chunk(ops, c, source);
      s.chunks.push_back(std::move(c));
    }
    s.lsn = write(sc, ops);
    return s;
  }
  // The metadata keys are what filters match on: episode_id as a string, offset as a number and
  // source as given. This is why a string "1" finds no offset in FiltersRestrictTheCandidates.
  void put_chunk(std::vector<WriteOp>& ops, const Chunk& c, const std::string& source) {
    json::Value path = json::Value::array();
    for (const auto& h : c.heading_path) path.push_back(h);
    json::Value meta{{"episode_id", c.episode_id.to_string()},
                     {"heading_path", path},
                     {"offset", c.offset},
                     {"source", source},
                     {"text", c.text}};
    ops.push_back(write_op::KvPut{keyspace::chunk_key(c.scope, c.id), c.serialize()});
    // The vector id is the chunk id's byte string, which the tests compare with Hit::id.
    ops.push_back(write_op::VectorUpsert{"chunks", c.id.byte_string(), WordEmbedder::embed(c.text), std::move(meta)});
  }
  // A failed write is unwrapped without a check, so a storage error ends the test at this point.
  Lsn write(const Scope& sc, const std::vector<WriteOp>& ops) {
    return rt::block_on(q_->storage()->atomic_write(sc, ops)).value();
  }

  Result<std::vector<Hit>> recall(const Scope& sc, Query query) {
    return rt::block_on(q_->scoped(sc).recall(std::move(query)));
  }
  Result<std::vector<Hit>> execute(RetrievalBuilder b, Query query) {
    return rt::block_on(std::move(b).execute(std::move(query)));
  }

  EnvGuard env_;
  std::optional<Quorvel> q_;
  Scope team_ = scope("team-a");
};

// The same cases on an empty store of each backend.
class RecallOn : public RecallTest, public ::testing::WithParamInterface<testing_backends::Backend> {
 protected:
  // Throws with the backend's own message, so a store that cannot open fails SetUp with a readable
  // reason.
  Quorvel open_store() override {
    const std::string url = testing_backends::fresh_store_url(GetParam(), env_);
    auto q = rt::block_on(Quorvel::open_with_embedder(url, std::make_shared<WordEmbedder>()));
    if (!q) throw std::runtime_error(q.error().message());
    return std::move(*q);
  }
};
INSTANTIATE_TEST_SUITE_P(Backends, RecallOn, ::testing::ValuesIn(testing_backends::kAll),
                         testing_backends::BackendName());

std::vector<std::string> texts(const std::vector<Hit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.text);
  return out;
}

Query query(std::string text, std::optional<Filter> filter = std::nullopt, std::optional<Hlc> as_of = std::nullopt) {
  Query q = Query::of(std::move(text));
  q.filter = std::move(filter);
  q.as_of = as_of;
  return q;
}

}  // namespace

// "apple banana" shares two words with the first chunk, one with the second and none with the
// third. All three still return, since the store holds only three chunks. Scores must fall
// strictly, and the second hit is checked field by field against what store() wrote.
TEST_P(RecallOn, ReturnsHydratedHitsBestFirst) {
  Stored fruit = store(team_, "docs/fruit.md",
                       {{"apple banana cherry", {"Fruit"}}, {"apple pie recipe with cinnamon", {"Fruit", "Baking"}}});
  Stored tools = store(team_, "notes/tools.md", {{"hammer nails and a saw", {}}});

  auto hits = recall(team_, query("apple banana"));
  ASSERT_TRUE(hits) << hits.error().message();
  ASSERT_EQ(hits->size(), 3u);
  EXPECT_EQ(texts(*hits), (std::vector<std::string>{"apple banana cherry", "apple pie recipe with cinnamon",
                                                    "hammer nails and a saw"}));
  EXPECT_GT((*hits)[0].score, (*hits)[1].score);
  EXPECT_GT((*hits)[1].score, (*hits)[2].score);

  const Hit& h = (*hits)[1];
  const Chunk& c = fruit.chunks[1];
  EXPECT_EQ(h.id, c.id.byte_string());
  EXPECT_EQ(h.source, "docs/fruit.md");
  EXPECT_EQ(h.heading_path, (std::vector<std::string>{"Fruit", "Baking"}));
  EXPECT_EQ(h.valid_from, c.bt.valid.start);
  EXPECT_FALSE(h.valid_to);
  EXPECT_EQ(h.source_op, SourceOp::Vector);
  EXPECT_EQ(h.episode_id, fruit.episode.id.byte_string());
  EXPECT_FALSE(h.degraded);
  EXPECT_EQ((*hits)[2].source, "notes/tools.md");
  EXPECT_TRUE((*hits)[2].heading_path.empty());
  (void)tools;
}

// Every chunk contains "apple", so each case is decided by its filter alone. Sources are sorted
// before comparison, since rank order is not the point here.
TEST_P(RecallOn, FiltersRestrictTheCandidates) {
  Stored fruit = store(team_, "docs/fruit.md", {{"apple banana", {}}, {"apple crumble", {}}});
  store(team_, "docs/veg.md", {{"apple and carrot soup", {}}});
  store(team_, "notes/apple.md", {{"apple notes", {}}});

  struct Case {
    std::string name;
    std::optional<Filter> filter;
    std::vector<std::string> sources;
  };
  // Offset 1 exists only on fruit.md's second chunk; the other episodes each have one chunk at
  // offset 0. An empty any() matches nothing.
  const Case cases[] = {
      {"eq", Filter::eq("source", "docs/veg.md"), {"docs/veg.md"}},
      {"prefix", filter_str("source LIKE 'docs/%'").value(), {"docs/fruit.md", "docs/fruit.md", "docs/veg.md"}},
      {"eq on the episode", Filter::eq("episode_id", fruit.episode.id.to_string()), {"docs/fruit.md", "docs/fruit.md"}},
      {"eq is typed", Filter::eq("offset", "1"), {}},
      {"typed number", Filter::eq("offset", 1), {"docs/fruit.md"}},
      {"empty or", Filter::any({}), {}},
  };
  for (const auto& c : cases) {
    auto hits = recall(team_, query("apple", c.filter));
    ASSERT_TRUE(hits) << c.name << ": " << hits.error().message();
    std::vector<std::string> sources;
    for (const auto& h : *hits) sources.push_back(h.source);
    std::sort(sources.begin(), sources.end());
    EXPECT_EQ(sources, c.sources) << c.name;
  }

  // The builder's filter applies when the query has none.
  auto b = q_->scoped(team_).dsl().filter_str("source = 'notes/apple.md'");
  ASSERT_TRUE(b);
  auto hits = execute(std::move(*b), query("apple"));
  ASSERT_TRUE(hits);
  EXPECT_EQ(texts(*hits), (std::vector<std::string>{"apple notes"}));
}

// Embedded only: PostgreSQL keeps one row per id (a rewritten row has no
// earlier version), and vesk's version history is the server's, by its own
// clock in milliseconds.
TEST_F(RecallTest, AsOfStampReturnsTheVersionOfThatMoment) {
  Stored s = store(team_, "docs/plan.md", {{"launch plan draft one", {"Plan"}}});
  // The moment of the first write, taken from its Lsn, pins reads to the draft.
  const Hlc before{s.lsn.wall_ms, s.lsn.counter, 0};

  Chunk revised = s.chunks[0];
  revised.text = "launch plan final version";
  // Same chunk id with a fresh validity stamp: the write replaces the draft as the current
  // version, and the draft stays readable as of before.
  revised.bt = BiTemporal::now(*q_->clock());
  std::vector<WriteOp> ops;
  put_chunk(ops, revised, "docs/plan.md");
  write(team_, ops);

  auto now = recall(team_, query("launch plan"));
  ASSERT_TRUE(now);
  EXPECT_EQ(texts(*now), (std::vector<std::string>{"launch plan final version"}));

  auto then = recall(team_, query("launch plan", std::nullopt, before));
  ASSERT_TRUE(then) << then.error().message();
  ASSERT_EQ(then->size(), 1u);
  EXPECT_EQ((*then)[0].text, "launch plan draft one");
  EXPECT_EQ((*then)[0].source, "docs/plan.md");
  EXPECT_EQ((*then)[0].valid_from, s.chunks[0].bt.valid.start);

  // Pinned on the builder, and before anything was written.
  auto pinned = execute(q_->scoped(team_).dsl().as_of(before), query("launch plan"));
  ASSERT_TRUE(pinned);
  EXPECT_EQ(texts(*pinned), (std::vector<std::string>{"launch plan draft one"}));
  // A stamp this early predates every write, so nothing is visible yet.
  auto empty = recall(team_, query("launch plan", std::nullopt, Hlc{1, 0, 0}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Identical text in three scopes. Each scoped view must return only its own chunk, and
// q_->recall(), which falls back to Scope::dev(), must return only the dev chunk.
TEST_P(RecallOn, AScopedViewSeesOnlyItsOwnScope) {
  const Scope other = scope("team-b");
  Stored mine = store(team_, "a.md", {{"shared words here", {}}});
  Stored theirs = store(other, "b.md", {{"shared words here", {}}});
  Stored dev = store(Scope::dev(), "dev.md", {{"shared words here", {}}});

  for (const auto& [sc, expected] : {std::pair{team_, &mine}, std::pair{other, &theirs}}) {
    auto hits = recall(sc, query("shared words"));
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->size(), 1u) << sc.as_str();
    EXPECT_EQ((*hits)[0].id, expected->chunks[0].id.byte_string());
    EXPECT_EQ((*hits)[0].source, expected->episode.source);
  }
  auto unscoped = execute(q_->recall(), query("shared words"));
  ASSERT_TRUE(unscoped);
  ASSERT_EQ(unscoped->size(), 1u);
  EXPECT_EQ((*unscoped)[0].id, dev.chunks[0].id.byte_string());
}

// Each q_->recall() warns as the builder is made, so two builders give two warnings. The builder
// warning appears only on execute. second is never executed, so it adds nothing there.
TEST_F(RecallTest, DevelopmentScopeWarningsComeExactlyWhereDue) {
  store(team_, "a.md", {{"some text", {}}});
  diag::ScopedCapture capture;

  RetrievalBuilder first = q_->recall();
  RetrievalBuilder second = q_->recall();
  EXPECT_EQ(capture->count(kRecallWarning), 2u);
  EXPECT_EQ(capture->with_message(kRecallWarning)[0].level, diag::Level::Warn);
  EXPECT_EQ(capture->count(kBuilderWarning), 0u);
  ASSERT_TRUE(execute(std::move(first), query("text")));
  EXPECT_EQ(capture->count(kBuilderWarning), 1u);

  capture.sink().clear();
  // Views on a non-development scope emit neither warning, from either the view's recall or its
  // dsl builder.
  ScopedQuorvel view = q_->scoped(team_);
  RetrievalBuilder scoped_builder = view.dsl();
  EXPECT_EQ(scoped_builder.scope(), team_);
  ASSERT_TRUE(rt::block_on(view.recall(query("text"))));
  ASSERT_TRUE(execute(std::move(scoped_builder), query("text")));
  EXPECT_EQ(capture->count(kRecallWarning), 0u);
  EXPECT_EQ(capture->count(kBuilderWarning), 0u);

  // A view of the development scope meets only the builder's own warning.
  ASSERT_TRUE(rt::block_on(quorvel_scoped(*q_, Scope::dev()).recall(query("text"))));
  EXPECT_EQ(capture->count(kRecallWarning), 0u);
  EXPECT_EQ(capture->count(kBuilderWarning), 1u);
  (void)second;
}

// With no boost, "alpha beta" matches both query words and would rank first. A boost of 1.0 on the
// second chunk must lift "alpha gamma delta" above it.
TEST_F(RecallTest, BuildersCarryTheHandlesBoostCacheAndNoVeskStorage) {
  RetrievalBuilder b = q_->scoped(team_).dsl();
  EXPECT_EQ(b.boost_cache(), q_->boost_cache());
  EXPECT_FALSE(b.vesk_storage());
  EXPECT_EQ(b.storage(), q_->storage());
  EXPECT_EQ(b.embedder(), q_->embedder());
  // The default root is a Vector retriever on "chunks" with k of 30.
  const auto* root = dynamic_cast<const Vector*>(&b.root());
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->index(), "chunks");
  EXPECT_EQ(root->k(), 30u);

  // A boost moves a hit up end to end.
  Stored s = store(team_, "a.md", {{"alpha beta", {}}, {"alpha gamma delta", {}}});
  q_->boost_cache()->insert(team_, s.chunks[1].id, 1.0f);
  auto hits = recall(team_, query("alpha beta"));
  ASSERT_TRUE(hits);
  EXPECT_EQ(texts(*hits), (std::vector<std::string>{"alpha gamma delta", "alpha beta"}));
}

// A keyword retriever fails the whole plan, alone or fused with a vector retriever, and the exact
// error text is checked. A plan with vectors only still succeeds with the single stored chunk.
TEST_F(RecallTest, KeywordPlansFailOnTheEmbeddedBackend) {
  store(team_, "a.md", {{"some text", {}}});
  const std::string expected =
      "storage: not supported: embedded backend: keyword_search not yet implemented (FTS5 BM25 pending)";
  std::vector<RetrieverPtr> plans;
  plans.push_back(std::make_unique<Keyword>(Keyword::bm25("chunks", 10)));
  plans.push_back(std::make_unique<TopRetriever>(
      Vector::make("chunks", 10).and_(Keyword::bm25("chunks", 10)).fuse_rrf(60).top(10)));
  for (auto& plan : plans) {
    auto hits = execute(q_->scoped(team_).dsl().with_root(std::move(plan)), query("text"));
    ASSERT_FALSE(hits);
    EXPECT_EQ(hits.error().message(), expected);
  }
  auto vector_only = execute(
      q_->scoped(team_).dsl().with_root(std::make_unique<TopRetriever>(
          TopRetriever::make(std::make_unique<Vector>(Vector::make("chunks", 10)), 1))),
      query("text"));
  ASSERT_TRUE(vector_only);
  EXPECT_EQ(vector_only->size(), 1u);
}

TEST(EpisodeBuilder, MergesMetadataAndStampsEachEpisode) {
  // The second with_metadata overrides "turn" and adds "user", while "lang" from the first is
  // kept.
  EpisodeBuilder b = EpisodeBuilder::make("chat:u1/t1", "hello")
                         .with_metadata({{"lang", "en"}, {"turn", 1}})
                         .with_metadata({{"turn", 2}, {"user", "u1"}});
  EXPECT_EQ(b.metadata, (Metadata{{"lang", "en"}, {"turn", 2}, {"user", "u1"}}));

  auto clock = HlcClock::make();
  b.t_ref = UtcDateTime::from_unix_millis(1'700'000'000'000);
  // The copy is taken before b is moved from, so both episodes come from the same builder state.
  // Made in turn on one clock, they get distinct ids and rising valid starts.
  EpisodeBuilder copy = b;
  Episode first = std::move(b).into_episode(scope("team-a"), *clock);
  Episode second = std::move(copy).into_episode(scope("team-b"), *clock);
  EXPECT_NE(first.id, second.id);
  EXPECT_LT(first.bt.valid.start, second.bt.valid.start);
  EXPECT_EQ(first.bt.valid.start, first.bt.sys.start);
  EXPECT_FALSE(first.bt.valid.end);
  EXPECT_EQ(first.scope.as_str(), "team-a");
  EXPECT_EQ(second.scope.as_str(), "team-b");
  EXPECT_EQ(first.source, "chat:u1/t1");
  EXPECT_EQ(first.content, "hello");
  EXPECT_EQ(first.t_ref, UtcDateTime::from_unix_millis(1'700'000'000'000));
  EXPECT_EQ(first.metadata, second.metadata);

  // An id set on the builder is kept as the episode id rather than replaced.
  EpisodeBuilder fixed = EpisodeBuilder::make("s", "c");
  fixed.id = Ulid::generate();
  const Ulid id = *fixed.id;
  EXPECT_EQ(std::move(fixed).into_episode(Scope::dev(), *clock).id, id);
}

// Ingest goes through the view, and the episode is then read back by scanning the episode prefix
// under team_.
TEST_P(RecallOn, ScopedIngestStoresTheEpisodeInTheViewsScope) {
  auto lsn = rt::block_on(q_->scoped(team_).ingest(EpisodeBuilder::make("docs/x.md", "# Title\n\nSome body text.")));
  ASSERT_TRUE(lsn) << lsn.error().message();

  const std::string prefix = keyspace::scope_prefix(team_) + "episode:";
  auto stream = rt::block_on(q_->storage()->scan_range(team_, prefix, std::nullopt));
  ASSERT_TRUE(stream);
  // Only the first scanned record is checked; this store holds one episode under team_.
  auto item = rt::block_on(stream->next());
  ASSERT_TRUE(item && *item);
  auto episode = Episode::deserialize((*item)->second.view());
  ASSERT_TRUE(episode) << episode.error();
  EXPECT_EQ(episode->scope, team_);
  EXPECT_EQ(episode->source, "docs/x.md");

  auto hits = recall(team_, query("Some body text"));
  ASSERT_TRUE(hits);
  ASSERT_FALSE(hits->empty());
  EXPECT_EQ((*hits)[0].source, "docs/x.md");
}
