// Document chunks written under one source prefix, searched by fused vector
// and keyword retrieval restricted to that prefix, with optional metadata
// equalities and a result count.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/core/primitives.hpp"
#include "quorvel/core/storage/types.hpp"
#include "quorvel/recipes/message_stream.hpp"

namespace quorvel::recipes {

// (content, metadata)
using DocChunk = std::pair<std::string, Metadata>;

inline constexpr std::uint64_t kCorpusK = 10;

struct DocumentCorpus {
  std::string source_prefix;
  std::vector<Filter> filters;
  Scope scope;
  SharedEngine engine;
  std::uint64_t k = kCorpusK;

  static DocumentCorpus make(SharedEngine engine, Scope scope, std::string source_prefix);

  // New corpora; this one is unchanged.
  DocumentCorpus filter(std::string field, json::Value value) const;
  DocumentCorpus top(std::uint64_t k) const;

  // None, the one filter, or the And of all in insertion order.
  std::optional<Filter> combined_filter() const;

  // One episode per chunk (source prefix + a fresh ULID, the chunk's
  // metadata), in order; stops at the first error, earlier chunks stay.
  rt::Task<Result<void>> ingest(std::vector<DocChunk> chunks) const;
  // Runs on a copy of the corpus.
  rt::Task<Result<std::vector<Hit>>> search(std::string query) const;
};

}  // namespace quorvel::recipes
