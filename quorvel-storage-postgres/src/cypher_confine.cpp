/*
 * Walks the path once and clears the scope problem of each unscoped node that sits beside a
 * confining relationship.
 */
#include "cypher_confine.hpp"

namespace quorvel::postgres::graph {

std::vector<std::size_t> confine_ends(std::vector<PathElement>& path) {
  std::vector<std::size_t> cleared;
  for (std::size_t i = 0; i < path.size(); ++i) {
    PathElement& n = path[i];
    if (!n.node || !n.unscoped || !n.problem) continue;
    const bool before = i > 0 && path[i - 1].confining;
    // Node i is where this relationship starts, so a variable-length one does not confine it.
    const bool after = i + 1 < path.size() && path[i + 1].confining && !path[i + 1].variable_length;
    if (before || after) {
      n.problem.reset();
      cleared.push_back(i);
    }
  }
  return cleared;
}

}  // namespace quorvel::postgres::graph
