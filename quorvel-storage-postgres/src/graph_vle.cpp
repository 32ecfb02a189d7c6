// Variable-length relationships as fixed-length patterns. AGE answers
// `(a)-[r:R*1..3 {scope: $scope}]->(b)` from a cache of every vertex and
// edge of the graph, all tenants', loaded into the session first (a small
// tenant's traversal beside a million edges: 2 s and 300 MB). A clause
//   MATCH p = (a A)-[r:R*lo..hi {P}]->(b B {Q}) WHERE w
// is written instead as
//   MATCH (a A) UNWIND range(lo, hi) AS n
//   OPTIONAL MATCH p_k = (a_k A)-[e_k_1:R]->()-...->(b_k B)          (k = lo..hi)
//     WHERE n = k AND id(a_k) = CASE n WHEN k THEN id(a) END AND e_k_j.P = ... AND b_k.Q = ...
//   WITH *, CASE n WHEN k THEN b_k ... END AS b, CASE n WHEN k THEN [e_k_1, ...] ... END AS r,
//        CASE n WHEN k THEN p_k ... END AS p
//   WHERE CASE n WHEN k THEN e_k_1 ... END IS NOT NULL AND (w)
// Each row of a and length k meets only its own OPTIONAL MATCH (the others
// give one row of nulls, and a null key passes a hash join untouched), so
// every path comes once, as AGE's own match gives it; a fixed-length
// pattern keeps its edges distinct, as AGE's variable-length match does.
// Each length starts from the start's own pattern (its index finds it) and
// tests the other properties as equalities, which no index serves: with a
// property map (containment, which the planner guesses matches a few rows)
// it read the tenant's whole relation for each length (7.5 s at 300,000
// edges); this way it walks from the start through the edges' start and
// end indexes. Equality is containment for strings and booleans only.
// A lower bound of 0 adds the start itself, found again by its own pattern
// and meeting the end's properties (and label, which must be the start's).
// Only that clause form is rewritten: a variable length with no upper bound,
// more than kMaxHops, other property values, or standing
// in OPTIONAL MATCH, in an expression or beside other patterns keeps AGE's
// own match.
#include <algorithm>
#include <charconv>

#include "cypher_tokens.hpp"
#include "quorvel/core/text.hpp"
#include "quorvel/json.hpp"

namespace quorvel::postgres::graph {

namespace {

// AGE's fixed-length patterns take long to plan past this: *1..4 about 120 ms,
// *1..5 about 900 ms, whatever the graph holds.
constexpr int kMaxHops = 4;
constexpr std::string_view kPrefix = "quorvel_vle_";

using K = CypherToken::Kind;

bool is_char(const CypherToken& t, char c) { return t.kind == K::Char && t.c == c; }
bool is_kw(const CypherToken& t, std::string_view w) { return t.kind == K::Keyword && t.text == w; }

// Token i begins a clause (WITH in STARTS WITH and ENDS WITH does not).
bool clause_start(const std::vector<CypherToken>& t, std::size_t i) {
  if (is_kw(t[i], "with")) return !(i > 0 && (is_kw(t[i - 1], "starts") || is_kw(t[i - 1], "ends")));
  for (std::string_view w : {"match", "optional", "return", "unwind", "union"})
    if (is_kw(t[i], w)) return true;
  return t[i].kind == K::End || is_char(t[i], ';');
}

std::optional<int> integer(const CypherToken& t) {
  if (t.kind != K::Int || !std::all_of(t.text.begin(), t.text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  int v = 0;
  auto [p, ec] = std::from_chars(t.text.data(), t.text.data() + t.text.size(), v);
  if (ec != std::errc() || p != t.text.data() + t.text.size()) return std::nullopt;
  return v;
}

// A pattern's property map as equalities (key, value as written).
using Equalities = std::vector<std::pair<std::string, std::string>>;

struct Node {
  std::string var;     // empty when anonymous
  std::string rest;    // labels and properties, as written
  std::string labels;  // as written, without the space after them
  Equalities props;
};

struct Clause {
  std::size_t begin = 0, end = 0;  // bytes of the text replaced
  std::string path, rel_var, rel_label;
  Equalities rel_props;
  Node a, b;
  std::string left, right;  // the arrow's two halves around [...]
  int lo = 1, hi = 0;
  std::string where;
};

class Rewriter {
 public:
  Rewriter(std::string_view q, std::vector<CypherToken> t, const std::map<std::string, json::Value>* params)
      : q_(q), t_(std::move(t)), params_(params) {}

  std::string run() {
    for (const auto& t : t_)
      if (t.kind == K::Name && t.text.starts_with(kPrefix)) return std::string(q_);
    for (std::size_t i = 0; i + 1 < t_.size(); ++i) {
      if (!(is_kw(t_[i], "with") || is_kw(t_[i], "return"))) continue;
      // WITH * would pass the rewrite's own variables on.
      const std::size_t k = is_kw(t_[i + 1], "distinct") ? i + 2 : i + 1;
      if (k < t_.size() && is_char(t_[k], '*')) return std::string(q_);
    }
    std::vector<Clause> found;
    int depth = 0;
    std::size_t part = 0;  // the first token of the current UNION part
    for (std::size_t i = 0; i < t_.size(); ++i) {
      const auto& t = t_[i];
      if (t.kind == K::Char && (t.c == '(' || t.c == '[' || t.c == '{')) ++depth;
      if (t.kind == K::Char && (t.c == ')' || t.c == ']' || t.c == '}')) --depth;
      if (depth != 0) continue;
      if (is_kw(t, "union")) part = i + 1;
      if (is_kw(t, "match") && !(i > 0 && is_kw(t_[i - 1], "optional")))
        if (auto c = clause(i, part)) found.push_back(std::move(*c));
    }
    if (found.empty()) return std::string(q_);
    std::string out;
    std::size_t at = 0;
    int n = 0;
    for (const auto& c : found) {
      out.append(q_.substr(at, c.begin - at));
      out += write(c, n++);
      at = c.end;
    }
    out.append(q_.substr(at));
    return out;
  }

 private:
  std::string_view slice(std::size_t from, std::size_t to) const { return q_.substr(from, to - from); }

  // A name used before token `upto` in the part (bound there, or a key).
  bool named_before(const std::string& name, std::size_t part, std::size_t upto) const {
    for (std::size_t i = part; i < upto; ++i)
      if (t_[i].kind == K::Name && t_[i].text == name) return true;
    return false;
  }

  // The map from "{" at `open` to "}" at `close` as equalities, when each
  // value is a string or boolean (a literal, or a parameter the call gives
  // one): for those, containment is equality. Nullopt otherwise.
  std::optional<Equalities> equalities(std::size_t open, std::size_t close) const {
    Equalities out;
    std::size_t i = open + 1;
    while (i < close) {
      if (t_[i].kind != K::Name || !is_char(t_[i + 1], ':')) return std::nullopt;
      const std::string key = t_[i].text;
      const CypherToken& v = t_[i + 2];
      bool scalar = false;
      if (v.kind == K::Other && q_[v.at] == '$') {
        const json::Value* given = nullptr;
        if (params_)
          if (auto it = params_->find(v.text); it != params_->end()) given = &it->second;
        scalar = v.text == "scope" || (given && (given->is_string() || given->is_boolean()));
      } else {
        scalar = (v.kind == K::Other && (q_[v.at] == '\'' || q_[v.at] == '"')) || is_kw(v, "true") || is_kw(v, "false");
      }
      if (!scalar) return std::nullopt;
      out.emplace_back(key, std::string(slice(v.at, t_[i + 3].at)));
      i += 3;
      if (is_char(t_[i], ',')) ++i;
      else if (i != close) return std::nullopt;
    }
    return out;
  }

  // "(" at i: the node, and the token after its ")".
  std::optional<std::pair<Node, std::size_t>> node(std::size_t i) const {
    if (!is_char(t_[i], '(')) return std::nullopt;
    int depth = 0;
    std::size_t close = i;
    for (; close < t_.size() && t_[close].kind != K::End; ++close) {
      if (t_[close].kind == K::Char && (t_[close].c == '(' || t_[close].c == '[' || t_[close].c == '{')) ++depth;
      if (t_[close].kind == K::Char && (t_[close].c == ')' || t_[close].c == ']' || t_[close].c == '}'))
        if (--depth == 0) break;
    }
    if (close >= t_.size() || !is_char(t_[close], ')')) return std::nullopt;
    Node n;
    std::size_t from = i + 1;
    if (t_[from].kind == K::Name) n.var = t_[from++].text;
    // Only labels and a property map.
    for (std::size_t k = from; k < close; ++k)
      if (t_[k].kind == K::Char && t_[k].c == '{') break;
      else if (!(is_char(t_[k], ':') || t_[k].kind == K::Name || t_[k].kind == K::Keyword)) return std::nullopt;
    n.rest = std::string(slice(t_[from].at, t_[close].at));
    std::size_t brace = from;
    while (brace < close && !is_char(t_[brace], '{')) ++brace;
    n.labels = std::string(text::trim_unicode_space(slice(t_[from].at, t_[brace].at)));
    if (brace < close) {
      if (!is_char(t_[close - 1], '}')) return std::nullopt;
      auto props = equalities(brace, close - 1);
      if (!props) return std::nullopt;
      n.props = std::move(*props);
    }
    return std::pair{std::move(n), close + 1};
  }

  std::optional<Clause> clause(std::size_t m, std::size_t part) const {
    Clause c;
    c.begin = t_[m].at;
    std::size_t i = m + 1;
    if (t_[i].kind == K::Name && is_char(t_[i + 1], '=')) {
      c.path = t_[i].text;
      i += 2;
    }
    auto a = node(i);
    if (!a) return std::nullopt;
    c.a = std::move(a->first);
    i = a->second;
    // <-[ or -[
    if (is_char(t_[i], '<') && is_char(t_[i + 1], '-')) {
      c.left = "<-";
      i += 2;
    } else if (is_char(t_[i], '-')) {
      c.left = "-";
      i += 1;
    } else {
      return std::nullopt;
    }
    if (!is_char(t_[i], '[')) return std::nullopt;
    ++i;
    if (t_[i].kind == K::Name) c.rel_var = t_[i++].text;
    if (is_char(t_[i], ':') && t_[i + 1].kind == K::Name) {
      c.rel_label = std::string(slice(t_[i].at, t_[i + 2].at));
      i += 2;
    }
    if (!is_char(t_[i], '*')) return std::nullopt;
    ++i;
    std::optional<int> lo, hi;
    if (t_[i].kind == K::Int) {
      lo = integer(t_[i++]);
      if (!lo) return std::nullopt;
      if (t_[i].kind == K::DotDot) {
        ++i;
        if (t_[i].kind == K::Int) hi = integer(t_[i++]);
        if (!hi) return std::nullopt;
      } else {
        hi = lo;
      }
    } else if (t_[i].kind == K::DotDot) {
      ++i;
      hi = integer(t_[i++]);
      if (!hi) return std::nullopt;
      lo = 1;
    } else {
      return std::nullopt;
    }
    if (*lo < 0 || *hi < std::max(*lo, 1) || *hi > kMaxHops) return std::nullopt;
    c.lo = *lo;
    c.hi = *hi;
    if (!is_char(t_[i], '{')) return std::nullopt;
    std::size_t close = i;
    int depth = 0;
    for (; t_[close].kind != K::End; ++close) {
      if (is_char(t_[close], '{')) ++depth;
      if (is_char(t_[close], '}') && --depth == 0) break;
    }
    if (t_[close].kind == K::End || !is_char(t_[close + 1], ']')) return std::nullopt;
    auto rel_props = equalities(i, close);
    if (!rel_props) return std::nullopt;
    c.rel_props = std::move(*rel_props);
    i = close + 2;
    if (!is_char(t_[i], '-')) return std::nullopt;
    ++i;
    if (c.left == "-" && is_char(t_[i], '>')) {
      c.right = "->";
      ++i;
    } else {
      c.right = "-";
    }
    auto b = node(i);
    if (!b) return std::nullopt;
    c.b = std::move(b->first);
    i = b->second;
    if (is_kw(t_[i], "where")) {
      const std::size_t from = i + 1;
      int d = 0;
      for (++i; t_[i].kind != K::End; ++i) {
        if (t_[i].kind == K::Char && (t_[i].c == '(' || t_[i].c == '[' || t_[i].c == '{')) ++d;
        if (t_[i].kind == K::Char && (t_[i].c == ')' || t_[i].c == ']' || t_[i].c == '}')) --d;
        if (d == 0 && clause_start(t_, i)) break;
      }
      c.where = std::string(slice(t_[from].at, t_[i].at));
    }
    if (!clause_start(t_, i)) return std::nullopt;
    c.end = t_[i].at;
    // The variables the clause binds must be new to the part, as AGE wants
    // them (an end bound before, other than the start, keeps AGE's match).
    for (const std::string* v : {&c.path, &c.rel_var})
      if (!v->empty() && named_before(*v, part, m)) return std::nullopt;
    if (!c.b.var.empty() && c.b.var != c.a.var && named_before(c.b.var, part, m)) return std::nullopt;
    // A path of length 0 ends on its start, found again by the start's own
    // pattern: the end's label, if any, must be the start's.
    if (c.lo == 0 && !c.b.labels.empty() && c.b.labels != c.a.labels) return std::nullopt;
    return c;
  }

  static std::string write(const Clause& c, int n) {
    const std::string p = std::string(kPrefix) + std::to_string(n) + "_";
    const std::string len = p + "n", start = c.a.var.empty() ? p + "a" : c.a.var;
    const bool end_bound = !c.b.var.empty() && c.b.var == c.a.var;
    auto edge = [&](int k, int j) { return p + "e" + std::to_string(k) + "_" + std::to_string(j); };
    auto end_var = [&](int k) { return p + "b" + std::to_string(k); };
    auto path_var = [&](int k) { return p + "p" + std::to_string(k); };
    std::string out = "MATCH (" + start + " " + c.a.rest + ") UNWIND range(" +
                      std::to_string(c.lo) + ", " + std::to_string(c.hi) + ") AS " + len + " ";
    // Each length's pattern starts from a node of its own, the start's
    // pattern again (its index finds it) and the same vertex; the rest of
    // its properties are equalities, which no index serves: the planner then
    // walks from the start along the edges' start and end indexes, where
    // a property map (containment, which it guesses matches a few rows)
    // would have it read the tenant's whole relation for each length.
    auto equal = [](const std::string& var, const Equalities& props) {
      std::string out;
      for (const auto& [key, value] : props) out += " AND " + var + "." + key + " = " + value + "\n";
      return out;
    };
    for (int k = c.lo; k <= c.hi; ++k) {
      const std::string from = p + "a" + std::to_string(k), to = p + "b" + std::to_string(k);
      out += "OPTIONAL MATCH ";
      if (!c.path.empty()) out += path_var(k) + " = ";
      if (k == 0) {
        out += "(" + to + " " + c.a.rest + ") WHERE " + len + " = 0 AND id(" + to + ") = CASE " + len +
               " WHEN 0 THEN id(" + start + ") END" + equal(to, c.b.props) + " ";
        continue;
      }
      out += "(" + from + " " + c.a.rest + ")";
      for (int j = 1; j <= k; ++j) {
        out += c.left + "[" + edge(k, j) + " " + c.rel_label + "]" + c.right;
        out += j < k ? "()" : "(" + to + " " + c.b.labels + ")";
      }
      out += " WHERE " + len + " = " + std::to_string(k) + " AND id(" + from + ") = CASE " + len + " WHEN " +
             std::to_string(k) + " THEN id(" + start + ") END";
      if (end_bound) out += " AND id(" + to + ") = id(" + start + ")";
      for (int j = 1; j <= k; ++j) out += equal(edge(k, j), c.rel_props);
      out += equal(to, c.b.props) + " ";
    }
    auto pick = [&](auto value) {
      std::string s = "CASE " + len;
      for (int k = c.lo; k <= c.hi; ++k) s += " WHEN " + std::to_string(k) + " THEN " + value(k);
      return s + " END";
    };
    out += "WITH *";
    if (!c.b.var.empty() && !end_bound) out += ", " + pick(end_var) + " AS " + c.b.var;
    if (!c.rel_var.empty())
      out += ", " + pick([&](int k) {
               std::string l = "[";
               for (int j = 1; j <= k; ++j) l += (j > 1 ? ", " : "") + edge(k, j);
               return l + "]";
             }) + " AS " + c.rel_var;
    if (!c.path.empty()) out += ", " + pick(path_var) + " AS " + c.path;
    out += " WHERE " + pick([&](int k) { return k == 0 ? end_var(0) : edge(k, 1); }) + " IS NOT NULL";
    // A line comment closing the text ends at the line break.
    if (!c.where.empty()) out += " AND (" + c.where + "\n)";
    return out + " ";
  }

  std::string_view q_;
  std::vector<CypherToken> t_;
  const std::map<std::string, json::Value>* params_;
};

}  // namespace

std::string fixed_lengths(std::string_view query, const std::map<std::string, json::Value>* params) {
  auto tokens = cypher_tokens(query);
  if (!tokens) return std::string(query);
  return Rewriter(query, std::move(*tokens), params).run();
}

}  // namespace quorvel::postgres::graph
