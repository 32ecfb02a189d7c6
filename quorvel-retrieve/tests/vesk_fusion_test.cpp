// Native fusion through the vesk client library against the stand-in server.
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "quorvel/retrieve/fusion.hpp"
#include "quorvel/veskdb_test/server.hpp"

using namespace quorvel;
using namespace quorvel::testing;
using namespace std::chrono_literals;

namespace {

// The name vesk_index_name builds for scope team-a and index chunks, so hybrid requests land on
// the index created below.
constexpr std::string_view kIndex = "quorvel_team-a_chunks_idx";

// server is declared before client, so it is initialised first and connect can reset it before the
// client connects; every ServerPorts starts from an empty shared server.
struct ServerPorts {
  veskdb_test::TestServer& server = veskdb_test::TestServer::shared();
  veskdb::VeskClient client;
  std::shared_ptr<FakeEmbedder> embedder = std::make_shared<FakeEmbedder>(Embedding{0.25f, 0.5f});
  std::shared_ptr<ScriptedStorage> storage = std::make_shared<ScriptedStorage>();
  std::shared_ptr<ScriptedKeyword> keyword = std::make_shared<ScriptedKeyword>();

  // Creates a two-dimension cosine index over keys prefixed with the index name, with content as
  // text and source as a tag. It then stores two documents: a, whose content contains needle and
  // whose vector points the query's way, and b. The log is cleared so each test sees only its own
  // commands.
  ServerPorts() : client(connect()) {
    storage->native_fusion = true;
    veskdb::VectorIndexOptions o = veskdb::VectorIndexOptions::make(2, veskdb::DistanceMetric::COSINE);
    o.with_prefix(std::string(kIndex) + ":")
        .add_field({"content", veskdb::SchemaField::Kind::TEXT})
        .add_field({"source", veskdb::SchemaField::Kind::TAG});
    EXPECT_TRUE(rt::block_on(client.vector().create_index(std::string(kIndex), o)));
    put(std::string(16, 'a'), {0.5f, 1.0f}, "a needle in the hay", R"({"s":1,"source":"docs/a"})", "docs/a");
    put(std::string(16, 'b'), {1.0f, 0.0f}, "nothing here", R"({"m":2,"source":"mail/b"})", "mail/b");
    server.clear_log();
  }
  veskdb::VeskClient connect() {
    server.reset();
    return rt::block_on(veskdb::VeskClient::connect(server.url(), server.options(5s))).value();
  }
  // Keys are the index prefix plus the 32-digit lowercase hex of the id, as the native path
  // decodes them; meta holds the metadata JSON and source repeats it as a tag.
  void put(const std::string& id, std::vector<float> vec, std::string content, std::string meta, std::string source) {
    static const char* digits = "0123456789abcdef";
    std::string key = std::string(kIndex) + ":";
    for (unsigned char c : id) key += {digits[c >> 4], digits[c & 15]};
    ASSERT_TRUE(rt::block_on(client.hset_multiple(key, {{"vec", veskdb::types::encode_vector(vec)},
                                                         {"meta", meta},
                                                         {"content", content},
                                                         {"source", source}})));
  }
  // Wires a hybrid search port over the connected client, which makes the native path available.
  SharedContext context(std::optional<Filter> filter, std::string text = "needle") {
    return QueryContext::with_vesk(Query{std::move(text), std::move(filter), std::nullopt, 30}, scope_of("team-a"), embedder,
                                   storage, keyword, std::make_shared<VeskHybridSearch>(client));
  }
};

FuseRrfRetriever hybrid_fusion() { return Vector::make("chunks", 40).and_(Keyword::bm25("chunks", 25)).fuse_rrf(60); }

}  // namespace

// Scores are min-max normalised over the reply, so with two hits a gets 1.0 and b gets 0.0.
TEST(NativeFusionOnServer, SendsTheHybridSearchAndReadsItsHits) {
  ServerPorts p;
  auto all = run(hybrid_fusion().retrieve(p.context(std::nullopt)));
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].id, std::string(16, 'a'));  // first by text and by vector
  EXPECT_EQ((*all)[0].metadata, (json::Value{{"s", 1}, {"source", "docs/a"}}));
  EXPECT_EQ((*all)[0].score, 1.0f);
  EXPECT_EQ((*all)[1].id, std::string(16, 'b'));
  EXPECT_EQ((*all)[1].score, 0.0f);

  // The prefix filter is sent as a tag filter, and the server returns only a.
  auto narrowed = run(hybrid_fusion().retrieve(p.context(Filter::prefix("source", "docs/"))));
  ASSERT_TRUE(narrowed) << narrowed.error().message();
  ASSERT_EQ(narrowed->size(), 1u);
  EXPECT_EQ((*narrowed)[0].id, std::string(16, 'a'));

  const std::string blob = veskdb::types::encode_vector(std::vector<float>{0.25f, 0.5f});
  auto log = p.server.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1], (std::vector<std::string>{"FT.SEARCH", std::string(kIndex), "needle", "HYBRID", "VECTOR", "@vec",
                                              "$query_vec", "FUSION", "RRF", "WEIGHTS", "0.5", "0.5", "0.0", "FILTER",
                                              "TAG", "@source", "docs/*", "LIMIT", "0", "40", "PARAMS", "2",
                                              "query_vec", blob}));
}

TEST(NativeFusionOnServer, ClientAndServerErrorsCarryTheirTexts) {
  ServerPorts p;
  // Wrapping five times puts five And levels around the tag, which the client refuses before
  // anything is sent, so the server log stays empty.
  Filter deep = Filter::eq("source", "b");
  for (int i = 0; i < 5; ++i) deep = Filter::all({deep});
  auto refused = run(hybrid_fusion().retrieve(p.context(deep)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "storage: backend: vesk hybrid_search: invalid argument: FILTER too complex (depth > 4)");
  EXPECT_TRUE(p.server.log().empty());

  // The server is made to answer FT.SEARCH with an error line, whose text reaches the caller
  // behind the client's prefix.
  p.server.force("FT.SEARCH", "-NOSUPPORT hybrid search is off\r\n");
  auto failed = run(hybrid_fusion().retrieve(p.context(std::nullopt)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "storage: backend: vesk hybrid_search: redis error: NOSUPPORT hybrid search is off");
}

// The recall text is words to find: query syntax in it is escaped, as on the
// keyword path, so it can neither break the search nor narrow it.
TEST(NativeFusionOnServer, TheRecallTextIsEscaped) {
  ServerPorts p;
  // Each text holds query syntax, yet both documents are still found with a first, so the syntax
  // neither narrowed the search nor broke it.
  for (std::string text : {"needle)", "needle @source:{mail/b}", "(needle | hay"}) {
    auto hits = run(hybrid_fusion().retrieve(p.context(std::nullopt, text)));
    ASSERT_TRUE(hits) << text << ": " << hits.error().message();
    ASSERT_EQ(hits->size(), 2u) << text;
    EXPECT_EQ((*hits)[0].id, std::string(16, 'a')) << text;
  }
  // Argument 2 of the last command is the query text, with each ( and | backslash-escaped.
  EXPECT_EQ(p.server.log().back()[2], "\\(needle \\| hay");
}

// A filter on a field the server does not index is not sent to it: the
// branches search separately and the engine fuses.
TEST(NativeFusionOnServer, FiltersOnUnindexedFieldsFuseInTheEngine) {
  ServerPorts p;
  // m is not a field of the server's index, so no command reaches the server and the result comes
  // from the branches' own ports.
  auto hits = run(hybrid_fusion().retrieve(p.context(Filter::eq("m", 2))));
  ASSERT_TRUE(hits) << hits.error().message();
  EXPECT_TRUE(p.server.log().empty());
  // server_answers is false when any part of the filter uses an unindexed field or compares source
  // with a number.
  for (const Filter& f : {Filter::eq("channel", "x"), Filter::all({Filter::prefix("source", "d"), Filter::eq("m", 2)}),
                          Filter::any({Filter::prefix("source", "d"), Filter::eq("source", 3)})})
    EXPECT_FALSE(fusion::server_answers(&f, "chunks"));
  // An open valid_time range does not stop the server answering for chunks, but the same filter is
  // refused for facts; with no filter the answer is yes even for facts.
  const Filter ok = Filter::all({Filter::prefix("source", "d"), Filter::valid_time(std::nullopt, std::nullopt)});
  EXPECT_TRUE(fusion::server_answers(&ok, "chunks"));
  EXPECT_FALSE(fusion::server_answers(&ok, "facts"));
  EXPECT_TRUE(fusion::server_answers(nullptr, "facts"));
}
