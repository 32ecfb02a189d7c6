/*
 * Builds and sends FT.SEARCH commands for plain text search and for hybrid search. Hybrid search
 * merges vector and optional sparse text ranking with RRF weights and an optional filter tree.
 * Hybrid arguments are built and checked by hybrid_search_args before any request is sent, so bad
 * weights or an invalid filter fail locally. Both searches turn the reply into hits through
 * util::parse_text_search_hits.
 */
#include <cmath>

#include "quorvel/veskdb/modules.hpp"
#include "quorvel/veskdb/util.hpp"

namespace quorvel::veskdb {

namespace text {

// Writes a filter tree in prefix form, and the FILTER keyword only once, at the root. For example,
// And{Tag(color, red), Tag(size, m)} becomes FILTER AND 2 TAG @color red TAG @size m. Each AND or
// OR gives its member count before its members, so nested groups can be read back without
// brackets.
void encode_filter(const HybridFilter& node, bool top, std::vector<std::string>& out) {
  if (top) out.emplace_back("FILTER");
  std::visit(
      [&out](const auto& n) {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, HybridFilter::Tag>) {
          out.insert(out.end(), {"TAG", "@" + n.field, n.value});
        } else if constexpr (std::is_same_v<N, HybridFilter::Numeric>) {
          out.insert(out.end(), {"NUMERIC", "@" + n.field, types::f64_plain(n.min), types::f64_plain(n.max)});
        } else {
          // And keeps its members in all and Or in any; picks the vector that fits the node type
          // at compile time.
          const auto& members = [&n]() -> const std::vector<HybridFilter>& {
            if constexpr (std::is_same_v<N, HybridFilter::And>) {
              return n.all;
            } else {
              return n.any;
            }
          }();
          out.emplace_back(std::is_same_v<N, HybridFilter::And> ? "AND" : "OR");
          // Only the number of direct members is counted; nested members follow inside their own
          // groups.
          out.push_back(types::uint_arg(members.size()));
          for (const HybridFilter& m : members) encode_filter(m, false, out);
        }
      },
      node.node);
}

VeskResult<std::vector<std::string>> hybrid_search_args(const std::string& index, const std::string& query,
                                                        std::span<const float> query_vector,
                                                        const std::string& vector_field,
                                                        const std::optional<std::string>& text_field,
                                                        const std::array<double, 3>& weights, std::size_t limit,
                                                        const std::optional<HybridFilter>& filter) {
  // Every weight must be finite and at least 0. For example, weight 1 at -0.5 fails with
  // "weight[1] must be a non-negative finite number".
  for (std::size_t i = 0; i < weights.size(); ++i) {
    if (!std::isfinite(weights[i]) || weights[i] < 0)
      return std::unexpected(VeskError::invalid_arg("weight[" + std::to_string(i) +
                                                    "] must be a non-negative finite number, got " +
                                                    types::f64_plain(weights[i])));
  }
  // At least one weight must be above zero.
  if (weights[0] == 0 && weights[1] == 0 && weights[2] == 0)
    return std::unexpected(VeskError::invalid_arg("all RRF weights are zero"));
  if (filter) {
    FilterValidator validator;
    // The validator starts at depth 0 for the root filter. Its error is returned unchanged.
    if (auto ok = validator.validate(*filter, 0); !ok) return std::unexpected(std::move(ok.error()));
  }
  // The vector is passed by parameter name; its encoded bytes follow in the PARAMS section.
  std::vector<std::string> args{"FT.SEARCH", index, query, "HYBRID", "VECTOR", "@" + vector_field, "$query_vec"};
  // The SPARSE clause is added only with a text field, and it refers to a sparse_query parameter
  // holding the query text.
  if (text_field) args.insert(args.end(), {"SPARSE", "@" + *text_field, "$sparse_query"});
  // The three weights are sent in the order given, after FUSION RRF WEIGHTS.
  args.insert(args.end(), {"FUSION", "RRF", "WEIGHTS", types::f64_arg(weights[0]), types::f64_arg(weights[1]),
                           types::f64_arg(weights[2])});
  if (filter) encode_filter(*filter, true, args);
  // The result window always starts at offset 0.
  args.insert(args.end(), {"LIMIT", "0", types::uint_arg(limit)});
  if (text_field) {
    // The PARAMS count covers names and values: two pairs give 4, and the query text is sent again
    // as the sparse_query value.
    args.insert(args.end(), {"PARAMS", "4", "query_vec", types::encode_vector(query_vector), "sparse_query", query});
  } else {
    args.insert(args.end(), {"PARAMS", "2", "query_vec", types::encode_vector(query_vector)});
  }
  return args;
}

}  // namespace text

rt::Task<VeskResult<std::vector<TextSearchHit>>> TextClient::search(std::string index, std::string query,
                                                                    std::size_t limit,
                                                                    std::vector<std::string> return_fields) const {
  // Results start at offset 0 and at most limit hits are asked for.
  std::vector<std::string> args{"FT.SEARCH", std::move(index), std::move(query), "LIMIT", "0", types::uint_arg(limit)};
  // With no return fields, RETURN is left out, so the server uses its default fields.
  if (!return_fields.empty()) {
    args.emplace_back("RETURN");
    args.push_back(types::uint_arg(return_fields.size()));
    for (auto& f : return_fields) args.push_back(std::move(f));
  }
  auto reply = co_await client_.call(std::move(args));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return util::parse_text_search_hits(*reply);
}

rt::Task<VeskResult<std::vector<TextSearchHit>>> TextClient::hybrid_search(
    std::string index, std::string query, std::vector<float> query_vector, std::string vector_field,
    std::optional<std::string> text_field, std::array<double, 3> weights, std::size_t limit,
    std::optional<HybridFilter> filter) const {
  // Arguments are checked before the call, so an invalid request never reaches the server.
  auto args = text::hybrid_search_args(index, query, query_vector, vector_field, text_field, weights, limit, filter);
  if (!args) co_return std::unexpected(std::move(args.error()));
  auto reply = co_await client_.call(std::move(*args));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return util::parse_text_search_hits(*reply);
}

}  // namespace quorvel::veskdb
