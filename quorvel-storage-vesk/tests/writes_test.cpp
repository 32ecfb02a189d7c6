/*
 * Tests VeskStorage's batched writes and searches against a shared test server that records every
 * command it receives. The fixture resets that server, opens a store for two-element vectors and
 * clears the log, so each test sees only the commands its own calls send. Tests send batches
 * through atomic_write and then check the logged commands, reads through read_as_of and
 * scan_range, and vector and keyword searches. They inject faults with force, delay and control to
 * check aborts, retries on fresh connections, time-outs and commit-position claims. Plain TESTs
 * check the pure helpers: SET clauses, indexed content, filter rendering and candidate caps.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "quorvel/diag.hpp"
#include "quorvel/storage_vesk/storage.hpp"
#include "helpers.hpp"

namespace quorvel::storage_vesk {

namespace atomic {
// Declared here so SetClausesAndIndexedContent can call these helpers directly.
std::string build_set_clause(std::string_view alias, const json::Value& props);
std::optional<std::string> extract_content_for_index(std::string_view index, const json::Value& meta);
}  // namespace atomic

namespace {

using namespace test;
// kId is sixteen 0x01 bytes and kHex is its hex spelling, the form in which the logs below show
// ids in row keys and graph queries.
const std::string kId(16, '\x01');
const std::string kHex = "01010101010101010101010101010101";

class VeskWrites : public ::testing::Test {
 protected:
  // Resetting before connecting gives each test an empty server. Clearing the log after connecting
  // drops the connect's own commands.
  void SetUp() override {
    server().reset();
    // Dimension 2 matches the two-element vectors every test writes and searches with.
    store = run(VeskStorage::connect_with_dim(server().vesk_url(), 2)).value();
    server().clear_log();
  }
  static TestServer& server() { return TestServer::shared(); }
  // Records a non-fatal failure with the error's message and still returns a default Lsn, so a
  // test's later comparisons still run.
  Lsn write(const Scope& s, std::vector<WriteOp> ops) {
    auto r = run(store->atomic_write(s, ops));
    EXPECT_TRUE(r) << (r ? "" : QuorvelError(r.error()).message());
    return r.value_or(Lsn{});
  }
  // Keeps the logged commands whose first argument, the command name, equals name.
  std::vector<Args> commands(std::string_view name) {
    std::vector<Args> out;
    for (auto& c : server().log())
      if (c[0] == name) out.push_back(c);
    return out;
  }
  std::shared_ptr<VeskStorage> store;
};

// The first write to scope a also creates its indexes and graph: log entries 0 to 4 precede the
// BEGIN, and a later write of the same scope starts directly with BEGIN.
TEST_F(VeskWrites, OneTransactionPerBatchWithTheFieldsOfEachOperation) {
  json::Value chunk_meta{{"text", "hello"}, {"valid_time_ms", 42}, {"source", "mail"}};
  const Lsn first = write(scope("a"), {write_op::KvPut{"quorvel:a:episode:1", "body"},
                                       write_op::VectorUpsert{"chunks", kId, {1.0f, 0.0f}, chunk_meta},
                                       write_op::VectorUpsert{"entities", kId, {0.0f, 1.0f}, json::Value{{"name", "apple"}, {"entity_type", "fruit"}, {"source", "x"}}},
                                       write_op::GraphNodeUpsert{"g", kId, "Fruit", json::Value{{"name", "it's"}}},
                                       write_op::GraphNodeUpsert{"g", std::string(16, '\x02'), "Fruit", json::Value::object()},
                                       write_op::GraphEdgeUpsert{"g", kId, std::string(16, '\x02'), "LIKES", json::Value{{"w", 0.5}}}});
  auto log = server().log();
  // The scope's four indexes and graph, then the transaction.
  EXPECT_EQ(log[0][1], "quorvel_a_chunks_idx");
  // Argument 6 of an index creation is its key prefix. Vector rows go under that prefix plus the
  // hex id, as entry 7 shows.
  EXPECT_EQ(log[0][6], "quorvel_a_chunks_idx:");
  EXPECT_EQ(log[4], (Args{"GRAPH.CREATE", "quorvel_a_graph"}));
  EXPECT_EQ(log[5], (Args{"TXN", "BEGIN"}));
  EXPECT_EQ(log[6][0], "HSET");
  // A KvPut is one HSET of the key with field v, followed by a bt field. Only the name of bt is
  // compared, because its value changes with each write.
  EXPECT_EQ(Args(log[6].begin(), log[6].begin() + 4), (Args{"HSET", "quorvel:a:episode:1", "v", "body"}));
  EXPECT_EQ(log[6][4], "bt");
  // The meta JSON is written with its keys sorted. content is copied from text, valid_time_ms
  // becomes valid_time as a decimal string, and source is copied as it is.
  EXPECT_EQ(log[7], (Args{"HSET", "quorvel_a_chunks_idx:" + kHex, "vec", veskdb::types::encode_vector(std::vector<float>{1, 0}),
                          "meta", R"({"source":"mail","text":"hello","valid_time_ms":42})", "content", "hello",
                          "valid_time", "42", "source", "mail"}));
  // For entities the indexed content is the name and the entity_type joined by a space.
  EXPECT_EQ(Args(log[8].begin() + 4, log[8].end()), (Args{"meta", R"({"entity_type":"fruit","name":"apple","source":"x"})",
                                                          "content", "apple fruit"}));
  // A node upsert first looks the node up by its hex id. When that finds nothing, ADDNODE creates
  // it with a _key pointing at the entity row. The SET then addresses internal id 1, escapes the
  // quote in it's with a backslash and stores the id as a property.
  EXPECT_EQ(log[9], (Args{"GRAPH.QUERY", "quorvel_a_graph", "MATCH (n:Fruit) WHERE n.id = '" + kHex + "' RETURN id(n)"}));
  EXPECT_EQ(log[10], (Args{"GRAPH.ADDNODE", "quorvel_a_graph", "Fruit", "_key", "quorvel_a_entities_idx:" + kHex}));
  EXPECT_EQ(log[11], (Args{"GRAPH.QUERY", "quorvel_a_graph",
                           "MATCH (n:Fruit) WHERE id(n) = 1 SET n.name = 'it\\'s', n.id = '" + kHex + "' RETURN n"}));
  // The second node has no properties, so its SET carries only n.id, and it gets internal id 2
  // (its lookup and ADDNODE are entries 12 and 13).
  EXPECT_EQ(log[14][2], "MATCH (n:Fruit) WHERE id(n) = 2 SET n.id = '02020202020202020202020202020202' RETURN n");
  // The edge finds both ends by their id property and uses MERGE, so upserting the same relation
  // again updates it rather than adding a second one.
  EXPECT_EQ(log[15][2], "MATCH (a),(b) WHERE a.id='" + kHex +
                            "' AND b.id='02020202020202020202020202020202' MERGE (a)-[r:LIKES]->(b) SET r.w = 0.5 RETURN r");
  EXPECT_EQ(log[16], (Args{"TXN", "COMMIT"}));
  // The snapshot follows the COMMIT, outside the transaction.
  EXPECT_EQ(log[17], (Args{"TEMPORAL.SNAPSHOT_AT"}));

  // The same node later: found, updated in place; no bootstrap again.
  server().clear_log();
  // The node now exists, so entry 1 is the lookup and entry 2 sets the property by n.id directly,
  // with no ADDNODE and no bootstrap.
  const Lsn second = write(scope("a"), {write_op::GraphNodeUpsert{"g", kId, "Fruit", json::Value{{"age", 3}}}});
  EXPECT_GT(second, first);
  log = server().log();
  EXPECT_EQ(log[0], (Args{"TXN", "BEGIN"}));
  EXPECT_EQ(log[2][2], "MATCH (n:Fruit) WHERE n.id = '" + kHex + "' SET n.age = 3 RETURN n");
  // Even an empty batch is given a new position, later than the one before it.
  const Lsn empty = write(scope("a"), {});
  EXPECT_GT(empty, second);

  auto row = run(store->read_as_of(scope("a"), "quorvel:a:episode:1", Hlc::latest())).value();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->value.str(), "body");
  // The stored row's valid start is not after the position its batch returned.
  EXPECT_LE(row->bt.valid.start, (Hlc{first.wall_ms, first.counter, 0}));  // the record carries its stamp
  // One millisecond before that start the key has no version.
  EXPECT_FALSE(run(store->read_as_of(scope("a"), "quorvel:a:episode:1", Hlc{row->bt.valid.start.wall_ms - 1, 0, 0})).value());
}

TEST_F(VeskWrites, ADeleteClosesTheRecordAtItsStamp) {
  const std::string key = "quorvel:a:episode:9";
  const Lsn put = write(scope("a"), {write_op::KvPut{key, "kept"}});
  // Deleting a key that was never written does not fail the batch.
  const Lsn closed = write(scope("a"), {write_op::KvDelete{key}, write_op::KvDelete{"quorvel:a:episode:none"}});
  // The put's own position, which lies before the delete closed the row.
  const Hlc between{put.wall_ms, put.counter, 0};
  EXPECT_FALSE(run(store->read_as_of(scope("a"), key, Hlc::latest())).value());
  auto before = run(store->read_as_of(scope("a"), key, between)).value();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->value.str(), "kept");
  ASSERT_TRUE(before->bt.sys.end);
  // The row's system end falls after the put's position and no later than the delete's, so the
  // delete closes the row at the delete's stamp.
  EXPECT_GT(*before->bt.sys.end, between);
  EXPECT_LE(*before->bt.sys.end, (Hlc{closed.wall_ms, closed.counter, 0}));
  auto count = [&](std::optional<Hlc> at) {
    auto stream = run(store->scan_range(scope("a"), "quorvel:a:episode:", at)).value();
    int n = 0;
    while (auto item = run(stream.next())) n += *item ? 1 : 0;
    return n;
  };
  // Without a moment the scan sees only live rows, and the deleted key has none. At the put's
  // position it sees the one version.
  EXPECT_EQ(count(std::nullopt), 0);
  EXPECT_EQ(count(between), 1);
  // A purge erases it.
  write(scope("a"), {write_op::KvPurge{key}});
  // After the purge even the historical version is gone.
  EXPECT_FALSE(run(store->read_as_of(scope("a"), key, between)).value());
}

// The server versions a batch by its own clock at commit: the position a
// write returns covers that moment, and the position before it does not,
// however long the batch takes and however fast batches follow each other.
TEST_F(VeskWrites, AsOfAReturnedPositionExactlyTheBatchesUpToItAreSeen) {
  const std::vector<float> probe{1, 0};
  std::vector<Lsn> marks;
  for (int i = 0; i < 10; ++i) {
    // From batch 7 on, every HSET is held for 5, and the delay stays until it is reset after the
    // loop.
    if (i == 7) server().delay("HSET", 5);  // batches slower than a millisecond
    // Ids 0x01 to 0x0A keep the ten chunk rows distinct.
    const std::string id(16, static_cast<char>(i + 1));
    marks.push_back(write(scope("a"), {write_op::KvPut{"quorvel:a:chunk:" + std::to_string(i), "x"},
                                       write_op::VectorUpsert{"chunks", id, probe, json::Value{{"text", "batch note"}}}}));
  }
  server().delay("HSET", 0);
  for (std::size_t i = 0; i < marks.size(); ++i) {
    SCOPED_TRACE(i);
    const Hlc at{marks[i].wall_ms, marks[i].counter, 0};
    // k is 30, more than the ten rows, so the count is exactly the number of batches visible at
    // mark i: for example 8 at marks[7].
    EXPECT_EQ(run(store->vector_search(scope("a"), "chunks", probe, 30, nullptr, at, false)).value().size(), i + 1);
    EXPECT_EQ(run(store->keyword_search(scope("a"), "chunks", "note", 30, nullptr, at)).value().size(), i + 1);
    EXPECT_TRUE(run(store->read_as_of(scope("a"), "quorvel:a:chunk:" + std::to_string(i), at)).value());
    if (i > 0) {
      EXPECT_GT(marks[i], marks[i - 1]);
      // Key i is missing at the previous mark, so no position covers a batch that had not
      // committed yet.
      EXPECT_FALSE(run(store->read_as_of(scope("a"), "quorvel:a:chunk:" + std::to_string(i),
                                         Hlc{marks[i - 1].wall_ms, marks[i - 1].counter, 0}))
                       .value());
    }
  }
}

TEST_F(VeskWrites, AFailedOperationAbortsTheWholeBatch) {
  // The empty embedding is rejected inside the transaction, and the KvPut in front of it is rolled
  // back with the rest.
  auto failed = run(store->atomic_write(
      scope("a"), std::vector<WriteOp>{write_op::KvPut{"quorvel:a:episode:1", "x"},
                                       write_op::VectorUpsert{"chunks", kId, {}, json::Value::object()}}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().detail(), "vector embedding is empty");
  EXPECT_EQ(server().log().back(), (Args{"TXN", "ABORT"}));
  EXPECT_FALSE(run(store->read_as_of(scope("a"), "quorvel:a:episode:1", Hlc::latest())).value());

  // The forced reply is a raw RESP error. The store reports it with a vesk: redis error: prefix
  // and aborts the open transaction.
  server().force("HSET", "-ERR out of memory\r\n");
  auto refused = run(store->atomic_write(scope("a"), std::vector<WriteOp>{write_op::KvPut{"k", "v"}}));
  EXPECT_EQ(refused.error().detail(), "vesk: redis error: ERR out of memory");
  EXPECT_EQ(server().log().back(), (Args{"TXN", "ABORT"}));

  // Labels, relation types and property keys go into the query unquoted: one
  // that is not a plain identifier fails the batch before any graph command.
  struct Hostile {
    WriteOp op;
    std::string error;
  };
  // An empty label and operators such as | are rejected like injected text: each case leaves
  // exactly BEGIN and ABORT in the log.
  for (const Hostile& h : std::vector<Hostile>{
           {write_op::GraphNodeUpsert{"g", kId, "Fruit) DETACH DELETE n //", {}},
            "vesk: graph label is not an identifier: Fruit) DETACH DELETE n //"},
           {write_op::GraphNodeUpsert{"g", kId, "", {}}, "vesk: graph label is not an identifier: "},
           {write_op::GraphNodeUpsert{"g", kId, "Fruit", json::Value{{"x = 1 DETACH DELETE n //", 1}}},
            "vesk: graph property key is not an identifier: x = 1 DETACH DELETE n //"},
           {write_op::GraphEdgeUpsert{"g", kId, kId, "R]->(b) DETACH DELETE a //", {}},
            "vesk: graph relation type is not an identifier: R]->(b) DETACH DELETE a //"},
           {write_op::GraphEdgeUpsert{"g", kId, kId, "R", json::Value{{"a b", 1}}},
            "vesk: graph property key is not an identifier: a b"},
           {write_op::GraphEdgeDelete{"g", kId, kId, "R|S"}, "vesk: graph relation type is not an identifier: R|S"},
       }) {
    server().clear_log();
    auto hostile = run(store->atomic_write(scope("a"), std::vector<WriteOp>{h.op}));
    ASSERT_FALSE(hostile) << h.error;
    EXPECT_EQ(hostile.error().detail(), h.error);
    EXPECT_EQ(server().log(), (std::vector<Args>{{"TXN", "BEGIN"}, {"TXN", "ABORT"}})) << h.error;
  }

  // A snapshot failure after the commit still returns the position.
  server().force("TEMPORAL.SNAPSHOT_AT", "-ERR snapshot failed\r\n");
  diag::ScopedCapture capture;
  EXPECT_TRUE(run(store->atomic_write(scope("a"), std::vector<WriteOp>{write_op::KvPut{"k2", "v"}})));
  // The failed snapshot is reported as one diagnostic event and not as an error of the call.
  EXPECT_EQ(capture->events().size(), 1u);
}

// The writer's connection ends after the batch's first HSET is answered:
// the rest of the batch must not run on a new connection, outside the
// transaction. Whether the client sees the end before it sends the next
// HSET is a race, hence the rounds.
TEST_F(VeskWrites, ABatchWhoseConnectionEndsStoresNothing) {
  // Each round uses its own keys, so nothing an earlier round stored can satisfy a later round's
  // checks.
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    const std::string base = "quorvel:a:episode:" + std::to_string(round) + ":";
    // The log shows both a plain __DROP__ and __REPLY_DROP__. Here only the form that answers the
    // first HSET and then ends the connection is used, as the comment above says.
    server().force("HSET", "__REPLY_DROP__");
    auto r = run(store->atomic_write(scope("a"), std::vector<WriteOp>{write_op::KvPut{base + "1", "one"},
                                                                      write_op::KvPut{base + "2", "two"},
                                                                      write_op::KvPut{base + "3", "three"}}));
    EXPECT_FALSE(r);
    for (const char* n : {"1", "2", "3"})
      EXPECT_FALSE(run(store->read_as_of(scope("a"), base + n, Hlc::latest())).value()) << n;
  }
  // Then the writer works again, on a new connection.
  write(scope("a"), {write_op::KvPut{"quorvel:a:episode:ok", "stored"}});
  EXPECT_EQ(run(store->read_as_of(scope("a"), "quorvel:a:episode:ok", Hlc::latest())).value()->value.str(), "stored");
}

// The server wants AUTH on every connection: after each drop the reader's
// and the writer's new connections authenticate before anything else.
TEST_F(VeskWrites, ReplacedConnectionsAuthenticateAgain) {
  const std::string key = "quorvel:a:episode:auth";
  write(scope("a"), {write_op::KvPut{key, "v1"}});
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // The dropped HMGET fails this read. The next read, on a reconnected reader, returns the
    // value.
    server().force("HMGET", "__DROP__");
    EXPECT_FALSE(run(store->read_as_of(scope("a"), key, Hlc::latest())));
    EXPECT_EQ(run(store->read_as_of(scope("a"), key, Hlc::latest())).value()->value.str(), "v1");
    // Dropped twice: the batch's BEGIN is tried once more on a fresh connection.
    server().force("TXN", "__DROP__", 2);
    EXPECT_FALSE(run(store->atomic_write(scope("a"), std::vector<WriteOp>{write_op::KvPut{key, "lost"}})));
    write(scope("a"), {write_op::KvPut{key, "v1"}});
  }
  EXPECT_TRUE(run(store->health_check()));
  // log(true) is compared including the AUTH commands.
  const auto all = server().log(true);
  // The writer's first connection, then in each round a new reader, the
  // refused batch's fresh writer and the next batch's.
  EXPECT_EQ(std::count(all.begin(), all.end(), Args{"AUTH", TestServer::kUser, TestServer::kPassword}), 10);
}

// Every connection stops answering for good (a half-open link): the reads
// and the write in flight fail after one time-out, and the next ones go out
// on new connections and are answered.
TEST_F(VeskWrites, AStalledServerCostsOneTimeOutThenNewConnectionsServe) {
  // The variable is set only around this connect, so only the quick store is opened with it, and
  // store is left as it was.
  setenv("QUORVEL_VESK_OP_TIMEOUT", "1", 1);
  auto opened = run(VeskStorage::connect_with_dim(server().vesk_url(), 2));
  unsetenv("QUORVEL_VESK_OP_TIMEOUT");
  ASSERT_TRUE(opened);
  std::shared_ptr<VeskStorage> quick = *opened;
  const std::string key = "quorvel:a:episode:stall";
  ASSERT_TRUE(run(quick->atomic_write(scope("a"), std::vector<WriteOp>{write_op::KvPut{key, "before"}})));
  // From here the server stops answering every connection open at that moment.
  server().control({"VESKTEST.STALL"});
  EXPECT_FALSE(run(quick->read_as_of(scope("a"), key, Hlc::latest())));
  EXPECT_FALSE(run(quick->atomic_write(scope("a"), std::vector<WriteOp>{write_op::KvPut{key, "lost"}})));
  // The stalled write stored nothing. The reads and writes after it go out on new connections and
  // are answered.
  EXPECT_EQ(run(quick->read_as_of(scope("a"), key, Hlc::latest())).value()->value.str(), "before");
  ASSERT_TRUE(run(quick->atomic_write(scope("a"), std::vector<WriteOp>{write_op::KvPut{key, "after"}})));
  EXPECT_EQ(run(quick->read_as_of(scope("a"), key, Hlc::latest())).value()->value.str(), "after");
}

// The claim of a committed batch's position fails: the call still
// succeeds, the batch went out once, and no later write takes its position.
TEST_F(VeskWrites, ACommittedBatchIsNeverReportedAsFailed) {
  // raw is the fault injected into HSETs on the positions key, and times is how many of them get
  // it.
  struct Case {
    const char* raw;
    int times;
    bool warns;  // the fresh connection failed too
  };
  std::vector<Lsn> positions;
  int round = 0;
  for (const Case& c : std::vector<Case>{{"__DROP__", 1, false},
                                         {"__REPLY_DROP__", 1, false},
                                         {"-ERR busy\r\n", 1, false},
                                         {"__DROP__", 2, true},
                                         {"-ERR busy\r\n", 2, true}}) {
    SCOPED_TRACE(std::string(c.raw) + " x" + std::to_string(c.times));
    const std::string key = "quorvel:a:episode:claim" + std::to_string(round++);
    server().clear_log();
    // The fourth argument limits the fault to HSETs on kPositionsKey, the position claim, so the
    // batch's own HSET is untouched.
    server().force("HSET", c.raw, c.times, std::string(atomic::kPositionsKey));
    diag::ScopedCapture capture;
    auto r = run(store->atomic_write(scope("a"), std::vector<WriteOp>{write_op::KvPut{key, "stored"}}));
    ASSERT_TRUE(r) << r.error().detail();
    // One injected fault is absorbed by a retry without a warning. With two, the retry fails as
    // well, and the one warning is the only sign: the call still succeeds.
    EXPECT_EQ(capture->count("commit position not claimed on the server; the write is committed, but another "
                             "process writing through this server may return the same position"),
              c.warns ? 1u : 0u);
    EXPECT_EQ(run(store->read_as_of(scope("a"), key, Hlc::latest())).value()->value.str(), "stored");
    std::size_t sent = 0;
    // Only HSETs on the batch's key count here, so the claim retries, which go to the positions
    // key, are excluded and the batch's data must appear exactly once.
    for (const auto& cmd : commands("HSET")) sent += cmd[1] == key;
    EXPECT_EQ(sent, 1u);
    EXPECT_EQ(commands("TXN").size(), 2u);  // one BEGIN, one COMMIT
    positions.push_back(*r);
    positions.push_back(write(scope("a"), {write_op::KvPut{key + ":next", "x"}}));
  }
  // All ten positions, the claimed ones and the writes after them, rise strictly, so no position
  // is handed out twice.
  for (std::size_t i = 1; i < positions.size(); ++i) EXPECT_GT(positions[i], positions[i - 1]) << i;
}

// The server closes the writer's idle connection as the next batch begins:
// its BEGIN opened nothing, so the batch starts again, once, on a fresh
// connection; a second failure is the caller's error, with nothing stored.
TEST_F(VeskWrites, ABeginOnAClosedConnectionStartsTheBatchOnAFreshOne) {
  for (int drops : {1, 2}) {
    SCOPED_TRACE(drops);
    const std::string key = "quorvel:a:episode:begin" + std::to_string(drops);
    server().clear_log();
    // The last argument limits the drop to TXN BEGIN. With two drops, the retry on a fresh
    // connection fails as well.
    server().force("TXN", "__DROP__", drops, "BEGIN");
    auto r = run(store->atomic_write(scope("a"), std::vector<WriteOp>{write_op::KvPut{key, "stored"}}));
    // The read runs on the reader's connection, which the dropped TXNs do not touch, so it must
    // succeed in both rounds.
    auto read = run(store->read_as_of(scope("a"), key, Hlc::latest()));
    ASSERT_TRUE(read);
    std::size_t sent = 0;
    for (const auto& cmd : commands("HSET")) sent += cmd[1] == key;
    if (drops == 1) {
      ASSERT_TRUE(r) << r.error().detail();
      EXPECT_EQ(read.value()->value.str(), "stored");
      EXPECT_EQ(sent, 1u);
    } else {
      EXPECT_FALSE(r);
      EXPECT_FALSE(*read);
      EXPECT_EQ(sent, 0u);
    }
  }
  // The store writes on afterwards.
  write(scope("a"), {write_op::KvPut{"quorvel:a:episode:begin3", "x"}});
}

// Claim hashes older than the clock-skew allowance go at open, whoever left
// them; recent ones and keys that are not a second's claims stay.
TEST_F(VeskWrites, OpeningSweepsClaimsOlderThanTheAllowance) {
  // Writes claim hashes straight through the store's client, as another process could leave them.
  veskdb::VeskClient raw = store->connection().client;
  const auto now_s = static_cast<std::uint64_t>(std::time(nullptr));
  // 400 s and 301 s are past the 300 s allowance. 10 s ago, 5 s in the future and a key that is
  // not a claim key must survive.
  for (const std::string& key : {atomic::claim_key(now_s - 400), atomic::claim_key(now_s - 301),
                                 atomic::claim_key(now_s - 10), atomic::claim_key(now_s + 5),
                                 std::string(atomic::kPositionsKey) + "x1"})
    ASSERT_TRUE(run(raw.hset(key, "1:0", "1")));
  // Opening a second store is what runs the sweep.
  ASSERT_TRUE(run(VeskStorage::connect_with_dim(server().vesk_url(), 2)));
  for (std::uint64_t gone : {now_s - 400, now_s - 301})
    EXPECT_FALSE(run(raw.hget(atomic::claim_key(gone), "1:0")).value()) << gone;
  for (const std::string& kept : {atomic::claim_key(now_s - 10), atomic::claim_key(now_s + 5),
                                  std::string(atomic::kPositionsKey) + "x1"})
    EXPECT_TRUE(run(raw.hget(kept, "1:0")).value()) << kept;
  EXPECT_EQ(client::vesk_clock_skew().count(), 300);
}

// A filter on a field the server does not index matches one row of a few
// thousand: the server is asked for at most the cap, and the row is found
// when it lies within it.
TEST_F(VeskWrites, FilteredSearchesAskForAtMostTheCap) {
  constexpr int kRows = 3000;
  // Row 500 is about the 501st nearest to the probe: past the first two fetches of 80 and 320,
  // inside the cap of 1024.
  constexpr int kRare = 500;  // past the first widenings, inside the cap
  std::vector<WriteOp> ops;
  for (int i = 0; i < kRows; ++i) {
    // x = 1 − i/3000, so each row lies further from the probe {1, 0} than the one before it. Row
    // 500 has x ≈ 0.833.
    const float x = 1.0f - static_cast<float>(i) / kRows;
    std::string id(16, '\x09');
    // The last two bytes hold i high byte first after fourteen 0x09 bytes, so all 3000 ids are
    // distinct.
    id[14] = static_cast<char>(i >> 8);
    id[15] = static_cast<char>(i & 0xff);
    ops.push_back(write_op::VectorUpsert{"chunks", id, {x, 1.0f - x},
                                         json::Value{{"text", "common word"}, {"channel", i == kRare ? "rare" : "busy"}}});
  }
  write(scope("a"), ops);
  // k = 20 widens 80, 320, then 1280, past the cap: without the clamp the
  // last fetch asks more than the cap.
  constexpr std::size_t k = 20;
  const std::size_t cap = vector::candidate_cap(k);
  EXPECT_EQ(cap, 1024u);
  // 4 × 4 × 80 = 1280, which is more than 1024, so the third widening would ask past the cap
  // without the clamp.
  ASSERT_GT(4 * 4 * vector::first_fetch(k, false), cap);
  for (const Filter& f : {Filter::eq("channel", "rare"), Filter::eq("channel", "none")}) {
    for (std::optional<Hlc> at : {std::optional<Hlc>(), std::optional<Hlc>(Hlc::latest())}) {
      server().clear_log();
      auto near = run(store->vector_search(scope("a"), "chunks", std::vector<float>{1, 0}, k, &f, at, false)).value();
      auto words = run(store->keyword_search(scope("a"), "chunks", "common", k, &f, at)).value();
      const bool rare = f == Filter::eq("channel", "rare");
      ASSERT_EQ(near.size(), rare ? 1u : 0u);
      for (const auto& h : near) EXPECT_EQ(h.metadata["channel"], "rare");
      EXPECT_LE(words.size(), rare ? 1u : 0u);
      std::size_t asked = 0, largest = 0;
      for (const auto& cmd : commands("FT.SEARCH")) {
        // The LIMIT count is the last argument of each logged FT.SEARCH.
        const std::size_t limit = std::stoul(cmd.back());
        asked += limit;
        largest = std::max(largest, limit);
      }
      EXPECT_EQ(largest, cap);
      // Each search asks 80 + 320 + 1024 = 1424, and together they ask 2848. The rare filter, with
      // one hit below k, widens just as far as the filter that matches nothing.
      EXPECT_EQ(asked, 2 * (80 + 320 + cap));  // the vector and the keyword search
    }
  }
  // k itself when it is past the ceiling, and at least the candidates k asks.
  EXPECT_EQ(vector::candidate_cap(1), 1024u);
  EXPECT_EQ(vector::candidate_cap(100), 1600u);
  EXPECT_EQ(vector::candidate_cap(1000), 4096u);
  EXPECT_EQ(vector::candidate_cap(10000), 10000u);
  EXPECT_EQ(vector::first_fetch(10000, false), 10000u);
  EXPECT_EQ(vector::candidate_cap(SIZE_MAX), SIZE_MAX);
}

TEST(VeskWriteForms, SetClausesAndIndexedContent) {
  // Properties are written in sorted key order. Strings are single-quoted with escaped quotes, an
  // array is written as its JSON text quoted, and null and booleans are written bare.
  EXPECT_EQ(atomic::build_set_clause("n", json::Value{{"weight", 0.5}, {"name", "it's"}, {"x", nullptr},
                                                      {"l", json::Value::array({"a'b"})}, {"b", true}}),
            "SET n.b = true, n.l = '[\"a\\'b\"]', n.name = 'it\\'s', n.weight = 0.5, n.x = null");
  EXPECT_EQ(atomic::build_set_clause("r", json::Value::object()), "");
  // An empty object and a value that is not an object both give no clause.
  EXPECT_EQ(atomic::build_set_clause("r", json::Value(3)), "");
  EXPECT_EQ(atomic::extract_content_for_index("facts", json::Value{{"fact_text", "f"}}), "f");
  // An empty name is left out together with its separator, so only the entity_type remains.
  EXPECT_EQ(atomic::extract_content_for_index("entities", json::Value{{"name", ""}, {"entity_type", "fruit"}}), "fruit");
  // With no usable field, or for an index other than those handled, there is no content to index.
  EXPECT_EQ(atomic::extract_content_for_index("entities", json::Value::object()), std::nullopt);
  EXPECT_EQ(atomic::extract_content_for_index("other", json::Value{{"text", "t"}}), std::nullopt);
}

// The server is asked only about the fields a chunks index declares, with
// every value escaped; the rest of a filter is checked in process.
TEST(VeskFilters, RenderedSoNoValueChangesTheQuery) {
  using SF = vector::ServerFilter;
  // The flag is true when the server's text decides the filter alone, and false when the results
  // must still be checked in process. For example, all(source, channel) sends only the source
  // clause, with the flag false.
  const SF wide{"*", false};
  struct Case {
    Filter filter;
    SF server;
  };
  // Spaces and punctuation are escaped with backslashes. A prefix adds its own unescaped *, and a
  // * inside the value becomes \*. A numeric value or an undeclared field gives the wide query.
  // any() matches nothing, gives no text and is dropped when it is one branch of an any().
  for (const Case& c : std::vector<Case>{
           {Filter::eq("source", "chat.7:2"), {"@source:{chat\\.7\\:2}", true}},
           {Filter::eq("source", "a b}|x"), {"@source:{a\\ b\\}\\|x}", true}},
           {Filter::eq("source", 42), wide},
           {Filter::eq("channel", "general"), wide},
           {Filter::eq("channel", "x\" | @scope:\"b"), wide},
           {Filter::eq("a:b", 1), wide},
           {Filter::prefix("source", "conv"), {"@source:conv*", true}},
           {Filter::prefix("source", "a) | (*"), {"@source:a\\)\\ \\|\\ \\(\\**", true}},
           {Filter::prefix("x y", "p"), wide},
           {Filter::valid_time(Hlc{3, 0, 0}, std::nullopt), {"@valid_time:[3 +inf]", true}},
           {Filter::valid_time(std::nullopt, Hlc{5, 0, 0}), {"@valid_time:[-inf 5]", false}},
           {Filter::all({Filter::eq("source", "s"), Filter::eq("channel", "c")}), {"(@source:{s})", false}},
           {Filter::all({Filter::eq("source", "s"), Filter::prefix("source", "t")}), {"(@source:{s} @source:t*)", true}},
           {Filter::any({Filter::eq("source", "s"), Filter::eq("channel", "c")}), wide},
           {Filter::any({Filter::eq("source", "s"), Filter::eq("source", "t")}), {"(@source:{s} | @source:{t})", true}},
           {Filter::all({}), {"*", true}},
           {Filter::any({}), {std::nullopt, true}},
           {Filter::all({Filter::eq("n", 1), Filter::any({})}), {std::nullopt, true}},
           {Filter::any({Filter::eq("source", "s"), Filter::any({})}), {"(@source:{s})", true}},
       }) {
    // Dumping the text as JSON makes the escapes readable in a failure message.
    EXPECT_EQ(vector::filter_to_vesk(c.filter, "chunks"), c.server) << json::dump(c.server.text.value_or("none"));
  }
  // Other indexes declare neither field.
  EXPECT_EQ(vector::filter_to_vesk(Filter::eq("source", "s"), "entities"), wide);
  EXPECT_EQ(vector::filter_to_vesk(Filter::valid_time(std::nullopt, std::nullopt), "facts"), wide);
}

TEST_F(VeskWrites, SearchesStayInTheirScopeAndReadTheReplies) {
  auto meta = [](std::string text, std::string source) {
    return json::Value{{"text", text}, {"source", source}, {"valid_time_ms", 100}};
  };
  write(scope("a"), {write_op::VectorUpsert{"chunks", kId, {1, 0}, meta("red apple pie", "docs/a")},
                     write_op::VectorUpsert{"chunks", std::string(16, '\x02'), {0, 1}, meta("green pear", "mail/b")}});
  // Scope b's row has the same vector as kId, so its absence from scope a's hits shows the scope
  // boundary.
  write(scope("b"), {write_op::VectorUpsert{"chunks", std::string(16, '\x03'), {1, 0}, meta("red apple", "docs/b")}});
  server().clear_log();

  auto hits = run(store->vector_search(scope("a"), "chunks", std::vector<float>{1, 0}, 30, nullptr, std::nullopt, false)).value();
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].id, kId);
  EXPECT_EQ(hits[0].metadata["source"], "docs/a");
  EXPECT_FLOAT_EQ(hits[0].score, 1.0f);
  // Without rerank the search goes out with NORERANK, and k appears in both the KNN clause and the
  // LIMIT.
  EXPECT_EQ(server().log()[0], (Args{"FT.SEARCH", "quorvel_a_chunks_idx", "(*)=>[KNN 30 @vec $query]", "PARAMS", "2",
                                     "query", veskdb::types::encode_vector(std::vector<float>{1, 0}), "NORERANK",
                                     "LIMIT", "0", "30"}));
  // A value holding query syntax finds its own documents and no others, in
  // this scope as in the next.
  write(scope("a"), {write_op::VectorUpsert{"chunks", std::string(16, '\x05'), {1, 0}, meta("odd one", "x} | (y")}});
  for (const Filter& f : {Filter::eq("source", "x} | (y"), Filter::prefix("source", "x} | ("),
                          Filter::eq("source", "x} | @source:{docs/a"), Filter::prefix("source", "x} | @source:docs")}) {
    // Only the two filters that spell the odd row's own source match it. The two built to splice
    // in a match on docs/a find nothing.
    const bool odd = f == Filter::eq("source", "x} | (y") || f == Filter::prefix("source", "x} | (");
    for (std::optional<Hlc> at : {std::optional<Hlc>(), std::optional<Hlc>(Hlc::latest())}) {
      auto found = run(store->vector_search(scope("a"), "chunks", std::vector<float>{1, 0}, 30, &f, at, true));
      ASSERT_TRUE(found) << found.error().detail();
      EXPECT_EQ(found->size(), odd ? 1u : 0u) << server().log().back()[2];
      auto words = run(store->keyword_search(scope("a"), "chunks", "odd apple", 30, &f, at));
      ASSERT_TRUE(words) << words.error().detail();
      EXPECT_EQ(words->size(), odd ? 1u : 0u) << server().log().back()[2];
    }
  }
  server().clear_log();
  const Filter prefix = Filter::prefix("source", "docs/");
  auto narrowed = run(store->vector_search(scope("a"), "chunks", std::vector<float>{0, 1}, 30, &prefix, Hlc{4000000000000ull, 0, 0}, true)).value();
  ASSERT_EQ(narrowed.size(), 1u);
  // With rerank requested and a moment given, the hit is reranked and the command carries AS_OF at
  // argument 8.
  EXPECT_TRUE(narrowed[0].reranked);
  EXPECT_EQ(server().log().back()[8], "AS_OF");

  server().clear_log();
  const Filter none = Filter::any({});
  EXPECT_TRUE(run(store->vector_search(scope("a"), "chunks", std::vector<float>{1, 0}, 3, &none, std::nullopt, false))->empty());
  EXPECT_TRUE(run(store->keyword_search(scope("a"), "chunks", "apple", 3, &none, std::nullopt))->empty());
  // A filter that matches nothing returns empty results without sending a single command.
  EXPECT_TRUE(server().log().empty());

  auto words = run(store->keyword_search(scope("a"), "chunks", "apple-pie (red)", 10, nullptr, std::nullopt)).value();
  // Hyphens and parentheses in the search terms are escaped, so they are searched as text and not
  // read as syntax.
  EXPECT_EQ(server().log().back(), (Args{"FT.SEARCH", "quorvel_a_chunks_idx", "apple\\-pie \\(red\\)", "LIMIT", "0", "10"}));
  ASSERT_EQ(words.size(), 1u);
  EXPECT_EQ(words[0].id, kId);
  EXPECT_GT(words[0].raw_score, 0.0f);  // read under the server's own name
  EXPECT_EQ(words[0].score, 1.0f);
  const Filter mail = Filter::eq("source", "mail/b");
  auto as_of = run(store->keyword_search(scope("a"), "chunks", "green", 10, &mail, Hlc{4000000000000ull, 0, 0})).value();
  ASSERT_EQ(as_of.size(), 1u);
  EXPECT_EQ(as_of[0].id, std::string(16, '\x02'));
  // The escaped filter clause is placed in parentheses in front of the search terms.
  EXPECT_EQ(server().log().back()[2], "(@source:{mail\\/b}) green");
  EXPECT_EQ(run(store->keyword_search(scope("a"), "nope", "x", 1, nullptr, std::nullopt)).error().detail(),
            "unknown keyword index: nope (valid: chunks|entities|facts|communities)");

  NavigateOptions opts;
  opts.hops = 2;
  opts.hop_penalty = 0.5;
  auto nav = run(store->vector_navigate(scope("a"), "chunks", std::vector<float>{1, 0}, 1, opts)).value();
  ASSERT_EQ(nav.size(), 1u);
  EXPECT_FLOAT_EQ(nav[0].vec_score, 1.0f);
  EXPECT_FLOAT_EQ(nav[0].final_score, 1.0f);
  const Args last = server().log().back();
  // HOPS and HOP_PENALTY follow the KNN clause, which uses k = 1.
  EXPECT_EQ(Args(last.begin(), last.begin() + 7),
            (Args{"FT.NAVIGATE", "quorvel_a_chunks_idx", "*=>[KNN 1 @vec $v]", "HOPS", "2", "HOP_PENALTY", "0.5"}));

  // A dotted field reaches a nested member of the metadata.
  json::Value nested = meta("nested", "docs/n");
  nested["doc"] = json::Value{{"lang", "en"}, {"n", 2}};
  write(scope("a"), {write_op::VectorUpsert{"chunks", std::string(16, '\x04'), {1, 0}, nested}});
  // A dotted field is followed into the nested doc object, for both a string and a number.
  for (const Filter& f : {Filter::eq("doc.lang", "en"), Filter::eq("doc.n", 2)}) {
    auto deep = run(store->vector_search(scope("a"), "chunks", std::vector<float>{1, 0}, 30, &f, std::nullopt, false));
    ASSERT_EQ(deep.value().size(), 1u);
    EXPECT_EQ(deep.value()[0].id, std::string(16, '\x04'));
  }
}

TEST_F(VeskWrites, SearchFiltersCompareByTypeAndTheLatestMomentSeesLiveRows) {
  write(scope("a"), {write_op::VectorUpsert{"chunks", kId, {1, 0},
                                            json::Value{{"text", "solar year"}, {"source", "kb/x"}, {"year", 2024}}}});
  // The stored year is the number 2024, so only the numeric filter matches it, both for live rows
  // and at the latest moment.
  const Filter number = Filter::eq("year", 2024), text = Filter::eq("year", "2024");
  const std::vector<float> probe{1, 0};
  for (std::optional<Hlc> as_of : {std::optional<Hlc>(), std::optional<Hlc>(Hlc::latest())}) {
    SCOPED_TRACE(as_of ? "latest" : "live");
    EXPECT_EQ(run(store->vector_search(scope("a"), "chunks", probe, 10, &number, as_of, false)).value().size(), 1u);
    EXPECT_TRUE(run(store->vector_search(scope("a"), "chunks", probe, 10, &text, as_of, false)).value().empty());
    EXPECT_EQ(run(store->keyword_search(scope("a"), "chunks", "solar", 10, &number, as_of)).value().size(), 1u);
    EXPECT_TRUE(run(store->keyword_search(scope("a"), "chunks", "solar", 10, &text, as_of)).value().empty());
  }
  // The latest moment goes out as the server's last stamp.
  EXPECT_EQ(server().log().back()[4], std::to_string(INT64_MAX));
}

// A filter on a field the index does not declare is checked here; the
// server is asked for more candidates until k pass or it has no more.
TEST_F(VeskWrites, FiltersOnUndeclaredFieldsStillFindKHits) {
  std::vector<WriteOp> ops;
  for (int i = 0; i < 150; ++i) {
    const float x = 1.0f - static_cast<float>(i) / 150.0f;
    // Fifteen 0x07 bytes plus i keep the 150 ids distinct. Only rows 148 and 149, the furthest
    // from the probe, are rare.
    ops.push_back(write_op::VectorUpsert{"chunks", std::string(15, '\x07') + static_cast<char>(i), {x, 1.0f - x},
                                         json::Value{{"text", "common word"}, {"channel", i >= 148 ? "rare" : "busy"}}});
  }
  write(scope("a"), ops);
  const Filter rare = Filter::eq("channel", "rare");
  for (std::optional<Hlc> at : {std::optional<Hlc>(), std::optional<Hlc>(Hlc::latest())}) {
    auto near = run(store->vector_search(scope("a"), "chunks", std::vector<float>{1, 0}, 2, &rare, at, false)).value();
    ASSERT_EQ(near.size(), 2u);
    for (const auto& h : near) EXPECT_EQ(h.metadata["channel"], "rare");
    auto one = run(store->vector_search(scope("a"), "chunks", std::vector<float>{1, 0}, 1, &rare, at, false)).value();
    ASSERT_EQ(one.size(), 1u);
    // With k = 1 the single hit is the better-scored of the two rare rows.
    EXPECT_EQ(one[0].id, near[0].id);
    EXPECT_EQ(run(store->keyword_search(scope("a"), "chunks", "common", 2, &rare, at)).value().size(), 2u);
  }
  // Never a filter clause on the undeclared field.
  for (const auto& cmd : server().log())
    if (cmd[0] == "FT.SEARCH") EXPECT_EQ(cmd[2].find("channel"), std::string::npos) << cmd[2];
}

}  // namespace
}  // namespace quorvel::storage_vesk
