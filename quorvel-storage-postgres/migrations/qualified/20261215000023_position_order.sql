-- Position order per key, and the position out of the working role's reach.
-- A batch first locks what it writes (advisory class 1903326819 for its
-- scope, the bigint space for its keys), then takes its position: two
-- batches writing a common key run one after the other, and the later one
-- takes the larger position, so the live version of every key is the one
-- with the highest position whatever the commit order of other batches.
-- The function runs with its owner's rights: the working role holds no
-- right on the sequences, and a proposal counts at most one second past the
-- server's clock.
DROP FUNCTION IF EXISTS {s}.quorvel_take_position(BIGINT);

DO $do$
BEGIN
  EXECUTE format($create$
CREATE OR REPLACE FUNCTION {s}.quorvel_take_position(proposed BIGINT, scope_lock INT, keys BIGINT[],
                                                 OUT taken BIGINT, OUT earlier INT[])
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, %1$I, pg_temp AS $fn$
DECLARE
  token INT := (nextval('quorvel_writer_token') %% 2147483646)::INT + 1;
  ceiling BIGINT := (floor(EXTRACT(EPOCH FROM clock_timestamp()) * 1000)::BIGINT + 1000) * 1048576;
  k BIGINT;
BEGIN
  -- Without keys (a batch of very many) the whole scope is taken; a batch
  -- with keys shares the scope and takes its keys in one order, so no two
  -- batches wait on each other in a circle.
  IF keys IS NULL THEN
    PERFORM pg_advisory_xact_lock(1903326819, scope_lock);
  ELSE
    PERFORM pg_advisory_xact_lock_shared(1903326819, scope_lock);
    FOR k IN SELECT DISTINCT u FROM unnest(keys) u ORDER BY u LOOP
      PERFORM pg_advisory_xact_lock(k);
    END LOOP;
  END IF;
  PERFORM pg_advisory_xact_lock(1903326817, token);
  BEGIN
    PERFORM pg_advisory_xact_lock(1903326817, 0);
    SELECT GREATEST(LEAST(proposed, ceiling), last_value + 1) INTO taken FROM quorvel_write_position;
    IF taken %% 1048576 > 999 THEN
      taken := (taken / 1048576 + 1) * 1048576;
    END IF;
    PERFORM setval('quorvel_write_position', taken);
    RAISE SQLSTATE 'QV001';
  EXCEPTION WHEN SQLSTATE 'QV001' THEN
    NULL;
  END;
  SELECT coalesce(array_agg(l.objid::BIGINT::INT), '{}') INTO earlier FROM pg_locks l
   WHERE l.locktype = 'advisory' AND l.classid = 1903326817 AND l.objsubid = 2 AND l.granted
     AND l.objid <> 0 AND l.objid <> token
     AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database());
END
$fn$
$create$, {-current_schema()-}{+{l}+});
END
$do$;
REVOKE ALL ON FUNCTION {s}.quorvel_take_position(BIGINT, INT, BIGINT[]) FROM PUBLIC;

-- Rights granted before on the sequences and on the former clock row go.
DO $do$
DECLARE
  held RECORD;
BEGIN
  FOR held IN SELECT c.oid::REGCLASS AS object, c.relkind, a.grantee::REGROLE::TEXT AS role
                FROM pg_class c, aclexplode(c.relacl) a
               WHERE c.oid IN (to_regclass('{s}.quorvel_write_position'), to_regclass('{s}.quorvel_writer_token'),
                               to_regclass('{s}.quorvel_write_clock'))
                 AND a.grantee <> c.relowner AND a.grantee <> 0 LOOP
    EXECUTE format('REVOKE ALL ON %s %s FROM %s', CASE WHEN held.relkind = 'S' THEN 'SEQUENCE' ELSE 'TABLE' END,
                   held.object, held.role);
  END LOOP;
END
$do$;
REVOKE ALL ON {s}.quorvel_write_clock FROM PUBLIC;
REVOKE ALL ON SEQUENCE {s}.quorvel_write_position, {s}.quorvel_writer_token FROM PUBLIC;
