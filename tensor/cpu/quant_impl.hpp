// Block decoding shared by the portable and the AVX2 builds of the quantized
// kernels. This file is included inside a namespace (cpu::portable in
// quant.cpp, cpu::avx2q in quant_avx2.cpp, which is compiled for AVX2 so that
// the same loops vectorise there); it includes nothing itself and, in the
// AVX2 build, calls no inline function shared with other files (builtins
// only), so that no AVX2-compiled copy of one can stand in for the portable.
//
// Unpacked form of a run of n elements: signed 8-bit values q[n] and, per
// group of 16 elements, a scale sc[n/16] and a minimum mn[n/16] such that
// element i = sc[i/16] * q[i] - mn[i/16]. Every block format fits it; the
// integer products and the dequantization both start from it, so they agree
// on what a block means.

// The AVX2 build converts with F16C itself rather than calling the shared
// inline conversion: a copy of that compiled for AVX2 could otherwise be the
// one the linker keeps for the whole program.
inline float le_f16(const std::uint8_t* p) {
  const auto h = static_cast<std::uint16_t>(p[0] | (p[1] << 8));
#if defined(__F16C__)
  return _cvtsh_ss(h);
#else
  return ::zelv_tensor::f16_to_f32(h);
#endif
}
inline std::uint32_t le_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// 6-bit scale and min k (0..7) of the 12 packed bytes of q4_k / q5_k.
inline void scale_min_k4(int k, const std::uint8_t* s, int& sc, int& m) {
  if (k < 4) {
    sc = s[k] & 63;
    m = s[k + 4] & 63;
  } else {
    sc = (s[k + 4] & 15) | ((s[k - 4] >> 6) << 4);
    m = (s[k + 4] >> 4) | ((s[k] >> 6) << 4);
  }
}

// 6-bit scale g (0..15) of the 12 packed bytes of q3_k, without its bias.
inline int scale_q3k(int g, const std::uint8_t* s) {
  const int low = g < 8 ? (s[g] & 15) : (s[g - 8] >> 4);
  const int high = (s[8 + (g & 3)] >> (2 * (g >> 2))) & 3;
  return low | (high << 4);
}

inline void unpack_block(::zelv_tensor::DType dt, const std::uint8_t* b, std::int8_t* q, float* sc, float* mn) {
  using ::zelv_tensor::DType;
  switch (dt) {
    case DType::Q4_0: {
      const float d = le_f16(b);
      const std::uint8_t* qs = b + 2;
      for (int j = 0; j < 16; ++j) {
        q[j] = static_cast<std::int8_t>((qs[j] & 15) - 8);
        q[j + 16] = static_cast<std::int8_t>((qs[j] >> 4) - 8);
      }
      sc[0] = sc[1] = d;
      mn[0] = mn[1] = 0.0f;
      return;
    }
    case DType::Q4_1: {
      const float d = le_f16(b), m = le_f16(b + 2);
      const std::uint8_t* qs = b + 4;
      for (int j = 0; j < 16; ++j) {
        q[j] = static_cast<std::int8_t>(qs[j] & 15);
        q[j + 16] = static_cast<std::int8_t>(qs[j] >> 4);
      }
      sc[0] = sc[1] = d;
      mn[0] = mn[1] = -m;
      return;
    }
    case DType::Q5_0:
    case DType::Q5_1: {
      const bool one = dt == DType::Q5_1;
      const float d = le_f16(b);
      const float m = one ? le_f16(b + 2) : 0.0f;
      const std::uint32_t qh = le_u32(b + (one ? 4 : 2));
      const std::uint8_t* qs = b + (one ? 8 : 6);
      const int bias = one ? 0 : 16;
      for (int j = 0; j < 16; ++j) {
        const int h0 = static_cast<int>((qh >> j) & 1u) << 4;
        const int h1 = static_cast<int>((qh >> (j + 16)) & 1u) << 4;
        q[j] = static_cast<std::int8_t>(((qs[j] & 15) | h0) - bias);
        q[j + 16] = static_cast<std::int8_t>(((qs[j] >> 4) | h1) - bias);
      }
      sc[0] = sc[1] = d;
      mn[0] = mn[1] = one ? -m : 0.0f;  // never -0: x - (-0) would turn -0 into +0
      return;
    }
    case DType::Q8_0:
    case DType::Q8_1: {
      const float d = le_f16(b);
      const std::uint8_t* qs = b + (dt == DType::Q8_0 ? 2 : 4);
      for (int j = 0; j < 32; ++j) q[j] = static_cast<std::int8_t>(qs[j]);
      sc[0] = sc[1] = d;
      mn[0] = mn[1] = 0.0f;
      return;
    }
    case DType::Q2K: {
      const std::uint8_t* scales = b;
      const std::uint8_t* qs = b + 16;
      const float d = le_f16(b + 80), dmin = le_f16(b + 82);
      for (int half = 0; half < 2; ++half) {
        for (int j = 0; j < 4; ++j) {
          for (int l = 0; l < 32; ++l)
            q[128 * half + 32 * j + l] = static_cast<std::int8_t>((qs[32 * half + l] >> (2 * j)) & 3);
        }
      }
      for (int g = 0; g < 16; ++g) {
        sc[g] = d * static_cast<float>(scales[g] & 15);
        mn[g] = dmin * static_cast<float>(scales[g] >> 4);
      }
      return;
    }
    case DType::Q3K: {
      const std::uint8_t* hm = b;
      const std::uint8_t* qs = b + 32;
      const std::uint8_t* scales = b + 96;
      const float d = le_f16(b + 108);
      for (int half = 0; half < 2; ++half) {
        for (int j = 0; j < 4; ++j) {
          const int bit = 4 * half + j;
          for (int l = 0; l < 32; ++l) {
            const int low = (qs[32 * half + l] >> (2 * j)) & 3;
            const int sub = ((hm[l] >> bit) & 1) ? 0 : 4;
            q[128 * half + 32 * j + l] = static_cast<std::int8_t>(low - sub);
          }
        }
      }
      for (int g = 0; g < 16; ++g) {
        sc[g] = d * static_cast<float>(scale_q3k(g, scales) - 32);
        mn[g] = 0.0f;
      }
      return;
    }
    case DType::Q4K:
    case DType::Q5K: {
      const bool five = dt == DType::Q5K;
      const float d = le_f16(b), dmin = le_f16(b + 2);
      const std::uint8_t* scales = b + 4;
      const std::uint8_t* qh = b + 16;
      const std::uint8_t* qs = b + (five ? 48 : 16);
      for (int j = 0; j < 4; ++j) {
        for (int l = 0; l < 32; ++l) {
          int lo = qs[32 * j + l] & 15, hi = qs[32 * j + l] >> 4;
          if (five) {
            lo |= ((qh[l] >> (2 * j)) & 1) << 4;
            hi |= ((qh[l] >> (2 * j + 1)) & 1) << 4;
          }
          q[64 * j + l] = static_cast<std::int8_t>(lo);
          q[64 * j + 32 + l] = static_cast<std::int8_t>(hi);
        }
      }
      for (int k = 0; k < 8; ++k) {
        int s = 0, m = 0;
        scale_min_k4(k, scales, s, m);
        sc[2 * k] = sc[2 * k + 1] = d * static_cast<float>(s);
        mn[2 * k] = mn[2 * k + 1] = dmin * static_cast<float>(m);
      }
      return;
    }
    case DType::Q6K: {
      const std::uint8_t* ql = b;
      const std::uint8_t* qh = b + 128;
      const auto* scales = reinterpret_cast<const std::int8_t*>(b + 192);
      const float d = le_f16(b + 208);
      for (int half = 0; half < 2; ++half) {
        const std::uint8_t* l0 = ql + 64 * half;
        const std::uint8_t* h0 = qh + 32 * half;
        std::int8_t* y = q + 128 * half;
        for (int l = 0; l < 32; ++l) {
          y[l] = static_cast<std::int8_t>(((l0[l] & 15) | (((h0[l] >> 0) & 3) << 4)) - 32);
          y[l + 32] = static_cast<std::int8_t>(((l0[l + 32] & 15) | (((h0[l] >> 2) & 3) << 4)) - 32);
          y[l + 64] = static_cast<std::int8_t>(((l0[l] >> 4) | (((h0[l] >> 4) & 3) << 4)) - 32);
          y[l + 96] = static_cast<std::int8_t>(((l0[l + 32] >> 4) | (((h0[l] >> 6) & 3) << 4)) - 32);
        }
      }
      for (int g = 0; g < 16; ++g) {
        sc[g] = d * static_cast<float>(scales[g]);
        mn[g] = 0.0f;
      }
      return;
    }
    case DType::Q8K: {
      float d;
      std::memcpy(&d, b, 4);
      for (int j = 0; j < 256; ++j) q[j] = static_cast<std::int8_t>(b[4 + j]);
      for (int g = 0; g < 16; ++g) {
        sc[g] = d;
        mn[g] = 0.0f;
      }
      return;
    }
    default:
      return;
  }
}

// Unpacks n elements (whole blocks) of dt.
inline void unpack_run(::zelv_tensor::DType dt, const std::uint8_t* src, std::int8_t* q, float* sc, float* mn,
                       std::int64_t n) {
  const auto& info = ::zelv_tensor::dtype_info(dt);
  const std::int64_t be = info.block_elems, bb = info.block_bytes;
  for (std::int64_t i = 0, blk = 0; i < n; i += be, ++blk)
    unpack_block(dt, src + blk * bb, q + i, sc + i / 16, mn + i / 16);
}

// Dequantizes n elements (whole blocks) of dt: sc * q - mn per element.
inline void dequant_run(::zelv_tensor::DType dt, const std::uint8_t* src, float* dst, std::int64_t n) {
  const auto& info = ::zelv_tensor::dtype_info(dt);
  const std::int64_t be = info.block_elems, bb = info.block_bytes;
  std::int8_t q[256];
  float sc[16], mn[16];
  for (std::int64_t i = 0, blk = 0; i < n; i += be, ++blk) {
    unpack_block(dt, src + blk * bb, q, sc, mn);
    float* y = dst + i;
    for (std::int64_t g = 0; g < be / 16; ++g) {
      const float s = sc[g], m = mn[g];
      for (int l = 0; l < 16; ++l) y[16 * g + l] = s * static_cast<float>(q[16 * g + l]) - m;
    }
  }
}

// Quantizes n f32 inputs (n a multiple of `block`, 32 or 256) to the 8-bit
// form the integer products use: per `block` elements an f32 step
// d = max|x| / 127 and values round(x / d), the step stored once per 32
// elements (repeated across a 256-element block); per 16 elements the sum of
// the values. A block holding a NaN or an infinity gets step NaN and values
// 0, so the products it enters come out NaN as the float products would
// (never a made-up finite number).
inline void quantize_act_run(const float* x, std::int64_t n, std::int8_t* q, float* d, std::int32_t* sums,
                             int block) {
  for (std::int64_t b = 0; b < n / block; ++b) {
    const float* xb = x + block * b;
    std::int8_t* qb = q + block * b;
    float amax = 0.0f;
    bool finite = true;
    for (int j = 0; j < block; ++j) {
      const float a = __builtin_fabsf(xb[j]);
      finite = finite && a <= 3.40282347e+38f;
      amax = a > amax ? a : amax;
    }
    if (!finite) {
      for (int j = 0; j < block; ++j) qb[j] = 0;
      for (int c = 0; c < block / 32; ++c) d[b * (block / 32) + c] = __builtin_nanf("");
      for (int h = 0; h < block / 16; ++h) sums[b * (block / 16) + h] = 0;
      continue;
    }
    const float step = amax / 127.0f;
    const float inv = step > 0.0f ? 1.0f / step : 0.0f;
    for (int j = 0; j < block; ++j) {
      float v = xb[j] * inv;
      v = v < 127.0f ? v : 127.0f;
      v = v > -127.0f ? v : -127.0f;
      qb[j] = static_cast<std::int8_t>(__builtin_nearbyintf(v));
    }
    for (int c = 0; c < block / 32; ++c) d[b * (block / 32) + c] = step;
    for (int h = 0; h < block / 16; ++h) {
      std::int32_t s = 0;
      for (int j = 0; j < 16; ++j) s += qb[16 * h + j];
      sums[b * (block / 16) + h] = s;
    }
  }
}
