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

struct CypherToken {
  enum class Kind { End, Int, Name, Keyword, Char, DotDot, Other };
  Kind kind;
  std::size_t at;    // byte offset in the text
  std::string text;  // as written; a keyword in lower case
  char c = 0;        // a Char's character
};

// Nullopt for text the scanner cannot read.
std::optional<std::vector<CypherToken>> cypher_tokens(std::string_view query);

// The query with each variable-length relationship that AGE would answer
// from its whole-graph cache written as fixed-length patterns (see
// graph_vle.cpp); the text unchanged where no such form is found.
// `params` (the call's values) tell which parameters are strings or booleans.
std::string fixed_lengths(std::string_view query, const std::map<std::string, json::Value>* params = nullptr);

// Whether the text holds a variable-length relationship (a `*` in square
// brackets), which AGE answers from its whole-graph cache.
bool variable_length(std::string_view query);

}  // namespace quorvel::postgres::graph
