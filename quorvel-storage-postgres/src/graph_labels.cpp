#include "graph_labels.hpp"

#include <algorithm>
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

namespace {

// A name AGE keeps for one kind of label and the batch wants for the other:
// the edge statements would read a vertex table as edges, and AGE's MERGE
// would refuse the node midway.
StorageError clash(const std::string& graph, const std::string& label, bool as_edge) {
  return StorageError::backend("postgres: graph label " + debug_quote(label) + " of graph " + debug_quote(graph) +
                               (as_edge ? " is a node label; an edge relation cannot have its name"
                                        : " is an edge relation; a node label cannot have its name"));
}

}  // namespace

StorageResult<void> GraphLabels::ensure(Conn& c, const Names& store, std::span<const WriteOp> ops) {
  // Per graph: the vertex and the edge labels not made yet, as array literals
  // (labels are checked identifiers before this). A name wanted as both, or
  // as the kind it is not, fails the batch before anything is written.
  std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> missing;
  {
    std::map<std::pair<std::string, std::string>, bool> wanted;  // (graph, label): as an edge
    for (const auto& op : ops) {
      std::pair<std::pair<std::string, std::string>, bool> one;
      if (const auto* n = std::get_if<write_op::GraphNodeUpsert>(&op)) one = {{n->graph, n->label}, false};
      else if (const auto* e = std::get_if<write_op::GraphEdgeUpsert>(&op)) one = {{e->graph, e->rel}, true};
      else continue;
      auto [at, fresh] = wanted.insert(one);
      if (!fresh && at->second != one.second) return std::unexpected(clash(one.first.first, one.first.second, true));
    }
    std::lock_guard lock(mu_);
    for (const auto& [name, as_edge] : wanted) {
      const auto& [graph, label] = name;
      if (made_.contains({graph, (as_edge ? "v:" : "e:") + label}))
        return std::unexpected(clash(graph, label, as_edge));
      if (made_.contains({graph, (as_edge ? "e:" : "v:") + label})) continue;
      (as_edge ? missing[graph].second : missing[graph].first).push_back(label);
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
    // Each label's table, and whether it is an edge label (AGE's edge base
    // table or one inheriting from it).
    auto kinds = c.query(
        "SELECT l, x.c IS NOT NULL, x.c OPERATOR(pg_catalog.=) e.b OR EXISTS (SELECT FROM pg_catalog.pg_inherits i "
        "WHERE i.inhrelid OPERATOR(pg_catalog.=) x.c AND i.inhparent OPERATOR(pg_catalog.=) e.b) FROM "
        "pg_catalog.unnest($2::pg_catalog.text[]) l, LATERAL (SELECT "
        "pg_catalog.to_regclass(pg_catalog.format('%I.%I', $1::pg_catalog.text, l)) AS c) x, (SELECT "
        "pg_catalog.to_regclass(pg_catalog.format('%I._ag_label_edge', $1::pg_catalog.text)) AS b) e",
        names);
    if (!kinds) return std::unexpected(backend(kinds.error()));
    bool absent = false;
    for (int i = 0; i < kinds->size(); ++i) {
      if (kinds->text(i, 1) != "t") {
        absent = true;
        continue;
      }
      const std::string label(kinds->text(i, 0).value_or(""));
      const bool as_edge = std::find(labels.second.begin(), labels.second.end(), label) != labels.second.end();
      if ((kinds->text(i, 2) == "t") != as_edge) return std::unexpected(clash(graph, label, as_edge));
    }
    if (absent) {
      auto r = with_runner_lock(c, store.schema, Trust::kStore, [&] {
        return c.run(store.sql("SELECT {s}.quorvel_graph_labels($1::text, $2::text[], $3::text[])"), p);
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
