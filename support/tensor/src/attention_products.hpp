// The two products of an attention block on AVX-512 kernels of our own.
// OpenBLAS packs both operands on every call, and these calls are small (a
// block of queries against one head's keys, 64 wide); where it does not know
// the processor it also falls back to its oldest kernels. Here every head's
// keys and values are laid out once per pass, and a row tile skips the keys
// none of its rows can see.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "packed.hpp"
#include "quorvel/tensor/pool.hpp"

namespace quorvel::tensor::detail {

// Keys [first, last) of one query row; the others get zero weight.
struct KeyRange {
  std::uint32_t first = 0, last = 0;
};

// Whether the kernels run here; OpenBLAS serves the other processors.
bool attention_kernels_supported();

// Runs the OpenBLAS path even where the kernels would run (tests compare the two).
void force_blas_attention(bool on);

// Query rows per attention task: fewer for long sequences, so a task's
// scores ([rows, keys]) stay in the second-level cache.
std::size_t query_block(std::size_t keys);

// Every head's keys and values of a pass, laid out for the kernels: the
// keys of head h of sequence s transposed in panels of 32 keys ([d, 32]
// each, key j in panel j / 32), its values as [len, d]. Each is one
// contiguous run, so a block of keys stays on few pages.
class HeadOperands {
 public:
  HeadOperands(ComputePool& pool, const float* qkv, std::size_t ld_qkv, std::span<const std::size_t> starts,
               std::size_t heads, std::size_t d);
  const float* key_panels(std::size_t s, std::size_t h) const { return keys_.get() + at(s, h, true); }
  const float* values(std::size_t s, std::size_t h) const { return values_.get() + at(s, h, false); }

 private:
  std::size_t at(std::size_t s, std::size_t h, bool keys) const;
  std::span<const std::size_t> starts_;
  std::size_t heads_, d_;
  std::vector<std::size_t> key_at_;  // each sequence's first panel, then the end
  Scratch keys_, values_;
};

// s[rows, keys] (row stride lds) = scale * q[rows, d] * k^T for keys
// [key0, key0 + keys) of a head, given its key panels; key key0 + j lands
// in column j. Row i needs only its keys `ranges[i]` (offsets from key0);
// the rest of its scores may be left unwritten.
void attention_scores(const float* q, std::size_t ldq, std::size_t rows, const float* panels, std::size_t key0,
                      std::size_t keys, std::size_t d, float scale, float* s, std::size_t lds,
                      const KeyRange* ranges);

// o[rows, d] (row stride ldo) = p[rows, keys] * v[keys, d], p with stride
// ldp and v with stride ldv. Row i's weights outside `ranges[i]` are zero
// and may be skipped.
void attention_values(const float* p, std::size_t ldp, std::size_t rows, const float* v, std::size_t ldv,
                      std::size_t keys, std::size_t d, float* o, std::size_t ldo, const KeyRange* ranges);

}  // namespace quorvel::tensor::detail
