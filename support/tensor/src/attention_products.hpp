// The two products of an attention block on AVX-512 kernels of our own.
// OpenBLAS packs both operands on every call, and these calls are small (a
// block of queries against one head's keys, 64 wide); where it does not know
// the processor it also falls back to its oldest kernels. Here every head's
// keys are transposed once per pass, the operands are read in place, and a
// row tile skips the keys none of its rows can see.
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

// The keys of every sequence and head of a pass, transposed: head h of
// sequence s is [d, ld(s)], key j of the sequence in column j.
class TransposedKeys {
 public:
  TransposedKeys(ComputePool& pool, const float* k, std::size_t ld_qkv, std::span<const std::size_t> starts,
                 std::size_t heads, std::size_t d);
  const float* head(std::size_t s, std::size_t h) const { return buf_.get() + at_[s] + h * d_ * ld(s); }
  std::size_t ld(std::size_t s) const;

 private:
  std::span<const std::size_t> starts_;
  std::size_t d_;
  std::vector<std::size_t> at_;
  Scratch buf_;
};

// s[rows, keys] (row stride lds) = scale * q[rows, d] * k^T, with kt the
// keys transposed ([d, ld_kt], key j in column j). Row i needs only its keys
// `ranges[i]`; the rest of its scores may be left unwritten.
void attention_scores(const float* q, std::size_t ldq, std::size_t rows, const float* kt, std::size_t ld_kt,
                      std::size_t keys, std::size_t d, float scale, float* s, std::size_t lds, const KeyRange* ranges);

// o[rows, d] (row stride ldo) = p[rows, keys] * v[keys, d], p with stride
// ldp and v with stride ldv. Row i's weights outside `ranges[i]` are zero
// and may be skipped.
void attention_values(const float* p, std::size_t ldp, std::size_t rows, const float* v, std::size_t ldv,
                      std::size_t keys, std::size_t d, float* o, std::size_t ldo, const KeyRange* ranges);

}  // namespace quorvel::tensor::detail
