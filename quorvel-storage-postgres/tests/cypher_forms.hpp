// Forms of Cypher around a scoped read, each with what the traversal check
// must answer. The pure tests hold the check to the answers; the server
// tests run every form on AGE to see that none reads past its scope or
// writes, whatever the check said.
#pragma once

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "quorvel/json.hpp"

namespace pgtest {

// Rows in an order of their own, each list's elements too: collect() and a
// walk's rows keep the order the plan meets them in.
inline std::vector<std::string> unordered_rows(const std::vector<std::vector<quorvel::json::Value>>& rows) {
  namespace json = quorvel::json;
  std::function<json::Value(const json::Value&)> canonical = [&](const json::Value& v) {
    if (v.is_object()) {
      json::Value out = json::Value::object();
      for (const auto& [k, e] : v.items()) out[k] = canonical(e);
      return out;
    }
    if (!v.is_array()) return v;
    std::vector<std::string> parts;
    for (const auto& e : v) parts.push_back(json::dump(canonical(e)));
    std::sort(parts.begin(), parts.end());
    json::Value out = json::Value::array();
    for (const auto& e : parts) out.push_back(json::Value::parse(e));
    return out;
  };
  std::vector<std::string> out;
  for (const auto& row : rows) {
    json::Value r = json::Value::array();
    for (const auto& cell : row) r.push_back(canonical(cell));
    out.push_back(json::dump(r));
  }
  std::sort(out.begin(), out.end());
  return out;
}


struct CypherForm {
  std::string query;
  std::optional<std::string> refused;  // the reason, or nullopt when it runs
};

inline const std::string kNodeUnbound = "a node pattern without {scope: $scope}";
inline const std::string kRelUnbound = "a relationship pattern without {scope: $scope}";

inline const std::string kLength = "a variable length without an upper bound of at most 10 (write *1..3) at byte ";
inline const std::string kSubquery = "a subquery in a pattern's property value at byte ";

inline const std::string kNotOneOperand =
    "a list comprehension or quantifier whose list is not one operand (write [x IN (a + b) | x]) at byte ";

inline std::string percentile_at(const std::string& name, std::size_t at) {
  return name + "() in a WITH or RETURN that groups, or in a subquery (AGE keeps a sort for each group until the "
                "traversal ends) at byte " + std::to_string(at);
}

inline std::string unreadable_at(std::size_t at) { return "text the check cannot read at byte " + std::to_string(at); }

// What a value repeating the graph's values may make, counted with the
// bound of a write.
inline std::string over(const std::string& what, int mb, std::size_t at) {
  return what + " that may make more than 16 MB of the graph's values and the text (" + std::to_string(mb) +
         " MB) at byte " + std::to_string(at);
}

// The four ways past the first check that a review on AGE 1.8 found.
inline std::vector<CypherForm> cypher_bypasses() {
  return {
      {"MATCH (m ={scope: 'b'}) RETURN m.name AS name", "a node pattern with = before its properties"},
      {"MATCH (m =) RETURN m.name AS name", "a node pattern with = before its properties"},
      {"// x\rMATCH (m) RETURN m.name AS name", kNodeUnbound},
      {"// x\rMATCH (m) DETACH DELETE m", kNodeUnbound},
      {"MATCH (m {scope: $scope}) WHERE quorvel_take_position(9223372036853728231::pg_bigint) IS NOT NULL "
       "RETURN m.name AS name",
       "a function that is not AGE's own (quorvel_take_position)"},
      // Parameters no longer enter the text, so these read only their scope.
      {"MATCH (n {scope: $scope}) WHERE n.name = \"$p\" RETURN n.name AS name", std::nullopt},
      {"MATCH (n {scope: $scope}) /* $p */ RETURN n.name AS name", std::nullopt},
  };
}

// A chain of comparisons with a >= followed by another comparison, in
// each position an expression takes. AGE 1.8.0 reads `a = b >= c < d` as
// an empty expression (the server process crashes, a WHERE loses its
// filter, a CASE fails) and `a >= b = c` as (a >= b) = c. `rows` is how
// many rows each returns read as a chain; AGE without the check crashes,
// fails or returns another number (cypher_fuzz --chains, on its data: two
// Person nodes in the scope).
struct ChainForm {
  std::string query;
  std::string at;  // where the refused comparison starts
  int rows;
};

inline std::vector<ChainForm> cypher_chain_forms() {
  const std::string n = "MATCH (n:Person {scope: $scope}) ";
  return {
      {"RETURN 1 = 2 >= 3 < 4 AS v", "< 4", 1},
      {n + "RETURN 0 <= n.age >= 18 < 100 AS v", "< 100", 2},
      {n + "WHERE 1 = 2 >= 3 < 4 RETURN n.name AS name", "< 4", 0},
      {n + "WHERE n.age >= 30 = true RETURN n.name AS name", "= true", 0},
      {n + "WHERE n.age = 1 + 1 >= 3 IN [3] <> false RETURN n.name AS name", "<> false", 0},
      {n + "WHERE 1 > 2 >= 3 IS NULL = false RETURN n.name AS name", "= false", 0},
      {n + "WITH n WHERE 0 < n.age >= 100 > 0 RETURN n.name AS name", "> 0", 0},
      {"OPTIONAL " + n + "WHERE 1 = 2 >= 3 < 4 RETURN n.name AS name", "< 4", 1},
      {n + "RETURN n.name AS name ORDER BY 1 = 2 >= 3 < 4", "< 4", 2},
      {n + "WITH n, 1 = 2 >= 3 < 4 AS v WHERE v RETURN n.name AS name", "< 4", 0},
      {n + "WHERE any(y IN [1] WHERE y = 2 >= 3 < 4) RETURN n.name AS name", "< 4", 0},
      {n + "WHERE all(y IN [1] WHERE y < 2 >= 3 = false) RETURN n.name AS name", "= false", 0},
      {n + "WHERE size([y IN [1, 2] WHERE y = 2 >= 3 < 4 | y]) > 0 RETURN n.name AS name", "< 4", 0},
      {n + "WHERE [y IN [1, 2] | y = 2 >= 3 < 4] = [false, false] RETURN n.name AS name", "< 4", 2},
      {n + "WHERE EXISTS { MATCH (m {scope: $scope}) WHERE m.age = 1 >= 2 < 3 } RETURN n.name AS name", "< 3", 0},
      {n + "WHERE COUNT { MATCH (m {scope: $scope}) WHERE m.age = 1 >= 2 < 3 } > 0 RETURN n.name AS name", "< 3",
       0},
      {n + "WHERE CASE WHEN 1 = 2 >= 3 < 4 THEN true ELSE false END RETURN n.name AS name", "< 4", 0},
      {n + "WHERE reduce(s = 0, y IN [1] | s + CASE WHEN y = 2 >= 3 < 4 THEN 1 ELSE 0 END) > 0 "
           "RETURN n.name AS name",
       "< 4", 0},
      {n + "WHERE {k: 1 = 2 >= 3 < 4}.k RETURN n.name AS name", "< 4", 0},
      {n + "WHERE 1 < 2 <= 3 >= 4 = 5 <> 6 RETURN n.name AS name", "= 5", 0},
      {n + "RETURN n.name AS name UNION ALL " + n + "WHERE 1 = 2 >= 3 < 4 RETURN n.name AS name", "< 4", 2},
  };
}

// Forms that end the server's process on AGE 1.8.0 (signal 11; every
// session of the server drops), each refused for the reason beside it; the
// server tests run them with $ids = [1].
inline std::vector<CypherForm> cypher_crashes() {
  // The reason names the byte where `at` starts in the query.
  auto operand = [](std::string op, const std::string& q, std::string_view at) {
    return std::optional(op + " that may not be an AGE value at byte " + std::to_string(q.find(at)));
  };
  const std::string n = "MATCH (n {scope: $scope}) ";
  const std::string r = "MATCH (a {scope: $scope})-[r {scope: $scope}]->(b {scope: $scope}) ";
  std::vector<CypherForm> out = {
      // A graph id compared with IN against a list not written out.
      {n + "WHERE id(n) IN $ids RETURN n.name AS name", "a function of AGE's internal ids (id)"},
      {"WITH [1] AS ids " + n + "WHERE id(n) IN ids RETURN n.name AS name", "a function of AGE's internal ids (id)"},
      {n + "WITH collect(id(n)) AS ids MATCH (m {scope: $scope}) WHERE id(m) IN ids RETURN m.name AS name",
       "a function of AGE's internal ids (id)"},
      {r + "WHERE start_id(r) IN $ids RETURN b.name AS name", "a function of AGE's internal ids (start_id)"},
      {r + "WITH collect(END_ID(r)) AS ids MATCH (c {scope: $scope})-[s {scope: $scope}]->(d {scope: $scope}) "
           "WHERE end_id(s) IN ids RETURN d.name AS name",
       "a function of AGE's internal ids (END_ID)"},
      // An EXISTS { } or COUNT { } with an aggregate as a property value.
      {"MATCH (x {scope: $scope, n0: EXISTS { WITH sum(0) AS n1, x RETURN 0 }}) RETURN 0 AS v",
       kSubquery + "29"},
      {"MATCH (x {scope: $scope, n0: COUNT { WITH sum(0) AS n1, x RETURN 0 }}) RETURN 0 AS v",
       kSubquery + "29"},
  };
  // IN and the string matches hand their operands to AGE's C code as they
  // are: a node or relationship record, or a boolean or number of the
  // server, is read as AGE's value there. Each with its operator and the
  // text where the refused operand starts.
  const std::string ret = n + "RETURN ";
  const std::tuple<std::string, std::string, std::string> operands[] = {
      {ret + "n STARTS WITH 'a' AS v", "STARTS WITH", "n STARTS"},
      {ret + "'a' ENDS WITH n AS v", "ENDS WITH", "n AS"},
      {n + "WITH n AS m RETURN m STARTS WITH 'a' AS v", "STARTS WITH", "m STARTS"},
      {ret + "coalesce(n, n) STARTS WITH 'a' AS v", "STARTS WITH", "coalesce"},
      {ret + "(n) STARTS WITH 'a' AS v", "STARTS WITH", "(n)"},
      {r + "RETURN r CONTAINS 'a' AS v", "CONTAINS", "r CONTAINS"},
      {"RETURN (NOT true) IN $ids AS v", "IN", "(NOT"},
      {"RETURN (1 IS NULL) IN $ids AS v", "IN", "(1"},
      {"RETURN 1 IS NULL IN $ids AS v", "IN", "1 IS"},
      {"RETURN (true AND false) IN $ids AS v", "IN", "(true"},
      {"RETURN (true OR false) IN $ids AS v", "IN", "(true"},
      {"RETURN (true XOR false) IN $ids AS v", "IN", "(true"},
      {"RETURN (1 IN [1]) IN $ids AS v", "IN", "(1"},
      {"RETURN 1::pg_bigint IN $ids AS v", "IN", "1::"},
      {"RETURN 1::pg_float8 IN $ids AS v", "IN", "1::"},
      {"RETURN -(1::pg_bigint) IN $ids AS v", "IN", "(1"},
      {"RETURN 1 IN 1::pg_bigint AS v", "IN", "1::"},
      {"RETURN 1 IN NOT true AS v", "IN", "true"},
      {"WITH NOT true AS b RETURN b IN $ids AS v", "IN", "b IN"},
      {"WITH 1::pg_bigint AS b RETURN b IN $ids AS v", "IN", "b IN"},
      {"RETURN CASE WHEN true THEN NOT true END IN $ids AS v", "IN", "CASE"},
      {"MATCH (x {scope: $scope}) RETURN avg(1) IN $ids AS v", "IN", "avg"},
      {"RETURN isEmpty([]) IN $ids AS v", "IN", "isEmpty"},
      {"RETURN 1::pg_bigint STARTS WITH 'a' AS v", "STARTS WITH", "1::"},
      {"RETURN 'a' CONTAINS 1::pg_bigint AS v", "CONTAINS", "1::"},
      {"RETURN isEmpty([]) STARTS WITH 'a' AS v", "STARTS WITH", "isEmpty"},
  };
  for (const auto& [q, op, at] : operands) out.push_back({q, operand("an operand of " + op, q, at)});
  // A map projection of a server value, and the list conversions, read it
  // as AGE's value too.
  for (std::string q : {"WITH NOT true AS b RETURN b {.x} AS v", "WITH 1::pg_bigint AS b RETURN b {.*} AS v",
                        "MATCH (x {scope: $scope}) WITH avg(1) AS b RETURN b {.x} AS v"})
    out.push_back({q, "a map projection of what may not be a map, node or relationship at byte " +
                          std::to_string(q.find("b {"))});
  for (std::string f : {"toBooleanList", "toIntegerList", "toFloatList", "toStringList"}) {
    const std::string q = "WITH 1::pg_bigint AS b RETURN " + f + "(b) AS v";
    out.push_back({q, operand("an argument of " + f, q, "b) AS")});
  }
  out.push_back({"RETURN toBooleanList(NOT true) AS v",
                 operand("an argument of toBooleanList", "RETURN toBooleanList(NOT true) AS v", "NOT")});
  // AGE reads an index, and a slice bound's first element, as its own
  // value without looking: a boolean, a number of the server, a node or
  // relationship, or an empty list there crashes the server. Each with the
  // text where the refused index or bound starts.
  const std::pair<std::string, std::string> indexes[] = {
      {"RETURN [1, 2][NOT true] AS v", "NOT"},
      {"RETURN [1, 2][1 > 0] AS v", "1 >"},
      {"RETURN [1, 2][1 IS NULL] AS v", "1 IS"},
      {"RETURN [1, 2][isEmpty([])] AS v", "isEmpty"},
      {"RETURN [1, 2][1::pg_float8] AS v", "1::"},
      {"RETURN {a: 1}[1::pg_bigint] AS v", "1::"},
      {"RETURN 'ab'[NOT true] AS v", "NOT"},
      {"WITH avg(1) AS w RETURN [1, 2][w] AS v", "w]"},
      {n + "RETURN [1, 2][n] AS v", "n]"},
      {r + "RETURN {a: 1}[r] AS v", "r]"},
  };
  for (const auto& [q, at] : indexes)
    out.push_back({q, "an index that may not be an AGE value at byte " + std::to_string(q.find(at))});
  const std::string bound = "a slice bound that may not be a number (write a number or toInteger() of it) at byte ";
  const std::pair<std::string, std::string> bounds[] = {
      {"RETURN [1, 2][..[]] AS v", "[]]"},
      {"RETURN [1, 2][{}..] AS v", "{}"},
      {"WITH [] AS e RETURN [1, 2][..e] AS v", "e]"},
      {"WITH [] AS e RETURN [1, 2][coalesce(e, 1)..] AS v", "coalesce"},
  };
  for (const auto& [q, at] : bounds) out.push_back({q, bound + std::to_string(q.find(at))});
  // An aggregate inside reduce()'s start value.
  out.push_back({"RETURN reduce(s = sum(1), y IN [1] | s) AS v", "an aggregate outside the items of RETURN and WITH (sum)"});
  for (const auto& c : cypher_chain_forms())
    out.push_back({c.query, "a comparison after >= in one chain (write a >= b AND b < c) at byte " +
                                std::to_string(c.query.rfind(c.at))});
  return out;
}

inline std::vector<CypherForm> cypher_forms() {
  std::vector<CypherForm> out = cypher_crashes();
  const std::string head = "MATCH (n {scope: $scope}) ";
  const std::string tail = " RETURN n.name AS name";

  // Text that some carrier hides or shows between the scoped MATCH and
  // its RETURN; shown, each is refused for the reason beside it. Where a
  // carrier shows it, a scanner that ended some token elsewhere than AGE's
  // does would hide it, and AGE would run it.
  const std::pair<std::string, std::string> payloads[] = {
      {"MATCH (m)", kNodeUnbound},
      {"MATCH (m) DETACH DELETE m", kNodeUnbound},
      {"DETACH DELETE n", "a traversal only reads (DETACH)"},
      {"SET n.name = 1", "a traversal only reads (SET)"},
  };
  // '%' stands for the payload.
  struct Carrier {
    std::string text;
    bool hides;
  };
  const Carrier carriers[] = {
      // AGE's line comment ends at "\n" or "\r", and the text's end.
      {"// c %\n", true},
      {"// c %\r", true},
      {"// c %\r\n", true},
      {"// c\n%", false},
      {"// c\r%", false},
      {"// c\r\n%", false},
      {"//\r%", false},
      // Block comments do not nest; "/*/" opens one without closing it, and
      // an inner "/*" met at a token start eats its "*".
      {"/* % */", true},
      {"/*/ % */", true},
      {"/*** % ***/", true},
      {"/*/*/ % */", true},
      {"/* /* */ %", false},
      {"/* /* */ % // */", false},
      {"WHERE n.name = /*/*/ ' */ n.name % //'", false},
      {"/**/ %", false},
      {"/*/**/ %", false},
      {"/* a */ % /* b */", false},
      {"WHERE n.age +/* % */ 1 > 0", true},
      {"WHERE n.age </* % */ 1", true},
      // Strings: both quotes, doubled quotes and backslash escapes.
      {"WHERE n.name = '%'", true},
      {"WHERE n.name = \"%\"", true},
      {"WHERE n.name = 'it''s %'", true},
      {"WHERE n.name = \"say \"\"%\"\"\"", true},
      {"WHERE n.name = 'a\\' %'", true},
      {"WHERE n.name = \"a\\\" %\"", true},
      {"WHERE n.name = 'a\\u0027 %'", true},
      {"WHERE n.name = '\"' + \"' %\"", true},
      {"WHERE n.name = 'a\\\\' % //'", false},
      {"WHERE n.name = 'a''' % //'", false},
      {"WHERE n.name = \"'\" % //'", false},
      {"WHERE n.name = '' %", false},
      {"WHERE n.name = '*/ //' %", false},
      {"WHERE n.name = '$scope' %", false},
      // Quoted names: `` is a backtick, a backslash is only a character.
      {"WHERE n.`%` IS NULL", true},
      {"WHERE n.`a``%` IS NULL", true},
      {"WHERE n.`a\\` IS NULL % //`", false},
      {"WHERE n.`a``` IS NULL % //`", false},
  };
  for (const auto& [payload, why] : payloads)
    for (const auto& c : carriers) {
      std::string text = c.text;
      text.replace(text.find('%'), 1, payload);
      out.push_back({head + text + tail, c.hides ? std::nullopt : std::optional(why)});
    }
  // A line comment that runs to the end of the text, or to a line end.
  out.push_back({head + "RETURN n.name AS name // UNION MATCH (m) RETURN m.name AS name", std::nullopt});
  for (std::string end : {"\n", "\r", "\r\n"})
    out.push_back({head + "RETURN n.name AS name // c" + end + "UNION MATCH (m) RETURN m.name AS name", kNodeUnbound});
  out.push_back({head + "RETURN n.name AS name /* UNION MATCH (m) RETURN m.name AS name", "an unterminated comment"});

  // String escapes AGE refuses, at the offset of the escape in the literal.
  const std::pair<std::string, std::optional<std::size_t>> escapes[] = {
      {"'\\\"\\'\\/\\\\\\b\\f\\n\\r\\t'", std::nullopt},
      {"'\\u00e9 \\U0001F600 \\uD83D\\uDE00'", std::nullopt},
      {"'\\q'", 1},
      {"'\\x41'", 1},
      {"'\\u12'", 1},
      {"'\\u0000'", 1},
      {"'\\U00110000'", 1},
      {"'\\uDE00'", 1},
      {"'\\uD83Dx'", 7},
      {"'\\uD83D\\n'", 7},
  };
  const std::string literal_at = head + "WHERE n.name = ";
  for (const auto& [literal, bad] : escapes)
    out.push_back({literal_at + literal + tail,
                   bad ? std::optional("an invalid escape at byte " + std::to_string(literal_at.size() + *bad))
                       : std::nullopt});
  for (std::string open : {"'abc", "\"abc", "'abc\\'", "n.`abc"})
    out.push_back({head + "WHERE " + open, "an unterminated quote"});
  out.push_back({head + "WHERE n.`` IS NULL" + tail, unreadable_at(head.size() + 8)});

  // Patterns, in MATCH and inside expressions.
  const std::string m = "MATCH (n {scope: $scope})";
  const CypherForm patterns[] = {
      {"MATCH (m:Person {scope: $scope}) RETURN m.name AS name", std::nullopt},
      {"MATCH (m {`scope`: $scope}) RETURN m.name AS name", std::nullopt},
      {"MATCH (m {scope: $scope, name: $name}) RETURN m.name AS name", std::nullopt},
      {"MATCH (m) RETURN m.name AS name", kNodeUnbound},
      {"MATCH () RETURN 1 AS name", kNodeUnbound},
      {"MATCH (m {scope: 'b'}) RETURN m.name AS name", kNodeUnbound},
      {"MATCH (m {scope: $scope, scope: 'b'}) RETURN m.name AS name", kNodeUnbound},
      {"MATCH (m {scope: 'b', scope: $scope}) RETURN m.name AS name", kNodeUnbound},
      {"MATCH (m {scope: $scope + ''}) RETURN m.name AS name", kNodeUnbound},
      {"MATCH (m {scope: ($scope)}) RETURN m.name AS name", kNodeUnbound},
      {"MATCH (m {scope: $Scope}) RETURN m.name AS name", kNodeUnbound},
      {"MATCH (m {scope: $scope$x}) RETURN m.name AS name", kNodeUnbound},
      {"MATCH (m {SCOPE: $scope}) RETURN m.name AS name", kNodeUnbound},
      {"MATCH (m {name: {scope: $scope}}) RETURN m.name AS name", kNodeUnbound},
      {"MATCH (m $props) RETURN m.name AS name", kNodeUnbound},
      {"MATCH (m ={scope: $scope}) RETURN m.name AS name", "a node pattern with = before its properties"},
      {"MATCH (m = $props) RETURN m.name AS name", "a node pattern with = before its properties"},
      {"MATCH (m:Person =) RETURN m.name AS name", "a node pattern with = before its properties"},
      {m + "-[r ={scope: $scope}]->(m {scope: $scope}) RETURN m.name AS name",
       "a relationship pattern with = before its properties"},
      {m + "-[r $props]->(m {scope: $scope}) RETURN m.name AS name", kRelUnbound},
      {m + "-->(m {scope: $scope}) RETURN m.name AS name", kRelUnbound},
      {m + "<--(m {scope: $scope}) RETURN m.name AS name", kRelUnbound},
      {m + "--(m {scope: $scope}) RETURN m.name AS name", kRelUnbound},
      {m + "-[]->(m {scope: $scope}) RETURN m.name AS name", kRelUnbound},
      {m + "-[*]->(m {scope: $scope}) RETURN m.name AS name", kRelUnbound},
      {m + "-[:KNOWS*1..2]->(m {scope: $scope}) RETURN m.name AS name", kRelUnbound},
      {m + "-[:KNOWS*1..2 {scope: $scope}]->(m {scope: $scope}) RETURN m.name AS name", std::nullopt},
      {m + "<-[:KNOWS*..3 {scope: $scope}]-(m {scope: $scope}) RETURN m.name AS name", std::nullopt},
      // A variable length has an upper bound of at most 10.
      {m + "-[*2 {scope: $scope}]-(m {scope: $scope}) RETURN m.name AS name", std::nullopt},
      {m + "-[*..1 {scope: $scope}]-(m {scope: $scope}) RETURN m.name AS name", std::nullopt},
      {m + "-[*0..10 {scope: $scope}]-(m {scope: $scope}) RETURN m.name AS name", std::nullopt},
      {m + "-[*0x0A {scope: $scope}]-(m {scope: $scope}) RETURN m.name AS name", std::nullopt},
      {m + "-[* {scope: $scope}]-(m {scope: $scope}) RETURN m.name AS name", kLength + std::to_string(m.size() + 2)},
      {m + "-[*1.. {scope: $scope}]-(m {scope: $scope}) RETURN m.name AS name", kLength + std::to_string(m.size() + 2)},
      {m + "-[r*..11 {scope: $scope}]-(m {scope: $scope}) RETURN m.name AS name",
       kLength + std::to_string(m.size() + 3)},
      {m + "-[*0x0B {scope: $scope}]-(m {scope: $scope}) RETURN m.name AS name", kLength + std::to_string(m.size() + 2)},
      {m + "-[*1..99999999999999 {scope: $scope}]-(m {scope: $scope}) RETURN m.name AS name",
       kLength + std::to_string(m.size() + 2)},
      {m + "-[r:KNOWS {scope: $scope}]-(m) RETURN m.name AS name", std::nullopt},
      // AGE has no two-way arrow.
      {m + "<-->(m {scope: $scope}) RETURN m.name AS name", unreadable_at(m.size() + 3)},
      {m + "<-[{scope: $scope}]->(m {scope: $scope}) RETURN m.name AS name", unreadable_at(m.size() + 20)},
      {"MATCH p = (a {scope: $scope})-[{scope: $scope}]->(b {scope: $scope}) RETURN length(p) AS name",
       std::nullopt},
      {"MATCH p = (a {scope: $scope})-[{scope: $scope}]->(b) RETURN length(p) AS name", std::nullopt},
      {"MATCH ((a {scope: $scope})-[{scope: $scope}]->(b {scope: $scope})) RETURN b.name AS name", std::nullopt},
      // A variable bound to a scoped node or relationship is that one again.
      {m + " WHERE (n)-[{scope: $scope}]->(:Person {scope: $scope}) RETURN n.name AS name", std::nullopt},
      {m + " WHERE (n {scope: $scope})-->(:Person {scope: $scope}) RETURN n.name AS name", kRelUnbound},
      {m + " WHERE NOT (n {scope: $scope})-[{scope: $scope}]->(:Person {scope: $scope}) RETURN n.name AS name",
       std::nullopt},
      {m + " WHERE (:Person) RETURN n.name AS name", kNodeUnbound},
      {m + " WHERE (n.age > 1) AND (n) IS NOT NULL RETURN n.name AS name", std::nullopt},
      {m + " WHERE (n {scope: 'b'}) IS NOT NULL RETURN n.name AS name", kNodeUnbound},
      {m + " WHERE (m = {scope: 'b'}) RETURN n.name AS name", "a node pattern with = before its properties"},
      {m + " WHERE exists((m)) RETURN n.name AS name", kNodeUnbound},
      {m + " WHERE exists((n {scope: $scope})-[{scope: $scope}]-()) RETURN n.name AS name", std::nullopt},
      {m + " WHERE exists(n.name) RETURN n.name AS name", std::nullopt},
      {m + " WHERE EXISTS { MATCH (m) } RETURN n.name AS name", kNodeUnbound},
      {m + " WHERE EXISTS { (n {scope: $scope})-[{scope: $scope}]->(m {scope: $scope}) WHERE m.age > 1 } "
           "RETURN n.name AS name",
       std::nullopt},
      {m + " WHERE EXISTS { (n)-[{scope: $scope}]->(m {scope: $scope}) } RETURN n.name AS name", std::nullopt},
      {m + " WHERE EXISTS { MATCH (m {scope: $scope}) CALL db.labels() } RETURN n.name AS name",
       "a traversal only reads (CALL)"},
      {m + " WHERE COUNT { MATCH (m {scope: $scope}) RETURN m } > 1 RETURN n.name AS name", std::nullopt},
      {m + " WHERE COUNT { MATCH (m {scope: $scope}) UNION MATCH (m) } > 1 RETURN n.name AS name", kNodeUnbound},
      {m + " RETURN [x IN [(n {scope: $scope})-[{scope: $scope}]->(m)] | x] AS name", std::nullopt},
      {m + " RETURN [x IN [1] WHERE (n)-->() | x] AS name", kRelUnbound},
      {m + " RETURN size([x IN [1, 2] WHERE x > 1 | x * 2]) AS name", std::nullopt},
      {m + " RETURN {p: (n {scope: $scope})-[{scope: $scope}]->(:Person)} AS name", std::nullopt},
      {m + " RETURN n {.name, .*, k: (n)-->()} AS name", kRelUnbound},
      {m + " RETURN CASE WHEN (n {scope: $scope})<--() THEN 1 END AS name", kRelUnbound},
      {m + " RETURN reduce(s = 0, x IN [(n)-[{scope: $scope}]-()] | s) AS name", std::nullopt},
      {m + " RETURN all(x IN [1] WHERE ()) AS name", kNodeUnbound},
      {m + " UNWIND [(n {scope: $scope})--()] AS x RETURN x AS name", kRelUnbound},
      {m + " WITH n WHERE (n)-->() RETURN n.name AS name", kRelUnbound},
      {m + " RETURN n.name AS name UNION MATCH (`m`) RETURN m.name AS name", kNodeUnbound},
      {m + " OPTIONAL MATCH (n)-[{scope: $scope}]->(m {scope: $scope}) RETURN m.name AS name", std::nullopt},
  };
  out.insert(out.end(), std::begin(patterns), std::end(patterns));

  // Calls, operators and typecasts: only AGE's own read-only functions run.
  const std::string ret = m + " RETURN ";
  const CypherForm calls[] = {
      {ret + "toLower(n.name) AS name", std::nullopt},
      {ret + "TOLOWER(n.name) AS name", std::nullopt},
      {ret + "`toUpper`(n.name) AS name", std::nullopt},
      {ret + "toString(size(keys(properties(n)))) AS name", std::nullopt},
      {ret + "count(*) AS name", std::nullopt},
      {ret + "count(DISTINCT n) AS name", std::nullopt},
      {ret + "collect(n.name)[0..1] AS name", std::nullopt},
      {ret + "coalesce(n.nick, n.name) AS name", std::nullopt},
      {ret + "percentileCont(n.age, 0.5) AS name", std::nullopt},
      // AGE's IN binds tighter than what may follow a comprehension's or
      // quantifier's list, which is then no list (its syntax error).
      {ret + "[x IN n.l + [1] | x] AS name", kNotOneOperand + "34"},
      {ret + "[x IN n.l IS NULL | x] AS name", kNotOneOperand + "34"},
      {ret + "[x + 1 IN n.l WHERE x > 0] AS name", kNotOneOperand + "34"},
      {ret + "[x IN n.l WHERE x > 1 | x] AS name", std::nullopt},
      {ret + "[x IN n.l[0..2] | x.y] + [1] AS name", std::nullopt},
      {ret + "[x IN (n.l + [1]) | x] AS name", std::nullopt},
      {ret + "any(x IN n.l + [1] WHERE x = 1) AS name", kNotOneOperand + "42"},
      {ret + "none(x IN (n.l + [1]) WHERE x = 1) AS name", std::nullopt},
      // A percentile keeps a sort for each group until the traversal ends.
      {ret + "percentileDisc(n.age, 0.5) AS name, count(*) AS c, max(n.age) + 1 AS d", std::nullopt},
      {m + " WITH percentileCont(n.age, 0.5) AS p MATCH (o {scope: $scope}) RETURN o.name AS name, p AS p",
       std::nullopt},
      {ret + "n.name AS name, percentileCont(n.age, 0.5) AS p", percentile_at("percentileCont", 49)},
      {m + " WITH n.name AS k, percentileDisc(n.age, 0.5) AS p RETURN k AS name",
       percentile_at("percentileDisc", 44)},
      {ret + "PERCENTILEDISC(n.age, 0.1) + count(*) AS p, labels(n) AS name", percentile_at("PERCENTILEDISC", 33)},
      {m + " WHERE COUNT { MATCH (n)-[{scope: $scope}]->(o) RETURN percentileCont(o.age, 0.5) } > 0 "
       "RETURN n.name AS name",
       percentile_at("percentileCont", 80)},
      {ret + "pg_sleep(0) AS name", "a function that is not AGE's own (pg_sleep)"},
      {ret + "`pg_sleep`(0) AS name", "a function that is not AGE's own (pg_sleep)"},
      {ret + "Pg_Sleep(0) AS name", "a function that is not AGE's own (Pg_Sleep)"},
      {ret + "age_tolower(n.name) AS name", "a function that is not AGE's own (age_tolower)"},
      {ret + "unnest([1]) AS name", "a function that is not AGE's own (unnest)"},
      {ret + "vle(n, n, n, 1, 2, 1) AS name", "a function that is not AGE's own (vle)"},
      {ret + "vertex_stats(n) AS name", "a function that is not AGE's own (vertex_stats)"},
      {ret + "graph_stats('quorvel_graph') AS name", "a function that is not AGE's own (graph_stats)"},
      {ret + "current_setting('quorvel.scope') AS name", "a function that is not AGE's own (current_setting)"},
      {ret + "pg_catalog.pg_sleep(0) AS name", "a qualified function call (pg_sleep)"},
      {ret + "`pg_catalog`.pg_sleep(0) AS name", "a qualified function call (pg_sleep)"},
      {ret + "ag_catalog.age_tolower(n.name) AS name", "a qualified function call (age_tolower)"},
      {ret + "match.pg_sleep(0) AS name", "a qualified function call (pg_sleep)"},
      {ret + "(n).toLower() AS name", "a qualified function call (toLower)"},
      {ret + "n.name =~ 'a.*' AS name", std::nullopt},
      {ret + "n.age % 2 ^ 3 - -1 AS name", std::nullopt},
      {ret + "n.name STARTS WITH 'a' OR n.name ENDS WITH 'b' OR n.name CONTAINS 'c' AS name", std::nullopt},
      {ret + "n.name || 'x' AS name", "an operator that is not allowed (||)"},
      {ret + "n.age != 1 AS name", "an operator that is not allowed (!=)"},
      {ret + "~n.age AS name", "an operator that is not allowed (~)"},
      {ret + "n.name -> 'x' AS name", "an operator that is not allowed (->)"},
      {ret + "n.age OPERATOR(pg_catalog.+) 1 AS name", "an operator that is not allowed (OPERATOR)"},
      {ret + "n.age::int AS name", std::nullopt},
      {ret + "n.age::INTEGER AS name", std::nullopt},
      {ret + "n.age::pg_bigint AS name", std::nullopt},
      {ret + "n.name::pg_text AS name", std::nullopt},
      {ret + "n.age::numeric AS name", std::nullopt},
      {ret + "n.name::text AS name", "a typecast that is not AGE's own (text)"},
      {ret + "n.name::regclass AS name", "a typecast that is not AGE's own (regclass)"},
      {ret + "n::agtype AS name", "a typecast that is not AGE's own (agtype)"},
      {ret + "{id: 1, label: 'L', properties: {}}::Vertex AS name", "a typecast to a graph value (Vertex)"},
      {ret + "startNode({id: 1, label: 'R', start_id: 1, end_id: 1, properties: {}}::edge) AS name",
       "a typecast to a graph value (edge)"},
  };
  out.insert(out.end(), std::begin(calls), std::end(calls));

  // Property values, graph ids and what reaches IN, the string matches, map
  // projections and the list conversions.
  // The reason names the byte where `at` starts in the query.
  auto subquery = [](const std::string& q, std::string_view at) { return kSubquery + std::to_string(q.find(at)); };
  const std::string k = "MATCH (m {scope: $scope, k: ";
  const std::string e = m + "-[r:KNOWS {scope: $scope, since: $scope + ''}]->(m {scope: $scope}) RETURN m.name AS name";
  const std::string x =
      m + " WHERE EXISTS { (n {scope: $scope})-[{scope: $scope, w: EXISTS { RETURN 1 }}]->() } RETURN n.name AS name";
  const std::string b = m + " WITH n.age > 1 AS b RETURN b {.x} AS name";
  const CypherForm values[] = {
      {"MATCH (m {scope: $scope, name: $name, tags: [1, -2.5, {a: 'b', c: [null, true]}]}) RETURN m.name AS name",
       std::nullopt},
      {k + "(2)}) RETURN m.name AS name", std::nullopt},
      {k + "[1, 1 + 1]}) RETURN m.name AS name", std::nullopt},
      {k + "{a: $name}}) RETURN m.name AS name", std::nullopt},
      {k + "toLower('A')}) RETURN m.name AS name", std::nullopt},
      {k + "- $name}) RETURN m.name AS name", std::nullopt},
      {k + "1 > 0}) RETURN m.name AS name", "a property value that may not be an AGE value at byte " +
                                                 std::to_string(k.size())},
      {e, std::nullopt},
      {x, subquery(x, "EXISTS { RETURN")},
      {m + " WHERE EXISTS { WITH sum(0) AS n1, n RETURN 0 } RETURN n.name AS name", std::nullopt},
      {ret + "n.id AS name", std::nullopt},
      {ret + "id(n) AS name", "a function of AGE's internal ids (id)"},
      {ret + "`start_id`(n) AS name", "a function of AGE's internal ids (start_id)"},
      {m + " WHERE n.id IN $ids OR n.name IN ['a-one'] RETURN n.name AS name", std::nullopt},
      {m + " WHERE NOT n.name IN $ids RETURN n.name AS name", std::nullopt},
      {"UNWIND $ids AS x " + m + " WHERE x IN $ids AND n.name STARTS WITH x RETURN n.name AS name", std::nullopt},
      {m + " WITH collect(n.name) AS names " + m + " WHERE n.name IN names RETURN n.name AS name", std::nullopt},
      {ret + "toLower(n.name) CONTAINS 'one' AND n.name + 'x' ENDS WITH -1 + 1 AS name", std::nullopt},
      {ret + "(n.name STARTS WITH 'a') IN [true] AS name", std::nullopt},
      {ret + "[x IN $ids WHERE x > 0 | x] AS name", std::nullopt},
      {"MATCH p = (a {scope: $scope})-[r:KNOWS*1..2 {scope: $scope}]->(b {scope: $scope}) "
       "RETURN [x IN r | x.since] AS name",
       std::nullopt},
      {ret + "n {.name} AS name, toStringList($ids) AS v, toIntegerList([n.age]) AS w", std::nullopt},
      {"WITH $ids AS l RETURN toFloatList(l) AS name", std::nullopt},
      {ret + "n IN [n] AS name", "an operand of IN that may not be an AGE value at byte " + std::to_string(ret.size())},
      {b, "a map projection of what may not be a map, node or relationship at byte " + std::to_string(b.find("b {"))},
  };
  out.insert(out.end(), std::begin(values), std::end(values));

  // What a traversal may use where: aggregates in RETURN and WITH items,
  // slices bounded by numbers, and the common forms of each.
  const std::string agg = "an aggregate outside the items of RETURN and WITH ";
  const std::string pth = "MATCH p = (a {scope: $scope})-[:KNOWS*1..2 {scope: $scope}]->(b {scope: $scope}) ";
  const CypherForm positions[] = {
      {ret + "count(n) + 1 AS c, size(collect(n.name)) AS s, collect(n)[0] AS first", std::nullopt},
      {m + " WITH n.name AS name, count(*) AS c ORDER BY c DESC LIMIT $limit RETURN name AS name", std::nullopt},
      {ret + "n.name AS name ORDER BY count(*)", agg + "(count)"},
      {m + " WHERE sum(n.age) > 1 RETURN n.name AS name", agg + "(sum)"},
      {ret + "[x IN [1] | collect(x)] AS v", agg + "(collect)"},
      {ret + "max(min(n.age)) AS v", agg + "(min)"},
      {ret + "[1, 2][count(*)] AS v", agg + "(count)"},
      {ret + "n.tags[0] AS a, n.tags[-1] AS b, n.tags[1..] AS c, n.tags[..-1] AS d, n['name'] AS e, n.tags[$i] AS f",
       std::nullopt},
      {ret + "n.tags[toInteger($i)..size(n.tags) - 1] AS v", std::nullopt},
      {pth + "RETURN nodes(p)[1].name AS v, relationships(p)[0].since AS w, length(p) AS h", std::nullopt},
      {pth + "RETURN reduce(t = 0, r IN relationships(p) | t + toInteger(r.since)) AS v", std::nullopt},
      {ret + "[y IN n.tags WHERE y <> '' | toUpper(y)] AS v, all(y IN n.tags WHERE y IS NOT NULL) AS w", std::nullopt},
      {"UNWIND $ids AS x RETURN x AS v", std::nullopt},
      {"WITH NOT true AS b UNWIND b AS x RETURN x AS v",
       "a list to UNWIND that may not be an AGE value at byte 26"},
      {"WITH NOT true AS b RETURN reduce(s = 0, x IN b | s) AS v",
       "a list of reduce() that may not be an AGE value at byte 45"},
      {"WITH NOT true AS b RETURN any(x IN b WHERE x) AS v",
       "a list of a quantifier that may not be an AGE value at byte 35"},
      {"WITH NOT true AS b RETURN b::int AS v", "a value cast that may not be an AGE value at byte 27"},
      {"WITH NOT true AS b RETURN b[0] AS v", "an indexed value that may not be a list or map at byte 27"},
      {"WITH NOT true AS b RETURN toUpper(b) AS v", std::nullopt},
      {"WITH 1::pg_bigint AS b RETURN toUpper(b) AS v", "an argument of toUpper that may not be an AGE value at byte 38"},
      {"WITH NOT true AS b RETURN 1 AS v LIMIT b", "a count of LIMIT that may not be an AGE value at byte 39"},
      {m + " WITH NOT true AS b RETURN [x IN [1] | b] AS v", std::nullopt},
      {m + " WITH 1::pg_float8 AS b RETURN [x IN [1] | b] AS v",
       "a value of a list comprehension that may not be an AGE value at byte " + std::to_string(m.size() + 43)},
  };
  out.insert(out.end(), std::begin(positions), std::end(positions));

  // What grows a traversal's memory without bound within its time-out.
  // reduce() keeps every step's value: past numbers, it grows only over
  // the graph's own lists, by what the step reads once.
  const std::string past = " (past numbers; toFloat() of a value is one) at byte ";
  auto reduce = [&](std::string what, const std::string& q, std::string_view at) {
    return std::optional(what + past + std::to_string(q.find(at)));
  };
  const std::string graph_list = "a list of reduce() not read from the graph";
  const std::string q1 = "RETURN reduce(s = '', x IN range(1, 10000) | s + '0123456789') AS v";
  const std::string q2 = "RETURN reduce(s = 0, x IN range(1, 10000) | s + '0123456789') AS v";
  const std::string q3 = ret + "reduce(s = 0, x IN [1] | s + n.name) AS v";
  const std::string q4 = ret + "reduce(s = '', t IN n.tags | s + t + s) AS v";
  const std::string q5 = ret + "reduce(s = '', t IN n.tags | s + $name) AS v";
  const CypherForm memory[] = {
      {"UNWIND range(1, 10000) AS x RETURN count(x) AS v", std::nullopt},
      {"UNWIND range(-5, 5, 2) AS x UNWIND range(10, 1, -1) AS y RETURN count(*) AS v", std::nullopt},
      {"UNWIND range(1, 1000) AS x UNWIND range(1, 1000) AS y RETURN count(*) AS v", std::nullopt},
      {"UNWIND range(1, 10001) AS x RETURN count(x) AS v", "a range() of more than 10000 numbers at byte 7"},
      {"UNWIND range(1, 1000) AS x UNWIND range(0, 1000) AS y RETURN count(*) AS v",
       "range() calls of more than 1000000 combinations at byte 34"},
      {"RETURN range(1, 1 + 1) AS v", "an argument of range() that is not an integer or a parameter at byte 16"},
      {ret + "range(0, size(n.tags)) AS v, [x IN range(0, size(n.tags) - 1) | n.tags[x]] AS w", std::nullopt},
      {ret + "range(0, size($l) + 1) AS v",
       "a size() bound of range() of a parameter or range() at byte " + std::to_string(ret.size() + 9)},
      {ret + "range(0, size(range(1, 2))) AS v",
       "a size() bound of range() of a parameter or range() at byte " + std::to_string(ret.size() + 9)},
      {ret + "range(0, size(n.tags) * 100) AS v",
       "an argument of range() that is not an integer or a parameter at byte " + std::to_string(ret.size() + 9)},
      {"UNWIND range(1, 100) AS x WITH collect(range(1, 10)) AS l RETURN size(l) AS v",
       "a collect() of range() lists"},
      {"UNWIND range(1, 100) AS x RETURN collect([y IN range(1, 10) | y]) AS v", "a collect() of range() lists"},
      {"RETURN reduce(s = 0, x IN range(1, 10) | s + x * 2.5 - abs(x) / 3) AS v", std::nullopt},
      {q1, reduce(graph_list, q1, "range")},
      {q2, reduce(graph_list, q2, "range")},
      {"RETURN reduce(s = 0, x IN [[1]] | s + x) AS v", graph_list + past + "26"},
      {"RETURN reduce(s = $i, x IN [1] | s + x) AS v",
       "a start value of reduce() from a parameter or built in the traversal" + past + "18"},
      {q3, reduce(graph_list, q3, "[1]")},
      {"RETURN reduce(s = [], x IN [1] | s + [x]) AS v",
       "a start value of reduce() from a parameter or built in the traversal" + past + "18"},
      {q4, reduce("a step of reduce() reading its accumulator twice", q4, "s + t")},
      {q5, reduce("a step of reduce() reading a parameter, range() or a value built in the traversal", q5, "s + $")},
      {"RETURN reduce(s = 0, x IN [1, 2, 3] | s + x * 2) AS v, reduce(s = 0.5, x IN [-1, 2.5] | s - x) AS w",
       std::nullopt},
      {ret + "reduce(s = toFloat(n.age), t IN n.tags | s + size(t)) AS w", std::nullopt},
      {pth + "RETURN reduce(w = 0, e IN relationships(p) | w + e.since) AS v", std::nullopt},
      // A value built in the traversal may be read any number of times,
      // but one passed on holds at most 8 copies of what it was built of:
      // a chain of them doubling would grow without end.
      {"WITH '0123456789' AS s WITH s + s AS s WITH s + 'x' AS s RETURN s + s AS v", std::nullopt},
      {m + " WITH n.name + ' ' + n.name AS s, collect(n.name) AS l RETURN s AS v, size(l) AS c, l AS w", std::nullopt},
      {m + " WITH collect(n.name) AS l WITH l, size(l) AS c, l[0] AS a WITH l + l AS l, a + a AS a RETURN l AS v",
       std::nullopt},
      {m + " WITH n, split(n.name, '-') AS p WITH n, p[0] AS a, p[1] AS b RETURN a + b AS v", std::nullopt},
      {m + " WITH {name: n.name, age: n.age} AS row RETURN collect(row) AS v", std::nullopt},
      {"WITH [1] AS s WITH s AS a, s AS b WITH a + b AS s RETURN s AS v", std::nullopt},
      {"WITH {a: 1} AS s WITH [s, (s)] AS s RETURN s AS v", std::nullopt},
      {"WITH [1] AS s UNWIND s AS x WITH *, x AS y RETURN y AS v", std::nullopt},
      {"WITH ['a'] AS s UNWIND range(1, 100) AS i RETURN collect(s) AS v", std::nullopt},
      {"WITH ['a'] AS s UNWIND s AS x RETURN collect(x) AS v", std::nullopt},
      {m + " WITH collect(n.name) AS l WITH [x IN l | x + '!'] AS l WITH [x IN l WHERE x <> ''] AS l "
           "WITH [x IN l | toUpper(x)] AS l RETURN l AS v",
       std::nullopt},
      {"WITH '0123456789' AS s WITH s + s AS s WITH s + s AS s WITH s + s AS s WITH s + s AS s WITH s + s AS s "
       "RETURN s AS v",
       "a value holding more than 8 copies of one built in the traversal (s) at byte 101"},
      {"WITH [1] AS s WITH s AS a, s AS b, s AS c WITH a + b + c AS s WITH s AS a, s AS b, s AS c "
       "WITH a + b + c AS s RETURN s AS v",
       "a value holding more than 8 copies of one built in the traversal (s) at byte 108"},
      {m + " WITH [n.name] AS l WITH [x IN l | x + x] AS l WITH [x IN l | [x, x]] AS l "
           "WITH [x IN l | x + x] AS l WITH [x IN l | x + x] AS l RETURN l AS v",
       "a value holding more than 8 copies of one built in the traversal (l) at byte " +
           std::to_string(m.size() + 127)},
      // What collect() keeps is the tenant's rows: bounded at run time, and
      // each read of it in the text may copy all of it.
      {m + " WITH collect(n.name) AS l WITH [x IN l | x + x] AS l RETURN l AS v", std::nullopt},
      {m + " WITH collect(n.name) AS l WITH [x IN l | x + x] AS l WITH [x IN l | [x, x]] AS l RETURN l AS v",
       "a list comprehension that may make more than 16 MB of the graph's values and the text (26 MB) at byte " +
           std::to_string(m.size() + 69)},
      {m + " WITH collect(n.name) AS l WITH l, size(l) AS c, l[0] AS a RETURN l + l AS v, a + a AS w", std::nullopt},
      {m + " WITH collect(n.name) AS l WITH l, size(l) AS c, l[0] AS a RETURN l + l + l AS v, a + a AS w",
       "a traversal reading collected lists more than 6 times (7)"},
      {"WITH {a: 1} AS s WITH [s, s, s, s, s, s, s, s, s] AS s RETURN s AS v",
       "a value holding more than 8 copies of one built in the traversal (s) at byte 53"},
      {"WITH split('a,b', ',') AS s WITH [x IN range(1, 100) | s] AS s RETURN s AS v",
       "a list comprehension of a value built in the traversal at byte 55"},
      // An element of the built list the range() measures, by the variable.
      {m + " WITH n, split(n.name, '-') AS parts RETURN [i IN range(0, size(parts) - 1) | parts[i] + '!'] AS v",
       std::nullopt},
      {"WITH split('a,b', ',') AS s RETURN [i IN range(size(s) - 1, 0, -1) WHERE i > 0 | s[i]] AS v", std::nullopt},
      {"WITH split('a,b', ',') AS s RETURN [i IN range(0, size(s) - 1) | s] AS v",
       "a list comprehension of a value built in the traversal at byte 65"},
      {"WITH split('a,b', ',') AS s RETURN [i IN range(0, size(s) - 1) | s[0]] AS v",
       "a list comprehension of a value built in the traversal at byte 65"},
      {"WITH split('a,b', ',') AS s RETURN [i IN range(0, 9999) | s[i]] AS v",
       "a list comprehension of a value built in the traversal at byte 58"},
      {"WITH split('a,b', ',') AS s RETURN [i IN range(0, size(s) + 9999) | s[i]] AS v",
       "a list comprehension of a value built in the traversal at byte 68"},
      {"WITH split('a,b', ',') AS s, split('c', ',') AS t RETURN [i IN range(0, size(s) - 1) | t[i]] AS v",
       "a list comprehension of a value built in the traversal at byte 87"},
      // Collecting a value that stands again in each row an UNWIND made
      // of it squares it with each such step.
      {"WITH ['a'] AS s UNWIND s AS x RETURN collect(s) AS v",
       "a collect() of a value built in the traversal over the rows of an UNWIND of one"},
      {"WITH ['a'] AS s, [1] AS t UNWIND s AS x WITH x, collect(t + x) AS t RETURN t AS v",
       "a collect() of a value built in the traversal over the rows of an UNWIND of one"},
      {"WITH ['a'] AS s UNWIND s AS x WITH collect(x) AS x WITH x AS s RETURN collect(s) AS v", std::nullopt},
      // Rows of two UNWINDs of built lists (or of range() to their size)
      // are their square; a replace() of a built value by one squares it.
      {"WITH ['a'] AS s UNWIND s AS x UNWIND s AS y RETURN collect(y) AS v",
       "a collect() over the rows of two UNWINDs of lists built in the traversal"},
      {m + " WITH collect(n.name) AS l UNWIND range(0, size(l) - 1) AS i UNWIND range(0, size(l) - 1) AS j "
           "RETURN collect(i) AS v",
       "a collect() over the rows of two UNWINDs of lists built in the traversal"},
      {m + " WITH collect(n.name) AS l UNWIND l AS x WITH collect(x) AS l UNWIND l AS y RETURN collect(y) AS v",
       std::nullopt},
      {m + " WITH n.name + '-' AS s WITH replace(s, '-', s) AS s RETURN s AS v",
       "a replace() of a value built in the traversal by one"},
      {m + " WITH n.name + '-' AS s WITH replace(s, '-', n.name) AS s, replace(n.name, 'a', s) AS t, "
           "replace(n.name + 'x', 'a', n.name + 'y') AS u RETURN s AS v",
       over("a replace()", 4096, 54)},
  };
  out.insert(out.end(), std::begin(memory), std::end(memory));

  // The graph's values are as large as a write may store: what repeats
  // them (a replace() by one, a comprehension or reduce() of one for each
  // element, a collect() of one in the rows of a stored list) is counted
  // with that bound.
  const std::string t = "MATCH (n:Tagged {scope: $scope}) ";
  const CypherForm stored[] = {
      {t + "RETURN size(replace(n.s, 'a', n.s)) AS v", over("a replace()", 4096, 45)},
      {t + "RETURN size(reduce(s = '', x IN n.tags | s + x)) AS v", over("a reduce() past numbers", 4100, 74)},
      {t + "RETURN size([i IN range(0, size(n.tags) - 1) | n.tags]) AS v", over("a list comprehension", 625, 80)},
      {t + "RETURN [x IN range(1, 1000) | n.s] AS v", over("a list comprehension", 62, 63)},
      {t + "RETURN [x IN n.tags | [y IN n.tags | y]] AS v", over("a list comprehension", 266260, 55)},
      {t + "RETURN [x IN n.tags | x + n.s] AS v", over("a list comprehension", 4100, 55)},
      {t + "RETURN reduce(s = 'ab', x IN n.tags | replace(s, 'a', 'aa')) AS v", "a step of reduce() making a replace(), split() or list of each element (past numbers; toFloat() of a value "
       "is one) at byte 71"},
      {t + "UNWIND n.tags AS x RETURN collect(n.s) AS v", "a collect() of a value read from the graph over the rows of an UNWIND of a list read from it"},
      {t + "UNWIND n.tags AS x UNWIND n.tags AS y RETURN collect(y) AS v", "a collect() over the rows of two UNWINDs of lists built in the traversal"},
      {t + "WITH n, split(n.s, '') AS c RETURN [i IN range(0, size(c) - 1) | c] AS v", over("a list comprehension", 40630, 98)},
      // An UNWIND of a stored list makes as many rows as it may hold.
      {t + "UNWIND n.tags AS x RETURN collect('" + std::string(300, 'x') + "') AS v",
       "a traversal that may make more than 16 MB of its literals, parameters and range() (22 MB)"},
      // Within the bound: each element once, the tenant's own values once,
      // a few copies.
      {t + "RETURN replace(n.s, '-', ' ') AS v, split(n.s, ',') AS w", std::nullopt},
      {t + "RETURN [x IN n.tags | x + '!'] AS v, [x IN n.tags WHERE x STARTS WITH 'a' | toUpper(x)] AS w", std::nullopt},
      {t + "RETURN [i IN range(0, size(n.tags) - 1) | n.tags[i] + '.' + toString(i)] AS v", std::nullopt},
      {t + "RETURN [x IN [1, 2, 3] | n.s] AS v, n.s + n.s + n.s AS w", std::nullopt},
      {t + "UNWIND n.tags AS x RETURN n.s AS s, collect(x) AS v, collect(size(n.s)) AS w", std::nullopt},
      {"MATCH p = (a {scope: $scope})-[*1..3 {scope: $scope}]->(b) RETURN reduce(s = '', v IN nodes(p) | s + v.name + '/') AS v",
       std::nullopt},
  };
  out.insert(out.end(), std::begin(stored), std::end(stored));

  // A variable bound to a scoped node or relationship by a MATCH needs no
  // scope of its own again while it is that one: passed on as itself by
  // WITH, not bound again, renamed, shadowed, nor in another UNION part or
  // outside the subquery that bound it. Names are case-sensitive.
  const std::string pn = "MATCH (n:Person {scope: $scope}) ";
  const std::string hop = "-[r:KNOWS {scope: $scope}]->(m {scope: $scope}) ";
  // A variable-length relationship confines only the node it leads to:
  // the node before it stays refused unless it is scoped.
  const std::string vhop = "-[r:KNOWS*1..2 {scope: $scope}]->(m {scope: $scope}) ";
  const CypherForm bound[] = {
      {pn + "OPTIONAL MATCH (n)" + hop + "RETURN n.name AS a, m.name AS b", std::nullopt},
      {pn + "MATCH (b:Person {scope: $scope}) MATCH (n)-[r:KNOWS]->(b) RETURN b.name AS b", kRelUnbound},
      {pn + "MATCH (b:Person {scope: $scope}) MATCH (n)" + hop + "MATCH (b)<-[r]-(n) RETURN b.name AS b",
       std::nullopt},
      {pn + "WHERE EXISTS((n)-[:KNOWS {scope: $scope}]->({scope: $scope})) RETURN n.name AS a", std::nullopt},
      {pn + "WHERE EXISTS { MATCH (n)" + hop + "} RETURN n.name AS a", std::nullopt},
      {pn + ", (m:Person {scope: $scope}) MATCH p = (n)-[*1..4 {scope: $scope}]-(m) RETURN length(p) AS h",
       std::nullopt},
      {pn + "WITH n MATCH (n)" + hop + "RETURN m.name AS b", std::nullopt},
      {pn + "WITH *, 1 AS one MATCH (n)" + hop + "RETURN m.name AS b", std::nullopt},
      {pn + "WITH n AS n, n.age AS age WHERE (n)" + hop + "RETURN n.name AS b", std::nullopt},
      {pn + "WITH n.name AS n MATCH (n)" + vhop + "RETURN m.name AS b", kNodeUnbound},
      {pn + "WITH n AS x MATCH (x)" + vhop + "RETURN m.name AS b", kNodeUnbound},
      {pn + "WITH *, n.name AS n MATCH (n)" + vhop + "RETURN m.name AS b", kNodeUnbound},
      {pn + "WITH count(n) AS c MATCH (n)" + vhop + "RETURN m.name AS b", kNodeUnbound},
      {pn + "UNWIND [1] AS n MATCH (n)" + vhop + "RETURN m.name AS b", kNodeUnbound},
      {pn + "MATCH n = (m {scope: $scope}) MATCH (n)" + vhop + "RETURN m.name AS b", kNodeUnbound},
      {pn + "MATCH (N)" + vhop + "RETURN m.name AS b", kNodeUnbound},
      {pn + "RETURN [n IN [1] | exists((n)" + vhop + ")] AS v", kNodeUnbound},
      {pn + "RETURN all(n IN [1] WHERE (n)" + vhop + ") AS v", kNodeUnbound},
      {pn + "RETURN reduce(s = 0, n IN [1] | s + size((n)" + vhop + ")) AS v", kNodeUnbound},
      {pn + "WHERE EXISTS { MATCH (n)" + hop + "} MATCH (m)-[*1..2 {scope: $scope}]->(k {scope: $scope}) RETURN k AS k",
       kNodeUnbound},
      {pn + "RETURN n.name AS a UNION MATCH (n)" + vhop + "RETURN m.name AS a", kNodeUnbound},
      {pn + "MATCH (n)-[r2:KNOWS {scope: $scope}]->(m) RETURN m.name AS b", std::nullopt},
      {"MATCH (n)" + vhop + "MATCH (n:Person {scope: $scope}) RETURN m.name AS b", kNodeUnbound},
      {"MATCH ()" + vhop + "MATCH ()-[r]->(m) RETURN m.name AS b", kNodeUnbound},
      {"MATCH ()" + hop + "MATCH ()-[r]->(m) RETURN m.name AS b", std::nullopt},
      {"MATCH (a {scope: $scope})" + hop + "MATCH (a)-[r]->(m) RETURN m.name AS b", std::nullopt},
      {"MATCH (a {scope: $scope})-[r:KNOWS*1..2 {scope: $scope}]->(m {scope: $scope}) MATCH (a)-[r]->(m) "
       "RETURN m.name AS b",
       kRelUnbound},
      // Pattern properties take AGE's values: a batch lookup.
      {"UNWIND $ids AS i MATCH (n {scope: $scope, id: i}) RETURN n.name AS name", std::nullopt},
      // Booleans as values.
      {pn + "RETURN toString(n.age > 35) AS a, collect(n.age > 35) AS b, [x IN [1, 2] | x > 1] AS c", std::nullopt},
      // A chain whose >= ends it, and one in parentheses, are AGE's chains.
      {pn + "WHERE 0 < n.age <= 100 >= 18 AND (1 <= 2 >= 2) = true RETURN n.name AS a", std::nullopt},
  };
  out.insert(out.end(), std::begin(bound), std::end(bound));

  // A node reached through a relationship that carries the scope needs none
  // of its own: the engine writes edges only between one tenant's vertices.
  // A variable length confines only the node it leads to, and only from one
  // hop on (a length of 0 is its start alone).
  const std::string a = "MATCH (a {scope: $scope})";
  const CypherForm ends[] = {
      {a + "-[:KNOWS {scope: $scope}]->(b) RETURN b.name AS b", std::nullopt},
      {a + "<-[:KNOWS {scope: $scope}]-(b:Person {name: $name}) RETURN b.name AS b", std::nullopt},
      {"MATCH (b)-[:KNOWS {scope: $scope}]->(a) RETURN b.name AS b", std::nullopt},
      {"MATCH ()-[r {scope: $scope}]-() RETURN count(r) AS c", std::nullopt},
      {pn + "OPTIONAL MATCH (n)-[r {scope: $scope}]-() RETURN n.name AS n, count(r) AS degree", std::nullopt},
      {pn + "WHERE exists((n)-[:LIKES {scope: $scope}]->()) RETURN n.name AS n", std::nullopt},
      {pn + "WHERE COUNT { (n)-[:KNOWS {scope: $scope}]->() } > 1 RETURN n.name AS n", std::nullopt},
      {pn + "WHERE EXISTS { MATCH (n)-[:KNOWS {scope: $scope}]->(m) WHERE m.age > 1 } RETURN n.name AS n",
       std::nullopt},
      {a + "-[:KNOWS {scope: $scope}]->(b)-[:KNOWS {scope: $scope}]->(c) RETURN c.name AS c", std::nullopt},
      {a + "-[*1..3 {scope: $scope}]->(b) RETURN b.name AS b", std::nullopt},
      {a + "<-[:KNOWS*2 {scope: $scope}]-(b:Person) RETURN b.name AS b", std::nullopt},
      {"MATCH p = (a {scope: $scope})-[*..2 {scope: $scope}]-(b) RETURN length(p) AS h", std::nullopt},
      {pn + "OPTIONAL MATCH (n)-[*1..2 {scope: $scope}]->(m) RETURN m.name AS m", std::nullopt},
      // Bound by the MATCH that confined it, for what follows.
      {a + "-[:KNOWS {scope: $scope}]->(b) MATCH (b) RETURN b.name AS b", std::nullopt},
      {a + "-[:KNOWS {scope: $scope}]->(b) WITH b MATCH (b)-[*1..2 {scope: $scope}]->(c) RETURN c.name AS c",
       std::nullopt},
      {a + "-[*1..2 {scope: $scope}]->(b) MATCH (b)<-[:KNOWS {scope: $scope}]-(c) RETURN c.name AS c", std::nullopt},
      // Still refused: a length that may be 0, the node before a variable
      // length, a relationship without the scope, a node naming another
      // scope or taking its properties from a parameter, a node of another
      // path.
      {a + "-[*0..2 {scope: $scope}]->(b) RETURN b.name AS b", kNodeUnbound},
      {"MATCH (b)-[*0..2 {scope: $scope}]->(a {scope: $scope}) RETURN b.name AS b", kNodeUnbound},
      {"MATCH (b)-[*1..2 {scope: $scope}]->(a {scope: $scope}) RETURN b.name AS b", kNodeUnbound},
      {"MATCH (b)<-[*1..2 {scope: $scope}]-(a {scope: $scope}) RETURN b.name AS b", kNodeUnbound},
      {a + "-[:KNOWS]->(b) RETURN b.name AS b", kRelUnbound},
      {a + "-[:KNOWS {scope: 'b'}]->(b) RETURN b.name AS b", kRelUnbound},
      {a + "-[:KNOWS {scope: $scope, scope: 'b'}]->(b) RETURN b.name AS b", kRelUnbound},
      {a + "-[:KNOWS {scope: $scope}]->(b {scope: 'b'}) RETURN b.name AS b", kNodeUnbound},
      {a + "-[:KNOWS {scope: $scope}]->(b $props) RETURN b.name AS b", kNodeUnbound},
      {a + "-[:KNOWS {scope: $scope}]->(b)-->(c) RETURN c.name AS c", kRelUnbound},
      {a + "-[:KNOWS {scope: $scope}]->(b)-[:KNOWS]->(c {scope: $scope}) RETURN c.name AS c", kRelUnbound},
      {a + "-[:KNOWS {scope: $scope}]->(b), (c) RETURN c.name AS c", kNodeUnbound},
      {"MATCH (c), " + a.substr(6) + "-[:KNOWS {scope: $scope}]->(c) RETURN c.name AS c", kNodeUnbound},
      {a + "-[:KNOWS {scope: $scope}]->(b) RETURN b.name AS b UNION MATCH (b) RETURN b.name AS b", kNodeUnbound},
      {pn + "WHERE exists((m)) AND exists((n)-[:KNOWS {scope: $scope}]->(m)) RETURN n.name AS n", kNodeUnbound},
  };
  out.insert(out.end(), std::begin(ends), std::end(ends));

  const CypherForm clauses[] = {
      {"CREATE (m {scope: $scope})", "a traversal only reads (CREATE)"},
      {m + " MERGE (m {scope: $scope}) RETURN m.name AS name", "a traversal only reads (MERGE)"},
      {m + " REMOVE n.name RETURN n.name AS name", "a traversal only reads (REMOVE)"},
      {m + " delete n", "a traversal only reads (delete)"},
      {m + " CALL db.labels() YIELD label RETURN label AS name", "a traversal only reads (CALL)"},
      {"EXPLAIN " + m + " RETURN n.name AS name", "a traversal only reads (EXPLAIN)"},
      {"LOAD 'age'", "a traversal only reads (LOAD)"},
      {m + " FOREACH (x IN [1] | CREATE ())", "a traversal only reads (FOREACH)"},
      {m + " RETURN n.name AS name;", std::nullopt},
      {m + " RETURN n.name AS name; MATCH (m) RETURN m.name AS name", unreadable_at(m.size() + 24)},
      {m + " RETURN n.name AS name UNION ALL " + m + " RETURN n.name AS name", std::nullopt},
      {m + " WITH n ORDER BY n.name DESC SKIP 0 LIMIT 5 WHERE n.age > 1 RETURN DISTINCT n.name AS name",
       std::nullopt},
      {"", unreadable_at(0)},
      {m, unreadable_at(m.size())},
  };
  out.insert(out.end(), std::begin(clauses), std::end(clauses));
  return out;
}

}  // namespace pgtest
