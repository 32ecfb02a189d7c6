-- Graph labels made in one order, and indexed for a scope's lookups.
--
-- The function takes one lock per graph (its two base tables, in one order)
-- before it touches anything of AGE, only when a label is missing, and
-- waits for nothing else while it holds it: no two callers wait on each
-- other in a circle. The engine calls it under the runner lock, which the
-- open's grants hold too, so its grants never meet theirs.
--
-- Each label it makes gets the indexes of the next script.
--
-- Nothing resolves through a schema another role may create in: the path
-- is pg_catalog and pg_temp (which functions never come from), AGE's
-- objects are named in ag_catalog, and AGE's own index classes (which it
-- names unqualified while it makes a label) are found in ag_catalog only
-- for that call. Label names are checked identifiers, quoted wherever they
-- are put in a statement.
CREATE OR REPLACE FUNCTION {s}.quorvel_graph_labels(graph_name TEXT, vertex_labels TEXT[], edge_labels TEXT[])
RETURNS VOID LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $fn$
DECLARE
  graph_oid OID;
  ns NAME;
  wanted RECORD;
  base REGCLASS;
  made RECORD;
  right_held RECORD;
BEGIN
  SELECT g.graphid, g.namespace::NAME INTO graph_oid, ns FROM ag_catalog.ag_graph g WHERE g.name = graph_name;
  IF NOT FOUND THEN
    RAISE EXCEPTION 'graph "%" does not exist', graph_name USING ERRCODE = 'undefined_object';
  END IF;
  IF EXISTS (SELECT 1 FROM unnest(vertex_labels || edge_labels) l
              WHERE l IS NULL OR l !~ '^[A-Za-z_][A-Za-z0-9_]{0,62}$') THEN
    RAISE EXCEPTION 'invalid graph label: %', (SELECT l FROM unnest(vertex_labels || edge_labels) l
                                                WHERE l IS NULL OR l !~ '^[A-Za-z_][A-Za-z0-9_]{0,62}$' LIMIT 1)
      USING ERRCODE = 'invalid_name';
  END IF;
  IF NOT EXISTS (SELECT 1 FROM unnest(vertex_labels || edge_labels) w
                  WHERE NOT EXISTS (SELECT 1 FROM ag_catalog.ag_label l WHERE l.graph = graph_oid AND l.name = w)) THEN
    RETURN;
  END IF;
  -- The graph's lock: the mode its label tables take on their base table,
  -- which conflicts with itself and not with reads or writes.
  EXECUTE format('LOCK TABLE %I._ag_label_vertex, %I._ag_label_edge IN SHARE UPDATE EXCLUSIVE MODE', ns, ns);
  FOR wanted IN SELECT DISTINCT l AS label, 'v' AS kind FROM unnest(vertex_labels) l
                UNION SELECT DISTINCT l, 'e' FROM unnest(edge_labels) l ORDER BY 2 DESC, 1 LOOP
    CONTINUE WHEN EXISTS (SELECT 1 FROM ag_catalog.ag_label l WHERE l.graph = graph_oid AND l.name = wanted.label);
    PERFORM set_config('search_path', 'pg_catalog, ag_catalog, pg_temp', true);
    IF wanted.kind = 'v' THEN
      PERFORM ag_catalog.create_vlabel(graph_name::CSTRING, wanted.label::CSTRING);
      base := format('%I._ag_label_vertex', ns)::REGCLASS;
    ELSE
      PERFORM ag_catalog.create_elabel(graph_name::CSTRING, wanted.label::CSTRING);
      base := format('%I._ag_label_edge', ns)::REGCLASS;
    END IF;
    PERFORM set_config('search_path', 'pg_catalog, pg_temp', true);
    SELECT l.relation, l.seq_name INTO made FROM ag_catalog.ag_label l WHERE l.graph = graph_oid AND l.name = wanted.label;
    EXECUTE format('CREATE INDEX ON %s USING gin (properties) WITH (fastupdate = off)', made.relation);
    IF wanted.kind = 'e' THEN
      EXECUTE format('CREATE INDEX ON %s (id)', made.relation);
    END IF;
    FOR right_held IN SELECT a.grantee::REGROLE::TEXT AS role, a.privilege_type AS privilege
                        FROM pg_class c, aclexplode(c.relacl) a
                       WHERE c.oid = base AND a.grantee <> c.relowner AND a.grantee <> 0 LOOP
      EXECUTE format('GRANT %s ON TABLE %s TO %s', right_held.privilege, made.relation, right_held.role);
      IF right_held.privilege = 'INSERT' THEN
        EXECUTE format('GRANT USAGE ON SEQUENCE %I.%I TO %s', ns, made.seq_name, right_held.role);
      END IF;
    END LOOP;
  END LOOP;
END
$fn$;
REVOKE ALL ON FUNCTION {s}.quorvel_graph_labels(TEXT, TEXT[], TEXT[]) FROM PUBLIC;
