/*
 * Google Test cases for the tensor support code. They cover the thread pool and its global
 * installation services, the device warm-up log, math approximations, row kernels, plain and
 * packed linear products, attention, safetensors decoding and the grouping of micro-batches into
 * passes. Most numeric checks compare against direct loops computed in double, on inputs from
 * fixed seeds. Two tests read shared process state: the global pool, and the diag events that
 * ScopedCapture collects while it lives.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <set>
#include <thread>

#include "attention_products.hpp"
#include "quorvel/diag.hpp"
#include "quorvel/tensor/kernels.hpp"
#include "quorvel/tensor/ops.hpp"
#include "quorvel/tensor/passes.hpp"
#include "quorvel/tensor/pool.hpp"
#include "quorvel/tensor/safetensors.hpp"
#include "quorvel/tensor/services.hpp"
#include "packed_gemm.hpp"

using namespace quorvel::tensor;

namespace {

// Draws n values from N(0, scale) with a seeded mt19937, so a seed gives the same inputs on each
// run with a given standard library.
std::vector<float> randn(std::size_t n, unsigned seed, float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, scale);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

}  // namespace

// The sizes include 0 and 1. One atomic counter per index catches an index that runs twice or
// never.
TEST(ComputePool, EveryIndexRunsOnceAlsoWithConcurrentCallers) {
  ComputePool pool(3);
  EXPECT_EQ(pool.threads(), 3u);
  for (std::size_t n : {0u, 1u, 2u, 7u, 1000u}) {
    std::vector<std::atomic<int>> hits(n);
    pool.parallel_for(n, [&](std::size_t i) { hits[i].fetch_add(1); });
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << "n=" << n << " i=" << i;
  }
  // A caller and two workers: never more than three threads on one loop.
  std::mutex mu;
  std::set<std::thread::id> seen;
  pool.parallel_for(5000, [&](std::size_t) {
    std::lock_guard lock(mu);
    seen.insert(std::this_thread::get_id());
  });
  EXPECT_LE(seen.size(), 3u);
  ComputePool alone(1);  // no workers: the caller runs every piece
  seen.clear();
  // No lock is needed here because, with one thread, only the caller runs the body.
  alone.parallel_for(100, [&](std::size_t) { seen.insert(std::this_thread::get_id()); });
  EXPECT_EQ(seen, std::set<std::thread::id>{std::this_thread::get_id()});

  // Four threads share one pool for 200 rounds each. The range lengths must add up to 4 * 200 * 97
  // = 77,600, so each call covers every index exactly once even with concurrent callers.
  std::vector<std::thread> callers;
  std::atomic<long> total{0};
  for (int c = 0; c < 4; ++c)
    callers.emplace_back([&] {
      for (int round = 0; round < 200; ++round)
        pool.parallel_ranges(97, 5, [&](std::size_t lo, std::size_t hi) { total += static_cast<long>(hi - lo); });
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(total.load(), 4L * 200 * 97);
}

// Relies on process-wide state: once global() has created the pool, install_global(2) must fail
// with this message and leave the same instance in place.
TEST(ComputePool, TheGlobalPoolIsInstalledOnce) {
  ComputePool& g = ComputePool::global();  // created by use when nothing installed it
  EXPECT_GE(g.threads(), 1u);
  auto again = ComputePool::install_global(2);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "the global thread pool has already been initialized");
  EXPECT_EQ(&ComputePool::global(), &g);
  EXPECT_GE(physical_core_count(), 1u);
}

TEST(PoolServices, InstallOncePerModelKindWithItsEvents) {
  quorvel::diag::ScopedCapture cap;
  // Static so that the capture-free lambda accept can record its argument.
  static std::size_t installed_with = 0;
  auto accept = [](std::size_t n) -> std::expected<void, std::string> {
    installed_with = n;
    return {};
  };
  auto refuse = [](std::size_t) -> std::expected<void, std::string> { return std::unexpected(std::string("taken")); };
  std::once_flag embed_guard, rerank_guard;
  // A report of 0 cores becomes one thread and logs the Info event. Repeating a call with the same
  // once_flag does nothing, so the second embed call adds no event, and only the first rerank call
  // logs the refusal at Debug. That makes two events in total.
  ensure_physical_core_pool(embed_guard, "quorvel-embed-native", "t", 0, accept);
  EXPECT_EQ(installed_with, 1u) << "a report of 0 cores still gets one thread";
  ensure_physical_core_pool(embed_guard, "quorvel-embed-native", "t", 6, accept);
  ensure_physical_core_pool(rerank_guard, "quorvel-rerank-native", "t", 6, refuse);
  ensure_physical_core_pool(rerank_guard, "quorvel-rerank-native", "t", 6, refuse);

  auto events = cap->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, quorvel::diag::Level::Info);
  EXPECT_EQ(events[0].message, "quorvel-compute global pool installed at physical-core count");
  EXPECT_EQ(events[0].field_text("backend"), "quorvel-embed-native");
  EXPECT_EQ(events[0].field_text("physical_cores"), "1");
  EXPECT_EQ(events[1].level, quorvel::diag::Level::Debug);
  EXPECT_EQ(events[1].message, "quorvel-compute global pool already initialized; leaving as-is");
  EXPECT_EQ(events[1].field_text("backend"), "quorvel-rerank-native");
  EXPECT_EQ(events[1].field_text("error"), "taken");
}

// The default kernel succeeds and logs Info. The broken kernel logs Warn with its error text, and
// warmup_device itself reports nothing back to the caller.
TEST(PoolServices, WarmUpReportsItsOutcomeAndNeverFails) {
  quorvel::diag::ScopedCapture cap;
  warmup_device(Device::Cpu, "t");
  auto broken = [](const Tensor&, const Tensor&) -> std::expected<Tensor, Error> {
    return std::unexpected(Error{"no kernel"});
  };
  warmup_device(Device::Cpu, "t", broken);

  auto events = cap->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, quorvel::diag::Level::Info);
  EXPECT_EQ(events[0].message, "device warm-up matmul completed");
  EXPECT_EQ(events[0].field_text("device"), "Cpu");
  EXPECT_EQ(events[1].level, quorvel::diag::Level::Warn);
  EXPECT_EQ(events[1].message, "device warm-up matmul failed (best-effort)");
  EXPECT_EQ(events[1].field_text("device"), "Cpu");
  EXPECT_EQ(events[1].field_text("error"), Error{"no kernel"}.message());
}

TEST(Math, ApproximationsStayCloseToTheLibrary) {
  // The gelu tolerances grow with |x| so large inputs are judged by relative error. exp_approx is
  // checked by ratio, which bounds its relative error over [-87, 88]. Inputs below that range
  // clamp to the value at -87.
  for (float x = -20.0f; x <= 20.0f; x += 0.01f) {
    ASSERT_NEAR(erf_approx(x), std::erf(x), 3e-7) << x;
    ASSERT_NEAR(gelu(x), 0.5 * x * (1 + std::erf(x / std::sqrt(2.0))), 2e-6 * std::max(1.0f, std::fabs(x))) << x;
    double t = 0.5 * x * (1 + std::tanh(std::sqrt(2 / M_PI) * (x + 0.044715 * x * x * x)));
    ASSERT_NEAR(gelu_tanh(x), t, 2e-6 * std::max(1.0f, std::fabs(x))) << x;
    ASSERT_NEAR(sigmoid(x), 1 / (1 + std::exp(-double(x))), 2e-7) << x;
  }
  for (float x = -87.0f; x <= 88.0f; x += 0.037f)
    ASSERT_NEAR(exp_approx(x) / std::exp(double(x)), 1.0, 4e-7) << x;
  EXPECT_EQ(exp_approx(-1000.0f), exp_approx(-87.0f));  // clamped, finite
}

TEST(Kernels, RowKernelsMatchPlainFormulas) {
  const std::size_t rows = 5, n = 37;
  auto x = randn(rows * n, 1, 3.0f);
  auto g = randn(n, 2), b = randn(n, 3);
  std::vector<float> out(rows * n);
  // The reference uses the population variance (divided by n) with eps inside the square root.
  layer_norm_rows(x.data(), n, out.data(), n, 0, rows, n, g.data(), b.data(), 1e-5f);
  for (std::size_t r = 0; r < rows; ++r) {
    double mean = 0, var = 0;
    for (std::size_t j = 0; j < n; ++j) mean += x[r * n + j];
    mean /= n;
    for (std::size_t j = 0; j < n; ++j) var += (x[r * n + j] - mean) * (x[r * n + j] - mean);
    var /= n;
    for (std::size_t j = 0; j < n; ++j)
      ASSERT_NEAR(out[r * n + j], (x[r * n + j] - mean) / std::sqrt(var + 1e-5) * g[j] + b[j], 1e-5);
  }

  auto in = randn(rows * 2 * n, 4, 2.0f);
  // Each input row holds 2n columns: the first n pass through exact gelu and the last n are the
  // gate that multiplies them.
  geglu_rows(in.data(), 2 * n, out.data(), n, 0, rows, n);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t j = 0; j < n; ++j) {
      double a = in[r * 2 * n + j], gate = in[r * 2 * n + n + j];
      ASSERT_NEAR(out[r * n + j], 0.5 * a * (1 + std::erf(a / std::sqrt(2.0))) * gate, 1e-5);
    }

  auto s = randn(n, 5, 10.0f);
  auto soft = s;
  softmax_inplace(soft.data(), n);
  double mx = *std::max_element(s.begin(), s.end()), sum = 0;
  for (float v : s) sum += std::exp(v - mx);
  for (std::size_t j = 0; j < n; ++j) ASSERT_NEAR(soft[j], std::exp(s[j] - mx) / sum, 1e-6);
}

// Each head's element j pairs with element j + half and is turned by 0.3 * p * (j + 1) for row
// position p. The rows sit at positions 3 and 1. The loop over 2*heads covers the query and key
// heads that share a row of width 2*heads*d.
TEST(Kernels, RotaryTurnsEachPairByItsAngle) {
  const std::size_t heads = 2, d = 6, half = 3, positions = 4;
  std::vector<float> cos_t(positions * half), sin_t(positions * half);
  for (std::size_t p = 0; p < positions; ++p)
    for (std::size_t j = 0; j < half; ++j) {
      cos_t[p * half + j] = std::cos(0.3 * p * (j + 1));
      sin_t[p * half + j] = std::sin(0.3 * p * (j + 1));
    }
  auto qk = randn(2 * 2 * heads * d, 6);
  auto before = qk;
  std::uint32_t pos[] = {3, 1};
  rotary_rows(qk.data(), 2 * heads * d, 0, 2, heads, d, pos, cos_t.data(), sin_t.data());
  for (std::size_t r = 0; r < 2; ++r)
    for (std::size_t h = 0; h < 2 * heads; ++h)
      for (std::size_t j = 0; j < half; ++j) {
        std::size_t at = r * 2 * heads * d + h * d + j;
        double a = 0.3 * pos[r] * (j + 1);
        ASSERT_NEAR(qk[at], before[at] * std::cos(a) - before[at + half] * std::sin(a), 1e-6);
        ASSERT_NEAR(qk[at + half], before[at + half] * std::cos(a) + before[at] * std::sin(a), 1e-6);
      }
}

TEST(Ops, LinearMatchesAPlainProductForEveryTiling) {
  ComputePool pool(4);
  struct Case {
    std::size_t m, k, n;
    bool bias, accumulate;
  };
  for (Case c : {Case{1, 3, 2, false, false}, Case{7, 33, 130, true, false}, Case{300, 64, 1000, true, true},
                 Case{64, 128, 24, false, true}, Case{5, 0, 4, true, false}}) {
    // Row strides wider than k (input) and n (output) check that strides are honored. The extra
    // output column must come back unchanged, and the k=0 case leaves only the bias, or zero.
    auto x = randn(c.m * (c.k + 3), 10);  // a row stride wider than k
    auto w = randn(c.n * c.k, 11);
    auto b = randn(c.n, 12);
    auto y = randn(c.m * (c.n + 1), 13);
    auto expect = y;
    for (std::size_t i = 0; i < c.m; ++i)
      for (std::size_t j = 0; j < c.n; ++j) {
        double s = c.accumulate ? expect[i * (c.n + 1) + j] : 0.0;
        if (c.bias) s += b[j];
        for (std::size_t t = 0; t < c.k; ++t) s += double(x[i * (c.k + 3) + t]) * w[j * c.k + t];
        expect[i * (c.n + 1) + j] = static_cast<float>(s);
      }
    linear(pool, x.data(), c.k + 3, c.m, c.k, w.data(), c.bias ? b.data() : nullptr, c.n, y.data(), c.n + 1,
           c.accumulate);
    for (std::size_t i = 0; i < c.m; ++i) {
      for (std::size_t j = 0; j < c.n; ++j)
        ASSERT_NEAR(y[i * (c.n + 1) + j], expect[i * (c.n + 1) + j], 1e-3) << c.m << "x" << c.n << " at " << i << "," << j;
      ASSERT_EQ(y[i * (c.n + 1) + c.n], expect[i * (c.n + 1) + c.n]) << "the stride gap is untouched";
    }
  }
}

TEST(Ops, PackedWeightsGiveThePlainProduct) {
  // Skipped where packed GEMM is unavailable. Each case's output count is a multiple of 32, and
  // the whole y, gaps included, is compared with the plain linear result.
  if (!detail::packed_gemm_supported()) GTEST_SKIP() << "no AVX-512 here; linear layers keep plain weights";
  ComputePool pool(4);
  struct Case {
    std::size_t m, k, n;
    bool bias, accumulate;
  };
  // Row counts whose last block is full, or short by 1 to 11 rows.
  for (Case c : {Case{1, 5, 32, true, false}, Case{13, 70, 96, false, true}, Case{200, 33, 320, true, true},
                 Case{67, 128, 64, true, false}, Case{10, 40, 32, false, false}, Case{96, 17, 64, true, true}}) {
    auto x = randn(c.m * (c.k + 1), 30);
    auto w = randn(c.n * c.k, 31);
    auto b = randn(c.n, 32);
    auto y = randn(c.m * (c.n + 2), 33);
    auto plain = y;
    linear(pool, x.data(), c.k + 1, c.m, c.k, w.data(), c.bias ? b.data() : nullptr, c.n, plain.data(), c.n + 2,
           c.accumulate);
    auto lw = detail::LinearWeight::from(Tensor::from_values({c.n, c.k}, w));
    ASSERT_TRUE(lw.packed);
    EXPECT_TRUE(lw.plain.empty()) << "the plain copy is dropped once packed";
    detail::apply(pool, x.data(), c.k + 1, c.m, lw, c.bias ? b.data() : nullptr, y.data(), c.n + 2, c.accumulate);
    for (std::size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(y[i], plain[i], 1e-4) << c.m << "x" << c.n << " at " << i;
  }
  EXPECT_FALSE(detail::LinearWeight::from(Tensor::zeros({33, 8})).packed) << "widths off the panel size stay plain";
}

// Head widths below, at and across the kernels' 64-column tile, on both the
// kernels of our own and OpenBLAS.
TEST(Ops, AttentionMatchesAPlainImplementation) {
  ComputePool pool(3);
  // Three sequences of 300, 3 and 77 rows.
  std::vector<std::size_t> starts = {0, 300, 303, 380};  // three sequences, one spans several blocks
  std::vector<std::uint32_t> pos;
  for (std::size_t s = 0; s + 1 < starts.size(); ++s)
    for (std::size_t i = 0; i < starts[s + 1] - starts[s]; ++i) pos.push_back(static_cast<std::uint32_t>(i + (s == 2 ? i : 0)));
  const std::size_t N = starts.back();
  struct Case {
    std::size_t heads, d;
  };
  for (bool blas : {false, true})
    for (Case c : {Case{2, 4}, Case{2, 64}, Case{1, 84}}) {
      // Runs every case on both paths. The flag is reset after the loops so that later tests use
      // the default kernels.
      detail::force_blas_attention(blas);
      const std::size_t heads = c.heads, d = c.d, H = heads * d;
      auto qkv = randn(N * 3 * H, 20, 1.5f);
      for (std::optional<std::uint32_t> half : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{5}}) {
        // Filled with -1 so that any unwritten output fails the comparison.
        std::vector<float> out(N * H, -1.0f);
        attention(pool, qkv.data(), 3 * H, starts, pos.data(), heads, d, half, out.data(), H);
        for (std::size_t s = 0; s + 1 < starts.size(); ++s)
          for (std::size_t i = starts[s]; i < starts[s + 1]; ++i)
            for (std::size_t h = 0; h < heads; ++h) {
              std::vector<double> w;
              std::vector<std::size_t> keys;
              double mx = -1e300;
              for (std::size_t j = starts[s]; j < starts[s + 1]; ++j) {
                long dist = long(pos[i]) - long(pos[j]);
                if (half && std::labs(dist) > long(*half)) continue;
                double dot = 0;
                for (std::size_t t = 0; t < d; ++t)
                  dot += double(qkv[i * 3 * H + h * d + t]) * qkv[j * 3 * H + H + h * d + t];
                w.push_back(dot / std::sqrt(double(d)));
                keys.push_back(j);
                mx = std::max(mx, w.back());
              }
              double sum = 0;
              for (double& v : w) sum += (v = std::exp(v - mx));
              for (std::size_t t = 0; t < d; ++t) {
                double acc = 0;
                for (std::size_t k = 0; k < keys.size(); ++k)
                  acc += w[k] / sum * qkv[keys[k] * 3 * H + 2 * H + h * d + t];
                ASSERT_NEAR(out[i * H + h * d + t], acc, 2e-5)
                    << "row " << i << (half ? " windowed" : " global") << " d " << d << (blas ? " OpenBLAS" : "");
              }
            }
      }
    }
  detail::force_blas_attention(false);
}

// With the trailing 1, only the first row of each sequence must match the full result, and every
// other row keeps its -1. The 1-row sequence's first row is its only row.
TEST(Ops, AttentionCanComputeOnlyTheFirstQueriesOfEachSequence) {
  ComputePool pool(3);
  const std::size_t heads = 2, d = 4, H = heads * d;
  std::vector<std::size_t> starts = {0, 200, 201, 260};
  std::vector<std::uint32_t> pos;
  for (std::size_t s = 0; s + 1 < starts.size(); ++s)
    for (std::size_t i = 0; i < starts[s + 1] - starts[s]; ++i) pos.push_back(static_cast<std::uint32_t>(i));
  const std::size_t N = starts.back();
  auto qkv = randn(N * 3 * H, 21, 1.5f);
  for (std::optional<std::uint32_t> half : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{3}}) {
    std::vector<float> all(N * H), first(N * H, -1.0f);
    attention(pool, qkv.data(), 3 * H, starts, pos.data(), heads, d, half, all.data(), H);
    attention(pool, qkv.data(), 3 * H, starts, pos.data(), heads, d, half, first.data(), H, 1);
    for (std::size_t s = 0; s + 1 < starts.size(); ++s)
      for (std::size_t i = starts[s]; i < starts[s + 1]; ++i)
        for (std::size_t j = 0; j < H; ++j) {
          if (i == starts[s])
            ASSERT_NEAR(first[i * H + j], all[i * H + j], 1e-5) << "row " << i;
          else
            ASSERT_EQ(first[i * H + j], -1.0f) << "row " << i << " is left as it was";
        }
  }
}

namespace {

// Builds a safetensors image: an 8-byte little-endian header length, then the header text, then
// the data. For example, a 10-byte header starts with byte 10 followed by seven zero bytes.
std::vector<std::byte> image(const std::string& header, const std::vector<std::uint8_t>& data) {
  std::vector<std::byte> out(8 + header.size() + data.size());
  std::uint64_t n = header.size();
  for (int i = 0; i < 8; ++i) out[i] = std::byte(n >> (8 * i));
  std::memcpy(out.data() + 8, header.data(), header.size());
  // An empty vector's data() may be null, which memcpy must never get.
  if (!data.empty()) std::memcpy(out.data() + 8 + header.size(), data.data(), data.size());
  return out;
}

}  // namespace

TEST(SafeTensors, FloatTypesWidenExactly) {
  // f16: 1.0, -2.5, 65504 (max), 2^-24 (smallest subnormal), -0, inf
  // bf16: 1.0, -3.140625; f64: 0.1
  std::vector<std::uint8_t> data = {0x00, 0x3C, 0x00, 0xC1, 0xFF, 0x7B, 0x01, 0x00, 0x00, 0x80, 0x00, 0x7C,
                                    0x80, 0x3F, 0x49, 0xC0};
  double tenth = 0.1;
  std::uint8_t raw[8];
  // Stores the double's bytes in host order.
  std::memcpy(raw, &tenth, 8);
  data.insert(data.end(), raw, raw + 8);
  data.insert(data.end(), {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});  // one I64
  std::string header =
      R"({"h":{"dtype":"F16","shape":[2,3],"data_offsets":[0,12]},"b":{"dtype":"BF16","shape":[2],"data_offsets":[12,16]},)"
      R"("d":{"dtype":"F64","shape":[],"data_offsets":[16,24]},"i":{"dtype":"I64","shape":[1],"data_offsets":[24,32]},)"
      R"("__metadata__":{"format":"pt"}})";
  std::vector<std::pair<std::size_t, std::size_t>> consumed;
  auto store = WeightStore::decode(image(header, data), [&](std::size_t o, std::size_t l) { consumed.emplace_back(o, l); });
  ASSERT_TRUE(store) << store.error().message();
  auto h = store->get("h", {2, 3});
  ASSERT_TRUE(h);
  std::vector<float> want = {1.0f, -2.5f, 65504.0f, std::ldexp(1.0f, -24), -0.0f, INFINITY};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(h->data()[i], want[i]) << i;
  // Checked separately because EXPECT_EQ treats -0 and 0 as equal.
  EXPECT_TRUE(std::signbit(h->data()[4]));
  auto b = store->get("b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->data()[0], 1.0f);
  EXPECT_EQ(b->data()[1], -3.140625f);
  EXPECT_EQ(store->get("d")->data()[0], 0.1f);
  EXPECT_EQ(store->get("i").error().message(), "tensor: tensor i has dtype I64, not a float type");
  EXPECT_EQ(store->get("nope").error().message(), "tensor: cannot find tensor nope");
  EXPECT_EQ(store->get("h", {6}).error().message(), "tensor: shape mismatch for h: expected [6], got [2, 3]");
  std::size_t covered = 0;
  for (auto [o, l] : consumed) covered += l;
  // The float ranges add up to 12 + 4 + 8 = 24 bytes from the header offsets; the I64 bytes are
  // not reported.
  EXPECT_EQ(covered, 24u) << "every float byte is handed back once converted";
}

TEST(SafeTensors, RoundTripAndPrefixFallback) {
  std::map<std::string, Tensor> tensors;
  tensors["model.a"] = Tensor::from_values({2, 2}, std::vector<float>{1, 2, 3, 4});
  tensors["b"] = Tensor::from_values({3}, std::vector<float>{5, 6, 7});
  auto store = WeightStore::decode(encode_safetensors(tensors));
  ASSERT_TRUE(store);
  // "model.a" is found under the short name only after the fallback prefix is set, and "b" is
  // still found directly.
  EXPECT_FALSE(store->contains("a"));
  store->set_fallback_prefix("model.");
  ASSERT_TRUE(store->contains("a"));
  EXPECT_EQ(store->get("a")->data()[3], 4.0f);
  EXPECT_EQ(store->get("b")->data()[2], 7.0f);
}

TEST(SafeTensors, MalformedImagesAreRefused) {
  struct Case {
    std::string name;
    std::vector<std::byte> bytes;
    std::string error;
  };
  // An all-ones length points far past the end of the 8-byte image.
  std::vector<std::byte> huge(8, std::byte{0xFF});
  std::vector<Case> cases = {
      {"too short", std::vector<std::byte>(5), "tensor: header too small"},
      {"header past the end", huge, "tensor: invalid header length"},
      {"not JSON", image("{nope", {}), "tensor: invalid header: not a JSON object"},
      {"bad dtype", image(R"({"x":{"dtype":"F13","shape":[1],"data_offsets":[0,4]}})", {0, 0, 0, 0}),
       "tensor: invalid header entry x: unknown dtype F13"},
      {"out of bounds", image(R"({"x":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", {0, 0, 0, 0}),
       "tensor: invalid header entry x: data offsets out of bounds"},
      {"length mismatch", image(R"({"x":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", std::vector<std::uint8_t>(8)),
       "tensor: invalid header entry x: byte length 8 does not match shape [3] of F32"},
      {"missing fields", image(R"({"x":{"dtype":"F32"}})", {}), "tensor: invalid header entry x: expected dtype"},
  };
  for (const auto& c : cases) {
    auto store = WeightStore::decode(c.bytes);
    ASSERT_FALSE(store) << c.name;
    // Messages are matched by prefix, so extra detail after it is allowed.
    EXPECT_TRUE(store.error().message().starts_with(c.error)) << c.name << ": " << store.error().message();
  }
}

TEST(SafeTensors, MappingAMissingFileGivesTheOsError) {
  auto f = MappedFile::open("/nonexistent/quorvel/model.safetensors");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), "No such file or directory (os error 2)");
}

TEST(Passes, ConsecutiveMicroBatchesShareAPassUpToTheTokenBudget) {
  // Each item stands for a micro-batch of one item with the given real tokens.
  struct Case {
    std::vector<std::size_t> tokens;
    std::vector<std::vector<std::size_t>> passes;  // items of each pass
  };
  // Trace: {B/2, B/2, 1} fills one pass exactly, and the next token starts another. In {1, B, 1}
  // each neighbour would go over B. The encode step here returns the item index with micro-batches
  // of one item.
  const std::size_t B = kPassTokens;
  const std::vector<Case> cases = {
      {{}, {}},
      {{10}, {{0}}},
      {{B / 2, B / 2, 1}, {{0, 1}, {2}}},
      {{B + 5, 3, 4}, {{0}, {1, 2}}},  // too long for any pass: runs alone
      {{1, B, 1}, {{0}, {1}, {2}}},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<std::size_t>> passes;
    auto done = in_passes<std::string, std::size_t>(
        c.tokens.size(), 1, [](std::size_t at, std::size_t) { return std::expected<std::size_t, std::string>(at); },
        [&](std::size_t item) { return c.tokens[item]; },
        [&](std::span<const std::size_t> group) -> std::expected<void, std::string> {
          passes.emplace_back(group.begin(), group.end());
          return {};
        });
    ASSERT_TRUE(done);
    EXPECT_EQ(passes, c.passes) << ::testing::PrintToString(c.tokens);
  }
}

TEST(Passes, TheFirstFailureEndsTheWalk) {
  std::vector<std::size_t> encoded, ran;
  auto encode = [&](std::size_t at, std::size_t n) -> std::expected<std::size_t, std::string> {
    EXPECT_LE(n, 8u);
    if (at == 16) return std::unexpected(std::string("third micro-batch"));
    encoded.push_back(at);
    return at;
  };
  // Twenty items in micro-batches of 8 call encode at 0, 8 and 16. The failure at 16 ends the
  // walk, so only 0 and 8 are recorded.
  auto done = in_passes<std::string, std::size_t>(
      20, 8, encode, [](std::size_t) { return kPassTokens; },
      [&](std::span<const std::size_t> group) -> std::expected<void, std::string> {
        ran.insert(ran.end(), group.begin(), group.end());
        return {};
      });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "third micro-batch");
  EXPECT_EQ(encoded, (std::vector<std::size_t>{0, 8}));

  // An error from the run step is returned unchanged as the walk's result.
  auto failing_run = in_passes<std::string, std::size_t>(
      3, 1, [](std::size_t at, std::size_t) { return std::expected<std::size_t, std::string>(at); },
      [](std::size_t) { return kPassTokens; },
      [](std::span<const std::size_t>) -> std::expected<void, std::string> { return std::unexpected(std::string("model")); });
  ASSERT_FALSE(failing_run);
  EXPECT_EQ(failing_run.error(), "model");
}
