/*
 * Checks the bake-off that chooses among chunkings of one document. It tests each scoring metric
 * against tables of cases, ChunkSelector's weighted score and its choice of winner, run_bakeoff
 * with fixed generators and a scripted embedder, and an ingest that stores the winner. The
 * embedder fake records each batch call and by default answers with word_hash_embedding of each
 * text. The tests therefore compare vectors and count calls to see which stages ran.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fakes.hpp"
#include "quorvel/diag.hpp"
#include "quorvel/ingest/bakeoff.hpp"
#include "quorvel/ingest/episode_index.hpp"
#include "quorvel/ingest/pipeline.hpp"
#include "quorvel/ingest/segment.hpp"

using namespace quorvel;
using fakes::RecordingStorage;
using fakes::ScriptedEmbedder;
using fakes::word_hash_embedding;

namespace {

using Rows = ScriptedEmbedder::Rows;
// Used both as a weight and as an embedding component, to check how NaN scores rank.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Only text and tokens are set; span keeps its default, so block integrity must find the draft by
// its text.
ChunkDraft draft(std::string text, std::uint32_t tokens = 0) {
  ChunkDraft d;
  d.text = std::move(text);
  d.tokens = tokens;
  return d;
}

// An embedder answer that carries a backend storage error; the expected messages render it as
// "storage: backend: " followed by the text.
Rows fail(std::string text) { return std::unexpected(QuorvelError(StorageError::backend(std::move(text)))); }

}  // namespace

TEST(BakeoffMetrics, Cosine) {
  struct Case {
    std::vector<float> a, b;
    float expected;
  };
  // {3, 4} and {4, 3} give 24 / 25 = 0.96. Vectors of different lengths, empty vectors and a
  // vector with a zero norm all score 0.
  const Case cases[] = {
      {{1, 0}, {1, 0}, 1.0f},  {{1, 0}, {-2, 0}, -1.0f}, {{1, 0}, {0, 3}, 0.0f},
      {{3, 4}, {4, 3}, 0.96f}, {{1, 2}, {1, 2, 3}, 0.0f}, {{}, {}, 0.0f},
      {{0, 0}, {1, 1}, 0.0f},  {{1e-30f, 0}, {1, 0}, 0.0f},  // a norm below 1e-12 counts as zero
  };
  for (const auto& c : cases) EXPECT_NEAR(metrics::cosine_f32(c.a, c.b), c.expected, 1e-6) << c.a.size();
}

TEST(BakeoffMetrics, SizeCompliance) {
  struct Case {
    std::vector<std::uint32_t> tokens;
    std::uint32_t target;
    float expected;
  };
  // The cases trace the rule. A chunk at its target scores 1 and 5 of 10 scores 0.5. 15 of 10 also
  // scores 0.5, since {15, 10} averages 0.5 and 1 to 0.75. 20 or more of 10 scores 0. A target of
  // 0 scores 1 whatever the sizes, and no drafts score 0.
  const Case cases[] = {
      {{10}, 10, 1.0f}, {{20}, 10, 0.0f},         {{35}, 10, 0.0f}, {{5}, 10, 0.5f},
      {{15, 10}, 10, 0.75f}, {{7, 99}, 0, 1.0f}, {{}, 10, 0.0f},
  };
  for (const auto& c : cases) {
    std::vector<ChunkDraft> drafts;
    for (auto t : c.tokens) drafts.push_back(draft("x", t));
    EXPECT_FLOAT_EQ(SizeComplianceMetric::score(drafts, c.target), c.expected);
  }
}

TEST(BakeoffMetrics, CohesionAndCoherence) {
  const Embedding x{1, 0}, y{0, 1}, xy{1, 1};
  struct Case {
    std::vector<Embedding> e;
    float intra, contextual;
  };
  // Intra cohesion maps the mean cosine over all pairs from [-1, 1] to [0, 1], so orthogonal x and
  // y give 0.5. Contextual coherence is 1 minus the mean cosine of neighbours, so two equal
  // vectors give 0. For {x, xy, y}, all pairs give 0.7071, 0 and 0.7071, and both neighbour pairs
  // give 0.7071. Fewer than two embeddings score 1 on both metrics.
  const Case cases[] = {
      {{}, 1, 1},
      {{x}, 1, 1},
      {{x, x}, 1, 0},
      {{x, y}, 0.5f, 1},
      {{x, y, x}, (1.0f / 3 + 1) * 0.5f, 1},  // pairs 0, 1, 0
      {{x, xy, y}, ((0.70710678f * 2) / 3 + 1) * 0.5f, 1 - 0.70710678f},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(IntrachunkCohesionMetric::score_from_embeddings(c.e), c.intra, 1e-6) << c.e.size();
    EXPECT_NEAR(ContextualCoherenceMetric::score_from_embeddings(c.e), c.contextual, 1e-6) << c.e.size();
  }
}

TEST(BakeoffMetrics, BlockIntegrity) {
  const std::string source =
      "Para one.\n\n- item a\n- item b\n\n> quoted words\n\n```\ncode line\n```\n\nLast para ends here.";
  BlockIntegrityMetric m(source);
  struct Case {
    ChunkDraft d;
    float expected;
  };
  // "whatever" does not occur in the source, so these cases are scored from the span's end alone.
  auto spanned = [](std::uint64_t end) {
    ChunkDraft d = draft("whatever");
    d.span = std::pair<std::uint64_t, std::uint64_t>{0, end};
    return d;
  };
  // A draft ending on a block end scores 1, one ending inside a block scores 0.5, and text not
  // found verbatim scores 0.75. "Para one." ends at byte 9, so an end of 7 is within the allowance
  // while 6 is 3 bytes short.
  const Case cases[] = {
      {draft("Para one."), 1.0f},             // the first paragraph's end
      {draft("Para"), 0.5f},                  // mid paragraph
      {draft("item a"), 1.0f},                // a list item's end
      {draft("quoted words"), 1.0f},          // inside a quote, at its end
      {draft("Last para ends here."), 1.0f},  // the source's end
      {draft("Para one. - item a"), 0.75f},   // not verbatim in the source
      {draft(""), 1.0f},
      {spanned(7), 1.0f},                     // within 2 bytes of the end at 9
      {spanned(6), 0.5f},
      {spanned(10'000), 1.0f},                // clamped to the source length
  };
  for (const auto& c : cases) EXPECT_FLOAT_EQ(m.score(c.d), c.expected) << c.d.text;
  // An empty source scores any draft 1.
  EXPECT_FLOAT_EQ(BlockIntegrityMetric("").score(draft("anything")), 1.0f);
}

TEST(BakeoffMetrics, ReferenceIntegrityWithoutEntities) {
  MetricContext ctx;
  struct Case {
    std::string text;
    float expected;
  };
  // A chunk whose first word is a pronoun scores 0.3. Leading spaces and trailing punctuation are
  // skipped, case is ignored, and neither a following ASCII digit nor a no-break space extends the
  // word. A leading bracket, a following non-ASCII letter or a longer word ("Itself") keeps the
  // score at 1. Only the first word counts, and "Whose" is not penalised.
  const Case cases[] = {
      {"It rains.", 0.3f},   {"These, too", 0.3f}, {"  THEY!! said", 0.3f}, {"which1 x", 0.3f},
      {"Itself", 1.0f},      {"(they said", 1.0f}, {"Theyé", 1.0f},         {"", 1.0f},
      {"   ", 1.0f},         {"42 they", 1.0f},    {"Whose", 1.0f},         {"its\xc2\xa0own", 0.3f},
  };
  for (const auto& c : cases) EXPECT_FLOAT_EQ(ReferenceIntegrityMetric::score(draft(c.text), ctx), c.expected) << c.text;
}

TEST(BakeoffMetrics, ReferenceIntegrityWithEntities) {
  MetricContext none;
  // An entity list that is present but empty switches the pronoun check off.
  none.entities = std::vector<EntityRef>{};
  EXPECT_FLOAT_EQ(ReferenceIntegrityMetric::score(draft("It rains"), none), 1.0f);

  MetricContext ctx;
  ctx.entities = std::vector<EntityRef>{{"Alice", {"Al"}}, {"Ωmega", {}}};
  struct Case {
    std::string text;
    float expected;
  };
  // With entities, a chunk that opens with a name or alias at a word boundary scores 0.3. The
  // match is case-sensitive. A following letter, digit (non-ASCII too) or underscore leaves no
  // boundary, while an apostrophe or hyphen ends the name. A pronoun alone is no longer penalised.
  const Case cases[] = {
      {"Alice went", 0.3f}, {"  Alice's cat", 0.3f}, {"Alice", 0.3f}, {"Alicent", 1.0f}, {"Alice_x", 1.0f},
      {"Al said", 0.3f},    {"Ala", 1.0f},           {"alice", 1.0f}, {"Ωmega-3", 0.3f}, {"Ωmegaé", 1.0f},
      {"Ωmega٣", 1.0f},  // an Arabic-Indic digit is alphanumeric
      {"It", 1.0f},
  };
  for (const auto& c : cases) EXPECT_FLOAT_EQ(ReferenceIntegrityMetric::score(draft(c.text), ctx), c.expected) << c.text;
  // An empty needle does not count as a match.
  EXPECT_FALSE(metrics::word_boundary_starts("anything", ""));
}

TEST(ChunkSelector, ScoresAndPicksTheBest) {
  MetricContext ctx;
  ctx.source = "One two.";
  ctx.target_tokens = 10;
  // No drafts: size 0, intra 1, contextual 1, block 0, reference 0.
  const CandidateWithEmbeddings empty;
  // The metric scores combine as a weighted sum. All weights 1 give 0 + 1 + 1 + 0 + 0 = 2, and {0,
  // 2, 3, 0, 0} gives 2 + 3 = 5.
  EXPECT_FLOAT_EQ(ChunkSelector::score_candidate(empty, ctx, {1, 1, 1, 1, 1}), 2.0f);
  EXPECT_FLOAT_EQ(ChunkSelector::score_candidate(empty, ctx, {0, 2, 3, 0, 0}), 5.0f);

  CandidateWithEmbeddings exact{{draft("One two.", 10)}, {{1, 0}}};
  CandidateWithEmbeddings half{{draft("One", 5)}, {{1, 0}}};
  // size 1, intra 1, contextual 1, block 1 (paragraph end), reference 1
  EXPECT_FLOAT_EQ(ChunkSelector::score_candidate(exact, ctx, {1, 1, 1, 1, 1}), 5.0f);

  struct Case {
    std::vector<CandidateWithEmbeddings> candidates;
    MetricWeights weights;
    std::size_t chosen;
  };
  // With only size weighted, half scores 0.5 and exact scores 1, so exact wins in either order.
  // With only intra weighted, empty and a one-draft candidate both score 1, and the tie goes to
  // index 0.
  const Case cases[] = {
      {{half, exact}, {1, 0, 0, 0, 0}, 1},
      {{exact, half}, {1, 0, 0, 0, 0}, 0},
      {{half, half}, {1, 1, 1, 1, 1}, 0},       // a tie keeps the earlier one
      {{half, exact}, {kNaN, 0, 0, 0, 0}, 0},   // every score NaN: the first
      {{empty, half}, {0, 1, 0, 0, 0}, 0},
  };
  for (const auto& c : cases) {
    auto r = ChunkSelector::select_with_embeddings(c.candidates, ctx, c.weights);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, c.chosen);
  }
  // A NaN score never wins over a number.
  CandidateWithEmbeddings nan_vectors{{draft("One", 5)}, {{kNaN, 1}, {1, 0}}};
  // The NaN component makes the intra cohesion of nan_vectors NaN, against 1 for half.
  auto r = ChunkSelector::select_with_embeddings(std::vector{half, nan_vectors}, ctx, {0, 1, 0, 0, 0});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, 0u);

  // An empty candidate list is an error rather than a choice of index 0.
  auto none = ChunkSelector::select_with_embeddings({}, ctx, {1, 1, 1, 1, 1});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), QuorvelError(StorageError::backend("select_with_embeddings: candidates must not be empty")));
}

namespace {

// A generator with a fixed answer that remembers what it was given.
class FixedGenerator final : public CandidateGenerator {
 public:
  // Returns the same answer on each call. The mutable fields let the const generate record the
  // call count, how many unit embeddings it was handed and the (max_tokens, overlap) budget.
  FixedGenerator(std::string name, Result<std::vector<ChunkDraft>> answer)
      : name_(std::move(name)), answer_(std::move(answer)) {}
  Result<std::vector<ChunkDraft>> generate(std::string_view, const GeneratorContext& ctx,
                                           const TokenCounter&) const override {
    ++calls;
    units_seen = ctx.unit_embeddings.size();
    budget_seen = {ctx.max_tokens, ctx.overlap};
    return answer_;
  }
  std::string name() const override { return name_; }

  mutable int calls = 0;
  mutable std::size_t units_seen = 0;
  mutable std::pair<std::uint64_t, std::uint64_t> budget_seen;

 private:
  std::string name_;
  Result<std::vector<ChunkDraft>> answer_;
};

// Starts with a level-1 heading of 7 code points, matching the fixture's HeadingRecord {"Title",
// 0, 7, 1}, and two paragraphs follow it.
const std::string kText =
    "# Title\n\nFirst sentence here. Second sentence follows.\n\nAnother paragraph with several words in it.\n";

class RunBakeoffTest : public ::testing::Test {
 protected:
  // Drafts of exactly the target size: the best size compliance.
  std::vector<ChunkDraft> sized_drafts() {
    return {draft("First sentence here. Second sentence follows.", 8),
            draft("Another paragraph with several words in it.", 8)};
  }
  // The returned pointer stays valid while config_.generators owns the generator, so tests can
  // read its records after the run. Clearing the list ends that.
  FixedGenerator* add(std::string name, Result<std::vector<ChunkDraft>> answer) {
    auto g = std::make_unique<FixedGenerator>(std::move(name), std::move(answer));
    FixedGenerator* raw = g.get();
    config_.generators.push_back(std::move(g));
    return raw;
  }
  // Every run uses a budget of 8 tokens with an overlap of 2.
  Result<ScoredCandidate> run(ScriptedEmbedder& embedder) {
    return rt::block_on(run_bakeoff(headings_, kText, config_, embedder, counter_, 8, 2));
  }

  BakoffConfig config_;
  SurrogateTokenCounter counter_;
  std::vector<HeadingRecord> headings_{{"Title", 0, 7, 1}};
};

}  // namespace

TEST_F(RunBakeoffTest, StructuralOnlyUnlessMoreCandidatesAreAllowed) {
  config_.weights = {1, 0, 0, 0, 0};
  // A limit of 0 or 1 leaves room only for the structural candidate, so the added generator is not
  // called.
  for (std::size_t max : {0u, 1u}) {
    config_.max_candidates = max;
    config_.generators.clear();
    FixedGenerator* g = add("sized", sized_drafts());
    ScriptedEmbedder embedder;
    auto r = run(embedder);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->name, "structural");
    EXPECT_EQ(g->calls, 0);
    // The winner must equal the structural chunker run directly with the same budget and counter.
    auto structural = chunk_markdown_with_headings_with_counter(kText, 8, 2, counter_).drafts;
    EXPECT_EQ(r->drafts, structural);
    ASSERT_EQ(r->embeddings.size(), structural.size());
    for (std::size_t i = 0; i < structural.size(); ++i) EXPECT_EQ(r->embeddings[i], word_hash_embedding(structural[i].text));
    EXPECT_EQ(r->headings, headings_);
    // Units, then the one candidate.
    EXPECT_EQ(embedder.calls.size(), 2u);
  }
}

TEST_F(RunBakeoffTest, DropsFaultyGeneratorsAndPicksTheBest) {
  // Structural and the first three generators are tried. broken fails and idle yields nothing, so
  // both are logged and dropped. sized then wins on size compliance, because both its drafts hit
  // the target of 8.
  config_.max_candidates = 4;
  config_.weights = {1, 0, 0, 0, 0};
  FixedGenerator* broken = add("broken", std::unexpected(QuorvelError(StorageError::backend("nope"))));
  FixedGenerator* idle = add("idle", std::vector<ChunkDraft>{});
  FixedGenerator* sized = add("sized", sized_drafts());
  FixedGenerator* late = add("late", sized_drafts());  // beyond the limit: the skipped ones still count
  diag::ScopedCapture capture;
  ScriptedEmbedder embedder;
  auto r = run(embedder);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->name, "sized");
  EXPECT_EQ(r->drafts, sized_drafts());
  EXPECT_EQ(r->embeddings, (std::vector<Embedding>{word_hash_embedding(sized_drafts()[0].text),
                                                   word_hash_embedding(sized_drafts()[1].text)}));
  EXPECT_EQ(broken->calls + idle->calls + sized->calls, 3);
  EXPECT_EQ(late->calls, 0);
  // Generators receive the unit embeddings from the first embedder call, one for each segment unit
  // of the text.
  EXPECT_EQ(sized->units_seen, segment::segment_units(kText, true).size());
  EXPECT_GT(sized->units_seen, 0u);
  EXPECT_EQ(sized->budget_seen, (std::pair<std::uint64_t, std::uint64_t>{8, 2}));

  // The log's err field renders the error as "storage: backend: nope".
  auto errored = capture->with_message("generator errored; dropping from bake-off");
  ASSERT_EQ(errored.size(), 1u);
  EXPECT_EQ(errored[0].level, diag::Level::Warn);
  EXPECT_EQ(errored[0].field_text("generator"), "broken");
  EXPECT_EQ(errored[0].field_text("err"), "storage: backend: nope");
  auto dropped = capture->with_message("generator produced no chunks; dropping");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].field_text("generator"), "idle");
  // Units, structural, sized.
  EXPECT_EQ(embedder.calls.size(), 3u);
}

TEST_F(RunBakeoffTest, EmbeddingFaultsEndTheBakeoff) {
  // Default weights apply here; only the faulty embedder call decides the outcome.
  config_.max_candidates = 3;
  add("sized", sized_drafts());
  add("other", sized_drafts());
  const std::string tail = "; refusing to zero-fill (would corrupt vector storage)";
  const std::size_t units = segment::segment_units(kText, true).size();
  struct Case {
    std::size_t faulty_call;  // 0 units, 1 structural, 2 sized
    bool error;               // else one row too few
    std::string message;
  };
  const Case cases[] = {
      {0, true, "run_bakeoff: unit embed_batch failed: storage: backend: down" + tail},
      {0, false, "run_bakeoff: unit embed_batch returned " + std::to_string(units - 1) + " rows, expected " +
                     std::to_string(units) + tail},
      {1, true, "run_bakeoff: chunk embed_batch for candidate 'structural' failed: storage: backend: down" + tail},
      {2, false, "run_bakeoff: chunk embed_batch for candidate 'sized' returned 1 rows, expected 2" + tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The callback sees each batch with its call index. Returning nullopt keeps the default
    // word-hash answer; otherwise the batch fails, or it is answered one row short by leaving out
    // the last text.
    ScriptedEmbedder embedder([&](const std::vector<std::string>& texts, std::size_t call) -> std::optional<Rows> {
      if (call != c.faulty_call) return std::nullopt;
      if (c.error) return fail("down");
      std::vector<Embedding> rows;
      for (std::size_t i = 0; i + 1 < texts.size(); ++i) rows.push_back(word_hash_embedding(texts[i]));
      return rows;
    });
    auto r = run(embedder);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), QuorvelError(StorageError::backend(c.message)));
    EXPECT_EQ(embedder.calls.size(), c.faulty_call + 1);  // nothing embedded after the fault
  }
}

TEST_F(RunBakeoffTest, IngestStoresTheWinnersChunksAndVectors) {
  // A limit of 2 admits structural and sized, and with only size weighted, sized wins with its
  // drafts of exactly 8 tokens.
  config_.max_candidates = 2;
  config_.max_tokens = 8;
  config_.overlap = 2;
  config_.weights = {1, 0, 0, 0, 0};
  add("sized", sized_drafts());
  RecordingStorage storage;
  ScriptedEmbedder embedder;
  SharedClock clock = HlcClock::make();
  Episode episode = Episode::make(Scope::dev(), "doc.md", kText, *clock);
  auto lsn = rt::block_on(ingest_episode_with_bakeoff(storage, embedder, *clock, counter_, episode, &config_, 8, 2));
  ASSERT_TRUE(lsn) << lsn.error().message();
  ASSERT_EQ(storage.writes.size(), 1u);
  const auto& ops = storage.writes[0].ops;
  // Two chunks, one section ("Title"), the version's record, the episode's index records.
  ASSERT_EQ(ops.size(), 2u + 2 * (2 + 1) + 1 + episode_index::keys(episode).size());
  for (std::size_t i = 0; i < 2; ++i) {
    // The checks read the vector upserts at ops 3 and 5. They expect the winner's text in the
    // metadata and the vector that the bake-off computed.
    const auto& vec = std::get<write_op::VectorUpsert>(ops[3 + 2 * i]);
    EXPECT_EQ(vec.metadata["text"], sized_drafts()[i].text);
    EXPECT_EQ(vec.embedding, word_hash_embedding(sized_drafts()[i].text));
  }
  // Units, two candidates, then the summaries: no chunk embedding of its own.
  EXPECT_EQ(embedder.calls.size(), 4u);

  // Without a configuration the default 500/100 cut is used whatever is passed.
  RecordingStorage plain;
  ScriptedEmbedder plain_embedder;
  ASSERT_TRUE(rt::block_on(ingest_episode_with_bakeoff(plain, plain_embedder, *clock, counter_, episode, nullptr, 8, 2)));
  const auto& plain_ops = plain.writes.at(0).ops;
  auto whole = chunk_markdown_with_headings_with_counter(kText, 500, 100, counter_).drafts;
  // The whole text fits in one 500-token draft, so ops[3] carries that draft's text.
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(std::get<write_op::VectorUpsert>(plain_ops[3]).metadata["text"], whole[0].text);
}
