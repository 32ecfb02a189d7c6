// The process-wide data-parallel compute pool: a pool of n threads is n - 1
// worker threads plus the thread that calls a loop, which always takes part.
// Every kernel of the tensor code spreads its work here; matrix products run
// single-threaded inside the pieces, so no other pool competes for the cores.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace quorvel::tensor {

class ComputePool {
 public:
  // Starts threads - 1 workers (0 counts as 1) and returns once they run.
  explicit ComputePool(std::size_t threads);
  ~ComputePool();
  ComputePool(const ComputePool&) = delete;
  ComputePool& operator=(const ComputePool&) = delete;

  std::size_t threads() const;  // workers + the caller

  // Calls f(i) for every i in [0, n), spread over the workers and the caller,
  // and returns when every call has returned. Several callers may run loops
  // at once; their pieces interleave. f must not throw.
  template <class F>
  void parallel_for(std::size_t n, F&& f) {
    using Fn = std::remove_reference_t<F>;
    run(n, [](void* ctx, std::size_t i) { (*static_cast<Fn*>(ctx))(i); },
        const_cast<void*>(static_cast<const void*>(std::addressof(f))));
  }

  // Splits [0, total) into contiguous ranges of at least `grain` items (as
  // many as keep every thread busy) and calls f(begin, end) for each.
  template <class F>
  void parallel_ranges(std::size_t total, std::size_t grain, F&& f) {
    if (total == 0) return;
    std::size_t parts = ranges_for(total, grain);
    parallel_for(parts, [&](std::size_t p) { f(total * p / parts, total * (p + 1) / parts); });
  }
  std::size_t ranges_for(std::size_t total, std::size_t grain) const;

  // Installs the process-wide pool with exactly `threads` workers (0 counts
  // as 1) and returns once they have all started. Refused, with the reason,
  // when a process-wide pool exists already (installed, or created by use).
  static std::expected<void, std::string> install_global(std::size_t threads);
  // The process-wide pool. Used before any install, it creates one with a
  // worker per physical core; it is never destroyed.
  static ComputePool& global();
  // Whether a process-wide pool exists.
  static bool global_exists();

  struct Impl;

 private:
  void run(std::size_t n, void (*call)(void*, std::size_t), void* ctx);
  std::unique_ptr<Impl> impl_;
};

// Physical cores of the processors this process may run on, as the
// platform's CPU topology reports them; falls back to the logical count, and
// gives 0 only when neither is known.
std::size_t physical_core_count();

}  // namespace quorvel::tensor
