/*
 * Tests segment_units, which turns a markdown document into text units of paragraph or sentence
 * granularity, along with the helpers merge_short_fragments and is_abbreviation. The cases check
 * which blocks yield units and what a unit's text looks like once inline markup is stripped. They
 * also check where each unit's start_char falls, counting only text characters and line breaks.
 * For sentences, they check where splits happen and where short pieces are merged back.
 */
#include "quorvel/ingest/segment.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace quorvel::segment;

namespace {

// Reduces units to their text, so a case can compare the sequence of strings without positions or
// granularity.
std::vector<std::string> texts(const std::vector<TextUnit>& units) {
  std::vector<std::string> out;
  for (const auto& u : units) out.push_back(u.text);
  return out;
}

using Texts = std::vector<std::string>;

}  // namespace

// Whitespace-only input and headings-only input yield nothing in either mode, since headings are
// never units themselves.
TEST(Segment, TextWithoutParagraphsYieldsNoUnitOrTheWholeText) {
  for (bool sentences : {false, true}) {
    EXPECT_TRUE(segment_units(" \n\t ", sentences).empty());
    EXPECT_TRUE(segment_units("# One\n\n## Two\n", sentences).empty());
  }
  // No paragraph, item or heading at all: the trimmed source, markup included.
  for (std::string doc : {"```\nlet x = 1;\n```", "| a | b |\n|---|---|\n| c | d |", "<div>\nraw\n</div>"}) {
    // The leading newline and the trailing blank lines must be trimmed, leaving exactly doc as one
    // unit at position 0.
    auto units = segment_units("\n" + doc + "\n\n", false);
    ASSERT_EQ(units.size(), 1u) << doc;
    EXPECT_EQ(units[0], (TextUnit{doc, 0, Granularity::Paragraph}));
  }
}

TEST(Segment, ParagraphsAndListItemsInDocumentOrder) {
  std::string doc =
      "# Head\n\nFirst para\ncontinues.\n\n- item one\n- item *two*\n\n> quoted text\n\n```\ncode\n```\n\nLast.";
  auto units = segment_units(doc, false);
  // The heading and the code block give no unit, the soft break inside the first paragraph becomes
  // one space, and emphasis markers vanish.
  EXPECT_EQ(texts(units), (Texts{"First para continues.", "item one", "item two", "quoted text", "Last."}));
  for (const auto& u : units) EXPECT_EQ(u.granularity, Granularity::Paragraph);
  // Positions count the text pieces of the whole document plus one per line
  // break: "Head", then 10 + 1 + 10 characters of the first paragraph, ...
  EXPECT_EQ(units[0].start_char, 4u);
  // "First para" (10) plus the soft break (1) plus "continues." (10) after the 4 characters of
  // "Head" gives 25, so blocks add no separator of their own.
  EXPECT_EQ(units[1].start_char, 25u);
  // "item one" is 8 characters, so 25 + 8 = 33.
  EXPECT_EQ(units[2].start_char, 33u);
  // "item two" counts 8 characters once its asterisks are stripped, so 33 + 8 = 41; then "quoted
  // text" (11) and "code\n" (5) reach 57.
  EXPECT_EQ(units[3].start_char, 41u);
  EXPECT_EQ(units[4].start_char, 57u);  // the code block's "code\n" counts too
}

// A block opening inside another (a nested list under an item's own text, a
// code block after an item's paragraph) keeps the text gathered before it.
TEST(Segment, NoTextIsLostInsideListItems) {
  struct Case {
    std::string markdown;
    Texts units;
  };
  // The third case shows a table's cells joined by single spaces into one unit.
  const Case cases[] = {
      {"- parent text\n  - child one\n  - child two\n- next", {"parent text", "child one", "child two", "next"}},
      {"- first\n\n  ```\n  code line\n  ```\n- second", {"first", "code line", "second"}},
      {"- cells\n\n  | a | b |\n  |---|---|\n  |c|d|", {"cells", "a b c d"}},
      {"1. one\n   > quoted\n\n   tail", {"one", "quoted", "tail"}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(segment_units(c.markdown, false)), c.units) << c.markdown;
}

TEST(Segment, UnitTextKeepsTheSourceSpacing) {
  // Stripping markers inserts no space, so "`know`yet" becomes "knowyet", and the apostrophe comes
  // back as the multi-byte character shown.
  EXPECT_EQ(texts(segment_units("Hello *world*! I don't `know`yet.", false)),
            (Texts{"Hello world! I don\xe2\x80\x99t knowyet."}));
}

TEST(Segment, SentencesSplitAndShortOnesMerge) {
  struct Case {
    std::string text;
    Texts sentences;
  };
  // Abbreviations, initials and decimals do not end a sentence, "p.m." stays in one unit as "p.
  // m.", and "example.com" splits because "example" is no abbreviation. "Hi." folds into the
  // sentence after it and "Ok." into the one before.
  const Case cases[] = {
      {"Dr. Smith arrived. He sat down.", {"Dr. Smith arrived.", "He sat down."}},
      {"Version 2.5 is out. Please update right now!", {"Version 2.5 is out.", "Please update right now!"}},
      {"Call me at 5 p.m. tomorrow.", {"Call me at 5 p. m. tomorrow."}},
      {"Hi. This is a longer sentence.", {"Hi. This is a longer sentence."}},
      {"This is a longer sentence. Ok.", {"This is a longer sentence. Ok."}},
      {"Wow!! That was a great show.", {"Wow! ! That was a great show."}},
      {"Mr. J. Smith met U.S. officials. Then he left town.", {"Mr. J. Smith met U.S. officials.", "Then he left town."}},
      {"Visit example.com today for details.", {"Visit example.", "com today for details."}},
      {"\xc3\x89. Zola wrote many books. He was French indeed.",
       {"\xc3\x89. Zola wrote many books.", "He was French indeed."}},
      {"Ask the dept . head about it. Then write it down.", {"Ask the dept . head about it.", "Then write it down."}},
      {"The x-dr. value is high now. The next one is low.", {"The x-dr. value is high now.", "The next one is low."}},
      {"Nothing ends here... or does it? Surely it does.  ",
       {"Nothing ends here\xe2\x80\xa6 or does it?", "Surely it does."}},
      {"Bring tools, e.g. hammers and saws. Then start, i.e. now.",
       {"Bring tools, e.g. hammers and saws.", "Then start, i.e. now."}},
      {"Ends with no mark", {"Ends with no mark"}},
  };
  for (const auto& c : cases) {
    auto units = segment_units(c.text, true);
    EXPECT_EQ(texts(units), c.sentences) << c.text;
    for (const auto& u : units) EXPECT_EQ(u.granularity, Granularity::Sentence);
  }
}

TEST(Segment, SentencePositionsFollowTheirParagraph) {
  // The heading "T" contributes one character and no line break, so the first sentence starts at
  // 1.
  auto units = segment_units("# T\n\nOne sentence here. Another one here.\n\nSecond paragraph text.", true);
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(units[0].start_char, 1u);
  // "One sentence here." is 18 characters, plus the space between sentences.
  EXPECT_EQ(units[1].start_char, 1u + 18 + 1);
  // The whole first paragraph is 18 + 1 + 17 = 36, with nothing added between paragraphs.
  EXPECT_EQ(units[2].start_char, 1u + 36);
}

TEST(Segment, ShortMeansUnderTwelveBytes) {
  const std::string eleven = "abcdefghij.";                      // 11 bytes: short
  const std::string twelve = "abcdefghijk.";                     // 12 bytes: not short
  // Twelve bytes but only four characters: the threshold counts bytes, so this piece stays
  // separate.
  const std::string wide = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x80\x82";  // four 3-byte characters
  const std::string long_one = "This one is long enough.";
  EXPECT_EQ(merge_short_fragments({long_one, eleven}), (Texts{long_one + " " + eleven}));
  EXPECT_EQ(merge_short_fragments({long_one, twelve}), (Texts{long_one, twelve}));
  EXPECT_EQ(merge_short_fragments({long_one, wide}), (Texts{long_one, wide}));
  // A short piece at each end: the first folds forward and the last folds back, each joined with
  // one space.
  EXPECT_EQ(merge_short_fragments({eleven, long_one, eleven}), (Texts{eleven + " " + long_one + " " + eleven}));
  EXPECT_EQ(merge_short_fragments({twelve, long_one}), (Texts{twelve, long_one}));
  // Only a lone short opening folds forward.
  EXPECT_EQ(merge_short_fragments({long_one, long_one, "Ok."}), (Texts{long_one, long_one + " Ok."}));
}

TEST(Segment, AbbreviationTable) {
  // Lookup ignores case, as "Dr", "DEC" and "Etc" show.
  for (std::string_view a : {"mr", "mrs", "ms", "dr", "prof", "sr", "jr", "rev", "gen", "sgt", "cpl", "pvt", "st",
                             "dept", "approx", "inc", "corp", "ltd", "co", "vs", "etc", "i.e", "e.g", "fig", "no",
                             "vol", "pp", "para", "avg", "max", "min", "est", "gov", "jan", "feb", "mar", "apr", "jun",
                             "jul", "aug", "sep", "oct", "nov", "dec", "Dr", "DEC", "Etc"}) {
    EXPECT_TRUE(is_abbreviation(a)) << a;
  }
  // Single upper-case letters are initials, in any script.
  for (std::string_view a : {"J", "\xc3\x89", "\xd0\x96"}) EXPECT_TRUE(is_abbreviation(a)) << a;
  // The empty string, words missing from the table, a trailing period and two capitals are all
  // rejected.
  for (std::string_view a : {"", "may", "p", "\xc3\xa9", "doctor", "dr.", "JS"}) EXPECT_FALSE(is_abbreviation(a)) << a;
}
