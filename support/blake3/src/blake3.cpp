/*
 * Computes BLAKE3 digests by building the chunk tree incrementally. `compress` is the single
 * primitive: chunks chain it over 64-byte blocks, and parent nodes apply it to two concatenated
 * child chaining values. `Hasher` holds the chunk being filled plus a stack of finished subtree
 * values, and folds them together only when finalized, so finalizing leaves the state untouched.
 * `Output` delays the last compression of a node so that the node which turns out to be the root
 * can run it with the root flag, and with a chosen block counter for extended output.
 */
#include "quorvel/blake3.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace quorvel::blake3 {

namespace {

using Words = std::array<std::uint32_t, 8>;
using BlockWords = std::array<std::uint32_t, 16>;

constexpr Words kIv = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                       0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};
// Message-word order for the next round; compress applies it after each of the first six rounds.
constexpr std::array<std::size_t, 16> kPermutation = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

constexpr std::uint32_t kChunkStart = 1u << 0;
constexpr std::uint32_t kChunkEnd = 1u << 1;
constexpr std::uint32_t kParent = 1u << 2;
constexpr std::uint32_t kRoot = 1u << 3;

// Mixes four state words with two message words. The rotation amounts 16, 12, 8 and 7 and all
// additions are mod 2^32 on uint32_t.
inline void g(std::array<std::uint32_t, 16>& s, std::size_t a, std::size_t b, std::size_t c, std::size_t d,
              std::uint32_t mx, std::uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = std::rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = std::rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = std::rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = std::rotr(s[b] ^ s[c], 7);
}

// State layout is cv, four IV words, the 64-bit counter split low/high, the block length and the
// flags. The full 16 words are returned because the upper half feeds extended output.
std::array<std::uint32_t, 16> compress(const Words& cv, const BlockWords& block, std::uint64_t counter,
                                       std::uint32_t block_len, std::uint32_t flags) {
  std::array<std::uint32_t, 16> s = {cv[0],  cv[1],  cv[2],  cv[3],
                                     cv[4],  cv[5],  cv[6],  cv[7],
                                     kIv[0], kIv[1], kIv[2], kIv[3],
                                     static_cast<std::uint32_t>(counter), static_cast<std::uint32_t>(counter >> 32),
                                     block_len, flags};
  BlockWords m = block;
  // Seven rounds: four column mixes, then four diagonal mixes.
  for (int round = 0; round < 7; ++round) {
    g(s, 0, 4, 8, 12, m[0], m[1]);
    g(s, 1, 5, 9, 13, m[2], m[3]);
    g(s, 2, 6, 10, 14, m[4], m[5]);
    g(s, 3, 7, 11, 15, m[6], m[7]);
    g(s, 0, 5, 10, 15, m[8], m[9]);
    g(s, 1, 6, 11, 12, m[10], m[11]);
    g(s, 2, 7, 8, 13, m[12], m[13]);
    g(s, 3, 4, 9, 14, m[14], m[15]);
    // The last round needs no permuted words, so the permutation is skipped there.
    if (round < 6) {
      BlockWords next;
      for (std::size_t i = 0; i < 16; ++i) next[i] = m[kPermutation[i]];
      m = next;
    }
  }
  // Upper words absorb the input cv. Words 0..7 are the new chaining value; words 8..15 serve only
  // root output.
  for (std::size_t i = 0; i < 8; ++i) {
    s[i] ^= s[i + 8];
    s[i + 8] ^= cv[i];
  }
  return s;
}

// Reads 64 bytes as sixteen little-endian words. Callers pass the zero-filled block_, so a partial
// block is zero-padded.
BlockWords load_block(const std::uint8_t* bytes) {
  BlockWords w;
  for (std::size_t i = 0; i < 16; ++i) {
    const std::uint8_t* p = bytes + 4 * i;
    w[i] = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
  }
  return w;
}

Words first_eight(const std::array<std::uint32_t, 16>& s) {
  Words w;
  std::copy_n(s.begin(), 8, w.begin());
  return w;
}

// What a node hands to its parent, or, with the root flag, the output.
struct Output {
  Words cv;
  BlockWords block;
  std::uint64_t counter;
  std::uint32_t block_len;
  std::uint32_t flags;

  Words chaining_value() const { return first_eight(compress(cv, block, counter, block_len, flags)); }

  void root_bytes(std::span<std::uint8_t> out, std::uint64_t seek) const {
    std::uint64_t block_index = seek / kBlockLen;
    std::size_t skip = static_cast<std::size_t>(seek % kBlockLen);
    std::size_t written = 0;
    while (written < out.size()) {
      // The counter field is ignored here and replaced by the output block index. Example: seek 37
      // and 100 bytes gives block 0 from byte 37 (27 bytes), all of block 1 (64 bytes), then 9
      // bytes of block 2.
      auto words = compress(cv, block, block_index++, block_len, flags | kRoot);
      std::array<std::uint8_t, kBlockLen> bytes;
      for (std::size_t i = 0; i < 16; ++i)
        for (std::size_t b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<std::uint8_t>(words[i] >> (8 * b));
      std::size_t take = std::min(kBlockLen - skip, out.size() - written);
      std::memcpy(out.data() + written, bytes.data() + skip, take);
      written += take;
      skip = 0;
    }
  }
};

// A parent compresses left||right as one full block, keyed by the IV, with counter 0.
Output parent_output(const Words& left, const Words& right) {
  BlockWords block;
  std::copy(left.begin(), left.end(), block.begin());
  std::copy(right.begin(), right.end(), block.begin() + 8);
  return Output{kIv, block, 0, static_cast<std::uint32_t>(kBlockLen), kParent};
}

}  // namespace

Hasher::Hasher() { reset(); }

void Hasher::reset() {
  chunk_cv_ = kIv;
  chunk_counter_ = 0;
  block_.fill(0);
  block_len_ = 0;
  blocks_compressed_ = 0;
  cv_stack_.clear();
}

// total_chunks counts chunks including this one, so it is at least 1 and the loop ends. Example:
// the fourth chunk (binary 100) merges with the third chunk's value, then with the pair below it,
// leaving one entry for four chunks.
void Hasher::push_chunk_cv(Words cv, std::uint64_t total_chunks) {
  // Each trailing zero bit of the chunk count closes one complete subtree.
  while ((total_chunks & 1) == 0) {
    cv = parent_output(cv_stack_.back(), cv).chaining_value();
    cv_stack_.pop_back();
    total_chunks >>= 1;
  }
  cv_stack_.push_back(cv);
}

Hasher& Hasher::update(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    // A full chunk or block is compressed only once more input arrives, so
    // the last one can still take the root flag.
    if (blocks_compressed_ * kBlockLen + block_len_ == kChunkLen) {
      Output out{chunk_cv_, load_block(block_.data()), chunk_counter_, static_cast<std::uint32_t>(block_len_),
                 kChunkEnd};
      push_chunk_cv(out.chaining_value(), chunk_counter_ + 1);
      chunk_cv_ = kIv;
      ++chunk_counter_;
      block_.fill(0);
      block_len_ = 0;
      blocks_compressed_ = 0;
    }
    if (block_len_ == kBlockLen) {
      // The first block of a chunk carries the chunk-start flag; later blocks carry none.
      std::uint32_t flags = blocks_compressed_ == 0 ? kChunkStart : 0;
      chunk_cv_ = first_eight(compress(chunk_cv_, load_block(block_.data()), chunk_counter_,
                                       static_cast<std::uint32_t>(kBlockLen), flags));
      ++blocks_compressed_;
      block_.fill(0);
      block_len_ = 0;
    }
    std::size_t take = std::min(kBlockLen - block_len_, left);
    std::memcpy(block_.data() + block_len_, p, take);
    block_len_ += take;
    p += take;
    left -= take;
  }
  return *this;
}

Hasher& Hasher::update(std::string_view bytes) {
  return update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void Hasher::finalize_xof(std::span<std::uint8_t> out, std::uint64_t seek) const {
  // The pending chunk is finished here without being stored. With no input this is chunk 0,
  // holding an empty block with both the start and end flags.
  std::uint32_t flags = kChunkEnd | (blocks_compressed_ == 0 ? kChunkStart : 0);
  Output node{chunk_cv_, load_block(block_.data()), chunk_counter_, static_cast<std::uint32_t>(block_len_), flags};
  // Folds from the most recent (smallest) subtree down to the oldest, so the last parent formed
  // becomes the root.
  for (auto it = cv_stack_.rbegin(); it != cv_stack_.rend(); ++it) node = parent_output(*it, node.chaining_value());
  node.root_bytes(out, seek);
}

Digest Hasher::finalize() const {
  Digest d;
  // A 32-byte span at seek 0, matching the prefix of the extended output.
  finalize_xof(d);
  return d;
}

Digest hash(std::string_view bytes) { return Hasher().update(bytes).finalize(); }

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace quorvel::blake3
