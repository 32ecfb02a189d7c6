// A checked traversal's tokens, as AGE's scanner ends them, for rewriting
// its text.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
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
