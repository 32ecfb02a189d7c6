// Math, blockquote tags, definition lists, superscript, subscript and wiki
// links as the chunker, the segmenter and the bake-off's block ends see them.
#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "quorvel/ingest/bakeoff.hpp"
#include "quorvel/ingest/chunker.hpp"
#include "quorvel/ingest/segment.hpp"

using namespace quorvel;

namespace {

using Path = std::vector<std::string>;
using Texts = std::vector<std::string>;

const SurrogateTokenCounter surrogate;

std::vector<std::string> unit_texts(std::string_view markdown) {
  std::vector<std::string> out;
  for (const auto& u : segment::segment_units(markdown, false)) out.push_back(u.text);
  return out;
}

}  // namespace

TEST(MarkdownExtensions, ChunkTextAndTokens) {
  struct Case {
    std::string markdown;
    std::string text;
    std::uint32_t tokens;  // the estimate: ceil(1.3 per word)
  };
  const Case cases[] = {
      // Math is left out of the text, and parts the words around it.
      {"Inline math $E = mc^2$ here.", "Inline math here.", 4},
      {"Before\n\n$$\nx^2 + y^2 = z^2\n$$\n\nAfter", "Before After", 3},
      {"Display $$a + b$$ inline.", "Display inline.", 3},
      {"a$x$b", "a b", 3},
      {"Escaped $a\\$b$ closer.", "Escaped closer.", 3},
      // Not math: prices, a space inside the delimiter, an unclosed dollar.
      {"Costs $5 and $10 today.", "Costs $5 and $10 today.", 7},
      {"Pay $ 5 now$ or $$ $$ never.", "Pay $ 5 now$ or $$ $$ never.", 11},
      {"`$x$` is code", "$x$ is code", 4},
      {"$10 or `$`", "$10 or $", 4},  // a code span is not math content
      {"$$a `$$` b$$ c", "$$a $$ b$$ c", 6},
      // GitHub blockquote tags.
      {"> [!NOTE]\n> Useful information.", "Useful information.", 3},
      {"> [!warning]  \n>\n> Careful.", "Careful.", 2},
      {"> [!UNKNOWN]\n> Kept.", "[!UNKNOWN] Kept.", 3},
      {"> Inline [!NOTE] stays.", "Inline [!NOTE] stays.", 4},
      {"[!NOTE] outside a quote", "[!NOTE] outside a quote", 6},
      // Definition lists.
      {"Term\n: Definition text", "Term Definition text", 4},
      {"Term\n\n: Loose definition", "Term Loose definition", 4},
      {"Term\n: one\n: two\ncontinued", "Term one two continued", 6},
      {"Term\n: *emphasised* definition", "Term emphasised definition", 4},
      {": no term before it", ": no term before it", 7},
      {"Ratio:\n:1 is not a definition", "Ratio: :1 is not a definition", 8},
      // Superscript and subscript keep their text, joined as in the source.
      {"x^2^ and H~2~O", "x2 and H2O", 4},
      {"~~struck~~ and x^2 + y^2", "struck and x^2 + y^2", 7},
      {"Note[^1] and ^a b^.\n\n[^1]: Text.", "Note and ^a b^. Text.", 7},
      {"e^\\^x^ escaped", "e^x escaped", 3},
      // Wiki links show their page name or their label.
      {"See [[Wiki Page]] and [[target|the label]].", "See Wiki Page and the label.", 8},
      {"Not [[ ]] nor [[a[b]] nor `[[code]]`", "Not [[ ]] nor [[a[b]] nor [[code]]", 10},
      {"[[[Nested]]]", "[Nested]", 2},
      // Only the label shows, whatever markup or line breaks it or the target
      // holds; an empty label shows nothing.
      {"See [[Page|a *bold* label]] now.", "See a bold label now.", 7},
      {"[[Page|**all** of `it`]]", "all of it", 4},
      {"[[Page|a\nlabel]] x", "a label x", 4},
      {"[[*Pa* ge|lab]] x", "lab x", 3},
      {"[[Pa\nge|lab]] x", "lab x", 3},
      {"[[Page|]] gone, [[Other| ]]left", "gone, left", 3},
      {"a[[P|b]]c and [[Line\nbreak]]", "abc and Line break", 6},
      {"x [[Page|label]]y", "x labely", 3},
      // Not links: a blank target, or a link inside.
      {"[[|label]] and [[ | x]]", "[[|label]] and [[ | x]]", 7},
      {"[[P|[a](u)]]", "[[P|a]]", 2},
  };
  for (const auto& c : cases) {
    auto drafts = chunk_markdown_with_counter(c.markdown, 500, 0, surrogate);
    ASSERT_EQ(drafts.size(), 1u) << c.markdown;
    EXPECT_EQ(drafts[0].text, c.text) << c.markdown;
    EXPECT_EQ(drafts[0].tokens, c.tokens) << c.markdown;
  }
}

TEST(MarkdownExtensions, HeadingTitlesAndPaths) {
  struct Case {
    std::string markdown;
    std::string title;
    Path path;
  };
  const Case cases[] = {
      {"# Energy $E = mc^2$", "Energy ", {"Energy"}},
      {"# Mass $m$ and energy", "Mass  and energy", {"Mass  and energy"}},
      {"## Water H~2~O and x^2^", "Water H2O and x2", {"Water H2O and x2"}},
      {"## About [[Home|the start]]", "About the start", {"About the start"}},
      {"## About [[Home|the *start*]]", "About the start", {"About the start"}},
      {"## About [[*Home*|]]", "About ", {"About"}},
      {"# $$x$$", "", {}},
  };
  for (const auto& c : cases) {
    auto out = chunk_markdown_with_headings_with_counter(c.markdown + "\n\nbody", 500, 0, surrogate);
    ASSERT_EQ(out.headings.size(), 1u) << c.markdown;
    EXPECT_EQ(out.headings[0].title, c.title) << c.markdown;
    EXPECT_EQ(out.headings[0].start_char, 0u) << c.markdown;
    EXPECT_EQ(out.headings[0].end_char, c.markdown.size()) << c.markdown;
    ASSERT_EQ(out.drafts.size(), 1u) << c.markdown;
    EXPECT_EQ(out.drafts[0].heading_path, c.path) << c.markdown;
  }
  // Headings after the new constructs keep their source ranges.
  std::string doc = "Term\n: def $x$\n\n> [!TIP]\n> tip\n\n## After\n";
  auto out = chunk_markdown_with_headings_with_counter(doc, 500, 0, surrogate);
  ASSERT_EQ(out.headings.size(), 1u);
  EXPECT_EQ(out.headings[0], (HeadingRecord{"After", 32, 40, 2}));
  ASSERT_EQ(out.drafts.size(), 1u);
  EXPECT_EQ(out.drafts[0].text, "Term def tip");
  EXPECT_EQ(out.drafts[0].heading_path, Path{"After"});
}

TEST(MarkdownExtensions, SegmentUnits) {
  struct Case {
    std::string markdown;
    Texts units;
  };
  const Case cases[] = {
      {"Term\n: Definition text\n: Second one", {"Term", "Definition text", "Second one"}},
      {"Term\n\n: Loose one.\n\nAfter.", {"Term", "Loose one.", "After."}},
      {"A\n: a\n\nB\n: b", {"A", "a", "B", "b"}},
      {"- Item term\n  : its definition", {"Item term", "its definition"}},
      {"> [!TIP]\n> Try this.", {"Try this."}},
      {"Energy $E = mc^2$ is kept.", {"Energy  is kept."}},  // the spaces around the math stay
      {"$$\nx\n$$", {}},
      {"See [[Wiki Page]], H~2~O and x^2^.", {"See Wiki Page, H2O and x2."}},
      {"See [[Page|a *bold*\nlabel]].", {"See a bold label."}},
  };
  for (const auto& c : cases) EXPECT_EQ(unit_texts(c.markdown), c.units) << c.markdown;
}

TEST(MarkdownExtensions, BlockEnds) {
  struct Case {
    std::string source;
    std::string draft;
    float score;
  };
  const Case cases[] = {
      // Front matter is metadata, not paragraphs or lists to end at.
      {"---\nlist:\n- item\n---\nBody text here.\n\nMore.", "list:", 0.5f},
      {"---\nlist:\n- item\n---\nBody text here.\n\nMore.", "Body text here.", 1.0f},
      // A definition list ends like a list; its term does not end a block.
      {"Term\n: Definition text\n\nNext para.", "Term\n: Definition text", 1.0f},
      {"Term\n: Definition text\n\nNext para.", "Term", 0.5f},
      // A tagged quote still ends where its text ends.
      {"> [!NOTE]\n> Noted.\n\nNext para.", "Noted.", 1.0f},
  };
  for (const auto& c : cases) {
    ChunkDraft d;
    d.text = c.draft;
    EXPECT_FLOAT_EQ(BlockIntegrityMetric(c.source).score(d), c.score) << c.source << " / " << c.draft;
  }
}

// Long runs of the new delimiters parse, and keep their characters, without
// any of them pairing up wrongly.
TEST(MarkdownExtensions, DelimiterRunsStayText) {
  struct Case {
    std::string unit;
    std::string text;  // what one unit of the run leaves in the chunk text
  };
  const Case cases[] = {
      {"$", "$"}, {"^", "^"}, {"[[", "[["}, {"x$ ", "x$"}, {"$x ", "$x"}, {"^x ", "^x"}, {"[[x ", "[[x"},
  };
  for (const auto& c : cases) {
    std::string doc = "start ";
    for (int i = 0; i < 5000; ++i) doc += c.unit;
    auto drafts = chunk_markdown_with_counter(doc, 1u << 30, 0, surrogate);
    ASSERT_EQ(drafts.size(), 1u) << c.unit;
    EXPECT_TRUE(drafts[0].text.starts_with("start " + c.text)) << c.unit;
  }
}

// Documents without the new constructs read as before.
TEST(MarkdownExtensions, PlainDocumentsAreUnchanged) {
  const std::string doc =
      "# Title\n\nSome *text* with `code`, a [link](http://x.example) and 5 $ signs.\n\n- item one\n- item two\n\n"
      "> quoted\n\n| a | b |\n|---|---|\n| c | d |\n\nEnd: done.";
  auto out = chunk_markdown_with_headings_with_counter(doc, 500, 0, surrogate);
  ASSERT_EQ(out.drafts.size(), 1u);
  EXPECT_EQ(out.drafts[0].text,
            "Some text with code, a link and 5 $ signs. item one item two quoted a b c d End: done.");
  EXPECT_EQ(out.drafts[0].heading_path, Path{"Title"});
  EXPECT_EQ(unit_texts(doc), (Texts{"Some text with code, a link and 5 $ signs.", "item one", "item two", "quoted",
                                    "End: done."}));
}

// Random mixes of the new delimiters with the old markup: the tree passes
// leave a consistent tree (the sanitizer run checks its memory), both chunker
// entry points agree, and heading ranges stay inside the text.
TEST(MarkdownExtensions, RandomMixesParseConsistently) {
  const char* atoms[] = {"$",   "$$", "^",  "~",  "~~", "[[",           "]]", "[",     "]",  "|",  ": ",
                         ":",   "\n", "\n\n", "> ", "> [!NOTE]\n", "a",  "bc", " ",     "`",  "\\", "# ",
                         "- ",  "[^1]", "\n[^1]: n\n", "---\n", "{#x}", "*", "\xc3\xa9"};
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    std::string doc;
    for (int n = static_cast<int>(rng() % 40); n > 0; --n) doc += atoms[rng() % std::size(atoms)];
    auto out = chunk_markdown_with_headings_with_counter(doc, 5, 2, surrogate);
    ASSERT_EQ(out.drafts, chunk_markdown_with_counter(doc, 5, 2, surrogate)) << doc;
    for (const auto& h : out.headings) {
      EXPECT_LE(h.start_char, h.end_char) << doc;
      EXPECT_LE(h.end_char, doc.size()) << doc;
    }
    segment::segment_units(doc, true);
    ChunkDraft d;
    d.text = "a";
    BlockIntegrityMetric(doc).score(d);
  }
}
