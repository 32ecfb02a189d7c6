/*
 * Tests the token counters. SurrogateTokenCounter estimates the ceiling of whitespace-separated
 * words times 1.3. make_token_counter picks a counter from an optional tokenizer path.
 * BpeTokenCounter::try_new loads a tokenizer file and reports why when it cannot.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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
  // 384 words give 499.2, rounded up to 500, and 385 give 500.5, so 501. "one" gives 1.3, so 2;
  // the multi-byte space in the last case splits two words, 2.6, so 3.
  for (const auto& k : {Case{words(384), 500}, Case{words(385), 501}, Case{words(10), 13}, Case{"one", 2},
                        Case{"", 0}, Case{" \t\n\xc2\xa0", 0}, Case{"a\xe3\x80\x80" "b", 3}}) {
    EXPECT_EQ(c.count(k.text), k.tokens) << k.text;
  }
}

TEST(MakeTokenCounter, FallsBackWithAWarning) {
  // Collects diagnostic events emitted while it lives, so the test can inspect the warning.
  diag::ScopedCapture capture;
  auto plain = make_token_counter(std::nullopt);
  EXPECT_NE(dynamic_cast<const SurrogateTokenCounter*>(plain.get()), nullptr);
  // Without a path, the surrogate is chosen silently.
  EXPECT_TRUE(capture->events().empty());

  auto fallback = make_token_counter(std::filesystem::path("/nonexistent/tokenizer.json"));
  EXPECT_NE(dynamic_cast<const SurrogateTokenCounter*>(fallback.get()), nullptr);
  auto events = capture->with_message("BpeTokenCounter init failed; falling back to SurrogateTokenCounter");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "quorvel_ingest::chunker::token");
  EXPECT_TRUE(events[0].field_text("err")->starts_with(
      "BpeTokenCounter: failed to load tokenizer from /nonexistent/tokenizer.json: "));
}

TEST(BpeTokenCounter, CountsWithoutPaddingOrTruncation) {
  // A file that pads to 8 and truncates to 2: counting must ignore both.
  auto path = std::filesystem::temp_directory_path() / ("quorvel-tok-" + std::to_string(::getpid()) + ".json");
  {
    std::ofstream out(path);
    // A whitespace pre-tokenizer and a vocabulary holding each letter give one token per word.
    // With the padding and truncation applied, "a b c x" would count 8 or 2 instead of 4.
    out << R"({"version":"1.0","truncation":{"direction":"Right","max_length":2,"strategy":"LongestFirst","stride":0},)"
        << R"("padding":{"strategy":{"Fixed":8},"direction":"Right","pad_to_multiple_of":null,"pad_id":4,)"
        << R"("pad_type_id":0,"pad_token":"[PAD]"},"added_tokens":[],"normalizer":null,)"
        << R"("pre_tokenizer":{"type":"WhitespaceSplit"},"post_processor":null,"decoder":null,)"
        << R"("model":{"type":"BPE","dropout":null,"unk_token":"[UNK]","continuing_subword_prefix":null,)"
        << R"("end_of_word_suffix":null,"fuse_unk":false,"byte_fallback":false,"ignore_merges":false,)"
        << R"("vocab":{"a":0,"b":1,"c":2,"x":3,"[PAD]":4,"[UNK]":5},"merges":[]}})";
  }
  auto counter = BpeTokenCounter::try_new(path);
  // Removed right after loading, so the counter must not need the file afterwards.
  std::filesystem::remove(path);
  ASSERT_TRUE(counter) << counter.error();
  EXPECT_EQ((*counter)->count("a b c x"), 4u);
  EXPECT_EQ((*counter)->count(""), 0u);
  // Invalid UTF-8 does not encode; the word estimate answers instead.
  EXPECT_EQ((*counter)->count("a \xff"), SurrogateTokenCounter().count("a \xff"));

  // A load failure returns an error whose text starts with the path, the same text the fallback
  // warning carries in its err field.
  auto broken = BpeTokenCounter::try_new("/nonexistent/tokenizer.json");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("BpeTokenCounter: failed to load tokenizer from /nonexistent/tokenizer.json: "));
}
