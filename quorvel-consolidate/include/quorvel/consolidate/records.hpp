// Consolidation records: the consolidate-queue event and the report of one
// consolidation pass.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/json.hpp"
#include "quorvel/ulid.hpp"

namespace quorvel {

// One message of the consolidate queue; JSON keys in declaration order.
struct ConsolidateEvent {
  std::string kind;  // the producer writes "ingest_committed"; nobody checks it
  Ulid episode_id;
  std::uint64_t lsn_wall_ms = 0;
  std::uint64_t lsn_counter = 0;
  std::string source;  // optional on input

  // Compact JSON, all five keys, `source` also when empty.
  void write(json::Writer& w) const;
  std::string to_json() const;
  // An object (known keys once each, unknown keys skipped, `source` may be
  // missing) or an array of four or five fields in declaration order.
  static ConsolidateEvent read(json::Reader& r);
  // One JSON value followed only by white space.
  static std::expected<ConsolidateEvent, std::string> from_json(std::string_view bytes);

  bool operator==(const ConsolidateEvent&) const = default;
};

// Identifier of a consolidated fact.
struct FactId {
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const FactId&) const = default;
};

struct PromotionEvent {
  Ulid episode_id;
  FactId fact_id;
  double activation_score = 0.0;
  bool operator==(const PromotionEvent&) const = default;
};

struct ArchiveEvent {
  FactId fact_id;
  double final_activation = 0.0;
  std::string moved_to;  // "cold_storage"
  bool operator==(const ArchiveEvent&) const = default;
};

struct ConsolidationReport {
  std::vector<PromotionEvent> promotions;
  std::vector<ArchiveEvent> archives;
  std::uint64_t communities_rebuilt = 0;
  bool operator==(const ConsolidationReport&) const = default;
};

}  // namespace quorvel
