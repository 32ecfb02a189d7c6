#include "cypher_rows.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "cypher_tokens.hpp"

namespace quorvel::postgres::graph {

// Whatever the database or role sets: work_mem and hash_mem_multiplier as
// PostgreSQL ships them, hashing in place of every sort the planner may
// replace (cypher_sorts.hpp), DISTINCT aggregates sorted below the
// aggregate.
const char* const kRowSettings =
    "SELECT pg_catalog.set_config('work_mem', '4MB', true), pg_catalog.set_config('hash_mem_multiplier', '2', true), "
    "pg_catalog.set_config('enable_sort', 'off', true), pg_catalog.set_config('enable_incremental_sort', 'off', true), "
    "pg_catalog.set_config('enable_hashagg', 'on', true), "
    "pg_catalog.set_config('enable_presorted_aggregate', 'on', true), "
    "pg_catalog.set_config('quorvel.collected', '0', true), pg_catalog.set_config('quorvel.collected_bytes', '0', true)";

// The planner's guess of a few hundred starts (any containment match) had
// it read a million edges from start to end, and its guess that the scope
// test keeps few edges had it hash or keep (materialize) all of the
// relation's edges, every tenant's, once for each step.
const char* const kExpansionSettings =
    "SELECT pg_catalog.set_config('enable_seqscan', 'off', true), pg_catalog.set_config('enable_hashjoin', "
    "'off', true), pg_catalog.set_config('enable_mergejoin', 'off', true), pg_catalog.set_config("
    "'enable_material', 'off', true)";

std::optional<std::int64_t> temp_file_limit_kb(std::string_view setting) {
  constexpr std::string_view name = "temp_file_limit=";
  if (!setting.starts_with(name)) return std::nullopt;
  std::string_view v = setting.substr(name.size());
  if (v == "-1") return -1;
  std::int64_t n = 0;
  std::size_t i = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9' && n < (std::int64_t{1} << 40); ++i) n = n * 10 + (v[i] - '0');
  if (i == 0) return std::nullopt;
  const std::string_view unit = v.substr(i);
  if (unit.empty() || unit == "kB") return n;
  if (unit == "MB") return n * 1024;
  if (unit == "GB") return n * 1024 * 1024;
  if (unit == "TB") return n * 1024 * 1024 * 1024;
  return std::nullopt;
}

std::optional<std::string> over_collected_reads(double reads) {
  if (reads <= kMaxCollectedReads) return std::nullopt;
  return "a traversal reading collected lists more than 6 times (" + std::to_string(static_cast<long long>(reads)) +
         ")";
}

namespace {

using K = CypherToken::Kind;

constexpr std::string_view kAggregateNames[] = {"avg",   "sum",    "min",            "max",           "collect",
                                                "stdev", "stdevp", "percentilecont", "percentiledisc", "count"};

class Groupings : CypherTokenReader {
 public:
  using CypherTokenReader::CypherTokenReader;

  // The collect() calls (their name's token) that get a DISTINCT companion:
  // the first of each WITH that a later MATCH of its query part joins (and
  // so may read again), and of each RETURN inside a subquery, that groups
  // (an item without an aggregate) and has no DISTINCT aggregate.
  std::vector<std::size_t> run() const {
    std::vector<std::size_t> out;
    int depth = 0;
    for (std::size_t i = 0; i < t_.size(); ++i) {
      if (opens(i)) ++depth;
      else if (closes(i)) --depth;
      const bool with = kw(i, "with") && !kw(i - 1, "starts") && !kw(i - 1, "ends") && matched_after(i);
      if (!with && !(kw(i, "return") && depth > 0)) continue;
      bool grouped = false, distinct = false;
      std::optional<std::size_t> first;
      for (auto [s, e] : list(i + 1 + kw(i + 1, "distinct")).first) {
        bool aggregate = false;
        for (std::size_t k = s; k < e; ++k) {
          // A subquery's projections are its own.
          if ((kw(k, "exists") || kw(k, "count")) && is(k + 1, '{')) {
            k = end_of(k + 1);
            continue;
          }
          if (!call(k)) continue;
          aggregate = true;
          distinct = distinct || kw(k + 2, "distinct");
          if (!first && ascii_lower(t_[k].text) == "collect") first = k;
        }
        grouped = grouped || !aggregate;
      }
      if (grouped && !distinct && first) out.push_back(*first);
    }
    return out;
  }

 private:
  // A MATCH after token `i`, at its depth, before its query part ends.
  bool matched_after(std::size_t i) const {
    int depth = 0;
    for (std::size_t k = i + 1; k < t_.size(); ++k) {
      if (opens(k)) ++depth;
      else if (closes(k) && --depth < 0) return false;
      else if (depth == 0 && kw(k, "union")) return false;
      else if (depth == 0 && kw(k, "match")) return true;
    }
    return false;
  }
  // An aggregate's call: its name, not a property key, before "(".
  bool call(std::size_t k) const {
    if (!(named(k) || kw(k, "count")) || !is(k + 1, '(') || is(k - 1, '.')) return false;
    const std::string low = ascii_lower(t_[k].text);
    return std::find(std::begin(kAggregateNames), std::end(kAggregateNames), low) != std::end(kAggregateNames);
  }
  // The token that closes what `open` opens.
  std::size_t end_of(std::size_t open) const {
    int depth = 0;
    for (std::size_t k = open; k < t_.size(); ++k) {
      if (opens(k)) ++depth;
      else if (closes(k) && --depth == 0) return k;
    }
    return t_.size() - 1;
  }
};

}  // namespace

std::string guard_collects(std::string_view text, std::string_view schema) {
  auto tokens = cypher_tokens(text);
  if (!tokens) return std::string(text);
  const auto& t = *tokens;
  auto is = [&](std::size_t i, char c) { return i < t.size() && t[i].kind == K::Char && t[i].c == c; };
  const std::string name = backquoted(schema);
  const auto unhashed = Groupings(t).run();
  std::string out;
  std::size_t copied = 0;
  for (std::size_t i = 0; i + 1 < t.size(); ++i) {
    if (!(t[i].kind == K::Name || t[i].kind == K::Quoted) || !is(i + 1, '(') || (i > 0 && is(i - 1, '.'))) continue;
    if (ascii_lower(t[i].text) != "collect") continue;
    std::size_t j = i + 1;
    for (int depth = 0; j < t.size(); ++j) {
      if (is(j, '(')) ++depth;
      else if (is(j, ')') && --depth == 0) break;
    }
    if (j >= t.size()) break;
    const std::size_t open = t[i + 1].at + 1, close = t[j].at;
    const std::string_view argument = text.substr(open, close - open);
    out.append(text.substr(copied, t[i].at - copied));
    out += "coalesce(";
    out.append(text.substr(t[i].at, close + 1 - t[i].at));
    out += ", " + name + ".quorvel_collected(";
    out.append(argument);
    out += ")";
    // AGE's collect() ends its list in its state when it hands it out, and
    // a second hand-out of one state crashes the server (signal 11): a
    // hashed grouping that a nested loop reads again hands each group out
    // again. A DISTINCT aggregate cannot be hashed, so the grouping is
    // sorted and made anew on each read; its argument (null on every row,
    // counted by no guard) is a sort key of its own, so the rows sorted
    // have two columns or more (cypher_sorts.hpp).
    if (std::find(unhashed.begin(), unhashed.end(), i) != unhashed.end()) {
      out += ", " + name + ".quorvel_collected(DISTINCT CASE WHEN (";
      out.append(argument);
      out += ") IS NULL AND (";
      out.append(argument);
      out += ") IS NOT NULL THEN 1 END)";
    }
    out += ")";
    copied = close + 1;
    i = j;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace quorvel::postgres::graph
