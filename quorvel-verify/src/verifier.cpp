#include "quorvel/verify/verifier.hpp"

namespace quorvel {

bool NoopVerifier::applies() const { return false; }
bool NoopReflectSupervisor::applies() const { return false; }

}  // namespace quorvel
