/*
 * Splits markdown into text units. A markdown walk feeds a Paragraphs sink that gathers the text
 * of paragraphs and list items, headings excluded, into paragraph units with code-point offsets.
 * split_sentences can then break each paragraph at '.', '!' and '?'. A period does not end a
 * sentence when a digit follows it, or when it closes a table abbreviation, a single capital
 * letter or a dotted form such as "e.g". Sentences shorter than kShortBytes are then joined to
 * their neighbours.
 */
#include "quorvel/ingest/segment.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>

#include "markdown_events.hpp"
#include "quorvel/core/text.hpp"

namespace quorvel::segment {

namespace {

// Matched exactly against the lowered word, without its trailing period.
constexpr std::array<std::string_view, 44> kAbbreviations = {
    "mr",  "mrs", "ms",  "dr",  "prof", "sr",  "jr",  "rev", "gen", "sgt", "cpl", "pvt", "st",  "dept", "approx",
    "inc", "corp", "ltd", "co", "vs",   "etc", "i.e", "e.g", "fig", "no",  "vol", "pp",  "para", "avg", "max",
    "min", "est", "gov", "jan", "feb",  "mar", "apr", "jun", "jul", "aug", "sep", "oct", "nov",  "dec"};

// Trimmed sentences under this many bytes, not characters, are merged: "Hi." is 3 bytes, while a
// 12-byte sentence stays on its own.
constexpr std::size_t kShortBytes = 12;

// The counter advances once per next_code_point call, so the result is code points.
std::uint64_t char_count(std::string_view s) {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) text::next_code_point(s, i);
  return n;
}

// Returns false for an empty string. Otherwise it steps back over continuation bytes, so a string
// ending in "é" (two bytes) is decoded from its lead byte.
bool ends_with_space(const std::string& s) {
  if (s.empty()) return false;
  // The last code point starts at the last byte that is not a continuation.
  std::size_t at = s.size() - 1;
  while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
  std::size_t i = at;
  return text::is_unicode_space(text::next_code_point(s, i));
}

// Keeps only text seen while a paragraph or item is open (depth_ > 0) and no heading is. counter_
// advances for all text, headings included, plus one per line break. Each unit's start is
// therefore a code-point offset in the walked text, not a byte offset in the source.
class Paragraphs final : public markdown::Sink {
 public:
  // A heading counts as a block seen, so a document of headings alone yields no units instead of
  // the whole-text fallback.
  void heading_start(int, std::uint64_t) override {
    in_heading_ = true;
    saw_block_ = true;
    gap_ = true;
  }
  void heading_end(std::uint64_t) override {
    in_heading_ = false;
    gap_ = true;
  }
  void paragraph_start() override { open_block(); }
  void paragraph_end() override { close_block(); }
  void item_start() override { open_block(); }
  void item_end() override { close_block(); }
  // gap_ marks that the next text piece follows a break, so text() separates it from what was
  // gathered with a space.
  void fenced_code_start() override { gap_ = true; }
  void boundary() override { gap_ = true; }

  void text(std::string_view piece) override {
    if (depth_ > 0 && !in_heading_) {
      // The space is added only after earlier text that does not already end in white space.
      if (gap_ && !buffer_.empty() && !ends_with_space(buffer_)) buffer_ += ' ';
      buffer_ += piece;
      gap_ = false;
    }
    // Counted even when the text is not kept, so offsets stay in step with the walked text.
    counter_ += char_count(piece);
  }

  // Inside a block a line break becomes one space and counts as one character.
  void line_break() override {
    if (depth_ > 0 && !in_heading_ && !buffer_.empty()) buffer_ += ' ';
    counter_ += 1;
  }

  // When the walk opened no block, the trimmed source becomes one paragraph at offset 0; if blocks
  // were seen but held no text, the result is empty. units_ is moved out, so this is called once.
  std::vector<TextUnit> finish(std::string_view source) {
    if (units_.empty() && !saw_block_) {
      auto whole = text::trim_unicode_space(source);
      if (!whole.empty()) units_.push_back({std::string(whole), 0, Granularity::Paragraph});
    }
    return std::move(units_);
  }

 private:
  // A block opening inside another (a nested list under an item's own
  // text) closes the text gathered so far as a unit of its own.
  void open_block() {
    flush();
    ++depth_;
    block_start_ = counter_;
    saw_block_ = true;
  }

  void close_block() {
    flush();
    // Guarded so an unmatched end cannot drive depth_ below zero.
    if (depth_ > 0) --depth_;
    // Text after an inner block's end, still inside an outer item, starts a new unit at this
    // offset.
    block_start_ = counter_;
  }

  void flush() {
    auto trimmed = text::trim_unicode_space(buffer_);
    // Text that trims to nothing makes no unit.
    if (!trimmed.empty()) units_.push_back({std::string(trimmed), block_start_, Granularity::Paragraph});
    buffer_.clear();
    gap_ = false;
  }

  std::vector<TextUnit> units_;
  std::string buffer_;
  int depth_ = 0;
  bool in_heading_ = false;
  bool gap_ = false;
  bool saw_block_ = false;
  std::uint64_t counter_ = 0;
  std::uint64_t block_start_ = 0;
};

bool alphabetic(char32_t c) { return u_isUAlphabetic(static_cast<UChar32>(c)); }

// Words made only of ASCII bytes are lowered byte by byte; anything else is lowered by ICU with
// the root locale, whatever the process locale is.
std::string lower(std::string_view word) {
  if (std::all_of(word.begin(), word.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(word);
    for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return out;
  }
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(word.data(), static_cast<std::int32_t>(word.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

bool in_table(std::string_view lowered) {
  return std::find(kAbbreviations.begin(), kAbbreviations.end(), lowered) != kAbbreviations.end();
}

struct Decoded {
  std::vector<char32_t> cps;
  std::vector<std::size_t> at;  // byte offset of each code point, plus the end
};

// at gets one entry more than cps, so at[cps.size()] is the end of s and slice can take a range
// that reaches the last code point.
Decoded decode(std::string_view s) {
  Decoded d;
  for (std::size_t i = 0; i < s.size();) {
    d.at.push_back(i);
    d.cps.push_back(text::next_code_point(s, i));
  }
  d.at.push_back(s.size());
  return d;
}

// from and to are code-point indices, to exclusive.
std::string_view slice(std::string_view s, const Decoded& d, std::size_t from, std::size_t to) {
  return s.substr(d.at[from], d.at[to] - d.at[from]);
}

// The alphabetic run that ends right before the '.' at `i`, white space
// between them skipped.
std::string_view collect_token_before(std::string_view s, const Decoded& d, std::size_t i) {
  // Example: in "see Dr. Smith" at the '.' it returns "Dr"; in "x 3." it returns an empty view,
  // since '3' is not alphabetic.
  std::size_t end = i;
  while (end > 0 && text::is_unicode_space(d.cps[end - 1])) --end;
  std::size_t begin = end;
  while (begin > 0 && alphabetic(d.cps[begin - 1])) --begin;
  return slice(s, d, begin, end);
}

// Dotted entries ("i.e", "e.g") hold a period, which a plain run of letters
// never does; at either of their periods the whole dotted run is looked up.
bool inside_dotted_abbreviation(std::string_view s, const Decoded& d, std::size_t i) {
  auto part = [&](std::size_t k) { return alphabetic(d.cps[k]) || d.cps[k] == U'.'; };
  // Example: in "use e.g. this" at either period the run grows to "e.g.", the final period is
  // trimmed off, and "e.g" is found in the table.
  std::size_t begin = i, end = i + 1;
  while (begin > 0 && part(begin - 1)) --begin;
  while (end < d.cps.size() && part(end)) ++end;
  while (end > begin && d.cps[end - 1] == U'.') --end;
  auto run = slice(s, d, begin, end);
  return run.find('.') != std::string_view::npos && in_table(lower(run));
}

// Only a period is tested further, since '!' and '?' always end a sentence; "3.5" stays whole
// because a digit follows its period.
bool ends_sentence(std::string_view s, const Decoded& d, std::size_t i) {
  if (d.cps[i] != U'.') return true;
  if (i + 1 < d.cps.size() && d.cps[i + 1] >= U'0' && d.cps[i + 1] <= U'9') return false;
  if (i > 0 && is_abbreviation(collect_token_before(s, d, i))) return false;
  return !inside_dotted_abbreviation(s, d, i);
}

}  // namespace

// A lone upper-case code point, such as the "J" of "J. Smith", counts without the table; anything
// longer is lowered and looked up.
bool is_abbreviation(std::string_view word) {
  if (word.empty()) return false;
  std::size_t i = 0;
  char32_t first = text::next_code_point(word, i);
  if (i == word.size() && u_isUUppercase(static_cast<UChar32>(first))) return true;
  return in_table(lower(word));
}

std::vector<TextUnit> extract_paragraphs(std::string_view text) {
  Paragraphs paragraphs;
  markdown::walk(text, paragraphs);
  return paragraphs.finish(text);
}

// A short fragment is appended to the previous output, or starts the output if nothing precedes
// it. Example: ["Hi.", "Welcome to the team."] gives the single "Hi. Welcome to the team.".
std::vector<std::string> merge_short_fragments(const std::vector<std::string>& sentences) {
  std::vector<std::string> out;
  for (const auto& raw : sentences) {
    auto sentence = text::trim_unicode_space(raw);
    if (sentence.size() < kShortBytes) {
      if (out.empty()) {
        out.emplace_back(sentence);
      } else {
        out.back() += ' ';
        out.back() += sentence;
      }
    } else if (out.size() == 1 && text::trim_unicode_space(out[0]).size() < kShortBytes) {
      // Only a lone first entry can absorb a following long sentence; later short entries only
      // grow by appending.
      out[0] = std::string(text::trim_unicode_space(out[0])) + ' ' + std::string(sentence);
    } else {
      out.emplace_back(sentence);
    }
  }
  return out;
}

// Example: "Dr. Smith arrived. He left!" does not break after "Dr", which is in the table, but
// does break after "arrived.". The 8-byte "He left!" is then joined back, giving one unit.
std::vector<TextUnit> split_sentences(const TextUnit& paragraph) {
  std::string_view s = paragraph.text;
  Decoded d = decode(s);
  const std::size_t n = d.cps.size();
  std::size_t last_solid = 0;  // the last non-space code point
  for (std::size_t k = n; k > 0; --k) {
    if (!text::is_unicode_space(d.cps[k - 1])) {
      last_solid = k - 1;
      break;
    }
  }

  std::vector<std::string> sentences;
  std::size_t start = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char32_t c = d.cps[i];
    if (c != U'.' && c != U'!' && c != U'?') continue;
    if (!ends_sentence(s, d, i)) continue;
    // The tail code below then emits this last sentence, trimmed, so trailing white space never
    // forms a unit of its own.
    if (i + 1 < n && last_solid <= i) break;  // only white space follows
    sentences.emplace_back(slice(s, d, start, i + 1));
    start = i + 1;
    while (start < n && text::is_unicode_space(d.cps[start])) ++start;
  }
  if (start < n) {
    auto rest = text::trim_unicode_space(slice(s, d, start, n));
    if (!rest.empty()) sentences.emplace_back(rest);
  }

  std::vector<TextUnit> units;
  // Each unit's position is the paragraph's offset plus, for each earlier unit, its code points
  // and one for the gap.
  std::uint64_t position = paragraph.start_char;
  for (auto& merged : merge_short_fragments(sentences)) {
    auto trimmed = text::trim_unicode_space(merged);
    if (trimmed.empty()) continue;
    units.push_back({std::string(trimmed), position, Granularity::Sentence});
    position += char_count(trimmed) + 1;
  }
  return units;
}

// Text that is blank after trimming gives no units without walking it; with sentences off, the
// paragraph units come back as they are.
std::vector<TextUnit> segment_units(std::string_view text, bool sentences) {
  if (text::trim_unicode_space(text).empty()) return {};
  auto paragraphs = extract_paragraphs(text);
  if (!sentences) return paragraphs;
  std::vector<TextUnit> units;
  for (const auto& paragraph : paragraphs) {
    auto split = split_sentences(paragraph);
    units.insert(units.end(), std::make_move_iterator(split.begin()), std::make_move_iterator(split.end()));
  }
  return units;
}

}  // namespace quorvel::segment
