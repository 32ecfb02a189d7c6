#include "regex.hpp"

#include <oniguruma.h>

#include <mutex>

#include "errors.hpp"
#include "unicode.hpp"

namespace quorvel::tok {

namespace {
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
    impl_->re = nullptr;
    throw LoadError("invalid regex `" + std::string(pattern) + "`: " + reinterpret_cast<const char*>(msg));
  }
}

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
  for (std::size_t pos = text.find(literal_); pos != std::string_view::npos;
       pos = text.find(literal_, pos + literal_.size())) {
    out.emplace_back(pos, pos + literal_.size());
  }
  return out;
}

}  // namespace quorvel::tok
