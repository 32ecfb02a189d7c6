// Extraction records: what an extraction backend finds in the chunks of one
// episode, the input it is given, and what the validator holds back.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quorvel/json.hpp"
#include "quorvel/ulid.hpp"

namespace quorvel {

// Opaque 16-byte entity identifier.
struct EntityId {
  std::array<std::uint8_t, 16> bytes{};

  // 32 lowercase hex digits, byte 0 first, high digit first.
  std::string to_string() const;
  std::string byte_string() const { return std::string(reinterpret_cast<const char*>(bytes.data()), 16); }

  // JSON: an array of exactly 16 integers 0..=255, byte 0 first.
  json::Value to_value() const;
  static EntityId read(json::Reader& r);

  friend auto operator<=>(const EntityId&, const EntityId&) = default;
  friend bool operator==(const EntityId&, const EntityId&) = default;
};

// JSON forms of the three records. Written as text (`to_json`) members keep
// declaration order; as value trees (`to_value`) keys sort. A non-finite
// confidence is written as null (and so cannot be read back). Readers take
// an object (any key order, unknown keys skipped, duplicates refused) or an
// array of the members in declaration order.

struct Entity {
  EntityId id;
  std::string name;
  std::vector<std::string> aliases;  // may be absent on input
  std::string entity_type;
  float confidence = 0.0f;
  std::string valid_from_iso;
  std::optional<std::string> valid_to_iso;  // none: open-ended

  json::Value to_value() const;
  static Entity read(json::Reader& r);
  static std::expected<Entity, std::string> from_json(std::string_view text);
  bool operator==(const Entity&) const = default;
};

// A directed edge subject -> object.
struct Relation {
  EntityId subject_id;
  std::string predicate;
  EntityId object_id;
  float confidence = 0.0f;
  std::string valid_from_iso;
  std::optional<std::string> valid_to_iso;

  json::Value to_value() const;
  static Relation read(json::Reader& r);
  static std::expected<Relation, std::string> from_json(std::string_view text);
  bool operator==(const Relation&) const = default;
};

struct Fact {
  Ulid id;
  EntityId subject_id;
  std::string predicate;
  EntityId object_id;
  std::string fact_text;
  float confidence = 0.0f;
  std::string valid_from_iso;
  std::optional<std::string> valid_to_iso;

  // The stored fact row.
  std::string to_json() const;
  json::Value to_value() const;
  static Fact read(json::Reader& r);
  static std::expected<Fact, std::string> from_json(std::string_view text);
  bool operator==(const Fact&) const = default;
};

// One chunk of the episode, in chunk order.
struct ChunkInput {
  Ulid chunk_id;
  std::string text;
  std::vector<std::string> heading_path;
};

// What a backend found in one chunk.
struct RawExtraction {
  std::array<std::uint8_t, 16> chunk_id{};
  std::vector<Entity> entities;
  std::vector<Relation> relations;
  std::vector<Fact> facts;
  bool operator==(const RawExtraction&) const = default;
};

using RawExtractionBatch = std::vector<RawExtraction>;

// Why a record is held back. JSON: externally tagged, {"Variant":{members}},
// except TransientAfterRetry whose value is the bare message text.
struct NeedsReviewReason {
  struct InvalidBitemporal {
    std::string valid_from;
    std::optional<std::string> valid_to;
    bool operator==(const InvalidBitemporal&) const = default;
  };
  struct StructuralContradiction {
    EntityId subject;
    std::string predicate;
    std::vector<EntityId> conflict;
    bool operator==(const StructuralContradiction&) const = default;
  };
  struct GbnfFailure {
    std::string schema_path;
    std::string error;
    bool operator==(const GbnfFailure&) const = default;
  };
  struct TransientAfterRetry {
    std::string message;
    bool operator==(const TransientAfterRetry&) const = default;
  };
  // Nothing here produces it; carried for verifiers that do.
  struct CrossEpisodeContradiction {
    EntityId subject;
    std::string predicate;
    Ulid existing_fact_id;
    EntityId existing_object;
    Ulid new_fact_id;
    EntityId new_object;
    bool operator==(const CrossEpisodeContradiction&) const = default;
  };

  std::variant<InvalidBitemporal, StructuralContradiction, GbnfFailure, TransientAfterRetry,
               CrossEpisodeContradiction>
      reason;

  json::Value to_value() const;
  static NeedsReviewReason read(json::Reader& r);
  static std::expected<NeedsReviewReason, std::string> from_json(std::string_view text);
  bool operator==(const NeedsReviewReason&) const = default;
};

// A record held back from storage, with its reason.
struct NeedsReviewItem {
  std::variant<Entity, Relation, Fact> record;
  NeedsReviewReason reason;

  // "entity", "relation" or "fact": the kind word on the verify queue.
  std::string_view kind_word() const;
  json::Value record_value() const;
  bool operator==(const NeedsReviewItem&) const = default;
};

// The validator's result; all four lists empty when extraction was skipped.
struct ValidatedExtraction {
  std::vector<Entity> entities;
  std::vector<Relation> relations;
  std::vector<Fact> facts;
  std::vector<NeedsReviewItem> needs_review;
  bool operator==(const ValidatedExtraction&) const = default;
};

}  // namespace quorvel

template <>
struct std::hash<quorvel::EntityId> {
  std::size_t operator()(const quorvel::EntityId& id) const noexcept;
};
