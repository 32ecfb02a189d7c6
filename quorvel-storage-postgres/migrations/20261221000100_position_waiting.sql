-- Before a read of a scope as of `at_position`: whether a write at or
-- below it still waits for earlier writers of the scope, only looking,
-- never waiting on a lock. No row's columns are null when one does: the
-- first such write's position, the tokens of its earlier writers still
-- running and their sessions' process ids, so the reader can wait for
-- their ends (their notices) and say what it waited for. Records found
-- settled go, as quorvel_await_position removes them.
--
-- A writer still running has deleted its row and not committed: the row is
-- locked, and FOR SHARE SKIP LOCKED skips it. One that committed left no
-- row; one that rolled back left it unlocked. The share locks taken to tell
-- go with their block at once. Written qualified: {s} is the tables' schema.
CREATE FUNCTION {s}.quorvel_position_waiting(reader_scope TEXT, at_position BIGINT,
                                             OUT writer_position BIGINT, OUT running BIGINT[], OUT sessions INT[])
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp SET lock_timeout = 0 AS $fn$
DECLARE
  r RECORD;
  settled BIGINT[] := '{}';
  ended BIGINT[];
BEGIN
  IF at_position > (SELECT p.last_value FROM {s}.quorvel_write_position p) THEN
    RETURN;
  END IF;
  FOR r IN SELECT d.token, d.writer_position, d.earlier FROM {s}.quorvel_position_waits d
            WHERE d.scope = reader_scope AND d.writer_position <= at_position ORDER BY d.writer_position LOOP
    BEGIN
      SELECT coalesce(array_agg(f.token), '{}') INTO ended
        FROM (SELECT w.token FROM {s}.quorvel_writers w WHERE w.token = ANY (r.earlier) FOR SHARE SKIP LOCKED) f;
      RAISE SQLSTATE 'QV001';
    EXCEPTION WHEN SQLSTATE 'QV001' THEN
      NULL;
    END;
    SELECT array_agg(w.token ORDER BY w.token), array_agg(w.pid ORDER BY w.token) INTO running, sessions
      FROM {s}.quorvel_writers w WHERE w.token = ANY (r.earlier) AND w.token <> ALL (ended);
    IF running IS NOT NULL THEN
      writer_position := r.writer_position;
      EXIT;
    END IF;
    settled := settled || r.token;
  END LOOP;
  IF cardinality(settled) > 0 THEN
    DELETE FROM {s}.quorvel_position_waits d WHERE d.token IN (
      SELECT o.token FROM {s}.quorvel_position_waits o WHERE o.token = ANY (settled) FOR UPDATE SKIP LOCKED);
  END IF;
END
$fn$;
REVOKE ALL ON FUNCTION {s}.quorvel_position_waiting(TEXT, BIGINT) FROM PUBLIC;
