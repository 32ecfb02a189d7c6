// What a graph write needs of Apache AGE on its connection: the library
// loaded, and the labels it writes made.
#pragma once

#include <mutex>
#include <set>
#include <span>
#include <string>
#include <utility>

#include "names.hpp"
#include "pool.hpp"
#include "quorvel/core/storage/types.hpp"

namespace quorvel::postgres {

// AGE reads cypher() through a parser hook its library installs when it
// loads. Any call of one of its functions loads it, for any role, whereas
// LOAD needs a superuser or a link under $libdir/plugins. Once per
// connection; outside a transaction.
StorageResult<void> load_age(Conn& c);

// A graph statement's transaction: AGE's operators (the property match @>)
// and index classes live in ag_catalog, which belongs to the extension's
// owner and joins pg_catalog on the path, nothing else. No parallel plans:
// the planner's guess for a property match grows with the label's rows,
// whoever's they are, and beside a large tenant it chose parallel workers
// for a small tenant's lookups of a few rows, whose start-up alone took
// 15 ms.
inline constexpr const char* kAgeSearchPath =
    "SELECT pg_catalog.set_config('search_path', 'pg_catalog, ag_catalog, pg_temp', true), "
    "pg_catalog.set_config('max_parallel_workers_per_gather', '0', true)";

// A label is a table inheriting from the graph's base tables, which only
// their owner may make: the working role asks quorvel_graph_labels for the
// labels a batch writes, once per label and store. Outside a transaction, so
// a made label stays whatever becomes of the batch.
class GraphLabels {
 public:
  StorageResult<void> ensure(Conn& c, const Names& names, std::span<const WriteOp> ops);

 private:
  std::mutex mu_;
  std::set<std::pair<std::string, std::string>> made_;  // (graph, "v:" or "e:" + label)
};

}  // namespace quorvel::postgres
