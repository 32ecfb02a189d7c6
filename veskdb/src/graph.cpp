/*
 * Builds GRAPH.* command argument lists and sends them through the shared client. create discards
 * the reply and reports only success or failure. Both query methods return the raw reply value for
 * the caller to interpret.
 */
#include "quorvel/veskdb/modules.hpp"

namespace quorvel::veskdb {

rt::Task<VeskResult<void>> GraphClient::create(std::string graph) const {
  std::vector<std::string> args{"GRAPH.CREATE", std::move(graph)};
  co_return co_await client_.call_ignored(std::move(args));
}

rt::Task<VeskResult<resp::Value>> GraphClient::query_raw(std::string graph, std::string query) const {
  std::vector<std::string> args{"GRAPH.QUERY", std::move(graph), std::move(query)};
  co_return co_await client_.call(std::move(args));
}

rt::Task<VeskResult<resp::Value>> GraphClient::query_with_params(std::string graph, std::string query,
                                                                 std::string params_json) const {
  // The parameters travel as one JSON string after the literal flag "--params", placed after the
  // query text.
  std::vector<std::string> args{"GRAPH.QUERY", std::move(graph), std::move(query), "--params",
                                std::move(params_json)};
  co_return co_await client_.call(std::move(args));
}

}  // namespace quorvel::veskdb
