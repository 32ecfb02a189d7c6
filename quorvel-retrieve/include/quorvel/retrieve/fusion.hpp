// Rank fusion: branch inspection, client-side weighted RRF, and the native
// path through the hybrid-search seam with its filter translation and reply
// decoding.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/retrieve/hybrid_search.hpp"
#include "quorvel/retrieve/operators.hpp"

namespace quorvel {

namespace fuse {
// Sum over branches of w / (rank + k) per id (weight 1.0 by default), best
// first; ties keep the order in which ids were first met. Never fails.
std::vector<RawHit> client_side_rrf_weighted(const std::vector<RawHit>& hits, const FusionWeights& weights,
                                             std::size_t k);
}  // namespace fuse

namespace fusion {

inline constexpr std::string_view kVectorField = "vec";
inline constexpr std::string_view kValidTimeField = "valid_time";

std::optional<FusedBranchHint> inspect_branches(const Retriever& inner);

// A translated filter: no constraint, nothing can match, or a node to send.
struct HybridTranslation {
  enum class Kind { MatchAll, MatchNone, Node } kind = Kind::MatchAll;
  std::optional<HybridFilter> node;  // set for Node
  bool operator==(const HybridTranslation&) const = default;
};

HybridTranslation filter_node_to_hybrid(const Filter& filter);
// Whether the server can evaluate the filter on the index: it indexes only
// "source" (a tag) and "valid_time" (a number), and only on "chunks".
bool server_answers(const Filter* filter, std::string_view index);
HybridTranslation filter_to_vesk_hybrid_filter(const Filter* filter);

// JSON string -> its text; booleans and numbers -> their text; anything else
// -> its JSON text.
std::string json_bare(const json::Value& value);

// "{index}:{32 hex digits}" -> the 16 id bytes.
std::optional<Bytes> decode_vesk_vector_key(std::string_view key, std::string_view index);

// "__metadata", else "meta", parsed as JSON; null when absent or unparsable.
json::Value parse_vesk_metadata(const std::map<std::string, std::string>& fields);

// "quorvel_{scope}_{index}_idx".
std::string vesk_index_name(const Scope& scope, std::string_view index);

// One hybrid search on the server; scores min-max normalised, server order
// kept, undecodable keys dropped. A filter that can match nothing gives no
// hits without a request.
rt::Task<Result<std::vector<RawHit>>> fuse_via_vesk_native(SharedContext ctx, FusedBranchHint hint,
                                                           FusionWeights weights, std::size_t limit);

}  // namespace fusion
}  // namespace quorvel
