// The quantized kernels compiled for AVX2/FMA/F16C (this file gets those
// flags); nothing here runs unless has_avx2() said yes. The block decoding is
// the shared code of quant_impl.hpp, vectorised by the compiler here.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "tensor/cpu/quant_kernels.hpp"
#include "tensor/dtype.hpp"

namespace zelv_tensor::cpu::avx2q {

#include "tensor/cpu/quant_impl.hpp"

void unpack(DType dt, const std::uint8_t* src, std::int8_t* q, float* sc, float* mn, std::int64_t n) {
  unpack_run(dt, src, q, sc, mn, n);
}
void dequant(DType dt, const std::uint8_t* src, float* dst, std::int64_t n) { dequant_run(dt, src, dst, n); }
void quantize_act(const float* x, std::int64_t n, std::int8_t* q, float* d, std::int32_t* sums) {
  quantize_act_run(x, n, q, d, sums);
}

namespace {

inline __m256 chunk_products(const std::int8_t* wq, const std::int8_t* xq) {
  const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wq));
  const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq));
  const __m256i p16 = _mm256_maddubs_epi16(_mm256_abs_epi8(w), _mm256_sign_epi8(x, w));
  return _mm256_cvtepi32_ps(_mm256_madd_epi16(p16, _mm256_set1_epi16(1)));
}

inline float hsum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

}  // namespace

float qdot(const std::int8_t* wq, const float* wsc, const float* wmn, bool has_min, const std::int8_t* xq,
           const float* xd, const std::int32_t* xs, std::int64_t n) {
  const std::int64_t chunks = n / 32;
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
  std::int64_t c = 0;
  const __m256i dup = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
  for (; c + 4 <= chunks; c += 4) {
    // Per-group scales of 4 chunks (8 groups of 16): weight scale times the
    // input step of the group's chunk.
    const __m256 xdd = _mm256_permutevar8x32_ps(_mm256_castps128_ps256(_mm_loadu_ps(xd + c)), dup);
    const __m256 s = _mm256_mul_ps(_mm256_loadu_ps(wsc + 2 * c), xdd);
    const __m256 p0 = chunk_products(wq + 32 * c, xq + 32 * c);
    const __m256 p1 = chunk_products(wq + 32 * c + 32, xq + 32 * c + 32);
    const __m256 p2 = chunk_products(wq + 32 * c + 64, xq + 32 * c + 64);
    const __m256 p3 = chunk_products(wq + 32 * c + 96, xq + 32 * c + 96);
    acc0 = _mm256_fmadd_ps(p0, _mm256_permutevar8x32_ps(s, _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1)), acc0);
    acc1 = _mm256_fmadd_ps(p1, _mm256_permutevar8x32_ps(s, _mm256_setr_epi32(2, 2, 2, 2, 3, 3, 3, 3)), acc1);
    acc0 = _mm256_fmadd_ps(p2, _mm256_permutevar8x32_ps(s, _mm256_setr_epi32(4, 4, 4, 4, 5, 5, 5, 5)), acc0);
    acc1 = _mm256_fmadd_ps(p3, _mm256_permutevar8x32_ps(s, _mm256_setr_epi32(6, 6, 6, 6, 7, 7, 7, 7)), acc1);
  }
  for (; c < chunks; ++c) {
    const __m256 p = chunk_products(wq + 32 * c, xq + 32 * c);
    const __m256 s = _mm256_set_m128(_mm_set1_ps(wsc[2 * c + 1] * xd[c]), _mm_set1_ps(wsc[2 * c] * xd[c]));
    acc0 = _mm256_fmadd_ps(p, s, acc0);
  }
  float sum = hsum(_mm256_add_ps(acc0, acc1));
  if (has_min) {
    float m = 0.0f;
    for (std::int64_t g = 0; g < 2 * chunks; ++g) m += xd[g / 2] * wmn[g] * static_cast<float>(xs[g]);
    sum -= m;
  }
  return sum;
}

namespace {

inline float f16s(const std::uint8_t* p) {
  std::uint16_t h;
  std::memcpy(&h, p, 2);
  return _cvtsh_ss(h);
}

// 32 nibbles of 16 bytes: elements 0..15 from the low nibbles, 16..31 from
// the high ones.
inline __m256i nibbles32(const std::uint8_t* qs) {
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(qs));
  const __m128i m = _mm_set1_epi8(15);
  return _mm256_set_m128i(_mm_and_si128(_mm_srli_epi16(b, 4), m), _mm_and_si128(b, m));
}

// Unsigned 8-bit weights times signed 8-bit inputs, summed to 8 f32 lanes.
inline __m256 udot(__m256i w_u8, __m256i x_s8) {
  return _mm256_cvtepi32_ps(_mm256_madd_epi16(_mm256_maddubs_epi16(w_u8, x_s8), _mm256_set1_epi16(1)));
}
inline __m256 sdot(__m256i w, __m256i x) {
  return _mm256_cvtepi32_ps(
      _mm256_madd_epi16(_mm256_maddubs_epi16(_mm256_abs_epi8(w), _mm256_sign_epi8(x, w)), _mm256_set1_epi16(1)));
}
inline __m256i load32(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }

// 0x10 in byte i where bit i of x is set (the fifth bits of q5_0 / q5_1).
inline __m256i fifth_bits(std::uint32_t x) {
  const __m256i idx = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3,
                                       3, 3, 3, 3);
  const __m256i bytes = _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(x)), idx);
  const __m256i bit = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ull));
  const __m256i set = _mm256_cmpeq_epi8(_mm256_and_si256(bytes, bit), bit);
  return _mm256_and_si256(set, _mm256_set1_epi8(0x10));
}

// Bit `s` of every byte, as 0 or 1.
inline __m256i bit_of_bytes(__m256i v, int s) {
  return _mm256_and_si256(_mm256_srl_epi16(v, _mm_cvtsi32_si128(s)), _mm256_set1_epi8(1));
}

// Scale vector of one 32-element chunk whose halves have scales a and b.
inline __m256 halves(float a, float b) { return _mm256_set_m128(_mm_set1_ps(b), _mm_set1_ps(a)); }

}  // namespace

bool fused_dot(DType dt, const std::uint8_t* w, const std::int8_t* xq, const float* xd, const std::int32_t* xs,
               std::int64_t k, float* out) {
  __m256 acc = _mm256_setzero_ps();
  float minsum = 0.0f;
  switch (dt) {
    case DType::Q4_0:
      for (std::int64_t b = 0; b < k / 32; ++b, w += 18) {
        const __m256i q = _mm256_sub_epi8(nibbles32(w + 2), _mm256_set1_epi8(8));
        acc = _mm256_fmadd_ps(sdot(q, load32(xq + 32 * b)), _mm256_set1_ps(f16s(w) * xd[b]), acc);
      }
      break;
    case DType::Q4_1:
      for (std::int64_t b = 0; b < k / 32; ++b, w += 20) {
        acc = _mm256_fmadd_ps(udot(nibbles32(w + 4), load32(xq + 32 * b)), _mm256_set1_ps(f16s(w) * xd[b]), acc);
        minsum += f16s(w + 2) * xd[b] * static_cast<float>(xs[2 * b] + xs[2 * b + 1]);
      }
      *out = hsum(acc) + minsum;
      return true;
    case DType::Q5_0:
      for (std::int64_t b = 0; b < k / 32; ++b, w += 22) {
        std::uint32_t qh;
        std::memcpy(&qh, w + 2, 4);
        const __m256i q = _mm256_sub_epi8(_mm256_or_si256(nibbles32(w + 6), fifth_bits(qh)), _mm256_set1_epi8(16));
        acc = _mm256_fmadd_ps(sdot(q, load32(xq + 32 * b)), _mm256_set1_ps(f16s(w) * xd[b]), acc);
      }
      break;
    case DType::Q5_1:
      for (std::int64_t b = 0; b < k / 32; ++b, w += 24) {
        std::uint32_t qh;
        std::memcpy(&qh, w + 4, 4);
        const __m256i q = _mm256_or_si256(nibbles32(w + 8), fifth_bits(qh));
        acc = _mm256_fmadd_ps(udot(q, load32(xq + 32 * b)), _mm256_set1_ps(f16s(w) * xd[b]), acc);
        minsum += f16s(w + 2) * xd[b] * static_cast<float>(xs[2 * b] + xs[2 * b + 1]);
      }
      *out = hsum(acc) + minsum;
      return true;
    case DType::Q2K:
      for (std::int64_t sb = 0; sb < k / 256; ++sb, w += 84) {
        const std::uint8_t* scales = w;
        const float d = f16s(w + 80), dmin = f16s(w + 82);
        for (int half = 0; half < 2; ++half) {
          const __m256i bytes = load32(w + 16 + 32 * half);
          for (int j = 0; j < 4; ++j) {
            const std::int64_t blk = sb * 8 + 4 * half + j;
            const int g = 8 * half + 2 * j;
            const __m256i q = _mm256_and_si256(_mm256_srl_epi16(bytes, _mm_cvtsi32_si128(2 * j)), _mm256_set1_epi8(3));
            acc = _mm256_fmadd_ps(udot(q, load32(xq + 32 * blk)),
                                  halves(d * static_cast<float>(scales[g] & 15) * xd[blk],
                                         d * static_cast<float>(scales[g + 1] & 15) * xd[blk]),
                                  acc);
            minsum += xd[blk] * (dmin * static_cast<float>(scales[g] >> 4) * static_cast<float>(xs[2 * blk]) +
                                 dmin * static_cast<float>(scales[g + 1] >> 4) * static_cast<float>(xs[2 * blk + 1]));
          }
        }
      }
      *out = hsum(acc) - minsum;
      return true;
    case DType::Q3K:
      for (std::int64_t sb = 0; sb < k / 256; ++sb, w += 110) {
        const __m256i hm = load32(w);
        const std::uint8_t* scales = w + 96;
        const float d = f16s(w + 108);
        for (int half = 0; half < 2; ++half) {
          const __m256i bytes = load32(w + 32 + 32 * half);
          for (int j = 0; j < 4; ++j) {
            const std::int64_t blk = sb * 8 + 4 * half + j;
            const int g = 8 * half + 2 * j;
            const __m256i low = _mm256_and_si256(_mm256_srl_epi16(bytes, _mm_cvtsi32_si128(2 * j)), _mm256_set1_epi8(3));
            // A clear high bit subtracts 4.
            const __m256i sub = _mm256_slli_epi16(_mm256_xor_si256(bit_of_bytes(hm, 4 * half + j), _mm256_set1_epi8(1)), 2);
            const __m256i q = _mm256_sub_epi8(low, sub);
            acc = _mm256_fmadd_ps(sdot(q, load32(xq + 32 * blk)),
                                  halves(d * static_cast<float>(scale_q3k(g, scales) - 32) * xd[blk],
                                         d * static_cast<float>(scale_q3k(g + 1, scales) - 32) * xd[blk]),
                                  acc);
          }
        }
      }
      break;
    case DType::Q8_0:
      for (std::int64_t b = 0; b < k / 32; ++b, w += 34)
        acc = _mm256_fmadd_ps(sdot(load32(w + 2), load32(xq + 32 * b)), _mm256_set1_ps(f16s(w) * xd[b]), acc);
      break;
    case DType::Q4K:
    case DType::Q5K: {
      const bool five = dt == DType::Q5K;
      for (std::int64_t sb = 0; sb < k / 256; ++sb, w += five ? 176 : 144) {
        const float d = f16s(w), dmin = f16s(w + 2);
        const std::uint8_t* scales = w + 4;
        const __m256i qh = five ? load32(w + 16) : _mm256_setzero_si256();
        const std::uint8_t* qs = w + (five ? 48 : 16);
        const std::int64_t b0 = sb * 8;  // first 32-element input block
        for (int j = 0; j < 4; ++j) {
          const __m256i bytes = load32(qs + 32 * j);
          __m256i lo = _mm256_and_si256(bytes, _mm256_set1_epi8(15));
          __m256i hi = _mm256_and_si256(_mm256_srli_epi16(bytes, 4), _mm256_set1_epi8(15));
          if (five) {
            lo = _mm256_or_si256(lo, _mm256_slli_epi16(bit_of_bytes(qh, 2 * j), 4));
            hi = _mm256_or_si256(hi, _mm256_slli_epi16(bit_of_bytes(qh, 2 * j + 1), 4));
          }
          int sc0, m0, sc1, m1;
          scale_min_k4(2 * j, scales, sc0, m0);
          scale_min_k4(2 * j + 1, scales, sc1, m1);
          const std::int64_t ba = b0 + 2 * j, bb = ba + 1;
          acc = _mm256_fmadd_ps(udot(lo, load32(xq + 32 * ba)), _mm256_set1_ps(d * static_cast<float>(sc0) * xd[ba]), acc);
          acc = _mm256_fmadd_ps(udot(hi, load32(xq + 32 * bb)), _mm256_set1_ps(d * static_cast<float>(sc1) * xd[bb]), acc);
          minsum += dmin * static_cast<float>(m0) * xd[ba] * static_cast<float>(xs[2 * ba] + xs[2 * ba + 1]);
          minsum += dmin * static_cast<float>(m1) * xd[bb] * static_cast<float>(xs[2 * bb] + xs[2 * bb + 1]);
        }
      }
      *out = hsum(acc) - minsum;
      return true;
    }
    case DType::Q6K:
      for (std::int64_t sb = 0; sb < k / 256; ++sb, w += 210) {
        const std::uint8_t* ql = w;
        const std::uint8_t* qh = w + 128;
        const auto* sc = reinterpret_cast<const std::int8_t*>(w + 192);
        const float d = f16s(w + 208);
        const __m256i m4 = _mm256_set1_epi8(15), m2 = _mm256_set1_epi8(3), off = _mm256_set1_epi8(32);
        for (int half = 0; half < 2; ++half) {
          const __m256i l0 = load32(ql + 64 * half), l1 = load32(ql + 64 * half + 32);
          const __m256i h = load32(qh + 32 * half);
          const __m256i q[4] = {
              _mm256_or_si256(_mm256_and_si256(l0, m4), _mm256_slli_epi16(_mm256_and_si256(h, m2), 4)),
              _mm256_or_si256(_mm256_and_si256(l1, m4), _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(h, 2), m2), 4)),
              _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(l0, 4), m4),
                              _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(h, 4), m2), 4)),
              _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(l1, 4), m4),
                              _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(h, 6), m2), 4)),
          };
          for (int p = 0; p < 4; ++p) {
            const std::int64_t blk = sb * 8 + half * 4 + p;
            const int g = 8 * half + 2 * p;  // groups g (elements 0..15) and g + 1
            const __m256 prod = sdot(_mm256_sub_epi8(q[p], off), load32(xq + 32 * blk));
            const __m256 s = _mm256_set_m128(_mm_set1_ps(d * static_cast<float>(sc[g + 1]) * xd[blk]),
                                             _mm_set1_ps(d * static_cast<float>(sc[g]) * xd[blk]));
            acc = _mm256_fmadd_ps(prod, s, acc);
          }
        }
      }
      break;
    default:
      return false;
  }
  *out = hsum(acc);
  return true;
}

namespace {

template <bool Signed>
inline __m256 wdot(const std::uint8_t* w, __m256i x) {
  if constexpr (Signed) return sdot(load32(w), x);
  else return udot(load32(w), x);
}

template <bool Signed>
void dot_rows(const std::uint8_t* w, const float* e, int rows, std::int64_t k, const std::int8_t* xq, const float* xd,
              float* out) {
  const std::int64_t chunks = k / 32;
  int r = 0;
  for (; r + 4 <= rows; r += 4) {
    const std::uint8_t* w0 = w + r * k;
    const float* e0 = e + r * (k / 4);
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    for (std::int64_t c = 0; c < chunks; ++c) {
      const __m256i x = load32(xq + 32 * c);
      const __m256 dv = _mm256_set1_ps(xd[c]);
      a0 = _mm256_fmadd_ps(_mm256_mul_ps(wdot<Signed>(w0 + 32 * c, x), _mm256_loadu_ps(e0 + 8 * c)), dv, a0);
      a1 = _mm256_fmadd_ps(_mm256_mul_ps(wdot<Signed>(w0 + k + 32 * c, x), _mm256_loadu_ps(e0 + k / 4 + 8 * c)), dv, a1);
      a2 = _mm256_fmadd_ps(_mm256_mul_ps(wdot<Signed>(w0 + 2 * k + 32 * c, x), _mm256_loadu_ps(e0 + k / 2 + 8 * c)), dv,
                           a2);
      a3 = _mm256_fmadd_ps(
          _mm256_mul_ps(wdot<Signed>(w0 + 3 * k + 32 * c, x), _mm256_loadu_ps(e0 + 3 * (k / 4) + 8 * c)), dv, a3);
    }
    out[r] = hsum(a0);
    out[r + 1] = hsum(a1);
    out[r + 2] = hsum(a2);
    out[r + 3] = hsum(a3);
  }
  for (; r < rows; ++r) {
    const std::uint8_t* w0 = w + r * k;
    const float* e0 = e + r * (k / 4);
    __m256 a0 = _mm256_setzero_ps();
    for (std::int64_t c = 0; c < chunks; ++c)
      a0 = _mm256_fmadd_ps(_mm256_mul_ps(wdot<Signed>(w0 + 32 * c, load32(xq + 32 * c)), _mm256_loadu_ps(e0 + 8 * c)),
                           _mm256_set1_ps(xd[c]), a0);
    out[r] = hsum(a0);
  }
}

}  // namespace

void dot_rows(bool is_signed, const std::uint8_t* w, const float* e, int rows, std::int64_t k, const std::int8_t* xq,
              const float* xd, float* out) {
  if (is_signed) dot_rows<true>(w, e, rows, k, xq, xd, out);
  else dot_rows<false>(w, e, rows, k, xq, xd, out);
}

}  // namespace zelv_tensor::cpu::avx2q
