-- A position handed out is final: a read as of it never changes later.
-- A writer that takes its position while earlier writers of its scope are
-- still running records them with its position, in its own transaction, so
-- the record exists exactly when its batch commits. Once they have ended
-- (which the writer waits for, a bounded time, after its commit) the record
-- goes; while it stays, a read as of that position or a later one waits for
-- them, a bounded time too, and fails past it rather than answer what a
-- later commit would change.
CREATE UNLOGGED TABLE {s}.quorvel_position_waits (
  token BIGINT PRIMARY KEY,
  scope TEXT NOT NULL,
  writer_position BIGINT NOT NULL,
  earlier BIGINT[] NOT NULL
);
CREATE INDEX quorvel_position_waits_scope ON {s}.quorvel_position_waits (scope, writer_position);
REVOKE ALL ON {s}.quorvel_position_waits FROM PUBLIC;

-- The waits are those of quorvel_await_writers, whose lock_timeout, set
-- for its transaction, is lifted before anything else waits and ends with
-- the function that calls it (its SET).
DO $do$
DECLARE
  s TEXT := quote_ident({-current_schema()-}{+{l}+});
BEGIN
  -- The position as `quorvel_take_position` takes it, and the batch's
  -- record of the earlier writers it found running. A batch that found none
  -- knows that every earlier record of its scope has settled: it removes
  -- those that no one else is removing.
  EXECUTE format($create$
CREATE FUNCTION {s}.quorvel_take_final_position(proposed BIGINT, keys BIGINT[], writer BIGINT,
                                            OUT taken BIGINT, OUT earlier BIGINT[])
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $fn$
DECLARE
  mine TEXT := current_setting('quorvel.scope', true);
BEGIN
  SELECT t.taken, t.earlier INTO taken, earlier FROM %1$s.quorvel_take_position(proposed, keys, writer) t;
  IF cardinality(earlier) > 0 THEN
    INSERT INTO %1$s.quorvel_position_waits (token, scope, writer_position, earlier)
    VALUES (writer, mine, taken, earlier);
  ELSE
    DELETE FROM %1$s.quorvel_position_waits d WHERE d.token IN (
      SELECT o.token FROM %1$s.quorvel_position_waits o WHERE o.scope = mine AND o.writer_position < taken
         FOR UPDATE SKIP LOCKED);
  END IF;
END
$fn$
$create$, s);

  -- After the batch's commit: waits for the earlier writers it recorded,
  -- until the deadline, and removes its record once they have ended, with
  -- every earlier record of its scope (their writers took smaller
  -- positions still, so they were running when this one took its own, or
  -- had ended). False when one still runs: the record stays for readers.
  EXECUTE format($create$
CREATE FUNCTION {s}.quorvel_await_earlier(writer BIGINT, within_ms INT) RETURNS BOOLEAN
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp SET lock_timeout = 0 AS $fn$
DECLARE
  r RECORD;
BEGIN
  SELECT d.scope, d.writer_position, d.earlier INTO r FROM %1$s.quorvel_position_waits d WHERE d.token = writer;
  IF NOT FOUND THEN
    RETURN TRUE;
  END IF;
  IF NOT %1$s.quorvel_await_writers(r.earlier, within_ms) THEN
    RETURN FALSE;
  END IF;
  PERFORM set_config('lock_timeout', '0', true);
  DELETE FROM %1$s.quorvel_position_waits d WHERE d.token IN (
    SELECT o.token FROM %1$s.quorvel_position_waits o WHERE o.scope = r.scope AND o.writer_position <= r.writer_position
       FOR UPDATE SKIP LOCKED);
  RETURN TRUE;
END
$fn$
$create$, s);

  -- Before a read of a scope as of `at_position`, in a transaction of its
  -- own (the read's snapshot comes after it, whatever the isolation): waits
  -- for the writers recorded at that position or below, until the deadline.
  -- False when one still runs. A stamp above every position handed out is
  -- no one's position: it waits for nothing (a later batch may still take
  -- one below it).
  EXECUTE format($create$
CREATE FUNCTION {s}.quorvel_await_position(reader_scope TEXT, at_position BIGINT, within_ms INT) RETURNS BOOLEAN
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp SET lock_timeout = 0 AS $fn$
DECLARE
  deadline TIMESTAMPTZ := clock_timestamp() + within_ms * INTERVAL '1 millisecond';
  r RECORD;
  settled BIGINT[] := '{}';
BEGIN
  IF at_position > (SELECT p.last_value FROM %1$s.quorvel_write_position p) THEN
    RETURN TRUE;
  END IF;
  FOR r IN SELECT d.token, d.earlier FROM %1$s.quorvel_position_waits d
            WHERE d.scope = reader_scope AND d.writer_position <= at_position LOOP
    IF NOT %1$s.quorvel_await_writers(
             r.earlier, GREATEST(1, ceil(EXTRACT(EPOCH FROM deadline - clock_timestamp()) * 1000))::INT) THEN
      RETURN FALSE;
    END IF;
    settled := settled || r.token;
  END LOOP;
  IF cardinality(settled) > 0 THEN
    PERFORM set_config('lock_timeout', '0', true);
    DELETE FROM %1$s.quorvel_position_waits d WHERE d.token IN (
      SELECT o.token FROM %1$s.quorvel_position_waits o WHERE o.token = ANY (settled) FOR UPDATE SKIP LOCKED);
  END IF;
  RETURN TRUE;
END
$fn$
$create$, s);
END
$do$;
REVOKE ALL ON FUNCTION {s}.quorvel_take_final_position(BIGINT, BIGINT[], BIGINT), {s}.quorvel_await_earlier(BIGINT, INT),
  {s}.quorvel_await_position(TEXT, BIGINT, INT) FROM PUBLIC;
