import os

# Tests never load real models: point both model directories at nothing.
os.environ.setdefault("QUORVEL_EMBEDDER_DIR", "/nonexistent/quorvel-embedder")
os.environ.setdefault("QUORVEL_RERANKER_DIR", "/nonexistent/quorvel-reranker")
