// The client against the stand-in server: the exact arguments each command
// sends (from the server's log), the replies read, and the connection's
// behaviour under concurrency, time-outs, drops and malformed replies.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/use_future.hpp>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "quorvel/veskdb.hpp"
#include "quorvel/veskdb_test/server.hpp"

namespace quorvel::veskdb {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;
using veskdb_test::TestServer;
namespace asio = boost::asio;

// Blocks the calling thread until the task finishes and returns its result, so the steps of a test
// run in order.
template <class T>
T run(rt::Task<T> t) {
  return rt::block_on(std::move(t));
}

class VeskClientTest : public ::testing::Test {
 protected:
  // Every test starts from the shared server's reset state; the command logs compared below begin
  // with the test's own first command.
  void SetUp() override { server().reset(); }
  static TestServer& server() { return TestServer::shared(); }

  // The timeout becomes the connection's reply time-out. server().options supplies the
  // credentials, without which commands are refused, as the anonymous client further down shows. A
  // failed connect throws, so the test stops at once.
  static VeskClient connect(std::chrono::milliseconds timeout = 5s) {
    auto c = run(VeskClient::connect(server().url(), server().options(timeout)));
    if (!c) throw std::runtime_error(c.error().message());
    return *c;
  }
  // This log leaves out AUTH; server().log(true) includes it.
  static std::vector<Args> log() { return server().log(); }
  // A unit vector on the first axis: its cosine with itself is 1 and with {0, 1, 0, 0} is 0, the
  // scores the searches below expect.
  static const std::vector<float>& vec() {
    static const std::vector<float> v{1.0f, 0.0f, 0.0f, 0.0f};
    return v;
  }
};

TEST_F(VeskClientTest, HashAndTransactionCommands) {
  VeskClient c = connect();
  // HSET answers the number of new fields, here 1.
  EXPECT_EQ(run(c.hset("k1", "v", "one")).value(), 1);
  // The value holds a NUL and a 0xFF byte, checking that binary data goes out and comes back
  // unchanged, including through HMGET below.
  EXPECT_TRUE(run(c.hset_multiple("k2", {{"a", "1"}, {"b", std::string("\0\xff", 2)}})));
  EXPECT_EQ(run(c.hget("k1", "v")).value(), "one");
  EXPECT_EQ(run(c.hget("k1", "missing")).value(), std::nullopt);
  // HMGET keeps the order of the requested fields and gives nullopt for a missing one.
  EXPECT_EQ(run(c.hmget("k2", {"b", "zz", "a"})).value(),
            (std::vector<std::optional<std::string>>{std::string("\0\xff", 2), std::nullopt, "1"}));
  EXPECT_EQ(run(c.del("k1")).value(), 1);
  // A second DEL of the same key removes nothing and answers 0.
  EXPECT_EQ(run(c.del("k1")).value(), 0);
  EXPECT_TRUE(run(c.txn_begin()));
  EXPECT_TRUE(run(c.hset("k3", "v", "x")));
  // The HSET inside the aborted transaction must leave no trace: the HGET of k3, after an empty
  // BEGIN/COMMIT pair, finds nothing.
  EXPECT_TRUE(run(c.txn_abort()));
  EXPECT_TRUE(run(c.txn_begin()));
  EXPECT_TRUE(run(c.txn_commit()));
  EXPECT_EQ(run(c.hget("k3", "v")).value(), std::nullopt);  // aborted
  // Every command must reach the server word for word and in the order called.
  EXPECT_EQ(log(), (std::vector<Args>{
                       {"HSET", "k1", "v", "one"},
                       {"HSET", "k2", "a", "1", "b", std::string("\0\xff", 2)},
                       {"HGET", "k1", "v"},
                       {"HGET", "k1", "missing"},
                       {"HMGET", "k2", "b", "zz", "a"},
                       {"DEL", "k1"},
                       {"DEL", "k1"},
                       {"TXN", "BEGIN"},
                       {"HSET", "k3", "v", "x"},
                       {"TXN", "ABORT"},
                       {"TXN", "BEGIN"},
                       {"TXN", "COMMIT"},
                       {"HGET", "k3", "v"},
                   }));
}

TEST_F(VeskClientTest, IndexCommands) {
  VeskClient c = connect();
  VectorIndexOptions o = VectorIndexOptions::make(4, DistanceMetric::COSINE);
  o.with_prefix("docs:").add_field({"content", SchemaField::Kind::TEXT});
  // The status text of a successful create is passed through as it is.
  EXPECT_EQ(run(c.vector().create_index("docs", o)).value(), "OK");
  auto again = run(c.vector().create_index("docs", o));
  ASSERT_FALSE(again);
  // A server error keeps its text, with "redis error: " in front.
  EXPECT_EQ(again.error().message(), "redis error: ERR Index already exists");
  EXPECT_EQ(run(c.vector().list_indexes()).value(), Args{"docs"});

  // Hash fields hold the vector in the packed little-endian form that encode_vector makes.
  EXPECT_TRUE(run(c.hset_multiple("docs:01", {{"vec", types::encode_vector(vec())}, {"content", "alpha"}})));
  const std::vector<float> other{0.0f, 1.0f, 0.0f, 0.0f};
  EXPECT_TRUE(run(c.hset_multiple("docs:02", {{"vec", types::encode_vector(other)}, {"content", "beta"}})));
  IndexInfo info = run(c.vector().index_info("docs")).value();
  EXPECT_EQ(info.num_docs, 2);
  EXPECT_EQ(info.dimension, 4);
  EXPECT_EQ(info.distance_metric, "COSINE");

  // Clearing the log leaves only the search's own arguments to compare.
  server().clear_log();
  resp::Value raw = run(c.vector().search_raw("docs", "(*)=>[KNN 2 @vec $query]", vec(), true, 2)).value();
  EXPECT_EQ(log(), (std::vector<Args>{{"FT.SEARCH", "docs", "(*)=>[KNN 2 @vec $query]", "PARAMS", "2", "query",
                                       types::encode_vector(vec()), "RERANK", "LIMIT", "0", "2"}}));
  auto hits = util::parse_search_results(raw);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].key, "docs:01");
  // Scores follow vec(): docs:01 holds the same vector, docs:02 one at right angles to it.
  EXPECT_DOUBLE_EQ(hits[0].score, 1.0);
  EXPECT_EQ(hits[0].fields.at("content"), "alpha");
  EXPECT_EQ(hits[1].key, "docs:02");
  EXPECT_DOUBLE_EQ(hits[1].score, 0.0);
  // Only the arguments matter here, so a failed reply is ignored. Index 7 is the rerank word,
  // after FT.SEARCH, the index, the query, PARAMS, 2, the parameter name and the empty encoded
  // vector.
  run(c.vector().search_raw("docs", "*", {}, false, 7)).value_or(resp::Value());
  EXPECT_EQ(log().back()[7], "NORERANK");
}

TEST_F(VeskClientTest, TextAndHybridSearch) {
  VeskClient c = connect();
  VectorIndexOptions o = VectorIndexOptions::make(4, DistanceMetric::COSINE);
  o.with_prefix("t:")
      .add_field({"content", SchemaField::Kind::TEXT})
      .add_field({"source", SchemaField::Kind::TAG})
      .add_field({"valid_time", SchemaField::Kind::NUMERIC});
  ASSERT_TRUE(run(c.vector().create_index("t", o)));
  const std::vector<float> other{0.0f, 1.0f, 0.0f, 0.0f};
  ASSERT_TRUE(run(c.hset_multiple("t:aa", {{"vec", types::encode_vector(other)},
                                           {"content", "red apples"},
                                           {"source", "chat:1"}})));
  ASSERT_TRUE(run(c.hset_multiple("t:bb", {{"vec", types::encode_vector(vec())},
                                           {"content", "green pears"},
                                           {"source", "mail:1"}})));
  server().clear_log();

  // A plain text search sends only the query and LIMIT 0 count; with an empty field list, no
  // RETURN clause is added.
  auto hits = run(c.text().search("t", "apples", 10, {})).value();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].key, "t:aa");
  EXPECT_EQ(hits[0].fields.at("content"), "red apples");
  // Naming fields adds RETURN with their count, so the hit carries only content.
  auto narrowed = run(c.text().search("t", "apples", 3, {"content"})).value();
  ASSERT_EQ(narrowed.size(), 1u);
  EXPECT_EQ(narrowed[0].fields, (std::map<std::string, std::string>{{"content", "red apples"}}));

  // An Or of a tag leaf and a numeric leaf. It is written as FILTER OR 2 followed by each leaf's
  // words, as the log below shows.
  HybridFilter filter{HybridFilter::Or{{{HybridFilter::Tag{"source", "chat:*"}},
                                         {HybridFilter::Numeric{"valid_time", 0, 10}}}}};
  // The weights print through f64_arg, so 0.5 stays 0.5 and 0.0 keeps its ".0". With no sparse
  // field, PARAMS carries only the vector.
  auto fused = run(c.text().hybrid_search("t", "pears", vec(), "vec", std::nullopt, {0.5, 0.5, 0.0}, 60, filter))
                   .value();
  ASSERT_EQ(fused.size(), 1u);  // the filter keeps only t:aa
  EXPECT_EQ(fused[0].key, "t:aa");
  EXPECT_TRUE(fused[0].fields.contains("__rrf_score"));
  // Naming a sparse field adds SPARSE @content $sparse_query and a second parameter, so PARAMS
  // counts 4; the integer weights go out as 1.0 and 0.0.
  auto both = run(c.text().hybrid_search("t", "pears", vec(), "vec", std::string("content"), {1, 1, 0}, 60,
                                         std::nullopt))
                  .value();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].key, "t:bb");  // first in both rankings

  EXPECT_EQ(log(), (std::vector<Args>{
                       {"FT.SEARCH", "t", "apples", "LIMIT", "0", "10"},
                       {"FT.SEARCH", "t", "apples", "LIMIT", "0", "3", "RETURN", "1", "content"},
                       {"FT.SEARCH", "t", "pears", "HYBRID", "VECTOR", "@vec", "$query_vec", "FUSION", "RRF",
                        "WEIGHTS", "0.5", "0.5", "0.0", "FILTER", "OR", "2", "TAG", "@source", "chat:*", "NUMERIC",
                        "@valid_time", "0", "10", "LIMIT", "0", "60", "PARAMS", "2", "query_vec",
                        types::encode_vector(vec())},
                       {"FT.SEARCH", "t", "pears", "HYBRID", "VECTOR", "@vec", "$query_vec", "SPARSE", "@content",
                        "$sparse_query", "FUSION", "RRF", "WEIGHTS", "1.0", "1.0", "0.0", "LIMIT", "0", "60",
                        "PARAMS", "4", "query_vec", types::encode_vector(vec()), "sparse_query", "pears"},
                   }));

  // Refused arguments send nothing.
  server().clear_log();
  // Weights that are all zero are refused by the client itself, so the server's log stays empty.
  auto refused = run(c.text().hybrid_search("t", "q", vec(), "vec", std::nullopt, {0, 0, 0}, 1, std::nullopt));
  EXPECT_EQ(refused.error().message(), "invalid argument: all RRF weights are zero");
  EXPECT_TRUE(log().empty());
}

TEST_F(VeskClientTest, GraphCommands) {
  VeskClient c = connect();
  // A second create of the same graph fails with the server's text, which must say that it already
  // exists.
  EXPECT_TRUE(run(c.graph().create("g")));
  auto again = run(c.graph().create("g"));
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("already exists"), std::string::npos);
  auto added = run(c.command({"GRAPH.ADDNODE", "g", "Person", "_key", "k:01"}));
  ASSERT_TRUE(added);
  // The reply is the new node's id, 1, which the query below selects with id(n) = 1.
  EXPECT_EQ(resp::as_i64(*added).value(), 1);
  EXPECT_TRUE(run(c.graph().query_raw("g", "MATCH (n:Person) WHERE id(n) = 1 SET n.id = 'p1' RETURN n")));
  // Parameters go as JSON text after --params, sent unchanged as the last two arguments.
  resp::Value rows = run(c.graph().query_with_params("g", "MATCH (n:Person) WHERE n.id = $id RETURN n.id, n._key",
                                                     R"({"id":"p1"})"))
                         .value();
  // The reply has two parts; items[1] is the row list, here one row with n.id and n._key.
  ASSERT_EQ(rows.items.size(), 2u);
  EXPECT_EQ(rows.items[1], resp::Value::array({resp::Value::array({resp::Value::bulk("p1"), resp::Value::bulk("k:01")})}));
  auto l = log();
  EXPECT_EQ(l.front(), (Args{"GRAPH.CREATE", "g"}));
  EXPECT_EQ(l.back(), (Args{"GRAPH.QUERY", "g", "MATCH (n:Person) WHERE n.id = $id RETURN n.id, n._key", "--params",
                            R"({"id":"p1"})"}));
}

TEST_F(VeskClientTest, QueueAndTemporalCommands) {
  VeskClient c = connect();
  MqClient mq = c.mq();
  EXPECT_TRUE(run(mq.create("q", std::nullopt)));
  // Passing 3 adds MAXDELIVERY 3; nullopt sends no such words.
  EXPECT_TRUE(run(mq.create("q2", 3)));
  // A message id contains a '-', as in 1-1.
  const std::string id = run(mq.push("q", "payload")).value();
  EXPECT_NE(id.find('-'), std::string::npos);
  EXPECT_EQ(run(mq.pop("q", 1)).value(), (std::vector<MqMessage>{{id, "payload"}}));
  EXPECT_TRUE(run(mq.pop("q", 1)).value().empty());  // handed out, not due again yet
  EXPECT_TRUE(run(mq.ack("q", id)));
  EXPECT_EQ(run(mq.dlq_len("q")).value(), 0);
  EXPECT_TRUE(run(c.temporal().snapshot_at()));
  EXPECT_EQ(log(), (std::vector<Args>{
                       {"MQ", "CREATE", "q"},
                       {"MQ", "CREATE", "q2", "MAXDELIVERY", "3"},
                       {"MQ", "PUSH", "q", "body", "payload"},
                       {"MQ", "POP", "q", "COUNT", "1"},
                       {"MQ", "POP", "q", "COUNT", "1"},
                       {"MQ", "ACK", "q", id},
                       {"MQ", "DLQLEN", "q"},
                       {"TEMPORAL.SNAPSHOT_AT"},
                   }));
  // With queues switched off, any MQ command gets the server's unknown-command error, passed on in
  // the message.
  server().queues(false);
  auto missing = run(mq.dlq_len("__probe__"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("unknown command"), std::string::npos) << missing.error().message();
}

TEST_F(VeskClientTest, BackendBuiltCommandsGoOutAsGiven) {
  VeskClient c = connect();
  // command sends its arguments as given and returns the raw reply, here a simple string.
  EXPECT_EQ(run(c.command({"PING"})).value(), resp::Value::simple("PONG"));
  ASSERT_TRUE(run(c.hset("quorvel:a:chunk:1", "v", "x")));
  // SCAN answers a cursor of "0", meaning the scan is complete, and the matching keys.
  auto scan = run(c.command({"SCAN", "0", "MATCH", "quorvel:a:*", "COUNT", "1000"})).value();
  EXPECT_EQ(scan, resp::Value::array({resp::Value::bulk("0"), resp::Value::array({resp::Value::bulk(
                                                                     "quorvel:a:chunk:1")})}));
  auto hot = run(c.command({"HOTKEYS", "COUNT", "1"})).value();
  EXPECT_EQ(hot, resp::Value::array({resp::Value::array(
                     {resp::Value::bulk("quorvel:a:chunk:1"), resp::Value::int_(1)})}));
}

// Replies the server may send that the commands do not expect.
TEST_F(VeskClientTest, OddRepliesAreErrorsOrNeutralValues) {
  // For each case the server is made to answer one command with the raw bytes shown. The check
  // then sees an error or a neutral value. A PING afterwards must still get PONG, showing that the
  // odd reply was read to its end and that no later reply was shifted onto another request.
  VeskClient c = connect();
  struct Case {
    std::string command;
    std::string raw;
    std::function<void()> check;
  };
  const std::vector<Case> cases = {
      {"FT._LIST", ":1\r\n",
       [&] {
         auto r = run(c.vector().list_indexes());
         EXPECT_EQ(r.error().message(), "redis error: response was of incompatible type: list of texts expected, "
                                        "got int(1)");
       }},
      {"MQ", "$1\r\nx\r\n", [&] { EXPECT_FALSE(run(c.mq().dlq_len("q"))); }},
      {"HSET", "-NOSUPPORT HSET is off here\r\n",
       [&] { EXPECT_EQ(run(c.hset("k", "f", "v")).error().message(), "redis error: NOSUPPORT HSET is off here"); }},
      {"DEL", "+OK\r\n", [&] { EXPECT_FALSE(run(c.del("k"))); }},
      {"HMGET", "*2\r\n$1\r\na\r\n*0\r\n", [&] { EXPECT_FALSE(run(c.hmget("k", {"a", "b"}))); }},
      {"FT.INFO", "%2\r\n+num_docs\r\n:3\r\n+dim\r\n:8\r\n",
       [&] {  // a map, not an array: neutral values
         EXPECT_EQ(run(c.vector().index_info("i")).value(), (IndexInfo{"i", 0, 0, "", {}}));
       }},
      {"FT.SEARCH", "*3\r\n:1\r\n$1\r\nk\r\n*4\r\n+vec_score\r\n,0.5\r\n+flag\r\n#t\r\n",
       [&] {
         auto hits = run(c.text().search("i", "q", 1, {})).value();
         EXPECT_EQ(hits, (std::vector<TextSearchHit>{{"k", {{"flag", "true"}}, 0.5}}));
       }},
      {"MQ", "*1\r\n*2\r\n+1-1\r\n%1\r\n+body\r\n$1\r\np\r\n",
       [&] {  // a map body is not the list form: empty payload
         EXPECT_EQ(run(c.mq().pop("q", 1)).value(), (std::vector<MqMessage>{{"1-1", ""}}));
       }},
      {"HGET", "|1\r\n+ttl\r\n:3\r\n$1\r\nv\r\n", [&] { EXPECT_FALSE(run(c.hget("k", "f"))); }},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.command + " <- " + cs.raw);
    server().force(cs.command, cs.raw);
    cs.check();
    // The connection stays paired.
    EXPECT_EQ(run(c.command({"PING"})).value(), resp::Value::simple("PONG"));
  }
}

TEST_F(VeskClientTest, ConcurrentRequestsShareOneConnectionAndPairInOrder) {
  // Taken before connecting, so the count also covers this client's connection.
  const std::int64_t before = server().clients();
  VeskClient c = connect();
  constexpr int kKeys = 200;
  for (int i = 0; i < kKeys; ++i) ASSERT_TRUE(run(c.hset("key" + std::to_string(i), "v", std::to_string(i * 7))));
  // Slow replies for some commands keep many requests in flight at once.
  server().delay("HMGET", 2);
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < kKeys; ++i) {
    // Copies of a handle share one connection, as the client count below checks.
    VeskClient copy = c;  // each caller its own copy of the handle
    auto one = [copy, i]() -> rt::Task<std::string> {
      auto get = copy.hget("key" + std::to_string(i), "v");
      auto single = co_await std::move(get);
      std::vector<std::string> fields{"v"};
      auto mget = copy.hmget("key" + std::to_string(i), std::move(fields));
      auto multi = co_await std::move(mget);
      // Any failure or missing value yields "error", which the check below reports with its index.
      if (!single || !multi || !*single || multi->size() != 1 || !(*multi)[0]) co_return std::string("error");
      co_return **single + "/" + *(*multi)[0];
    };
    results.push_back(asio::co_spawn(rt::executor(), std::move(one), asio::use_future));
  }
  for (int i = 0; i < kKeys; ++i) {
    const std::string want = std::to_string(i * 7);
    // Each caller reads its own key's value through both commands; a reply handed to the wrong
    // request would show another number.
    EXPECT_EQ(results[i].get(), want + "/" + want) << i;
  }
  // The client's one connection, and the control connections of delay and
  // of this count.
  EXPECT_EQ(server().clients() - before, 3);
}

TEST_F(VeskClientTest, ALateReplyTimesOutAndLaterRepliesStayPaired) {
  // A 150 ms reply time-out against a 600 ms delay makes the HGET time out.
  VeskClient c = connect(150ms);
  ASSERT_TRUE(run(c.hset("k", "v", "value")));
  server().delay("HGET", 600);
  auto slow = run(c.hget("k", "v"));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(), "redis error: response timed out");
  server().delay("HGET", 0);
  // Waits out the delay so that the late HGET reply has arrived before the next request is sent.
  std::this_thread::sleep_for(600ms);
  // The late reply came in and was dropped; this request gets its own.
  EXPECT_EQ(run(c.hmget("k", {"v"})).value(), (std::vector<std::optional<std::string>>{"value"}));
  EXPECT_EQ(run(c.hget("k", "v")).value(), "value");
}

TEST_F(VeskClientTest, ADroppedConnectionFailsWhatWaitsAndIsMadeAgain) {
  VeskClient c = connect();
  const std::int64_t before = server().clients();
  server().delay("HGET", 100);
  server().force("PING", "__DROP__");
  auto waiting = asio::co_spawn(rt::executor(), c.hget("k", "v"), asio::use_future);
  auto dropped = run(c.command({"PING"}));
  ASSERT_FALSE(dropped);
  // Losing the connection is reported as an Io error.
  EXPECT_EQ(dropped.error().kind(), RespError::Kind::Io);
  // k was never set in this test, so an HGET that got its own reply holds nullopt.
  auto w = waiting.get();
  // The reply to HGET came before the drop or the drop failed it; never a wrong pairing.
  if (w) EXPECT_EQ(*w, std::nullopt);
  else EXPECT_NE(w.error().message().find("connection"), std::string::npos);
  server().delay("HGET", 0);
  // This PING runs on a new connection made for it.
  EXPECT_EQ(run(c.command({"PING"})).value(), resp::Value::simple("PONG"));
  // One reconnect; the other four are control connections (delay, force,
  // delay, this count).
  EXPECT_EQ(server().clients() - before, 5);
}

TEST_F(VeskClientTest, AMalformedReplyIsAnErrorAndTheConnectionRecovers) {
  VeskClient c = connect();
  // Four malformed replies: an unknown type byte, a negative bulk length other than -1, an array
  // count too large to accept, and an integer with a non-digit. Each must be a Protocol error, and
  // the next PING must succeed.
  for (std::string raw : {std::string("?junk\r\n"), std::string("$-7\r\n"), std::string("*99999999999\r\n"),
                          std::string(":12x\r\n")}) {
    server().force("PING", raw);
    auto r = run(c.command({"PING"}));
    ASSERT_FALSE(r) << raw;
    EXPECT_EQ(r.error().kind(), RespError::Kind::Protocol) << raw;
    EXPECT_EQ(run(c.command({"PING"})).value(), resp::Value::simple("PONG"));
  }
}

TEST_F(VeskClientTest, LargeValuesCrossManyReads) {
  VeskClient c = connect();
  // 3 MiB, far more than one read. A letter every 4096 bytes makes chunks that arrive out of order
  // or twice compare unequal.
  std::string big(3 << 20, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(run(c.hset("big", "v", big)));
  EXPECT_EQ(run(c.hget("big", "v")).value(), big);
}

// Ways a connection ends under a caller; `end` makes the next PING end it.
struct ConnectionEnd {
  // Shown by SCOPED_TRACE when a case fails.
  const char* name;
  // The client's reply time-out. The delay and stall cases use 1 s, below the 3 s PING delay, so
  // they end by time-out.
  std::chrono::milliseconds reply_timeout;
  std::function<void(TestServer&)> end;
};

const std::vector<ConnectionEnd>& connection_ends() {
  // Two ways end the connection from the server's side; two leave a request unanswered past the
  // client's 1 s time-out.
  static const std::vector<ConnectionEnd> ends = {
      {"dropped by the server", 5s, [](TestServer& s) { s.force("PING", "__DROP__"); }},
      {"closed after a reply", 5s, [](TestServer& s) { s.force("PING", "__REPLY_DROP__"); }},
      {"a reply timed out", 1s, [](TestServer& s) { s.delay("PING", 3000); }},
      {"the link stalled", 1s, [](TestServer& s) { s.control({"VESKTEST.STALL"}); }},
  };
  return ends;
}

TEST_F(VeskClientTest, AConnectionThatEndsInsideATransactionIsNotReplacedUnderIt) {
  for (const auto& how : connection_ends()) {
    SCOPED_TRACE(how.name);
    // Each way starts from a fresh server state.
    server().reset();
    VeskClient c = connect(how.reply_timeout);
    ASSERT_TRUE(run(c.txn_begin()));
    ASSERT_TRUE(run(c.hset("t1", "v", "1")));
    how.end(server());
    (void)run(c.command({"PING"}));  // ends the connection (the reply, if any, may come first)
    // Undoes the PING delay of the time-out case, so later PINGs are answered at once.
    server().delay("PING", 0);
    // The rest of the transaction never runs on a new connection.
    EXPECT_FALSE(run(c.hset("t2", "v", "2")));
    auto read = run(c.hget("t1", "v"));
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().message().find("transaction is gone"), std::string::npos) << read.error().message();
    auto commit = run(c.txn_commit());
    ASSERT_FALSE(commit);
    EXPECT_NE(commit.error().message().find("transaction is gone"), std::string::npos);
    // Neither the second HSET nor the COMMIT may have reached the server.
    const auto commands = log();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), Args{"HSET", "t2", "v", "2"}), 0);
    EXPECT_EQ(std::count(commands.begin(), commands.end(), Args{"TXN", "COMMIT"}), 0);
    // After the failed end, the client works again: plain commands and a
    // new transaction, on a new connection.
    EXPECT_EQ(run(c.hget("t1", "v")).value(), std::nullopt);
    ASSERT_TRUE(run(c.txn_begin()));
    ASSERT_TRUE(run(c.hset("t3", "v", "3")));
    ASSERT_TRUE(run(c.txn_commit()));
    EXPECT_EQ(run(c.hget("t3", "v")).value(), "3");
  }
}

TEST_F(VeskClientTest, AfterAReplyTimesOutTheNextRequestIsAnsweredOnANewConnection) {
  for (const auto& how : connection_ends()) {
    // Only the cases that end by time-out, the delay and the stall, run here.
    if (how.reply_timeout >= 5s) continue;
    SCOPED_TRACE(how.name);
    server().reset();
    VeskClient c = connect(how.reply_timeout);
    ASSERT_TRUE(run(c.hset("k", "v", "value")));
    how.end(server());
    // Two requests in flight: the late one times out and takes the
    // connection with it; the other was answered or fails with it.
    auto behind = asio::co_spawn(rt::executor(), c.hget("k", "v"), asio::use_future);
    // The PING cannot be answered within the 1 s time-out.
    EXPECT_FALSE(run(c.command({"PING"})));
    auto b = behind.get();
    // The HGET went out first; it either got its own reply or failed with the connection.
    if (b) {
      EXPECT_EQ(*b, "value");
    }
    server().delay("PING", 0);
    // The server answers again: so does the client, within one time-out.
    auto again = run(c.hget("k", "v"));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, "value");
    EXPECT_EQ(run(c.command({"PING"})).value(), resp::Value::simple("PONG"));
  }
}

TEST_F(VeskClientTest, EveryNewConnectionAuthenticatesBeforeAnythingElse) {
  VeskClient c = connect();
  ASSERT_TRUE(run(c.hset("k", "v", "1")));
  // The HGET's connection is dropped, so it fails and the client connects again.
  server().force("HGET", "__DROP__");
  EXPECT_FALSE(run(c.hget("k", "v")));
  // Requests queued while the new connection is made wait behind its AUTH.
  std::vector<std::future<VeskResult<std::optional<std::string>>>> queued;
  // These are sent while the new connection is being made, and each must still read 1.
  for (int i = 0; i < 20; ++i) queued.push_back(asio::co_spawn(rt::executor(), c.hget("k", "v"), asio::use_future));
  for (auto& q : queued) EXPECT_EQ(q.get().value(), "1");
  const Args auth{"AUTH", TestServer::kUser, TestServer::kPassword};
  // log(true) includes AUTH, so the order shows both connections: AUTH, HSET and the dropped HGET
  // on the first, then AUTH again before any queued HGET on the second.
  const auto all = server().log(true);
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(all[0], auth);
  EXPECT_EQ(all[1], (Args{"HSET", "k", "v", "1"}));
  EXPECT_EQ(all[2], (Args{"HGET", "k", "v"}));  // dropped
  EXPECT_EQ(all[3], auth);
  // Exactly one AUTH per connection, however many requests were queued.
  EXPECT_EQ(std::count(all.begin(), all.end(), auth), 2);

  // Without credentials the server refuses; with wrong ones the connect
  // fails, and the password is in no message.
  VeskClient anonymous = run(VeskClient::connect_with_timeout(server().url(), 5s)).value();
  EXPECT_EQ(run(anonymous.command({"PING"})).error().message(), "NOAUTH Authentication required.");
  ConnectOptions wrong = server().options(5s);
  wrong.password = "not-the-password";
  auto refused = run(VeskClient::connect(server().url(), wrong));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().resp().kind(), RespError::Kind::Auth);
  EXPECT_TRUE(refused.error().message().starts_with("redis error: authentication failed: WRONGPASS"));
  // The wrong password must not appear in the error text.
  EXPECT_EQ(refused.error().message().find("not-the-password"), std::string::npos);
}

// A peer that vanishes without a word is found out on an idle connection
// too: the kernel's table shows the client's socket with a keepalive timer
// ("tr" 2) due within 15 s.
TEST_F(VeskClientTest, IdleConnectionsAreKeptAlive) {
  VeskClient c = connect();
  ASSERT_TRUE(run(c.command({"PING"})));
  char port[8];
  // /proc/net/tcp shows ports as four upper-case hex digits, e.g. 8080 as 1F90.
  std::snprintf(port, sizeof port, "%04X", static_cast<unsigned>(server().port()));
  std::ifstream table("/proc/net/tcp");
  std::string line;
  int kept_alive = 0, client_sockets = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer;
    // Columns of /proc/net/tcp: slot, local address, remote address, state, tx:rx queues, then the
    // timer as kind:ticks-left in hex.
    fields >> slot >> local >> remote >> state >> queues >> timer;
    // State 01 is an established connection; a remote port equal to the server's marks a socket on
    // the client's side.
    if (state != "01" || remote.size() < 4 || remote.substr(remote.size() - 4) != port) continue;
    ++client_sockets;
    const std::size_t colon = timer.find(':');
    // Timer kind 02 is the keepalive timer.
    if (colon == std::string::npos || timer.substr(0, colon) != "02") continue;
    // Ticks are counted at 100 per second here, so 1500 is 15 s.
    if (std::stoul(timer.substr(colon + 1), nullptr, 16) <= 15 * 100) ++kept_alive;  // clock ticks
  }
  ASSERT_GE(client_sockets, 1);
  // Every client-side socket to the server must carry the keepalive timer.
  EXPECT_EQ(kept_alive, client_sockets);
}

// A listener whose accept queue is full: a connect waits for a SYN to be
// retried (about a second) once `accept_after` has passed and the queue is
// drained.
class SlowListener {
 public:
  explicit SlowListener(std::chrono::milliseconds accept_after) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Port 0 lets the kernel choose, and getsockname reads back the port it chose. A backlog of 0
    // keeps the accept queue as short as it can be.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 0) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("listener");
    port_ = ntohs(a.sin_port);
    // Two non-blocking connects fill the accept queue, so the next connect's SYN goes unanswered
    // until it is retried. The pauses let each one reach the queue.
    for (int i = 0; i < 2; ++i) {
      const int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      (void)::connect(f, reinterpret_cast<sockaddr*>(&a), len);
      fillers_.push_back(f);
      std::this_thread::sleep_for(50ms);
    }
    // Polls stop_ every 10 ms so the destructor need not wait out accept_after. After that, a
    // non-blocking accept loop drains the queue until stopped.
    acceptor_ = std::thread([this, accept_after] {
      for (auto until = std::chrono::steady_clock::now() + accept_after;
           !stop_ && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(10ms);
      ::fcntl(fd_, F_SETFL, O_NONBLOCK);
      while (!stop_) {
        const int s = ::accept(fd_, nullptr, nullptr);
        // accepted_ is written only by this thread, and the destructor reads it after the join.
        if (s >= 0) accepted_.push_back(s);
        else std::this_thread::sleep_for(10ms);
      }
    });
  }
  ~SlowListener() {
    stop_ = true;
    acceptor_.join();
    // Closed after the join, when the acceptor thread no longer touches these lists.
    for (int f : fillers_) ::close(f);
    for (int f : accepted_) ::close(f);
    ::close(fd_);
  }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Sockets of the filler connects and of accepted connections, closed together with the listener.
  std::vector<int> fillers_, accepted_;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
};

TEST(VeskClientConnect, TheConnectDeadlineIsItsOwnNotTheReplyTimeOut) {
  {
    // The accept comes after 300 ms and the retried SYN later still. That is past the 100 ms reply
    // time-out but inside the 10 s connect time-out, so the connect must succeed.
    SlowListener slow(300ms);
    ConnectOptions o;
    o.reply_timeout = 100ms;
    o.connect_timeout = 10s;
    auto c = run(VeskClient::connect(slow.url(), o));
    EXPECT_TRUE(c) << c.error().message();
  }
  {
    // With accepts held back for 5 s, the 300 ms connect time-out must end the connect with a
    // Timeout error.
    SlowListener slow(5s);
    ConnectOptions o;
    o.reply_timeout = 5s;
    o.connect_timeout = 300ms;
    auto c = run(VeskClient::connect(slow.url(), o));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().resp().kind(), RespError::Kind::Timeout);
    EXPECT_EQ(c.error().message(), "redis error: connect to 127.0.0.1:" + slow.url().substr(18) + " timed out");
  }
}

TEST(VeskClientConnect, FailuresAreRedisErrors) {
  auto bad = run(VeskClient::connect_with_timeout("http://127.0.0.1:1", 1s));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), VeskError::Kind::Redis);
  EXPECT_EQ(bad.error().message(), "redis error: invalid connection address: http://127.0.0.1:1");
  // Each of these malformed or unusable addresses must fail within the 1 s time-out.
  for (const char* url : {"redis://", "redis://h:0", "redis://h:99999", "redis://u:p@h:1", "redis://[::1"})
    EXPECT_FALSE(run(VeskClient::connect_with_timeout(url, 1s))) << url;

  // A server started and destroyed at once leaves a port on which nothing listens.
  std::uint16_t port;
  {
    TestServer gone;
    port = gone.port();
  }
  auto refused = run(VeskClient::connect_with_timeout("redis://127.0.0.1:" + std::to_string(port), 2s));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("redis error: connection error: connect to 127.0.0.1:"))
      << refused.error().message();
}

TEST(VeskClientConnect, AServerThatGoesAwayFailsCommandsWithoutHarm) {
  auto own = std::make_unique<TestServer>();
  VeskClient c = run(VeskClient::connect_with_timeout(own->url(), 2s)).value();
  EXPECT_TRUE(run(c.command({"PING"})));
  // Destroying the server closes its connections under the client.
  own.reset();
  auto r = run(c.command({"PING"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), RespError::Kind::Io);
  EXPECT_FALSE(run(c.command({"PING"})));  // still refused, still no harm
}

TEST(VeskClientConnect, ServerWithoutQueuesAnswersUnknownCommand) {
  // --no-queues starts a server without queue commands, so the probe fails whatever queue it
  // names.
  TestServer own({"--no-queues"});
  VeskClient c = run(VeskClient::connect_with_timeout(own.url(), 2s)).value();
  auto r = run(c.mq().dlq_len("__quorvel_queue_probe__"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("unknown command"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::veskdb
