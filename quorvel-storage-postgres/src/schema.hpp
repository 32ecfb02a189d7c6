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
};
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
// would wait for.
PgResult<std::unique_ptr<Conn>> lock_session(const Conn& c);

// Runs `body` on `c` holding the database's runner lock: the row of
// `_quorvel_runner_lock` in the tables' schema `schema` (made when missing),
// locked by a second session of `c`'s role. Waits for another holder at most
// `migration_wait()`, saying so (and which session holds it) in an INFO
// event; fails after, and at once when the holder has idled inside its
// transaction longer than this engine's idle bound (no migration does).
PgResult<void> with_runner_lock(Conn& c, const std::string& schema, const std::function<PgResult<void>()>& body);

// The schema that holds, or is to hold, the engine's tables: the first on
// this role's search path that holds the bookkeeping table, else the first
// that no other role owns outright (where the shipped scripts create them).
// Then sets the session's search path to `pg_catalog, pg_temp`, so that
// nothing else is resolved through a schema another role chose.
PgResult<std::string> tables_schema(Conn& c);

// Under the runner lock, before anything runs with this role's rights:
// makes the tables' schema (and the schemas of pgmq and Apache AGE, whose
// functions it calls) one that no other role may create in, saying what it
// took back, or fails saying why it cannot; refuses a schema that already
// holds functions or operators of another role, or objects of another role
// under the engine's names. Then sets the session's search path to the
// tables' schema alone (pg_catalog before it, implicitly).
PgResult<void> secure_schema(Conn& c, const std::string& schema);

// `tables_schema`, then the session's search path set to it alone, for
// sessions after the open's (which made it one no other role creates in).
PgResult<void> use_tables_schema(Conn& c);

// Holds the database's runner lock on `c` for the run; applies what the
// bookkeeping lacks, each script with its bookkeeping row in one transaction.
// A role that is not a superuser and lacks rights on what a superuser made
// is told all it lacks at once, before anything runs (`grants`: the grant
// options the open's grants need too); where Apache AGE is all it may not
// use, the scripts that are AGE's alone are recorded without running.
PgResult<void> run_migrations(Conn& c, std::span<const Migration> set, bool grants = false);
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
