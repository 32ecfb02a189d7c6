/*
 * Row-wise kernels for the forward pass: layer normalisation, bias plus activation, GEGLU gating,
 * rotary rotation and an in-place softmax, plus plain wrappers around the inline approximations in
 * math.hpp. Each row kernel takes a half-open row range [r0, r1) and a row stride, so a caller can
 * split rows across a compute pool and each task touches only its own rows. Every hot loop is
 * built through QV_CLONES, so with GCC on x86-64 one instruction-set version is picked at load
 * time.
 */
#include "quorvel/tensor/kernels.hpp"

#include <cmath>

#include "math.hpp"

namespace quorvel::tensor {

QV_CLONES
void layer_norm_rows(const float* x, std::size_t ldx, float* out, std::size_t ldo, std::size_t r0, std::size_t r1,
                     std::size_t n, const float* gamma, const float* beta, float eps) {
  for (std::size_t r = r0; r < r1; ++r) {
    const float* in = x + r * ldx;
    float* o = out + r * ldo;
    // Mean and variance are summed in double over 16 lanes, and the variance takes a second pass
    // over deviations from that mean, so a large common offset in the row does not cancel out the
    // spread.
    double mean = math::lane_sum<double>(n, [&](std::size_t j) { return static_cast<double>(in[j]); }) /
                  static_cast<double>(n);
    double sq = math::lane_sum<double>(n, [&](std::size_t j) {
      double d = in[j] - mean;
      return d * d;
    });
    float m = static_cast<float>(mean);
    // eps keeps a constant row finite: four values of 2.0 give sq = 0 and inv = 1/sqrt(eps), so
    // every output is just beta.
    float inv = static_cast<float>(1.0 / std::sqrt(sq / static_cast<double>(n) + static_cast<double>(eps)));
    // A null beta drops the shift. Calling with x == out is fine because mean and scale are fixed
    // before any element is written, and o[j] reads only in[j].
    if (beta) {
      for (std::size_t j = 0; j < n; ++j) o[j] = (in[j] - m) * inv * gamma[j] + beta[j];
    } else {
      for (std::size_t j = 0; j < n; ++j) o[j] = (in[j] - m) * inv * gamma[j];
    }
  }
}

QV_CLONES
void activate_rows(float* x, std::size_t ld, std::size_t r0, std::size_t r1, std::size_t n, const float* bias,
                   Activation act) {
  for (std::size_t r = r0; r < r1; ++r) {
    float* row = x + r * ld;
    // The bias is added before the activation, and a null bias skips it.
    if (bias)
      for (std::size_t j = 0; j < n; ++j) row[j] += bias[j];
    switch (act) {
      case Activation::Gelu:
        for (std::size_t j = 0; j < n; ++j) row[j] = math::gelu(row[j]);
        break;
      case Activation::GeluTanh:
        for (std::size_t j = 0; j < n; ++j) row[j] = math::gelu_tanh(row[j]);
        break;
      case Activation::Relu:
        for (std::size_t j = 0; j < n; ++j) row[j] = row[j] > 0 ? row[j] : 0.0f;
        break;
      case Activation::Silu:
        for (std::size_t j = 0; j < n; ++j) row[j] = math::silu(row[j]);
        break;
    }
  }
}

QV_CLONES
void geglu_rows(const float* in, std::size_t ldi, float* out, std::size_t ldo, std::size_t r0, std::size_t r1,
                std::size_t n) {
  for (std::size_t r = r0; r < r1; ++r) {
    const float* a = in + r * ldi;
    // Each input row holds 2n values: the first n go through gelu and the next n are the gates.
    // With n = 3, [a0 a1 a2 g0 g1 g2] gives o[j] = gelu(aj) * gj.
    const float* g = a + n;
    float* o = out + r * ldo;
    for (std::size_t j = 0; j < n; ++j) o[j] = math::gelu(a[j]) * g[j];
  }
}

QV_CLONES
void rotary_rows(float* qk, std::size_t ld, std::size_t r0, std::size_t r1, std::size_t heads, std::size_t d,
                 const std::uint32_t* positions, const float* cos_table, const float* sin_table) {
  // Each head's d values are split into halves, and element j is rotated together with element j +
  // half. The angle's cos and sin come from table row positions[r], which holds d/2 entries.
  const std::size_t half = d / 2;
  for (std::size_t r = r0; r < r1; ++r) {
    const float* c = cos_table + static_cast<std::size_t>(positions[r]) * half;
    const float* s = sin_table + static_cast<std::size_t>(positions[r]) * half;
    float* row = qk + r * ld;
    // The loop covers 2 * heads blocks of d, so it rotates the query and key sections at the front
    // of a fused qkv row and leaves the values alone. With 12 heads of 64, that is the first 1536
    // columns.
    for (std::size_t h = 0; h < 2 * heads; ++h) {
      float* x1 = row + h * d;
      float* x2 = x1 + half;
      for (std::size_t j = 0; j < half; ++j) {
        float a = x1[j], b = x2[j];
        x1[j] = a * c[j] - b * s[j];
        x2[j] = b * c[j] + a * s[j];
      }
    }
  }
}

QV_CLONES
void softmax_inplace(float* x, std::size_t n) {
  // An empty row returns at once, before lane_max reads x[0].
  if (n == 0) return;
  // Subtracting the maximum keeps every exponent at or below zero. The largest term is then 1, so
  // the sum is at least 1 and the division is finite.
  const float mx = math::lane_max(x, n);
  for (std::size_t j = 0; j < n; ++j) x[j] = math::exp(x[j] - mx);
  float sum = math::lane_sum<float>(n, [&](std::size_t j) { return x[j]; });
  float inv = 1.0f / sum;
  for (std::size_t j = 0; j < n; ++j) x[j] *= inv;
}

float exp_approx(float x) { return math::exp(x); }
float erf_approx(float x) { return math::erf(x); }
float gelu(float x) { return math::gelu(x); }
float gelu_tanh(float x) { return math::gelu_tanh(x); }
float sigmoid(float x) { return math::sigmoid(x); }

}  // namespace quorvel::tensor
