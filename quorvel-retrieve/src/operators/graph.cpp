/*
 * Builds an anchored Graph with per-entity weights, a hop count clamped to 1 through 5, and k of
 * 30.
 */
#include <algorithm>
#include <cmath>

#include "quorvel/retrieve/operators.hpp"

namespace quorvel {

Graph Graph::anchored(std::vector<std::pair<EntityId, float>> anchors, std::size_t hops) {
  Graph g;
  for (const auto& [id, raw] : anchors) {
    // NaN passes unclamped; a repeated id takes a later weight only if it is larger.
    const float w = std::isnan(raw) ? raw : std::clamp(raw, 0.0f, 1.0f);
    auto [it, inserted] = g.anchor_weights.emplace(id, w);
    if (!inserted && w > it->second) it->second = w;
  }
  g.anchors = std::move(anchors);
  g.graph_name = "quorvel_graph";
  g.hops = std::clamp<std::size_t>(hops, 1, 5);
  g.k = 30;
  return g;
}

}  // namespace quorvel
