// Matrix products and attention on the compute pool. Products go through
// OpenBLAS sgemm, one single-threaded call per tile, so all parallelism comes
// from the compute pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "quorvel/tensor/pool.hpp"
#include "quorvel/tensor/tensor.hpp"

namespace quorvel::tensor {

// Sets OpenBLAS to one thread and stops the worker threads its library
// starts when it is loaded; the compute pool does all the parallel work.
// Idempotent and cheap after the first call; `linear` calls it too.
void single_threaded_blas();

// y[m, n] = sum_k x[m, k] * w[n, k] (+ bias[n]) (+ y[m, n] when accumulating):
// a linear layer with its weight in [out, in] layout. Row strides ldx, ldy.
void linear(ComputePool& pool, const float* x, std::size_t ldx, std::size_t m, std::size_t k, const float* w,
            const float* bias, std::size_t n, float* y, std::size_t ldy, bool accumulate);

// Scaled dot-product attention over packed sequences. Row r of `qkv` holds
// the query heads, then the key heads, then the value heads (each `heads` x
// `d`); sequence s covers rows [starts[s], starts[s + 1]) and attends only
// within itself. With a half window w, row i sees key j only when
// |positions[i] - positions[j]| <= w (positions increase within a sequence).
// Row r of `out` receives the heads' outputs side by side. Only the first
// `queries` rows of each sequence are computed (they still see every key);
// the other rows of `out` are left as they are.
void attention(ComputePool& pool, const float* qkv, std::size_t ld_qkv, std::span<const std::size_t> starts,
               const std::uint32_t* positions, std::size_t heads, std::size_t d,
               std::optional<std::uint32_t> half_window, float* out, std::size_t ld_out,
               std::size_t queries = SIZE_MAX);

// Plain product of two 2-D tensors ([m, k] x [k, n]).
std::expected<Tensor, Error> matmul(const Tensor& a, const Tensor& b);

}  // namespace quorvel::tensor
