-- The *_hlc columns hold neither a stamp nor a write position: each is
-- (wall_ms << 32) + counter of the row's stamp, cut to 64 bits. For the
-- stamps this engine writes (wall_ms below 2^31) that orders a key's rows
-- as their stamps do; the stamp itself is valid_from and sys_from (wall_ms
-- plus the counter in microseconds) and the bt column.
DO $do$
DECLARE
  col RECORD;
BEGIN
  FOR col IN SELECT c.table_name, c.column_name FROM information_schema.columns c
              WHERE c.table_schema = {-current_schema()-}{+{l}+} AND c.column_name IN ('valid_from_hlc', 'sys_from_hlc')
                AND c.table_name IN ('episodes', 'chunks', 'entities', 'relations', 'facts', 'communities',
                                     'quorvel_kv') LOOP
    EXECUTE format('COMMENT ON COLUMN {s}.%I.%I IS %L', col.table_name, col.column_name,
                   format('(wall_ms << 32) + counter of the row''s stamp, cut to 64 bits: orders one key''s rows; '
                          'not a stamp and not a write position (the stamp is %s and bt)',
                          CASE col.column_name WHEN 'valid_from_hlc' THEN 'valid_from' ELSE 'sys_from' END));
  END LOOP;
END
$do$;
