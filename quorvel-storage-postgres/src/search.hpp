// Shared by the two searches.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pool.hpp"
#include "quorvel/core/hlc.hpp"
#include "quorvel/core/storage/port.hpp"
#include "quorvel/storage_postgres/storage.hpp"
#include "tables.hpp"

namespace quorvel::postgres {

// Candidates the graph scan keeps (hnsw.ef_search) for k hits: k times this,
// within the floor and pgvector's ceiling. A wide beam rarely ends in a
// cluster far from the query; at 500,000 rows 240 costs about 2 ms more
// than 120.
inline constexpr std::size_t kEfSearchPerHit = 8;
inline constexpr std::size_t kEfSearchFloor = 200;
inline constexpr std::size_t kEfSearchCeiling = 1000;
int ef_search_for(std::size_t k);

// The statements of one vector search, in one transaction: the settings,
// then a probe that counts the scope's rows (up to one past `count_rows`,
// $1 the scope) and tells whether the scope's own graph index is valid ($2
// its name; NULL when there is none), which picks the exact statement or
// the graph one after its own settings. Both bind $1 the query vector and
// $2 the scope, then the stamp and the filter's values. Rows come in any
// order: the caller sorts them.
struct VectorPlan {
  std::string settings;
  std::string probe;
  // Counts up to one past `unindexed_rows` ($1 the scope), when the scope
  // has more than `count_rows` and no valid index of its own.
  std::string recount;
  std::string exact;
  std::string graph_settings;
  std::string graph;
};
VectorPlan vector_plan(const VectorTable& t, std::size_t k, std::size_t count_rows, const Filter* filter,
                       std::optional<Hlc> as_of, std::vector<std::string>& params,
                       std::size_t unindexed_rows = kExactUnindexedRows);

// "scope = $n": every search names its scope besides row-level security,
// which a superuser or BYPASSRLS working role is exempt from.
std::string scope_condition(const Scope& scope, std::vector<std::string>& params);
// Rows visible now (not closed by a soft forget), or as of a stamp on both
// axes; the stamp is appended to `params`.
std::string visibility(std::optional<Hlc> as_of, std::vector<std::string>& params);
Params to_params(const std::vector<std::string>& values);

inline StorageError corrupt_row(std::string_view table, std::string_view what) {
  return StorageError::backend("postgres: corrupt row in " + std::string(table) + ": " + std::string(what));
}

}  // namespace quorvel::postgres
