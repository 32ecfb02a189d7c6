/*
 * Checks the retriever operators and their helpers: candidate-count clamping, the top-k cut, the
 * And combinator, the vector and keyword leaves, per-query embedding caching, the textual filter
 * parser, graph anchoring and the no-op reranker. Leaves take the query from a QueryContext built
 * by Ports and call the storage or keyword port, which records each call so the tests can check
 * what was passed. ScriptedRetriever nodes return a fixed result after an optional pause, so
 * combinators can be tested alone. Results come back through run, and errors are compared by their
 * full message text.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "fakes.hpp"
#include "quorvel/diag.hpp"
#include "quorvel/rerank/reranker.hpp"

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// The default embedder answers {1.0, 0.0}, as the recorded search in Leaves shows. Each context
// gets the query, a scope built from the given name and the three ports.
struct Ports {
  std::shared_ptr<FakeEmbedder> embedder = std::make_shared<FakeEmbedder>();
  std::shared_ptr<ScriptedStorage> storage = std::make_shared<ScriptedStorage>();
  std::shared_ptr<ScriptedKeyword> keyword = std::make_shared<ScriptedKeyword>();

  SharedContext context(Query q = Query{"what", std::nullopt, std::nullopt, 30}, std::string_view scope = "team-a") {
    return QueryContext::make(std::move(q), scope_of(scope), embedder, storage, keyword);
  }
};

// Hit ids in output order, for comparing orderings.
std::vector<std::string> ids(const std::vector<RawHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.id);
  return out;
}

// A retriever node that returns out after pause, so combinators can be tested without real leaves.
RetrieverPtr scripted(Result<std::vector<RawHit>> out, std::chrono::milliseconds pause = {}) {
  return std::make_unique<ScriptedRetriever>(std::move(out), pause);
}

// Wraps text as a storage backend error, whose message reads "storage: backend: " followed by
// text.
Result<std::vector<RawHit>> failure(std::string text) { return std::unexpected(QuorvelError(StorageError::backend(text))); }

}  // namespace

// Candidate counts above 1000 are cut to 1000 with one warning per clamp, while 0 and 1000 pass
// silently. Three clamps happen here: 1001 directly, 5000 in Vector::make and SIZE_MAX in
// Keyword::bm25.
TEST(ClampK, ClampsAboveMaxWithAWarningEachTime) {
  diag::ScopedCapture capture;
  EXPECT_EQ(clamp_k(0), 0u);
  EXPECT_EQ(clamp_k(1000), 1000u);
  EXPECT_EQ(capture->count("k clamped to MAX_K"), 0u);

  EXPECT_EQ(clamp_k(1001), 1000u);
  EXPECT_EQ(Vector::make("chunks", 5000).k(), 1000u);
  EXPECT_EQ(Keyword::bm25("chunks", SIZE_MAX).k(), 1000u);
  // Each warning is logged under the operators target, with the requested and maximum counts as
  // fields.
  auto warnings = capture->with_message("k clamped to MAX_K");
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0].level, diag::Level::Warn);
  EXPECT_EQ(warnings[0].target, "quorvel_retrieve::operators");
  EXPECT_EQ(warnings[0].field_text("requested"), "1001");
  EXPECT_EQ(warnings[0].field_text("max"), "1000");

  // The top count is not a candidate count: kept as given, silently.
  auto top = TopRetriever::make(std::make_unique<Vector>(Vector::make("chunks", 5)), 5000);
  EXPECT_EQ(top.k(), 5000u);
  EXPECT_EQ(capture->count("k clamped to MAX_K"), 3u);
}

// Sorts by score descending with a stable sort, so a and c (both 0.5) keep their input order, and
// places NaN after every number, n1 before n2. k then cuts the list: k at or above the size keeps
// all, and k = 0 keeps none.
TEST(TopRetriever, SortsStablyWithNaNLastAndCuts) {
  const float nan = std::nanf("");
  const std::vector<RawHit> input = {raw("a", 0.5f), raw("n1", nan), raw("b", 0.9f), raw("c", 0.5f),
                                     raw("n2", nan), raw("d", 0.7f)};
  struct Case {
    std::size_t k;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {10, {"b", "d", "a", "c", "n1", "n2"}},  // ties keep input order; NaN after every number
      {6, {"b", "d", "a", "c", "n1", "n2"}},
      {3, {"b", "d", "a"}},
      {0, {}},
  };
  Ports p;
  for (const auto& c : cases) {
    auto top = TopRetriever::make(scripted(input), c.k);
    auto out = run(top.retrieve(p.context()));
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(ids(*out), c.expected) << "k=" << c.k;
  }
  // An inner error passes through unchanged.
  auto failing = TopRetriever::make(scripted(failure("inner")), 3);
  EXPECT_EQ(run(failing.retrieve(p.context())).error().message(), "storage: backend: inner");
}

// And runs both branches and returns left hits then right hits, so y appears twice, once per
// branch.
TEST(AndRetriever, ConcatenatesBranchesAndReportsTheLeftErrorFirst) {
  Ports p;
  auto both = AndRetriever::make(scripted(std::vector{raw("x", 0.1f), raw("y", 0.9f)}),
                                 scripted(std::vector{raw("y", 0.5f, SourceOp::Keyword), raw("z", 0.7f, SourceOp::Keyword)}));
  auto out = run(both.retrieve(p.context()));
  ASSERT_TRUE(out);
  EXPECT_EQ(ids(*out), (std::vector<std::string>{"x", "y", "y", "z"}));  // nothing merged or re-sorted

  struct Case {
    bool left_ok, right_ok;
    std::string expected;
  };
  // The left error is reported whenever the left fails, and the right error only when the left
  // succeeded.
  const Case cases[] = {{false, true, "storage: backend: left"},
                        {false, false, "storage: backend: left"},
                        {true, false, "storage: backend: right"}};
  for (const auto& c : cases) {
    // The left branch fails at once; the slower right one still runs to its end.
    auto right = std::make_unique<ScriptedRetriever>(c.right_ok ? Result<std::vector<RawHit>>(std::vector{raw("r", 1)})
                                                                : failure("right"),
                                                     std::chrono::milliseconds(20));
    // finished is shared and taken before the node moves into the pair. It shows that And waits
    // for the right branch even after the left has failed.
    auto right_done = right->finished;
    auto pair = AndRetriever::make(scripted(c.left_ok ? Result<std::vector<RawHit>>(std::vector{raw("l", 1)})
                                                      : failure("left")),
                                   std::move(right));
    auto r = run(pair.retrieve(p.context()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.expected);
    EXPECT_TRUE(right_done->load());
  }
}

// Each leaf forwards the query text, filter and as-of stamp to its port with its own k, and keeps
// the port's hit order.
TEST(Leaves, PassTheQueryToTheirPortAndKeepItsOrder) {
  Ports p;
  // Vector hits keep their metadata and rerank flag; the keyword hit carries a scaled score of 1.0
  // and a raw score of 7.5.
  p.storage->vector_hits = {VectorHit{"v1", json::Value{{"n", 1}}, 0.9f, true}, VectorHit{"v2", nullptr, 0.4f, false}};
  p.keyword->hits = {KeywordHit{"k1", json::Value{{"m", 2}}, 1.0f, 7.5f}};
  const Hlc stamp{1234, 5, 0};
  Query q{"needle", Filter::eq("source", "docs"), stamp, 30};

  auto tree = AndRetriever::make(std::make_unique<Vector>(Vector::make("chunks", 7)),
                                 std::make_unique<Keyword>(Keyword::bm25("chunks", 9)));
  auto out = run(tree.retrieve(p.context(q)));
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->size(), 3u);
  EXPECT_EQ((*out)[0].metadata, (json::Value{{"n", 1}}));
  EXPECT_TRUE((*out)[0].rerank_applied);
  EXPECT_EQ((*out)[0].source_op, SourceOp::Vector);
  EXPECT_EQ((*out)[1].score, 0.4f);
  EXPECT_EQ((*out)[2].id, "k1");
  EXPECT_EQ((*out)[2].score, 1.0f);  // the scaled score, not the raw one
  EXPECT_EQ((*out)[2].source_op, SourceOp::Keyword);

  ASSERT_EQ(p.storage->searches.size(), 1u);
  const SearchCall& s = p.storage->searches[0];
  EXPECT_EQ(s.scope.as_str(), "team-a");
  EXPECT_EQ(s.index, "chunks");
  // The vector search receives the embedding, not the text, and rerank is off.
  EXPECT_EQ(s.query, (std::vector<float>{1.0f, 0.0f}));
  EXPECT_EQ(s.k, 7u);
  EXPECT_EQ(s.filter, Filter::eq("source", "docs"));
  EXPECT_EQ(s.as_of, stamp);
  EXPECT_FALSE(s.rerank);
  ASSERT_EQ(p.keyword->calls.size(), 1u);
  EXPECT_EQ(p.keyword->texts[0], "needle");
  EXPECT_EQ(p.keyword->calls[0].k, 9u);
  EXPECT_EQ(p.keyword->calls[0].filter, Filter::eq("source", "docs"));
  EXPECT_EQ(p.keyword->calls[0].as_of, stamp);

  // A storage error from the search comes back as the leaf's error.
  p.storage->search_error = StorageError::backend("index gone");
  auto failed = run(Vector::make("chunks", 3).retrieve(p.context()));
  EXPECT_EQ(failed.error().message(), "storage: backend: index gone");
}

// Leaves sharing one context embed the query once: two vector searches, one embedder call.
TEST(QueryContext, EmbedsOncePerQueryAndRetriesAfterAFailure) {
  Ports p;
  p.storage->vector_hits = {VectorHit{"v", nullptr, 1.0f, false}};
  auto two_vectors = AndRetriever::make(std::make_unique<Vector>(Vector::make("chunks", 3)),
                                        std::make_unique<Vector>(Vector::make("communities", 3)));
  ASSERT_TRUE(run(two_vectors.retrieve(p.context())));
  EXPECT_EQ(p.embedder->calls.load(), 1);
  EXPECT_EQ(p.storage->searches.size(), 2u);

  // A failure is returned unchanged and leaves the cell empty.
  p.embedder->failures = 1;
  auto ctx = p.context();
  auto first = run(Vector::make("chunks", 3).retrieve(ctx));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "storage: backend: embedder down");
  // The same context embeds again after the failure and succeeds, so the calls go to 2 for the
  // failure and 3 for the retry.
  EXPECT_TRUE(run(Vector::make("chunks", 3).retrieve(ctx)));
  EXPECT_EQ(p.embedder->calls.load(), 3);

  // An empty vector from the embedder is reported as an error.
  p.embedder->empty_reply = true;
  auto none = run(Vector::make("chunks", 3).retrieve(p.context()));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "storage: backend: query embedding: the embedder returned no vector");
}

// Only `field = 'value'` and `field LIKE 'prefix%'` are accepted, with one space either side of
// the operator, an upper-case LIKE, and surrounding whitespace trimmed (including U+3000). The
// field may contain spaces, and only whitespace may follow the closing quote.
TEST(FilterStr, ParsesTheTwoFormsAndRefusesEverythingElse) {
  using E = FilterParseError;
  struct Case {
    std::string text;
    std::expected<Filter, E> expected;
  };
  // A LIKE pattern must end in % and hold no other %; '%' alone gives an empty prefix.
  const Case cases[] = {
      {"source = 'docs'", Filter::eq("source", "docs")},
      {"  \t source = 'docs'\u3000 ", Filter::eq("source", "docs")},
      {"source = ''", Filter::eq("source", "")},
      {"heading path = 'a b'", Filter::eq("heading path", "a b")},
      {"source LIKE 'docs/%'", Filter::prefix("source", "docs/")},
      {"source LIKE '%'", Filter::prefix("source", "")},
      // An operator inside the quotes is part of the value.
      {"source = 'a LIKE b'", Filter::eq("source", "a LIKE b")},
      {"source LIKE 'x = y%'", Filter::prefix("source", "x = y")},
      {"source LIKE 'docs'", std::unexpected(E::LikePattern)},
      {"source LIKE 'd%ocs%'", std::unexpected(E::LikePattern)},
      {"source LIKE ''", std::unexpected(E::LikePattern)},
      {"source like 'docs%'", std::unexpected(E::Unsupported)},
      {"source='docs'", std::unexpected(E::Unsupported)},
      {"source = docs", std::unexpected(E::Unsupported)},
      {"source = 'docs", std::unexpected(E::MissingQuote)},
      {"source LIKE 'docs%", std::unexpected(E::MissingQuote)},
      // Trailing text is refused, not silently dropped.
      {"source = 'docs' AND kind = 'x'", std::unexpected(E::Unsupported)},
      {"source = 'docs'x", std::unexpected(E::Unsupported)},
      {"source LIKE 'docs%' OR 1", std::unexpected(E::Unsupported)},
      {"", std::unexpected(E::Unsupported)},
      {" \n ", std::unexpected(E::Unsupported)},
      {"x != 'y'", std::unexpected(E::Unsupported)},
  };
  // Each case is compared as a whole expected value, so a parse error must match the exact kind.
  for (const auto& c : cases) EXPECT_EQ(filter_str(c.text), c.expected) << c.text;

  EXPECT_EQ(filter_parse_error_text(E::Unsupported),
            "filter_str: unsupported syntax — v0 supports only `field = 'value'` and `field LIKE 'prefix%'`");
  EXPECT_EQ(filter_parse_error_text(E::MissingQuote), "filter_str: missing closing quote");
  EXPECT_EQ(filter_parse_error_text(E::LikePattern),
            "filter_str: LIKE pattern must end with `%` and not contain other `%`");
}

// anchored keeps the anchor list as given and builds a weight map with one entry per distinct
// entity. The highest weight wins (0.3, 0.8 and 0.5 give 0.8), clamped to [0, 1], so 2.5 becomes 1
// and -1 becomes 0, while NaN is kept. Hops are clamped to 1..5: 0 gives 1, 9 gives 5 and 3 stays
// 3.
TEST(Graph, AnchoredClampsWeightsAndHops) {
  // Value-initialised ids that differ in one byte each, so a and b are distinct keys.
  Graph::EntityId a{}, b{};
  a[15] = 1;
  b[0] = 1;
  const float nan = std::nanf("");
  Graph g = Graph::anchored({{a, 0.3f}, {b, 2.5f}, {a, 0.8f}, {a, 0.5f}}, 0);
  EXPECT_EQ(g.anchor_weights.size(), 2u);
  EXPECT_EQ(g.anchor_weights.at(a), 0.8f);
  EXPECT_EQ(g.anchor_weights.at(b), 1.0f);
  EXPECT_EQ(g.anchors.size(), 4u);  // unchanged input
  EXPECT_EQ(g.anchors[1].second, 2.5f);
  // Defaults for graph name and k.
  EXPECT_EQ(g.graph_name, "quorvel_graph");
  EXPECT_EQ(g.k, 30u);
  EXPECT_EQ(g.hops, 1u);
  EXPECT_EQ(Graph::anchored({{a, -1.0f}}, 9).anchor_weights.at(a), 0.0f);
  EXPECT_EQ(Graph::anchored({}, 9).hops, 5u);
  EXPECT_EQ(Graph::anchored({}, 3).hops, 3u);
  EXPECT_TRUE(std::isnan(Graph::anchored({{a, nan}}, 1).anchor_weights.at(a)));
}

// The no-op reranker reports that it does not apply and returns the candidates unchanged in order,
// score and text.
TEST(NoopReranker, PassesCandidatesThrough) {
  NoopReranker r;
  EXPECT_FALSE(r.applies());
  std::vector<RerankCandidate> in = {{"1", "one", json::Value{{"a", 1}}, 0.2f}, {"2", "two", nullptr, 0.9f}};
  auto out = run(r.rerank("q", in));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[0].id, "1");
  EXPECT_EQ((*out)[0].score, 0.2f);
  EXPECT_EQ((*out)[1].text, "two");
}
