-- Writers that do not queue behind one row. The last position moves to a
-- sequence, whose changes are never rolled back, so taking a position holds
-- no lock until commit. A position is packed as wall_ms * 2^20 + counter.
-- Each writer holds a lock on a token of its own (advisory class 1903326817)
-- from before it takes its position to the end of its transaction; the
-- writers it finds holding one right after taking its position are the only
-- ones that may hold smaller positions and still be running.
CREATE SEQUENCE {-IF NOT EXISTS -}{s}.quorvel_write_position AS BIGINT MINVALUE 0 START WITH 0;
CREATE SEQUENCE {-IF NOT EXISTS -}{s}.quorvel_writer_token AS BIGINT;
-- Every position the clock row gave lies before the next millisecond.
SELECT setval('{s}.quorvel_write_position',
              GREATEST((SELECT last_value FROM {s}.quorvel_write_position),
                       (SELECT (wall_ms + 1) * 1048576 FROM {s}.quorvel_write_clock WHERE id = 1)));

-- The next position: above the proposal (the caller's clock) and above the
-- last one taken, its counter below 1000 (timestamps keep 1000 stamps a
-- millisecond apart). The read and update of the sequence run under a lock
-- taken in a block that is then rolled back, which releases the lock at once
-- and keeps the sequence's new value. Returns the tokens of the writers that
-- were running meanwhile.
CREATE OR REPLACE FUNCTION {s}.quorvel_take_position(proposed BIGINT, OUT taken BIGINT, OUT earlier INT[])
LANGUAGE plpgsql AS $fn$
DECLARE
  token INT := (nextval('quorvel_writer_token') % 2147483646)::INT + 1;
BEGIN
  PERFORM pg_advisory_xact_lock(1903326817, token);
  BEGIN
    PERFORM pg_advisory_xact_lock(1903326817, 0);
    SELECT GREATEST(proposed, last_value + 1) INTO taken FROM quorvel_write_position;
    IF taken % 1048576 > 999 THEN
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
$fn$;

-- Waits until each listed writer's transaction has ended, at most within_ms
-- in all; false when the time ran out.
CREATE OR REPLACE FUNCTION {s}.quorvel_await_writers(tokens INT[], within_ms INT) RETURNS BOOLEAN
LANGUAGE plpgsql AS $fn$
DECLARE
  deadline TIMESTAMPTZ := clock_timestamp() + within_ms * INTERVAL '1 millisecond';
  t INT;
BEGIN
  FOREACH t IN ARRAY tokens LOOP
    PERFORM set_config('lock_timeout',
                       GREATEST(1, ceil(EXTRACT(EPOCH FROM deadline - clock_timestamp()) * 1000))::BIGINT || 'ms', true);
    PERFORM pg_advisory_xact_lock_shared(1903326817, t);
  END LOOP;
  RETURN TRUE;
EXCEPTION WHEN lock_not_available THEN
  RETURN FALSE;
END
$fn$;
