-- A read as of a moment past the newest position handed out looks as any
-- other does. The batch holding the newest position may have recorded
-- earlier writers of its scope still running: a read past it skipped the
-- look, answered without their rows and changed once they committed.
-- Written qualified: {s} is the tables' schema.
CREATE OR REPLACE FUNCTION {s}.quorvel_position_waiting(reader_scope TEXT, at_position BIGINT,
                                                        OUT writer_position BIGINT, OUT running BIGINT[], OUT sessions INT[])
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp SET lock_timeout = 0 AS $fn$
DECLARE
  r RECORD;
  settled BIGINT[] := '{}';
  ended BIGINT[];
BEGIN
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
