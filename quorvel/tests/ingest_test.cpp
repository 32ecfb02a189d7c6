#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <map>
#include <regex>
#include <set>

#include "../../quorvel-ingest/tests/fakes.hpp"
#include "backends.hpp"
#include "env_guard.hpp"
#include "quorvel/core/keyspace.hpp"
#include "quorvel/ingest/episode_index.hpp"
#include "quorvel/diag.hpp"
#include "quorvel/engine/handle.hpp"
#include "quorvel/engine/ingest.hpp"
#include "quorvel/ingest/chunker.hpp"
#include "quorvel/ingest/outline.hpp"

using namespace quorvel;
using fakes::RecordingStorage;
using fakes::ScriptedEmbedder;
using fakes::word_hash_embedding;
using testing_env::EnvGuard;

namespace {

using Rows = ScriptedEmbedder::Rows;

// Front matter, nested headings, a list, code, a table, non-ASCII text and
// enough words for several overlapping chunks.
std::string sample_markdown() {
  std::string md = "---\ntitle: Café notes\n---\n\n# Überblick\n\nIntro paragraph about the café. It has seats.\n\n";
  md += "## Menü\n\n- espresso — strong\n- crème brûlée\n  - nested item\n\n```cpp\nint main() { return 0; }\n```\n\n";
  md += "| drink | price |\n|---|---|\n| tea | 3 |\n\n### Preise\n\n";
  for (int i = 0; i < 450; ++i) md += "wort" + std::to_string(i) + (i % 15 == 14 ? ".\n" : " ");
  md += "\n\n# Anhang\n\nClosing words. Ende.\n";
  return md;
}

struct Stored {
  std::map<std::string, std::string> rows;  // key -> value
  std::vector<Hlc> stamps;                   // system start of every row
};

// As wide as the PostgreSQL schema's vectors.
constexpr std::size_t kDim = 768;
Embedding embedding_of(std::string_view text) { return word_hash_embedding(text, kDim); }

class IngestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("quorvel-ingest-" + Ulid::generate().to_string());
    std::filesystem::create_directories(dir_);
    env_.set("QUORVEL_EMBEDDER_DIR", (dir_ / "no-embedder").string());
    env_.set("QUORVEL_RERANKER_DIR", (dir_ / "no-reranker").string());
    env_.set("QUORVEL_EMBED_CACHE_CAPACITY", "0");
    for (const char* name : {"QUORVEL_GRAPH_ENABLED", "QUORVEL_CONSOLIDATOR_BACKEND", "QUORVEL_VERIFY_ENABLED",
                             "QUORVEL_CONSOLIDATE_ENABLED", "QUORVEL_EMBED_DIM"})
      env_.unset(name);
  }
  void TearDown() override { testing_backends::remove_store_dir(dir_); }

  Quorvel open(const std::string& url, std::shared_ptr<ScriptedEmbedder> embedder = nullptr) {
    if (!embedder) embedder = std::make_shared<ScriptedEmbedder>(nullptr, kDim);
    embedder_ = embedder;
    auto q = rt::block_on(Quorvel::open_with_embedder(url, embedder));
    if (!q) throw std::runtime_error(q.error().message());
    return std::move(*q);
  }

  Episode episode(std::string content, std::string source = "notes/cafe.md") {
    return Episode::make(scope_, std::move(source), std::move(content), *clock_);
  }

  Stored stored(const Quorvel& q) {
    Stored out;
    auto stream = rt::block_on(q.storage()->scan_range(scope_, keyspace::scope_prefix(scope_), std::nullopt));
    if (!stream) throw std::runtime_error(stream.error().message());
    while (auto item = rt::block_on(stream->next())) {
      if (!*item) throw std::runtime_error((*item).error().message());
      std::string key = (**item).first.str();
      auto row = rt::block_on(q.storage()->read_as_of(scope_, key, Hlc::latest()));
      out.stamps.push_back((*row)->bt.sys.start);
      out.rows.emplace(std::move(key), (**item).second.str());
    }
    return out;
  }

  std::vector<VectorHit> search(const Quorvel& q, std::string_view index, const Embedding& query, std::size_t k) {
    auto hits = rt::block_on(q.storage()->vector_search(scope_, index, query, k, nullptr, std::nullopt, false));
    if (!hits) throw std::runtime_error(hits.error().message());
    return *hits;
  }

  std::filesystem::path dir_;
  EnvGuard env_;
  Scope scope_ = *Scope::make("cafe-team");
  SharedClock clock_ = HlcClock::make();
  std::shared_ptr<ScriptedEmbedder> embedder_;
};

// The cases that hold on every backend, each on an empty store of it.
class IngestOn : public IngestTest, public ::testing::WithParamInterface<testing_backends::Backend> {
 protected:
  std::vector<std::string> urls() {
    std::vector<std::string> out{testing_backends::fresh_store_url(GetParam(), env_)};
    if (GetParam() == testing_backends::Backend::Embedded) out.push_back("sqlite://" + (dir_ / "ingest.db").string());
    return out;
  }
};
INSTANTIATE_TEST_SUITE_P(Backends, IngestOn, ::testing::ValuesIn(testing_backends::kAll),
                         testing_backends::BackendName());

std::vector<std::string> keys_of_kind(const Stored& s, std::string_view kind) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.rows)
    if (k.find(":" + std::string(kind) + ":") != std::string::npos) keys.push_back(k);
  return keys;
}

}  // namespace

TEST_P(IngestOn, StoresEverythingAtOneCommitPosition) {
  for (const auto& url : urls()) {
    SCOPED_TRACE(url);
    Quorvel q = open(url);
    diag::ScopedCapture capture;
    Episode ep = episode(sample_markdown());
    // The episode's metadata reaches each chunk vector; the chunk's own
    // keys win over an episode key of the same name.
    ep.metadata = {{"channel", "general"}, {"source", "forged"}, {"turn", 3}};
    auto lsn = rt::block_on(q.ingest(ep));
    ASSERT_TRUE(lsn) << lsn.error().message();

    // Every row carries the batch's one stamp: the commit position itself,
    // or on vesk, whose position is taken once the server has committed, a
    // stamp no later than that position.
    Stored s = stored(q);
    ASSERT_FALSE(s.stamps.empty());
    const Hlc position{lsn->wall_ms, lsn->counter, 0};
    for (const Hlc& stamp : s.stamps) {
      const Hlc at{stamp.wall_ms, stamp.counter, 0};
      EXPECT_EQ(at, (Hlc{s.stamps[0].wall_ms, s.stamps[0].counter, 0}));
      if (GetParam() == testing_backends::Backend::Vesk) EXPECT_LE(at, position);
      else EXPECT_EQ(at, position);
    }
    EXPECT_EQ(Episode::deserialize(s.rows.at(keyspace::episode_key(scope_, ep.id))), ep);
    json::Value tree = json::Value::parse(s.rows.at(keyspace::doctree_key(scope_, ep.id)));
    ASSERT_EQ(tree["roots"].size(), 2u);
    EXPECT_EQ(tree["roots"][0]["title"], "Überblick");
    EXPECT_EQ(tree["roots"][0]["children"][0]["title"], "Menü");
    EXPECT_EQ(tree["roots"][0]["children"][0]["children"][0]["title"], "Preise");
    EXPECT_EQ(tree["roots"][1]["title"], "Anhang");

    // The chunks are the chunker's drafts at 500 tokens and 100 words of overlap.
    auto drafts = chunk_markdown_with_headings_with_counter(ep.content, 500, 100, *q.token_counter()).drafts;
    ASSERT_GE(drafts.size(), 2u);
    auto chunk_keys = keys_of_kind(s, "chunk");
    ASSERT_EQ(chunk_keys.size(), drafts.size());
    std::map<std::uint32_t, Chunk> chunks;
    for (const auto& k : chunk_keys) {
      Chunk c = *Chunk::deserialize(s.rows.at(k));
      chunks.emplace(c.offset, c);
    }
    std::map<std::string, json::Value> communities;
    for (const auto& k : keys_of_kind(s, "community")) communities.emplace(k, json::Value::parse(s.rows.at(k)));
    ASSERT_EQ(communities.size(), 4u);
    for (const auto& d : drafts) {
      SCOPED_TRACE(d.index);
      const Chunk& c = chunks.at(d.index);
      EXPECT_EQ(c.episode_id, ep.id);
      EXPECT_EQ(c.text, d.text);
      EXPECT_EQ(c.heading_path, d.heading_path);
      EXPECT_EQ(c.overlap_tail, d.overlap_tail);
      EXPECT_EQ(c.tokens, d.tokens);
      EXPECT_EQ(c.embedding, embedding_of(d.text));
      ASSERT_TRUE(c.parent_id);
      const json::Value& parent = communities.at(keyspace::community_key(scope_, *c.parent_id));
      EXPECT_NE(std::find(parent["members"].begin(), parent["members"].end(), c.id.to_string()),
                parent["members"].end());

      auto hits = search(q, "chunks", embedding_of(d.text), 1);
      ASSERT_EQ(hits.size(), 1u);
      EXPECT_EQ(hits[0].id, c.id.byte_string());
      EXPECT_EQ(hits[0].metadata, (json::Value{{"channel", "general"},
                                               {"episode_id", ep.id.to_string()},
                                               {"heading_path", d.heading_path},
                                               {"offset", d.index},
                                               {"source", "notes/cafe.md"},
                                               {"text", d.text},
                                               {"turn", 3},
                                               {"valid_time_ms", c.bt.valid.start.wall_ms}}));
    }
    for (const auto& [key, c] : communities) {
      auto hits = search(q, "communities", c["summary_embedding"].get<std::vector<float>>(), 4);
      auto it = std::find_if(hits.begin(), hits.end(), [&](const VectorHit& h) {
        return h.id == Ulid::parse(c["id"].get<std::string>())->byte_string();
      });
      ASSERT_NE(it, hits.end()) << key;
      EXPECT_EQ(it->metadata, (json::Value{{"level", c["level"]}, {"parent", c["parent"]}, {"summary", c["summary"]}}));
    }

    // A store without queues publishes nothing and says so in a debug event.
    auto skipped = capture->with_message("consolidate queue unavailable; skipping consolidate-queue publish");
    if (q.storage()->capabilities().queues) {
      EXPECT_TRUE(skipped.empty());
    } else {
      ASSERT_EQ(skipped.size(), 1u);
      EXPECT_EQ(skipped[0].level, diag::Level::Debug);
      EXPECT_EQ(skipped[0].span, "quorvel.ingest");
    }
    auto spans = capture->spans();
    auto span = std::find_if(spans.begin(), spans.end(), [](const auto& r) { return r.name == "quorvel.ingest"; });
    ASSERT_NE(span, spans.end());
    EXPECT_EQ(span->level, diag::Level::Info);
    EXPECT_EQ(span->field_list(), (std::vector<std::string>{"correlation_id", "episode_id=" + ep.id.to_string(),
                                                            "graph_enabled=false"}));
  }
}

TEST_P(IngestOn, BlankOrHeadinglessContentIngests) {
  struct Case {
    std::string content;
    std::size_t chunks;
    std::string summary;
  };
  const Case cases[] = {
      {"", 0, "[empty section]"},
      {" \n\t\n", 0, "[empty section]"},
      {"Just words without headings. And more.", 1, "Just words without headings."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    Quorvel q = open(urls().front());
    Episode ep = episode(c.content);
    auto lsn = rt::block_on(q.ingest(ep));
    ASSERT_TRUE(lsn) << lsn.error().message();
    Stored s = stored(q);
    EXPECT_EQ(keys_of_kind(s, "chunk").size(), c.chunks);
    auto communities = keys_of_kind(s, "community");
    ASSERT_EQ(communities.size(), 1u);
    json::Value root = json::Value::parse(s.rows.at(communities[0]));
    EXPECT_EQ(root["level"], 0);
    EXPECT_EQ(root["summary"], c.summary);
    EXPECT_EQ(root["members"].size(), c.chunks);
    // doctree, episode, community, the version's record, chunks, the episode's index records
    EXPECT_EQ(s.rows.size(), 4 + c.chunks + episode_index::keys(ep).size());
  }
}

// Through the handle's embedding cache, a text met again (the placeholder of
// every empty section, a chunk of a document ingested twice) reaches the
// model once per ingest batch and not at all once cached; the vectors stored
// are the model's for each text either way.
TEST_F(IngestTest, RepeatedTextsAreEmbeddedOnce) {
  env_.set("QUORVEL_EMBED_CACHE_CAPACITY", "2048");
  std::string md = "# Guide\n\nOpening words of the guide.\n\n";
  for (int i = 0; i < 12; ++i) md += "## Empty " + std::to_string(i) + "\n\n";
  md += "## Last\n\nClosing words here.\n";
  Quorvel q = open("memory://");
  std::map<std::string, int> first;
  ASSERT_TRUE(rt::block_on(q.ingest(episode(md, "a.md"))));
  for (const auto& call : embedder_->calls) {
    std::set<std::string> in_call(call.begin(), call.end());
    EXPECT_EQ(in_call.size(), call.size()) << "a text sent twice in one call";
    for (const auto& t : call) ++first[t];
  }
  EXPECT_EQ(first.at(std::string(kEmptySection)), 1);
  const std::size_t calls = embedder_->calls.size();
  ASSERT_TRUE(rt::block_on(q.ingest(episode(md, "b.md"))));
  for (std::size_t c = calls; c < embedder_->calls.size(); ++c)
    for (const auto& t : embedder_->calls[c]) EXPECT_FALSE(first.contains(t)) << t << " embedded again";

  Stored s = stored(q);
  std::size_t empty = 0;
  for (const auto& key : keys_of_kind(s, "community")) {
    json::Value c = json::Value::parse(s.rows.at(key));
    const std::string summary = c["summary"].get<std::string>();
    empty += summary == kEmptySection;
    EXPECT_EQ(c["summary_embedding"].get<Embedding>(), embedding_of(summary)) << summary;
  }
  EXPECT_EQ(empty, 24u);
  for (const auto& key : keys_of_kind(s, "chunk")) {
    json::Value c = json::Value::parse(s.rows.at(key));
    EXPECT_EQ(c["embedding"].get<Embedding>(), embedding_of(c["text"].get<std::string>()));
  }
}

// The embedded store takes a large batch a window at a time, most of it
// inside its transaction, and the pipeline lets go of each chunk and section
// as its ops are made, and of the content once its record is made: what is
// stored is still every record and vector at one commit position.
TEST_F(IngestTest, ADocumentManyWindowsLongIsStoredWhole) {
  std::string md;
  for (int i = 0; i < 1500; ++i) {
    md += std::string(1 + i % 3, '#') + " Section " + std::to_string(i) + "\n\n";
    for (int w = 0; w < 40; ++w) md += "word" + std::to_string((i * 7 + w) % 211) + (w % 13 == 12 ? ". " : " ");
    md += "\n\n";
  }
  for (const std::string url : {std::string("memory://"), "sqlite://" + (dir_ / "large.db").string()}) {
    SCOPED_TRACE(url);
    Quorvel q = open(url);
    Episode ep = episode(md);
    auto lsn = rt::block_on(q.ingest(ep));
    ASSERT_TRUE(lsn) << lsn.error().message();
    Stored s = stored(q);
    for (const Hlc& stamp : s.stamps) EXPECT_EQ((Hlc{stamp.wall_ms, stamp.counter, 0}), (Hlc{lsn->wall_ms, lsn->counter, 0}));
    EXPECT_EQ(Episode::deserialize(s.rows.at(keyspace::episode_key(scope_, ep.id))), ep);
    auto cut = chunk_markdown_with_headings_with_counter(md, 500, 100, *q.token_counter());
    auto chunk_keys = keys_of_kind(s, "chunk");
    ASSERT_EQ(chunk_keys.size(), cut.drafts.size());
    EXPECT_EQ(keys_of_kind(s, "community").size(), cut.headings.size());
    for (const auto& d : {cut.drafts.front(), cut.drafts[cut.drafts.size() / 2], cut.drafts.back()}) {
      auto hits = search(q, "chunks", embedding_of(d.text), 1);
      ASSERT_EQ(hits.size(), 1u);
      const Chunk c = *Chunk::deserialize(s.rows.at(keyspace::chunk_key(scope_, *Ulid::from_bytes(hits[0].id))));
      EXPECT_EQ(c.text, d.text);
      EXPECT_EQ(c.embedding, embedding_of(d.text));
    }
  }
}

TEST_P(IngestOn, EpisodesOfOneSourceKeepTheirOwnSections) {
  Quorvel q = open(urls().front());
  Episode first = episode("# A\n\nOne text.\n\n## B\n\nTwo text.\n");
  Episode second = episode(first.content);
  ASSERT_TRUE(rt::block_on(q.ingest(first)));
  ASSERT_TRUE(rt::block_on(q.ingest(second)));
  Stored s = stored(q);
  auto communities = keys_of_kind(s, "community");
  ASSERT_EQ(communities.size(), 4u);
  std::map<std::string, int> per_episode;
  for (const auto& k : communities) {
    json::Value c = json::Value::parse(s.rows.at(k));
    for (const auto& m : c["members"]) {
      auto chunk_key = keyspace::chunk_key(scope_, *Ulid::parse(m.get<std::string>()));
      if (s.rows.contains(chunk_key)) ++per_episode[Chunk::deserialize(s.rows.at(chunk_key))->episode_id.to_string()];
    }
  }
  // One chunk each, under its own episode's "B" section.
  EXPECT_EQ(per_episode, (std::map<std::string, int>{{first.id.to_string(), 1}, {second.id.to_string(), 1}}));
}

TEST_F(IngestTest, FailuresWriteNothingAndAnnounceNothing) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    ScriptedEmbedder::Script script;
    bool graph_on;
    std::string message;  // a regular expression
  };
  const Case cases[] = {
      {"graph path without an extractor", nullptr, true,
       "storage: backend: graph_pipeline enabled but no extractor installed"},
      {"embedder down",
       [](const auto&, std::size_t) -> std::optional<Rows> {
         return std::unexpected(QuorvelError(StorageError::io("model gone")));
       },
       false, "storage: io: model gone"},
      {"no row for a text", [](const auto&, std::size_t) -> std::optional<Rows> { return std::vector<Embedding>{}; },
       false, "storage: backend: embed_batch returned 0 rows for single input"},
      {"empty vectors",
       [](const auto& texts, std::size_t) -> std::optional<Rows> { return std::vector<Embedding>(texts.size()); },
       false, R"(storage: backend: chunk 0 \([0-9A-Z]{26}\) embedding is empty; an empty vector is never indexed)"},
      {"NaN vectors",
       [nan](const auto& texts, std::size_t) -> std::optional<Rows> {
         return std::vector<Embedding>(texts.size(), Embedding{1.0f, nan});
       },
       false,
       R"(storage: backend: chunk 0 \([0-9A-Z]{26}\) embedding has a non-finite value at position 1; refusing to write it)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Quorvel q = open("memory://", std::make_shared<ScriptedEmbedder>(c.script));
    if (c.graph_on) {
      q.graph_pipeline()->install_extractor(nullptr);
      q.graph_pipeline()->enable();
    }
    diag::ScopedCapture capture;
    auto lsn = rt::block_on(q.ingest(episode("# Title\n\nSome words here.\n")));
    ASSERT_FALSE(lsn);
    EXPECT_TRUE(std::regex_match(lsn.error().message(), std::regex(c.message))) << lsn.error().message();
    EXPECT_TRUE(stored(q).rows.empty());
    EXPECT_EQ(capture->count("consolidate queue unavailable; skipping consolidate-queue publish"), 0u);
  }
}

TEST(ConsolidateEvent, PublishedUnderTheEpisodeScopeWhenQueuesExist) {
  const Ulid id = *Ulid::parse("01ARZ3NDEKTSV4RRFFQ69G5FAV");
  const Lsn lsn{1'712'345'678'901, 42};
  const Scope scope = *Scope::make("tenant-9");
  EXPECT_EQ(ingest_committed_payload(id, lsn, "a \"quoted\" source"),
            "{\"episode_id\":\"01ARZ3NDEKTSV4RRFFQ69G5FAV\",\"kind\":\"ingest_committed\",\"lsn_counter\":42,"
            "\"lsn_wall_ms\":1712345678901,\"source\":\"a \\\"quoted\\\" source\"}");

  RecordingStorage storage;
  storage.queues = true;
  {
    diag::ScopedCapture capture;
    rt::block_on(publish_consolidate_event(storage, id, lsn, "src", scope));
    ASSERT_EQ(storage.published.size(), 1u);
    EXPECT_EQ(storage.published[0].scope, scope);
    EXPECT_EQ(storage.published[0].queue, "__quorvel_consolidate__");
    EXPECT_EQ(storage.published[0].partition, 0);
    EXPECT_EQ(storage.published[0].payload, ingest_committed_payload(id, lsn, "src"));
    // Only ingest's own events count: other tests' background work may still log.
    for (const auto& e : capture->events()) EXPECT_NE(e.target, "quorvel::ingest") << e.message;
  }
  {
    storage.publish_error = StorageError::backend("queue full");
    diag::ScopedCapture capture;
    rt::block_on(publish_consolidate_event(storage, id, lsn, "src", scope));
    auto warned = capture->with_message("consolidate-queue publish failed; ingest still succeeded");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, diag::Level::Warn);
    EXPECT_EQ(warned[0].target, "quorvel::ingest");
    EXPECT_EQ(warned[0].field_text("err"), "backend: queue full");
  }
  {
    storage.queues = false;
    storage.published.clear();
    diag::ScopedCapture capture;
    rt::block_on(publish_consolidate_event(storage, id, lsn, "src", scope));
    EXPECT_TRUE(storage.published.empty());
    EXPECT_EQ(capture->count("consolidate queue unavailable; skipping consolidate-queue publish"), 1u);
  }
}
