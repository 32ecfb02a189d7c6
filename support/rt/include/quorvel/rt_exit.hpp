// The exit gate. Runtime threads are never joined, so work under way goes on
// while the process exits, and the libraries that open server connections
// (OpenSSL, Kerberos, libpq) tear themselves down at exit. The gate closes
// once, early in the exit (the Python module's atexit hook, else a C atexit
// hook registered with the runtime): after it no new server connection is
// opened and late acknowledgements are dropped; connects already under way
// are awaited, within a bound.
#pragma once

#include <chrono>

namespace quorvel::rt::exit_gate {

// How long the close waits for connects under way.
inline constexpr std::chrono::milliseconds kBound{5000};

// Held across a connect; false (and holding nothing) once the gate closed.
class Pass {
 public:
  Pass();
  ~Pass();
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;
  explicit operator bool() const { return held_; }

 private:
  bool held_ = false;
};

bool closed();

// Closes the gate and waits, at most `bound`, for the passes held.
void close(std::chrono::milliseconds bound = kBound);

// Registers the close as a C atexit hook. Hooks run in the reverse order of
// their registration, so registering after a library registered its own
// cleanup closes the gate before that cleanup runs.
void close_at_exit();

}  // namespace quorvel::rt::exit_gate
