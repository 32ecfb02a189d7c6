// What a traversal keeps for its rows. The text bounds what each row holds
// (cypher_sizes.hpp and the check); how many rows a MATCH makes is the
// tenant's data. Sorts of more than one column, hashes and materialised
// rows spill to disk past work_mem, which every traversal pins; what grows
// in memory with the rows is collect()'s list. So each collect() is sent
// beside a guard of the engine's that counts what every collect() of the
// traversal kept, in all groups together, and fails the statement past the
// bound; the check counts a collected list at that bound.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::postgres::graph {

// What the collect() calls of one traversal keep together, at most: values,
// and their bytes as the server stores them.
inline constexpr double kMaxCollected = 32'768;
inline constexpr double kMaxCollectedBytes = 4.0 * 1024 * 1024;

// A collected list may be read (a collect() call, a name bound to what
// holds one, not passed on as it is nor only measured) this many times in
// one traversal. A read may copy it into a value it builds, and AGE keeps
// each step of a chain of `+` to the end of the row (`l + l + l` holds 2
// and 3 times the list), growing each in buffers that double, so n reads
// in one expression take about n(n+1) lists: 15 lists of 3.8 MB (a chain
// of 5 after its collect()) ran within 256 MB, 27 ran out on one run of
// two. The items of a RETURN are not passed on, so the copy rule of names
// does not bound them.
inline constexpr double kMaxCollectedReads = 6;

// Nullopt within kMaxCollectedReads, else the refusal.
std::optional<std::string> over_collected_reads(double reads);

// The guard, `{s}.quorvel_collected(value)`, is made by the schema script
// of this version, and again by the administrator's open when AGE came
// after it.
inline constexpr std::int64_t kCollectedGuardVersion = 20261219000080;
// Its overloads for the node and relationship types AGE passes it.
inline constexpr std::int64_t kCollectedGuardEntitiesVersion = 20261220000090;

// Temp files: sorts, hashes and materialised rows spill past work_mem, so
// what a traversal writes to disk grows with its rows (a count(DISTINCT)
// over 9 million pairs wrote 4.8-8.2 GB). PostgreSQL bounds one session's
// temp files by temp_file_limit, which only a superuser may set: the
// administrator's open sets it on the working role (a smaller one the
// deployment set stays), past which a statement fails with "temporary
// file size exceeds "temp_file_limit" (...)".
inline constexpr std::int64_t kTempFileLimitKb = 1024 * 1024;
// The role's setting ("temp_file_limit=1GB", as pg_db_role_setting holds
// it) in kB; -1 for none; nullopt for text not read.
std::optional<std::int64_t> temp_file_limit_kb(std::string_view setting);

// The engine's own memory: a traversal's rows are read as they come and
// turned into values at once, and one result holds at most this many bytes
// of the process (its values, rows and their slots, as held_bytes and
// held_row_bytes count them: a null is no text of AGE's, and about 80
// bytes of the process with its row); past it the call fails with
// kOverResult.
inline constexpr std::size_t kMaxResultBytes = 32 * 1024 * 1024;
inline constexpr std::string_view kOverResult =
    "graph query: a result holding more than 32 MB (33554432 bytes) of the engine's memory in one traversal";

// The settings a traversal runs with (this transaction only).
extern const char* const kRowSettings;
// And those of one whose variable lengths are expansions (graph_vle.cpp):
// nested loops that probe the edges' indexes from each row.
extern const char* const kExpansionSettings;

// `text` (a traversal the check accepted) with each `collect(x)` written
// `coalesce(collect(x), <schema>.quorvel_collected(x))`: the guard sees
// every value collect() keeps, and its null leaves the list as it is.
std::string guard_collects(std::string_view text, std::string_view schema);

}  // namespace quorvel::postgres::graph
