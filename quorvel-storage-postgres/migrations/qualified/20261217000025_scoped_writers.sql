-- Writers that wait only for writers of their own scope, on locks that only
-- the engine's functions take: rows of tables no other role may touch, no
-- advisory lock (any role that may connect can take one of those).
--
-- The earlier scheme's writers are fenced off first. A batch of that scheme
-- that has taken its position holds the slot table (its row-exclusive lock)
-- until its transaction ends: taking the table waits for every such batch,
-- and dropping it with the earlier functions makes a batch of that scheme
-- that comes later fail, never write beside this one's positions.
LOCK TABLE {s}.quorvel_lock_slots IN ACCESS EXCLUSIVE MODE;
DROP FUNCTION IF EXISTS {s}.quorvel_take_position(BIGINT, INT[]);
DROP FUNCTION IF EXISTS {s}.quorvel_await_writers(INT[], INT);
DROP TABLE {s}.quorvel_lock_slots;

-- What a batch writes, locked as one row per key (the 64 bits of its hash),
-- made and removed by the batch itself: another batch's insert of the same
-- key waits for the batch's end, and the table holds only the keys of the
-- batches running. Unlogged: locking writes no WAL.
CREATE UNLOGGED TABLE {s}.quorvel_key_locks (
  key BIGINT PRIMARY KEY
);

-- The lock under which a position is read and moved, taken in a block that
-- is then rolled back, which releases it at once.
CREATE UNLOGGED TABLE {s}.quorvel_position_lock (
  one BOOLEAN PRIMARY KEY CHECK (one)
);

-- One row per writer, with its scope, made (and committed) before its batch
-- begins; the batch deletes it, which locks it until the batch ends. A
-- writer that took its position lists the rows of its scope locked then:
-- only those batches may hold smaller positions and still be running, and
-- waiting to lock their rows waits for their ends.
CREATE UNLOGGED TABLE {s}.quorvel_writers (
  token BIGINT PRIMARY KEY,
  scope TEXT NOT NULL,
  pid INT NOT NULL,
  since TIMESTAMPTZ NOT NULL
);
CREATE INDEX quorvel_writers_scope ON {s}.quorvel_writers (scope);
CREATE INDEX quorvel_writers_pid ON {s}.quorvel_writers (pid);

REVOKE ALL ON {s}.quorvel_key_locks, {s}.quorvel_position_lock, {s}.quorvel_writers FROM PUBLIC;

-- The functions run with their owner's rights and resolve nothing through a
-- schema another role may create in: built-ins come from pg_catalog, which
-- is searched first, and the engine's tables and sequences are named with
-- the schema they were made in.
DO $do$
DECLARE
  s TEXT := quote_ident({-current_schema()-}{+{l}+});
  position_seq TEXT := quote_literal(quote_ident({-current_schema()-}{+{l}+}) || '.quorvel_write_position');
  token_seq TEXT := quote_literal(quote_ident({-current_schema()-}{+{l}+}) || '.quorvel_writer_token');
BEGIN
  EXECUTE format($create$
CREATE FUNCTION {s}.quorvel_enter_writer(writer_scope TEXT) RETURNS BIGINT
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $fn$
DECLARE
  token BIGINT := nextval(%3$s);
BEGIN
  -- A session runs one batch at a time: a row it left (a batch rolled back)
  -- goes now; now and then, rows of sessions that ended go as well.
  DELETE FROM %1$s.quorvel_writers w WHERE w.pid = pg_backend_pid();
  IF token %% 1000 = 0 THEN
    DELETE FROM %1$s.quorvel_writers w WHERE w.token IN (
      SELECT o.token FROM %1$s.quorvel_writers o
       WHERE o.since < clock_timestamp() - INTERVAL '1 hour'
          OR o.pid NOT IN (SELECT a.pid FROM pg_stat_activity a WHERE a.pid IS NOT NULL)
         FOR UPDATE SKIP LOCKED);
  END IF;
  INSERT INTO %1$s.quorvel_writers (token, scope, pid, since)
  VALUES (token, writer_scope, pg_backend_pid(), clock_timestamp());
  RETURN token;
END
$fn$
$create$, s, position_seq, token_seq);

  EXECUTE format($create$
CREATE FUNCTION {s}.quorvel_take_position(proposed BIGINT, keys BIGINT[], writer BIGINT,
                                      OUT taken BIGINT, OUT earlier BIGINT[])
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $fn$
DECLARE
  ceiling BIGINT := (floor(EXTRACT(EPOCH FROM clock_timestamp()) * 1000)::BIGINT + 1000) * 1048576;
  mine TEXT;
  idle BIGINT[];
BEGIN
  -- Each key is made, or locked when a row is left, in ascending order, so
  -- no two batches wait on each other in a circle; the batch's own rows go
  -- at once, and another batch's insert of one of them waits for this
  -- batch's end. The update's condition is never true.
  INSERT INTO %1$s.quorvel_key_locks (key) SELECT DISTINCT k FROM unnest(keys) k ORDER BY k
    ON CONFLICT (key) DO UPDATE SET key = EXCLUDED.key WHERE false;
  DELETE FROM %1$s.quorvel_key_locks l WHERE l.key = ANY (keys);
  -- The writer's row, locked until the batch ends, after its keys: a writer
  -- still waiting for keys holds back no one's position.
  DELETE FROM %1$s.quorvel_writers w WHERE w.token = writer AND w.pid = pg_backend_pid() RETURNING w.scope INTO mine;
  IF mine IS NULL OR mine IS DISTINCT FROM current_setting('quorvel.scope', true) THEN
    RAISE EXCEPTION 'the batch''s writer is not registered for its scope';
  END IF;
  BEGIN
    INSERT INTO %1$s.quorvel_position_lock (one) VALUES (true) ON CONFLICT (one) DO UPDATE SET one = true WHERE false;
    SELECT GREATEST(LEAST(proposed, ceiling), p.last_value + 1) INTO taken FROM %1$s.quorvel_write_position p;
    IF taken %% 1048576 > 999 THEN
      taken := (taken / 1048576 + 1) * 1048576;
    END IF;
    PERFORM setval(%2$s, taken);
    RAISE SQLSTATE 'QV001';
  EXCEPTION WHEN SQLSTATE 'QV001' THEN
    NULL;
  END;
  -- The writers of the scope whose rows are not locked now run no batch, or
  -- lock theirs later and so take their positions later. The share locks
  -- taken to tell go with the block.
  BEGIN
    SELECT coalesce(array_agg(f.token), '{}') INTO idle
      FROM (SELECT w.token FROM %1$s.quorvel_writers w WHERE w.scope = mine FOR SHARE SKIP LOCKED) f;
    RAISE SQLSTATE 'QV001';
  EXCEPTION WHEN SQLSTATE 'QV001' THEN
    NULL;
  END;
  SELECT coalesce(array_agg(w.token), '{}') INTO earlier
    FROM %1$s.quorvel_writers w WHERE w.scope = mine AND w.token <> writer AND w.token <> ALL (idle);
END
$fn$
$create$, s, position_seq, token_seq);

  EXECUTE format($create$
CREATE FUNCTION {s}.quorvel_await_writers(tokens BIGINT[], within_ms INT) RETURNS BOOLEAN
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $fn$
DECLARE
  deadline TIMESTAMPTZ := clock_timestamp() + within_ms * INTERVAL '1 millisecond';
  t BIGINT;
BEGIN
  -- Locking a writer's row waits until its batch has ended; each lock goes
  -- with its block at once, so no writer ever waits on a waiting one.
  FOREACH t IN ARRAY tokens LOOP
    PERFORM set_config('lock_timeout',
                       GREATEST(1, ceil(EXTRACT(EPOCH FROM deadline - clock_timestamp()) * 1000))::BIGINT || 'ms', true);
    BEGIN
      PERFORM 1 FROM %1$s.quorvel_writers w WHERE w.token = t FOR SHARE;
      RAISE SQLSTATE 'QV001';
    EXCEPTION WHEN SQLSTATE 'QV001' THEN
      NULL;
    END;
  END LOOP;
  RETURN TRUE;
EXCEPTION WHEN lock_not_available THEN
  RETURN FALSE;
END
$fn$
$create$, s, position_seq, token_seq);
END
$do$;
REVOKE ALL ON FUNCTION {s}.quorvel_enter_writer(TEXT), {s}.quorvel_take_position(BIGINT, BIGINT[], BIGINT),
  {s}.quorvel_await_writers(BIGINT[], INT) FROM PUBLIC;
