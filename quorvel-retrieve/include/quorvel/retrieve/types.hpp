// Values of one recall: the query, an operator's raw hit, the hydrated hit,
// and the score order every sort here uses.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/core/hlc.hpp"
#include "quorvel/core/score_order.hpp"
#include "quorvel/core/storage/types.hpp"
#include "quorvel/json.hpp"

namespace quorvel {

// Where a hit came from; written as its name.
enum class SourceOp : std::uint8_t { Vector, Keyword, Fused, Reranked, Graph, Tree };
std::string_view source_op_name(SourceOp op);

struct RawHit {
  Bytes id;  // for chunks: the chunk ULID's 16 big-endian bytes
  json::Value metadata;
  float score = 0;
  bool rerank_applied = false;
  bool degraded = false;
  SourceOp source_op = SourceOp::Vector;
};

struct Query {
  std::string text;
  std::optional<Filter> filter;
  std::optional<Hlc> as_of;
  std::size_t k = 30;  // no operator reads it

  static Query of(std::string text) {
    Query q;
    q.text = std::move(text);
    return q;
  }
};

struct Hit {
  Bytes id;
  float score = 0;
  std::string text;
  std::string source;  // empty when the episode is missing or undecodable
  std::vector<std::string> heading_path;
  Hlc valid_from;
  std::optional<Hlc> valid_to;
  bool degraded = false;
  bool rerank_applied = false;
  SourceOp source_op = SourceOp::Vector;
  Bytes episode_id;  // in-process only; never serialised

  // {"id":[bytes],"score","text","source","heading_path","valid_from",
  //  "valid_to","degraded","rerank_applied","source_op"} in that order.
  std::string to_json() const;
};

// Rescales a hit's score by its age in seconds.
class RecencyScorer {
 public:
  virtual ~RecencyScorer() = default;
  virtual float score(float age_seconds, float current) const = 0;
};

struct RecencyConfig {
  std::shared_ptr<const RecencyScorer> scorer;
  bool option = false;  // not read by execution
};

}  // namespace quorvel
