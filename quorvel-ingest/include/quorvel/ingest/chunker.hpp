// The heading-aware Markdown chunker: token-budgeted drafts with heading
// paths and a word overlap between neighbours.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel/core/hlc.hpp"
#include "quorvel/core/primitives.hpp"
#include "quorvel/ingest/token.hpp"

namespace quorvel {

// A chunk before it has an identity.
struct ChunkDraft {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> span;  // source offsets; the chunker leaves it empty
  std::string text;
  std::vector<std::string> heading_path;  // outermost first
  std::string overlap_tail;
  std::uint32_t index = 0;
  std::uint32_t tokens = 0;

  // Chunk::make of the draft, with the draft's overlap tail; no embedding.
  Chunk into_chunk(const Scope& scope, const Ulid& episode_id, HlcClock& clock) const&;
  // The same, taking the draft's texts instead of copying them.
  Chunk into_chunk(const Scope& scope, const Ulid& episode_id, HlcClock& clock) &&;

  bool operator==(const ChunkDraft&) const = default;
};

// A heading met while chunking; offsets count characters (code points).
struct HeadingRecord {
  std::string title;
  std::uint64_t start_char = 0;
  std::uint64_t end_char = 0;
  std::uint8_t level = 1;

  bool operator==(const HeadingRecord&) const = default;
};

struct ChunkedMarkdown {
  std::vector<ChunkDraft> drafts;
  std::vector<HeadingRecord> headings;
};

std::vector<ChunkDraft> chunk_markdown_with_counter(std::string_view text, std::uint64_t max_tokens,
                                                    std::uint64_t overlap, const TokenCounter& counter);
ChunkedMarkdown chunk_markdown_with_headings_with_counter(std::string_view text, std::uint64_t max_tokens,
                                                          std::uint64_t overlap, const TokenCounter& counter);

// The last `n` words of `text` joined by single spaces.
std::string tail_n_tokens(std::string_view text, std::uint64_t n);

}  // namespace quorvel
