// Whole files through the public API: the pipeline's order, special tokens,
// truncation, padding and the errors a caller sees.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "fixture.hpp"
#include "pipeline.hpp"
#include "quorvel/tokenizer/tokenizer.hpp"

using namespace quorvel::tok;
using nlohmann::json;

namespace {

// Word-level model over a few words, split on white space, with a template.
json word_file() {
  // Vocabulary ids: [CLS] 0, [SEP] 1, [UNK] 2 and a through e as 3 to 7. [M] and NEW are not in
  // the vocabulary. The single template gives [CLS] A [SEP]; the pair template gives [CLS] A [SEP]
  // B [SEP], with type id 1 from B through the last [SEP].
  return {{"version", "1.0"},
          {"truncation", nullptr},
          {"padding", nullptr},
          {"added_tokens",
           {{{"id", 0}, {"content", "[CLS]"}, {"special", true}, {"normalized", false}},
            {{"id", 1}, {"content", "[SEP]"}, {"special", true}, {"normalized", false}},
            {{"id", 8}, {"content", "[M]"}, {"special", true}, {"normalized", false}, {"lstrip", true}},
            {{"id", 9}, {"content", "NEW"}, {"normalized", true}, {"single_word", true}}}},
          {"normalizer", {{"type", "Lowercase"}}},
          {"pre_tokenizer", {{"type", "WhitespaceSplit"}}},
          {"post_processor",
           {{"type", "TemplateProcessing"},
            {"single", {{{"SpecialToken", {{"id", "[CLS]"}, {"type_id", 0}}}}, {{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
                        {{"SpecialToken", {{"id", "[SEP]"}, {"type_id", 0}}}}}},
            {"pair", {{{"SpecialToken", {{"id", "[CLS]"}, {"type_id", 0}}}}, {{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
                      {{"SpecialToken", {{"id", "[SEP]"}, {"type_id", 0}}}}, {{"Sequence", {{"id", "B"}, {"type_id", 1}}}},
                      {{"SpecialToken", {{"id", "[SEP]"}, {"type_id", 1}}}}}},
            {"special_tokens",
             {{"[CLS]", {{"id", "[CLS]"}, {"ids", {0}}, {"tokens", {"[CLS]"}}}},
              {"[SEP]", {{"id", "[SEP]"}, {"ids", {1}}, {"tokens", {"[SEP]"}}}}}}}},
          {"decoder", nullptr},
          {"model",
           {{"type", "WordLevel"},
            {"unk_token", "[UNK]"},
            {"vocab", {{"[CLS]", 0}, {"[SEP]", 1}, {"[UNK]", 2}, {"a", 3}, {"b", 4}, {"c", 5}, {"d", 6}, {"e", 7}}}}}};
}

// The JSON is passed as text so that it goes through from_json's own parsing. A load failure
// throws, which stops the test with the library's message.
Tokenizer load(const json& j) {
  auto t = Tokenizer::from_json(j.dump());
  if (!t) throw std::runtime_error(t.error());
  return *t;
}

using Ids = std::vector<std::uint32_t>;


}  // namespace

TEST(Tokenizer, AddedTokensAndSpecials) {
  auto tok = load(word_file());
  // After lowercasing, the trace is: a becomes 3, [M] becomes 8, b becomes 4, newer is an unknown
  // word and becomes 2, NEW becomes 9, c becomes 5, and all of it is wrapped in 0 and 1.
  auto e = tok.encode("A  [M] b newer NEW c", true);
  ASSERT_TRUE(e) << e.error();
  // [M] swallows the spaces on its left; NEW matches after lowercasing, but
  // only as a whole word.
  EXPECT_EQ(e->ids, (Ids{0, 3, 8, 4, 2, 9, 5, 1}));
  auto plain = tok.encode("a [CLS] b", false);
  EXPECT_EQ(plain->ids, (Ids{3, 0, 4}));  // specials in the text are still found
  // A single text adds [CLS] and [SEP], which is 2 tokens; a pair adds one more [SEP], which is 3.
  EXPECT_EQ(tok.num_special_tokens_to_add(false), 2u);
  EXPECT_EQ(tok.num_special_tokens_to_add(true), 3u);
  EXPECT_EQ(tok.token_to_id("[M]"), 8u);
  EXPECT_EQ(tok.id_to_token(5), "c");
}

TEST(Tokenizer, AddedTokenIdsFollowTheVocabulary) {
  // As the reference library reads files: the listed ids are recomputed.
  auto j = word_file();
  // None of these listed ids survive: [CLS] keeps its vocabulary id 0, and the two tokens missing
  // from the vocabulary come out as 8 and 9.
  j["added_tokens"][0]["id"] = 40;  // [CLS] is in the vocabulary as 0
  j["added_tokens"][2]["id"] = 20;
  j["added_tokens"][3]["id"] = 3;
  auto tok = load(j);
  EXPECT_EQ(tok.encode("[CLS] [M] NEW", false)->ids, (Ids{0, 8, 9}));
}

TEST(Tokenizer, PairsTruncationAndPadding) {
  auto tok = load(word_file());
  // [CLS] a b c d e [SEP] gives seven zeros; e d [SEP] gives three ones.
  auto pair = tok.encode_pair("a b c d e", "e d", true);
  EXPECT_EQ(pair->type_ids, (Ids{0, 0, 0, 0, 0, 0, 0, 1, 1, 1}));

  ASSERT_TRUE(tok.set_truncation(Truncation{.max_length = 7}));
  // Seven places less three specials: the shorter text keeps its two tokens.
  EXPECT_EQ(tok.encode_pair("a b c d e", "e d", true)->ids, (Ids{0, 3, 4, 1, 7, 6, 1}));
  // Both long: split evenly, an odd place going to the second.
  ASSERT_TRUE(tok.set_truncation(Truncation{.max_length = 8}));
  // 8 - 3 = 5 places for two four-token texts: the first keeps a b and the second keeps e d c.
  EXPECT_EQ(tok.encode_pair("a b c d", "e d c b", true)->ids, (Ids{0, 3, 4, 1, 7, 6, 5, 1}));
  // Fewer places than special tokens: lengths are left alone.
  ASSERT_TRUE(tok.set_truncation(Truncation{.max_length = 2}));
  // 2 text tokens + 1 text token + 3 specials = 6.
  EXPECT_EQ(tok.encode_pair("a b", "c", true)->size(), 6u);
  ASSERT_TRUE(tok.set_truncation(Truncation{.max_length = 5, .strategy = TruncationStrategy::OnlySecond}));
  // 5 - 3 = 2 places, but the first text alone has 3 tokens, so dropping all of the second still
  // does not fit.
  EXPECT_FALSE(tok.encode_pair("a b c", "d", true));  // the second cannot give enough
  EXPECT_FALSE(tok.encode("a b c d e", true));         // no second text to cut

  // 4 - 2 specials = 2 places per window, and a stride of 1 moves each window one token: a b, b c,
  // c d, d e. That is one main encoding plus three overflowing ones.
  ASSERT_TRUE(tok.set_truncation(Truncation{.max_length = 4, .stride = 1}));
  auto windows = tok.encode("a b c d e", true);
  EXPECT_EQ(windows->ids, (Ids{0, 3, 4, 1}));
  ASSERT_EQ(windows->overflowing.size(), 3u);
  EXPECT_EQ(windows->overflowing[0].ids, (Ids{0, 4, 5, 1}));
  EXPECT_EQ(windows->overflowing[2].ids, (Ids{0, 6, 7, 1}));
  // The stride is refused when it is set, not when encoding.
  EXPECT_FALSE(tok.set_truncation(Truncation{.max_length = 4, .stride = 2}));
  // Accepted, but cutting only the first text of this pair leaves it one place.
  ASSERT_TRUE(tok.set_truncation(Truncation{.max_length = 7, .stride = 1, .strategy = TruncationStrategy::OnlyFirst}));
  // With 7 - 3 = 4 places and the second text at 3, the first keeps one place. A stride of 1 then
  // leaves no room to advance, so encoding fails even though setting succeeded.
  EXPECT_FALSE(tok.encode_pair("a b c d e", "e d c", true));

  // Clearing truncation first keeps the batch from being cut before it is padded.
  ASSERT_TRUE(tok.set_truncation(std::nullopt));
  tok.set_padding(Padding{.fixed_length = std::nullopt, .direction = Direction::Left, .pad_to_multiple_of = 4,
                          .pad_id = 8, .pad_token = "[P]"});
  std::vector<std::string_view> texts{"a", "a b c"};
  auto batch = tok.encode_batch(texts, true);
  ASSERT_TRUE(batch);
  // The lengths are 3 and 5; the longer one rounded up to a multiple of 4 is 8, so the first text
  // gets five pad ids on the left. The pad id 8 is the same as [M]'s id.
  EXPECT_EQ((*batch)[0].ids, (Ids{8, 8, 8, 8, 8, 0, 3, 1}));
  EXPECT_EQ((*batch)[0].attention_mask, (Ids{0, 0, 0, 0, 0, 1, 1, 1}));
  EXPECT_EQ((*batch)[1].size(), 8u);
}

TEST(Tokenizer, FileSettingsApplyAndCanBeCleared) {
  auto j = word_file();
  j["truncation"] = {{"max_length", 3}, {"stride", 0}, {"strategy", "LongestFirst"}, {"direction", "Left"}};
  j["padding"] = {{"strategy", {{"Fixed", 6}}}, {"direction", "Right"}, {"pad_id", 2}, {"pad_type_id", 1},
                  {"pad_token", "[UNK]"}, {"pad_to_multiple_of", nullptr}};
  auto tok = load(j);
  auto e = tok.encode("a b c", true);
  // Three places less two specials leaves one. Left truncation keeps c, then Fixed 6 pads three
  // [UNK] ids on the right with type id 1.
  EXPECT_EQ(e->ids, (Ids{0, 5, 1, 2, 2, 2}));
  EXPECT_EQ(e->type_ids, (Ids{0, 0, 0, 1, 1, 1}));
  tok.set_padding(std::nullopt);
  ASSERT_TRUE(tok.set_truncation(std::nullopt));
  // With both cleared and no specials, the result is just the three words.
  EXPECT_EQ(tok.encode("a b c", false)->size(), 3u);
}

TEST(Tokenizer, RefusesWhatItCannotReadFaithfully) {
  struct Case {
    std::string json;
    std::string names;
  };
  auto with = [](const char* key, json value) {
    auto j = word_file();
    j[key] = std::move(value);
    return j.dump();
  };
  // Each failure must name the offending part; unknown types, a bad regex, unknown strategy names
  // and an added token with no id are refused at load instead of being skipped.
  const Case cases[] = {
      {"{not json", "malformed JSON"},
      {"[]", "JSON object"},
      {json{{"version", "1.0"}}.dump(), "model"},
      {with("pre_tokenizer", {{"type", "UnicodeScripts"}}), "UnicodeScripts"},
      {with("normalizer", {{"type", "Sequence"}, {"normalizers", {{{"type", "Mystery"}}}}}), "Mystery"},
      {with("post_processor", {{"type", "Fancy"}}), "Fancy"},
      {with("pre_tokenizer", {{"type", "Split"}, {"pattern", {{"Regex", "(a"}}}, {"behavior", "Isolated"}}), "(a"},
      {with("padding", {{"strategy", "Sometimes"}}), "Sometimes"},
      {with("truncation", {{"max_length", 4}, {"strategy", "Middle"}}), "Middle"},
      {with("added_tokens", {{{"content", "x"}}}), "id"},
  };
  for (const auto& c : cases) {
    auto t = Tokenizer::from_json(c.json);
    ASSERT_FALSE(t) << c.json;
    EXPECT_NE(t.error().find(c.names), std::string::npos) << t.error();
  }
  EXPECT_EQ(Tokenizer::from_file("/nonexistent/tokenizer.json").error(), "no such file");
}

TEST(Tokenizer, EncodingFailuresAreValues) {
  auto tok = load(word_file());
  // Invalid UTF-8 comes back as an error value instead of throwing.
  EXPECT_EQ(tok.encode("a \xff b", false).error(), "input is not valid UTF-8");
  auto j = word_file();
  // Loading accepts an unknown token missing from the vocabulary. Known words still encode, while
  // a word outside the vocabulary fails because no id stands for it.
  j["model"]["unk_token"] = "[NOPE]";
  auto broken = load(j);
  EXPECT_TRUE(broken.encode("a", false));
  EXPECT_FALSE(broken.encode("zzz", false));
}

TEST(Tokenizer, SharedAcrossThreads) {
  // Regex, grapheme and normalization state must not leak between threads.
  json vocab = json::object();
  // One vocabulary entry per byte value, with the entry's id equal to that byte. There are no
  // merges.
  for (int b = 0; b < 256; ++b) vocab[quorvel::tok::byte_char(static_cast<unsigned char>(b))] = b;
  json j = {{"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", json::array()}}},
            {"normalizer", {{"type", "Sequence"},
                            {"normalizers", {{{"type", "NFKC"}}, {{"type", "Precompiled"},
                                             {"precompiled_charsmap", fixture("small_charsmap.b64")}}}}}},
            {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"use_regex", true}}}};
  auto tok = load(j);
  std::vector<std::string> texts;
  for (int k = 0; k < 64; ++k) {
    // Each text mixes composed and combining accents, a compatibility ligature, a contraction,
    // digits that change with k, CJK characters and a joined emoji sequence.
    texts.push_back("caf\u00e9 a\u0301 \ufb01 it's " + std::to_string(k * 7919) + " \u4e2d\u6587 \U0001F469\u200d\U0001F469");
  }
  std::vector<Ids> expected;
  // The expected ids are computed on one thread before any worker starts.
  for (const auto& t : texts) expected.push_back(tok.encode(t, false)->ids);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 8; ++w) {
    threads.emplace_back([&, w] {
      for (int round = 0; round < 20; ++round) {
        for (std::size_t k = 0; k < texts.size(); ++k) {
          // Each worker starts at a different offset, so different texts are encoded at the same
          // moment.
          std::size_t i = (k + static_cast<std::size_t>(w)) % texts.size();
          // The counter is atomic because eight threads increment it.
          if (tok.encode(texts[i], false)->ids != expected[i]) ++mismatches;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}
