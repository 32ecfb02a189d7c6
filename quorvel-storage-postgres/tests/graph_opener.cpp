// One of several processes started together on one database: waits until
// the go file appears, then opens the store through the administrator's URL
// (migrations and grants, as a fresh process does) and writes a first batch
// naming the labels given, in their order; or, with "direct", asks for the
// labels itself, as an older build did, without the runner lock. Exits 0
// when everything succeeded; otherwise says why on stderr.
//
// graph_opener <app url> <admin url> <go file> <open|direct> <node id> <node labels,...> <edge labels,...>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <thread>

#include "pool.hpp"
#include "quorvel/storage_postgres/storage.hpp"

using namespace quorvel;

namespace {

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> out;
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');) out.push_back(item);
  return out;
}

int fail(const std::string& what, const std::string& why) {
  std::cerr << what << ": " << why << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) return fail("usage", "graph_opener <app> <admin> <go> <open|direct> <id> <nodes> <edges>");
  const std::string app = argv[1], admin = argv[2], go = argv[3], mode = argv[4], id = argv[5];
  const auto nodes = split(argv[6]), edges = split(argv[7]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(go)) {
    if (std::chrono::steady_clock::now() > deadline) return fail("start", "no go file");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (mode == "direct") {
    auto c = postgres::Conn::open(app);
    if (!c) return fail("connect", c.error().message);
    auto literal = [](const std::vector<std::string>& labels) {
      std::string out = "{";
      for (std::size_t i = 0; i < labels.size(); ++i) out += (i ? "," : "") + labels[i];
      return out + "}";
    };
    postgres::Params p;
    p.text("quorvel_graph").text(literal(nodes)).text(literal(edges));
    auto r = (*c)->run("SELECT public.quorvel_graph_labels($1, $2::text[], $3::text[])", p);
    return r ? 0 : fail("labels", r.error().message);
  }
  auto store = rt::block_on(PostgresStorage::connect_with_admin(app, admin));
  if (!store) return fail("open", store.error().message());
  // One node of each label, and edges of each relation between the first two.
  std::vector<WriteOp> batch;
  for (const auto& label : nodes)
    batch.push_back(write_op::GraphNodeUpsert{"quorvel_graph", id + label, label, json::Value{{"by", id}}});
  for (const auto& rel : edges)
    batch.push_back(write_op::GraphEdgeUpsert{"quorvel_graph", id + nodes.front(), id + nodes.back(), rel, {}});
  auto written = rt::block_on((*store)->atomic_write(Scope::make("a").value(), batch));
  if (!written) return fail("batch", written.error().message());
  return 0;
}
