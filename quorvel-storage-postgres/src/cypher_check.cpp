// The check a caller's Cypher passes before it runs. AGE's tables know no
// tenants, so the text is read as AGE reads it: its scanner's token ends,
// then the reading part of its grammar. What cannot be read is refused,
// never skipped.
#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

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
  std::string text;  // names as written, parameter names, operators
  char c;            // a Char's character
  bool keyword = false;
  std::string low;  // a Name in ASCII lower case
};

std::string at_byte(std::string_view what, std::size_t at) { return std::string(what) + " at byte " + std::to_string(at); }
std::string unreadable_at(std::size_t at) { return at_byte("text the check cannot read", at); }

// Token ends as AGE's scanner makes them (its ag_scanner.l, longest match,
// earlier rule on a tie).
class Scanner {
 public:
  explicit Scanner(std::string_view q) : q_(q) {}

  std::expected<std::vector<Token>, std::string> run() {
    if (auto nul = q_.find('\0'); nul != std::string_view::npos) return std::unexpected(unreadable_at(nul));
    std::vector<Token> out;
    std::size_t i = 0;
    while (i < q_.size()) {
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
        auto end = string_end(i);
        if (!end) return std::unexpected(end.error());
        out.push_back({Tok::Str, i, {}});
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
    out.push_back({Tok::End, q_.size(), {}});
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

  std::expected<std::size_t, std::string> string_end(std::size_t open) const {
    const char quote = q_[open];
    std::size_t j = open + 1;
    bool want_low = false;  // a high surrogate waits for its low half
    for (;;) {
      if (j >= q_.size()) return std::unexpected("an unterminated quote");
      const char c = q_[j];
      if (want_low && c != '\\') return std::unexpected(at_byte("an invalid escape", j));
      if (c == quote) {
        if (at(j + 1) != quote) return j + 1;
        j += 2;
      } else if (c == '\\') {
        if (j + 1 >= q_.size()) return std::unexpected("an unterminated quote");
        const char e = q_[j + 1];
        if (!want_low && std::string_view("\"'/\\bfnrt").find(e) != std::string_view::npos) {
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
        const bool high = cp >= 0xD800 && cp <= 0xDBFF, low = cp >= 0xDC00 && cp <= 0xDFFF;
        if (len == 0 || n < len || cp == 0 || cp > 0x10FFFF || (want_low ? !low : low))
          return std::unexpected(at_byte("an invalid escape", j));
        want_low = high;
        j += 2 + len;
      } else {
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
enum : std::uint8_t { kAge = 1, kEntity = 2, kServer = 4 };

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
      part(true);
    }
    if (ch(';')) ++i_;
    if (peek().kind != Tok::End) unreadable();
    resolve();
  }

 private:
  struct Path {
    bool pattern = false;  // false: a lone "(name)", which AGE reads as an expression
    std::optional<std::string> problem;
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

  void bind(std::string_view name, Kind k) { bindings_.emplace_back(ascii_lower(name), std::move(k)); }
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

  // The variables an expression reads, and whether it builds a value
  // larger than its parts.
  struct Uses {
    explicit Uses(Reader& r) : r_(r), outer_(r.uses_) { r_.uses_ = this; }
    ~Uses() {
      r_.uses_ = outer_;
      if (outer_) {
        outer_->names.insert(outer_->names.end(), names.begin(), names.end());
        outer_->building = outer_->building || building;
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
  };
  void building() {
    if (uses_) uses_->building = true;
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
        require(expr(), kAge, at_byte("a list to UNWIND that may not be an AGE value", at));
        need_kw("as");
        const std::string name = alias();
        if (uses.built()) built_.insert(ascii_lower(name));
        bind(name, Kind::of(kAge));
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
    do {
      if (variable() && ch('=', 1)) {  // a named path
        bind(peek().text, Kind::of(kEntity));
        i_ += 2;
      }
      anonymous_path();
    } while (eat(','));
    if (kw("where")) {
      ++i_;
      expr();
    }
  }

  // A path, perhaps in parentheses, that must be bound.
  void anonymous_path() {
    const bool wrapped = ch('(') && ch('(', 1);
    if (wrapped) ++i_;
    bound(path(false));
    if (wrapped) need(')');
  }

  static void bound(const Path& p) {
    if (p.problem) throw Refused{*p.problem};
  }

  // A WITH passes its values on to the next clauses: a value built in the
  // traversal (by +, a list, a map, collect() ...) is read at most once in
  // its items, so no chain of them doubles it.
  void projection(bool passes_on) {
    if (kw("distinct")) ++i_;
    std::map<std::string, int> reads;
    do {
      if (eat('*')) {
        for (const auto& b : built_) ++reads[b];
        continue;
      }
      Uses uses(*this);
      Kind k = [&] {
        Aggregates item(*this, true);
        return expr();
      }();
      for (const auto& v : uses.names)
        if (built_.contains(v)) ++reads[v];
      if (kw("as")) {
        ++i_;
        const std::string name = alias();
        if (passes_on && uses.built()) built_.insert(ascii_lower(name));
        bind(name, std::move(k));
      }
    } while (eat(','));
    if (passes_on)
      for (const auto& [name, n] : reads)
        if (n > 1) throw Refused{"a value built in the traversal read more than once in one WITH (" + name + ")"};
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
    note(p, node(bare));
    p.pattern = !bare;
    while (rel_ahead()) {
      const std::size_t back = i_;
      Path step;
      try {
        note(step, rel());
        bool ignored = false;
        note(step, node(ignored));
      } catch (const Unreadable&) {
        if (!tentative) throw;
        i_ = back;
        break;
      }
      p.pattern = true;
      if (!p.problem) p.problem = step.problem;
    }
    return p;
  }

  static void note(Path& p, std::optional<std::string> problem) {
    if (!p.problem) p.problem = std::move(problem);
  }

  bool rel_ahead() const { return (ch('-') && (ch('[', 1) || ch('-', 1))) || (ch('<') && ch('-', 1)); }

  std::optional<std::string> node(bool& bare) {
    Depth d(*this);
    need('(');
    const bool named = variable();
    if (named) bind(t_[i_++].text, Kind::of(kEntity));
    const bool labelled = labels();
    bool props = false;
    auto problem = properties("node", props);
    need(')');
    bare = named && !labelled && !props;
    return problem;
  }

  std::optional<std::string> rel() {
    const bool left = eat('<');
    need('-');
    std::optional<std::string> problem = kRel;
    if (eat('[')) {
      std::optional<std::string> name;
      if (variable()) name = t_[i_++].text;
      labels();
      const bool vle = eat('*');  // its variable is a list of edges, AGE's value
      if (vle) {
        if (peek().kind == Tok::Int) ++i_;
        if (peek().kind == Tok::DotDot) {
          ++i_;
          if (peek().kind == Tok::Int) ++i_;
        }
      }
      if (name) bind(*name, Kind::of(vle ? kAge : kEntity));
      bool props = false;
      problem = properties("relationship", props);
      need(']');
    }
    need('-');
    if (!left && ch('>')) ++i_;
    return problem;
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
  std::optional<std::string> properties(std::string_view element, bool& present) {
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
      map(&scoped, &value);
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
  // (`literal` given) are literals and parameters only: AGE 1.8 crashes on
  // an EXISTS { } or COUNT { } there, and nothing else is needed; the first
  // other value is noted in `literal`.
  void map(bool* scoped, std::optional<std::string>* literal = nullptr) {
    building();
    need('{');
    int scope_keys = 0;
    bool bound = false;
    if (!ch('}')) {
      do {
        if (!any_name()) unreadable();
        const bool is_scope = peek().text == "scope";
        ++i_;
        need(':');
        const std::size_t value = i_;
        if (literal && !literal_value()) {
          if (!*literal) *literal = at_byte("a property value that is not a literal or a parameter", peek().at);
          expr();
        } else if (!literal) {
          expr();
        }
        if (is_scope) {
          ++scope_keys;
          bound = i_ == value + 1 && t_[value].kind == Tok::Param && t_[value].text == "scope";
        }
      } while (eat(','));
    }
    need('}');
    if (scoped) *scoped = scope_keys == 1 && bound;
  }

  // A literal or a parameter that makes up the whole value; on anything
  // else nothing is consumed.
  bool literal_value() {
    const std::size_t start = i_;
    if (literal() && (ch(',') || ch('}'))) return true;
    i_ = start;
    return false;
  }

  bool literal() {
    Depth d(*this);
    const Token& t = peek();
    if (t.kind == Tok::Int || t.kind == Tok::Dec || t.kind == Tok::Str || t.kind == Tok::Param || kw("true") ||
        kw("false") || kw("null")) {
      ++i_;
      return true;
    }
    if (ch('-') && (peek(1).kind == Tok::Int || peek(1).kind == Tok::Dec)) {
      i_ += 2;
      return true;
    }
    if (eat('[')) {
      if (eat(']')) return true;
      do
        if (!literal()) return false;
      while (eat(','));
      return eat(']');
    }
    if (eat('{')) {
      if (eat('}')) return true;
      do {
        if (!any_name() || !ch(':', 1)) return false;
        i_ += 2;
        if (!literal()) return false;
      } while (eat(','));
      return eat('}');
    }
    return false;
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
    for (;;) {
      if (kw("is")) {
        ++i_;
        if (kw("not")) ++i_;
        need_kw("null");
        left = Operand{Kind::of(kServer), false, left.at};
        boolean = true;
        continue;
      }
      const Op op = binary();
      if (op.kind == Op::None) break;
      Operand right = unary();
      if (!op.checked.empty()) {
        const std::string why = "an operand of " + op.checked + " that may not be an AGE value";
        require(left.value, kAge, at_byte(why, left.at));
        require(right.negated ? Kind::of(kServer) : right.value, kAge, at_byte(why, right.at));
      }
      boolean = boolean || op.kind == Op::Boolean || right.negated;
      scalar = scalar && right.value.scalar;
      if (op.arithmetic && !(left.value.numeric && right.value.numeric)) building();
      numeric = numeric && right.value.numeric && op.arithmetic;
      whole.add(right.value);
      left = std::move(right);
    }
    whole.scalar = scalar;
    whole.numeric = numeric;
    return boolean ? Kind::of(kServer) : whole;
  }

  struct Op {
    enum { None, Value, Boolean } kind = None;
    std::string checked;  // IN and the string matches
    bool arithmetic = false;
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
      return {Op::Boolean, {}};
    }
    if (t.kind == Tok::Char && std::string_view("+-*/%^").find(t.c) != std::string_view::npos) {
      ++i_;
      return {Op::Value, {}, true};
    }
    if (t.kind == Tok::NotEq || t.kind == Tok::LtEq || t.kind == Tok::GtEq) {
      ++i_;
      return {Op::Boolean, {}};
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
      if (eat('.')) {
        if (!any_name()) unreadable();
        if (ch('(', 1)) throw Refused{"a qualified function call (" + peek().text + ")"};
        ++i_;
        k = Kind::of(kAge);
      } else if (ch('[')) {
        index(k);
        k = Kind::of(kAge);
      } else if (peek().kind == Tok::Cast) {
        require(k, kAge, at_byte("a value cast that may not be an AGE value", peek().at));
        ++i_;
        if (!any_name()) unreadable();
        const std::string type = ascii_lower(peek().text);
        if (type == "edge" || type == "vertex") throw Refused{"a typecast to a graph value (" + peek().text + ")"};
        if (std::find(std::begin(kCasts), std::end(kCasts), type) == std::end(kCasts))
          throw Refused{"a typecast that is not AGE's own (" + peek().text + ")"};
        ++i_;
        k = Kind::of(type.starts_with("pg_") ? kServer : kAge);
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

  // range(start, end[, step]) of integers written out or parameters that
  // hold them, making at most kMaxRange numbers; all of them together at
  // most kMaxRanges combinations.
  Kind range() {
    const std::size_t open = t_[i_ - 1].at;
    std::vector<std::optional<std::int64_t>> bounds;
    need('(');
    do {
      const std::size_t at = peek().at;
      const bool minus = eat('-');
      const Token& t = peek();
      std::optional<std::int64_t> v;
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
    } while (eat(','));
    need(')');
    if (bounds.size() < 2 || bounds.size() > 3) unreadable();
    ++ranges_;
    // A parameter the call does not give is null, and range() fails.
    Kind numbers = Kind::of(kAge);
    numbers.numbers = true;
    if (std::find(bounds.begin(), bounds.end(), std::nullopt) != bounds.end()) return numbers;
    const std::int64_t step = bounds.size() == 3 ? *bounds[2] : 1;
    const std::int64_t span = *bounds[1] - *bounds[0];
    const std::int64_t count = step == 0 || (span != 0 && (span < 0) != (step < 0)) ? 0 : span / step + 1;
    if (count > kMaxRange)
      throw Refused{at_byte("a range() of more than " + std::to_string(kMaxRange) + " numbers", open)};
    combinations_ *= std::max<std::int64_t>(count, 1);
    if (combinations_ > kMaxRanges)
      throw Refused{at_byte("range() calls of more than " + std::to_string(kMaxRanges) + " combinations", open)};
    return numbers;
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
        return Kind::of(kAge, true, true);
      case Tok::Str:
        ++i_;
        return Kind::of(kAge, true);
      case Tok::Param:
        ++i_;
        return Kind::of(kAge);
      case Tok::Quoted:
        return named();
      case Tok::Char:
        if (t.c == '(') return parenthesised();
        if (t.c == '[') {
          list();
          return Kind::of(kAge);
        }
        if (t.c == '{') {
          map(nullptr);
          return Kind::of(kAge);
        }
        unreadable();
      case Tok::Name:
        if (!t.keyword) return named();
        if (kw("true") || kw("false") || kw("null")) {
          const bool null = kw("null");
          ++i_;
          return Kind::of(kAge, true, null);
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
          return Kind::of(kServer);
        }
        if (kw("count")) return count();
        if (kw("all") || kw("any") || kw("none") || kw("single")) {
          Aggregates none(*this, false);
          ++i_;
          need('(');
          if (variable()) bind(peek().text, Kind::of(kAge));
          need_variable();
          need_kw("in");
          const std::size_t at = peek().at;
          require(expr(), kAge, at_byte("a list of a quantifier that may not be an AGE value", at));
          need_kw("where");
          expr();
          need(')');
          return Kind::of(kServer);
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
          // Its accumulator keeps to numbers: each step's value stays in
          // memory to the end, so a string or list grown step by step
          // takes memory by the square of the steps.
          const std::string numbers = "that may not be a number (reduce() keeps to numbers: toFloat() of a value is one)";
          std::size_t at = peek().at;
          Kind start = expr();
          if (!start.numeric) throw Refused{at_byte("a start value of reduce() " + numbers, at)};
          bind(sum, Kind::of(kAge));
          need(',');
          std::optional<std::string> element;
          if (variable()) {
            element = ascii_lower(peek().text);
            bind(peek().text, Kind::of(kAge));
          }
          need_variable();
          need_kw("in");
          at = peek().at;
          Kind list = expr();
          require(list, kAge, at_byte("a list of reduce() that may not be an AGE value", at));
          need('|');
          at = peek().at;
          const std::size_t known = numeric_.size();
          numeric_.push_back(ascii_lower(sum));
          if (list.numbers && element) numeric_.push_back(*element);
          Kind step = expr();
          numeric_.resize(known);
          if (!step.numeric) throw Refused{at_byte("a step of reduce() " + numbers, at)};
          need(')');
          return Kind::of(kAge);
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
      const std::uint8_t allowed = listed(kBlindArgs, low) ? kAge : kAge | kEntity;
      if (low == "collect" || low == "replace" || low == "split") building();
      {
        Aggregates inner(*this, aggregates_ && !aggregate);
        Uses uses(*this);
        for (auto& [arg, at] : arguments())
          require(std::move(arg), allowed, at_byte("an argument of " + name + " that may not be an AGE value", at));
        // Once for each row.
        if (low == "collect" && uses.reads_built()) throw Refused{"a collect() of a value built in the traversal"};
      }
      // A range() list for each row would take memory by the rows.
      if (low == "collect" && ranges_ != ranges) throw Refused{"a collect() of range() lists"};
      // isEmpty() is a boolean, avg() a float8 of the server.
      if (low == "isempty" || low == "avg") return Kind::of(kServer);
      return Kind::of(kAge, listed(kScalarResults, low), listed(kNumericResults, low));
    }
    Kind k;
    k.vars.push_back(ascii_lower(t.text));
    if (uses_) uses_->names.push_back(k.vars.back());
    k.numeric = k.scalar = std::find(numeric_.begin(), numeric_.end(), k.vars.back()) != numeric_.end();
    const std::size_t at = t.at;
    ++i_;
    if (eat('{')) {
      Aggregates none(*this, false);
      require(std::move(k), kAge | kEntity,
              at_byte("a map projection of what may not be a map, node or relationship", at));
      do {
        if (eat('.')) {
          if (!eat('*')) need_name();
        } else if (any_name() && ch(':', 1)) {
          i_ += 2;
          expr();
        } else {
          need_variable();
        }
      } while (eat(','));
      need('}');
      return Kind::of(kAge);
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
        need('(');
        out.kind = expr();
        need(')');
      }
      out.end = i_;
      out.names = uses.names;
      out.building = uses.building;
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

  void list() {
    Aggregates none(*this, false);
    building();
    need('[');
    if (eat(']')) return;
    if (variable() && kw("in", 1)) bind(peek().text, Kind::of(kAge));  // perhaps a comprehension's variable
    expr();
    if (kw("where") || ch('|')) {  // a comprehension: what came first was "x IN list"
      if (kw("where")) {
        ++i_;
        expr();
      }
      if (eat('|')) {
        const std::size_t at = peek().at;
        Uses uses(*this);
        require(expr(), kAge | kEntity, at_byte("a value of a list comprehension that may not be an AGE value", at));
        if (uses.reads_built()) throw Refused{at_byte("a list comprehension of a value built in the traversal", at)};
      }
    } else {
      while (eat(',')) expr();
    }
    need(']');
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
    need_kw("count");
    Aggregates none(*this, false);
    for (auto& [arg, at] : arguments())
      require(std::move(arg), kAge | kEntity, at_byte("an argument of count that may not be an AGE value", at));
    return Kind::of(kAge);
  }

  // "(" then nothing, "*", or [DISTINCT] expressions, then ")".
  std::vector<std::pair<Kind, std::size_t>> arguments() {
    std::vector<std::pair<Kind, std::size_t>> args;
    need('(');
    if (ch('*') && ch(')', 1)) {
      ++i_;
    } else if (!ch(')')) {
      if (kw("distinct")) ++i_;
      do {
        const std::size_t at = peek().at;
        Kind k = expr();
        args.emplace_back(std::move(k), at);
      } while (eat(','));
    }
    need(')');
    return args;
  }
  void subquery() {
    Depth d(*this);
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
    }
    need('}');
  }

  struct Outcome {
    std::size_t end = 0;
    Kind kind;
    std::vector<std::string> names;  // what it reads, as Uses
    bool building = false;
    std::optional<std::string> refused;
    std::optional<std::size_t> unreadable;
  };

  std::vector<Token> t_;
  std::size_t i_ = 0;
  std::size_t depth_ = 0;
  bool aggregates_ = false;
  Uses* uses_ = nullptr;
  std::set<std::string> built_;  // lower case
  const std::map<std::string, json::Value>* params_ = nullptr;
  std::vector<std::string> numeric_;  // reduce() accumulators being read
  std::size_t ranges_ = 0;
  std::int64_t combinations_ = 1;
  std::map<std::size_t, Outcome> read_;
  std::vector<std::pair<std::string, Kind>> bindings_;
  std::vector<Check> checks_;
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

std::optional<std::vector<CypherToken>> cypher_tokens(std::string_view query) {
  auto tokens = Scanner(query).run();
  if (!tokens) return std::nullopt;
  std::vector<CypherToken> out;
  for (const auto& t : *tokens) {
    using K = CypherToken::Kind;
    const K kind = t.kind == Tok::End      ? K::End
                   : t.kind == Tok::Int    ? K::Int
                   : t.kind == Tok::Name   ? (t.keyword ? K::Keyword : K::Name)
                   : t.kind == Tok::Char   ? K::Char
                   : t.kind == Tok::DotDot ? K::DotDot
                                           : K::Other;
    out.push_back({kind, t.at, t.keyword ? t.low : t.text, t.c});
  }
  return out;
}

}  // namespace quorvel::postgres::graph
