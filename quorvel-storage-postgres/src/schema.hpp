// The migration runner, for the connection code and the tests.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pool.hpp"
#include "quorvel/storage_postgres/storage.hpp"

namespace quorvel::postgres {

struct ShippedScript {
  std::int64_t version;
  std::string_view description;
  std::string_view script;
  std::string_view qualified;  // empty: the script is written qualified
};

struct Names;

// A script's qualified text, which runs on `pg_catalog, pg_temp`: `{s}` and
// `{v}` name the tables' and pgvector's schemas (quoted), `{l}` the tables'
// schema as a string literal, `{+text+}` is text the script lacks and
// `{-text-}` text of the script left out.
std::string qualified_script(std::string_view text, const Names& names);
// The script that qualified text stands for: every marker taken out.
std::string unqualified_script(std::string_view text);
// Generated from migrations/*.sql at build time, in version order.
std::span<const ShippedScript> shipped_scripts();

std::array<unsigned char, 48> sha384(std::string_view text);

// The statements of a script, each without its ';'. Semicolons inside
// quotes, quoted names, dollar quotes and comments do not split; blank and
// comment-only pieces are left out.
std::vector<std::string> split_statements(std::string_view script);

// A second session of `c`'s role to hold a row lock in: its path names
// nothing another role made, and its idle bound is lifted (the lock is held
// as long as the work takes). Its transaction, READ COMMITTED and taking the
// lock as a simple query, holds no snapshot that CREATE INDEX CONCURRENTLY
// would wait for. One refused for a server limit is opened again until the
// operation time-out passes, unless `wait_for_slot` is false (a watch,
// which the work it watches must not wait for).
PgResult<std::unique_ptr<Conn>> lock_session(const Conn& c, bool wait_for_slot = true);

// Whose objects a session may use (see `check_store`).
enum class Trust {
  // A session that migrates or grants: its own role, superusers, and the
  // built-in owner of `public` while the database is theirs.
  kRunner,
  // A session that uses the store: also the owner of the tables' schema and
  // of its bookkeeping table (the administrator).
  kStore,
};

// Before anything of the tables' schema is read, locked or called, checked
// through pg_catalog alone: the schema exists, belongs to a trusted role
// (or to the built-in owner of `public`, which a migrating open takes
// over), and holds no object of another role under the engine's names (a
// runner: no function or operator of another role at all), and the
// engine's tables there are tables. A schema without the engine's tables
// while another holds them is refused, naming that one: a database holds
// one store. Changes nothing.
PgResult<void> check_store(Conn& c, const std::string& schema, Trust t);

// Runs `body` on `c` holding the database's runner lock: the row of
// `_quorvel_runner_lock` in the tables' schema `schema` (made when missing),
// locked by a second session of `c`'s role once `check_store` passed.
// Waits for another holder at most `migration_wait()`, saying so (and which
// session holds it) in an INFO event; fails after, and at once when the
// holder has idled inside its transaction longer than this engine's idle
// bound (no migration does).
PgResult<void> with_runner_lock(Conn& c, const std::string& schema, Trust t,
                                const std::function<PgResult<void>()>& body);

// Under the runner lock, before anything runs with this role's rights:
// makes the tables' schema (and those of pgvector, pgmq and Apache AGE,
// whose objects it uses) one that no other role may create in, saying
// what it took back, or fails saying why it cannot; refuses a schema that
// holds functions or operators of another role, or objects of another role
// under the engine's names. All in one transaction, checked before and
// after: a refusal takes back nothing.
PgResult<void> secure_schema(Conn& c, const std::string& schema);

// The shipped scripts' path: the tables' schema, then pgvector's when it
// lives elsewhere (both checked by `secure_schema`).
// `pg_catalog, pg_temp`, on which every session starts.
PgResult<void> safe_path(Conn& c);

// Holds the database's runner lock on `c` for the run; applies what the
// bookkeeping lacks, each script with its bookkeeping row in one transaction.
// A role that is not a superuser and lacks rights on what a superuser made
// is told all it lacks at once, before anything runs (`grants`: the grant
// options the open's grants need too); where Apache AGE is all it may not
// use, the scripts that are AGE's alone are recorded without running.
// Runs `statement` (a CREATE or DROP INDEX CONCURRENTLY, which waits for
// every older snapshot of the database, any role's) on `c`, watching from
// a session of its own which sessions it waits for: said at INFO ("index
// build waiting for other sessions") when the wait begins and each minute
// after; past `wait_bound` of waiting the statement is cancelled and the
// error (SQLSTATE 55P03) names them.
PgResult<void> build_watched(Conn& c, const std::string& statement, std::chrono::milliseconds statement_bound,
                             std::chrono::milliseconds wait_bound, const std::string& what, std::string_view setting);

PgResult<void> run_migrations(Conn& c, std::span<const Migration> set, bool grants = false);

// Runs an open's step (`what`: "the migration", "the grant step") on `c`
// while a session of its own watches which sessions c waits for, by
// `pg_blocking_pids`: said at INFO ("open waiting for other sessions")
// when a wait begins and each minute after; past c's operation time-out of
// one wait the statement is cancelled and the error (SQLSTATE 55P03) names
// them. A statement of `build_watched` inside keeps its own bound and event.
PgResult<void> watch_waits(Conn& c, std::string_view what, const std::function<PgResult<void>()>& body);

// Inside `watch_waits`, after c's statement failed with `e`: the sessions
// it was cancelled for (or waiting for when its own bound cut it), once;
// empty when it was not. `lock` gets the kind of lock it waited on, as
// pg_stat_activity's wait_event has it ("advisory", "transactionid", ...).
std::string cut_by_watch(const Conn& c, const PgError& e, std::string* lock = nullptr);
// The highest successfully applied version; an error when there is no
// bookkeeping table or this role may not read it.
PgResult<std::optional<std::int64_t>> applied_version(Conn& c);

inline constexpr std::string_view kInsufficientPrivilege = "42501";

// The queues the migrations create, and the script that creates them.
inline constexpr std::string_view kQueues[] = {"__quorvel_verify__", "__quorvel_consolidate__", "__quorvel_audit__"};
inline constexpr std::int64_t kQueuesScript = 20260420000003;
// A refused read of the bookkeeping table says so.
PgError bookkeeping_error(PgError e);

}  // namespace quorvel::postgres
