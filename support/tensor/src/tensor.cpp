/*
 * Allocates 64-byte-aligned float storage for tensors and keeps a per-thread cache of scratch
 * buffers. alloc_floats maps anonymous pages for buffers of at least 1 MiB and uses aligned heap
 * memory otherwise. The Tensor factories build on it, and Scratch reuses a buffer released earlier
 * on the same thread before it allocates a new one.
 */
#include "quorvel/tensor/tensor.hpp"

#include "packed.hpp"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

#include <sys/mman.h>

namespace quorvel::tensor {

namespace {

// Byte size from which alloc_floats maps pages directly: 1 MiB.
constexpr std::size_t kOwnPages = std::size_t{1} << 20;

}  // namespace

std::string_view debug_name(Device device) {
  switch (device) {
    case Device::Cpu: return "Cpu";
  }
  return "Cpu";
}

std::string shape_text(std::span<const std::size_t> shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(shape[i]);
  }
  return out + "]";
}

// An empty shape yields 1, and any zero dimension yields 0.
std::size_t element_count(std::span<const std::size_t> shape) {
  std::size_t n = 1;
  for (std::size_t d : shape) n *= d;
  return n;
}

std::shared_ptr<float[]> alloc_floats(std::size_t count) {
  // The size is rounded up to 64 bytes, because aligned_alloc needs a multiple of the alignment,
  // and kept at least 64 so a count of 0 still gets a buffer; e.g. 10 floats are 40 bytes, rounded
  // to 64.
  std::size_t bytes = std::max<std::size_t>((count * sizeof(float) + 63) / 64 * 64, 64);
  // Large buffers get pages of their own, handed straight back when freed;
  // from the heap they could stay resident after the model let go of them.
  if (bytes >= kOwnPages) {
    void* m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::bad_alloc();
    // The deleter captures bytes because munmap needs the mapping's length.
    return std::shared_ptr<float[]>(static_cast<float*>(m), [bytes](float* q) { munmap(q, bytes); });
  }
  void* p = std::aligned_alloc(64, bytes);
  if (!p) throw std::bad_alloc();
  return std::shared_ptr<float[]>(static_cast<float*>(p), [](float* q) { std::free(q); });
}

Tensor Tensor::uninit(Shape shape) {
  Tensor t;
  t.numel_ = element_count(shape);
  t.shape_ = std::move(shape);
  t.data_ = alloc_floats(t.numel_);
  return t;
}

Tensor Tensor::zeros(Shape shape) {
  Tensor t = uninit(std::move(shape));
  std::fill_n(t.data_.get(), t.numel_, 0.0f);
  return t;
}

Tensor Tensor::from_values(Shape shape, std::span<const float> values) {
  Tensor t = uninit(std::move(shape));
  std::copy_n(values.begin(), std::min(values.size(), t.numel_), t.data_.get());
  return t;
}

std::vector<std::vector<float>> Tensor::to_rows() const {
  std::vector<std::vector<float>> rows;
  // Only rank-2 tensors yield rows; any other rank gives an empty vector.
  if (shape_.size() != 2) return rows;
  rows.reserve(shape_[0]);
  for (std::size_t i = 0; i < shape_[0]; ++i) {
    auto r = row(i);
    rows.emplace_back(r.begin(), r.end());
  }
  return rows;
}

namespace detail {

namespace {

// Floats a thread keeps cached between passes, at most.
constexpr std::size_t kScratchCache = std::size_t{16} << 20;

// Buffers released on this thread, each with its capacity in floats; held is their total, kept at
// or below kScratchCache.
struct ScratchCache {
  std::vector<std::pair<std::size_t, std::shared_ptr<float[]>>> free;  // (capacity, buffer)
  std::size_t held = 0;
};

ScratchCache& scratch_cache() {
  thread_local ScratchCache cache;
  return cache;
}

}  // namespace

// Best fit: the smallest cached buffer of at least count floats is taken, and count_ becomes its
// capacity, which may exceed the request; a count of 0 is treated as 1.
Scratch::Scratch(std::size_t count) : count_(std::max<std::size_t>(count, 1)) {
  auto& cache = scratch_cache();
  auto best = cache.free.end();
  for (auto it = cache.free.begin(); it != cache.free.end(); ++it)
    if (it->first >= count_ && (best == cache.free.end() || it->first < best->first)) best = it;
  if (best != cache.free.end()) {
    count_ = best->first;
    mem_ = std::move(best->second);
    cache.held -= count_;
    cache.free.erase(best);
  } else {
    mem_ = alloc_floats(count_);
  }
}

Scratch::~Scratch() {
  if (!mem_) return;
  auto& cache = scratch_cache();
  // A buffer larger than the whole cache is not kept and is freed when mem_ is destroyed.
  if (count_ > kScratchCache) return;
  cache.free.emplace_back(count_, std::move(mem_));
  cache.held += count_;
  // Oldest first out, until the cache is within bounds again.
  while (cache.held > kScratchCache) {
    // E.g. with 4M and 10M floats cached, returning a 6M buffer makes 20M; dropping the oldest 4M
    // leaves 16M and the loop stops.
    cache.held -= cache.free.front().first;
    cache.free.erase(cache.free.begin());
  }
}

}  // namespace detail

}  // namespace quorvel::tensor
