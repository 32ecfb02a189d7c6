// What the engine's guard of collect() costs a traversal, in one run; one
// JSON line:
//   --url U --admin A [--rounds 7] [--scope small] [--write 1]
// With --write 1 the first node of each label is written through the store
// (which makes the labels) and nothing is timed; the driver writes the rest
// as the store writes them: 32,000 nodes "Note" holding a string of 100
// characters and 32,000 nodes "Entity" of their id (at most 5 characters)
// and scope only, so that 32,000 of them stay within the guard's 4 MB (as
// the guard counts it, 112 bytes a string, about 130 a node). Otherwise,
// for the first 1,000, 10,000 and 32,000 of them, collect() of the strings
// and of the nodes, each round in turn (the order turned each round, so
// that the machine's other work falls on all):
//   - "age": AGE's own text, unguarded, on a session of its own set as the
//     store sets a traversal's transaction, read as text (the reference);
//   - "guarded": the store's statement, guard on, on that same session;
//   - "age_call": the reference with its rows turned into the store's values;
//   - "store": the store's whole call (its traversal entry point);
//   - "count": count() over the same rows, as AGE's own text (the floor).
// Medians in ms, and whether the guarded rows were AGE's.
#include <iostream>

#include "quorvel/core/primitives.hpp"
#include "quorvel/storage_postgres/storage.hpp"
#include "../quorvel-storage-postgres/src/cypher_rows.hpp"
#include "../quorvel-storage-postgres/src/graph_labels.hpp"
#include "../quorvel-storage-postgres/src/pool.hpp"
#include "flags.hpp"
#include "task_result.hpp"
#include "timing.hpp"

using namespace quorvel;
using namespace quorvel::bench;

namespace {

constexpr int kNodes = 32'000;

// A string of 100 characters, its number first so that each differs.
std::string note(int i) {
  std::string s = "note " + std::to_string(i) + " ";
  s.resize(100, 'x');
  return s;
}

std::vector<WriteOp> first_nodes() {
  return {write_op::GraphNodeUpsert{"quorvel_graph", "n0", "Note", json::Value{{"text", note(0)}}},
          write_op::GraphNodeUpsert{"quorvel_graph", "0", "Entity", json::Value::object()}};
}

// A statement run as the store runs a traversal: in a transaction with the
// store's settings and the scope, the rows read as text.
postgres::Rows run(postgres::Conn& c, const Scope& scope, const std::string& sql, const postgres::Params& p) {
  auto rows = postgres::in_scope(
      c, scope,
      [&](postgres::Conn& c) -> StorageResult<postgres::Rows> {
        auto r = c.query(sql, p);
        if (!r) return std::unexpected(StorageError::backend(r.error().message));
        return std::move(*r);
      },
      {postgres::kAgeSearchPath, postgres::graph::kRowSettings});
  if (!rows) throw std::runtime_error(rows.error().message());
  return std::move(*rows);
}

}  // namespace

int main(int argc, char** argv) {
  auto a = flags(argc, argv, 1, {{"rounds", "7"}, {"scope", "small"}, {"write", "0"}});
  const int rounds = std::stoi(a["rounds"]);
  const Scope scope = Scope::make(a["scope"]).value();
  auto store = get(PostgresStorage::connect_with_admin(a["url"], a["admin"]));
  if (a["write"] == "1") {
    get(store->atomic_write(scope, first_nodes()));
    std::cout << "[]" << std::endl;
    return 0;
  }
  auto opened = postgres::Conn::open(a["url"]);
  if (!opened) throw std::runtime_error(opened.error().message);
  postgres::Conn& age = **opened;
  if (auto loaded = postgres::load_age(age); !loaded) throw std::runtime_error(loaded.error().message());

  json::Value out = json::Value::array();
  for (const auto& [shape, label, value] : {std::tuple{"strings", "Note", "n.text"}, std::tuple{"nodes", "Entity", "n"}})
    for (int n : {1'000, 10'000, kNodes}) {
      const std::string match =
          std::string("MATCH (n:") + label + " {scope: $scope}) WITH n LIMIT " + std::to_string(n) + " RETURN ";
      const GraphQuery query{"quorvel_graph", match + "collect(" + value + ") AS v", {}};
      const GraphQuery floor{"quorvel_graph", match + "count(" + value + ") AS v", {}};
      // The store's statements; the reference is the same call of cypher()
      // with AGE's own text, the guard left out.
      auto guarded = postgres::graph::traversal(scope, query);
      auto counted = postgres::graph::traversal(scope, floor);
      if (!guarded || !counted) throw std::runtime_error("refused: " + query.query);
      const std::string rewritten = postgres::graph::guard_collects(query.query, "public");
      const std::size_t at = guarded->sql.find(rewritten);
      if (rewritten == query.query || at == std::string::npos) throw std::runtime_error("not guarded: " + query.query);
      std::string reference = guarded->sql;
      reference.replace(at, rewritten.size(), query.query);
      postgres::Params p;
      p.text(guarded->params_json);

      std::vector<double> own, on, own_call, whole, floor_ms;
      bool same = true;
      std::size_t values = 0;
      for (int r = 0; r < rounds; ++r) {
        // Each round the order turns, so that no one of them always comes
        // first after another.
        for (int step = 0; step < 4; ++step) switch ((step + r) % 4) {
            case 0: {
              auto t = Clock::now();
              auto rows = run(age, scope, reference, p);
              own.push_back(ms_since(t));
              const json::Value v = postgres::graph::traversal_value(rows.text(0, 0));
              own_call.push_back(ms_since(t));
              values = v.size();
              break;
            }
            case 1: {
              auto t = Clock::now();
              auto rows = run(age, scope, guarded->sql, p);
              on.push_back(ms_since(t));
              if (r == 0) {
                auto ref = run(age, scope, reference, p);
                same = same && rows.text(0, 0) == ref.text(0, 0);
              }
              break;
            }
            case 2: {
              auto t = Clock::now();
              auto got = get(store->graph_traverse(scope, query, std::nullopt));
              whole.push_back(ms_since(t));
              same = same && got.rows.at(0).at(0).size() == static_cast<std::size_t>(n);
              break;
            }
            case 3: {
              auto t = Clock::now();
              auto rows = run(age, scope, counted->sql, p);
              floor_ms.push_back(ms_since(t));
              same = same && rows.text(0, 0) == std::to_string(n);
              break;
            }
          }
      }
      out.push_back(json::Value{{"shape", shape},
                                {"n", n},
                                {"values", values},
                                {"same", same},
                                {"age_ms", median(own)},
                                {"guarded_ms", median(on)},
                                {"age_call_ms", median(own_call)},
                                {"store_ms", median(whole)},
                                {"count_ms", median(floor_ms)}});
    }
  std::cout << out.dump() << std::endl;
  return 0;
}
