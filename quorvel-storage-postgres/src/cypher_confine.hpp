// Which node patterns a scoped relationship beside them confines. The
// engine writes an edge only between two vertices of its own scope (both
// ends are found by their id and scope, and neither a node's nor an edge's
// scope ever changes), so the ends of an edge that carries the scope are
// the tenant's own vertices: such a node pattern needs no scope of its own.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorvel::postgres::graph {

// One node or relationship of a path, as the check read it.
struct PathElement {
  bool node = false;
  std::string name;  // as written; empty when anonymous
  std::optional<std::string> problem;  // why it does not keep to the scope by itself
  // A node whose only problem is that it carries no scope (none other
  // named, no parameter for its properties).
  bool unscoped = false;
  // A relationship kept to the scope (its own properties or a variable
  // bound to a scoped one), and of a fixed length or a variable one of at
  // least one hop: a length of 0 matches its start without any edge.
  bool confining = false;
  bool variable_length = false;
  double hops = 1;  // a relationship's: a variable length's upper bound
};

// Clears the problem of each unscoped node beside a confining relationship:
// a fixed-length relationship confines both its ends; a variable-length one
// only the node it leads to, since the fixed-length rewrite looks its start
// up on its own, across every tenant's vertices, before it meets an edge.
// Returns the indexes of the nodes it cleared.
std::vector<std::size_t> confine_ends(std::vector<PathElement>& path);

}  // namespace quorvel::postgres::graph
