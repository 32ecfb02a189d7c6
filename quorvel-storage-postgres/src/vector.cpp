// Filters as SQL with bound values, and cosine search through pgvector.
#include <algorithm>

#include "names.hpp"
#include "pool.hpp"
#include "positions.hpp"
#include "quorvel/core/score_order.hpp"
#include "scope_index.hpp"
#include "quorvel/storage_postgres/storage.hpp"
#include "search.hpp"
#include "tables.hpp"

namespace quorvel {

using namespace postgres;

namespace postgres {

namespace {

std::string bind(std::vector<std::string>& params, std::string value) {
  params.push_back(std::move(value));
  return "$" + std::to_string(params.size());
}

// A dotted field name as a bound text[] path ("a.b" reaches {"a": {"b": ..}}),
// or nullopt for a name that addresses nothing.
std::optional<std::string> bind_path(std::vector<std::string>& params, std::string_view field) {
  auto path = Filter::field_path(field);
  if (!path) return std::nullopt;
  std::string literal = "{";
  for (std::size_t i = 0; i < path->size(); ++i) {
    if (i) literal += ',';
    literal += '"';
    for (char c : (*path)[i]) {
      if (c == '"' || c == '\\') literal += '\\';
      literal += c;
    }
    literal += '"';
  }
  literal += '}';
  return bind(params, std::move(literal)) + "::text[]";
}

struct Renderer {
  std::string_view column;
  std::vector<std::string>& params;

  std::string operator()(const Filter::Eq& f) const {
    // jsonb equality compares by type: 42 matches 42 and 42.0, never "42".
    auto path = bind_path(params, f.field);
    if (!path) return "FALSE";
    return "(" + std::string(column) + " #> " + *path + ") = " + bind(params, json::dump(f.value)) + "::jsonb";
  }
  std::string operator()(const Filter::Prefix& f) const {
    // starts_with is an exact byte prefix; LIKE would read % and _ in it.
    auto path = bind_path(params, f.field);
    if (!path) return "FALSE";
    const std::string col(column);
    return "(jsonb_typeof(" + col + " #> " + *path + ") = 'string' AND starts_with(" + col + " #>> " + *path +
           ", " + bind(params, f.prefix) + "))";
  }
  std::string join(const std::vector<Filter>& fs, std::string_view op, std::string_view empty) const {
    if (fs.empty()) return std::string(empty);
    std::string s = "(";
    for (std::size_t i = 0; i < fs.size(); ++i) {
      if (i) s += op;
      s += std::visit(*this, fs[i].node);
    }
    return s + ")";
  }
  std::string operator()(const Filter::And& f) const { return join(f.all, " AND ", "TRUE"); }
  std::string operator()(const Filter::Or& f) const { return join(f.any, " OR ", "FALSE"); }
  std::string operator()(const Filter::ValidTimeRange& f) const {
    std::vector<std::string> parts;
    if (f.from) parts.push_back("valid_from >= " + bind(params, hlc_to_ts(*f.from)) + "::timestamptz");
    if (f.to) parts.push_back("valid_from < " + bind(params, hlc_to_ts(*f.to)) + "::timestamptz");
    if (parts.empty()) return "TRUE";
    if (parts.size() == 1) return "(" + parts[0] + ")";
    return "(" + parts[0] + " AND " + parts[1] + ")";
  }
};

}  // namespace

std::string filter_to_sql(const Filter& filter, std::string_view column, std::vector<std::string>& params) {
  return std::visit(Renderer{column, params}, filter.node);
}

std::string scope_condition(const Scope& scope, std::vector<std::string>& params) {
  return "scope = " + bind(params, std::string(scope.as_str()));
}

std::string visibility(std::optional<Hlc> as_of, std::vector<std::string>& params) {
  if (!as_of) return "sys_to IS NULL";
  const std::string t = bind(params, hlc_to_ts(*as_of)) + "::timestamptz";
  return "valid_from <= " + t + " AND (valid_to IS NULL OR " + t + " < valid_to) AND sys_from <= " + t +
         " AND (sys_to IS NULL OR " + t + " < sys_to)";
}

int ef_search_for(std::size_t k) {
  return static_cast<int>(std::clamp<std::size_t>(k * kEfSearchPerHit, kEfSearchFloor, kEfSearchCeiling));
}

VectorPlan vector_plan(const VectorTable& t, std::size_t k, std::size_t count_rows, const Filter* filter,
                       std::optional<Hlc> as_of, std::vector<std::string>& params, std::size_t unindexed_rows) {
  const std::string col(t.column), table(t.table);
  // The scope is bound besides row-level security, so the statement holds
  // for a role the policies do not bind. Bound, it still selects the
  // scope's own partial index: an unnamed statement is planned with its
  // values.
  const std::string live = "scope = $2 AND " + col + " IS NOT NULL AND " + visibility(as_of, params);
  const std::string passes = filter ? filter_to_sql(*filter, "payload", params) : "TRUE";
  const std::string where = filter ? live + " AND " + passes : live;
  const std::string select = "SELECT id, payload, " + col + " OPERATOR({v}.<=>) $1::{v}.vector AS distance FROM {s}." +
                             table + " WHERE " + where;
  VectorPlan plan;
  auto count = [&](std::size_t rows) {
    return "SELECT count(*) FROM (SELECT 1 FROM {s}." + table + " WHERE scope = $1 LIMIT " +
           std::to_string(rows + (rows < SIZE_MAX)) + ") AS s";
  };
  // Counting reads the scope through its (scope, id) index, never a scan
  // of every scope's rows; a scope with its own graph index is not counted.
  // The own index's row count is the server's estimate (kept by builds and
  // vacuums), enough to price a filter.
  plan.probe = "SELECT valid, CASE WHEN valid THEN NULL ELSE (" + count(count_rows) +
               ") END, (SELECT reltuples::float8 FROM pg_class WHERE oid = to_regclass($2)) FROM (SELECT (SELECT "
               "indisvalid FROM pg_index WHERE indexrelid = to_regclass($2)) AS valid) AS i";
  // The share of the scope's rows that pass, read on its first rows in
  // (scope, id) order. $1 is typed so that the statement binds the same
  // values as the searches.
  plan.sample = "SELECT count(*) FILTER (WHERE passes), count(*) FROM (SELECT " + passes + " AS passes FROM {s}." +
                table + " WHERE " + live + " AND $1::{v}.vector IS NOT NULL LIMIT " +
                std::to_string(kFilterSampleRows) + ") AS s";
  plan.recount = count(unindexed_rows);
  plan.as_of_count = "SELECT count(*) FROM (SELECT 1 FROM {s}." + table + " WHERE " + where +
                     " AND $1::{v}.vector IS NOT NULL LIMIT " + std::to_string(kExactAsOfRows + 1) + ") AS s";
  // Sorting is priced out so that the planner never reads and sorts a
  // large scope instead of the graph scan (it does not count reading the
  // out-of-line vectors); the server may then hand the k back in the
  // scan's order. The graph scan goes on past rows the conditions drop
  // until k rows pass; relaxed order finds more true neighbours than strict.
  plan.settings = "SET LOCAL enable_seqscan = off; SET LOCAL hnsw.ef_search = " + std::to_string(ef_search_for(k)) +
                  "; SET LOCAL hnsw.iterative_scan = relaxed_order; SET LOCAL enable_sort = off";
  // Every row of the scope is measured; rows at one distance come in id
  // order, so the same rows give the same hits.
  plan.exact = "WITH scoped AS MATERIALIZED (" + select +
               ") SELECT id, payload, distance FROM scoped ORDER BY distance, id LIMIT " + std::to_string(k);
  // A filtered scan hands over the rows that pass in the order it meets
  // them, a rougher order than the unfiltered one: twice k of them, the
  // best k kept, find 0.99 of the true top k where k alone found 0.96.
  // The candidates are then put in order, those at one distance in id
  // order: the scan's order of equal rows is the plan's (a graph scan's,
  // or a sort's over another scan where the deployment's planner settings
  // rule the index out).
  const std::size_t candidates = filter ? 2 * k : k;
  plan.graph = "WITH nearest AS MATERIALIZED (" + select + " ORDER BY distance LIMIT " + std::to_string(candidates) +
               ") SELECT id, payload, distance FROM nearest ORDER BY distance, id";
  return plan;
}

Params to_params(const std::vector<std::string>& values) {
  Params p;
  for (const auto& v : values) p.text(v);
  return p;
}

}  // namespace postgres

rt::Task<StorageResult<std::vector<VectorHit>>> PostgresStorage::vector_search(
    const Scope& scope, std::string_view index, std::span<const float> query, std::size_t k, const Filter* filter,
    std::optional<Hlc> as_of, bool) {
  using Hits = std::vector<VectorHit>;
  const VectorTable* t = vector_table(index);
  if (!t)
    co_return std::unexpected(StorageError::backend("unknown vector index: " + std::string(index) +
                                                    " (valid: chunks|entities|facts|communities)"));
  if (k == 0) co_return Hits{};
  // A zero vector has no direction: pgvector's cosine distance is NaN for
  // every row, so it matches nothing (as on the embedded store).
  if (!query.empty() && std::all_of(query.begin(), query.end(), [](float x) { return x == 0.0f; })) co_return Hits{};
  std::vector<std::string> values{vec_to_literal(query), std::string(scope.as_str())};
  const std::size_t exact_rows = exact_scope_rows_, index_rows = scope_index_rows_;
  const Names& names = client_.names();
  VectorPlan plan = vector_plan(*t, k, std::max(exact_rows, index_rows), filter, as_of, values, exact_unindexed_rows_);
  for (std::string* sql : {&plan.probe, &plan.sample, &plan.recount, &plan.as_of_count, &plan.exact, &plan.graph})
    *sql = names.sql(*sql);
  const Params p = to_params(values);
  Params probe;
  probe.text(std::string(scope.as_str())).text(names.table(scope_index_name(t->table, scope)));
  Params recount_params;
  recount_params.text(std::string(scope.as_str()));
  bool wants_index = false;
  auto body = [&](Conn& c) -> StorageResult<Hits> {
    auto rows = in_scope(
        c, scope,
        [&](Conn& c) -> StorageResult<Rows> {
          if (auto r = c.script(plan.settings); !r) return std::unexpected(backend(r.error()));
          // A search as of a position measures every row it may return when
          // they are few enough, which later writes and index builds never
          // make more: its answer is then final, as an as-of read's is.
          if (as_of) {
            auto counted = c.query(plan.as_of_count, p);
            if (!counted) return std::unexpected(backend(counted.error()));
            const auto n = static_cast<std::size_t>(counted->int64(0, 0).value_or(INT64_MAX));
            if (n <= kExactAsOfRows) {
              if (n > exact_rows)
                if (auto r = c.script("SET LOCAL enable_seqscan = on"); !r) return std::unexpected(backend(r.error()));
              auto r = c.query(plan.exact, p);
              if (!r) return std::unexpected(backend(r.error()));
              return std::move(*r);
            }
          }
          auto rows = c.query(plan.probe, probe);
          if (!rows) return std::unexpected(backend(rows.error()));
          const bool indexed = rows->text(0, 0) == "t";
          auto scope_rows = indexed ? INT64_MAX : rows->int64(0, 1).value_or(INT64_MAX);
          wants_index = !indexed && static_cast<std::size_t>(scope_rows) > index_rows;
          auto limit = exact_rows;
          if (!indexed && static_cast<std::size_t>(scope_rows) > exact_rows) {
            auto recount = c.query(plan.recount, recount_params);
            if (!recount) return std::unexpected(backend(recount.error()));
            scope_rows = recount->int64(0, 0).value_or(INT64_MAX);
            limit = exact_unindexed_rows_;
          }
          // A large scope is measured exactly through a scan of the table
          // (in parallel where the server may), which the planner weighs
          // against reading the scope through its (scope, id) index.
          auto exact = [&](bool scan) -> StorageResult<Rows> {
            if (scan)
              if (auto r = c.script("SET LOCAL enable_seqscan = on"); !r) return std::unexpected(backend(r.error()));
            auto r = c.query(plan.exact, p);
            if (!r) return std::unexpected(backend(r.error()));
            return std::move(*r);
          };
          if (indexed && filter) {
            // A selective filter leaves the graph scan walking past rows
            // that fail it; measuring the rows that pass costs less and
            // misses none.
            auto sample = c.query(plan.sample, p);
            if (!sample) return std::unexpected(backend(sample.error()));
            const double passing = static_cast<double>(sample->int64(0, 0).value_or(0));
            const double seen = static_cast<double>(sample->int64(0, 1).value_or(0));
            const double estimate = seen < static_cast<double>(kFilterSampleRows)
                                        ? passing
                                        : passing / seen * std::max(rows->float8(0, 2).value_or(0.0), seen);
            if (estimate <= static_cast<double>(kExactPassingRows)) return exact(true);
          }
          if (static_cast<std::size_t>(scope_rows) > limit) {
            auto r = c.query(plan.graph, p);
            if (!r) return std::unexpected(backend(r.error()));
            // The graph may stop short of k: its scan budget spent on other
            // scopes' rows or on rows the filter drops, or rows it cannot
            // reach. Then every row of the scope is measured.
            if (static_cast<std::size_t>(r->size()) >= k) return std::move(*r);
          }
          return exact(indexed);
        });
    if (!rows) return std::unexpected(std::move(rows.error()));
    Hits hits;
    hits.reserve(static_cast<std::size_t>(rows->size()));
    for (int i = 0; i < rows->size(); ++i) {
      auto id = rows->bytea(i, 0);
      auto meta = rows->json(i, 1);
      auto distance = rows->float8(i, 2);
      if (!id || !meta) return std::unexpected(corrupt_row(t->table, "id or payload unreadable"));
      const float d = distance ? static_cast<float>(*distance) : std::numeric_limits<float>::quiet_NaN();
      hits.push_back(VectorHit{std::move(*id), std::move(*meta), 1.0f - d, false});
    }
    // Best first, NaN last; equal scores keep the server's order (by
    // distance, then id).
    stable_sort_by_score(hits);
    if (hits.size() > k) hits.erase(hits.begin() + static_cast<std::ptrdiff_t>(k), hits.end());
    return hits;
  };
  auto found = co_await read_settled(*client_.pool(), names, scope, as_of, body);
  if (wants_index) scope_indexes_->request(*t, scope);
  co_return found;
}

}  // namespace quorvel
