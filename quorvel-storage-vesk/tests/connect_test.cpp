#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "quorvel/diag.hpp"
#include "quorvel/storage_vesk/storage.hpp"
#include "helpers.hpp"

namespace quorvel::storage_vesk {
namespace {

using namespace test;

TEST(VeskUrl, ParsesHostPortAndOptions) {
  auto plain = client::parse_url("vesk://Example.COM", 768).value();
  EXPECT_EQ(plain.host, "example.com");
  EXPECT_EQ(plain.port, 6380);
  EXPECT_FALSE(plain.quant);
  auto full = client::parse_url("vesk://u:p%40ss@h:7000/path?x=1&quant=SQ8&ws=team%20a&quant=bad#f", 768).value();
  EXPECT_EQ(full.port, 7000);
  EXPECT_EQ(full.quant, Quantization::SQ8);
  EXPECT_EQ(full.ws, "team a");
  EXPECT_EQ(full.user, "u");
  EXPECT_EQ(full.password, "p@ss");
  EXPECT_EQ(client::parse_url("vesk://h?quant=tq1&quant=tq9", 8).value().quant, Quantization::TQ1);

  struct Case {
    const char* url;
    std::size_t dim;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{
           {"vesk://h?quant=tq5", 8, "storage: backend: vesk_invalid_quantization: got 'tq5', expected tq1|tq2|tq3|tq4|sq8"},
           {"ftp://h", 8, "storage: unsupported scheme: ftp"},
           {"vesk://", 0, "storage: backend: vector dim must be > 0"},
           {"vesk://", 768, "storage: backend: vesk URL missing host"},
           {"vesk://h:99999", 8, "storage: unsupported scheme: vesk parse: invalid port number"},
           {"no scheme", 8, "storage: unsupported scheme: vesk parse: relative URL without a base"},
       }) {
    auto r = client::parse_url(c.url, c.dim);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(QuorvelError(r.error()).message(), c.message) << c.url;
  }
}

TEST(VeskSettings, OperationTimeoutAndClockSkewFromTheEnvironment) {
  struct Case {
    const char* name;
    const char* value;
    long seconds;
    bool warns;
  };
  using Read = std::chrono::seconds (*)();
  const std::map<std::string, std::pair<Read, long>> settings{
      {"QUORVEL_VESK_OP_TIMEOUT", {&client::vesk_op_timeout, 10}},
      {"QUORVEL_VESK_CLOCK_SKEW", {&client::vesk_clock_skew, 300}}};
  for (const Case& c : std::vector<Case>{{"QUORVEL_VESK_OP_TIMEOUT", " 30 ", 30, false},
                                         {"QUORVEL_VESK_OP_TIMEOUT", "+5", 5, false},
                                         {"QUORVEL_VESK_OP_TIMEOUT", "0", 10, true},
                                         {"QUORVEL_VESK_OP_TIMEOUT", "-5", 10, true},
                                         {"QUORVEL_VESK_OP_TIMEOUT", "1.5", 10, true},
                                         {"QUORVEL_VESK_OP_TIMEOUT", "abc", 10, true},
                                         {"QUORVEL_VESK_CLOCK_SKEW", "2", 2, false},
                                         {"QUORVEL_VESK_CLOCK_SKEW", "0", 300, true},
                                         {"QUORVEL_VESK_CLOCK_SKEW", "5m", 300, true}}) {
    const auto& [read, fallback] = settings.at(c.name);
    setenv(c.name, c.value, 1);
    diag::ScopedCapture capture;
    EXPECT_EQ(read().count(), c.seconds) << c.name << "=" << c.value;
    EXPECT_EQ(capture->events().size(), c.warns ? 1u : 0u) << c.name << "=" << c.value;
    if (c.warns) {
      EXPECT_EQ(capture->events()[0].message, "ignoring invalid " + std::string(c.name) +
                                                  " (want a positive whole number of seconds); using " +
                                                  std::to_string(fallback) + "s default");
    }
    unsetenv(c.name);
    EXPECT_EQ(read().count(), fallback);
  }
}

TEST(VeskErrors, ClassifiedByTheServersCode) {
  using veskdb::RespError;
  using veskdb::VeskError;
  const std::string nosup = "vesk: command not supported on this server build";
  EXPECT_EQ(client::vesk_err(VeskError::redis(RespError::server("NOSUPPORT no hybrid"))).detail(), nosup);
  EXPECT_EQ(client::vesk_err(VeskError::redis(RespError::server("ERR AS_OF not supported"))).detail(), nosup);
  EXPECT_EQ(client::vesk_err(VeskError::redis(RespError::server("ERR Unsupported clause"))).detail(), nosup);
  EXPECT_EQ(client::redis_err(RespError::server("ERR Unsupported clause")).detail(), "vesk: ERR Unsupported clause");
  // Texts that only mention the words are not a missing command.
  auto typed = client::vesk_err(VeskError::redis(RespError::type("text expected, got bulk(\"not supported\")")));
  EXPECT_EQ(typed.kind(), StorageError::Kind::Backend);
  EXPECT_EQ(client::redis_err(RespError::io("connect to not supported:1")).kind(), StorageError::Kind::Backend);
  EXPECT_EQ(client::vesk_err(VeskError::redis(RespError::server("ERR x"))).detail(), "vesk: redis error: ERR x");
}

class VeskOpen : public ::testing::Test {
 protected:
  void SetUp() override { server().reset(); }
  static TestServer& server() { return TestServer::shared(); }
  static std::string url(std::string query = "") { return server().vesk_url() + query; }
};

TEST_F(VeskOpen, BootstrapsIndexesAndGraphThenProbesQueues) {
  auto store = run(VeskStorage::connect_with_dim(url(), 4));
  ASSERT_TRUE(store) << QuorvelError(store.error()).message();
  auto log = server().log();
  ASSERT_EQ(log.size(), 8u);
  EXPECT_EQ(log[0], Args{"FT._LIST"});
  EXPECT_EQ(log[1], (Args{"FT.CREATE", "chunks", "ON", "HASH", "PREFIX", "1", "chunks:", "SCHEMA", "content", "TEXT",
                          "valid_time", "NUMERIC", "source", "TAG", "vec", "VECTOR", "HNSW", "10", "TYPE", "FLOAT32",
                          "DIM", "4", "DISTANCE_METRIC", "COSINE", "M", "16", "EF_CONSTRUCTION", "200"}));
  EXPECT_EQ(log[2][1], "entities");
  EXPECT_EQ(Args(log[2].begin() + 6, log[2].begin() + 11), (Args{"entities:", "SCHEMA", "content", "TEXT", "vec"}));
  EXPECT_EQ(log[5], (Args{"GRAPH.CREATE", "quorvel_graph"}));
  EXPECT_EQ(log[6], (Args{"MQ", "DLQLEN", "__quorvel_queue_probe__"}));
  // What writers left of their position claims.
  EXPECT_EQ(log[7], (Args{"SCAN", "0", "MATCH", "quorvel_positions:*", "COUNT", "1000"}));
  StorageCapabilities caps = (*store)->capabilities();
  EXPECT_EQ(caps, (StorageCapabilities{512, 4, false, false, true, true, true, true, true, true}));
  EXPECT_TRUE(run((*store)->health_check()));

  // Again: everything exists; the indexes are checked, and all is fine.
  server().clear_log();
  ASSERT_TRUE(run(VeskStorage::connect_with_dim(url(), 4)));
  log = server().log();
  EXPECT_EQ(log[1], (Args{"FT.INFO", "chunks"}));
  EXPECT_EQ(log.size(), 12u);

  auto mismatch = run(VeskStorage::connect_with_dim(url(), 768));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().detail(),
            "vesk: vector dim mismatch on index \"chunks\" \u2014 existing index is 4-d, this Quorvel handle is "
            "configured for 768-d. The Vesk FT.CREATE schema is sticky and does NOT auto-resize. To proceed: (a) "
            "reopen the handle at the existing dim by passing an embedder that reports 4; OR (b) drop the stale "
            "indices (FT.DROPINDEX chunks entities facts communities) and re-ingest from source. There is no "
            "in-place rewrite path in v0.3 \u2014 see docs/migration/0.2-to-0.3-optional-embedder.md.");
}

// A scope's own index left by a handle of another dimension is found at the
// scope's first write, not at its first search.
TEST_F(VeskOpen, AScopeIndexOfAnotherDimensionIsRefused) {
  auto store = run(VeskStorage::connect_with_dim(url(), 4)).value();
  // Left by a handle of another dimension.
  ASSERT_TRUE(run(store->connection().client.command(
      {"FT.CREATE", "quorvel_b_facts_idx", "ON", "HASH", "PREFIX", "1", "quorvel_b_facts_idx:", "SCHEMA", "content",
       "TEXT", "vec", "VECTOR", "HNSW", "10", "TYPE", "FLOAT32", "DIM", "3", "DISTANCE_METRIC", "COSINE", "M", "16",
       "EF_CONSTRUCTION", "200"})));
  const std::vector<WriteOp> put{write_op::KvPut{"quorvel:b:episode:1", "x"}};
  auto refused = run(store->atomic_write(scope("b"), put));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().detail().starts_with(
      "vesk: vector dim mismatch on index \"quorvel_b_facts_idx\" \u2014 existing index is 3-d, this Quorvel handle "
      "is configured for 4-d."))
      << refused.error().detail();
  EXPECT_FALSE(run(store->read_as_of(scope("b"), "quorvel:b:episode:1", Hlc::latest())).value());
  // The scope was not recorded as ready: the next write checks again.
  EXPECT_FALSE(run(store->atomic_write(scope("b"), put)));
  // Indexes of the right dimension pass.
  EXPECT_TRUE(run(store->atomic_write(scope("c"), put)));
  EXPECT_TRUE(run(store->atomic_write(scope("c"), put)));
}

TEST_F(VeskOpen, QuantizedIndexesQueuelessServersAndFailures) {
  ASSERT_TRUE(run(VeskStorage::connect_with_dim(url("?quant=sq8&ws=w"), 4)));
  auto log = server().log();
  EXPECT_EQ(Args(log[1].begin() + 14, log[1].end()),
            (Args{"vec", "VECTOR", "HNSW", "12", "TYPE", "FLOAT32", "DIM", "4", "DISTANCE_METRIC", "COSINE", "M", "16",
                  "EF_CONSTRUCTION", "200", "QUANTIZATION", "SQ8"}));
  for (const auto& cmd : log)
    for (const auto& arg : cmd) EXPECT_NE(arg, "w");  // the ws value goes nowhere

  server().queues(false);
  auto queueless = run(VeskStorage::connect_with_dim(url(), 4));
  ASSERT_TRUE(queueless);
  EXPECT_FALSE((*queueless)->capabilities().queues);
  server().queues(true);

  server().reset();
  server().force("FT.CREATE", "-ERR disk full\r\n");
  auto failed = run(VeskStorage::connect_with_dim(url(), 4));
  EXPECT_EQ(failed.error().detail(), "vesk: redis error: ERR disk full");
  server().force("MQ", "-ERR probe broke\r\n");
  EXPECT_EQ(run(VeskStorage::connect_with_dim(url(), 4)).error().detail(), "vesk: redis error: ERR probe broke");

  std::uint16_t port;
  {
    TestServer gone;
    port = gone.port();
  }
  auto refused = run(VeskStorage::connect_with_dim("vesk://127.0.0.1:" + std::to_string(port), 4));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().detail().starts_with("vesk: redis error: connection error: connect to 127.0.0.1:"));
}

TEST_F(VeskOpen, CredentialsAreSentAndNeverShown) {
  const std::string at = "127.0.0.1:" + std::to_string(server().port());
  {
    TestServer without_password;
    auto unconfigured = run(VeskStorage::connect_with_dim(
        "vesk://app:s3cret@127.0.0.1:" + std::to_string(without_password.port()), 4));
    ASSERT_FALSE(unconfigured);
    EXPECT_EQ(unconfigured.error().detail(), "vesk: authentication failed");
  }
  server().control({"VESKTEST.PASSWORD", "app", "s3cret"});
  ASSERT_TRUE(run(VeskStorage::connect_with_dim("vesk://app:s3cret@" + at, 4)));
  EXPECT_EQ(server().log(true)[0], (Args{"AUTH", "app", "s3cret"}));
  auto wrong = run(VeskStorage::connect_with_dim("vesk://app:nope@" + at, 4));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().detail(), "vesk: authentication failed");
  // Without credentials the server answers nothing but its refusal.
  auto anonymous = run(VeskStorage::connect_with_dim("vesk://" + at, 4));
  ASSERT_FALSE(anonymous);
  EXPECT_EQ(anonymous.error().detail(), "vesk: redis error: NOAUTH Authentication required.");
  server().reset();
}

}  // namespace
}  // namespace quorvel::storage_vesk
