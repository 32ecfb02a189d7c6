/*
 * Turns one edge upsert or delete of a batch into SQL on AGE's label tables. EdgeWrite::make
 * checks the names and properties and renders every value the statements need as agtype text, all
 * before the server is reached. EdgeWrite::run then looks up the vertices at both ends and, only
 * when both exist, deletes the matching edges or updates and inserts them. The size of what was
 * written is checked after the statement, against kMaxStoredProperties.
 */
#include "graph_edges.hpp"

#include "cypher_sizes.hpp"
#include "quorvel/storage_postgres/storage.hpp"

namespace quorvel::postgres::graph {

namespace {

// Adds the quotes only; make passes it just the names is_valid_alias accepted.
std::string identifier(std::string_view name) {
  std::string out(1, '"');
  out.append(name);
  out.push_back('"');
  return out;
}

// The ends as the batch's other statements see them: every label's vertices
// (an Append of GIN lookups), as graphid[] text.
std::string ends_sql(const std::string& graph) {
  // Each parameter is an {id, scope} map, so containment matches a vertex of any label holding
  // both; each end comes back as one graphid array text, "{}" when none match.
  auto one = [&](const char* param) {
    return "ARRAY(SELECT v.id FROM " + graph + "._ag_label_vertex v WHERE v.properties OPERATOR(ag_catalog.@>) " +
           param + "::ag_catalog.agtype)::text";
  };
  return "SELECT " + one("$1") + ", " + one("$2");
}

}  // namespace

// The StorageError here and the PgError in run share this text.
std::string too_large_message() {
  return "graph properties: more than " + std::to_string(kMaxStoredProperties) + " bytes on one node or relationship";
}

StorageError too_large() { return StorageError::backend("postgres: " + too_large_message()); }

StorageError graph_name_error(std::string_view what, std::string_view name) {
  return StorageError::backend("postgres: invalid graph " + std::string(what) + ": " + debug_quote(name));
}

StorageResult<EdgeWrite> EdgeWrite::make(const Scope& scope, const WriteOp& op) {
  EdgeWrite w;
  std::string graph, rel, src, dst;
  const json::Value* props = nullptr;
  if (const auto* e = std::get_if<write_op::GraphEdgeUpsert>(&op)) {
    graph = e->graph, rel = e->rel, src = e->src, dst = e->dst;
    props = &e->props;
  } else if (const auto* d = std::get_if<write_op::GraphEdgeDelete>(&op)) {
    graph = d->graph, rel = d->rel, src = d->src, dst = d->dst;
    w.remove_ = true;
  } else {
    return std::unexpected(StorageError::backend("postgres: not an edge write"));
  }
  if (!is_valid_alias(graph)) return std::unexpected(graph_name_error("name", graph));
  if (!is_valid_alias(rel)) return std::unexpected(graph_name_error("relation", rel));
  // Null properties are accepted: an inserted edge then holds only its scope, and an existing one
  // is left as it was.
  if (props && !props->is_null() && !props->is_object())
    return std::unexpected(StorageError::backend("postgres: graph edge properties must be an object"));
  w.graph_ = identifier(graph);
  w.rel_ = identifier(rel);
  const std::string sc(scope.as_str());
  auto text = [](const json::Value& v) { return json_text(v, "graph properties"); };
  // The ends are found by id and scope together, so a vertex of another scope never serves as an
  // end.
  auto src_map = text(json::Value{{"id", hex_id(src)}, {"scope", sc}});
  auto dst_map = text(json::Value{{"id", hex_id(dst)}, {"scope", sc}});
  auto scope_map = text(json::Value{{"scope", sc}});
  // SET r += p: p's keys over the edge's, then the keys p sets to null
  // removed; the scope is never a property the caller sets.
  json::Value set = json::Value::object(), drop = json::Value::array();
  // For example, {"w": 1, "old": null, "scope": "x"} gives set {"w": 1} and drop ["old"]; null or
  // absent properties leave set {} and drop [].
  if (props && props->is_object())
    for (const auto& [k, v] : props->items()) {
      if (k == "scope") continue;
      if (v.is_null()) drop.push_back(k);
      else set[k] = v;
    }
  auto set_text = text(set), drop_text = text(drop);
  // The first failed conversion, in this order, is the error returned.
  for (auto* r : {&src_map, &dst_map, &scope_map, &set_text, &drop_text})
    if (!*r) return std::unexpected(std::move(r->error()));
  // Only the new values are bounded here; the merged properties are checked again in run.
  if (set_text->size() > kMaxStoredProperties) return std::unexpected(too_large());
  w.src_ = std::move(*src_map);
  w.dst_ = std::move(*dst_map);
  w.scope_ = std::move(*scope_map);
  w.set_ = std::move(*set_text);
  w.drop_ = std::move(*drop_text);
  return w;
}

PgResult<void> EdgeWrite::run(Conn& c) const {
  Params ends;
  ends.text(src_).text(dst_);
  auto found = c.query(ends_sql(graph_), ends);
  if (!found) return std::unexpected(std::move(found.error()));
  const auto starts = found->text(0, 0), stops = found->text(0, 1);
  if (!starts || !stops) return std::unexpected(PgError{"the ends of a graph edge are unreadable", {}});
  // No end, no edge: as the MATCH before the MERGE finds no row.
  if (*starts == "{}" || *stops == "{}") return {};
  const std::string table = graph_ + "." + rel_;
  const std::string edges =
      "SELECT r.id, r.start_id, r.end_id FROM " + table +
      " r WHERE r.start_id OPERATOR(ag_catalog.=) ANY ($1::ag_catalog.graphid[]) AND r.end_id "
      "OPERATOR(ag_catalog.=) ANY ($2::ag_catalog.graphid[]) AND (r.properties OPERATOR(ag_catalog.@>) "
      "$3::ag_catalog.agtype) IS TRUE";
  Params p;
  // $1 and $2 are the ends' id arrays and $3 the scope map; the delete uses only these three, and
  // the upsert adds $4 and $5.
  p.text(std::string(*starts)).text(std::string(*stops)).text(scope_);
  if (remove_) {
    // Removes every edge of the relation from any source end to any destination end that carries
    // the scope.
    return c.run("DELETE FROM " + table + " d USING (" + edges + ") f WHERE d.id OPERATOR(ag_catalog.=) f.id", p);
  }
  // The scope test is no index condition (IS TRUE): the planner's guess for
  // it is a few rows, where a tenant has millions.
  p.text(set_).text(drop_);
  // Merges $4's keys over the base with ||, then removes the keys listed in $5 with -.
  auto with = [](const std::string& base) {
    return "(" + base + " OPERATOR(ag_catalog.||) $4::ag_catalog.agtype) OPERATOR(ag_catalog.-) $5::ag_catalog.agtype";
  };
  // What the edges hold once written, which an update may have grown: the
  // traversal check counts on the bound.
  auto written = c.query(
      "WITH found AS MATERIALIZED (" + edges + "), updated AS (UPDATE " + table + " u SET properties = " +
          with("u.properties") + " FROM found f WHERE u.id OPERATOR(ag_catalog.=) f.id RETURNING u.properties), "
          "inserted AS (INSERT INTO " + table + " (start_id, end_id, properties) SELECT s, e, " +
          with("$3::ag_catalog.agtype") +
          " FROM unnest($1::ag_catalog.graphid[]) s, unnest($2::ag_catalog.graphid[]) e WHERE NOT EXISTS "
          "(SELECT FROM found f WHERE f.start_id OPERATOR(ag_catalog.=) s AND f.end_id "
          "OPERATOR(ag_catalog.=) e) RETURNING properties) "
          "SELECT pg_catalog.max(pg_catalog.octet_length(ag_catalog.agtype_out(w.properties)::pg_catalog.text)) "
          "FROM (SELECT properties FROM updated UNION ALL SELECT properties FROM inserted) w",
      p);
  // found is read once and feeds both steps: matching edges are updated, and each start and end
  // pair with no edge gets a new one, so 2 starts and 3 ends with no edges make 6.
  if (!written) return std::unexpected(std::move(written.error()));
  // The max is null when nothing was written, which value_or(0) lets through; a larger byte length
  // fails the write inside the batch's transaction.
  if (written->int64(0, 0).value_or(0) > static_cast<std::int64_t>(kMaxStoredProperties))
    return std::unexpected(PgError{too_large_message(), {}});
  return {};
}

}  // namespace quorvel::postgres::graph
