-- Scope columns, checks and indexes, and forced row-level security.
ALTER TABLE {s}.episodes ADD COLUMN IF NOT EXISTS scope TEXT NOT NULL DEFAULT '_legacy';
DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conname = 'episodes_scope_check' AND conrelid = '{s}.episodes'::regclass) THEN
        ALTER TABLE {s}.episodes ADD CONSTRAINT episodes_scope_check CHECK (scope ~ '^[A-Za-z0-9_\-:.]{1,128}$');
    END IF;
END
$$;
CREATE INDEX IF NOT EXISTS episodes_scope_id_idx ON {s}.episodes (scope, id);
ALTER TABLE {s}.episodes ALTER COLUMN scope DROP DEFAULT;

ALTER TABLE {s}.chunks ADD COLUMN IF NOT EXISTS scope TEXT NOT NULL DEFAULT '_legacy';
DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conname = 'chunks_scope_check' AND conrelid = '{s}.chunks'::regclass) THEN
        ALTER TABLE {s}.chunks ADD CONSTRAINT chunks_scope_check CHECK (scope ~ '^[A-Za-z0-9_\-:.]{1,128}$');
    END IF;
END
$$;
CREATE INDEX IF NOT EXISTS chunks_scope_id_idx ON {s}.chunks (scope, id);
ALTER TABLE {s}.chunks ALTER COLUMN scope DROP DEFAULT;

ALTER TABLE {s}.entities ADD COLUMN IF NOT EXISTS scope TEXT NOT NULL DEFAULT '_legacy';
DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conname = 'entities_scope_check' AND conrelid = '{s}.entities'::regclass) THEN
        ALTER TABLE {s}.entities ADD CONSTRAINT entities_scope_check CHECK (scope ~ '^[A-Za-z0-9_\-:.]{1,128}$');
    END IF;
END
$$;
CREATE INDEX IF NOT EXISTS entities_scope_id_idx ON {s}.entities (scope, id);
ALTER TABLE {s}.entities ALTER COLUMN scope DROP DEFAULT;

ALTER TABLE {s}.relations ADD COLUMN IF NOT EXISTS scope TEXT NOT NULL DEFAULT '_legacy';
DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conname = 'relations_scope_check' AND conrelid = '{s}.relations'::regclass) THEN
        ALTER TABLE {s}.relations ADD CONSTRAINT relations_scope_check CHECK (scope ~ '^[A-Za-z0-9_\-:.]{1,128}$');
    END IF;
END
$$;
CREATE INDEX IF NOT EXISTS relations_scope_id_idx ON {s}.relations (scope, id);
ALTER TABLE {s}.relations ALTER COLUMN scope DROP DEFAULT;

ALTER TABLE {s}.facts ADD COLUMN IF NOT EXISTS scope TEXT NOT NULL DEFAULT '_legacy';
DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conname = 'facts_scope_check' AND conrelid = '{s}.facts'::regclass) THEN
        ALTER TABLE {s}.facts ADD CONSTRAINT facts_scope_check CHECK (scope ~ '^[A-Za-z0-9_\-:.]{1,128}$');
    END IF;
END
$$;
CREATE INDEX IF NOT EXISTS facts_scope_id_idx ON {s}.facts (scope, id);
ALTER TABLE {s}.facts ALTER COLUMN scope DROP DEFAULT;

ALTER TABLE {s}.communities ADD COLUMN IF NOT EXISTS scope TEXT NOT NULL DEFAULT '_legacy';
DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conname = 'communities_scope_check' AND conrelid = '{s}.communities'::regclass) THEN
        ALTER TABLE {s}.communities ADD CONSTRAINT communities_scope_check CHECK (scope ~ '^[A-Za-z0-9_\-:.]{1,128}$');
    END IF;
END
$$;
CREATE INDEX IF NOT EXISTS communities_scope_id_idx ON {s}.communities (scope, id);
ALTER TABLE {s}.communities ALTER COLUMN scope DROP DEFAULT;

ALTER TABLE {s}.quorvel_kv ADD COLUMN IF NOT EXISTS scope TEXT NOT NULL DEFAULT '_legacy';
DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conname = 'quorvel_kv_scope_check' AND conrelid = '{s}.quorvel_kv'::regclass) THEN
        ALTER TABLE {s}.quorvel_kv ADD CONSTRAINT quorvel_kv_scope_check CHECK (scope ~ '^[A-Za-z0-9_\-:.]{1,128}$');
    END IF;
END
$$;
CREATE INDEX IF NOT EXISTS quorvel_kv_scope_key_idx ON {s}.quorvel_kv (scope, key);
ALTER TABLE {s}.quorvel_kv ALTER COLUMN scope DROP DEFAULT;

ALTER TABLE {s}.episodes ENABLE ROW LEVEL SECURITY;
ALTER TABLE {s}.episodes FORCE ROW LEVEL SECURITY;
ALTER TABLE {s}.chunks ENABLE ROW LEVEL SECURITY;
ALTER TABLE {s}.chunks FORCE ROW LEVEL SECURITY;
ALTER TABLE {s}.entities ENABLE ROW LEVEL SECURITY;
ALTER TABLE {s}.entities FORCE ROW LEVEL SECURITY;
ALTER TABLE {s}.relations ENABLE ROW LEVEL SECURITY;
ALTER TABLE {s}.relations FORCE ROW LEVEL SECURITY;
ALTER TABLE {s}.facts ENABLE ROW LEVEL SECURITY;
ALTER TABLE {s}.facts FORCE ROW LEVEL SECURITY;
ALTER TABLE {s}.communities ENABLE ROW LEVEL SECURITY;
ALTER TABLE {s}.communities FORCE ROW LEVEL SECURITY;
ALTER TABLE {s}.quorvel_kv ENABLE ROW LEVEL SECURITY;
ALTER TABLE {s}.quorvel_kv FORCE ROW LEVEL SECURITY;

DROP POLICY IF EXISTS tenant_isolation ON {s}.episodes;
CREATE POLICY tenant_isolation ON {s}.episodes USING (scope = current_setting('quorvel.scope', true));
DROP POLICY IF EXISTS tenant_isolation ON {s}.chunks;
CREATE POLICY tenant_isolation ON {s}.chunks USING (scope = current_setting('quorvel.scope', true));
DROP POLICY IF EXISTS tenant_isolation ON {s}.entities;
CREATE POLICY tenant_isolation ON {s}.entities USING (scope = current_setting('quorvel.scope', true));
DROP POLICY IF EXISTS tenant_isolation ON {s}.relations;
CREATE POLICY tenant_isolation ON {s}.relations USING (scope = current_setting('quorvel.scope', true));
DROP POLICY IF EXISTS tenant_isolation ON {s}.facts;
CREATE POLICY tenant_isolation ON {s}.facts USING (scope = current_setting('quorvel.scope', true));
DROP POLICY IF EXISTS tenant_isolation ON {s}.communities;
CREATE POLICY tenant_isolation ON {s}.communities USING (scope = current_setting('quorvel.scope', true));
DROP POLICY IF EXISTS tenant_isolation ON {s}.quorvel_kv;
CREATE POLICY tenant_isolation ON {s}.quorvel_kv USING (scope = current_setting('quorvel.scope', true));
