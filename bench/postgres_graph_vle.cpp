// Variable-length traversals of a small tenant: AGE's own match against the
// store's expansion of the same text, one JSON line per run:
//   --url U --admin A [--rounds 5] [--scope small] [--write 1]
// With --write 1 the tenant's graph is written first: 11 vertices and 42
// edges (a ring, its reverse on half of it: two-cycles, two self-loops, a
// hub joined both ways to every other vertex, and four chords). Then for
// *0..4, *1..4, *3..4 and *4, in each direction, with the paths returned and
// with the relationship lists returned, from every vertex: the median time
// of AGE's own match (the text as written, on a session of its own, which
// keeps AGE's graph cache between rounds) and of the store's traversal, and
// whether both gave the same rows.
#include <algorithm>
#include <chrono>
#include <iostream>

#include "quorvel/core/primitives.hpp"
#include "quorvel/storage_postgres/storage.hpp"
#include "../quorvel-storage-postgres/src/pool.hpp"
#include "flags.hpp"
#include "task_result.hpp"

using namespace quorvel;
using bench::get;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::vector<WriteOp> tenant_graph() {
  const std::string g = "quorvel_graph";
  auto id = [](int i) { return "v" + std::to_string(i); };
  std::vector<WriteOp> ops;
  for (int i = 0; i <= 10; ++i)
    ops.push_back(write_op::GraphNodeUpsert{g, id(i), "Entity", json::Value{{"name", id(i)}}});
  std::vector<std::pair<int, int>> edges;
  for (int i = 0; i < 10; ++i) edges.emplace_back(i, (i + 1) % 10);
  for (int i = 0; i < 6; ++i) edges.emplace_back(i + 1, i);
  edges.insert(edges.end(), {{2, 2}, {5, 5}, {0, 5}, {3, 8}, {7, 1}, {9, 4}});
  for (int i = 0; i < 10; ++i) {
    edges.emplace_back(10, i);
    edges.emplace_back(i, 10);
  }
  for (const auto& [from, to] : edges)
    ops.push_back(write_op::GraphEdgeUpsert{g, id(from), id(to), "RELATED", json::Value{{"w", from % 2}}});
  return ops;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  auto a = bench::flags(argc, argv, 1, {{"rounds", "5"}, {"scope", "small"}, {"write", "0"}});
  const int rounds = std::stoi(a["rounds"]);
  const Scope scope = Scope::make(a["scope"]).value();
  auto store = get(PostgresStorage::connect_with_admin(a["url"], a["admin"]));
  if (a["write"] == "1") get(store->atomic_write(scope, tenant_graph()));
  auto session = [&](std::vector<std::string> settings) {
    auto c = postgres::Conn::open(a["url"]);
    if (!c) throw std::runtime_error(c.error().message);
    settings.insert(settings.begin(), {"SELECT 'null'::ag_catalog.agtype", "SET search_path = ag_catalog, public"});
    for (const auto& sql : settings)
      if (auto r = (*c)->run(sql); !r) throw std::runtime_error(r.error().message);
    return std::move(*c);
  };
  auto age = session({});
  // As the store runs an expansion.
  auto expanding = session({"SET enable_seqscan = off", "SET enable_hashjoin = off", "SET enable_mergejoin = off",
                            "SET enable_material = off"});
  postgres::Params p;
  p.text(R"({"scope": ")" + std::string(scope.as_str()) + R"("})");
  json::Value out = json::Value::array();
  for (const char* length : {"*0..4", "*1..4", "*3..4", "*4"})
    for (const auto& [left, right] : {std::pair{"-", "->"}, std::pair{"<-", "-"}, std::pair{"-", "-"}})
      for (const char* shape : {"p", "r"}) {
        const std::string q = std::string("MATCH p = (a:Entity {scope: $scope})") + left + "[r:RELATED" + length +
                              " {scope: $scope}]" + right + "(b {scope: $scope}) RETURN " + shape + " AS v";
        const GraphQuery query{"quorvel_graph", q, {}};
        auto statement = postgres::graph::traversal(scope, query);
        if (!statement || !statement->expanded) throw std::runtime_error("not expanded: " + q);
        postgres::Params sp;
        sp.text(statement->params_json);
        std::vector<double> own, expanded, whole;
        std::vector<std::string> own_rows, expanded_rows;
        for (int r = 0; r < rounds; ++r) {
          auto t = Clock::now();
          auto rows = age->query(
              "SELECT ag_catalog.agtype_out(v) FROM ag_catalog.cypher('quorvel_graph', $q$ " + q +
                  " $q$, $1) AS (v ag_catalog.agtype)",
              p);
          own.push_back(ms_since(t));
          if (!rows) throw std::runtime_error(rows.error().message);
          t = Clock::now();
          auto ran = expanding->query(statement->sql, sp);
          expanded.push_back(ms_since(t));
          if (!ran) throw std::runtime_error(ran.error().message);
          if (r > 0) continue;
          t = Clock::now();
          auto got = get(store->graph_traverse(scope, query, std::nullopt));
          whole.push_back(ms_since(t));
          for (int i = 0; i < rows->size(); ++i) own_rows.push_back(postgres::graph::agtype_json(*rows->text(i, 0))->dump());
          for (const auto& row : got.rows) expanded_rows.push_back(row.at(0).dump());
        }
        out.push_back(json::Value{{"length", length},
                                  {"direction", std::string(left) + right},
                                  {"shape", shape},
                                  {"rows", own_rows.size()},
                                  {"same", sorted(own_rows) == sorted(expanded_rows)},
                                  {"own_ms", median(own)},
                                  {"expanded_ms", median(expanded)},
                                  {"store_ms", median(whole)}});
      }
  std::cout << out.dump() << std::endl;
  return 0;
}
