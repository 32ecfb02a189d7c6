// The check a caller's Cypher passes before it runs. AGE's tables know no
// tenants, so the text is read as AGE reads it: its scanner's token ends,
// then the reading part of its grammar. What cannot be read is refused,
// never skipped.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cypher_confine.hpp"
#include "cypher_rows.hpp"
#include "cypher_sorts.hpp"
#include "cypher_sizes.hpp"
#include "cypher_tokens.hpp"
#include "quorvel/storage_postgres/storage.hpp"

namespace quorvel::postgres::graph {

namespace {

bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool hex_digit(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool id_start(char c) { return alpha(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80; }
bool id_part(char c) { return id_start(c) || digit(c) || c == '$'; }
bool op_char(char c) { return c != '\0' && std::string_view("!@#^&|~?+*/%<>=").find(c) != std::string_view::npos; }
bool self_char(char c) { return c != '\0' && std::string_view("%()*+,-./:;<=>[]^{|}").find(c) != std::string_view::npos; }

constexpr std::string_view kKeywords[] = {
    "all",     "analyze",  "and",      "any",    "as",       "asc",      "ascending", "by",     "call",
    "case",    "coalesce", "contains", "count",  "create",   "delete",   "desc",      "descending",
    "detach",  "distinct", "else",     "end",    "ends",     "exists",   "explain",   "false",  "in",
    "is",      "limit",    "match",    "merge",  "none",     "not",      "null",      "on",     "operator",
    "optional", "or",      "order",    "reduce", "remove",   "return",   "set",       "single", "skip",
    "starts",  "then",     "true",     "union",  "unwind",   "verbose",  "when",      "where",  "with",
    "xor",     "yield"};

bool is_keyword(std::string_view low) {
  return std::find(std::begin(kKeywords), std::end(kKeywords), low) != std::end(kKeywords);
}

std::uint32_t hex_value(char c) {
  return static_cast<std::uint32_t>(digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
}

void utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// AGE's own read-only functions (ag_catalog.age_<name>), lower case: AGE
// resolves any other unqualified name through the search path.
constexpr std::string_view kFunctions[] = {
    "label",      "labels",        "properties",    "keys",           "type",
    "startnode",  "endnode",       "nodes",         "relationships",
    "length",     "size",          "head",          "last",           "tail",          "range",
    "reverse",    "toboolean",     "tobooleanlist", "tofloat",        "tofloatlist",   "tointeger",
    "tointegerlist", "tostring",   "tostringlist",  "tolower",        "toupper",       "trim",
    "ltrim",      "rtrim",         "left",          "right",          "substring",     "replace",
    "split",      "abs",           "ceil",          "floor",          "round",         "sign",
    "rand",       "sqrt",          "exp",           "log",            "log10",         "e",
    "pi",         "sin",           "cos",           "tan",            "asin",          "acos",
    "atan",       "atan2",         "cot",           "degrees",        "radians",       "timestamp",
    "isempty",    "avg",           "sum",           "min",            "max",           "collect",
    "stdev",      "stdevp",        "percentilecont", "percentiledisc"};

// AGE's graph ids: the engine's `id` property is the stable id, these count
// every tenant's writes of a label, and AGE 1.8 crashes on one compared
// with IN against a list not written out.
constexpr std::string_view kGraphIds[] = {"id", "start_id", "end_id"};

// Functions that read their argument as AGE's value without looking at its
// type: anything else crashes the server.
constexpr std::string_view kBlindArgs[] = {"tobooleanlist", "tofloatlist", "tointegerlist", "tostringlist"};

// AGE's aggregates; reduce() is one too in AGE 1.8. An aggregate inside
// another one's start value crashes the server, so they stand only in the
// items of RETURN and WITH, outside any other aggregate's argument.
constexpr std::string_view kAggregates[] = {"avg",    "sum",   "min",            "max",           "collect",
                                            "stdev",  "stdevp", "percentilecont", "percentiledisc"};

// Functions whose value is a single number, string or boolean (or null)
// whatever their arguments: AGE reads a slice bound's first element
// without looking, and an empty list there crashes the server.
constexpr std::string_view kScalarResults[] = {
    "tointeger", "tofloat", "tostring", "toboolean", "size",  "length", "abs",   "ceil",  "floor", "round",
    "sign",      "sqrt",    "exp",      "log",       "log10", "e",      "pi",    "sin",   "cos",   "tan",
    "asin",      "acos",    "atan",     "atan2",     "cot",   "degrees", "radians", "rand", "timestamp",
    "tolower",   "toupper", "trim",     "ltrim",     "rtrim", "left",   "right", "substring", "replace"};

// Of those, the ones whose value is a number or null.
constexpr std::string_view kNumericResults[] = {
    "tointeger", "tofloat", "size",  "length", "abs",  "ceil",  "floor",   "round",   "sign", "sqrt",     "exp",
    "log",       "log10",   "e",     "pi",     "sin",  "cos",   "tan",     "asin",    "acos", "atan",     "atan2",
    "cot",       "degrees", "radians", "rand", "timestamp"};

// One range() may make this many numbers, and all of a traversal's
// range() calls together this many combinations (each may stand in
// another's rows): past that, a traversal's memory grows unbounded within
// the time-out.
constexpr std::int64_t kMaxRange = 10'000;
constexpr std::int64_t kMaxRanges = 1'000'000;

// What a traversal may make of its literals, parameters and range(),
// collected, repeated by rows and comprehensions, in bytes: the graph's
// data is the tenant's own and counts nothing. AGE holds a value in a few
// copies and a list element in about 64 bytes more than its own: 16 MB
// counted so took up to about 130 MB of a server process.
constexpr double kMaxBuilt = 16.0 * 1024 * 1024;
constexpr double kElement = 64;  // a list element's own bytes in AGE
constexpr double kItem = 16;     // an item of a row

// A value built in the traversal may be read any number of times, but a
// value passed on may hold at most this many copies of those it was built
// of: a chain of `WITH s + s AS s` doubles it with each WITH.
constexpr double kMaxCopies = 8;

// A variable-length relationship's upper bound, at most.
constexpr std::int64_t kMaxHops = 10;

template <std::size_t N>
bool listed(const std::string_view (&names)[N], std::string_view low) {
  return std::find(std::begin(names), std::end(names), low) != std::end(names);
}

// The type names AGE turns into its own conversion functions. `edge` and
// `vertex` are left out: they make graph values from maps, and startNode()
// of a made edge reads any vertex of the graph by id.
constexpr std::string_view kCasts[] = {"numeric", "float",   "int",  "integer", "pg_float8", "pg_bigint",
                                       "bool",    "boolean", "pg_text", "path"};

constexpr std::size_t kMaxDepth = 200;

enum class Tok { End, Int, Dec, Str, Name, Quoted, Param, Op, Char, NotEq, LtEq, GtEq, DotDot, Cast, PlusEq };

struct Token {
  Token(Tok kind, std::size_t at, std::string text = {}, char c = 0)
      : kind(kind), at(at), text(std::move(text)), c(c) {}
  Tok kind;
  std::size_t at;
  std::size_t end = 0;  // the byte after it
  std::string text;  // names as written, parameter names, operators
  char c;            // a Char's character
  bool keyword = false;
  std::string low;  // a Name in ASCII lower case
};

std::string at_byte(std::string_view what, std::size_t at) { return std::string(what) + " at byte " + std::to_string(at); }
std::string unreadable_at(std::size_t at) { return at_byte("text the check cannot read", at); }

constexpr std::string_view kListNotOneOperand =
    "a list comprehension or quantifier whose list is not one operand (write [x IN (a + b) | x])";

// Token ends as AGE's scanner makes them (its ag_scanner.l, longest match,
// earlier rule on a tie).
class Scanner {
 public:
  explicit Scanner(std::string_view q) : q_(q) {}

  std::expected<std::vector<Token>, std::string> run() {
    if (auto nul = q_.find('\0'); nul != std::string_view::npos) return std::unexpected(unreadable_at(nul));
    std::vector<Token> out;
    std::size_t i = 0;
    std::size_t ended = 0;  // tokens whose end is known
    while (i < q_.size()) {
      if (out.size() > ended) {
        out.back().end = i;
        ended = out.size();
      }
      const char c = q_[i];
      if (blank(c)) {
        ++i;
      } else if (c == '/' && at(i + 1) == '*') {
        auto end = block_comment_end(i);
        if (!end) return std::unexpected("an unterminated comment");
        i = *end;
      } else if (c == '/' && at(i + 1) == '/') {
        while (i < q_.size() && q_[i] != '\n' && q_[i] != '\r') ++i;
      } else if (digit(c) || (c == '.' && digit(at(i + 1)))) {
        auto t = number(i);
        if (!t) return std::unexpected(t.error());
        i += t->text.size();
        out.push_back(std::move(*t));
      } else if (c == '\'' || c == '"') {
        std::string value;
        auto end = string_end(i, value);
        if (!end) return std::unexpected(end.error());
        out.push_back({Tok::Str, i, std::move(value)});
        i = *end;
      } else if (c == '`') {
        std::string name;
        std::size_t j = i + 1;
        for (;; ++j) {
          if (j >= q_.size()) return std::unexpected("an unterminated quote");
          if (q_[j] == '`') {
            if (at(j + 1) != '`') break;
            ++j;
          }
          name.push_back(q_[j]);
        }
        if (name.empty()) return std::unexpected(unreadable_at(i));
        out.push_back({Tok::Quoted, i, std::move(name)});
        i = j + 1;
      } else if (id_start(c)) {
        std::size_t j = i;
        while (j < q_.size() && id_part(q_[j])) ++j;
        Token t{Tok::Name, i, std::string(q_.substr(i, j - i))};
        t.low = ascii_lower(t.text);
        t.keyword = is_keyword(t.low);
        out.push_back(std::move(t));
        i = j;
      } else if (c == '$' && id_start(at(i + 1))) {
        std::size_t j = i + 1;
        while (j < q_.size() && id_part(q_[j])) ++j;
        out.push_back({Tok::Param, i, std::string(q_.substr(i + 1, j - i - 1))});
        i = j;
      } else if (c == '.' && at(i + 1) == '.') {
        out.push_back({Tok::DotDot, i, ".."});
        i += 2;
      } else if (c == ':' && at(i + 1) == ':') {
        out.push_back({Tok::Cast, i, "::"});
        i += 2;
      } else if (op_char(c)) {
        auto t = op(i);
        if (!t) return std::unexpected(t.error());
        i += t->text.size();
        out.push_back(std::move(*t));
      } else if (self_char(c)) {
        out.push_back({Tok::Char, i, std::string(1, c), c});
        ++i;
      } else {
        return std::unexpected(unreadable_at(i));
      }
    }
    if (out.size() > ended) out.back().end = i;
    out.push_back({Tok::End, q_.size(), {}});
    out.back().end = q_.size();
    return out;
  }

 private:
  char at(std::size_t i) const { return i < q_.size() ? q_[i] : '\0'; }

  // AGE's comments do not nest, yet an inner "/*" met at a token start eats
  // its "*": "/*/*/" stays open.
  std::optional<std::size_t> block_comment_end(std::size_t open) const {
    std::size_t j = open + 2;
    while (j < q_.size()) {
      if (q_[j] == '*') {
        std::size_t k = j;
        while (k < q_.size() && q_[k] == '*') ++k;
        if (at(k) == '/') return k + 1;
        j = k;
      } else if (q_[j] == '/' && at(j + 1) == '*') {
        j += 2;
      } else {
        while (j < q_.size() && q_[j] != '*') ++j;
      }
    }
    return std::nullopt;
  }

  // The string's end, and its characters in `value` as AGE reads them.
  std::expected<std::size_t, std::string> string_end(std::size_t open, std::string& value) const {
    const char quote = q_[open];
    std::size_t j = open + 1;
    bool want_low = false;  // a high surrogate waits for its low half
    std::uint32_t high = 0;
    for (;;) {
      if (j >= q_.size()) return std::unexpected("an unterminated quote");
      const char c = q_[j];
      if (want_low && c != '\\') return std::unexpected(at_byte("an invalid escape", j));
      if (c == quote) {
        if (at(j + 1) != quote) return j + 1;
        value.push_back(quote);
        j += 2;
      } else if (c == '\\') {
        if (j + 1 >= q_.size()) return std::unexpected("an unterminated quote");
        const char e = q_[j + 1];
        if (!want_low && std::string_view("\"'/\\bfnrt").find(e) != std::string_view::npos) {
          constexpr std::string_view from = "bfnrt", to = "\b\f\n\r\t";
          const auto k = from.find(e);
          value.push_back(k == std::string_view::npos ? e : to[k]);
          j += 2;
          continue;
        }
        const std::size_t len = e == 'u' ? 4 : e == 'U' ? 8 : 0;
        std::uint32_t cp = 0;
        std::size_t n = 0;
        while (n < len && hex_digit(at(j + 2 + n))) {
          cp = cp * 16 + hex_value(q_[j + 2 + n]);
          ++n;
        }
        const bool is_high = cp >= 0xD800 && cp <= 0xDBFF, low = cp >= 0xDC00 && cp <= 0xDFFF;
        if (len == 0 || n < len || cp == 0 || cp > 0x10FFFF || (want_low ? !low : low))
          return std::unexpected(at_byte("an invalid escape", j));
        if (is_high) high = cp;
        else utf8(value, low ? 0x10000 + ((high - 0xD800) << 10) + (cp - 0xDC00) : cp);
        want_low = is_high;
        j += 2 + len;
      } else {
        value.push_back(c);
        ++j;
      }
    }
  }

  std::expected<Token, std::string> number(std::size_t i) const {
    auto token = [&](Tok kind, std::size_t end) -> std::expected<Token, std::string> {
      return Token{kind, i, std::string(q_.substr(i, end - i))};
    };
    if (q_[i] == '0' && (at(i + 1) == 'x' || at(i + 1) == 'X')) {
      std::size_t j = i + 2;
      while (hex_digit(at(j))) ++j;
      if (j == i + 2) return std::unexpected(unreadable_at(i));
      return token(Tok::Int, j);
    }
    std::size_t j = i;
    while (digit(at(j))) ++j;
    Tok kind = Tok::Int;
    if (at(j) == '.') {
      if (at(j + 1) == '.') return token(Tok::Int, j);  // 1..2 is a range
      kind = Tok::Dec;
      ++j;
      while (digit(at(j))) ++j;
    }
    if (at(j) == 'e' || at(j) == 'E') {
      std::size_t k = j + 1;
      if (at(k) == '+' || at(k) == '-') ++k;
      if (!digit(at(k))) return std::unexpected(unreadable_at(i));
      while (digit(at(k))) ++k;
      return token(Tok::Dec, k);
    }
    return token(kind, j);
  }

  // A run of operator characters, cut where AGE's operator rule cuts it.
  std::expected<Token, std::string> op(std::size_t i) const {
    std::size_t run = 0;
    while (op_char(at(i + run))) ++run;
    const std::string_view text = q_.substr(i, run);
    auto make = [&](std::size_t n) -> std::expected<Token, std::string> {
      const std::string_view t = text.substr(0, n);
      if (n == 1 && self_char(t[0])) return Token{Tok::Char, i, std::string(t), t[0]};
      if (n == 2) {
        if (t == "<>") return Token{Tok::NotEq, i, std::string(t)};
        if (t == "<=") return Token{Tok::LtEq, i, std::string(t)};
        if (t == ">=") return Token{Tok::GtEq, i, std::string(t)};
        if (t == "+=") return Token{Tok::PlusEq, i, std::string(t)};
      }
      return Token{Tok::Op, i, std::string(t)};
    };
    if (run == 1 || (run == 2 && (text == "<>" || text == "<=" || text == ">=" || text == "+="))) return make(run);
    std::size_t n = std::min(text.find("/*"), text.find("//"));
    if (n == std::string_view::npos) n = run;
    if (n > 1 && (text[n - 1] == '+' || text[n - 1] == '-') &&
        text.substr(0, n - 1).find_first_of("~!@#^&|`?%") == std::string_view::npos) {
      do --n;
      while (n > 1 && (text[n - 1] == '+' || text[n - 1] == '-'));
    }
    if (n < run && n == 2 && (text.starts_with("!=") || text.starts_with("=>"))) return std::unexpected(unreadable_at(i));
    if (n < run) return make(n);
    return Token{Tok::Op, i, std::string(text)};
  }

  std::string_view q_;
};

struct Unreadable {
  std::size_t at;
};
struct Refused {
  std::string why;
};

const std::string kNode = "a node pattern without {scope: $scope}";
const std::string kRel = "a relationship pattern without {scope: $scope}";

// What a value may be when it runs, as far as the text tells: AGE's own
// value, a node or relationship record, or one of the server's types (a
// boolean, a pg_ cast). A variable's kinds are those of every binding of
// its name in the text, known once all of it is read.
enum : std::uint8_t { kAge = 1, kEntity = 2, kServer = 4, kBool = 8 };

struct Kind {
  std::uint8_t mask = 0;
  std::vector<std::string> vars;  // lower case
  // Surely one number, string or boolean, or null, when it runs: a
  // literal, a call of kScalarResults, or arithmetic of those.
  bool scalar = false;
  // Surely a number or null: a number literal, a call of kNumericResults,
  // reduce()'s accumulator, or arithmetic of those.
  bool numeric = false;
  bool numbers = false;  // a list of numbers: range()
  // range() to size() of this built list (lower case): no more numbers
  // than it has elements, give or take a few.
  std::string sized_by;
  // Bytes of what it holds made of literals, parameters and range() (the
  // graph's data counts nothing), the elements of a list or characters of
  // a string, and the bytes of its largest element: upper bounds.
  double size = 0, count = 1, elem = 0;
  // What it may hold of the graph's stored values (counted apart: reading
  // them costs what they are, only what repeats them is bounded).
  Stored stored;
  // How many times it may hold the element of the innermost comprehension
  // or reduce() being read (whose stored bytes are then not in `stored`):
  // over all elements, those add up to the list.
  double per_elem = 0;

  Kind& sized(double s, double c = 1, double e = -1) {
    size = s;
    count = c;
    elem = e < 0 ? s : e;
    return *this;
  }
  static Kind of(std::uint8_t m, bool scalar = false, bool numeric = false) {
    Kind k;
    k.mask = m;
    k.scalar = scalar || numeric;
    k.numeric = numeric;
    return k;
  }
  void add(const Kind& o) {
    mask |= o.mask;
    vars.insert(vars.end(), o.vars.begin(), o.vars.end());
    scalar = numeric = numbers = false;
    size = std::max(size, o.size);
    count = std::max(count, o.count);
    elem = std::max(elem, o.elem);
    stored = {std::max(stored.bytes, o.stored.bytes), std::max(stored.items, o.stored.items)};
    per_elem = std::max(per_elem, o.per_elem);
  }
  Kind& holding(Stored s) {
    stored = s;
    return *this;
  }
};

// The reading part of AGE's grammar (its cypher_gram.y). Every node and
// relationship pattern, wherever it stands, must carry {scope: $scope}.
class Reader {
 public:
  Reader(std::vector<Token> t, const std::map<std::string, json::Value>* params)
      : t_(std::move(t)), params_(params) {}

  void statement() {
    part(true);
    while (kw("union")) {
      ++i_;
      if (kw("all") || kw("distinct")) ++i_;
      scoped_.clear();
      collected_.clear();
      unwound_.clear();
      unwound_stored_.clear();
      built_unwinds_ = 0;
      rows_ = 1;
      part(true);
    }
    if (ch(';')) ++i_;
    if (peek().kind != Tok::End) unreadable();
    resolve();
    if (auto why = over_collected_reads(collected_reads_)) throw Refused{*why};
    // What rows and collect() keep, or the largest value made once.
    const double bytes = std::max(built_bytes_, peak_);
    if (bytes > kMaxBuilt)
      throw Refused{"a traversal that may make more than 16 MB of its literals, parameters and range() (" +
                    std::to_string(static_cast<long long>(bytes / (1024 * 1024))) + " MB)"};
  }

 private:
  struct Path {
    bool pattern = false;  // false: a lone "(name)", which AGE reads as an expression
    std::optional<std::string> problem;
    double hops = 0;  // relationships, a variable length counted by its upper bound
  };

  // A value read left to right: its kinds without a NOT before it, and
  // whether one stood there.
  struct Operand {
    Kind value;
    bool negated = false;
    std::size_t at = 0;
  };

  // AGE 1.8 hands the operands of IN, the string matches and a map
  // projection, and the arguments of a few functions, to its own C code
  // without converting them: anything but AGE's value there crashes the
  // server.
  struct Check {
    Kind kind;
    std::uint8_t allowed;
    std::string why;
  };

  void bind(std::string_view name, Kind k) {
    Kind& size = sizes_[std::string(name)];
    size.size = std::max(size.size, k.size);
    size.count = std::max(size.count, k.count);
    size.elem = std::max(size.elem, k.elem);
    size.stored = {std::max(size.stored.bytes, k.stored.bytes), std::max(size.stored.items, k.stored.items)};
    bindings_.emplace_back(ascii_lower(name), std::move(k));
  }
  // A value made for each row: its bytes count once per row.
  void made(double bytes) {
    peak_ = std::max(peak_, bytes);
    built_bytes_ += bytes;
  }
  void require(Kind k, std::uint8_t allowed, std::string why) {
    checks_.push_back({std::move(k), allowed, std::move(why)});
  }

  // Kinds of each name from all its bindings, then every check. Bindings
  // only add kinds, so a binding read on a way AGE does not take can only
  // refuse more.
  void resolve() const {
    std::map<std::string, std::uint8_t> kinds;
    std::map<std::string, std::vector<std::size_t>> users;
    for (std::size_t b = 0; b < bindings_.size(); ++b) {
      kinds[bindings_[b].first] |= bindings_[b].second.mask;
      for (const auto& v : bindings_[b].second.vars) users[v].push_back(b);
    }
    std::vector<std::string> work;
    for (const auto& [name, mask] : kinds)
      if (mask) work.push_back(name);
    while (!work.empty()) {
      const std::string name = std::move(work.back());
      work.pop_back();
      const std::uint8_t mask = kinds[name];
      if (auto u = users.find(name); u != users.end())
        for (std::size_t b : u->second) {
          std::uint8_t& to = kinds[bindings_[b].first];
          if ((to | mask) != to) {
            to |= mask;
            work.push_back(bindings_[b].first);
          }
        }
    }
    for (const auto& c : checks_) {
      std::uint8_t mask = c.kind.mask;
      for (const auto& v : c.kind.vars)
        if (auto k = kinds.find(v); k != kinds.end()) mask |= k->second;
      if (mask & ~c.allowed) throw Refused{c.why};
    }
  }

  const Token& peek(std::size_t k = 0) const { return t_[std::min(i_ + k, t_.size() - 1)]; }
  bool kw(std::string_view w, std::size_t k = 0) const {
    const Token& t = peek(k);
    return t.kind == Tok::Name && t.keyword && t.low == w;
  }
  bool ch(char c, std::size_t k = 0) const {
    const Token& t = peek(k);
    return t.kind == Tok::Char && t.c == c;
  }
  bool ch_at(std::size_t at, char c) const { return t_[at].kind == Tok::Char && t_[at].c == c; }
  bool eat(char c) {
    if (!ch(c)) return false;
    ++i_;
    return true;
  }
  [[noreturn]] void unreadable() const { throw Unreadable{peek().at}; }
  void need(char c) {
    if (!eat(c)) unreadable();
  }
  void need_kw(std::string_view w) {
    if (!kw(w)) unreadable();
    ++i_;
  }
  // A variable: a name that is not a keyword, or a quoted one.
  bool variable(std::size_t k = 0) const {
    const Token& t = peek(k);
    return t.kind == Tok::Quoted || (t.kind == Tok::Name && !t.keyword);
  }
  // Property keys, labels and type names may also be keywords.
  bool any_name(std::size_t k = 0) const { return peek(k).kind == Tok::Quoted || peek(k).kind == Tok::Name; }
  void need_variable() {
    if (!variable()) unreadable();
    ++i_;
  }
  void need_name() {
    if (!any_name()) unreadable();
    ++i_;
  }

  struct Depth {
    explicit Depth(Reader& r) : r_(r) {
      if (r_.depth_ == kMaxDepth) throw Refused{at_byte("text nested too deeply", r_.peek().at)};
      ++r_.depth_;
    }
    ~Depth() { --r_.depth_; }
    Reader& r_;
  };

  // Where an aggregate may stand: the items of RETURN and WITH, outside any
  // aggregate's argument and any form that turns it off.
  struct Aggregates {
    Aggregates(Reader& r, bool allowed) : r_(r), was_(r.aggregates_) { r_.aggregates_ = allowed; }
    ~Aggregates() { r_.aggregates_ = was_; }
    Reader& r_;
    bool was_;
  };

  struct Swap {
    Swap(std::vector<Distinct>*& p, std::vector<Distinct>* to) : p_(p), was_(p) { p_ = to; }
    ~Swap() { p_ = was_; }
    std::vector<Distinct>*& p_;
    std::vector<Distinct>* was_;
  };

  struct Flag {
    Flag(bool& f, bool to) : f_(f), was_(f) { f_ = to; }
    ~Flag() { f_ = was_; }
    bool& f_;
    bool was_;
  };

  // A name bound by a comprehension, quantifier or reduce() is no longer
  // the scoped node or relationship of that name while it is read.
  struct Shadow {
    Shadow(Reader& r, const std::string& name) : r_(r), name_(name), was_(r.scoped_.erase(name) > 0) {}
    ~Shadow() {
      if (was_) r_.scoped_.insert(name_);
    }
    Reader& r_;
    std::string name_;
    bool was_;
  };

  // The variables an expression reads, and whether it builds a value
  // larger than its parts.
  struct Uses {
    explicit Uses(Reader& r) : r_(r), outer_(r.uses_) { r_.uses_ = this; }
    ~Uses() {
      r_.uses_ = outer_;
      if (outer_) {
        outer_->names.insert(outer_->names.end(), names.begin(), names.end());
        outer_->building = outer_->building || building;
        outer_->params = outer_->params || params;
        outer_->copies += copies;
        outer_->multiplies = outer_->multiplies || multiplies;
        outer_->collects = outer_->collects || collects;
      }
    }
    bool reads_built() const {
      return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return r_.built_.contains(n); });
    }
    bool built() const { return building || reads_built(); }
    Reader& r_;
    Uses* outer_;
    std::vector<std::string> names;
    bool building = false;
    bool params = false;  // reads a parameter
    bool collects = false;  // holds what a collect() kept
    // Copies of values built in the traversal it may hold.
    double copies = 0;
    // Makes a value of a product of others (replace(), split(), a
    // comprehension, reduce()): its size is not the sum of its reads.
    bool multiplies = false;
  };
  // What a value read by `uses` holds of values built in the traversal: a
  // number or boolean nothing, a value it builds at least one.
  static double copies(const Uses& uses, const Kind& k) {
    if (k.numeric || k.mask == kBool) return 0;
    return uses.building ? std::max(1.0, uses.copies) : uses.copies;
  }
  // A name bound to a value holding `n` copies of built ones.
  void built(const std::string& name, double n, std::size_t at) {
    if (n > kMaxCopies)
      throw Refused{at_byte("a value holding more than " + std::to_string(static_cast<int>(kMaxCopies)) +
                                " copies of one built in the traversal (" + name + ")",
                            at)};
    if (n > 0) {
      double& to = built_[ascii_lower(name)];
      to = std::max(to, n);
    }
  }
  void building() {
    if (uses_) uses_->building = true;
  }
  // Each read of a collected list may copy it once into what it builds.
  void read_collected() {
    ++collected_reads_;
    if (uses_) uses_->collects = true;
  }
  // What a value holds of stored values, the element being read counted
  // in full: for a product of it.
  Stored full(const Kind& k) const {
    return {k.stored.bytes + k.per_elem * elem_bytes_, k.stored.items + k.per_elem * elem_bytes_};
  }
  void multiplies() {
    if (uses_) uses_->multiplies = true;
  }

  void refuse_writes() const {
    const Token& t = peek();
    if (t.kind != Tok::Name) return;
    for (std::string_view w : {"create", "merge", "set", "delete", "detach", "remove", "call", "yield", "explain", "load",
                               "foreach"})
      if (t.low == w) throw Refused{"a traversal only reads (" + t.text + ")"};
  }

  // Clauses up to RETURN; inside EXISTS { } and COUNT { } the RETURN may
  // be left out.
  void part(bool needs_return) {
    Aggregates none(*this, false);
    for (;;) {
      if (kw("optional") && kw("match", 1)) {
        i_ += 2;
        match();
      } else if (kw("match")) {
        ++i_;
        match();
      } else if (kw("unwind")) {
        ++i_;
        const std::size_t at = peek().at;
        Uses uses(*this);
        Kind list = expr();
        require(list, kAge, at_byte("a list to UNWIND that may not be an AGE value", at));
        need_kw("as");
        const std::string name = alias();
        // Each value built so far stands again in every row of a list
        // built in the traversal: collecting one of them would square it.
        const double n = copies(uses, list);
        if (n > 0) {
          for (const auto& [b, c] : built_) unwound_.insert(b);
          ++built_unwinds_;
        }
        // So too every stored value read so far, in the rows of a list read
        // from the graph (its elements as many as the tenant stored).
        if (list.stored.items > 0) {
          for (const auto& [b, k] : sizes_)
            if (k.stored.bytes > 0) unwound_stored_.insert(ascii_lower(b));
          if (n == 0) ++built_unwinds_;
        }
        unwound_.erase(ascii_lower(name));
        unwound_stored_.erase(ascii_lower(name));
        collected_.erase(ascii_lower(name));
        built(name, n, at);
        scoped_.erase(name);
        // A stored list has as many rows as it may hold elements.
        rows_ *= std::max(1.0, list.count + list.stored.items);
        bind(name, Kind::of(kAge).sized(list.elem).holding(Stored::part_of(list.stored)));
      } else if (kw("with")) {
        ++i_;
        projection(true);
        if (kw("where")) {
          ++i_;
          expr();
        }
      } else if (kw("return")) {
        ++i_;
        projection(false);
        return;
      } else {
        refuse_writes();
        if (needs_return) unreadable();
        return;
      }
    }
  }

  void match() {
    const std::size_t from = i_;
    int paths = 0;
    do {
      std::optional<std::string> path_name;
      if (variable() && ch('=', 1)) {  // a named path
        path_name = peek().text;
        scoped_.erase(peek().text);
        i_ += 2;
      }
      Flag binding(binding_, true);
      const double hops = anonymous_path();
      // Its nodes and relationships, each a stored value.
      if (path_name) bind(*path_name, Kind::of(kEntity).sized(0, 2 * hops + 1, 0).holding({Stored::entity(2 * hops + 1).bytes, 0}));
      ++paths;
    } while (eat(','));
    if (matches_ && depth_ == 0 && paths == 1 && !(from >= 2 && t_[from - 2].keyword && t_[from - 2].low == "optional"))
      capture(from, i_);
    if (kw("where")) {
      ++i_;
      expr();
    }
  }

  // The clause's pattern in tokens [from, to), already read, when it is a
  // node, a variable-length relationship and a node with labels and
  // property maps of their own (no "=" form, no map parameter).
  void capture(std::size_t from, std::size_t to) {
    std::size_t i = from;
    auto is = [&](char c) { return t_[i].kind == Tok::Char && t_[i].c == c; };
    auto var = [&](std::string& out) {
      if (t_[i].kind == Tok::Quoted || (t_[i].kind == Tok::Name && !t_[i].keyword)) out = t_[i++].text;
    };
    auto element = [&](PatternElement& e, char close) -> bool {
      var(e.var);
      while (is(':') && (t_[i + 1].kind == Tok::Name || t_[i + 1].kind == Tok::Quoted)) {
        e.labels.push_back(t_[i + 1].text);
        i += 2;
      }
      if (close == ']' && !is('*')) return false;
      return true;
    };
    auto props = [&](PatternElement& e) -> bool {
      if (!is('{')) return true;
      ++i;
      while (!is('}')) {
        PatternValue v;
        const std::string key = t_[i].text;
        i += 2;  // the key and ":"
        const Token& t = t_[i];
        if (t.kind == Tok::Param) v = {PatternValue::Kind::Param, t.text};
        else if (t.kind == Tok::Str) v = {PatternValue::Kind::String, t.text};
        else if (t.kind == Tok::Name && t.keyword && (t.low == "true" || t.low == "false"))
          v = {PatternValue::Kind::Boolean, t.low};
        else if (t.kind == Tok::Int && std::all_of(t.text.begin(), t.text.end(), digit) && t.text.size() <= 18)
          v = {PatternValue::Kind::Integer, t.text};
        int depth = 0;
        for (;; ++i) {
          if (t_[i].kind == Tok::End) return false;
          if (t_[i].kind == Tok::Char && std::string_view("([{").find(t_[i].c) != std::string_view::npos) ++depth;
          if (t_[i].kind == Tok::Char && std::string_view(")]}").find(t_[i].c) != std::string_view::npos && depth-- == 0)
            break;
          if (depth == 0 && is(',')) break;
        }
        if (&t_[i] != &t + 1) v = {};
        e.props.emplace_back(key, std::move(v));
        if (is(',')) ++i;
      }
      ++i;
      return true;
    };
    auto node = [&](PatternElement& e) { return is('(') && (++i, element(e, ')')) && props(e) && is(')') && (++i, true); };
    auto bound = [&](int& out) {
      if (t_[i].kind != Tok::Int || !std::all_of(t_[i].text.begin(), t_[i].text.end(), digit) || t_[i].text.size() > 2)
        return false;
      out = std::stoi(t_[i++].text);
      return true;
    };
    VariableLengthMatch m;
    m.begin = t_[from - 1].at;
    if (t_[i + 1].kind == Tok::Char && t_[i + 1].c == '=') {
      var(m.path);
      ++i;
    }
    if (!node(m.start)) return;
    if (is('<')) {
      m.left = true;
      ++i;
    }
    if (!is('-') || !(++i, is('[')) || !(++i, element(m.rel, ']'))) return;
    ++i;  // "*"
    m.hi = -1;
    if (t_[i].kind == Tok::Int) {
      if (!bound(m.lo)) return;
      m.hi = m.lo;
    }
    if (t_[i].kind == Tok::DotDot) {
      ++i;
      m.hi = -1;
      if (t_[i].kind == Tok::Int && !bound(m.hi)) return;
    }
    if (!props(m.rel) || !is(']') || !(++i, is('-'))) return;
    ++i;
    if (is('>')) {
      m.right = true;
      ++i;
    }
    if (!node(m.finish) || i != to) return;
    m.end = t_[to - 1].at + 1;
    matches_->push_back(std::move(m));
  }

  // A path, perhaps in parentheses, that must be bound.
  double anonymous_path() {
    const bool wrapped = ch('(') && ch('(', 1);
    if (wrapped) ++i_;
    const Path p = path(false);
    bound(p);
    if (wrapped) need(')');
    return p.hops;
  }

  static void bound(const Path& p) {
    if (p.problem) throw Refused{*p.problem};
  }

  // A WITH passes its values on to the next clauses: a value built in the
  // traversal (by +, a list, a map, collect() ...) may be read any number
  // of times, but what is passed on holds at most kMaxCopies of it, so no
  // chain of them doubles it without end.
  void projection(bool passes_on) {
    if (kw("distinct")) ++i_;
    std::vector<Distinct> distincts;
    Swap swap(distincts_, &distincts);
    // A scoped node or relationship stays scoped when passed on as itself.
    std::set<std::string> kept, named;
    bool grouped = false, items_all_aggregates = true;
    std::optional<std::pair<std::string, std::size_t>> percentile;
    std::swap(percentile, percentile_);
    do {
      if (eat('*')) {
        kept.insert(scoped_.begin(), scoped_.end());
        continue;
      }
      const std::size_t start = i_;
      Uses uses(*this);
      const std::size_t aggregates = aggregates_seen_;
      const double reads = collected_reads_;
      Kind k = [&] {
        Aggregates item(*this, true);
        return expr();
      }();
      // A name passed on as it is, or a number made of it, copies nothing.
      if (!uses.building && (k.numeric || i_ == start + 1)) collected_reads_ = reads;
      // An item is made for each row, an aggregate's once for all of them.
      if (aggregates_seen_ == aggregates) made(rows_ * (k.size + kItem));
      else grouped = true;
      items_all_aggregates = items_all_aggregates && aggregates_seen_ != aggregates;
      const Token& first = t_[start];
      const bool itself = i_ == start + 1 && (first.kind == Tok::Quoted || (first.kind == Tok::Name && !first.keyword)) &&
                          scoped_.contains(first.text);
      if (kw("as")) {
        ++i_;
        const std::size_t at = peek().at;
        const std::string name = alias();
        if (passes_on) {
          if (uses.collects) collected_.insert(ascii_lower(name));
          else collected_.erase(ascii_lower(name));
          built(name, copies(uses, k), at);
          unwound_.erase(ascii_lower(name));
          unwound_stored_.erase(ascii_lower(name));
        }
        if (itself && name == t_[start].text) kept.insert(name);
        else named.insert(name);
        bind(name, std::move(k));
      } else if (itself) {
        kept.insert(t_[start].text);
      }
    } while (eat(','));
    if (auto why = over_distincts(distincts)) throw Refused{*why};
    // AGE's percentiles sort each group's values in a sort of their own,
    // made in the query's memory and kept until the traversal ends (17 KB
    // a group, and up to work_mem each: 90,000 groups took 1.6 GB); one
    // group at the top level is one sort, but a grouping or a subquery
    // run for each row makes one for each.
    std::swap(percentile, percentile_);
    if (percentile && ((grouped && !items_all_aggregates) || subqueries_ > 0))
      throw Refused{at_byte(percentile->first + "() in a WITH or RETURN that groups, or in a subquery (AGE keeps a "
                                                "sort for each group until the traversal ends)",
                            percentile->second)};
    if (passes_on) {
      for (const auto& n : named) kept.erase(n);
      scoped_ = std::move(kept);
      if (grouped && items_all_aggregates) {
        rows_ = 1;
        unwound_.clear();
        unwound_stored_.clear();
        built_unwinds_ = 0;
      }
    }
    if (kw("order")) {
      ++i_;
      need_kw("by");
      do {
        expr();
        if (kw("asc") || kw("ascending") || kw("desc") || kw("descending")) ++i_;
      } while (eat(','));
    }
    for (std::string_view clause : {"skip", "limit"})
      if (kw(clause)) {
        const std::string why = peek().text;
        ++i_;
        const std::size_t at = peek().at;
        require(expr(), kAge, at_byte("a count of " + why + " that may not be an AGE value", at));
      }
  }

  std::string alias() {
    if (kw("end") || kw("null") || kw("true") || kw("false")) unreadable();
    if (!any_name()) unreadable();
    return t_[i_++].text;
  }

  // A node, then relationships and nodes. Tentative: the caller may read
  // the text as an expression instead, so a relationship that does not read
  // ends the path rather than failing it.
  Path path(bool tentative) {
    Path p;
    bool bare = false;
    std::vector<PathElement> elements{node(bare)};
    p.pattern = !bare;
    while (rel_ahead()) {
      const std::size_t back = i_;
      try {
        PathElement r = rel();
        bool ignored = false;
        PathElement n = node(ignored);
        elements.push_back(std::move(r));
        elements.push_back(std::move(n));
      } catch (const Unreadable&) {
        if (!tentative) throw;
        i_ = back;
        break;
      }
      p.pattern = true;
    }
    // A node a scoped relationship confines is the tenant's too; a MATCH
    // binds it for what follows.
    for (std::size_t n : confine_ends(elements))
      if (binding_ && !elements[n].name.empty()) scoped_.insert(elements[n].name);
    for (auto& e : elements) {
      note(p, std::move(e.problem));
      if (!e.node) p.hops += e.hops;
    }
    return p;
  }

  static void note(Path& p, std::optional<std::string> problem) {
    if (!p.problem) p.problem = std::move(problem);
  }

  bool rel_ahead() const { return (ch('-') && (ch('[', 1) || ch('-', 1))) || (ch('<') && ch('-', 1)); }

  PathElement node(bool& bare) {
    Depth d(*this);
    need('(');
    const bool named = variable();
    std::string name;
    if (named) {
      name = t_[i_++].text;
      bind(name, Kind::of(kEntity).holding(Stored::entity()));
    }
    const bool labelled = labels();
    bool props = false, names_scope = false;
    const bool param = peek().kind == Tok::Param;
    auto problem = properties("node", props, &names_scope);
    need(')');
    bare = named && !labelled && !props;
    PathElement e;
    e.node = true;
    e.name = name;
    e.unscoped = problem == kNode && !names_scope && !param;
    e.problem = scoped(name, std::move(problem), kNode, names_scope);
    return e;
  }

  // A variable bound before to a scoped node or relationship needs no
  // {scope: $scope} of its own (one naming another scope is still
  // refused): AGE reads it as that one. A MATCH's patterns bind their
  // scoped variables for what follows.
  std::optional<std::string> scoped(const std::string& name, std::optional<std::string> problem,
                                    const std::string& unscoped, bool names_scope) {
    if (name.empty()) return problem;
    if (problem == unscoped && !names_scope && scoped_.contains(name)) problem.reset();
    if (binding_ && !problem) scoped_.insert(name);
    return problem;
  }

  PathElement rel() {
    const bool left = eat('<');
    need('-');
    PathElement e;
    e.problem = kRel;
    if (eat('[')) {
      std::optional<std::string> name;
      if (variable()) name = t_[i_++].text;
      labels();
      const bool vle = eat('*');  // its variable is a list of edges, AGE's value
      std::optional<std::string> length;
      std::optional<std::int64_t> lower = 1, upper_hops;
      if (vle) {
        // The paths AGE enumerates grow with the power of the length.
        const std::size_t at = t_[i_ - 1].at;
        std::optional<std::int64_t> upper;
        if (peek().kind == Tok::Int) lower = upper = hops(t_[i_++]);
        if (peek().kind == Tok::DotDot) {
          ++i_;
          upper.reset();
          if (peek().kind == Tok::Int) upper = hops(t_[i_++]);
        }
        upper_hops = upper;
        if (!upper || *upper > kMaxHops)
          length = at_byte("a variable length without an upper bound of at most " + std::to_string(kMaxHops) +
                               " (write *1..3)",
                           at);
      }
      // A variable length's list holds a relationship for each hop.
      const double hops = vle ? static_cast<double>(std::min(kMaxHops, upper_hops.value_or(kMaxHops))) : 1;
      e.hops = hops;
      if (name)
        bind(*name, vle ? Kind::of(kAge).sized(0, hops, 0).holding({Stored::entity(hops).bytes, 0})
                        : Kind::of(kEntity).holding(Stored::entity()));
      if (name && vle) scoped_.erase(*name);
      bool props = false, names_scope = false;
      e.problem = properties("relationship", props, &names_scope);
      if (name && !vle) e.problem = scoped(*name, std::move(e.problem), kRel, names_scope);
      if (!e.problem) e.problem = std::move(length);
      e.variable_length = vle;
      e.confining = !e.problem && lower && *lower >= 1;
      need(']');
    }
    need('-');
    if (!left && ch('>')) ++i_;
    return e;
  }

  static std::optional<std::int64_t> hops(const Token& t) {
    const bool hex = t.text.starts_with("0x") || t.text.starts_with("0X");
    if (t.text.size() > 12) return std::nullopt;
    return std::stoll(t.text, nullptr, hex ? 16 : 10);
  }

  // ":A", and the ":A:B" and ":A|B" forms older checks let through.
  bool labels() {
    if (!eat(':')) return false;
    need_name();
    while (ch('|') || ch(':')) {
      ++i_;
      eat(':');
      need_name();
    }
    return true;
  }

  // Properties of a node or relationship; `present` says whether the
  // element had any (or the "=" form).
  std::optional<std::string> properties(std::string_view element, bool& present, bool* names_scope = nullptr) {
    const std::string without = element == "node" ? kNode : kRel;
    if (eat('=')) {
      present = true;
      if (ch('{')) map(nullptr);
      else if (peek().kind == Tok::Param) ++i_;
      return "a " + std::string(element) + " pattern with = before its properties";
    }
    if (ch('{')) {
      present = true;
      bool scoped = false;
      std::optional<std::string> value;
      map(&scoped, &value, names_scope);
      if (value) return value;
      return scoped ? std::nullopt : std::optional(without);
    }
    if (peek().kind == Tok::Param) {
      present = true;
      ++i_;
    }
    return without;
  }

  // A map literal; `scoped` learns whether it holds exactly one key scope,
  // whose value is $scope alone. The values of a pattern's properties
  // (`problem` given) are AGE's values without an EXISTS { } or COUNT { }
  // (AGE 1.8 crashes on one there) or an aggregate; the first other value
  // is noted in `problem`.
  Kind map(bool* scoped, std::optional<std::string>* problem = nullptr, bool* names_scope = nullptr) {
    building();
    need('{');
    double bytes = 8;
    Kind made = Kind::of(kAge);  // what its values hold of stored ones
    int scope_keys = 0;
    bool bound = false;
    if (!ch('}')) {
      do {
        if (!any_name()) unreadable();
        const bool is_scope = peek().text == "scope";
        ++i_;
        need(':');
        const std::size_t value = i_;
        if (problem) {
          Aggregates none(*this, false);
          Flag binding(binding_, false);
          const std::size_t at = peek().at;
          Kind k = expr();
          bytes += k.size + 16;
          made.stored += k.stored;
          made.per_elem += k.per_elem;
          require(std::move(k), kAge, at_byte("a property value that may not be an AGE value", at));
          for (std::size_t j = value; j + 1 < i_; ++j)
            if (t_[j].kind == Tok::Name && t_[j].keyword && (t_[j].low == "exists" || t_[j].low == "count") &&
                t_[j + 1].kind == Tok::Char && t_[j + 1].c == '{' && !*problem)
              *problem = at_byte("a subquery in a pattern's property value", t_[j].at);
        } else {
          const Kind k = expr();
          bytes += k.size + 16;
          made.stored += k.stored;
          made.per_elem += k.per_elem;
        }
        if (is_scope) {
          ++scope_keys;
          bound = i_ == value + 1 && t_[value].kind == Tok::Param && t_[value].text == "scope";
        }
      } while (eat(','));
    }
    need('}');
    if (scoped) *scoped = scope_keys == 1 && bound;
    if (names_scope) *names_scope = scope_keys > 0;
    return made.sized(bytes);
  }

  // Operators are read left to right. AGE's precedence matters only for the
  // operands of IN and the string matches, which bind tighter than every
  // other operator but the unary minus and postfix ones: the left operand
  // is the last value read, the right one the next (a NOT before it takes in
  // what follows, so it is a boolean); where AGE groups them otherwise the
  // reading refuses more, never less.
  Kind expr() {
    Depth d(*this);
    Operand left = unary();
    Kind whole = left.value;
    bool boolean = left.negated, scalar = left.value.scalar, numeric = left.value.numeric;
    // Whatever AGE's grouping, no part is larger than all operands together.
    double size = left.value.size, count = left.value.count, elem = left.value.elem;
    Stored stored = left.value.stored;
    double per_elem = left.value.per_elem;
    std::optional<Kind> in;  // what follows IN: a comprehension's list
    // AGE 1.8 chains comparisons (a < b < c is a < b AND b < c) but does
    // not know >= as one of them: a comparison after a >= in one chain
    // leaves an empty expression (the server crashes, a WHERE loses its
    // filter) or compares the >='s boolean. Only AND, OR and XOR end a chain.
    bool after_ge = false;
    std::size_t ops = 0;
    for (;;) {
      if (kw("is")) {
        ++ops;
        ++i_;
        if (kw("not")) ++i_;
        need_kw("null");
        left = Operand{Kind::of(kBool), false, left.at};
        boolean = true;
        continue;
      }
      const std::size_t op_at = peek().at;
      const Op op = binary();
      if (op.kind == Op::None) break;
      ++ops;
      if (op.comparison && after_ge)
        throw Refused{at_byte("a comparison after >= in one chain (write a >= b AND b < c)", op_at)};
      if (op.comparison) after_ge = op.ge;
      else if (op.kind == Op::Boolean && op.checked.empty()) after_ge = false;  // AND, OR, XOR
      Operand right = unary();
      if (!op.checked.empty()) {
        const std::string why = "an operand of " + op.checked + " that may not be an AGE value";
        require(left.value, kAge, at_byte(why, left.at));
        require(right.negated ? Kind::of(kBool) : right.value, kAge, at_byte(why, right.at));
      }
      boolean = boolean || op.kind == Op::Boolean || right.negated;
      size += right.value.size;
      count += right.value.count;
      elem = std::max(elem, right.value.elem);
      stored += right.value.stored;
      per_elem += right.value.per_elem;
      if (op.checked == "IN") {
        in = Kind{};
        in->sized_by = right.value.sized_by;
      } else if (in) {
        in->sized_by.clear();  // more than that list
      }
      if (in) {
        in->sized(in->size + right.value.size, in->count + right.value.count, std::max(in->elem, right.value.elem));
        in->stored += full(right.value);
      }
      scalar = scalar && right.value.scalar;
      if (op.arithmetic && !(left.value.numeric && right.value.numeric)) building();
      numeric = numeric && right.value.numeric && op.arithmetic;
      whole.add(right.value);
      left = std::move(right);
    }
    whole.scalar = scalar;
    whole.numeric = numeric;
    peak_ = std::max(peak_, size);
    if (in) in_ = *in;
    operators_ = ops;
    if (boolean) return Kind::of(kBool).sized(8);
    if (numeric) {
      whole.stored = {};
      whole.per_elem = 0;
      return whole.sized(16);
    }
    whole.sized(size, count, elem);
    whole.stored = stored;
    whole.per_elem = per_elem;
    return whole;
  }

  struct Op {
    enum { None, Value, Boolean } kind = None;
    std::string checked;  // IN and the string matches
    bool arithmetic = false;
    bool comparison = false;
    bool ge = false;
  };

  Op binary() {
    const Token& t = peek();
    if (kw("or") || kw("and") || kw("xor")) {
      ++i_;
      return {Op::Boolean, {}};
    }
    if (kw("in")) {
      ++i_;
      return {Op::Boolean, "IN"};
    }
    if (kw("contains")) {
      ++i_;
      return {Op::Value, "CONTAINS"};
    }
    if ((kw("starts") || kw("ends")) && kw("with", 1)) {
      std::string name = kw("starts") ? "STARTS WITH" : "ENDS WITH";
      i_ += 2;
      return {Op::Value, std::move(name)};
    }
    if (t.kind == Tok::Char && t.c == '-' && ch('>', 1)) throw Refused{"an operator that is not allowed (->)"};
    if (t.kind == Tok::Char && std::string_view("=<>").find(t.c) != std::string_view::npos) {
      ++i_;
      return {Op::Boolean, {}, false, true};
    }
    if (t.kind == Tok::Char && std::string_view("+-*/%^").find(t.c) != std::string_view::npos) {
      ++i_;
      return {Op::Value, {}, true};
    }
    if (t.kind == Tok::NotEq || t.kind == Tok::LtEq || t.kind == Tok::GtEq) {
      ++i_;
      return {Op::Boolean, {}, false, true, t.kind == Tok::GtEq};
    }
    if (t.kind == Tok::Op) {
      if (t.text != "=~") throw Refused{"an operator that is not allowed (" + t.text + ")"};
      ++i_;
      return {Op::Value, {}};
    }
    if (kw("operator")) throw Refused{"an operator that is not allowed (" + t.text + ")"};
    return {};
  }

  Operand unary() {
    Operand out;
    while (kw("not") || ch('-')) {
      out.negated = out.negated || kw("not");
      ++i_;
    }
    if (peek().kind == Tok::Op || kw("operator"))
      throw Refused{"an operator that is not allowed (" + peek().text + ")"};
    out.at = peek().at;
    out.value = atom();
    postfix(out.value);
    return out;
  }

  void postfix(Kind& k) {
    for (;;) {
      // A part of a value is no larger than all of it.
      const Kind whole = k;
      if (eat('.')) {
        if (!any_name()) unreadable();
        if (ch('(', 1)) throw Refused{"a qualified function call (" + peek().text + ")"};
        ++i_;
        k = Kind::of(kAge).sized(whole.size, whole.count, whole.elem).holding(Stored::part_of(whole.stored));
        k.per_elem = whole.per_elem;
      } else if (ch('[')) {
        const bool element = indexes_chain();
        index(k);
        k = Kind::of(kAge).sized(whole.size, whole.count, whole.elem).holding(Stored::part_of(whole.stored));
        k.per_elem = whole.per_elem;
        if (element) {  // `n.tags[i]` over range() to size(n.tags): its element
          k.stored = {};
          k.per_elem = 1;
        }
      } else if (peek().kind == Tok::Cast) {
        require(k, kAge, at_byte("a value cast that may not be an AGE value", peek().at));
        ++i_;
        if (!any_name()) unreadable();
        const std::string type = ascii_lower(peek().text);
        if (type == "edge" || type == "vertex") throw Refused{"a typecast to a graph value (" + peek().text + ")"};
        if (std::find(std::begin(kCasts), std::end(kCasts), type) == std::end(kCasts))
          throw Refused{"a typecast that is not AGE's own (" + peek().text + ")"};
        ++i_;
        k = Kind::of(type.starts_with("pg_") ? kServer : kAge).sized(whole.size + 16, whole.count, whole.elem);
        k.stored = whole.stored;
        k.per_elem = whole.per_elem;
        if (eat('(')) {
          list_of_expr();
          need(')');
        }
      } else {
        return;
      }
    }
  }

  // AGE reads what is indexed, the index, and a slice's bounds as its own
  // values without looking at their type, and a bound's first element
  // without looking at its length: a node, a boolean, a number of the
  // server, or an empty list there crashes the server.
  void index(const Kind& indexed) {
    Aggregates none(*this, false);
    require(indexed, kAge | kEntity, at_byte("an indexed value that may not be a list or map", peek().at));
    need('[');
    auto bound = [&] {
      const std::size_t at = peek().at;
      if (!expr().scalar)
        throw Refused{at_byte("a slice bound that may not be a number (write a number or toInteger() of it)", at)};
    };
    if (peek().kind != Tok::DotDot) {
      const std::size_t at = peek().at;
      Kind key = expr();
      if (peek().kind == Tok::DotDot) {
        if (!key.scalar)
          throw Refused{at_byte("a slice bound that may not be a number (write a number or toInteger() of it)", at)};
      } else {
        require(std::move(key), kAge, at_byte("an index that may not be an AGE value", at));
      }
    }
    if (peek().kind == Tok::DotDot) {
      ++i_;
      if (!ch(']')) bound();
    }
    need(']');
  }

  // A parameter's bytes as the call gives it; one it does not give is null.
  Kind param(const std::string& name) const {
    Kind k = Kind::of(kAge);
    if (!params_) return k;
    auto p = params_->find(name);
    if (p == params_->end()) return k.sized(8);
    const json::Value& v = p->second;
    // One the JSON writer refuses fails the call later, with its reason.
    auto bytes_of = [](const json::Value& e) {
      try {
        return static_cast<double>(json::dump(e).size());
      } catch (...) {
        return 0.0;
      }
    };
    const double bytes = bytes_of(v);
    if (v.is_array()) {
      double largest = 0;
      for (const auto& e : v) largest = std::max(largest, bytes_of(e));
      const double n = static_cast<double>(v.size());
      return k.sized(bytes + n * kElement, n, largest);
    }
    if (v.is_string()) return k.sized(bytes, bytes);
    return k.sized(bytes);
  }

  // range(start, end[, step]) of integers written out or parameters that
  // hold them, making at most kMaxRange numbers; all of them together at
  // most kMaxRanges combinations.
  Kind range() {
    const std::size_t open = t_[i_ - 1].at;
    std::vector<std::optional<std::int64_t>> bounds;
    std::vector<std::string> measured;  // for each bound, the built list its size() measures
    need('(');
    do {
      const std::size_t at = peek().at;
      const bool minus = eat('-');
      const Token& t = peek();
      std::optional<std::int64_t> v;
      if (!minus && t.kind == Tok::Name && t.low == "size" && ch('(', 1)) {
        // size() of the graph's data, perhaps plus or minus an integer: as
        // many numbers as the tenant's own list or string has elements.
        Uses uses(*this);
        const std::size_t ranges = ranges_, call = i_;
        named();
        if (uses.params || ranges != ranges_)
          throw Refused{at_byte("a size() bound of range() of a parameter or range()", at)};
        // As long as what it measures: built when that is.
        for (const auto& n : uses.names)
          if (auto b = built_.find(n); b != built_.end()) uses.copies += b->second;
        if (uses.names.size() == 1 && built_.contains(uses.names[0])) measured.push_back(uses.names[0]);
        else measured.push_back(stored_chain(call + 2, i_ - 1));
        if ((ch('+') || ch('-')) && peek(1).kind == Tok::Int && (ch(',', 2) || ch(')', 2))) {
          // A few more than the list's elements at most.
          if (peek(1).text.size() > 2) measured.back().clear();
          i_ += 2;
        }
        if (!ch(',') && !ch(')'))
          throw Refused{at_byte("an argument of range() that is not an integer or a parameter", at)};
        bounds.push_back(std::nullopt);
        continue;
      }
      if (t.kind == Tok::Int && t.text.size() <= 12 && !t.text.starts_with("0x") && !t.text.starts_with("0X")) {
        v = std::stoll(t.text);
      } else if (t.kind == Tok::Param && !minus) {
        if (params_)
          if (auto p = params_->find(t.text); p != params_->end()) {
            if (!p->second.is_number_integer() || p->second.get<std::int64_t>() > (std::int64_t{1} << 40) ||
                p->second.get<std::int64_t>() < -(std::int64_t{1} << 40))
              throw Refused{"a parameter of range() that is not a small integer ($" + t.text + ")"};
            v = p->second.get<std::int64_t>();
          }
      } else {
        throw Refused{at_byte("an argument of range() that is not an integer or a parameter", at)};
      }
      ++i_;
      if (!ch(',') && !ch(')'))
        throw Refused{at_byte("an argument of range() that is not an integer or a parameter", at)};
      bounds.push_back(minus && v ? std::optional(-*v) : v);
      measured.push_back({});
    } while (eat(','));
    need(')');
    if (bounds.size() < 2 || bounds.size() > 3) unreadable();
    ++ranges_;
    // A parameter the call does not give is null, and range() fails.
    Kind numbers = Kind::of(kAge);
    numbers.numbers = true;
    numbers.sized((16 + kElement) * static_cast<double>(kMaxRange), static_cast<double>(kMaxRange), 16);
    // From or to size() of one built list, the other end a small integer
    // and the step any: no more numbers than the list has elements, and a few.
    if (bounds.size() >= 2 && (measured[0].empty() != measured[1].empty()) &&
        (bounds.size() == 2 || (bounds[2] && *bounds[2] != 0))) {
      const auto& other = measured[0].empty() ? bounds[0] : bounds[1];
      if (other && std::llabs(*other) <= 99) numbers.sized_by = measured[0].empty() ? measured[1] : measured[0];
    }
    if (std::find(bounds.begin(), bounds.end(), std::nullopt) != bounds.end()) return numbers;
    const std::int64_t step = bounds.size() == 3 ? *bounds[2] : 1;
    const std::int64_t span = *bounds[1] - *bounds[0];
    const std::int64_t count = step == 0 || (span != 0 && (span < 0) != (step < 0)) ? 0 : span / step + 1;
    if (count > kMaxRange)
      throw Refused{at_byte("a range() of more than " + std::to_string(kMaxRange) + " numbers", open)};
    combinations_ *= std::max<std::int64_t>(count, 1);
    if (combinations_ > kMaxRanges)
      throw Refused{at_byte("range() calls of more than " + std::to_string(kMaxRanges) + " combinations", open)};
    const double n = static_cast<double>(std::max<std::int64_t>(count, 1));
    return numbers.sized((16 + kElement) * n, n, 16);
  }

  Kind list_of_expr() {
    Kind all = expr();
    while (eat(',')) all.add(expr());
    return all;
  }

  Kind atom() {
    const Token& t = peek();
    switch (t.kind) {
      case Tok::Int:
      case Tok::Dec:
        ++i_;
        return Kind::of(kAge, true, true).sized(16);
      case Tok::Str: {
        ++i_;
        const double length = static_cast<double>(peek().at - t.at);
        return Kind::of(kAge, true).sized(length, length);
      }
      case Tok::Param:
        ++i_;
        if (uses_) uses_->params = true;
        return param(t.text);
      case Tok::Quoted:
        return named();
      case Tok::Char:
        if (t.c == '(') return parenthesised();
        if (t.c == '[') return list();
        if (t.c == '{') return map(nullptr);
        unreadable();
      case Tok::Name:
        if (!t.keyword) return named();
        if (kw("true") || kw("false") || kw("null")) {
          const bool null = kw("null");
          ++i_;
          return Kind::of(kAge, true, null).sized(8);
        }
        if (kw("case")) return case_expr();
        if (kw("coalesce")) {
          ++i_;
          need('(');
          Kind k = list_of_expr();
          need(')');
          return k;
        }
        if (kw("exists")) {
          exists();
          return Kind::of(kBool);
        }
        if (kw("count")) return count();
        if (kw("all") || kw("any") || kw("none") || kw("single")) {
          Aggregates none(*this, false);
          ++i_;
          need('(');
          std::optional<Shadow> shadow;
          if (variable()) {
            shadow.emplace(*this, peek().text);
            bind(peek().text, Kind::of(kAge));
          }
          need_variable();
          need_kw("in");
          const std::size_t at = peek().at;
          require(expr(), kAge, at_byte("a list of a quantifier that may not be an AGE value", at));
          if (operators_ > 0) throw Refused{at_byte(kListNotOneOperand, at)};
          need_kw("where");
          expr();
          need(')');
          return Kind::of(kBool);
        }
        if (kw("reduce")) {
          // AGE 1.8 runs reduce() as an aggregate over the list, the start
          // value and the step its own values.
          Aggregates none(*this, false);
          ++i_;
          need('(');
          if (!variable()) unreadable();
          const std::string sum = t_[i_++].text;
          need('=');
          // Each step's value stays in memory to the end, so a string or
          // list grown step by step takes memory by the square of the
          // steps: past numbers, the list is the graph's own data (its
          // length the tenant's), the start and step read no parameter,
          // range() or value built in the traversal, and the step reads
          // the accumulator once.
          std::size_t at = peek().at;
          const std::size_t start_at = at;
          Kind start;
          bool start_small = false;
          {
            Uses uses(*this);
            start = expr();
            start_small = !uses.built() && !uses.params;
          }
          Shadow sum_shadow(*this, sum);
          bind(sum, Kind::of(kAge));
          need(',');
          std::optional<std::string> element;
          std::optional<Shadow> element_shadow;
          if (variable()) {
            element = ascii_lower(peek().text);
            element_shadow.emplace(*this, peek().text);
            bind(peek().text, Kind::of(kAge));
          }
          need_variable();
          need_kw("in");
          at = peek().at;
          const std::size_t list_at = at;
          Kind list;
          bool graph_list = false;
          {
            Uses uses(*this);
            const std::size_t ranges = ranges_;
            list = expr();
            graph_list = !uses.built() && !uses.params && ranges == ranges_;
          }
          require(list, kAge, at_byte("a list of reduce() that may not be an AGE value", at));
          need('|');
          at = peek().at;
          const std::size_t known = numeric_.size();
          if (start.numeric) numeric_.push_back(ascii_lower(sum));
          if (list.numbers && element) numeric_.push_back(*element);
          Kind step;
          bool step_small = false, step_multiplies = false;
          long sum_reads = 0;
          {
            Uses uses(*this);
            const std::size_t ranges = ranges_;
            Element each(*this, element.value_or(std::string()), list.stored.bytes);
            step = expr();
            step_small = !uses.reads_built() && !uses.params && ranges == ranges_;
            step_multiplies = uses.multiplies;
            sum_reads = std::count(uses.names.begin(), uses.names.end(), ascii_lower(sum));
          }
          numeric_.resize(known);
          if (!(start.numeric && step.numeric)) {
            const std::string past = " (past numbers; toFloat() of a value is one)";
            if (!start_small)
              throw Refused{at_byte("a start value of reduce() from a parameter or built in the traversal" + past,
                                    start_at)};
            if (!graph_list)
              throw Refused{at_byte("a list of reduce() not read from the graph" + past, list_at)};
            if (!step_small)
              throw Refused{at_byte("a step of reduce() reading a parameter, range() or a value built in the traversal" +
                                        past,
                                    at)};
            if (sum_reads > 1) throw Refused{at_byte("a step of reduce() reading its accumulator twice" + past, at)};
            // A product in the step may grow the accumulator by a factor
            // at each step (replace(s, 'a', 'aa')).
            if (step_multiplies)
              throw Refused{at_byte("a step of reduce() making a replace(), split() or list of each element" + past,
                                    at)};
          }
          need(')');
          // Over numbers a number; past them the graph's list, and what
          // the start and step add of their own.
          if (start.numeric && step.numeric) return Kind::of(kAge).sized(16);
          multiplies();
          // Each step keeps its accumulator: the start, what the steps took
          // of the elements (the list at most), and their own for each.
          const double steps = list.count + list.stored.items, summed = step.per_elem * list.stored.bytes;
          if (auto why = over_steps(steps, start.size + full(start).bytes, step.size + step.stored.bytes, summed, at))
            throw Refused{*why};
          return Kind::of(kAge).sized(start.size + step.size).holding({full(start).bytes + summed + steps * step.stored.bytes, 0});
        }
        if (ch('.', 1) && any_name(2) && ch('(', 3)) throw Refused{"a qualified function call (" + peek(2).text + ")"};
        unreadable();
      default:
        unreadable();
    }
  }

  // A variable, a call, or a map projection.
  Kind named() {
    const Token& t = peek();
    if (ch('(', 1)) {
      const std::string low = ascii_lower(t.text);
      if (std::find(std::begin(kGraphIds), std::end(kGraphIds), low) != std::end(kGraphIds))
        throw Refused{"a function of AGE's internal ids (" + t.text + ")"};
      if (std::find(std::begin(kFunctions), std::end(kFunctions), low) == std::end(kFunctions))
        throw Refused{"a function that is not AGE's own (" + t.text + ")"};
      const std::string name = t.text;
      const bool aggregate = listed(kAggregates, low);
      if (aggregate && !aggregates_) throw Refused{"an aggregate outside the items of RETURN and WITH (" + name + ")"};
      ++i_;
      if (low == "range") return range();
      const std::size_t ranges = ranges_;
      // A boolean of the server is an argument AGE's functions look at.
      const std::uint8_t allowed = listed(kBlindArgs, low) ? kAge : kAge | kEntity | kBool;
      if (low == "collect" || low == "replace" || low == "split") building();
      if (low == "collect") read_collected();
      if (aggregate) ++aggregates_seen_;
      if ((low == "percentilecont" || low == "percentiledisc") && !percentile_)
        percentile_ = std::pair{name, t.at};
      std::vector<Kind> args;
      {
        Aggregates inner(*this, aggregates_ && !aggregate);
        Uses uses(*this);
        std::vector<double> held;
        for (auto& [arg, at] : arguments(&held)) {
          args.push_back(arg);
          require(std::move(arg), allowed, at_byte("an argument of " + name + " that may not be an AGE value", at));
        }
        // The string times the replacement: both built, a chain of them
        // would square what it holds at each step.
        if (low == "replace" && held.size() == 3 && held[0] > 0 && held[2] > 0)
          throw Refused{"a replace() of a value built in the traversal by one"};
        // Rows of two UNWINDs of built lists are the square of them: a
        // collect() of anything there would grow so at each step.
        if (low == "collect" && built_unwinds_ > 1)
          throw Refused{"a collect() over the rows of two UNWINDs of lists built in the traversal"};
        if (low == "collect" && std::any_of(uses.names.begin(), uses.names.end(),
                                            [&](const std::string& n) { return unwound_.contains(n); }))
          throw Refused{"a collect() of a value built in the traversal over the rows of an UNWIND of one"};
        if (low == "collect" && !(args.size() == 1 && args[0].numeric) &&
            std::any_of(uses.names.begin(), uses.names.end(),
                        [&](const std::string& n) { return unwound_stored_.contains(n); }))
          throw Refused{"a collect() of a value read from the graph over the rows of an UNWIND of a list read from it"};
        // A number or boolean holds nothing of what it was made of.
        if (listed(kNumericResults, low) || low == "isempty" || low == "avg") uses.copies = 0;
      }
      // A range() list for each row would take memory by the rows.
      if (low == "collect" && ranges_ != ranges) throw Refused{"a collect() of range() lists"};
      // isEmpty() is a boolean, avg() a float8 of the server.
      if (low == "isempty") return Kind::of(kBool).sized(8);
      if (low == "avg") return Kind::of(kServer).sized(16);
      Kind out = Kind::of(kAge, listed(kScalarResults, low), listed(kNumericResults, low));
      if (out.numeric) return out.sized(16);
      auto arg = [&](std::size_t i) { return i < args.size() ? args[i] : Kind{}; };
      if (low == "collect") {  // each row's value, kept to the end
        const Kind a = arg(0);
        made(rows_ * (a.size + kElement));
        // The rows a MATCH makes are the tenant's: the guard's bound is what
        // the list may hold of them, and its elements as many as it lets by.
        return out.sized(rows_ * (a.size + kElement), rows_, a.size)
            .holding({std::min(full(a).bytes * std::max(rows_, kMaxCollected), kMaxCollectedBytes), kMaxCollected});
      }
      if (low == "replace") {  // each character may become the replacement
        const Kind a = arg(0), with = arg(2);
        const double bytes = std::max(1.0, a.size) * std::max(1.0, with.size);
        peak_ = std::max(peak_, bytes);
        out.sized(bytes, bytes);
        multiplies();
        const Stored s = full(a), w = full(with);
        if (s.bytes > 0 || w.bytes > 0) {
          const double characters = a.count + s.items, replacement = with.size + w.bytes;
          if (auto why = over_replaced(characters, a.size + s.bytes, replacement, t.at)) throw Refused{*why};
          out.holding({s.bytes + characters * replacement, s.items + characters * replacement});
        }
        return out;
      }
      if (low == "split") {  // a string for each character at most
        const Kind a = arg(0);
        const double parts = a.size + 1;
        const Stored s = full(a);
        multiplies();
        return out.sized(a.size + kElement * parts, parts, a.size).holding({s.bytes + s.items * kElement, s.items});
      }
      // Every other function's value is within twice what it was given;
      // those of a list's elements (nodes(), tail() ...) hold as many as it.
      const bool elements = low == "nodes" || low == "relationships" || low == "tail" || low == "reverse";
      double bytes = 32, count = 1, elem = 0, per_elem = 0;
      Stored stored;
      for (const auto& a : args) {
        bytes += 2 * a.size;
        count += a.count;
        elem = std::max(elem, a.size);
        stored += Stored{2 * a.stored.bytes, elements ? a.stored.items : 2 * a.stored.bytes};
        per_elem += 2 * a.per_elem;
      }
      peak_ = std::max(peak_, bytes);
      out.sized(bytes, count, elem).holding(stored);
      out.per_elem = per_elem;
      return out;
    }
    Kind k;
    if (auto known = sizes_.find(t.text); known != sizes_.end()) {
      k.sized(known->second.size, known->second.count, known->second.elem);
      k.stored = known->second.stored;
    }
    if (!elem_var_.empty() && ascii_lower(t.text) == elem_var_) {
      k.stored = {};
      k.per_elem = 1;
    }
    k.vars.push_back(ascii_lower(t.text));
    if (collected_.contains(k.vars.back())) read_collected();
    if (uses_) {
      uses_->names.push_back(k.vars.back());
      if (auto b = built_.find(k.vars.back()); b != built_.end()) uses_->copies += b->second;
    }
    k.numeric = k.scalar = std::find(numeric_.begin(), numeric_.end(), k.vars.back()) != numeric_.end();
    const std::size_t at = t.at;
    ++i_;
    if (eat('{')) {
      Aggregates none(*this, false);
      require(std::move(k), kAge | kEntity,
              at_byte("a map projection of what may not be a map, node or relationship", at));
      double bytes = 8 + k.size;
      // Its own properties, and what the other values hold.
      Kind out = Kind::of(kAge).holding(k.stored);
      out.per_elem = k.per_elem;
      do {
        if (eat('.')) {
          if (!eat('*')) need_name();
        } else if (any_name() && ch(':', 1)) {
          i_ += 2;
          const Kind v = expr();
          bytes += v.size + 16;
          out.stored += v.stored;
          out.per_elem += v.per_elem;
        } else {
          if (auto known = sizes_.find(peek().text); known != sizes_.end()) {
            bytes += known->second.size;
            out.stored += known->second.stored;
          }
          need_variable();
        }
      } while (eat(','));
      need('}');
      return out.sized(bytes);
    }
    return k;
  }

  // "(" opens a pattern or a parenthesised expression; where both readings
  // exist the pattern's must be bound, whichever AGE takes. Each start is
  // read once: nested tries would otherwise grow exponentially.
  Kind parenthesised() {
    const std::size_t start = i_;
    if (auto seen = read_.find(start); seen != read_.end()) {
      if (seen->second.refused) throw Refused{*seen->second.refused};
      if (seen->second.unreadable) throw Unreadable{*seen->second.unreadable};
      i_ = seen->second.end;
      if (uses_) {
        uses_->names.insert(uses_->names.end(), seen->second.names.begin(), seen->second.names.end());
        uses_->building = uses_->building || seen->second.building;
        uses_->copies += seen->second.copies;
        uses_->multiplies = uses_->multiplies || seen->second.multiplies;
      }
      return seen->second.kind;
    }
    Outcome out;
    try {
      Uses uses(*this);
      try {
        Path p = path(true);
        if (!p.pattern) throw Unreadable{peek().at};
        bound(p);
        out.kind = Kind::of(kServer);  // a pattern as a value: a boolean or a list of paths
      } catch (const Unreadable&) {
        i_ = start;
        uses.names.clear();
        uses.building = false;
        uses.copies = 0;
        uses.multiplies = false;
        need('(');
        out.kind = expr();
        need(')');
      }
      out.end = i_;
      out.names = uses.names;
      out.building = uses.building;
      out.copies = uses.copies;
      out.multiplies = uses.multiplies;
    } catch (const Refused& r) {
      out.refused = r.why;
      read_[start] = out;
      throw;
    } catch (const Unreadable& u) {
      out.unreadable = u.at;
      read_[start] = out;
      throw;
    }
    read_[start] = out;
    return out.kind;
  }

  // A list written out (`numbers` when all of it is), or a comprehension.
  Kind list() {
    Aggregates none(*this, false);
    Uses whole(*this);
    building();
    need('[');
    Kind out = Kind::of(kAge);
    if (eat(']')) return out.sized(8, 0, 0);
    std::optional<Shadow> shadow;
    std::string variable_name;
    if (variable() && kw("in", 1)) {  // perhaps a comprehension's variable
      variable_name = peek().text;
      shadow.emplace(*this, variable_name);
      bind(variable_name, Kind::of(kAge));
    }
    in_ = Kind{};
    const std::size_t at = peek().at;
    Kind first = expr();
    if (kw("where") || ch('|')) {  // a comprehension: what came first was "x IN list"
      // AGE's grammar reads it as `[expr IN expr ...]` with IN binding
      // tighter than every operator but the string matches: anything after
      // the list (or before IN) makes the IN an operand, a syntax error.
      if (variable_name.empty() || operators_ != 1) throw Refused{at_byte(kListNotOneOperand, at)};
      const Kind source = in_;
      if (!variable_name.empty()) bind(variable_name, Kind::of(kAge).sized(source.elem));
      // The variable is an element of the list, holding what it holds;
      // the comprehension's value what its value or list does.
      const std::string var = ascii_lower(variable_name);
      std::optional<double> outer;
      if (auto b = built_.find(var); b != built_.end()) outer = b->second;
      if (!var.empty()) {
        built_.erase(var);
        if (whole.copies > 0) built_[var] = whole.copies;
      }
      double result = whole.copies;
      out.sized(source.size, source.count, source.elem).holding(source.stored);
      if (kw("where")) {
        ++i_;
        expr();
      }
      if (eat('|')) {
        const std::size_t at = peek().at;
        const std::size_t from = i_;
        Uses uses(*this);
        multiplies();
        Kind value;
        {
          Element element(*this, var, element_bytes(source), source.sized_by);
          value = expr();
        }
        result = copies(uses, value);
        // A value for each element; what the values take of the element
        // itself adds up to the list.
        out.sized(source.count * (value.size + kElement), source.count, value.size);
        peak_ = std::max(peak_, out.size);
        const double elements = source.count + source.stored.items, summed = value.per_elem * element_bytes(source);
        // What the text alone makes is bounded above; here the graph's values.
        const bool stored = source.stored.items > 0 || value.stored.bytes > 0 || value.per_elem > 0;
        if (auto why = over_elements("a list comprehension", elements, value.size + value.stored.bytes, summed, at);
            why && stored)
          throw Refused{*why};
        // What it holds as the graph's data holds it: each element the
        // stored list may have a value of its own, text-made or not, so a
        // comprehension inside another (or in a list) counts its whole list
        // there, whatever its body reads.
        out.holding({summed + elements * value.stored.bytes + source.stored.items * (value.size + kElement),
                     source.stored.items});
        require(std::move(value), kAge | kEntity | kBool,
                at_byte("a value of a list comprehension that may not be an AGE value", at));
        // An element of the list the range() measures, by the variable
        // (`[i IN range(0, size(l) - 1) | l[i]]`), holds no more than the
        // list; anything else built may be repeated for each element.
        if (std::any_of(uses.names.begin(), uses.names.end(), [&](const std::string& n) {
              return n != var && built_.contains(n) && !(n == source.sized_by && indexed_by(n, var, from, i_));
            }))
          throw Refused{at_byte("a list comprehension of a value built in the traversal", at)};
      }
      if (!var.empty()) {
        built_.erase(var);
        if (outer) built_[var] = *outer;
      }
      whole.copies = result;
    } else {
      out.numbers = first.numeric;
      double bytes = first.size + kElement, count = 1, elem = first.size, per_elem = first.per_elem;
      Stored stored = first.stored;
      while (eat(',')) {
        Kind k = expr();
        out.numbers = out.numbers && k.numeric;
        stored += k.stored;
        per_elem += k.per_elem;
        bytes += k.size + kElement;
        ++count;
        elem = std::max(elem, k.size);
      }
      out.sized(bytes, count, elem).holding({stored.bytes, 0});
      out.per_elem = per_elem;
    }
    need(']');
    return out;
  }

  // The stored bytes all elements of a comprehension's list hold together:
  // those of the list, or of the stored list a range() to its size() indexes.
  double element_bytes(const Kind& source) const {
    if (source.sized_by.empty()) return source.stored.bytes;
    const std::string root = source.sized_by.substr(0, source.sized_by.find('.'));
    double bytes = 0;
    for (const auto& [name, k] : sizes_)
      if (ascii_lower(name) == root) bytes = std::max(bytes, k.stored.bytes);
    return bytes;
  }

  // The element of a comprehension or reduce() while its value is read.
  struct Element {
    Element(Reader& r, const std::string& var, double bytes, const std::string& chain = {})
        : r_(r), var_(r.elem_var_), bytes_(r.elem_bytes_), chain_(r.elem_chain_) {
      r_.elem_var_ = var;
      r_.elem_bytes_ = bytes;
      r_.elem_chain_ = chain;
    }
    ~Element() {
      r_.elem_var_ = var_;
      r_.elem_bytes_ = bytes_;
      r_.elem_chain_ = chain_;
    }
    Reader& r_;
    std::string var_;
    double bytes_;
    std::string chain_;
  };

  // At "[": the stored list of the comprehension's range() indexed by its
  // variable (`n.tags[i]` in `[i IN range(0, size(n.tags) - 1) | ...]`).
  bool indexes_chain() const {
    if (elem_chain_.empty() || !(peek(1).kind == Tok::Name && peek(1).low == elem_var_ && ch(']', 2))) return false;
    std::string chain;
    std::size_t j = i_;
    while (j >= 2 && t_[j - 2].kind == Tok::Char && t_[j - 2].c == '.' && t_[j - 1].kind == Tok::Name) {
      chain = "." + t_[j - 1].text + chain;
      j -= 2;
    }
    if (j == 0 || t_[j - 1].kind != Tok::Name || (j >= 2 && t_[j - 2].kind == Tok::Char && t_[j - 2].c == '.'))
      return false;
    return t_[j - 1].low + chain == elem_chain_;
  }

  // Tokens [from, to) as "root.key...", the root in lower case, when they
  // are a property of a property ... of a variable.
  std::string stored_chain(std::size_t from, std::size_t to) const {
    if (to < from + 3 || t_[from].kind != Tok::Name || t_[from].keyword) return {};
    std::string chain = t_[from].low;
    for (std::size_t j = from + 1; j < to; j += 2) {
      if (!(t_[j].kind == Tok::Char && t_[j].c == '.' && j + 1 < to && t_[j + 1].kind == Tok::Name)) return {};
      chain += "." + t_[j + 1].text;
    }
    return chain;
  }

  // Every read of `name` in tokens [from, to) is `name[var]`.
  bool indexed_by(const std::string& name, const std::string& var, std::size_t from, std::size_t to) const {
    if (var.empty()) return false;
    auto is = [&](std::size_t j, char c) { return t_[j].kind == Tok::Char && t_[j].c == c; };
    for (std::size_t j = from; j < to; ++j) {
      if (t_[j].kind != Tok::Name || t_[j].low != name) continue;
      if (j > from && is(j - 1, '.')) continue;  // a property's name
      if (j + 3 >= to || !is(j + 1, '[') || t_[j + 2].kind != Tok::Name || t_[j + 2].low != var || !is(j + 3, ']'))
        return false;
    }
    return true;
  }

  Kind case_expr() {
    need_kw("case");
    if (!kw("when")) expr();
    if (!kw("when")) unreadable();
    Kind results;
    while (kw("when")) {
      ++i_;
      expr();
      need_kw("then");
      results.add(expr());
    }
    if (kw("else")) {
      ++i_;
      results.add(expr());
    }
    need_kw("end");
    return results;
  }

  void exists() {
    Aggregates none(*this, false);
    need_kw("exists");
    if (ch('{')) return subquery();
    need('(');
    if (ch('(')) {
      anonymous_path();
    } else {
      need_variable();
      need('.');
      need_name();
    }
    need(')');
  }

  Kind count() {
    if (ch('{', 1)) {
      need_kw("count");
      Aggregates none(*this, false);
      subquery();
      return Kind::of(kServer);
    }
    if (!aggregates_) throw Refused{"an aggregate outside the items of RETURN and WITH (" + peek().text + ")"};
    ++aggregates_seen_;
    need_kw("count");
    Aggregates none(*this, false);
    Uses uses(*this);
    for (auto& [arg, at] : arguments())
      require(std::move(arg), kAge | kEntity | kBool,
              at_byte("an argument of count that may not be an AGE value", at));
    uses.copies = 0;
    return Kind::of(kAge).sized(16);
  }

  // "(" then nothing, "*", or [DISTINCT] expressions, then ")".
  // `copies` learns what each argument holds of values built in the
  // traversal.
  std::vector<std::pair<Kind, std::size_t>> arguments(std::vector<double>* copies = nullptr) {
    std::vector<std::pair<Kind, std::size_t>> args;
    need('(');
    if (ch('*') && ch(')', 1)) {
      ++i_;
    } else if (!ch(')')) {
      const bool distinct = kw("distinct");
      if (distinct) ++i_;
      const std::size_t first = i_;
      bool numeric = true;
      do {
        const std::size_t at = peek().at;
        Uses uses(*this);
        Kind k = expr();
        numeric = numeric && k.numeric;
        if (copies) copies->push_back(uses.copies);
        args.emplace_back(std::move(k), at);
      } while (eat(','));
      if (distinct && distincts_) {
        // Parentheses around the whole make the same expression.
        std::size_t from = first, to = i_;
        while (to - from >= 2 && ch_at(from, '(') && ch_at(to - 1, ')')) {
          std::size_t k = from + 1;
          for (int depth = 1; k < to - 1; ++k) {
            if (ch_at(k, '(')) ++depth;
            else if (ch_at(k, ')') && --depth == 0) break;
          }
          if (k != to - 1) break;
          ++from;
          --to;
        }
        std::string key;
        for (std::size_t k = from; k < to; ++k) key += std::to_string(static_cast<int>(t_[k].kind)) + t_[k].text + '\x1f';
        distincts_->push_back({std::move(key), numeric, t_[first].at});
      }
    }
    need(')');
    return args;
  }
  void subquery() {
    Depth d(*this);
    ++subqueries_;
    struct Leave {
      int& n;
      ~Leave() { --n; }
    } leave{subqueries_};
    const std::set<std::string> outer = scoped_, unwound = unwound_, unwound_stored = unwound_stored_;
    const int unwinds = built_unwinds_;
    const double rows = rows_;
    need('{');
    for (;;) {
      if (ch('(')) {
        anonymous_path();
        if (kw("where")) {
          ++i_;
          expr();
        }
      } else {
        part(false);
      }
      if (!kw("union")) break;
      ++i_;
      if (kw("all") || kw("distinct")) ++i_;
      scoped_ = outer;
      unwound_ = unwound;
    unwound_stored_ = unwound_stored;
      unwound_stored_ = unwound_stored;
      built_unwinds_ = unwinds;
      rows_ = rows;
    }
    need('}');
    scoped_ = outer;
    unwound_ = unwound;
    unwound_stored_ = unwound_stored;
    built_unwinds_ = unwinds;
    rows_ = rows;
  }

  struct Outcome {
    std::size_t end = 0;
    Kind kind;
    std::vector<std::string> names;  // what it reads, as Uses
    bool building = false;
    double copies = 0;
    bool multiplies = false;
    std::optional<std::string> refused;
    std::optional<std::size_t> unreadable;
  };

  std::vector<Token> t_;
  std::size_t i_ = 0;
  std::size_t depth_ = 0;
  bool aggregates_ = false;
  Uses* uses_ = nullptr;
  std::map<std::string, double> built_;  // lower case: copies of built values each may hold
  std::set<std::string> unwound_;        // built values standing again in rows an UNWIND made of one
  std::set<std::string> unwound_stored_;  // stored values standing again in rows an UNWIND made of a stored list
  std::set<std::string> collected_;       // names holding what a collect() kept, lower case
  double collected_reads_ = 0;            // collect() calls and reads of those names
  int built_unwinds_ = 0;                // UNWINDs of built lists in the rows so far
  int subqueries_ = 0;                   // EXISTS { } and COUNT { } being read
  // The first percentile of the projection being read: its name and byte.
  std::optional<std::pair<std::string, std::size_t>> percentile_;
  const std::map<std::string, json::Value>* params_ = nullptr;
  std::vector<std::string> numeric_;  // reduce() accumulators being read
  std::size_t ranges_ = 0;
  std::int64_t combinations_ = 1;
  std::set<std::string> scoped_;  // variables bound to scoped nodes and relationships, as written
  std::map<std::string, Kind> sizes_;  // each variable's largest binding, as written
  double rows_ = 1;                    // rows the clauses so far make of lists not read from the graph
  double built_bytes_ = 0;             // made for each row, and collected
  double peak_ = 0;                    // the largest value made once
  std::size_t aggregates_seen_ = 0;
  std::vector<Distinct>* distincts_ = nullptr;  // the DISTINCT aggregates of the projection being read
  Kind in_;                            // what followed IN in the last expression read
  std::size_t operators_ = 0;          // binary operators and IS NULLs of the last expression read
  std::string elem_var_;               // the innermost comprehension's or reduce()'s element, lower case
  double elem_bytes_ = 0;              // and the stored bytes it may hold
  std::string elem_chain_;             // a stored list (root and keys) it indexes: `n.tags[i]`
  bool binding_ = false;           // reading a MATCH's patterns
  std::map<std::size_t, Outcome> read_;
  std::vector<std::pair<std::string, Kind>> bindings_;
  std::vector<Check> checks_;

 public:
  std::vector<VariableLengthMatch>* matches_ = nullptr;  // where match() notes the clauses the rewrite may take
};

}  // namespace

std::optional<std::string> scope_unbound(std::string_view query) { return scope_unbound(query, nullptr); }

std::optional<std::string> scope_unbound(std::string_view query, const std::map<std::string, json::Value>* params) {
  auto tokens = Scanner(query).run();
  if (!tokens) return tokens.error();
  try {
    Reader(std::move(*tokens), params).statement();
  } catch (const Refused& r) {
    return r.why;
  } catch (const Unreadable& u) {
    return unreadable_at(u.at);
  }
  return std::nullopt;
}

std::optional<std::vector<VariableLengthMatch>> variable_length_matches(
    std::string_view query, const std::map<std::string, json::Value>* params) {
  auto tokens = Scanner(query).run();
  if (!tokens) return std::nullopt;
  std::vector<VariableLengthMatch> out;
  try {
    Reader reader(std::move(*tokens), params);
    reader.matches_ = &out;
    reader.statement();
  } catch (const Refused&) {
    return std::nullopt;
  } catch (const Unreadable&) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::vector<CypherToken>> cypher_tokens(std::string_view query) {
  auto tokens = Scanner(query).run();
  if (!tokens) return std::nullopt;
  std::vector<CypherToken> out;
  for (const auto& t : *tokens) {
    using K = CypherToken::Kind;
    const K kind = t.kind == Tok::End      ? K::End
                   : t.kind == Tok::Int    ? K::Int
                   : t.kind == Tok::Name   ? (t.keyword ? K::Keyword : K::Name)
                   : t.kind == Tok::Quoted ? K::Quoted
                   : t.kind == Tok::Param  ? K::Param
                   : t.kind == Tok::Char   ? K::Char
                   : t.kind == Tok::DotDot ? K::DotDot
                                           : K::Other;
    out.push_back({kind, t.at, t.keyword ? t.low : t.text, t.c, t.end});
  }
  return out;
}

}  // namespace quorvel::postgres::graph
