#include "quorvel/ingest/chunker.hpp"

#include <algorithm>
#include <unordered_map>

#include "markdown_events.hpp"
#include "quorvel/core/text.hpp"

namespace quorvel {

Chunk ChunkDraft::into_chunk(const Scope& scope, const Ulid& episode_id, HlcClock& clock) const& {
  return ChunkDraft(*this).into_chunk(scope, episode_id, clock);
}

Chunk ChunkDraft::into_chunk(const Scope& scope, const Ulid& episode_id, HlcClock& clock) && {
  Chunk chunk = Chunk::make(scope, episode_id, std::move(text), tokens, index, std::move(heading_path), clock);
  chunk.overlap_tail = std::move(overlap_tail);
  return chunk;
}

namespace {

// Decodes the code point at `i`, advances `i` past it and tells whether it
// is white space; ASCII, the common case, skips the decoder.
bool next_is_space(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b == ' ' || (b >= '\t' && b <= '\r');
  }
  return text::is_unicode_space(text::next_code_point(s, i));
}

bool blank(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (!next_is_space(s, i)) return false;
  }
  return true;
}

struct WordSpan {
  std::size_t begin;
  std::size_t end;
};

std::vector<WordSpan> word_spans(std::string_view s) {
  std::vector<WordSpan> words;
  std::size_t i = 0;
  bool in_word = false;
  while (i < s.size()) {
    std::size_t at = i;
    bool space = next_is_space(s, i);
    if (!space && !in_word) words.push_back({at, i});
    if (!space) words.back().end = i;
    in_word = !space;
  }
  return words;
}

std::string join_words(std::string_view s, const std::vector<WordSpan>& words, std::size_t from) {
  std::string out;
  for (std::size_t w = from; w < words.size(); ++w) {
    if (w > from) out += ' ';
    out += s.substr(words[w].begin, words[w].end - words[w].begin);
  }
  return out;
}

struct PieceHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// How a body is counted after each word. Words: from the running word count
// alone. Pieces: as the running sum of its pieces (each word with the spaces
// before it), each distinct piece counted once per run. Whole: the whole
// body again, as the definition says; a run falls back to it for good when
// a piece has no exact count.
enum class Counting { Words, Pieces, Whole };

Counting counting_for(const TokenCounter& counter) {
  if (counter.count_for_words(0)) return Counting::Words;
  if (counter.counts_add_up_over_words()) return Counting::Pieces;
  return Counting::Whole;
}

class Chunker final : public markdown::Sink {
 public:
  Chunker(std::string_view source, std::uint64_t max_tokens, std::uint64_t overlap, const TokenCounter& counter,
          bool record_headings)
      : source_(source),
        counter_(counter),
        max_tokens_(max_tokens),
        overlap_(overlap),
        counting_(counting_for(counter)),
        record_headings_(record_headings) {}

  void heading_start(int level, std::uint64_t begin) override {
    finish_word();
    while (!stack_.empty() && stack_.back().level >= level) stack_.pop_back();
    stack_.push_back({static_cast<std::uint8_t>(level), {}});
    in_heading_ = true;
    heading_begin_ = begin;
  }

  void heading_end(std::uint64_t end) override {
    finish_word();
    if (record_headings_ && !stack_.empty()) {
      headings_.push_back({stack_.back().title, chars_before(heading_begin_), chars_before(end), stack_.back().level});
    }
    in_heading_ = false;
  }

  void paragraph_start() override { finish_word(); }
  void item_start() override { finish_word(); }
  void item_end() override { finish_word(); }
  void boundary() override { finish_word(); }

  void paragraph_end() override {
    finish_word();
    if (!in_heading_ && !ends_with_space()) body_ += ' ';
  }

  void fenced_code_start() override {
    finish_word();
    if (!body_.empty() && !ends_with_space()) body_ += ' ';
  }

  void line_break() override {
    finish_word();
    if (in_heading_) {
      if (!stack_.empty()) stack_.back().title += ' ';
    } else if (!body_.empty()) {
      body_ += ' ';
    }
  }

  // Pieces meet as in the source: a word goes on across pieces until white
  // space or a block boundary ends it.
  void text(std::string_view piece) override {
    if (in_heading_) {
      if (!stack_.empty()) stack_.back().title += piece;
      return;
    }
    std::size_t i = 0;
    while (i < piece.size()) {
      std::size_t at = i;
      if (next_is_space(piece, i)) {
        finish_word();
      } else {
        word_.append(piece.substr(at, i - at));
      }
    }
  }

  ChunkedMarkdown finish() {
    finish_word();
    emit_final();
    return {std::move(drafts_), std::move(headings_)};
  }

 private:
  struct Open {
    std::uint8_t level;
    std::string title;
  };

  bool ends_with_space() const { return !body_.empty() && body_.back() == ' '; }

  std::uint32_t count_words_only(std::uint64_t words) const { return *counter_.count_for_words(words); }

  static std::uint32_t clamp(std::uint64_t n) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, UINT32_MAX));
  }

  // Nothing, and whole-body counting from here on, when the piece has no
  // exact count.
  std::optional<std::uint64_t> piece_count(std::string_view piece) {
    if (auto it = pieces_.find(piece); it != pieces_.end()) return it->second;
    auto n = counter_.count_piece(piece);
    if (!n) {
      counting_ = Counting::Whole;
      return std::nullopt;
    }
    pieces_.emplace(std::string(piece), *n);
    return n;
  }

  void finish_word() {
    if (word_.empty()) return;
    if (!body_.empty() && !ends_with_space()) body_ += ' ';
    std::size_t word_begin = body_.size();
    body_ += word_;
    word_.clear();
    ++body_words_;
    if (counting_ == Counting::Pieces) {
      auto n = piece_count(std::string_view(body_).substr(word_end_));
      if (n) {
        if (body_words_ == 1) first_ = {word_begin, body_.size(), *n};
        body_sum_ += *n;
        word_end_ = body_.size();
      }
    }
    std::uint32_t count = counting_ == Counting::Words    ? count_words_only(body_words_)
                          : counting_ == Counting::Pieces ? clamp(body_sum_)
                                                          : counter_.count(body_);
    if (count >= max_tokens_) emit();
  }

  // The body without its leading spaces, counted from its pieces: the first
  // word's piece is counted bare.
  std::optional<std::uint32_t> trimmed_body_count() {
    auto bare = first_.begin == 0
                    ? std::optional<std::uint64_t>(first_.count)
                    : piece_count(std::string_view(body_).substr(first_.begin, first_.end - first_.begin));
    if (!bare) return std::nullopt;
    return clamp(body_sum_ - first_.count + *bare);
  }

  // The words joined by single spaces, counted from their pieces; the count
  // of the first one alone goes to first_count.
  std::optional<std::uint64_t> joined_count(std::string_view text, const std::vector<WordSpan>& words,
                                            std::size_t from, std::uint64_t& first_count) {
    std::uint64_t sum = 0;
    std::string piece;
    for (std::size_t w = from; w < words.size(); ++w) {
      piece.assign(w > from ? " " : "");
      piece.append(text.substr(words[w].begin, words[w].end - words[w].begin));
      auto n = piece_count(piece);
      if (!n) return std::nullopt;
      if (w == from) first_count = *n;
      sum += *n;
    }
    return sum;
  }

  // Offsets only grow, so the count runs on from the previous heading.
  std::uint64_t chars_before(std::uint64_t byte) {
    if (byte < char_cursor_byte_) {
      char_cursor_byte_ = 0;
      char_cursor_count_ = 0;
    }
    std::size_t i = char_cursor_byte_;
    while (i < byte && i < source_.size()) {
      text::next_code_point(source_, i);
      ++char_cursor_count_;
    }
    char_cursor_byte_ = i;
    return char_cursor_count_;
  }

  std::vector<std::string> heading_path() const {
    std::vector<std::string> path;
    for (const auto& open : stack_) {
      auto title = text::trim_unicode_space(open.title);
      if (!title.empty()) path.emplace_back(title);
    }
    return path;
  }

  // Words that alone reach the budget are not carried: the next draft would
  // hold little but them, and each further word would emit another such
  // draft.
  std::string carried_tail(std::string_view text, std::uint64_t& words_kept) {
    auto words = word_spans(text);
    std::size_t from = words.size() - std::min<std::uint64_t>(overlap_, words.size());
    words_kept = words.size() - from;
    bool too_long = false;
    std::string tail = join_words(text, words, from);
    body_sum_ = 0;
    first_ = {};
    if (counting_ == Counting::Pieces && !tail.empty()) {
      std::uint64_t first_count = 0;
      if (auto n = joined_count(text, words, from, first_count)) {
        body_sum_ = *n;
        first_ = {0, words[from].end - words[from].begin, first_count};
      }
    }
    if (counting_ == Counting::Words) {
      too_long = words_kept > 0 && count_words_only(words_kept) >= max_tokens_;
    } else if (counting_ == Counting::Pieces) {
      too_long = !tail.empty() && clamp(body_sum_) >= max_tokens_;
    } else {
      too_long = !tail.empty() && counter_.count(tail) >= max_tokens_;
    }
    if (!too_long) return tail;
    words_kept = 0;
    body_sum_ = 0;
    return {};
  }

  void push_draft(std::string_view text) {
    ChunkDraft draft;
    draft.text = std::string(text);
    std::optional<std::uint32_t> tokens;
    if (counting_ == Counting::Words) tokens = count_words_only(body_words_);
    if (counting_ == Counting::Pieces) tokens = trimmed_body_count();
    draft.tokens = tokens ? *tokens : counter_.count(text);
    std::uint64_t kept = 0;
    draft.overlap_tail = carried_tail(text, kept);
    draft.heading_path = heading_path();
    draft.index = next_index_++;
    body_ = draft.overlap_tail;
    body_words_ = kept;
    word_end_ = body_.size();
    if (!body_.empty()) body_ += ' ';
    drafts_.push_back(std::move(draft));
  }

  void emit() {
    auto text = text::trim_unicode_space(body_);
    if (!text.empty()) push_draft(text);
  }

  void emit_final() {
    auto text = text::trim_unicode_space(body_);
    if (text.empty()) return;
    if (!drafts_.empty() && !drafts_.back().overlap_tail.empty() &&
        text == text::trim_unicode_space(drafts_.back().overlap_tail)) {
      return;
    }
    push_draft(text);
    body_.clear();
    body_words_ = 0;
    body_sum_ = 0;
    word_end_ = 0;
  }

  std::string_view source_;
  const TokenCounter& counter_;
  std::uint64_t max_tokens_;
  std::uint64_t overlap_;
  Counting counting_;
  bool record_headings_;

  // Counting by pieces: the counts met in this run, the body's sum up to the
  // end of its last word, where the next piece starts, and its first word.
  struct FirstWord {
    std::size_t begin = 0, end = 0;  // the word in the body, after any leading spaces
    std::uint64_t count = 0;         // of the body up to its end
  };
  std::unordered_map<std::string, std::uint64_t, PieceHash, std::equal_to<>> pieces_;
  std::uint64_t body_sum_ = 0;
  std::size_t word_end_ = 0;
  FirstWord first_;

  std::vector<Open> stack_;
  std::string body_;
  std::uint64_t body_words_ = 0;
  std::string word_;
  bool in_heading_ = false;
  std::vector<ChunkDraft> drafts_;
  std::vector<HeadingRecord> headings_;
  std::uint32_t next_index_ = 0;

  std::uint64_t heading_begin_ = 0;
  std::size_t char_cursor_byte_ = 0;
  std::uint64_t char_cursor_count_ = 0;
};

ChunkedMarkdown run(std::string_view text, std::uint64_t max_tokens, std::uint64_t overlap,
                    const TokenCounter& counter, bool record_headings) {
  if (blank(text)) return {};
  Chunker chunker(text, max_tokens, overlap, counter, record_headings);
  markdown::walk(text, chunker);
  return chunker.finish();
}

}  // namespace

std::vector<ChunkDraft> chunk_markdown_with_counter(std::string_view text, std::uint64_t max_tokens,
                                                    std::uint64_t overlap, const TokenCounter& counter) {
  return run(text, max_tokens, overlap, counter, false).drafts;
}

ChunkedMarkdown chunk_markdown_with_headings_with_counter(std::string_view text, std::uint64_t max_tokens,
                                                          std::uint64_t overlap, const TokenCounter& counter) {
  return run(text, max_tokens, overlap, counter, true);
}

std::string tail_n_tokens(std::string_view text, std::uint64_t n) {
  auto words = word_spans(text);
  return join_words(text, words, words.size() - std::min<std::uint64_t>(n, words.size()));
}

}  // namespace quorvel
