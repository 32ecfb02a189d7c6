// Full-text search over the generated tsvector columns.
#include "names.hpp"
#include "pool.hpp"
#include "positions.hpp"
#include "quorvel/storage_postgres/storage.hpp"
#include "search.hpp"
#include "tables.hpp"

namespace quorvel {

using namespace postgres;

// Returns up to k rows of the named index whose text_tsv matches the query, within the scope,
// visible at as_of and passing the optional filter. Each hit keeps its raw ts_rank_cd rank beside
// a score rescaled over this result set only, so scores from two calls cannot be compared.
rt::Task<StorageResult<std::vector<KeywordHit>>> PostgresStorage::keyword_search(const Scope& scope,
                                                                                 std::string_view index,
                                                                                 std::string_view query, std::size_t k,
                                                                                 const Filter* filter,
                                                                                 std::optional<Hlc> as_of) {
  using Hits = std::vector<KeywordHit>;
  const VectorTable* t = vector_table(index);
  // An index name that vector_table does not know fails the search with the valid names, instead
  // of querying an unknown table.
  if (!t)
    co_return std::unexpected(StorageError::backend("unknown keyword index: " + std::string(index) +
                                                    " (valid: chunks|entities|facts|communities)"));
  // A k of zero returns no hits without taking a connection or sending a LIMIT 0 query.
  if (k == 0) co_return Hits{};
  // The query text is bound once as $1 and serves both the match and the rank. The scope,
  // visibility and filter conditions get the same vector, so their parameters follow it.
  std::vector<std::string> values{std::string(query)};
  std::string where = "text_tsv @@ plainto_tsquery('english', $1) AND " + scope_condition(scope, values) + " AND " +
                      visibility(as_of, values);
  if (filter) where += " AND " + filter_to_sql(*filter, "payload", values);
  // Rows of one rank come in id order: the same rows give the same hits,
  // whatever order a later plan or a moved row version meets them in.
  const std::string sql = "SELECT id, payload, ts_rank_cd(text_tsv, plainto_tsquery('english', $1)) AS score FROM " +
                          client_.names().table(t->table) + " WHERE " + where + " ORDER BY score DESC, id LIMIT " +
                          std::to_string(k);
  const Params p = to_params(values);
  // The timeout is copied into a local so the nested lambdas capture a plain value; its count is
  // sent and reported as milliseconds.
  const auto limit = keyword_timeout_;
  auto body = [&](Conn& c) -> StorageResult<Hits> {
    auto rows = in_scope(c, scope, [&](Conn& c) -> StorageResult<Rows> {
      // The server cancels the statement itself when the limit passes, so
      // nothing keeps running after the caller has been told.
      if (auto r = c.run("SET LOCAL statement_timeout = " + std::to_string(limit.count())); !r)
        return std::unexpected(backend(r.error()));
      auto r = c.query(sql, p);
      // SQLSTATE 57014 is PostgreSQL's query_canceled, which the statement_timeout set above
      // raises.
      if (!r && r.error().sqlstate == "57014")
        return std::unexpected(
            StorageError::backend("keyword_search timeout (" + std::to_string(limit.count()) + "ms)"));
      if (!r) return std::unexpected(backend(r.error()));
      return std::move(*r);
    });
    if (!rows) return std::unexpected(std::move(rows.error()));
    Hits hits;
    std::vector<float> raw;
    for (int i = 0; i < rows->size(); ++i) {
      auto id = rows->bytea(i, 0);
      auto meta = rows->json(i, 1);
      auto score = rows->float8(i, 2);
      // One unreadable column fails the whole search rather than dropping that row.
      if (!id || !meta || !score) return std::unexpected(corrupt_row(t->table, "id, payload or rank unreadable"));
      raw.push_back(static_cast<float>(*score));
      // The score is a placeholder here; it is filled once every raw rank is known.
      hits.push_back(KeywordHit{std::move(*id), std::move(*meta), 0.0f, raw.back()});
    }
    const auto scaled = keyword::min_max_normalize(raw);
    // The scaled values line up with hits by index, because both vectors were filled in the same
    // loop.
    for (std::size_t i = 0; i < hits.size(); ++i) hits[i].score = scaled[i];
    return hits;
  };
  co_return co_await read_settled(*client_.pool(), client_.names(), scope, as_of, body);
}

}  // namespace quorvel
