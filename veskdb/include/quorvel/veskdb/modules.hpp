// The per-module clients handed out by VeskClient's accessors; each holds a
// copy of the shared connection handle and nothing else.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorvel/veskdb/client.hpp"
#include "quorvel/veskdb/types.hpp"

namespace quorvel::veskdb {

class VectorClient {
 public:
  explicit VectorClient(VeskClient c) : client_(std::move(c)) {}
  rt::Task<VeskResult<std::vector<std::string>>> list_indexes() const;
  rt::Task<VeskResult<IndexInfo>> index_info(std::string name) const;
  rt::Task<VeskResult<std::string>> create_index(std::string name, VectorIndexOptions options) const;
  // KNN search; the reply unparsed.
  rt::Task<VeskResult<resp::Value>> search_raw(std::string index, std::string query, std::vector<float> vector,
                                               bool rerank, std::size_t k) const;

 private:
  VeskClient client_;
};

namespace vector {
// The FT.CREATE command of `create_index`.
std::vector<std::string> create_index_args(const std::string& name, const VectorIndexOptions& options);
}  // namespace vector

class TextClient {
 public:
  explicit TextClient(VeskClient c) : client_(std::move(c)) {}
  rt::Task<VeskResult<std::vector<TextSearchHit>>> search(std::string index, std::string query, std::size_t limit,
                                                          std::vector<std::string> return_fields) const;
  // Weights are sent in the order given. Weight and filter checks fail
  // before anything is sent.
  rt::Task<VeskResult<std::vector<TextSearchHit>>> hybrid_search(std::string index, std::string query,
                                                                 std::vector<float> query_vector,
                                                                 std::string vector_field,
                                                                 std::optional<std::string> text_field,
                                                                 std::array<double, 3> weights, std::size_t limit,
                                                                 std::optional<HybridFilter> filter) const;

 private:
  VeskClient client_;
};

namespace text {
// Appends the FILTER clause ("FILTER" only when `top`).
void encode_filter(const HybridFilter& node, bool top, std::vector<std::string>& out);
// The checks and the command of `hybrid_search`.
VeskResult<std::vector<std::string>> hybrid_search_args(const std::string& index, const std::string& query,
                                                        std::span<const float> query_vector,
                                                        const std::string& vector_field,
                                                        const std::optional<std::string>& text_field,
                                                        const std::array<double, 3>& weights, std::size_t limit,
                                                        const std::optional<HybridFilter>& filter);
}  // namespace text

class GraphClient {
 public:
  explicit GraphClient(VeskClient c) : client_(std::move(c)) {}
  rt::Task<VeskResult<void>> create(std::string graph) const;
  rt::Task<VeskResult<resp::Value>> query_raw(std::string graph, std::string query) const;
  rt::Task<VeskResult<resp::Value>> query_with_params(std::string graph, std::string query,
                                                      std::string params_json) const;

 private:
  VeskClient client_;
};

struct MqMessage {
  std::string id;
  std::string payload;
  bool operator==(const MqMessage&) const = default;
};

namespace mq {
// Array entries of [id, body] where body is a bulk string or a list of
// name/value pairs whose "body" (any case) holds the payload; other elements
// are skipped; a reply that is not an array gives no messages.
std::vector<MqMessage> parse_mq_messages(const resp::Value& reply);
}  // namespace mq

class MqClient {
 public:
  explicit MqClient(VeskClient c) : client_(std::move(c)) {}
  rt::Task<VeskResult<void>> create(std::string queue, std::optional<std::uint64_t> max_deliveries) const;
  rt::Task<VeskResult<std::string>> push(std::string queue, std::string payload) const;
  rt::Task<VeskResult<std::vector<MqMessage>>> pop(std::string queue, std::size_t count) const;
  rt::Task<VeskResult<void>> ack(std::string queue, std::string id) const;
  rt::Task<VeskResult<std::int64_t>> dlq_len(std::string queue) const;

 private:
  VeskClient client_;
};

class TemporalClient {
 public:
  explicit TemporalClient(VeskClient c) : client_(std::move(c)) {}
  rt::Task<VeskResult<void>> snapshot_at() const;

 private:
  VeskClient client_;
};

}  // namespace quorvel::veskdb
