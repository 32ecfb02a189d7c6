/*
 * Decides whether a fusion operator can run on the server, translates a query filter into the
 * server's filter tree, and turns the server's hybrid-search reply back into raw hits.
 * inspect_branches finds the Vector and Keyword leaves and their index; server_answers and
 * filter_to_vesk_hybrid_filter judge and rewrite the filter; fuse_via_vesk_native sends one
 * request and decodes each hit's key, metadata and score with the helpers below.
 */
#include "quorvel/retrieve/fusion.hpp"

#include <algorithm>
#include <charconv>
#include <type_traits>

#include "quorvel/core/storage/keyword.hpp"

namespace quorvel::fusion {

// Anything but an AndRetriever gives nullopt; an AndRetriever whose children are not one Vector
// and one Keyword, in either order, gives the default hint, which is ineligible and has no index.
std::optional<FusedBranchHint> inspect_branches(const Retriever& inner) {
  const auto* pair = dynamic_cast<const AndRetriever*>(&inner);
  if (!pair) return std::nullopt;
  const Vector* vec = dynamic_cast<const Vector*>(&pair->left());
  const Keyword* kw = dynamic_cast<const Keyword*>(&pair->right());
  if (!vec || !kw) {
    vec = dynamic_cast<const Vector*>(&pair->right());
    kw = dynamic_cast<const Keyword*>(&pair->left());
  }
  if (!vec || !kw) return FusedBranchHint{};
  // The hint is ineligible when the two leaves search different indexes; e.g. Vector k 50 and
  // Keyword k 20 give 50 candidates.
  return FusedBranchHint{vec->index(), vec->index() != kw->index(), std::max(vec->k(), kw->k())};
}

namespace {

HybridTranslation node(HybridFilter f) { return {HybridTranslation::Kind::Node, std::move(f)}; }
const HybridTranslation kAll{HybridTranslation::Kind::MatchAll, std::nullopt};
const HybridTranslation kNone{HybridTranslation::Kind::MatchNone, std::nullopt};

}  // namespace

HybridTranslation filter_node_to_hybrid(const Filter& filter) {
  return std::visit(
      [](const auto& f) -> HybridTranslation {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, Filter::Eq>) {
          // The value goes as its bare text, so Eq "x" becomes the tag x and Eq 3 becomes the tag
          // 3.
          return node({HybridFilter::Tag{f.field, json_bare(f.value)}});
        } else if constexpr (std::is_same_v<F, Filter::Prefix>) {
          // A prefix becomes a wildcard tag: "doc" becomes doc*.
          return node({HybridFilter::Tag{f.field, f.prefix + "*"}});
        } else if constexpr (std::is_same_v<F, Filter::And>) {
          // A child without constraint drops out; one that matches nothing
          // makes the whole conjunction match nothing.
          HybridFilter::And out;
          for (const Filter& child : f.all) {
            HybridTranslation t = filter_node_to_hybrid(child);
            if (t.kind == HybridTranslation::Kind::MatchNone) return kNone;
            if (t.kind == HybridTranslation::Kind::Node) out.all.push_back(std::move(*t.node));
          }
          // An And whose children all drop out has no constraint; a single remaining child is
          // still wrapped in an And node.
          if (out.all.empty()) return kAll;
          return node({std::move(out)});
        } else if constexpr (std::is_same_v<F, Filter::Or>) {
          // Dually: an empty disjunction matches nothing.
          HybridFilter::Or out;
          for (const Filter& child : f.any) {
            HybridTranslation t = filter_node_to_hybrid(child);
            // Any unconstrained branch makes the whole disjunction unconstrained.
            if (t.kind == HybridTranslation::Kind::MatchAll) return kAll;
            if (t.kind == HybridTranslation::Kind::Node) out.any.push_back(std::move(*t.node));
          }
          if (out.any.empty()) return kNone;
          return node({std::move(out)});
        } else {
          const double lo = f.from ? static_cast<double>(f.from->wall_ms) : 0.0;
          // The remaining alternative is a time range on valid_time: a missing start is 0 and a
          // missing end is 2^64, above every wall clock a 64-bit millisecond count can hold.
          const double hi = f.to ? static_cast<double>(f.to->wall_ms) : 18446744073709551616.0;
          return node({HybridFilter::Numeric{std::string(kValidTimeField), lo, hi}});
        }
      },
      filter.node);
}

bool server_answers(const Filter* filter, std::string_view index) {
  // No filter is answerable on any index; any filter on an index other than "chunks" is not.
  if (!filter) return true;
  if (index != "chunks") return false;
  return std::visit(
      [&](const auto& f) -> bool {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, Filter::Eq>) {
          return f.field == "source" && f.value.is_string();  // only a text source is indexed
        } else if constexpr (std::is_same_v<F, Filter::Prefix>) {
          return f.field == "source";
        } else if constexpr (std::is_same_v<F, Filter::And> || std::is_same_v<F, Filter::Or>) {
          const auto& members = [&f]() -> const std::vector<Filter>& {
            if constexpr (std::is_same_v<F, Filter::And>) {
              return f.all;
            } else {
              return f.any;
            }
          }();
          // Every member must be answerable, so an empty And or Or counts as answerable.
          return std::ranges::all_of(members, [&](const Filter& m) { return server_answers(&m, index); });
        } else {
          // The time range is answerable because valid_time is indexed as a number.
          return true;
        }
      },
      filter->node);
}

HybridTranslation filter_to_vesk_hybrid_filter(const Filter* filter) {
  if (!filter) return kAll;
  return filter_node_to_hybrid(*filter);
}

std::string json_bare(const json::Value& value) {
  // A string loses its JSON quotes; every other value is its JSON text.
  if (value.is_string()) return value.get<std::string>();
  return json::dump(value);
}

std::optional<Bytes> decode_vesk_vector_key(std::string_view key, std::string_view index) {
  // The size check keeps key[index.size()] in range; the key must be the index name, a colon, then
  // exactly 32 hex digits of either case, e.g. "idx:00ff" followed by 28 more digits gives bytes
  // starting 0x00, 0xff.
  if (key.size() <= index.size() || !key.starts_with(index) || key[index.size()] != ':') return std::nullopt;
  const std::string_view hex = key.substr(index.size() + 1);
  if (hex.size() != 32) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes id(16, '\0');
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = digit(hex[2 * i]), lo = digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id[i] = static_cast<char>(hi * 16 + lo);
  }
  return id;
}

json::Value parse_vesk_metadata(const std::map<std::string, std::string>& fields) {
  auto it = fields.find("__metadata");
  // "meta" is read only when "__metadata" is absent; an unparsable "__metadata" gives null without
  // falling back.
  if (it == fields.end()) it = fields.find("meta");
  if (it == fields.end()) return nullptr;
  auto parsed = json::read_all(it->second, [](json::Reader& r) { return r.read_value(); });
  return parsed ? std::move(*parsed) : json::Value(nullptr);
}

// E.g. scope text s1 and index chunks give quorvel_s1_chunks_idx.
std::string vesk_index_name(const Scope& scope, std::string_view index) {
  std::string name = "quorvel_";
  name.append(scope.as_str()).append("_").append(index).append("_idx");
  return name;
}

namespace {

// The whole text must be a number; trailing characters give nullopt.
std::optional<float> parse_f32(std::string_view text) {
  float v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

rt::Task<Result<std::vector<RawHit>>> fuse_via_vesk_native(SharedContext ctx, FusedBranchHint hint,
                                                           FusionWeights weights, std::size_t limit) {
  if (!ctx->vesk_storage)
    co_return std::unexpected(QuorvelError(
        StorageError::backend("fuse_via_vesk_native called without ctx.vesk_storage; check builder wiring")));

  const Filter* filter = ctx->query.filter ? &*ctx->query.filter : nullptr;
  // The filter is translated before embedding, so a filter that can match nothing returns before
  // any embedding call or request.
  HybridTranslation translated = filter_to_vesk_hybrid_filter(filter);
  // Sending no filter would match everything.
  if (translated.kind == HybridTranslation::Kind::MatchNone) co_return std::vector<RawHit>{};

  auto embedding = co_await ctx->embed_once();
  if (!embedding) co_return std::unexpected(std::move(embedding.error()));

  // A branch with no weight set counts 0.5; the array goes keyword first, then vector, then 0 for
  // the third slot.
  auto weight = [&](SourceOp op) {
    auto it = weights.find(op);
    return static_cast<double>(it == weights.end() ? 0.5f : it->second);
  };
  HybridSearchRequest request;
  // This full index name both addresses the request and is the prefix every reply key must carry
  // to decode.
  request.index = vesk_index_name(ctx->scope, hint.index);
  request.query = ctx->query.text;
  request.vector = std::move(*embedding);
  request.vector_field = std::string(kVectorField);
  request.weights = {weight(SourceOp::Keyword), weight(SourceOp::Vector), 0.0};
  request.limit = limit;
  request.filter = std::move(translated.node);

  auto reply = co_await ctx->vesk_storage->hybrid_search(request);
  if (!reply)
    co_return std::unexpected(QuorvelError(StorageError::backend("vesk hybrid_search: " + reply.error())));

  std::vector<float> raw;
  raw.reserve(reply->size());
  for (const TextSearchHit& h : *reply) {
    std::optional<float> fused;
    // A hit's "__rrf_score" field, when present and wholly numeric, replaces the server's score.
    if (auto f = h.fields.find("__rrf_score"); f != h.fields.end()) fused = parse_f32(f->second);
    raw.push_back(fused ? *fused : static_cast<float>(h.score));
  }
  // Normalised over every reply hit before any is dropped, so scores[i] stays aligned with reply
  // hit i.
  const std::vector<float> scores = keyword::min_max_normalize(raw);
  std::vector<RawHit> hits;
  hits.reserve(reply->size());
  for (std::size_t i = 0; i < reply->size(); ++i) {
    const TextSearchHit& h = (*reply)[i];
    auto id = decode_vesk_vector_key(h.key, request.index);
    // A hit whose key does not decode is dropped.
    if (!id) continue;
    json::Value metadata = parse_vesk_metadata(h.fields);
    // The server compares filter values as text; Eq here compares by type.
    if (filter && !filter->matches(metadata, std::nullopt)) continue;
    // Every native hit is marked Fused, not reranked and not degraded.
    hits.push_back(RawHit{std::move(*id), std::move(metadata), scores[i], false, false, SourceOp::Fused});
  }
  co_return hits;
}

}  // namespace quorvel::fusion
