// Extraction records: what an extraction backend finds in the chunks of one
// episode, and the input it is given.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/ulid.hpp"

namespace quorvel {

// Opaque 16-byte entity identifier.
struct EntityId {
  std::array<std::uint8_t, 16> bytes{};

  // 32 lowercase hex digits, byte 0 first, high digit first.
  std::string to_string() const;

  friend auto operator<=>(const EntityId&, const EntityId&) = default;
  friend bool operator==(const EntityId&, const EntityId&) = default;
};

struct Entity {
  EntityId id;
  std::string name;
  std::vector<std::string> aliases;
  std::string entity_type;
  float confidence = 0.0f;
  std::string valid_from_iso;
  std::optional<std::string> valid_to_iso;  // none: open-ended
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

}  // namespace quorvel

template <>
struct std::hash<quorvel::EntityId> {
  std::size_t operator()(const quorvel::EntityId& id) const noexcept;
};
