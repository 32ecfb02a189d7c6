/*
 * Tests the recipe primitives: candidate-count arithmetic, recency scoring and ordering,
 * source-prefix retention, `MessageStream`, `DocumentCorpus` and the temporal query helpers. Pure
 * functions run as plain tests on hand-built `Hit`s. Anything that reads or writes storage runs on
 * an `EngineTest` engine. `embedded()` shows where fused recall is refused, and `searchable()`
 * shows results when keyword search is present.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fixtures.hpp"
#include "quorvel/diag.hpp"
#include "quorvel/recipes/document_corpus.hpp"
#include "quorvel/recipes/temporal_query.hpp"

using namespace quorvel;
using namespace quorvel::recipes;
using namespace quorvel::recipes::testing;

namespace {

// Builds a Hit whose valid_from has the given wall time in milliseconds and zero counter, so only
// score, age and source vary between cases.
Hit hit(std::string text, float score, std::uint64_t valid_from_ms, std::string source = "s/") {
  Hit h;
  h.text = std::move(text);
  h.score = score;
  h.valid_from = Hlc{valid_from_ms, 0, 0};
  h.source = std::move(source);
  return h;
}

// The full refusal text; tests check it with `starts_with`, so extra detail after it is allowed.
const std::string kNotSupported = "storage: not supported: embedded backend: keyword_search not yet implemented";

}  // namespace

// ------------------------------------------------------------ arithmetic

TEST(CandidateCount, TwelvePerHitSaturating) {
  // Twelve candidates per requested hit: 8 × 12 = 96, and zero stays zero.
  EXPECT_EQ(candidate_count(8), 96u);
  EXPECT_EQ(candidate_count(0), 0u);
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // max/12 × 12 still fits; one more would overflow, so the result saturates at max instead of
  // wrapping.
  EXPECT_EQ(candidate_count(max / 12), (max / 12) * 12);
  EXPECT_EQ(candidate_count(max / 12 + 1), max);
  EXPECT_EQ(candidate_count(max), max);
}

TEST(Recency, BaseLevelByAge) {
  // For ages above one second, the table's terms equal −0.5·ln(age), e.g. 0.5·ln 2 ≈ 0.3466; ages
  // of one second or less give 0.
  struct Case {
    float age_s;
    float term;
  } cases[] = {{0, 0}, {0.5f, 0}, {1, 0}, {2, -0.3466f}, {10, -1.1513f}, {60, -2.0472f}, {3600, -4.0943f},
               {86400, -5.6827f}};
  for (const Case& c : cases) EXPECT_NEAR(act_r_base_level(c.age_s), c.term, 1e-3) << c.age_s;
  // Exactly one second must give an exact zero, not just a near one.
  EXPECT_EQ(act_r_base_level(1.0f), 0.0f);
}

TEST(Recency, AgeSaturatesForFutureHits) {
  // 10 000 − 7 500 ms gives 2.5 s; a valid_from after `now` gives 0 rather than a negative age.
  EXPECT_EQ(hit_age_seconds(10'000, hit("a", 0, 7'500)), 2.5f);
  EXPECT_EQ(hit_age_seconds(10'000, hit("a", 0, 20'000)), 0.0f);
}

TEST(Recency, OrdersByAdjustedScoreStablyAndKeepsFusedScores) {
  const std::uint64_t now = 1'000'000'000;
  // Adjusted score is the fused score plus the age term: old-high drops to about −4.68, tie-a's
  // one-second age adds 0, future's clamped age adds 0, and a NaN score sorts last.
  std::vector<Hit> hits = {
      hit("old-high", 1.0f, now - 86'400'000),   // 1.0 - 5.68
      hit("new-low", 0.1f, now),                 // 0.1
      hit("nan", std::nanf(""), now),            // unordered: last
      hit("tie-a", 0.05f, now - 1000),           // 0.05
      hit("tie-b", 0.05f, now),                  // 0.05, after tie-a
      hit("future", 0.2f, now + 5000),           // 0.2
  };
  // A limit of 10 exceeds the six hits, so nothing is cut; ties keep input order.
  std::vector<Hit> ordered = recency_order(hits, now, 10);
  EXPECT_EQ(texts(ordered), (std::vector<std::string>{"future", "new-low", "tie-a", "tie-b", "old-high", "nan"}));
  // The returned hits keep their original fused scores; the adjustment only decides order, so
  // old-high still reports 1.0.
  EXPECT_EQ(ordered[0].score, 0.2f);
  EXPECT_EQ(ordered[4].score, 1.0f);
  // The limit applies after ordering, so the two best adjusted hits survive.
  EXPECT_EQ(texts(recency_order(hits, now, 2)), (std::vector<std::string>{"future", "new-low"}));
}

TEST(RetainPrefix, BytePrefixUpToLimit) {
  // Plain byte-prefix matching: "chat:u10/" and "chat:u1" do not start with "chat:u1/", and
  // neither does the empty source.
  std::vector<Hit> hits = {hit("a", 0, 0, "chat:u1/default/"), hit("b", 0, 0, "chat:u10/default/"),
                           hit("c", 0, 0, "chat:u1"), hit("d", 0, 0, ""), hit("e", 0, 0, "chat:u1/x/")};
  EXPECT_EQ(texts(retain_prefix(hits, "chat:u1/", 10)), (std::vector<std::string>{"a", "e"}));
  // With limit 1, the first match in input order is kept.
  EXPECT_EQ(texts(retain_prefix(hits, "chat:u1/", 1)), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(retain_prefix(hits, "chat:u1/", 0).empty());
}

// ------------------------------------------------------------ message stream

class MessageStreamTest : public EngineTest {};

TEST_F(MessageStreamTest, MessageEpisodeSourceMetadataAndClock) {
  SharedEngine q = embedded();
  MessageStream stream = MessageStream::make(q, Scope::dev(), "chat:u1/");
  // A message stream recalls 8 hits by default.
  EXPECT_EQ(stream.k, 8u);
  const Hlc before = q->clock()->last();
  // The thread argument overrides a caller-supplied thread_id of "forged", and participant_id is
  // added beside the caller's other keys.
  Episode e = stream.episode("default", "user", "hello there", {{"channel", "c1"}, {"thread_id", "forged"}});
  EXPECT_EQ(e.source, "chat:u1/default/");
  EXPECT_EQ(e.content, "hello there");
  EXPECT_EQ(e.metadata, (Metadata{{"channel", "c1"}, {"participant_id", "user"}, {"thread_id", "default"}}));
  EXPECT_FALSE(e.t_ref);
  // Valid time comes from the engine's clock, not the zero stamp.
  EXPECT_GT(e.bt.valid.start, before);
  // Valid and system time start at the same stamp, and valid time is left open-ended.
  EXPECT_EQ(e.bt.valid.start, e.bt.sys.start);
  EXPECT_FALSE(e.bt.valid.end);
  // A thread id with "/" is used unchanged.
  EXPECT_EQ(stream.episode("T-1/3", "agent", "x").source, "chat:u1/T-1/3/");
}

TEST_F(MessageStreamTest, IngestStoresTheEpisodeAndItsMetadataReachesTheChunkRows) {
  SharedEngine q = embedded();
  MessageStream stream = MessageStream::make(q, Scope::dev(), "chat:u1/");
  auto lsn = rt::block_on(stream.ingest("t1", "ann", "the quarterly budget review"));
  ASSERT_TRUE(lsn) << lsn.error().message();
  auto episodes = stored<Episode>(*q, "episode");
  ASSERT_EQ(episodes.size(), 1u);
  EXPECT_EQ(episodes[0].source, "chat:u1/t1/");
  EXPECT_EQ(episodes[0].metadata, (Metadata{{"participant_id", "ann"}, {"thread_id", "t1"}}));

  // The searched rows carry the message's metadata, so filters select them.
  Filter ann = Filter::eq("participant_id", "ann");
  Filter bob = Filter::eq("participant_id", "bob");
  // An all-ones probe reaches every row, since `WordEmbedder` never yields the zero vector; only
  // the filter narrows the result.
  auto probe = std::vector<float>(WordEmbedder::kDim, 1.0f);
  // The rows in the "chunks" index carry the episode's metadata plus its source, which is why a
  // participant filter selects them.
  auto found = rt::block_on(q->storage()->vector_search(Scope::dev(), "chunks", probe, 10, &ann, std::nullopt, false));
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].metadata["thread_id"], "t1");
  EXPECT_EQ((*found)[0].metadata["source"], "chat:u1/t1/");
  auto none = rt::block_on(q->storage()->vector_search(Scope::dev(), "chunks", probe, 10, &bob, std::nullopt, false));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(MessageStreamTest, RecallOnTheEmbeddedStoreFailsWithKeywordNotSupported) {
  SharedEngine q = embedded();
  MessageStream stream = MessageStream::make(q, Scope::dev(), "chat:u1/");
  ASSERT_TRUE(rt::block_on(stream.ingest("t1", "user", "budget review")));
  // Stream recall fuses keyword search, so the embedded engine refuses it.
  auto hits = rt::block_on(stream.recall("budget"));
  ASSERT_FALSE(hits);
  EXPECT_EQ(hits.error().layer(), QuorvelError::Layer::Storage);
  EXPECT_TRUE(hits.error().message().starts_with(kNotSupported)) << hits.error().message();
}

TEST_F(MessageStreamTest, RecallKeepsOnlyTheStreamsOwnMessages) {
  SharedEngine q = searchable();
  MessageStream u1 = MessageStream::make(q, Scope::dev(), "chat:u1/");
  // "chat:u10/" shares the characters "chat:u1" with the first stream; the trailing slash in the
  // prefix keeps the two apart.
  MessageStream u10 = MessageStream::make(q, Scope::dev(), "chat:u10/");
  MessageStream all = MessageStream::make(q, Scope::dev(), "chat:");
  ASSERT_TRUE(rt::block_on(u1.ingest("a", "user", "budget meeting on monday")));
  ASSERT_TRUE(rt::block_on(u1.ingest("b", "user", "budget approved")));
  ASSERT_TRUE(rt::block_on(u10.ingest("a", "user", "budget of another user")));
  // "lunch plans" has no query word, so the keyword side drops it; it still appears in u1's
  // recall, as asserted below.
  ASSERT_TRUE(rt::block_on(u1.ingest("a", "user", "lunch plans")));

  // The capture records the diagnostic that the recall emits when it falls back to the default
  // development scope.
  diag::ScopedCapture capture;
  auto hits = rt::block_on(u1.recall("budget"));
  ASSERT_TRUE(hits) << hits.error().message();
  EXPECT_EQ(sorted_texts(*hits), (std::vector<std::string>{"budget approved", "budget meeting on monday", "lunch plans"}));
  for (const Hit& h : *hits) EXPECT_TRUE(h.source.starts_with("chat:u1/")) << h.source;
  EXPECT_FALSE(capture->with_message("RetrievalBuilder using Scope::dev() default — migrate to engine.scoped(scope).dsl()").empty());

  // The bare "chat:" prefix covers both streams, so all four messages are returned.
  auto wide = rt::block_on(all.recall("budget"));
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->size(), 4u);
}

TEST_F(MessageStreamTest, RecallReturnsAtMostEight) {
  SharedEngine q = searchable();
  MessageStream stream = MessageStream::make(q, Scope::dev(), "slack:archive/");
  // Eleven matching messages against the default k of 8 show that the cap applies.
  for (int i = 0; i < 11; ++i) ASSERT_TRUE(rt::block_on(stream.ingest("c", "u", "release note " + std::to_string(i))));
  auto hits = rt::block_on(stream.recall("release"));
  ASSERT_TRUE(hits) << hits.error().message();
  EXPECT_EQ(hits->size(), 8u);
}

// ------------------------------------------------------------ document corpus

class CorpusTest : public EngineTest {};

TEST_F(CorpusTest, ChunksGetPrefixedFreshSourcesAndTheirOwnMetadata) {
  SharedEngine q = embedded();
  DocumentCorpus corpus = DocumentCorpus::make(q, Scope::dev(), "kb/");
  std::vector<DocChunk> chunks = {{"first text", {{"lang", "en"}}}, {"second text", {}}};
  ASSERT_TRUE(rt::block_on(corpus.ingest(chunks)));
  auto episodes = stored<Episode>(*q, "episode");
  ASSERT_EQ(episodes.size(), 2u);
  std::set<std::string> sources;
  for (const Episode& e : episodes) {
    // 3 is the length of "kb/", followed by a fresh 26-character ULID that is not the episode's
    // own id.
    ASSERT_EQ(e.source.size(), 3u + 26u);
    EXPECT_TRUE(e.source.starts_with("kb/"));
    EXPECT_TRUE(Ulid::parse(e.source.substr(3)));
    EXPECT_NE(e.source.substr(3), e.id.to_string());
    const Metadata want = e.content == "first text" ? Metadata{{"lang", "en"}} : Metadata{};
    EXPECT_EQ(e.metadata, want);
    sources.insert(e.source);
  }
  EXPECT_EQ(sources.size(), 2u);
  // An empty chunk list is a successful no-op.
  EXPECT_TRUE(rt::block_on(corpus.ingest({})));
}

TEST_F(CorpusTest, IngestStopsAtTheFirstError) {
  SharedEngine q = embedded();
  DocumentCorpus corpus = DocumentCorpus::make(q, Scope::dev(), "kb/");
  // `WordEmbedder` rejects any text containing "FAIL", so the third chunk fails; the first two
  // remain stored and the last two are never written.
  std::vector<DocChunk> chunks = {{"one", {}}, {"two", {}}, {"FAIL three", {}}, {"four", {}}, {"five", {}}};
  auto done = rt::block_on(corpus.ingest(chunks));
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().message().find("cannot embed"), std::string::npos) << done.error().message();
  std::set<std::string> contents;
  for (const Episode& e : stored<Episode>(*q, "episode")) contents.insert(e.content);
  EXPECT_EQ(contents, (std::set<std::string>{"one", "two"}));
}

TEST_F(CorpusTest, FilterAndTopMakeNewCorpora) {
  SharedEngine q = embedded();
  const DocumentCorpus base = DocumentCorpus::make(q, Scope::dev(), "kb/");
  EXPECT_EQ(base.k, 10u);
  // With no filters, there is no combined filter at all rather than an empty conjunction.
  EXPECT_FALSE(base.combined_filter());
  const DocumentCorpus one = base.filter("lang", "en");
  const DocumentCorpus two = one.filter("year", 2024).top(3);
  EXPECT_TRUE(base.filters.empty());
  EXPECT_EQ(base.k, 10u);
  EXPECT_EQ(one.filters.size(), 1u);
  EXPECT_EQ(one.k, 10u);
  EXPECT_EQ(two.k, 3u);
  EXPECT_EQ(one.combined_filter(), Filter::eq("lang", "en"));
  // A single filter is returned bare; two or more are wrapped in `Filter::all` in the order they
  // were added.
  EXPECT_EQ(two.combined_filter(), Filter::all({Filter::eq("lang", "en"), Filter::eq("year", 2024)}));
  EXPECT_EQ(two.engine, base.engine);
  EXPECT_EQ(two.source_prefix, "kb/");
}

TEST_F(CorpusTest, SearchFailsOnTheEmbeddedStore) {
  SharedEngine q = embedded();
  auto hits = rt::block_on(DocumentCorpus::make(q, Scope::dev(), "kb/").search("anything"));
  ASSERT_FALSE(hits);
  EXPECT_TRUE(hits.error().message().starts_with(kNotSupported)) << hits.error().message();
}

TEST_F(CorpusTest, SearchKeepsThePrefixAndTheFilters) {
  SharedEngine q = searchable();
  DocumentCorpus kb = DocumentCorpus::make(q, Scope::dev(), "kb/");
  DocumentCorpus other = DocumentCorpus::make(q, Scope::dev(), "other/");
  ASSERT_TRUE(rt::block_on(kb.ingest({{"solar panels in germany", {{"lang", "en"}, {"year", 2024}}},
                                      {"solar panels in france", {{"lang", "fr"}, {"year", 2024}}},
                                      {"solar power history", {{"lang", "en"}, {"year", 1990}}}})));
  ASSERT_TRUE(rt::block_on(other.ingest({{"solar other corpus", {{"lang", "en"}}}})));

  auto all = rt::block_on(kb.search("solar"));
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(sorted_texts(*all), (std::vector<std::string>{"solar panels in france", "solar panels in germany",
                                                          "solar power history"}));
  auto en = rt::block_on(kb.filter("lang", "en").search("solar"));
  ASSERT_TRUE(en);
  EXPECT_EQ(sorted_texts(*en), (std::vector<std::string>{"solar panels in germany", "solar power history"}));
  auto en_2024 = rt::block_on(kb.filter("lang", "en").filter("year", 2024).search("solar"));
  ASSERT_TRUE(en_2024);
  EXPECT_EQ(texts(*en_2024), (std::vector<std::string>{"solar panels in germany"}));
  // The string "2024" does not match the stored integer 2024, because equality filters compare
  // typed values.
  auto typed = rt::block_on(kb.filter("year", "2024").search("solar"));
  ASSERT_TRUE(typed);
  EXPECT_TRUE(typed->empty());
  auto one = rt::block_on(kb.top(1).search("solar"));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  // `top(0)` yields a successful empty result, not an error.
  auto zero = rt::block_on(kb.top(0).search("solar"));
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->empty());
}

// ------------------------------------------------------------ temporal query

TEST(TemporalBounds, CompareWallThenCounter) {
  struct Case {
    Hlc lo, hi;
    bool ok;
  } cases[] = {
      {{5, 1, 0}, {5, 1, 0}, true},  {{5, 1, 9}, {5, 1, 0}, true},  {{5, 1, 0}, {5, 2, 0}, true},
      {{5, 9, 0}, {6, 0, 0}, true},  {{5, 2, 0}, {5, 1, 0}, false}, {{6, 0, 0}, {5, 9, 0}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(check_between_bounds(c.lo, c.hi).has_value(), c.ok);
  // The message shows each bound as wall.counter and leaves out the third field.
  EXPECT_EQ(check_between_bounds({1700000000000, 7, 3}, {1700000000000, 6, 0}).error().message,
            "TemporalQuery::between — after (1700000000000.7) must be ≤ before (1700000000000.6)");
}

class TemporalTest : public EngineTest {};

TEST_F(TemporalTest, BuilderCarriesAsOfAndWindow) {
  SharedEngine q = embedded();
  // The first optional pins the builder's as-of stamp; the second becomes the lower bound of a
  // valid-time filter.
  RetrievalBuilder plain = temporal_builder(*q, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_FALSE(plain.as_of_stamp());
  EXPECT_FALSE(plain.filter_value());
  RetrievalBuilder pinned = temporal_builder(*q, Hlc{9, 1, 0}, std::nullopt, std::nullopt);
  EXPECT_EQ(pinned.as_of_stamp(), (Hlc{9, 1, 0}));
  EXPECT_FALSE(pinned.filter_value());
  RetrievalBuilder window = temporal_builder(*q, std::nullopt, Hlc{1, 0, 0}, std::nullopt);
  EXPECT_EQ(window.filter_value(), Filter::valid_time(Hlc{1, 0, 0}, std::nullopt));

  auto bounded = TemporalQuery<Documents>::make(q, "x").between(Hlc{1, 0, 0}, Hlc{2, 0, 0});
  ASSERT_TRUE(bounded);
  EXPECT_EQ(bounded->after, (Hlc{1, 0, 0}));
  EXPECT_EQ(bounded->before, (Hlc{2, 0, 0}));
  // Reversed bounds make `between` return an error instead of a query.
  EXPECT_FALSE(TemporalQuery<Documents>::make(q, "x").between(Hlc{2, 0, 0}, Hlc{1, 0, 0}));
}

TEST_F(TemporalTest, AsOfReadsTheStateOfThatMomentAcrossSources) {
  SharedEngine q = embedded();  // vector search alone: runs on the embedded store
  DocumentCorpus a = DocumentCorpus::make(q, Scope::dev(), "a/");
  DocumentCorpus b = DocumentCorpus::make(q, Scope::dev(), "b/");
  ASSERT_TRUE(rt::block_on(a.ingest({{"early note", {}}})));
  // The mark falls after corpus a's write and before corpus b's.
  const Lsn mark = *rt::block_on(q->snapshot());
  const Hlc between{mark.wall_ms, mark.counter, 0};
  ASSERT_TRUE(rt::block_on(b.ingest({{"late note", {}}})));
  // The query is not tied to a source prefix, so reading at the mark sees notes from any corpus,
  // which here is only a's.
  auto then = rt::block_on(TemporalQuery<Documents>::make(q, "note").at(between).execute());
  ASSERT_TRUE(then) << then.error().message();
  EXPECT_EQ(texts(*then), (std::vector<std::string>{"early note"}));
  // Without `at`, the query reads the current state and finds both notes.
  auto now = rt::block_on(TemporalQuery<Documents>::make(q, "note").execute());
  ASSERT_TRUE(now);
  EXPECT_EQ(sorted_texts(*now), (std::vector<std::string>{"early note", "late note"}));
}
