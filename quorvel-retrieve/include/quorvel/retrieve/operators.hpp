// Retrieval operators: leaves that ask a port for ranked candidates and
// combinators that join, fuse or cut their children's lists; the per-query
// context they share; the candidate clamp and the filter text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel/core/embedder.hpp"
#include "quorvel/core/error.hpp"
#include "quorvel/core/scope.hpp"
#include "quorvel/core/storage/keyword.hpp"
#include "quorvel/core/storage/port.hpp"
#include "quorvel/retrieve/hybrid_search.hpp"
#include "quorvel/retrieve/types.hpp"
#include "quorvel/rt.hpp"

namespace quorvel {

// The largest k a Vector or Keyword leaf keeps.
inline constexpr std::size_t MAX_K = 1000;

// k above MAX_K becomes MAX_K with the warning "k clamped to MAX_K" (every
// time; no once-only guard).
std::size_t clamp_k(std::size_t k);

// ---------------------------------------------------------------- filter text

enum class FilterParseError : std::uint8_t { Unsupported, MissingQuote, LikePattern };
std::string_view filter_parse_error_text(FilterParseError e);

// "field = 'value'" gives Eq with a JSON string; "field LIKE 'prefix%'" gives
// Prefix. The operator is looked for only before the opening quote, and
// nothing but white space may follow the closing quote.
std::expected<Filter, FilterParseError> filter_str(std::string_view text);

// ---------------------------------------------------------------- context

// Per-execution state shared by every operator of one tree. Thread-safe:
// the branches of an AndRetriever may run on different runtime threads.
class QueryContext {
 public:
  QueryContext(Query query, Scope scope, SharedEmbedder embedder, SharedStorage storage, SharedKeyword keyword,
               SharedHybridSearch vesk_storage = nullptr);
  QueryContext(const QueryContext&) = delete;
  QueryContext& operator=(const QueryContext&) = delete;

  static std::shared_ptr<QueryContext> make(Query query, Scope scope, SharedEmbedder embedder, SharedStorage storage,
                                            SharedKeyword keyword);
  static std::shared_ptr<QueryContext> with_vesk(Query query, Scope scope, SharedEmbedder embedder,
                                                 SharedStorage storage, SharedKeyword keyword,
                                                 SharedHybridSearch vesk_storage);

  // The query embedded at most once per context: concurrent callers wait for
  // the one call in flight; a failure leaves the cell empty for a retry.
  rt::Task<Result<Embedding>> embed_once();

  const Query query;
  const Scope scope;
  const SharedEmbedder embedder;
  const SharedStorage storage;
  const SharedKeyword keyword;
  const SharedHybridSearch vesk_storage;

 private:
  rt::Semaphore gate_{1};
  std::optional<Embedding> embedding_;  // guarded by gate_
};

using SharedContext = std::shared_ptr<QueryContext>;

// ---------------------------------------------------------------- operators

class Retriever {
 public:
  virtual ~Retriever() = default;
  // The operator is borrowed until the task completes.
  virtual rt::Task<Result<std::vector<RawHit>>> retrieve(SharedContext ctx) const = 0;
};

using RetrieverPtr = std::unique_ptr<Retriever>;

class Keyword;
class AndRetriever;
class FuseRrfRetriever;
class TopRetriever;

class Vector final : public Retriever {
 public:
  static Vector make(std::string_view index, std::size_t k);
  // `and` is a C++ keyword: the left branch is this vector search.
  AndRetriever and_(Keyword keyword) &&;

  const std::string& index() const { return index_; }
  std::size_t k() const { return k_; }
  rt::Task<Result<std::vector<RawHit>>> retrieve(SharedContext ctx) const override;

 private:
  Vector(std::string index, std::size_t k) : index_(std::move(index)), k_(k) {}
  std::string index_;
  std::size_t k_;
};

class Keyword final : public Retriever {
 public:
  static Keyword bm25(std::string_view index, std::size_t k);

  const std::string& index() const { return index_; }
  std::size_t k() const { return k_; }
  rt::Task<Result<std::vector<RawHit>>> retrieve(SharedContext ctx) const override;

 private:
  Keyword(std::string index, std::size_t k) : index_(std::move(index)), k_(k) {}
  std::string index_;
  std::size_t k_;
};

// Sorts its child's hits best first (stable, NaN last) and keeps k.
class TopRetriever final : public Retriever {
 public:
  static TopRetriever make(RetrieverPtr inner, std::size_t k) { return TopRetriever(std::move(inner), k); }

  const Retriever& inner() const { return *inner_; }
  std::size_t k() const { return k_; }
  rt::Task<Result<std::vector<RawHit>>> retrieve(SharedContext ctx) const override;

 private:
  TopRetriever(RetrieverPtr inner, std::size_t k) : inner_(std::move(inner)), k_(k) {}
  RetrieverPtr inner_;
  std::size_t k_;
};

// Runs both children concurrently; left hits, then right hits, as they came.
class AndRetriever final : public Retriever {
 public:
  static AndRetriever make(RetrieverPtr left, RetrieverPtr right) {
    return AndRetriever(std::move(left), std::move(right));
  }
  FuseRrfRetriever fuse_rrf(std::size_t k) &&;

  const Retriever& left() const { return *left_; }
  const Retriever& right() const { return *right_; }
  rt::Task<Result<std::vector<RawHit>>> retrieve(SharedContext ctx) const override;

 private:
  AndRetriever(RetrieverPtr left, RetrieverPtr right) : left_(std::move(left)), right_(std::move(right)) {}
  RetrieverPtr left_;
  RetrieverPtr right_;
};

// What branch inspection found under a fusion operator.
struct FusedBranchHint {
  std::string index;           // the Vector branch's index; empty unless Vector + Keyword
  bool ineligible = true;      // native fusion must not be used
  std::size_t candidates = 0;  // the larger of the two leaves' k: the native result limit
  bool operator==(const FusedBranchHint&) const = default;
};

using FusionWeights = std::map<SourceOp, float>;

// Reciprocal-rank fusion of a vector and a keyword branch: on the server when
// the backend fuses natively, else in process.
class FuseRrfRetriever final : public Retriever {
 public:
  static FuseRrfRetriever make(RetrieverPtr inner, std::size_t k);
  TopRetriever top(std::size_t k) &&;

  const std::optional<FusedBranchHint>& hint() const { return hint_; }
  const FusionWeights& weights() const { return weights_; }
  std::size_t k() const { return k_; }
  const Retriever& inner() const { return *inner_; }
  // Whether an execution on this context goes to the server.
  bool takes_native_path(const QueryContext& ctx) const;
  rt::Task<Result<std::vector<RawHit>>> retrieve(SharedContext ctx) const override;

 private:
  FuseRrfRetriever(std::optional<FusedBranchHint> hint, RetrieverPtr inner, std::size_t k)
      : hint_(std::move(hint)), inner_(std::move(inner)), k_(k) {}
  std::optional<FusedBranchHint> hint_;
  RetrieverPtr inner_;
  FusionWeights weights_;  // empty: every branch takes its default weight
  std::size_t k_;          // the RRF constant
};

// A graph-anchored search: built and held, never executed.
struct Graph {
  using EntityId = std::array<std::uint8_t, 16>;

  std::vector<std::pair<EntityId, float>> anchors;
  std::map<EntityId, float> anchor_weights;
  std::string graph_name;
  std::size_t hops = 1;
  std::size_t k = 30;

  // Weights clamped to [0, 1] (NaN kept); a repeated id keeps its largest
  // weight; hops limited to 1..=5.
  static Graph anchored(std::vector<std::pair<EntityId, float>> anchors, std::size_t hops);
};

}  // namespace quorvel
