#include <gtest/gtest.h>

#include "backends.hpp"
#include "env_guard.hpp"
#include "worker_fixtures.hpp"
#include "quorvel/core/keyspace.hpp"
#include "quorvel/core/primitives.hpp"
#include "quorvel/diag.hpp"
#include "quorvel/engine/handle.hpp"
#include "quorvel/storage_embedded/storage.hpp"

using namespace quorvel;
using testing_env::EnvGuard;

namespace {

struct Stored {
  Episode episode;
  std::vector<Chunk> chunks;
  Community section;
  Hlc written;  // the store's stamp of the batch
};

class ForgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("QUORVEL_EMBEDDER_DIR", "/nonexistent/quorvel-e");
    env_.set("QUORVEL_RERANKER_DIR", "/nonexistent/quorvel-r");
    env_.unset("QUORVEL_CONSOLIDATOR_BACKEND");
    env_.unset("QUORVEL_EMBED_DIM");
    q_ = rt::block_on(Quorvel::open(store_url())).value();
  }
  virtual std::string store_url() { return "memory://"; }

  // A vector as wide as the stores' indexes, (a, b, 0, ...).
  static std::vector<float> vec(float a, float b) {
    std::vector<float> v(768, 0.0f);
    v[0] = a;
    v[1] = b;
    return v;
  }

  // Stores an episode the way ingest lays it out: the episode, its outline,
  // two chunks with vectors and one section with a vector.
  Stored store(const Scope& scope, std::string source, json::Value metadata = json::Value::object()) {
    Stored s{Episode::make(scope, std::move(source), "body", *q_->clock()), {},
             Community::make(scope, 1, "sum", *q_->clock()), {}};
    for (auto& [k, v] : metadata.items()) s.episode.metadata[k] = v;
    std::vector<WriteOp> ops;
    ops.push_back(write_op::KvPut{keyspace::doctree_key(scope, s.episode.id), "{}"});
    ops.push_back(write_op::KvPut{keyspace::episode_key(scope, s.episode.id), s.episode.serialize()});
    for (int i = 0; i < 2; ++i) {
      Chunk c = Chunk::make(scope, s.episode.id, "chunk " + std::to_string(i), 2, i, {}, *q_->clock());
      ops.push_back(write_op::KvPut{keyspace::chunk_key(scope, c.id), c.serialize()});
      ops.push_back(write_op::VectorUpsert{"chunks", c.id.byte_string(), vec(1.0f, float(i)), json::Value::object()});
      s.section.members.push_back(c.id);
      s.chunks.push_back(std::move(c));
    }
    ops.push_back(write_op::KvPut{keyspace::community_key(scope, s.section.id), s.section.serialize()});
    ops.push_back(write_op::VectorUpsert{"communities", s.section.id.byte_string(), vec(0.0f, 1.0f), json::Value::object()});
    Lsn lsn = rt::block_on(q_->storage()->atomic_write(scope, ops)).value();
    s.written = Hlc{lsn.wall_ms, lsn.counter, 0};
    return s;
  }

  std::optional<Row> read(const Scope& scope, const std::string& key, Hlc at = Hlc::latest()) {
    return rt::block_on(q_->storage()->read_as_of(scope, key, at)).value();
  }
  std::size_t vectors(const Scope& scope, std::string_view index, std::optional<Hlc> at = std::nullopt) {
    const std::vector<float> query = vec(1.0f, 1.0f);
    return rt::block_on(q_->storage()->vector_search(scope, index, query, 100, nullptr, at, false)).value().size();
  }
  Result<ForgetReceipt> forget(ForgetTarget target, bool hard, bool dry_run, bool token) {
    ForgetOptions o{hard, dry_run, token ? std::optional(ForgetConfirmation{Lsn{}}) : std::nullopt};
    return rt::block_on(q_->forget(ForgetRequest{std::move(target), o}));
  }

  // Ingests through the graph path with an extractor that returns `batch`.
  Episode ingest_graph(std::string content, RawExtractionBatch batch) {
    auto extractor = std::make_shared<testq::ScriptedExtractor>();
    extractor->batch = std::move(batch);
    q_->graph_pipeline()->install_extractor(extractor);
    q_->graph_pipeline()->enable();
    Episode e = Episode::make(Scope::dev(), "graph:" + content, std::move(content), *q_->clock());
    rt::block_on(q_->ingest(e)).value();
    q_->graph_pipeline()->disable();
    return e;
  }

  // Rows of the store, current or not, whose text holds `needle`: every
  // table and column the store keeps.
  int rows_holding(const std::string& needle) {
    auto store = std::dynamic_pointer_cast<EmbeddedStorage>(q_->storage());
    int found = 0;
    for (int n = 0; n < 64 && found == n; ++n) {
      const std::string like = "'%" + needle + "%'";
      std::string count =
          "(SELECT count(*) FROM quorvel_kv WHERE CAST(value AS TEXT) LIKE " + like +
          ") + (SELECT count(*) FROM quorvel_vec WHERE metadata LIKE " + like +
          ") + (SELECT count(*) FROM quorvel_graph_node WHERE props LIKE " + like +
          ") + (SELECT count(*) FROM quorvel_graph_edge WHERE props LIKE " + like + " OR rel LIKE " + like + ")";
      // The statement fails unless the count is above n.
      auto r = rt::block_on(
          embedded::exec_raw(*store, "SELECT CASE WHEN " + count + " > " + std::to_string(n) + " THEN 1 ELSE json('x') END"));
      if (r) ++found;
    }
    return found;
  }

  EnvGuard env_;
  std::optional<Quorvel> q_;
};

// The same cases on an empty store of each backend.
class ForgetOn : public ForgetTest, public ::testing::WithParamInterface<testing_backends::Backend> {
 protected:
  std::string store_url() override { return testing_backends::fresh_store_url(GetParam(), env_); }
};
INSTANTIATE_TEST_SUITE_P(Backends, ForgetOn, ::testing::ValuesIn(testing_backends::kAll),
                         testing_backends::BackendName());

// Searches as of the moment of a write after a purge: vesk is left out, since
// a purge leaves the server's version history behind.
class ForgetHistoryOn : public ForgetOn {};
INSTANTIATE_TEST_SUITE_P(Backends, ForgetHistoryOn,
                         ::testing::Values(testing_backends::Backend::Embedded, testing_backends::Backend::Postgres),
                         testing_backends::BackendName());

ForgetTarget by_id(const Ulid& id) { return {ForgetTarget::Id{id}}; }
ForgetTarget by_source(std::string p) { return {ScopeSpec{ScopeSpec::BySource{std::move(p)}}}; }

}  // namespace

TEST_P(ForgetOn, HardWithoutTokenIsRefusedBeforeAnyRead) {
  for (bool dry : {false, true}) {
    auto r = forget(by_source(""), true, dry, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "VALIDATE");
    EXPECT_EQ(r.error().message(),
              "validate: confirmation required: hard-delete requires confirmation token from prior dry_run");
  }
}

TEST_F(ForgetTest, DryRunWritesNothingAndStillAudits) {
  Stored s = store(Scope::dev(), "chat:1");
  diag::ScopedCapture capture;
  auto r = forget(by_source("chat:"), true, true, true).value();
  EXPECT_TRUE(r.preview);
  EXPECT_EQ(r.rows_written, 0u);
  EXPECT_EQ(r.rows_deleted, 0u);
  EXPECT_EQ(r.indices_affected, (std::vector<IndexKind>{IndexKind::Kv, IndexKind::Vector, IndexKind::Graph}));
  EXPECT_EQ(r.audit_lsn, (Lsn{0, 0}));  // the embedded backend has no queues
  EXPECT_TRUE(read(Scope::dev(), keyspace::episode_key(Scope::dev(), s.episode.id)));
  EXPECT_EQ(capture->count("audit publish failed; caller mutation still succeeded"), 1u);
  auto spans = capture->spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].name, "quorvel.forget");
  EXPECT_EQ(spans[0].level, diag::Level::Info);
  EXPECT_EQ(spans[0].field_list(),
            (std::vector<std::string>{"correlation_id", "target=scope", "hard=true", "dry_run=true"}));
}

TEST_P(ForgetOn, SoftForgetClosesEverythingTheEpisodeStored) {
  Stored s = store(Scope::dev(), "chat:1");
  Stored kept = store(Scope::dev(), "mail:1");
  auto r = forget(by_id(s.episode.id), false, false, false).value();
  // The episode, its outline, two chunks, one section, and three vectors.
  EXPECT_EQ(r.rows_written, 8u);
  EXPECT_EQ(r.rows_deleted, 0u);
  EXPECT_FALSE(r.preview);

  const Scope dev = Scope::dev();
  for (const auto& key : {keyspace::episode_key(dev, s.episode.id), keyspace::chunk_key(dev, s.chunks[0].id),
                          keyspace::community_key(dev, s.section.id), keyspace::doctree_key(dev, s.episode.id)}) {
    EXPECT_FALSE(read(dev, key)) << key;
  }
  EXPECT_EQ(vectors(dev, "chunks"), 2u);  // only the kept episode's
  EXPECT_EQ(vectors(dev, "communities"), 1u);
  EXPECT_TRUE(read(dev, keyspace::episode_key(dev, kept.episode.id)));

  // History stays: as of a stamp before the forget everything is there.
  auto old = read(dev, keyspace::episode_key(dev, s.episode.id), s.written);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->value.str(), s.episode.serialize());
  EXPECT_EQ(vectors(dev, "chunks", s.written), 2u);
}

TEST_P(ForgetHistoryOn, HardForgetErasesEveryVersion) {
  Stored a = store(Scope::dev(), "chat:a");
  Stored b = store(Scope::dev(), "chat:b");
  Stored c = store(Scope::dev(), "chat:c");
  auto r = forget(by_source("chat:"), true, false, true).value();
  EXPECT_EQ(r.rows_deleted, 24u);
  EXPECT_EQ(r.rows_written, 0u);
  const Scope dev = Scope::dev();
  // Not even a read as of the first stamp finds them.
  for (const Stored* s : {&a, &b, &c}) {
    EXPECT_FALSE(read(dev, keyspace::episode_key(dev, s->episode.id), s->written));
    EXPECT_FALSE(read(dev, keyspace::chunk_key(dev, s->chunks[1].id), s->written));
  }
  EXPECT_EQ(vectors(dev, "chunks", c.written), 0u);
  EXPECT_EQ(vectors(dev, "communities"), 0u);
}

TEST_P(ForgetOn, SelectorsMatchExactly) {
  Scope other = *Scope::make("other");
  Stored meta = store(Scope::dev(), "Chat:x", json::Value{{"thread", "t1"}, {"n", 5}});
  Stored elsewhere = store(other, "chat:y");
  struct Case {
    ForgetTarget target;
    std::uint64_t rows;
  };
  const Case cases[] = {
      {by_source("chat:"), 0},  // case-sensitive, and the other scope is never seen
      {{ScopeSpec{ScopeSpec::ByMetadata{"n", "5"}}}, 0},
      {{ScopeSpec{ScopeSpec::ByEpisode{elsewhere.episode.id}}}, 0},
      {{ForgetTarget::Before{meta.episode.bt.valid.start}}, 0},
      {by_id(Ulid::generate()), 0},
      {{ScopeSpec{ScopeSpec::ByMetadata{"thread", "t1"}}}, 8},
  };
  for (const auto& c : cases) EXPECT_EQ(forget(c.target, false, false, false).value().rows_written, c.rows);
  EXPECT_TRUE(read(other, keyspace::episode_key(other, elsewhere.episode.id)));
}

TEST_P(ForgetOn, BeforeIsStrict) {
  Stored s = store(Scope::dev(), "x");
  Hlc start = s.episode.bt.valid.start;
  EXPECT_EQ(forget({ForgetTarget::Before{start}}, false, true, false).value().rows_written, 0u);
  Hlc later{start.wall_ms, start.counter + 1, 0};
  EXPECT_EQ(forget({ForgetTarget::Before{later}}, false, false, false).value().rows_written, 8u);
}

TEST_P(ForgetOn, AnEpisodeWithoutOutlineCountsOnlyWhatWasRemoved) {
  // Episode and chunks only, as the graph path (or a hand-written row) leaves it.
  const Scope dev = Scope::dev();
  Episode e = Episode::make(dev, "hand", "body", *q_->clock());
  Chunk c = Chunk::make(dev, e.id, "chunk", 1, 0, {}, *q_->clock());
  std::vector<WriteOp> ops{write_op::KvPut{keyspace::episode_key(dev, e.id), e.serialize()},
                           write_op::KvPut{keyspace::chunk_key(dev, c.id), c.serialize()},
                           write_op::VectorUpsert{"chunks", c.id.byte_string(), vec(1.0f, 0.0f), json::Value::object()}};
  rt::block_on(q_->storage()->atomic_write(dev, ops)).value();
  EXPECT_EQ(forget(by_id(e.id), false, false, false).value().rows_written, 3u);
  Episode bare = Episode::make(dev, "bare", "body", *q_->clock());
  std::vector<WriteOp> one{write_op::KvPut{keyspace::episode_key(dev, bare.id), bare.serialize()}};
  rt::block_on(q_->storage()->atomic_write(dev, one)).value();
  EXPECT_EQ(forget(by_id(bare.id), true, false, true).value().rows_deleted, 1u);
}

TEST_F(ForgetTest, FactsGoWithTheirEpisodeAndSharedEntitiesStay) {
  using testq::entity_id;
  const EntityId ann = entity_id(1), acme = entity_id(2), zed = entity_id(3);
  const Ulid f1 = Ulid::generate(), f2 = Ulid::generate();
  auto extraction = [](std::vector<Entity> entities, std::vector<Relation> relations, std::vector<Fact> facts) {
    RawExtraction r;
    r.entities = std::move(entities);
    r.relations = std::move(relations);
    r.facts = std::move(facts);
    return RawExtractionBatch{r};
  };
  const Entity e_ann{ann, "Ann", {}, "person", 0.9f, "2020", std::nullopt};
  const Entity e_acme{acme, "Acme", {}, "org", 0.9f, "2020", std::nullopt};
  const Entity e_zed{zed, "Zedcorp", {}, "org", 0.9f, "2020", std::nullopt};
  Episode gone = ingest_graph(
      "Ann works at Zedcorp, says the secret memo.",
      extraction({e_ann, e_zed}, {Relation{ann, "works_at", zed, 0.9f, "2020", std::nullopt}},
                 {Fact{f1, ann, "works_at", zed, "Ann works at Zedcorp (secret memo).", 0.9f, "2020", std::nullopt}}));
  Episode stays = ingest_graph(
      "Ann founded Acme.",
      extraction({e_ann, e_acme}, {Relation{ann, "founded", acme, 0.9f, "2020", std::nullopt}},
                 {Fact{f2, ann, "founded", acme, "Ann founded Acme.", 0.9f, "2020", std::nullopt}}));
  const Scope dev = Scope::dev();
  ASSERT_TRUE(read(dev, keyspace::fact_key(dev, f1)));
  ASSERT_GT(rows_holding("secret memo"), 0);
  ASSERT_GT(rows_holding("Zedcorp"), 0);

  auto r = forget(by_id(gone.id), true, false, true).value();
  // Episode, chunk row and vector, extraction record, fact row and vector,
  // Zedcorp's node and vector, and the works_at edge; Ann stays.
  EXPECT_EQ(r.rows_deleted, 9u);
  EXPECT_FALSE(read(dev, keyspace::fact_key(dev, f1)));
  EXPECT_FALSE(read(dev, keyspace::extraction_key(dev, gone.id)));
  EXPECT_EQ(rows_holding("secret memo"), 0) << "a hard forget leaves no copy of the text";
  EXPECT_EQ(rows_holding("Zedcorp"), 0);
  EXPECT_EQ(rows_holding("Ann works at"), 0);

  // What the other episode stored is untouched, the shared entity included.
  EXPECT_TRUE(read(dev, keyspace::fact_key(dev, f2)));
  EXPECT_GT(rows_holding("Ann founded Acme."), 0);
  EXPECT_GT(rows_holding("\"name\":\"Ann\""), 0);
  EXPECT_GT(rows_holding("Acme"), 0);

  // A soft forget closes what it removes and leaves history readable.
  auto soft = forget(by_id(stays.id), false, false, false).value();
  EXPECT_EQ(soft.rows_written, 11u);  // now Ann, Acme and the founded edge go too
  EXPECT_FALSE(read(dev, keyspace::fact_key(dev, f2)));
  EXPECT_GT(rows_holding("Ann founded Acme."), 0);
}
