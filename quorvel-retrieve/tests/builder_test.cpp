/*
 * Tests RetrievalBuilder's defaults, dev-scope warning, filter and stamp passing, hydration, read
 * failures, bounded concurrency, boosts and recency against ScriptedStorage, plus the exact JSON
 * form of a Hit. The fixture writes serialized episodes and chunks under their keyspace keys and
 * scripts the vector search with rank, so each execution runs a search, then chunk reads, then
 * episode reads.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "fakes.hpp"
#include "quorvel/diag.hpp"
#include "quorvel/retrieve/builder.hpp"
#include "quorvel/retrieve/hydrate.hpp"

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// Expected once per execution on Scope::dev() and never on another scope.
constexpr std::string_view kDevWarning =
    "RetrievalBuilder using Scope::dev() default — migrate to engine.scoped(scope).dsl()";

// A store holding chunks and episodes as ingest lays them out; its vector
// search answers with the chunks given to `rank`.
class BuilderTest : public ::testing::Test {
 protected:
  // Stores the serialized episode under its keyspace key, so hydrate's episode read finds it.
  Ulid add_episode(const Scope& scope, std::string source) {
    Episode e = Episode::make(scope, std::move(source), "body", *clock_);
    storage_->rows[keyspace::episode_key(scope, e.id)] = e.serialize();
    return e.id;
  }
  Chunk add_chunk(const Scope& scope, const Ulid& episode, std::string text, std::vector<std::string> path = {}) {
    Chunk c = Chunk::make(scope, episode, std::move(text), 3, 0, std::move(path), *clock_);
    storage_->rows[keyspace::chunk_key(scope, c.id)] = c.serialize();
    return c;
  }
  // Replaces the scripted vector reply; each hit has null metadata and no rerank.
  void rank(std::vector<std::pair<Bytes, float>> hits) {
    storage_->vector_hits.clear();
    for (auto& [id, score] : hits) storage_->vector_hits.push_back(VectorHit{id, nullptr, score, false});
  }
  RetrievalBuilder builder() { return RetrievalBuilder(storage_, keyword_, embedder_); }
  Result<std::vector<Hit>> execute(RetrievalBuilder b, Query q = Query::of("q")) {
    return run(std::move(b).execute(std::move(q)));
  }

  SharedClock clock_ = HlcClock::make();
  std::shared_ptr<ScriptedStorage> storage_ = std::make_shared<ScriptedStorage>();
  std::shared_ptr<ScriptedKeyword> keyword_ = std::make_shared<ScriptedKeyword>();
  std::shared_ptr<FakeEmbedder> embedder_ = std::make_shared<FakeEmbedder>();
  Scope team_ = scope_of("team-a");
};

std::vector<std::string> texts(const std::vector<Hit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.text);
  return out;
}

// Halves a score once age reaches 10; under the recency test's stamps the old chunk's age does and
// the fresh one's does not.
struct Halve final : RecencyScorer {
  float score(float age, float current) const override { return age >= 10.0f ? current / 2 : current; }
};
// Returns NaN, so the test can check that a NaN rescore keeps the prior score.
struct Broken final : RecencyScorer {
  float score(float, float) const override { return std::nanf(""); }
};

}  // namespace

// The default root is Vector over "chunks" with k 30, on the dev scope, with no options set.
TEST_F(BuilderTest, StartsAsAVectorSearchOfThirtyChunksOnTheDevelopmentScope) {
  RetrievalBuilder b = builder();
  const auto* root = dynamic_cast<const Vector*>(&b.root());
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->index(), "chunks");
  EXPECT_EQ(root->k(), 30u);
  EXPECT_EQ(b.scope(), Scope::dev());
  EXPECT_FALSE(b.filter_value());
  EXPECT_FALSE(b.as_of_stamp());
  EXPECT_FALSE(b.vesk_storage());
  EXPECT_FALSE(b.boost_cache());
  EXPECT_FALSE(b.has_recency());
  EXPECT_FALSE(b.degraded());

  auto parsed = builder().filter_str("source LIKE 'docs/%'");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->filter_value(), Filter::prefix("source", "docs/"));
  // Two clauses joined by AND are refused as Unsupported, because text follows the first literal.
  auto refused = builder().filter_str("source = 'docs' AND x = 'y'");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), FilterParseError::Unsupported);
}

TEST_F(BuilderTest, WarnsOnEveryExecutionOnTheDevelopmentScopeOnly) {
  diag::ScopedCapture capture;
  ASSERT_TRUE(execute(builder()));
  ASSERT_TRUE(execute(builder()));
  // Two executions on the dev scope give two warnings.
  auto warnings = capture->with_message(kDevWarning);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].target, "quorvel_retrieve::builder");
  EXPECT_EQ(warnings[0].level, diag::Level::Warn);
  // A team scope adds no third warning.
  ASSERT_TRUE(execute(builder().with_scope(team_)));
  EXPECT_EQ(capture->count(kDevWarning), 2u);
}

TEST_F(BuilderTest, PassesFilterAndStampToSearchesAndReadsOfNowSeeEverything) {
  const Filter mine = Filter::eq("source", "query"), theirs = Filter::eq("source", "builder");
  const Hlc pinned{100, 2, 0}, builder_pin{50, 0, 0};
  Ulid ep = add_episode(team_, "s");
  Chunk c = add_chunk(team_, ep, "text");
  rank({{c.id.byte_string(), 0.5f}});

  struct Case {
    std::string name;
    std::optional<Filter> query_filter, builder_filter, searched_filter;
    std::optional<Hlc> query_as_of, builder_as_of, searched_as_of;
    Hlc read_at;
  };
  // With no filter or stamp anywhere, reads use Hlc::latest(); the builder's values reach both the
  // search and the reads; when both are set, the query's filter and pin win, so reads happen at
  // {100,2,0}.
  const Case cases[] = {
      {"none anywhere", {}, {}, {}, {}, {}, {}, Hlc::latest()},
      {"builder's", {}, theirs, theirs, {}, builder_pin, builder_pin, builder_pin},
      {"query's win", mine, theirs, mine, pinned, builder_pin, pinned, pinned},
  };
  for (const auto& c : cases) {
    storage_->searches.clear();
    storage_->reads.clear();
    RetrievalBuilder b = builder().with_scope(team_);
    if (c.builder_filter) b = std::move(b).filter(*c.builder_filter);
    if (c.builder_as_of) b = std::move(b).as_of(*c.builder_as_of);
    auto out = execute(std::move(b), Query{"q", c.query_filter, c.query_as_of, 30});
    ASSERT_TRUE(out) << c.name;
    ASSERT_EQ(storage_->searches.size(), 1u);
    EXPECT_EQ(storage_->searches[0].filter, c.searched_filter) << c.name;
    EXPECT_EQ(storage_->searches[0].as_of, c.searched_as_of) << c.name;
    ASSERT_EQ(storage_->reads.size(), 2u) << c.name;  // the chunk, then its episode
    for (const auto& r : storage_->reads) EXPECT_EQ(r.as_of, c.read_at) << c.name << " " << r.key;
  }
}

TEST_F(BuilderTest, HydratesHitsInOrderFromChunksAndEpisodes) {
  Ulid ep1 = add_episode(team_, "docs/a.md");
  Ulid ep2 = Ulid::generate();  // never stored
  Chunk a = add_chunk(team_, ep1, "alpha", {"Intro", "Setup"});
  Chunk b = add_chunk(team_, ep1, "beta");
  Chunk orphan = add_chunk(team_, ep2, "gamma");
  Ulid missing = Ulid::generate();
  Ulid corrupt = Ulid::generate();
  storage_->rows[keyspace::chunk_key(team_, corrupt)] = "{\"id\":";
  // b and a hydrate with ep1's source; missing has no row and is dropped silently; short-id has no
  // key, so it gets no read; corrupt fails to decode and warns; orphan's episode was never stored,
  // so it keeps an empty source. The result follows rank order: beta, alpha, gamma.
  rank({{b.id.byte_string(), 0.9f},
        {missing.byte_string(), 0.8f},
        {"short-id", 0.7f},
        {a.id.byte_string(), 0.6f},
        {corrupt.byte_string(), 0.5f},
        {orphan.id.byte_string(), 0.4f}});

  diag::ScopedCapture capture;
  // with_degraded(true) marks every hit degraded, though no branch flagged any.
  auto out = execute(builder().with_scope(team_).with_degraded(true));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(texts(*out), (std::vector<std::string>{"beta", "alpha", "gamma"}));
  const Hit& h = (*out)[1];
  EXPECT_EQ(h.id, a.id.byte_string());
  EXPECT_EQ(h.score, 0.6f);
  EXPECT_EQ(h.source, "docs/a.md");
  EXPECT_EQ(h.heading_path, (std::vector<std::string>{"Intro", "Setup"}));
  EXPECT_EQ(h.valid_from, a.bt.valid.start);
  EXPECT_FALSE(h.valid_to);
  EXPECT_EQ(h.episode_id, ep1.byte_string());
  EXPECT_TRUE(h.degraded);
  EXPECT_EQ(h.source_op, SourceOp::Vector);
  EXPECT_EQ((*out)[2].source, "");  // its episode is missing
  EXPECT_EQ(capture->count("chunk record does not decode; hit dropped"), 1u);

  // One read per distinct episode, whatever the number of its hits.
  EXPECT_EQ(storage_->reads_of("episode").size(), 2u);
  EXPECT_EQ(storage_->reads_of("chunk").size(), 5u);  // the short id has no key
}

TEST_F(BuilderTest, OneFailingReadFailsTheRecall) {
  Ulid ep = add_episode(team_, "s");
  Chunk a = add_chunk(team_, ep, "alpha");
  Chunk b = add_chunk(team_, ep, "beta");
  rank({{a.id.byte_string(), 0.9f}, {b.id.byte_string(), 0.8f}});

  // A failing chunk read fails the recall even though the other chunk read succeeded.
  storage_->failing = {keyspace::chunk_key(team_, b.id)};
  auto out = execute(builder().with_scope(team_));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "storage: backend: disk on fire");

  storage_->failing = {keyspace::episode_key(team_, ep)};
  out = execute(builder().with_scope(team_));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "storage: backend: disk on fire");

  storage_->failing.clear();
  // The count below is cumulative: two chunk reads from each of the first two runs.
  storage_->search_error = StorageError::backend("search down");
  out = execute(builder().with_scope(team_));
  EXPECT_EQ(out.error().message(), "storage: backend: search down");
  EXPECT_EQ(storage_->reads_of("chunk").size(), 4u);  // nothing read after a failed search
}

TEST_F(BuilderTest, KeepsAtMostThirtyTwoReadsInFlight) {
  Ulid ep = add_episode(team_, "s");
  std::vector<std::pair<Bytes, float>> ranked;
  // A hundred chunks under one episode, so chunk reads dominate the concurrency being measured.
  for (int i = 0; i < 100; ++i) {
    std::string text = std::to_string(i);
    text.insert(0, 1, 'c');
    ranked.emplace_back(add_chunk(team_, ep, std::move(text)).id.byte_string(), 1.0f);
  }
  rank(ranked);
  // The delay keeps reads open so they overlap; more than one in flight shows concurrency, and at
  // most 32 shows the bound.
  storage_->read_delay = std::chrono::milliseconds(2);
  auto out = execute(builder().with_scope(team_));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 100u);
  EXPECT_EQ((*out)[57].text, "c57");
  EXPECT_LE(storage_->max_in_flight.load(), 32);
  EXPECT_GT(storage_->max_in_flight.load(), 1);
}

TEST_F(BuilderTest, BoostsAddToScoresAndReorderOnlyWhenFound) {
  Ulid ep = add_episode(team_, "s");
  Chunk a = add_chunk(team_, ep, "first");
  Chunk b = add_chunk(team_, ep, "second");
  rank({{a.id.byte_string(), 0.9f}, {b.id.byte_string(), 0.6f}});
  auto cache = std::make_shared<BoostCache>(16);
  cache->insert(scope_of("other"), b.id, 5.0f);  // another scope's entry does not apply

  auto out = execute(builder().with_scope(team_).with_boost_cache(cache));
  ASSERT_TRUE(out);
  EXPECT_EQ(texts(*out), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ((*out)[1].score, 0.6f);

  // A same-scope boost of 0.5 lifts second to 1.1, above first's 0.9, so the order flips while
  // first's score stays unchanged.
  cache->insert(team_, b.id, 0.5f);
  out = execute(builder().with_scope(team_).with_boost_cache(cache));
  ASSERT_TRUE(out);
  EXPECT_EQ(texts(*out), (std::vector<std::string>{"second", "first"}));
  EXPECT_EQ((*out)[0].score, 0.5f + 0.6f);
  EXPECT_EQ((*out)[1].score, 0.9f);
}

TEST_F(BuilderTest, RecencyRescoresTimedHitsByTheirAgeAtTheStamp) {
  Ulid ep = add_episode(team_, "s");
  Chunk old_one = add_chunk(team_, ep, "old");
  Chunk fresh = add_chunk(team_, ep, "fresh");
  Chunk untimed = add_chunk(team_, ep, "untimed");
  untimed.bt = BiTemporal{};  // all-zero stamps: no timestamp
  storage_->rows[keyspace::chunk_key(team_, untimed.id)] = untimed.serialize();
  // Against the stamp of 100000, old at 1000 is halved from 0.9 to 0.45, fresh at 95000 keeps 0.7,
  // and untimed keeps 0.8 and leads.
  old_one.bt = BiTemporal::at(Hlc{1'000, 0, 0});
  storage_->rows[keyspace::chunk_key(team_, old_one.id)] = old_one.serialize();
  fresh.bt = BiTemporal::at(Hlc{95'000, 0, 0});
  storage_->rows[keyspace::chunk_key(team_, fresh.id)] = fresh.serialize();
  rank({{old_one.id.byte_string(), 0.9f}, {untimed.id.byte_string(), 0.8f}, {fresh.id.byte_string(), 0.7f}});

  auto out = execute(builder().with_scope(team_).as_of(Hlc{100'000, 0, 0}).with_recency({std::make_shared<Halve>()}));
  ASSERT_TRUE(out);
  EXPECT_EQ(texts(*out), (std::vector<std::string>{"untimed", "fresh", "old"}));
  EXPECT_EQ((*out)[0].score, 0.8f);
  EXPECT_EQ((*out)[2].score, 0.45f);

  out = execute(builder().with_scope(team_).as_of(Hlc{100'000, 0, 0}).with_recency({std::make_shared<Broken>()}));
  ASSERT_TRUE(out);
  EXPECT_EQ(texts(*out), (std::vector<std::string>{"old", "untimed", "fresh"}));  // NaN keeps the old score
}

TEST(HitJson, WritesTheTenKeysInOrder) {
  Hit h;
  // Bytes 0, 1 and 255 check that the id is written as unsigned numbers.
  h.id = std::string("\x00\x01\xff", 3);
  h.score = 0.5f;
  h.text = "t \"q\"";
  h.source = "docs";
  h.heading_path = {"A", "B"};
  h.valid_from = Hlc{7, 1, 2};
  h.rerank_applied = true;
  h.source_op = SourceOp::Fused;
  // episode_id is set but absent from the expected JSON.
  h.episode_id = std::string(16, 'e');
  EXPECT_EQ(h.to_json(),
            R"({"id":[0,1,255],"score":0.5,"text":"t \"q\"","source":"docs","heading_path":["A","B"],)"
            R"("valid_from":{"wall_ms":7,"counter":1,"node_id":2},"valid_to":null,"degraded":false,)"
            R"("rerank_applied":true,"source_op":"Fused"})");
  // A set valid_to replaces null with the stamp object.
  h.valid_to = Hlc{9, 0, 0};
  EXPECT_NE(h.to_json().find(R"("valid_to":{"wall_ms":9,"counter":0,"node_id":0})"), std::string::npos);
}
