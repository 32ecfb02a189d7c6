/*
 * Runs graph queries, hot-key reports and range invalidation against Vesk and converts their raw
 * replies into storage types. graph_traverse forwards to graph_traverse_decayed. That method uses
 * the library graph client for plain queries and a hand-built GRAPH.QUERY command when a time
 * point or decay settings are given. Either reply then goes through parse_graph_reply and
 * redis_to_json. Errors from raw commands map through client::redis_err, and errors from library
 * calls through client::vesk_err.
 */
#include <cctype>

#include "quorvel/storage_vesk/storage.hpp"

namespace quorvel::storage_vesk {

namespace graph {

// Converts a reply value recursively: nil becomes null, integers and booleans pass as they are,
// bulk strings go through utf8_lossy, simple strings are unchanged, arrays are converted element
// by element, and any other kind becomes its debug text.
json::Value redis_to_json(const veskdb::resp::Value& v) {
  using K = veskdb::resp::Value::Kind;
  switch (v.kind) {
    case K::Nil: return nullptr;
    case K::Int: return v.integer;
    case K::Bulk: return veskdb::util::utf8_lossy(v.text);
    case K::Simple: return v.text;
    case K::Boolean: return v.boolean;
    case K::Array: {
      json::Value out = json::Value::array();
      for (const auto& item : v.items) out.push_back(redis_to_json(item));
      return out;
    }
    default: return v.debug();
  }
}

// Reads the first item as column names and the second as rows; items after the second are not
// read. Only a non-array reply fails. Fewer than two items give an empty result, non-string header
// entries are dropped, and a row that is not an array becomes a one-value row.
StorageResult<GraphResult> parse_graph_reply(const veskdb::resp::Value& reply) {
  using K = veskdb::resp::Value::Kind;
  if (reply.kind != K::Array)
    return std::unexpected(StorageError::backend("GRAPH.QUERY unexpected reply: " + reply.debug()));
  GraphResult out;
  if (reply.items.size() < 2) return out;
  const auto& header = reply.items[0];
  if (header.kind == K::Array) {
    for (const auto& c : header.items) {
      if (c.kind == K::Bulk) {
        out.columns.push_back(veskdb::util::utf8_lossy(c.text));
      } else if (c.kind == K::Simple) {
        out.columns.push_back(c.text);
      }
    }
  }
  const auto& rows = reply.items[1];
  if (rows.kind == K::Array) {
    for (const auto& row : rows.items) {
      std::vector<json::Value> values;
      if (row.kind == K::Array) {
        for (const auto& v : row.items) values.push_back(redis_to_json(v));
      } else {
        values.push_back(redis_to_json(row));
      }
      out.rows.push_back(std::move(values));
    }
  }
  return out;
}

}  // namespace graph

rt::Task<StorageResult<GraphResult>> VeskStorage::graph_traverse(const Scope& scope, const GraphQuery& query,
                                                                 std::optional<Hlc> as_of) {
  // A null decay means this takes the plain library path whenever as_of is also empty.
  auto querying = graph_traverse_decayed(scope, query, as_of, nullptr);
  co_return co_await std::move(querying);
}

rt::Task<StorageResult<GraphResult>> VeskStorage::graph_traverse_decayed(const Scope& scope, const GraphQuery& query,
                                                                         std::optional<Hlc> as_of,
                                                                         const DecaySettings* decay) {
  const std::string graph = keyspace::graph_key(scope);
  std::string params;
  // Parameters are sent as one JSON object, such as {"id":7}; with none, no params argument is
  // sent.
  if (!query.params.empty()) {
    json::Value object = json::Value::object();
    for (const auto& [k, v] : query.params) object[k] = v;
    params = json::dump(object);
  }
  veskdb::VeskResult<veskdb::resp::Value> reply = veskdb::resp::Value();
  // The command is built as GRAPH.QUERY graph query [--params json] [--decay d [--time-weight w]]
  // [VALID_AT ms]. The time weight is sent only together with decay, and as_of is sent as its
  // wall-clock milliseconds.
  if (as_of || decay) {
    std::vector<std::string> args{"GRAPH.QUERY", graph, query.query};
    if (!params.empty()) args.insert(args.end(), {"--params", params});
    if (decay) {
      args.insert(args.end(), {"--decay", veskdb::types::f64_arg(decay->decay)});
      if (decay->time_weight) args.insert(args.end(), {"--time-weight", veskdb::types::f64_arg(*decay->time_weight)});
    }
    if (as_of) args.insert(args.end(), {"VALID_AT", std::to_string(static_cast<std::int64_t>(as_of->wall_ms))});
    auto querying = client_.client.command(std::move(args));
    auto raw = co_await std::move(querying);
    if (!raw) co_return std::unexpected(client::redis_err(raw.error()));
    reply = std::move(*raw);
  } else {
    // Without a time point or decay the library graph client is used, and the params variant is
    // chosen only when params were given.
    const veskdb::GraphClient graphs = client_.client.graph();
    auto querying = params.empty() ? graphs.query_raw(graph, query.query)
                                   : graphs.query_with_params(graph, query.query, params);
    reply = co_await std::move(querying);
    if (!reply) co_return std::unexpected(client::vesk_err(reply.error()));
  }
  co_return graph::parse_graph_reply(*reply);
}

namespace hotkeys {

// Expects an array of [key, count] pairs and fails on the first entry of any other shape. String
// keys are taken as raw text, and negative counts are clamped to 0.
StorageResult<std::vector<HotKey>> parse_hotkeys_reply(const veskdb::resp::Value& reply) {
  using K = veskdb::resp::Value::Kind;
  if (reply.kind != K::Array)
    return std::unexpected(StorageError::backend("vesk: unexpected HOTKEYS reply shape: " + reply.debug()));
  std::vector<HotKey> out;
  for (const auto& entry : reply.items) {
    if (entry.kind != K::Array)
      return std::unexpected(StorageError::backend("vesk: HOTKEYS entry is not a [key, count] pair: " + entry.debug()));
    if (entry.items.size() != 2)
      return std::unexpected(StorageError::backend("vesk: HOTKEYS pair has " + std::to_string(entry.items.size()) +
                                                   " elements, expected 2"));
    const auto& key = entry.items[0];
    const auto& count = entry.items[1];
    if (key.kind != K::Bulk && key.kind != K::Simple)
      return std::unexpected(StorageError::backend("vesk: HOTKEYS key is not a string: " + key.debug()));
    if (count.kind != K::Int)
      return std::unexpected(StorageError::backend("vesk: HOTKEYS count is not an integer: " + count.debug()));
    out.push_back(HotKey{key.text, static_cast<std::uint64_t>(std::max<std::int64_t>(count.integer, 0))});
  }
  return out;
}

}  // namespace hotkeys

rt::Task<StorageResult<std::vector<HotKey>>> VeskStorage::hot_keys(std::size_t count) {
  // Clamps the requested count to 1..128, so 0 asks for 1 and 500 asks for 128.
  const std::size_t n = std::clamp<std::size_t>(count, 1, 128);
  std::vector<std::string> args{"HOTKEYS", "COUNT", std::to_string(n)};
  auto asking = client_.client.command(std::move(args));
  auto reply = co_await std::move(asking);
  if (!reply) co_return std::unexpected(client::redis_err(reply.error()));
  co_return hotkeys::parse_hotkeys_reply(*reply);
}

// Sends FT.INVALIDATE_RANGE on the scope's index name with a, b, c, from and to in that order. It
// returns the integer reply, with negative values clamped to 0.
rt::Task<StorageResult<std::uint64_t>> VeskStorage::invalidate_range(const Scope& scope, std::string_view index,
                                                                     std::string_view a, std::string_view b,
                                                                     std::string_view c, std::int64_t from,
                                                                     std::int64_t to) {
  std::vector<std::string> args{"FT.INVALIDATE_RANGE", keyspace::ft_index_name(scope, index), std::string(a),
                                std::string(b),        std::string(c),                         std::to_string(from),
                                std::to_string(to)};
  auto asking = client_.client.command(std::move(args));
  auto reply = co_await std::move(asking);
  if (!reply) co_return std::unexpected(client::redis_err(reply.error()));
  auto n = veskdb::resp::as_i64(*reply);
  if (!n) co_return std::unexpected(client::redis_err(n.error()));
  co_return static_cast<std::uint64_t>(std::max<std::int64_t>(*n, 0));
}

}  // namespace quorvel::storage_vesk
