-- Inserted and updated rows must carry the transaction's scope.
DROP POLICY IF EXISTS tenant_isolation ON {s}.episodes;
CREATE POLICY tenant_isolation ON {s}.episodes USING (scope = current_setting('quorvel.scope', true)) WITH CHECK (scope = current_setting('quorvel.scope', true));
DROP POLICY IF EXISTS tenant_isolation ON {s}.chunks;
CREATE POLICY tenant_isolation ON {s}.chunks USING (scope = current_setting('quorvel.scope', true)) WITH CHECK (scope = current_setting('quorvel.scope', true));
DROP POLICY IF EXISTS tenant_isolation ON {s}.entities;
CREATE POLICY tenant_isolation ON {s}.entities USING (scope = current_setting('quorvel.scope', true)) WITH CHECK (scope = current_setting('quorvel.scope', true));
DROP POLICY IF EXISTS tenant_isolation ON {s}.relations;
CREATE POLICY tenant_isolation ON {s}.relations USING (scope = current_setting('quorvel.scope', true)) WITH CHECK (scope = current_setting('quorvel.scope', true));
DROP POLICY IF EXISTS tenant_isolation ON {s}.facts;
CREATE POLICY tenant_isolation ON {s}.facts USING (scope = current_setting('quorvel.scope', true)) WITH CHECK (scope = current_setting('quorvel.scope', true));
DROP POLICY IF EXISTS tenant_isolation ON {s}.communities;
CREATE POLICY tenant_isolation ON {s}.communities USING (scope = current_setting('quorvel.scope', true)) WITH CHECK (scope = current_setting('quorvel.scope', true));
DROP POLICY IF EXISTS tenant_isolation ON {s}.quorvel_kv;
CREATE POLICY tenant_isolation ON {s}.quorvel_kv USING (scope = current_setting('quorvel.scope', true)) WITH CHECK (scope = current_setting('quorvel.scope', true));
