/*
 * Checks reciprocal-rank fusion of retriever branches, both the in-process merge and the native
 * path that sends one hybrid search to the vesk backend. Each test builds fresh scripted ports in
 * Ports (embedder, storage, keyword and hybrid search), and their recorded calls show which path
 * ran. The tests expect the native path for a vector and keyword pair on one index, with native
 * fusion enabled, a hybrid port wired and no as-of stamp. On that path, reply keys are decoded
 * back to ids, scores are min-max normalised and hits are filtered again in process. Filter
 * translation and the key and index-name helpers are checked on their own.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "fakes.hpp"
#include "quorvel/retrieve/fusion.hpp"

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// Ids are 16 raw bytes, so their hex form in a backend key is 32 digits; a key with any other
// digit count fails to decode.
const std::string kIdA(16, 'a');
const std::string kIdB(16, 'b');

// Renders each byte as two lowercase hex digits, high nibble first: 'a' (0x61) gives "61". This
// matches how the native path expects ids to follow the index name in a key.
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Each test gets fresh ports. The embedder always answers {0.25, 0.5}, the storage holds one
// vector hit for kIdA, and the keyword port holds one hit for kIdB with scaled score 1.0 and raw
// score 3.0, so either fusion path has something to return.
struct Ports {
  std::shared_ptr<FakeEmbedder> embedder = std::make_shared<FakeEmbedder>(Embedding{0.25f, 0.5f});
  std::shared_ptr<ScriptedStorage> storage = std::make_shared<ScriptedStorage>();
  std::shared_ptr<ScriptedKeyword> keyword = std::make_shared<ScriptedKeyword>();
  std::shared_ptr<ScriptedHybrid> hybrid = std::make_shared<ScriptedHybrid>();

  Ports() {
    storage->vector_hits = {VectorHit{kIdA, nullptr, 0.9f, false}};
    keyword->hits = {KeywordHit{kIdB, nullptr, 1.0f, 3.0f}};
  }
  // with_vesk wires the hybrid search port and make leaves it out, which is how a test turns the
  // native path off from the context side.
  SharedContext context(Query q, bool with_vesk = true) {
    return with_vesk ? QueryContext::with_vesk(std::move(q), scope_of("team-a"), embedder, storage, keyword, hybrid)
                     : QueryContext::make(std::move(q), scope_of("team-a"), embedder, storage, keyword);
  }
  // Default query: text "q", no filter, no as-of stamp, and 30 as the last field.
  SharedContext context() { return context(Query{"q", std::nullopt, std::nullopt, 30}); }
};

// Vector branch first, keyword branch second, fused with RRF constant 60. vk and kk are the
// per-branch candidate counts, and separate index names let a test make the pair ineligible for
// native fusion.
FuseRrfRetriever hybrid_fusion(std::string vindex = "chunks", std::string kindex = "chunks", std::size_t vk = 40,
                               std::size_t kk = 25) {
  return Vector::make(vindex, vk).and_(Keyword::bm25(kindex, kk)).fuse_rrf(60);
}

}  // namespace

// Each branch ranks its own hits by score, and a hit at rank r adds weight / (k + r). Hits sharing
// an id add up across branches before the list is sorted by the sum.
TEST(ClientRrf, ScoresAreTheWeightedReciprocalRankSums) {
  using H = std::vector<RawHit>;
  const float nan = std::nanf("");
  struct Case {
    std::string name;
    H in;
    std::size_t k;
    FusionWeights weights;
    std::vector<std::pair<std::string, float>> expected;
  };
  // With k = 60 the best hit of one branch gets 1/61. x is first in the vector branch and third in
  // the keyword branch, so 1/61 + 1/63 puts it above k1 (1/61). With k = 0, ranks 1 and 2 give 1
  // and 0.5. With k = 1 and a keyword weight of 3, b gets 3/2 = 1.5 and a gets 1/2 = 0.5. A NaN
  // ranks below 0.2, so a gets 1/2 and n gets 1/3.
  const Case cases[] = {
      {"empty", {}, 60, {}, {}},
      {"one branch ranks by its own scores",
       {raw("a", 0.1f), raw("b", 0.9f), raw("c", 0.5f)},
       60,
       {},
       {{"b", 1.0f / 61.0f}, {"c", 1.0f / 62.0f}, {"a", 1.0f / 63.0f}}},
      {"vector first + keyword third vs keyword only",
       {raw("x", 0.9f), raw("y", 0.8f), raw("k1", 0.9f, SourceOp::Keyword), raw("k2", 0.8f, SourceOp::Keyword),
        raw("x", 0.7f, SourceOp::Keyword)},
       60,
       {},
       {{"x", 0.0f + 1.0f / 61.0f + 1.0f / 63.0f},
        {"k1", 1.0f / 61.0f},
        {"y", 1.0f / 62.0f},
        {"k2", 1.0f / 62.0f}}},
      {"k zero", {raw("a", 1.0f), raw("b", 0.5f)}, 0, {}, {{"a", 1.0f}, {"b", 0.5f}}},
      {"weights scale a branch",
       {raw("a", 1.0f), raw("b", 1.0f, SourceOp::Keyword)},
       1,
       {{SourceOp::Keyword, 3.0f}},
       {{"b", 1.5f}, {"a", 0.5f}}},
      {"NaN scores rank last in their branch",
       {raw("n", nan), raw("a", 0.2f)},
       1,
       {},
       {{"a", 0.5f}, {"n", 1.0f / 3.0f}}},
  };
  // Scores are compared exactly, so each expected value is written as the same float division the
  // fusion performs. Every fused hit is relabelled Fused whichever branch it came from.
  for (const auto& c : cases) {
    auto out = fuse::client_side_rrf_weighted(c.in, c.weights, c.k);
    std::vector<std::pair<std::string, float>> got;
    for (const auto& h : out) {
      got.emplace_back(h.id, h.score);
      EXPECT_EQ(h.source_op, SourceOp::Fused);
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// When an id appears in several branches, the fused hit carries the metadata and flags of its
// highest raw score: x takes them from the keyword occurrence at 0.8 over the vector one at 0.4.
TEST(ClientRrf, KeepsTheMetadataOfTheBestScoredOccurrence) {
  std::vector<RawHit> in = {raw("x", 0.4f, SourceOp::Vector, json::Value{{"from", "vector"}}),
                            raw("x", 0.8f, SourceOp::Keyword, json::Value{{"from", "keyword"}}),
                            raw("y", 0.9f, SourceOp::Vector, json::Value{{"from", "vector"}}),
                            raw("y", 0.9f, SourceOp::Keyword, json::Value{{"from", "keyword"}})};
  // The flags are set only on the winning occurrence, so finding them on the output shows they
  // travel with the chosen hit.
  in[1].rerank_applied = true;
  in[1].degraded = true;
  auto out = fuse::client_side_rrf_weighted(in, {}, 60);
  ASSERT_EQ(out.size(), 2u);
  for (const auto& h : out) {
    if (h.id == "x") {
      EXPECT_EQ(h.metadata["from"], "keyword");
      EXPECT_TRUE(h.rerank_applied);
      EXPECT_TRUE(h.degraded);
    } else {
      EXPECT_EQ(h.metadata["from"], "vector");  // an equal score does not replace
    }
  }
}

// Each case starts from fresh ports and turns the native-fusion capability, the hybrid port and an
// as-of stamp on or off. Native fusion shows as one hybrid request and no storage searches;
// in-process fusion shows as no hybrid request and branch searches.
TEST(FusionPath, NativeOnlyForAVectorAndKeywordPairOnANativeBackendWithoutAsOf) {
  struct Case {
    std::string name;
    std::function<FuseRrfRetriever()> build;
    bool native_caps;
    bool vesk;
    bool as_of;
    bool expect_native;
  };
  const Case cases[] = {
      {"eligible", [] { return hybrid_fusion(); }, true, true, false, true},
      {"keyword first", [] {
         // Branch order does not matter: keyword then vector is still eligible.
         return AndRetriever::make(std::make_unique<Keyword>(Keyword::bm25("chunks", 5)),
                                   std::make_unique<Vector>(Vector::make("chunks", 5)))
             .fuse_rrf(60);
       }, true, true, false, true},
      {"embedded-like backend", [] { return hybrid_fusion(); }, false, true, false, false},
      {"no vesk storage", [] { return hybrid_fusion(); }, true, false, false, false},
      {"pinned to a stamp", [] { return hybrid_fusion(); }, true, true, true, false},
      {"different indexes", [] { return hybrid_fusion("chunks", "entities"); }, true, true, false, false},
      {"two vectors", [] {
         // Two vector branches are not a vector and keyword pair, so they fuse in process.
         return AndRetriever::make(std::make_unique<Vector>(Vector::make("chunks", 5)),
                                   std::make_unique<Vector>(Vector::make("chunks", 5)))
             .fuse_rrf(60);
       }, true, true, false, false},
      {"not an And", [] { return FuseRrfRetriever::make(std::make_unique<Vector>(Vector::make("chunks", 5)), 60); },
       true, true, false, false},
  };
  for (const auto& c : cases) {
    Ports p;
    // Scripted capability flag that the fusion path reads from storage.
    p.storage->native_fusion = c.native_caps;
    // A hit for kIdB in the expected key form, so the native path has a reply to decode when it is
    // chosen.
    p.hybrid->reply = {TextSearchHit{"quorvel_team-a_chunks_idx:" + hex(kIdB), {}, 0.5}};
    auto op = c.build();
    // A stamp pins the query to a point in time, which the tests expect to force in-process
    // fusion.
    Query q{"q", std::nullopt, c.as_of ? std::optional(Hlc{5, 0, 0}) : std::nullopt, 30};
    auto out = run(op.retrieve(p.context(q, c.vesk)));
    ASSERT_TRUE(out) << c.name << ": " << out.error().message();
    EXPECT_EQ(p.hybrid->requests.size(), c.expect_native ? 1u : 0u) << c.name;
    // Storage searches are empty exactly when native fusion ran, since the vector branch then
    // never queries storage.
    EXPECT_EQ(p.storage->searches.empty(), c.expect_native) << c.name;
  }
}

TEST(NativeFusion, SendsOneRequestAndNormalisesTheReply) {
  Ports p;
  p.storage->native_fusion = true;
  const std::string index = "quorvel_team-a_chunks_idx";
  // The two metadata documents differ in n (3 against 3.0) and in their first key; only source
  // matters to the filter below.
  const std::string kMatching = R"({"s":1,"n":3,"flag":true,"source":"docs/a"})";
  const std::string kOther = R"({"m":2,"n":3.0,"flag":true,"source":"docs/b"})";
  // The rows, in order, cover these cases. First, kIdA, where __metadata wins over meta. Second, a
  // key in team-b's index, which does not decode here. Third, kIdB, whose unparseable score falls
  // back to the hit's own 0.5 and whose metadata comes from meta. Fourth, uppercase digits with
  // source "docs/", which fails the filter. Fifth, a 30-digit key. Last, a row whose __metadata is
  // not JSON.
  p.hybrid->reply = {
      TextSearchHit{index + ":" + hex(kIdA), {{"__rrf_score", "0.75"}, {"__metadata", kMatching}, {"meta", "{}"}}, 9},
      TextSearchHit{"quorvel_team-b_chunks_idx:" + hex(kIdA), {{"__rrf_score", "0.6"}}, 0},  // another index
      TextSearchHit{index + ":" + hex(kIdB), {{"__rrf_score", "half"}, {"meta", kOther}}, 0.5},
      TextSearchHit{index + ":" + std::string(32, 'D'), {{"__metadata", R"({"n":"3","flag":true,"source":"docs/"})"}}, 0.3},
      TextSearchHit{index + ":" + hex(kIdA).substr(2), {{"__rrf_score", "0.4"}}, 0},  // 30 digits
      TextSearchHit{index + ":" + std::string(32, 'C'), {{"__metadata", "{not json"}, {"meta", "{}"}}, 0.25},
  };
  auto op = hybrid_fusion("chunks", "chunks", 40, 25);
  // An any of an eq and a prefix on source translates to an Or of two Tag nodes, and the prefix
  // gains a trailing *.
  Query q{"needle", Filter::any({Filter::eq("source", "docs/a"), Filter::prefix("source", "docs/b")}), std::nullopt, 30};
  auto out = run(op.retrieve(p.context(q)));
  ASSERT_TRUE(out) << out.error().message();

  ASSERT_EQ(p.hybrid->requests.size(), 1u);
  const HybridSearchRequest& r = p.hybrid->requests[0];
  EXPECT_EQ(r.index, index);
  EXPECT_EQ(r.query, "needle");
  // The query embedding goes into the request as is, with vec as the vector field and no sparse
  // field, so the third weight is 0.
  EXPECT_EQ(r.vector, (std::vector<float>{0.25f, 0.5f}));
  EXPECT_EQ(r.vector_field, "vec");
  EXPECT_FALSE(r.sparse_field);
  EXPECT_EQ(r.weights, (std::array<double, 3>{0.5, 0.5, 0.0}));
  // The limit comes from the vector branch's 40, not the keyword branch's 25.
  EXPECT_EQ(r.limit, 40u);  // the candidate count, not the RRF constant 60
  HybridFilter expected_filter{HybridFilter::Or{{HybridFilter{HybridFilter::Tag{"source", "docs/a"}},
                                                 HybridFilter{HybridFilter::Tag{"source", "docs/b*"}}}}};
  EXPECT_EQ(r.filter, expected_filter);

  // Raw scores 0.75, 0.6, 0.5 (own score), 0.3, 0.4, 0.25 -> (x - 0.25) / 0.5.
  // The server's hits are checked again in process: one whose metadata
  // fails the filter ("docs/" is neither), or has none, is dropped.
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[0].id, kIdA);
  EXPECT_EQ((*out)[0].score, 1.0f);
  EXPECT_EQ((*out)[0].metadata, json::Value::parse(kMatching));
  EXPECT_EQ((*out)[1].id, kIdB);
  EXPECT_EQ((*out)[1].score, 0.5f);
  EXPECT_EQ((*out)[1].metadata, json::Value::parse(kOther));
  for (const auto& h : *out) EXPECT_EQ(h.source_op, SourceOp::Fused);

  // Equal scores give a zero range, and normalisation then maps every hit to 1.0 instead of
  // dividing by zero. The default query has no filter, so a hit without metadata is kept, with
  // null metadata.
  p.hybrid->reply = {TextSearchHit{index + ":" + hex(kIdA), {}, 2}, TextSearchHit{index + ":" + hex(kIdB), {}, 2}};
  auto flat = run(op.retrieve(p.context()));
  ASSERT_TRUE(flat);
  EXPECT_EQ((*flat)[0].score, 1.0f);
  EXPECT_EQ((*flat)[1].score, 1.0f);
  EXPECT_TRUE((*flat)[1].metadata.is_null());
}

// A filter that can match nothing is caught before any work. The empty any, alone or inside an
// all, returns an empty list without embedding the query or sending a request.
TEST(NativeFusion, AFilterThatMatchesNothingSendsNothing) {
  Ports p;
  p.storage->native_fusion = true;
  p.hybrid->reply = {TextSearchHit{"quorvel_team-a_chunks_idx:" + hex(kIdA), {}, 1}};
  auto op = hybrid_fusion();
  for (const Filter& f : {Filter::any({}), Filter::all({Filter::eq("source", "b"), Filter::any({})})}) {
    auto out = run(op.retrieve(p.context(Query{"q", f, std::nullopt, 30})));
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->empty());
  }
  EXPECT_TRUE(p.hybrid->requests.empty());
  EXPECT_EQ(p.embedder->calls.load(), 0);
}

// Each failure keeps its source text behind the storage backend prefix. The hybrid port's error
// gains "vesk hybrid_search: ", a context without the hybrid port gives a wiring message, and an
// embedder failure passes through as is.
TEST(NativeFusion, FailuresCarryTheirFixedTexts) {
  Ports p;
  p.storage->native_fusion = true;
  p.hybrid->error = "FILTER too complex (depth > 4)";
  auto out = run(hybrid_fusion().retrieve(p.context()));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "storage: backend: vesk hybrid_search: FILTER too complex (depth > 4)");

  // inspect_branches yields the hint for an eligible vector and keyword pair. The hint is then
  // passed straight to fuse_via_vesk_native with a context built without the hybrid port.
  auto hint = fusion::inspect_branches(hybrid_fusion().inner());
  ASSERT_TRUE(hint);
  auto unwired = run(fusion::fuse_via_vesk_native(p.context(Query::of("q"), false), *hint, {}, 10));
  ASSERT_FALSE(unwired);
  EXPECT_EQ(unwired.error().message(),
            "storage: backend: fuse_via_vesk_native called without ctx.vesk_storage; check builder wiring");

  // One scripted embedder failure; native fusion is enabled here, so the embedding happens on the
  // native path.
  p.embedder->failures = 1;
  auto no_vector = run(hybrid_fusion().retrieve(p.context()));
  EXPECT_EQ(no_vector.error().message(), "storage: backend: embedder down");
}

// Leaf comparisons become Tag nodes with the value written as text (3 as "3", true as "true", null
// as "null"), and a prefix gains *. An empty all matches everything and an empty any matches
// nothing. An and drops match-all children but becomes match-none if any child is; an or does the
// reverse. A single surviving child stays wrapped in its And or Or.
TEST(FilterTranslation, MapsEveryFilterKindAndKeepsMatchAllApartFromMatchNone) {
  using K = fusion::HybridTranslation::Kind;
  auto tag = [](std::string f, std::string v) { return HybridFilter{HybridFilter::Tag{std::move(f), std::move(v)}}; };
  struct Case {
    std::string name;
    Filter filter;
    K kind;
    std::optional<HybridFilter> node;
  };
  // Valid-time bounds use the first Hlc field: an open start becomes 0.0 and an open end becomes a
  // fixed large upper bound.
  const Case cases[] = {
      {"eq string", Filter::eq("s", "docs"), K::Node, tag("s", "docs")},
      {"eq number", Filter::eq("n", 3), K::Node, tag("n", "3")},
      {"eq bool", Filter::eq("b", true), K::Node, tag("b", "true")},
      {"eq null", Filter::eq("z", nullptr), K::Node, tag("z", "null")},
      {"prefix", Filter::prefix("s", "doc"), K::Node, tag("s", "doc*")},
      {"empty and", Filter::all({}), K::MatchAll, std::nullopt},
      {"empty or", Filter::any({}), K::MatchNone, std::nullopt},
      {"and drops unconstrained children", Filter::all({Filter::all({}), Filter::eq("s", "x")}), K::Node,
       HybridFilter{HybridFilter::And{{tag("s", "x")}}}},
      {"and with an empty or", Filter::all({Filter::eq("s", "x"), Filter::any({})}), K::MatchNone, std::nullopt},
      {"or with an unconstrained child", Filter::any({Filter::all({}), Filter::eq("s", "x")}), K::MatchAll,
       std::nullopt},
      {"or drops children that match nothing", Filter::any({Filter::any({}), Filter::eq("s", "x")}), K::Node,
       HybridFilter{HybridFilter::Or{{tag("s", "x")}}}},
      {"open-ended range", Filter::valid_time(Hlc{7, 1, 0}, std::nullopt), K::Node,
       HybridFilter{HybridFilter::Numeric{"valid_time", 7.0, 18446744073709551616.0}}},
      {"range", Filter::valid_time(std::nullopt, Hlc{9, 0, 0}), K::Node,
       HybridFilter{HybridFilter::Numeric{"valid_time", 0.0, 9.0}}},
  };
  for (const auto& c : cases) {
    auto t = fusion::filter_to_vesk_hybrid_filter(&c.filter);
    EXPECT_EQ(t.kind, c.kind) << c.name;
    EXPECT_EQ(t.node, c.node) << c.name;
  }
  // No filter at all translates to match-all.
  EXPECT_EQ(fusion::filter_to_vesk_hybrid_filter(nullptr).kind, K::MatchAll);
}

// A key decodes only when it is the index name, a colon and exactly 32 hex digits of either case.
// A missing colon, no digits, another separator, 34 digits, a non-hex digit or another index's
// name all give nothing.
TEST(FusionHelpers, KeyDecodingAndIndexNames) {
  const std::string idx = "quorvel_s_chunks_idx";
  EXPECT_EQ(fusion::decode_vesk_vector_key(idx + ":" + hex(kIdA), idx), kIdA);
  EXPECT_EQ(fusion::decode_vesk_vector_key(idx + ":" + std::string(32, 'F'), idx), std::string(16, '\xff'));
  for (const std::string& bad : {idx, idx + ":", idx + "x" + hex(kIdA), idx + ":" + hex(kIdA) + "00",
                                 idx + ":" + std::string(31, 'a') + "g", "other:" + hex(kIdA)})
    EXPECT_FALSE(fusion::decode_vesk_vector_key(bad, idx)) << bad;
  // Index names are quorvel_, the scope, an underscore, the index and _idx; json_bare writes
  // compact JSON with no spaces.
  EXPECT_EQ(fusion::vesk_index_name(scope_of("team-a"), "chunks"), "quorvel_team-a_chunks_idx");
  EXPECT_EQ(fusion::json_bare(json::Value{{"a", 1}}), R"({"a":1})");
  EXPECT_EQ(fusion::json_bare(json::Value(1.5)), "1.5");
}
