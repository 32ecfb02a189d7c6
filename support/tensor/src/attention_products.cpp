#include "attention_products.hpp"

#include <cblas.h>
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <vector>

namespace quorvel::tensor::detail {

namespace {

std::atomic<bool> blas_forced{false};

constexpr std::size_t kKeyTile = 32;  // scores: two registers of keys
constexpr std::size_t kColTile = 64;  // values: four registers of one head's columns

// Keys any of rows [r0, r1) needs, as a range of whole key tiles.
std::pair<std::size_t, std::size_t> tile_keys(const KeyRange* ranges, std::size_t r0, std::size_t r1,
                                              std::size_t keys) {
  if (!ranges) return {0, keys};
  std::size_t a = keys, b = 0;
  for (std::size_t r = r0; r < r1; ++r) {
    a = std::min<std::size_t>(a, ranges[r].first);
    b = std::max<std::size_t>(b, ranges[r].last);
  }
  return a < b ? std::pair{a, b} : std::pair<std::size_t, std::size_t>{0, 0};
}

__attribute__((target("avx512f"))) __mmask16 lanes(std::size_t n) {
  return n >= 16 ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << n) - 1);
}

// Scores of R query rows against keys [j, j + 32) of the transposed keys kt
// ([d, ld_kt], zero past the last key); `width` of them are stored.
template <std::size_t R>
__attribute__((target("avx512f"))) void scores_tile(const float* q, std::size_t ldq, const float* kt,
                                                    std::size_t ld_kt, std::size_t d, float scale, float* s,
                                                    std::size_t lds, std::size_t width) {
  __m512 c[R][2];
  for (std::size_t r = 0; r < R; ++r) c[r][0] = c[r][1] = _mm512_setzero_ps();
  for (std::size_t t = 0; t < d; ++t) {
    const __m512 b0 = _mm512_loadu_ps(kt + t * ld_kt), b1 = _mm512_loadu_ps(kt + t * ld_kt + 16);
    for (std::size_t r = 0; r < R; ++r) {
      const __m512 a = _mm512_set1_ps(q[r * ldq + t]);
      c[r][0] = _mm512_fmadd_ps(a, b0, c[r][0]);
      c[r][1] = _mm512_fmadd_ps(a, b1, c[r][1]);
    }
  }
  const __m512 sc = _mm512_set1_ps(scale);
  const __mmask16 m0 = lanes(width), m1 = width > 16 ? lanes(width - 16) : 0;
  for (std::size_t r = 0; r < R; ++r) {
    _mm512_mask_storeu_ps(s + r * lds, m0, _mm512_mul_ps(c[r][0], sc));
    _mm512_mask_storeu_ps(s + r * lds + 16, m1, _mm512_mul_ps(c[r][1], sc));
  }
}

// o[R rows, width <= 64 columns] (+)= p[R rows, keys j0..j1) * v[j0..j1, width];
// `more` continues the sums already in o, in the same order as one pass would.
template <std::size_t R>
__attribute__((target("avx512f"))) void values_tile(const float* p, std::size_t ldp, const float* v, std::size_t ldv,
                                                    std::size_t j0, std::size_t j1, std::size_t width, float* o,
                                                    std::size_t ldo, bool more) {
  __mmask16 m[4];
  for (std::size_t x = 0; x < 4; ++x) m[x] = width > 16 * x ? lanes(width - 16 * x) : 0;
  __m512 c[R][4];
  for (std::size_t r = 0; r < R; ++r)
    for (std::size_t x = 0; x < 4; ++x)
      c[r][x] = more ? _mm512_maskz_loadu_ps(m[x], o + r * ldo + 16 * x) : _mm512_setzero_ps();
  for (std::size_t j = j0; j < j1; ++j) {
    __m512 b[4];
    for (std::size_t x = 0; x < 4; ++x) b[x] = _mm512_maskz_loadu_ps(m[x], v + j * ldv + 16 * x);
    for (std::size_t r = 0; r < R; ++r) {
      const __m512 a = _mm512_set1_ps(p[r * ldp + j]);
      for (std::size_t x = 0; x < 4; ++x) c[r][x] = _mm512_fmadd_ps(a, b[x], c[r][x]);
    }
  }
  for (std::size_t r = 0; r < R; ++r)
    for (std::size_t x = 0; x < 4; ++x) _mm512_mask_storeu_ps(o + r * ldo + 16 * x, m[x], c[r][x]);
}

// Calls tile<R>(r0) over rows [0, rows) in tiles of Max rows, then 4, 2
// and 1 for the rest.
template <std::size_t Max, class Tile>
void in_row_tiles(std::size_t rows, Tile&& tile) {
  std::size_t r = 0;
  for (; r + Max <= rows; r += Max) tile.template operator()<Max>(r);
  if (r + 4 <= rows) tile.template operator()<4>(r), r += 4;
  if (r + 2 <= rows) tile.template operator()<2>(r), r += 2;
  if (r < rows) tile.template operator()<1>(r);
}

// GCC's shuffle intrinsics pass an undefined vector as their unused merge
// source, which it then reports as maybe uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// kt[t, i] = k[i, t] for 16 keys and all t: 16 x 16 blocks
// transposed in registers, the columns past d zero.
__attribute__((target("avx512f"))) void transpose_keys(const float* k, std::size_t ldk, std::size_t d, float* kt,
                                                       std::size_t ld_kt) {
  for (std::size_t t0 = 0; t0 < d; t0 += 16) {
    const __mmask16 m = lanes(d - t0);
    __m512 r[16];
    for (std::size_t i = 0; i < 16; ++i) r[i] = _mm512_maskz_loadu_ps(m, k + i * ldk + t0);
    // Pairs of rows interleaved, then pairs of pairs; b[4g + c] then holds in
    // its 128-bit lane L column 4L + c of rows 4g..4g+3, and two rounds of
    // lane shuffles gather each column's four lanes.
    __m512 a[16], b[16];
    for (std::size_t i = 0; i < 16; i += 2) {
      a[i] = _mm512_unpacklo_ps(r[i], r[i + 1]);
      a[i + 1] = _mm512_unpackhi_ps(r[i], r[i + 1]);
    }
    for (std::size_t i = 0; i < 16; i += 4)
      for (std::size_t j = 0; j < 2; ++j) {
        const __m512d lo = _mm512_castps_pd(a[i + j]), hi = _mm512_castps_pd(a[i + j + 2]);
        b[i + 2 * j] = _mm512_castpd_ps(_mm512_unpacklo_pd(lo, hi));
        b[i + 2 * j + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(lo, hi));
      }
    for (std::size_t g = 0; g < 16; g += 8)
      for (std::size_t c = 0; c < 4; ++c) {
        a[g + c] = _mm512_shuffle_f32x4(b[g + c], b[g + 4 + c], 0x88);
        a[g + 4 + c] = _mm512_shuffle_f32x4(b[g + c], b[g + 4 + c], 0xDD);
      }
    for (std::size_t c = 0; c < 8; ++c) {
      b[c] = _mm512_shuffle_f32x4(a[c], a[8 + c], 0x88);
      b[c + 8] = _mm512_shuffle_f32x4(a[c], a[8 + c], 0xDD);
    }
    for (std::size_t i = 0; i < 16 && t0 + i < d; ++i) _mm512_storeu_ps(kt + (t0 + i) * ld_kt, b[i]);
  }
}
#pragma GCC diagnostic pop

void scores_kernels(const float* q, std::size_t ldq, std::size_t rows, const float* k, std::size_t ldk,
                    std::size_t keys, std::size_t d, float scale, float* s, std::size_t lds,
                    const KeyRange* ranges) {
  // The keys transposed, [d, padded keys], so one load brings 16 keys' t-th values.
  const std::size_t ld_kt = (keys + kKeyTile - 1) / kKeyTile * kKeyTile;
  thread_local std::vector<float> kt;
  if (kt.size() < d * ld_kt) kt.resize(d * ld_kt);
  for (std::size_t t = 0; t < d; ++t) std::fill_n(kt.data() + t * ld_kt + keys, ld_kt - keys, 0.0f);
  std::size_t j = 0;
  for (; j + 16 <= keys; j += 16) transpose_keys(k + j * ldk, ldk, d, kt.data() + j, ld_kt);
  for (; j < keys; ++j)
    for (std::size_t t = 0; t < d; ++t) kt[t * ld_kt + j] = k[j * ldk + t];
  in_row_tiles<8>(rows, [&]<std::size_t R>(std::size_t r0) {
    auto [a, b] = tile_keys(ranges, r0, r0 + R, keys);
    for (std::size_t j = a / kKeyTile * kKeyTile; j < b; j += kKeyTile)
      scores_tile<R>(q + r0 * ldq, ldq, kt.data() + j, ld_kt, d, scale, s + r0 * lds + j, lds,
                     std::min(kKeyTile, keys - j));
  });
}

void values_kernels(const float* p, std::size_t ldp, std::size_t rows, const float* v, std::size_t ldv,
                    std::size_t keys, std::size_t d, float* o, std::size_t ldo, const KeyRange* ranges) {
  // Keys in blocks whose values (128 x 64 floats) stay in the first-level
  // cache while every row tile passes over them.
  constexpr std::size_t kKeyBlock = 128;
  for (std::size_t c = 0; c < d; c += kColTile)
    for (std::size_t jb = 0; jb < std::max<std::size_t>(keys, 1); jb += kKeyBlock)
      // Six rows: 24 accumulators and the four value registers fill the 32 without spilling.
      in_row_tiles<6>(rows, [&]<std::size_t R>(std::size_t r0) {
        auto [a, b] = tile_keys(ranges, r0, r0 + R, keys);
        const std::size_t j0 = std::max(a, jb), j1 = std::min(b, jb + kKeyBlock);
        // A tile without keys still gets its zeros, once.
        if (j0 < j1 || (a == b && jb == 0))
          values_tile<R>(p + r0 * ldp, ldp, v + c, ldv, j0, std::max(j0, j1), std::min(kColTile, d - c),
                         o + r0 * ldo + c, ldo, j0 > a);
      });
}

}  // namespace

bool attention_kernels_supported() {
  static const bool supported = __builtin_cpu_supports("avx512f");
  return supported && !blas_forced.load(std::memory_order_relaxed);
}

void force_blas_attention(bool on) { blas_forced = on; }

void attention_scores(const float* q, std::size_t ldq, std::size_t rows, const float* k, std::size_t ldk,
                      std::size_t keys, std::size_t d, float scale, float* s, std::size_t lds,
                      const KeyRange* ranges) {
  if (rows == 0 || keys == 0) return;
  if (attention_kernels_supported()) return scores_kernels(q, ldq, rows, k, ldk, keys, d, scale, s, lds, ranges);
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(rows), static_cast<int>(keys),
              static_cast<int>(d), scale, q, static_cast<int>(ldq), k, static_cast<int>(ldk), 0.0f, s,
              static_cast<int>(lds));
}

void attention_values(const float* p, std::size_t ldp, std::size_t rows, const float* v, std::size_t ldv,
                      std::size_t keys, std::size_t d, float* o, std::size_t ldo, const KeyRange* ranges) {
  if (rows == 0 || d == 0) return;
  if (attention_kernels_supported()) return values_kernels(p, ldp, rows, v, ldv, keys, d, o, ldo, ranges);
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(rows), static_cast<int>(d),
              static_cast<int>(keys), 1.0f, p, static_cast<int>(ldp), v, static_cast<int>(ldv), 0.0f, o,
              static_cast<int>(ldo));
}

}  // namespace quorvel::tensor::detail
