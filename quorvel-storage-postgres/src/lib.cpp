#include <algorithm>
// Opening: URL checks, pools, migrations; and the pure conversions every
// statement relies on.
#include <charconv>
#include <chrono>
#include <cmath>

#include "cypher_rows.hpp"
#include "graph_labels.hpp"
#include "names.hpp"
#include "pool.hpp"
#include "quorvel/core/env.hpp"
#include "quorvel/diag.hpp"
#include "quorvel/storage_postgres/storage.hpp"
#include "rights.hpp"
#include "schema.hpp"
#include "scope_index.hpp"
#include "url.hpp"

namespace quorvel {
namespace postgres {

namespace {

constexpr std::string_view kHint =
    "\n\nhint: the Quorvel schema is missing or out of date and this role cannot run DDL. Apply migrations as an "
    "admin role:\n  quorvel-server migrate --storage <admin_postgres_url>\nor set QUORVEL_ADMIN_URL=<admin_postgres_url> "
    "so the server migrates on start.";

// Makes the graph when the server has Apache AGE and the graph is missing,
// as the graph script does (AGE's index classes must be on the search path
// while the graph is made). An AGE whose extension is not created yet is
// created when this role may; otherwise nothing happens.
constexpr const char* kEnsureGraph = R"sql(DO $age$
DECLARE
  kept TEXT := current_setting('search_path');
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_extension WHERE extname = 'age') THEN
    IF NOT EXISTS (SELECT 1 FROM pg_available_extensions WHERE name = 'age') THEN
      RETURN;
    END IF;
    BEGIN
      CREATE EXTENSION age;
    EXCEPTION WHEN OTHERS THEN
      RAISE NOTICE 'Apache AGE unavailable (%); Quorvel graph operators are disabled until `CREATE EXTENSION age` is run by a superuser', SQLERRM;
      RETURN;
    END;
  END IF;
  IF NOT EXISTS (SELECT 1 FROM ag_catalog.ag_graph WHERE name = 'quorvel_graph') THEN
    PERFORM set_config('search_path', 'ag_catalog, ' || kept, true);
    PERFORM ag_catalog.create_graph('quorvel_graph');
    PERFORM set_config('search_path', kept, true);
  END IF;
END
$age$)sql";

// The guard's schema scripts, run again when AGE came after them.
std::string collected_guard() {
  std::string text;
  for (const auto& s : shipped_scripts())
    if (s.version == graph::kCollectedGuardVersion || s.version == graph::kCollectedGuardEntitiesVersion)
      text += std::string(s.script) + "\n";
  return text;
}

PoolOptions pool_of(std::size_t max) {
  PoolOptions o;
  o.max = max;
  return o;
}

// The working pool's size: the URL's `pool_size`, else
// QUORVEL_PG_POOL_SIZE, else 8. A value that is not one is refused, not
// replaced: a deployment sizes its pool for its server's limits.
StorageResult<std::size_t> working_pool_size(const PgUrl& url) {
  if (url.pool_size) return *url.pool_size;
  auto set = env::positive_whole("QUORVEL_PG_POOL_SIZE");
  if (set && !*set) return std::size_t{8};
  if (!set || **set > kMaxPoolSize)
    return std::unexpected(StorageError::backend(
        "postgres: QUORVEL_PG_POOL_SIZE must be a whole number of connections from 1 to " +
        std::to_string(kMaxPoolSize) + ", not \"" + (set ? std::to_string(**set) : set.error()) + "\""));
  return static_cast<std::size_t>(**set);
}

// Opens a pool and its first connection, so an unreachable server or a
// refused login fails the open.
rt::Task<StorageResult<std::shared_ptr<Pool>>> open_pool(const std::string& url, std::size_t max) {
  auto pool = std::make_shared<Pool>(url, pool_of(max));
  auto ok = co_await pool->with_conn([](Conn&) -> StorageResult<void> { return {}; });
  if (!ok) co_return std::unexpected(std::move(ok.error()));
  co_return pool;
}

// The working role's name, whether the server exempts it from row-level
// security, and what of the engine's it owns, or may act as the owner of.
struct WorkingRole {
  std::string name;
  bool bypasses_rls = false;
  bool owns_database = false, owns_schema = false, owns_tables = false;
};

rt::Task<StorageResult<WorkingRole>> working_role(Pool& pool, const Names& names) {
  co_return co_await pool.with_conn([&names](Conn& c) -> StorageResult<WorkingRole> {
    // Read in the catalogue: the working role may not have the schema's
    // USAGE yet (the grants come after this open).
    Params kv;
    kv.text(names.schema);
    auto r = c.query(
        "SELECT current_user, rolsuper OR rolbypassrls, NOT rolsuper AND pg_has_role(current_user, (SELECT datdba "
        "FROM pg_database WHERE datname = current_database()), 'MEMBER'), NOT rolsuper AND coalesce((SELECT "
        "pg_has_role(current_user, n.nspowner, 'MEMBER') FROM pg_class t JOIN pg_namespace n ON n.oid = "
        "t.relnamespace WHERE n.nspname = $1 AND t.relname = 'quorvel_kv'), false), NOT rolsuper AND coalesce((SELECT "
        "pg_has_role(current_user, t.relowner, 'MEMBER') FROM pg_class t JOIN pg_namespace n ON n.oid = "
        "t.relnamespace WHERE n.nspname = $1 AND t.relname = 'quorvel_kv'), false) FROM pg_roles WHERE rolname = "
        "current_user",
        kv);
    if (!r) return std::unexpected(backend(r.error()));
    auto name = r->size() == 1 ? r->text(0, 0) : std::nullopt;
    if (!name) return std::unexpected(StorageError::backend("postgres: the working role is not in pg_roles"));
    return WorkingRole{std::string(*name), r->text(0, 1) == "t", r->text(0, 2) == "t", r->text(0, 3) == "t",
                       r->text(0, 4) == "t"};
  });
}

// The rights the working role needs on what the migrations created, granted
// by the administrator: the bookkeeping table (to find the schema current),
// the tables the backend reads and writes, the write position's sequences
// and functions, and the pgmq schema with the queues' message and archive
// tables. Nothing on `episodes` or `relations`, which the backend never
// touches. GRANT is idempotent, but two at once on one object fail ("tuple
// concurrently updated"): they run under the runner lock, as migrations do,
// so any number of processes may open at once.
rt::Task<StorageResult<void>> grant_working_role(const std::string& admin_url, const std::string& role) {
  auto pool = co_await open_pool(admin_url, 1);
  if (!pool) co_return std::unexpected(std::move(pool.error()));
  auto granted = co_await (*pool)->with_conn([&role](Conn& c) -> StorageResult<void> {
    // The role's name is the working URL's user information: never shown.
    PgUrl hidden;
    hidden.users = {role};
    auto fail = [&hidden](const PgError& e) {
      return std::unexpected(StorageError::backend("postgres grant: " + scrub(e.message, hidden)));
    };
    const std::string& schema = c.schema();
    auto grant = [&]() -> PgResult<void> {
      // On a path of pg_catalog alone, every object named with its schema,
      // which no other role may create in.
      if (auto r = secure_schema(c, schema); !r) return r;
      auto store = store_names(c, schema);
      if (!store) return std::unexpected(std::move(store.error()));
      if (auto r = guard_tables(c, schema, role, true); !r) return r;
      Params p;
      p.text(role).text(store->table("quorvel_kv"));
      auto names = c.query("SELECT quote_ident($1), $1 = current_user, to_regclass($2) IS NOT NULL", p);
      if (!names) return std::unexpected(std::move(names.error()));
      auto quoted = names->text(0, 0);
      if (!quoted || names->text(0, 2) != "t")
        return std::unexpected(PgError{"quorvel_kv is missing after migrating", {}});
      const bool self = names->text(0, 1) == "t";  // the administrator works itself: it owns everything
      const std::string to = " TO " + std::string(*quoted) + ";\n";
      // Positions come only through the functions, which run with their
      // owner's rights: no right on the sequences themselves.
      std::string sql =
          store->sql("BEGIN;\nGRANT USAGE ON SCHEMA " + store->tables + to +
                     "GRANT SELECT ON {s}._quorvel_migrations" + to +
                     "GRANT SELECT (one), UPDATE (one) ON {s}._quorvel_runner_lock" + to +
                     "GRANT SELECT, INSERT, UPDATE, DELETE ON {s}.quorvel_kv, {s}.chunks, {s}.entities, {s}.facts, "
                     "{s}.communities" + to +
                     "GRANT EXECUTE ON FUNCTION {s}.quorvel_enter_writer(TEXT), {s}.quorvel_take_position(BIGINT, "
                     "BIGINT[], BIGINT), {s}.quorvel_await_writers(BIGINT[], INT), "
                     "{s}.quorvel_take_final_position(BIGINT, BIGINT[], BIGINT), {s}.quorvel_await_earlier(BIGINT, INT), "
                     "{s}.quorvel_await_position(TEXT, BIGINT, INT), {s}.quorvel_position_waiting(TEXT, BIGINT)" + to) +
          "GRANT USAGE ON SCHEMA pgmq" + to;
      for (std::string_view queue : kQueues) {
        sql += "GRANT SELECT, INSERT, UPDATE, DELETE ON pgmq.q_" + std::string(queue) + to;
        sql += "GRANT SELECT, INSERT ON pgmq.a_" + std::string(queue) + to;
      }
      // The migration checked the rest; an AGE this role may not use leaves
      // the graph out, said once, rather than a grant that does nothing.
      auto age_lacks = require_rights(c, true);
      if (!age_lacks) return std::unexpected(std::move(age_lacks.error()));
      const bool age = age_lacks->empty();
      if (!age) diag::warn(kTarget, kAgeUnusable, {{"grants", statement_lines(*age_lacks)}});
      // AGE may have come after the migrations ran (they record the graph
      // script as applied either way): the graph is made whenever it is
      // missing.
      if (age)
        if (auto made = c.script(kEnsureGraph); !made) {
          // Cut short (a wait past its bound, named by the watch), the
          // session takes nothing more: the grants fail with it.
          if (made.error().sqlstate == "57014") return made;
          diag::warn(kTarget, "the graph could not be made; graph operations fail until an open makes it",
                     {{"error", scrub(made.error().message, hidden)}});
        }
      // The guard a traversal's collect() runs beside: AGE's type may have
      // come after the migrations, as the graph may.
      if (age)
        if (auto made = c.script(store->sql(collected_guard())); !made) {
          if (made.error().sqlstate == "57014") return made;
          diag::warn(kTarget, "the guard of collect() could not be made; traversals that collect fail until an open makes it",
                     {{"error", scrub(made.error().message, hidden)}});
        }
      if (self) return {};
      // The graph, when the server has Apache AGE: its schema and every label
      // made so far (the labels made later get what the base tables hold).
      auto labels = age ? c.query("SELECT format('%I', g.namespace::name), l.relation::text, format('%I.%I', "
                                  "g.namespace::name, l.seq_name) FROM ag_catalog.ag_graph g JOIN ag_catalog.ag_label "
                                  "l ON l.graph = g.graphid WHERE g.name = 'quorvel_graph' AND "
                                  "to_regclass('ag_catalog.ag_graph') IS NOT NULL")
                        : PgResult<Rows>(std::unexpected(PgError{}));
      std::string all = sql;
      const bool graph = labels && labels->size() > 0;
      if (graph) {
        all += "GRANT USAGE ON SCHEMA ag_catalog, " + std::string(labels->text(0, 0).value_or("")) + to +
               store->sql("GRANT EXECUTE ON FUNCTION {s}.quorvel_graph_labels(TEXT, TEXT[], TEXT[]), "
                          "{s}.quorvel_collected(ag_catalog.agtype), {s}.quorvel_collected(BOOLEAN)") + to;
        // The overloads for nodes and relationships, where AGE has their
        // types.
        Params entities;
        entities.text(store->sql("{s}.quorvel_collected(ag_catalog.vertex)"));
        auto made = c.query("SELECT to_regprocedure($1) IS NOT NULL", entities);
        if (!made) return std::unexpected(std::move(made.error()));
        if (made->text(0, 0) == "t")
          all += store->sql("GRANT EXECUTE ON FUNCTION {s}.quorvel_collected(ag_catalog.vertex), "
                            "{s}.quorvel_collected(ag_catalog.edge)") + to;
        for (int i = 0; i < labels->size(); ++i) {
          all += "GRANT SELECT, INSERT, UPDATE, DELETE ON " + std::string(labels->text(i, 1).value_or("")) + to;
          all += "GRANT USAGE ON SEQUENCE " + std::string(labels->text(i, 2).value_or("")) + to;
        }
      }
      all += "COMMIT;";
      auto r = c.script(all);
      if (!r) {
        (void)c.run("ROLLBACK");
        return r;
      }
      // A traversal's temp files (graph::kTempFileLimitKb), unless the
      // deployment set the role less; a superuser's right, else said once.
      Params who;
      who.text(role);
      auto limits = c.query("SELECT s FROM pg_catalog.pg_db_role_setting d, pg_catalog.unnest(d.setconfig) s WHERE "
                            "d.setrole = (SELECT oid FROM pg_catalog.pg_roles WHERE rolname = $1) AND d.setdatabase = 0 "
                            "AND s LIKE 'temp_file_limit=%'",
                            who);
      if (!limits) return std::unexpected(std::move(limits.error()));
      const auto limit = limits->size() ? graph::temp_file_limit_kb(limits->text(0, 0).value_or("")) : std::nullopt;
      if (!limit || *limit < 0 || *limit > graph::kTempFileLimitKb) {
        const std::string bound = "ALTER ROLE " + std::string(*quoted) + " SET temp_file_limit = '" +
                                  std::to_string(graph::kTempFileLimitKb) + "kB'";
        if (auto set = c.run(bound); !set)
          diag::warn(kTarget, "the working role's temp files are not bounded: as a superuser, run the statement",
                     {{"statement", "ALTER ROLE <working role> SET temp_file_limit = '" +
                                        std::to_string(graph::kTempFileLimitKb) + "kB'"},
                      {"error", scrub(set.error().message, hidden)}});
      }
      // A grant of a right held without its grant option only warns ("no
      // privileges were granted"): the schemas' rights are checked.
      Params held;
      held.text(role).text(schema).text(graph ? "ag_catalog" : "").text(graph ? "quorvel_graph" : "");
      auto lacking = c.query(
          "SELECT string_agg(format('GRANT USAGE ON SCHEMA %I TO <working role>', n.nspname), '; ' ORDER BY "
          "n.nspname) FROM pg_namespace n WHERE n.nspname = ANY (ARRAY[$2, 'pgmq', $3, $4]) AND NOT "
          "has_schema_privilege($1, n.oid, 'USAGE')",
          held);
      if (!lacking) return std::unexpected(std::move(lacking.error()));
      if (auto text = lacking->text(0, 0); text && !text->empty())
        return std::unexpected(PgError{"the working role still lacks rights this role granted it, which it may "
                                       "not grant: as the schemas' owner or a superuser, run " +
                                           std::string(*text),
                                       std::string(kInsufficientPrivilege)});
      return {};
    };
    auto granted =
        with_runner_lock(c, schema, Trust::kRunner, [&] { return watch_waits(c, "the grant step", grant); });
    if (!granted) return fail(granted.error());
    return {};
  });
  (*pool)->close();
  co_return granted;
}

rt::Task<StorageResult<void>> migrate_on(Pool& pool, std::span<const Migration> set, bool grants = false) {
  co_return co_await pool.with_conn([set, grants](Conn& c) -> StorageResult<void> {
    auto r = run_migrations(c, set, grants);
    if (!r) return std::unexpected(StorageError::backend("postgres migrate: " + r.error().message));
    return {};
  });
}

struct PgmqFound {
  bool queue_length = false;
};

// "1.13.0" as numbers; nullopt for text that is not dotted numbers.
std::optional<std::vector<unsigned>> dotted(std::string_view text) {
  std::vector<unsigned> out;
  for (;;) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc()) return std::nullopt;
    out.push_back(v);
    text.remove_prefix(static_cast<std::size_t>(p - text.data()));
    if (text.empty()) return out;
    if (text.front() != '.') return std::nullopt;
    text.remove_prefix(1);
  }
}

// The queues read pgmq's queue tables and call its functions: an older pgmq
// fails the open here rather than every queue call later.
rt::Task<StorageResult<PgmqFound>> check_pgmq(Pool& pool) {
  co_return co_await pool.with_conn([](Conn& c) -> StorageResult<PgmqFound> {
    auto r = c.query(
        "SELECT e.extversion, EXISTS (SELECT 1 FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace WHERE "
        "n.nspname = 'pgmq' AND p.proname = 'queue_length'), (SELECT count(*) FROM pg_attribute a JOIN pg_class t ON "
        "t.oid = a.attrelid JOIN pg_namespace n ON n.oid = t.relnamespace WHERE n.nspname = 'pgmq' AND t.relname = "
        "'q___quorvel_verify__' AND a.attname IN ('msg_id', 'vt', 'read_ct', 'message') AND NOT a.attisdropped) "
        "FROM pg_extension e WHERE e.extname = 'pgmq'");
    if (!r) return std::unexpected(backend(r.error()));
    const std::string needed = "Quorvel needs pgmq " + std::string(kPgmqNeeded) + " or later";
    if (r->size() == 0)
      return std::unexpected(StorageError::backend("postgres: the pgmq extension is not installed; " + needed));
    const std::string version(r->text(0, 0).value_or(""));
    const auto have = dotted(version), want = dotted(kPgmqNeeded);
    if (!have || *have < *want || r->int64(0, 2) != 4)
      return std::unexpected(StorageError::backend("postgres: pgmq " + version + " is installed; " + needed +
                                                   " (ALTER EXTENSION pgmq UPDATE)"));
    return PgmqFound{r->text(0, 1) == "t"};
  });
}

}  // namespace

// ------------------------------------------------------------ conversions

std::optional<std::int64_t> hlc_micros(const Hlc& h) {
  constexpr std::uint64_t kLastMs = 253402300799999;  // 9999-12-31T23:59:59.999Z
  // Timestamps hold microseconds: the counter takes the microseconds of its
  // millisecond, so stamps of one millisecond stay apart (an as-of read at
  // one of them never sees a later write); past 999 it stays at the last.
  const std::uint64_t extra_us = std::min<std::uint64_t>(h.counter, 999);
  if (h.wall_ms > kLastMs) return std::nullopt;
  const std::uint64_t us = h.wall_ms * 1000 + extra_us;
  if (us > kLastMs * 1000 + 999) return std::nullopt;
  return static_cast<std::int64_t>(us);
}

std::string hlc_to_ts(const Hlc& h) {
  auto us = hlc_micros(h);
  if (!us) return "infinity";
  using namespace std::chrono;
  const sys_days day = floor<days>(sys_time<microseconds>(microseconds(*us)));
  const year_month_day ymd(day);
  const std::int64_t in_day = *us - duration_cast<microseconds>(day.time_since_epoch()).count();
  const std::int64_t secs = in_day / 1000000;
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02lld:%02lld:%02lld.%06lld+00", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                        static_cast<long long>(secs % 60), static_cast<long long>(in_day % 1000000));
  return std::string(buf, static_cast<std::size_t>(n));
}

// What the *_hlc columns hold (their comments say so): for ordering one
// key's rows, not a stamp nor a write position.
std::int64_t hlc_packed(const Hlc& h) {
  return static_cast<std::int64_t>((h.wall_ms << 32) + static_cast<std::uint64_t>(h.counter));
}

std::string vec_to_literal(std::span<const float> v) {
  std::string out;
  out.reserve(v.size() * 8 + 2);
  out.push_back('[');
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out.push_back(',');
    const float x = v[i];
    if (std::isnan(x)) {
      out += "NaN";
    } else if (std::isinf(x)) {
      out += x < 0 ? "-inf" : "inf";
    } else {
      char buf[64];
      auto [p, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
      out.append(buf, p);
    }
  }
  out.push_back(']');
  return out;
}

}  // namespace postgres

using namespace postgres;

// ---------------------------------------------------------------- opening

rt::Task<StorageResult<PgClient>> PgClient::open(std::string url, bool run_migrations) {
  auto parsed = check_url(url);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  auto size = working_pool_size(*parsed);
  if (!size) co_return std::unexpected(std::move(size.error()));
  auto pool = co_await open_pool(url, *size);
  if (!pool) co_return std::unexpected(std::move(pool.error()));
  if (run_migrations) {
    auto ok = co_await migrate_on(**pool, migrations());
    if (!ok) co_return std::unexpected(std::move(ok.error()));
  }
  // Nothing of the schema is used before its owner and its objects' owners
  // and kinds are checked.
  auto names = co_await (*pool)->with_conn([run_migrations](Conn& c) -> StorageResult<Names> {
    if (auto r = check_store(c, c.schema(), Trust::kStore); !r) return std::unexpected(backend(r.error()));
    // Alone, checked again (the owner repaired while migrating); through
    // QUORVEL_ADMIN_URL the administrator repairs after this open.
    if (run_migrations)
      if (auto r = guard_tables(c, c.schema(), {}, false); !r) return std::unexpected(backend(r.error()));
    auto n = store_names(c, c.schema());
    if (!n) return std::unexpected(backend(n.error()));
    return std::move(*n);
  });
  if (!names) co_return std::unexpected(std::move(names.error()));
  auto role = co_await postgres::working_role(**pool, *names);
  if (!role) co_return std::unexpected(std::move(role.error()));
  if (role->bypasses_rls)
    diag::warn(kTarget, "working role bypasses row-level security; tenants kept apart by scope conditions only");
  if (role->owns_tables)
    diag::warn(kTarget,
               "working role owns the engine's tables; it may lift row-level security and move write positions");
  if (role->owns_schema)
    diag::warn(kTarget,
               "working role owns the schema of the engine's tables; it may drop and replace them, and create "
               "functions there that other roles' statements would run");
  if (role->owns_database)
    diag::warn(kTarget,
               "working role owns the database; it may drop it, create schemas, and set the search path of every "
               "session that sets none of its own, which then runs what it planted there (the engine's sessions set "
               "their own)");
  auto pgmq = co_await check_pgmq(**pool);
  if (!pgmq) co_return std::unexpected(std::move(pgmq.error()));
  PgClient client(std::move(url), std::move(*pool));
  client.pgmq_queue_length_ = pgmq->queue_length;
  client.working_role_ = std::move(role->name);
  client.names_ = std::make_shared<const Names>(std::move(*names));
  co_return client;
}

rt::Task<StorageResult<PgClient>> PgClient::connect(std::string url) { co_return co_await open(std::move(url), true); }

rt::Task<StorageResult<PgClient>> PgClient::connect_no_migrate(std::string url) {
  co_return co_await open(std::move(url), false);
}

rt::Task<StorageResult<void>> PgClient::migrate(std::string url, MigrateOptions options) {
  auto parsed = check_url(url);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  auto pool = co_await open_pool(url, 2);
  if (!pool) co_return std::unexpected(std::move(pool.error()));
  auto ok = co_await migrate_on(**pool, options.set, options.grants);
  (*pool)->close();
  co_return ok;
}

namespace postgres {
namespace {

// What the bookkeeping says: the highest applied version, none when the
// table is missing or empty. An error when no connection opens, or when the
// role may not read the table (then `unreadable` is set).
struct Probe {
  StorageResult<std::optional<std::int64_t>> version;
  bool unreadable = false;
};

// The role a URL's sessions run as, from a session of its own.
rt::Task<StorageResult<std::string>> session_user_of(const std::string& url) {
  auto pool = std::make_shared<Pool>(url, pool_of(1));
  auto out = co_await pool->with_conn([](Conn& c) -> StorageResult<std::string> {
    auto r = c.query("SELECT current_user");
    if (!r) return std::unexpected(backend(r.error()));
    auto name = r->size() == 1 ? r->text(0, 0) : std::nullopt;
    if (!name) return std::unexpected(StorageError::backend("postgres: the working role has no name"));
    return std::string(*name);
  });
  pool->close();
  co_return out;
}

rt::Task<Probe> probe_schema(const std::string& url) {
  auto pool = std::make_shared<Pool>(url, pool_of(1));
  Probe out{std::optional<std::int64_t>{}};
  out.version = co_await pool->with_conn([&out](Conn& c) -> StorageResult<std::optional<std::int64_t>> {
    if (auto r = check_store(c, c.schema(), Trust::kStore); !r) return std::unexpected(backend(r.error()));
    auto v = applied_version(c);
    if (!v && v.error().sqlstate == kInsufficientPrivilege) {
      out.unreadable = true;
      return std::unexpected(backend(v.error()));
    }
    return v ? *v : std::nullopt;
  });
  pool->close();
  co_return out;
}

}  // namespace
}  // namespace postgres

rt::Task<StorageResult<bool>> PgClient::schema_is_current(std::string url) {
  auto probe = co_await probe_schema(url);
  if (!probe.version) co_return std::unexpected(std::move(probe.version.error()));
  co_return *probe.version == kLatestVersion;
}

PostgresStorage::PostgresStorage(PgClient client)
    : client_(std::move(client)),
      clock_(HlcClock::make()),
      scope_indexes_(std::make_shared<postgres::ScopeIndexes>(client_.url())),
      graph_labels_(std::make_shared<postgres::GraphLabels>()) {}

void PostgresStorage::set_max_scope_indexes(std::size_t n) { scope_indexes_->set_limit(n); }

void PostgresStorage::build_scope_indexes_through(std::string url) {
  scope_indexes_ = std::make_shared<postgres::ScopeIndexes>(std::move(url));
}

rt::Task<StorageResult<std::shared_ptr<PostgresStorage>>> PostgresStorage::connect(std::string url) {
  auto c = co_await PgClient::connect(std::move(url));
  if (!c) co_return std::unexpected(std::move(c.error()));
  co_return std::make_shared<PostgresStorage>(std::move(*c));
}

rt::Task<StorageResult<std::shared_ptr<PostgresStorage>>> PostgresStorage::connect_no_migrate(std::string url) {
  auto c = co_await PgClient::connect_no_migrate(std::move(url));
  if (!c) co_return std::unexpected(std::move(c.error()));
  co_return std::make_shared<PostgresStorage>(std::move(*c));
}

rt::Task<StorageResult<std::shared_ptr<PostgresStorage>>> PostgresStorage::connect_with_admin(
    std::string url, std::optional<std::string> admin_url) {
  if (admin_url) {
    // Both name the tables' schema, each by its own options.
    auto working = check_url(url);
    auto admin = check_url(*admin_url);
    if (working && admin && working->schema != admin->schema)
      co_return std::unexpected(StorageError::backend(
          "postgres: the administrator's URL names schema " + admin->schema + " and the working URL schema " +
          working->schema + " for the engine's tables: name the same schema in both (options=-csearch_path%3DNAME)"));
    auto migrated = co_await PgClient::migrate(*admin_url, MigrateOptions{.grants = true});
    if (!migrated) co_return std::unexpected(std::move(migrated.error()));
    // The working role's settings (temp_file_limit) reach only sessions
    // opened after them: they are made before the working pool opens.
    if (!working) co_return std::unexpected(std::move(working.error()));
    auto role = co_await session_user_of(url);
    if (!role) co_return std::unexpected(std::move(role.error()));
    auto granted = co_await grant_working_role(*admin_url, *role);
    if (!granted) co_return std::unexpected(std::move(granted.error()));
    auto store = co_await connect_no_migrate(std::move(url));
    if (!store) co_return store;
    (*store)->build_scope_indexes_through(*admin_url);
    co_return store;
  }
  // A URL refused as written says so, without the hint to migrate.
  if (auto parsed = check_url(url); !parsed) co_return std::unexpected(std::move(parsed.error()));
  auto store = co_await connect(url);
  if (store) co_return store;
  // No connection could be opened for one of the server's limits: that is
  // the cause, not the schema, and a probe would wait as long again.
  auto refused = [](const StorageError& e) { return e.detail().find(kRefusedConnection) != std::string::npos; };
  if (refused(store.error())) co_return store;
  auto probe = co_await probe_schema(url);
  if (!probe.version && refused(probe.version.error())) co_return store;
  // Current, or newer than this build knows: migrating would not help, and
  // the runner's error says which build to use.
  if (probe.version && *probe.version && **probe.version >= kLatestVersion) co_return store;
  // Not "missing or out of date" when the role cannot even read the table.
  if (probe.unreadable) co_return std::unexpected(std::move(probe.version.error()));
  co_return std::unexpected(StorageError::backend(store.error().message() + std::string(kHint)));
}

StorageCapabilities PostgresStorage::capabilities() const {
  StorageCapabilities c;
  c.figure = 0;
  c.max_vector_dim = 1536;
  c.flag_1 = true;
  c.flag_3 = true;
  c.queues = true;
  return c;
}

rt::Task<StorageResult<ScopePage>> PostgresStorage::list_scopes(std::optional<std::string_view>, std::size_t,
                                                               std::optional<std::string_view>) {
  co_return std::unexpected(StorageError::not_supported(
      "list_scopes: Postgres backend enforces FORCE ROW LEVEL SECURITY per migration "
      "20260510000005_scope_partitioning; cross-scope enumeration would require BYPASSRLS which the app role MUST "
      "NOT hold. Callers should supply a known scope list or enumerate via a Vesk/embedded backend."));
}

}  // namespace quorvel
