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
    const bool star = std::any_of(items.begin(), items.end(), [&](Range r) { return r.second == r.first + 1 && is(r.first, '*'); });
    if (!distinct) {
      edits_.push_back({t_[last - 1].end, t_[last - 1].end, std::string(kLastKey)});
      return;
    }
    if (!star) return distinct_items(i, items, last, end);
    // With DISTINCT, keys must be items, so the last key may not be one:
    // `WITH DISTINCT *` makes the items and a second projection, `WITH *`,
    // sorts (every name is still there).
    edits_.push_back({t_[last - 1].end, t_[last - 1].end, std::string(kLastKey)});
    edits_.push_back({t_[stop].at, t_[stop].at, "WITH * "});
  }

  // A DISTINCT projection of items listed sorts itself, by its keys as
  // written (AGE matches each to an item, in any spelling it reads as the
  // item's expression, or refuses it, as for the text) and last by an item
  // of one value on every row; a projection of the items' names after its
  // SKIP, LIMIT and WHERE drops that item.
  void distinct_items(std::size_t i, const std::vector<Range>& items, std::size_t last, std::size_t end) {
    std::vector<std::string> names;
    for (auto [s, e] : items) {
      if (const CypherToken* as = alias({s, e})) {
        names.push_back(backquoted(as->text));
      } else if (e == s + 1 && named(s)) {
        names.push_back(backquoted(t_[s].text));
      } else {
        names.push_back(fresh());
        edits_.push_back({t_[e - 1].end, t_[e - 1].end, " AS " + names.back()});
      }
    }
    const std::string key = fresh();
    edits_.push_back({t_[items.back().second - 1].end, t_[items.back().second - 1].end,
                      std::string(", ") + std::string(kLastKey.substr(2)) + " AS " + key});
    edits_.push_back({t_[last - 1].end, t_[last - 1].end, ", " + key});
    const bool with = kw(i, "with");
    while (kw(end, "skip") || kw(end, "limit") || (with && kw(end, "where"))) end = list(end + 1).second;
    std::string after = with ? "WITH " : "RETURN ";
    for (std::size_t k = 0; k < names.size(); ++k) after += (k ? ", " : "") + names[k];
    if (!with) edits_.push_back({t_[i].at, t_[i].end, "WITH"});
    // At the end of the text, or before the clause that follows.
    if (t_[end].kind == CypherToken::Kind::End) edits_.push_back({text_.size(), text_.size(), " " + after});
    else edits_.push_back({t_[end].at, t_[end].at, after + " "});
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
