// The shipped schema scripts and the runner that applies them.
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

#include "pool.hpp"
#include "quorvel/diag.hpp"
#include "quorvel/storage_postgres/storage.hpp"
#include "rights.hpp"
#include "names.hpp"
#include "schema.hpp"

namespace quorvel::postgres {

namespace {

constexpr const char* kBookkeeping =
    " (version BIGINT PRIMARY KEY, description TEXT NOT NULL, "
    "installed_on TIMESTAMPTZ NOT NULL DEFAULT now(), success BOOLEAN NOT NULL, checksum BYTEA NOT NULL, "
    "execution_time BIGINT NOT NULL)";

constexpr std::string_view kNoTransaction = "-- no-transaction\n";

// A script may rebuild large tables or build indexes beside writers: each
// statement gets far longer than an ordinary one, as long as others wait
// for the migration.
std::chrono::milliseconds script_timeout(const Conn& c) {
  return std::max({c.reply_timeout(), migration_wait(), std::chrono::milliseconds(std::chrono::minutes(15))});
}

PgResult<void> apply_in_transaction(Conn& c, const std::string& text, const std::function<PgResult<void>()>& record) {
  if (auto r = c.run("BEGIN"); !r) return r;
  auto applied = c.script(text, script_timeout(c));
  if (applied) applied = record();
  if (applied) applied = c.commit();
  if (!applied) (void)c.run("ROLLBACK");
  return applied;
}

// A failure leaves what earlier statements did and no bookkeeping row: such
// scripts are written to run again from the start.
PgResult<void> apply_statements(Conn& c, const Migration& m, const std::string& text,
                                const std::function<PgResult<void>()>& record) {
  for (const auto& statement : split_statements(text))
    if (auto r = build_watched(c, statement, script_timeout(c), migration_wait(),
                               "migration " + std::to_string(m.version) + "'s indexes",
                               "QUORVEL_PG_MIGRATION_WAIT");
        !r)
      return r;
  return record();
}

// A statement of a no-transaction script, for a table no other session can
// see yet: built plainly, inside the transaction that made the table.
std::string plainly(std::string statement) {
  for (std::string_view word : {"INDEX CONCURRENTLY ", "index concurrently "})
    for (auto at = statement.find(word); at != std::string::npos; at = statement.find(word, at))
      statement.erase(at + 6, 13);
  return statement;
}

}  // namespace

std::vector<std::string> split_statements(std::string_view s) {
  std::vector<std::string> out;
  std::string current;
  bool meaningful = false;
  auto finish = [&] {
    if (meaningful) out.push_back(current);
    current.clear();
    meaningful = false;
  };
  std::size_t i = 0;
  auto copy_until = [&](std::string_view end) {
    const std::size_t stop = s.find(end, i);
    const std::size_t to = stop == std::string_view::npos ? s.size() : stop + end.size();
    current.append(s.substr(i, to - i));
    i = to;
  };
  while (i < s.size()) {
    const char c = s[i];
    if (s.substr(i).starts_with("--")) {
      const std::size_t eol = s.find('\n', i);
      i = eol == std::string_view::npos ? s.size() : eol + 1;
      current.push_back('\n');
    } else if (s.substr(i).starts_with("/*")) {
      const std::size_t stop = s.find("*/", i + 2);
      i = stop == std::string_view::npos ? s.size() : stop + 2;
      current.push_back(' ');
    } else if (c == '\'' || c == '"') {
      // A doubled quote inside closes and reopens: the same text either way.
      meaningful = true;
      current.push_back(c);
      ++i;
      copy_until(std::string_view(&s[i - 1], 1));
    } else if (c == '$') {
      meaningful = true;
      std::size_t j = i + 1;
      while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
      if (j < s.size() && s[j] == '$' && !std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
        const std::string tag(s.substr(i, j + 1 - i));
        current.append(tag);
        i = j + 1;
        copy_until(tag);
      } else {
        current.append(s.substr(i, j - i));
        i = j;
      }
    } else if (c == ';') {
      finish();
      ++i;
    } else {
      if (!std::isspace(static_cast<unsigned char>(c))) meaningful = true;
      current.push_back(c);
      ++i;
    }
  }
  finish();
  for (auto& statement : out) {
    const auto first = statement.find_first_not_of(" \t\r\n");
    const auto last = statement.find_last_not_of(" \t\r\n");
    statement = statement.substr(first, last + 1 - first);
  }
  return out;
}

std::array<unsigned char, 48> sha384(std::string_view text) {
  keep_openssl_past_exit();
  std::array<unsigned char, 48> out{};
  SHA384(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
  return out;
}

std::span<const Migration> migrations() {
  static const std::vector<Migration> all = [] {
    std::vector<Migration> v;
    for (const auto& s : shipped_scripts())
      v.push_back({s.version, s.description, s.script, sha384(s.script), s.script.starts_with(kNoTransaction),
                   s.qualified});
    return v;
  }();
  return all;
}

namespace {

// Reads qualified text's markers: the text of the `keep` pair ('+' when
// filling, '-' when recovering the shipped script) stays, the other pair's
// is dropped, and `fill` writes the placeholder starting at the front of its
// argument, returning its length (0 where none starts there).
template <class Fill>
std::string read_markers(std::string_view text, char keep, Fill fill) {
  const char drop = keep == '+' ? '-' : '+';
  const std::string open_keep{'{', keep}, close_keep{keep, '}'}, open_drop{'{', drop}, close_drop{drop, '}'};
  std::string out;
  out.reserve(text.size() + 256);
  bool inside = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::string_view rest = text.substr(i);
    if (!inside && rest.starts_with(open_drop)) {
      const auto end = text.find(close_drop, i + 2);
      i = end == std::string_view::npos ? text.size() : end + 2;
    } else if (rest.starts_with(inside ? close_keep : open_keep)) {
      inside = !inside;
      i += 2;
    } else if (const std::size_t n = fill(rest, out)) {
      i += n;
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace

std::string qualified_script(std::string_view text, const Names& names) {
  // An E'' literal reads the same whatever standard_conforming_strings is.
  std::string literal = "E'";
  for (char c : names.schema) {
    if (c == '\'' || c == '\\') literal += c;
    literal += c;
  }
  literal += '\'';
  return read_markers(text, '+', [&](std::string_view rest, std::string& out) -> std::size_t {
    for (const auto& [mark, value] : {std::pair<std::string_view, const std::string&>{"{s}", names.tables},
                                      {"{v}", names.vector}, {"{l}", literal}})
      if (rest.starts_with(mark)) {
        out += value;
        return mark.size();
      }
    return 0;
  });
}

std::string unqualified_script(std::string_view text) {
  return read_markers(text, '-', [](std::string_view rest, std::string&) -> std::size_t {
    return rest.starts_with("{s}.") || rest.starts_with("{v}.") ? 4 : 0;
  });
}

namespace {

// Roles whose objects a session may use. A session that migrates or grants
// trusts itself, superusers, and the built-in owner of `public` while the
// database belongs to this role or a superuser. A session that only uses
// the store also trusts the owner of the tables' schema ($1; the
// database's owner for a schema of the built-in owner), and the owner of
// its bookkeeping table while PUBLIC may not create there (the
// administrator, whose open closes the schema). Read on the session's path
// of pg_catalog alone.
std::string trusted(Trust t) {
  std::string sql =
      "WITH trusted AS (SELECT r.oid FROM pg_roles r, pg_database d WHERE d.datname = current_database() AND "
      "(r.rolsuper OR r.rolname = current_user OR (r.rolname = 'pg_database_owner' AND EXISTS (SELECT 1 FROM "
      "pg_roles o WHERE o.oid = d.datdba AND (o.rolsuper OR o.rolname = current_user))))";
  if (t == Trust::kStore)
    sql +=
        " UNION SELECT n.nspowner FROM pg_namespace n WHERE n.nspname = $1 UNION SELECT d.datdba FROM pg_namespace "
        "n, pg_database d WHERE n.nspname = $1 AND d.datname = current_database() AND n.nspowner = (SELECT oid "
        "FROM pg_roles WHERE rolname = 'pg_database_owner') UNION SELECT m.relowner FROM pg_class m JOIN "
        "pg_namespace n ON n.oid = m.relnamespace WHERE n.nspname = $1 AND m.relname = '_quorvel_migrations' AND m.relkind = 'r' AND NOT "
        "EXISTS (SELECT 1 FROM aclexplode(n.nspacl) a WHERE a.grantee = 0 AND a.privilege_type = 'CREATE')";
  return sql + ") ";
}

// A statement that may name `trusted`, with a schema's name as $1.
PgResult<Rows> about_schema(Conn& c, const std::string& name, std::string_view sql, Trust t = Trust::kRunner) {
  Params p;
  p.text(name);
  return c.query(trusted(t) + std::string(sql), p);
}

PgError refused(std::string message) { return PgError{std::move(message), std::string(kInsufficientPrivilege)}; }

// Whether the role `r.oid` may create in the schema whose holders of CREATE
// (owner included) are the rows of `holders`: one of them, or a role it may
// SET ROLE to, through any chain of memberships, inheriting or not, a
// predefined role's too (before PostgreSQL 16 every member may).
constexpr std::string_view kMayCreate =
    "EXISTS (SELECT FROM holders h WHERE h.oid OPERATOR(pg_catalog.=) r.oid OR CASE WHEN "
    "pg_catalog.current_setting('server_version_num')::pg_catalog.int4 OPERATOR(pg_catalog.>=) 160000 THEN "
    "pg_catalog.pg_has_role(r.oid, h.oid, 'SET') ELSE pg_catalog.pg_has_role(r.oid, h.oid, 'MEMBER') END)";

// The engine's names, and pgvector's types (which the scripts name
// unqualified): what another role's object under one of them would be taken
// for.
constexpr std::string_view kEngineName =
    "(k.name ~ '^_?quorvel' OR k.name ~ '^_?(episodes|chunks|entities|relations|facts|communities)(_|$)' OR "
    "k.name IN ('vector', 'halfvec', 'sparsevec'))";
// The relations the engine reads, writes or locks, which must be tables.
constexpr std::string_view kEngineTables =
    "('_quorvel_migrations', '_quorvel_runner_lock', 'quorvel_kv', 'episodes', 'chunks', 'entities', 'relations', "
    "'facts', 'communities', 'quorvel_write_clock', 'quorvel_key_locks', 'quorvel_writers', "
    "'quorvel_position_lock')";
// Every function, operator, relation and type of a schema ($1), its name
// (none for functions and operators) and owner.
constexpr std::string_view kObjects =
    ", k(classid, objid, owner, ns, name, kind) AS (SELECT 'pg_proc'::regclass, p.oid, p.proowner, p.pronamespace, "
    "p.proname, NULL::\"char\" FROM pg_proc p UNION ALL SELECT 'pg_operator'::regclass, o.oid, o.oprowner, "
    "o.oprnamespace, NULL, NULL FROM pg_operator o UNION ALL SELECT 'pg_class'::regclass, c.oid, c.relowner, "
    "c.relnamespace, c.relname, c.relkind FROM pg_class c UNION ALL SELECT 'pg_type'::regclass, t.oid, t.typowner, "
    "t.typnamespace, t.typname, NULL FROM pg_type t) ";

std::string listing(const Rows& found) {
  std::string listed;
  for (int i = 0; i < found.size() && i < 5; ++i)
    listed += (i ? ", " : "") + std::string(found.text(i, 0).value_or(""));
  if (found.size() > 5) listed += ", ...";
  return listed;
}

// A store that another role made (it owns the bookkeeping), which this
// role may use but not migrate or grant.
PgError made_by_another(const std::string& schema) {
  return refused("schema " + schema +
                 " holds a store that another role made (it owns _quorvel_migrations there), which this role may "
                 "use but not migrate nor grant: open through that role's URL (QUORVEL_ADMIN_URL) once, then this "
                 "role opens alone while the schema is current");
}

// Objects of other roles the engine's statements could resolve to. For a
// schema the shipped scripts run in (`everything`): any function or
// operator (an overload of exactly the argument types called beats
// pg_catalog's), and relations and types under the engine's names
// (`CREATE ... IF NOT EXISTS` would take one planted before). Otherwise
// what bears the engine's names only. Either way the engine's tables must
// be tables: a view's or a rule's functions would run as the reader.
PgResult<void> refuse_planted(Conn& c, const std::string& name, Trust t, bool everything) {
  const std::string which =
      everything ? "(k.classid IN ('pg_proc'::regclass, 'pg_operator'::regclass) OR " + std::string(kEngineName) + ")"
                 : std::string(kEngineName);
  auto found = about_schema(
      c, name,
      std::string(kObjects) +
          "SELECT pg_describe_object(k.classid, k.objid, 0) AS o, k.owner = (SELECT m.relowner FROM pg_class m "
          "WHERE m.relnamespace = n.oid AND m.relname = '_quorvel_migrations' AND m.relkind = 'r' AND (m.relowner "
          "= n.nspowner OR (n.nspowner = (SELECT oid FROM pg_roles WHERE rolname = 'pg_database_owner') AND "
          "m.relowner = (SELECT datdba FROM pg_database WHERE datname = current_database())))) FROM k JOIN "
          "pg_namespace n ON n.oid = k.ns WHERE "
          "n.nspname = $1 AND ((k.owner NOT IN (SELECT oid FROM trusted) AND " + which +
          ") OR (k.classid = 'pg_class'::regclass AND k.name IN " + std::string(kEngineTables) +
          " AND k.kind NOT IN ('r', 'p'))) ORDER BY o LIMIT 6",
      t);
  if (!found) return std::unexpected(std::move(found.error()));
  if (found->size() == 0) return {};
  // The store's own objects, made by another role: never to be dropped.
  for (int i = 0; i < found->size(); ++i)
    if (found->text(i, 1) == "t") return std::unexpected(made_by_another(name));
  return std::unexpected(refused("schema " + name +
                                 " holds objects of other roles, or of kinds the engine does not make, that the "
                                 "engine's statements could resolve to and run with this role's rights: " +
                                 listing(*found) +
                                 "; drop them, or move them to a schema of their own, then open again"));
}

// Takes back what lets another role create in `name`: PUBLIC's CREATE and
// other roles' grants; the tables' schema from the database's owner, when it
// holds it through the built-in owner of `public`. Fails when it cannot.
// Runs inside the caller's transaction: a failure takes nothing back. The
// warnings go to `said`, to be told once it commits.
PgResult<void> close_schema(Conn& c, const std::string& name, bool tables,
                            std::vector<std::pair<std::string, std::string>>& said) {
  auto found = about_schema(
      c, name,
      "SELECT quote_ident(n.nspname), n.nspowner IN (SELECT oid FROM trusted), n.nspowner = (SELECT oid FROM "
      "pg_roles WHERE rolname = 'pg_database_owner'), EXISTS (SELECT 1 FROM aclexplode(n.nspacl) a WHERE "
      "a.grantee = 0 AND a.privilege_type = 'CREATE'), (SELECT string_agg(DISTINCT format('REVOKE CREATE ON "
      "SCHEMA %I FROM %I', n.nspname, r.rolname), '; ') FROM aclexplode(n.nspacl) a JOIN pg_roles r ON r.oid = "
      "a.grantee WHERE a.privilege_type = 'CREATE' AND a.grantee <> n.nspowner AND a.grantee NOT IN (SELECT oid "
      "FROM trusted)) FROM pg_namespace n WHERE n.nspname = $1");
  if (!found) return std::unexpected(std::move(found.error()));
  if (found->size() == 0) return {};
  const std::string quoted(found->text(0, 0).value_or(""));
  const std::string where = "schema " + quoted + ", which the engine's statements resolve names through";
  auto take = [&](const std::string& sql, std::string_view warning) -> PgResult<void> {
    if (auto r = c.run(sql); !r)
      return std::unexpected(refused("another role may create objects in " + where +
                                     ", and this role could not take that back (" + r.error().message +
                                     "): as the schema's owner or a superuser, make it so that no role but the "
                                     "administrator may create in it, then open again"));
    said.emplace_back(std::string(warning), name);
    return {};
  };
  if (found->text(0, 3) == "t")
    if (auto r = take("REVOKE CREATE ON SCHEMA " + quoted + " FROM PUBLIC",
                      "every role could create objects in a schema the engine's statements resolve names through; "
                      "this open took back PUBLIC's CREATE on it, as PostgreSQL advises for schema public");
        !r)
      return r;
  if (auto revokes = found->text(0, 4); revokes && !revokes->empty())
    if (auto r = take(std::string(*revokes),
                      "another role could create objects in a schema the engine's statements resolve names "
                      "through; this open took back its CREATE on it");
        !r)
      return r;
  if (found->text(0, 1) != "t") {
    // The database's owner holds `public` through the built-in role: it
    // could plant functions there, and drop and replace the engine's tables.
    if (!tables || found->text(0, 2) != "t")
      return std::unexpected(refused(where + ", belongs to another role, which could create objects in it that "
                                     "would run with this role's rights: make it this role's or a superuser's "
                                     "(ALTER SCHEMA ... OWNER TO), then open again"));
    if (auto r = take("ALTER SCHEMA " + quoted + " OWNER TO CURRENT_USER",
                      "the schema of the engine's tables belonged to the database's owner, which could create "
                      "objects in it and drop or replace the engine's tables; it now belongs to the administrator");
        !r)
      return r;
  }
  auto others = about_schema(c, name,
                             ", holders AS MATERIALIZED (SELECT h.oid FROM pg_roles h, pg_namespace n WHERE n.nspname "
                             "= $1 AND has_schema_privilege(h.oid, n.oid, 'CREATE')) SELECT count(*) FROM pg_roles r "
                             "WHERE r.oid NOT IN (SELECT oid FROM trusted) AND " + std::string(kMayCreate));
  if (!others) return std::unexpected(std::move(others.error()));
  if (auto n = others->int64(0, 0).value_or(1); n != 0)
    return std::unexpected(refused(std::to_string(n) + " other role(s) may still create objects in " + where +
                                   " (through PUBLIC, a role they belong to, or a grant this role could not take "
                                   "back): as the schema's owner or a superuser, make it so that no role but the "
                                   "administrator may create in it, then open again"));
  return {};
}

// The schemas a migrating session resolves names through besides the
// tables' own: pgvector's (the scripts name its type unqualified), pgmq's,
// Apache AGE's and the graph's (their functions are called).
PgResult<std::vector<std::string>> resolved_schemas(Conn& c, const std::string& schema) {
  auto found = c.query(
      "SELECT n.nspname FROM pg_extension e JOIN pg_namespace n ON n.oid = e.extnamespace WHERE e.extname IN "
      "('vector', 'pgmq', 'age') UNION SELECT 'pgmq' UNION SELECT 'ag_catalog' UNION SELECT n.nspname FROM "
      "pg_namespace n WHERE EXISTS (SELECT 1 FROM pg_extension WHERE extname = 'age') AND n.nspname = "
      "'quorvel_graph'");
  if (!found) return std::unexpected(std::move(found.error()));
  std::vector<std::string> names{schema};
  for (int i = 0; i < found->size(); ++i) {
    std::string n(found->text(i, 0).value_or(""));
    if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(std::move(n));
  }
  return names;
}

}  // namespace

namespace {

// A `role` setting makes a session run as another role than the URL's user:
// what the engine checks and grants would be that role's.
PgResult<void> check_session_role(Conn& c) {
  auto fail = [](std::string m) { return std::unexpected(refused(std::move(m))); };
  auto who = c.query(
      "SELECT current_user = session_user, (SELECT string_agg(DISTINCT CASE WHEN s.setdatabase <> 0 AND s.setrole <> 0 "
      "THEN 'ALTER ROLE ... IN DATABASE ... SET role' WHEN s.setdatabase <> 0 THEN 'ALTER DATABASE ... SET role' "
      "ELSE 'ALTER ROLE ... SET role' END, ', ') FROM pg_db_role_setting s WHERE s.setdatabase IN (0, (SELECT oid "
      "FROM pg_database WHERE datname = current_database())) AND s.setrole IN (0, (SELECT oid FROM pg_roles WHERE "
      "rolname = session_user)) AND EXISTS (SELECT 1 FROM unnest(s.setconfig) g WHERE g LIKE 'role=%'))");
  if (!who) return std::unexpected(std::move(who.error()));
  if (who->text(0, 0) != "t") {
    const std::string set(who->text(0, 1).value_or(""));
    return fail("this session runs as another role than the URL's user (its current_user is not its "
                "session_user), so what the engine checks and grants would be that role's: " +
                (set.empty() ? std::string("the URL's options or the server's configuration set `role`")
                             : "a setting made by " + set + " changed it") +
                "; reset it (RESET role in that setting's place, e.g. ALTER DATABASE ... RESET role), then open again");
  }
  return {};
}

}  // namespace

PgResult<void> check_store(Conn& c, const std::string& schema, Trust t) {
  auto fail = [](std::string m) { return std::unexpected(refused(std::move(m))); };
  if (auto r = check_session_role(c); !r) return r;
  auto found = about_schema(
      c, schema,
      "SELECT n.nspowner IN (SELECT oid FROM trusted) OR n.nspowner = (SELECT oid FROM pg_roles WHERE rolname = "
      "'pg_database_owner'), EXISTS (SELECT 1 FROM pg_class m WHERE m.relnamespace = n.oid AND m.relname = "
      "'_quorvel_migrations'), (SELECT o.nspname FROM pg_class m JOIN pg_namespace o ON o.oid = m.relnamespace WHERE "
      "m.relname = '_quorvel_migrations' AND m.relkind = 'r' AND o.oid <> n.oid AND m.relowner IN (SELECT oid FROM "
      "trusted) ORDER BY o.nspname LIMIT 1), n.nspowner IN (SELECT m.relowner FROM pg_class m WHERE m.relnamespace = "
      "n.oid AND m.relname = '_quorvel_migrations' AND m.relkind = 'r') FROM pg_namespace n WHERE n.nspname = $1",
      t);
  if (!found) return std::unexpected(std::move(found.error()));
  if (found->size() == 0)
    return fail("schema " + schema +
                ", which the URL names for the engine's tables, does not exist: create it as the administrator "
                "(CREATE SCHEMA ...), or name the schema that holds them in both URLs (options=-csearch_path%3DNAME)");
  // A store that the earlier rule found on the role's path, or another
  // store of this database: the queues, the graph and their grants are the
  // database's, so it holds one store.
  if (found->text(0, 1) != "t")
    if (auto other = found->text(0, 2))
      return fail("schema " + std::string(*other) +
                  " already holds this database's Quorvel tables (a database holds one store: its queues and graph "
                  "are shared): name that schema in both URLs (options=-csearch_path%3D" + std::string(*other) +
                  "), or use another database for a second store");
  if (found->text(0, 0) != "t" && found->text(0, 3) == "t") return std::unexpected(made_by_another(schema));
  if (found->text(0, 0) != "t")
    return fail("schema " + schema +
                ", which holds the engine's tables, belongs to another role, which could create objects in it that "
                "would run with this role's rights: make it the administrator's or a superuser's (ALTER SCHEMA ... "
                "OWNER TO), then open again");
  return refuse_planted(c, schema, t, t == Trust::kRunner);
}

PgResult<void> secure_schema(Conn& c, const std::string& schema) {
  auto names = resolved_schemas(c, schema);
  if (!names) return std::unexpected(std::move(names.error()));
  // Checked before anything is taken back, and again once it is, in one
  // transaction: a refused open changes no one's rights.
  for (const auto& name : *names)
    if (auto r = refuse_planted(c, name, Trust::kRunner, true); !r) return r;
  std::vector<std::pair<std::string, std::string>> said;
  if (auto r = c.run("BEGIN"); !r) return r;
  auto closed = [&]() -> PgResult<void> {
    for (const auto& name : *names) {
      if (auto r = close_schema(c, name, name == schema, said); !r) return r;
      if (auto r = refuse_planted(c, name, Trust::kRunner, true); !r) return r;
    }
    return c.commit();
  }();
  if (!closed) {
    (void)c.run("ROLLBACK");
    return closed;
  }
  for (const auto& [warning, name] : said) diag::warn(kTarget, warning, {{"schema", name}});
  diag::debug(kTarget, "schemas closed to other roles", {{"schemas", static_cast<std::uint64_t>(names->size())}});
  return {};
}

PgResult<void> safe_path(Conn& c) {
  return c.run("SELECT pg_catalog.set_config('search_path', 'pg_catalog, pg_temp', false)");
}

namespace {

using WaitNote = std::function<void(const std::string& sessions, long long waited_s)>;

// Watches, from a session of its own, which other sessions a session's
// statements wait for (their locks, or for CREATE INDEX CONCURRENTLY their
// snapshots): `note` hears of a wait when it begins and once a minute
// after, and past `bound` of one wait the statement is cancelled. A
// statement may run under a bound and note of its own (`Phase`). Its
// session opens only once the watched work has run a quarter second: most
// of an open's steps end sooner, and no wait is cut before a second.
class LockWatch {
 public:
  static std::unique_ptr<LockWatch> start(Conn& c, std::chrono::milliseconds bound, WaitNote note) {
    return std::unique_ptr<LockWatch>(new LockWatch(c, bound, std::move(note)));
  }
  ~LockWatch() {
    watch_.request_stop();
    watch_.join();
  }
  const Conn& watched() const { return watched_; }
  // After a statement failed with `e`: the sessions it was cancelled for,
  // or was waiting for when its own bound cut it first; once. Another
  // failure is not theirs, even after a cancel that came too late.
  std::string take_cut(const PgError& e, std::string* lock_kind = nullptr) {
    std::lock_guard lock(mu_);
    auto cut = std::exchange(cut_by_, {});
    auto kind = std::exchange(cut_kind_, {});
    if (e.sqlstate != "57014") return {};
    if (cut.empty()) kind = waiting_kind_;
    if (lock_kind) *lock_kind = std::move(kind);
    return cut.empty() ? std::exchange(waiting_, {}) : cut;
  }
  // Another bound and note while it lives (one statement).
  class Phase {
   public:
    Phase(LockWatch& w, std::chrono::milliseconds bound, WaitNote note) : w_(w) {
      std::lock_guard lock(w_.mu_);
      saved_ = {std::exchange(w_.bound_, bound), std::exchange(w_.note_, std::move(note))};
      ++w_.phase_;
    }
    ~Phase() {
      std::lock_guard lock(w_.mu_);
      std::tie(w_.bound_, w_.note_) = std::move(saved_);
      ++w_.phase_;
    }

   private:
    LockWatch& w_;
    std::pair<std::chrono::milliseconds, WaitNote> saved_;
  };

 private:
  LockWatch(Conn& c, std::chrono::milliseconds bound, WaitNote note)
      : watched_(c), bound_(bound), note_(std::move(note)) {
    pid_.int64(PQbackendPID(c.raw()));
    watch_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  void run(std::stop_token stop) {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> since;
    auto next_note = Clock::now();
    std::uint64_t seen_phase = 0;
    std::mutex sleep_mu;
    std::condition_variable_any wake;
    std::unique_lock sleeping(sleep_mu);
    auto pause = std::chrono::milliseconds(250);
    while (!wake.wait_for(sleeping, stop, pause, [&] { return stop.stop_requested(); })) {
      pause = std::chrono::milliseconds(500);
      // Opened from this thread: `another` reads only what the watched
      // session's URL and bound, set once, hold.
      if (!watcher_) {
        auto opened = lock_session(watched_, false);
        if (!opened) return;
        watcher_ = std::move(*opened);
      }
      // Read on the watcher's path (pg_catalog first); another role's
      // state and times show only to its members and pg_read_all_stats.
      auto found = watcher_->query(
          "SELECT pg_catalog.string_agg(pg_catalog.format('session %s (role %s, application \"%s\", %s since %s)', "
          "a.pid, a.usename, a.application_name, coalesce(a.state, 'state not visible to this role'), "
          "coalesce(pg_catalog.to_char(a.state_change AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), "
          "'?')), ', ' ORDER BY a.pid), (SELECT w.wait_event FROM pg_catalog.pg_stat_activity w WHERE w.pid "
          "OPERATOR(pg_catalog.=) $1::pg_catalog.int4) FROM pg_catalog.pg_stat_activity a WHERE a.pid "
          "OPERATOR(pg_catalog.=) ANY (pg_catalog.pg_blocking_pids($1::pg_catalog.int4))",
          pid_);
      if (!found) return;
      const std::string sessions(found->text(0, 0).value_or(""));
      const auto now = Clock::now();
      std::unique_lock lock(mu_);
      waiting_ = sessions;
      waiting_kind_ = sessions.empty() ? std::string() : std::string(found->text(0, 1).value_or(""));
      if (sessions.empty() || seen_phase != phase_) {
        seen_phase = phase_;
        since.reset();
        next_note = now;
        if (sessions.empty()) continue;
      }
      if (!since) since = now;
      // Told under the lock: a phase's note may name what its statement's
      // caller holds, and the phase ends only once it is told.
      if (note_ && now >= next_note) {
        note_(sessions, std::chrono::floor<std::chrono::seconds>(now - *since).count());
        next_note = now + std::chrono::minutes(1);
      }
      if (now - *since >= bound_) {
        cut_by_ = sessions;
        cut_kind_ = waiting_kind_;
        since.reset();
        (void)watcher_->query("SELECT pg_catalog.pg_cancel_backend($1::pg_catalog.int4)", pid_);
      }
    }
  }

  Conn& watched_;
  std::unique_ptr<Conn> watcher_;
  Params pid_;
  std::mutex mu_;
  std::chrono::milliseconds bound_;
  WaitNote note_;
  std::uint64_t phase_ = 0;
  std::string cut_by_, waiting_, cut_kind_, waiting_kind_;
  std::jthread watch_;
};

constexpr std::string_view kHeldLock =
    " (an open transaction that made an object under one of the engine's names, or that holds one of its tables): "
    "end that session, then open again";

// The watch of the session this thread runs an open's steps on, if any.
thread_local LockWatch* active_watch = nullptr;

LockWatch* watch_of(const Conn& c) { return active_watch && &active_watch->watched() == &c ? active_watch : nullptr; }

// A statement's result; when it waited past its bound for other sessions
// and was cancelled, those sessions.
struct Watched {
  PgResult<void> result;
  std::string cut_by;
};

// Runs `statement` on c, watched with its own bound and note: by the
// open's watch when c has one, else by a watch of its own.
Watched run_watched(Conn& c, const std::string& statement, std::chrono::milliseconds statement_bound,
                    std::chrono::milliseconds wait_bound, WaitNote note) {
  std::unique_ptr<LockWatch> own;
  LockWatch* watch = watch_of(c);
  if (!watch) {
    own = LockWatch::start(c, wait_bound, note);
    watch = own.get();
  }
  PgResult<void> r;
  {
    LockWatch::Phase phase(*watch, wait_bound, std::move(note));
    r = c.script(statement, statement_bound);
  }
  if (r) return {std::move(r), {}};
  auto cut = watch->take_cut(r.error());
  return {std::move(r), std::move(cut)};
}

}  // namespace

std::string cut_by_watch(const Conn& c, const PgError& e, std::string* lock) {
  auto* watch = watch_of(c);
  return watch ? watch->take_cut(e, lock) : std::string();
}

PgResult<void> watch_waits(Conn& c, std::string_view what, const std::function<PgResult<void>()>& body) {
  const auto bound = c.reply_timeout();
  const auto bound_s = std::chrono::ceil<std::chrono::seconds>(bound).count();
  auto watch = LockWatch::start(c, bound, [&](const std::string& sessions, long long waited_s) {
    diag::info(kTarget, "open waiting for other sessions",
               {{"step", std::string(what)}, {"sessions", sessions}, {"waited_s", waited_s}, {"limit_s", bound_s}});
  });
  LockWatch* outer = std::exchange(active_watch, watch.get());
  auto r = body();
  active_watch = outer;
  auto cut = r ? std::string() : watch->take_cut(r.error());
  watch.reset();
  if (r || cut.empty()) return r;
  return std::unexpected(PgError{
      std::string(what) + " waited " + std::to_string(bound_s) + "s for a lock it needs, held by " + cut +
          std::string(kHeldLock),
      "55P03"});
}

namespace {

// Makes the lock's table, one row, when it is missing: only the engine's
// roles get a right on it. Processes making it at once collide on the
// catalogue's unique indexes: the loser tries again and finds it. Each try
// is a session's own: a failed transaction's session takes nothing more.
PgResult<void> ensure_runner_table(Conn& holder, const std::string& table) {
  for (int attempt = 0;; ++attempt) {
    Params p;
    p.text(table);
    auto found = holder.query("SELECT pg_catalog.to_regclass($1) IS NOT NULL", p);
    if (!found) return std::unexpected(std::move(found.error()));
    if (found->text(0, 0) == "t") return {};
    auto maker = lock_session(holder);
    if (!maker) return std::unexpected(std::move(maker.error()));
    // Another role's uncommitted relation of that name, which no catalogue
    // read shows, holds the CREATE until it ends: name its session. Never
    // IF NOT EXISTS: one committed since the look-up would be taken for
    // ours, and the INSERT would fire its triggers as this role.
    const auto bound = holder.reply_timeout();
    auto watched = run_watched(**maker,
                               "BEGIN; CREATE TABLE " + table +
                                   " (one boolean PRIMARY KEY DEFAULT true CHECK (one)); REVOKE ALL ON " + table +
                                   " FROM PUBLIC; INSERT INTO " + table + " DEFAULT VALUES ON CONFLICT DO NOTHING; COMMIT",
                               2 * bound, bound, {});
    if (!watched.cut_by.empty())
      return std::unexpected(PgError{"the runner lock's table " + table + " could not be made: it waited " +
                                         std::to_string(std::chrono::ceil<std::chrono::seconds>(bound).count()) + "s for " + watched.cut_by +
                                         ", whose open transaction holds that name: end it",
                                     "55P03"});
    auto& made = watched.result;
    if (made) return {};
    // Two makers at once collide on the catalogue: a unique index, the
    // relation or its row type; or, the table made meanwhile, on its
    // privileges, which both revoke.
    const auto& state = made.error().sqlstate;
    const bool raced = state == "23505" || state == "42P07" || state == "42710" ||
                       (state == "XX000" && made.error().message.find("tuple concurrently updated") != std::string::npos);
    if (!raced || attempt >= 5) {
      if (made.error().sqlstate == kInsufficientPrivilege)
        made.error().message = "this role may not create the runner lock's table _quorvel_runner_lock: open the "
                               "database once through the administrator's URL (QUORVEL_ADMIN_URL): " +
                               made.error().message;
      return made;
    }
  }
}

}  // namespace

PgResult<std::unique_ptr<Conn>> lock_session(const Conn& c, bool wait_for_slot) {
  auto opened = c.another(wait_for_slot);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // Its idleness is the engine's own (a lock held across a migration, a
  // watch between its looks): no idle bound of the deployment's ends it.
  if (auto r = (*opened)->run(
          "SELECT pg_catalog.set_config('search_path', 'pg_catalog, pg_temp', false), (SELECT "
          "pg_catalog.count(pg_catalog.set_config(s.name, '0', false)) FROM pg_catalog.pg_settings s WHERE s.name "
          "OPERATOR(pg_catalog.=) ANY (ARRAY['idle_in_transaction_session_timeout', 'idle_session_timeout']))");
      !r)
    return std::unexpected(std::move(r.error()));
  return opened;
}

namespace {

// The session holding the runner lock, as pg_stat_activity shows it to this
// role (another role's state and times only to a member of it or of
// pg_read_all_stats).
struct RunnerLockHolder {
  std::string pid, application, state, since, transaction_since;
  bool stuck = false;
  std::string described() const {
    return "session " + pid + " (application \"" + application + "\", " + state +
           (since.empty() ? "" : " since " + since) + ")";
  }
};

// Every holder of a row lock on the table holds its relation lock too; the
// row's xmax, where this role may read it (the working role may read only
// the one column), names the holder's transaction, telling it from a waiter
// about to let go; else the oldest transaction is taken. Read on the holder
// session's path (pg_catalog first).
std::optional<RunnerLockHolder> runner_lock_holder(Conn& c, const std::string& table, std::chrono::milliseconds idle,
                                                   bool reads_xmax) {
  const std::string xmax = reads_xmax ? "(SELECT r.xmax FROM " + table + " r)" : "NULL::xid";
  Params p;
  p.text(table).int64(idle.count());
  auto found = c.query(
      "SELECT a.pid, coalesce(a.application_name, ''), coalesce(a.state, 'state not visible to this role'), "
      "coalesce(to_char(a.state_change AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), ''), "
      "coalesce(to_char(a.xact_start AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), ''), "
      "coalesce(a.state LIKE 'idle in transaction%' AND a.state_change < clock_timestamp() - make_interval(secs => "
      "$2::bigint / 1000.0), false) FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid LEFT JOIN pg_locks x ON "
      "x.pid = l.pid AND x.locktype = 'transactionid' AND x.granted AND x.transactionid = " +
          xmax +
          " WHERE l.locktype = 'relation' AND l.database = (SELECT oid FROM pg_database WHERE datname = "
          "current_database()) AND l.relation = $1::regclass AND l.mode = 'RowShareLock' AND l.granted "
          "AND l.pid <> pg_backend_pid() ORDER BY x.pid IS NULL, a.xact_start NULLS LAST LIMIT 1",
      p);
  if (!found || found->size() != 1) return std::nullopt;
  RunnerLockHolder h{std::string(found->text(0, 0).value_or("")), std::string(found->text(0, 1).value_or("")),
                     std::string(found->text(0, 2).value_or("")), std::string(found->text(0, 3).value_or("")),
                     std::string(found->text(0, 4).value_or(""))};
  h.stuck = found->text(0, 5) == "t";
  return h;
}

// What holds a migration up, for an opener that waits for it: the sessions
// that sessions holding a relation of the tables' schema (a migration's
// index build, a script's DDL) wait for, by lock or, for CREATE INDEX
// CONCURRENTLY, by snapshot. Empty when none. Read on the holder session's
// path (pg_catalog first).
std::string migration_waits_for(Conn& c, const std::string& schema, const std::string& table) {
  Params p;
  p.text(schema).text(table);
  auto found = c.query(
      "SELECT string_agg(DISTINCT format('session %s (role %s, application \"%s\", %s since %s)', b.pid, b.usename, "
      "b.application_name, coalesce(b.state, 'state not visible to this role'), coalesce(to_char(b.state_change AT "
      "TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), '?')), ', ') FROM pg_locks l JOIN pg_class r ON r.oid = "
      "l.relation JOIN pg_namespace n ON n.oid = r.relnamespace CROSS JOIN LATERAL unnest(pg_blocking_pids(l.pid)) "
      "AS w(pid) JOIN pg_stat_activity b ON b.pid = w.pid WHERE l.locktype = 'relation' AND l.granted AND "
      "l.database = (SELECT oid FROM pg_database WHERE datname = current_database()) AND n.nspname = $1 AND "
      "l.relation <> $2::regclass AND l.pid <> pg_backend_pid()",
      p);
  if (!found || found->size() != 1) return {};
  return std::string(found->text(0, 0).value_or(""));
}

// While the body runs, the holder's session answers every so often, so that
// a waiter tells a running migration from a session that took the lock and
// hangs: no session of the engine idles inside a transaction longer than
// its idle bound. The answer is an empty statement: it moves the session's
// state_change and parses nothing. A SET there advertised a snapshot's xmin
// for a moment, and a CREATE INDEX CONCURRENTLY of the scripts that saw it
// waited for the whole lock-holding transaction, so for the migration
// itself, until its statement bound.
constexpr std::chrono::milliseconds kHolderAnswers{200};

}  // namespace

PgResult<void> with_runner_lock(Conn& c, const std::string& schema, Trust t,
                                const std::function<PgResult<void>()>& body) {
  // The lock is a row of a table of the engine's, which only its roles may
  // lock (an advisory lock is open to any role that may connect). It is held
  // by a second session of this role, in a transaction that only row-locks
  // and idles in READ COMMITTED: it holds no snapshot, so CREATE INDEX
  // CONCURRENTLY in `c`'s scripts does not wait for it, and it ends when the
  // process goes and its connection closes. Its idle bound is lifted: the
  // lock is held as long as the scripts take.
  auto opened = lock_session(c);
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::unique_ptr<Conn> holder = std::move(*opened);
  Params named;
  named.text(schema);
  auto quoted = holder->query("SELECT pg_catalog.format('%I._quorvel_runner_lock', $1::pg_catalog.text)", named);
  if (!quoted) return std::unexpected(std::move(quoted.error()));
  const std::string table(quoted->text(0, 0).value_or(""));
  // Nothing of the schema is locked before its owner and the lock's owner
  // and kind are checked: a view there would run its functions as this
  // role.
  if (auto r = check_store(*holder, schema, t); !r) return r;
  if (auto r = ensure_runner_table(*holder, table); !r) return r;
  // One made by another role while this one looked: only a trusted
  // owner's table is locked.
  auto owner = about_schema(*holder, schema,
                            "SELECT l.relowner IN (SELECT oid FROM trusted) AND l.relkind = 'r' FROM pg_class l WHERE "
                            "l.oid = to_regclass(format('%I._quorvel_runner_lock', $1::text))",
                            t);
  if (!owner) return std::unexpected(std::move(owner.error()));
  if (owner->size() != 1 || owner->text(0, 0) != "t")
    return std::unexpected(refused("schema " + schema +
                                   " holds _quorvel_runner_lock of another role, which could hold the engine's "
                                   "runner lock; drop it, then open again"));
  // Another process may hold the lock for as long as its scripts take; wait
  // for it a bounded time by polling, without a server-side wait that
  // outlives us (a waiting statement would also hold a snapshot, which
  // CREATE INDEX CONCURRENTLY in the holder's script waits for).
  const std::string take = "SELECT 1 FROM " + table + " FOR UPDATE NOWAIT";
  Params lock_table;
  lock_table.text(table);
  auto readable = holder->query("SELECT has_table_privilege($1, 'SELECT')", lock_table);
  if (!readable) return std::unexpected(std::move(readable.error()));
  const bool reads_xmax = readable->text(0, 0) == "t";
  using Clock = std::chrono::steady_clock;
  const auto limit = migration_wait();
  const auto idle = idle_bound(c.reply_timeout());
  const auto started = Clock::now();
  auto next_note = started;
  auto pause = std::chrono::milliseconds(100);
  for (;;) {
    if (auto r = holder->run("BEGIN ISOLATION LEVEL READ COMMITTED"); !r) return r;
    // A simple query: an extended query's portal, and with it its
    // snapshot, would stay until the transaction's next statement.
    auto got = holder->script(take);
    if (got) break;
    // A role granted its rights by hand before the lock existed may not
    // take it: such a role migrates nothing (the scripts need more than it
    // holds) and only reads the bookkeeping, so it goes on unlocked rather
    // than fail every open.
    if (got.error().sqlstate == kInsufficientPrivilege) {
      diag::debug(kTarget, "runner lock not taken: this role has no right on _quorvel_runner_lock", {});
      return body();
    }
    if (got.error().sqlstate != "55P03") return got;
    // The failed poll's session takes nothing more, not even its ROLLBACK
    // (Conn::spent): the next poll is a new session's.
    auto again = lock_session(c);
    if (!again) return std::unexpected(std::move(again.error()));
    holder = std::move(*again);
    const auto now = Clock::now();
    const auto waited = std::chrono::floor<std::chrono::seconds>(now - started).count();
    const auto limit_s = std::chrono::ceil<std::chrono::seconds>(limit).count();
    const auto held_by = runner_lock_holder(*holder, table, idle, reads_xmax);
    // A migration's holder answers all along; one idle in its transaction
    // past the bound is a process that stopped or a session left open.
    if (held_by && held_by->stuck)
      return std::unexpected(PgError{
          "the migration lock is held by " + held_by->described() + ", idle in its transaction longer than " +
              std::to_string(std::chrono::ceil<std::chrono::seconds>(idle).count()) +
              "s, which no migration's session is: a process that stopped or a session left open holds it; end "
              "that session (SELECT pg_terminate_backend(" +
              held_by->pid + ")), then open again",
          "55P03"});
    // A migration held up in its turn is named by what holds it.
    const bool noting = now >= next_note;
    const std::string behind = now - started >= limit || noting ? migration_waits_for(*holder, schema, table) : "";
    if (now - started >= limit)
      return std::unexpected(PgError{
          "another session has held the migration lock for " + std::to_string(limit_s) +
              "s (a migration still running, or a session that took the lock and hangs)" +
              (behind.empty() ? std::string() : "; the migration waits for " + behind) +
              "; set QUORVEL_PG_MIGRATION_WAIT to wait longer, or try again later",
          {}});
    // Said when the wait begins and once a minute after, so a long upgrade
    // shows why the open has not returned, and who holds it up.
    if (noting) {
      auto of = [&](std::string RunnerLockHolder::*m) {
        return held_by ? diag::Value((*held_by).*m) : diag::Value(diag::unset);
      };
      diag::info(kTarget, "waiting for another process's migration",
                 {{"waited_s", waited},
                  {"limit_s", limit_s},
                  {"holder_pid", of(&RunnerLockHolder::pid)},
                  {"holder_application", of(&RunnerLockHolder::application)},
                  {"holder_state", of(&RunnerLockHolder::state)},
                  {"holder_since", of(&RunnerLockHolder::since)},
                  {"holder_transaction_since", of(&RunnerLockHolder::transaction_since)},
                  {"migration_waits_for", behind.empty() ? diag::Value(diag::unset) : diag::Value(behind)}});
      next_note = now + std::chrono::minutes(1);
    }
    std::this_thread::sleep_for(std::min(pause, std::chrono::ceil<std::chrono::milliseconds>(started + limit - now)));
    pause = std::min(pause * 2, std::chrono::milliseconds(500));
  }
  PgResult<void> result;
  {
    std::jthread answers([holder = holder.get()](std::stop_token stop) {
      std::mutex mu;
      std::condition_variable_any wake;
      std::unique_lock lock(mu);
      while (!wake.wait_for(lock, stop, kHolderAnswers, [&] { return stop.stop_requested(); }))
        if (!holder->script(";")) return;
    });
    result = body();
  }
  // Closing the session ends its transaction too, should the ROLLBACK fail.
  (void)holder->run("ROLLBACK");
  return result;
}

namespace {

// Whether the store is current, read by a role that uses it: it trusts the
// role that made it (the owner of the bookkeeping table, owning the schema
// too, or the database whose built-in owner holds it) while no role but
// that one, this one and superusers may create in the schema. False when
// the store is not so made, or not current: the runner decides then.
PgResult<bool> current_for_user(Conn& c, const std::string& schema, std::span<const Migration> set) {
  Params p;
  p.text(schema);
  auto found = c.query(
      "WITH s AS (SELECT n.oid, n.nspowner FROM pg_catalog.pg_namespace n WHERE n.nspname OPERATOR(pg_catalog.=) $1), "
      "m AS (SELECT t.relowner FROM pg_catalog.pg_class t, s WHERE t.relnamespace OPERATOR(pg_catalog.=) s.oid AND "
      "t.relname OPERATOR(pg_catalog.=) '_quorvel_migrations' AND t.relkind OPERATOR(pg_catalog.=) 'r'), "
      "holders AS MATERIALIZED (SELECT h.oid FROM pg_catalog.pg_roles h, s WHERE "
      "pg_catalog.has_schema_privilege(h.oid, s.oid, 'CREATE')) "
      "SELECT EXISTS (SELECT 1 FROM s, m WHERE s.nspowner OPERATOR(pg_catalog.=) m.relowner OR (s.nspowner "
      "OPERATOR(pg_catalog.=) (SELECT oid FROM pg_catalog.pg_roles WHERE rolname OPERATOR(pg_catalog.=) "
      "'pg_database_owner') AND m.relowner OPERATOR(pg_catalog.=) (SELECT datdba FROM pg_catalog.pg_database WHERE "
      "datname OPERATOR(pg_catalog.=) pg_catalog.current_database()))), (SELECT pg_catalog.count(*) FROM "
      "pg_catalog.pg_roles r, s, m WHERE NOT r.rolsuper AND r.oid OPERATOR(pg_catalog.<>) m.relowner AND r.rolname "
      "OPERATOR(pg_catalog.<>) CURRENT_USER AND NOT (r.rolname OPERATOR(pg_catalog.=) 'pg_database_owner' AND "
      "m.relowner OPERATOR(pg_catalog.=) (SELECT datdba FROM pg_catalog.pg_database WHERE datname "
      "OPERATOR(pg_catalog.=) pg_catalog.current_database())) AND " + std::string(kMayCreate) +
      "), EXISTS (SELECT 1 FROM pg_catalog.pg_roles r, m "
      "WHERE r.rolname OPERATOR(pg_catalog.=) CURRENT_USER AND (r.rolsuper OR r.oid OPERATOR(pg_catalog.=) "
      "m.relowner))",
      p);
  if (!found) return std::unexpected(std::move(found.error()));
  // The maker itself, or a superuser, runs the runner: it closes the schema.
  if (found->text(0, 0) != "t" || found->text(0, 2) == "t") return false;
  if (auto others = found->int64(0, 1).value_or(1); others != 0)
    return std::unexpected(refused(
        std::to_string(others) + " other role(s) may create objects in schema " + schema +
        ", which holds the store: a role opening it alone trusts the role that made the store only while no other "
        "role may create there (a role that may SET ROLE to one that may counts too); as the schema's owner take their "
        "CREATE away (REVOKE CREATE ON SCHEMA ... FROM ...), or the membership, or open through the administrator's "
        "URL (QUORVEL_ADMIN_URL), which does"));
  auto applied = c.query("SELECT version, checksum FROM " + quoted_name(schema) +
                         "._quorvel_migrations WHERE success ORDER BY version");
  if (!applied) return false;
  if (static_cast<std::size_t>(applied->size()) != set.size()) return false;
  for (int i = 0; i < applied->size(); ++i) {
    auto version = applied->int64(i, 0);
    auto sum = applied->bytea(i, 1);
    const auto& m = set[static_cast<std::size_t>(i)];
    if (!version || !sum || *version != m.version || sum->size() != m.checksum.size() ||
        !std::equal(m.checksum.begin(), m.checksum.end(), sum->begin(),
                    [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); }))
      return false;
  }
  return true;
}

}  // namespace

PgResult<void> run_migrations(Conn& c, std::span<const Migration> set, bool grants) {
  auto fail = [](std::string m) { return std::unexpected(PgError{std::move(m), {}}); };
  const std::string& schema = c.schema();
  // A role that uses the store opens alone once it is current.
  if (!grants) {
    auto current = current_for_user(c, schema, set);
    if (!current) return std::unexpected(std::move(current.error()));
    if (*current) return safe_path(c);
  }
  // What a non-superuser lacks is read before the runner lock's table is
  // made or another role's CREATE taken: a refused open changes nothing.
  if (auto r = check_session_role(c); !r) return r;
  auto lacks = require_rights(c, grants);
  if (!lacks) return std::unexpected(std::move(lacks.error()));
  const std::string bookkeeping = quoted_name(schema) + "._quorvel_migrations";
  auto migrate = [&]() -> PgResult<void> {
    if (auto r = secure_schema(c, schema); !r) return r;
    // Created only when missing: a role without DDL rights opens a current
    // schema.
    // One that appeared since the schema was checked (made by a role that
    // could create there before it was closed, in a transaction left open
    // across the check) is another role's: nothing is read from it or
    // written to it, which would fire its triggers as this role.
    auto exists = about_schema(c, schema,
                               "SELECT m.relowner IN (SELECT oid FROM trusted) AND m.relkind = 'r' FROM pg_class m "
                               "JOIN pg_namespace n ON n.oid = m.relnamespace WHERE n.nspname = $1 AND m.relname = "
                               "'_quorvel_migrations'");
    if (!exists) return std::unexpected(std::move(exists.error()));
    if (exists->size() == 1 && exists->text(0, 0) != "t")
      return std::unexpected(refused("schema " + schema +
                                     " holds a _quorvel_migrations of another role, made after this open checked the "
                                     "schema (in a transaction left open across the check); the engine does not use "
                                     "it: drop it, or move it to a schema of its own, then open again"));
    // A new store's bookkeeping is made with its scripts, in their
    // transaction (below): a refused open leaves nothing behind.
    const bool fresh = exists->size() == 0;
    auto applied = fresh ? c.query("SELECT NULL::bigint, NULL::text, NULL::bytea WHERE false")
                         : c.query("SELECT version, success, checksum FROM " + bookkeeping + " ORDER BY version");
    if (!applied) return std::unexpected(bookkeeping_error(std::move(applied.error())));
    std::map<std::int64_t, const Migration*> shipped;
    for (const auto& m : set) shipped.emplace(m.version, &m);
    std::map<std::int64_t, bool> done;
    for (int i = 0; i < applied->size(); ++i) {
      auto version = applied->int64(i, 0);
      auto ok = applied->text(i, 1);
      auto sum = applied->bytea(i, 2);
      if (!version || !ok || !sum) return fail("unreadable row in _quorvel_migrations");
      if (*ok != "t") return fail("migration " + std::to_string(*version) + " is partially applied; fix and remove row from `_quorvel_migrations` table");
      auto it = shipped.find(*version);
      if (it == shipped.end() && !shipped.empty() && *version > shipped.rbegin()->first)
        return fail("migration " + std::to_string(*version) +
                    " was applied by a newer build of Quorvel; this build knows the schema up to " +
                    std::to_string(shipped.rbegin()->first) + ": open the database with that build or a later one");
      if (it == shipped.end())
        return fail("migration " + std::to_string(*version) + " was previously applied but is missing in the resolved migrations");
      const auto& want = it->second->checksum;
      if (sum->size() != want.size() || !std::equal(want.begin(), want.end(), sum->begin(),
                                                   [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); }))
        return fail("migration " + std::to_string(*version) + " was previously applied but has been modified");
      done[*version] = true;
    }
    const std::vector<std::string>& age_lacks = *lacks;
    if (!age_lacks.empty() && !grants && done.size() < shipped.size())
      diag::warn(kTarget, kAgeUnusable, {{"grants", statement_lines(age_lacks)}});
    std::vector<const Migration*> pending;
    for (const auto& [version, m] : shipped)
      if (!done.contains(version)) {
        if (!m->qualified.empty() && unqualified_script(m->qualified) != m->script)
          return fail("migration " + std::to_string(version) + ": its qualified text is not its script's");
        pending.push_back(m);
      }
    // Every script runs on pg_catalog's path, naming what is the engine's
    // or pgvector's with its schema: a function another role creates (or
    // commits) in any schema at any moment is never resolved.
    auto text_of = [&](const Migration& m) -> PgResult<std::string> {
      auto names = store_names(c, schema);
      if (!names) return std::unexpected(std::move(names.error()));
      // A script written qualified has no separate text.
      return qualified_script(m.qualified.empty() ? m.script : m.qualified, *names);
    };
    auto record = [&](const Migration& m, std::chrono::steady_clock::time_point started) -> PgResult<void> {
      const auto took =
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
      // A script may have set its own search path: the bookkeeping row is
      // written on the safe one.
      if (auto r = safe_path(c); !r) return r;
      Params p;
      p.int64(m.version).text(std::string(m.description)).bytes(std::string(m.checksum.begin(), m.checksum.end()))
          .int64(took.count());
      return c.run("INSERT INTO " + bookkeeping +
                       " (version, description, success, checksum, execution_time) VALUES ($1, $2, TRUE, $3, $4)",
                   p);
    };
    // A script waits for another session's lock no longer than an
    // ordinary statement, and says whose it was. pgmq.create takes an
    // advisory lock that any role that may connect can hold.
    auto failed = [&](const Migration& m, const PgError& e) {
      const std::string script = "while executing migration " + std::to_string(m.version) + ": ";
      std::string lock;
      const auto held_by = cut_by_watch(c, e, &lock);
      if (held_by.empty()) return fail(script + e.message);
      const std::string waited =
          std::to_string(std::chrono::ceil<std::chrono::seconds>(c.reply_timeout()).count()) + "s by " + held_by;
      // The queues' script makes the graph too: a name held there is no
      // advisory lock of pgmq's.
      if (m.version == kQueuesScript && lock == "advisory")
        return std::unexpected(PgError{script + "pgmq's lock on one of the engine's queues was held longer than " +
                                           waited +
                                           " (pgmq.create takes an advisory lock any role that may connect can "
                                           "hold): end that session, then open again",
                                       "55P03"});
      return std::unexpected(
          PgError{script + "a lock it needs was held longer than " + waited + std::string(kHeldLock), "55P03"});
    };
    auto applied_note = [&](const Migration& m) {
      const bool without_graph = !age_lacks.empty() && graph_only_script(m.version);
      diag::info(kTarget, without_graph ? "migration recorded without its graph part" : "migration applied",
                 {{"version", m.version}, {"description", std::string(m.description)}});
    };
    if (fresh) {
      // A new store: the bookkeeping and every script in one transaction,
      // which no other session sees until it commits, so none can lock
      // its tables or wait on them meanwhile, and their indexes are built
      // plainly (CREATE INDEX CONCURRENTLY would wait for every older
      // snapshot of the database, any role's). Locks it waits for (pgmq's,
      // a name another transaction holds) are watched like every wait.
      if (auto r = c.run("BEGIN"); !r) return r;
      const Migration* current = nullptr;
      auto all = [&]() -> PgResult<void> {
        if (auto r = c.run("CREATE TABLE " + bookkeeping + std::string(kBookkeeping)); !r) return r;
        for (const Migration* m : pending) {
          current = m;
          const auto started = std::chrono::steady_clock::now();
          if (age_lacks.empty() || !graph_only_script(m->version)) {
            auto text = text_of(*m);
            if (!text) return std::unexpected(std::move(text.error()));
            if (m->no_transaction) {
              for (const auto& statement : split_statements(*text))
                if (auto r = c.script(plainly(statement), script_timeout(c)); !r) return r;
            } else if (auto r = c.script(*text, script_timeout(c)); !r) {
              return r;
            }
          }
          if (auto r = record(*m, started); !r) return r;
          diag::debug(kTarget, "migration script ran", {{"version", m->version}});
        }
        current = nullptr;
        return c.commit();
      }();
      if (!all) {
        (void)c.run("ROLLBACK");
        if (current) return failed(*current, all.error());
        return all;
      }
      for (const Migration* m : pending) applied_note(*m);
      return safe_path(c);
    }
    for (const Migration* m : pending) {
      const auto started = std::chrono::steady_clock::now();
      const bool without_graph = !age_lacks.empty() && graph_only_script(m->version);
      auto recorded = [&] { return record(*m, started); };
      PgResult<void> applied_one;
      if (without_graph) {
        applied_one = recorded();
      } else if (auto text = text_of(*m); !text) {
        applied_one = std::unexpected(std::move(text.error()));
      } else if (m->no_transaction) {
        applied_one = apply_statements(c, *m, *text, recorded);
      } else {
        applied_one = apply_in_transaction(c, *text, recorded);
      }
      if (!applied_one) return failed(*m, applied_one.error());
      diag::debug(kTarget, "migration script ran", {{"version", m->version}});
      applied_note(*m);
    }
    return safe_path(c);
  };
  return with_runner_lock(c, schema, Trust::kRunner, [&] {
    return watch_waits(c, "the migration", [&] {
      auto r = migrate();
      // Opening alone, the tables' owner repairs what the administrator's
      // grant step would (which otherwise follows); any other role refuses.
      if (r && !grants) r = guard_tables(c, schema, {}, true);
      return r;
    });
  });
}

PgResult<void> build_watched(Conn& c, const std::string& statement, std::chrono::milliseconds statement_bound,
                             std::chrono::milliseconds wait_bound, const std::string& index, std::string_view setting) {
  const auto bound_s = std::chrono::ceil<std::chrono::seconds>(wait_bound).count();
  auto watched = run_watched(c, statement, statement_bound, wait_bound, [&](const std::string& sessions, long long waited_s) {
    diag::info(kTarget, "index build waiting for other sessions",
               {{"index", index}, {"sessions", sessions}, {"waited_s", waited_s}, {"limit_s", bound_s}});
  });
  if (watched.cut_by.empty()) return std::move(watched.result);
  return std::unexpected(PgError{
      "the build of " + index + " waited " + std::to_string(bound_s) + "s for " + watched.cut_by +
          ", whose transactions it must outlast (CREATE INDEX CONCURRENTLY waits for every older snapshot of the "
          "database): end them, or set " + std::string(setting) + " to wait longer",
      "55P03"});
}

PgError bookkeeping_error(PgError e) {
  if (e.sqlstate == kInsufficientPrivilege)
    e.message = "this role cannot read the migration bookkeeping table _quorvel_migrations: " + e.message;
  return e;
}

PgResult<std::optional<std::int64_t>> applied_version(Conn& c) {
  auto r = c.query("SELECT max(version) FROM " + quoted_name(c.schema()) + "._quorvel_migrations WHERE success");
  if (!r) return std::unexpected(bookkeeping_error(std::move(r.error())));
  if (r->size() == 0) return std::optional<std::int64_t>{};
  return r->int64(0, 0);
}

}  // namespace quorvel::postgres
