-- Scope columns, checks and indexes, and forced row-level security.
ALTER TABLE episodes ADD COLUMN IF NOT EXISTS scope TEXT NOT NULL DEFAULT '_legacy';
DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conname = 'episodes_scope_check' AND conrelid = 'episodes'::regclass) THEN
        ALTER TABLE episodes ADD CONSTRAINT episodes_scope_check CHECK (scope ~ '^[A-Za-z0-9_\-:.]{1,128}$');
    END IF;
END
$$;
CREATE INDEX IF NOT EXISTS episodes_scope_id_idx ON episodes (scope, id);
ALTER TABLE episodes ALTER COLUMN scope DROP DEFAULT;

ALTER TABLE chunks ADD COLUMN IF NOT EXISTS scope TEXT NOT NULL DEFAULT '_legacy';
DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conname = 'chunks_scope_check' AND conrelid = 'chunks'::regclass) THEN
        ALTER TABLE chunks ADD CONSTRAINT chunks_scope_check CHECK (scope ~ '^[A-Za-z0-9_\-:.]{1,128}$');
    END IF;
END
$$;
CREATE INDEX IF NOT EXISTS chunks_scope_id_idx ON chunks (scope, id);
ALTER TABLE chunks ALTER COLUMN scope DROP DEFAULT;

ALTER TABLE entities ADD COLUMN IF NOT EXISTS scope TEXT NOT NULL DEFAULT '_legacy';
DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conname = 'entities_scope_check' AND conrelid = 'entities'::regclass) THEN
        ALTER TABLE entities ADD CONSTRAINT entities_scope_check CHECK (scope ~ '^[A-Za-z0-9_\-:.]{1,128}$');
    END IF;
END
$$;
CREATE INDEX IF NOT EXISTS entities_scope_id_idx ON entities (scope, id);
ALTER TABLE entities ALTER COLUMN scope DROP DEFAULT;

ALTER TABLE relations ADD COLUMN IF NOT EXISTS scope TEXT NOT NULL DEFAULT '_legacy';
DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conname = 'relations_scope_check' AND conrelid = 'relations'::regclass) THEN
        ALTER TABLE relations ADD CONSTRAINT relations_scope_check CHECK (scope ~ '^[A-Za-z0-9_\-:.]{1,128}$');
    END IF;
END
$$;
CREATE INDEX IF NOT EXISTS relations_scope_id_idx ON relations (scope, id);
ALTER TABLE relations ALTER COLUMN scope DROP DEFAULT;

ALTER TABLE facts ADD COLUMN IF NOT EXISTS scope TEXT NOT NULL DEFAULT '_legacy';
DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conname = 'facts_scope_check' AND conrelid = 'facts'::regclass) THEN
        ALTER TABLE facts ADD CONSTRAINT facts_scope_check CHECK (scope ~ '^[A-Za-z0-9_\-:.]{1,128}$');
    END IF;
END
$$;
CREATE INDEX IF NOT EXISTS facts_scope_id_idx ON facts (scope, id);
ALTER TABLE facts ALTER COLUMN scope DROP DEFAULT;

ALTER TABLE communities ADD COLUMN IF NOT EXISTS scope TEXT NOT NULL DEFAULT '_legacy';
DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conname = 'communities_scope_check' AND conrelid = 'communities'::regclass) THEN
        ALTER TABLE communities ADD CONSTRAINT communities_scope_check CHECK (scope ~ '^[A-Za-z0-9_\-:.]{1,128}$');
    END IF;
END
$$;
CREATE INDEX IF NOT EXISTS communities_scope_id_idx ON communities (scope, id);
ALTER TABLE communities ALTER COLUMN scope DROP DEFAULT;

ALTER TABLE quorvel_kv ADD COLUMN IF NOT EXISTS scope TEXT NOT NULL DEFAULT '_legacy';
DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conname = 'quorvel_kv_scope_check' AND conrelid = 'quorvel_kv'::regclass) THEN
        ALTER TABLE quorvel_kv ADD CONSTRAINT quorvel_kv_scope_check CHECK (scope ~ '^[A-Za-z0-9_\-:.]{1,128}$');
    END IF;
END
$$;
CREATE INDEX IF NOT EXISTS quorvel_kv_scope_key_idx ON quorvel_kv (scope, key);
ALTER TABLE quorvel_kv ALTER COLUMN scope DROP DEFAULT;

ALTER TABLE episodes ENABLE ROW LEVEL SECURITY;
ALTER TABLE episodes FORCE ROW LEVEL SECURITY;
ALTER TABLE chunks ENABLE ROW LEVEL SECURITY;
ALTER TABLE chunks FORCE ROW LEVEL SECURITY;
ALTER TABLE entities ENABLE ROW LEVEL SECURITY;
ALTER TABLE entities FORCE ROW LEVEL SECURITY;
ALTER TABLE relations ENABLE ROW LEVEL SECURITY;
ALTER TABLE relations FORCE ROW LEVEL SECURITY;
ALTER TABLE facts ENABLE ROW LEVEL SECURITY;
ALTER TABLE facts FORCE ROW LEVEL SECURITY;
ALTER TABLE communities ENABLE ROW LEVEL SECURITY;
ALTER TABLE communities FORCE ROW LEVEL SECURITY;
ALTER TABLE quorvel_kv ENABLE ROW LEVEL SECURITY;
ALTER TABLE quorvel_kv FORCE ROW LEVEL SECURITY;

DROP POLICY IF EXISTS tenant_isolation ON episodes;
CREATE POLICY tenant_isolation ON episodes USING (scope = current_setting('quorvel.scope', true));
DROP POLICY IF EXISTS tenant_isolation ON chunks;
CREATE POLICY tenant_isolation ON chunks USING (scope = current_setting('quorvel.scope', true));
DROP POLICY IF EXISTS tenant_isolation ON entities;
CREATE POLICY tenant_isolation ON entities USING (scope = current_setting('quorvel.scope', true));
DROP POLICY IF EXISTS tenant_isolation ON relations;
CREATE POLICY tenant_isolation ON relations USING (scope = current_setting('quorvel.scope', true));
DROP POLICY IF EXISTS tenant_isolation ON facts;
CREATE POLICY tenant_isolation ON facts USING (scope = current_setting('quorvel.scope', true));
DROP POLICY IF EXISTS tenant_isolation ON communities;
CREATE POLICY tenant_isolation ON communities USING (scope = current_setting('quorvel.scope', true));
DROP POLICY IF EXISTS tenant_isolation ON quorvel_kv;
CREATE POLICY tenant_isolation ON quorvel_kv USING (scope = current_setting('quorvel.scope', true));
