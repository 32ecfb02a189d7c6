// Ready-made memories for documents and records, built on the document
// corpus, the temporal query and (for support chats) a message stream.
// Values never change: filter, top and the switches return new values.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "quorvel/recipes/document_corpus.hpp"
#include "quorvel/recipes/message_stream.hpp"
#include "quorvel/recipes/temporal_query.hpp"

namespace quorvel::recipes {

struct DocumentKnowledgeBase {
  DocumentCorpus corpus;

  static DocumentKnowledgeBase make(SharedEngine engine, Scope scope, std::string source_prefix);
  rt::Task<Result<void>> ingest(std::vector<DocChunk> chunks) const;
  rt::Task<Result<std::vector<Hit>>> search(std::string query) const;
  DocumentKnowledgeBase filter(std::string field, json::Value value) const;
  DocumentKnowledgeBase top(std::uint64_t k) const;
};

struct ResearchPaperCorpus {
  DocumentCorpus corpus;
  SharedEngine engine;

  static ResearchPaperCorpus make(SharedEngine engine, Scope scope, std::string source_prefix);
  rt::Task<Result<void>> ingest(std::vector<DocChunk> chunks) const;
  rt::Task<Result<std::vector<Hit>>> search(std::string query) const;
  ResearchPaperCorpus with_graph_pipeline(bool on) const;
};

// Each chunk's metadata with "commit_sha" and "committer_date_unix_ms" set.
std::vector<DocChunk> stamp_commit(std::vector<DocChunk> chunks, const std::string& commit_sha,
                                   std::int64_t committer_date_unix_ms);

struct CodeRepoMemory {
  DocumentCorpus corpus;
  SharedEngine engine;

  static CodeRepoMemory make(SharedEngine engine, Scope scope, std::string repo_prefix);
  rt::Task<Result<void>> ingest_commit(std::string commit_sha, std::int64_t committer_date_unix_ms,
                                       std::vector<DocChunk> chunks) const;
  // The stored state as of the stamp, every source of the scope.
  rt::Task<Result<std::vector<Hit>>> recall(std::string query, Hlc as_of) const;
};

struct TimelineReconstruction {
  DocumentCorpus corpus;
  SharedEngine engine;

  static TimelineReconstruction make(SharedEngine engine, Scope scope, std::string source_prefix);
  rt::Task<Result<void>> ingest(std::vector<DocChunk> events) const;
  rt::Task<Result<std::vector<Hit>>> as_of(std::string query, Hlc ts) const;
  // Fails before any query when hi is earlier than lo; otherwise the task
  // of the window [lo, hi).
  std::expected<rt::Task<Result<std::vector<Hit>>>, BoundsError> between(std::string query, Hlc lo, Hlc hi) const;
};

struct CustomerSupportHistory {
  DocumentCorpus tickets;
  MessageStream chats;
  SharedEngine engine;

  static CustomerSupportHistory make(SharedEngine engine, Scope scope);
  rt::Task<Result<void>> ingest_ticket(std::string ticket_id, std::string body) const;
  rt::Task<Result<Lsn>> ingest_chat(std::string ticket_id, std::uint64_t turn_idx, std::string participant,
                                    std::string msg) const;
  // Ticket hits, then chat hits; nothing merged across the two.
  rt::Task<Result<std::vector<Hit>>> recall(std::string query) const;
  CustomerSupportHistory with_graph_pipeline(bool on) const;
};

}  // namespace quorvel::recipes
