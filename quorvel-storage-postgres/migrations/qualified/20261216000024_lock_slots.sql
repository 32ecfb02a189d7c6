-- What a batch writes is locked as rows of a fixed table of lock slots, not
-- as advisory locks: a row lock lives in the row, not in the server's lock
-- table, so a batch of any size locks each of its keys (a key maps to one of
-- 2^20 slots) and the lock table stays bounded. The scope lock and the
-- whole-scope path of long batches go. Unlogged: locking writes no WAL. A
-- slot's row is made on its first use, so an empty table (a fresh database,
-- or after a crash or a promotion, which empty unlogged tables) needs no
-- filling; only the owner may touch it.
DROP FUNCTION IF EXISTS {s}.quorvel_take_position(BIGINT, INT, BIGINT[]);

CREATE UNLOGGED TABLE {-IF NOT EXISTS -}{s}.quorvel_lock_slots (
  slot INT PRIMARY KEY CHECK (slot >= 0 AND slot < 1048576)
);
REVOKE ALL ON {s}.quorvel_lock_slots FROM PUBLIC;

DO $do$
BEGIN
  EXECUTE format($create$
CREATE OR REPLACE FUNCTION {s}.quorvel_take_position(proposed BIGINT, slots INT[], OUT taken BIGINT, OUT earlier INT[])
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, %1$I, pg_temp AS $fn$
DECLARE
  token INT := (nextval('quorvel_writer_token') %% 2147483646)::INT + 1;
  ceiling BIGINT := (floor(EXTRACT(EPOCH FROM clock_timestamp()) * 1000)::BIGINT + 1000) * 1048576;
BEGIN
  -- Each slot is locked, or made (a row being made holds off the others as
  -- a lock does until its transaction ends), in ascending order, so no two
  -- batches wait on each other in a circle. The update's condition is never
  -- true: a conflicting row is locked and left as it is.
  INSERT INTO quorvel_lock_slots (slot) SELECT DISTINCT s FROM unnest(slots) s ORDER BY s
    ON CONFLICT (slot) DO UPDATE SET slot = EXCLUDED.slot WHERE false;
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
REVOKE ALL ON FUNCTION {s}.quorvel_take_position(BIGINT, INT[]) FROM PUBLIC;
