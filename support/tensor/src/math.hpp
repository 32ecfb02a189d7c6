// Inline scalar math written so that loops over it vectorise.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>

// Hot loops are compiled for several instruction sets and picked at load time.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define QV_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define QV_CLONES
#endif

namespace quorvel::tensor::math {

// Reductions over a row with 16 independent partial results, so the
// compiler can keep them in vector registers; one running chain would leave
// the loop scalar and bound by the add latency.
constexpr std::size_t kLanes = 16;

template <class Acc, class F>
inline Acc lane_sum(std::size_t n, F&& term) {
  Acc acc[kLanes] = {};
  std::size_t j = 0;
  for (; j + kLanes <= n; j += kLanes)
    for (std::size_t l = 0; l < kLanes; ++l) acc[l] += term(j + l);
  for (std::size_t l = 0; j < n; ++j, ++l) acc[l] += term(j);
  Acc total = 0;
  for (std::size_t l = 0; l < kLanes; ++l) total += acc[l];
  return total;
}

inline float lane_max(const float* x, std::size_t n) {
  float acc[kLanes];
  for (std::size_t l = 0; l < kLanes; ++l) acc[l] = x[0];
  std::size_t j = 0;
  for (; j + kLanes <= n; j += kLanes)
    for (std::size_t l = 0; l < kLanes; ++l) acc[l] = x[j + l] > acc[l] ? x[j + l] : acc[l];
  for (; j < n; ++j) acc[0] = x[j] > acc[0] ? x[j] : acc[0];
  float m = acc[0];
  for (std::size_t l = 1; l < kLanes; ++l) m = acc[l] > m ? acc[l] : m;
  return m;
}

// e^x: Cody-Waite reduction to |r| <= ln2/2 and a degree-7 polynomial.
inline float exp(float x) {
  x = std::clamp(x, -87.0f, 88.0f);
  const float shifter = 12582912.0f;  // 1.5 * 2^23: adding it rounds to an integer
  float t = x * 1.44269504088896341f + shifter;
  float k = t - shifter;
  std::int32_t ki = std::bit_cast<std::int32_t>(t) - std::bit_cast<std::int32_t>(shifter);
  float r = x - k * 0.693145751953125f;
  r = r - k * 1.428606765330187e-06f;
  float p = 1.0f / 5040.0f;
  p = p * r + 1.0f / 720.0f;
  p = p * r + 1.0f / 120.0f;
  p = p * r + 1.0f / 24.0f;
  p = p * r + 1.0f / 6.0f;
  p = p * r + 0.5f;
  p = p * r + 1.0f;
  p = p * r + 1.0f;
  float scale = std::bit_cast<float>(static_cast<std::uint32_t>(ki + 127) << 23);
  return p * scale;
}

// erf: Taylor series below 1, Abramowitz-Stegun 7.1.26 above (absolute
// error under 2e-7 everywhere).
inline float erf(float x) {
  float a = std::min(x < 0 ? -x : x, 6.0f);
  float z = a * a;
  // 2/sqrt(pi) * x * sum_n (-1)^n z^n / (n! (2n+1)), n = 0..10
  float s = 1.0f / (3628800.0f * 21.0f);
  s = s * z - 1.0f / (362880.0f * 19.0f);
  s = s * z + 1.0f / (40320.0f * 17.0f);
  s = s * z - 1.0f / (5040.0f * 15.0f);
  s = s * z + 1.0f / (720.0f * 13.0f);
  s = s * z - 1.0f / (120.0f * 11.0f);
  s = s * z + 1.0f / (24.0f * 9.0f);
  s = s * z - 1.0f / (6.0f * 7.0f);
  s = s * z + 1.0f / (2.0f * 5.0f);
  s = s * z - 1.0f / 3.0f;
  s = s * z + 1.0f;
  float small = a * s * 1.12837916709551257f;
  float t = 1.0f / (1.0f + 0.3275911f * a);
  float poly = t * (0.254829592f + t * (-0.284496736f + t * (1.421413741f + t * (-1.453152027f + t * 1.061405429f))));
  float large = 1.0f - poly * exp(-z);
  float r = a < 1.0f ? small : large;
  return x < 0 ? -r : r;
}

inline float gelu(float x) { return 0.5f * x * (1.0f + erf(x * 0.70710678118654752f)); }

inline float tanh(float x) {
  float e = exp(std::clamp(2.0f * x, -40.0f, 40.0f));
  return (e - 1.0f) / (e + 1.0f);
}

inline float gelu_tanh(float x) {
  float inner = 0.79788456080286536f * (x + 0.044715f * x * x * x);
  return 0.5f * x * (1.0f + tanh(inner));
}

inline float sigmoid(float x) { return 1.0f / (1.0f + exp(-x)); }

inline float silu(float x) { return x * sigmoid(x); }

}  // namespace quorvel::tensor::math
