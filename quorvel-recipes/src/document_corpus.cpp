/*
 * Keeps a document corpus as a value: filter and top return changed copies, leaving the original
 * as it was. ingest writes each chunk as its own episode under source_prefix plus a fresh ULID.
 * search over-fetches candidate_count(k) hits through the fused vector and keyword plan with the
 * combined equality filters, then keeps the first k hits whose source starts with the prefix.
 */
#include "quorvel/recipes/document_corpus.hpp"

#include "quorvel/ulid.hpp"

namespace quorvel::recipes {

namespace {

// The corpus is taken by value so the coroutine frame owns it; search is not a coroutine and
// returns this task directly, so nothing ties the task to the caller's object.
rt::Task<Result<std::vector<Hit>>> search_copy(DocumentCorpus corpus, std::string query) {
  // With k 5 this fetches 60 candidates for both legs and keeps them all after fusion, leaving
  // room for hits from other prefixes to be dropped.
  const std::uint64_t n = candidate_count(corpus.k);
  Result<std::vector<Hit>> hits =
      co_await run_plan(corpus.engine, fused_plan(n, n), corpus.combined_filter(), std::move(query));
  if (!hits) co_return std::unexpected(std::move(hits.error()));
  // retain_prefix stops after k kept hits, so fewer than k come back only when too few candidates
  // match the prefix.
  co_return retain_prefix(std::move(*hits), corpus.source_prefix, corpus.k);
}

}  // namespace

DocumentCorpus DocumentCorpus::make(SharedEngine engine, Scope scope, std::string source_prefix) {
  // A new corpus has no filters and kCorpusK as its result count.
  return DocumentCorpus{std::move(source_prefix), {}, std::move(scope), std::move(engine), kCorpusK};
}

DocumentCorpus DocumentCorpus::filter(std::string field, json::Value value) const {
  DocumentCorpus copy = *this;
  copy.filters.push_back(Filter::eq(std::move(field), std::move(value)));
  return copy;
}

DocumentCorpus DocumentCorpus::top(std::uint64_t n) const {
  DocumentCorpus copy = *this;
  copy.k = n;
  return copy;
}

std::optional<Filter> DocumentCorpus::combined_filter() const {
  if (filters.empty()) return std::nullopt;
  // One filter is used as is; two or more must all hold.
  if (filters.size() == 1) return filters.front();
  return Filter::all(filters);
}

rt::Task<Result<void>> DocumentCorpus::ingest(std::vector<DocChunk> chunks) const {
  for (DocChunk& chunk : chunks) {
    // Each chunk gets its own ULID source, so no two chunks share a source even with equal text.
    std::string source = source_prefix + Ulid::generate().to_string();
    Episode e = Episode::make(scope, std::move(source), std::move(chunk.first), *engine->clock());
    e.metadata = std::move(chunk.second);
    Result<Lsn> written = co_await engine->ingest(std::move(e));
    // Writing stops at the first failure; chunks already written stay stored.
    if (!written) co_return std::unexpected(std::move(written.error()));
  }
  co_return Result<void>{};
}

rt::Task<Result<std::vector<Hit>>> DocumentCorpus::search(std::string query) const {
  return search_copy(*this, std::move(query));
}

}  // namespace quorvel::recipes
