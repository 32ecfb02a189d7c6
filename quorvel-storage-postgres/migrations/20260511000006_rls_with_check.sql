-- Inserted and updated rows must carry the transaction's scope.
DROP POLICY IF EXISTS tenant_isolation ON episodes;
CREATE POLICY tenant_isolation ON episodes USING (scope = current_setting('quorvel.scope', true)) WITH CHECK (scope = current_setting('quorvel.scope', true));
DROP POLICY IF EXISTS tenant_isolation ON chunks;
CREATE POLICY tenant_isolation ON chunks USING (scope = current_setting('quorvel.scope', true)) WITH CHECK (scope = current_setting('quorvel.scope', true));
DROP POLICY IF EXISTS tenant_isolation ON entities;
CREATE POLICY tenant_isolation ON entities USING (scope = current_setting('quorvel.scope', true)) WITH CHECK (scope = current_setting('quorvel.scope', true));
DROP POLICY IF EXISTS tenant_isolation ON relations;
CREATE POLICY tenant_isolation ON relations USING (scope = current_setting('quorvel.scope', true)) WITH CHECK (scope = current_setting('quorvel.scope', true));
DROP POLICY IF EXISTS tenant_isolation ON facts;
CREATE POLICY tenant_isolation ON facts USING (scope = current_setting('quorvel.scope', true)) WITH CHECK (scope = current_setting('quorvel.scope', true));
DROP POLICY IF EXISTS tenant_isolation ON communities;
CREATE POLICY tenant_isolation ON communities USING (scope = current_setting('quorvel.scope', true)) WITH CHECK (scope = current_setting('quorvel.scope', true));
DROP POLICY IF EXISTS tenant_isolation ON quorvel_kv;
CREATE POLICY tenant_isolation ON quorvel_kv USING (scope = current_setting('quorvel.scope', true)) WITH CHECK (scope = current_setting('quorvel.scope', true));
