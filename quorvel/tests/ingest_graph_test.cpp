#include <gtest/gtest.h>

#include <cmath>

#include "../../quorvel-ingest/tests/fakes.hpp"
#include "env_guard.hpp"
#include "worker_fixtures.hpp"
#include "quorvel/core/keyspace.hpp"
#include "quorvel/ingest/episode_index.hpp"
#include "quorvel/diag.hpp"
#include "quorvel/engine/handle.hpp"
#include "quorvel/engine/ingest.hpp"
#include "quorvel/ingest/token.hpp"
#include "quorvel/verify/envelope.hpp"

using namespace quorvel;
using fakes::RecordingStorage;
using fakes::ScriptedEmbedder;
using testq::entity_id;
using testq::ScriptedExtractor;

namespace {

const Scope kScope = *Scope::make("tenant-7");

// Long enough for three chunks of the plain chunker.
std::string long_markdown() {
  std::string md = "# Report\n\n";
  for (int i = 0; i < 900; ++i) md += "word" + std::to_string(i) + (i % 20 == 19 ? ".\n\n" : " ");
  return md;
}

const EntityId kAnn = entity_id(1), kAcme = entity_id(2), kBob = entity_id(3);
const Ulid kFact1 = *Ulid::parse("01ARZ3NDEKTSV4RRFFQ69G5FAV"), kFact2 = *Ulid::parse("01BX5ZZKBKACTAV9WEVGEMMVRZ");

// Two extractions: accepted Ann, Acme, one relation and one fact; held back
// a nameless entity and a fact whose valid time is reversed.
RawExtractionBatch sample_batch() {
  RawExtraction first;
  first.entities = {Entity{kAnn, "Ann", {"Annie"}, "person", 0.5f, "2020", std::nullopt},
                    Entity{kBob, "", {}, "person", 0.5f, "2020", std::nullopt}};
  first.relations = {Relation{kAnn, "works_at", kAcme, 0.25f, "2020", std::string("2024")}};
  RawExtraction second;
  second.entities = {Entity{kAcme, "Acme", {}, "org", 1.0f, "1999", std::nullopt}};
  second.facts = {Fact{kFact1, kAnn, "works_at", kAcme, "Ann works at Acme.", 0.75f, "2020", std::nullopt},
                  Fact{kFact2, kAnn, "lives_in", kBob, "Ann lives in Bobtown.", 0.75f, "2021", std::string("2020")}};
  return {first, second};
}

class GraphIngest : public ::testing::Test {
 protected:
  Result<Lsn> run(std::shared_ptr<Extractor> extractor, std::string content = long_markdown()) {
    episode_ = Episode::make(kScope, "docs/report.md", std::move(content), *clock_);
    episode_.metadata = {{"author", "ann"}, {"valid_time_ms", "forged"}};
    auto graph = GraphPipelineHandle::make(std::move(extractor), true);
    return rt::block_on(ingest_episode_graph_on(episode_, storage_, embedder_, counter_, graph, clock_, nullptr));
  }
  std::vector<WriteOp> ops() const { return storage_->writes.empty() ? std::vector<WriteOp>{} : storage_->writes[0].ops; }

  std::shared_ptr<RecordingStorage> storage_ = std::make_shared<RecordingStorage>();
  std::shared_ptr<ScriptedEmbedder> embedder_ = std::make_shared<ScriptedEmbedder>();
  SharedTokenCounter counter_ = std::make_shared<SurrogateTokenCounter>();
  SharedClock clock_ = HlcClock::make();
  Episode episode_;
};

TEST_F(GraphIngest, AcceptedItemsGoInOneBatchAndHeldBackOnesToTheVerifyQueue) {
  storage_->queues = true;
  auto extractor = std::make_shared<ScriptedExtractor>();
  extractor->batch = sample_batch();
  diag::ScopedCapture capture;
  auto lsn = run(extractor);
  ASSERT_TRUE(lsn.has_value()) << lsn.error().message();
  EXPECT_EQ(*lsn, storage_->next_lsn);

  ASSERT_EQ(storage_->writes.size(), 1u);
  EXPECT_EQ(storage_->writes[0].scope, kScope);
  const std::vector<WriteOp> batch = ops();
  const std::size_t chunks = embedder_->calls.at(0).size();
  ASSERT_GE(chunks, 3u);
  // ... and last, the episode's index records and the records of what the
  // extraction and the version stored, for forget.
  const std::size_t index = episode_index::keys(episode_).size();
  ASSERT_EQ(batch.size(), 1 + 2 * chunks + 2 * 2 + 1 + 2 * 1 + index + 1 + 1);

  const auto& episode_row = std::get<write_op::KvPut>(batch[0]);
  EXPECT_EQ(episode_row.key, keyspace::episode_key(kScope, episode_.id));
  EXPECT_EQ(episode_row.value, episode_.serialize());

  // The extractor saw the written chunks, in order.
  ASSERT_EQ(extractor->calls().size(), 1u);
  const auto call = extractor->calls()[0];
  EXPECT_EQ(call.episode_id, episode_.id);
  ASSERT_EQ(call.chunks.size(), chunks);
  for (std::size_t i = 0; i < chunks; ++i) {
    const auto& row = std::get<write_op::KvPut>(batch[1 + 2 * i]);
    const auto& vec = std::get<write_op::VectorUpsert>(batch[2 + 2 * i]);
    const Chunk chunk = *Chunk::deserialize(row.value);
    EXPECT_EQ(row.key, keyspace::chunk_key(kScope, chunk.id));
    EXPECT_EQ(call.chunks[i].chunk_id, chunk.id);
    EXPECT_EQ(call.chunks[i].text, chunk.text);
    EXPECT_EQ(call.chunks[i].heading_path, chunk.heading_path);
    EXPECT_EQ(vec.index, "chunks");
    EXPECT_EQ(vec.id, chunk.id.byte_string());
    EXPECT_EQ(vec.embedding, fakes::word_hash_embedding(chunk.text));
    EXPECT_EQ(json::dump(vec.metadata),
              json::dump(json::Value{{"author", "ann"},
                                     {"episode_id", episode_.id.to_string()},
                                     {"heading_path", chunk.heading_path},
                                     {"offset", chunk.offset},
                                     {"source", "docs/report.md"},
                                     {"text", chunk.text},
                                     {"valid_time_ms", chunk.bt.valid.start.wall_ms}}));
  }

  std::size_t at = 1 + 2 * chunks;
  const std::string ann_hex = "01010101010101010101010101010101";
  const auto& ann_node = std::get<write_op::GraphNodeUpsert>(batch[at]);
  EXPECT_EQ(ann_node.graph, "quorvel_graph");
  EXPECT_EQ(ann_node.id, kAnn.byte_string());
  EXPECT_EQ(ann_node.label, "person");
  EXPECT_EQ(json::dump(ann_node.props), R"({"aliases":["Annie"],"confidence":0.5,"id_hex":")" + ann_hex +
                                            R"(","name":"Ann","type":"person","valid_from_iso":"2020","valid_to_iso":null})");
  const auto& ann_vec = std::get<write_op::VectorUpsert>(batch[at + 1]);
  EXPECT_EQ(ann_vec.index, "entities");
  EXPECT_EQ(ann_vec.id, kAnn.byte_string());
  EXPECT_EQ(ann_vec.embedding, det_vec("Ann", 8));
  EXPECT_EQ(json::dump(ann_vec.metadata), R"({"entity_type":"person","name":"Ann"})");
  EXPECT_EQ(std::get<write_op::GraphNodeUpsert>(batch[at + 2]).id, kAcme.byte_string());
  EXPECT_EQ(std::get<write_op::VectorUpsert>(batch[at + 3]).embedding, det_vec("Acme", 8));

  const auto& edge = std::get<write_op::GraphEdgeUpsert>(batch[at + 4]);
  EXPECT_EQ(edge.graph, "quorvel_graph");
  EXPECT_EQ(edge.src, kAnn.byte_string());
  EXPECT_EQ(edge.dst, kAcme.byte_string());
  EXPECT_EQ(edge.rel, "works_at");
  EXPECT_EQ(json::dump(edge.props), R"({"confidence":0.25,"valid_from_iso":"2020","valid_to_iso":"2024"})");

  const auto& fact_row = std::get<write_op::KvPut>(batch[at + 5]);
  EXPECT_EQ(fact_row.key, keyspace::fact_key(kScope, kFact1));
  EXPECT_EQ(fact_row.value, sample_batch()[1].facts[0].to_json());
  const auto& fact_vec = std::get<write_op::VectorUpsert>(batch[at + 6]);
  EXPECT_EQ(fact_vec.index, "facts");
  EXPECT_EQ(fact_vec.id, kFact1.byte_string());
  EXPECT_EQ(fact_vec.embedding, det_vec("Ann works at Acme.", 8));
  EXPECT_EQ(json::dump(fact_vec.metadata), R"({"fact_text":"Ann works at Acme.","predicate":"works_at"})");
  const auto& record = std::get<write_op::KvPut>(batch[at + 7 + index]);
  EXPECT_EQ(record.key, keyspace::extraction_key(kScope, episode_.id));
  std::string chunk_ids;
  for (std::size_t i = 0; i < chunks; ++i)
    chunk_ids += (i ? ",\"" : "\"") + Chunk::deserialize(std::get<write_op::KvPut>(batch[1 + 2 * i]).value)->id.to_string() + "\"";
  EXPECT_EQ(record.value, R"({"chunks":[)" + chunk_ids + R"(],"entities":[")" + ann_hex + R"(","02020202020202020202020202020202"],"episode_id":")" +
                              episode_.id.to_string() + R"(","facts":["01ARZ3NDEKTSV4RRFFQ69G5FAV"],"relations":[)" +
                              R"({"dst":"02020202020202020202020202020202","rel":"works_at","src":")" + ann_hex +
                              R"("}]})");

  // The held-back items, in the validator's order, under the episode's scope.
  ASSERT_EQ(storage_->published.size(), 2u);
  for (const auto& p : storage_->published) {
    EXPECT_EQ(p.scope, kScope);
    EXPECT_EQ(p.queue, "__quorvel_verify__");
    EXPECT_EQ(p.partition, 0);
  }
  EXPECT_EQ(storage_->published[0].payload,
            R"({"item":{"raw":{"aliases":[],"confidence":0.5,"entity_type":"person","id":[3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,3],)"
            R"("name":"","valid_from_iso":"2020","valid_to_iso":null},"reason":{"GbnfFailure":{"error":)"
            R"("invalid name/type/confidence: name=\"\" type=\"person\" conf=0.5","schema_path":"entities.gbnf"}}},)"
            R"("kind":"entity"})");
  auto second = VerifyEnvelope::from_json(storage_->published[1].payload);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->kind, "fact");

  auto spans = capture->spans();
  auto extract = std::ranges::find(spans, "quorvel.extract", &diag::SpanRecord::name);
  ASSERT_NE(extract, spans.end());
  EXPECT_EQ(extract->level, diag::Level::Info);
  EXPECT_EQ(extract->field_list(),
            (std::vector<std::string>{"correlation_id", "episode_id=" + episode_.id.to_string(),
                                      "chunk_count=" + std::to_string(chunks)}));
}

TEST_F(GraphIngest, TheNoopExtractorLeavesOnlyTheEpisodeItsChunksAndTheirList) {
  diag::ScopedCapture capture;
  auto lsn = run(std::make_shared<NoopExtractor>());
  ASSERT_TRUE(lsn.has_value()) << lsn.error().message();
  const std::size_t chunks = embedder_->calls.at(0).size();
  const std::vector<WriteOp> batch = ops();
  ASSERT_EQ(batch.size(), 1 + 2 * chunks + episode_index::keys(episode_).size() + 1 + 1);
  // The lists forget finds the chunks by, with nothing extracted.
  const auto& version = std::get<write_op::KvPut>(batch.back());
  EXPECT_TRUE(version.key.starts_with(keyspace::versions_key(kScope, episode_.id) + ':'));
  EXPECT_EQ(json::Value::parse(version.value)["stored"]["chunks"].size(), chunks);
  const auto& list = std::get<write_op::KvPut>(batch[batch.size() - 2]);
  EXPECT_EQ(list.key, keyspace::extraction_key(kScope, episode_.id));
  const json::Value record = json::Value::parse(list.value);
  EXPECT_EQ(record["chunks"].size(), chunks);
  EXPECT_EQ(record["chunks"][0], Chunk::deserialize(std::get<write_op::KvPut>(batch[1]).value)->id.to_string());
  EXPECT_TRUE(record["entities"].empty() && record["facts"].empty() && record["relations"].empty());
  for (const auto& op : ops())
    EXPECT_TRUE(std::holds_alternative<write_op::KvPut>(op) || std::holds_alternative<write_op::VectorUpsert>(op));
  EXPECT_TRUE(std::ranges::none_of(capture->spans(), [](const auto& s) { return s.name == "quorvel.extract"; }));
  // No queues here: said once, at debug level, with nothing lost.
  auto skipped = capture->with_message("verify queue unavailable; skipping verify-queue publish");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].level, diag::Level::Debug);
  EXPECT_EQ(capture->count("verify queue unavailable; needs-review items dropped"), 0u);

  // Blank content: no drafts, no embedder call, the episode row alone and
  // its index records.
  embedder_->calls.clear();
  storage_->writes.clear();
  ASSERT_TRUE(run(std::make_shared<NoopExtractor>(), " \n\n ").has_value());
  EXPECT_TRUE(embedder_->calls.empty());
  ASSERT_EQ(ops().size(), 1u + episode_index::keys(episode_).size());
  EXPECT_EQ(std::get<write_op::KvPut>(ops()[0]).key, keyspace::episode_key(kScope, episode_.id));
}

TEST_F(GraphIngest, HeldBackItemsOnAQueuelessBackendAreCountedInAWarning) {
  auto extractor = std::make_shared<ScriptedExtractor>();
  extractor->batch = sample_batch();
  diag::ScopedCapture capture;
  ASSERT_TRUE(run(extractor).has_value());
  EXPECT_TRUE(storage_->published.empty());
  auto dropped = capture->with_message("verify queue unavailable; needs-review items dropped");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].level, diag::Level::Warn);
  EXPECT_EQ(dropped[0].field_text("count"), "2");
}

TEST_F(GraphIngest, AFailedPublishSkipsOnlyThatItem) {
  storage_->queues = true;
  storage_->publish_error = StorageError::backend("queue full");
  auto extractor = std::make_shared<ScriptedExtractor>();
  extractor->batch = sample_batch();
  diag::ScopedCapture capture;
  ASSERT_TRUE(run(extractor).has_value());
  auto failed = capture->with_message("verify-queue publish failed; ingest still succeeded");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].field_text("err"), "backend: queue full");
  EXPECT_EQ(storage_->writes.size(), 1u);
}

TEST_F(GraphIngest, FailuresWriteAndPublishNothing) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<Extractor>()> extractor;
    std::optional<StorageError> write_error;
    std::string message;
  };
  const Case cases[] = {
      {"no extractor", [] { return nullptr; }, std::nullopt,
       "storage: backend: graph_pipeline enabled but no extractor installed"},
      {"extractor fails",
       [] {
         auto e = std::make_shared<ScriptedExtractor>();
         e->batch = sample_batch();
         e->error = QuorvelError(ExtractError::backend("model down"));
         return e;
       },
       std::nullopt, "extract: backend: model down"},
      {"write fails",
       [] {
         auto e = std::make_shared<ScriptedExtractor>();
         e->batch = sample_batch();
         return e;
       },
       StorageError::io("disk full"), "storage: io: disk full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storage_ = std::make_shared<RecordingStorage>();
    storage_->queues = true;
    storage_->write_error = c.write_error;
    embedder_ = std::make_shared<ScriptedEmbedder>();
    auto lsn = run(c.extractor());
    ASSERT_FALSE(lsn.has_value());
    EXPECT_EQ(lsn.error().message(), c.message);
    EXPECT_TRUE(storage_->writes.empty());
    EXPECT_TRUE(storage_->published.empty());
    EXPECT_FALSE(embedder_->calls.empty()) << "the chunks are embedded first";
  }
}

TEST(DetVec, DeterministicNonPositiveUnitVectors) {
  const std::vector<float> abc = det_vec("abc", 4);
  const float expected[] = {-0.5772676f, -0.0418190f, -0.2449753f, -0.7778177f};
  ASSERT_EQ(abc.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(abc[i], expected[i], 1e-6f) << i;
  EXPECT_TRUE(det_vec("abc", 0).empty());
  for (std::string text : {"", "abc", "Ann works at Acme.", "a longer text of more than eight bytes, twice over"}) {
    const auto v = det_vec(text, 768);
    EXPECT_EQ(v, det_vec(text, 768)) << text;
    float norm = 0;
    for (float c : v) {
      EXPECT_LE(c, 0.0f);
      norm += c * c;
    }
    EXPECT_NEAR(norm, 1.0f, 1e-4f) << text;
  }
  EXPECT_NE(det_vec("", 8), det_vec("abc", 8));
  // A vector's first components do not depend on its length.
  const auto longer = det_vec("abc", 6);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(longer[i] / longer[0], abc[i] / abc[0], 1e-5f);
}

TEST(GraphIngestThroughTheEngine, StoresTheGraphAndAnnouncesTheEpisode) {
  testing_env::EnvGuard env;
  for (const char* name : {"QUORVEL_GRAPH_ENABLED", "QUORVEL_CONSOLIDATOR_BACKEND", "QUORVEL_VERIFY_ENABLED",
                           "QUORVEL_CONSOLIDATE_ENABLED"})
    env.unset(name);
  env.set("QUORVEL_EMBEDDER_DIR", "/nonexistent/quorvel-test");
  env.set("QUORVEL_RERANKER_DIR", "/nonexistent/quorvel-test");
  auto store = testq::queue_store();
  auto q = rt::block_on(Quorvel::open_with_storage(store, nullptr, std::make_shared<NoopEmbedder>(8)));
  ASSERT_TRUE(q.has_value()) << q.error().message();
  auto extractor = std::make_shared<ScriptedExtractor>();
  extractor->batch = sample_batch();
  q->graph_pipeline()->install_extractor(extractor);
  q->graph_pipeline()->enable();

  Episode episode = Episode::make(kScope, "docs/a.md", "# A\n\nAnn works at Acme.\n", *q->clock());
  auto lsn = rt::block_on(q->ingest(episode));
  ASSERT_TRUE(lsn.has_value()) << lsn.error().message();
  auto fact = rt::block_on(store->read_as_of(kScope, keyspace::fact_key(kScope, kFact1), Hlc::latest()));
  ASSERT_TRUE(fact.has_value() && fact->has_value());
  EXPECT_EQ(Fact::from_json((*fact)->value.view()), sample_batch()[1].facts[0]);
  auto episode_row = rt::block_on(store->read_as_of(kScope, keyspace::episode_key(kScope, episode.id), Hlc::latest()));
  ASSERT_TRUE(episode_row.has_value() && episode_row->has_value());
  EXPECT_EQ(store->payloads("__quorvel_consolidate__"),
            std::vector<std::string>{ingest_committed_payload(episode.id, *lsn, "docs/a.md")});
  EXPECT_EQ(store->published("__quorvel_verify__").size(), 2u);
  store->end_all_streams();
}

}  // namespace
