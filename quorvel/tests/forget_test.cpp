#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "backends.hpp"
#include "env_guard.hpp"
#include "hook_storage.hpp"
#include "word_embedder.hpp"
#include "worker_fixtures.hpp"
#include "quorvel/core/keyspace.hpp"
#include "quorvel/core/primitives.hpp"
#include "quorvel/diag.hpp"
#include "quorvel/engine/ingest.hpp"
#include "quorvel/rt_cancel.hpp"
#include "quorvel/engine/handle.hpp"
#include "quorvel/ingest/episode_index.hpp"
#include "quorvel/ingest/outline.hpp"
#include "quorvel/retrieve/builder.hpp"
#include "quorvel/storage_embedded/storage.hpp"
#include "quorvel/storage_vesk/storage.hpp"

using namespace quorvel;
using testing_env::EnvGuard;

namespace {

// What an extractor found in one episode.
RawExtractionBatch extraction(std::vector<Entity> entities, std::vector<Relation> relations, std::vector<Fact> facts) {
  RawExtraction r;
  r.entities = std::move(entities);
  r.relations = std::move(relations);
  r.facts = std::move(facts);
  return RawExtractionBatch{r};
}

Entity entity(EntityId id, std::string name, std::string kind) {
  return Entity{id, std::move(name), {}, std::move(kind), 0.9f, "2020", std::nullopt};
}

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
    q_ = rt::block_on(open_engine(store_url())).value();
  }
  virtual std::string store_url() { return "memory://"; }
  virtual rt::Task<Result<Quorvel>> open_engine(std::string url) { return Quorvel::open(std::move(url)); }

  // A vector as wide as the stores' indexes, (a, b, 0, ...).
  static std::vector<float> vec(float a, float b) {
    std::vector<float> v(768, 0.0f);
    v[0] = a;
    v[1] = b;
    return v;
  }

  // Stores an episode the way ingest lays it out: the episode, its outline
  // (one section, no headings), two chunks with vectors and the section
  // with a vector.
  Stored store(const Scope& scope, std::string source, json::Value metadata = json::Value::object()) {
    Stored s{Episode::make(scope, source, "body", *q_->clock()), {}, {}, {}};
    for (auto& [k, v] : metadata.items()) s.episode.metadata[k] = v;
    const DocTree outline = build_doctree({}, scope.as_str(), source, 4);
    std::vector<Chunk> chunks;
    for (int i = 0; i < 2; ++i)
      chunks.push_back(Chunk::make(scope, s.episode.id, "chunk " + std::to_string(i), 2, i, {}, *q_->clock()));
    RaptorTree tree = build_raptor_tree(outline, std::move(chunks), scope, s.episode.id, source, *q_->clock());
    s.section = tree.communities.at(0);
    s.chunks = std::move(tree.chunks);
    std::vector<WriteOp> ops;
    ops.push_back(write_op::KvPut{keyspace::doctree_key(scope, s.episode.id), outline.serialize()});
    ops.push_back(write_op::KvPut{keyspace::episode_key(scope, s.episode.id), s.episode.serialize()});
    for (int i = 0; i < 2; ++i) {
      const Chunk& c = s.chunks[i];
      ops.push_back(write_op::KvPut{keyspace::chunk_key(scope, c.id), c.serialize()});
      ops.push_back(write_op::VectorUpsert{"chunks", c.id.byte_string(), vec(1.0f, float(i)), json::Value::object()});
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

  // Ingests through the graph path with an extractor that returns `batch`;
  // under `id` when one is given.
  Episode ingest_graph(std::string content, RawExtractionBatch batch, std::optional<Ulid> id = std::nullopt) {
    auto extractor = std::make_shared<testq::ScriptedExtractor>();
    extractor->batch = std::move(batch);
    q_->graph_pipeline()->install_extractor(extractor);
    q_->graph_pipeline()->enable();
    Episode e = Episode::make(Scope::dev(), "graph:" + content, std::move(content), *q_->clock());
    if (id) e.id = *id;
    rt::block_on(q_->ingest(e)).value();
    q_->graph_pipeline()->disable();
    return e;
  }

  // Rows of the store, current or not, whose text holds `needle`: every
  // table and column the store keeps.
  int rows_holding(const std::string& needle) {
    SharedStorage storage = q_->storage();
    if (auto hook = std::dynamic_pointer_cast<testhook::HookStorage>(storage)) storage = hook->inner();
    auto store = std::dynamic_pointer_cast<EmbeddedStorage>(storage);
    int found = 0;
    for (int n = 0; n < 256 && found == n; ++n) {
      const std::string like = "'%" + needle + "%'";
      std::string count =
          "(SELECT count(*) FROM quorvel_kv WHERE CAST(value AS TEXT) LIKE " + like + " OR CAST(key AS TEXT) LIKE " +
          like +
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

// Episodes ingested as a user ingests them, with an embedder that recall
// can use, and a look at everything each backend keeps.
class ForgetIngestedOn : public ForgetOn {
 protected:
  rt::Task<Result<Quorvel>> open_engine(std::string url) override {
    url_ = url;
    return Quorvel::open_with_embedder(std::move(url), std::make_shared<testing_embed::WordEmbedder>());
  }

  Episode ingest(std::string source, std::string content) {
    Episode e = Episode::make(Scope::dev(), std::move(source), std::move(content), *q_->clock());
    rt::block_on(q_->ingest(e)).value();
    return e;
  }
  // Another version of the episode `id`.
  void ingest_as(const Ulid& id, std::string source, std::string content, Metadata metadata = {}) {
    Episode e = Episode::make(Scope::dev(), std::move(source), std::move(content), *q_->clock());
    e.id = id;
    e.metadata = std::move(metadata);
    rt::block_on(q_->ingest(e)).value();
  }

  // Current records of "_dev_" and current vectors of its chunk and section
  // indexes: what a forget can close or erase.
  // What ingest stored, not the index that finds the episodes.
  std::size_t live_rows() {
    std::size_t n = 0;
    auto stream = rt::block_on(q_->storage()->scan_range(Scope::dev(), "quorvel:_dev_:", std::nullopt)).value();
    while (auto item = rt::block_on(stream.next()))
      n += item->has_value() && !(*item)->first.view().starts_with(episode_index::prefix(Scope::dev())) &&
           (*item)->first.view() != episode_index::built_key(Scope::dev());
    return n + vectors(Scope::dev(), "chunks") + vectors(Scope::dev(), "communities");
  }

  std::vector<Chunk> chunks_of(const Ulid& episode) {
    std::vector<Chunk> out;
    auto stream = rt::block_on(q_->storage()->scan_range(Scope::dev(), "quorvel:_dev_:chunk:", std::nullopt)).value();
    while (auto item = rt::block_on(stream.next())) {
      auto chunk = Chunk::deserialize(item->value().second.view());
      if (chunk && chunk->episode_id == episode) out.push_back(*chunk);
    }
    return out;
  }

  // Recalled hits whose text holds `word`.
  int recalled(const std::string& word, std::optional<Hlc> as_of = std::nullopt) {
    Query q = Query::of(word);
    q.as_of = as_of;
    int n = 0;
    const std::vector<Hit> hits = rt::block_on(q_->recall().execute(std::move(q))).value();
    for (const Hit& h : hits) n += h.text.find(word) != std::string::npos;
    return n;
  }

  // Stored things of any kind, current or not, that hold `needle` as text
  // (or, on PostgreSQL, in a bytes column as hex).
  int stored_holding(const std::string& needle) {
    switch (GetParam()) {
      case testing_backends::Backend::Embedded:
        return rows_holding(needle);
      case testing_backends::Backend::Postgres: {
        const std::string db = url_.substr(url_.rfind('/') + 1);
        std::string hex;
        for (unsigned char c : needle) {
          static constexpr char kHex[] = "0123456789abcdef";
          hex += kHex[c >> 4];
          hex += kHex[c & 15];
        }
        // The tables and the graph's (its labels are tables too).
        auto tables = pgtest::admin_query(
            db, "SELECT format('%I.%I', table_schema, table_name) FROM information_schema.tables WHERE "
                "table_schema IN ('public', 'quorvel_graph') AND table_type = 'BASE TABLE'");
        int found = 0;
        for (int i = 0; i < tables.size(); ++i) {
          const std::string table(*tables.text(i, 0));
          // A row's text doubles the quotes inside its fields, and JSONB and
          // AGE's values print a blank after each key's colon.
          auto n = pgtest::admin_query(db, "SELECT count(*) FROM ONLY " + table +
                                               " t WHERE strpos(replace(replace(t::text, '\"\"', '\"'), '\": ', "
                                               "'\":'), '" + needle + "') > 0 OR strpos(t::text, '" + hex + "') > 0");
          found += std::stoi(std::string(*n.text(0, 0)));
        }
        return found;
      }
      case testing_backends::Backend::Vesk: {
        // A connection of the test's own: the server wants AUTH on it.
        auto& server = testing_backends::vesk_server();
        auto client = rt::block_on(veskdb::VeskClient::connect(server.url(), server.options(std::chrono::seconds(10))));
        if (!client) throw std::runtime_error("vesk connect: " + client.error().message());
        auto run = [&](std::vector<std::string> args) {
          auto reply = rt::block_on(client->command(std::move(args)));
          if (!reply) throw std::runtime_error("vesk: " + reply.error().message());
          return std::move(*reply);
        };
        int found = 0;
        std::string cursor = "0";
        do {
          auto page = run({"SCAN", cursor, "COUNT", "1000"});
          cursor = *veskdb::resp::as_text(page.items[0]);
          const std::vector<std::string> keys = veskdb::resp::as_text_list(page.items[1]).value();
          for (const std::string& key : keys) {
            // The position claims hold no episode data, one key per second.
            if (key.starts_with(storage_vesk::atomic::kPositionsKey)) continue;
            // Every field the backend writes: records, then vector documents.
            auto fields = run({"HMGET", key, "v", "bt", "meta", "content", "source"});
            std::string text = key;
            for (const auto& item : fields.items) text += item.text;
            if (text.find(needle) != std::string::npos) ++found;
          }
        } while (cursor != "0");
        return found;
      }
    }
    return -1;
  }

  std::string url_;
};
INSTANTIATE_TEST_SUITE_P(Backends, ForgetIngestedOn, ::testing::ValuesIn(testing_backends::kAll),
                         testing_backends::BackendName());

// Ingested as above, through a store that lets a test run other calls
// between a call's reads and its write.
class ForgetRaceOn : public ForgetIngestedOn {
 protected:
  rt::Task<Result<Quorvel>> open_engine(std::string url) override {
    url_ = url;
    auto embedder = std::make_shared<testing_embed::WordEmbedder>();
    auto plain = co_await Quorvel::open_with_embedder(std::move(url), embedder);
    if (!plain) co_return plain;
    hook_ = std::make_shared<testhook::HookStorage>(plain->storage());
    co_return co_await Quorvel::open_with_storage(hook_, plain->keyword(), embedder);
  }
  // The first write that `when` picks waits while `meanwhile` runs to its
  // end.
  void before_first_write(std::function<bool(std::span<const WriteOp>)> when, std::function<rt::Task<void>()> meanwhile) {
    auto fired = std::make_shared<bool>(false);
    hook_->before_write = [this, when, meanwhile, fired](std::span<const WriteOp> ops) -> rt::Task<void> {
      if (*fired || !when(ops)) co_return;
      *fired = true;
      co_await meanwhile();
    };
  }
  rt::Task<void> ingest_now(Ulid id, std::string source, std::string content) {
    Episode e = Episode::make(Scope::dev(), std::move(source), std::move(content), *q_->clock());
    e.id = id;
    auto lsn = co_await q_->ingest(std::move(e));
    EXPECT_TRUE(lsn) << lsn.error().message();
  }

  std::shared_ptr<testhook::HookStorage> hook_;
};
INSTANTIATE_TEST_SUITE_P(Backends, ForgetRaceOn, ::testing::ValuesIn(testing_backends::kAll),
                         testing_backends::BackendName());

// The graph path on every backend; PostgreSQL's runs on Apache AGE.
class ForgetGraphOn : public ForgetIngestedOn {
 protected:
  void SetUp() override {
    if (GetParam() == testing_backends::Backend::Postgres) PGTEST_REQUIRE_AGE();
    ForgetIngestedOn::SetUp();
  }
};
INSTANTIATE_TEST_SUITE_P(Backends, ForgetGraphOn, ::testing::ValuesIn(testing_backends::kAll),
                         testing_backends::BackendName());

ForgetTarget by_id(const Ulid& id) { return {ForgetTarget::Id{id}}; }
ForgetTarget by_source(std::string p) { return {ScopeSpec{ScopeSpec::BySource{std::move(p)}}}; }
ForgetTarget by_episode(const Ulid& id) { return {ScopeSpec{ScopeSpec::ByEpisode{id}}}; }

// Each way a forget names an episode, and whether a soft forget goes first.
struct TargetCase {
  const char* name;
  ForgetTarget (*target)(const Ulid&, const std::string& source);
  bool soft_first;
};
const TargetCase kTargets[] = {
    {"id", [](const Ulid& id, const std::string&) { return by_id(id); }, true},
    {"episode", [](const Ulid& id, const std::string&) { return by_episode(id); }, false},
    {"source", [](const Ulid&, const std::string& source) { return by_source(source); }, true},
};

std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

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

namespace {

// Counts the episode rows calls read, by key or in a scan.
class EpisodeReads : public testhook::HookStorage {
 public:
  using HookStorage::HookStorage;
  std::size_t rows = 0;

  rt::Task<StorageResult<std::optional<Row>>> read_as_of(const Scope& scope, std::string_view key, Hlc at) override {
    auto row = co_await HookStorage::read_as_of(scope, key, at);
    if (row && *row) count(key);
    co_return row;
  }
  rt::Task<StorageResult<std::optional<Row>>> read_last_version(const Scope& scope, std::string_view key) override {
    auto row = co_await HookStorage::read_last_version(scope, key);
    if (row && *row) count(key);
    co_return row;
  }
  rt::Task<StorageResult<ScanStream>> scan_range(const Scope& scope, std::string_view prefix,
                                                 std::optional<Hlc> at) override {
    co_return co_await counted(co_await HookStorage::scan_range(scope, prefix, at));
  }
  rt::Task<StorageResult<ScanStream>> scan_last_versions(const Scope& scope, std::string_view prefix) override {
    co_return co_await counted(co_await HookStorage::scan_last_versions(scope, prefix));
  }
  rt::Task<StorageResult<ScanStream>> scan_key_range(const Scope& scope, std::string_view from, std::string_view to,
                                                     bool closed_too) override {
    co_return co_await counted(co_await inner()->scan_key_range(scope, from, to, closed_too));
  }

 private:
  void count(std::string_view key) { rows += key.starts_with(keyspace::scope_prefix(Scope::dev()) + "episode:"); }
  rt::Task<StorageResult<ScanStream>> counted(StorageResult<ScanStream> stream) {
    if (!stream) co_return stream;
    std::vector<ScanStream::Item> items;
    while (auto item = co_await stream->next()) {
      if (*item) count((*item)->first.view());
      items.push_back(std::move(*item));
    }
    co_return ScanStream::from_items(std::move(items));
  }
};

std::uint64_t long_ago() { return 1'000; }

}  // namespace

// Once the store is indexed, a forget by source, metadata or time reads the
// rows of the episodes it matches, not every episode's.
TEST_F(ForgetTest, AForgetByAnyTargetReadsOnlyTheEpisodesItMatches) {
  auto reads = std::make_shared<EpisodeReads>(q_->storage());
  auto embedder = std::make_shared<testing_embed::WordEmbedder>();
  Quorvel q = rt::block_on(Quorvel::open_with_storage(reads, q_->keyword(), embedder)).value();
  auto ingest = [&](std::string source, HlcClock& clock) {
    Episode e = Episode::make(Scope::dev(), source, "# Title\n\nsome words of " + source, clock);
    e.metadata["tag"] = json::Value(source);
    rt::block_on(q.ingest(e)).value();
    return e;
  };
  constexpr int kOthers = 40;
  for (int i = 0; i < kOthers; ++i) ingest("other/" + std::to_string(i), *q.clock());
  // The first forget that writes lays the index of the rows before it.
  rt::block_on(q.forget(ForgetRequest{ForgetTarget{ScopeSpec{ScopeSpec::BySource{"nothing:"}}}, {}})).value();
  auto early = HlcClock::make_with(&long_ago);
  struct Case {
    const char* name;
    ForgetTarget (*target)(const Episode&);
  };
  const Case cases[] = {
      {"source", [](const Episode& e) { return ForgetTarget{ScopeSpec{ScopeSpec::BySource{e.source}}}; }},
      {"metadata", [](const Episode& e) { return ForgetTarget{ScopeSpec{ScopeSpec::ByMetadata{"tag", e.source}}}; }},
      {"before",
       [](const Episode& e) {
         const Hlc v = e.bt.valid.start;
         return ForgetTarget{ForgetTarget::Before{Hlc{v.wall_ms, v.counter + 1, 0}}};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Episode target = ingest(std::string("target/") + c.name, *early);
    for (bool hard : {false, true}) {
      reads->rows = 0;
      ForgetOptions o{hard, false, hard ? std::optional(ForgetConfirmation{Lsn{}}) : std::nullopt};
      auto r = rt::block_on(q.forget(ForgetRequest{c.target(target), o})).value();
      EXPECT_GT(hard ? r.rows_deleted : r.rows_written, 0u);
      EXPECT_LT(reads->rows, 10u) << "of " << kOthers + 1 << " episodes";
      EXPECT_FALSE(rt::block_on(q.storage()->read_last_version(Scope::dev(),
                                                               keyspace::episode_key(Scope::dev(), target.id)))
                       .value()
                       .has_value() && hard);
    }
  }
}

TEST_F(ForgetTest, DryRunWritesNothingAndStillAudits) {
  Stored s = store(Scope::dev(), "chat:1");  // as an older build left it: no index
  auto records = [&] {
    std::size_t n = 0;
    auto stream = rt::block_on(q_->storage()->scan_last_versions(Scope::dev(), "quorvel:_dev_:")).value();
    while (auto item = rt::block_on(stream.next())) n += item->has_value();
    return n;
  };
  const std::size_t stored = records();
  diag::ScopedCapture capture;
  auto r = forget(by_source("chat:"), true, true, true).value();
  EXPECT_EQ(records(), stored) << "a dry run lays no index either";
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

// A re-ingest that read the stored version just before a soft forget closed
// it records that version's chunks as open; the next soft forget finds them
// closed and counts only what it closes, and a hard one erases every version.
TEST_P(ForgetOn, AReingestRacingASoftForgetLeavesExactCounts) {
  const Scope dev = Scope::dev();
  Stored s = store(dev, "chat:1");
  auto versions = rt::block_on(forget::versions_write(q_->storage(), dev, s.episode.id)).value();
  ASSERT_TRUE(versions);
  ASSERT_EQ(forget(by_id(s.episode.id), false, false, false).value().rows_written, 8u);
  Episode again = s.episode;
  again.content = "body 2";
  std::vector<WriteOp> ops{write_op::KvPut{keyspace::episode_key(dev, again.id), again.serialize()}, *versions};
  rt::block_on(q_->storage()->atomic_write(dev, ops)).value();

  EXPECT_EQ(forget(by_id(s.episode.id), false, false, false).value().rows_written, 2u);  // the episode and the record
  // Those two, the outline, two chunks, one section and three vectors.
  EXPECT_EQ(forget(by_id(s.episode.id), true, false, true).value().rows_deleted, 9u);
}

TEST_F(ForgetTest, FactsGoWithTheirEpisodeAndSharedEntitiesStay) {
  using testq::entity_id;
  const EntityId ann = entity_id(1), acme = entity_id(2), zed = entity_id(3);
  const Ulid f1 = Ulid::generate(), f2 = Ulid::generate();
  const Entity e_ann = entity(ann, "Ann", "person"), e_acme = entity(acme, "Acme", "org"),
               e_zed = entity(zed, "Zedcorp", "org");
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
  // Episode, chunk row and vector, extraction record, the version's record,
  // fact row and vector, Zedcorp's node and vector, and the works_at edge;
  // Ann stays.
  EXPECT_EQ(r.rows_deleted, 10u);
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
  EXPECT_EQ(soft.rows_written, 12u);  // now Ann, Acme and the founded edge go too
  EXPECT_FALSE(read(dev, keyspace::fact_key(dev, f2)));
  EXPECT_GT(rows_holding("Ann founded Acme."), 0);

  // A hard forget after the soft one erases the closed versions too.
  EXPECT_EQ(forget(by_id(stays.id), true, false, true).value().rows_deleted, 12u);
  EXPECT_EQ(rows_holding("Ann founded Acme."), 0);
  EXPECT_EQ(rows_holding("Acme"), 0);
  EXPECT_EQ(rows_holding("\"name\":\"Ann\""), 0);
  EXPECT_EQ(rows_holding(stays.id.to_string()), 0);
}

// A section without chunks of its own (A's text lands in a chunk of B), a
// soft forget before the hard one, and a second episode that must stay.
TEST_P(ForgetIngestedOn, HardForgetLeavesNoTraceOfTheEpisode) {
  for (bool soft_first : {false, true}) {
    SCOPED_TRACE(soft_first ? "after a soft forget" : "directly");
    const std::string n = soft_first ? "2" : "1";
    const std::string words[] = {"zebra" + n, "quartz" + n, "walrus" + n};
    Episode kept = ingest("doc:kept" + n, "# K\n\nkept" + n + " " + words[2] + " words.");
    const int rows_before = stored_holding("");  // every stored row
    Episode gone = ingest("doc:gone" + n, "# A" + n + "\n\n" + words[0] + " text.\n\n# B" + n + "\n\n" + words[1] +
                                              " text.\n\n## C" + n + "\n\n" + words[2] + " text.");
    const Lsn written = rt::block_on(q_->snapshot()).value();
    const Hlc then{written.wall_ms, written.counter, 0};
    std::vector<std::string> needles{gone.id.to_string()};
    for (const Chunk& c : chunks_of(gone.id)) needles.push_back(c.id.to_string());
    needles.push_back(words[0]);
    needles.push_back(words[1]);  // the third is in the other episode too
    ASSERT_GT(needles.size(), 3u);
    for (const auto& needle : needles) ASSERT_GT(stored_holding(needle), 0) << needle;
    ASSERT_EQ(recalled(words[0], then), 1);

    if (soft_first) {
      ASSERT_GT(forget(by_id(gone.id), false, false, false).value().rows_written, 0u);
      EXPECT_EQ(recalled(words[0]), 0);
      EXPECT_EQ(recalled(words[0], then), 1) << "a soft forget keeps history";
    }
    auto r = forget(by_id(gone.id), true, false, true).value();
    EXPECT_GT(r.rows_deleted, 0u);
    for (const auto& needle : needles) EXPECT_EQ(stored_holding(needle), 0) << needle;
    // Nor any row without its text or ids, such as a section without chunks.
    EXPECT_EQ(stored_holding(""), rows_before);
    for (const auto& w : words) {
      EXPECT_EQ(recalled(w, then), w == words[2] ? 1 : 0) << w;  // the other episode's chunk
      EXPECT_EQ(recalled(w), w == words[2] ? 1 : 0) << w;
    }
    // The other episode, which shares a word, is untouched.
    EXPECT_GT(stored_holding(kept.id.to_string()), 0);
    EXPECT_EQ(recalled("kept" + n), 1);
    // Nothing is left to erase.
    EXPECT_EQ(forget(by_id(gone.id), true, false, true).value().rows_deleted, 0u);
  }
}

// Scanning targets reach soft-forgotten episodes too, and a soft forget of an
// already closed episode writes nothing.
TEST_P(ForgetIngestedOn, ScanningHardForgetFindsClosedEpisodes) {
  Episode a = ingest("mail:a", "# Mail\n\nosprey note.");
  Episode b = ingest("mail:b", "# Mail\n\nheron note.");
  ASSERT_GT(forget(by_source("mail:"), false, false, false).value().rows_written, 0u);
  EXPECT_EQ(forget(by_source("mail:"), false, false, false).value().rows_written, 0u);
  EXPECT_GT(forget(by_source("mail:"), true, false, true).value().rows_deleted, 0u);
  for (const std::string& needle : {a.id.to_string(), b.id.to_string(), std::string("osprey"), std::string("heron")})
    EXPECT_EQ(stored_holding(needle), 0) << needle;
}

TEST_P(ForgetGraphOn, AHardForgetAfterASoftOneKeepsOnlyWhatAnotherEpisodeNames) {
  using testq::entity_id;
  const EntityId ann = entity_id(1), acme = entity_id(2), zed = entity_id(3);
  const Entity e_ann = entity(ann, "Ann", "person"), e_acme = entity(acme, "Acme", "org"),
               e_zed = entity(zed, "Zedcorp", "org");
  Episode gone = ingest_graph(
      "Ann works at Zedcorp, says the secret memo.",
      extraction({e_ann, e_zed}, {Relation{ann, "works_at", zed, 0.9f, "2020", std::nullopt}},
                 {Fact{Ulid::generate(), ann, "works_at", zed, "Ann works at Zedcorp (secret memo).", 0.9f, "2020",
                       std::nullopt}}));
  ingest_graph("Ann founded Acme.",
               extraction({e_ann, e_acme}, {Relation{ann, "founded", acme, 0.9f, "2020", std::nullopt}},
                          {Fact{Ulid::generate(), ann, "founded", acme, "Ann founded Acme.", 0.9f, "2020", std::nullopt}}));
  for (const char* needle : {"secret memo", "Zedcorp", "Acme"}) ASSERT_GT(stored_holding(needle), 0) << needle;

  ASSERT_GT(forget(by_id(gone.id), false, false, false).value().rows_written, 0u);
  EXPECT_GT(forget(by_id(gone.id), true, false, true).value().rows_deleted, 0u);
  for (const std::string& needle : {std::string("secret memo"), std::string("Zedcorp"), gone.id.to_string()})
    EXPECT_EQ(stored_holding(needle), 0) << needle;
  // What the other episode stored stays, the shared entity included.
  EXPECT_GT(stored_holding("Ann founded Acme."), 0);
  EXPECT_GT(stored_holding("\"name\":\"Ann\""), 0);
  EXPECT_GT(stored_holding("Acme"), 0);
}

// An episode ingested again under its id keeps each earlier version's chunks
// and sections beside the new ones (a section of the same span has the same
// id, so the store keeps only its last member list). Every target reaches
// every version; on the embedded store also in a file, and as the previous
// build left a re-ingest (without the record of earlier versions, which only
// a store that keeps every version can do without).
TEST_P(ForgetIngestedOn, AForgetReachesEveryVersionOfAReingestedEpisode) {
  const auto& cases = kTargets;
  const bool embedded = GetParam() == testing_backends::Backend::Embedded;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("quorvel-forget-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path db = dir / "store.db";

  // The store as this build leaves it after its first forget: every episode
  // row indexed.
  auto lay_index = [&] { forget(by_source("nothing:"), false, false, false).value(); };
  auto run = [&](const TargetCase& c, const std::string& n, bool legacy, bool file) {
    SCOPED_TRACE(std::string(c.name) + (legacy ? ", as the previous build left it" : "") + (file ? ", in a file" : ""));
    ingest("doc:kept" + n, "# K" + n + "\n\nkept" + n + " words.");
    const int rows_before = stored_holding("");
    const Ulid id = Ulid::generate();
    const std::string source = "doc:v" + n;
    // The second version has the first's outline (same spans, so the same
    // section ids); the third another one, and a longer source.
    const std::string words[] = {"aardvark" + n, "bluebird" + n, "cheetahs" + n, "dolphins" + n, "elephant" + n};
    ingest_as(id, source, "# Notes" + n + "\n\n" + words[0] + " text.\n\n## Sub" + n + "\n\n" + words[1] + " text.");
    ingest_as(id, source, "# Notes" + n + "\n\n" + words[2] + " text.\n\n## Sub" + n + "\n\n" + words[3] + " text.");
    ingest_as(id, source + "b", "# Other" + n + "\n\n" + words[4] + " words here.");
    if (legacy) {
      const std::vector<WriteOp> drop{write_op::KvPurge{keyspace::versions_key(Scope::dev(), id)}};
      rt::block_on(q_->storage()->atomic_write(Scope::dev(), drop)).value();
    }
    const Lsn written = rt::block_on(q_->snapshot()).value();
    const Hlc then{written.wall_ms, written.counter, 0};
    std::vector<std::string> needles{id.to_string()};
    for (const Chunk& chunk : chunks_of(id)) needles.push_back(chunk.id.to_string());
    ASSERT_GE(needles.size(), 4u);  // the id and a chunk of each version at least
    for (const auto& w : words) {
      needles.push_back(w);
      ASSERT_EQ(recalled(w, then), 1) << w;
    }
    const ForgetTarget target = c.target(id, source);

    const std::size_t live = live_rows();
    auto dry = forget(target, !c.soft_first, true, true).value();
    EXPECT_TRUE(dry.preview);
    EXPECT_EQ(dry.rows_written + dry.rows_deleted, 0u);
    EXPECT_EQ(live_rows(), live) << "a dry run writes nothing";

    if (c.soft_first) {
      auto soft = forget(target, false, false, false).value();
      EXPECT_EQ(soft.rows_written, live - live_rows()) << "the receipt counts what was closed";
      for (const auto& w : words) {
        EXPECT_EQ(recalled(w), 0) << w;
        EXPECT_EQ(recalled(w, then), 1) << w << ": a read as of before the forget still sees it";
      }
    }
    const std::size_t live_now = live_rows();
    auto hard = forget(target, true, false, true).value();
    if (!c.soft_first) EXPECT_EQ(hard.rows_deleted, live_now - live_rows()) << "the receipt counts what was erased";
    else EXPECT_GT(hard.rows_deleted, 0u);
    for (const auto& needle : needles) EXPECT_EQ(stored_holding(needle), 0) << needle;
    EXPECT_EQ(stored_holding(""), rows_before) << "no row of any version is left";
    for (const auto& w : words) EXPECT_EQ(recalled(w, then), 0) << w;
    EXPECT_EQ(recalled("kept" + n), 1);
    if (file)
      for (const char* suffix : {"", "-wal", "-shm"}) {
        const std::string bytes = file_bytes(db.string() + suffix);
        for (const auto& w : words) EXPECT_EQ(bytes.find(w), std::string::npos) << suffix << " holds " << w;
      }
  };

  lay_index();
  for (std::size_t i = 0; i < std::size(cases); ++i) run(cases[i], "x" + std::to_string(i), false, false);
  if (embedded) {
    for (std::size_t i = 0; i < std::size(cases); ++i) run(cases[i], "y" + std::to_string(i), true, false);
    q_.reset();
    q_ = rt::block_on(open_engine("sqlite://" + db.string())).value();
    lay_index();
    for (std::size_t i = 0; i < std::size(cases); ++i) run(cases[i], "z" + std::to_string(i), i == 2, true);
    q_.reset();
  }
  testing_backends::remove_store_dir(dir);
}

// The index finds the candidates, the episode row decides: a source cut to
// the indexed length, and the source and metadata an earlier version had.
TEST_P(ForgetIngestedOn, AnIndexedForgetMatchesWhatTheEpisodeHoldsNow) {
  forget(by_source("nothing:"), false, false, false).value();  // lays the index
  const std::string head(episode_index::kSourceBytes + 10, 'L');
  const Ulid a = Ulid::generate(), b = Ulid::generate(), c = Ulid::generate();
  ingest_as(a, head + "a", "# A\n\nfirst words.");
  ingest_as(b, head + "b", "# B\n\nsecond words.");
  ingest_as(c, "doc:old", "# C\n\nthird words.", {{"tag", json::Value("old")}});
  ingest_as(c, "doc:new", "# C\n\nthird words again.", {{"tag", json::Value("new")}});
  auto current = [&](const Ulid& id) { return read(Scope::dev(), keyspace::episode_key(Scope::dev(), id)).has_value(); };
  struct Case {
    const char* name;
    ForgetTarget target;
    bool a, b, c;  // still current after it
  };
  const Case cases[] = {
      {"one of two sources alike in their indexed bytes", by_source(head + "a"), false, true, true},
      {"an earlier version's source", by_source("doc:old"), false, true, true},
      {"an earlier version's metadata", {ScopeSpec{ScopeSpec::ByMetadata{"tag", "old"}}}, false, true, true},
      {"the metadata it has now", {ScopeSpec{ScopeSpec::ByMetadata{"tag", "new"}}}, false, true, false},
      {"a prefix of the indexed bytes", by_source(head.substr(0, 20)), false, false, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    forget(k.target, false, false, false).value();
    EXPECT_EQ(current(a), k.a);
    EXPECT_EQ(current(b), k.b);
    EXPECT_EQ(current(c), k.c);
  }
}

// The graph path's facts of every version go too.
TEST_P(ForgetGraphOn, EveryVersionsFactsGoWithTheEpisode) {
  using testq::entity_id;
  const EntityId ann = entity_id(1), zed = entity_id(3);
  const Ulid f1 = Ulid::generate(), f2 = Ulid::generate();
  const Entity e_ann = entity(ann, "Ann", "person"), e_zed = entity(zed, "Zedcorp", "org");
  Episode first = ingest_graph(
      "Ann works at Zedcorp, says the secret memo.",
      extraction({e_ann, e_zed}, {Relation{ann, "works_at", zed, 0.9f, "2020", std::nullopt}},
                 {Fact{f1, ann, "works_at", zed, "Ann works at Zedcorp (secret memo).", 0.9f, "2020", std::nullopt}}));
  ingest_graph("Ann rests at home.", extraction({e_ann}, {}, {Fact{f2, ann, "rests_at", ann, "Ann rests at home.", 0.9f,
                                                                     "2020", std::nullopt}}),
               first.id);
  const Scope dev = Scope::dev();
  ASSERT_TRUE(read(dev, keyspace::fact_key(dev, f1)));

  ASSERT_EQ(vectors(dev, "facts"), 2u);

  EXPECT_GT(forget(by_id(first.id), false, false, false).value().rows_written, 0u);
  EXPECT_FALSE(read(dev, keyspace::fact_key(dev, f1)));
  EXPECT_FALSE(read(dev, keyspace::fact_key(dev, f2)));
  EXPECT_EQ(vectors(dev, "facts"), 0u);
  EXPECT_GT(stored_holding("secret memo"), 0) << "a soft forget keeps history";

  EXPECT_GT(forget(by_id(first.id), true, false, true).value().rows_deleted, 0u);
  for (const std::string& needle : {std::string("secret memo"), std::string("Zedcorp"), std::string("Ann rests"),
                                    f1.to_string(), f2.to_string(), first.id.to_string()})
    EXPECT_EQ(stored_holding(needle), 0) << needle;
}

// A version ingested after a soft forget: a second soft forget closes only
// what that version stored (the first version's items are closed already,
// and the count says so), and a hard forget still erases both.
TEST_P(ForgetGraphOn, ASoftForgetAfterAReingestClosesOnlyWhatIsOpen) {
  using testq::entity_id;
  const EntityId ann = entity_id(1), zed = entity_id(3);
  const Ulid f1 = Ulid::generate(), f2 = Ulid::generate();
  const Entity e_ann = entity(ann, "Ann", "person"), e_zed = entity(zed, "Zedcorp", "org");
  Episode first = ingest_graph(
      "Ann works at Zedcorp, says the secret memo.",
      extraction({e_ann, e_zed}, {Relation{ann, "works_at", zed, 0.9f, "2020", std::nullopt}},
                 {Fact{f1, ann, "works_at", zed, "Ann works at Zedcorp (secret memo).", 0.9f, "2020", std::nullopt}}));
  EXPECT_EQ(forget(by_id(first.id), false, false, false).value().rows_written, 12u);
  ingest_graph("Ann rests at home.", extraction({e_ann}, {}, {Fact{f2, ann, "rests_at", ann, "Ann rests at home.", 0.9f,
                                                                     "2020", std::nullopt}}),
               first.id);
  // The episode, its extraction record and the version's record, the chunk,
  // the fact and Ann, each with its vector.
  EXPECT_EQ(forget(by_id(first.id), false, false, false).value().rows_written, 9u);
  EXPECT_GT(forget(by_id(first.id), true, false, true).value().rows_deleted, 0u);
  for (const std::string& needle : {std::string("secret memo"), std::string("Zedcorp"), std::string("Ann rests"),
                                    f1.to_string(), f2.to_string(), first.id.to_string()})
    EXPECT_EQ(stored_holding(needle), 0) << needle;
}

// An entity that only an earlier version of another episode names (its chunk
// is still stored) stays when an episode naming it is forgotten.
TEST_P(ForgetGraphOn, AnEntityAnotherEpisodesEarlierVersionNamesStays) {
  using testq::entity_id;
  const EntityId ann = entity_id(1), bob = entity_id(2), zed = entity_id(3);
  const Entity e_ann = entity(ann, "Ann", "person"), e_bob = entity(bob, "Bob", "person"),
               e_zed = entity(zed, "Zedcorp", "org");
  Episode b = ingest_graph("Bob met Zedcorp.", extraction({e_bob, e_zed}, {}, {}));
  ingest_graph("Bob rests.", extraction({e_bob}, {}, {}), b.id);
  Episode a = ingest_graph("Ann works at Zedcorp.", extraction({e_ann, e_zed}, {}, {}));
  const std::string node = "\"name\":\"Zedcorp\"";
  ASSERT_GT(stored_holding(node), 0);
  EXPECT_GT(forget(by_id(a.id), true, false, true).value().rows_deleted, 0u);
  EXPECT_GT(stored_holding(node), 0);
  EXPECT_EQ(stored_holding("\"name\":\"Ann\""), 0);
  EXPECT_GT(forget(by_id(b.id), true, false, true).value().rows_deleted, 0u);
  EXPECT_EQ(stored_holding(node), 0);
}

// Two ingests of one id, each having read the store before the other wrote:
// every forget of the id, its episode or its source reaches both versions.
TEST_P(ForgetRaceOn, TwoIngestsOfOneIdAtOnceAreBothForgotten) {
  const auto& cases = kTargets;
  int n = 0;
  for (const TargetCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(n++), first = "aardvark" + tag, second = "bluebird" + tag;
    const Ulid id = Ulid::generate();
    const std::string source = "doc:race" + tag;
    before_first_write([](auto) { return true; },
                       [&]() { return ingest_now(id, source, "# B\n\n" + second + " text."); });
    ingest_as(id, source, "# A\n\n" + first + " text.");
    hook_->before_write = nullptr;
    ASSERT_EQ(recalled(first) + recalled(second), 2) << "both versions are stored";

    if (c.soft_first) {
      EXPECT_GT(forget(c.target(id, source), false, false, false).value().rows_written, 0u);
      EXPECT_EQ(recalled(first), 0);
      EXPECT_EQ(recalled(second), 0);
    }
    EXPECT_GT(forget(c.target(id, source), true, false, true).value().rows_deleted, 0u);
    for (const std::string& needle : {id.to_string(), first, second}) EXPECT_EQ(stored_holding(needle), 0) << needle;
  }
}

// A version of the id committed between a forget's reads and its write: the
// forget reaches it too, soft or hard, and leaves nothing a later forget
// would have to find without the episode row.
TEST_P(ForgetRaceOn, AVersionCommittedWhileAForgetReadsIsForgottenWithIt) {
  for (const bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "hard" : "soft");
    const std::string tag = hard ? "h" : "s", old_word = "cheetahs" + tag, new_word = "dolphins" + tag;
    const Ulid id = Ulid::generate();
    ingest_as(id, "doc:racing" + tag, "# Old\n\n" + old_word + " text.");
    const std::string episode = keyspace::episode_key(Scope::dev(), id);
    before_first_write(
        [episode](std::span<const WriteOp> ops) {
          return std::ranges::any_of(ops, [&](const WriteOp& op) {
            if (auto* d = std::get_if<write_op::KvDelete>(&op)) return d->key == episode;
            if (auto* p = std::get_if<write_op::KvPurge>(&op)) return p->key == episode;
            return false;
          });
        },
        [&]() { return ingest_now(id, "doc:racing" + tag, "# New\n\n" + new_word + " more text."); });
    auto receipt = forget(by_id(id), hard, false, hard);
    hook_->before_write = nullptr;
    ASSERT_TRUE(receipt) << receipt.error().message();
    EXPECT_EQ(recalled(old_word), 0);
    EXPECT_EQ(recalled(new_word), 0) << "the version that committed meanwhile is forgotten too";
    EXPECT_TRUE(chunks_of(id).empty());
    // What a soft forget closed is still reached by the id.
    EXPECT_EQ(forget(by_id(id), true, false, true).value().rows_deleted > 0, !hard);
    for (const std::string& needle : {id.to_string(), old_word, new_word}) EXPECT_EQ(stored_holding(needle), 0) << needle;
  }
}

// The index laid for episodes an older build stored, beside a hard forget
// of one of them that erases it between the laying's read and its write: no
// record of the erased episode is left, however it was named.
TEST_P(ForgetRaceOn, AnIndexLaidBesideAHardForgetKeepsNoRecordOfWhatItErased) {
  const Scope dev = Scope::dev();
  const Ulid id = Ulid::generate();
  ingest_as(id, "doc:unindexed", "# A\n\nemus text.", {{"team", json::Value("wombats")}});
  auto records = [&] {
    std::vector<std::string> out;
    auto stream = rt::block_on(hook_->inner()->scan_last_versions(dev, episode_index::prefix(dev))).value();
    while (auto item = rt::block_on(stream.next()))
      if (item->has_value() && (*item)->first.view().ends_with(id.to_string())) out.push_back((*item)->first.str());
    return out;
  };
  std::vector<WriteOp> unindexed;  // as an older build left it
  for (std::string& key : records()) unindexed.emplace_back(write_op::KvPurge{std::move(key)});
  ASSERT_FALSE(unindexed.empty());
  rt::block_on(hook_->inner()->atomic_write(dev, unindexed)).value();

  const std::string prefix = episode_index::prefix(dev);
  before_first_write(
      [prefix](std::span<const WriteOp> ops) {
        return std::ranges::any_of(ops, [&](const WriteOp& op) {
          auto* put = std::get_if<write_op::KvPut>(&op);
          return put && put->key.starts_with(prefix);
        });
      },
      [&]() -> rt::Task<void> {
        ForgetOptions o{true, false, ForgetConfirmation{Lsn{}}};
        auto r = co_await q_->forget(ForgetRequest{by_id(id), o});
        EXPECT_TRUE(r && r->rows_deleted > 0);
      });
  ASSERT_TRUE(forget(by_source("nothing:"), true, false, true));  // lays the index
  hook_->before_write = nullptr;
  EXPECT_EQ(records(), std::vector<std::string>{});
  for (const std::string& needle : {id.to_string(), std::string("wombats"), std::string("emus")})
    EXPECT_EQ(stored_holding(needle), 0) << needle;
}

// Work that committed is announced whatever moment a cancel lands at: an
// ingest and a forget run once for each of their storage calls, cancelled
// as that call returns (the step into the events included).
TEST_F(ForgetTest, CommittedWorkIsAnnouncedWhereverACancelLands) {
  enum class Op { Ingest, Forget };
  for (const Op op : {Op::Ingest, Op::Forget}) {
    SCOPED_TRACE(op == Op::Ingest ? "ingest" : "forget");
    int committed_runs = 0, cancelled_runs = 0;
    for (int k = 1;; ++k) {
      SCOPED_TRACE("cancelled as call " + std::to_string(k) + " returns");
      auto embedder = std::make_shared<testing_embed::WordEmbedder>();
      Quorvel plain = rt::block_on(Quorvel::open_with_embedder("memory://", embedder)).value();
      auto hook = std::make_shared<testhook::HookStorage>(plain.storage(), true);
      Quorvel q = rt::block_on(Quorvel::open_with_storage(hook, plain.keyword(), embedder)).value();
      Episode e = Episode::make(Scope::dev(), "doc:announced", "# A\n\nannounced words.", *q.clock());
      if (op == Op::Forget) rt::block_on(q.ingest(e)).value();
      const std::string queue(op == Op::Ingest ? kConsolidateQueue : kAuditQueue);
      auto events = [&] {
        std::size_t n = 0;
        for (const auto& p : hook->published()) n += p.queue == queue;
        return n;
      };
      const std::size_t before = events();

      auto signal = std::make_shared<rt::asio::cancellation_signal>();
      int calls = 0;
      hook->after_call = [&] {
        if (++calls == k) signal->emit(rt::asio::cancellation_type::all);
      };
      auto call = [&]() -> rt::Task<bool> {
        if (op == Op::Ingest) co_return (co_await q.ingest(e)).has_value();
        co_return (co_await q.forget(ForgetRequest{by_id(e.id), ForgetOptions{}})).has_value();
      };
      std::promise<std::exception_ptr> ended;
      rt::asio::co_spawn(rt::asio::make_strand(rt::executor()), call(),
                         rt::asio::bind_cancellation_slot(signal->slot(), [&ended](std::exception_ptr x, bool) {
                           ended.set_value(x);
                         }));
      const std::exception_ptr failure = ended.get_future().get();
      hook->after_call = nullptr;
      // A cancel that lands after the commit may go unmet: nothing is awaited after the events.
      const bool cancelled = calls >= k;
      ASSERT_TRUE(!failure || rt::is_cancel(failure));
      const auto row = rt::block_on(q.storage()->read_as_of(Scope::dev(), keyspace::episode_key(Scope::dev(), e.id),
                                                            Hlc::latest()))
                           .value();
      const bool committed = op == Op::Ingest ? row.has_value() : !row.has_value();
      EXPECT_EQ(events() - before, committed ? 1u : 0u) << (committed ? "committed, unannounced" : "announced, not committed");
      committed_runs += committed && cancelled;
      cancelled_runs += cancelled;
      if (!cancelled) break;
    }
    EXPECT_GT(committed_runs, 0) << "some cancels landed after the commit";
    EXPECT_GT(cancelled_runs, committed_runs) << "and some before it";
  }
}
