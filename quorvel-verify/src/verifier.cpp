/*
 * Maps backend values to their audit names and formats the current time as RFC 3339 with a
 * "+00:00" offset. It also supplies the deferred decision and the two do-nothing ports, whose
 * applies() returns false.
 */
#include "quorvel/verify/verifier.hpp"

#include "quorvel/rfc3339.hpp"

namespace quorvel {

std::string_view backend_name(VerifierBackend backend) {
  switch (backend) {
    case VerifierBackend::Native: return "Native";
    case VerifierBackend::Ollama: return "Ollama";
    case VerifierBackend::CloudAnthropic: return "CloudAnthropic";
    case VerifierBackend::CloudOpenAI: return "CloudOpenAI";
    case VerifierBackend::CloudGemini: return "CloudGemini";
    case VerifierBackend::Noop: return "Noop";
  }
  // Reached only for a value outside the enumerators, such as one made by a cast; it falls back to
  // "Noop".
  return "Noop";
}

std::string utc_now_iso() {
  std::string text = rfc3339::format(UtcDateTime::now());
  // A formatted "…T10:00:00Z" becomes "…T10:00:00+00:00"; the empty check keeps back() from
  // touching an empty string.
  if (!text.empty() && text.back() == 'Z') text.replace(text.size() - 1, 1, "+00:00");
  return text;
}

VerifyDecision VerifyDecision::deferred() {
  // Both sides are empty, so applies() is false and a worker acting on it writes nothing.
  return VerifyDecision{std::nullopt, std::nullopt, "deferred (NoopVerifier or backend abstain)", utc_now_iso(),
                        VerifierBackend::Noop};
}

rt::Task<Result<VerifyDecision>> NoopVerifier::verify(NeedsReviewItem) { co_return VerifyDecision::deferred(); }
bool NoopVerifier::applies() const { return false; }

rt::Task<ReflectOutcome> NoopReflectSupervisor::reflect(ReflectInput) { co_return ReflectOutcome{}; }
bool NoopReflectSupervisor::applies() const { return false; }

}  // namespace quorvel
