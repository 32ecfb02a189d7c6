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
// cluster far from the query; on clusters of skewed sizes, stretched, 240
// for k = 30 found 0.95 to 0.98 of the true top 30, 480 0.99 (about 3 ms
// more at 20,000 rows).
inline constexpr std::size_t kEfSearchPerHit = 16;
inline constexpr std::size_t kEfSearchFloor = 400;
inline constexpr std::size_t kEfSearchCeiling = 1000;
int ef_search_for(std::size_t k);

// A filtered search of a scope with its own graph index measures the rows
// that pass exactly when they are estimated at most this many, from the
// share that passes among the scope's first `kFilterSampleRows` rows. At
// 100,000 rows (clusters of skewed sizes): one row in ten passing took 53 ms
// exact against 34 ms through the graph at recall 0.97, or 81 ms at 0.92
// when the filter follows the clusters; one in a hundred 30 ms against 124.
inline constexpr std::size_t kExactPassingRows = 12000;
inline constexpr std::size_t kFilterSampleRows = 1000;

// The statements of one vector search, in one transaction: the settings,
// then a probe that tells whether the scope's own graph index is valid ($2
// its name) and, when it is not, counts the scope's rows up to one past
// `count_rows` ($1 the scope); a scope above that without its own index is
// counted again up to one past `unindexed_rows`. The counts pick the exact
// statement or the graph one; for a filtered search of an indexed scope,
// `sample` (the rows that pass and the rows read, among the scope's first
// ones) and the probe's row estimate do. Both bind $1 the query vector and $2 the
// scope, then the stamp and the filter's values. Rows come in any order:
// the caller sorts them.
// Statements name the tables with `{s}.` and pgvector's type and operator
// with `{v}.`, for `Names::sql` to fill.
// A search as of a position first counts the rows that the exact statement
// would measure, up to one past `kExactAsOfRows` (`as_of_count`, binding the
// search's values).
struct VectorPlan {
  std::string settings;
  std::string as_of_count;
  std::string probe;
  std::string recount;
  std::string sample;
  std::string exact;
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
