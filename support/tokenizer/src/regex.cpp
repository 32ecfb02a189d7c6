/*
 * Wraps Oniguruma for the tokenizer's patterns and adds a hand-written matcher for the byte-level
 * pattern on ASCII text. Regex compiles a pattern once, after a one-time library initialization,
 * and its copies share the compiled form. find_all collects successive match ranges.
 * byte_level_ascii_matches classifies characters through three small Regex objects built on first
 * use, then splits the text with plain loops. Pattern chooses between a literal substring search
 * and a Regex.
 */
#include "regex.hpp"

#include <oniguruma.h>

#include <array>
#include <mutex>

#include "errors.hpp"
#include "unicode.hpp"

namespace quorvel::tok {

namespace {
// std::call_once runs onig_initialize a single time, however many threads construct a Regex at
// once.
void init_oniguruma() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}
}  // namespace

struct Regex::Impl {
  regex_t* re = nullptr;
  ~Impl() {
    if (re) onig_free(re);
  }
};

Regex::Regex(std::string_view pattern) : impl_(std::make_shared<Impl>()) {
  init_oniguruma();
  OnigErrorInfo info;
  auto* start = reinterpret_cast<const OnigUChar*>(pattern.data());
  int rc = onig_new(&impl_->re, start, start + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                    ONIG_SYNTAX_RUBY, &info);
  if (rc != ONIG_NORMAL) {
    OnigUChar msg[ONIG_MAX_ERROR_MESSAGE_LEN];
    onig_error_code_to_str(msg, rc, &info);
    // re is cleared before throwing so that Impl's destructor frees nothing.
    impl_->re = nullptr;
    throw LoadError("invalid regex `" + std::string(pattern) + "`: " + reinterpret_cast<const char*>(msg));
  }
}

// Each search resumes where the last match ended, and a negative result (no match or an error)
// ends the loop. Example with a* on "ba": the empty match at 0 is kept and the search moves to 1,
// which yields (1,2). The empty match at 2 touches that end, so it is skipped, and the loop stops
// at the end of the text.
std::vector<std::pair<std::size_t, std::size_t>> Regex::find_all(std::string_view text) const {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  auto* begin = reinterpret_cast<const OnigUChar*>(text.data());
  auto* end = begin + text.size();
  OnigRegion* region = onig_region_new();
  std::size_t pos = 0;
  std::size_t last_end = std::string::npos;
  while (pos <= text.size()) {
    int r = onig_search(impl_->re, begin, end, begin + pos, end, region, ONIG_OPTION_NONE);
    if (r < 0) break;
    auto s = static_cast<std::size_t>(region->beg[0]);
    auto e = static_cast<std::size_t>(region->end[0]);
    if (s == e) {
      // An empty match counts unless it touches the previous match's end;
      // either way the search moves on by one character.
      if (s != last_end) out.emplace_back(s, e);
      if (s >= text.size()) break;
      // Stepping over a whole UTF-8 character keeps the next search starting on a character
      // boundary.
      pos = s + uni::char_len(static_cast<unsigned char>(text[s]));
      continue;
    }
    out.emplace_back(s, e);
    last_end = e;
    pos = e;
  }
  onig_region_free(region, 1);
  return out;
}

namespace {

enum Class : unsigned char { kLetter, kDigit, kSpace, kOther };

// Each ASCII character's class as the pattern's own \s, \p{L} and \p{N}
// see it, so the two paths cannot disagree on a character.
const std::array<Class, 128>& ascii_classes() {
  // The table is built on the first call, under thread-safe static initialization. White space is
  // tested before letters and digits.
  static const std::array<Class, 128> classes = [] {
    const Regex space(R"(\s)"), letter(R"(\p{L})"), digit(R"(\p{N})");
    std::array<Class, 128> c{};
    for (int b = 0; b < 128; ++b) {
      const char ch = static_cast<char>(b);
      const std::string_view one(&ch, 1);
      auto is = [&](const Regex& r) { return !r.find_all(one).empty(); };
      c[b] = is(space) ? kSpace : is(letter) ? kLetter : is(digit) ? kDigit : kOther;
    }
    return c;
  }();
  return classes;
}

}  // namespace

std::optional<std::vector<std::pair<std::size_t, std::size_t>>> byte_level_ascii_matches(std::string_view text) {
  for (char ch : text)
    if (static_cast<unsigned char>(ch) >= 0x80) return std::nullopt;
  const auto& cls = ascii_classes();
  const std::size_t n = text.size();
  auto at = [&](std::size_t j) { return cls[static_cast<unsigned char>(text[j])]; };
  auto run_end = [&](std::size_t j, Class c) {
    while (j < n && at(j) == c) ++j;
    return j;
  };
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t i = 0; i < n;) {
    std::size_t end = i;
    if (text[i] == '\'') {
      for (std::string_view tail : {"s", "t", "re", "ve", "m", "ll", "d"}) {
        if (text.substr(i + 1, tail.size()) == tail) {
          end = i + 1 + tail.size();
          break;
        }
      }
    }
    if (end == i) {
      // An optional space before a run of letters, digits or other
      // characters; else white space, leaving the last space of a run for
      // the word after it.
      const std::size_t body = text[i] == ' ' && i + 1 < n && at(i + 1) != kSpace ? i + 1 : i;
      if (at(body) != kSpace) {
        // kOther stands for the pattern's [^\s\p{L}\p{N}], so a run takes characters of one class
        // only.
        end = run_end(body, at(body));
      } else {
        const std::size_t spaces = run_end(i, kSpace);
        // Example "a   b": "a" gives (0,1). The three spaces before b give (1,3), keeping one
        // back. That space and b then give (3,5), just as \s+(?!\S) and " ?\p{L}+" would.
        end = spaces < n && spaces - i >= 2 ? spaces - 1 : spaces;
      }
    }
    out.emplace_back(i, end);
    i = end;
  }
  return out;
}

Pattern Pattern::literal(std::string text) {
  Pattern p;
  p.literal_ = std::move(text);
  return p;
}

Pattern Pattern::regex(std::string_view pattern) {
  Pattern p;
  p.regex_ = std::make_shared<Regex>(pattern);
  return p;
}

std::vector<std::pair<std::size_t, std::size_t>> Pattern::find_all(std::string_view text) const {
  if (regex_) return regex_->find_all(text);
  std::vector<std::pair<std::size_t, std::size_t>> out;
  if (literal_.empty()) return out;
  // Matches never overlap, because the next search starts past the previous match, so "aa" in
  // "aaa" is found only at 0. An empty literal matches nothing.
  for (std::size_t pos = text.find(literal_); pos != std::string_view::npos;
       pos = text.find(literal_, pos + literal_.size())) {
    out.emplace_back(pos, pos + literal_.size());
  }
  return out;
}

}  // namespace quorvel::tok
