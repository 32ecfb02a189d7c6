/*
 * Tests the ingest pipeline: batch embedding of chunk drafts with per-text fallback, the check on
 * chunk metadata, the single atomic write that assemble_and_write builds for an episode, the
 * ingest_episode_inner path from drafts to a receipt, and the memory fit check. ScriptedEmbedder
 * records the texts of every call and, when its script returns no rows for a call, answers with
 * word_hash_embedding per text; RecordingStorage records each write and can be made to fail.
 * diag::ScopedCapture collects warnings so their message, level, target and fields can be checked.
 * AssembleTest supplies an episode with two headings and three hand-built chunks, and op_as checks
 * each write operation's kind by position.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "fakes.hpp"
#include "quorvel/core/keyspace.hpp"
#include "quorvel/diag.hpp"
#include "quorvel/ingest/episode_index.hpp"
#include "quorvel/ingest/outline.hpp"
#include "quorvel/ingest/pipeline.hpp"

using namespace quorvel;
using fakes::RecordingStorage;
using fakes::ScriptedEmbedder;
using fakes::word_hash_embedding;

namespace {

using Rows = ScriptedEmbedder::Rows;

// Each draft gets a distinct text "draft number i", index i and 4 tokens; other fields keep their
// defaults.
std::vector<ChunkDraft> drafts_of(std::size_t n) {
  std::vector<ChunkDraft> out;
  for (std::size_t i = 0; i < n; ++i) {
    ChunkDraft d;
    d.text = "draft number " + std::to_string(i);
    d.index = static_cast<std::uint32_t>(i);
    d.tokens = 4;
    out.push_back(d);
  }
  return out;
}

// Builds a failed Rows carrying a backend StorageError; its message renders as "storage: backend:
// <text>", as the warning fields below show.
Rows fail(std::string text) { return std::unexpected(QuorvelError(StorageError::backend(std::move(text)))); }

// Rows the default embedder answers with, for comparison with pipeline output.
std::vector<Embedding> hashed(const std::vector<std::string>& texts) {
  std::vector<Embedding> rows;
  for (const auto& t : texts) rows.push_back(word_hash_embedding(t));
  return rows;
}

std::vector<Embedding> hashed(const std::vector<ChunkDraft>& drafts) {
  std::vector<Embedding> rows;
  for (const auto& d : drafts) rows.push_back(word_hash_embedding(d.text));
  return rows;
}

// Returns the detail of a backend storage error, or a marker naming the actual message, so a wrong
// error kind shows up in the failed assertion.
std::string storage_detail(const QuorvelError& e) {
  const auto* s = e.get<StorageError>();
  return s && s->kind() == StorageError::Kind::Backend ? s->detail() : "not a backend error: " + e.message();
}

}  // namespace

TEST(EmbedWithFallback, BatchesOfThirtyTwoInOrder) {
  ScriptedEmbedder none;
  // No drafts: an empty result and not one call to the embedder.
  auto empty = rt::block_on(embed_with_fallback(none, std::vector<ChunkDraft>{}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(none.calls.empty());

  ScriptedEmbedder embedder;
  // 65 drafts split into batches of 32, 32 and 1.
  auto drafts = drafts_of(65);
  auto rows = rt::block_on(embed_with_fallback(embedder, drafts));
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(*rows, hashed(drafts));
  ASSERT_EQ(embedder.calls.size(), 3u);
  EXPECT_EQ(embedder.calls[0].size(), 32u);
  EXPECT_EQ(embedder.calls[1].size(), 32u);
  EXPECT_EQ(embedder.calls[2], std::vector<std::string>{"draft number 64"});
}

TEST(EmbedWithFallback, RetriesAFaultyBatchTextByText) {
  struct Case {
    const char* name;
    ScriptedEmbedder::Script script;  // faults the first call only
    std::string warning;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  const Case cases[] = {
      {"short",
       [](const auto& texts, std::size_t call) -> std::optional<Rows> {
         // Returning nullopt hands this call to the embedder's default hashing.
         if (call != 0) return std::nullopt;
         auto rows = hashed(texts);
         rows.pop_back();
         return rows;
       },
       "embed_batch returned wrong row count; falling back to per-chunk",
       {{"expected", "32"}, {"got", "31"}}},
      {"none",
       [](const auto&, std::size_t call) -> std::optional<Rows> {
         return call == 0 ? std::optional<Rows>(std::vector<Embedding>{}) : std::nullopt;
       },
       "embed_batch returned wrong row count; falling back to per-chunk",
       {{"expected", "32"}, {"got", "0"}}},
      {"failed",
       [](const auto&, std::size_t call) -> std::optional<Rows> {
         return call == 0 ? std::optional<Rows>(fail("model busy")) : std::nullopt;
       },
       "embed_batch failed; falling back to per-chunk",
       {{"err", "storage: backend: model busy"}, {"batch_size", "32"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    diag::ScopedCapture capture;
    ScriptedEmbedder embedder(c.script);
    // 33 drafts make a first batch of 32 and a second batch of 1; only the first is faulted.
    auto drafts = drafts_of(33);
    auto rows = rt::block_on(embed_with_fallback(embedder, drafts));
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(*rows, hashed(drafts));
    // The faulty batch, 32 single texts, then the second batch whole.
    ASSERT_EQ(embedder.calls.size(), 34u);
    // After the faulty batch, each of its 32 texts is embedded alone, in order.
    for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(embedder.calls[1 + i], std::vector<std::string>{drafts[i].text});
    EXPECT_EQ(embedder.calls[33], std::vector<std::string>{drafts[32].text});

    auto warnings = capture->with_message(c.warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, diag::Level::Warn);
    EXPECT_EQ(warnings[0].target, "quorvel_ingest::pipeline");
    // The warning carries exactly these fields and no others.
    ASSERT_EQ(warnings[0].fields.size(), c.fields.size());
    for (const auto& [name, value] : c.fields) EXPECT_EQ(warnings[0].field_text(name), value) << name;
  }
}

TEST(EmbedWithFallback, SingleTextRetryKeepsTheFirstRowOrFails) {
  // The batch call fails, the retry of "draft number 1" goes to the given single-text answer, and
  // every other retry gets default rows.
  auto batch_fails = [](auto single) {
    return [single](const std::vector<std::string>& texts, std::size_t call) -> std::optional<Rows> {
      if (call == 0) return fail("batch down");
      if (texts[0] == "draft number 1") return single(texts);
      return std::nullopt;
    };
  };
  // Two rows for one text: the first is kept.
  ScriptedEmbedder twice(batch_fails([](const auto& texts) -> Rows {
    return std::vector<Embedding>{word_hash_embedding(texts[0]), Embedding(8, 9.0f)};
  }));
  auto drafts = drafts_of(3);
  auto rows = rt::block_on(embed_with_fallback(twice, drafts));
  ASSERT_TRUE(rows);
  // Only the first of the two rows is kept, so the output equals the default hashing.
  EXPECT_EQ(*rows, hashed(drafts));

  struct Case {
    const char* name;
    std::function<Rows(const std::vector<std::string>&)> single;
    QuorvelError error;
  };
  const Case cases[] = {
      {"error passes unchanged", [](const auto&) { return fail("text refused"); },
       QuorvelError(StorageError::backend("text refused"))},
      {"no row", [](const auto&) -> Rows { return std::vector<Embedding>{}; },
       QuorvelError(StorageError::backend("embed_batch returned 0 rows for single input"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedEmbedder embedder(batch_fails(c.single));
    auto r = rt::block_on(embed_with_fallback(embedder, drafts));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    // The failing text ends the call: the third text is never tried.
    EXPECT_EQ(embedder.calls.size(), 3u);
  }
}

TEST(ChunkMetadataGate, NeedsANonEmptyTextString) {
  struct Case {
    json::Value meta;
    std::optional<std::string> error;
  };
  // 'text' must be present, a non-null string and non-empty; extra fields are allowed.
  const Case cases[] = {
      {json::Value{{"text", "ok"}}, std::nullopt},
      {json::Value{{"text", "ok"}, {"extra", 1}}, std::nullopt},
      {json::Value::object(), "chunk metadata is missing required field 'text'"},
      {json::Value{{"text", nullptr}}, "chunk metadata field 'text' has wrong type; expected non-null string"},
      {json::Value{{"text", 3}}, "chunk metadata field 'text' has wrong type; expected non-null string"},
      {json::Value{{"text", ""}}, "chunk metadata field 'text' must not be empty"},
  };
  for (const auto& c : cases) {
    auto r = validate_chunk_metadata(c.meta);
    // Compares the error message, or nullopt on success; the metadata is printed on failure.
    EXPECT_EQ(r ? std::nullopt : std::optional<std::string>(r.error().message()), c.error) << c.meta.dump();
  }
}

namespace {

// An episode with two headings and three chunks built by hand.
class AssembleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The content is 51 characters long; "# Intro" spans [0,7] and "## Details" starts at
    // character 24.
    episode_ = Episode::make(scope_, "notes/a.md", "# Intro\nÄrger one. Two.\n## Details\nDeep text here.\n", *clock_);
    headings_ = {{"Intro", 0, 7, 1}, {"Details", 24, 34, 2}};
    chunks_.push_back(chunk("Ärger one. Two.", {"Intro"}, 0));
    chunks_.push_back(chunk("Deep text here.", {"Intro", "Details"}, 1));
    chunks_.push_back(chunk("Tail words", {"Intro", "Details"}, 2));
  }

  // Sets overlap_tail and embedding directly, so assembling needs no chunk embedding and the
  // embedder only sees summaries.
  Chunk chunk(std::string text, std::vector<std::string> path, std::uint32_t offset) {
    Chunk c = Chunk::make(scope_, episode_.id, text, 3, offset, std::move(path), *clock_);
    c.overlap_tail = "tail";
    c.embedding = word_hash_embedding(text);
    return c;
  }

  // Runs assemble_and_write to completion against the fixture's recording storage.
  Result<AssembleReceipt> assemble(ScriptedEmbedder& embedder, std::vector<Chunk> chunks) {
    return rt::block_on(assemble_and_write(storage_, embedder, episode_, std::move(chunks), headings_, *clock_));
  }

  Scope scope_ = *Scope::make("team-7");
  SharedClock clock_ = HlcClock::make();
  Episode episode_;
  std::vector<HeadingRecord> headings_;
  std::vector<Chunk> chunks_;
  RecordingStorage storage_;
};

template <class T>
const T& op_as(const WriteOp& op) {
  // A wrong kind throws, failing the test with a message instead of reading the wrong variant.
  const T* p = std::get_if<T>(&op);
  if (!p) throw std::runtime_error("unexpected operation kind at this position");
  return *p;
}

}  // namespace

TEST_F(AssembleTest, OneAtomicWriteWithExactContents) {
  ScriptedEmbedder embedder;
  auto receipt = assemble(embedder, chunks_);
  ASSERT_TRUE(receipt) << receipt.error().message();
  ASSERT_EQ(storage_.writes.size(), 1u);
  const auto& w = storage_.writes[0];
  EXPECT_EQ(w.scope, scope_);
  const std::vector<std::string> index = episode_index::keys(episode_);
  ASSERT_EQ(index.size(), 2u);  // by source and by valid time: no metadata
  // Two records, a KvPut and a VectorUpsert for each of 3 chunks and 2 sections, one version
  // record, then the index records: 2 + 10 + 1 + 2 = 15.
  ASSERT_EQ(w.ops.size(), 2u + 2 * (3 + 2) + 1 + index.size());
  EXPECT_EQ(receipt->lsn, storage_.next_lsn);
  EXPECT_EQ(receipt->chunk_ids, (std::vector<Ulid>{chunks_[0].id, chunks_[1].id, chunks_[2].id}));

  // The outline, stored under the episode's own id.
  const auto& tree = op_as<write_op::KvPut>(w.ops[0]);
  // The outline key is the scope, a doctree tag and the episode id.
  EXPECT_EQ(tree.key, "quorvel:team-7:doctree:" + episode_.id.to_string());
  // 51 counts characters: "Ä" is one character but two UTF-8 bytes.
  DocTree expected_tree = build_doctree(headings_, "team-7", "notes/a.md", 51);
  EXPECT_EQ(tree.value, expected_tree.serialize());
  EXPECT_EQ(json::Value::parse(tree.value)["roots"][0]["children"][0]["title"], "Details");
  const auto& ep = op_as<write_op::KvPut>(w.ops[1]);
  EXPECT_EQ(ep.key, keyspace::episode_key(scope_, episode_.id));
  EXPECT_EQ(ep.value, episode_.serialize());

  const Ulid intro = raptor_community_id("team-7", episode_.id, "notes/a.md", 0, 7, 1);
  const Ulid details = raptor_community_id("team-7", episode_.id, "notes/a.md", 24, 34, 2);
  // The first chunk sits under Intro, the other two under Details.
  const Ulid parents[] = {intro, details, details};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto& put = op_as<write_op::KvPut>(w.ops[2 + 2 * i]);
    EXPECT_EQ(put.key, keyspace::chunk_key(scope_, chunks_[i].id));
    Chunk stored = *Chunk::deserialize(put.value);
    Chunk expected = chunks_[i];
    expected.parent_id = parents[i];
    EXPECT_EQ(stored, expected);

    const auto& vec = op_as<write_op::VectorUpsert>(w.ops[3 + 2 * i]);
    EXPECT_EQ(vec.index, "chunks");
    // The vector id is the chunk id's raw 16 bytes, not its text form.
    EXPECT_EQ(vec.id, std::string(reinterpret_cast<const char*>(chunks_[i].id.bytes().data()), 16));
    EXPECT_EQ(vec.embedding, *chunks_[i].embedding);
    std::string path = i == 0 ? "[\"Intro\"]" : "[\"Intro\",\"Details\"]";
    // Metadata keys come out in alphabetical order, with the offset and the chunk's valid-time
    // start.
    EXPECT_EQ(json::dump(vec.metadata), "{\"episode_id\":\"" + episode_.id.to_string() + "\",\"heading_path\":" + path +
                                            ",\"offset\":" + std::to_string(i) + ",\"source\":\"notes/a.md\",\"text\":\"" +
                                            chunks_[i].text + "\",\"valid_time_ms\":" +
                                            std::to_string(chunks_[i].bt.valid.start.wall_ms) + "}");
  }

  // Communities in outline order: Intro, then Details; summaries deepest first.
  const std::string intro_summary = "Ärger one. Deep text here. Tail words";
  // Details sees the first sentences of chunks 1 and 2; Intro's subtree adds chunk 0's first, in
  // chunk order.
  const std::string details_summary = "Deep text here. Tail words";
  ASSERT_EQ(embedder.calls.size(), 1u);
  // All summaries are embedded in one call, in summarizing order, so Details comes first.
  EXPECT_EQ(embedder.calls[0], (std::vector<std::string>{details_summary, intro_summary}));
  struct Expected {
    Ulid id;
    std::optional<Ulid> parent;
    int level;
    std::vector<Ulid> members;
    std::string summary;
  };
  const Expected communities[] = {
      {intro, std::nullopt, 1, {details, chunks_[0].id}, intro_summary},
      {details, intro, 2, {chunks_[1].id, chunks_[2].id}, details_summary},
  };
  for (std::size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    const auto& e = communities[k];
    // Community records start after the episode record and the six chunk operations, each record
    // followed by its vector.
    const auto& put = op_as<write_op::KvPut>(w.ops[8 + 2 * k]);
    EXPECT_EQ(put.key, keyspace::community_key(scope_, e.id));
    json::Value stored = json::Value::parse(put.value);
    EXPECT_EQ(stored["id"], e.id.to_string());
    EXPECT_EQ(stored["scope"], "team-7");
    EXPECT_EQ(stored["level"], e.level);
    EXPECT_EQ(stored["parent"], e.parent ? json::Value(e.parent->to_string()) : json::Value(nullptr));
    std::vector<std::string> members;
    for (const auto& m : e.members) members.push_back(m.to_string());
    EXPECT_EQ(stored["members"], json::Value(members));
    EXPECT_EQ(stored["summary"], e.summary);
    // The summary embedding is stored in the record as well as in the vector index.
    EXPECT_EQ(stored["summary_embedding"], json::Value(word_hash_embedding(e.summary)));

    const auto& vec = op_as<write_op::VectorUpsert>(w.ops[9 + 2 * k]);
    EXPECT_EQ(vec.index, "communities");
    EXPECT_EQ(vec.id, e.id.byte_string());
    EXPECT_EQ(vec.embedding, word_hash_embedding(e.summary));
    std::string parent = e.parent ? "\"" + e.parent->to_string() + "\"" : "null";
    // Community vector metadata keys are level, parent and summary, in that order.
    EXPECT_EQ(json::dump(vec.metadata), "{\"level\":" + std::to_string(e.level) + ",\"parent\":" + parent +
                                            ",\"summary\":\"" + e.summary + "\"}");
  }

  // Then the version's own record of what it stored, under a key of its own,
  // with the keys of the episode's index records, and last those records.
  const auto& version = op_as<write_op::KvPut>(w.ops[12]);
  EXPECT_TRUE(version.key.starts_with(keyspace::versions_key(scope_, episode_.id) + ':'));
  // The key is the versions key, a colon and 26 further characters.
  EXPECT_EQ(version.key.size(), keyspace::versions_key(scope_, episode_.id).size() + 27);
  // Record kinds that got nothing, entities, facts and relations, are still listed as empty
  // arrays.
  EXPECT_EQ(version.value, "{\"episode_id\":\"" + episode_.id.to_string() + "\",\"stored\":{\"chunks\":[\"" +
                               chunks_[0].id.to_string() + "\",\"" + chunks_[1].id.to_string() + "\",\"" +
                               chunks_[2].id.to_string() + "\"],\"entities\":[],\"facts\":[],\"index\":[\"" +
                               index[0] + "\",\"" + index[1] + "\"],\"relations\":[],"
                               "\"sections\":[\"" + intro.to_string() + "\",\"" + details.to_string() + "\"]}}");
  for (std::size_t i = 0; i < index.size(); ++i) {
    const auto& put = op_as<write_op::KvPut>(w.ops[13 + i]);
    EXPECT_EQ(put.key, index[i]);
    // Each index record maps its key to the episode id.
    EXPECT_EQ(put.value, episode_.id.to_string());
  }
}

TEST_F(AssembleTest, BlankEpisodeWritesOutlineEpisodeAndOneEmptySection) {
  // Four characters of white space, no headings and no chunks.
  episode_.content = " \n\t ";
  headings_.clear();
  ScriptedEmbedder embedder;
  auto receipt = assemble(embedder, {});
  ASSERT_TRUE(receipt) << receipt.error().message();
  const auto& ops = storage_.writes.at(0).ops;
  // Then the version's record naming its section, and the episode's index records.
  ASSERT_EQ(ops.size(), 5u + episode_index::keys(episode_).size());
  EXPECT_EQ(op_as<write_op::KvPut>(ops[0]).value, build_doctree({}, "team-7", "notes/a.md", 4).serialize());
  const auto& vec = op_as<write_op::VectorUpsert>(ops[3]);
  EXPECT_EQ(vec.metadata["summary"], "[empty section]");
  // The synthetic root of a heading-less outline has level 0.
  EXPECT_EQ(vec.metadata["level"], 0);
  // The empty-section marker is still embedded like any summary.
  EXPECT_EQ(embedder.calls, (std::vector<std::vector<std::string>>{{"[empty section]"}}));
  EXPECT_TRUE(receipt->chunk_ids.empty());
}

TEST_F(AssembleTest, SummaryBatchFallsBackPerItem) {
  struct Case {
    std::optional<Rows> first;
    std::string warning;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  const Case cases[] = {
      {fail("gpu gone"), "community summary embed_batch failed; falling back to per-item",
       {{"err", "storage: backend: gpu gone"}, {"n", "2"}}},
      {std::vector<Embedding>{Embedding(8, 1.0f)},
       "community summary embed_batch returned wrong row count; falling back to per-item",
       {{"expected", "2"}, {"got", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    storage_.writes.clear();
    diag::ScopedCapture capture;
    // Only the first call uses the case's rows; the per-item retries get default rows.
    ScriptedEmbedder embedder([&](const auto&, std::size_t call) { return call == 0 ? c.first : std::nullopt; });
    auto receipt = assemble(embedder, chunks_);
    ASSERT_TRUE(receipt) << receipt.error().message();
    // The faulty batch, then one call for each of the two summaries.
    EXPECT_EQ(embedder.calls.size(), 3u);
    auto warnings = capture->with_message(c.warning);
    ASSERT_EQ(warnings.size(), 1u);
    for (const auto& [name, value] : c.fields) EXPECT_EQ(warnings[0].field_text(name), value) << name;
    // The Details vector, the last operation before the version record, carries its own summary's
    // embedding after the retry.
    const auto& details = op_as<write_op::VectorUpsert>(storage_.writes.at(0).ops[11]);
    EXPECT_EQ(details.embedding, word_hash_embedding(details.metadata["summary"].get<std::string>()));
  }

  // Any call with more than one text fails and any single text gets zero rows, so the per-item
  // retry fails too.
  ScriptedEmbedder broken([](const auto& texts, std::size_t) -> std::optional<Rows> {
    if (texts.size() > 1) return fail("batch");
    return std::vector<Embedding>{};
  });
  storage_.writes.clear();
  auto r = assemble(broken, chunks_);
  ASSERT_FALSE(r);
  EXPECT_EQ(storage_detail(r.error()), "community summary embed_batch returned 0 rows for single input");
  // The failure stops assembly before anything reaches storage.
  EXPECT_TRUE(storage_.writes.empty());
}

TEST_F(AssembleTest, RefusesUnusableVectorsBeforeWriting) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::function<void(std::vector<Chunk>&)> damage;
    std::function<std::optional<Rows>(const std::vector<std::string>&)> summaries;
    std::string error;  // with {c} for the second chunk's id
  };
  // Chunk vectors are checked for presence, emptiness and non-finite values with their position;
  // summary vectors are checked the same way, and an error names the Intro community.
  const Case cases[] = {
      {"empty chunk vector", [](auto& cs) { cs[1].embedding = Embedding{}; }, nullptr,
       "chunk 1 ({c}) embedding is empty; an empty vector is never indexed"},
      {"missing chunk vector", [](auto& cs) { cs[1].embedding.reset(); }, nullptr, "chunk 1 ({c}) has no embedding"},
      {"NaN in a chunk vector", [nan](auto& cs) { (*cs[1].embedding)[3] = nan; }, nullptr,
       "chunk 1 ({c}) embedding has a non-finite value at position 3; refusing to write it"},
      {"infinity in a chunk vector", [inf](auto& cs) { (*cs[1].embedding)[0] = -inf; }, nullptr,
       "chunk 1 ({c}) embedding has a non-finite value at position 0; refusing to write it"},
      {"empty summary vectors", [](auto&) {},
       [](const auto& texts) -> std::optional<Rows> { return std::vector<Embedding>(texts.size()); },
       "community {d} summary embedding is empty; an empty vector is never indexed"},
      {"NaN summary vector", [](auto&) {},
       [nan](const auto& texts) -> std::optional<Rows> {
         return std::vector<Embedding>(texts.size(), Embedding{0.5f, nan});
       },
       "community {d} summary embedding has a non-finite value at position 1; refusing to write it"},
  };
  const Ulid intro = raptor_community_id("team-7", episode_.id, "notes/a.md", 0, 7, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Damages a copy, so the fixture chunks still supply the second chunk's id for the expected
    // message.
    auto chunks = chunks_;
    c.damage(chunks);
    // Without a summaries script every call falls to default hashing.
    ScriptedEmbedder embedder([&](const auto& texts, std::size_t) {
      return c.summaries ? c.summaries(texts) : std::nullopt;
    });
    auto r = assemble(embedder, chunks);
    ASSERT_FALSE(r);
    std::string expected = c.error;
    if (auto at = expected.find("{c}"); at != std::string::npos) expected.replace(at, 3, chunks_[1].id.to_string());
    if (auto at = expected.find("{d}"); at != std::string::npos) expected.replace(at, 3, intro.to_string());
    EXPECT_EQ(storage_detail(r.error()), expected);
    // Vectors are checked before the write, so storage stays untouched.
    EXPECT_TRUE(storage_.writes.empty());
  }
}

TEST_F(AssembleTest, WriteErrorPassesUnchanged) {
  // The next write returns this error.
  storage_.write_error = StorageError::io("disk full");
  ScriptedEmbedder embedder;
  auto r = assemble(embedder, chunks_);
  ASSERT_FALSE(r);
  // The storage error is returned unchanged, not wrapped.
  EXPECT_EQ(r.error(), QuorvelError(StorageError::io("disk full")));
}

TEST_F(AssembleTest, TwoEpisodesOfOneSourceKeepTheirOwnSections) {
  ScriptedEmbedder embedder;
  ASSERT_TRUE(assemble(embedder, chunks_));
  Episode first = episode_;
  // Same source and content, but Episode::make gives the second episode a new id.
  episode_ = Episode::make(scope_, first.source, first.content, *clock_);
  ASSERT_TRUE(assemble(embedder, {chunk("Other text.", {"Intro"}, 0)}));
  ASSERT_EQ(storage_.writes.size(), 2u);
  // Collects the keys of community records in one write.
  auto community_keys = [](const RecordingStorage::Write& w) {
    std::set<std::string> keys;
    for (const auto& op : w.ops)
      if (const auto* put = std::get_if<write_op::KvPut>(&op); put && put->key.find(":community:") != std::string::npos)
        keys.insert(put->key);
    return keys;
  };
  auto a = community_keys(storage_.writes[0]);
  auto b = community_keys(storage_.writes[1]);
  EXPECT_EQ(a.size(), 2u);
  EXPECT_EQ(b.size(), 2u);
  // The episode id is hashed into each community id, so the second write reuses no key of the
  // first.
  for (const auto& k : b) EXPECT_FALSE(a.contains(k)) << k;
}

TEST_F(AssembleTest, InnerTurnsDraftsIntoChunksOfTheEpisode) {
  std::vector<ChunkDraft> drafts(2);
  // Fields after the first are text, heading path, overlap tail, index and tokens; index becomes
  // the chunk's offset.
  drafts[0] = ChunkDraft{std::nullopt, "Ärger one. Two.", {"Intro"}, "Two.", 0, 5};
  drafts[1] = ChunkDraft{std::nullopt, "Two. Deep text here.", {"Intro", "Details"}, "", 1, 6};
  ScriptedEmbedder embedder;
  auto receipt = rt::block_on(ingest_episode_inner(storage_, embedder, *clock_, episode_, drafts, headings_));
  ASSERT_TRUE(receipt) << receipt.error().message();
  EXPECT_EQ(receipt->episode_id, episode_.id);
  EXPECT_EQ(receipt->lsn, storage_.next_lsn);
  ASSERT_EQ(receipt->chunk_ids.size(), 2u);
  const auto& ops = storage_.writes.at(0).ops;
  for (std::size_t i = 0; i < 2; ++i) {
    Chunk c = *Chunk::deserialize(op_as<write_op::KvPut>(ops[2 + 2 * i]).value);
    EXPECT_EQ(c.id, receipt->chunk_ids[i]);
    EXPECT_EQ(c.scope, scope_);
    EXPECT_EQ(c.episode_id, episode_.id);
    EXPECT_EQ(c.text, drafts[i].text);
    EXPECT_EQ(c.tokens, drafts[i].tokens);
    EXPECT_EQ(c.offset, drafts[i].index);
    EXPECT_EQ(c.heading_path, drafts[i].heading_path);
    EXPECT_EQ(c.overlap_tail, drafts[i].overlap_tail);
    EXPECT_EQ(c.embedding, word_hash_embedding(drafts[i].text));
  }
  // Chunk texts in one batch, then the summaries in one call.
  ASSERT_EQ(embedder.calls.size(), 2u);
  // Both draft texts go in one batch, in draft order.
  EXPECT_EQ(embedder.calls[0], (std::vector<std::string>{drafts[0].text, drafts[1].text}));

  // A text that cannot be embedded writes nothing.
  storage_.writes.clear();
  // Every call fails: the batch fails, then the first single-text retry fails and its error ends
  // the call.
  ScriptedEmbedder failing([](const auto&, std::size_t) -> std::optional<Rows> { return fail("offline"); });
  auto r = rt::block_on(ingest_episode_inner(storage_, failing, *clock_, episode_, drafts, headings_));
  ASSERT_FALSE(r);
  EXPECT_EQ(storage_detail(r.error()), "offline");
  EXPECT_TRUE(storage_.writes.empty());
}

TEST(IngestFits, RefusesWhatCannotFitBeforeAllocating) {
  struct Case {
    std::size_t items, dim;
    std::uint64_t available;
    bool fits;
  };
  // Estimated bytes per stored item at dimension 768, used to set the boundary cases.
  const double per = ingest_bytes_per_item(768);
  const Case cases[] = {
      {0, 768, 0, true},
      {1000, 768, static_cast<std::uint64_t>(1000 * per), true},
      {1001, 768, static_cast<std::uint64_t>(1000 * per), false},
      // Five million headings on a 24 GB machine.
      {5'000'001, 768, 24ull << 30, false},
      // Sizes whose product does not fit in 64 bits.
      {SIZE_MAX, SIZE_MAX, UINT64_MAX, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.items) + " items of " + std::to_string(c.dim));
    // An empty result means the episode fits in the memory given.
    auto fault = check_ingest_fits(c.items, c.dim, c.available);
    EXPECT_EQ(!fault, c.fits);
    if (fault) EXPECT_TRUE(storage_detail(*fault).starts_with("episode too large to ingest: ")) << fault->message();
  }
  // Reads the real machine, so only a positive amount is checked.
  EXPECT_GT(available_memory(), 0u);
}

TEST_F(AssembleTest, AnEpisodeThatCannotFitIsRefusedBeforeEmbedding) {
  std::vector<ChunkDraft> drafts(2);
  drafts[0] = ChunkDraft{std::nullopt, "one", {"Intro"}, "", 0, 1};
  drafts[1] = ChunkDraft{std::nullopt, "two", {"Intro", "Details"}, "", 1, 1};
  // Every vector of this embedder is 4 TiB.
  ScriptedEmbedder wide({}, std::size_t{1} << 40);
  auto r = rt::block_on(ingest_episode_inner(storage_, wide, *clock_, episode_, drafts, headings_));
  ASSERT_FALSE(r);
  // The size check runs before the embedder is called or anything is written.
  EXPECT_TRUE(storage_detail(r.error()).starts_with("episode too large to ingest: 5 chunks and sections of "))
      << r.error().message();
  EXPECT_TRUE(wide.calls.empty());
  EXPECT_TRUE(storage_.writes.empty());
}
