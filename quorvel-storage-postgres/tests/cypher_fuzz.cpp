// Runs generated traversals that the traversal check accepts on a real
// AGE server, as the working role the engine grants, and reports every one
// that crashes the server. Every kind of value goes into every position
// the check reads; a crash of any accepted form is a fault of the check.
//
//   cypher_fuzz SERVER_JSON [--seed N] [--count N] [--seconds S]
//               [--refused RATE] [--show N] [--chains 1] [--walks N]
//
// Each accepted form runs as the engine runs it: its rewritten text, in
// the transaction settings of a traversal. --walks N then generates N
// traversals that meet the rewrites together (walks, groupings that
// collect, DISTINCT, later MATCHes through labelled relationships, OPTIONAL
// MATCH, second walks from an end, UNWIND) and runs each accepted one as
// the engine does and as AGE's own text: a crash fails the run, and so do
// rows other than AGE's where AGE's own text answers.
//
// --chains 1 first runs the comparison chains the check refuses, as they
// are: each must crash the server, fail, or return another number of rows
// than the chain means, or the refusal guards nothing.
// SERVER_JSON describes a server of its own (pg_test_server.py start): a
// crash restarts the server and ends every session on it. --refused runs
// that share of the refused forms too, to learn which of them crash; their
// crashes are reported apart and do not fail the run. Exit status: 0 when
// no accepted form crashed, 1 when one did, 77 when the server has no AGE
// (and QUORVEL_AGE_SOURCE is unset, which asks for it).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cypher_forms.hpp"
#include "cypher_rows.hpp"
#include "graph_labels.hpp"
#include "pool.hpp"
#include "quorvel/json.hpp"
#include "quorvel/storage_postgres/storage.hpp"

using namespace quorvel;
using namespace quorvel::postgres;

namespace {

struct Server {
  std::string host, admin_password, app_password, log;
  int port = 0;
  std::string url(bool admin, const std::string& db) const {
    return "postgresql://" + std::string(admin ? "quorvel_admin:" + admin_password : "quorvel_app:" + app_password) +
           "@" + host + ":" + std::to_string(port) + "/" + db;
  }
};

Server read_server(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("no server description at " + path);
  std::stringstream text;
  text << in.rdbuf();
  auto v = json::Value::parse(text.str());
  Server s;
  s.host = v["host"];
  s.port = v["port"];
  s.admin_password = v["admin_password"];
  s.app_password = v["app_password"];
  s.log = v["log"];
  return s;
}

const std::string kGraph = "quorvel_graph";
const std::string kDb = "cypher_fuzz";

// Parameters of every kind of value AGE's parameter map can carry.
std::map<std::string, json::Value> parameters() {
  return {{"i", 1},
          {"f", 1.5},
          {"s", "a"},
          {"b", true},
          {"z", nullptr},
          {"e", json::Value::array()},
          {"l", json::Value::array({1, 2})},
          {"ll", json::Value::array({json::Value::array({1})})},
          {"m", json::Value{{"a", 1}}},
          {"em", json::Value::object()},
          {"name", "a-one"}};
}

// A form with holes: each '#' is filled with an expression.
struct Form {
  std::string text;
};

// Where values stand: every position the check reads.
const std::vector<std::string> kForms = {
    // Indexes and slices.
    "#[#]", "#[#..]", "#[..#]", "#[#..#]", "[1, 2, 3][#]", "[1, 2, 3][#..]", "[1, 2, 3][..#]", "{a: 1}[#]",
    "'abc'[#]", "#.name", "#.a", "# {.name}", "# {.*}", "# {.name, k: #}",
    // Operators.
    "# = #", "# <> #", "# < #", "# >= #", "# IN #", "# STARTS WITH #", "# ENDS WITH #", "# CONTAINS #", "# =~ #",
    "# + #", "# - #", "# * #", "# / #", "# % #", "# ^ #", "-#", "NOT #", "# AND #", "# OR #", "# XOR #",
    "# IS NULL", "# IS NOT NULL", "(#)",
    // Casts.
    "#::int", "#::integer", "#::float", "#::numeric", "#::bool", "#::boolean", "#::pg_float8", "#::pg_bigint",
    "#::pg_text", "#::path",
    // Lists, maps, comprehensions, quantifiers, reduce().
    "[#]", "[#, #]", "{k: #}", "{k: #, j: #}", "[y IN # | y]", "[y IN [1, 2] WHERE # | y]", "[y IN [1, 2] | #]",
    "[y IN # WHERE y = # | #]", "all(y IN # WHERE y = 1)", "any(y IN [1] WHERE #)", "none(y IN # WHERE #)",
    "single(y IN [1, 2] WHERE #)", "reduce(s = #, y IN [1, 2] | s)", "reduce(s = 0, y IN # | s + y)",
    "reduce(s = 0, y IN [1, 2] | #)", "reduce(s = #, y IN # | # + y)", "reduce(s = [], y IN [1] | s + #)",
    "reduce(s = 0, y IN range(1, 3) | s + y * #)", "reduce(s = 0.5, y IN # | s - toFloat(#))", "[y IN range(1, 3) | #]",
    "#[toInteger(#)..]", "#[..size(#) - 1]", "range(#, #)", "range(0, 3, #)", "range(0, size(#) - 1)",
    "range(size(#), 3)", "[y IN range(0, size(#) - 1) | #[y]]",
    // Conditionals.
    "CASE WHEN # THEN # ELSE # END", "CASE # WHEN # THEN # END", "coalesce(#, #)",
    // Subqueries and patterns.
    "EXISTS { MATCH (q {scope: $scope}) WHERE # RETURN q }", "COUNT { MATCH (q {scope: $scope}) RETURN # }",
    "exists(#.name)", "EXISTS { MATCH (q {scope: $scope, k: #}) }", "COUNT { MATCH (q {scope: $scope}) WHERE # }",
};

// Binary operators, for chains of any length: AGE chains comparisons
// (a < b < c) and its precedence mixes the rest in.
const std::vector<std::string> kOperators = {
    " = ", " <> ", " < ", " <= ", " > ", " >= ", " = ", " <= ", " >= ", " < ", " + ", " - ", " * ", " / ", " % ",
    " ^ ", " AND ", " OR ", " XOR ", " IN ", " STARTS WITH ", " ENDS WITH ", " CONTAINS ", " =~ ",
};

// AGE's functions, each with its usual number of arguments.
const std::vector<std::pair<std::string, int>> kFunctionArity = {
    {"label", 1},     {"labels", 1},       {"properties", 1},   {"keys", 1},          {"type", 1},
    {"startNode", 1}, {"endNode", 1},      {"nodes", 1},        {"relationships", 1}, {"length", 1},
    {"size", 1},      {"head", 1},         {"last", 1},         {"tail", 1},          {"range", 2},
    {"range", 3},     {"reverse", 1},      {"toBoolean", 1},    {"toBooleanList", 1}, {"toFloat", 1},
    {"toFloatList", 1}, {"toInteger", 1},  {"toIntegerList", 1}, {"toString", 1},     {"toStringList", 1},
    {"toLower", 1},   {"toUpper", 1},      {"trim", 1},         {"ltrim", 1},         {"rtrim", 1},
    {"left", 2},      {"right", 2},        {"substring", 2},    {"substring", 3},     {"replace", 3},
    {"split", 2},     {"abs", 1},          {"ceil", 1},         {"floor", 1},         {"round", 1},
    {"sign", 1},      {"rand", 0},         {"sqrt", 1},         {"exp", 1},           {"log", 1},
    {"log10", 1},     {"e", 0},            {"pi", 0},           {"sin", 1},           {"cos", 1},
    {"tan", 1},       {"asin", 1},         {"acos", 1},         {"atan", 1},          {"atan2", 2},
    {"cot", 1},       {"degrees", 1},      {"radians", 1},      {"timestamp", 0},     {"isEmpty", 1},
    {"avg", 1},       {"sum", 1},          {"min", 1},          {"max", 1},           {"collect", 1},
    {"stdev", 1},     {"stdevp", 1},       {"percentileCont", 2}, {"percentileDisc", 2}, {"count", 1},
};

// Values of every kind: AGE's own (literals, parameters, properties),
// nodes, relationships, paths, the server's own types, aggregates.
const std::vector<std::string> kLeaves = {
    "1", "0", "-1", "2", "1.5", "'a'", "''", "true", "false", "null", "[]", "[1, 2]", "['a']", "[[1]]", "{}",
    "{a: 1}", "$i", "$f", "$s", "$b", "$z", "$e", "$l", "$ll", "$m", "$em", "$missing", "NOT true", "1 > 2",
    "1 IS NULL", "isEmpty([])", "1::pg_float8", "1::pg_bigint", "'a'::pg_text", "avg(1)", "sum(1)", "count(*)",
    "collect(1)", "collect([])", "min([])", "max(1)", "stdev(1)", "percentileCont(1, 0.5)",
    "(1 IN [1])", "range(1, 2)", "toInteger('1')", "size([])",
    "EXISTS { MATCH (q {scope: $scope}) RETURN q }", "COUNT { MATCH (q {scope: $scope}) RETURN q }",
    "all(y IN [1] WHERE true)", "reduce(s = 0, y IN [1] | s + y)", "[y IN [1] | y]",
};

// The start of a query: the variables it binds, of each kind.
struct Head {
  std::string text;
  std::vector<std::string> vars;
};

const std::vector<Head> kHeads = {
    {"", {}},
    {"MATCH (n:Person {scope: $scope}) WITH n LIMIT 1 ", {"n", "n.name", "n.age", "n.tags", "n.empty", "n.none"}},
    {"MATCH p = (n {scope: $scope})-[r:KNOWS {scope: $scope}]->(m {scope: $scope}) WITH n, r, p, m LIMIT 1 ",
     {"n", "r", "p", "m", "r.since", "n.tags", "m.empty"}},
    {"MATCH (n {scope: $scope})-[rs:KNOWS*1..2 {scope: $scope}]->(m {scope: $scope}) WITH n, rs, m LIMIT 1 ",
     {"n", "rs", "m", "n.age"}},
    {"MATCH p = (n {scope: $scope})-[:KNOWS*1..2 {scope: $scope}]->(m {scope: $scope}) WITH p, n LIMIT 1 ",
     {"p", "n", "nodes(p)", "relationships(p)"}},
    {"MATCH p = (n:Person {scope: $scope})-[rz:KNOWS*0..2 {scope: $scope}]-(m:Person {scope: $scope}) "
     "WITH p, rz, m LIMIT 2 ",
     {"p", "rz", "m", "length(p)"}},
    {"MATCH (n:Person {scope: $scope}) WITH avg(n.age) AS w, collect(n) AS cn, NOT true AS bv, "
     "1::pg_float8 AS sv, sum(n.age) AS t ",
     {"w", "cn", "bv", "sv", "t"}},
    {"UNWIND [1, [], {}, 'a', null] AS u ", {"u"}},
    // A bound node, relationship or path met again, and names bound again
    // to something else.
    {"MATCH (n:Person {scope: $scope}) OPTIONAL MATCH (n)-[r:KNOWS {scope: $scope}]->(m) WITH n, r, m LIMIT 2 ",
     {"n", "r", "m", "m.name", "r.since"}},
    {"MATCH (n:Person {scope: $scope}) WITH n, n.age AS m, [n] AS r LIMIT 1 ", {"n", "m", "r"}},
    {"MATCH p = (n {scope: $scope})-[r:KNOWS {scope: $scope}]->(m {scope: $scope}) WITH n.name AS n, r, p AS m ",
     {"n", "r", "m"}},
    {"MATCH (n:Person {scope: $scope}) WITH collect(n) AS l UNWIND l AS n WITH n, l ", {"n", "l"}},
    {"UNWIND $l AS i MATCH (n {scope: $scope, age: i * 30}) WITH n, i ", {"n", "i", "n.age"}},
    // Values built in the traversal, passed on and read again.
    {"MATCH (n:Person {scope: $scope}) WITH collect(n.name) AS names, collect({name: n.name, age: n.age}) AS rows, "
     "collect(n.tags) AS tl, collect(n) AS ns ",
     {"names", "rows", "tl", "ns", "names[0]", "rows[0]", "rows[0].age", "tl[0]"}},
    {"MATCH (n:Person {scope: $scope}) WITH n, split(n.name, '-') AS parts, {name: n.name, tags: n.tags} AS row, "
     "[n.age, n.name, n] AS pair LIMIT 2 ",
     {"n", "parts", "row", "pair", "parts[0]", "row.tags", "pair[2]", "pair[0]"}},
    {"UNWIND [[1, 'a'], {k: [2]}, 'b-c', [], null] AS u WITH u, [u, u] AS uu, {a: u} AS um, u + u AS u2 ",
     {"u", "uu", "um", "u2", "uu[1]", "um.a"}},
    {"MATCH (n:Person {scope: $scope}) WITH collect([n, n.name]) AS pairs UNWIND pairs AS pr WITH pr, pairs ",
     {"pr", "pairs", "pr[0]", "pr[1]"}},
};

// Where the generated expression stands in the query.
const std::vector<std::string> kTails = {
    "RETURN # AS v",
    "RETURN # AS v",
    "RETURN # AS v",
    "WITH # AS w RETURN w AS v",
    "WITH # AS w RETURN [1, 2][w] AS v",
    "WITH # AS w RETURN [1, 2][..w] AS v",
    "UNWIND # AS u RETURN u AS v",
    "WITH 1 AS one WHERE # RETURN one AS v",
    "RETURN 1 AS v ORDER BY #",
    "RETURN 1 AS v SKIP #",
    "RETURN 1 AS v LIMIT #",
    "MATCH (x {scope: $scope, k: #}) RETURN x.name AS v",
    "RETURN size(collect(#)) AS v",
    "WITH # AS w WHERE # RETURN w AS v",
    "WITH # AS w ORDER BY # DESC RETURN w AS v",
    "RETURN DISTINCT # AS v, # AS w",
    "MATCH (x {scope: $scope}) WHERE # RETURN x.name AS v",
    "OPTIONAL MATCH (x:Person {scope: $scope}) WHERE # RETURN x.name AS v",
    "MATCH (x {scope: $scope})-[y:KNOWS {scope: $scope, since: #}]->(z {scope: $scope}) RETURN z.name AS v",
    "UNWIND # AS i MATCH (x {scope: $scope, age: i}) RETURN x.name AS v",
    "RETURN 1 AS v UNION RETURN # AS v",
    "RETURN EXISTS { MATCH (q {scope: $scope}) WHERE # } AS v",
    "RETURN COUNT { MATCH (q {scope: $scope}) WHERE # } AS v",
    "UNWIND [1, 2] AS k WITH k, # AS w RETURN collect(w) AS v",
    "WITH *, # AS w RETURN w AS v",
    // '@' stands for one of the head's variables, met again in a pattern.
    "MATCH (@)-[y:KNOWS {scope: $scope}]->(z {scope: $scope}) RETURN z.name AS v, # AS w",
    "OPTIONAL MATCH (@)<-[y {scope: $scope}]-(z {scope: $scope}) RETURN count(z) AS v",
    "MATCH (z {scope: $scope})-[@]->(w {scope: $scope}) RETURN w.name AS v",
    "MATCH (@:Person) RETURN # AS v",
    "MATCH (@ {name: #}) RETURN 1 AS v",
    "MATCH p = (@)-[*1..2 {scope: $scope}]-(z {scope: $scope}) RETURN length(p) AS v",
    "MATCH p = (@)-[*0..2 {scope: $scope}]->(z {scope: $scope}) RETURN length(p) AS v, # AS w",
    "MATCH (x {scope: $scope}) WHERE (@)-[:KNOWS {scope: $scope}]->(x) RETURN x.name AS v",
    "RETURN EXISTS((@)-[{scope: $scope}]->({scope: $scope})) AS v, # AS w",
    "WITH @ AS x MATCH (x)-[y {scope: $scope}]-(z {scope: $scope}) RETURN z.name AS v",
    "RETURN EXISTS { MATCH (@)-[y {scope: $scope}]->(z) WHERE # } AS v",
    // Nodes without a scope of their own, confined by the scoped
    // relationship that reaches them: new, anonymous, or a name met again.
    "MATCH (@)-[y:KNOWS {scope: $scope}]->(z) RETURN z.name AS v, # AS w",
    "OPTIONAL MATCH (@)-[y {scope: $scope}]-() RETURN count(y) AS v, # AS w",
    "MATCH (z)<-[@]-() RETURN z.name AS v",
    "RETURN exists((@)-[:KNOWS {scope: $scope}]->()) AS v, # AS w",
    "RETURN COUNT { (@)-[:KNOWS {scope: $scope}]->(z) WHERE # } AS v",
    "MATCH (@ {name: #})<-[:KNOWS {scope: $scope}]-(z) RETURN z.name AS v",
    "MATCH (x {scope: $scope})-[*1..2 {scope: $scope}]->(@) RETURN # AS v",
    "MATCH p = (x {scope: $scope})-[:KNOWS*1..2 {scope: $scope}]-(z) RETURN length(p) AS v, # AS w",
    "OPTIONAL MATCH (@)-[:KNOWS*1..2 {scope: $scope}]->(z) RETURN z AS v, # AS w",
    // A value built in the traversal read many times, and collected.
    "WITH # AS w WITH w, w AS x, size(w) AS c RETURN collect(w) AS v, collect(x) AS y, c AS z",
    "WITH # AS w WITH w, w[0] AS a, w[1] AS b, w[..1] AS c RETURN a AS v, b AS x, collect(c) AS y",
    "WITH {a: #, b: #} AS w RETURN collect(w) AS v",
    "WITH [#, #] AS w WITH w + w AS w, w[0] AS a RETURN collect(w) AS v, collect(a) AS x",
    "WITH # AS w WITH w, {k: w, j: [w, #]} AS m WITH collect(m) AS l, collect(w) AS x RETURN l AS v, x AS y",
    "WITH # AS w UNWIND w AS x RETURN collect(x) AS v, collect(w) AS y",
    "WITH # AS w WITH w + w AS w WITH w + w AS w RETURN w AS v, # AS x",
    "WITH [y IN # | y] AS w RETURN [z IN w | [z, z]] AS v, collect(w) AS x",
    "WITH # AS w UNWIND w AS x UNWIND range(0, size(w) - 1) AS y RETURN collect(y) AS v, collect(x) AS z",
    "WITH # AS w RETURN replace(w, #, w) AS v, replace(#, 'a', w) AS x",
};

class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  std::string query() {
    const Head& head = pick(kHeads);
    std::string tail = pick(kTails);
    leaves_ = kLeaves;
    leaves_.insert(leaves_.end(), head.vars.begin(), head.vars.end());
    // A head's own variables are what most positions want to read.
    for (int i = 0; i < 3; ++i) leaves_.insert(leaves_.end(), head.vars.begin(), head.vars.end());
    if (auto at = tail.find('@'); at != std::string::npos) {
      std::vector<std::string> names = {"n", "x"};
      for (const auto& v : head.vars)
        if (v.find('.') == std::string::npos && v.find('(') == std::string::npos) names.push_back(v);
      tail.replace(at, 1, pick(names));
    }
    // Mostly two levels of expression, often three or four.
    return head.text + fill(tail, 3 + std::uniform_int_distribution<int>(0, 2)(rng_));
  }

 private:
  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng_)];
  }

  std::string fill(std::string form, int depth) {
    std::string out;
    for (char c : form) {
      if (c == '#') out += expr(depth - 1);
      else out.push_back(c);
    }
    return out;
  }

  std::string expr(int depth) {
    const int roll = std::uniform_int_distribution<int>(0, 9)(rng_);
    if (depth <= 0 || roll < 3) return pick(leaves_);
    if (roll < 4) return chain(depth);
    if (roll < 6) {
      const auto& [name, arity] = pick(kFunctionArity);
      std::string call = name + "(";
      for (int i = 0; i < arity; ++i) call += (i ? ", " : "") + expr(depth - 1);
      return call + ")";
    }
    return fill(pick(kForms), depth);
  }

  // Two to six operands joined by any operators; an operand may carry a
  // NOT or a minus before it, or IS NULL after it.
  std::string chain(int depth) {
    const int n = std::uniform_int_distribution<int>(2, 6)(rng_);
    std::string out;
    for (int i = 0; i < n; ++i) {
      if (i) out += pick(kOperators);
      const int mark = std::uniform_int_distribution<int>(0, 11)(rng_);
      if (mark == 0) out += "NOT ";
      if (mark == 1) out += "-";
      out += std::uniform_int_distribution<int>(0, 1)(rng_) ? pick(leaves_) : expr(depth - 1);
      if (mark == 2) out += " IS NULL";
      if (mark == 3) out += " IS NOT NULL";
    }
    return out;
  }

  std::mt19937_64 rng_;
  std::vector<std::string> leaves_;
};

// Traversals that meet the rewrites together: a walk (a variable length,
// which the engine writes as an expansion, or a fixed one), then clauses
// that group and collect, keep DISTINCT rows, match again through labelled
// relationships from any node bound so far (a walk's end among them),
// OPTIONAL MATCH, walk again from an end, and UNWIND what was collected.
class Walks {
 public:
  explicit Walks(std::uint64_t seed) : rng_(seed) {}

  std::string query() {
    nodes_.clear();
    lists_.clear();
    paths_.clear();
    next_ = 0;
    std::string q = walk("a", true);
    const int steps = std::uniform_int_distribution<int>(1, 4)(rng_);
    for (int i = 0; i < steps; ++i) q += step();
    return q + ending();
  }

 private:
  static constexpr const char* kScope = "{scope: $scope}";

  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng_)];
  }
  // True once in `in`, or `of` times in `in`.
  bool coin(int in = 2, int of = 1) { return std::uniform_int_distribution<int>(0, in - 1)(rng_) < of; }
  std::string fresh(const char* stem) { return stem + std::to_string(++next_); }

  // MATCH from `from` (new, or a node bound before) along a variable or
  // fixed length to a new node.
  std::string walk(const std::string& from, bool first) {
    const bool bound = !first;
    std::string q = "MATCH ";
    std::string path;
    if (coin(4)) {
      path = fresh("p");
      q += path + " = ";
    }
    q += "(" + from;
    if (!bound) q += std::string(coin() ? ":Person " : " ") + kScope;
    q += ")";
    const bool left = coin(3), both = !left && coin(3);
    q += left ? "<-[" : "-[";
    std::string rel;
    if (coin(3)) {
      rel = fresh("rs");
      q += rel;
    }
    q += pick(std::vector<std::string>{"", ":KNOWS", ":LIKES", ":AT"});
    const bool variable = !coin(4);
    if (variable) q += pick(std::vector<std::string>{"*1..1", "*1..2", "*0..2", "*2..3", "*2", "*..3", "*1..4", "*0..1"});
    q += std::string(" ") + kScope + "]";
    q += left ? "-" : both ? "-" : "->";
    const std::string to = fresh("b");
    q += "(" + to + pick(std::vector<std::string>{"", ":Person", ":Place", ":Note"});
    if (coin()) q += std::string(" ") + kScope;
    q += ")";
    if (coin(4)) q += " WHERE " + to + ".name <> 'zz'";
    if (first) nodes_.push_back(from);
    nodes_.push_back(to);
    if (!path.empty()) paths_.push_back(path);
    if (!rel.empty() && variable) lists_.push_back(rel);
    return q + " ";
  }

  std::string step() {
    switch (std::uniform_int_distribution<int>(0, 7)(rng_)) {
      case 0:
      case 7: {  // a grouping that collects
        const std::string key = pick(nodes_), of = pick(nodes_), l = fresh("l");
        const std::string what = pick(std::vector<std::string>{of, of + ".name", of + ".age", "[" + of + ".name, 1]"});
        std::string q = "WITH " + key + ", collect(" + what + ") AS " + l;
        if (coin()) q += ", count(*) AS " + fresh("c");
        nodes_ = {key};
        paths_.clear();
        lists_ = {l};
        return q + " ";
      }
      case 1: {  // DISTINCT rows of some nodes
        std::vector<std::string> keep = {pick(nodes_)};
        if (nodes_.size() > 1 && coin()) keep.push_back(pick(nodes_));
        std::sort(keep.begin(), keep.end());
        keep.erase(std::unique(keep.begin(), keep.end()), keep.end());
        std::string q = "WITH DISTINCT ";
        for (std::size_t i = 0; i < keep.size(); ++i) q += (i ? ", " : "") + keep[i];
        nodes_ = keep;
        paths_.clear();
        lists_.clear();
        return q + " ";
      }
      case 2:
      case 3: {  // a labelled relationship from a node bound so far
        const std::string from = pick(nodes_), to = fresh("c");
        const bool optional = coin(3), left = coin(3), right = !left && coin(3, 2);
        std::string q = std::string(optional ? "OPTIONAL " : "") + "MATCH (" + from + ")" + (left ? "<-[" : "-[") +
                        (coin(3) ? "" : fresh("r")) +
                        pick(std::vector<std::string>{":KNOWS", ":LIKES", ":AT"}) + " " + kScope + "]-" +
                        (right ? ">" : "") + "(" + to + ")";
        nodes_.push_back(to);
        return q + " ";
      }
      case 4:  // a second walk from a walk's end, or any node bound
        return walk(nodes_.size() > 1 && coin() ? nodes_[1] : pick(nodes_), false);
      case 5: {  // pass one node on, then match from it
        const std::string n = pick(nodes_);
        nodes_ = {n};
        paths_.clear();
        lists_.clear();
        return "WITH " + n + " " + walk(n, false);
      }
      default: {  // unwind what was collected
        if (lists_.empty()) return "";
        const std::string u = fresh("u");
        const std::string q = "UNWIND " + pick(lists_) + " AS " + u + " ";
        return q;
      }
    }
  }

  std::string ending() {
    const std::string n = pick(nodes_);
    std::vector<std::string> forms = {"count(*) AS v",
                                      n + ".name AS v, count(*) AS w",
                                      "collect(" + n + ".name) AS v",
                                      n + " AS v",
                                      "DISTINCT " + n + ".name AS v",
                                      n + ".name AS v ORDER BY v LIMIT 3"};
    for (const auto& l : lists_) forms.push_back("size(" + l + ") AS v, " + n + ".name AS w");
    for (const auto& p : paths_) forms.push_back(p + " AS v");
    return "RETURN " + pick(forms);
  }

  std::mt19937_64 rng_;
  std::vector<std::string> nodes_, lists_, paths_;
  int next_ = 0;
};

std::string dollar_quoted(const std::string& q) { return graph::dollar_tag(q) + " " + q + " " + graph::dollar_tag(q); }

// A working-role session on the fuzz database that runs a traversal's
// statement as the engine does.
class Runner {
 public:
  Runner(const Server& s, std::string params_json) : s_(s), params_json_(std::move(params_json)) {}

  // Ok, failed (an error of the statement), or crashed.
  enum Outcome { Ok, Failed, Crashed };

  Outcome run(const std::string& sql, std::string* error, int* rows = nullptr,
              const std::vector<std::string>& prepare = {}, const std::string* params_json = nullptr,
              std::vector<std::vector<json::Value>>* out = nullptr, int columns = 1) {
    if (!conn_ || (*conn_).broken()) connect();
    Params p;
    p.text(params_json ? *params_json : params_json_);
    PgResult<void> r = conn_->run("BEGIN");
    if (r && !load_age(*conn_)) r = conn_->run("SELECT 'AGE is not available'::regclass");
    if (r) r = conn_->run(kAgeSearchPath);
    if (r) r = conn_->run("SELECT set_config('quorvel.scope', 'a', true)");
    for (const auto& s : prepare)
      if (r) r = conn_->run(s);
    if (r) {
      auto q = conn_->query(sql, p);
      if (q && rows) *rows = q->size();
      if (q && out)
        for (int i = 0; i < q->size(); ++i) {
          auto& row = out->emplace_back();
          for (int c = 0; c < columns; ++c) row.push_back(graph::traversal_value(q->text(i, c)));
        }
      if (!q) r = std::unexpected(std::move(q.error()));
    }
    if (r) {
      (void)conn_->run("ROLLBACK");
      return Ok;
    }
    if (error) *error = r.error().message;
    // A session opened before and idle since is dropped only when a
    // server process crashed; this one alone may also end by its time-out.
    // The server ends the other sessions a moment after a process crashed.
    if (conn_->broken()) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const bool crashed = !watch_alive();
    if (!crashed) {
      (void)conn_->run("ROLLBACK");
      // A failed traversal may leave AGE's caches half made: a fresh
      // session for the next one, as the engine does.
      conn_.reset();
      return Failed;
    }
    conn_.reset();
    watch_.reset();
    recover();
    return Crashed;
  }

 private:
  bool watch_alive() {
    if (!watch_) return false;
    auto r = watch_->query("SELECT pg_backend_pid()");
    return r && r->int64(0, 0) == watch_pid_;
  }

  // Sessions of the working role, waiting out a server that restarts.
  std::unique_ptr<Conn> open() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
      auto c = Conn::open(s_.url(false, kDb), std::chrono::seconds(5));
      if (c && (*c)->query("SELECT 1")) return std::move(*c);
      if (std::chrono::steady_clock::now() > until)
        throw std::runtime_error("the server did not come back: " + (c ? std::string() : c.error().message));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  void connect() {
    conn_ = open();
    if (!watch_) {
      watch_ = open();
      auto pid = watch_->query("SELECT pg_backend_pid()");
      watch_pid_ = pid ? pid->int64(0, 0).value_or(0) : 0;
    }
  }

  // The server restarts by itself after a crash.
  void recover() { connect(); }

  const Server& s_;
  std::string params_json_;
  std::unique_ptr<Conn> conn_, watch_;
  std::int64_t watch_pid_ = 0;
};

// A traversal as it is, without the check, with one column for each of
// `columns`.
std::string raw_sql(const std::string& q, const std::vector<std::string>& columns = {"v"}) {
  std::string select, defs;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    select += (i ? ", " : "") + std::string("ag_catalog.agtype_out(") + columns[i] + ")";
    defs += (i ? ", " : "") + columns[i] + " ag_catalog.agtype";
  }
  return "SELECT " + select + " FROM ag_catalog.cypher('" + kGraph + "', " + dollar_quoted(q) + ", $1) AS (" + defs +
         ")";
}


// The settings the engine runs a checked traversal with.
std::vector<std::string> settings(const graph::Traversal& t) {
  std::vector<std::string> out = {graph::kRowSettings};
  if (t.expanded) out.push_back(graph::kExpansionSettings);
  return out;
}

std::size_t signal_lines(const std::string& log) {
  std::ifstream in(log);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find("terminated by signal") != std::string::npos) ++n;
  return n;
}

void setup(const Server& s) {
  {
    auto c = Conn::open(s.url(true, "postgres"));
    if (!c) throw std::runtime_error(c.error().message);
    if (!(*c)->run("DROP DATABASE IF EXISTS " + kDb + " WITH (FORCE)") || !(*c)->run("CREATE DATABASE " + kDb))
      throw std::runtime_error("cannot make the fuzz database");
  }
  auto store = rt::block_on(PostgresStorage::connect_with_admin(s.url(false, kDb), s.url(true, kDb)));
  if (!store) throw std::runtime_error(store.error().message());
  using write_op::GraphEdgeUpsert, write_op::GraphNodeUpsert;
  for (const char* sc : {"a", "b"}) {
    const Scope scope = Scope::make(sc).value();
    std::vector<WriteOp> ops = {
        GraphNodeUpsert{kGraph, "\x01", "Person",
                        json::Value{{"name", std::string(sc) + "-one"}, {"age", 30}, {"tags", json::Value::array({"x"})},
                                    {"empty", json::Value::array()}, {"a", json::Value{{"b", 1}}}}},
        GraphNodeUpsert{kGraph, "\x02", "Person", json::Value{{"name", std::string(sc) + "-two"}, {"age", 40.5}}},
        GraphNodeUpsert{kGraph, "\x03", "Note", json::Value{{"name", ""}, {"empty", json::Value::object()}}},
        GraphEdgeUpsert{kGraph, "\x01", "\x02", "KNOWS", json::Value{{"since", 2020}}},
        GraphEdgeUpsert{kGraph, "\x02", "\x03", "KNOWS", json::Value{{"since", json::Value::array()}}},
        // For the walks: a place, a cycle, a self-loop, edges both ways.
        GraphNodeUpsert{kGraph, "\x04", "Place", json::Value{{"name", std::string(sc) + "-home"}}},
        GraphEdgeUpsert{kGraph, "\x03", "\x01", "KNOWS", {}},
        GraphEdgeUpsert{kGraph, "\x02", "\x01", "LIKES", {}},
        GraphEdgeUpsert{kGraph, "\x02", "\x02", "LIKES", {}},
        GraphEdgeUpsert{kGraph, "\x01", "\x04", "AT", {}},
        GraphEdgeUpsert{kGraph, "\x02", "\x04", "AT", {}},
    };
    auto w = rt::block_on((*store)->atomic_write(scope, ops));
    if (!w) throw std::runtime_error(w.error().message());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: cypher_fuzz SERVER_JSON [--seed N] [--count N] [--seconds S] [--refused RATE] [--show N] "
                 "[--chains 1] [--walks N]\n";
    return 2;
  }
  std::uint64_t seed = 1;
  std::size_t count = 1000, show = 20, walks = 0;
  double seconds = 1e9, refused_rate = 0;
  bool chains = false;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--seed") seed = std::stoull(value);
    else if (flag == "--count") count = std::stoull(value);
    else if (flag == "--seconds") seconds = std::stod(value);
    else if (flag == "--refused") refused_rate = std::stod(value);
    else if (flag == "--show") show = std::stoull(value);
    else if (flag == "--chains") chains = value == "1";
    else if (flag == "--walks") walks = std::stoull(value);
    else {
      std::cerr << "unknown flag " << flag << "\n";
      return 2;
    }
  }
  const Server s = read_server(argv[1]);
  {
    auto c = Conn::open(s.url(true, "postgres"));
    if (!c) throw std::runtime_error(c.error().message);
    if ((*c)->query("SELECT 1 FROM pg_available_extensions WHERE name = 'age'")->size() == 0) {
      std::cout << "Apache AGE is not installed in the fuzz server (set QUORVEL_AGE_SOURCE)\n";
      return std::getenv("QUORVEL_AGE_SOURCE") ? 1 : 77;
    }
  }
  setup(s);
  const Scope scope = Scope::make("a").value();
  auto params = parameters();
  json::Value map = json::Value::object();
  for (const auto& [k, v] : params) map[k] = v;
  map["scope"] = "a";
  Runner runner(s, json::dump(map));
  const std::size_t signals_before = signal_lines(s.log);
  std::size_t known_crashes = 0;
  if (chains) {
    bool all = true;
    for (const auto& c : pgtest::cypher_chain_forms()) {
      if (graph::traversal(scope, GraphQuery{kGraph, c.query, params})) {
        std::cout << "chain accepted by the check: " << c.query << "\n";
        all = false;
      }
      std::string error;
      int rows = -1;
      const auto outcome = runner.run(raw_sql(c.query), &error, &rows);
      known_crashes += outcome == Runner::Crashed;
      const bool broken = outcome != Runner::Ok || rows != c.rows;
      std::cout << (broken ? "chain broken on AGE" : "CHAIN RUNS RIGHT ON AGE") << " ("
                << (outcome == Runner::Crashed ? "crashed" : outcome == Runner::Failed ? "failed: " + error
                                                                                         : std::to_string(rows) + " rows, " +
                                                                                               std::to_string(c.rows) + " meant")
                << "): " << c.query << std::endl;
      all = all && broken;
    }
    if (!all) return 1;
  }

  Generator gen(seed);
  std::mt19937_64 sample(seed ^ 0x5eed);
  std::size_t generated = 0, accepted = 0, run = 0, ok = 0, crashed = 0, refused_run = 0, refused_crashed = 0;
  std::vector<std::string> crashes, refused_crashes;
  std::map<std::string, std::size_t> reasons;
  std::map<std::string, std::string> examples;  // of each reason a walk was refused for
  const auto start = std::chrono::steady_clock::now();
  while (generated < count &&
         std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < seconds) {
    const std::string q = gen.query();
    ++generated;
    auto statement = graph::traversal(scope, GraphQuery{kGraph, q, params});
    std::string sql;
    if (statement) {
      ++accepted;
      sql = statement->sql;
    } else {
      std::string why = statement.error().detail();
      if (auto at = why.find(" at byte "); at != std::string::npos) why.resize(at);
      ++reasons[why];
      if (std::uniform_real_distribution<double>(0, 1)(sample) >= refused_rate) continue;
      sql = raw_sql(q);
    }
    std::string error;
    const auto outcome = statement ? runner.run(sql, &error, nullptr, settings(*statement), &statement->params_json)
                                   : runner.run(sql, &error);
    if (statement) {
      ++run;
      if (outcome == Runner::Ok) ++ok;
      if (outcome == Runner::Crashed) {
        ++crashed;
        crashes.push_back(q);
        std::cout << "CRASH (accepted): " << q << std::endl;
      }
    } else {
      ++refused_run;
      if (outcome == Runner::Crashed) {
        ++refused_crashed;
        refused_crashes.push_back(q + "\n    refused: " + statement.error().detail());
      }
    }
  }
  // The walks: each accepted one runs as the engine runs it and as AGE's
  // own text, and must not crash the server; where AGE answers, the
  // engine's rows must be AGE's.
  Walks walker(seed);
  std::size_t walked = 0, walks_accepted = 0, walks_answered = 0, walk_crashes = 0;
  std::vector<std::string> differ;
  for (; walked < walks; ++walked) {
    const std::string q = walker.query();
    auto statement = graph::traversal(scope, GraphQuery{kGraph, q, params});
    if (!statement) {
      std::string why = statement.error().detail();
      if (auto at = why.find(" at byte "); at != std::string::npos) why.resize(at);
      if (++reasons["walk: " + why] == 1) examples["walk: " + why] = q;
      continue;
    }
    ++walks_accepted;
    const int columns = static_cast<int>(statement->columns.size());
    std::vector<std::vector<json::Value>> ours, own;
    std::string error, own_error;
    const auto outcome = runner.run(statement->sql, &error, nullptr, settings(*statement), &statement->params_json,
                                    &ours, columns);
    if (outcome == Runner::Crashed) {
      ++crashed;
      ++walk_crashes;
      crashes.push_back(q);
      std::cout << "CRASH (accepted walk): " << q << std::endl;
      continue;
    }
    const auto age = runner.run(raw_sql(q, statement->columns), &own_error, nullptr, {}, nullptr, &own, columns);
    known_crashes += age == Runner::Crashed;
    if (age == Runner::Crashed) std::cout << "AGE's own text crashes (the engine's did not): " << q << std::endl;
    if (age != Runner::Ok) continue;
    ++walks_answered;
    if (outcome != Runner::Ok) differ.push_back(q + "\n    failed: " + error);
    else if (pgtest::unordered_rows(ours) != pgtest::unordered_rows(own))
      differ.push_back(q + "\n    rows: " + std::to_string(ours.size()) + ", AGE's: " + std::to_string(own.size()));
  }
  if (walks > 0) {
    std::cout << "walks: generated " << walked << ", accepted " << walks_accepted << ", AGE's own answered "
              << walks_answered << ", crashed " << walk_crashes << ", other rows than AGE's " << differ.size() << "\n";
    for (std::size_t i = 0; i < std::min(show, differ.size()); ++i) std::cout << "walk unlike AGE's: " << differ[i] << "\n";
  }
  const std::size_t signals = signal_lines(s.log) - signals_before;
  std::cout << "seed " << seed << ": generated " << generated << ", accepted " << accepted << ", run " << run
            << " (" << ok << " returned rows, " << run - ok - crashed << " failed in AGE), crashed " << crashed
            << "; refused run " << refused_run << ", of which crashed " << refused_crashed
            << "; 'terminated by signal' in the server log: " << signals << "\n";
  std::cout << "refusals by reason:\n";
  for (const auto& [why, n] : reasons) {
    std::cout << "  " << n << "  " << why << "\n";
    if (auto e = examples.find(why); e != examples.end()) std::cout << "      e.g. " << e->second << "\n";
  }
  for (std::size_t i = 0; i < std::min(show, refused_crashes.size()); ++i)
    std::cout << "refused form that crashes: " << refused_crashes[i] << "\n";
  for (const auto& q : crashes) std::cout << "accepted form that crashes: " << q << "\n";
  return crashed == 0 && differ.empty() && signals == refused_crashed + known_crashes ? 0 : 1;
}
