-- no-transaction
-- Graph indexes for the vector tables, built beside live writers: each
-- statement runs on its own, outside a transaction. A build cut short leaves
-- an invalid index and no bookkeeping row, so a rerun drops and rebuilds.
DROP INDEX CONCURRENTLY IF EXISTS {s}.chunks_embedding_hnsw_idx;
CREATE INDEX CONCURRENTLY chunks_embedding_hnsw_idx ON {s}.chunks USING hnsw (embedding {v}.vector_cosine_ops) WITH (m = 16, ef_construction = 128);
DROP INDEX CONCURRENTLY IF EXISTS {s}.entities_embedding_hnsw_idx;
CREATE INDEX CONCURRENTLY entities_embedding_hnsw_idx ON {s}.entities USING hnsw (embedding {v}.vector_cosine_ops) WITH (m = 16, ef_construction = 128);
DROP INDEX CONCURRENTLY IF EXISTS {s}.facts_embedding_hnsw_idx;
CREATE INDEX CONCURRENTLY facts_embedding_hnsw_idx ON {s}.facts USING hnsw (embedding {v}.vector_cosine_ops) WITH (m = 16, ef_construction = 128);
DROP INDEX CONCURRENTLY IF EXISTS {s}.communities_summary_embedding_hnsw_idx;
CREATE INDEX CONCURRENTLY communities_summary_embedding_hnsw_idx ON {s}.communities USING hnsw (summary_embedding {v}.vector_cosine_ops) WITH (m = 16, ef_construction = 128);
-- The lists of the earlier indexes were drawn from empty tables.
DROP INDEX CONCURRENTLY IF EXISTS {s}.chunks_embedding_idx;
DROP INDEX CONCURRENTLY IF EXISTS {s}.entities_embedding_idx;
DROP INDEX CONCURRENTLY IF EXISTS {s}.facts_embedding_idx;
DROP INDEX CONCURRENTLY IF EXISTS {s}.communities_embedding_idx;
