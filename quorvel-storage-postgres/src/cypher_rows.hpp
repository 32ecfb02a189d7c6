// What a traversal keeps for its rows. The text bounds what each row holds
// (cypher_sizes.hpp and the check); how many rows a MATCH makes is the
// tenant's data. Sorts, hashes and materialised rows spill to disk past
// work_mem, which every traversal pins; what grows in memory with the rows
// is collect()'s list. So each collect() is sent beside a guard of the
// engine's that counts what every collect() of the traversal kept, in all
// groups together, and fails the statement past the bound.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::postgres::graph {

// What the collect() calls of one traversal keep together, at most: values,
// and their bytes as the server stores them.
inline constexpr double kMaxCollected = 65'536;
inline constexpr double kMaxCollectedBytes = 8.0 * 1024 * 1024;

// The guard: `{s}.quorvel_collected(value)`, an aggregate over AGE's values
// and the server's booleans whose final value is null. Made by the
// administrator's open with the graph (it needs AGE's type).
extern const char* const kCollectedGuard;

// The settings a traversal runs with (this transaction only).
extern const char* const kRowSettings;

// `text` (a traversal the check accepted) with each `collect(x)` written
// `coalesce(collect(x), <schema>.quorvel_collected(x))`: the guard sees
// every value collect() keeps, and its null leaves the list as it is.
std::string guard_collects(std::string_view text, std::string_view schema);

}  // namespace quorvel::postgres::graph
