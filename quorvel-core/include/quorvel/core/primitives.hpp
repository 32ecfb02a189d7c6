// The memory records: episodes, chunks and communities, with their stored
// JSON forms (fields in declaration order, compact).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/core/bitemporal.hpp"
#include "quorvel/core/scope.hpp"
#include "quorvel/json.hpp"
#include "quorvel/rfc3339.hpp"
#include "quorvel/ulid.hpp"

namespace quorvel {

using Metadata = std::map<std::string, json::Value>;

struct Episode {
  Ulid id;
  Scope scope = Scope::dev();
  std::string source;
  std::string content;
  std::optional<UtcDateTime> t_ref;
  BiTemporal bt;
  Metadata metadata;

  // A fresh id and one tick of `clock` for both intervals.
  static Episode make(Scope scope, std::string source, std::string content, HlcClock& clock);

  std::string serialize() const;
  // Stored bytes: unknown keys skipped, duplicate/missing fields and
  // trailing characters refused.
  static std::expected<Episode, std::string> deserialize(std::string_view bytes);
  // The object form inside a larger reader (no trailing check).
  static Episode read(json::Reader& r);

  bool operator==(const Episode&) const = default;
};

struct Chunk {
  Ulid id;
  Scope scope = Scope::dev();
  Ulid episode_id;
  std::string text;
  std::uint32_t tokens = 0;
  std::uint32_t offset = 0;
  std::vector<std::string> heading_path;
  std::string overlap_tail;
  std::optional<std::vector<float>> embedding;
  std::optional<Ulid> parent_id;
  BiTemporal bt;

  static Chunk make(Scope scope, Ulid episode_id, std::string text, std::uint32_t tokens, std::uint32_t offset,
                    std::vector<std::string> heading_path, HlcClock& clock);

  std::string serialize() const;
  static std::expected<Chunk, std::string> deserialize(std::string_view bytes);
  static Chunk read(json::Reader& r);

  bool operator==(const Chunk&) const = default;
};

struct Community {
  Ulid id;
  Scope scope = Scope::dev();
  std::uint8_t level = 0;
  std::optional<Ulid> parent;
  std::vector<Ulid> members;
  std::string summary;
  std::optional<std::vector<float>> summary_embedding;
  BiTemporal bt;

  static Community make(Scope scope, std::uint8_t level, std::string summary, HlcClock& clock);

  std::string serialize() const;
  bool operator==(const Community&) const = default;
};

// Readers of the shared field forms, for records built on the same rules.
namespace record {
Ulid read_ulid(json::Reader& r);
Scope read_scope(json::Reader& r);
std::vector<float> read_f32_list(json::Reader& r);
std::vector<std::string> read_string_list(json::Reader& r);
UtcDateTime read_datetime(json::Reader& r);
}  // namespace record

}  // namespace quorvel
