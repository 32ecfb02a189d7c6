// A checked traversal's tokens, as AGE's scanner ends them, for rewriting
// its text.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel/json.hpp"

namespace quorvel::postgres::graph {

// `s` with ASCII letters in lower case, as AGE compares function names.
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// `name` as a back-quoted name of AGE's.
inline std::string backquoted(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    out.push_back(c);
    if (c == '`') out.push_back('`');
  }
  return out + "`";
}

struct CypherToken {
  enum class Kind { End, Int, Name, Keyword, Quoted, Param, Char, DotDot, Other };
  Kind kind;
  std::size_t at;    // byte offset in the text
  std::string text;  // as written; a keyword in lower case
  char c = 0;        // a Char's character
  std::size_t end = 0;  // the byte after it
};

// Nullopt for text the scanner cannot read.
std::optional<std::vector<CypherToken>> cypher_tokens(std::string_view query);

// Reads the clauses of a scanned traversal: its keywords, and the lists of
// a projection's items or sort keys.
class CypherTokenReader {
 public:
  using Range = std::pair<std::size_t, std::size_t>;  // tokens [first, second)

  explicit CypherTokenReader(const std::vector<CypherToken>& t) : t_(t) {}

  bool is(std::size_t i, char c) const {
    return i < t_.size() && t_[i].kind == CypherToken::Kind::Char && t_[i].c == c;
  }
  // A keyword, not a property key or label spelt like one.
  bool kw(std::size_t i, std::string_view w) const {
    return i < t_.size() && t_[i].kind == CypherToken::Kind::Keyword && t_[i].text == w &&
           !(i > 0 && (is(i - 1, '.') || is(i - 1, ':')));
  }
  bool opens(std::size_t i) const { return is(i, '(') || is(i, '[') || is(i, '{'); }
  bool closes(std::size_t i) const { return is(i, ')') || is(i, ']') || is(i, '}'); }
  bool named(std::size_t i) const {
    return i < t_.size() && (t_[i].kind == CypherToken::Kind::Name || t_[i].kind == CypherToken::Kind::Quoted);
  }

  // Where a projection's items or ORDER BY keys end.
  bool ends_list(std::size_t i) const {
    if (t_[i].kind == CypherToken::Kind::End || is(i, ';') || closes(i)) return true;
    if (kw(i, "with")) return !kw(i - 1, "starts") && !kw(i - 1, "ends");
    if (kw(i, "order")) return kw(i + 1, "by");
    for (std::string_view w : {"skip", "limit", "where", "match", "optional", "unwind", "return", "union", "call",
                               "create", "merge", "set", "delete", "detach", "remove"})
      if (kw(i, w)) return true;
    return false;
  }

  // The parts of a list separated by commas at its depth, and the token
  // that ends it.
  std::pair<std::vector<Range>, std::size_t> list(std::size_t i) const {
    std::vector<Range> parts;
    std::size_t from = i;
    for (int depth = 0;; ++i) {
      if (depth == 0 && ends_list(i)) break;
      if (opens(i)) ++depth;
      else if (closes(i)) --depth;
      else if (depth == 0 && is(i, ',')) {
        parts.emplace_back(from, i);
        from = i + 1;
      }
    }
    parts.emplace_back(from, i);
    return {std::move(parts), i};
  }

  // The name an item `expr AS name` gives, else null.
  const CypherToken* alias(Range item) const {
    auto [s, e] = item;
    return e >= s + 3 && kw(e - 2, "as") && named(e - 1) ? &t_[e - 1] : nullptr;
  }

 protected:
  const std::vector<CypherToken>& t_;
};

// A property value of a pattern as the check read it.
struct PatternValue {
  enum class Kind { Param, String, Boolean, Integer, Other } kind = Kind::Other;
  std::string text;  // a parameter's name, a string's characters, "true"/"false", decimal digits
};

// A node or relationship of a pattern: its variable, labels and property
// map, names as AGE reads them (back-quotes and comments gone).
struct PatternElement {
  std::string var;
  std::vector<std::string> labels;
  std::vector<std::pair<std::string, PatternValue>> props;
};

// A MATCH clause at the top of its query part, not OPTIONAL, whose only
// pattern is `[p =] (a)-[r*lo..hi]-(b)` in any direction.
struct VariableLengthMatch {
  std::size_t begin = 0, end = 0;  // bytes from MATCH to the pattern's last ")"
  std::string path;
  PatternElement start, rel, finish;
  int lo = 1, hi = 0;
  bool left = false, right = false;  // <- and ->
};

// Those clauses of a query the check accepts, in the text's order; nullopt
// for a query it refuses.
std::optional<std::vector<VariableLengthMatch>> variable_length_matches(
    std::string_view query, const std::map<std::string, json::Value>* params);

// A query whose variable-length relationships AGE would answer from its
// whole-graph cache, written as breadth-first expansions (graph_vle.cpp),
// with the parameters the expansions add.
struct Expanded {
  std::string text;
  std::map<std::string, json::Value> params;
};

// Nullopt where no such clause is found: the text runs as it is.
// `params` (the call's values) tell which parameters are strings or booleans.
std::optional<Expanded> expand_lengths(std::string_view query,
                                       const std::map<std::string, json::Value>* params = nullptr);

// Whether the text holds a variable-length relationship (a `*` in square
// brackets), which AGE answers from its whole-graph cache.
bool variable_length(std::string_view query);

}  // namespace quorvel::postgres::graph
