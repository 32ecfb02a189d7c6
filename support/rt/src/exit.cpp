#include "quorvel/rt_exit.hpp"

#include <atomic>
#include <cstdlib>
#include <thread>

namespace quorvel::rt::exit_gate {

namespace {
std::atomic<bool> g_closed{false};
std::atomic<int> g_inside{0};

void close_now() { close(); }
}  // namespace

// Entering counts first and checks second; the close sets the flag first and
// counts second (both sequentially consistent), so one of the two always sees
// the other.
Pass::Pass() {
  g_inside.fetch_add(1);
  if (g_closed.load()) g_inside.fetch_sub(1);
  else held_ = true;
}

Pass::~Pass() {
  if (held_) g_inside.fetch_sub(1);
}

bool closed() { return g_closed.load(); }

void close(std::chrono::milliseconds bound) {
  // Only the first close waits: a connect that outlasted its bound there is
  // not waited for again by a later hook.
  if (g_closed.exchange(true)) return;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (g_inside.load() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
}

void close_at_exit() { std::atexit(close_now); }

}  // namespace quorvel::rt::exit_gate
