-- pgvector and pgmq are required; Apache AGE is optional.
CREATE EXTENSION IF NOT EXISTS vector{+ SCHEMA {s}+};
CREATE EXTENSION IF NOT EXISTS pgmq;

DO $age$
BEGIN
    EXECUTE 'CREATE EXTENSION IF NOT EXISTS age';
    EXECUTE 'LOAD ''age''';
    PERFORM set_config('search_path', {-'ag_catalog, "$user", public'-}{+'ag_catalog, pg_catalog, pg_temp'+}, true);
EXCEPTION WHEN OTHERS THEN
    RAISE NOTICE 'Apache AGE unavailable (%); Quorvel graph operators are disabled until `CREATE EXTENSION age` is run by a superuser', SQLERRM;
END
$age$;
