// Point reads and prefix scans of the key/value table, under the scope's
// row-level security.
#include "names.hpp"
#include "pool.hpp"
#include "positions.hpp"
#include "quorvel/core/bitemporal.hpp"
#include "quorvel/core/keyspace.hpp"
#include "quorvel/storage_postgres/storage.hpp"

namespace quorvel {

using namespace postgres;

namespace {

// A row is visible at T when T lies in [valid_from, valid_to) and in [sys_from, sys_to), where a
// NULL end means the interval is still open. $T is only a marker that as_of_condition replaces,
// not a real placeholder.
constexpr const char* kAsOf =
    "valid_from <= $T AND (valid_to IS NULL OR $T < valid_to) AND sys_from <= $T AND (sys_to IS NULL OR $T < sys_to)";

// The as-of condition with its stamp as parameter $n.
std::string as_of_condition(int n) {
  std::string s = kAsOf;
  const std::string p = "$" + std::to_string(n) + "::timestamptz";
  // For n = 2, each of the four $T becomes "$2::timestamptz". The search resumes after the
  // inserted text, so one bound stamp serves all four tests.
  for (auto at = s.find("$T"); at != std::string::npos; at = s.find("$T", at + p.size())) s.replace(at, 2, p);
  return s;
}

StorageError corrupt(std::string_view what) {
  return StorageError::backend("postgres: corrupt row in quorvel_kv: " + std::string(what));
}

// Runs a query that selects key, value and bt, and decodes only its first row. sql and p live in
// the coroutine frame, so the body's references to them stay valid across the await.
rt::Task<StorageResult<std::optional<Row>>> read_one(std::shared_ptr<Pool> pool, const Names& names, const Scope& scope,
                                                     std::string sql, Params p, std::optional<Hlc> as_of) {
  using Out = std::optional<Row>;
  auto body = [&](Conn& c) -> StorageResult<Out> {
    auto rows = in_scope(c, scope, [&](Conn& c) -> StorageResult<Rows> {
      auto r = c.query(sql, p);
      if (!r) return std::unexpected(backend(r.error()));
      return std::move(*r);
    });
    if (!rows) return std::unexpected(std::move(rows.error()));
    // When no version matches, the result is an empty optional rather than an error.
    if (rows->size() == 0) return Out{};
    auto k = rows->bytea(0, 0);
    auto v = rows->bytea(0, 1);
    auto bt_text = rows->text(0, 2);
    if (!k || !v) return std::unexpected(corrupt("key or value is not bytes"));
    if (!bt_text) return std::unexpected(corrupt("bt is NULL"));
    // The bt column arrives as JSON text and is parsed into a BiTemporal; a parse failure is
    // reported as a corrupt row.
    auto bt = json::read_all(*bt_text, [](json::Reader& r) { return bitemporal::read(r); });
    if (!bt) return std::unexpected(corrupt("bt is not a BiTemporal: " + bt.error()));
    return Out{Row{std::move(*k), SharedBytes(std::move(*v)), *bt}};
  };
  co_return co_await read_settled(*pool, names, scope, as_of, body);
}

// The keys in [from, upper), or from `from` on without `upper`.
rt::Task<StorageResult<ScanStream>> scan(std::shared_ptr<Pool> pool, const Names& names, const Scope& scope,
                                         std::string from, std::optional<std::string> upper,
                                         std::optional<Hlc> as_of, bool closed_too) {
  // {s} is filled with the schema by names.sql below. The scope is $1 and the lower key is $2.
  std::string sql = "SELECT key, value FROM {s}.quorvel_kv WHERE scope = $1 AND key >= $2";
  Params p;
  p.text(std::string(scope.as_str())).bytes(from);
  // n is the next free placeholder: 3 without an upper bound, 4 with one, so the as-of stamp
  // always gets the last number.
  int n = 3;
  if (upper) {
    sql += " AND key < $3";
    p.bytes(*upper);
    ++n;
  }
  // With as_of, visibility at the stamp decides and closed_too is ignored. Without as_of,
  // closed_too set drops every time condition, so all stored versions of each key are returned.
  if (as_of) {
    sql += " AND " + as_of_condition(n);
    p.text(hlc_to_ts(*as_of));
  } else if (!closed_too) {
    // A soft delete closes both axes; a live row has neither end.
    sql += " AND valid_to IS NULL AND sys_to IS NULL";
  }
  sql = names.sql(sql + " ORDER BY key");
  auto body = [&](Conn& c) -> StorageResult<std::vector<ScanStream::Item>> {
    auto rows = in_scope(c, scope, [&](Conn& c) -> StorageResult<Rows> {
      auto r = c.query(sql, p);
      if (!r) return std::unexpected(backend(r.error()));
      return std::move(*r);
    });
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<ScanStream::Item> items;
    items.reserve(static_cast<std::size_t>(rows->size()));
    for (int i = 0; i < rows->size(); ++i) {
      auto k = rows->bytea(i, 0);
      auto v = rows->bytea(i, 1);
      // A row that cannot be read becomes an error item in the stream. The scan goes on and the
      // items around it are still delivered.
      if (!k || !v) items.emplace_back(std::unexpected(corrupt("key or value is not bytes")));
      else items.emplace_back(KeyValue{SharedBytes(std::move(*k)), SharedBytes(std::move(*v))});
    }
    return items;
  };
  // The whole result is read into memory before the stream is built from it.
  auto items = co_await read_settled(*pool, names, scope, as_of, body);
  if (!items) co_return std::unexpected(std::move(items.error()));
  co_return ScanStream::from_items(std::move(*items));
}

}  // namespace

rt::Task<StorageResult<std::optional<Row>>> PostgresStorage::read_as_of(const Scope& scope, std::string_view key,
                                                                        Hlc as_of) {
  // The scope is a condition of its own besides row-level security, which a
  // superuser or BYPASSRLS role is exempt from.
  Params p;
  // The bind order gives key $1, stamp $2 and scope $3, which matches as_of_condition(2).
  p.bytes(std::string(key)).text(hlc_to_ts(as_of)).text(std::string(scope.as_str()));
  co_return co_await read_one(client_.pool(), client_.names(), scope,
                              client_.names().sql(
                                  "SELECT key, value, bt FROM {s}.quorvel_kv WHERE key = $1 AND scope = $3 AND " +
                                  as_of_condition(2) + " ORDER BY valid_from_hlc DESC LIMIT 1"),
                              std::move(p), as_of);
}

// Returns the newest row of the key by valid_from_hlc, with no visibility condition. A
// soft-deleted key therefore still yields its last version.
rt::Task<StorageResult<std::optional<Row>>> PostgresStorage::read_last_version(const Scope& scope,
                                                                               std::string_view key) {
  Params p;
  p.bytes(std::string(key)).text(std::string(scope.as_str()));
  co_return co_await read_one(client_.pool(), client_.names(), scope,
                              client_.names().sql("SELECT key, value, bt FROM {s}.quorvel_kv WHERE key = $1 AND "
                                                  "scope = $2 ORDER BY valid_from_hlc DESC LIMIT 1"),
                              std::move(p), std::nullopt);
}

rt::Task<StorageResult<ScanStream>> PostgresStorage::scan_range(const Scope& scope, std::string_view prefix,
                                                                std::optional<Hlc> as_of) {
  // Covers keys from the prefix up to prefix_upper_bound, or to the end when it gives none.
  // Without as_of, only live rows are returned.
  co_return co_await scan(client_.pool(), client_.names(), scope, std::string(prefix),
                          keyspace::prefix_upper_bound(prefix), as_of, false);
}

rt::Task<StorageResult<ScanStream>> PostgresStorage::scan_last_versions(const Scope& scope, std::string_view prefix) {
  // The same range as scan_range, but with closed rows included and no time condition, so every
  // stored version is returned.
  co_return co_await scan(client_.pool(), client_.names(), scope, std::string(prefix),
                          keyspace::prefix_upper_bound(prefix), std::nullopt, true);
}

rt::Task<StorageResult<ScanStream>> PostgresStorage::scan_key_range(const Scope& scope, std::string_view from,
                                                                    std::string_view to, bool closed_too) {
  // Covers the half-open range [from, to), which always has an upper bound; closed_too decides
  // whether soft-deleted rows are included.
  co_return co_await scan(client_.pool(), client_.names(), scope, std::string(from), std::string(to), std::nullopt,
                          closed_too);
}

}  // namespace quorvel
