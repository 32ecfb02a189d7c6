#include "cypher_sorts.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "cypher_tokens.hpp"

namespace quorvel::postgres::graph {
namespace {

// A last key of the same value on every row that the planner may neither
// drop (it is volatile) nor find sorted below the projection, so a sort of
// a grouping or DISTINCT below, of one column, would be a second sort: the
// settings make hashing cheaper.
constexpr std::string_view kLastKey = ", pg_catalog.pg_is_in_recovery()";

struct Edit {
  std::size_t at, end;  // bytes replaced
  std::string text;
};

class Sorts : CypherTokenReader {
 public:
  Sorts(std::string_view text, const std::vector<CypherToken>& t) : CypherTokenReader(t), text_(text) {}

  std::string run() {
    for (std::size_t i = 0; i < t_.size(); ++i) {
      if (kw(i, "return") || (kw(i, "with") && !kw(i - 1, "starts") && !kw(i - 1, "ends"))) projection(i);
      if (kw(i, "distinct") && is(i - 1, '(')) distinct_argument(i + 1);
    }
    std::stable_sort(edits_.begin(), edits_.end(), [](const Edit& a, const Edit& b) { return a.at < b.at; });
    std::string out;
    std::size_t copied = 0;
    for (const auto& e : edits_) {
      if (e.at < copied) continue;
      out.append(text_.substr(copied, e.at - copied));
      out += e.text;
      copied = e.end;
    }
    out.append(text_.substr(copied));
    return out;
  }

 private:
  bool same(Range a, Range b) const {
    if (a.second - a.first != b.second - b.first || a.first == a.second) return false;
    for (std::size_t k = 0; k < a.second - a.first; ++k) {
      const auto &x = t_[a.first + k], &y = t_[b.first + k];
      if (x.kind != y.kind || x.text != y.text || x.c != y.c) return false;
    }
    return true;
  }

  std::string fresh() {
    for (;;) {
      std::string name = "quorvel_sort_" + std::to_string(fresh_++);
      if (text_.find(name) == std::string_view::npos) return name;
    }
  }

  // An aggregate's DISTINCT argument that is a bare name, perhaps in
  // parentheses, may be one column of the rows below the aggregate: it is
  // sorted as the expression `[x][0]`, beside the name.
  void distinct_argument(std::size_t i) {
    std::size_t open = 0;
    while (is(i + open, '(')) ++open;
    const std::size_t name = i + open;
    for (std::size_t k = 1; k <= open; ++k)
      if (!is(name + k, ')')) return;
    if (name >= t_.size() || !named(name) || !is(name + open + 1, ')')) return;
    edits_.push_back({t_[name].at, t_[name].at, "["});
    edits_.push_back({t_[name].end, t_[name].end, "][0]"});
  }

  void projection(std::size_t i) {
    const bool distinct = kw(i + 1, "distinct");
    auto [items, stop] = list(i + 1 + distinct);
    if (!kw(stop, "order")) return;
    auto [keys, end] = list(stop + 2);
    const std::size_t last = keys.back().second;
    if (last == keys.back().first) return;
    edits_.push_back({t_[last - 1].end, t_[last - 1].end, std::string(kLastKey)});
    if (!distinct) return;
    // With DISTINCT, keys must be items, so the last key may not be one:
    // the items are made by the DISTINCT projection and sorted by a second
    // one of their names, a key written as an item written as the item's
    // name.
    std::vector<std::string> names;
    std::vector<Range> exprs;
    for (auto [s, e] : items) {
      if (e == s + 1 && is(s, '*')) {
        names.push_back("*");
        exprs.emplace_back(s, s);
      } else if (const CypherToken* as = alias({s, e})) {
        names.push_back(backquoted(as->text));
        exprs.emplace_back(s, e - 2);
      } else if (e == s + 1 && named(s)) {
        names.push_back(backquoted(t_[s].text));
        exprs.emplace_back(s, e);
      } else {
        names.push_back(fresh());
        edits_.push_back({t_[e - 1].end, t_[e - 1].end, " AS " + names.back()});
        exprs.emplace_back(s, e);
      }
    }
    for (auto [s, e] : keys) {
      if (e > s && (kw(e - 1, "asc") || kw(e - 1, "ascending") || kw(e - 1, "desc") || kw(e - 1, "descending"))) --e;
      for (std::size_t k = 0; k < exprs.size(); ++k)
        if (same({s, e}, exprs[k])) {
          edits_.push_back({t_[s].at, t_[e - 1].end, names[k]});
          break;
        }
    }
    std::string second = kw(i, "return") ? "RETURN " : "WITH ";
    for (std::size_t k = 0; k < names.size(); ++k) second += (k ? ", " : "") + names[k];
    if (kw(i, "return")) edits_.push_back({t_[i].at, t_[i].end, "WITH"});
    edits_.push_back({t_[stop].at, t_[stop].at, second + " "});
  }

  std::string_view text_;
  std::vector<Edit> edits_;
  int fresh_ = 0;
};

}  // namespace

std::optional<std::string> over_distincts(const std::vector<Distinct>& distincts) {
  std::vector<std::string_view> keys;
  for (const auto& d : distincts) {
    if (std::find(keys.begin(), keys.end(), d.key) == keys.end()) keys.push_back(d.key);
    if (keys.size() > kMaxDistinctSorts)
      return "aggregates of DISTINCT values of more than 8 expressions in one WITH or RETURN at byte " +
             std::to_string(d.at);
  }
  if (keys.size() > 1)
    for (const auto& d : distincts)
      if (!d.numeric)
        return "aggregates of DISTINCT values of more than one expression in one WITH or RETURN, one that may not be "
               "a number, at byte " +
               std::to_string(d.at);
  return std::nullopt;
}

std::string sort_as_tuples(std::string_view text) {
  auto tokens = cypher_tokens(text);
  if (!tokens) return std::string(text);
  return Sorts(text, *tokens).run();
}

}  // namespace quorvel::postgres::graph
