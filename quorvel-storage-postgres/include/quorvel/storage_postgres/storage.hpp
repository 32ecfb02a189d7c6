// The PostgreSQL backend: many processes and machines sharing one memory,
// with tenant isolation enforced by the database's row-level security.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/core/error.hpp"
#include "quorvel/core/hlc.hpp"
#include "quorvel/core/scope.hpp"
#include "quorvel/core/storage/keyword.hpp"
#include "quorvel/core/storage/port.hpp"
#include "quorvel/rt.hpp"

namespace quorvel {

namespace postgres {

class Pool;
class ScopeIndexes;
class GraphLabels;
struct Names;

// One versioned schema script, shipped inside the program.
struct Migration {
  std::int64_t version;
  std::string_view description;
  std::string_view script;
  std::array<unsigned char, 48> checksum;  // SHA-384 of the script text
  // Scripts whose first line is "-- no-transaction" run statement by
  // statement outside a transaction (CREATE INDEX CONCURRENTLY needs that).
  bool no_transaction = false;
  // What runs: the script with every name of the engine's and pgvector's
  // qualified, as `{s}.` and `{v}.` (filled at run time), which is the
  // script itself once markers are taken out; empty for a script written
  // qualified.
  std::string_view qualified;
};

// The shipped scripts in ascending version order.
std::span<const Migration> migrations();
inline constexpr std::int64_t kLatestVersion = 20261222000110;
// The oldest pgmq whose queue tables and functions the queues rely on.
inline constexpr std::string_view kPgmqNeeded = "1.0.0";

// A scope of at most this many rows is searched exactly. Measuring every
// vector costs about 2.3 ms per 1,000 rows; a graph scan filtered down to a
// scope that small costs more (28 ms for 2,000 rows among 150,000, 11 ms
// for 4,000), more still in larger tables, and may run out of candidates.
inline constexpr std::size_t kExactScopeRows = 4000;
// A scope of more rows gets a graph index of its own (a partial index),
// built in the background when a search first finds it missing.
inline constexpr std::size_t kScopeIndexRows = kExactScopeRows;
// Until its own index is built, a scope of at most this many rows is
// searched exactly (about 50 ms at this size): the shared graph would serve
// a scope that is a small share of the table with few of its true
// neighbours. A larger scope goes through the shared graph meanwhile.
inline constexpr std::size_t kExactUnindexedRows = 20000;
// A search as of a position over at most this many rows (those visible as
// of it that pass its filter) measures every one of them, so it answers the
// same at any later time: later writes only ever hide rows as of a past
// position (a key rewritten), never add any, and index builds do not touch
// it. About 0.1 s at this size; past it the search goes through the graph
// as a live one does, and its hits may vary as later writes and index
// builds change the graph.
inline constexpr std::size_t kExactAsOfRows = 50000;
// At most this many scopes of a table get their own graph index. The
// planner weighs every index of a table for every statement on it, and an
// insert tests every partial index's predicate: a thousand of them cost
// about 5 ms of planning per statement, a hundred 0.3 ms. Scopes past the
// limit are searched as scopes waiting for their index are.
inline constexpr std::size_t kMaxScopeIndexes = 100;

struct MigrateOptions {
  // The scripts to apply; the shipped ones unless a test passes others.
  std::span<const Migration> set = migrations();
  // The role grants the working role its rights next (the administrator's
  // open): what it lacks for that is listed with what it lacks to migrate.
  bool grants = false;
};

// Microseconds since the Unix epoch of a stamp: wall_ms plus the counter
// read as nanoseconds, so the order of stamps is kept. Stamps past the
// calendar's end (year 9999) give nullopt: they lie after every write.
std::optional<std::int64_t> hlc_micros(const Hlc& stamp);
// The timestamp text bound for a stamp: "YYYY-MM-DD HH:MM:SS.ffffff+00", or
// "infinity" past the calendar's end.
std::string hlc_to_ts(const Hlc& stamp);
// (wall_ms << 32) + counter modulo 2^64, as stored.
std::int64_t hlc_packed(const Hlc& stamp);
// "[1,-0.5,0.25]": shortest round-trip decimals without exponents.
std::string vec_to_literal(std::span<const float> v);

// SQL condition over the JSONB column `column` (a name of ours, never a
// caller's). Field names, values and stamps are appended to `params` and
// referenced as $n; nothing of the filter is written into the text.
std::string filter_to_sql(const Filter& filter, std::string_view column, std::vector<std::string>& params);

namespace graph {
// Writes each $name that `params` holds as the value's compact JSON text.
std::string inline_params(std::string_view query, const std::map<std::string, json::Value>& params);
// The column names of the query's last RETURN clause.
std::vector<std::string> parse_return_aliases(std::string_view query);
// The column names of a traversal's result: the aliases of its last
// RETURN, or "v" for one item without one; of several items, an item
// without an alias is named by its variable, or its text as written.
std::vector<std::string> return_columns(std::string_view query);
bool is_valid_alias(std::string_view text);
// A dollar-quote tag ("$q$", "$q1$", ...) that `text` does not contain.
std::string dollar_tag(std::string_view text);
// Graph node ids as lower-case hexadecimal text.
std::string hex_id(std::string_view bytes);
// A value of a traversal's result, from AGE's text form: nodes and
// relationships as maps of "label" and "properties" (AGE's graph ids left
// out: they count every tenant's writes), paths as lists, NaN and the
// infinities as strings. Nullopt when the text is not AGE's.
std::optional<json::Value> agtype_json(std::string_view text);
// A traversal's value as the store returns it, from a column's text (none
// for SQL NULL): AGE's read by agtype_json, other text as a string, null
// for text that is not AGE's but may hold its graph ids.
json::Value traversal_value(std::optional<std::string_view> text);
// What the process holds on its heap for a value beyond the value's own
// slot (its strings, arrays, maps and their nodes, in malloc's blocks).
std::size_t held_bytes(const json::Value& v);
// What a result's row of `columns` values holds beside its values: its
// slot in the rows' array, counted three times (the array doubles as it
// grows and holds its old slots beside the new ones while it moves), and
// its own array.
std::size_t held_row_bytes(std::size_t columns);
// Why a traversal could reach past its scope, or nullopt when it reads as
// AGE reads it, only reads, calls only AGE's own read-only functions, and
// every node and relationship pattern, in clauses and expressions alike,
// carries exactly `{scope: $scope}`. Text it cannot read is refused; byte
// offsets in the reasons count from 0.
std::optional<std::string> scope_unbound(std::string_view query);
// As above, with the values the call gives its parameters (read where
// they bound memory: the arguments of range()).
std::optional<std::string> scope_unbound(std::string_view query, const std::map<std::string, json::Value>* params);
// The statement of a traversal and its columns; $scope is the scope's name
// whatever the parameters say. Refuses a query that scope_unbound faults.
struct Traversal {
  std::string sql;
  std::vector<std::string> columns;
  // The statement's one parameter ($1): AGE's parameter map as JSON text.
  std::string params_json;
  // A variable-length pattern is left to AGE, which loads the whole graph.
  bool whole_graph = false;
  // Variable-length patterns were written as breadth-first expansions.
  bool expanded = false;
};
// `schema`: the tables' schema, which holds the engine's guard of collect().
StorageResult<Traversal> traversal(const Scope& scope, const GraphQuery& query, std::string_view schema = "public");
}  // namespace graph

namespace queue {
std::string base64_encode(std::string_view bytes);
// Strict: nullopt for text that base64_encode cannot have made.
std::optional<std::string> base64_decode(std::string_view text);
StorageResult<std::string> validate_topic(std::string_view topic);
}  // namespace queue

}  // namespace postgres

// The URL and one shared connection pool; copies share the pool.
class PgClient {
 public:
  static rt::Task<StorageResult<PgClient>> connect(std::string url);
  static rt::Task<StorageResult<PgClient>> connect_no_migrate(std::string url);
  static rt::Task<StorageResult<void>> migrate(std::string url, postgres::MigrateOptions options = {});
  static rt::Task<StorageResult<bool>> schema_is_current(std::string url);

  const std::string& url() const { return url_; }
  const std::shared_ptr<postgres::Pool>& pool() const { return pool_; }
  // Whether the server's pgmq has queue_length(text), as found at open.
  bool pgmq_has_queue_length() const { return pgmq_queue_length_; }
  // The role the pool works as (current_user), as found at open.
  const std::string& working_role() const { return working_role_; }
  // How statements name the tables' and pgvector's schemas, found at open.
  const postgres::Names& names() const { return *names_; }

 private:
  PgClient(std::string url, std::shared_ptr<postgres::Pool> pool) : url_(std::move(url)), pool_(std::move(pool)) {}
  static rt::Task<StorageResult<PgClient>> open(std::string url, bool run_migrations);
  std::string url_;
  std::shared_ptr<postgres::Pool> pool_;
  bool pgmq_queue_length_ = false;
  std::string working_role_;
  std::shared_ptr<const postgres::Names> names_;
};

class PostgresStorage final : public StoragePort, public KeywordPort {
 public:
  // With an administrator URL the schema is migrated through it and the
  // working URL only connects; without one the working URL migrates, and a
  // failure on a stale schema carries a hint to migrate as an administrator.
  static rt::Task<StorageResult<std::shared_ptr<PostgresStorage>>> connect_with_admin(
      std::string url, std::optional<std::string> admin_url);
  static rt::Task<StorageResult<std::shared_ptr<PostgresStorage>>> connect(std::string url);
  static rt::Task<StorageResult<std::shared_ptr<PostgresStorage>>> connect_no_migrate(std::string url);

  explicit PostgresStorage(PgClient client);

  rt::Task<StorageResult<Lsn>> atomic_write(const Scope& scope, std::span<const WriteOp> ops) override;
  rt::Task<StorageResult<std::vector<VectorHit>>> vector_search(const Scope& scope, std::string_view index,
                                                                std::span<const float> query, std::size_t k,
                                                                const Filter* filter, std::optional<Hlc> as_of,
                                                                bool rerank) override;
  rt::Task<StorageResult<GraphResult>> graph_traverse(const Scope& scope, const GraphQuery& query,
                                                      std::optional<Hlc> as_of) override;
  rt::Task<StorageResult<ScanStream>> scan_range(const Scope& scope, std::string_view prefix,
                                                 std::optional<Hlc> as_of) override;
  rt::Task<StorageResult<std::optional<Row>>> read_as_of(const Scope& scope, std::string_view key,
                                                         Hlc as_of) override;
  rt::Task<StorageResult<std::optional<Row>>> read_last_version(const Scope& scope, std::string_view key) override;
  rt::Task<StorageResult<ScanStream>> scan_last_versions(const Scope& scope, std::string_view prefix) override;
  rt::Task<StorageResult<ScanStream>> scan_key_range(const Scope& scope, std::string_view from, std::string_view to,
                                                     bool closed_too) override;
  rt::Task<StorageResult<std::uint64_t>> publish(const Scope& scope, std::string_view queue,
                                                 std::uint16_t partition, SharedBytes payload) override;
  rt::Task<StorageResult<QueueStream>> subscribe(const Scope& scope, std::string_view group,
                                                 std::string_view queue, std::uint16_t partition) override;
  rt::Task<StorageResult<std::uint64_t>> queue_depth(const Scope& scope, std::string_view queue,
                                                     std::uint16_t partition) override;
  rt::Task<StorageResult<ScopePage>> list_scopes(std::optional<std::string_view> prefix, std::size_t page_size,
                                                 std::optional<std::string_view> cursor) override;
  StorageCapabilities capabilities() const override;

  rt::Task<StorageResult<std::vector<KeywordHit>>> keyword_search(const Scope& scope, std::string_view index,
                                                                  std::string_view query, std::size_t k,
                                                                  const Filter* filter,
                                                                  std::optional<Hlc> as_of) override;

  const PgClient& client() const { return client_; }
  // The keyword statement's time limit; tests shorten it.
  void set_keyword_timeout(std::chrono::milliseconds limit) { keyword_timeout_ = limit; }
  // Scopes of at most this many rows are searched exactly, larger ones
  // through the graph index; tests lower it to reach the index on small
  // tables.
  void set_exact_scope_rows(std::size_t rows, std::size_t unindexed_rows = postgres::kExactUnindexedRows) {
    exact_scope_rows_ = rows;
    exact_unindexed_rows_ = std::max(rows, unindexed_rows);
  }
  // Scopes of more rows than this get a graph index of their own; tests
  // lower it. The indexes are built through `url`, whose role must be able
  // to create indexes (the open passes the administrator's URL when it has
  // one, else the working URL).
  void set_scope_index_rows(std::size_t rows) { scope_index_rows_ = rows; }
  void set_max_scope_indexes(std::size_t n);
  void build_scope_indexes_through(std::string url);

 private:
  PgClient client_;
  SharedClock clock_;  // one per backend object: positions never repeat
  std::chrono::milliseconds keyword_timeout_{500};
  std::size_t exact_scope_rows_ = postgres::kExactScopeRows;
  std::size_t exact_unindexed_rows_ = postgres::kExactUnindexedRows;
  std::size_t scope_index_rows_ = postgres::kScopeIndexRows;
  std::shared_ptr<postgres::ScopeIndexes> scope_indexes_;
  std::shared_ptr<postgres::GraphLabels> graph_labels_;
};

}  // namespace quorvel
