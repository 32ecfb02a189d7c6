-- The database's one write clock: every batch takes its position from this
-- row inside its own transaction, so positions never repeat across processes
-- and commit order follows position order.
CREATE TABLE {-IF NOT EXISTS -}{s}.quorvel_write_clock (
    id SMALLINT PRIMARY KEY CHECK (id = 1),
    wall_ms BIGINT NOT NULL,
    counter BIGINT NOT NULL
);
INSERT INTO {s}.quorvel_write_clock (id, wall_ms, counter) VALUES (1, 0, 0) ON CONFLICT (id) DO NOTHING;
