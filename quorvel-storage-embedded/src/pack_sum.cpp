// The checksum a pack of the binary copy carries. It guards against damage,
// not against an adversary (one who can write the file can write the texts),
// so it is a 64-bit sum of products over eight lanes, far cheaper than a
// cryptographic hash (BLAKE3 here ran at 0.5 GB/s, this at 10-20): a load
// checks every pack it reads with it. Each 64-byte stripe is keyed by its
// place, so stripes swapped (a pack's 16 lanes of one float index are one
// stripe) change it. AVX2, where the processor has it, gives the same sums.
#include <immintrin.h>

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "internal.hpp"
#include "quorvel/diag.hpp"

namespace quorvel::embedded {
namespace {

constexpr std::uint64_t kP1 = 0x9E3779B185EBCA87ull;
constexpr std::uint64_t kP2 = 0xC2B2AE3D27D4EB4Full;
constexpr std::uint64_t kP3 = 0x165667B19E3779F9ull;
constexpr std::uint64_t kStep = 0x9E3779B97F4A7C15ull;  // added to each lane's key every stripe
constexpr std::uint64_t kScramble = 0x9E3779B1ull;
constexpr std::size_t kStripe = 64;
constexpr std::size_t kStripesPerScramble = 16;
alignas(32) constexpr std::uint64_t kKey[8] = {0xbe4ba423396cfeb8ull, 0x1cad21f72c81017cull, 0xdb979083e96dd4deull,
                                               0x1f67b3b7a4a44072ull, 0x78e5c0cc4ee679cbull, 0x2172ffcc7dd05a82ull,
                                               0x8e2443f7744608b8ull, 0x4c263a81e69035e0ull};

std::uint64_t word(const unsigned char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 33;
  h *= kP2;
  h ^= h >> 29;
  h *= kP3;
  return h ^ (h >> 32);
}

// `stripes` whole stripes into `acc`, each keyed by `key` (moved on a step
// a stripe); `done` stripes came before them in the part.
void stripes_portable(const unsigned char* p, std::size_t stripes, std::size_t done, std::uint64_t acc[8],
                      std::uint64_t key[8]) {
  for (std::size_t s = done; s < done + stripes; ++s, p += kStripe) {
    std::uint64_t w[8];
    for (int l = 0; l < 8; ++l) w[l] = word(p + 8 * l);
    for (int l = 0; l < 8; ++l) {
      const std::uint64_t x = w[l] ^ key[l];
      acc[l] += (x & 0xffffffffull) * (x >> 32) + w[l ^ 1];
      key[l] += kStep;
    }
    if ((s + 1) % kStripesPerScramble == 0)
      for (int l = 0; l < 8; ++l) acc[l] = ((acc[l] ^ (acc[l] >> 47)) ^ kKey[(l + 4) % 8]) * kScramble;
  }
}

__attribute__((target("avx2"))) inline __m256i load(const void* at) {
  return _mm256_loadu_si256(static_cast<const __m256i*>(at));
}

__attribute__((target("avx2"))) inline __m256i accumulate(__m256i a, __m256i w, __m256i k) {
  const __m256i x = _mm256_xor_si256(w, k);
  a = _mm256_add_epi64(a, _mm256_mul_epu32(x, _mm256_srli_epi64(x, 32)));
  // Each lane adds its neighbour's word (l ^ 1): the 64-bit halves of each
  // 128-bit half swapped.
  return _mm256_add_epi64(a, _mm256_shuffle_epi32(w, _MM_SHUFFLE(1, 0, 3, 2)));
}

__attribute__((target("avx2"))) inline __m256i scramble(__m256i a, __m256i k) {
  const __m256i prime = _mm256_set1_epi64x(static_cast<long long>(kScramble));
  a = _mm256_xor_si256(_mm256_xor_si256(a, _mm256_srli_epi64(a, 47)), k);
  // a * kScramble mod 2^64, the factor below 2^32.
  const __m256i lo = _mm256_mul_epu32(a, prime);
  const __m256i hi = _mm256_slli_epi64(_mm256_mul_epu32(_mm256_srli_epi64(a, 32), prime), 32);
  return _mm256_add_epi64(lo, hi);
}

__attribute__((target("avx2"))) void stripes_avx2(const unsigned char* p, std::size_t stripes, std::size_t done,
                                                  std::uint64_t acc[8], std::uint64_t key[8]) {
  __m256i a0 = load(acc), a1 = load(acc + 4), k0 = load(key), k1 = load(key + 4);
  const __m256i step = _mm256_set1_epi64x(static_cast<long long>(kStep));
  const __m256i s0 = load(kKey + 4), s1 = load(kKey);
  for (std::size_t s = done; s < done + stripes; ++s, p += kStripe) {
    a0 = accumulate(a0, load(p), k0);
    a1 = accumulate(a1, load(p + 32), k1);
    k0 = _mm256_add_epi64(k0, step);
    k1 = _mm256_add_epi64(k1, step);
    if ((s + 1) % kStripesPerScramble == 0) {
      a0 = scramble(a0, s0);
      a1 = scramble(a1, s1);
    }
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(acc), a0);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(acc + 4), a1);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(key), k0);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(key + 4), k1);
}

bool matches(std::int64_t sum, std::int64_t first, std::int64_t last, std::optional<std::int64_t> stored) {
  if (!stored) return false;
  if (sum == *stored) return true;
  diag::warn(kVectorTarget, "vector pack fails its checksum; its rows are read from their texts and it is laid again",
             {{"first", first}, {"last", last}});
  return false;
}

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

}  // namespace

PackSum::PackSum(bool wide) : wide_(wide && has_avx2()) { begin(); }

void PackSum::begin() {
  for (int l = 0; l < 8; ++l) {
    acc_[l] = kKey[l] ^ seed_;
    key_[l] = kKey[l];
  }
  stripes_ = 0;
  bytes_ = 0;
  tail_ = 0;
}

void PackSum::feed(const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  const std::size_t stripes = n / kStripe;
  if (wide_) stripes_avx2(p, stripes, stripes_, acc_, key_);
  else stripes_portable(p, stripes, stripes_, acc_, key_);
  stripes_ += stripes;
  bytes_ += n;
  for (std::size_t i = stripes * kStripe; i < n; ++i) tail_ = std::rotl(tail_ ^ (p[i] * kP1), 11) * kP2;
}

void PackSum::end_part() {
  std::uint64_t h = seed_ + bytes_;
  for (int l = 0; l < 8; ++l) h = std::rotl(h ^ (acc_[l] * kP1), 29) * kP2;
  seed_ = mix(h ^ tail_);
  begin();
}

std::uint64_t pack_sum_bytes(const void* data, std::size_t n, std::uint64_t seed, bool wide) {
  PackSum s(wide);
  s.seed_ = seed;
  s.begin();
  s.add(data, n);
  return s.seed_;
}

std::int64_t PackSum::sum(std::int64_t first, std::int64_t last, std::int64_t dim, std::string_view rows,
                          std::string_view norms, const void* vec, std::size_t vec_bytes) {
  PackSum s;
  s.head(first, last, dim, rows, norms);
  s.add(vec, vec_bytes);
  return s.value();
}

void PackSum::head(std::int64_t first, std::int64_t last, std::int64_t dim, std::string_view rows,
                   std::string_view norms) {
  const std::int64_t head[3] = {first, last, dim};
  add(head, sizeof head);
  add(rows.data(), rows.size());
  add(norms.data(), norms.size());
}

int read_pack_floats(sqlite3_blob* blob, float* into, std::size_t bytes, std::int64_t first, std::int64_t last,
                     std::size_t dim, std::string_view rows, std::string_view norms,
                     std::optional<std::int64_t> stored, bool& proved) {
  // Summed a piece at a time as it is read, while it is in the cache.
  constexpr std::size_t kPiece = 256 * 1024;
  PackSum s;
  s.head(first, last, static_cast<std::int64_t>(dim), rows, norms);
  auto* at = reinterpret_cast<unsigned char*>(into);
  for (std::size_t off = 0; off < bytes; off += kPiece) {
    const std::size_t n = std::min(kPiece, bytes - off);
    if (int rc = sqlite3_blob_read(blob, at + off, static_cast<int>(n), static_cast<int>(off)); rc != SQLITE_OK)
      return rc;
    if (stored) s.feed(at + off, n);
  }
  s.end_part();
  proved = matches(s.value(), first, last, stored);
  return SQLITE_OK;
}

bool pack_proved(std::int64_t first, std::int64_t last, std::size_t dim, std::string_view rows,
                 std::string_view norms, const void* vec, std::size_t vec_bytes, std::optional<std::int64_t> stored) {
  return stored &&
         matches(PackSum::sum(first, last, static_cast<std::int64_t>(dim), rows, norms, vec, vec_bytes), first, last,
                 stored);
}

}  // namespace quorvel::embedded
