-- Scopes no longer admit ':'.
ALTER TABLE {s}.episodes DROP CONSTRAINT episodes_scope_check;
ALTER TABLE {s}.episodes ADD CONSTRAINT episodes_scope_check CHECK (scope ~ '^[A-Za-z0-9_\-.]{1,128}$');
ALTER TABLE {s}.chunks DROP CONSTRAINT chunks_scope_check;
ALTER TABLE {s}.chunks ADD CONSTRAINT chunks_scope_check CHECK (scope ~ '^[A-Za-z0-9_\-.]{1,128}$');
ALTER TABLE {s}.entities DROP CONSTRAINT entities_scope_check;
ALTER TABLE {s}.entities ADD CONSTRAINT entities_scope_check CHECK (scope ~ '^[A-Za-z0-9_\-.]{1,128}$');
ALTER TABLE {s}.relations DROP CONSTRAINT relations_scope_check;
ALTER TABLE {s}.relations ADD CONSTRAINT relations_scope_check CHECK (scope ~ '^[A-Za-z0-9_\-.]{1,128}$');
ALTER TABLE {s}.facts DROP CONSTRAINT facts_scope_check;
ALTER TABLE {s}.facts ADD CONSTRAINT facts_scope_check CHECK (scope ~ '^[A-Za-z0-9_\-.]{1,128}$');
ALTER TABLE {s}.communities DROP CONSTRAINT communities_scope_check;
ALTER TABLE {s}.communities ADD CONSTRAINT communities_scope_check CHECK (scope ~ '^[A-Za-z0-9_\-.]{1,128}$');
ALTER TABLE {s}.quorvel_kv DROP CONSTRAINT quorvel_kv_scope_check;
ALTER TABLE {s}.quorvel_kv ADD CONSTRAINT quorvel_kv_scope_check CHECK (scope ~ '^[A-Za-z0-9_\-.]{1,128}$');
