/*
 * Builds pre-tokenizers that replace each Piece with the smaller pieces it splits into. Most of
 * them find byte ranges to cut at, from a pattern or a per-character predicate. split_piece then
 * turns those ranges into alternating spans and regroups them by a Behavior, and for_each_piece
 * rebuilds the list one input piece at a time. A new piece keeps at_start only when it starts at
 * byte 0 of a piece that had it. make_pre_tokenizer maps the file's type to a class, and the
 * defaults come from bool_field fallbacks. Sequence and BertPreTokenizer run their steps in order
 * over the whole list.
 */
#include "errors.hpp"
#include "pipeline.hpp"
#include "regex.hpp"
#include "unicode.hpp"

namespace quorvel::tok {

namespace {

enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

// match is whether the span counts as matched after invert is applied, not whether the pattern hit
// it.
struct Span {
  std::size_t begin, end;
  bool match;
};

// Cuts a piece at the given matches (sorted, disjoint) and regroups the
// stretches as the behaviour says; empty stretches vanish.
void split_piece(const Piece& piece, const std::vector<std::pair<std::size_t, std::size_t>>& matches,
                 Behavior behavior, bool invert, std::vector<Piece>& out) {
  const std::string& s = piece.text;
  std::vector<Span> spans;
  spans.reserve(matches.size() * 2 + 1);
  std::size_t pos = 0;
  for (auto [b, e] : matches) {
    // The gap before a match takes invert's value and the match takes its opposite. An empty match
    // adds no span but still moves pos.
    if (b > pos) spans.push_back({pos, b, invert});
    if (e > b) spans.push_back({b, e, !invert});
    pos = e;
  }
  if (pos < s.size()) spans.push_back({pos, s.size(), invert});

  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  switch (behavior) {
    case Behavior::Removed:
      for (const auto& sp : spans)
        if (!sp.match) ranges.emplace_back(sp.begin, sp.end);
      break;
    case Behavior::Isolated:
      for (const auto& sp : spans) ranges.emplace_back(sp.begin, sp.end);
      break;
    case Behavior::MergedWithPrevious: {
      bool prev_was_match = false;
      for (const auto& sp : spans) {
        // A match joins the range before it only when that range ended on a non-match. Spans "a",
        // ",", ",", "b" therefore give "a,", ",", "b", and a leading match stands alone.
        if (sp.match && !ranges.empty() && !prev_was_match) {
          ranges.back().second = sp.end;
        } else {
          ranges.emplace_back(sp.begin, sp.end);
        }
        prev_was_match = sp.match;
      }
      break;
    }
    case Behavior::MergedWithNext: {
      bool pending = false;
      for (const auto& sp : spans) {
        // A match opens a range that the following non-match joins. Spans ",", "a", "b" give ",a"
        // and "b", and consecutive matches each open their own range.
        if (pending && !sp.match) {
          ranges.back().second = sp.end;
        } else {
          ranges.emplace_back(sp.begin, sp.end);
        }
        pending = sp.match;
      }
      break;
    }
    case Behavior::Contiguous: {
      // Neighbouring stretches of the same kind join.
      bool prev_match = false;
      for (const auto& sp : spans) {
        // Adjacent spans of the same kind merge. For per-character matches in "12a3", the spans
        // "1", "2", "a", "3" give "12", "a", "3".
        if (!ranges.empty() && sp.match == prev_match) {
          ranges.back().second = sp.end;
        } else {
          ranges.emplace_back(sp.begin, sp.end);
        }
        prev_match = sp.match;
      }
      break;
    }
  }
  for (auto [b, e] : ranges) {
    // Empty ranges are dropped here, and at_start passes only to the piece that begins at byte 0.
    if (e > b) out.push_back(Piece{s.substr(b, e - b), piece.at_start && b == 0});
  }
}

template <class F>
void for_each_piece(std::vector<Piece>& pieces, F&& f) {
  std::vector<Piece> out;
  out.reserve(pieces.size() * 2);
  for (const Piece& p : pieces) f(p, out);
  pieces = std::move(out);
}

// Every character for which pred holds is one match.
template <class Pred>
std::vector<std::pair<std::size_t, std::size_t>> char_matches(const std::string& s, Pred pred) {
  std::vector<std::pair<std::size_t, std::size_t>> m;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    // Each character for which pred holds is its own match, so runs are joined later only by
    // Contiguous.
    if (pred(uni::decode(s, i))) m.emplace_back(start, i);
  }
  return m;
}

Behavior read_behavior(const Json& j, std::string_view where, Behavior fallback) {
  auto it = j.find("behavior");
  // A missing or null behavior gives the fallback; a non-string value ends up at the throw with
  // its dumped text.
  if (it == j.end() || it->is_null()) return fallback;
  std::string b = it->is_string() ? it->get<std::string>() : "";
  if (b == "Removed") return Behavior::Removed;
  if (b == "Isolated") return Behavior::Isolated;
  if (b == "MergedWithPrevious") return Behavior::MergedWithPrevious;
  if (b == "MergedWithNext") return Behavior::MergedWithNext;
  if (b == "Contiguous") return Behavior::Contiguous;
  throw LoadError(std::string(where) + ": unsupported split behavior `" + it->dump() + "`");
}

class ByteLevel final : public PreTokenizer {
 public:
  ByteLevel(bool add_prefix_space, bool use_regex)
      : add_prefix_space_(add_prefix_space),
        regex_(use_regex ? std::make_optional(Regex(kByteLevelPattern)) : std::nullopt) {}

  void pre_tokenize(std::vector<Piece>& pieces) const override {
    for_each_piece(pieces, [&](const Piece& in, std::vector<Piece>& out) {
      Piece p = in;
      // The space is added when the text does not already start with one, so an empty piece
      // becomes a single space.
      if (add_prefix_space_ && (p.text.empty() || p.text[0] != ' ')) p.text = " " + p.text;
      std::size_t first = out.size();
      if (regex_) {
        // When byte_level_ascii_matches gives a result, it is used in place of the regex search.
        // The split runs on raw bytes, so offsets refer to the unmapped text.
        auto ascii = byte_level_ascii_matches(p.text);
        split_piece(p, ascii ? *ascii : regex_->find_all(p.text), Behavior::Isolated, false, out);
      } else if (!p.text.empty()) {
        out.push_back(std::move(p));
      }
      // Only the pieces this call added, from index first on, are mapped, so earlier output is not
      // remapped.
      for (std::size_t k = first; k < out.size(); ++k) {
        std::string mapped;
        mapped.reserve(out[k].text.size() * 2);
        for (unsigned char b : out[k].text) mapped += byte_char(b);
        out[k].text = std::move(mapped);
      }
    });
  }
  // Every match of the regex is white space alone or at most one space
  // before non-white-space characters, so none runs from a word into the
  // spaces after it; the prefix space goes only before a piece that does
  // not start with one.
  bool word_local() const override { return regex_.has_value(); }

 private:
  bool add_prefix_space_;
  std::optional<Regex> regex_;
};

class Split final : public PreTokenizer {
 public:
  Split(Pattern pattern, Behavior behavior, bool invert)
      : pattern_(std::move(pattern)), behavior_(behavior), invert_(invert) {}
  void pre_tokenize(std::vector<Piece>& pieces) const override {
    for_each_piece(pieces, [&](const Piece& p, std::vector<Piece>& out) {
      split_piece(p, pattern_.find_all(p.text), behavior_, invert_, out);
    });
  }

 private:
  Pattern pattern_;
  Behavior behavior_;
  bool invert_;
};

enum class Prepend { Always, Never, First };

class Metaspace final : public PreTokenizer {
 public:
  Metaspace(std::string replacement, Prepend prepend, bool split)
      : replacement_(std::move(replacement)), prepend_(prepend), split_(split) {}
  void pre_tokenize(std::vector<Piece>& pieces) const override {
    for_each_piece(pieces, [&](const Piece& in, std::vector<Piece>& out) {
      // The new piece inherits at_start, which the First scheme reads below.
      Piece p{std::string(), in.at_start};
      p.text.reserve(in.text.size() + replacement_.size());
      // Only the ASCII space byte is replaced; other white space passes through unchanged.
      for (char c : in.text) {
        if (c == ' ') {
          p.text += replacement_;
        } else {
          p.text.push_back(c);
        }
      }
      bool prepend = prepend_ == Prepend::Always || (prepend_ == Prepend::First && p.at_start);
      // The starts_with check prevents a doubled prefix: with replacement R, " hi" becomes "Rhi",
      // not "RRhi". An empty piece that gets the prefix becomes R alone.
      if (prepend && !p.text.starts_with(replacement_)) p.text.insert(0, replacement_);
      if (split_) {
        std::vector<std::pair<std::size_t, std::size_t>> m;
        // Searches resume after each whole replacement, so occurrences never overlap.
        for (std::size_t pos = p.text.find(replacement_); pos != std::string::npos;
             pos = p.text.find(replacement_, pos + replacement_.size())) {
          m.emplace_back(pos, pos + replacement_.size());
        }
        // MergedWithNext attaches each replacement to the text after it: "RaRb" gives "Ra" and
        // "Rb", and "RRa" gives "R" and "Ra".
        split_piece(p, m, Behavior::MergedWithNext, false, out);
      } else if (!p.text.empty()) {
        out.push_back(std::move(p));
      }
    });
  }

 private:
  std::string replacement_;
  Prepend prepend_;
  bool split_;
};

// Runs of word characters and runs of other non-space characters.
class Whitespace final : public PreTokenizer {
 public:
  void pre_tokenize(std::vector<Piece>& pieces) const override {
    for_each_piece(pieces, [&](const Piece& p, std::vector<Piece>& out) {
      const std::string& s = p.text;
      std::size_t i = 0;
      while (i < s.size()) {
        std::size_t start = i;
        char32_t c = uni::decode(s, i);
        // decode has already advanced i, so a white-space character is skipped and never starts a
        // piece.
        if (uni::is_whitespace(c)) continue;
        bool word = uni::is_word(c);
        std::size_t end = i;
        while (end < s.size()) {
          std::size_t next = end;
          char32_t d = uni::decode(s, next);
          // A run continues while characters stay on the same side of is_word, and a non-word run
          // also ends at white space. For "ab, c" this gives "ab", ",", "c".
          if (uni::is_word(d) != word || (!word && uni::is_whitespace(d))) break;
          end = next;
        }
        // Skipped leading white space makes start non-zero, so such a piece loses at_start.
        out.push_back(Piece{s.substr(start, end - start), p.at_start && start == 0});
        i = end;
      }
    });
  }
  bool word_local() const override { return true; }
};

template <class Pred>
class CharSplit final : public PreTokenizer {
 public:
  // word_local defaults to false; only whitespace_split passes true.
  CharSplit(Pred pred, Behavior behavior, bool word_local = false)
      : pred_(pred), behavior_(behavior), word_local_(word_local) {}
  void pre_tokenize(std::vector<Piece>& pieces) const override {
    for_each_piece(pieces, [&](const Piece& p, std::vector<Piece>& out) {
      split_piece(p, char_matches(p.text, pred_), behavior_, false, out);
    });
  }
  bool word_local() const override { return word_local_; }

 private:
  Pred pred_;
  Behavior behavior_;
  bool word_local_;
};

template <class Pred>
std::unique_ptr<PreTokenizer> char_split(Pred pred, Behavior behavior, bool word_local = false) {
  return std::make_unique<CharSplit<Pred>>(pred, behavior, word_local);
}

// Drops white space: words come out on their own.
std::unique_ptr<PreTokenizer> whitespace_split() {
  // Removed drops the white-space characters themselves, leaving only what lies between them.
  return char_split([](char32_t c) { return uni::is_whitespace(c); }, Behavior::Removed, true);
}

class SequencePre final : public PreTokenizer {
 public:
  // word_local is taken from the caller rather than computed from the steps, so a Sequence from
  // the file reports false.
  explicit SequencePre(std::vector<std::unique_ptr<PreTokenizer>> steps, bool word_local = false)
      : steps_(std::move(steps)), word_local_(word_local) {}
  void pre_tokenize(std::vector<Piece>& pieces) const override {
    for (const auto& s : steps_) s->pre_tokenize(pieces);
  }
  bool word_local() const override { return word_local_; }

 private:
  std::vector<std::unique_ptr<PreTokenizer>> steps_;
  bool word_local_;
};

std::string single_char(const Json& j, const char* key, std::string_view where) {
  std::string s = string_field(j, key, where);
  std::size_t i = 0;
  // The comma expression decodes one character and then checks that it used every byte, so "ab"
  // and "" are both rejected.
  if (s.empty() || !uni::valid_utf8(s) || (uni::decode(s, i), i != s.size())) {
    throw LoadError(std::string(where) + ": `" + key + "` must be a single character");
  }
  return s;
}

}  // namespace

std::unique_ptr<PreTokenizer> make_pre_tokenizer(const Json& j) {
  if (j.is_null()) return nullptr;
  const std::string type = type_of(j, "pre-tokenizer");
  const std::string where = "pre-tokenizer " + type;
  if (type == "ByteLevel") {
    return std::make_unique<ByteLevel>(bool_field(j, "add_prefix_space", where, true),
                                       bool_field(j, "use_regex", where, true));
  }
  if (type == "Split") {
    return std::make_unique<Split>(read_pattern(j, where), read_behavior(j, where, Behavior::Isolated),
                                   bool_field(j, "invert", where, false));
  }
  if (type == "Metaspace") {
    // A present replacement must be one character; an absent one takes the built-in default.
    std::string replacement = j.contains("replacement") ? single_char(j, "replacement", where) : "\xE2\x96\x81";
    Prepend prepend = Prepend::Always;
    // prepend_scheme takes priority over add_prefix_space, and with neither field present the
    // prefix is always added.
    if (auto it = j.find("prepend_scheme"); it != j.end() && !it->is_null()) {
      std::string scheme = it->is_string() ? it->get<std::string>() : "";
      if (scheme == "always") {
        prepend = Prepend::Always;
      } else if (scheme == "never") {
        prepend = Prepend::Never;
      } else if (scheme == "first") {
        prepend = Prepend::First;
      } else {
        throw LoadError(where + ": unsupported prepend_scheme `" + it->dump() + "`");
      }
    } else if (j.contains("add_prefix_space")) {
      prepend = bool_field(j, "add_prefix_space", where, true) ? Prepend::Always : Prepend::Never;
    }
    return std::make_unique<Metaspace>(replacement, prepend, bool_field(j, "split", where, true));
  }
  if (type == "Whitespace") return std::make_unique<Whitespace>();
  if (type == "WhitespaceSplit") return whitespace_split();
  if (type == "Punctuation") {
    return char_split([](char32_t c) { return uni::is_punctuation(c); }, read_behavior(j, where, Behavior::Isolated));
  }
  if (type == "Digits") {
    // With individual digits each digit is its own piece; otherwise Contiguous joins a run of
    // digits into one piece.
    bool individual = bool_field(j, "individual_digits", where, false);
    return char_split([](char32_t c) { return uni::is_numeric(c); },
                      individual ? Behavior::Isolated : Behavior::Contiguous);
  }
  if (type == "CharDelimiterSplit") {
    std::string d = single_char(j, "delimiter", where);
    std::size_t i = 0;
    // single_char has already checked that d holds exactly one character, so one decode reads the
    // whole delimiter.
    char32_t delim = uni::decode(d, i);
    return char_split([delim](char32_t c) { return c == delim; }, Behavior::Removed);
  }
  if (type == "BertPreTokenizer") {
    std::vector<std::unique_ptr<PreTokenizer>> steps;
    steps.push_back(whitespace_split());
    steps.push_back(char_split([](char32_t c) { return uni::is_punctuation(c); }, Behavior::Isolated));
    // Punctuation splits inside the words the first step made.
    return std::make_unique<SequencePre>(std::move(steps), true);
  }
  if (type == "Sequence") {
    const Json& list = field(j, "pretokenizers", where);
    if (!list.is_array()) throw LoadError(where + ": `pretokenizers` must be a list");
    std::vector<std::unique_ptr<PreTokenizer>> steps;
    for (const Json& item : list) {
      // Null entries are skipped rather than rejected.
      if (auto p = make_pre_tokenizer(item)) steps.push_back(std::move(p));
    }
    return std::make_unique<SequencePre>(std::move(steps));
  }
  throw LoadError("unsupported pre-tokenizer type `" + type + "`");
}

}  // namespace quorvel::tok
