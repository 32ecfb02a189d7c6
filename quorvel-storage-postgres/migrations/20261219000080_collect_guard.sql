-- The guard a traversal's collect() runs beside: an aggregate over AGE's
-- values (and the server's booleans) that counts what every collect() of
-- one traversal keeps, over all its groups together, and fails the
-- statement past the bound. Its final value is null, so the list stays
-- AGE's own.
--
-- The count lives in two settings of the traversal's transaction, which
-- the engine sets to zero before each traversal; the aggregate's own state
-- is unused, since a state that kept the list would copy it at every row.
--
-- AGE may come after this script runs: without its type, or a right to
-- use it, the script makes nothing, and the administrator's open makes the guard with this same
-- text once AGE is there. Written qualified: {s} is the tables' schema.
DO $guard$
BEGIN
  IF NOT EXISTS (SELECT FROM pg_catalog.pg_namespace WHERE nspname = 'ag_catalog') THEN
    RETURN;
  END IF;
  IF NOT pg_catalog.has_schema_privilege('ag_catalog', 'USAGE') THEN
    RETURN;
  END IF;
  IF pg_catalog.to_regtype('ag_catalog.agtype') IS NULL THEN
    RETURN;
  END IF;
  CREATE OR REPLACE FUNCTION {s}.quorvel_collected_step(state BIGINT[], value ag_catalog.agtype) RETURNS BIGINT[]
  LANGUAGE plpgsql VOLATILE STRICT PARALLEL UNSAFE AS $f$
  DECLARE
    n BIGINT := COALESCE(NULLIF(pg_catalog.current_setting('quorvel.collected', true), ''), '0')::BIGINT + 1;
    b BIGINT := COALESCE(NULLIF(pg_catalog.current_setting('quorvel.collected_bytes', true), ''), '0')::BIGINT;
  BEGIN
    IF value OPERATOR(ag_catalog.=) 'null'::ag_catalog.agtype THEN
      RETURN state;
    END IF;
    b := b + pg_catalog.pg_column_size(value);
    IF n > 32768 OR b > 4194304 THEN
      RAISE EXCEPTION 'graph query: collect() past 32768 values or 4 MB in one traversal'
        USING ERRCODE = 'program_limit_exceeded';
    END IF;
    PERFORM pg_catalog.set_config('quorvel.collected', n::TEXT, true),
            pg_catalog.set_config('quorvel.collected_bytes', b::TEXT, true);
    RETURN state;
  END
  $f$;
  CREATE OR REPLACE FUNCTION {s}.quorvel_collected_step(state BIGINT[], value BOOLEAN) RETURNS BIGINT[]
  LANGUAGE sql VOLATILE STRICT PARALLEL UNSAFE
  AS $f$ SELECT {s}.quorvel_collected_step(state, ag_catalog.bool_to_agtype(value)) $f$;
  CREATE OR REPLACE FUNCTION {s}.quorvel_collected_none(state BIGINT[]) RETURNS ag_catalog.agtype
  LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $f$ SELECT NULL::ag_catalog.agtype $f$;
  CREATE OR REPLACE AGGREGATE {s}.quorvel_collected(ag_catalog.agtype) (
    SFUNC = {s}.quorvel_collected_step, STYPE = BIGINT[], FINALFUNC = {s}.quorvel_collected_none, INITCOND = '{0,0}');
  CREATE OR REPLACE AGGREGATE {s}.quorvel_collected(BOOLEAN) (
    SFUNC = {s}.quorvel_collected_step, STYPE = BIGINT[], FINALFUNC = {s}.quorvel_collected_none, INITCOND = '{0,0}');
END
$guard$;
