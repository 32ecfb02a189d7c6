/*
 * Checks the client's pure argument builders and text formatting without any server: float vector
 * blobs, the two double-to-text forms, error messages, FT.CREATE arguments, HybridFilter
 * complexity limits and FT.SEARCH HYBRID arguments.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quorvel/veskdb.hpp"

namespace quorvel::veskdb {
namespace {

using Args = std::vector<std::string>;

TEST(Types, VectorBlobIsLittleEndianFloat32) {
  const float v[] = {1.0f, -2.5f};
  EXPECT_EQ(types::encode_vector(v), std::string("\x00\x00\x80\x3F\x00\x00\x20\xC0", 8));
  // An empty vector encodes to an empty blob, not an error.
  EXPECT_EQ(types::encode_vector({}), "");
}

TEST(Types, NumberTexts) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    const char* arg;
    const char* plain;
  };
  // f64_arg keeps a visible ".0" on whole numbers and switches to exponent form at 1e16 and below
  // 1e-5. f64_plain never uses an exponent and drops a trailing ".0". Both print the shortest
  // round-trip digits, so 2^64 becomes 1.8446744073709552e19 or 18446744073709552000. NaN and the
  // infinities print the same in both.
  for (const Case& c : std::vector<Case>{
           {0.5, "0.5", "0.5"},
           {1.0, "1.0", "1"},
           {0.0, "0.0", "0"},
           {2.0, "2.0", "2"},
           {-1.0, "-1.0", "-1"},
           {1e16, "1e16", "10000000000000000"},
           {1e15, "1000000000000000.0", "1000000000000000"},
           {9.9e-6, "9.9e-6", "0.0000099"},
           {1e-5, "0.00001", "0.00001"},
           {18446744073709551616.0, "1.8446744073709552e19", "18446744073709552000"},
           {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
           {std::nan(""), "NaN", "NaN"},
           {inf, "inf", "inf"},
           {-inf, "-inf", "-inf"},
       }) {
    EXPECT_EQ(types::f64_arg(c.v), c.arg) << c.plain;
    EXPECT_EQ(types::f64_plain(c.v), c.plain) << c.arg;
  }
}

TEST(Types, ErrorTexts) {
  EXPECT_EQ(VeskError::invalid_arg("x").message(), "invalid argument: x");
  EXPECT_EQ(VeskError::parse("x").message(), "parse error: x");
  EXPECT_EQ(VeskError::index_not_found("i").message(), "index not found: i");
  EXPECT_EQ(VeskError::graph_not_found("g").message(), "graph not found: g");
  EXPECT_EQ(VeskError::workspace("w").message(), "workspace error: w");
  EXPECT_EQ(VeskError::transaction_aborted("t").message(), "transaction aborted: t");
  EXPECT_EQ(VeskError::authentication_failed().message(), "authentication failed");
  EXPECT_EQ(VeskError::command_not_supported("c").message(), "command not supported: c");
  EXPECT_EQ(VeskError::redis(RespError::server("ERR Index already exists")).message(),
            "redis error: ERR Index already exists");
  EXPECT_EQ(VeskError::redis(RespError::timeout()).message(), "redis error: response timed out");
}

TEST(Types, CreateIndexCommand) {
  VectorIndexOptions o = VectorIndexOptions::make(768, DistanceMetric::COSINE);
  o.with_prefix("chunks:").add_field({"content", SchemaField::Kind::TEXT});
  // The count after HNSW, "10", is the number of tokens that follow it: five attribute names, each
  // with its value.
  EXPECT_EQ(vector::create_index_args("chunks", o),
            (Args{"FT.CREATE", "chunks", "ON", "HASH", "PREFIX", "1", "chunks:", "SCHEMA", "content", "TEXT", "vec",
                  "VECTOR", "HNSW", "10", "TYPE", "FLOAT32", "DIM", "768", "DISTANCE_METRIC", "COSINE", "M", "16",
                  "EF_CONSTRUCTION", "200"}));
  o.ef_runtime = 50;
  Args with_ef = vector::create_index_args("chunks", o);
  // Index 13 holds that count, which grows by 2 when EF_RUNTIME is appended after EF_CONSTRUCTION.
  EXPECT_EQ(with_ef[13], "12");
  EXPECT_EQ(Args(with_ef.end() - 4, with_ef.end()), (Args{"EF_CONSTRUCTION", "200", "EF_RUNTIME", "50"}));
  o.compact_threshold = 9;
  o.metric = DistanceMetric::IP;
  Args both = vector::create_index_args("x", o);
  // COMPACT_THRESHOLD adds another pair, giving 14, and goes last. Index 19 holds the metric
  // value, since the name and the prefix keep their token counts.
  EXPECT_EQ(both[13], "14");
  EXPECT_EQ(both[19], "IP");
  EXPECT_EQ(Args(both.end() - 2, both.end()), (Args{"COMPACT_THRESHOLD", "9"}));
  EXPECT_EQ(as_str(DistanceMetric::L2), "L2");
  EXPECT_EQ((SchemaField{"n", SchemaField::Kind::NUMERIC}.to_args()), (Args{"n", "NUMERIC"}));
  EXPECT_EQ((SchemaField{"s", SchemaField::Kind::TAG}.to_args()), (Args{"s", "TAG"}));
}

HybridFilter tag(std::string f = "f", std::string v = "v") { return {HybridFilter::Tag{std::move(f), std::move(v)}}; }
HybridFilter and_of(std::vector<HybridFilter> m) { return {HybridFilter::And{std::move(m)}}; }
// Wraps inner in levels single-member ANDs; with validation started at 0, nest(tag(), 4) puts the
// leaf at depth 4.
HybridFilter nest(HybridFilter inner, int levels) {
  for (int i = 0; i < levels; ++i) inner = and_of({std::move(inner)});
  return inner;
}

TEST(Types, FilterValidatorLimits) {
  struct Case {
    const char* name;
    HybridFilter filter;
    const char* error;  // nullptr: passes
  };
  std::vector<HybridFilter> sixteen(16, tag()), seventeen(17, tag());
  // Depth may reach 4 and leaves may reach 16. An empty OR is valid, but an empty node still
  // counts for depth.
  std::vector<Case> cases = {
      {"tag at depth 4", nest(tag(), 4), nullptr},
      {"tag at depth 5", nest(tag(), 5), "FILTER too complex (depth > 4)"},
      {"16 leaves", and_of(sixteen), nullptr},
      {"17 leaves", and_of(seventeen), "FILTER too complex (> 16 leaves)"},
      {"empty members pass", {HybridFilter::Or{}}, nullptr},
      {"empty node at depth 5", nest({HybridFilter::Or{}}, 5), "FILTER too complex (depth > 4)"},
  };
  // 17 leaves before a deep one: the leaf limit is met first.
  std::vector<HybridFilter> first_leaves(17, tag());
  // The validator reports the first limit crossed in member order, so the order alone decides
  // which message the next two cases get.
  first_leaves.push_back(nest(tag(), 5));
  cases.push_back({"leaves first", and_of(first_leaves), "FILTER too complex (> 16 leaves)"});
  std::vector<HybridFilter> deep_first{nest(tag(), 5)};
  deep_first.insert(deep_first.end(), 17, tag());
  cases.push_back({"depth first", and_of(deep_first), "FILTER too complex (depth > 4)"});
  for (auto& c : cases) {
    FilterValidator v;
    // The second argument is the starting depth; 0 is what the depth counts above assume.
    auto r = v.validate(c.filter, 0);
    if (!c.error) {
      EXPECT_TRUE(r) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind(), VeskError::Kind::InvalidArgument) << c.name;
      EXPECT_EQ(r.error().detail(), c.error) << c.name;
    }
  }
}

TEST(Types, HybridSearchArguments) {
  const std::vector<float> vec{1.0f};
  const std::string blob = types::encode_vector(vec);
  // With no sparse field and no filter, only query_vec is bound, so PARAMS is 2. LIMIT has offset
  // 0 and the given count, and weights use f64_arg form.
  auto plain = text::hybrid_search_args("idx", "q", vec, "vec", std::nullopt, {0.5, 0.5, 0.0}, 60, std::nullopt);
  EXPECT_EQ(*plain, (Args{"FT.SEARCH", "idx", "q", "HYBRID", "VECTOR", "@vec", "$query_vec", "FUSION", "RRF",
                          "WEIGHTS", "0.5", "0.5", "0.0", "LIMIT", "0", "60", "PARAMS", "2", "query_vec", blob}));
  HybridFilter f{HybridFilter::Or{{tag("source", "chat:*"),
                                   {HybridFilter::Numeric{"valid_time", 0.0, 18446744073709551616.0}},
                                   and_of({tag("a", "1")})}}};
  // A sparse field adds "SPARSE @content $sparse_query" and binds the query text as a second
  // parameter, giving PARAMS 4. The filter renders in prefix form with member counts. Numeric
  // bounds use f64_plain, while weights keep f64_arg's "1.0".
  auto full = text::hybrid_search_args("idx", "q", vec, "vec", std::string("content"), {1, 2, 0}, 5, f);
  EXPECT_EQ(*full, (Args{"FT.SEARCH", "idx", "q", "HYBRID", "VECTOR", "@vec", "$query_vec", "SPARSE", "@content",
                         "$sparse_query", "FUSION", "RRF", "WEIGHTS", "1.0", "2.0", "0.0", "FILTER", "OR", "3", "TAG",
                         "@source", "chat:*", "NUMERIC", "@valid_time", "0", "18446744073709552000", "AND", "1",
                         "TAG", "@a", "1", "LIMIT", "0", "5", "PARAMS", "4", "query_vec", blob, "sparse_query", "q"}));

  const double nan = std::nan(""), inf = HUGE_VAL;
  struct Case {
    std::array<double, 3> w;
    const char* error;
  };
  // Each weight must be finite and non-negative, and they may not all be zero; -0.0 counts as
  // zero. The first bad index is reported, so {-0.5, 0, NaN} names weight[0].
  for (const Case& c : std::vector<Case>{
           {{0, 0, 0}, "all RRF weights are zero"},
           {{0, -0.0, 0}, "all RRF weights are zero"},
           {{1, -1, 0}, "weight[1] must be a non-negative finite number, got -1"},
           {{-0.5, 0, nan}, "weight[0] must be a non-negative finite number, got -0.5"},
           {{1, 1, nan}, "weight[2] must be a non-negative finite number, got NaN"},
           {{inf, 1, 1}, "weight[0] must be a non-negative finite number, got inf"},
           {{1, -inf, 1}, "weight[1] must be a non-negative finite number, got -inf"},
       }) {
    auto r = text::hybrid_search_args("i", "q", vec, "vec", std::nullopt, c.w, 1, std::nullopt);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), std::string("invalid argument: ") + c.error);
  }
  // A negative zero passes as long as another weight is positive.
  EXPECT_TRUE(text::hybrid_search_args("i", "q", vec, "vec", std::nullopt, {-0.0, 1, 0}, 1, std::nullopt));
  // The builder applies the same filter limits as FilterValidator and returns its message as an
  // invalid argument.
  auto deep = text::hybrid_search_args("i", "q", vec, "vec", std::nullopt, {1, 1, 0}, 1, nest(tag(), 5));
  EXPECT_EQ(deep.error().message(), "invalid argument: FILTER too complex (depth > 4)");
}

}  // namespace
}  // namespace quorvel::veskdb
