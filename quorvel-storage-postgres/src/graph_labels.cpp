#include "graph_labels.hpp"

#include <map>
#include <vector>

#include "schema.hpp"

namespace quorvel::postgres {

StorageResult<void> load_age(Conn& c) {
  if (c.age_loaded) return {};
  if (auto r = c.run("SELECT 'null'::ag_catalog.agtype"); !r)
    return std::unexpected(StorageError::backend("postgres: Apache AGE is not available: " + r.error().message));
  c.age_loaded = true;
  return {};
}

StorageResult<void> GraphLabels::ensure(Conn& c, const Names& store, std::span<const WriteOp> ops) {
  // Per graph: the vertex and the edge labels not made yet, as array literals
  // (labels are checked identifiers before this).
  std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> missing;
  {
    std::lock_guard lock(mu_);
    for (const auto& op : ops) {
      if (const auto* n = std::get_if<write_op::GraphNodeUpsert>(&op)) {
        if (!made_.contains({n->graph, "v:" + n->label})) missing[n->graph].first.push_back(n->label);
      } else if (const auto* e = std::get_if<write_op::GraphEdgeUpsert>(&op)) {
        if (!made_.contains({e->graph, "e:" + e->rel})) missing[e->graph].second.push_back(e->rel);
      }
    }
  }
  auto literal = [](const std::vector<std::string>& labels) {
    std::string out = "{";
    for (std::size_t i = 0; i < labels.size(); ++i) out += (i ? ",\"" : "\"") + labels[i] + "\"";
    return out + "}";
  };
  for (const auto& [graph, labels] : missing) {
    std::vector<std::string> all = labels.first;
    all.insert(all.end(), labels.second.begin(), labels.second.end());
    Params p;
    p.text(graph).text(literal(labels.first)).text(literal(labels.second));
    // Labels another process made need no lock: only a label still missing
    // is made, under the runner lock, which the open's grants hold too (the
    // maker's grants and theirs touch one catalogue row). The graph's
    // schema has the graph's name.
    Params names;
    names.text(graph).text(literal(all));
    auto absent = c.query(
        "SELECT pg_catalog.count(*) FROM pg_catalog.unnest($2::pg_catalog.text[]) l "
        "WHERE pg_catalog.to_regclass(pg_catalog.format('%I.%I', $1::pg_catalog.text, l)) IS NULL",
        names);
    if (!absent) return std::unexpected(backend(absent.error()));
    if (absent->int64(0, 0).value_or(1) != 0) {
      auto r = with_runner_lock(c, store.schema, Trust::kStore, [&] {
        return c.run(store.sql("SELECT {s}.quorvel_graph_labels($1, $2::text[], $3::text[])"), p);
      });
      if (!r) return std::unexpected(backend(r.error()));
    }
    std::lock_guard lock(mu_);
    for (const auto& v : labels.first) made_.insert({graph, "v:" + v});
    for (const auto& e : labels.second) made_.insert({graph, "e:" + e});
  }
  return {};
}

}  // namespace quorvel::postgres
