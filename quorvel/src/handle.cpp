/*
 * Opens a Quorvel handle and derives modified copies of one. Opening resolves the embedder and the
 * reranker from their weight directories and falls back to no-op versions when loading fails, so
 * missing weights alone never fail an open. It then builds the graph, verify and consolidator
 * pipelines from the environment, connects storage by URL scheme unless a store was passed in,
 * binds storage to the pipelines and starts their workers. Last, it assembles the handle. The
 * with_* methods copy the handle and replace one member, and forget and snapshot hand their work
 * to storage.
 */
#include "quorvel/engine/handle.hpp"

#include "quorvel/core/text.hpp"
#include "quorvel/diag.hpp"
#include "quorvel/embed_native/native_embedder.hpp"
#include "quorvel/engine/embed_cache.hpp"
#include "quorvel/engine/settings.hpp"
#include "quorvel/rerank_native/native_reranker.hpp"
#include "quorvel/storage_embedded/storage.hpp"
#include "quorvel/storage_postgres/storage.hpp"
#include "quorvel/storage_vesk/storage.hpp"
#include "quorvel/core/env.hpp"
#include "quorvel/core/text.hpp"

namespace quorvel {

namespace {

constexpr std::string_view kTarget = "quorvel::handle";

// Largest permit count the limiter accepts.
constexpr std::uint64_t kMaxPermits = (std::uint64_t{1} << 61) - 1;

// A function-local static, so every open in the process shares it; its first() decides whether
// this resolve writes the backend log line.
diag::Once& embedder_log_once() {
  static diag::Once once;
  return once;
}

diag::Once& reranker_log_once() {
  static diag::Once once;
  return once;
}

// Tries the native embedder in the configured directory. On failure it logs the load error and
// returns a NoopEmbedder sized from settings, so the caller always gets an embedder.
SharedEmbedder resolve_embedder() {
  std::filesystem::path dir = settings::embedder_dir();
  auto native = NativeEmbedder::open(embed_native::opts_in_dir<NativeEmbedderOpts>(dir));
  if (native) {
    if (embedder_log_once().first())
      diag::info(kTarget, "embedder_backend_resolved", {{"embedder_backend", "native"}, {"weights_dir", dir.string()}});
    return *native;
  }
  // Only the fallback reads a dimension from settings.
  std::uint64_t dim = settings::resolve_embed_dim();
  if (embedder_log_once().first())
    diag::warn(kTarget,
               "granite-r2 weights unavailable at the resolved model dir; falling back to NoopEmbedder (zero "
               "vectors). Vector recall will return empty rows until weights are staged. Install via "
               "`huggingface-cli download ibm-granite/granite-embedding-311m-multilingual-r2 --local-dir "
               "<weights_dir>` or override with QUORVEL_EMBEDDER_DIR=<dir>.",
               {{"error", native.error().message()}, {"weights_dir", dir.string()}, {"fallback_dim", dim}});
  return std::make_shared<NoopEmbedder>(static_cast<std::size_t>(dim));
}

// Same pattern as resolve_embedder, with its own log gate. The fallback needs no dimension.
SharedReranker resolve_reranker() {
  std::filesystem::path dir = settings::reranker_dir();
  auto native = NativeReranker::open(embed_native::opts_in_dir<NativeRerankerOpts>(dir));
  if (native) {
    if (reranker_log_once().first())
      diag::info(kTarget, "reranker_backend_resolved", {{"reranker_backend", "native"}, {"weights_dir", dir.string()}});
    return *native;
  }
  if (reranker_log_once().first())
    diag::warn(kTarget,
               "bge-reranker-v2-m3 unavailable at the resolved model dir; falling back to NoopReranker (recall "
               "budget skips the rerank pass per RETRIEVE-06 contract). Install via `huggingface-cli download "
               "BAAI/bge-reranker-v2-m3 --local-dir <weights_dir>` or override with QUORVEL_RERANKER_DIR=<dir>.",
               {{"error", native.error().message()}, {"weights_dir", dir.string()}});
  return std::make_shared<NoopReranker>();
}

std::string_view scheme_of(std::string_view url) {
  auto pos = url.find("://");
  return pos == std::string_view::npos ? url : url.substr(0, pos);
}

// The backend of the scheme: embedded SQLite, PostgreSQL or vesk (which
// needs the embedder's dimension for its indexes).
rt::Task<StorageResult<SharedStorage>> connect_backend(const std::string& url, SharedKeyword& keyword,
                                                       std::size_t dim) {
  // Each branch assigns the same connected store to keyword, so one backend object serves as both
  // storage and keyword index.
  std::string_view scheme = scheme_of(url);
  if (scheme == "memory" || scheme == "sqlite") {
    auto store = co_await EmbeddedStorage::connect(url);
    if (!store) co_return std::unexpected(std::move(store.error()));
    keyword = *store;
    co_return SharedStorage(*store);
  }
  if (scheme == "postgres" || scheme == "postgresql") {
    // Blank counts as unset; any other value is passed on as written.
    std::optional<std::string> admin = env::utf8("QUORVEL_ADMIN_URL");
    // For example, an admin URL of only spaces is treated like an unset variable.
    if (admin && text::trim_unicode_space(*admin).empty()) admin.reset();
    auto store = co_await PostgresStorage::connect_with_admin(url, std::move(admin));
    if (!store) co_return std::unexpected(std::move(store.error()));
    keyword = *store;
    co_return SharedStorage(*store);
  }
  if (scheme == "vesk") {
    auto store = co_await storage_vesk::VeskStorage::connect_with_dim(url, dim);
    if (!store) co_return std::unexpected(std::move(store.error()));
    keyword = *store;
    co_return SharedStorage(*store);
  }
  // Any other scheme, including the empty one, ends here. The scheme goes through redact_url
  // before it enters the error.
  co_return std::unexpected(StorageError::unsupported_scheme(text::redact_url(scheme)));
}

}  // namespace

// The embedder is resolved before the URL is looked at, so its fallback warning can appear even
// when connecting fails afterwards.
rt::Task<Result<Quorvel>> Quorvel::open(std::string url) {
  SharedEmbedder embedder = resolve_embedder();
  co_return co_await open_with_embedder(std::move(url), std::move(embedder));
}

rt::Task<Result<Quorvel>> Quorvel::open_with_embedder(std::string url, SharedEmbedder embedder) {
  // Null storage and keyword tell open_impl to connect from the URL.
  co_return co_await open_impl(std::move(url), nullptr, nullptr, std::move(embedder));
}

rt::Task<Result<Quorvel>> Quorvel::open_with_storage(SharedStorage storage, SharedKeyword keyword,
                                                     SharedEmbedder embedder) {
  // The URL is only read when storage is null; a null storage here sends the empty URL to
  // connect_backend, which fails as an unsupported scheme.
  std::string no_url;
  co_return co_await open_impl(std::move(no_url), std::move(storage), std::move(keyword), std::move(embedder));
}

rt::Task<Result<Quorvel>> Quorvel::open_impl(std::string url, SharedStorage connected, SharedKeyword keyword,
                                             SharedEmbedder embedder) {
  // The cache wrapper is applied first, so the dimension passed to connect_backend is read from
  // the wrapped embedder.
  embedder = maybe_cached_embedder(std::move(embedder));
  SharedClock clock = HlcClock::make();
  SharedTokenCounter token_counter = make_token_counter(settings::embedder_dir() / "tokenizer.json");
  SharedReranker reranker = resolve_reranker();

  auto graph_pipeline =
      GraphPipelineHandle::make(std::make_shared<NoopExtractor>(), GraphPipelineHandle::initial_state_from_env());
  std::shared_ptr<Verifier> verifier = std::make_shared<NoopVerifier>();
  auto consolidator = ConsolidatorPipelineHandle::backend_from_env();
  // A bad consolidator backend setting ends the open before any storage connection is made.
  if (!consolidator) co_return std::unexpected(std::move(consolidator.error()));
  bool verify_on = VerifierPipelineHandle::initial_state_from_env();
  bool consolidate_on = ConsolidatorPipelineHandle::initial_state_from_env();
  auto verify_pipeline = VerifierPipelineHandle::make(verifier, verify_on);
  auto consolidator_pipeline = ConsolidatorPipelineHandle::make(*consolidator, consolidate_on);

  StorageResult<SharedStorage> storage = connected;
  // The vesk backend sizes its indexes from this dimension.
  if (!connected) storage = co_await connect_backend(url, keyword, embedder->dim());
  if (!storage) co_return std::unexpected(QuorvelError(std::move(storage.error())));

  // Storage and clock are bound before any worker is spawned. Workers start only for pipelines
  // switched on at open.
  verify_pipeline->bind_storage(*storage);
  verify_pipeline->bind_clock(clock);
  consolidator_pipeline->bind_storage(*storage);
  if (verify_on) verify_pipeline->spawn_worker_if_idle();
  if (consolidate_on) consolidator_pipeline->spawn_worker_if_idle();

  Quorvel q;
  q.storage_ = *storage;
  // Retrieval's native fusion runs on the vesk backend.
  if (std::dynamic_pointer_cast<storage_vesk::VeskStorage>(*storage)) q.vesk_storage_ = *storage;
  q.keyword_ = std::move(keyword);
  q.embedder_ = std::move(embedder);
  q.clock_ = std::move(clock);
  q.reranker_ = std::move(reranker);
  q.graph_pipeline_ = std::move(graph_pipeline);
  q.verify_pipeline_ = std::move(verify_pipeline);
  q.consolidator_pipeline_ = std::move(consolidator_pipeline);
  q.reflect_supervisor_ = std::make_shared<NoopReflectSupervisor>();
  q.boost_cache_ = std::make_shared<BoostCache>(static_cast<std::size_t>(boost_cache_capacity()));
  // The configured concurrency is clamped to kMaxPermits before it becomes the semaphore's permit
  // count.
  q.prewarm_limiter_ = std::make_shared<rt::Semaphore>(
      static_cast<std::size_t>(std::min(settings::resolve_prewarm_concurrency(), kMaxPermits)));
  q.token_counter_ = std::move(token_counter);
  co_return q;
}

// The copy shares every other member with this handle. A dimension mismatch only logs a warning
// and never stops the swap.
Quorvel Quorvel::with_embedder(SharedEmbedder embedder) const {
  Quorvel q = *this;
  std::size_t store_dim = embedder_->dim();
  std::size_t new_dim = embedder->dim();
  if (store_dim != new_dim)
    diag::warn(kTarget,
               "with_embedder: dim mismatch — silently swapping; vector index is sized for store_dim. Use "
               "try_with_embedder() to refuse the swap, or open_with_embedder() for a fresh handle.",
               {{"store_dim", store_dim}, {"new_dim", new_dim}});
  q.embedder_ = maybe_cached_embedder(std::move(embedder));
  return q;
}

Quorvel Quorvel::with_reranker(SharedReranker reranker) const {
  Quorvel q = *this;
  q.reranker_ = std::move(reranker);
  return q;
}

rt::Task<Result<ForgetReceipt>> Quorvel::forget(ForgetRequest request) const {
  co_return co_await forget::run(storage_, clock_, std::move(request));
}

// Commits an empty batch in the dev scope and returns the Lsn storage assigns to it.
rt::Task<Result<Lsn>> Quorvel::snapshot() const {
  SharedStorage storage = storage_;
  auto lsn = co_await storage->atomic_write(Scope::dev(), {});
  co_return lift(std::move(lsn));
}

}  // namespace quorvel
