// Argument and reply records of the client library, the vector blob and the
// texts of numbers in commands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quorvel/veskdb/error.hpp"

namespace quorvel::veskdb {

struct IndexInfo {
  std::string name;
  std::int64_t num_docs = 0;
  std::int64_t dimension = 0;  // 0 when not reported
  std::string distance_metric;
  std::map<std::string, std::string> attributes;
  bool operator==(const IndexInfo&) const = default;
};

struct SearchResult {
  std::string key;
  double score = 0;
  std::optional<bool> cache_hit;
  std::optional<std::int64_t> graph_hops;
  std::map<std::string, std::string> fields;
  bool operator==(const SearchResult&) const = default;
};

struct TextSearchHit {
  std::string key;  // "{index}:{hex id}"
  std::map<std::string, std::string> fields;
  double score = 0;
  bool operator==(const TextSearchHit&) const = default;
};

enum class DistanceMetric : std::uint8_t { L2, COSINE, IP };
std::string_view as_str(DistanceMetric m);

struct SchemaField {
  enum class Kind : std::uint8_t { TEXT, TAG, NUMERIC };
  std::string name;
  Kind kind = Kind::TEXT;
  std::vector<std::string> to_args() const;
};

// FT.CREATE options of a hash index with one HNSW vector field.
struct VectorIndexOptions {
  std::string prefix = "doc:";
  std::string field_name = "vec";
  std::string vector_type = "FLOAT32";
  std::size_t dim = 0;
  DistanceMetric metric = DistanceMetric::COSINE;
  unsigned m = 16;
  unsigned ef_construction = 200;
  std::optional<unsigned> ef_runtime;
  std::optional<unsigned> compact_threshold;
  std::vector<SchemaField> fields;

  static VectorIndexOptions make(std::size_t dim, DistanceMetric metric);
  VectorIndexOptions& with_prefix(std::string p) { prefix = std::move(p); return *this; }
  VectorIndexOptions& with_field_name(std::string f) { field_name = std::move(f); return *this; }
  VectorIndexOptions& add_field(SchemaField f) { fields.push_back(std::move(f)); return *this; }
};

// The filter tree of a hybrid search; Tag and Numeric are the leaves.
struct HybridFilter {
  struct And {
    std::vector<HybridFilter> all;
    bool operator==(const And&) const = default;
  };
  struct Or {
    std::vector<HybridFilter> any;
    bool operator==(const Or&) const = default;
  };
  struct Tag {
    std::string field;
    std::string value;
    bool operator==(const Tag&) const = default;
  };
  struct Numeric {
    std::string field;
    double min = 0;
    double max = 0;
    bool operator==(const Numeric&) const = default;
  };
  std::variant<And, Or, Tag, Numeric> node;
  bool operator==(const HybridFilter&) const = default;
};

// Bounds the size of one hybrid search's filter; one per search.
class FilterValidator {
 public:
  static constexpr std::size_t kMaxDepth = 4;
  static constexpr std::size_t kMaxLeaves = 16;
  // Depth first; whichever limit is met first names the error.
  std::expected<void, VeskError> validate(const HybridFilter& node, std::size_t depth);
  std::size_t leaves() const { return leaves_; }

 private:
  std::size_t leaves_ = 0;
};

namespace types {

// Each component's IEEE-754 bits, little-endian, in order.
std::string encode_vector(std::span<const float> v);

std::string int_arg(std::int64_t v);
std::string uint_arg(std::uint64_t v);
// A 64-bit float as commands carry it: shortest round-trip text, ".0" on
// integral values, exponent form from 1e16 up and below 1e-5, "NaN",
// "inf", "-inf".
std::string f64_arg(double v);
// Shortest round-trip text never in exponent form, integral values without
// a fractional part ("2", "0.25", "18446744073709552000").
std::string f64_plain(double v);

}  // namespace types
}  // namespace quorvel::veskdb
