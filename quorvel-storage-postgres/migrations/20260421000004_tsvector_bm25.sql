-- Generated full-text columns and their GIN indexes.
ALTER TABLE chunks ADD COLUMN IF NOT EXISTS text_tsv tsvector GENERATED ALWAYS AS (to_tsvector('english', coalesce(payload->>'text', ''))) STORED;
CREATE INDEX IF NOT EXISTS chunks_text_tsv_gin ON chunks USING gin (text_tsv);

ALTER TABLE entities ADD COLUMN IF NOT EXISTS text_tsv tsvector GENERATED ALWAYS AS (to_tsvector('english', coalesce(payload->>'name', '') || ' ' || coalesce(payload->>'entity_type', ''))) STORED;
CREATE INDEX IF NOT EXISTS entities_text_tsv_gin ON entities USING gin (text_tsv);

ALTER TABLE facts ADD COLUMN IF NOT EXISTS text_tsv tsvector GENERATED ALWAYS AS (to_tsvector('english', coalesce(payload->>'fact_text', ''))) STORED;
CREATE INDEX IF NOT EXISTS facts_text_tsv_gin ON facts USING gin (text_tsv);

ALTER TABLE communities ADD COLUMN IF NOT EXISTS text_tsv tsvector GENERATED ALWAYS AS (to_tsvector('english', coalesce(payload->>'summary', ''))) STORED;
CREATE INDEX IF NOT EXISTS communities_text_tsv_gin ON communities USING gin (text_tsv);
