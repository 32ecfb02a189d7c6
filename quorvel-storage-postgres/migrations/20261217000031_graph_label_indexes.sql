-- The graph's labels as they are, indexed for a scope's lookups, as the
-- label function indexes those it makes from now on. AGE reads a property
-- map in a pattern ({scope: $scope, id: $id}) as containment (@>), which
-- only a GIN index on `properties` serves; without it every lookup reads
-- every tenant's rows of the label. Without a pending list (fastupdate):
-- a few pages of it, which another tenant's writes keep filling, made a
-- small tenant's lookup beside a million edges take 40-65 ms instead of
-- 0.05 ms. AGE finds an edge it updates or deletes
-- through a B-tree on its id when there is one, and reads the whole label
-- otherwise (vertex labels have theirs). Built in the script's transaction:
-- the labels are known only when it runs, and CREATE INDEX CONCURRENTLY
-- cannot run from a function; writes of a label wait while its index is
-- built (reads go on).
DO $do$
DECLARE
  label RECORD;
BEGIN
  IF pg_catalog.to_regclass('ag_catalog.ag_label') IS NULL THEN
    RETURN;
  END IF;
  FOR label IN SELECT l.relation, l.kind FROM ag_catalog.ag_label l JOIN ag_catalog.ag_graph g ON g.graphid = l.graph
                WHERE g.name = 'quorvel_graph' ORDER BY l.relation LOOP
    IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_index i JOIN pg_catalog.pg_class x ON x.oid = i.indexrelid
                     JOIN pg_catalog.pg_am m ON m.oid = x.relam
                    WHERE i.indrelid = label.relation AND m.amname = 'gin') THEN
      EXECUTE pg_catalog.format('CREATE INDEX ON %s USING gin (properties) WITH (fastupdate = off)', label.relation);
    END IF;
    IF label.kind = 'e' AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_index i
                                         WHERE i.indrelid = label.relation AND i.indkey[0] = 1 AND i.indnatts = 1) THEN
      EXECUTE pg_catalog.format('CREATE INDEX ON %s (id)', label.relation);
    END IF;
  END LOOP;
END
$do$;
