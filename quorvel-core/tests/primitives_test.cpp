#include <gtest/gtest.h>

#include "quorvel/core/primitives.hpp"

using namespace quorvel;

namespace {

const std::string kBt =
    R"({"valid":[{"wall_ms":5,"counter":0,"node_id":0},null],"sys":[{"wall_ms":5,"counter":0,"node_id":0},null]})";
const std::string kId = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
const std::string kEp = "01BX5ZZKBKACTAV9WEVGEMMVRZ";

std::string minimal_chunk(const std::string& extra = "") {
  return R"({"id":")" + kId + R"(","scope":"s","episode_id":")" + kEp +
         R"(","text":"hello","tokens":2,"offset":0,"bt":)" + kBt + extra + "}";
}

std::string minimal_episode(const std::string& extra = "") {
  return R"({"id":")" + kId + R"(","scope":"s","source":"chat:1","content":"body","bt":)" + kBt + extra + "}";
}

}  // namespace

TEST(Records, ConstructorsTickOnceAndFillDefaults) {
  auto clock = HlcClock::make();
  Scope s = *Scope::make("team-a");
  Episode e1 = Episode::make(s, "src", "body", *clock);
  Episode e2 = Episode::make(s, "src", "body", *clock);
  EXPECT_NE(e1.id, e2.id);
  EXPECT_LT(e1.bt.valid.start, e2.bt.valid.start);
  EXPECT_EQ(e2.bt.valid.start, clock->last());
  EXPECT_EQ(e1.bt.sys.start, e1.bt.valid.start);

  const std::string ep = e1.serialize();
  EXPECT_NE(ep.find(R"("t_ref":null,"bt":)"), std::string::npos);
  EXPECT_TRUE(ep.ends_with(R"(,"metadata":{}})"));

  Chunk c = Chunk::make(s, e1.id, "text", 3, 1, {"A", "B"}, *clock);
  const std::string cj = c.serialize();
  EXPECT_NE(cj.find(R"("heading_path":["A","B"],"overlap_tail":"","embedding":null,"parent_id":null,"bt")"),
            std::string::npos);

  Community m = Community::make(s, 2, "sum", *clock);
  const std::string mj = m.serialize();
  EXPECT_NE(mj.find(R"("level":2,"parent":null,"members":[],"summary":"sum","summary_embedding":null,"bt")"),
            std::string::npos);
}

TEST(Records, ExactStoredForms) {
  Episode e;
  e.id = *Ulid::parse(kId);
  e.scope = *Scope::make("s");
  e.source = "chat:1";
  e.content = "line \"one\"\n";
  e.t_ref = UtcDateTime{1700000000, 500'000'000};
  e.bt = BiTemporal::at(Hlc{5, 0, 0});
  e.metadata["b"] = 1;
  e.metadata["a"] = json::Value{{"z", 1.5}, {"y", nullptr}};
  EXPECT_EQ(e.serialize(), R"({"id":")" + kId + R"(","scope":"s","source":"chat:1","content":"line \"one\"\n",)" +
                               R"("t_ref":"2023-11-14T22:13:20.500Z","bt":)" + kBt +
                               R"(,"metadata":{"a":{"y":null,"z":1.5},"b":1}})");
  EXPECT_EQ(Episode::deserialize(e.serialize()).value(), e);

  Chunk c;
  c.id = *Ulid::parse(kId);
  c.scope = *Scope::make("s");
  c.episode_id = *Ulid::parse(kEp);
  c.text = "t";
  c.embedding = std::vector<float>{0.1f, 1.0f, std::numeric_limits<float>::quiet_NaN()};
  c.parent_id = *Ulid::parse(kEp);
  c.bt = BiTemporal::at(Hlc{5, 0, 0});
  EXPECT_EQ(c.serialize(), R"({"id":")" + kId + R"(","scope":"s","episode_id":")" + kEp +
                               R"(","text":"t","tokens":0,"offset":0,"heading_path":[],"overlap_tail":"",)" +
                               R"("embedding":[0.1,1.0,null],"parent_id":")" + kEp + R"(","bt":)" + kBt + "}");
}

TEST(Records, ChunkReadsDefaultsAndRoundTrips) {
  Chunk c = Chunk::deserialize(minimal_chunk()).value();
  EXPECT_TRUE(c.heading_path.empty());
  EXPECT_EQ(c.overlap_tail, "");
  EXPECT_FALSE(c.embedding);
  EXPECT_FALSE(c.parent_id);
  EXPECT_EQ(c.tokens, 2u);

  c.embedding = std::vector<float>{0.25f, -3.0e-7f, 123456.78f};
  c.heading_path = {"Intro", "Détails"};
  EXPECT_EQ(Chunk::deserialize(c.serialize()).value(), c);
  // Extra keys are skipped, whitespace may follow.
  EXPECT_TRUE(Chunk::deserialize(minimal_chunk(R"(,"extra":{"deep":[1,2,{"x":null}]})") + "\n"));
}

TEST(Records, ReadErrors) {
  struct Case {
    std::string text;
    std::string error;  // exact text, or empty for "some error"
  };
  const Case chunk_cases[] = {
      {R"({"id":")" + kId + R"(","scope":"s","episode_id":")" + kEp + R"(","text":"x","offset":0,"bt":)" + kBt + "}",
       "missing field `tokens`"},
      {minimal_chunk(R"(,"text":"again")"), "duplicate field `text`"},
      {minimal_chunk() + R"({"id":1})", "trailing characters"},
      {minimal_chunk() + " x", "trailing characters"},
      {minimal_chunk(R"(,"embedding":[1,null])"), ""},
      {minimal_chunk(R"(,"parent_id":"not-a-ulid")"), ""},
  };
  for (const auto& c : chunk_cases) {
    auto r = Chunk::deserialize(c.text);
    ASSERT_FALSE(r) << c.text;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
  for (std::string tokens : {"-1", "4294967296", "1.5", "\"2\""}) {
    std::string text = minimal_chunk();
    text.replace(text.find("\"tokens\":2"), 10, "\"tokens\":" + tokens);
    EXPECT_FALSE(Chunk::deserialize(text)) << tokens;
  }

  const Case episode_cases[] = {
      {R"({"id":")" + kId + R"(","scope":"s","source":"x","content":"y"})", "missing field `bt`"},
      {R"({"id":")" + kId + R"(","scope":"s","source":"x","content":"y","bt":{"valid":[[1,0,0],null]}})",
       "missing field `sys`"},
      {R"({"id":")" + kId + R"(","scope":"a:b","source":"x","content":"y","bt":)" + kBt + "}",
       "scope must be 1..=128 chars of [A-Za-z0-9_\\-.]; got \"a:b\""},
      {R"({"id":")" + kId + R"(","scope":7,"source":"x","content":"y","bt":)" + kBt + "}", ""},
      {minimal_episode(R"(,"metadata":[1])"), ""},
      {minimal_episode(R"(,"t_ref":"yesterday")"), ""},
  };
  for (const auto& c : episode_cases) {
    auto r = Episode::deserialize(c.text);
    ASSERT_FALSE(r) << c.text;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

TEST(Records, EpisodeTimesAndMetadata) {
  auto e = Episode::deserialize(minimal_episode(R"(,"t_ref":"2024-05-01T02:00:00+02:00","metadata":{"b":2,"a":1})"))
               .value();
  ASSERT_TRUE(e.t_ref);
  const std::string out = e.serialize();
  EXPECT_NE(out.find(R"("t_ref":"2024-05-01T00:00:00Z")"), std::string::npos);
  EXPECT_NE(out.find(R"("metadata":{"a":1,"b":2})"), std::string::npos);

  EXPECT_FALSE(Episode::deserialize(minimal_episode(R"(,"t_ref":null)")).value().t_ref);

  struct Case {
    std::uint32_t nanos;
    std::string text;
  };
  for (const auto& c : {Case{500'000'000, "2023-11-14T22:13:20.500Z"}, Case{123'456'000, "2023-11-14T22:13:20.123456Z"},
                        Case{0, "2023-11-14T22:13:20Z"}, Case{1, "2023-11-14T22:13:20.000000001Z"}}) {
    e.t_ref = UtcDateTime{1700000000, c.nanos};
    EXPECT_NE(e.serialize().find("\"t_ref\":\"" + c.text + "\""), std::string::npos) << c.text;
  }
}
