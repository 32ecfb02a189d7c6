// A verifier's answer on one held-back item.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quorvel/ulid.hpp"

namespace quorvel {

enum class VerifierBackend : std::uint8_t { Native, Ollama, CloudAnthropic, CloudOpenAI, CloudGemini, Noop };

// The name an audit record carries ("Native", "Ollama", ..., "Noop").
std::string_view backend_name(VerifierBackend backend);

struct VerifyDecision {
  std::optional<Ulid> winner;  // stays current
  std::optional<Ulid> loser;   // is superseded
  std::string reason;
  std::string decided_at_iso;  // RFC 3339, UTC
  VerifierBackend backend = VerifierBackend::Noop;

  // Only a decision naming both sides changes anything.
  bool applies() const { return winner.has_value() && loser.has_value(); }
  // The abstention of the no-op verifier, stamped now.
  static VerifyDecision deferred();
  bool operator==(const VerifyDecision&) const = default;
};

// Now as RFC 3339 with a "+00:00" offset; fractional seconds only when not
// zero, in 3, 6 or 9 digits.
std::string utc_now_iso();

}  // namespace quorvel
