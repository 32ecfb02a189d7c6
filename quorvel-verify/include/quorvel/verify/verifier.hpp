// The verification and reflection ports, and the do-nothing implementations
// the engine installs at open.
#pragma once

namespace quorvel {

// Arbitrates between conflicting extracted items. The decision operation
// arrives with the verification worker, together with the decision type it
// yields. Shared by reference count; used from other tasks than the caller's.
class Verifier {
 public:
  virtual ~Verifier() = default;
  // False: the worker drops every message unread.
  virtual bool applies() const = 0;
};

class NoopVerifier final : public Verifier {
 public:
  bool applies() const override;
};

// Held by the engine handle; nothing in the engine reflects yet, so the
// reflection operation arrives with its first caller.
class ReflectSupervisor {
 public:
  virtual ~ReflectSupervisor() = default;
  virtual bool applies() const = 0;
};

class NoopReflectSupervisor final : public ReflectSupervisor {
 public:
  bool applies() const override;
};

}  // namespace quorvel
