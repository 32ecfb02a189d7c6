// The document outline of an episode, one section community per outline
// node with the chunks attached to it, and extractive section summaries.
// Ids are content-derived (BLAKE3), so ingesting the same episode again
// reproduces them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quorvel/core/hlc.hpp"
#include "quorvel/core/primitives.hpp"
#include "quorvel/ingest/chunker.hpp"
#include "quorvel/rt.hpp"

namespace quorvel {

struct TocNodeId {
  std::array<std::uint8_t, 16> bytes{};

  // The first 16 digest bytes of "{scope}::{source}::{level}::{title}".
  static TocNodeId from_fields(std::string_view scope, std::string_view source, std::uint8_t level,
                               std::string_view title);
  bool operator==(const TocNodeId&) const = default;
};

struct TocNode {
  std::uint8_t level = 0;  // 0 only for the synthetic root of a document without headings
  std::string title;       // as recorded, untrimmed
  std::pair<std::uint64_t, std::uint64_t> char_span{0, 0};  // code points, not bytes
  TocNodeId node_id;
  std::vector<TocNode> children;

  bool operator==(const TocNode&) const = default;
};

struct DocTree {
  std::vector<TocNode> roots;

  // {"roots":[{"level":..,"title":..,"char_span":[s,e],"node_id":[16 bytes],"children":[..]}]}
  std::string serialize() const;
  bool operator==(const DocTree&) const = default;
};

// Headings nest under the nearest preceding shallower heading; without
// headings the tree is one level-0 root spanning the whole content.
DocTree build_doctree(std::span<const HeadingRecord> headings, std::string_view scope, std::string_view source,
                      std::uint64_t content_chars);

// The episode id is part of the hashed text, so two episodes with equal
// scope, source and outline never share a section record.
Ulid raptor_community_id(std::string_view scope, const Ulid& episode_id, std::string_view source,
                         std::uint64_t span_start, std::uint64_t span_end, std::uint8_t level);

struct RaptorTree {
  std::vector<Community> communities;  // depth-first pre-order of the outline
  std::vector<Chunk> chunks;           // input order, parent_id set
};

// One community per outline node (the clock ticks once per community);
// each chunk joins the deepest node whose title path is a prefix of its
// heading path (titles compared trimmed), else the first root.
RaptorTree build_raptor_tree(const DocTree& tree, std::vector<Chunk> chunks, const Scope& scope,
                             const Ulid& episode_id, std::string_view source, HlcClock& clock);

// The community and all communities below it.
std::unordered_set<Ulid> collect_descendant_ids(const Ulid& id, std::span<const Community> communities);
// Texts of the chunks attached to the community or below it, chunk order.
std::vector<std::string> chunk_texts_for_community(const Ulid& id, std::span<const Community> communities,
                                                   std::span<const Chunk> chunks);

// The member texts are views of the chunks' own texts, which outlive the
// summarizer's call: a section's input would otherwise copy every chunk
// below it, every outline level over again.
struct SummaryInput {
  Ulid community_id;
  std::vector<std::string_view> texts;
};

class Summarizer {
 public:
  virtual ~Summarizer() = default;
  // One summary per input, in input order.
  virtual rt::Task<std::vector<std::string>> summarize(std::vector<SummaryInput> inputs) = 0;
};

// The first sentence of every member text, joined by single spaces;
// "[empty section]" when there is none.
class ExtractiveSummarizer final : public Summarizer {
 public:
  rt::Task<std::vector<std::string>> summarize(std::vector<SummaryInput> inputs) override;
  static std::vector<std::string> summarize_now(std::span<const SummaryInput> inputs);
  // Up to the first '.', '!' or '?' that ends the text or precedes white
  // space, of the trimmed text; nullopt for a blank text.
  static std::optional<std::string_view> first_sentence(std::string_view text);
};

inline constexpr std::string_view kEmptySection = "[empty section]";

// Community positions by level, deepest first, stable.
std::vector<std::size_t> summary_order(std::span<const Community> communities);

// Asks the summarizer once for every community in summary order and stores
// the answers; returns that order.
rt::Task<std::vector<std::size_t>> summarize_sections(Summarizer& summarizer, std::vector<Community>& communities,
                                                      std::span<const Chunk> chunks);

}  // namespace quorvel
