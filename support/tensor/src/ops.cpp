/*
 * Dense operations on OpenBLAS and the compute pool. linear computes y = x w^T + bias, either in
 * one call or in column and row tiles across the pool. attention runs scaled dot-product attention
 * as one task per (sequence, head, query block); it uses either the AVX-512 kernels, with keys and
 * values laid out once per call, or sgemm. matmul is a shape-checked plain product. Each entry
 * point that reaches OpenBLAS calls single_threaded_blas first, so the library's own threads are
 * stopped before they can compete with the pool.
 */
#include "quorvel/tensor/ops.hpp"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include "attention_products.hpp"
#include "quorvel/tensor/kernels.hpp"

// Only OpenBLAS's threaded builds have it; weak, so another build still links.
extern "C" int blas_thread_shutdown_(void) __attribute__((weak));

namespace quorvel::tensor {

// OpenBLAS would otherwise run its own threads inside each call, competing
// with the compute pool for the same cores. Its library starts them at load;
// they are stopped once the count is 1. Setting the count again would start
// them anew, hence the one call.
void single_threaded_blas() {
  static std::once_flag once;
  // call_once makes concurrent first callers from pool threads wait for the single setup.
  std::call_once(once, [] {
    openblas_set_num_threads(1);
    // The weak symbol is null when the linked OpenBLAS lacks it, and the call is then skipped.
    if (blas_thread_shutdown_) blas_thread_shutdown_();
  });
}

namespace {

// w is [n, k] row-major and used transposed with leading dimension k, so its rows must be
// contiguous.
void sgemm_nt(const float* x, std::size_t ldx, std::size_t m, std::size_t k, const float* w, std::size_t n,
              float* y, std::size_t ldy, float beta) {
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(m), static_cast<int>(n), static_cast<int>(k),
              1.0f, x, static_cast<int>(ldx), w, static_cast<int>(k), beta, y, static_cast<int>(ldy));
}

}  // namespace

void linear(ComputePool& pool, const float* x, std::size_t ldx, std::size_t m, std::size_t k, const float* w,
            const float* bias, std::size_t n, float* y, std::size_t ldy, bool accumulate) {
  single_threaded_blas();
  // An empty output writes nothing. The bias is stored first and beta becomes 1, so the product is
  // added on top of it; with accumulate, the bias is added to what y already holds.
  if (m == 0 || n == 0) return;
  auto tile = [&](std::size_t m0, std::size_t m1, std::size_t n0, std::size_t n1) {
    float beta = accumulate ? 1.0f : 0.0f;
    if (bias) {
      for (std::size_t r = m0; r < m1; ++r) {
        float* row = y + r * ldy;
        if (accumulate)
          for (std::size_t j = n0; j < n1; ++j) row[j] += bias[j];
        else
          std::copy(bias + n0, bias + n1, row + n0);
      }
      beta = 1.0f;
    }
    // With k = 0 no product is taken: y keeps the bias, keeps its old values when accumulating, or
    // is zeroed.
    if (k == 0) {
      if (beta == 0.0f)
        for (std::size_t r = m0; r < m1; ++r) std::fill(y + r * ldy + n0, y + r * ldy + n1, 0.0f);
      return;
    }
    sgemm_nt(x + m0 * ldx, ldx, m1 - m0, k, w + n0 * k, n1 - n0, y + m0 * ldy + n0, ldy, beta);
  };
  // Below 4e5 multiply-adds everything runs in one call. For example, m = 8, n = 768, k = 64 gives
  // 393216.
  const double work = static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(std::max<std::size_t>(k, 1));
  const std::size_t threads = pool.threads();
  if (work < 4.0e5 || threads == 1) {
    tile(0, m, 0, n);
    return;
  }
  // One tile per thread: columns first (each tile then reads its own slice of
  // the weight), rows too when there are few columns per thread.
  std::size_t nt = std::clamp<std::size_t>(n / 64, 1, threads);
  // For n = 768 on 8 threads, nt = 8 and mt = 1. For n = 128, nt = 2, and mt = 4 when m is at
  // least 64.
  std::size_t mt = std::clamp<std::size_t>(threads / nt, 1, std::max<std::size_t>(m / 16, 1));
  pool.parallel_for(nt * mt, [&](std::size_t t) {
    std::size_t i = t / nt, j = t % nt;
    // Column edges on multiples of 16 keep the tiles' stores aligned.
    auto col = [&](std::size_t c) { return c == nt ? n : std::min(n, (n * c / nt + 8) / 16 * 16); };
    std::size_t n0 = col(j), n1 = col(j + 1);
    std::size_t m0 = m * i / mt, m1 = m * (i + 1) / mt;
    // Rounding can make neighbouring edges equal; such empty tiles are skipped.
    if (n1 > n0 && m1 > m0) tile(m0, m1, n0, n1);
  });
}

namespace {

// Keys among pos[k0, k1) within `half` of positions [lo, hi], as offsets from k0.
detail::KeyRange keys_near(const std::uint32_t* pos, std::size_t k0, std::size_t k1, std::uint32_t lo,
                           std::uint32_t hi, std::uint32_t half) {
  // from is clamped at 0 to avoid unsigned wrap, and to is widened to 64 bits so hi + half cannot
  // wrap. The binary searches need pos ascending. For pos = 0..9 with lo = hi = 5 and half = 2,
  // the result is offsets [3, 8).
  const std::uint32_t from = lo > half ? lo - half : 0;
  const std::uint64_t to = static_cast<std::uint64_t>(hi) + half;
  auto first = std::lower_bound(pos + k0, pos + k1, from);
  auto last = std::upper_bound(pos + k0, pos + k1, to, [](std::uint64_t v, std::uint32_t p) { return v < p; });
  return {static_cast<std::uint32_t>(first - (pos + k0)), static_cast<std::uint32_t>(last - (pos + k0))};
}

}  // namespace

void attention(ComputePool& pool, const float* qkv, std::size_t ld_qkv, std::span<const std::size_t> starts,
               const std::uint32_t* positions, std::size_t heads, std::size_t d,
               std::optional<std::uint32_t> half_window, float* out, std::size_t ld_out, std::size_t queries) {
  // Fewer than two offsets means there are no sequences.
  if (starts.size() < 2) return;
  const bool own = detail::attention_kernels_supported();
  if (!own) single_threaded_blas();
  const std::size_t hidden = heads * d;
  const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(d)));
  struct Task {
    std::size_t seq, head, q0, q1;
  };
  std::vector<Task> tasks;
  for (std::size_t s = 0; s + 1 < starts.size(); ++s) {
    // rows = min(len, queries), so queries = 1 handles only each sequence's first row, and an
    // empty sequence adds no tasks.
    const std::size_t len = starts[s + 1] - starts[s], rows = std::min(len, queries);
    // query_block is used only for full attention on the kernels; windowed attention and the BLAS
    // path use blocks of 128.
    const std::size_t block = own && !half_window ? detail::query_block(len) : 128;
    for (std::size_t h = 0; h < heads; ++h)
      for (std::size_t q0 = 0; q0 < rows; q0 += block) tasks.push_back({s, h, q0, std::min(rows, q0 + block)});
  }
  std::optional<detail::HeadOperands> heads_laid_out;
  // Keys and values are laid out once, before any task runs, and every task only reads them.
  if (own) heads_laid_out.emplace(pool, qkv, ld_qkv, starts, heads, d);
  pool.parallel_for(tasks.size(), [&](std::size_t t) {
    const Task& task = tasks[t];
    const std::size_t start = starts[task.seq];
    const std::size_t len = starts[task.seq + 1] - start;
    const std::uint32_t* pos = positions + start;
    // Keys any row of the block can see, then each row's own.
    std::size_t k0 = 0, k1 = len;
    if (half_window) {
      // Positions ascend, so the block's first and last rows bound the union of all its rows'
      // windows.
      const detail::KeyRange all = keys_near(pos, 0, len, pos[task.q0], pos[task.q1 - 1], *half_window);
      k0 = all.first;
      k1 = all.last;
    }
    const std::size_t rows = task.q1 - task.q0, keys = k1 - k0;
    // These per-thread buffers only ever grow, so later tasks reuse their memory.
    thread_local std::vector<float> scores;
    thread_local std::vector<detail::KeyRange> ranges;
    if (scores.size() < rows * keys) scores.resize(rows * keys);
    // Every row starts with the block's whole key range; windowed rows are then narrowed to their
    // own keys.
    ranges.assign(rows, {0, static_cast<std::uint32_t>(keys)});
    if (half_window)
      for (std::size_t i = 0; i < rows; ++i)
        ranges[i] = keys_near(pos, k0, k1, pos[task.q0 + i], pos[task.q0 + i], *half_window);
    const float* q = qkv + (start + task.q0) * ld_qkv + task.head * d;
    const float* kp = qkv + (start + k0) * ld_qkv + hidden + task.head * d;
    const float* vp = qkv + (start + k0) * ld_qkv + 2 * hidden + task.head * d;
    float* o = out + (start + task.q0) * ld_out + task.head * d;
    if (own)
      detail::attention_scores(q, ld_qkv, rows, heads_laid_out->key_panels(task.seq, task.head), k0, keys, d, scale,
                               scores.data(), keys, ranges.data());
    else
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(rows), static_cast<int>(keys),
                  static_cast<int>(d), scale, q, static_cast<int>(ld_qkv), kp, static_cast<int>(ld_qkv), 0.0f,
                  scores.data(), static_cast<int>(keys));
    for (std::size_t i = 0; i < rows; ++i) {
      float* row = scores.data() + i * keys;
      const auto [a, b] = ranges[i];
      // Scores outside a row's range become zero weights, because the BLAS product reads the whole
      // row. The softmax covers only the visible keys.
      std::fill(row, row + a, 0.0f);
      std::fill(row + b, row + keys, 0.0f);
      softmax_inplace(row + a, b - a);
    }
    if (own)
      detail::attention_values(scores.data(), keys, rows, heads_laid_out->values(task.seq, task.head) + k0 * d, d,
                               keys, d, o, ld_out, ranges.data());
    else
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(rows), static_cast<int>(d),
                  static_cast<int>(keys), 1.0f, scores.data(), static_cast<int>(keys), vp, static_cast<int>(ld_qkv),
                  0.0f, o, static_cast<int>(ld_out));
  });
}

std::expected<Tensor, Error> matmul(const Tensor& a, const Tensor& b) {
  if (a.rank() != 2 || b.rank() != 2 || a.dim(1) != b.dim(0))
    return std::unexpected(Error{"shape mismatch in matmul, lhs: " + shape_text(a.shape()) +
                                 ", rhs: " + shape_text(b.shape())});
  single_threaded_blas();
  // The result starts zeroed, so an empty inner dimension still yields a zero product.
  Tensor c = Tensor::zeros({a.dim(0), b.dim(1)});
  if (a.dim(0) && b.dim(1) && a.dim(1))
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(a.dim(0)), static_cast<int>(b.dim(1)),
                static_cast<int>(a.dim(1)), 1.0f, a.data(), static_cast<int>(a.dim(1)), b.data(),
                static_cast<int>(b.dim(1)), 0.0f, c.data(), static_cast<int>(b.dim(1)));
  return c;
}

}  // namespace quorvel::tensor
