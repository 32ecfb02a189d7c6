#include "cypher_rows.hpp"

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

std::optional<std::string> over_collected_reads(double reads) {
  if (reads <= kMaxCollectedReads) return std::nullopt;
  return "a traversal reading collected lists more than 6 times (" + std::to_string(static_cast<long long>(reads)) +
         ")";
}

std::string guard_collects(std::string_view text, std::string_view schema) {
  auto tokens = cypher_tokens(text);
  if (!tokens) return std::string(text);
  const auto& t = *tokens;
  using K = CypherToken::Kind;
  auto is = [&](std::size_t i, char c) { return i < t.size() && t[i].kind == K::Char && t[i].c == c; };
  const std::string name = backquoted(schema);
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
    out.append(text.substr(copied, t[i].at - copied));
    out += "coalesce(";
    out.append(text.substr(t[i].at, close + 1 - t[i].at));
    out += ", " + name + ".quorvel_collected(";
    out.append(text.substr(open, close - open));
    out += "))";
    copied = close + 1;
    i = j;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace quorvel::postgres::graph
