#include "quorvel/tensor/pool.hpp"

#include <sched.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorvel::tensor {

namespace {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// How long an idle worker (or a finished caller) polls before it sleeps:
// kernels come in quick succession, and a wake-up through the kernel costs
// more than a short spin.
constexpr auto kSpin = std::chrono::microseconds(200);

struct Job {
  void (*call)(void*, std::size_t);
  void* ctx;
  std::size_t n;
  std::atomic<std::size_t> next{0};
  std::atomic<int> users{0};  // workers running pieces; changed under the pool lock

  void work() {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) call(ctx, i);
  }
};

}  // namespace

struct ComputePool::Impl {
  std::mutex mu;
  std::condition_variable work_cv;
  std::condition_variable done_cv;
  std::vector<Job*> jobs;  // jobs that may still have pieces; under mu
  std::atomic<std::uint64_t> posted{0};
  std::atomic<int> sleepers{0};
  bool stop = false;
  std::vector<std::thread> workers;

  Job* pick_locked() {
    for (Job* j : jobs)
      if (j->next.load(std::memory_order_relaxed) < j->n) return j;
    return nullptr;
  }

  void leave(Job* job) {
    std::lock_guard lock(mu);
    if (job->users.fetch_sub(1, std::memory_order_acq_rel) == 1) done_cv.notify_all();
  }

  void worker_loop() {
    for (;;) {
      std::uint64_t seen = posted.load(std::memory_order_acquire);
      Job* job = nullptr;
      {
        std::lock_guard lock(mu);
        if (stop) return;
        if ((job = pick_locked())) job->users.fetch_add(1, std::memory_order_relaxed);
      }
      if (job) {
        job->work();
        leave(job);
        continue;
      }
      auto until = std::chrono::steady_clock::now() + kSpin;
      while (posted.load(std::memory_order_relaxed) == seen && std::chrono::steady_clock::now() < until)
        for (int k = 0; k < 32 && posted.load(std::memory_order_relaxed) == seen; ++k) cpu_relax();
      if (posted.load(std::memory_order_acquire) != seen) continue;
      std::unique_lock lock(mu);
      while (!stop && !(job = pick_locked())) {
        sleepers.fetch_add(1, std::memory_order_relaxed);
        work_cv.wait(lock);
        sleepers.fetch_sub(1, std::memory_order_relaxed);
      }
      if (stop) return;
      job->users.fetch_add(1, std::memory_order_relaxed);
      lock.unlock();
      job->work();
      leave(job);
    }
  }
};

// The calling thread is the pool's last thread: it always works on its own
// loop, so a pool of n threads starts n - 1 workers. A worker for every core
// besides would leave n + 1 threads competing for n cores, and the caller's
// serial steps between loops would share a core with a spinning worker.
ComputePool::ComputePool(std::size_t threads) : impl_(std::make_unique<Impl>()) {
  const std::size_t workers = std::max<std::size_t>(threads, 1) - 1;
  std::latch started(static_cast<std::ptrdiff_t>(workers));
  impl_->workers.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    impl_->workers.emplace_back([this, &started, i] {
      std::string name = "quorvel-comp-" + std::to_string(i);
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      started.count_down();
      impl_->worker_loop();
    });
  }
  started.wait();
}

ComputePool::~ComputePool() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stop = true;
  }
  impl_->work_cv.notify_all();
  for (auto& t : impl_->workers) t.join();
}

std::size_t ComputePool::threads() const { return impl_->workers.size() + 1; }

std::size_t ComputePool::ranges_for(std::size_t total, std::size_t grain) const {
  grain = std::max<std::size_t>(grain, 1);
  std::size_t by_grain = (total + grain - 1) / grain;
  return std::max<std::size_t>(1, std::min(by_grain, threads() * 4));
}

void ComputePool::run(std::size_t n, void (*call)(void*, std::size_t), void* ctx) {
  if (n == 0) return;
  if (n == 1) {
    call(ctx, 0);
    return;
  }
  Impl& s = *impl_;
  Job job{call, ctx, n};
  {
    std::lock_guard lock(s.mu);
    s.jobs.push_back(&job);
  }
  s.posted.fetch_add(1, std::memory_order_release);
  if (s.sleepers.load(std::memory_order_relaxed) > 0) s.work_cv.notify_all();
  job.work();
  {
    std::lock_guard lock(s.mu);
    std::erase(s.jobs, &job);
  }
  // No worker joins the job from here on; wait for those inside it.
  auto until = std::chrono::steady_clock::now() + kSpin;
  while (job.users.load(std::memory_order_acquire) != 0 && std::chrono::steady_clock::now() < until) cpu_relax();
  if (job.users.load(std::memory_order_acquire) != 0) {
    std::unique_lock lock(s.mu);
    s.done_cv.wait(lock, [&] { return job.users.load(std::memory_order_acquire) == 0; });
  }
}

namespace {

std::mutex g_install_mu;
std::atomic<ComputePool*> g_pool{nullptr};

}  // namespace

std::expected<void, std::string> ComputePool::install_global(std::size_t threads) {
  std::lock_guard lock(g_install_mu);
  if (g_pool.load(std::memory_order_acquire))
    return std::unexpected(std::string("the global thread pool has already been initialized"));
  // Never destroyed: joining workers from a static destructor at exit could hang.
  g_pool.store(new ComputePool(std::max<std::size_t>(threads, 1)), std::memory_order_release);
  return {};
}

ComputePool& ComputePool::global() {
  if (ComputePool* p = g_pool.load(std::memory_order_acquire)) return *p;
  std::lock_guard lock(g_install_mu);
  if (!g_pool.load(std::memory_order_acquire))
    g_pool.store(new ComputePool(std::max<std::size_t>(physical_core_count(), 1)), std::memory_order_release);
  return *g_pool.load(std::memory_order_acquire);
}

bool ComputePool::global_exists() { return g_pool.load(std::memory_order_acquire) != nullptr; }

std::size_t physical_core_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::size_t logical = std::thread::hardware_concurrency();
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    std::set<std::pair<long, long>> cores;
    bool complete = true;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &set)) continue;
      std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
      long package = -1, core = -1;
      std::ifstream(base + "physical_package_id") >> package;
      std::ifstream(base + "core_id") >> core;
      if (package < 0 || core < 0) {
        complete = false;
        break;
      }
      cores.emplace(package, core);
    }
    if (complete && !cores.empty()) return cores.size();
    logical = static_cast<std::size_t>(CPU_COUNT(&set));
  }
  return logical;
}

}  // namespace quorvel::tensor
