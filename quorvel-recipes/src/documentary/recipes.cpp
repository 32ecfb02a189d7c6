/*
 * Provides document-oriented recipes, each wrapping a DocumentCorpus that does the writing and,
 * where offered, the searching. The knowledge base and research corpus forward ingest and search;
 * the code repository stamps commit metadata onto every chunk before writing. The code repository
 * and timeline read through TemporalQuery over Documents on the engine rather than through the
 * corpus. Customer support pairs a ticket corpus with a chat MessageStream and joins both recalls
 * into one list.
 */
#include "quorvel/recipes/documentary.hpp"

#include "quorvel/recipes/conversational.hpp"

namespace quorvel::recipes {

// ------------------------------------------------------------ knowledge base

DocumentKnowledgeBase DocumentKnowledgeBase::make(SharedEngine engine, Scope scope, std::string source_prefix) {
  return DocumentKnowledgeBase{DocumentCorpus::make(std::move(engine), std::move(scope), std::move(source_prefix))};
}

rt::Task<Result<void>> DocumentKnowledgeBase::ingest(std::vector<DocChunk> chunks) const {
  co_return co_await corpus.ingest(std::move(chunks));
}

rt::Task<Result<std::vector<Hit>>> DocumentKnowledgeBase::search(std::string query) const {
  // The corpus's task is returned directly; corpus.search copies the corpus into that task, so
  // this wrapper need not outlive the call.
  return corpus.search(std::move(query));
}

DocumentKnowledgeBase DocumentKnowledgeBase::filter(std::string field, json::Value value) const {
  // A new wrapper around the narrowed copy; this one keeps its filters.
  return DocumentKnowledgeBase{corpus.filter(std::move(field), std::move(value))};
}

DocumentKnowledgeBase DocumentKnowledgeBase::top(std::uint64_t k) const { return DocumentKnowledgeBase{corpus.top(k)}; }

// ------------------------------------------------------------ research papers

ResearchPaperCorpus ResearchPaperCorpus::make(SharedEngine engine, Scope scope, std::string source_prefix) {
  // The engine is copied here because the wrapper keeps it for the graph switch.
  DocumentCorpus corpus = DocumentCorpus::make(engine, std::move(scope), std::move(source_prefix));
  return ResearchPaperCorpus{std::move(corpus), std::move(engine)};
}

rt::Task<Result<void>> ResearchPaperCorpus::ingest(std::vector<DocChunk> chunks) const {
  co_return co_await corpus.ingest(std::move(chunks));
}

rt::Task<Result<std::vector<Hit>>> ResearchPaperCorpus::search(std::string query) const {
  return corpus.search(std::move(query));
}

ResearchPaperCorpus ResearchPaperCorpus::with_graph_pipeline(bool on) const {
  switch_graph_pipeline(*engine, on);
  return *this;
}

// ------------------------------------------------------------ code repository

std::vector<DocChunk> stamp_commit(std::vector<DocChunk> chunks, const std::string& commit_sha,
                                   std::int64_t committer_date_unix_ms) {
  for (DocChunk& chunk : chunks) {
    // insert_or_assign lets these two stamps replace any same-named members the caller put in the
    // chunk's metadata.
    chunk.second.insert_or_assign("commit_sha", json::Value(commit_sha));
    chunk.second.insert_or_assign("committer_date_unix_ms", json::Value(committer_date_unix_ms));
  }
  return chunks;
}

CodeRepoMemory CodeRepoMemory::make(SharedEngine engine, Scope scope, std::string repo_prefix) {
  DocumentCorpus corpus = DocumentCorpus::make(engine, std::move(scope), std::move(repo_prefix));
  return CodeRepoMemory{std::move(corpus), std::move(engine)};
}

rt::Task<Result<void>> CodeRepoMemory::ingest_commit(std::string commit_sha, std::int64_t committer_date_unix_ms,
                                                     std::vector<DocChunk> chunks) const {
  std::vector<DocChunk> stamped = stamp_commit(std::move(chunks), commit_sha, committer_date_unix_ms);
  co_return co_await corpus.ingest(std::move(stamped));
}

rt::Task<Result<std::vector<Hit>>> CodeRepoMemory::recall(std::string query, Hlc as_of) const {
  // The read goes through TemporalQuery on the engine, so neither the corpus prefix nor its
  // filters nor its k are applied here.
  return TemporalQuery<Documents>::make(engine, std::move(query)).at(as_of).execute();
}

// ------------------------------------------------------------ timeline

TimelineReconstruction TimelineReconstruction::make(SharedEngine engine, Scope scope, std::string source_prefix) {
  DocumentCorpus corpus = DocumentCorpus::make(engine, std::move(scope), std::move(source_prefix));
  return TimelineReconstruction{std::move(corpus), std::move(engine)};
}

rt::Task<Result<void>> TimelineReconstruction::ingest(std::vector<DocChunk> events) const {
  co_return co_await corpus.ingest(std::move(events));
}

rt::Task<Result<std::vector<Hit>>> TimelineReconstruction::as_of(std::string query, Hlc ts) const {
  return TemporalQuery<Documents>::make(engine, std::move(query)).at(ts).execute();
}

std::expected<rt::Task<Result<std::vector<Hit>>>, BoundsError> TimelineReconstruction::between(std::string query,
                                                                                               Hlc lo, Hlc hi) const {
  // The bounds are checked before any task exists, so a reversed range comes back as the outer
  // error at once, without awaiting anything.
  auto bounded = TemporalQuery<Documents>::make(engine, std::move(query)).between(lo, hi);
  if (!bounded) return std::unexpected(std::move(bounded.error()));
  return std::move(*bounded).execute();
}

// ------------------------------------------------------------ customer support

CustomerSupportHistory CustomerSupportHistory::make(SharedEngine engine, Scope scope) {
  DocumentCorpus tickets = DocumentCorpus::make(engine, scope, "ticket:");
  MessageStream chats = MessageStream::make(engine, std::move(scope), "chat:");
  return CustomerSupportHistory{std::move(tickets), std::move(chats), std::move(engine)};
}

rt::Task<Result<void>> CustomerSupportHistory::ingest_ticket(std::string ticket_id, std::string body) const {
  std::vector<DocChunk> one;
  // The ticket id goes into metadata as "ticket_id"; the source is "ticket:" plus a fresh ULID
  // from the corpus.
  one.emplace_back(std::move(body), Metadata{{"ticket_id", json::Value(std::move(ticket_id))}});
  co_return co_await tickets.ingest(std::move(one));
}

rt::Task<Result<Lsn>> CustomerSupportHistory::ingest_chat(std::string ticket_id, std::uint64_t turn_idx,
                                                          std::string participant, std::string msg) const {
  // Ticket "T7" and turn 3 give thread "T7/3", so the message's source is "chat:T7/3/".
  std::string thread_id = ticket_id + "/" + std::to_string(turn_idx);
  co_return co_await chats.ingest(std::move(thread_id), std::move(participant), std::move(msg));
}

rt::Task<Result<std::vector<Hit>>> CustomerSupportHistory::recall(std::string query) const {
  // The query is copied here because it is moved into the chat recall after.
  Result<std::vector<Hit>> found = co_await tickets.search(query);
  if (!found) co_return std::unexpected(std::move(found.error()));
  Result<std::vector<Hit>> chat_hits = co_await chats.recall(std::move(query));
  if (!chat_hits) co_return std::unexpected(std::move(chat_hits.error()));
  // Chat hits are appended after ticket hits without reranking, so the list holds up to the
  // corpus's k plus the stream's k.
  for (Hit& h : *chat_hits) found->push_back(std::move(h));
  co_return found;
}

CustomerSupportHistory CustomerSupportHistory::with_graph_pipeline(bool on) const {
  switch_graph_pipeline(*engine, on);
  return *this;
}

}  // namespace quorvel::recipes
