#include "quorvel/ingest/chunker.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace quorvel;

namespace {

// "w{from} ... w{to}", single spaces.
std::string words(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) {
    if (i > from) s += ' ';
    s += "w" + std::to_string(i);
  }
  return s;
}

std::vector<std::string> texts(const std::vector<ChunkDraft>& drafts) {
  std::vector<std::string> out;
  for (const auto& d : drafts) out.push_back(d.text);
  return out;
}

using Path = std::vector<std::string>;

// One token per non-space code point: a counter that is not a function of
// the word count alone.
class LetterCounter final : public TokenCounter {
 public:
  std::uint32_t count(std::string_view text) const override {
    std::uint32_t n = 0;
    for (char c : text) n += (c != ' ' && (static_cast<unsigned char>(c) & 0xC0) != 0x80) ? 1 : 0;
    return n;
  }
};

const SurrogateTokenCounter surrogate;

}  // namespace

TEST(Chunker, BlankTextYieldsNothing) {
  for (std::string_view blank : {"", "   ", " \n\t\r\n ", "\xc2\xa0\xe3\x80\x80"}) {
    EXPECT_TRUE(chunk_markdown_with_counter(blank, 500, 100, surrogate).empty());
    auto both = chunk_markdown_with_headings_with_counter(blank, 500, 100, surrogate);
    EXPECT_TRUE(both.drafts.empty());
    EXPECT_TRUE(both.headings.empty());
  }
}

TEST(Chunker, LongParagraphIsCutAtTheBudgetWithCarriedWords) {
  auto drafts = chunk_markdown_with_counter(words(1, 1000), 500, 100, surrogate);
  ASSERT_EQ(drafts.size(), 4u);
  EXPECT_EQ(texts(drafts), (std::vector<std::string>{words(1, 384), words(285, 668), words(569, 952), words(853, 1000)}));
  for (std::uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(drafts[i].index, i);
    EXPECT_EQ(drafts[i].tokens, i < 3 ? 500u : 193u);
    EXPECT_EQ(drafts[i].overlap_tail, tail_n_tokens(drafts[i].text, 100));
    EXPECT_TRUE(drafts[i].heading_path.empty());
    EXPECT_FALSE(drafts[i].span.has_value());
  }
  EXPECT_EQ(drafts[0].overlap_tail, words(285, 384));
}

TEST(Chunker, ZeroOverlapRepeatsNoWord) {
  auto drafts = chunk_markdown_with_counter(words(1, 95), 13, 0, surrogate);  // 10 words reach 13 tokens
  ASSERT_EQ(drafts.size(), 10u);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(drafts[i].text, words(10 * i + 1, 10 * i + 10));
  EXPECT_EQ(drafts[9].text, words(91, 95));
  for (const auto& d : drafts) EXPECT_EQ(d.overlap_tail, "");
}

TEST(Chunker, DocumentEndingRightAfterADraftAddsNoFinalDraft) {
  auto drafts = chunk_markdown_with_counter(words(1, 10), 13, 3, surrogate);
  EXPECT_EQ(texts(drafts), (std::vector<std::string>{words(1, 10)}));
}

TEST(Chunker, LineBreakAfterADraftLeavesTwoSpacesAfterTheCarriedWords) {
  auto drafts = chunk_markdown_with_counter(words(1, 10) + "\nw11", 13, 2, surrogate);
  EXPECT_EQ(texts(drafts), (std::vector<std::string>{words(1, 10), "w9 w10  w11"}));
}

// Carrying words that alone reach the budget would make every further word
// emit one more draft holding little but those words.
TEST(Chunker, WordsThatAloneReachTheBudgetAreNotCarried) {
  for (std::uint64_t overlap : {10u, 11u, 50u}) {
    auto drafts = chunk_markdown_with_counter(words(1, 35), 13, overlap, surrogate);
    EXPECT_EQ(texts(drafts), (std::vector<std::string>{words(1, 10), words(11, 20), words(21, 30), words(31, 35)}))
        << overlap;
    for (std::size_t i = 0; i + 1 < drafts.size(); ++i) EXPECT_EQ(drafts[i].overlap_tail, "");
  }
  // Just under the budget, the words are carried as asked.
  auto below = chunk_markdown_with_counter(words(1, 12), 13, 9, surrogate);
  EXPECT_EQ(texts(below), (std::vector<std::string>{words(1, 10), words(2, 11), words(3, 12)}));

  // One word longer than the budget inside the tail.
  std::string huge(30, 'x');
  auto long_word = chunk_markdown_with_counter("ab " + huge + " c d e f", 20, 3, LetterCounter());
  EXPECT_EQ(texts(long_word), (std::vector<std::string>{"ab " + huge, "c d e f"}));
}

TEST(Chunker, HeadingPathIsTheStackWhereTheDraftEnds) {
  std::string doc = words(1, 10) + "\n\n# A\n\n" + words(11, 15) + "\n\n## B\n\n" + words(16, 20) +
                    "\n\n### C\n\n" + words(21, 30) + "\n\n## D\n\n" + words(31, 40) + "\n\n# E\n\n" + words(41, 43);
  auto drafts = chunk_markdown_with_counter(doc, 13, 0, surrogate);
  ASSERT_EQ(drafts.size(), 5u);
  EXPECT_EQ(drafts[0].heading_path, Path{});
  EXPECT_EQ(drafts[1].text, words(11, 20));  // starts under A, ends under B
  EXPECT_EQ(drafts[1].heading_path, (Path{"A", "B"}));
  EXPECT_EQ(drafts[2].heading_path, (Path{"A", "B", "C"}));
  EXPECT_EQ(drafts[3].heading_path, (Path{"A", "D"}));  // a level 2 closes the level 3
  EXPECT_EQ(drafts[4].heading_path, (Path{"E"}));       // a level 1 empties the stack
}

TEST(Chunker, HeadingsOnlyGiveRecordsAndNoDraft) {
  auto out = chunk_markdown_with_headings_with_counter("# One\n## Two\n\n### Three\n", 500, 100, surrogate);
  EXPECT_TRUE(out.drafts.empty());
  EXPECT_EQ(out.headings, (std::vector<HeadingRecord>{{"One", 0, 5, 1}, {"Two", 6, 12, 2}, {"Three", 14, 23, 3}}));
}

TEST(Chunker, HeadingRecordsCountCharactersNotBytes) {
  // "é" is two bytes: the heading starts at byte 3, character 2.
  std::string doc = "\xc3\xa9\n# T\xc3\xaftle\n\ntext\n\nSet\xc3\xa9\n===\n";
  auto out = chunk_markdown_with_headings_with_counter(doc, 500, 100, surrogate);
  ASSERT_EQ(out.headings.size(), 2u);
  EXPECT_EQ(out.headings[0], (HeadingRecord{"T\xc3\xaftle", 2, 9, 1}));
  // A setext heading ends with its underline.
  EXPECT_EQ(out.headings[1], (HeadingRecord{"Set\xc3\xa9", 17, 25, 1}));
  EXPECT_EQ(out.drafts, chunk_markdown_with_counter(doc, 500, 100, surrogate));
}

// cmark-gfm ends a setext heading somewhere on the line after its
// underline; the record ends with the underline, so consecutive headings
// never overlap.
TEST(Chunker, SetextHeadingRecordsEndWithTheirUnderline) {
  struct Case {
    std::string markdown;
    std::vector<HeadingRecord> headings;
  };
  const Case cases[] = {
      {"A\n=\nB\n-\n", {{"A", 0, 3, 1}, {"B", 4, 7, 2}}},
      {"A\n=\nB\n-", {{"A", 0, 3, 1}, {"B", 4, 7, 2}}},
      {"A\n===  \n# B\n", {{"A", 0, 7, 1}, {"B", 8, 11, 1}}},
      {"A\n=\ntext\n", {{"A", 0, 3, 1}}},
      {"A\nb\n=\n\ntext", {{"A b", 0, 5, 1}}},
      {"> A\n> =\n> B\n> -\n", {{"A", 2, 7, 1}, {"B", 10, 15, 2}}},
  };
  for (const auto& c : cases) {
    auto out = chunk_markdown_with_headings_with_counter(c.markdown, 500, 100, surrogate);
    EXPECT_EQ(out.headings, c.headings) << c.markdown;
  }
}

TEST(Chunker, HeadingTitlesFollowTheSource) {
  struct Case {
    std::string markdown;
    std::string title;  // as recorded
    Path path;
  };
  const Case cases[] = {
      {"## Hello *world*", "Hello world", {"Hello world"}},
      {"## Don't stop", "Don\xe2\x80\x99t stop", {"Don\xe2\x80\x99t stop"}},
      {"## Use `code`here", "Use codehere", {"Use codehere"}},
      {"#   Spaced   out   ##", "Spaced   out", {"Spaced   out"}},
      {"# Intro {#intro .lead}", "Intro", {"Intro"}},
      {"Two\nlines\n---", "Two lines", {"Two lines"}},
      {"#", "", {}},
  };
  for (const auto& c : cases) {
    auto out = chunk_markdown_with_headings_with_counter(c.markdown + "\n\nbody", 500, 0, surrogate);
    ASSERT_EQ(out.headings.size(), 1u) << c.markdown;
    EXPECT_EQ(out.headings[0].title, c.title) << c.markdown;
    ASSERT_EQ(out.drafts.size(), 1u) << c.markdown;
    EXPECT_EQ(out.drafts[0].text, "body") << c.markdown;
    EXPECT_EQ(out.drafts[0].heading_path, c.path) << c.markdown;
  }
}

// Text pieces meet as they do in the source: a space only where the source
// has white space or a block boundary.
TEST(Chunker, BodyTextKeepsTheSourceSpacing) {
  struct Case {
    std::string markdown;
    std::string text;
  };
  const Case cases[] = {
      {"I don't know.", "I don\xe2\x80\x99t know."},
      {"He said \"hi\" -- then... left", "He said \xe2\x80\x9chi\xe2\x80\x9d \xe2\x80\x93 then\xe2\x80\xa6 left"},
      {"foo*bar* baz", "foobar baz"},
      {"Hello *world*!", "Hello world!"},
      {"`code`x and [a link](http://u.example) here", "codex and a link here"},
      {"see ![alt text](x.png).", "see alt text."},
      {"a <b>bold</b> c", "a bold c"},
      {"one\ntwo  \nthree", "one two three"},
      {"- one\n- [x] two\n  - three", "one two three"},
      {"| a | b |\n|---|---|\n|c|d|", "a b c d"},
      {"para\n```\nx = 1\n```\nafter", "para x = 1 after"},
      {"    indented code\n\nafter", "indented code after"},
      {"> quoted\n\n# Heading\n\nbody", "quoted body"},
      {"---\ntitle: T\n---\nbody", "title: T body"},
      {"+++\ntitle = 'T'\n+++\nbody", "title = 'T' body"},
      {"---\n\nafter a rule", "after a rule"},
      {"Text[^1] more.\n\n[^1]: The note.\n\nAfter.", "Text more. The note. After."},
      {"Kept.\n\n[^x]: Unreferenced note.", "Kept. Unreferenced note."},
      {"```\n[^x]: not a note\n", "[^x]: not a note"},
      {"<div>\nraw html\n</div>\n\ntext", "text"},
  };
  for (const auto& c : cases) {
    auto drafts = chunk_markdown_with_counter(c.markdown, 500, 0, surrogate);
    ASSERT_EQ(drafts.size(), 1u) << c.markdown;
    EXPECT_EQ(drafts[0].text, c.text) << c.markdown;
  }
}

std::string times(std::string_view unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

// Smart quotes cost the parser the square of the quotes in one run of
// lines; a run with more than 256 of them keeps its straight quotes, and
// every text piece gives back exactly the quotes of the source.
TEST(Chunker, RunsWithVeryManyQuotesKeepThemStraight) {
  const std::string heavy = times("'a' \"b\" ", 65);  // 260 quotes
  const std::string light = times("'a' \"b\" ", 63);  // 252 quotes
  const std::string curly = times("\xe2\x80\x98" "a\xe2\x80\x99 \xe2\x80\x9c" "b\xe2\x80\x9d ", 63);
  auto trimmed = [](std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  };
  struct Case {
    std::string markdown;
    std::string text;
  };
  const Case cases[] = {
      {light, trimmed(curly)},
      {heavy, trimmed(heavy)},
      // Runs end at blank lines: each keeps its own form.
      {heavy + "\n\n" + light, trimmed(heavy) + " " + trimmed(curly)},
      // Code, and control bytes the text already holds, come back unchanged.
      {heavy + "`'x' \"y\"` \x01\x02 done", heavy + "'x' \"y\" \x01\x02 done"},
      {"# " + heavy + "\nbody", "body"},
  };
  for (const auto& c : cases) {
    auto drafts = chunk_markdown_with_counter(c.markdown, 100000, 0, surrogate);
    ASSERT_EQ(drafts.size(), 1u) << c.markdown;
    EXPECT_EQ(drafts[0].text, c.text) << c.markdown;
  }
  // A heading's title and byte range are those of the source.
  const std::string doc = "# " + trimmed(heavy) + "\n\ntext";
  auto chunked = chunk_markdown_with_headings_with_counter(doc, 100000, 0, surrogate);
  ASSERT_EQ(chunked.headings.size(), 1u);
  EXPECT_EQ(chunked.headings[0].title, trimmed(heavy));
  EXPECT_EQ(chunked.headings[0].end_char, 2 + trimmed(heavy).size());
}

TEST(Chunker, AWordSplitByMarkupIsCountedOnce) {
  // Nine words, one of them half emphasised: still under 13 tokens.
  auto drafts = chunk_markdown_with_counter(words(1, 8) + " ab*cd*", 13, 0, surrogate);
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_EQ(drafts[0].tokens, 12u);
  EXPECT_EQ(drafts[0].text, words(1, 8) + " abcd");
}

TEST(TailNTokens, LastWordsJoinedBySingleSpaces) {
  struct Case {
    std::string text;
    std::uint64_t n;
    std::string tail;
  };
  const Case cases[] = {
      {"a b  c\td\n", 2, "c d"},     {"a b c", 0, ""},  {"  a   b ", 5, "a b"}, {"", 3, ""},
      {"x\xe3\x80\x80y\xc2\xa0z", 2, "y z"},  // ideographic and no-break spaces
  };
  for (const auto& c : cases) EXPECT_EQ(tail_n_tokens(c.text, c.n), c.tail) << c.text;
}

TEST(ChunkDraft, IntoChunkCarriesTheDraftAndTicksTheClockOnce) {
  ChunkDraft draft{std::pair<std::uint64_t, std::uint64_t>{3, 9}, "some text here", {"A", "B"}, "text here", 7, 5};
  auto fixed_time = []() -> std::uint64_t { return 1'000; };
  auto clock = HlcClock::make_with(fixed_time);
  auto reference = HlcClock::make_with(fixed_time);
  reference->tick();
  auto scope = Scope::make("tenant").value();
  auto episode = Ulid::generate();
  Chunk chunk = draft.into_chunk(scope, episode, *clock);
  EXPECT_EQ(chunk.scope, scope);
  EXPECT_EQ(chunk.episode_id, episode);
  EXPECT_EQ(chunk.text, "some text here");
  EXPECT_EQ(chunk.tokens, 5u);
  EXPECT_EQ(chunk.offset, 7u);
  EXPECT_EQ(chunk.heading_path, (Path{"A", "B"}));
  EXPECT_EQ(chunk.overlap_tail, "text here");
  EXPECT_FALSE(chunk.embedding.has_value());
  EXPECT_FALSE(chunk.parent_id.has_value());
  EXPECT_EQ(clock->last(), reference->last());
  EXPECT_EQ(chunk.bt.sys.start, clock->last());
}

TEST(SurrogateTokenCounter, CountForWordsAgreesWithCount) {
  std::string text;
  for (std::uint64_t n = 0; n <= 2000; ++n) {
    ASSERT_EQ(surrogate.count_for_words(n), surrogate.count(text)) << n;
    text += "w\xc3\xa9 ";
  }
  EXPECT_EQ(LetterCounter().count_for_words(3), std::nullopt);
}
