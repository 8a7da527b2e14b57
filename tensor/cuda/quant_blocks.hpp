// Block-quantized weights on the device: the GGUF formats' block sizes, and
// the decoding of a block staged in shared memory into the unpacked form
// every product reads (per group of 16 elements the values, a scale sc and a
// minimum mn, element = sc (u - zero) - mn), shared by the products of
// quant.cu and quant_rows16.cu (the .cu files of tensor/cuda only).
#pragma once

#include "tensor/cuda/common.hpp"

namespace zelv_tensor::cuda {

// The CPU's 8-bit input form of a block of the input whose largest
// magnitude is amax (a NaN counted as an infinity): step amax / 127, values
// round(x / step) within +-127; a block that is not finite gets a NaN step
// and zero values.
struct ActStep {
  float step, inv;
  bool finite;
  __device__ __forceinline__ float stored() const { return finite ? step : __int_as_float(0x7fc00000); }
};
__device__ __forceinline__ ActStep act_step(float amax) {
  ActStep s;
  s.finite = amax <= 3.40282347e+38f;
  s.step = amax / 127.0f;
  s.inv = s.step > 0.0f ? 1.0f / s.step : 0.0f;
  return s;
}
// The value as an int, and (the input's f16 pass) as a float: an integer,
// -0 made +0; both from the same scaled, clamped value.
__device__ __forceinline__ float act_scaled(float v, const ActStep& s) {
  float r = v * s.inv;
  r = r < 127.0f ? r : 127.0f;
  return r > -127.0f ? r : -127.0f;
}
__device__ __forceinline__ int act_value(float v, const ActStep& s) {
  return s.finite ? static_cast<int>(rintf(act_scaled(v, s))) : 0;
}
__device__ __forceinline__ float act_rounded(float v, const ActStep& s) {
  return s.finite ? rintf(act_scaled(v, s)) + 0.0f : 0.0f;
}

// The float with bits `bits`, less b (the bits go in as they are, with no
// move between register kinds).
__device__ __forceinline__ float sub_bits(std::uint32_t bits, float b) {
  float r;
  asm("sub.rn.f32 %0, %1, %2;" : "=f"(r) : "r"(bits), "f"(b));
  return r;
}

// The aligned 16-byte unit at ua of the weight [lo, hi): read whole inside,
// by bytes where it reaches outside (those bytes 0).
__device__ __forceinline__ uint4 weight_unit(std::uintptr_t ua, std::uintptr_t lo, std::uintptr_t hi) {
  if (ua >= lo && ua + 16 <= hi) return *reinterpret_cast<const uint4*>(ua);
  std::uint32_t word[4] = {0, 0, 0, 0};
#pragma unroll
  for (int b = 0; b < 16; ++b)
    if (ua + b >= lo && ua + b < hi)
      word[b >> 2] |= static_cast<std::uint32_t>(*reinterpret_cast<const std::uint8_t*>(ua + b)) << (8 * (b & 3));
  return make_uint4(word[0], word[1], word[2], word[3]);
}

template <DType D> struct Fmt;
template <> struct Fmt<DType::Q4_0> { static constexpr int elems = 32, bytes = 18; };
template <> struct Fmt<DType::Q4_1> { static constexpr int elems = 32, bytes = 20; };
template <> struct Fmt<DType::Q5_0> { static constexpr int elems = 32, bytes = 22; };
template <> struct Fmt<DType::Q5_1> { static constexpr int elems = 32, bytes = 24; };
template <> struct Fmt<DType::Q8_0> { static constexpr int elems = 32, bytes = 34; };
template <> struct Fmt<DType::Q8_1> { static constexpr int elems = 32, bytes = 36; };
template <> struct Fmt<DType::Q2K> { static constexpr int elems = 256, bytes = 84; };
template <> struct Fmt<DType::Q3K> { static constexpr int elems = 256, bytes = 110; };
template <> struct Fmt<DType::Q4K> { static constexpr int elems = 256, bytes = 144; };
template <> struct Fmt<DType::Q5K> { static constexpr int elems = 256, bytes = 176; };
template <> struct Fmt<DType::Q6K> { static constexpr int elems = 256, bytes = 210; };
template <> struct Fmt<DType::Q8K> { static constexpr int elems = 256, bytes = 292; };

// The offset of a format's stored values: element = sc (u - zero) - mn for
// the unsigned bytes u that decode_words gives (the 8-bit formats: signed
// bytes, zero 0).
template <DType D>
__host__ __device__ constexpr int zero_of() {
  return D == DType::Q4_0 ? 8 : D == DType::Q5_0 ? 16 : D == DType::Q3K ? 4 : D == DType::Q6K ? 32 : 0;
}

// u (bit 4 of each byte clear) with bit b (b < 4) of h set at bit 4 of byte b:
// the multiply puts bit b of h & 15 at bit 8b + 4 (among others), and one
// lop3 keeps those bits and adds them to u
__device__ __forceinline__ std::uint32_t with_fifth_bits(std::uint32_t u, std::uint32_t h) {
  std::uint32_t r;
  asm("lop3.b32 %0, %1, %2, %3, 0xF8;" : "=r"(r) : "r"(u), "r"((h & 15u) * 0x02040810u), "n"(0x10101010u));  // a | (b & c)
  return r;
}

// A block staged at byte `off` of s: words read at byte offsets c from its
// start that are multiples of 4, all with the block's one byte selector.
struct Staged {
  const std::uint32_t* w;  // the word holding the block's first byte
  const std::uint8_t* b;   // the block's first byte
  unsigned sel;            // bytes (off & 3) .. + 3 of a word pair
  __device__ __forceinline__ Staged(const std::uint32_t* s, int off)
      : w(s + (off >> 2)), b(reinterpret_cast<const std::uint8_t*>(s) + off), sel(0x3210u + 0x1111u * (off & 3)) {}
  template <int N>
  __device__ __forceinline__ void words(int c, std::uint32_t (&out)[N]) const {
    const std::uint32_t* p = w + (c >> 2);
    std::uint32_t prev = p[0];
    for (int j = 0; j < N; ++j) {
      const std::uint32_t next = p[j + 1];
      out[j] = __byte_perm(prev, next, sel);
      prev = next;
    }
  }
  __device__ __forceinline__ std::uint32_t word(int c) const {
    std::uint32_t o[1];
    words<1>(c, o);
    return o[0];
  }
  __device__ __forceinline__ int byte(int c) const { return b[c]; }
  // f16 fields; with nan_bits false a NaN comes out as the conversion
  // instruction's NaN (its payload not kept: enough for a product's scales)
  template <bool nan_bits = true>
  __device__ __forceinline__ float f16(int c) const {
    const auto h = static_cast<std::uint16_t>(word(c));
    if constexpr (nan_bits) return d_f16_to_f32(h);
    return __half2float(__ushort_as_half(h));
  }
  template <bool nan_bits = true>
  __device__ __forceinline__ void f16_pair(int c, float& lo, float& hi) const {
    const std::uint32_t v = word(c);
    if constexpr (nan_bits) {
      lo = d_f16_to_f32(static_cast<std::uint16_t>(v));
      hi = d_f16_to_f32(static_cast<std::uint16_t>(v >> 16));
    } else {
      const float2 f = __half22float2(*reinterpret_cast<const __half2*>(&v));
      lo = f.x, hi = f.y;
    }
  }
};

// Group g's integer sub-scale sv and minimum mv in a 256-element block with
// integer sub-scales (Q2K, Q3K, Q4K, Q5K, Q6K), and the block's f32 scale d and
// minimum's step dmin: the group's scale is d sv, its minimum dmin mv
// (nan_bits: see Staged::f16).
template <DType D, bool nan_bits = true>
__device__ __forceinline__ void sub_scales(const Staged& k, int g, int& sv, int& mv, float& d, float& dmin) {
  if constexpr (D == DType::Q2K) {
    const int sb = k.byte(g);
    sv = sb & 15, mv = sb >> 4;
    k.f16_pair<nan_bits>(80, d, dmin);
  } else if constexpr (D == DType::Q3K) {
    const int low = (k.byte(96 + (g & 7)) >> (4 * (g >> 3))) & 15;  // no branch: lanes differ in g
    const int high = (k.byte(104 + (g & 3)) >> (2 * (g >> 2))) & 3;
    sv = (low | (high << 4)) - 32, mv = 0;
    d = k.f16<nan_bits>(108), dmin = 0.0f;
  } else if constexpr (D == DType::Q6K) {
    sv = static_cast<std::int8_t>(k.byte(192 + g)), mv = 0;
    d = k.f16<nan_bits>(208), dmin = 0.0f;
  } else {
    static_assert(D == DType::Q4K || D == DType::Q5K);
    const int kk = g >> 1;
    // no branch on kk < 4 (lanes differ in g): bytes kk, 4 + kk, 8 + kk read for both forms
    const int b0 = k.byte(kk), b1 = k.byte(4 + kk), b2 = k.byte(8 + kk);
    sv = kk < 4 ? (b1 & 63) : ((b2 & 15) | ((b0 >> 6) << 4));
    mv = kk < 4 ? (b2 & 63) : ((b2 >> 4) | ((b1 >> 6) << 4));
    k.f16_pair<nan_bits>(0, d, dmin);
  }
}

// Group g (16 elements) of the block at byte `off` of s, as decode_group
// gives it: the scale and minimum, and words j0 .. j0 + N - 1 of its values
// (word j: elements 4j .. 4j + 3, one byte each, zero_of<D>() above the
// value; signed bytes for the 8-bit formats). nan_bits false: a NaN scale
// or minimum without its payload (see Staged::f16). aligned (Q4_1, Q5_1, whose
// fields all start at multiples of 4 bytes): off is a multiple of 4, and the
// words are read as they are.
template <DType D, int N, bool nan_bits = true, bool aligned = false>
__device__ __forceinline__ void decode_words(const std::uint32_t* s, int off, int g, int j0, std::uint32_t (&q)[N],
                                             float& sc, float& mn) {
  static_assert(!aligned || D == DType::Q4_1 || D == DType::Q5_1);
  mn = 0.0f;
  const Staged k(s, off);
  if constexpr (D == DType::Q4_0 || D == DType::Q5_0 || D == DType::Q8_0) {
    // fields after the 2-byte scale: read from a view 2 bytes on
    const Staged k2(s, off + 2);
    sc = k.f16<nan_bits>(0);
    std::uint32_t w[N];
    if constexpr (D == DType::Q8_0) {
      k2.words<N>(16 * g + 4 * j0, q);
    } else {
      constexpr bool five = D == DType::Q5_0;
      k2.words<N>((five ? 4 : 0) + 4 * j0, w);
      const std::uint32_t qh = five ? k2.word(0) : 0u;
      for (int j = 0; j < N; ++j) {
        std::uint32_t u = (w[j] >> (4 * g)) & 0x0f0f0f0fu;
        if (five) u = with_fifth_bits(u, qh >> (16 * g + 4 * (j0 + j)));
        q[j] = u;
      }
    }
  } else if constexpr (D == DType::Q4_1 || D == DType::Q5_1) {
    constexpr bool five = D == DType::Q5_1;
    std::uint32_t w[N], qh = 0u;
    if constexpr (aligned) {
      const std::uint32_t* b = s + (off >> 2);
      const std::uint32_t h2 = b[0];
      if constexpr (nan_bits) {
        sc = d_f16_to_f32(static_cast<std::uint16_t>(h2)), mn = d_f16_to_f32(static_cast<std::uint16_t>(h2 >> 16));
      } else {
        const float2 f = __half22float2(*reinterpret_cast<const __half2*>(&h2));
        sc = f.x, mn = f.y;
      }
      for (int j = 0; j < N; ++j) w[j] = b[(five ? 2 : 1) + j0 + j];
      if (five) qh = b[1];
    } else {
      k.f16_pair<nan_bits>(0, sc, mn);
      k.words<N>((five ? 8 : 4) + 4 * j0, w);
      if (five) qh = k.word(4);
    }
    mn = -mn;
    for (int j = 0; j < N; ++j) {
      std::uint32_t u = (w[j] >> (4 * g)) & 0x0f0f0f0fu;
      if (five) u = with_fifth_bits(u, qh >> (16 * g + 4 * (j0 + j)));
      q[j] = u;
    }
  } else if constexpr (D == DType::Q8_1) {
    sc = k.f16<nan_bits>(0);
    k.words<N>(4 + 16 * g + 4 * j0, q);
  } else if constexpr (D == DType::Q2K || D == DType::Q3K) {
    const int half = g >> 3, shift = 2 * ((g & 7) >> 1), lo16 = 16 * (g & 1);
    std::uint32_t w[N];
    k.words<N>((D == DType::Q2K ? 16 : 32) + 32 * half + lo16 + 4 * j0, w);
    int sv, mv;
    float d, dmin;
    sub_scales<D, nan_bits>(k, g, sv, mv, d, dmin);
    sc = d * static_cast<float>(sv);
    if constexpr (D == DType::Q2K) {
      mn = dmin * static_cast<float>(mv);
      for (int j = 0; j < N; ++j) q[j] = (w[j] >> shift) & 0x03030303u;
    } else {
      std::uint32_t h[N];
      k.words<N>(lo16 + 4 * j0, h);
      // v - (bit set ? 0 : 4) = (v | bit << 2) - 4, the 4 as zero_of; the bit, 4 half + shift / 2 of each
      // byte, to bit 2: h rotated right by 4 half + shift / 2 - 2
      for (int j = 0; j < N; ++j)
        q[j] = ((w[j] >> shift) & 0x03030303u) |
               (__funnelshift_r(h[j], h[j], static_cast<unsigned>(4 * half + (shift >> 1) + 30)) & 0x04040404u);
    }
  } else if constexpr (D == DType::Q4K || D == DType::Q5K) {
    constexpr bool five = D == DType::Q5K;
    const int jj = g >> 2, r = g & 3, lo16 = 16 * (r & 1);
    int sv, mv;
    float d, dmin;
    sub_scales<D, nan_bits>(k, g, sv, mv, d, dmin);
    sc = d * static_cast<float>(sv);
    mn = dmin * static_cast<float>(mv);
    std::uint32_t w[N];
    k.words<N>((five ? 48 : 16) + 32 * jj + lo16 + 4 * j0, w);
    std::uint32_t h[N];
    if (five) k.words<N>(16 + lo16 + 4 * j0, h);
    for (int j = 0; j < N; ++j) {
      std::uint32_t u = (w[j] >> (4 * (r >> 1))) & 0x0f0f0f0fu;
      // the high bit, 2 jj + r / 2 of each byte, to bit 4: h rotated right by 2 jj + r / 2 - 4
      if (five) u |= __funnelshift_r(h[j], h[j], static_cast<unsigned>(2 * jj + (r >> 1) + 28)) & 0x10101010u;
      q[j] = u;
    }
  } else if constexpr (D == DType::Q6K) {
    const int half = g >> 3, quarter = (g & 7) >> 1, lo16 = 16 * (g & 1);
    int sv, mv;
    float d, dmin;
    sub_scales<D, nan_bits>(k, g, sv, mv, d, dmin);
    sc = d * static_cast<float>(sv);
    std::uint32_t l[N], h[N];
    k.words<N>(64 * half + 32 * (quarter & 1) + lo16 + 4 * j0, l);
    k.words<N>(128 + 32 * half + lo16 + 4 * j0, h);
    // the high bits 2 quarter, 2 quarter + 1 of each byte to bits 4, 5: h rotated right by 2 quarter - 4
    for (int j = 0; j < N; ++j)
      q[j] = ((l[j] >> (4 * (quarter >> 1))) & 0x0f0f0f0fu) |
             (__funnelshift_r(h[j], h[j], static_cast<unsigned>(2 * quarter + 28)) & 0x30303030u);
  } else {
    static_assert(D == DType::Q8K);
    sc = __uint_as_float(k.word(0));
    k.words<N>(4 + 16 * g + 4 * j0, q);
  }
}

// fn(std::integral_constant<DType, dt>{}) for a block format.
template <class Fn>
Status with_format(DType dt, Fn&& fn) {
  switch (dt) {
    case DType::Q4_0: return fn(std::integral_constant<DType, DType::Q4_0>{});
    case DType::Q4_1: return fn(std::integral_constant<DType, DType::Q4_1>{});
    case DType::Q5_0: return fn(std::integral_constant<DType, DType::Q5_0>{});
    case DType::Q5_1: return fn(std::integral_constant<DType, DType::Q5_1>{});
    case DType::Q8_0: return fn(std::integral_constant<DType, DType::Q8_0>{});
    case DType::Q8_1: return fn(std::integral_constant<DType, DType::Q8_1>{});
    case DType::Q2K: return fn(std::integral_constant<DType, DType::Q2K>{});
    case DType::Q3K: return fn(std::integral_constant<DType, DType::Q3K>{});
    case DType::Q4K: return fn(std::integral_constant<DType, DType::Q4K>{});
    case DType::Q5K: return fn(std::integral_constant<DType, DType::Q5K>{});
    case DType::Q6K: return fn(std::integral_constant<DType, DType::Q6K>{});
    case DType::Q8K: return fn(std::integral_constant<DType, DType::Q8K>{});
    default: return zelv::err(std::string("no block format ") + std::string(dtype_name(dt)));
  }
}

// The many-row product in 16-bit tensor-core products (quant_rows16.cu):
// out (m, n) = x (m, k) w^T (+ bias), x contiguous f32 on the device, w the
// first byte of a block-quantized (n, k) weight of dtype dt with rows of
// row_bytes, bias (n) contiguous f32 or null. rows16_fits: whether its
// grid serves the shape (k a multiple of 32).
bool rows16_fits(std::int64_t m, std::int64_t k, std::int64_t n);
Status rows16_linear(DType dt, const float* x, std::int64_t m, std::int64_t k, const std::uint8_t* w, std::int64_t n,
                     std::int64_t row_bytes, const float* bias, float* out);

}  // namespace zelv_tensor::cuda
