#include <gtest/gtest.h>

#include <filesystem>

#include "backends.hpp"
#include "env_guard.hpp"
#include "quorvel/diag.hpp"
#include "quorvel/engine/handle.hpp"

using namespace quorvel;
using testing_env::EnvGuard;

namespace {

class HandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("quorvel-handle-" + Ulid::generate().to_string());
    std::filesystem::create_directories(dir_);
    env_.set("QUORVEL_EMBEDDER_DIR", (dir_ / "no-embedder").string());
    env_.set("QUORVEL_RERANKER_DIR", (dir_ / "no-reranker").string());
    env_.unset("QUORVEL_CONSOLIDATOR_BACKEND");
    env_.unset("QUORVEL_VERIFY_ENABLED");
    env_.unset("QUORVEL_CONSOLIDATE_ENABLED");
    env_.unset("QUORVEL_EMBED_DIM");
  }
  void TearDown() override { testing_backends::remove_store_dir(dir_); }

  Result<Quorvel> open(const std::string& url) { return rt::block_on(Quorvel::open(url)); }

  std::filesystem::path dir_;
  EnvGuard env_;
};

}  // namespace

TEST_F(HandleTest, OpensEmbeddedWithFallbacksWarnedOncePerProcess) {
  diag::rearm_once_guards();  // whatever opened a handle before in this process
  diag::ScopedCapture capture;
  auto first = open("memory://");
  ASSERT_TRUE(first) << first.error().message();
  auto second = open("sqlite://" + (dir_ / "m.db").string());
  ASSERT_TRUE(second) << second.error().message();

  auto embedder_warn = capture->with_message(
      "granite-r2 weights unavailable at the resolved model dir; falling back to NoopEmbedder (zero vectors). "
      "Vector recall will return empty rows until weights are staged. Install via `huggingface-cli download "
      "ibm-granite/granite-embedding-311m-multilingual-r2 --local-dir <weights_dir>` or override with "
      "QUORVEL_EMBEDDER_DIR=<dir>.");
  ASSERT_EQ(embedder_warn.size(), 1u);
  EXPECT_EQ(embedder_warn[0].target, "quorvel::handle");
  EXPECT_EQ(embedder_warn[0].field_text("fallback_dim"), "768");
  EXPECT_EQ(embedder_warn[0].field_text("weights_dir"), (dir_ / "no-embedder").string());
  EXPECT_TRUE(embedder_warn[0].field_text("error")->starts_with("config: "));
  EXPECT_EQ(capture->count("bge-reranker-v2-m3 unavailable at the resolved model dir; falling back to NoopReranker "
                           "(recall budget skips the rerank pass per RETRIEVE-06 contract). Install via "
                           "`huggingface-cli download BAAI/bge-reranker-v2-m3 --local-dir <weights_dir>` or "
                           "override with QUORVEL_RERANKER_DIR=<dir>."),
            1u);
  EXPECT_EQ(capture->count("BpeTokenCounter init failed; falling back to SurrogateTokenCounter"), 2u);

  const Quorvel& q = *first;
  EXPECT_EQ(q.embedder()->dim(), 768u);
  EXPECT_FALSE(q.reranker()->applies());
  EXPECT_EQ(static_cast<const void*>(dynamic_cast<KeywordPort*>(q.storage().get())),
            static_cast<const void*>(q.keyword().get()));
  EXPECT_FALSE(q.vesk_storage());
  EXPECT_FALSE(q.bakeoff());
  EXPECT_FALSE(q.graph_pipeline()->is_enabled());
  EXPECT_EQ(q.prewarm_limiter()->available(), 4u);
}

TEST_F(HandleTest, RefusesUnknownSchemes) {
  struct Case {
    std::string url;
    std::string message;
  };
  const Case cases[] = {
      {"redis://localhost", "storage: unsupported scheme: redis"},
      {"MEMORY://", "storage: unsupported scheme: MEMORY"},
      {"", "storage: unsupported scheme: "},
      {"memory", "storage: unsupported scheme: embedded: \"memory\" is not a `memory://` or `sqlite:` URL"},
      // Without "://" the whole URL is the scheme; its password is never shown.
      {"postgresql:/user:pw@host/db", "storage: unsupported scheme: postgresql:/***@host/db"},
      {"memory:u:pw@x", "storage: unsupported scheme: memory:***@x"},
      {"sqlite:u:pw@x/", "storage: unsupported scheme: sqlite:***@x/"},
  };
  for (const auto& c : cases) {
    auto q = open(c.url);
    ASSERT_FALSE(q) << c.url;
    EXPECT_EQ(q.error().message(), c.message);
    EXPECT_EQ(q.error().code(), "STORAGE");
  }
  for (std::string url : {"postgres://u:secret@127.0.0.1:1/db", "postgresql://127.0.0.1:1/db", "vesk://h:6380"}) {
    auto q = open(url);
    ASSERT_FALSE(q) << url;
    EXPECT_EQ(q.error().message().find("secret"), std::string::npos);
  }
}

TEST_F(HandleTest, BadConsolidatorBackendFailsEveryOpen) {
  env_.set("QUORVEL_CONSOLIDATOR_BACKEND", "fancy");
  for (std::string url : {"memory://", "redis://x"}) {
    auto q = open(url);
    ASSERT_FALSE(q);
    EXPECT_TRUE(q.error().message().starts_with("storage: backend: QUORVEL_CONSOLIDATOR_BACKEND=\"fancy\" is not one of"))
        << q.error().message();
  }
}

TEST_F(HandleTest, SwitchedOnWorkersFailToStartOnTheEmbeddedBackend) {
  env_.set("QUORVEL_CONSOLIDATE_ENABLED", "1");
  diag::ScopedCapture capture;
  auto q = open("memory://");
  ASSERT_TRUE(q);
  // The worker starts on the runtime; wait for its outcome.
  for (int i = 0; i < 500 && capture->count("consolidator_pipeline_worker_spawn_failed") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto failed = capture->with_message("consolidator_pipeline_worker_spawn_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].field_text("err")->find(
                "embedded backend: subscribe not yet implemented (in-table SKIP-LOCKED queue pending)"),
            std::string::npos);
}

// Snapshots on an empty store of each backend.
class HandleOn : public HandleTest, public ::testing::WithParamInterface<testing_backends::Backend> {};
INSTANTIATE_TEST_SUITE_P(Backends, HandleOn, ::testing::ValuesIn(testing_backends::kAll),
                         testing_backends::BackendName());

TEST_P(HandleOn, SnapshotsIncreaseAndCopiesShare) {
  auto q = open(testing_backends::fresh_store_url(GetParam(), env_));
  ASSERT_TRUE(q);
  Lsn a = rt::block_on(q->snapshot()).value();
  Lsn b = rt::block_on(q->snapshot()).value();
  EXPECT_LT(a, b);

  Quorvel copy = q->with_reranker(std::make_shared<NoopReranker>());
  EXPECT_EQ(copy.storage(), q->storage());
  EXPECT_EQ(copy.clock(), q->clock());
  EXPECT_NE(copy.reranker(), q->reranker());
  Hlc before = q->clock()->last();
  copy.clock()->tick();
  EXPECT_LT(before, q->clock()->last());
}

TEST_F(HandleTest, WithEmbedderWarnsOnlyOnWidthChange) {
  auto q = open("memory://");
  ASSERT_TRUE(q);
  diag::ScopedCapture capture;
  Quorvel same = q->with_embedder(std::make_shared<NoopEmbedder>(768));
  EXPECT_TRUE(capture->events().empty());
  Quorvel other = q->with_embedder(std::make_shared<NoopEmbedder>(384));
  auto events = capture->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field_text("store_dim"), "768");
  EXPECT_EQ(events[0].field_text("new_dim"), "384");
  EXPECT_EQ(other.embedder()->dim(), 384u);
  EXPECT_EQ(q->embedder()->dim(), 768u);
}
