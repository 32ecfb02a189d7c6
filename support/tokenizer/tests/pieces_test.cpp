// Normalizers, pre-tokenizers and models on their own. Expected values were
// taken from the reference library for the same inputs.
#include <gtest/gtest.h>

#include <random>

#include "errors.hpp"
#include "fixture.hpp"
#include "pipeline.hpp"
#include "precompiled.hpp"
#include "regex.hpp"

using namespace quorvel::tok;
using namespace std::string_literals;

namespace {

// Runs one normalizer stage on a single piece flagged as the input's start and returns its text;
// at_start, if given, receives the flag afterwards.
std::string normalized(const Json& stage, std::string text, bool* at_start = nullptr) {
  auto n = make_normalizer(stage);
  Piece p{std::move(text), true};
  n->normalize(p);
  if (at_start) *at_start = p.at_start;
  return p.text;
}

// Starts from one piece flagged as the input's start and returns the texts of the pieces the
// pre-tokenizer leaves.
std::vector<std::string> split(const Json& stage, std::string text) {
  auto pre = make_pre_tokenizer(stage);
  std::vector<Piece> pieces{{std::move(text), true}};
  pre->pre_tokenize(pieces);
  std::vector<std::string> out;
  for (auto& p : pieces) out.push_back(p.text);
  return out;
}

std::vector<std::string> tokens(const Json& model, std::string_view word) {
  auto m = make_model(model);
  std::vector<Token> out;
  m->tokenize(word, out);
  // Each model case also checks that count agrees with the number of tokens tokenize produced.
  EXPECT_EQ(m->count(word), out.size()) << word;
  std::vector<std::string> s;
  for (auto& t : out) s.push_back(t.value);
  return s;
}


}  // namespace

TEST(Normalizers, UnicodeMappings) {
  struct Case {
    Json stage;
    std::string in, out;
  };
  // In the regex Replace case, "baaac" has an empty match before b, then "aaa", then an empty
  // match at c's offset that is skipped because it follows a match, and one at the end: three
  // dashes. In the BertNormalizer case, Å and ö lose their marks, NUL, U+FFFD and BEL vanish,
  // U+3000 becomes a space, and each ideograph is wrapped in spaces.
  const Case cases[] = {
      // Per character, so no final-sigma context; İ lowercases to two characters.
      {{{"type", "Lowercase"}}, "\u0130\u03a3\u0391\u03a3 \u03a3A", "i\u0307\u03c3\u03b1\u03c3 \u03c3a"},
      {{{"type", "NFKC"}}, "\ufb01 \u2460 \uff21", "fi 1 A"},
      {{{"type", "NFD"}}, "\u00e9", "e\u0301"},
      // All marks go, spacing ones too; precomposed letters stay.
      {{{"type", "StripAccents"}}, "\u0926\u0941\u0928\u093f\u092f\u093e \u00e9", "\u0926\u0928\u092f \u00e9"},
      // Only non-spacing marks go; controls vanish, white space becomes a space.
      {{{"type", "BertNormalizer"}, {"lowercase", true}},
       "\u00c5ngstr\u00f6m \u0926\u0941\u0928\u093f\u092f\u093e\x00\ufffd\x07 a\u3000b \u4e2d\u6587"s,
       "angstrom \u0926\u0928\u093f\u092f\u093e a b  \u4e2d  \u6587 "},
      {{{"type", "Replace"}, {"pattern", {{"String", "aa"}}}, {"content", "b"}}, "aaaaa", "bba"},
      // Empty matches count, except right after a match.
      {{{"type", "Replace"}, {"pattern", {{"Regex", "a*"}}}, {"content", "-"}}, "baaac", "-b-c-"},
      {{{"type", "Prepend"}, {"prepend", "\u2581"}}, "", ""},
      {{{"type", "Nmt"}}, "a\x01\tb\u200bc\ufeff", "a b c "},
  };
  for (const auto& c : cases) EXPECT_EQ(normalized(c.stage, c.in), c.out) << c.stage.dump();
}

// Dropping leading characters, here a space and U+3000, clears at_start; when nothing is removed
// on the left, the flag stays set.
TEST(Normalizers, StripMovesThePieceOffTheInputStart) {
  bool at_start = true;
  EXPECT_EQ(normalized({{"type", "Strip"}, {"strip_left", true}, {"strip_right", false}}, " \u3000a ", &at_start),
            "a ");
  EXPECT_FALSE(at_start);
  EXPECT_EQ(normalized({{"type", "Strip"}}, "a ", &at_start), "a");
  EXPECT_TRUE(at_start);
}

TEST(Precompiled, ShortestKeyRewritesTheWholeCluster) {
  // Fixture map: a->X, a+U+0301->W, U+0301->M, z->"", NUL->N, U+FB01->fi.
  Json stage = {{"type", "Precompiled"}, {"precompiled_charsmap", fixture("small_charsmap.b64")}};
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"a\u0301", "X"},                      // the first key found wins for the whole cluster
      {"b\u0301", "bM"},                     // no key for the cluster: character by character
      {"a\u0301\u0301\u0301", "XMMM"},       // six bytes or more: character by character
      {"xzx", "xx"},                         // mapped to nothing
      {std::string("a\0", 2), std::string("X\0", 2)},  // keys never hold NUL
      {"\ufb01!", "fi!"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalized(stage, c.in), c.out);
  // Unlike Strip, a leading character mapped to nothing (z) leaves the piece at the input start.
  bool at_start = false;
  normalized(stage, "zq", &at_start);
  EXPECT_TRUE(at_start);
}

// Undecodable base64 throws LoadError, while an empty map string loads as a map in which lookup
// finds nothing.
TEST(Precompiled, RejectsBrokenMaps) {
  EXPECT_THROW(CharsMap::from_base64("AAEAAA=="), LoadError);  // claims 256 bytes of trie
  EXPECT_THROW(CharsMap::from_base64("!!!"), LoadError);
  EXPECT_FALSE(CharsMap::from_base64("").lookup("a"));
}

// Each case splits "-a--b-" on "-". Inverting makes "a" and "b" the matches, so Removed keeps the
// four dashes; Contiguous joins the adjacent "--" into one piece either way.
TEST(PreTokenizers, SplitBehaviours) {
  struct Case {
    const char* behavior;
    bool invert;
    std::vector<std::string> out;
  };
  const Case cases[] = {
      {"Removed", false, {"a", "b"}},
      {"Removed", true, {"-", "-", "-", "-"}},
      {"Isolated", false, {"-", "a", "-", "-", "b", "-"}},
      {"MergedWithPrevious", false, {"-", "a-", "-", "b-"}},
      {"MergedWithPrevious", true, {"-a", "-", "-b", "-"}},
      {"MergedWithNext", false, {"-a", "-", "-b", "-"}},
      {"MergedWithNext", true, {"-", "a-", "-", "b-"}},
      {"Contiguous", false, {"-", "a", "--", "b", "-"}},
      {"Contiguous", true, {"-", "a", "--", "b", "-"}},
  };
  for (const auto& c : cases) {
    Json stage = {{"type", "Split"}, {"pattern", {{"String", "-"}}}, {"behavior", c.behavior}, {"invert", c.invert}};
    EXPECT_EQ(split(stage, "-a--b-"), c.out) << c.behavior << " " << c.invert;
  }
  // \d* matches empty at each non-digit; those empty matches add no pieces, and "12" stands alone.
  Json digits = {{"type", "Split"}, {"pattern", {{"Regex", "\\d*"}}}, {"behavior", "Isolated"}, {"invert", false}};
  EXPECT_EQ(split(digits, "ab12c"), (std::vector<std::string>{"a", "b", "12", "c"}));
}

TEST(PreTokenizers, WordsAndPunctuation) {
  // Joiners are word characters; emoji are not.
  EXPECT_EQ(split({{"type", "Whitespace"}}, "\U0001F469\u200d\U0001F469 ok,go  x_y"),
            (std::vector<std::string>{"\U0001F469", "\u200d", "\U0001F469", "ok", ",", "go", "x_y"}));
  // U+3000 splits as white space, and the ASCII symbols $ and + split off singly as punctuation.
  EXPECT_EQ(split({{"type", "BertPreTokenizer"}}, "Hi,\u3000you$ 2+2"),
            (std::vector<std::string>{"Hi", ",", "you", "$", "2", "+", "2"}));
  // With individual_digits false, a run of digits stays one piece.
  EXPECT_EQ(split({{"type", "Digits"}, {"individual_digits", false}}, "a123b4"),
            (std::vector<std::string>{"a", "123", "b", "4"}));
  // add_prefix_space puts a space before "it", which byte-level mapping shows as U+0120; the
  // contraction "'s" becomes its own piece.
  EXPECT_EQ(split({{"type", "ByteLevel"}, {"add_prefix_space", true}, {"use_regex", true}}, "it's 12"),
            (std::vector<std::string>{"\u0120it", "'s", "\u012012"}));
}

// Only the piece flagged at_start gets the replacement prepended; splitting turns each space into
// the leading mark of the next piece. In the older spelling with add_prefix_space false nothing is
// prepended, so "a  b" gives "a", "_", "_b".
TEST(PreTokenizers, MetaspaceFirstOnlyAtTheInputStart) {
  Json first = {{"type", "Metaspace"}, {"replacement", "\u2581"}, {"prepend_scheme", "first"}, {"split", true}};
  auto pre = make_pre_tokenizer(first);
  std::vector<Piece> pieces{{"a b", true}, {"c", false}};
  pre->pre_tokenize(pieces);
  std::vector<std::string> got;
  for (auto& p : pieces) got.push_back(p.text);
  EXPECT_EQ(got, (std::vector<std::string>{"\u2581a", "\u2581b", "c"}));
  // Older files spell the scheme as add_prefix_space.
  EXPECT_EQ(split({{"type", "Metaspace"}, {"replacement", "_"}, {"add_prefix_space", false}}, "a  b"),
            (std::vector<std::string>{"a", "_", "_b"}));
}

// The hand-made matcher must cut ASCII text exactly where the pattern does:
// every class of character, contractions, and runs of white space before and
// after words.
TEST(PreTokenizers, ByteLevelAsciiMatcherAgreesWithThePattern) {
  // kByteLevelPattern, compiled by the regex engine, is the reference that every fast result must
  // equal match for match.
  const Regex pattern(kByteLevelPattern);
  auto agree = [&](const std::string& text) {
    auto fast = byte_level_ascii_matches(text);
    // ASSERT inside the lambda returns only from the lambda, so later strings still run after a
    // failure.
    ASSERT_TRUE(fast) << text;
    ASSERT_EQ(*fast, pattern.find_all(text)) << "text: `" << text << "`";
  };
  // All 128 × 128 = 16384 two-byte ASCII strings.
  for (int a = 0; a < 128; ++a) {
    for (int b = 0; b < 128; ++b) agree(std::string{static_cast<char>(a), static_cast<char>(b)});
  }
  // 25 characters: letters, digits, the apostrophe, punctuation, underscore, all six ASCII
  // white-space bytes, NUL and two other control bytes; every three-character string over them
  // makes 15625 cases.
  const std::string alphabet = "aZstrevmld09'!-_ \t\n\r\v\f"s + '\0' + "\x1c\x7f";
  for (char a : alphabet)
    for (char b : alphabet)
      for (char c : alphabet) agree(std::string{a, b, c});
  // The fixed seed makes the 20000 random strings, of length 0 to 23, repeat on every run.
  std::mt19937 rng(5);
  for (int k = 0; k < 20000; ++k) {
    std::string text(rng() % 24, ' ');
    for (char& ch : text) ch = alphabet[rng() % alphabet.size()];
    agree(text);
  }
  agree("");
  // A non-ASCII byte, here from the two bytes of é, makes the matcher decline with an empty
  // optional.
  EXPECT_FALSE(byte_level_ascii_matches("caf\xc3\xa9"));
}

// Ranks follow merge order: "b a" 0, "a b" 1, "a ab" 2. For "aab" the only ranked pair is (a, b),
// giving a + ab, and then "a ab" makes aab.
TEST(Models, BpeMergesByRankThenPosition) {
  Json bpe = Json::parse(R"({"type": "BPE", "vocab": {"a": 0, "b": 1, "ab": 2, "ba": 3, "aab": 4},
                              "merges": ["b a", "a b", "a ab"]})");
  // "b a" outranks "a b", so "aba" becomes a + ba, never ab + a.
  EXPECT_EQ(tokens(bpe, "aba"), (std::vector<std::string>{"a", "ba"}));
  EXPECT_EQ(tokens(bpe, "aab"), (std::vector<std::string>{"aab"}));
  // With no unknown token an unknown character is dropped, and its
  // neighbours may then merge.
  EXPECT_EQ(tokens(bpe, "acb"), (std::vector<std::string>{"ab"}));
}

// fuse_unk joins the two unknown q's into one [UNK]; the last symbol carries end_of_word_suffix,
// hence "a</w>".
TEST(Models, BpeUnknownsFusedOrSpelledAsBytes) {
  Json bpe = Json::parse(R"({"type": "BPE", "merges": [], "unk_token": "[UNK]", "end_of_word_suffix": "</w>",
                              "fuse_unk": true, "vocab": {"[UNK]": 0, "a</w>": 1, "a": 2, "<0x78>": 3,
                              "<0x3C>": 4, "<0x2F>": 5, "<0x77>": 6, "<0x3E>": 7}})");
  EXPECT_EQ(tokens(bpe, "qqa"), (std::vector<std::string>{"[UNK]", "a</w>"}));
  bpe["byte_fallback"] = true;
  // The bytes spelled are the symbol's, suffix included.
  EXPECT_EQ(tokens(bpe, "ax"), (std::vector<std::string>{"a", "<0x78>", "<0x3C>", "<0x2F>", "<0x77>", "<0x3E>"}));
  // The byte token for q is absent from the vocab, so the whole symbol becomes [UNK] instead of
  // bytes.
  EXPECT_EQ(tokens(bpe, "aq"), (std::vector<std::string>{"a", "[UNK]"}));
}

// Merges may also be two-element arrays. "b c" ranks first, so "abc" becomes a + bc, and no merge
// joins those two; ignore_merges instead takes a word that is found whole in the vocab.
TEST(Models, BpeIgnoreMergesTakesWholeWords) {
  Json bpe = Json::parse(R"({"type": "BPE", "vocab": {"a": 0, "b": 1, "c": 2, "ab": 3, "abc": 4, "bc": 5},
                              "merges": [["b", "c"], ["a", "b"]]})");
  EXPECT_EQ(tokens(bpe, "abc"), (std::vector<std::string>{"a", "bc"}));
  bpe["ignore_merges"] = true;
  EXPECT_EQ(tokens(bpe, "abc"), (std::vector<std::string>{"abc"}));
}

// Scores add along a path: ab + c is -1.5 - 2 = -3.5, while abc and a + b + c each total -4.
TEST(Models, UnigramBestPathUnknownsAndBytes) {
  Json uni = Json::parse(R"({"type": "Unigram", "unk_id": 0, "vocab": [["<unk>", 0.0], ["a", -1.0], ["b", -1.0],
                              ["ab", -1.5], ["abc", -4.0], ["c", -2.0]]})");
  EXPECT_EQ(tokens(uni, "abc"), (std::vector<std::string>{"ab", "c"}));  // -3.5 beats -4
  // Unknown runs fuse into one unknown token carrying their text.
  EXPECT_EQ(tokens(uni, "a\u00e9\u00e9b"), (std::vector<std::string>{"a", "\u00e9\u00e9", "b"}));
  uni["vocab"].push_back(Json::parse(R"(["<0xC3>", -5.0])"));
  uni["vocab"].push_back(Json::parse(R"(["<0xA9>", -5.0])"));
  uni["byte_fallback"] = true;
  // With byte_fallback, the unknown é is spelled as its two UTF-8 bytes, C3 and A9.
  EXPECT_EQ(tokens(uni, "\u00e9a"), (std::vector<std::string>{"<0xC3>", "<0xA9>", "a"}));
  uni.erase("unk_id");
  uni["byte_fallback"] = false;
  // Without unk_id or byte fallback, an unknown character throws EncodeError.
  EXPECT_THROW(tokens(uni, "q"), EncodeError);
}

// The longest vocab prefix is taken first, so "un" beats "u", and later pieces need the "##"
// prefix. "unable" has 6 characters, over the limit of 5.
TEST(Models, WordPieceLongestFirst) {
  Json wp = Json::parse(R"({"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                             "max_input_chars_per_word": 5,
                             "vocab": {"[UNK]": 0, "un": 1, "##aff": 2, "##able": 3, "u": 4, "##n": 5}})");
  EXPECT_EQ(tokens(wp, "un"), (std::vector<std::string>{"un"}));
  EXPECT_EQ(tokens(wp, "unaff"), (std::vector<std::string>{"un", "##aff"}));
  EXPECT_EQ(tokens(wp, "unable"), (std::vector<std::string>{"[UNK]"}));  // too long
  EXPECT_EQ(tokens(wp, "unx"), (std::vector<std::string>{"[UNK]"}));     // one miss spoils the word
}

TEST(Models, FileErrorsNameTheProblem) {
  // Returns the LoadError message, or an empty string if the model loaded.
  auto message = [](const Json& j) -> std::string {
    try {
      make_model(j);
    } catch (const LoadError& e) {
      return e.what();
    }
    return "";
  };
  // Each message must name the problem: the unknown type, the merge "a b" whose "b" the vocab
  // lacks, or "vocab" when it is empty or missing.
  EXPECT_NE(message({{"type", "Charformer"}}).find("Charformer"), std::string::npos);
  EXPECT_NE(message(Json::parse(R"({"type": "BPE", "vocab": {"a": 0}, "merges": ["a b"]})")).find("a b"),
            std::string::npos);
  EXPECT_NE(message(Json::parse(R"({"type": "Unigram", "vocab": []})")).find("vocab"), std::string::npos);
  EXPECT_NE(message({{"type", "WordPiece"}}).find("vocab"), std::string::npos);
}
