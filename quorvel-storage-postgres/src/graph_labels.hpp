// What a graph write needs of Apache AGE on its connection: the library
// loaded, and the labels it writes made.
#pragma once

#include <mutex>
#include <set>
#include <span>
#include <string>
#include <utility>

#include "pool.hpp"
#include "quorvel/core/storage/types.hpp"

namespace quorvel::postgres {

// AGE reads cypher() through a parser hook its library installs when it
// loads. Any call of one of its functions loads it, for any role, whereas
// LOAD needs a superuser or a link under $libdir/plugins. Once per
// connection; outside a transaction.
StorageResult<void> load_age(Conn& c);

// A graph statement's transaction: AGE's operators (the property match @>)
// live in ag_catalog.
inline constexpr const char* kAgeSearchPath = "SET LOCAL search_path = ag_catalog, \"$user\", public";

// A label is a table inheriting from the graph's base tables, which only
// their owner may make: the working role asks quorvel_graph_labels for the
// labels a batch writes, once per label and store. Outside a transaction, so
// a made label stays whatever becomes of the batch.
class GraphLabels {
 public:
  StorageResult<void> ensure(Conn& c, std::span<const WriteOp> ops);

 private:
  std::mutex mu_;
  std::set<std::pair<std::string, std::string>> made_;  // (graph, "v:" or "e:" + label)
};

}  // namespace quorvel::postgres
