// The engine with native models in its model directories, and its fallback
// when they cannot be opened.
#include <gtest/gtest.h>

#include <cstdlib>

#include "quorvel/diag.hpp"
#include "quorvel/embed_native/native_embedder.hpp"
#include "quorvel/engine/handle.hpp"
#include "quorvel/engine/scoped.hpp"
#include "quorvel/rt.hpp"
#include "tiny_models.hpp"

using namespace quorvel;

namespace {

// Points the engine at the staged model directories through the environment for the lifetime of a
// test. The constructor also clears QUORVEL_CONSOLIDATOR_BACKEND and QUORVEL_EMBED_DIM so they
// don't affect which backend is chosen. The destructor unsets only the two directory variables.
class ModelDirs {
 public:
  ModelDirs(const std::filesystem::path& e, const std::filesystem::path& r) {
    ::setenv("QUORVEL_EMBEDDER_DIR", e.c_str(), 1);
    ::setenv("QUORVEL_RERANKER_DIR", r.c_str(), 1);
    ::unsetenv("QUORVEL_CONSOLIDATOR_BACKEND");
    ::unsetenv("QUORVEL_EMBED_DIM");
  }
  ~ModelDirs() {
    ::unsetenv("QUORVEL_EMBEDDER_DIR");
    ::unsetenv("QUORVEL_RERANKER_DIR");
  }
};

// Three sections, each longer than one chunk's budget.
std::string document() {
  // Three sections, each a "# word" heading followed by 400 words chosen by (s*11 + i*(s+3) + i/7)
  // % 28. For example, section 1 starts with words()[11], "lima".
  std::string doc;
  const auto& w = tiny::words();
  for (std::size_t s = 0; s < 3; ++s) {
    doc += "# " + w[s] + "\n\n";
    for (std::size_t i = 0; i < 400; ++i) doc += w[(s * 11 + i * (s + 3) + i / 7) % w.size()] + " ";
    doc += "\n\n";
  }
  return doc;
}

}  // namespace

TEST(NativeEngine, ModelsFromTheModelDirectoriesEmbedIngestAndRecall) {
  tiny::TempDir e, r;
  tiny::EmbedderShape shape;
  shape.max_positions = 512;
  tiny::stage_embedder(e.path(), shape);
  tiny::stage_reranker(r.path());
  ModelDirs dirs(e.path(), r.path());
  // Resolution events are logged once per process. Without rearming, an earlier test in the same
  // binary would suppress them and the counts of 1 would fail.
  diag::rearm_once_guards();  // the backends are logged once per process
  diag::ScopedCapture cap;
  auto q = rt::block_on(Quorvel::open("memory://"));
  ASSERT_TRUE(q) << q.error().message();
  auto chosen = cap->with_message("embedder_backend_resolved");
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(chosen[0].field_text("weights_dir"), e.path().string());
  EXPECT_EQ(cap->count("reranker_backend_resolved"), 1u);
  EXPECT_TRUE(q->reranker()->applies());

  Scope scope = Scope::make("native").value();
  auto lsn = rt::block_on(q->ingest(Episode::make(scope, "doc:1", document(), *q->clock())));
  ASSERT_TRUE(lsn) << lsn.error().message();

  // A second embedder, opened directly on the same three files, serves as the reference the
  // engine's vectors must equal.
  auto direct = NativeEmbedder::open({e.path() / "model.safetensors", e.path() / "tokenizer.json",
                                      e.path() / "config.json", std::nullopt});
  ASSERT_TRUE(direct);
  auto scoped = q->scoped(scope);
  auto all = rt::block_on(scoped.recall(Query::of("alpha")));
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_GE(all->size(), 3u);
  // For each stored chunk, recalling by its own text must return that chunk first with a score
  // near 1. The engine's embedding of the text must also be bit-equal to the direct model's.
  for (const Hit& chunk : *all) {
    auto hits = rt::block_on(scoped.recall(Query::of(chunk.text)));
    ASSERT_TRUE(hits) << hits.error().message();
    ASSERT_FALSE(hits->empty());
    EXPECT_EQ(hits->front().text, chunk.text);
    EXPECT_NEAR(hits->front().score, 1.0f, 1e-4) << "the stored vector is the model's vector of the same text";
    std::string_view text = chunk.text;
    auto engine_vec = rt::block_on(q->embedder()->embed_batch(std::span(&text, 1)));
    auto model_vec = rt::block_on((*direct)->embed_batch(std::span(&text, 1)));
    ASSERT_TRUE(engine_vec && model_vec);
    EXPECT_EQ(*engine_vec, *model_vec);
  }
}

// A truncated config and missing reranker weights make both models fail to open. The engine still
// opens: it embeds 768-wide zero vectors and skips reranking. The engine is opened twice to show
// that each warning is logged once per process, not once per open.
TEST(NativeEngine, UnusableModelsFallBackWithOneWarningEach) {
  tiny::TempDir e, r;
  tiny::stage_embedder(e.path());
  tiny::stage_reranker(r.path());
  tiny::write_text(e.path() / "config.json", "{");
  std::filesystem::remove(r.path() / "model.safetensors");
  ModelDirs dirs(e.path(), r.path());
  diag::rearm_once_guards();  // the warnings come once per process
  diag::ScopedCapture cap;
  for (int i = 0; i < 2; ++i) {
    auto q = rt::block_on(Quorvel::open("memory://"));
    ASSERT_TRUE(q) << q.error().message();
    EXPECT_EQ(q->embedder()->dim(), 768u);
    EXPECT_FALSE(q->reranker()->applies());
    std::string_view text = "alpha";
    auto v = rt::block_on(q->embedder()->embed_batch(std::span(&text, 1)));
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)[0], Embedding(768, 0.0f));
  }
  auto warns = cap->events();
  std::vector<diag::Event> embedder, reranker;
  for (auto& ev : warns) {
    // Events are sorted by message prefix; the error text and fallback_dim fields are checked on
    // the single match.
    if (ev.message.starts_with("granite-r2 weights unavailable")) embedder.push_back(ev);
    if (ev.message.starts_with("bge-reranker-v2-m3 unavailable")) reranker.push_back(ev);
  }
  ASSERT_EQ(embedder.size(), 1u);
  EXPECT_TRUE(embedder[0].field_text("error")->starts_with("config: failed to parse JSON: "));
  EXPECT_EQ(embedder[0].field_text("fallback_dim"), "768");
  ASSERT_EQ(reranker.size(), 1u);
  EXPECT_EQ(reranker[0].field_text("error"), "weights: safetensors read from " +
                                                 (r.path() / "model.safetensors").string() +
                                                 " failed: No such file or directory (os error 2)");
}
