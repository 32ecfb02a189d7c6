-- no-transaction
-- Graph indexes for the vector tables, built beside live writers: each
-- statement runs on its own, outside a transaction. A build cut short leaves
-- an invalid index and no bookkeeping row, so a rerun drops and rebuilds.
DROP INDEX CONCURRENTLY IF EXISTS chunks_embedding_hnsw_idx;
CREATE INDEX CONCURRENTLY chunks_embedding_hnsw_idx ON chunks USING hnsw (embedding vector_cosine_ops) WITH (m = 16, ef_construction = 128);
DROP INDEX CONCURRENTLY IF EXISTS entities_embedding_hnsw_idx;
CREATE INDEX CONCURRENTLY entities_embedding_hnsw_idx ON entities USING hnsw (embedding vector_cosine_ops) WITH (m = 16, ef_construction = 128);
DROP INDEX CONCURRENTLY IF EXISTS facts_embedding_hnsw_idx;
CREATE INDEX CONCURRENTLY facts_embedding_hnsw_idx ON facts USING hnsw (embedding vector_cosine_ops) WITH (m = 16, ef_construction = 128);
DROP INDEX CONCURRENTLY IF EXISTS communities_summary_embedding_hnsw_idx;
CREATE INDEX CONCURRENTLY communities_summary_embedding_hnsw_idx ON communities USING hnsw (summary_embedding vector_cosine_ops) WITH (m = 16, ef_construction = 128);
-- The lists of the earlier indexes were drawn from empty tables.
DROP INDEX CONCURRENTLY IF EXISTS chunks_embedding_idx;
DROP INDEX CONCURRENTLY IF EXISTS entities_embedding_idx;
DROP INDEX CONCURRENTLY IF EXISTS facts_embedding_idx;
DROP INDEX CONCURRENTLY IF EXISTS communities_embedding_idx;
