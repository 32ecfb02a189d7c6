// BLAKE3 in its default (unkeyed) hashing mode: one-shot and incremental,
// 32-byte digests and extendable output of any length.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::blake3 {

inline constexpr std::size_t kOutLen = 32;
inline constexpr std::size_t kBlockLen = 64;
inline constexpr std::size_t kChunkLen = 1024;

using Digest = std::array<std::uint8_t, kOutLen>;

class Hasher {
 public:
  Hasher();

  Hasher& update(std::span<const std::uint8_t> bytes);
  Hasher& update(std::string_view bytes);

  // Finalising does not consume the state: more input may follow and the
  // hasher can be finalised again.
  Digest finalize() const;
  // `out.size()` bytes of extended output starting at byte `seek`; the first
  // 32 bytes at seek 0 equal finalize().
  void finalize_xof(std::span<std::uint8_t> out, std::uint64_t seek = 0) const;

  void reset();

 private:
  using Words = std::array<std::uint32_t, 8>;

  void push_chunk_cv(Words cv, std::uint64_t total_chunks);

  // The chunk being filled.
  Words chunk_cv_;
  std::uint64_t chunk_counter_ = 0;
  std::array<std::uint8_t, kBlockLen> block_{};
  std::size_t block_len_ = 0;
  std::size_t blocks_compressed_ = 0;
  // Chaining values of complete subtrees, largest first; at most one per
  // bit of the chunk count.
  std::vector<Words> cv_stack_;
};

Digest hash(std::string_view bytes);
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace quorvel::blake3
