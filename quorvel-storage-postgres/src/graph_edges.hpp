// A batch's edge writes, in SQL on AGE's label tables.
#pragma once

#include <string>

#include "pool.hpp"
#include "quorvel/core/storage/types.hpp"

namespace quorvel::postgres::graph {

StorageError graph_name_error(std::string_view what, std::string_view name);
// A node's or relationship's properties past what the traversal check
// counts on (kMaxStoredProperties).
StorageError too_large();
std::string too_large_message();

// One edge upsert or delete of a batch, as Cypher's
//   MATCH (a {id: $src, scope: $scope}), (b {id: $dst, scope: $scope})
//   MERGE (a)-[r:REL {scope: $scope}]->(b) SET r += $props
// (or ... DELETE r) means it. AGE plans that MERGE with the edge joined to
// its ends through a volatile wrapper, and that MATCH by the planner's guess
// for a containment match, which is far too small for a tenant's scope: both
// read every edge of the tenant's relation (a million edges: 2.3 s an edge).
// Here the ends are found first, then their edges by AGE's start and end
// indexes, with the graph ids as values the planner sees (a hub's 50,000
// edges on one end make it take the other end's index).
class EdgeWrite {
 public:
  // Refuses bad names and properties before anything reaches the server.
  static StorageResult<EdgeWrite> make(const Scope& scope, const WriteOp& op);
  // Inside the batch's transaction.
  PgResult<void> run(Conn& c) const;

 private:
  std::string graph_, rel_;  // quoted
  std::string src_, dst_;    // the ends' {id, scope} maps
  std::string scope_;        // {scope}
  std::string set_, drop_;   // SET += as a map of the non-null values and a list of the keys it removes
  bool remove_ = false;
};

}  // namespace quorvel::postgres::graph
