-- Scopes no longer admit ':'.
ALTER TABLE episodes DROP CONSTRAINT episodes_scope_check;
ALTER TABLE episodes ADD CONSTRAINT episodes_scope_check CHECK (scope ~ '^[A-Za-z0-9_\-.]{1,128}$');
ALTER TABLE chunks DROP CONSTRAINT chunks_scope_check;
ALTER TABLE chunks ADD CONSTRAINT chunks_scope_check CHECK (scope ~ '^[A-Za-z0-9_\-.]{1,128}$');
ALTER TABLE entities DROP CONSTRAINT entities_scope_check;
ALTER TABLE entities ADD CONSTRAINT entities_scope_check CHECK (scope ~ '^[A-Za-z0-9_\-.]{1,128}$');
ALTER TABLE relations DROP CONSTRAINT relations_scope_check;
ALTER TABLE relations ADD CONSTRAINT relations_scope_check CHECK (scope ~ '^[A-Za-z0-9_\-.]{1,128}$');
ALTER TABLE facts DROP CONSTRAINT facts_scope_check;
ALTER TABLE facts ADD CONSTRAINT facts_scope_check CHECK (scope ~ '^[A-Za-z0-9_\-.]{1,128}$');
ALTER TABLE communities DROP CONSTRAINT communities_scope_check;
ALTER TABLE communities ADD CONSTRAINT communities_scope_check CHECK (scope ~ '^[A-Za-z0-9_\-.]{1,128}$');
ALTER TABLE quorvel_kv DROP CONSTRAINT quorvel_kv_scope_check;
ALTER TABLE quorvel_kv ADD CONSTRAINT quorvel_kv_scope_check CHECK (scope ~ '^[A-Za-z0-9_\-.]{1,128}$');
