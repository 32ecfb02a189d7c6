// Variable-length relationships as a breadth-first expansion. AGE answers
// `(a)-[r:R*1..3 {scope: $scope}]->(b)` from a cache of every vertex and
// edge of the graph, all tenants', loaded into the session first (a small
// tenant's traversal beside a million edges: 2 s and 300 MB). A clause
//   MATCH p = (a A {S})-[r:R*lo..hi {scope: $scope, P}]->(b B {Q}) [WHERE w]
// is written instead, from the check's reading of it, as
//   MATCH (a A {S})
//   UNWIND <forks of step j> AS g_j                                     (j = 1..hi)
//   OPTIONAL MATCH (x_{j-1})-[e_j:R]->(x_j)
//     WHERE start_id(e_j) = CASE WHEN g_j THEN id(x_{j-1}) END
//       AND e_j.scope = $scope AND e_j.P AND id(e_j) <> id(e_i) (i < j)
//   WITH * WHERE NOT g_j OR id(e_j) IS NOT NULL
//   WITH *, <the last x> AS b_ WHERE label(b_) = B AND b_.Q
//   WITH *, b_ AS b, [e_1, ...] AS r, <path of a, e_1, x_1, ...> AS p [WHERE w]
// with x_0 = a (an undirected step forks into its two directions, one
// OPTIONAL MATCH each, and finds x_j again by id, but for the last). The
// fork's test is the probe's key, so that a row of another fork probes
// nothing. An end the query names
// again later is matched instead, so that it is a node of AGE's clause
// (a value bound by WITH is no node to a later pattern):
//   WITH * MATCH (b B {Q}) WHERE id(b) = coalesce(id(x_hi), ..., id(x_lo))
//   WITH *, [e_1, ...] AS r, <path> AS p [WHERE w] Each row of step j is a
// walk of j - 1 edges; from length lo on it forks (UNWIND [false, true])
// into the walk as it is and its extensions, so every walk of lo..hi edges
// comes once, each step's rows
// joined once with the edges at their end (the start and end indexes), and
// a walk keeps its edges distinct, as AGE's variable-length match does.
// Labels, keys and variables are written back-quoted from the check's
// reading, literal values as parameters of their own: nothing of the
// caller's text is copied, and the caller's WHERE stays where it was,
// after the last WITH. Equality is containment for strings and booleans
// only, so those are the values an edge or end property may have; the
// start keeps its map. Other clauses keep AGE's own match: a variable
// length with no upper bound or more than kMaxHops, other property values,
// more than one label, a clause in OPTIONAL MATCH, in an expression or
// beside other patterns.
#include <algorithm>

#include "cypher_tokens.hpp"
#include "quorvel/json.hpp"

namespace quorvel::postgres::graph {

namespace {

// The paths of a hub grow with the power of the length.
constexpr int kMaxHops = 4;
constexpr std::string_view kPrefix = "quorvel_vle_";

using K = CypherToken::Kind;
using V = PatternValue::Kind;

class Writer {
 public:
  Writer(const VariableLengthMatch& m, int n, bool start_bound, bool end_matched,
         const std::map<std::string, json::Value>* given, std::map<std::string, json::Value>& bound)
      : m_(m), p_(std::string(kPrefix) + std::to_string(n) + "_"), start_bound_(start_bound), end_matched_(end_matched),
        given_(given), bound_(bound) {}

  std::optional<std::string> run() {
    const auto& a = m_.start;
    const auto& r = m_.rel;
    const auto& b = m_.finish;
    if (m_.hi < std::max(m_.lo, 1) || m_.hi > kMaxHops || (m_.left && m_.right)) return std::nullopt;
    if (a.labels.size() > 1 || r.labels.size() > 1 || b.labels.size() > 1) return std::nullopt;
    // Every hop keeps to the relationship's scope, whatever the ends carry,
    // and the start (a walk of no edges, too) to its own or its earlier
    // binding's: the expansion starts from it.
    auto scoped = [](const PatternElement& e) {
      return std::ranges::any_of(
          e.props, [](const auto& p) { return p.first == "scope" && p.second.kind == V::Param && p.second.text == "scope"; });
    };
    if (!scoped(r) || !(scoped(a) || start_bound_)) return std::nullopt;
    const std::string start = a.var.empty() ? p_ + "a" : backquoted(a.var);
    std::string out = "MATCH (" + start + label(a) + " {";
    for (std::size_t i = 0; i < a.props.size(); ++i) {
      auto v = value(a.props[i].second, true);
      if (!v) return std::nullopt;
      out += (i ? ", " : "") + backquoted(a.props[i].first) + ": " + *v;
    }
    out += "}) ";
    auto x = [&](int j) { return j == 0 ? start : p_ + "x" + std::to_string(j); };
    auto e = [&](int j) { return p_ + "e" + std::to_string(j); };
    auto g = [&](int j) { return p_ + "g" + std::to_string(j); };
    const std::string left = m_.left ? "<-" : "-", right = m_.right ? "->" : "-";
    const auto hop = equalities(r.props);
    if (!hop) return std::nullopt;
    // An edge's id: AGE joins an undirected hop with an OR of both orders,
    // which no index serves beside another tenant's edges, so each
    // undirected step forks into its two directions instead, and finds
    // the vertex it reached again by id (the last step keeps the vertex
    // its direction reached: no later hop starts from it).
    const bool both = !m_.left && !m_.right;
    auto w = [&](int j) { return both ? p_ + "w" + std::to_string(j) : "id(" + e(j) + ")"; };
    for (int j = 1; j <= m_.hi; ++j) {
      const std::string stop = both ? "0" : "false", go = both ? "1, 2" : "true";
      const std::string forks = j - 1 >= m_.lo ? "[" + stop + ", " + go + "]" : "[" + go + "]";
      out += "UNWIND " + (j == 1 ? forks : "CASE WHEN " + w(j - 1) + " IS NOT NULL THEN " + forks + " ELSE [" + stop +
                                               "] END");
      out += " AS " + g(j) + " ";
      auto hop_to = [&](const std::string& edge, const std::string& l, const std::string& rr, const std::string& to,
                        const std::string& when) {
        // The fork's test is the probe's key: a row of another fork (or of
        // a walk that ended) looks the edges up by null, which finds
        // nothing without reading the index; tested beside the key, it
        // came after a probe of every row.
        out += "OPTIONAL MATCH (" + x(j - 1) + ")" + l + "[" + edge + label(r) + "]" + rr + "(" + to + ") WHERE " +
               (l == "<-" ? "end_id(" : "start_id(") + edge + ") = CASE WHEN " + when + " THEN id(" + x(j - 1) +
               ") END";
        for (const auto& [key, v] : *hop) out += " AND " + edge + "." + key + " = " + v;
        for (int i = 1; i < j; ++i) out += " AND id(" + edge + ") <> " + w(i);
      };
      if (!both) {
        hop_to(e(j), left, right, x(j), g(j));
        out += " WITH * WHERE NOT " + g(j) + " OR id(" + e(j) + ") IS NOT NULL ";
        continue;
      }
      const std::string out_edge = p_ + "o" + std::to_string(j), in_edge = p_ + "i" + std::to_string(j);
      hop_to(out_edge, "-", "->", p_ + "xo" + std::to_string(j), g(j) + " = 1");
      out += " ";
      // A self-loop is one hop, as in AGE's match: the first direction takes it.
      hop_to(in_edge, "<-", "-", p_ + "xi" + std::to_string(j), g(j) + " = 2");
      out += " AND start_id(" + in_edge + ") <> end_id(" + in_edge + ")";
      out += " WITH * WHERE " + g(j) + " = 0 OR id(" + out_edge + ") IS NOT NULL OR id(" + in_edge +
             ") IS NOT NULL WITH *, coalesce(" + out_edge + ", " + in_edge + ") AS " + e(j) + ", coalesce(id(" + out_edge +
             "), id(" + in_edge + ")) AS " + w(j);
      if (j == m_.hi)
        out += ", coalesce(" + p_ + "xo" + std::to_string(j) + ", " + p_ + "xi" + std::to_string(j) + ") AS " + x(j) +
               " ";
      else
        out += " OPTIONAL MATCH (" + x(j) + ") WHERE id(" + x(j) + ") = coalesce(end_id(" + out_edge + "), start_id(" +
               in_edge + ")) ";
    }
    // The walk's length: its first missing edge.
    auto pick = [&](auto of) {
      if (m_.lo == m_.hi) return of(m_.hi);
      std::string s = "CASE";
      for (int k = m_.lo; k < m_.hi; ++k) s += " WHEN " + w(k + 1) + " IS NULL THEN " + of(k);
      return s + " ELSE " + of(m_.hi) + " END";
    };
    const std::string end = p_ + "b";
    const bool end_is_start = !b.var.empty() && b.var == a.var;
    if (end_is_start || !end_matched_) {
      std::string tests;
      if (!b.labels.empty()) tests += " AND label(" + end + ") = " + param(json::Value(b.labels[0]));
      const auto own = equalities(b.props);
      if (!own) return std::nullopt;
      for (const auto& [key, v] : *own) tests += " AND " + end + "." + key + " = " + v;
      if (end_is_start) tests += " AND id(" + end + ") = id(" + start + ")";
      out += "WITH *, " + pick(x) + " AS " + end;
      if (!tests.empty()) out += " WHERE" + tests.substr(4);
      out += " WITH *";
      if (!b.var.empty() && !end_is_start) out += ", " + end + " AS " + backquoted(b.var);
    } else {
      // Matched by its id, the end is a node of the clause, as in AGE's own
      // match: a later pattern may meet it again or start from it. Its
      // label and properties are the pattern's, containment as AGE's.
      std::string id = "id(" + x(m_.hi) + ")";
      if (m_.lo < m_.hi) {
        id = "coalesce(" + id;
        for (int k = m_.hi - 1; k >= m_.lo; --k) id += ", id(" + x(k) + ")";
        id += ")";
      }
      const std::string name = b.var.empty() ? end : backquoted(b.var);
      out += "WITH * MATCH (" + name + label(b);
      if (!b.props.empty()) {
        out += " {";
        for (std::size_t i = 0; i < b.props.size(); ++i) {
          auto v = value(b.props[i].second, true);
          if (!v) return std::nullopt;
          out += (i ? ", " : "") + backquoted(b.props[i].first) + ": " + *v;
        }
        out += "}";
      }
      out += ") WHERE id(" + name + ") = " + id + " WITH *";
    }
    if (!r.var.empty())
      out += ", " + pick([&](int k) {
               std::string l = "[";
               for (int j = 1; j <= k; ++j) l += (j > 1 ? ", " : "") + e(j);
               return l + "]";
             }) + " AS " + backquoted(r.var);
    if (!m_.path.empty())
      out += ", " + pick([&](int k) {
               // A node or relationship reaches a function outside AGE's as
               // a record; in a list it is AGE's value.
               std::string l = "ag_catalog._agtype_build_path([" + start + "][0]";
               for (int j = 1; j <= k; ++j) l += ", [" + e(j) + "][0], [" + x(j) + "][0]";
               return l + ")";
             }) + " AS " + backquoted(m_.path);
    return out + " ";
  }

 private:
  static std::string label(const PatternElement& e) { return e.labels.empty() ? "" : ":" + backquoted(e.labels[0]); }

  std::string param(json::Value v) {
    const std::string name = p_ + "v" + std::to_string(bound_.size());
    bound_[name] = std::move(v);
    return "$" + name;
  }

  // A property value as the statement's own: a parameter of the call by its
  // name, a literal as a parameter of its own. `any`: also numbers and
  // parameters of any value (the start's map stays containment); otherwise
  // only strings and booleans, for which equality is containment.
  std::optional<std::string> value(const PatternValue& v, bool any) {
    switch (v.kind) {
      case V::Param: {
        const json::Value* given = nullptr;
        if (given_)
          if (auto it = given_->find(v.text); it != given_->end()) given = &it->second;
        if (any || v.text == "scope" || (given && (given->is_string() || given->is_boolean()))) return "$" + v.text;
        return std::nullopt;
      }
      case V::String:
        return param(json::Value(v.text));
      case V::Boolean:
        return param(json::Value(v.text == "true"));
      case V::Integer:
        if (any) return param(json::Value(std::stoll(v.text)));
        return std::nullopt;
      case V::Other:
        return std::nullopt;
    }
    return std::nullopt;
  }

  // A property map as equalities: each key written back-quoted, and its value.
  using Equalities = std::vector<std::pair<std::string, std::string>>;
  std::optional<Equalities> equalities(const std::vector<std::pair<std::string, PatternValue>>& props) {
    Equalities out;
    for (const auto& [key, v] : props) {
      auto text = value(v, false);
      if (!text) return std::nullopt;
      out.emplace_back(backquoted(key), std::move(*text));
    }
    return out;
  }

  const VariableLengthMatch& m_;
  const std::string p_;
  const bool start_bound_;  // the start's variable was bound before, in the part
  const bool end_matched_;  // the end is matched by its id, a node of the clause
  const std::map<std::string, json::Value>* given_;
  std::map<std::string, json::Value>& bound_;
};

bool is_kw(const CypherToken& t, std::string_view w) { return t.kind == K::Keyword && t.text == w; }

}  // namespace

std::optional<Expanded> expand_lengths(std::string_view query, const std::map<std::string, json::Value>* params) {
  auto matches = variable_length_matches(query, params);
  if (!matches || matches->empty()) return std::nullopt;
  auto tokens = cypher_tokens(query);
  if (!tokens) return std::nullopt;
  const auto& t = *tokens;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if ((t[i].kind == K::Name || t[i].kind == K::Quoted || t[i].kind == K::Param) && t[i].text.starts_with(kPrefix))
      return std::nullopt;
    // WITH * and RETURN * would pass the expansion's own variables on.
    if ((is_kw(t[i], "with") || is_kw(t[i], "return")) && i + 1 < t.size()) {
      const std::size_t k = is_kw(t[i + 1], "distinct") ? i + 2 : i + 1;
      if (k < t.size() && t[k].kind == K::Char && t[k].c == '*') return std::nullopt;
    }
  }
  Expanded out;
  std::size_t at = 0;
  int n = 0;
  for (const auto& m : *matches) {
    // The variables the clause binds must be new to its UNION part, as AGE
    // wants them (an end bound before, other than the start, keeps AGE's
    // own match).
    std::size_t part = 0, clause = 0;
    int depth = 0;
    for (std::size_t i = 0; i < t.size() && t[i].at < m.begin; ++i) {
      if (t[i].kind == K::Char && std::string_view("([{").find(t[i].c) != std::string_view::npos) ++depth;
      if (t[i].kind == K::Char && std::string_view(")]}").find(t[i].c) != std::string_view::npos) --depth;
      if (depth == 0 && is_kw(t[i], "union")) part = i + 1;
      clause = i + 1;
    }
    auto named_before = [&](const std::string& name) {
      for (std::size_t i = part; i < clause; ++i)
        if ((t[i].kind == K::Name || t[i].kind == K::Quoted) && t[i].text == name) return true;
      return false;
    };
    bool fresh = true;
    for (const std::string* v : {&m.path, &m.rel.var})
      fresh = fresh && (v->empty() || !named_before(*v));
    if (!m.finish.var.empty() && m.finish.var != m.start.var && named_before(m.finish.var)) fresh = false;
    const bool start_bound = !m.start.var.empty() && named_before(m.start.var);
    // An end named later (a pattern may meet it again) is matched by its id;
    // otherwise it is the walk's last vertex, tested in place (cheaper).
    bool named_later = false;
    for (std::size_t i = 0; i < t.size() && !m.finish.var.empty(); ++i)
      named_later = named_later || (t[i].at >= m.end && (t[i].kind == K::Name || t[i].kind == K::Quoted) &&
                                    t[i].text == m.finish.var);
    auto text = fresh ? Writer(m, n, start_bound, named_later, params, out.params).run() : std::nullopt;
    if (!text) continue;
    out.text.append(query.substr(at, m.begin - at));
    out.text += *text;
    at = m.end;
    ++n;
  }
  if (n == 0) return std::nullopt;
  out.text.append(query.substr(at));
  return out;
}

}  // namespace quorvel::postgres::graph
