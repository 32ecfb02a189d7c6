/*
 * Builds normalizers from a tokenizer file's normalizer section; each rewrites a Piece's text in
 * place. make_normalizer picks a class from the `type` field. For Sequence it recurses into each
 * listed item, skips null ones, and the steps later run in list order. Normalizers that delete
 * characters clear at_start when they remove text at the front, since the piece's first character
 * then no longer comes from the input's first character. word_local is overridden only by
 * UnicodeForm, Lowercase and SequenceNormalizer; every other class keeps the base answer, false.
 */
#include <algorithm>
#include <cstring>

#include "errors.hpp"
#include "pipeline.hpp"
#include "precompiled.hpp"
#include "regex.hpp"
#include "unicode.hpp"

namespace quorvel::tok {

namespace {

class UnicodeForm final : public Normalizer {
 public:
  // The form is fixed at construction; make_normalizer passes one of the four forms named by the
  // file's type.
  explicit UnicodeForm(uni::Form form) : form_(form) {}
  void normalize(Piece& p) const override { p.text = uni::normalize(p.text, form_); }
  // Canonical forms compose nothing with a space and map no character to
  // one; compatibility forms turn some spacing marks into a space and a mark.
  bool word_local() const override { return form_ == uni::Form::NFC || form_ == uni::Form::NFD; }

 private:
  uni::Form form_;
};

class Lowercase final : public Normalizer {
 public:
  void normalize(Piece& p) const override { p.text = uni::lowercase(p.text); }
  bool word_local() const override { return true; }  // code point by code point
};

class Strip final : public Normalizer {
 public:
  Strip(bool left, bool right) : left_(left), right_(right) {}
  void normalize(Piece& p) const override {
    const std::string& s = p.text;
    std::size_t begin = 0, end = s.size();
    if (left_) {
      // decode advances i past one code point, so begin moves a whole character at a time and
      // stops at the first non-white-space one.
      while (begin < end) {
        std::size_t i = begin;
        if (!uni::is_whitespace(uni::decode(s, i))) break;
        begin = i;
      }
    }
    if (right_) {
      while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t i = start;
        if (!uni::is_whitespace(uni::decode(s, i))) break;
        end = start;
      }
    }
    // Only left stripping can remove the input's first character; right stripping leaves at_start
    // as it was, even when it empties the text.
    if (begin > 0) p.at_start = false;
    p.text = s.substr(begin, end - begin);
  }

 private:
  bool left_, right_;
};

// Removes every character for which drop() holds; dropping the first one
// moves the piece off the input's start.
template <class Drop>
void filter(Piece& p, Drop drop) {
  std::string out;
  out.reserve(p.text.size());
  // Stays true until a character is kept, so only drops in the leading run clear at_start; "xab"
  // with x dropped clears it, "axb" does not.
  bool first = true;
  for (std::size_t i = 0; i < p.text.size();) {
    std::size_t start = i;
    char32_t c = uni::decode(p.text, i);
    if (drop(c)) {
      if (first) p.at_start = false;
      // decode has already moved i past the dropped character, so the loop goes on without copying
      // it.
      continue;
    }
    first = false;
    out.append(p.text, start, i - start);
  }
  p.text = std::move(out);
}

class StripAccents final : public Normalizer {
 public:
  void normalize(Piece& p) const override {
    filter(p, [](char32_t c) { return uni::is_mark(c); });
  }
};

class Replace final : public Normalizer {
 public:
  Replace(Pattern pattern, std::string content) : pattern_(std::move(pattern)), content_(std::move(content)) {}
  void normalize(Piece& p) const override {
    // Matches are byte ranges in p.text. Text between them is copied and each match becomes
    // content_; with no match the text is left untouched.
    auto matches = pattern_.find_all(p.text);
    if (matches.empty()) return;
    std::string out;
    std::size_t pos = 0;
    for (auto [s, e] : matches) {
      out.append(p.text, pos, s - pos);
      out += content_;
      pos = e;
    }
    out.append(p.text, pos);
    // A non-empty replacement at offset 0 still puts characters at the front, so only deleting a
    // non-empty leading match moves the piece off the input's start.
    if (content_.empty() && matches.front().first == 0 && matches.front().second > 0) p.at_start = false;
    p.text = std::move(out);
  }

 private:
  Pattern pattern_;
  std::string content_;
};

class Prepend final : public Normalizer {
 public:
  explicit Prepend(std::string prefix) : prefix_(std::move(prefix)) {}
  void normalize(Piece& p) const override {
    // An empty piece gets no prefix, so it stays empty rather than becoming just the prefix.
    if (!p.text.empty()) p.text.insert(0, prefix_);
  }

 private:
  std::string prefix_;
};

class BertNormalizer final : public Normalizer {
 public:
  BertNormalizer(bool clean_text, bool chinese, bool strip_accents, bool lowercase)
      : clean_text_(clean_text), chinese_(chinese), strip_accents_(strip_accents), lowercase_(lowercase) {}

  // Steps run in a fixed order: clean, pad ideographs, strip accents, lowercase. Each step is
  // skipped when its flag is off.
  void normalize(Piece& p) const override {
    if (clean_text_) {
      // Deletes NUL, U+FFFD and the characters is_bert_control accepts, then maps every
      // white-space character to one ASCII space. Runs are not collapsed, so a tab and a newline
      // give two spaces.
      filter(p, [](char32_t c) { return c == 0 || c == 0xFFFD || uni::is_bert_control(c); });
      std::string out;
      out.reserve(p.text.size());
      for (std::size_t i = 0; i < p.text.size();) {
        std::size_t start = i;
        char32_t c = uni::decode(p.text, i);
        if (uni::is_whitespace(c)) {
          out.push_back(' ');
        } else {
          out.append(p.text, start, i - start);
        }
      }
      p.text = std::move(out);
    }
    if (chinese_) {
      std::string out;
      out.reserve(p.text.size());
      for (std::size_t i = 0; i < p.text.size();) {
        std::size_t start = i;
        char32_t c = uni::decode(p.text, i);
        // Each ideograph gets a space on both sides; two adjacent ideographs X and Y become " X  Y
        // " with two spaces between them.
        if (uni::is_cjk_ideograph(c)) {
          out.push_back(' ');
          out.append(p.text, start, i - start);
          out.push_back(' ');
        } else {
          out.append(p.text, start, i - start);
        }
      }
      p.text = std::move(out);
    }
    if (strip_accents_) {
      // Decomposing first turns a precomposed accented letter into a base letter plus a nonspacing
      // mark, so the filter can drop the mark. For example, é becomes e followed by U+0301, which
      // leaves e.
      p.text = uni::normalize(p.text, uni::Form::NFD);
      filter(p, [](char32_t c) { return uni::is_nonspacing_mark(c); });
    }
    if (lowercase_) p.text = uni::lowercase(p.text);
  }

 private:
  bool clean_text_, chinese_, strip_accents_, lowercase_;
};

class Nmt final : public Normalizer {
 public:
  void normalize(Piece& p) const override {
    // Every code point in these ranges and values is deleted outright.
    filter(p, [](char32_t c) {
      return (c >= 0x01 && c <= 0x08) || c == 0x0B || (c >= 0x0E && c <= 0x1F) || c == 0x7F || c == 0x8F ||
             c == 0x9F;
    });
    std::string out;
    out.reserve(p.text.size());
    for (std::size_t i = 0; i < p.text.size();) {
      std::size_t start = i;
      char32_t c = uni::decode(p.text, i);
      // Each code point in this set becomes one ASCII space, even when it is encoded in several
      // bytes.
      bool space = c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x1680 || (c >= 0x200B && c <= 0x200F) ||
                   c == 0x2028 || c == 0x2029 || c == 0x2581 || c == 0xFEFF || c == 0xFFFD;
      if (space) {
        out.push_back(' ');
      } else {
        out.append(p.text, start, i - start);
      }
    }
    p.text = std::move(out);
  }
};

class ByteLevelNormalizer final : public Normalizer {
 public:
  void normalize(Piece& p) const override {
    std::string out;
    out.reserve(p.text.size() * 2);
    // Works byte by byte rather than by code point, so every byte of a multi-byte character gets
    // its own byte_char string.
    for (unsigned char b : p.text) out += byte_char(b);
    p.text = std::move(out);
  }
};

class PrecompiledNormalizer final : public Normalizer {
 public:
  explicit PrecompiledNormalizer(CharsMap map) : map_(std::move(map)) {}
  // All the work, including any at_start change, is left to CharsMap::apply.
  void normalize(Piece& p) const override { map_.apply(p); }

 private:
  CharsMap map_;
};

class SequenceNormalizer final : public Normalizer {
 public:
  explicit SequenceNormalizer(std::vector<std::unique_ptr<Normalizer>> steps) : steps_(std::move(steps)) {}
  void normalize(Piece& p) const override {
    for (const auto& s : steps_) s->normalize(p);
  }
  bool word_local() const override {
    // std::all_of is true on an empty range, so a Sequence with no steps counts as word-local.
    return std::all_of(steps_.begin(), steps_.end(), [](const auto& s) { return s->word_local(); });
  }

 private:
  std::vector<std::unique_ptr<Normalizer>> steps_;
};

}  // namespace

Pattern read_pattern(const Json& j, std::string_view where) {
  const Json& pat = field(j, "pattern", where);
  if (pat.is_object()) {
    // String is tried before Regex, so an object carrying both is read as a literal.
    if (auto it = pat.find("String"); it != pat.end() && it->is_string()) return Pattern::literal(it->get<std::string>());
    if (auto it = pat.find("Regex"); it != pat.end() && it->is_string()) return Pattern::regex(it->get<std::string>());
  }
  throw LoadError(std::string(where) + ": `pattern` must be {\"String\": ...} or {\"Regex\": ...}");
}

std::unique_ptr<Normalizer> make_normalizer(const Json& j) {
  // A null normalizer gives nullptr; a Sequence skips such items when building its step list.
  if (j.is_null()) return nullptr;
  const std::string type = type_of(j, "normalizer");
  const std::string where = "normalizer " + type;
  if (type == "NFC") return std::make_unique<UnicodeForm>(uni::Form::NFC);
  if (type == "NFD") return std::make_unique<UnicodeForm>(uni::Form::NFD);
  if (type == "NFKC") return std::make_unique<UnicodeForm>(uni::Form::NFKC);
  if (type == "NFKD") return std::make_unique<UnicodeForm>(uni::Form::NFKD);
  if (type == "Lowercase") return std::make_unique<Lowercase>();
  if (type == "Strip") {
    // Both sides default to true when the file leaves them out.
    return std::make_unique<Strip>(bool_field(j, "strip_left", where, true), bool_field(j, "strip_right", where, true));
  }
  if (type == "StripAccents") return std::make_unique<StripAccents>();
  if (type == "Replace") return std::make_unique<Replace>(read_pattern(j, where), string_field(j, "content", where));
  if (type == "Prepend") return std::make_unique<Prepend>(string_field(j, "prepend", where));
  if (type == "BertNormalizer") {
    bool lowercase = bool_field(j, "lowercase", where, true);
    auto sa = j.find("strip_accents");
    // With strip_accents absent or null it follows lowercase. For example, lowercase false with no
    // strip_accents keeps accents, and lowercase true strips them.
    bool strip_accents = (sa == j.end() || sa->is_null()) ? lowercase : bool_field(j, "strip_accents", where, false);
    return std::make_unique<BertNormalizer>(bool_field(j, "clean_text", where, true),
                                            bool_field(j, "handle_chinese_chars", where, true), strip_accents,
                                            lowercase);
  }
  if (type == "Nmt") return std::make_unique<Nmt>();
  if (type == "ByteLevel") return std::make_unique<ByteLevelNormalizer>();
  if (type == "Precompiled") {
    auto it = j.find("precompiled_charsmap");
    if (it == j.end()) throw LoadError(where + ": missing field `precompiled_charsmap`");
    // A null charsmap gives a default CharsMap rather than an error, while a missing key is an
    // error.
    if (it->is_null()) return std::make_unique<PrecompiledNormalizer>(CharsMap());
    if (!it->is_string()) throw LoadError(where + ": `precompiled_charsmap` must be a base64 string");
    return std::make_unique<PrecompiledNormalizer>(CharsMap::from_base64(it->get<std::string>()));
  }
  if (type == "Sequence") {
    const Json& list = field(j, "normalizers", where);
    if (!list.is_array()) throw LoadError(where + ": `normalizers` must be a list");
    std::vector<std::unique_ptr<Normalizer>> steps;
    for (const Json& item : list) {
      if (auto n = make_normalizer(item)) steps.push_back(std::move(n));
    }
    return std::make_unique<SequenceNormalizer>(std::move(steps));
  }
  throw LoadError("unsupported normalizer type `" + type + "`");
}

}  // namespace quorvel::tok
