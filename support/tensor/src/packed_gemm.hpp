// Linear layers over weights packed once at load. OpenBLAS repacks its right
// operand on every call and cannot share the packing between our threads;
// weights never change, so they are laid out for the kernel up front and
// every thread reads the same panels.
#pragma once

#include <cstddef>
#include <memory>

#include "quorvel/tensor/pool.hpp"
#include "quorvel/tensor/tensor.hpp"

namespace quorvel::tensor::detail {

// A [n, k] weight as panels of 32 output columns: panel p holds, for each
// of the k inputs, the 32 weights of columns 32p..32p+31.
struct PackedWeight {
  std::size_t n = 0, k = 0;
  std::shared_ptr<float[]> panels;
  explicit operator bool() const { return panels != nullptr; }
};

// Whether this processor runs the packed kernel (AVX-512).
bool packed_gemm_supported();
// Packs when supported and n is a multiple of 32; otherwise returns an empty
// weight and callers keep the plain one.
PackedWeight pack_weight(const float* w, std::size_t n, std::size_t k);

// y[m, n] = x[m, k] * w^T (+ bias) (+ y when accumulating).
void linear_packed(ComputePool& pool, const float* x, std::size_t ldx, std::size_t m, const PackedWeight& w,
                   const float* bias, float* y, std::size_t ldy, bool accumulate);

// A linear layer's [n, k] weight: packed when the kernel takes it (the plain
// copy is then dropped), plain otherwise.
struct LinearWeight {
  Tensor plain;
  PackedWeight packed;
  std::size_t n = 0, k = 0;
  static LinearWeight from(Tensor w);
};

// y = x * w^T (+ bias) (+ y when accumulating), by whichever form w has.
void apply(ComputePool& pool, const float* x, std::size_t ldx, std::size_t m, const LinearWeight& w,
           const float* bias, float* y, std::size_t ldy, bool accumulate);

}  // namespace quorvel::tensor::detail
