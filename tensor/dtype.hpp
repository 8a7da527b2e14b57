// Element types of the tensor library and the exact conversions between the
// 16-bit float formats and f32.
//
// Plain dtypes (f64, f32, f16, bf16, u8, u32, i64, f8_e4m3, f8_e5m2) have
// one element per `dtype_size` bytes. Block-quantized dtypes (the GGUF block formats) store
// `dtype_block_elems` elements in `dtype_block_bytes` bytes; a tensor of such
// a dtype is always contiguous and its last extent is a multiple of the block
// length. Besides creation from bytes and the weight stores, only to_dtype
// (to and from float dtypes), linear/matmul with a block weight and
// embedding on a block table take them (tensor/quant.hpp); every other
// operation refuses them with a dtype error. The 8-bit floats are storage
// formats in the same way: every value of both is a bf16 value, and linear
// and matmul take such a weight by widening it to bf16 first (the products
// of the bf16 widening, bit for bit); to_dtype widens them to any float
// dtype; views, copies, cat and device transfers move their bytes; every
// other operation refuses them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace zelv_tensor {

enum class DType : std::uint8_t {
  F64,
  F32,
  F16,
  BF16,
  U8,
  U32,
  I64,
  // Block-quantized formats of GGUF weights (layouts in tensor/quant.hpp).
  Q4_0,
  Q4_1,
  Q5_0,
  Q5_1,
  Q8_0,
  Q8_1,
  Q2K,
  Q3K,
  Q4K,
  Q5K,
  Q6K,
  Q8K,
  // 8-bit floats as safetensors files store them (F8_E4M3 as torch's
  // float8_e4m3fn: no infinities, S.1111.111 is NaN; F8_E5M2 with IEEE
  // infinities and NaNs). Held as stored; see `is_f8`.
  F8E4M3,
  F8E5M2,
};

struct DTypeInfo {
  std::string_view name;   // "f32", "bf16", "q4k", ...
  std::uint32_t block_elems;  // elements per block (1 for plain dtypes)
  std::uint32_t block_bytes;  // bytes per block (the element size for plain dtypes)
  bool is_float;           // f64, f32, f16, bf16
  bool is_quantized;       // block-quantized
};

const DTypeInfo& dtype_info(DType dt);
inline std::string_view dtype_name(DType dt) { return dtype_info(dt).name; }
inline bool is_float(DType dt) { return dtype_info(dt).is_float; }
inline bool is_quantized(DType dt) { return dtype_info(dt).is_quantized; }
inline bool is_f8(DType dt) { return dt == DType::F8E4M3 || dt == DType::F8E5M2; }
// Bytes of one element of a plain dtype (0 for block-quantized dtypes).
inline std::size_t dtype_size(DType dt) {
  const auto& i = dtype_info(dt);
  return i.block_elems == 1 ? i.block_bytes : 0;
}
// Bytes needed by `elems` elements; nullopt when `elems` is not a whole
// number of blocks or the size overflows.
std::optional<std::size_t> dtype_storage_bytes(DType dt, std::uint64_t elems);
// Parses a dtype name as written by `dtype_name` ("f32", "bf16", ...).
std::optional<DType> parse_dtype(std::string_view name);

// ---------------------------------------------------------------------------
// 16-bit floats. Narrowing rounds to nearest, ties to even, exactly as torch
// does: overflow gives infinity, tiny values become f16 subnormals or signed
// zero, NaN stays NaN (quiet). Widening is exact.

inline std::uint32_t f32_bits(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}
inline float f32_from_bits(std::uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

inline float f16_to_f32(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  const std::uint32_t exp = (h >> 10) & 0x1fu;
  std::uint32_t mant = h & 0x3ffu;
  if (exp == 0x1f) return f32_from_bits(sign | 0x7f800000u | (mant << 13));  // inf / nan
  if (exp != 0) return f32_from_bits(sign | ((exp + 112) << 23) | (mant << 13));
  if (mant == 0) return f32_from_bits(sign);
  // Subnormal: value = mant * 2^-24, exactly representable in f32.
  const float v = static_cast<float>(mant) * 5.9604644775390625e-8f;
  return sign ? -v : v;
}

inline std::uint16_t f32_to_f16(float f) {
  const std::uint32_t x = f32_bits(f);
  const std::uint16_t sign = static_cast<std::uint16_t>((x >> 16) & 0x8000u);
  const std::uint32_t ax = x & 0x7fffffffu;
  if (ax >= 0x7f800000u) {  // inf or nan
    return static_cast<std::uint16_t>(sign | 0x7c00u | (ax > 0x7f800000u ? 0x200u : 0u));
  }
  if (ax >= 0x477ff000u) return static_cast<std::uint16_t>(sign | 0x7c00u);  // rounds to inf
  if (ax < 0x38800000u) {
    // Result is an f16 subnormal (or zero): align to 2^-24 units, RNE.
    // Adding 0.5f (2^-1) shifts the mantissa so that the FPU's own
    // round-to-nearest-even performs the rounding at the 2^-24 position.
    const float r = f32_from_bits(ax) + 0.5f;
    return static_cast<std::uint16_t>(sign | static_cast<std::uint16_t>(f32_bits(r) - 0x3f000000u));
  }
  const std::uint32_t mant_odd = (ax >> 13) & 1u;
  std::uint32_t v = ax + 0xc8000fffu + mant_odd;  // rebias exponent (-112 << 23) and round
  return static_cast<std::uint16_t>(sign | static_cast<std::uint16_t>(v >> 13));
}

inline float bf16_to_f32(std::uint16_t b) { return f32_from_bits(static_cast<std::uint32_t>(b) << 16); }

inline std::uint16_t f32_to_bf16(float f) {
  const std::uint32_t x = f32_bits(f);
  if ((x & 0x7fffffffu) > 0x7f800000u) return static_cast<std::uint16_t>(((x >> 16) & 0x8000u) | 0x7fc0u);
  const std::uint32_t rounding = 0x7fffu + ((x >> 16) & 1u);
  return static_cast<std::uint16_t>((x + rounding) >> 16);
}

// ---------------------------------------------------------------------------
// 8-bit floats: sign, `eb` exponent bits (bias 2^(eb-1) - 1) and 7 - eb
// mantissa bits, subnormals at the smallest exponent. The bf16 bits of the
// value, exact (bf16 has the wider exponent and the longer mantissa); every
// NaN gives bf16's positive quiet NaN 0x7fc0. Callable from device code.

#if defined(__CUDACC__)
#define ZELV_HOST_DEVICE __host__ __device__
#else
#define ZELV_HOST_DEVICE
#endif

ZELV_HOST_DEVICE constexpr std::uint16_t f8_to_bf16_bits(std::uint8_t b, bool e4m3) {
  const int eb = e4m3 ? 4 : 5, mb = 7 - eb, bias = (1 << (eb - 1)) - 1;
  const int e = (b >> mb) & ((1 << eb) - 1), m = b & ((1 << mb) - 1);
  const auto sign = static_cast<std::uint16_t>((b & 0x80) << 8);
  if (e4m3 && e == 15 && m == 7) return 0x7fc0;
  if (!e4m3 && e == 31) return m ? std::uint16_t{0x7fc0} : static_cast<std::uint16_t>(sign | 0x7f80);
  if (e == 0 && m == 0) return sign;
  int exp = e - bias + 127, frac = m << (7 - mb);  // normal numbers
  if (e == 0) {
    // m 2^(1 - bias - mb): its leading one at bit p becomes the implicit bit.
    int p = mb - 1;
    while (!((m >> p) & 1)) --p;
    exp = p + 1 - bias - mb + 127;
    frac = (m ^ (1 << p)) << (7 - p);
  }
  return static_cast<std::uint16_t>(sign | (exp << 7) | frac);
}

}  // namespace zelv_tensor
