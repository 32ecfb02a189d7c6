-- The six primitive tables and the key/value table, with their first indexes.
CREATE TABLE {-IF NOT EXISTS -}{s}.episodes (
    id BYTEA PRIMARY KEY,
    payload JSONB NOT NULL,
    valid_from TIMESTAMPTZ NOT NULL,
    valid_to TIMESTAMPTZ NULL,
    sys_from TIMESTAMPTZ NOT NULL,
    sys_to TIMESTAMPTZ NULL,
    valid_from_hlc BIGINT NOT NULL,
    sys_from_hlc BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS episodes_valid_idx ON {s}.episodes USING gist (tstzrange(valid_from, valid_to));
CREATE INDEX IF NOT EXISTS episodes_sys_idx ON {s}.episodes USING gist (tstzrange(sys_from, sys_to));

CREATE TABLE {-IF NOT EXISTS -}{s}.chunks (
    id BYTEA PRIMARY KEY,
    payload JSONB NOT NULL,
    embedding {v}.vector(768) NULL,
    valid_from TIMESTAMPTZ NOT NULL,
    valid_to TIMESTAMPTZ NULL,
    sys_from TIMESTAMPTZ NOT NULL,
    sys_to TIMESTAMPTZ NULL,
    valid_from_hlc BIGINT NOT NULL,
    sys_from_hlc BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS chunks_valid_idx ON {s}.chunks USING gist (tstzrange(valid_from, valid_to));
CREATE INDEX IF NOT EXISTS chunks_embedding_idx ON {s}.chunks USING ivfflat (embedding {v}.vector_cosine_ops) WITH (lists = 100);

CREATE TABLE {-IF NOT EXISTS -}{s}.entities (
    id BYTEA PRIMARY KEY,
    payload JSONB NOT NULL,
    embedding {v}.vector(768) NULL,
    valid_from TIMESTAMPTZ NOT NULL,
    valid_to TIMESTAMPTZ NULL,
    sys_from TIMESTAMPTZ NOT NULL,
    sys_to TIMESTAMPTZ NULL,
    valid_from_hlc BIGINT NOT NULL,
    sys_from_hlc BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS entities_valid_idx ON {s}.entities USING gist (tstzrange(valid_from, valid_to));
CREATE INDEX IF NOT EXISTS entities_embedding_idx ON {s}.entities USING ivfflat (embedding {v}.vector_cosine_ops) WITH (lists = 100);

CREATE TABLE {-IF NOT EXISTS -}{s}.relations (
    id BYTEA PRIMARY KEY,
    src BYTEA NOT NULL,
    dst BYTEA NOT NULL,
    payload JSONB NOT NULL,
    valid_from TIMESTAMPTZ NOT NULL,
    valid_to TIMESTAMPTZ NULL,
    sys_from TIMESTAMPTZ NOT NULL,
    sys_to TIMESTAMPTZ NULL,
    valid_from_hlc BIGINT NOT NULL,
    sys_from_hlc BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS relations_src_idx ON {s}.relations (src);
CREATE INDEX IF NOT EXISTS relations_dst_idx ON {s}.relations (dst);
CREATE INDEX IF NOT EXISTS relations_valid_idx ON {s}.relations USING gist (tstzrange(valid_from, valid_to));

CREATE TABLE {-IF NOT EXISTS -}{s}.facts (
    id BYTEA PRIMARY KEY,
    payload JSONB NOT NULL,
    embedding {v}.vector(768) NULL,
    valid_from TIMESTAMPTZ NOT NULL,
    valid_to TIMESTAMPTZ NULL,
    sys_from TIMESTAMPTZ NOT NULL,
    sys_to TIMESTAMPTZ NULL,
    valid_from_hlc BIGINT NOT NULL,
    sys_from_hlc BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS facts_valid_idx ON {s}.facts USING gist (tstzrange(valid_from, valid_to));
CREATE INDEX IF NOT EXISTS facts_embedding_idx ON {s}.facts USING ivfflat (embedding {v}.vector_cosine_ops) WITH (lists = 100);

CREATE TABLE {-IF NOT EXISTS -}{s}.communities (
    id BYTEA PRIMARY KEY,
    payload JSONB NOT NULL,
    summary_embedding {v}.vector(768) NULL,
    valid_from TIMESTAMPTZ NOT NULL,
    valid_to TIMESTAMPTZ NULL,
    sys_from TIMESTAMPTZ NOT NULL,
    sys_to TIMESTAMPTZ NULL,
    valid_from_hlc BIGINT NOT NULL,
    sys_from_hlc BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS communities_valid_idx ON {s}.communities USING gist (tstzrange(valid_from, valid_to));
CREATE INDEX IF NOT EXISTS communities_embedding_idx ON {s}.communities USING ivfflat (summary_embedding {v}.vector_cosine_ops) WITH (lists = 100);

CREATE TABLE {-IF NOT EXISTS -}{s}.quorvel_kv (
    key BYTEA PRIMARY KEY,
    value BYTEA NOT NULL,
    bt JSONB NOT NULL,
    valid_from TIMESTAMPTZ NOT NULL,
    valid_to TIMESTAMPTZ NULL,
    sys_from TIMESTAMPTZ NOT NULL,
    sys_to TIMESTAMPTZ NULL,
    valid_from_hlc BIGINT NOT NULL,
    sys_from_hlc BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS quorvel_kv_valid_idx ON {s}.quorvel_kv USING gist (tstzrange(valid_from, valid_to));
