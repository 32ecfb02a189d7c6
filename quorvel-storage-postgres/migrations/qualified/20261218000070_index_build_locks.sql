-- Builds of a vector table's scope indexes, one at a time across processes:
-- the builder's session locks the table's row here for the build. A row of
-- the engine's own, which only the tables' owner may lock, where the
-- advisory lock of before was open to any role that may connect (holding it
-- kept every large scope from its index).
CREATE TABLE {-IF NOT EXISTS -}{s}.quorvel_index_builds (
  table_name TEXT PRIMARY KEY
);
REVOKE ALL ON {s}.quorvel_index_builds FROM PUBLIC;
INSERT INTO {s}.quorvel_index_builds (table_name)
  VALUES ('chunks'), ('entities'), ('facts'), ('communities')
  ON CONFLICT (table_name) DO NOTHING;
