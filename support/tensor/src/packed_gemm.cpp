#include "packed_gemm.hpp"

#include <immintrin.h>

#include <algorithm>

#include "packed.hpp"
#include "quorvel/tensor/ops.hpp"

namespace quorvel::tensor::detail {

namespace {

constexpr std::size_t kNr = 32;        // columns per panel: two 16-float registers
constexpr std::size_t kMr = 12;        // rows per kernel call: 24 accumulators
constexpr std::size_t kMc = 96;        // rows per task, kept in L2 across its panels
constexpr std::size_t kMaxPanels = 4;  // panels per task, at most

// y[count x 32] (+)= rows[count][0..k) * b[k x 32] (+ bias), b being one
// panel; rows past `count` point at zeros and are not stored. The rows are
// read in place: R rows of k floats stay in the first-level cache.
template <std::size_t R>
__attribute__((target("avx512f"))) void kernel(const float* const* rows, std::size_t count, const float* b,
                                               std::size_t k, float* y, std::size_t ldy, const float* bias,
                                               bool accumulate) {
  __m512 c[R][2];
  for (std::size_t r = 0; r < R; ++r) c[r][0] = c[r][1] = _mm512_setzero_ps();
  for (std::size_t t = 0; t < k; ++t) {
    // The panel streams in from beyond the first-level cache; asking for it
    // 16 steps (2 KB) ahead hides the wait. A prefetch past the end is harmless.
    _mm_prefetch(reinterpret_cast<const char*>(b + (t + 16) * kNr), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(b + (t + 16) * kNr + 16), _MM_HINT_T0);
    __m512 b0 = _mm512_loadu_ps(b + t * kNr);
    __m512 b1 = _mm512_loadu_ps(b + t * kNr + 16);
    for (std::size_t r = 0; r < R; ++r) {
      __m512 av = _mm512_set1_ps(rows[r][t]);
      c[r][0] = _mm512_fmadd_ps(av, b0, c[r][0]);
      c[r][1] = _mm512_fmadd_ps(av, b1, c[r][1]);
    }
  }
  const __m512 bias0 = bias ? _mm512_loadu_ps(bias) : _mm512_setzero_ps();
  const __m512 bias1 = bias ? _mm512_loadu_ps(bias + 16) : _mm512_setzero_ps();
  for (std::size_t r = 0; r < R && r < count; ++r) {
    float* out = y + r * ldy;
    __m512 v0 = _mm512_add_ps(c[r][0], bias0), v1 = _mm512_add_ps(c[r][1], bias1);
    if (accumulate) {
      v0 = _mm512_add_ps(v0, _mm512_loadu_ps(out));
      v1 = _mm512_add_ps(v1, _mm512_loadu_ps(out + 16));
    }
    _mm512_storeu_ps(out, v0);
    _mm512_storeu_ps(out + 16, v1);
  }
}

// A short last block runs the smallest kernel that covers it, so a query of
// a few tokens does not pay for a full block of zero rows.
void kernel_rows(const float* const* rows, std::size_t count, const float* b, std::size_t k, float* y,
                 std::size_t ldy, const float* bias, bool accumulate) {
  if (count > 8)
    kernel<12>(rows, count, b, k, y, ldy, bias, accumulate);
  else if (count > 4)
    kernel<8>(rows, count, b, k, y, ldy, bias, accumulate);
  else
    kernel<4>(rows, count, b, k, y, ldy, bias, accumulate);
}

}  // namespace

bool packed_gemm_supported() {
  static const bool supported = __builtin_cpu_supports("avx512f");
  return supported;
}

PackedWeight pack_weight(const float* w, std::size_t n, std::size_t k) {
  PackedWeight p;
  if (!packed_gemm_supported() || n == 0 || k == 0 || n % kNr != 0) return p;
  p.n = n;
  p.k = k;
  p.panels = alloc_floats(n * k);
  float* out = p.panels.get();
  ComputePool::global().parallel_for(n / kNr, [&](std::size_t panel) {
    float* dst = out + panel * k * kNr;
    for (std::size_t c = 0; c < kNr; ++c) {
      const float* src = w + (panel * kNr + c) * k;
      for (std::size_t t = 0; t < k; ++t) dst[t * kNr + c] = src[t];
    }
  });
  return p;
}

void linear_packed(ComputePool& pool, const float* x, std::size_t ldx, std::size_t m, const PackedWeight& w,
                   const float* bias, float* y, std::size_t ldy, bool accumulate) {
  if (m == 0) return;
  const std::size_t k = w.k, n = w.n;
  // Rows past the last one read zeros.
  Scratch zeros(k);
  std::fill_n(zeros.get(), k, 0.0f);
  const std::size_t panels = n / kNr;
  const std::size_t row_tasks = (m + kMc - 1) / kMc;
  // Enough tasks to keep every thread busy, but as many panels per task as
  // that allows, so each row block is reused from cache.
  const std::size_t per_task =
      std::clamp<std::size_t>(panels * row_tasks / (2 * pool.threads()), 1, kMaxPanels);
  const std::size_t panel_tasks = (panels + per_task - 1) / per_task;
  pool.parallel_for(row_tasks * panel_tasks, [&](std::size_t task) {
    std::size_t rt = task / panel_tasks, pt = task % panel_tasks;
    const std::size_t r_first = rt * kMc, r_last = std::min(m, r_first + kMc);
    std::size_t p_last = std::min(panels, (pt + 1) * per_task);
    for (std::size_t p = pt * per_task; p < p_last; ++p) {
      const float* panel = w.panels.get() + p * k * kNr;
      const std::size_t col = p * kNr;
      for (std::size_t r0 = r_first; r0 < r_last; r0 += kMr) {
        const std::size_t count = std::min(kMr, r_last - r0);
        const float* rows[kMr];
        for (std::size_t r = 0; r < kMr; ++r) rows[r] = r < count ? x + (r0 + r) * ldx : zeros.get();
        kernel_rows(rows, count, panel, k, y + r0 * ldy + col, ldy, bias ? bias + col : nullptr, accumulate);
      }
    }
  });
}

LinearWeight LinearWeight::from(Tensor w) {
  LinearWeight l;
  l.n = w.rank() == 2 ? w.dim(0) : 0;
  l.k = w.rank() == 2 ? w.dim(1) : 0;
  l.packed = pack_weight(w.data(), l.n, l.k);
  if (!l.packed) l.plain = std::move(w);
  return l;
}

void apply(ComputePool& pool, const float* x, std::size_t ldx, std::size_t m, const LinearWeight& w,
           const float* bias, float* y, std::size_t ldy, bool accumulate) {
  if (w.packed)
    linear_packed(pool, x, ldx, m, w.packed, bias, y, ldy, accumulate);
  else
    linear(pool, x, ldx, m, w.k, w.plain.data(), bias, w.n, y, ldy, accumulate);
}

}  // namespace quorvel::tensor::detail
