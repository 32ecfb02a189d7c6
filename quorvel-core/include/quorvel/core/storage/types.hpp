// Values that cross the storage port: write operations, filters, and the
// records that reads, searches and queues hand back.
#pragma once

#include <compare>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quorvel/core/bitemporal.hpp"
#include "quorvel/core/hlc.hpp"
#include "quorvel/json.hpp"

namespace quorvel {

// Owned bytes. std::string is used as a byte container throughout.
using Bytes = std::string;

// Immutable, reference-counted bytes; copies share the buffer.
class SharedBytes {
 public:
  SharedBytes() : buf_(empty()) {}
  SharedBytes(std::string bytes) : buf_(std::make_shared<const std::string>(std::move(bytes))) {}
  SharedBytes(std::string_view bytes) : SharedBytes(std::string(bytes)) {}
  SharedBytes(const char* bytes) : SharedBytes(std::string(bytes)) {}

  std::string_view view() const { return *buf_; }
  const std::string& str() const { return *buf_; }
  std::size_t size() const { return buf_->size(); }
  bool operator==(const SharedBytes& o) const { return view() == o.view(); }

 private:
  static const std::shared_ptr<const std::string>& empty();
  std::shared_ptr<const std::string> buf_;
};

// Position of a committed atomic write; text form "wall_ms:counter".
struct Lsn {
  std::uint64_t wall_ms = 0;
  std::uint32_t counter = 0;

  std::string to_string() const;
  friend auto operator<=>(const Lsn&, const Lsn&) = default;
  friend bool operator==(const Lsn&, const Lsn&) = default;
};

namespace lsn {
void write(json::Writer& w, const Lsn& l);  // {"wall_ms":..,"counter":..}
Lsn read(json::Reader& r);                  // both keys required, once each
}  // namespace lsn

namespace write_op {
struct KvPut {
  Bytes key;
  Bytes value;
  bool operator==(const KvPut&) const = default;
};
struct KvDelete {
  Bytes key;
  bool operator==(const KvDelete&) const = default;
};
struct VectorUpsert {
  std::string index;
  Bytes id;
  std::vector<float> embedding;
  json::Value metadata;
  bool operator==(const VectorUpsert&) const = default;
};
struct GraphNodeUpsert {
  std::string graph;
  Bytes id;
  std::string label;
  json::Value props;
  bool operator==(const GraphNodeUpsert&) const = default;
};
struct GraphEdgeUpsert {
  std::string graph;
  Bytes src;
  Bytes dst;
  std::string rel;
  json::Value props;
  bool operator==(const GraphEdgeUpsert&) const = default;
};
// Forget removes what ingest stored: these close or erase records that the
// upserts above cannot.
struct KvPurge {  // every stored version of the key is erased
  Bytes key;
  bool operator==(const KvPurge&) const = default;
};
struct VectorDelete {  // ends the current version, or with `purge` erases all
  std::string index;
  Bytes id;
  bool purge = false;
  bool operator==(const VectorDelete&) const = default;
};
struct GraphNodeDelete {  // ends the current version, or with `purge` erases all
  std::string graph;
  Bytes id;
  bool purge = false;
  bool operator==(const GraphNodeDelete&) const = default;
};
struct GraphEdgeDelete {  // ends the current version, or with `purge` erases all
  std::string graph;
  Bytes src;
  Bytes dst;
  std::string rel;
  bool purge = false;
  bool operator==(const GraphEdgeDelete&) const = default;
};
}  // namespace write_op

using WriteOp = std::variant<write_op::KvPut, write_op::KvDelete, write_op::VectorUpsert,
                             write_op::GraphNodeUpsert, write_op::GraphEdgeUpsert, write_op::KvPurge,
                             write_op::VectorDelete, write_op::GraphNodeDelete, write_op::GraphEdgeDelete>;

// Predicate over a searched record's metadata and its valid-time start.
struct Filter {
  struct Eq {
    std::string field;
    json::Value value;
    bool operator==(const Eq&) const = default;
  };
  struct Prefix {
    std::string field;
    std::string prefix;
    bool operator==(const Prefix&) const = default;
  };
  struct And {
    std::vector<Filter> all;
    bool operator==(const And&) const = default;
  };
  struct Or {
    std::vector<Filter> any;
    bool operator==(const Or&) const = default;
  };
  struct ValidTimeRange {
    std::optional<Hlc> from;
    std::optional<Hlc> to;
    bool operator==(const ValidTimeRange&) const = default;
  };

  std::variant<Eq, Prefix, And, Or, ValidTimeRange> node;

  static Filter eq(std::string field, json::Value value) { return {Eq{std::move(field), std::move(value)}}; }
  static Filter prefix(std::string field, std::string p) { return {Prefix{std::move(field), std::move(p)}}; }
  static Filter all(std::vector<Filter> fs) { return {And{std::move(fs)}}; }
  static Filter any(std::vector<Filter> fs) { return {Or{std::move(fs)}}; }
  static Filter valid_time(std::optional<Hlc> from, std::optional<Hlc> to) { return {ValidTimeRange{from, to}}; }

  // The one rule every backend follows for a field name: it is split at each
  // "." into member names, each addressing a member of an object nested in
  // the one before ("a.b" reaches {"a": {"b": ...}}). A name with an empty
  // segment ("", "a..b", ".a", "a.") addresses nothing: such a field never
  // matches. Backends that translate filters build their paths from
  // `field_path` and bind each segment, never splicing the name into a query.
  static std::optional<std::vector<std::string_view>> field_path(std::string_view field);
  // The value a field name addresses in `metadata`, or null when there is none.
  static const json::Value* field_value(const json::Value& metadata, std::string_view field);

  // Evaluates the filter in memory against a record's metadata and valid-time
  // start. Eq compares JSON values by type and value (42 is not "42", and
  // integers equal floats of the same value); Prefix needs a text member and
  // is an exact byte prefix; an empty And holds, an empty Or does not. A
  // record without valid time (`valid_from` nullopt) passes every
  // ValidTimeRange; `on_untimed_range` is then called once per such node.
  bool matches(const json::Value& metadata, std::optional<Hlc> valid_from,
               const std::function<void()>& on_untimed_range = {}) const;

  bool operator==(const Filter&) const = default;
};

struct Row {
  Bytes key;
  SharedBytes value;
  BiTemporal bt;
  bool operator==(const Row&) const = default;
};

struct VectorHit {
  Bytes id;
  json::Value metadata;
  float score = 0;
  bool reranked = false;
};

class QueueHold;  // quorvel/core/storage/port.hpp

struct QueueMsg {
  std::string topic;
  SharedBytes payload;
  std::uint64_t offset = 0;
  std::uint16_t partition = 0;
  // The scope the message was published under, where the backend keeps it
  // (queues are one per topic, shared by every scope).
  std::optional<std::string> scope;
  // The message's place on its queue until its consumer settles it; none
  // where the backend acknowledged it on delivery (at most once).
  std::shared_ptr<QueueHold> hold = nullptr;
};

struct HotKey {
  std::string key;
  std::uint64_t count = 0;
};

struct NavigateHit {
  std::string key;
  float vec_score = 0;
  std::uint32_t hop_depth = 0;
  float final_score = 0;
};

struct GraphResult {
  std::vector<std::string> columns;
  std::vector<std::vector<json::Value>> rows;
};

struct GraphQuery {
  std::string graph;
  std::string query;
  std::map<std::string, json::Value> params;
};

struct DecaySettings {
  double decay = 0;
  std::optional<double> time_weight;
};

struct NavigateOptions {
  std::optional<double> hop_penalty;
  std::optional<DecaySettings> decay;
  std::uint32_t hops = 0;
};

}  // namespace quorvel
