/*
 * Builds and sends the vector-index commands. create_index_args turns VectorIndexOptions into an
 * FT.CREATE argument list over hashes with one key prefix. Each VectorClient method builds its
 * arguments, sends them through client_.call and converts the reply. Transport errors pass through
 * unchanged, and a reply of the wrong shape becomes a redis error. search_raw returns the search
 * reply unparsed for util::parse_search_results to read.
 */
#include "quorvel/veskdb/modules.hpp"
#include "quorvel/veskdb/util.hpp"

namespace quorvel::veskdb {

namespace vector {

std::vector<std::string> create_index_args(const std::string& name, const VectorIndexOptions& o) {
  std::vector<std::string> args{"FT.CREATE", name, "ON", "HASH", "PREFIX", "1", o.prefix, "SCHEMA"};
  // Schema fields are written before the vector field, each as its name, then its kind.
  for (const SchemaField& f : o.fields)
    for (std::string& a : f.to_args()) args.push_back(std::move(a));
  // The HNSW attribute count comes before the attributes and counts names and values alike. The
  // five required pairs make 10 and each optional pair adds 2, so options with only ef_runtime set
  // give 12.
  const unsigned count = 10 + (o.ef_runtime ? 2 : 0) + (o.compact_threshold ? 2 : 0);
  args.insert(args.end(), {o.field_name, "VECTOR", "HNSW", types::uint_arg(count), "TYPE", o.vector_type, "DIM",
                           types::uint_arg(o.dim), "DISTANCE_METRIC", std::string(as_str(o.metric)), "M",
                           types::uint_arg(o.m), "EF_CONSTRUCTION", types::uint_arg(o.ef_construction)});
  if (o.ef_runtime) args.insert(args.end(), {"EF_RUNTIME", types::uint_arg(*o.ef_runtime)});
  if (o.compact_threshold) args.insert(args.end(), {"COMPACT_THRESHOLD", types::uint_arg(*o.compact_threshold)});
  return args;
}

}  // namespace vector

rt::Task<VeskResult<std::vector<std::string>>> VectorClient::list_indexes() const {
  std::vector<std::string> args{"FT._LIST"};
  auto reply = co_await client_.call(std::move(args));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto names = resp::as_text_list(*reply);
  if (!names) co_return std::unexpected(VeskError::redis(std::move(names.error())));
  co_return std::move(*names);
}

rt::Task<VeskResult<IndexInfo>> VectorClient::index_info(std::string name) const {
  // name is copied into the arguments because it is still needed to label the parsed result.
  std::vector<std::string> args{"FT.INFO", name};
  auto reply = co_await client_.call(std::move(args));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return util::parse_index_info(name, *reply);
}

rt::Task<VeskResult<std::string>> VectorClient::create_index(std::string name, VectorIndexOptions options) const {
  std::vector<std::string> args = vector::create_index_args(name, options);
  auto reply = co_await client_.call(std::move(args));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto status = resp::as_text(*reply);
  if (!status) co_return std::unexpected(VeskError::redis(std::move(status.error())));
  co_return std::move(*status);
}

rt::Task<VeskResult<resp::Value>> VectorClient::search_raw(std::string index, std::string query,
                                                           std::vector<float> vector, bool rerank,
                                                           std::size_t k) const {
  // The vector travels as a named parameter. PARAMS 2 counts the name and value tokens, and the
  // query text refers to it as $query. LIMIT asks for k hits starting at offset 0.
  std::vector<std::string> args{"FT.SEARCH",
                                std::move(index),
                                std::move(query),
                                "PARAMS",
                                "2",
                                "query",
                                types::encode_vector(vector),
                                rerank ? "RERANK" : "NORERANK",
                                "LIMIT",
                                "0",
                                types::uint_arg(k)};
  co_return co_await client_.call(std::move(args));
}

}  // namespace quorvel::veskdb
