// Variable-length traversals of a small tenant: AGE's own match against the
// store's expansion of the same text, alone and beside another tenant's
// graph, in one run; one JSON line:
//   --url U --admin A --alone U2 --alone-admin A2 [--rounds 3] [--scope small] [--write 1] [--large 1]
// With --write 1 the tenant's graph is written into both databases and
// nothing is timed: 11 vertices and 42 edges (a ring, its reverse on half of
// it: two-cycles, two self-loops, a hub joined both ways to every other
// vertex, and four chords). Otherwise, for *0..4, *1..4, *3..4 and *4, in
// each direction, with the paths returned and with the relationship lists
// returned, from every vertex, in the database of --alone (the tenant
// alone) and of --url (beside another tenant's graph), one after the other
// in every round, so that the machine's other work falls on both: the
// median time of AGE's own match (the text as written, on a session of its
// own, which keeps AGE's graph cache between rounds) and of turning its
// rows into the store's values, of the store's expansion (its statement on
// a session set as the store sets it) and of the store's whole call (none
// for a call past the result bound, which fails), and whether the
// expansion's and the call's rows were AGE's. With --large 1, walks of a larger
// tenant the script wrote, counted (below).
#include <iostream>

#include "quorvel/core/primitives.hpp"
#include "quorvel/storage_postgres/storage.hpp"
#include "../quorvel-storage-postgres/src/cypher_rows.hpp"
#include "../quorvel-storage-postgres/src/pool.hpp"
#include "flags.hpp"
#include "task_result.hpp"
#include "timing.hpp"

using namespace quorvel;
using namespace quorvel::bench;

namespace {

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

std::vector<std::string> sorted(const std::vector<std::vector<json::Value>>& rows) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(json::dump(row.at(0)));
  std::sort(out.begin(), out.end());
  return out;
}

// One database: the store on it, and sessions of their own for AGE's
// match and for the expansion's statement.
struct Target {
  std::shared_ptr<PostgresStorage> store;
  std::unique_ptr<postgres::Conn> age, expanding;
};

// One case's rounds in one database.
struct Times {
  std::vector<double> own, own_call, expanded, whole;
  bool same = true;
};

std::unique_ptr<postgres::Conn> session(const std::string& url, std::vector<std::string> settings,
                                        std::chrono::milliseconds timeout = postgres::op_timeout()) {
  auto c = postgres::Conn::open(url, timeout);
  if (!c) throw std::runtime_error(c.error().message);
  settings.insert(settings.begin(), {"SELECT 'null'::ag_catalog.agtype", "SET search_path = ag_catalog, public"});
  for (const auto& sql : settings)
    if (auto r = (*c)->run(sql); !r) throw std::runtime_error(r.error().message);
  return std::move(*c);
}

}  // namespace

int main(int argc, char** argv) {
  auto a = flags(argc, argv, 1, {{"rounds", "3"}, {"scope", "small"}, {"write", "0"}, {"large", "0"}});
  const int rounds = std::stoi(a["rounds"]);
  const Scope scope = Scope::make(a["scope"]).value();
  Target targets[2];  // alone, beside
  const std::pair<std::string, std::string> urls[2] = {{a["alone"], a["alone-admin"]}, {a["url"], a["admin"]}};
  for (int k = 0; k < 2; ++k) {
    targets[k].store = get(PostgresStorage::connect_with_admin(urls[k].first, urls[k].second));
    if (a["write"] == "1") get(targets[k].store->atomic_write(scope, tenant_graph()));
  }
  if (a["write"] == "1") {
    std::cout << "[]" << std::endl;
    return 0;
  }
  for (int k = 0; k < 2; ++k) {
    targets[k].age = session(urls[k].first, {});
    // As the store runs an expansion.
    targets[k].expanding = session(urls[k].first, {"SET enable_seqscan = off", "SET enable_hashjoin = off",
                                                   "SET enable_mergejoin = off", "SET enable_material = off"});
  }
  postgres::Params p;
  p.text(R"({"scope": ")" + std::string(scope.as_str()) + R"("})");
  json::Value out = json::Value::array();
  if (a["large"] == "1") {
    // A larger tenant (written by the script, in the database of --alone):
    // walks from one vertex and from every vertex, undirected and directed,
    // counted. Both sides run past the operation time-out, on sessions of
    // a longer one, so that the ratio is known; a side past that is null.
    Target& t = targets[0];
    const std::chrono::milliseconds long_timeout(600'000);
    const std::vector<std::string> expanding = {"SET enable_seqscan = off", "SET enable_hashjoin = off",
                                                "SET enable_mergejoin = off", "SET enable_material = off"};
    t.age = session(urls[0].first, {}, long_timeout);
    t.expanding = session(urls[0].first, expanding, long_timeout);
    for (const char* q : {"MATCH (a:Entity {scope: $scope, name: 'n1'})-[:RELATED*2..4 {scope: $scope}]-(b {scope: "
                          "$scope}) RETURN count(*) AS v",
                          "MATCH (a:Entity {scope: $scope, name: 'n1'})-[:RELATED*2..4 {scope: $scope}]->(b {scope: "
                          "$scope}) RETURN count(*) AS v",
                          "MATCH (a:Entity {scope: $scope})-[:RELATED*1..3 {scope: $scope}]->(b {scope: $scope}) "
                          "RETURN count(*) AS v",
                          "MATCH (a:Entity {scope: $scope})-[:RELATED*1..3 {scope: $scope}]-(b {scope: $scope}) "
                          "RETURN count(*) AS v"}) {
      auto statement = postgres::graph::traversal(scope, GraphQuery{"quorvel_graph", q, {}});
      if (!statement || !statement->expanded) throw std::runtime_error("not expanded: " + std::string(q));
      postgres::Params sp;
      sp.text(statement->params_json);
      std::vector<double> own, expanded;
      json::Value own_rows, our_rows;
      for (int r = 0; r < rounds; ++r) {
        auto at = Clock::now();
        auto o = t.age->query("SELECT ag_catalog.agtype_out(v) FROM ag_catalog.cypher('quorvel_graph', $q$ " +
                                  std::string(q) + " $q$, $1) AS (v ag_catalog.agtype)",
                              p);
        if (o) own.push_back(ms_since(at)), own_rows = std::string(o->text(0, 0).value_or(""));
        else t.age = session(urls[0].first, {}, long_timeout);
        at = Clock::now();
        auto e = t.expanding->query(statement->sql, sp);
        if (e) expanded.push_back(ms_since(at)), our_rows = std::string(e->text(0, 0).value_or(""));
        else t.expanding = session(urls[0].first, expanding, long_timeout);
      }
      out.push_back(json::Value{{"query", q},
                                {"own_ms", own.empty() ? json::Value() : json::Value(median(own))},
                                {"expanded_ms", expanded.empty() ? json::Value() : json::Value(median(expanded))},
                                {"own", own_rows},
                                {"expanded", our_rows},
                                {"timeout_ms", postgres::op_timeout().count()}});
    }
    std::cout << out.dump() << std::endl;
    return 0;
  }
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
        std::size_t rows = 0;
        Times times[2];
        for (int r = 0; r < rounds; ++r)
          for (int k = 0; k < 2; ++k) {
            Target& t = targets[k];
            Times& took = times[k];
            auto at = Clock::now();
            auto own = t.age->query("SELECT ag_catalog.agtype_out(v) FROM ag_catalog.cypher('quorvel_graph', $q$ " +
                                        q + " $q$, $1) AS (v ag_catalog.agtype)",
                                    p);
            took.own.push_back(ms_since(at));
            if (!own) throw std::runtime_error(own.error().message);
            // AGE's rows as the store's call returns its own.
            std::vector<std::vector<json::Value>> own_rows;
            own_rows.reserve(own->size());
            for (int i = 0; i < own->size(); ++i) own_rows.push_back({postgres::graph::traversal_value(own->text(i, 0))});
            took.own_call.push_back(ms_since(at));
            at = Clock::now();
            auto ran = t.expanding->query(statement->sql, sp);
            took.expanded.push_back(ms_since(at));
            if (!ran) throw std::runtime_error(ran.error().message);
            if (r == 0) {
              std::vector<std::vector<json::Value>> expanded_rows;
              for (int i = 0; i < ran->size(); ++i)
                expanded_rows.push_back({postgres::graph::traversal_value(ran->text(i, 0))});
              took.same = sorted(own_rows) == sorted(expanded_rows);
            }
            // A call past the result bound fails; its time is left out.
            at = Clock::now();
            auto got = rt::block_on(t.store->graph_traverse(scope, query, std::nullopt));
            if (got) {
              took.whole.push_back(ms_since(at));
              if (r == 0) took.same = took.same && sorted(own_rows) == sorted(got->rows);
            } else if (got.error().message().find(postgres::graph::kOverResult) == std::string::npos) {
              throw std::runtime_error(got.error().message());
            }
            rows = own_rows.size();
          }
        json::Value line{{"length", length}, {"direction", std::string(left) + right}, {"shape", shape}, {"rows", rows}};
        for (int k = 0; k < 2; ++k) {
          const Times& t = times[k];
          line[k == 0 ? "alone" : "beside"] = json::Value{{"same", t.same},
                                                          {"own_ms", median(t.own)},
                                                          {"own_call_ms", median(t.own_call)},
                                                          {"expanded_ms", median(t.expanded)},
                                                          {"store_ms", t.whole.empty() ? json::Value()
                                                                                       : json::Value(median(t.whole))}};
        }
        out.push_back(std::move(line));
      }
  std::cout << out.dump() << std::endl;
  return 0;
}
