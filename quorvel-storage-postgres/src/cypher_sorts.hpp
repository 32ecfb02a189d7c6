// How a traversal's sorts keep to work_mem. PostgreSQL sorts the rows of
// one column as bare values and counts only its array of them against
// work_mem, never the values: at 4 MB it holds about 174,000 values in
// memory before it spills, whatever their size. Rows of two columns or
// more are counted whole and spill at work_mem. So no sort of a traversal
// may have rows of one column: the planner's own (grouping, DISTINCT,
// UNION, merge joins) are turned to hashing by the traversal's settings,
// each ORDER BY gets a last key of a constant, which the planner does not
// sort by but keeps as a second column, and a DISTINCT with an ORDER BY
// (where keys must be items) is written as the DISTINCT projection and a
// second one that sorts.
//
// A DISTINCT aggregate sorts its values too. The planner sorts the rows
// below the aggregate by one DISTINCT argument, rows of the argument and
// the names it reads (of one column when it is a bare name, so one is
// written `[x][0]`); every other DISTINCT argument of the projection is
// sorted in the aggregate as bare values. So where a projection's DISTINCT
// aggregates read more than one expression, each must surely be a number
// (an AGE number takes 24 bytes, 174,000 of them 4 MB), and at most
// kMaxDistinctSorts of them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::postgres::graph {

// `text` (a traversal the check accepted) with every ORDER BY sorting rows
// of two columns or more, from its tokens.
std::string sort_as_tuples(std::string_view text);

// The arguments of a DISTINCT aggregate as the check read them.
struct Distinct {
  std::string key;  // their tokens
  bool numeric;     // each surely a number or null
  std::size_t at;   // byte of the first
};

inline constexpr std::size_t kMaxDistinctSorts = 8;

// Nullopt when the DISTINCT aggregates of one projection may be sorted
// within work_mem, else the refusal.
std::optional<std::string> over_distincts(const std::vector<Distinct>& distincts);

}  // namespace quorvel::postgres::graph
