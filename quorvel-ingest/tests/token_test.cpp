#include <gtest/gtest.h>

#include "quorvel/diag.hpp"
#include "quorvel/ingest/token.hpp"

using namespace quorvel;

TEST(SurrogateTokenCounter, CeilOfWordsTimesOnePointThree) {
  auto words = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "w ";
    return s;
  };
  SurrogateTokenCounter c;
  struct Case {
    std::string text;
    std::uint32_t tokens;
  };
  for (const auto& k : {Case{words(384), 500}, Case{words(385), 501}, Case{words(10), 13}, Case{"one", 2},
                        Case{"", 0}, Case{" \t\n\xc2\xa0", 0}, Case{"a\xe3\x80\x80" "b", 3}}) {
    EXPECT_EQ(c.count(k.text), k.tokens) << k.text;
  }
}

TEST(MakeTokenCounter, FallsBackWithAWarning) {
  diag::ScopedCapture capture;
  auto plain = make_token_counter(std::nullopt);
  EXPECT_NE(dynamic_cast<const SurrogateTokenCounter*>(plain.get()), nullptr);
  EXPECT_TRUE(capture->events().empty());

  auto fallback = make_token_counter(std::filesystem::path("/nonexistent/tokenizer.json"));
  EXPECT_NE(dynamic_cast<const SurrogateTokenCounter*>(fallback.get()), nullptr);
  auto events = capture->with_message("BpeTokenCounter init failed; falling back to SurrogateTokenCounter");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "quorvel_ingest::chunker::token");
  EXPECT_TRUE(events[0].field_text("err")->starts_with(
      "BpeTokenCounter: failed to load tokenizer from /nonexistent/tokenizer.json: "));
}
