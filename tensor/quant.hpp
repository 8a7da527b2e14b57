// Block-quantized weights: the codecs of the GGUF block formats, the
// process-wide product switch and the processor features the kernels use.
//
// Codecs work on host memory and any thread may call them. A run of `n`
// elements of a block dtype is n / dtype_block_elems whole blocks (n must be a
// multiple of the block length; the functions return an error otherwise).
//
// Layouts (all little-endian, f16 scales unless noted):
//   q4_0  d, 16 bytes: element j in the low nibble of byte j, element j+16 in
//         its high nibble; value (q - 8) d
//   q4_1  d, m, nibbles as q4_0; value q d + m
//   q5_0  d, u32 of fifth bits (bit j for element j), nibbles; (q - 16) d
//   q5_1  d, m, u32 of fifth bits, nibbles; q d + m
//   q8_0  d, 32 signed bytes; q d
//   q8_1  d, s (= d times the sum of the bytes), 32 signed bytes; q d
//   q2_k  16 bytes of 4-bit scale/min pairs, 64 bytes of 2-bit values walked
//         in two 128-element halves by shifts, d, dmin;
//         value d sc q - dmin m per 16 elements
//   q3_k  32 bytes of high bits, 64 bytes of 2-bit values, 12 bytes of 6-bit
//         scales (biased by 32), d; a set high bit means no -4
//   q4_k  d, dmin, 12 bytes of 6-bit scales and mins, 128 bytes of nibbles
//         (64-element chunks: low nibbles, then high nibbles); value
//         d sc q - dmin m per 32 elements
//   q5_k  as q4_k plus 32 bytes of fifth bits
//   q6_k  128 bytes of low nibbles, 64 bytes of 2-bit highs, 16 signed
//         scales, d; value d sc (q - 32) per 16 elements
//   q8_k  f32 d, 256 signed bytes, 16 i16 sums of 16 bytes each
//
// Quantizers use simple round-to-nearest scales chosen so that no value is
// clamped: every element comes back within half a quantization step (plus
// the f16 rounding of a stored minimum).
#pragma once

#include <cstdint>
#include <string>

#include "tensor/tensor.hpp"

namespace zelv_tensor {

// Dequantizes `n` elements of block dtype `dt` at `src` into f32.
Status dequantize_blocks(DType dt, const void* src, float* dst, std::int64_t n);
// Quantizes `n` f32 elements into blocks of `dt` at `dst`
// (dtype_storage_bytes(dt, n) bytes).
Status quantize_blocks(DType dt, const float* src, void* dst, std::int64_t n);

// The process-wide switch: when set, products with a block-quantized weight
// dequantize weight tiles and multiply in f32 instead of quantizing the input
// to 8-bit blocks and multiplying in integers. Read at each product; any
// thread may set it.
void set_force_dequantize(bool on);
bool force_dequantize();

// Processor features the CPU kernels use (false for what is disabled by
// ZELV_TENSOR_NO_SIMD=1 or absent).
struct CpuFeatures {
  bool avx = false;
  bool avx2 = false;
  bool fma = false;
  bool f16c = false;
  bool neon = false;
};
CpuFeatures cpu_features();

}  // namespace zelv_tensor
