// Row kernels of the encoders. Each works on a range of rows so callers can
// spread rows over the compute pool; none allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "quorvel/tensor/pool.hpp"

namespace quorvel::tensor {

// out[r] = (x[r] - mean) / sqrt(var + eps) * gamma (+ beta), rows [r0, r1) of
// width n; statistics are accumulated in double. `out` may equal `x`.
void layer_norm_rows(const float* x, std::size_t ldx, float* out, std::size_t ldo, std::size_t r0, std::size_t r1,
                     std::size_t n, const float* gamma, const float* beta, float eps);

enum class Activation : std::uint8_t { Gelu, GeluTanh, Relu, Silu };

// In place over rows [r0, r1) of width n, optionally after adding a bias.
void activate_rows(float* x, std::size_t ld, std::size_t r0, std::size_t r1, std::size_t n, const float* bias,
                   Activation act);

// out[r, j] = gelu(in[r, j]) * in[r, n + j] for rows [r0, r1); `in` holds 2n
// columns per row (the input half first, then the gate).
void geglu_rows(const float* in, std::size_t ldi, float* out, std::size_t ldo, std::size_t r0, std::size_t r1,
                std::size_t n);

// Rotates query and key heads in place: row r of `qk` holds `heads` query
// heads then `heads` key heads of width d (ld the row stride); the row's
// position picks its row of the cos/sin tables ([positions, d/2] each).
void rotary_rows(float* qk, std::size_t ld, std::size_t r0, std::size_t r1, std::size_t heads, std::size_t d,
                 const std::uint32_t* positions, const float* cos_table, const float* sin_table);

// Softmax of x[0, n) in place.
void softmax_inplace(float* x, std::size_t n);

// Scalar helpers, accurate to a few units in the last place.
float exp_approx(float x);
float erf_approx(float x);
float gelu(float x);       // 0.5 x (1 + erf(x / sqrt 2))
float gelu_tanh(float x);  // the tanh approximation
float sigmoid(float x);

}  // namespace quorvel::tensor
