-- collect()'s guard for nodes and relationships as AGE hands them over:
-- their own types (ag_catalog.vertex, ag_catalog.edge), which reached the
-- guard over AGE's values only through a cast. An overload of one of those
-- types, made by another role in the tables' schema, would have been the
-- better match and run for every traversal that collects nodes; with the
-- engine's own, every type collect() takes has its exact match. Each counts
-- the value as AGE's value, as the cast did.
--
-- Made only where the guard over AGE's values is (AGE present and usable);
-- the administrator's open runs this text again once it is. Written
-- qualified: {s} is the tables' schema.
DO $guard$
BEGIN
  IF NOT EXISTS (SELECT FROM pg_catalog.pg_namespace WHERE nspname = 'ag_catalog') THEN
    RETURN;
  END IF;
  IF NOT pg_catalog.has_schema_privilege('ag_catalog', 'USAGE') THEN
    RETURN;
  END IF;
  IF pg_catalog.to_regtype('ag_catalog.agtype') IS NULL OR pg_catalog.to_regtype('ag_catalog.vertex') IS NULL
     OR pg_catalog.to_regtype('ag_catalog.edge') IS NULL THEN
    RETURN;
  END IF;
  CREATE OR REPLACE FUNCTION {s}.quorvel_collected_step(state BIGINT[], value ag_catalog.vertex) RETURNS BIGINT[]
  LANGUAGE sql VOLATILE STRICT PARALLEL UNSAFE
  AS $f$ SELECT {s}.quorvel_collected_step(state, value::ag_catalog.agtype) $f$;
  CREATE OR REPLACE FUNCTION {s}.quorvel_collected_step(state BIGINT[], value ag_catalog.edge) RETURNS BIGINT[]
  LANGUAGE sql VOLATILE STRICT PARALLEL UNSAFE
  AS $f$ SELECT {s}.quorvel_collected_step(state, value::ag_catalog.agtype) $f$;
  CREATE OR REPLACE AGGREGATE {s}.quorvel_collected(ag_catalog.vertex) (
    SFUNC = {s}.quorvel_collected_step, STYPE = BIGINT[], FINALFUNC = {s}.quorvel_collected_none, INITCOND = '{0,0}');
  CREATE OR REPLACE AGGREGATE {s}.quorvel_collected(ag_catalog.edge) (
    SFUNC = {s}.quorvel_collected_step, STYPE = BIGINT[], FINALFUNC = {s}.quorvel_collected_none, INITCOND = '{0,0}');
END
$guard$;
