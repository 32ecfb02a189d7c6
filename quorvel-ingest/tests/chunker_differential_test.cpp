// The chunker against a literal reading of its definition: every word
// appended, the whole body counted again. Documents are generated together
// with the events their Markdown yields, so the reference needs no parser.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "quorvel/core/text.hpp"
#include "quorvel/ingest/chunker.hpp"

using namespace quorvel;

namespace quorvel {
// Lets googletest print drafts in failure messages: index, token count, text, overlap tail and the
// heading path joined by "/". It sits in namespace quorvel so that argument-dependent lookup finds
// it.
void PrintTo(const ChunkDraft& d, std::ostream* os) {
  *os << "#" << d.index << " tokens " << d.tokens << " text [" << d.text << "] tail [" << d.overlap_tail << "] path [";
  for (const auto& h : d.heading_path) *os << h << "/";
  *os << "]";
}
}  // namespace quorvel

namespace {

// The first draft that differs, or nothing.
std::string first_difference(const std::vector<ChunkDraft>& got, const std::vector<ChunkDraft>& want) {
  // Runs to the longer length so a missing or extra draft shows as "none". An empty result means
  // the lists are equal; the tests assert against "" so that a difference is printed.
  for (std::size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
    if (i < got.size() && i < want.size() && got[i] == want[i]) continue;
    return "draft " + std::to_string(i) + "\n got:  " + (i < got.size() ? testing::PrintToString(got[i]) : "none") +
           "\n want: " + (i < want.size() ? testing::PrintToString(want[i]) : "none");
  }
  return "";
}

// HeadingOpen opens a section and Text carries words. Break is a line break inside a paragraph,
// ParagraphEnd closes a paragraph or list item, and FencedCode comes before a code block's text.
struct HeadingOpen {
  std::uint8_t level;
  std::string title;
};
struct Text {
  std::string piece;
};
struct Break {};
struct ParagraphEnd {};
struct FencedCode {};
using Event = std::variant<HeadingOpen, Text, Break, ParagraphEnd, FencedCode>;

// Splits at Unicode-space code points and copies the bytes of every other code point as
// next_code_point consumed them. Runs of spaces yield no empty words: " a  b " gives {"a", "b"}.
std::vector<std::string> split_words(std::string_view s) {
  std::vector<std::string> words;
  std::string word;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t at = i;
    if (text::is_unicode_space(text::next_code_point(s, i))) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.append(s.substr(at, i - at));
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Joins words[from..] with single spaces; from at the end gives "".
std::string join(const std::vector<std::string>& words, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) out += (i > from ? " " : "") + words[i];
  return out;
}

// The reference chunker. body_ grows word by word, the whole body is counted again after each
// word, and a draft is cut as soon as the count reaches the budget. stack_ holds the open headings
// as (level, title).
class Literal {
 public:
  Literal(const TokenCounter& counter, std::uint64_t max_tokens, std::uint64_t overlap)
      : counter_(counter), max_(max_tokens), overlap_(overlap) {}

  std::vector<ChunkDraft> run(const std::vector<Event>& events) {
    for (const auto& e : events) {
      if (auto* h = std::get_if<HeadingOpen>(&e)) {
        while (!stack_.empty() && stack_.back().first >= h->level) stack_.pop_back();
        stack_.emplace_back(h->level, h->title);
      } else if (auto* t = std::get_if<Text>(&e)) {
        for (const auto& w : split_words(t->piece)) {
          // Words are separated by one space unless the body already ends in one, as it does after
          // a paragraph end or the carried tail.
          if (!body_.empty() && body_.back() != ' ') body_ += ' ';
          body_ += w;
          // The comparison is >=, so a budget of 0 cuts after every word.
          if (counter_.count(body_) >= max_) emit();
        }
      } else if (std::holds_alternative<Break>(e)) {
        // Unlike ParagraphEnd, a break adds a space even when the body already ends in one, but it
        // adds nothing to an empty body.
        if (!body_.empty()) body_ += ' ';
      } else if (std::holds_alternative<ParagraphEnd>(e)) {
        // Leaves the body ending in a space and turns an empty body into " ".
        if (body_.empty() || body_.back() != ' ') body_ += ' ';
      } else if (!body_.empty() && body_.back() != ' ') {
        body_ += ' ';
      }
    }
    // After each cut the body restarts with the carried tail. A final body holding nothing but the
    // last draft's tail is therefore not emitted again.
    auto rest = std::string(text::trim_unicode_space(body_));
    if (!rest.empty() && !(!drafts_.empty() && !drafts_.back().overlap_tail.empty() &&
                           rest == drafts_.back().overlap_tail)) {
      emit();
    }
    return drafts_;
  }

 private:
  void emit() {
    auto text = std::string(text::trim_unicode_space(body_));
    if (text.empty()) return;
    auto words = split_words(text);
    // The tail is the last min(overlap, words) words. With 5 words and an overlap of 2, join
    // starts at index 3; an overlap past the word count keeps the whole text.
    std::string tail = join(words, words.size() - std::min<std::uint64_t>(overlap_, words.size()));
    // A tail that alone reaches the budget is dropped, so the next body starts empty.
    if (!tail.empty() && counter_.count(tail) >= max_) tail.clear();
    ChunkDraft d;
    d.text = text;
    d.tokens = counter_.count(text);
    d.overlap_tail = tail;
    // The heading path lists the trimmed, non-empty titles from the outermost open heading inward.
    for (const auto& [level, title] : stack_) {
      auto t = text::trim_unicode_space(title);
      if (!t.empty()) d.heading_path.emplace_back(t);
    }
    d.index = static_cast<std::uint32_t>(drafts_.size());
    drafts_.push_back(d);
    // The next body starts with the tail and a space, ready for the next word.
    body_ = tail.empty() ? "" : tail + " ";
  }

  const TokenCounter& counter_;
  std::uint64_t max_;
  std::uint64_t overlap_;
  std::vector<std::pair<std::uint8_t, std::string>> stack_;
  std::string body_;
  std::vector<ChunkDraft> drafts_;
};

// Counts code points, the unit of the heading offsets that the generator records.
std::uint64_t chars(std::string_view s) {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) text::next_code_point(s, i);
  return n;
}

// The Markdown of one generated document, together with the events and heading records the chunker
// should derive from it.
struct Document {
  std::string markdown;
  std::vector<Event> events;
  std::vector<HeadingRecord> headings;
};

// Builds random Markdown from a seeded mt19937, so a seed gives the same document on each run.
// Each block's source and its expected events are appended side by side. Any extra_ words are
// mixed into the text.
class Generator {
 public:
  explicit Generator(std::uint32_t seed, std::vector<std::string> extra_words = {})
      : rng_(seed), extra_(std::move(extra_words)) {}

  Document make() {
    Document d;
    // doc_ points at the document under construction while make runs.
    doc_ = &d;
    // One document in five starts with front matter, and the reference treats its content as plain
    // text.
    if (chance(0.2)) {
      std::string content = "title: " + line(1, 4) + "\n";
      d.markdown += "---\n" + content + "---\n\n";
      d.events.push_back(Text{content});
    }
    for (int blocks = pick(1, 14); blocks > 0; --blocks) {
      // Of ten equal outcomes, two make a heading and one each makes a list, a code block or a
      // table. One makes a long paragraph of 100 to 400 words, and four make a short paragraph of
      // 1 to 40 words.
      switch (pick(0, 9)) {
        case 0:
        case 1:
          heading();
          break;
        case 2:
          list();
          break;
        case 3:
          code();
          break;
        case 4:
          table();
          break;
        case 5:
          paragraph(pick(100, 400));
          break;
        default:
          paragraph(pick(1, 40));
      }
    }
    return d;
  }

 private:
  // Both bounds are inclusive.
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

  // Broken UTF-8 only in running text: cmark-gfm's table rows refuse it.
  std::string word(bool broken = false) {
    static const char* odd[] = {"\xc3\xa9t\xc3\xa9", "na\xc3\xafve", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
                                "\xce\xa9mega", "ab\xc3"};
    // When extra words are given, one word in five comes from them. Otherwise 5% come from odd,
    // whose last entry is reachable only when broken is set. The rest are random lowercase
    // letters, 1 to 9 of them or, 2% of the time, 40.
    if (!extra_.empty() && chance(0.2)) return extra_[pick(0, static_cast<int>(extra_.size()) - 1)];
    if (chance(0.05)) return odd[pick(0, broken ? 4 : 3)];
    std::string w(chance(0.02) ? 40 : pick(1, 9), 'a');
    for (char& c : w) c = static_cast<char>('a' + pick(0, 25));
    return w;
  }

  std::string line(int lo, int hi, bool broken = false) {
    std::string s;
    // A count of 0 gives an empty line, which code blocks use for blank lines.
    for (int n = pick(lo, hi); n > 0; --n) s += (s.empty() ? "" : " ") + word(broken);
    return s;
  }

  void heading() {
    auto level = static_cast<std::uint8_t>(pick(1, 6));
    std::string title = line(1, 3);
    std::string source = std::string(level, '#') + " " + title;
    // Offsets are in code points of the Markdown so far. The range covers the hashes, the space
    // and the title, but not the newlines.
    std::uint64_t start = chars(doc_->markdown);
    doc_->headings.push_back({title, start, start + chars(source), level});
    doc_->markdown += source + "\n\n";
    doc_->events.push_back(HeadingOpen{level, title});
  }

  void paragraph(int words) {
    std::string source;
    std::vector<std::string> lines;
    // The words are split into lines of 1 to 30. Each line break is a backslash hard break one
    // time in five and a soft newline otherwise, and both give the same Break event.
    while (words > 0) {
      int n = std::min(words, pick(1, 30));
      words -= n;
      lines.push_back(line(n, n, true));
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) {
        source += chance(0.2) ? "\\\n" : "\n";
        doc_->events.push_back(Break{});
      }
      source += lines[i];
      doc_->events.push_back(Text{lines[i]});
    }
    doc_->markdown += source + "\n\n";
    doc_->events.push_back(ParagraphEnd{});
  }

  // Each item, and each optional nested item indented two spaces, is its own Text followed by
  // ParagraphEnd.
  void list() {
    for (int n = pick(1, 4); n > 0; --n) {
      std::string item = line(1, 10);
      doc_->markdown += "- " + item + "\n";
      doc_->events.push_back(Text{item});
      doc_->events.push_back(ParagraphEnd{});
      if (chance(0.3)) {
        std::string nested = line(1, 6);
        doc_->markdown += "  - " + nested + "\n";
        doc_->events.push_back(Text{nested});
        doc_->events.push_back(ParagraphEnd{});
      }
    }
    doc_->markdown += "\n";
  }

  void code() {
    std::string content;
    for (int n = pick(1, 5); n > 0; --n) content += line(0, 8) + "\n";
    doc_->markdown += "```\n" + content + "```\n\n";
    // The whole content, newlines included, is one Text event after FencedCode; split_words treats
    // the newlines as spaces.
    doc_->events.push_back(FencedCode{});
    doc_->events.push_back(Text{content});
  }

  // Writes a header row, the delimiter row and 1 to 3 body rows, all with 1 to 3 columns. Each
  // cell is a Text event with no separating event between cells, and the delimiter row yields no
  // event.
  void table() {
    int columns = pick(1, 3);
    auto row = [&] {
      std::string source = "|";
      for (int c = 0; c < columns; ++c) {
        std::string cell = line(1, 3);
        source += " " + cell + " |";
        doc_->events.push_back(Text{cell});
      }
      doc_->markdown += source + "\n";
    };
    row();
    doc_->markdown += "|";
    for (int c = 0; c < columns; ++c) doc_->markdown += "---|";
    doc_->markdown += "\n";
    for (int rows = pick(1, 3); rows > 0; --rows) row();
    doc_->markdown += "\n";
  }

  std::mt19937 rng_;
  std::vector<std::string> extra_;
  Document* doc_ = nullptr;
};

// The estimate's counts, without telling the chunker they depend on the
// word count alone.
class OpaqueSurrogate final : public TokenCounter {
 public:
  // Delegates to a fresh SurrogateTokenCounter on each call.
  std::uint32_t count(std::string_view text) const override { return SurrogateTokenCounter().count(text); }
};

// One token per three bytes of text, spaces included.
class ByteCounter final : public TokenCounter {
 public:
  // "abcdef" counts 2 and "ab" counts 0, so a short word can add nothing to the count.
  std::uint32_t count(std::string_view text) const override { return static_cast<std::uint32_t>(text.size() / 3); }
};

}  // namespace

// Runs 300 seeds, each checked with three counters. The drafts must equal the literal reference,
// and the heading records must equal the generator's. The variant without headings must give the
// same drafts.
TEST(ChunkerDifferential, MatchesTheLiteralDefinition) {
  const SurrogateTokenCounter surrogate;
  const OpaqueSurrogate opaque;
  const ByteCounter bytes;
  const std::uint64_t budgets[] = {0, 1, 2, 3, 5, 8, 13, 40, 120, 500};
  // Seeded apart from the documents, so the overlaps repeat from run to run.
  std::mt19937 rng(7);
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    Document doc = Generator(seed).make();
    // Seeds cycle through the ten budgets. For budget 13 the overlap is drawn from 0 to 13 * 10 /
    // 13 + 3 = 13.
    std::uint64_t budget = budgets[seed % std::size(budgets)];
    // 0 up to somewhat past the words the budget holds.
    std::uint64_t overlap = std::uniform_int_distribution<std::uint64_t>(0, budget * 10 / 13 + 3)(rng);
    for (const TokenCounter* counter : {static_cast<const TokenCounter*>(&surrogate),
                                        static_cast<const TokenCounter*>(&opaque),
                                        static_cast<const TokenCounter*>(&bytes)}) {
      auto expected = Literal(*counter, budget, overlap).run(doc.events);
      auto got = chunk_markdown_with_headings_with_counter(doc.markdown, budget, overlap, *counter);
      ASSERT_EQ(first_difference(got.drafts, expected), "")
          << "seed " << seed << " budget " << budget << " overlap " << overlap << "\n"
          << doc.markdown;
      ASSERT_EQ(got.headings, doc.headings) << "seed " << seed << "\n" << doc.markdown;
      ASSERT_EQ(first_difference(chunk_markdown_with_counter(doc.markdown, budget, overlap, *counter), expected), "")
          << "seed " << seed;
    }
  }
}

// Tokenizer files made by the Python test that runs these cases: those whose
// counts must add up over words, and others.
namespace {

// Splits a colon-separated variable and skips empty entries, so "a::b:" gives {"a", "b"}. An unset
// variable gives nothing.
std::vector<std::string> files_from(const char* variable) {
  std::vector<std::string> out;
  const char* value = std::getenv(variable);
  if (!value) return out;
  std::string_view rest(value);
  while (!rest.empty()) {
    auto colon = rest.find(':');
    if (colon != 0) out.emplace_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

// Words tokenizers treat in many ways (digits, accents composed and not, a
// leading combining mark, scripts, case, ligatures, spacing marks, the files'
// added tokens), none of them Markdown syntax.
const std::vector<std::string> kTokenizerWords = {
    "2024", "3.14", "1,000", "x2y", "caf\xc3\xa9", "cafe\xcc\x81", "\xcc\x81x", "\xe6\x97\xa5\xe6\x9c\xac",
    "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", "Hello", "hello", "HELLO", "xHello", "zzmask", "azzmask", "l\xe2\x80\x99\xc3\xa9t\xc3\xa9",
    "\xe2\x80\x99s", "\xe2\x80\x94", "\xc2\xabmot\xc2\xbb", "%", "@user", "a/b", "(x)", "\xce\xa3\xce\x91\xce\xa3",
    "\xce\xa9mega", "\xc4\xb0stanbul", "\xc3\x9f", "\xef\xac\x81ne", "\xc2\xb4", "x\xc2\xb4", "a\xe2\x80\x8b" "b",
    "\xe1\xa0\x8e", "\xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7"};

struct FileCounter {
  std::string path;
  // path names the file in failure messages.
  std::shared_ptr<BpeTokenCounter> counter;
};

std::vector<FileCounter> load(const std::vector<std::string>& paths) {
  std::vector<FileCounter> out;
  for (const auto& p : paths) {
    // A file that fails to load records a non-fatal failure with its error and is left out.
    auto c = BpeTokenCounter::try_new(p);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error());
    if (c) out.push_back({p, *c});
  }
  return out;
}

}  // namespace

TEST(ChunkerTokenizerFiles, SayWhetherCountsAddUpOverWords) {
  auto adding_up = load(files_from("QUORVEL_TOKENIZERS_ADDING_UP"));
  auto whole = load(files_from("QUORVEL_TOKENIZERS_WHOLE"));
  if (adding_up.empty() && whole.empty()) GTEST_SKIP() << "no tokenizer files given";
  // Files of each kind must report which kind they are, and a whole-text tokenizer gives no piece
  // counts at all.
  for (const auto& f : adding_up) EXPECT_TRUE(f.counter->counts_add_up_over_words()) << f.path;
  for (const auto& f : whole) {
    EXPECT_FALSE(f.counter->counts_add_up_over_words()) << f.path;
    EXPECT_EQ(f.counter->count_piece(" word"), std::nullopt) << f.path;
  }
  // Words joined by runs of spaces, with runs at both ends, count as their
  // pieces do: each word with the spaces before it, the run at the end alone.
  std::mt19937 rng(11);
  // Each round builds pieces. The first may open with 0 to 2 spaces and each later one with 1 to
  // 4, then a word follows. The word comes from kTokenizerWords one time in three; otherwise it is
  // a run of one repeated letter, 1 to 7 long. Half the rounds end with a bare run of spaces.
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (const auto& f : adding_up) {
    for (int round = 0; round < 400; ++round) {
      std::vector<std::string> pieces;
      std::string piece(static_cast<std::size_t>(pick(0, 2)), ' ');
      for (int w = pick(1, 12); w > 0; --w) {
        piece += pick(0, 2) == 0 ? kTokenizerWords[pick(0, static_cast<int>(kTokenizerWords.size()) - 1)]
                                 : std::string(static_cast<std::size_t>(pick(1, 7)), static_cast<char>('a' + pick(0, 25)));
        pieces.push_back(piece);
        piece.assign(static_cast<std::size_t>(pick(1, 4)), ' ');
      }
      if (pick(0, 1)) pieces.push_back(piece);
      std::string text;
      std::uint64_t sum = 0;
      for (const auto& p : pieces) {
        text += p;
        auto n = f.counter->count_piece(p);
        ASSERT_TRUE(n.has_value()) << f.path << " [" << p << "]";
        sum += *n;
      }
      // The count of the joined text must equal the sum of its pieces' counts.
      ASSERT_EQ(f.counter->count(text), sum) << f.path << " [" << text << "]";
    }
  }
}

// Repeats the differential comparison for each loaded tokenizer file, over 50 documents that mix
// kTokenizerWords into their text.
TEST(ChunkerTokenizerFiles, MatchTheLiteralDefinition) {
  auto counters = load(files_from("QUORVEL_TOKENIZERS_ADDING_UP"));
  for (auto& f : load(files_from("QUORVEL_TOKENIZERS_WHOLE"))) counters.push_back(std::move(f));
  if (counters.empty()) GTEST_SKIP() << "no tokenizer files given";
  // Budgets start at 1 here, and the overlap is drawn from its own seeded generator.
  const std::uint64_t budgets[] = {1, 3, 8, 20, 60, 150, 500};
  std::mt19937 rng(5);
  for (std::uint32_t seed = 1; seed <= 50; ++seed) {
    Document doc = Generator(seed, kTokenizerWords).make();
    std::uint64_t budget = budgets[seed % std::size(budgets)];
    std::uint64_t overlap = std::uniform_int_distribution<std::uint64_t>(0, budget * 10 / 13 + 3)(rng);
    for (const auto& f : counters) {
      auto expected = Literal(*f.counter, budget, overlap).run(doc.events);
      auto got = chunk_markdown_with_headings_with_counter(doc.markdown, budget, overlap, *f.counter);
      ASSERT_EQ(first_difference(got.drafts, expected), "")
          << f.path << " seed " << seed << " budget " << budget << " overlap " << overlap << "\n"
          << doc.markdown;
      ASSERT_EQ(got.headings, doc.headings) << "seed " << seed << "\n" << doc.markdown;
    }
  }
}
