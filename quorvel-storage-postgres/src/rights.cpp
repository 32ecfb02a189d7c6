// What a non-superuser migrating role lacks of what a superuser made, read
// through pg_catalog before anything changes.
#include "rights.hpp"

#include "quorvel/diag.hpp"
#include "schema.hpp"

namespace quorvel::postgres {

namespace {

// The engine's queues' message and archive tables, as a name[] literal.
std::string queue_tables() {
  std::string tables = "{";
  for (std::string_view q : kQueues)
    for (const char* kind : {"q_", "a_"}) tables += (tables.size() > 1 ? "," : "") + std::string(kind) + std::string(q);
  return tables + "}";
}

// One row per statement: whether Apache AGE needs it (else the store does),
// and the statement. Other schemas' objects are found through pg_class and
// pg_namespace: to_regclass fails on a schema this role may not use. $1:
// the queue tables (q_ and a_ of each queue); $2: whether the role grants.
constexpr const char* kLacked = R"sql(
WITH me AS (SELECT r.rolsuper FROM pg_catalog.pg_roles r WHERE r.rolname OPERATOR(pg_catalog.=) CURRENT_USER),
ext AS (SELECT e.extname FROM pg_catalog.pg_extension e),
rel AS (SELECT c.oid, n.nspname, c.relname, c.relowner FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n
          ON n.oid OPERATOR(pg_catalog.=) c.relnamespace
         WHERE n.nspname OPERATOR(pg_catalog.=) ANY (ARRAY['pgmq', 'ag_catalog']::pg_catalog.name[])),
ns AS (SELECT n.oid, n.nspname FROM pg_catalog.pg_namespace n
        WHERE n.nspname OPERATOR(pg_catalog.=) ANY (ARRAY['pgmq', 'ag_catalog', 'quorvel_graph']::pg_catalog.name[])),
queues AS (SELECT r.* FROM rel r WHERE r.nspname OPERATOR(pg_catalog.=) 'pgmq'
             AND r.relname OPERATOR(pg_catalog.=) ANY ($1::pg_catalog.name[])),
missing_queues AS (SELECT (SELECT pg_catalog.count(*) FROM queues) OPERATOR(pg_catalog.<)
                          pg_catalog.array_length($1::pg_catalog.name[], 1) AS queue_missing),
usage AS (SELECT CASE WHEN $2::pg_catalog.bool THEN 'USAGE WITH GRANT OPTION' ELSE 'USAGE' END AS right_needed,
                 CASE WHEN $2::pg_catalog.bool THEN ' WITH GRANT OPTION' ELSE '' END AS grant_option),
wanted(graph, ord, statement, lacked) AS (
  SELECT false, 1, 'CREATE EXTENSION IF NOT EXISTS vector',
         NOT EXISTS (SELECT 1 FROM ext WHERE extname OPERATOR(pg_catalog.=) 'vector')
  UNION ALL
  SELECT false, 2, 'CREATE EXTENSION IF NOT EXISTS pgmq',
         NOT EXISTS (SELECT 1 FROM ext WHERE extname OPERATOR(pg_catalog.=) 'pgmq')
  UNION ALL
  SELECT false, 3, 'GRANT USAGE ON SCHEMA pgmq TO <admin>' OPERATOR(pg_catalog.||) (SELECT grant_option FROM usage),
         NOT coalesce((SELECT pg_catalog.has_schema_privilege(oid, (SELECT right_needed FROM usage)) FROM ns
                        WHERE nspname OPERATOR(pg_catalog.=) 'pgmq'), false)
  UNION ALL
  SELECT false, 4, 'GRANT CREATE ON SCHEMA pgmq TO <admin>',
         (SELECT queue_missing FROM missing_queues)
         AND NOT coalesce((SELECT pg_catalog.has_schema_privilege(oid, 'CREATE') FROM ns
                            WHERE nspname OPERATOR(pg_catalog.=) 'pgmq'), false)
  UNION ALL
  SELECT false, 5, 'GRANT SELECT, INSERT ON pgmq.meta TO <admin>',
         (SELECT queue_missing FROM missing_queues)
         AND NOT coalesce((SELECT pg_catalog.has_table_privilege(oid, 'SELECT')
                                  AND pg_catalog.has_table_privilege(oid, 'INSERT')
                             FROM rel WHERE nspname OPERATOR(pg_catalog.=) 'pgmq'
                              AND relname OPERATOR(pg_catalog.=) 'meta'), false)
  UNION ALL
  SELECT false, 6, pg_catalog.format('ALTER TABLE pgmq.%I OWNER TO <admin>', q.relname),
         $2::pg_catalog.bool AND NOT pg_catalog.pg_has_role(q.relowner, 'USAGE') FROM queues q
  UNION ALL
  SELECT true, 7,
         'GRANT USAGE ON SCHEMA ag_catalog TO <admin>' OPERATOR(pg_catalog.||) (SELECT grant_option FROM usage),
         NOT coalesce((SELECT pg_catalog.has_schema_privilege(oid, (SELECT right_needed FROM usage)) FROM ns
                        WHERE nspname OPERATOR(pg_catalog.=) 'ag_catalog'), false)
  UNION ALL
  SELECT true, 8, 'GRANT SELECT ON ag_catalog.ag_graph, ag_catalog.ag_label TO <admin>',
         NOT coalesce((SELECT pg_catalog.bool_and(pg_catalog.has_table_privilege(oid, 'SELECT')) FROM rel
                        WHERE nspname OPERATOR(pg_catalog.=) 'ag_catalog'
                          AND relname OPERATOR(pg_catalog.=) ANY (ARRAY['ag_graph', 'ag_label']::pg_catalog.name[])),
                      false)
  UNION ALL
  SELECT true, 9, pg_catalog.format('GRANT CREATE ON DATABASE %I TO <admin>', pg_catalog.current_database()),
         NOT EXISTS (SELECT 1 FROM ns WHERE nspname OPERATOR(pg_catalog.=) 'quorvel_graph')
         AND NOT pg_catalog.has_database_privilege(pg_catalog.current_database(), 'CREATE'))
SELECT w.graph, w.statement FROM wanted w, me
 WHERE w.lacked AND NOT me.rolsuper
   AND (NOT w.graph OR EXISTS (SELECT 1 FROM ext WHERE extname OPERATOR(pg_catalog.=) 'age'))
 ORDER BY w.ord, w.statement
)sql";

}  // namespace

PgResult<LackedRights> lacked_rights(Conn& c, bool grants) {
  Params p;
  p.text(queue_tables()).text(grants ? "true" : "false");
  auto rows = c.query(kLacked, p);
  if (!rows) return std::unexpected(std::move(rows.error()));
  LackedRights out;
  for (int i = 0; i < rows->size(); ++i)
    (rows->text(i, 0) == "t" ? out.graph : out.store).emplace_back(rows->text(i, 1).value_or(""));
  return out;
}

std::string statement_lines(const std::vector<std::string>& statements) {
  std::string out;
  for (const auto& s : statements) out += (out.empty() ? "" : "\n") + s + ";";
  return out;
}

PgResult<std::vector<std::string>> require_rights(Conn& c, bool grants) {
  auto lacked = lacked_rights(c, grants);
  if (!lacked) return std::unexpected(std::move(lacked.error()));
  auto indented = [](const std::vector<std::string>& s) {
    std::string out;
    for (const auto& line : s) out += "\n  " + line + ";";
    return out;
  };
  if (!lacked->store.empty())
    return std::unexpected(PgError{
        "this role is not a superuser and lacks rights on what a superuser made for the store (its extensions, "
        "pgmq's schema); as a superuser, in this database, run the following, <admin> being this role (the user "
        "of QUORVEL_ADMIN_URL when it is set), then open again:" +
            indented(lacked->store) +
            (lacked->graph.empty()
                 ? std::string()
                 : "\nand, for the graph on Apache AGE (without them the rest of the store works):" +
                       indented(lacked->graph)),
        std::string(kInsufficientPrivilege)});
  return std::move(lacked->graph);
}

namespace {

// Every relation the engine makes or reads, with the rights it grants a
// working role on each (none on the rest): in the tables' schema ($1), the
// graph's schema (AGE's base tables, each label's table and their id
// sequences) and pgmq's queue and archive tables of the engine's queues
// ($3), which hold every tenant's rows with no row-level security. The
// working roles are the engine's record of them, the roles holding the
// runner lock's row rights (`SELECT (one), UPDATE (one)`, which the engine
// grants a working role only), and the one named ($2), whoever opens: they
// keep what the engine grants and lose the rest (another right, a grant
// option). No other role but the owner, superusers and this role may hold
// a right there. Row-level security must be enabled and forced on the
// scoped tables. Each row: whether this role may act as the relation's
// owner, what is wrong, the statement that undoes it.
constexpr const char* kGuard = R"sql(
WITH t AS (
  SELECT c.oid, c.relname, c.relkind, c.relowner, c.relrowsecurity, c.relforcerowsecurity, c.relacl, n.nspname,
         CASE WHEN n.nspname OPERATOR(pg_catalog.=) $1 THEN c.relname::pg_catalog.text
              ELSE pg_catalog.format('%s.%s', n.nspname, c.relname) END AS shown,
         pg_catalog.format('%s %I.%I', CASE WHEN c.relkind OPERATOR(pg_catalog.=) 'S' THEN 'SEQUENCE' ELSE 'TABLE' END,
                           n.nspname, c.relname) AS named,
         CASE WHEN n.nspname OPERATOR(pg_catalog.=) $1 THEN
                CASE WHEN c.relname OPERATOR(pg_catalog.=) '_quorvel_migrations' THEN ARRAY['SELECT']
                     WHEN c.relname OPERATOR(pg_catalog.=) ANY (ARRAY['quorvel_kv', 'chunks', 'entities', 'facts',
                          'communities']::pg_catalog.name[]) THEN ARRAY['SELECT', 'INSERT', 'UPDATE', 'DELETE']
                     ELSE ARRAY[]::pg_catalog.text[] END
              WHEN n.nspname OPERATOR(pg_catalog.=) 'pgmq' THEN
                CASE WHEN c.relname::pg_catalog.text OPERATOR(pg_catalog.~~) 'q\_%' THEN
                       ARRAY['SELECT', 'INSERT', 'UPDATE', 'DELETE']
                     ELSE ARRAY['SELECT', 'INSERT'] END
              WHEN c.relkind OPERATOR(pg_catalog.<>) 'S' THEN ARRAY['SELECT', 'INSERT', 'UPDATE', 'DELETE']
              WHEN c.relname OPERATOR(pg_catalog.<>) '_label_id_seq' THEN ARRAY['USAGE']
              ELSE ARRAY[]::pg_catalog.text[] END AS allowed
    FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) c.relnamespace
   WHERE c.relkind OPERATOR(pg_catalog.=) ANY (ARRAY['r', 'p', 'S']::"char"[])
     AND ((n.nspname OPERATOR(pg_catalog.=) $1 AND c.relname OPERATOR(pg_catalog.=) ANY (ARRAY['_quorvel_migrations',
              '_quorvel_runner_lock', 'quorvel_kv', 'episodes', 'chunks', 'entities', 'relations', 'facts',
              'communities', 'quorvel_write_clock', 'quorvel_key_locks', 'quorvel_writers', 'quorvel_position_lock',
              'quorvel_position_waits', 'quorvel_index_builds', 'quorvel_write_position',
              'quorvel_writer_token']::pg_catalog.name[]))
          OR n.nspname OPERATOR(pg_catalog.=) 'quorvel_graph'
          OR (n.nspname OPERATOR(pg_catalog.=) 'pgmq' AND c.relkind OPERATOR(pg_catalog.<>) 'S'
              AND c.relname OPERATOR(pg_catalog.=) ANY ($3::pg_catalog.name[])))),
working AS (
  SELECT x.grantee FROM t JOIN pg_catalog.pg_attribute l ON l.attrelid OPERATOR(pg_catalog.=) t.oid
         CROSS JOIN LATERAL pg_catalog.aclexplode(l.attacl) x
   WHERE t.nspname OPERATOR(pg_catalog.=) $1 AND t.relname OPERATOR(pg_catalog.=) '_quorvel_runner_lock'
     AND l.attname OPERATOR(pg_catalog.=) 'one' AND x.privilege_type OPERATOR(pg_catalog.=) 'UPDATE'
  UNION SELECT r.oid FROM pg_catalog.pg_roles r WHERE r.rolname OPERATOR(pg_catalog.=) $2),
held AS (
  SELECT t.*, e.grantee, e.privilege_type, e.is_grantable, NULL::pg_catalog.name AS col
    FROM t CROSS JOIN LATERAL pg_catalog.aclexplode(t.relacl) e
  UNION ALL
  SELECT t.*, e.grantee, e.privilege_type, e.is_grantable, a.attname
    FROM t JOIN pg_catalog.pg_attribute a ON a.attrelid OPERATOR(pg_catalog.=) t.oid
         CROSS JOIN LATERAL pg_catalog.aclexplode(a.attacl) e),
other AS (
  SELECT h.*, coalesce(r.rolname::pg_catalog.text, 'PUBLIC') AS who,
         coalesce(pg_catalog.quote_ident(r.rolname), 'PUBLIC') AS whom,
         h.grantee OPERATOR(pg_catalog.=) ANY (ARRAY(SELECT grantee FROM working)) AS works,
         h.privilege_type OPERATOR(pg_catalog.=) ANY (h.allowed)
         OR coalesce(h.col OPERATOR(pg_catalog.=) 'one' AND h.relname OPERATOR(pg_catalog.=) '_quorvel_runner_lock'
                     AND h.nspname OPERATOR(pg_catalog.=) $1
                     AND h.privilege_type OPERATOR(pg_catalog.=) ANY (ARRAY['SELECT', 'UPDATE']), false) AS granted
    FROM held h LEFT JOIN pg_catalog.pg_roles r ON r.oid OPERATOR(pg_catalog.=) h.grantee
   WHERE h.grantee OPERATOR(pg_catalog.<>) h.relowner
     AND NOT coalesce(r.rolsuper OR r.rolname OPERATOR(pg_catalog.=) CURRENT_USER, false))
SELECT pg_catalog.pg_has_role(t.relowner, 'USAGE'),
       pg_catalog.format('row-level security of %s is not enabled and forced', t.relname),
       pg_catalog.format('ALTER TABLE %I.%I ENABLE ROW LEVEL SECURITY, FORCE ROW LEVEL SECURITY', $1, t.relname)
  FROM t WHERE t.nspname OPERATOR(pg_catalog.=) $1
   AND t.relname OPERATOR(pg_catalog.=) ANY (ARRAY['quorvel_kv', 'episodes', 'chunks', 'entities', 'relations',
       'facts', 'communities']::pg_catalog.name[])
   AND NOT (t.relrowsecurity AND t.relforcerowsecurity)
UNION
SELECT pg_catalog.pg_has_role(o.relowner, 'USAGE'), pg_catalog.format('%s holds rights on %s', o.who, o.shown),
       pg_catalog.format('REVOKE ALL ON %s FROM %s CASCADE', o.named, o.whom)
  FROM other o WHERE NOT o.works
UNION
SELECT pg_catalog.pg_has_role(o.relowner, 'USAGE'),
       CASE WHEN o.granted THEN pg_catalog.format('%s may grant its rights on %s', o.who, o.shown)
            ELSE pg_catalog.format('%s holds rights on %s that the engine does not grant', o.who, o.shown) END,
       pg_catalog.format('REVOKE %s%s%s ON %s FROM %s CASCADE',
                         CASE WHEN o.granted THEN 'GRANT OPTION FOR ' ELSE '' END, o.privilege_type,
                         CASE WHEN o.col IS NULL THEN '' ELSE pg_catalog.format(' (%I)', o.col) END, o.named, o.whom)
  FROM other o WHERE o.works AND (o.is_grantable OR NOT o.granted)
 ORDER BY 2, 3)sql";

// The runner lock's row rights of the working roles recorded, as the
// statements that give them again: a REVOKE of a right on the table (one
// the engine does not grant) takes its columns' with it.
constexpr const char* kRegrantLock = R"sql(
SELECT DISTINCT pg_catalog.format('GRANT SELECT (one), UPDATE (one) ON %I._quorvel_runner_lock TO %I', $1::pg_catalog.text,
                                r.rolname)
  FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) c.relnamespace
       JOIN pg_catalog.pg_attribute l ON l.attrelid OPERATOR(pg_catalog.=) c.oid
       CROSS JOIN LATERAL pg_catalog.aclexplode(l.attacl) x
       JOIN pg_catalog.pg_roles r ON r.oid OPERATOR(pg_catalog.=) x.grantee
 WHERE n.nspname OPERATOR(pg_catalog.=) $1 AND c.relname OPERATOR(pg_catalog.=) '_quorvel_runner_lock'
   AND c.relkind OPERATOR(pg_catalog.=) 'r' AND l.attname OPERATOR(pg_catalog.=) 'one'
   AND x.privilege_type OPERATOR(pg_catalog.=) 'UPDATE')sql";

}  // namespace

PgResult<void> guard_tables(Conn& c, const std::string& schema, const std::string& working, bool repair) {
  Params p;
  p.text(schema).text(working).text(queue_tables());
  auto look = [&] { return c.query(kGuard, p); };
  auto found = look();
  if (!found) return std::unexpected(std::move(found.error()));
  if (found->size() == 0) return {};
  std::string what, fix = "BEGIN;\n";
  bool owner = true;
  for (int i = 0; i < found->size(); ++i) {
    what += (what.empty() ? "" : "; ") + std::string(found->text(i, 1).value_or(""));
    fix += std::string(found->text(i, 2).value_or("")) + ";\n";
    owner = owner && found->text(i, 0) == "t";
  }
  if (!repair || !owner)
    return std::unexpected(PgError{"the engine's tables are open to other roles (" + what +
                                       "): open once through the administrator's URL (QUORVEL_ADMIN_URL), which "
                                       "closes them",
                                   std::string(kInsufficientPrivilege)});
  // Read before the revokes take any of them away.
  Params named;
  named.text(schema);
  auto regrant = c.query(kRegrantLock, named);
  if (!regrant) return std::unexpected(std::move(regrant.error()));
  for (int i = 0; i < regrant->size(); ++i) fix += std::string(regrant->text(i, 0).value_or("")) + ";\n";
  if (auto r = c.script(fix + "COMMIT;"); !r) {
    (void)c.run("ROLLBACK");
    return r;
  }
  // A right another grantor gave survives the owner's REVOKE: said, not
  // taken for closed.
  auto left = look();
  if (!left) return std::unexpected(std::move(left.error()));
  if (left->size() != 0) {
    std::string still;
    for (int i = 0; i < left->size(); ++i) still += (still.empty() ? "" : "; ") + std::string(left->text(i, 1).value_or(""));
    return std::unexpected(PgError{"the engine's tables are still open to other roles after this open took back "
                                       "what it could (" + still + "): as the tables' owner or a superuser, revoke "
                                       "those rights, then open again",
                                   std::string(kInsufficientPrivilege)});
  }
  diag::warn(kTarget, "the engine's tables were open to other roles; this open closed them", {{"changed", what}});
  return {};
}

bool graph_only_script(std::int64_t version) { return version == 20261215000022 || version == 20261217000031; }

}  // namespace quorvel::postgres
