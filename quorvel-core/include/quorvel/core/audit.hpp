// Audit events and their best-effort publishing on "__quorvel_audit__".
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quorvel/core/hlc.hpp"
#include "quorvel/core/storage/port.hpp"
#include "quorvel/core/storage/types.hpp"
#include "quorvel/rt.hpp"
#include "quorvel/ulid.hpp"

namespace quorvel {

inline constexpr std::string_view kAuditQueue = "__quorvel_audit__";

// Selects records by exactly one criterion held in `spec`: a source string, one metadata key with
// its value, or one episode id. The defaulted equality compares which alternative is held first,
// then that alternative's fields.
struct ScopeSpecData {
  struct BySource {
    std::string source;
    bool operator==(const BySource&) const = default;
  };
  struct ByMetadata {
    std::string key;
    std::string value;
    bool operator==(const ByMetadata&) const = default;
  };
  struct ByEpisode {
    Ulid id;
    bool operator==(const ByEpisode&) const = default;
  };
  std::variant<BySource, ByMetadata, ByEpisode> spec;
  bool operator==(const ScopeSpecData&) const = default;
};

// A forget aims at one of three things: a single id, every record a ScopeSpecData selects, or a
// bound given as an Hlc stamp. Equality holds only when both sides hold the same alternative with
// equal fields.
struct ForgetTargetData {
  struct Id {
    Ulid id;
    bool operator==(const Id&) const = default;
  };
  struct Before {
    Hlc stamp;
    bool operator==(const Before&) const = default;
  };
  std::variant<Id, ScopeSpecData, Before> target;
  bool operator==(const ForgetTargetData&) const = default;
};

enum class IndexKindData : std::uint8_t { Kv, Vector, Graph };

// The receipt carried by an audit::Forget event. Both row counts start at 0 and `indices_affected`
// starts empty, so a receipt that is never filled in reports no work. The defaulted equality also
// compares `audit_lsn` and `preview`.
struct ForgetReceiptData {
  ForgetTargetData target;
  std::vector<IndexKindData> indices_affected;
  std::uint64_t rows_written = 0;
  std::uint64_t rows_deleted = 0;
  Lsn audit_lsn;
  bool preview = false;
  bool operator==(const ForgetReceiptData&) const = default;
};

using FactIdData = std::array<std::uint8_t, 16>;

namespace audit {
// The audit event payload for a forget: the whole receipt, wrapped so that it can sit in the
// AuditEvent variant.
struct Forget {
  ForgetReceiptData receipt;
};
// Both ids are optional, so an arbitration event can be recorded with no winner and no loser. Its
// time is kept as ISO text rather than as an Hlc.
struct VerifierArbitration {
  std::optional<std::string> winner_id;
  std::optional<std::string> loser_id;
  std::string reason;
  std::string backend;
  std::string decided_at_iso;
};
// `fact_id` uses the FactIdData 16-byte array form, while the episode is named by a Ulid.
struct ConsolidatorPromotion {
  Ulid episode_id;
  FactIdData fact_id{};
  double activation_score = 0;
};
struct ConsolidatorArchive {
  FactIdData fact_id{};
  double final_activation = 0;
  std::string moved_to;
};
// Unlike the other events, this one keeps its ulid and scope as plain strings, and `turn_id` is
// optional.
struct ReflectInvalidation {
  std::string ulid;
  std::string scope;
  std::string invalidated_at_iso;
  std::optional<std::string> turn_id;
};
}  // namespace audit

// Holds exactly one of the five event kinds. A default-constructed AuditEvent holds an
// audit::Forget with a default receipt, because std::variant default-constructs its first
// alternative.
struct AuditEvent {
  std::variant<audit::Forget, audit::VerifierArbitration, audit::ConsolidatorPromotion, audit::ConsolidatorArchive,
               audit::ReflectInvalidation>
      event;

  // Compact JSON, "kind" first.
  std::string serialize() const;
};

// The constructor is private, so every PublishError comes from `backend` or `serialize`. `kind()`
// reports which of the two built it, and the detail text is kept as given.
class PublishError {
 public:
  enum class Kind : std::uint8_t { Backend, Serialize };
  static PublishError backend(std::string t) { return {Kind::Backend, std::move(t)}; }
  static PublishError serialize(std::string t) { return {Kind::Serialize, std::move(t)}; }
  Kind kind() const { return kind_; }
  std::string message() const;

 private:
  PublishError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
  Kind kind_;
  std::string detail_;
};

// The seam that publish_audit_event writes through. `publish` is a coroutine that yields either a
// message id or a PublishError.
class Publisher {
 public:
  virtual ~Publisher() = default;
  virtual rt::Task<std::expected<std::uint64_t, PublishError>> publish(std::string_view queue,
                                                                       SharedBytes payload) = 0;
};

// Publishes through the storage port under the development scope, partition 0.
class StoragePublisher final : public Publisher {
 public:
  // Shares ownership of the storage port, so the port stays alive as long as this publisher does.
  explicit StoragePublisher(SharedStorage storage) : storage_(std::move(storage)) {}
  rt::Task<std::expected<std::uint64_t, PublishError>> publish(std::string_view queue, SharedBytes payload) override;

 private:
  SharedStorage storage_;
};

// Never fails: a failed publish is a warning and yields message id 0.
rt::Task<std::uint64_t> publish_audit_event(Publisher& publisher, AuditEvent event);
// Both overloads take the event by value, so callers can move it in. Their result type carries no
// error, which leaves a 0 id as the only sign that publishing failed.
rt::Task<std::uint64_t> publish_audit_event(SharedStorage storage, AuditEvent event);

}  // namespace quorvel
