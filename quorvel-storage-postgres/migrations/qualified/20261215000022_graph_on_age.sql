-- The graph on Apache AGE, when the server has it. AGE's index classes must
-- be on the search path while the graph is made (the first scripts lacked
-- it, so no graph was made); the search path is put back afterwards.
DO $age$
DECLARE
  kept TEXT := current_setting('search_path');
BEGIN
  BEGIN
    CREATE EXTENSION IF NOT EXISTS age;
  EXCEPTION WHEN OTHERS THEN
    RAISE NOTICE 'Apache AGE unavailable (%); Quorvel graph operators are disabled until `CREATE EXTENSION age` is run by a superuser', SQLERRM;
    RETURN;
  END;
  PERFORM set_config('search_path', 'ag_catalog, ' || kept, true);
  IF NOT EXISTS (SELECT 1 FROM ag_catalog.ag_graph WHERE name = 'quorvel_graph') THEN
    PERFORM ag_catalog.create_graph('quorvel_graph');
  END IF;
  PERFORM set_config('search_path', kept, true);
END
$age$;

-- A label is a table that inherits from the graph's base tables, which only
-- their owner may do: the working role asks this function, which makes the
-- missing labels with the owner's rights and grants each new one what its
-- base table grants (the working role's rights, given at open).
CREATE OR REPLACE FUNCTION {s}.quorvel_graph_labels(graph_name TEXT, vertex_labels TEXT[], edge_labels TEXT[])
RETURNS VOID LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, ag_catalog, pg_temp AS $fn$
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
  FOR wanted IN SELECT DISTINCT l AS label, 'v' AS kind FROM unnest(vertex_labels) l
                UNION SELECT DISTINCT l, 'e' FROM unnest(edge_labels) l LOOP
    IF wanted.label IS NULL OR wanted.label !~ '^[A-Za-z_][A-Za-z0-9_]{0,62}$' THEN
      RAISE EXCEPTION 'invalid graph label: %', wanted.label USING ERRCODE = 'invalid_name';
    END IF;
    -- Two writers making one label: the second waits, then finds it made.
    PERFORM pg_advisory_xact_lock(1903326818, hashtext(graph_name || '.' || wanted.label));
    CONTINUE WHEN EXISTS (SELECT 1 FROM ag_catalog.ag_label l WHERE l.graph = graph_oid AND l.name = wanted.label);
    IF wanted.kind = 'v' THEN
      PERFORM ag_catalog.create_vlabel(graph_name::CSTRING, wanted.label::CSTRING);
      base := format('%I._ag_label_vertex', ns)::REGCLASS;
    ELSE
      PERFORM ag_catalog.create_elabel(graph_name::CSTRING, wanted.label::CSTRING);
      base := format('%I._ag_label_edge', ns)::REGCLASS;
    END IF;
    SELECT l.relation, l.seq_name INTO made FROM ag_catalog.ag_label l WHERE l.graph = graph_oid AND l.name = wanted.label;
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
