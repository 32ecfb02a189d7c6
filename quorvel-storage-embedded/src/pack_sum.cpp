// The checksum a pack of the binary copy carries. It guards against damage,
// not against an adversary (one who can write the file can write the texts),
// so it is a 64-bit multiply-rotate sum over four lanes, a few times faster
// than a cryptographic hash: a load checks every pack it reads with it.
#include <bit>
#include <cstring>

#include "internal.hpp"
#include "quorvel/diag.hpp"

namespace quorvel::embedded {
namespace {

constexpr std::uint64_t kP1 = 0x9E3779B185EBCA87ull;
constexpr std::uint64_t kP2 = 0xC2B2AE3D27D4EB4Full;
constexpr std::uint64_t kP3 = 0x165667B19E3779F9ull;

std::uint64_t word(const unsigned char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

std::uint64_t round(std::uint64_t acc, std::uint64_t w) { return std::rotl(acc + w * kP2, 31) * kP1; }

std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 33;
  h *= kP2;
  h ^= h >> 29;
  h *= kP3;
  return h ^ (h >> 32);
}

}  // namespace

void PackSum::add(const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::uint64_t lanes[4] = {seed_ + kP1 + kP2, seed_ + kP2, seed_, seed_ - kP1};
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32)
    for (int l = 0; l < 4; ++l) lanes[l] = round(lanes[l], word(p + i + 8 * l));
  std::uint64_t h = std::rotl(lanes[0], 1) + std::rotl(lanes[1], 7) + std::rotl(lanes[2], 12) + std::rotl(lanes[3], 18);
  for (; i + 8 <= n; i += 8) h = std::rotl(h ^ round(0, word(p + i)), 27) * kP1 + kP3;
  for (; i < n; ++i) h = std::rotl(h ^ (p[i] * kP1), 11) * kP2;
  // Each part's length counts: bytes moved from one part to the next change it.
  seed_ = mix(h + n);
}

std::int64_t PackSum::sum(std::int64_t first, std::int64_t last, std::int64_t dim, std::string_view rows,
                          std::string_view norms, const void* vec, std::size_t vec_bytes) {
  PackSum s;
  const std::int64_t head[3] = {first, last, dim};
  s.add(head, sizeof head);
  s.add(rows.data(), rows.size());
  s.add(norms.data(), norms.size());
  s.add(vec, vec_bytes);
  return s.value();
}

bool pack_proved(std::int64_t first, std::int64_t last, std::size_t dim, std::string_view rows,
                 std::string_view norms, const void* vec, std::size_t vec_bytes, std::optional<std::int64_t> stored) {
  if (!stored) return false;
  if (PackSum::sum(first, last, static_cast<std::int64_t>(dim), rows, norms, vec, vec_bytes) == *stored) return true;
  diag::warn(kVectorTarget, "vector pack fails its checksum; its rows are read from their texts and it is laid again",
             {{"first", first}, {"last", last}});
  return false;
}

}  // namespace quorvel::embedded
