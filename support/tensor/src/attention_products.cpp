#include "attention_products.hpp"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <vector>

namespace quorvel::tensor::detail {

namespace {

std::atomic<bool> blas_forced{false};

constexpr std::size_t kKeyTile = 32;  // scores: two registers of keys
constexpr std::size_t kColTile = 64;  // values: four registers of one head's columns

std::size_t padded(std::size_t keys) { return (keys + kKeyTile - 1) / kKeyTile * kKeyTile; }

// Keys any of rows [r0, r1) needs.
std::pair<std::size_t, std::size_t> tile_keys(const KeyRange* ranges, std::size_t r0, std::size_t r1,
                                              std::size_t keys) {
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

// Lanes [lo, hi) of the 16 starting at `base`.
__attribute__((target("avx512f"))) __mmask16 lane_span(std::size_t lo, std::size_t hi, std::size_t base) {
  const std::size_t a = std::clamp(lo, base, base + 16) - base, b = std::clamp(hi, base, base + 16) - base;
  return static_cast<__mmask16>(lanes(b) & ~lanes(a));
}

// Scores of R query rows against the 32 keys of one panel ([d, 32]); lanes
// [lo, hi) of them are stored at s[r][0..32).
template <std::size_t R>
__attribute__((target("avx512f"))) void scores_tile(const float* q, std::size_t ldq, const float* panel,
                                                    std::size_t d, float scale, float* s, std::size_t lds,
                                                    std::size_t lo, std::size_t hi) {
  __m512 c[R][2];
  for (std::size_t r = 0; r < R; ++r) c[r][0] = c[r][1] = _mm512_setzero_ps();
  for (std::size_t t = 0; t < d; ++t) {
    const __m512 b0 = _mm512_loadu_ps(panel + t * kKeyTile), b1 = _mm512_loadu_ps(panel + t * kKeyTile + 16);
    for (std::size_t r = 0; r < R; ++r) {
      const __m512 a = _mm512_set1_ps(q[r * ldq + t]);
      c[r][0] = _mm512_fmadd_ps(a, b0, c[r][0]);
      c[r][1] = _mm512_fmadd_ps(a, b1, c[r][1]);
    }
  }
  const __m512 sc = _mm512_set1_ps(scale);
  const __mmask16 m0 = lane_span(lo, hi, 0), m1 = lane_span(lo, hi, 16);
  for (std::size_t r = 0; r < R; ++r) {
    _mm512_mask_storeu_ps(s + r * lds, m0, _mm512_mul_ps(c[r][0], sc));
    _mm512_mask_storeu_ps(s + r * lds + 16, m1, _mm512_mul_ps(c[r][1], sc));
  }
}

// o[R rows, width <= 64 columns] (+)= p[R rows, keys j0..j1) * v[j0..j1, width];
// `more` continues the sums already in o, in the same order as one pass
// would. Four named registers per row rather than an array indexed by column
// keep GCC from spilling the accumulators on every key.
template <std::size_t R>
__attribute__((target("avx512f"))) void values_tile(const float* p, std::size_t ldp, const float* v, std::size_t ldv,
                                                    std::size_t j0, std::size_t j1, std::size_t width, float* o,
                                                    std::size_t ldo, bool more) {
  const __mmask16 m0 = lanes(width), m1 = width > 16 ? lanes(width - 16) : 0,
                  m2 = width > 32 ? lanes(width - 32) : 0, m3 = width > 48 ? lanes(width - 48) : 0;
  __m512 c0[R], c1[R], c2[R], c3[R];
#pragma GCC unroll 8
  for (std::size_t r = 0; r < R; ++r) {
    const float* row = o + r * ldo;
    c0[r] = more ? _mm512_maskz_loadu_ps(m0, row) : _mm512_setzero_ps();
    c1[r] = more ? _mm512_maskz_loadu_ps(m1, row + 16) : _mm512_setzero_ps();
    c2[r] = more ? _mm512_maskz_loadu_ps(m2, row + 32) : _mm512_setzero_ps();
    c3[r] = more ? _mm512_maskz_loadu_ps(m3, row + 48) : _mm512_setzero_ps();
  }
  for (std::size_t j = j0; j < j1; ++j) {
    const float* vj = v + j * ldv;
    const __m512 b0 = _mm512_maskz_loadu_ps(m0, vj), b1 = _mm512_maskz_loadu_ps(m1, vj + 16),
                 b2 = _mm512_maskz_loadu_ps(m2, vj + 32), b3 = _mm512_maskz_loadu_ps(m3, vj + 48);
#pragma GCC unroll 8
    for (std::size_t r = 0; r < R; ++r) {
      const __m512 a = _mm512_set1_ps(p[r * ldp + j]);
      c0[r] = _mm512_fmadd_ps(a, b0, c0[r]);
      c1[r] = _mm512_fmadd_ps(a, b1, c1[r]);
      c2[r] = _mm512_fmadd_ps(a, b2, c2[r]);
      c3[r] = _mm512_fmadd_ps(a, b3, c3[r]);
    }
  }
#pragma GCC unroll 8
  for (std::size_t r = 0; r < R; ++r) {
    float* row = o + r * ldo;
    _mm512_mask_storeu_ps(row, m0, c0[r]);
    _mm512_mask_storeu_ps(row + 16, m1, c1[r]);
    _mm512_mask_storeu_ps(row + 32, m2, c2[r]);
    _mm512_mask_storeu_ps(row + 48, m3, c3[r]);
  }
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
// kt[t, i] = k[i, t] for 16 keys and all t < d (kt's rows ld_kt apart):
// 16 x 16 blocks transposed in registers.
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

}  // namespace

void attention_scores(const float* q, std::size_t ldq, std::size_t rows, const float* panels, std::size_t key0,
                      std::size_t keys, std::size_t d, float scale, float* s, std::size_t lds,
                      const KeyRange* ranges) {
  // Panels in blocks of four (128 keys, 32 KB) that stay in the first-level
  // cache while every row tile passes over them. Panels start at multiples
  // of 32 keys of the sequence, so the first may begin before key0.
  constexpr std::size_t kBlockPanels = 4;
  const std::size_t first = key0 / kKeyTile, last = (key0 + keys + kKeyTile - 1) / kKeyTile;
  for (std::size_t pb = first; pb < last; pb += kBlockPanels)
    in_row_tiles<8>(rows, [&]<std::size_t R>(std::size_t r0) {
      auto [a, b] = tile_keys(ranges, r0, r0 + R, keys);
      if (a == b) return;
      // Panel p holds sequence keys [32p, 32p + 32); columns are offsets from key0.
      const std::size_t p0 = std::max(pb, (key0 + a) / kKeyTile);
      const std::size_t p1 = std::min(pb + kBlockPanels, (key0 + b + kKeyTile - 1) / kKeyTile);
      for (std::size_t p = p0; p < p1; ++p) {
        const std::size_t from = p * kKeyTile;  // >= key0 - 31
        const std::size_t lo = from < key0 ? key0 - from : 0, hi = std::min(kKeyTile, key0 + keys - from);
        scores_tile<R>(q + r0 * ldq, ldq, panels + p * d * kKeyTile, d, scale, s + r0 * lds + from - key0, lds,
                       lo, hi);
      }
    });
}

void attention_values(const float* p, std::size_t ldp, std::size_t rows, const float* v, std::size_t ldv,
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

bool attention_kernels_supported() {
  static const bool supported = __builtin_cpu_supports("avx512f");
  return supported && !blas_forced.load(std::memory_order_relaxed);
}

void force_blas_attention(bool on) { blas_forced = on; }

std::size_t query_block(std::size_t keys) {
  return std::clamp<std::size_t>(32768 / std::max<std::size_t>(keys, 1) / 8 * 8, 32, 128);
}

std::size_t HeadOperands::at(std::size_t s, std::size_t h, bool keys) const {
  const std::size_t len = starts_[s + 1] - starts_[s];
  return keys ? key_at_[s] + h * d_ * padded(len) : (starts_[s] * heads_ + h * len) * d_;
}

namespace {

// Where each sequence's key panels start, and after the last, their end.
std::vector<std::size_t> key_offsets(std::span<const std::size_t> starts, std::size_t heads, std::size_t d) {
  std::vector<std::size_t> at(starts.size());
  for (std::size_t s = 0; s + 1 < starts.size(); ++s)
    at[s + 1] = at[s] + heads * d * padded(starts[s + 1] - starts[s]);
  return at;
}

}  // namespace

HeadOperands::HeadOperands(ComputePool& pool, const float* qkv, std::size_t ld_qkv,
                           std::span<const std::size_t> starts, std::size_t heads, std::size_t d)
    : starts_(starts),
      heads_(heads),
      d_(d),
      key_at_(key_offsets(starts, heads, d)),
      keys_(key_at_.back()),
      values_(starts.back() * heads * d) {
  const std::size_t hidden = heads * d;
  pool.parallel_for((starts.size() - 1) * heads, [&](std::size_t i) {
    const std::size_t s = i / heads, h = i % heads, len = starts[s + 1] - starts[s];
    const float* k = qkv + starts[s] * ld_qkv + hidden + h * d;
    float* panels = keys_.get() + at(s, h, true);
    std::size_t j = 0;
    for (; j + 16 <= len; j += 16)
      transpose_keys(k + j * ld_qkv, ld_qkv, d, panels + j / kKeyTile * d * kKeyTile + j % kKeyTile, kKeyTile);
    for (; j < padded(len); ++j)
      for (std::size_t t = 0; t < d; ++t)
        panels[j / kKeyTile * d * kKeyTile + t * kKeyTile + j % kKeyTile] = j < len ? k[j * ld_qkv + t] : 0.0f;
    const float* v = k + hidden;
    float* values = values_.get() + at(s, h, false);
    for (j = 0; j < len; ++j) std::copy_n(v + j * ld_qkv, d, values + j * d);
  });
}

}  // namespace quorvel::tensor::detail
