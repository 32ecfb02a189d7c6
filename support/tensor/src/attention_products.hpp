// The two products of an attention block. OpenBLAS packs both operands on
// every call, and these calls are small (a block of queries against one
// head's keys, 64 wide); where it does not know the processor it also falls
// back to its oldest kernels. On AVX-512 they run on kernels of our own that
// read the operands in place and skip keys no row of a tile can see.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvel::tensor::detail {

// Keys [first, last) of one query row; the others get zero weight.
struct KeyRange {
  std::uint32_t first = 0, last = 0;
};

// s[rows, keys] (row stride lds) = scale * q[rows, d] * k[keys, d]^T, rows
// and keys with strides ldq and ldk. With `ranges`, row i needs only its
// keys; the rest of its scores may be left unwritten.
void attention_scores(const float* q, std::size_t ldq, std::size_t rows, const float* k, std::size_t ldk,
                      std::size_t keys, std::size_t d, float scale, float* s, std::size_t lds,
                      const KeyRange* ranges);

// o[rows, d] (row stride ldo) = p[rows, keys] * v[keys, d], p with stride
// ldp and v with stride ldv. With `ranges`, row i's weights outside its keys
// are zero and may be skipped.
void attention_values(const float* p, std::size_t ldp, std::size_t rows, const float* v, std::size_t ldv,
                      std::size_t keys, std::size_t d, float* o, std::size_t ldo, const KeyRange* ranges);

// Whether the kernels of our own run here (for tests: the other path is OpenBLAS).
bool attention_kernels_supported();

// Runs the OpenBLAS path even where the kernels would run (tests compare the two).
void force_blas_attention(bool on);

}  // namespace quorvel::tensor::detail
