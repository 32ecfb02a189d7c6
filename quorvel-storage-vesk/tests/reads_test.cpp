#include <gtest/gtest.h>

#include "quorvel/storage_vesk/storage.hpp"
#include "helpers.hpp"

namespace quorvel::storage_vesk {
namespace {

using namespace test;
using veskdb::resp::Value;

class VeskReads : public ::testing::Test {
 protected:
  void SetUp() override {
    server().reset();
    store = run(VeskStorage::connect_with_dim(server().vesk_url(), 4)).value();
    raw = store->connection().client;
    server().clear_log();
  }
  static TestServer& server() { return TestServer::shared(); }
  void put(const std::string& key, const std::string& value) { ASSERT_TRUE(run(raw.hset(key, "v", value))); }
  std::vector<std::pair<std::string, std::string>> scan(const Scope& s, std::string_view prefix) {
    auto stream = run(store->scan_range(s, prefix, std::nullopt)).value();
    std::vector<std::pair<std::string, std::string>> out;
    while (auto item = run(stream.next())) out.emplace_back(item->value().first.str(), item->value().second.str());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::shared_ptr<VeskStorage> store;
  veskdb::VeskClient raw = run(veskdb::VeskClient::connect(server().url(), server().options(5s))).value();
};

TEST_F(VeskReads, PointReadsStayInTheirScope) {
  put("quorvel:a:chunk:1", "one");
  ASSERT_TRUE(run(raw.hset("quorvel:a:chunk:2", "v", "two")));
  ASSERT_TRUE(run(raw.hset("quorvel:a:chunk:2", "bt", R"({"valid":[[5,0,0],null],"sys":[[6,0,0],null]})")));
  put("quorvel:b:chunk:1", "other scope");
  server().clear_log();
  auto row = run(store->read_as_of(scope("a"), "quorvel:a:chunk:1", Hlc{})).value();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->value.str(), "one");
  EXPECT_EQ(row->bt, BiTemporal{});
  auto stamped = run(store->read_as_of(scope("a"), "quorvel:a:chunk:2", Hlc::latest())).value();
  ASSERT_TRUE(stamped);
  EXPECT_EQ(stamped->bt.valid.start.wall_ms, 5u);
  EXPECT_FALSE(run(store->read_as_of(scope("a"), "quorvel:a:chunk:2", Hlc{5, 0, 0})).value());  // before its write
  EXPECT_FALSE(run(store->read_as_of(scope("a"), "quorvel:a:chunk:9", Hlc{})).value());
  EXPECT_FALSE(run(store->read_as_of(scope("a"), "quorvel:b:chunk:1", Hlc{})).value());
  EXPECT_EQ(server().log()[0], (Args{"HMGET", "quorvel:a:chunk:1", "v", "bt"}));
}

TEST_F(VeskReads, ScansMatchTheirPrefixLiterallyAndStayInTheirScope) {
  for (int i = 0; i < 40; ++i) put("quorvel:a:chunk:" + std::to_string(100 + i), "v" + std::to_string(i));
  put("quorvel:a:ep*sode:1", "star");
  put("quorvel:ab:chunk:1", "neighbour");
  put("quorvel:b:chunk:1", "other");
  ASSERT_TRUE(run(raw.hset("quorvel:a:chunk:999", "x", "no v field")));
  auto all = scan(scope("a"), "quorvel:a:chunk:");
  EXPECT_EQ(all.size(), 40u);
  EXPECT_EQ(all.front(), (std::pair<std::string, std::string>{"quorvel:a:chunk:100", "v0"}));
  EXPECT_EQ(scan(scope("a"), "quorvel:a:ep*"), (std::vector<std::pair<std::string, std::string>>{
                                                   {"quorvel:a:ep*sode:1", "star"}}));
  EXPECT_EQ(scan(scope("a"), "quorvel:a:ep").size(), 1u);
  // A prefix naming another scope yields nothing to this one.
  EXPECT_TRUE(scan(scope("a"), "quorvel:b:").empty());
  EXPECT_TRUE(scan(scope("a"), "quorvel:a?:").empty());
  bool saw_scan = false;
  for (const auto& cmd : server().log())
    if (cmd[0] == "SCAN" && cmd[3] == "quorvel:a:ep\\**") saw_scan = true;
  EXPECT_TRUE(saw_scan);
}

// Over a thousand keys take more than one SCAN page; every page is read.
TEST_F(VeskReads, ScansAndListingsWalkEveryPage) {
  const int n = 2100;
  for (int i = 0; i < n; ++i) {
    const std::string s = "s" + std::to_string(i % 700);
    put("quorvel:" + s + ":chunk:" + std::to_string(i), "v" + std::to_string(i));
  }
  EXPECT_EQ(scan(scope("s7"), "quorvel:s7:chunk:").size(), 3u);
  std::size_t scopes = 0;
  std::optional<std::string> after;
  do {
    auto page = run(store->list_scopes(std::nullopt, 300, after)).value();
    scopes += page.scopes.size();
    after = page.next_cursor;
  } while (after);
  EXPECT_EQ(scopes, 700u);
  std::size_t scan_pages = 0;
  for (const auto& cmd : server().log())
    if (cmd[0] == "SCAN" && cmd[3] == "quorvel:s7:chunk:*") ++scan_pages;
  EXPECT_EQ(scan_pages, 3u);
}

// The server promises only that a cursor of 0 ends the iteration: one that
// comes back is followed (its keys taken once), and only the page bound
// stops a cursor that never ends.
TEST_F(VeskReads, ACursorThatComesBackIsFollowedAndPagesAreBounded) {
  for (const char* n : {"1", "2", "3"}) put(std::string("quorvel:a:chunk:") + n, n);
  // Twice cursor 1 with the first key, then the server's own page from 1.
  const std::string again = "*2\r\n$1\r\n1\r\n*1\r\n$17\r\nquorvel:a:chunk:1\r\n";
  server().force("SCAN", again, 2);
  EXPECT_EQ(scan(scope("a"), "quorvel:a:"),
            (std::vector<std::pair<std::string, std::string>>{
                {"quorvel:a:chunk:1", "1"}, {"quorvel:a:chunk:2", "2"}, {"quorvel:a:chunk:3", "3"}}));
  server().force("SCAN", again, 2);
  auto listed = run(store->list_scopes(std::nullopt, 5, std::nullopt));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->scopes.size(), 1u);
  EXPECT_EQ(listed->scopes[0].str(), "a");

  kv::ScanCursor endless;
  StorageResult<void> step;
  std::size_t pages = 0;
  while ((step = endless.advance("7")) && pages < kv::kMaxScanPages) ++pages;
  ASSERT_FALSE(step);
  EXPECT_EQ(pages, kv::kMaxScanPages - 1);
  EXPECT_EQ(step.error().detail(),
            "vesk: SCAN cursor did not return to 0 (cursor \"7\" after " + std::to_string(kv::kMaxScanPages) + " pages)");
}

// A record whose stamps cannot be read is reported, never taken as live at
// every moment.
TEST_F(VeskReads, UnreadableStampsAreReported) {
  put("quorvel:a:chunk:1", "fine");
  put("quorvel:a:chunk:2", "corrupt");
  ASSERT_TRUE(run(raw.hset("quorvel:a:chunk:2", "bt", "{not json")));
  auto read = run(store->read_as_of(scope("a"), "quorvel:a:chunk:2", Hlc::latest()));
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().detail().starts_with("vesk: unreadable \"bt\" stamps of \"quorvel:a:chunk:2\": "))
      << read.error().detail();
  auto stream = run(store->scan_range(scope("a"), "quorvel:a:chunk:", std::nullopt)).value();
  std::vector<std::string> good, bad;
  while (auto item = run(stream.next())) {
    if (*item) good.push_back((*item)->first.str());
    else bad.push_back(item->error().detail());
  }
  EXPECT_EQ(good, std::vector<std::string>{"quorvel:a:chunk:1"});
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0], read.error().detail());
  // Closing such a record fails its batch rather than guessing its stamps.
  auto closing = run(store->atomic_write(scope("a"), std::vector<WriteOp>{write_op::KvDelete{"quorvel:a:chunk:2"}}));
  ASSERT_FALSE(closing);
  EXPECT_EQ(closing.error().detail(), read.error().detail());
}

TEST_F(VeskReads, ScopeListingPagesInByteOrder) {
  for (std::string s : {"b", "a", "c", "a", "d_1"}) put("quorvel:" + s + ":episode:1" + s, "x");
  put("not-a-record", "x");
  auto first = run(store->list_scopes(std::nullopt, 2, std::nullopt)).value();
  ASSERT_EQ(first.scopes.size(), 2u);
  EXPECT_EQ(first.scopes[0].str(), "a");
  EXPECT_EQ(first.scopes[1].str(), "b");
  EXPECT_EQ(first.next_cursor, "b");
  auto second = run(store->list_scopes(std::nullopt, 2, first.next_cursor)).value();
  EXPECT_EQ(second.scopes.size(), 2u);
  EXPECT_FALSE(second.next_cursor);
  auto prefixed = run(store->list_scopes("d", 5, std::nullopt)).value();
  ASSERT_EQ(prefixed.scopes.size(), 1u);
  EXPECT_EQ(prefixed.scopes[0].str(), "d_1");
  server().clear_log();
  EXPECT_TRUE(run(store->list_scopes(std::nullopt, 0, std::nullopt)).value().scopes.empty());
  EXPECT_TRUE(server().log().empty());
}

TEST_F(VeskReads, GraphQueriesWithAndWithoutClauses) {
  ASSERT_TRUE(run(raw.command({"GRAPH.ADDNODE", "quorvel_a_graph", "Person", "_key", "k"})));
  ASSERT_TRUE(run(raw.command({"GRAPH.QUERY", "quorvel_a_graph", "MATCH (n:Person) WHERE id(n) = 1 SET n.id = 'p' RETURN n"})));
  server().clear_log();
  GraphQuery q{"ignored", "MATCH (n:Person) WHERE n.id = $id RETURN n.id, n._key", {{"id", "p"}}};
  auto plain = run(store->graph_traverse(scope("a"), q, std::nullopt)).value();
  EXPECT_EQ(plain.columns, (std::vector<std::string>{"n.id", "n._key"}));
  EXPECT_EQ(plain.rows, (std::vector<std::vector<json::Value>>{{"p", "k"}}));
  // As of a moment before the node was written, the graph was empty.
  EXPECT_TRUE(run(store->graph_traverse(scope("a"), q, Hlc{42, 0, 0})).value().rows.empty());
  DecaySettings decay{0.5, 1.0};
  auto decayed = run(store->graph_traverse_decayed(scope("a"), q, Hlc{7, 0, 0}, &decay));
  ASSERT_FALSE(decayed);  // a server without decay says so
  EXPECT_EQ(decayed.error().kind(), StorageError::Kind::NotSupported);
  GraphQuery bare{"g", "MATCH (n:Person) RETURN n.id", {}};
  ASSERT_TRUE(run(store->graph_traverse(scope("a"), bare, std::nullopt)));
  auto log = server().log();
  const std::string text = q.query;
  EXPECT_EQ(log[0], (Args{"GRAPH.QUERY", "quorvel_a_graph", text, "--params", R"({"id":"p"})"}));
  EXPECT_EQ(log[1], (Args{"GRAPH.QUERY", "quorvel_a_graph", text, "--params", R"({"id":"p"})", "VALID_AT", "42"}));
  EXPECT_EQ(log[2], (Args{"GRAPH.QUERY", "quorvel_a_graph", text, "--params", R"({"id":"p"})", "--decay", "0.5",
                          "--time-weight", "1.0", "VALID_AT", "7"}));
  EXPECT_EQ(log[3], (Args{"GRAPH.QUERY", "quorvel_a_graph", "MATCH (n:Person) RETURN n.id"}));

  // Reply reading.
  EXPECT_EQ(graph::parse_graph_reply(Value::int_(1)).error().detail(), "GRAPH.QUERY unexpected reply: int(1)");
  auto odd = graph::parse_graph_reply(Value::array(
      {Value::array({Value::bulk("a"), Value::int_(3), Value::simple("b")}),
       Value::array({Value::int_(5), Value::array({Value::nil(), Value::boolean_(true), Value::dbl(0.5)})}),
       Value::bulk("ignored")}));
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->columns, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(odd->rows, (std::vector<std::vector<json::Value>>{{5}, {nullptr, true, "double(0.5)"}}));
  EXPECT_TRUE(graph::parse_graph_reply(Value::array({Value::nil()}))->rows.empty());
}

TEST_F(VeskReads, HotKeysAndRangeInvalidation) {
  put("hot", "1");
  ASSERT_TRUE(run(raw.hget("hot", "v")));
  auto hot = run(store->hot_keys(0)).value();
  ASSERT_EQ(hot.size(), 1u);
  EXPECT_EQ(hot[0].key, "hot");
  EXPECT_EQ(hot[0].count, 2u);
  ASSERT_TRUE(run(store->hot_keys(1000)));
  EXPECT_EQ(server().log().back(), (Args{"HOTKEYS", "COUNT", "128"}));
  struct Case {
    Value reply;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {Value::int_(1), "vesk: unexpected HOTKEYS reply shape: int(1)"},
           {Value::array({Value::bulk("k")}), "vesk: HOTKEYS entry is not a [key, count] pair: bulk(\"k\")"},
           {Value::array({Value::array({Value::bulk("k")})}), "vesk: HOTKEYS pair has 1 elements, expected 2"},
           {Value::array({Value::array({Value::int_(1), Value::int_(1)})}), "vesk: HOTKEYS key is not a string: int(1)"},
           {Value::array({Value::array({Value::bulk("k"), Value::bulk("1")})}),
            "vesk: HOTKEYS count is not an integer: bulk(\"1\")"},
       })
    EXPECT_EQ(hotkeys::parse_hotkeys_reply(c.reply).error().detail(), c.error);
  EXPECT_EQ(hotkeys::parse_hotkeys_reply(Value::array({Value::array({Value::simple("k"), Value::int_(-3)})}))->at(0).count,
            0u);

  ASSERT_TRUE(run(store->connection().ensure_indexes(4, std::nullopt)));
  server().clear_log();
  auto n = run(store->invalidate_range(scope("a"), "chunks", "valid_time", "x", "y", -5, 10));
  EXPECT_EQ(server().log().back(), (Args{"FT.INVALIDATE_RANGE", "quorvel_a_chunks_idx", "valid_time", "x", "y", "-5", "10"}));
  EXPECT_FALSE(n);  // the scope's index does not exist yet
  server().force("FT.INVALIDATE_RANGE", ":-4\r\n");
  EXPECT_EQ(run(store->invalidate_range(scope("a"), "chunks", "a", "b", "c", 0, 1)).value(), 0u);
  server().force("HOTKEYS", "-NOSUPPORT hot keys\r\n");
  EXPECT_EQ(run(store->hot_keys(3)).error().kind(), StorageError::Kind::NotSupported);
}

// An older build pushed the bare payload; this one puts the scope in front.
// Both read back whole, so events queued before an upgrade survive it.
TEST_F(VeskReads, QueuedBodiesOfEitherBuildAreRead) {
  struct Case {
    std::string body;
    std::optional<std::string> scope;
    std::string payload;
  };
  const std::string event = R"({"episode_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV"})";
  auto stream = run(store->subscribe(Scope::dev(), "g", "upgrade", 0)).value();
  for (const Case& c : std::vector<Case>{
           {event, std::nullopt, event},                                  // older build
           {"quorvel-scope:team-a\n" + event, "team-a", event},           // this build
           {"quorvel-scope:team-a", std::nullopt, "quorvel-scope:team-a"},  // no line end: no mark
           {"quorvel-scope:not a scope!\nx", std::nullopt, "quorvel-scope:not a scope!\nx"},
           {"", std::nullopt, ""},
       }) {
    SCOPED_TRACE(c.body);
    ASSERT_TRUE(run(raw.command({"MQ", "CREATE", "quorvel:upgrade"})));
    ASSERT_TRUE(run(raw.command({"MQ", "PUSH", "quorvel:upgrade", "body", c.body})));
    auto got = run(stream.next());
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->scope, c.scope);
    EXPECT_EQ((*got)->payload.str(), c.payload);
  }
  // What this build publishes is the marked form.
  ASSERT_TRUE(run(store->publish(scope("team-b"), "upgrade", 0, SharedBytes(event))));
  EXPECT_EQ(server().log().back(), (Args{"MQ", "PUSH", "quorvel:upgrade", "body", "quorvel-scope:team-b\n" + event}));
}

TEST_F(VeskReads, QueuesDeliverAcrossScopesOnceEach) {
  ASSERT_TRUE(store->capabilities().queues);
  auto stream = run(store->subscribe(Scope::dev(), "quorvel-consolidate-v0", "__quorvel_consolidate__", 3)).value();
  auto offset = run(store->publish(scope("team-a"), "__quorvel_consolidate__", 0, SharedBytes("first"))).value();
  ASSERT_TRUE(run(store->publish(scope("team-b"), "__quorvel_consolidate__", 0, SharedBytes("second"))));
  auto one = run(stream.next());
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->payload.str(), "first");
  EXPECT_EQ((*one)->offset, offset);
  EXPECT_EQ((*one)->partition, 3);
  // Each message says which scope published it.
  EXPECT_EQ((*one)->scope, "team-a");
  EXPECT_EQ((*one)->topic, "quorvel:team-a:__quorvel_consolidate__");
  auto two = run(stream.next());
  ASSERT_TRUE(two && *two);
  EXPECT_EQ((*two)->payload.str(), "second");
  EXPECT_EQ((*two)->scope, "team-b");
  EXPECT_GT((*two)->offset, (*one)->offset);
  // The depth is the server's dead-letter count of the topic's one queue.
  ASSERT_TRUE(run(raw.command({"MQ", "CREATE", "quorvel:deaths", "MAXDELIVERY", "1"})));
  ASSERT_TRUE(run(store->publish(scope("x"), "deaths", 0, SharedBytes("never acked"))));
  ASSERT_TRUE(run(raw.command({"VESKTEST.VISIBILITY", "0"})));
  ASSERT_EQ(run(raw.command({"MQ", "POP", "quorvel:deaths", "COUNT", "1"}))->items.size(), 1u);
  ASSERT_TRUE(run(raw.command({"MQ", "POP", "quorvel:deaths", "COUNT", "1"})));
  EXPECT_EQ(run(store->queue_depth(scope("x"), "deaths", 0)).value(), 1u);
  EXPECT_EQ(run(store->queue_depth(scope("y"), "deaths", 0)).value(), 1u);
  EXPECT_EQ(run(store->queue_depth(scope("x"), "__quorvel_consolidate__", 0)).value(), 0u);
  server().force("MQ", ":-1\r\n");
  EXPECT_EQ(run(store->queue_depth(scope("x"), "deaths", 0)).value(), 0u);
  bool acked = false;
  for (const auto& cmd : server().log())
    if (cmd[0] == "MQ" && cmd[1] == "ACK") acked = true;
  EXPECT_TRUE(acked);

  // Extra entries of one POP are handed out later, not lost.
  server().force("MQ", "*2\r\n*2\r\n$3\r\n5-1\r\n*2\r\n$4\r\nbody\r\n$1\r\nx\r\n*2\r\n$3\r\n5-2\r\n$1\r\ny\r\n");
  auto x = run(stream.next());
  auto y = run(stream.next());
  EXPECT_EQ((*x)->payload.str(), "x");
  EXPECT_EQ((*y)->payload.str(), "y");
  EXPECT_FALSE((*x)->scope);  // a body pushed by something else names none

  server().queues(false);
  auto refused = run(store->publish(scope("a"), "t", 0, SharedBytes("p")));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().detail().starts_with("mq_unsupported: redis error: ERR unknown command 'MQ'"))
      << refused.error().detail();
  auto failed = run(stream.next());
  ASSERT_TRUE(failed);
  EXPECT_FALSE(*failed);
}

}  // namespace
}  // namespace quorvel::storage_vesk
