-- Generated full-text columns and their GIN indexes.
ALTER TABLE {s}.chunks ADD COLUMN IF NOT EXISTS text_tsv tsvector GENERATED ALWAYS AS (to_tsvector('english', coalesce(payload->>'text', ''))) STORED;
CREATE INDEX IF NOT EXISTS chunks_text_tsv_gin ON {s}.chunks USING gin (text_tsv);

ALTER TABLE {s}.entities ADD COLUMN IF NOT EXISTS text_tsv tsvector GENERATED ALWAYS AS (to_tsvector('english', coalesce(payload->>'name', '') || ' ' || coalesce(payload->>'entity_type', ''))) STORED;
CREATE INDEX IF NOT EXISTS entities_text_tsv_gin ON {s}.entities USING gin (text_tsv);

ALTER TABLE {s}.facts ADD COLUMN IF NOT EXISTS text_tsv tsvector GENERATED ALWAYS AS (to_tsvector('english', coalesce(payload->>'fact_text', ''))) STORED;
CREATE INDEX IF NOT EXISTS facts_text_tsv_gin ON {s}.facts USING gin (text_tsv);

ALTER TABLE {s}.communities ADD COLUMN IF NOT EXISTS text_tsv tsvector GENERATED ALWAYS AS (to_tsvector('english', coalesce(payload->>'summary', ''))) STORED;
CREATE INDEX IF NOT EXISTS communities_text_tsv_gin ON {s}.communities USING gin (text_tsv);
