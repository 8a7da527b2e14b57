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
// The same values as quantize_act_run (same step, the same rounding of
// x * (1 / step) to nearest even, the same clamp, the same NaN step for a
// block holding a NaN or an infinity), eight lanes at a time.
void quantize_act(const float* x, std::int64_t n, std::int8_t* q, float* d, std::int32_t* sums, int block) {
  const __m256 absmask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256 top = _mm256_set1_ps(127.0f), bottom = _mm256_set1_ps(-127.0f);
  const __m256 largest = _mm256_set1_ps(3.40282347e+38f);
  const __m256i ones = _mm256_set1_epi16(1);
  for (std::int64_t b = 0; b < n / block; ++b) {
    const float* xb = x + block * b;
    __m256 m = _mm256_setzero_ps();
    __m256 bad = _mm256_setzero_ps();  // lanes that saw a NaN or an infinity
    for (int j = 0; j < block; j += 8) {
      const __m256 a = _mm256_and_ps(_mm256_loadu_ps(xb + j), absmask);
      bad = _mm256_or_ps(bad, _mm256_cmp_ps(a, largest, _CMP_NLE_UQ));
      m = _mm256_max_ps(a, m);
    }
    std::int8_t* qb = q + block * b;
    if (_mm256_movemask_ps(bad) != 0) {  // the rare block the portable code fills with its NaN step
      quantize_act_run(xb, block, qb, d + b * (block / 32), sums + b * (block / 16), block);
      continue;
    }
    __m128 h = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
    h = _mm_max_ps(h, _mm_movehl_ps(h, h));
    h = _mm_max_ss(h, _mm_movehdup_ps(h));
    const float step = _mm_cvtss_f32(h) / 127.0f;
    const __m256 inv = _mm256_set1_ps(step > 0.0f ? 1.0f / step : 0.0f);
    for (int j = 0; j < block; j += 32) {
      __m256i v[4];
      for (int i = 0; i < 4; ++i) {
        __m256 f = _mm256_mul_ps(_mm256_loadu_ps(xb + j + 8 * i), inv);
        f = _mm256_max_ps(_mm256_min_ps(f, top), bottom);
        v[i] = _mm256_cvtps_epi32(_mm256_round_ps(f, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
      }
      // packs works within 128-bit lanes: put the 32 bytes back in order.
      const __m256i w16 = _mm256_packs_epi32(v[0], v[1]), z16 = _mm256_packs_epi32(v[2], v[3]);
      const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packs_epi16(w16, z16),
                                                        _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(qb + j), bytes);
      // Per-16 sums: pairs of bytes to 16 bits, then to 32, then the two
      // halves of each 128-bit lane.
      const __m256i s32 = _mm256_madd_epi16(_mm256_maddubs_epi16(_mm256_set1_epi8(1), bytes), ones);
      const __m256i s2 = _mm256_hadd_epi32(s32, s32);
      const __m256i s1 = _mm256_hadd_epi32(s2, s2);
      std::int32_t* out = sums + (block * b + j) / 16;
      out[0] = _mm256_cvtsi256_si32(s1);
      out[1] = _mm256_extract_epi32(s1, 4);
    }
    for (int c = 0; c < block / 32; ++c) d[b * (block / 32) + c] = step;
  }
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
// The 16 bytes go to both halves (a load, no shuffle), the upper half is
// shifted by 4 and one mask keeps the nibbles.
inline __m256i nibbles32(const std::uint8_t* qs) {
  const __m256i b = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(qs)));
  return _mm256_and_si256(_mm256_srlv_epi64(b, _mm256_setr_epi64x(0, 0, 4, 4)), _mm256_set1_epi8(15));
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

// Bit `from` of every byte moved to bit `to`, the others cleared (16-bit
// shifts: a bit moved within its byte never crosses into another).
inline __m256i bit_moved(__m256i v, int from, int to) {
  const __m256i moved = from < to ? _mm256_sll_epi16(v, _mm_cvtsi32_si128(to - from))
                                  : _mm256_srl_epi16(v, _mm_cvtsi32_si128(from - to));
  return _mm256_and_si256(moved, _mm256_set1_epi8(static_cast<char>(1 << to)));
}

// Scale vectors of the chunks of a 256-element block from 16 scale bytes
// (scale of group g in byte g): for chunk c (0..7) 16-bit lanes 0..7 get
// scale 2c and lanes 8..15 scale 2c + 1, lined up with the pair sums of
// maddubs over the chunk's 32 bytes. The scales are widened once per block
// into two vectors holding groups 0..7 (or 8..15) in both 128-bit lanes;
// a chunk's vector is then one in-lane byte shuffle.
struct ChunkScales {
  __m256i lo, hi;
};
template <bool Signed>
inline ChunkScales chunk_scales(__m128i s) {
  const __m256i w = Signed ? _mm256_cvtepi8_epi16(s) : _mm256_cvtepu8_epi16(s);
  return {_mm256_permute2x128_si256(w, w, 0x00), _mm256_permute2x128_si256(w, w, 0x11)};
}
inline __m256i chunk_scale(const ChunkScales& cs, int c) {
  const char m = static_cast<char>(4 * (c & 3));
  const __m256i idx = _mm256_setr_epi8(m, m + 1, m, m + 1, m, m + 1, m, m + 1, m, m + 1, m, m + 1, m, m + 1, m, m + 1,
                                       m + 2, m + 3, m + 2, m + 3, m + 2, m + 3, m + 2, m + 3, m + 2, m + 3, m + 2, m + 3,
                                       m + 2, m + 3, m + 2, m + 3);
  return _mm256_shuffle_epi8(c < 4 ? cs.lo : cs.hi, idx);
}

// The 16 per-16 input sums of one 256-element block as 16-bit lanes in order.
inline __m256i block_sums16(const std::int32_t* xs) {
  const __m256i packed = _mm256_packs_epi32(load32(xs), load32(xs + 8));
  return _mm256_permute4x64_epi64(packed, 0xD8);
}

// One 256-element block of unsigned 8-bit values (below 128): sum over
// chunks of the chunk's pair sums times its scale vector, in 32-bit
// integers.
inline __m256i block_isum(const __m256i* q, const std::int8_t* xq, const ChunkScales& sc) {
  __m256i s0 = _mm256_setzero_si256(), s1 = s0;
  for (int c = 0; c < 8; c += 2) {
    const __m256i p0 = _mm256_maddubs_epi16(q[c], load32(xq + 32 * c));
    const __m256i p1 = _mm256_maddubs_epi16(q[c + 1], load32(xq + 32 * c + 32));
    s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(p0, chunk_scale(sc, c)));
    s1 = _mm256_add_epi32(s1, _mm256_madd_epi16(p1, chunk_scale(sc, c + 1)));
  }
  return _mm256_add_epi32(s0, s1);
}

inline std::uint32_t u32_at(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The 6-bit scales (first 8 bytes of the result) and minimums (last 8) of
// the 12 packed bytes of q4_k / q5_k.
inline void k4_scales(const std::uint8_t* s, __m128i& sc, __m128i& mn) {
  const std::uint32_t a = u32_at(s), b = u32_at(s + 4), c = u32_at(s + 8);
  const std::uint32_t sc_lo = a & 0x3f3f3f3fu;
  const std::uint32_t sc_hi = (c & 0x0f0f0f0fu) | (((a >> 6) & 0x03030303u) << 4);
  const std::uint32_t mn_lo = b & 0x3f3f3f3fu;
  const std::uint32_t mn_hi = ((c >> 4) & 0x0f0f0f0fu) | (((b >> 6) & 0x03030303u) << 4);
  const __m128i s8 = _mm_setr_epi32(static_cast<int>(sc_lo), static_cast<int>(sc_hi), 0, 0);
  const __m128i m8 = _mm_setr_epi32(static_cast<int>(mn_lo), static_cast<int>(mn_hi), 0, 0);
  sc = _mm_unpacklo_epi8(s8, s8);  // each scale twice: both groups of its 32 elements
  mn = _mm_unpacklo_epi8(m8, m8);
}

// The 16 signed 6-bit scales of q3_k (bias of 32 removed).
inline __m128i k3_scales(const std::uint8_t* s) {
  const std::uint32_t a = u32_at(s), b = u32_at(s + 4), c = u32_at(s + 8);
  const std::uint32_t m4 = 0x0f0f0f0fu, m2 = 0x03030303u;
  const __m128i v = _mm_setr_epi32(static_cast<int>((a & m4) | ((c & m2) << 4)),
                                   static_cast<int>((b & m4) | (((c >> 2) & m2) << 4)),
                                   static_cast<int>(((a >> 4) & m4) | (((c >> 4) & m2) << 4)),
                                   static_cast<int>(((b >> 4) & m4) | (((c >> 6) & m2) << 4)));
  return _mm_sub_epi8(v, _mm_set1_epi8(32));
}

// Eight chunks of 2-bit values: 32 bytes per 128 elements, shifted by 2j
// for the chunk j of each half.
inline void two_bit_chunks(const std::uint8_t* qs, __m256i* q) {
  const __m256i m3 = _mm256_set1_epi8(3);
  for (int half = 0; half < 2; ++half) {
    const __m256i bytes = load32(qs + 32 * half);
    q[4 * half] = _mm256_and_si256(bytes, m3);
    q[4 * half + 1] = _mm256_and_si256(_mm256_srli_epi16(bytes, 2), m3);
    q[4 * half + 2] = _mm256_and_si256(_mm256_srli_epi16(bytes, 4), m3);
    q[4 * half + 3] = _mm256_and_si256(_mm256_srli_epi16(bytes, 6), m3);
  }
}

// Legacy 32-element formats. Eight blocks at a time: their f16 scales are
// widened together and multiplied by the input steps in one vector, each
// block's integer sum meets its scale through a lane broadcast. Weights with
// an offset (q4_0 subtracts 8, q5_0 16) are multiplied unsigned and the
// offset times the input block's sum is taken off per eight blocks; q4_1 and
// q5_1 add their stored minimum times the same sums.
struct LegacyLayout {
  int bytes;     // block bytes
  int offset;    // subtracted from the unsigned values (0: signed q8_0 or a stored minimum)
  bool has_min;  // f16 minimum after the scale
};

template <DType Dt>
constexpr LegacyLayout legacy_layout() {
  if constexpr (Dt == DType::Q4_0) return {18, 8, false};
  else if constexpr (Dt == DType::Q4_1) return {20, 0, true};
  else if constexpr (Dt == DType::Q5_0) return {22, 16, false};
  else if constexpr (Dt == DType::Q5_1) return {24, 0, true};
  else return {34, 0, false};
}

// One block's 32 values as bytes: unsigned for the 4- and 5-bit formats,
// signed for q8_0.
template <DType Dt>
inline __m256i legacy_values(const std::uint8_t* b) {
  if constexpr (Dt == DType::Q4_0) return nibbles32(b + 2);
  else if constexpr (Dt == DType::Q4_1) return nibbles32(b + 4);
  else if constexpr (Dt == DType::Q5_0) return _mm256_or_si256(nibbles32(b + 6), fifth_bits(u32_at(b + 2)));
  else if constexpr (Dt == DType::Q5_1) return _mm256_or_si256(nibbles32(b + 8), fifth_bits(u32_at(b + 4)));
  else return load32(b + 2);
}

// Integer sum of one block's 32 products as 8 f32 lanes.
template <DType Dt>
inline __m256 legacy_block(__m256i v, __m256i x) {
  if constexpr (Dt == DType::Q8_0) return sdot(v, x);
  else return udot(v, x);
}

// Scale of block i of eight, for every lane: q8_0, whose loop is heavy on
// loads already, takes it by a lane shuffle; the others by a broadcast load
// from the stored copy sv.
template <DType Dt>
inline __m256 block_scale(__m256 s, const float* sv, int i) {
  if constexpr (Dt == DType::Q8_0) return _mm256_permutevar8x32_ps(s, _mm256_set1_epi32(i));
  else return _mm256_broadcast_ss(sv + i);
}

// The f16 at byte offset `at` of eight consecutive blocks, widened.
// Built in registers: eight small stores read back as one vector would miss
// store forwarding.
inline __m256 f16_of_8(const std::uint8_t* w, int bytes, int at) {
  auto h = [&](int i) {
    std::uint16_t v;
    std::memcpy(&v, w + i * bytes + at, 2);
    return static_cast<short>(v);
  };
  return _mm256_cvtph_ps(_mm_setr_epi16(h(0), h(1), h(2), h(3), h(4), h(5), h(6), h(7)));
}

// The input sums of eight 32-element blocks (from the per-16 sums) as f32.
inline __m256 block_sums_8(const std::int32_t* xs) {
  const __m256i pairs = _mm256_hadd_epi32(load32(xs), load32(xs + 8));
  return _mm256_cvtepi32_ps(_mm256_permute4x64_epi64(pairs, 0xD8));
}

// How far ahead of the block in work the weight is prefetched, in bytes.
constexpr int kAhead = 1024;

// One weight row against R input rows (row r at xq + r k, xd + r k / 32,
// xs + r k / 16; its result to out[r os]). Each block is decoded once for
// all R rows; every row's sum is formed by the same operations in the same
// order whatever R is, so a row gives the same bits alone or among others.
template <DType Dt, int R>
void legacy_rows(const std::uint8_t* w, const std::int8_t* xq, const float* xd, const std::int32_t* xs,
                 std::int64_t k, float* out, std::int64_t os) {
  constexpr LegacyLayout L = legacy_layout<Dt>();
  const std::int64_t blocks = k / 32;
  __m256 a0[R], a1[R], side[R];
  for (int r = 0; r < R; ++r) a0[r] = a1[r] = side[r] = _mm256_setzero_ps();
  std::int64_t b = 0;
  for (; b + 8 <= blocks; b += 8, w += 8 * L.bytes) {
    for (int line = 0; line < 8 * L.bytes; line += 64) _mm_prefetch(reinterpret_cast<const char*>(w) + kAhead + line, _MM_HINT_T0);
    const __m256 d = f16_of_8(w, L.bytes, 0);
    // The eight block scales of each row (also stored once, for
    // block_scale's broadcast loads).
    alignas(32) float sv[R][8];
    __m256 s[R];
    for (int r = 0; r < R; ++r) {
      s[r] = _mm256_mul_ps(d, _mm256_loadu_ps(xd + r * (k / 32) + b));
      _mm256_store_ps(sv[r], s[r]);
    }
    for (int i = 0; i < 8; i += 2) {
      const __m256i v0 = legacy_values<Dt>(w + i * L.bytes), v1 = legacy_values<Dt>(w + (i + 1) * L.bytes);
      for (int r = 0; r < R; ++r) {
        const std::int8_t* x = xq + r * k + 32 * (b + i);
        a0[r] = _mm256_fmadd_ps(legacy_block<Dt>(v0, load32(x)), block_scale<Dt>(s[r], sv[r], i), a0[r]);
        a1[r] = _mm256_fmadd_ps(legacy_block<Dt>(v1, load32(x + 32)), block_scale<Dt>(s[r], sv[r], i + 1), a1[r]);
      }
    }
    for (int r = 0; r < R; ++r) {
      const std::int32_t* xsr = xs + r * (k / 16) + 2 * b;
      if constexpr (L.offset > 0)
        side[r] = _mm256_fnmadd_ps(_mm256_mul_ps(s[r], _mm256_set1_ps(static_cast<float>(L.offset))),
                                   block_sums_8(xsr), side[r]);
      if constexpr (L.has_min)
        side[r] = _mm256_fmadd_ps(_mm256_mul_ps(f16_of_8(w, L.bytes, 2), _mm256_loadu_ps(xd + r * (k / 32) + b)),
                                  block_sums_8(xsr), side[r]);
    }
  }
  float tail[R] = {};
  for (; b < blocks; ++b, w += L.bytes) {
    const __m256i v = legacy_values<Dt>(w);
    for (int r = 0; r < R; ++r) {
      const float* xdr = xd + r * (k / 32);
      const std::int32_t* xsr = xs + r * (k / 16);
      const float s = f16s(w) * xdr[b];
      const float xsum = static_cast<float>(xsr[2 * b] + xsr[2 * b + 1]);
      tail[r] += hsum(legacy_block<Dt>(v, load32(xq + r * k + 32 * b))) * s;
      if constexpr (L.offset > 0) tail[r] -= s * static_cast<float>(L.offset) * xsum;
      if constexpr (L.has_min) tail[r] += f16s(w + 2) * xdr[b] * xsum;
    }
  }
  for (int r = 0; r < R; ++r) out[r * os] = hsum(_mm256_add_ps(_mm256_add_ps(a0[r], a1[r]), side[r])) + tail[r];
}

// 256-element formats: the input has one step per block, so each block's
// sum stays in integers and meets the floats once. A block decodes into
// eight chunks of 32 byte values, 16 group scales (and minimums) as bytes
// and its f16 multipliers.
struct KBlock {
  __m256i q[8];
  __m128i sc, mn;
  float d, dmin;
};

struct KLayout {
  int bytes;
  bool signed_scales;  // q3_k, q6_k
  int offset;          // subtracted from the stored unsigned values (q3_k 4, q6_k 32); 0: minimums instead
};

template <DType Dt>
constexpr KLayout k_layout() {
  if constexpr (Dt == DType::Q2K) return {84, false, 0};
  else if constexpr (Dt == DType::Q3K) return {110, true, 4};
  else if constexpr (Dt == DType::Q4K) return {144, false, 0};
  else if constexpr (Dt == DType::Q5K) return {176, false, 0};
  else return {210, true, 32};
}

template <DType Dt>
inline void k_decode(const std::uint8_t* w, KBlock& kb) {
  if constexpr (Dt == DType::Q2K) {
    const __m128i packed = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w));
    kb.sc = _mm_and_si128(packed, _mm_set1_epi8(15));
    kb.mn = _mm_and_si128(_mm_srli_epi16(packed, 4), _mm_set1_epi8(15));
    two_bit_chunks(w + 16, kb.q);
    kb.d = f16s(w + 80);
    kb.dmin = f16s(w + 82);
  } else if constexpr (Dt == DType::Q3K) {
    two_bit_chunks(w + 32, kb.q);
    // A set high bit adds 4 to the 2-bit value, a clear one leaves it
    // 4 lower: value = low + 4 * bit - 4. The values are kept unsigned
    // (low + 4 * bit); k_rows takes the 4 off through the input sums.
    const __m256i hm = load32(w);
    for (int c = 0; c < 8; ++c) kb.q[c] = _mm256_or_si256(kb.q[c], bit_moved(hm, c, 2));
    kb.sc = k3_scales(w + 96);
    kb.d = f16s(w + 108);
  } else if constexpr (Dt == DType::Q4K || Dt == DType::Q5K) {
    constexpr bool five = Dt == DType::Q5K;
    const __m256i m4 = _mm256_set1_epi8(15);
    k4_scales(w + 4, kb.sc, kb.mn);
    const std::uint8_t* qs = w + (five ? 48 : 16);
    for (int j = 0; j < 4; ++j) {
      const __m256i bytes = load32(qs + 32 * j);
      kb.q[2 * j] = _mm256_and_si256(bytes, m4);
      kb.q[2 * j + 1] = _mm256_and_si256(_mm256_srli_epi16(bytes, 4), m4);
    }
    if constexpr (five) {
      const __m256i qh = load32(w + 16);
      for (int c = 0; c < 8; ++c) kb.q[c] = _mm256_or_si256(kb.q[c], bit_moved(qh, c, 4));
    }
    kb.d = f16s(w);
    kb.dmin = f16s(w + 2);
  } else {
    // Values kept unsigned (0..63); k_rows takes the 32 off through the
    // input sums.
    const __m256i m4 = _mm256_set1_epi8(15), m2 = _mm256_set1_epi8(3);
    const std::uint8_t* ql = w;
    const std::uint8_t* qh = w + 128;
    for (int half = 0; half < 2; ++half) {
      const __m256i l0 = load32(ql + 64 * half), l1 = load32(ql + 64 * half + 32);
      const __m256i h = load32(qh + 32 * half);
      __m256i* y = kb.q + 4 * half;
      y[0] = _mm256_or_si256(_mm256_and_si256(l0, m4), _mm256_slli_epi16(_mm256_and_si256(h, m2), 4));
      y[1] = _mm256_or_si256(_mm256_and_si256(l1, m4),
                             _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(h, 2), m2), 4));
      y[2] = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(l0, 4), m4),
                             _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(h, 4), m2), 4));
      y[3] = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(l1, 4), m4),
                             _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(h, 6), m2), 4));
    }
    kb.sc = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 192));
    kb.d = f16s(w + 208);
  }
}

// One weight row of a 256-element format against R input rows (laid out as
// for legacy_rows), each block decoded once, every row's sum formed the same
// way whatever R is.
template <DType Dt, int R>
void k_rows(const std::uint8_t* w, const std::int8_t* xq, const float* xd, const std::int32_t* xs, std::int64_t k,
            float* out, std::int64_t os) {
  constexpr KLayout L = k_layout<Dt>();
  __m256 acc[R];
  for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_ps();
  KBlock kb;
  for (std::int64_t sb = 0; sb < k / 256; ++sb, w += L.bytes) {
    // The weight streams from the outer caches or memory: ask for the
    // blocks a little ahead (a prefetch past the end of the weight is
    // harmless).
    for (int line = 0; line < L.bytes; line += 64) _mm_prefetch(reinterpret_cast<const char*>(w) + kAhead + line, _MM_HINT_T0);
    k_decode<Dt>(w, kb);
    const ChunkScales cs = chunk_scales<L.signed_scales>(kb.sc);
    for (int r = 0; r < R; ++r) {
      const float x = xd[r * (k / 32) + 8 * sb];
      __m256i dots = block_isum(kb.q, xq + r * k + 256 * sb, cs);
      if constexpr (L.offset > 0) {
        // The offset times each group's scale and input sum, all in integers.
        const __m256i side = _mm256_madd_epi16(_mm256_cvtepi8_epi16(kb.sc), block_sums16(xs + r * (k / 16) + 16 * sb));
        dots = _mm256_sub_epi32(dots, _mm256_slli_epi32(side, L.offset == 4 ? 2 : 5));
      }
      acc[r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(dots), _mm256_set1_ps(kb.d * x), acc[r]);
      if constexpr (L.offset == 0) {
        const __m256i mins = _mm256_madd_epi16(_mm256_cvtepu8_epi16(kb.mn), block_sums16(xs + r * (k / 16) + 16 * sb));
        acc[r] = _mm256_fnmadd_ps(_mm256_cvtepi32_ps(mins), _mm256_set1_ps(kb.dmin * x), acc[r]);
      }
    }
  }
  for (int r = 0; r < R; ++r) out[r * os] = hsum(acc[r]);
}

template <int R>
bool fused_rows(DType dt, const std::uint8_t* w, const std::int8_t* xq, const float* xd, const std::int32_t* xs,
                std::int64_t k, float* out, std::int64_t os) {
  switch (dt) {
    case DType::Q4_0: legacy_rows<DType::Q4_0, R>(w, xq, xd, xs, k, out, os); return true;
    case DType::Q4_1: legacy_rows<DType::Q4_1, R>(w, xq, xd, xs, k, out, os); return true;
    case DType::Q5_0: legacy_rows<DType::Q5_0, R>(w, xq, xd, xs, k, out, os); return true;
    case DType::Q5_1: legacy_rows<DType::Q5_1, R>(w, xq, xd, xs, k, out, os); return true;
    case DType::Q8_0: legacy_rows<DType::Q8_0, R>(w, xq, xd, xs, k, out, os); return true;
    case DType::Q2K: k_rows<DType::Q2K, R>(w, xq, xd, xs, k, out, os); return true;
    case DType::Q3K: k_rows<DType::Q3K, R>(w, xq, xd, xs, k, out, os); return true;
    case DType::Q4K: k_rows<DType::Q4K, R>(w, xq, xd, xs, k, out, os); return true;
    case DType::Q5K: k_rows<DType::Q5K, R>(w, xq, xd, xs, k, out, os); return true;
    case DType::Q6K: k_rows<DType::Q6K, R>(w, xq, xd, xs, k, out, os); return true;
    default: return false;
  }
}

}  // namespace

void transpose_lanes8(__m256i v[8]) {
  __m256i a[8], b[8];
  for (int i = 0; i < 8; i += 2) {
    a[i] = _mm256_unpacklo_epi32(v[i], v[i + 1]);
    a[i + 1] = _mm256_unpackhi_epi32(v[i], v[i + 1]);
  }
  for (int i = 0; i < 8; i += 4) {
    b[i] = _mm256_unpacklo_epi64(a[i], a[i + 2]);
    b[i + 1] = _mm256_unpackhi_epi64(a[i], a[i + 2]);
    b[i + 2] = _mm256_unpacklo_epi64(a[i + 1], a[i + 3]);
    b[i + 3] = _mm256_unpackhi_epi64(a[i + 1], a[i + 3]);
  }
  for (int i = 0; i < 4; ++i) {
    v[i] = _mm256_permute2x128_si256(b[i], b[i + 4], 0x20);
    v[i + 4] = _mm256_permute2x128_si256(b[i], b[i + 4], 0x31);
  }
}

bool fused_dot(DType dt, const std::uint8_t* w, const std::int8_t* xq, const float* xd, const std::int32_t* xs,
               std::int64_t k, int rows, float* out, std::int64_t out_stride) {
  switch (rows) {
    case 1: return fused_rows<1>(dt, w, xq, xd, xs, k, out, out_stride);
    case 2: return fused_rows<2>(dt, w, xq, xd, xs, k, out, out_stride);
    case 3: return fused_rows<3>(dt, w, xq, xd, xs, k, out, out_stride);
    case 4: return fused_rows<4>(dt, w, xq, xd, xs, k, out, out_stride);
    default: return false;
  }
}

// ---------------------------------------------------------------------------
// Many input rows: panels of 8 weight rows whose 32-bit lanes are output
// rows. Each 32-byte load of a panel holds four consecutive values of each
// of the 8 rows, the four input values they meet are broadcast to every
// lane, and maddubs + madd leave one row's sum of four products per lane,
// so a weight load serves every input row of a run and no horizontal sums
// are needed until a whole block is done.
//
// Q8_0, per 32-element block: 8 x 32 value bytes (signed), then the 8 rows'
// f32 scales (288 bytes). The products take |w| times the input with w's
// sign (maddubs multiplies unsigned by signed bytes).
//
// 256-element formats, per block: 64 x 32 value bytes (unsigned, as
// k_decode leaves them), per 16-element group an int16 vector of the 8 rows'
// scales (row r in lanes 2r and 2r + 1, so madd scales a row's pair sums),
// then per two groups the side vector (row r's two minimums, or the offset
// times its two scales, in lanes 2r and 2r + 1) that meets the input's
// two per-16 sums, then the 8 rows' f32 d and dmin (2880 bytes). A block's
// sum stays in integers and meets the floats once, as in k_rows.
namespace {

constexpr std::int64_t kQ8Panel = 288;
constexpr std::int64_t kKPanel = 2880;
constexpr int kKScales = 2048, kKSide = 2560, kKD = 2816, kKDmin = 2848;

inline std::int32_t four_bytes_at(const void* p) {
  std::int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void pack_q8_panel(const std::uint8_t* w, std::size_t row_bytes, int rows, std::int64_t k, std::uint8_t* panel) {
  for (std::int64_t b = 0; b < k / 32; ++b, panel += kQ8Panel) {
    __m256i v[8];
    alignas(32) float d[8] = {};
    for (int r = 0; r < 8; ++r) {
      const std::uint8_t* blk = w + static_cast<std::size_t>(r) * row_bytes + 34 * b;
      v[r] = r < rows ? load32(blk + 2) : _mm256_setzero_si256();
      if (r < rows) d[r] = f16s(blk);
    }
    transpose_lanes8(v);
    for (int s = 0; s < 8; ++s) _mm256_store_si256(reinterpret_cast<__m256i*>(panel + 32 * s), v[s]);
    std::memcpy(panel + 256, d, 32);
  }
}

template <DType Dt>
void pack_k_panel(const std::uint8_t* w, std::size_t row_bytes, int rows, std::int64_t k, std::uint8_t* panel) {
  constexpr KLayout L = k_layout<Dt>();
  for (std::int64_t b = 0; b < k / 256; ++b, panel += kKPanel) {
    KBlock kb[8];
    for (int r = 0; r < 8; ++r) {
      if (r < rows) {
        k_decode<Dt>(w + static_cast<std::size_t>(r) * row_bytes + L.bytes * b, kb[r]);
        continue;
      }
      for (auto& c : kb[r].q) c = _mm256_setzero_si256();
      kb[r].sc = kb[r].mn = _mm_setzero_si128();
      kb[r].d = kb[r].dmin = 0.0f;
    }
    for (int c = 0; c < 8; ++c) {
      __m256i v[8];
      for (int r = 0; r < 8; ++r) v[r] = kb[r].q[c];
      transpose_lanes8(v);
      for (int s = 0; s < 8; ++s) _mm256_store_si256(reinterpret_cast<__m256i*>(panel + 32 * (8 * c + s)), v[s]);
    }
    alignas(32) std::int16_t sc[16][16], side[8][16];
    alignas(32) float d[8], dmin[8];
    for (int r = 0; r < 8; ++r) {
      alignas(16) std::uint8_t scb[16], mnb[16];
      _mm_store_si128(reinterpret_cast<__m128i*>(scb), kb[r].sc);
      _mm_store_si128(reinterpret_cast<__m128i*>(mnb), kb[r].mn);
      for (int g = 0; g < 16; ++g) {
        const int scale = L.signed_scales ? static_cast<std::int8_t>(scb[g]) : scb[g];
        const int m = L.offset > 0 ? L.offset * scale : mnb[g];
        sc[g][2 * r] = sc[g][2 * r + 1] = static_cast<std::int16_t>(scale);
        side[g / 2][2 * r + g % 2] = static_cast<std::int16_t>(m);
      }
      d[r] = kb[r].d;
      dmin[r] = kb[r].dmin;
    }
    std::memcpy(panel + kKScales, sc, sizeof sc);
    std::memcpy(panel + kKSide, side, sizeof side);
    std::memcpy(panel + kKD, d, 32);
    std::memcpy(panel + kKDmin, dmin, 32);
  }
}

// MR input rows (row i at xq + i k, xd + i k / 32) against one Q8_0 panel;
// out[i os + r] for the 8 rows r. Every row's sum is formed by the same
// operations whatever MR is.
template <int MR>
void q8_panel_rows(const std::uint8_t* panel, std::int64_t k, const std::int8_t* xq, const float* xd, float* out,
                   std::int64_t os) {
  const __m256i ones = _mm256_set1_epi16(1);
  __m256 f[MR];
  for (int i = 0; i < MR; ++i) f[i] = _mm256_setzero_ps();
  for (std::int64_t b = 0; b < k / 32; ++b, panel += kQ8Panel) {
    __m256i a[MR];
    for (int i = 0; i < MR; ++i) a[i] = _mm256_setzero_si256();
    for (int s = 0; s < 8; ++s) {
      const __m256i w = _mm256_load_si256(reinterpret_cast<const __m256i*>(panel + 32 * s));
      const __m256i aw = _mm256_abs_epi8(w);
      for (int i = 0; i < MR; ++i) {
        const __m256i x = _mm256_set1_epi32(four_bytes_at(xq + i * k + 32 * b + 4 * s));
        a[i] = _mm256_add_epi32(a[i], _mm256_madd_epi16(_mm256_maddubs_epi16(aw, _mm256_sign_epi8(x, w)), ones));
      }
    }
    const __m256 d = _mm256_load_ps(reinterpret_cast<const float*>(panel + 256));
    for (int i = 0; i < MR; ++i)
      f[i] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(a[i]), _mm256_mul_ps(d, _mm256_set1_ps(xd[i * (k / 32) + b])), f[i]);
  }
  for (int i = 0; i < MR; ++i) _mm256_storeu_ps(out + i * os, f[i]);
}

// The same for a panel of a 256-element format; xs holds the input's per-16
// sums as int16 (row i at xs + i k / 16). The pair sums of Span consecutive
// loads (values under one scale) are added in 16 bits before madd meets
// them with the scales: Span times the largest pair sum (2 x largest value x
// 127) stays below 2^15, so the sums are exact.
template <int MR, bool Min, int Span>
void k_panel_rows(const std::uint8_t* panel, std::int64_t k, const std::int8_t* xq, const float* xd,
                  const std::int16_t* xs, float* out, std::int64_t os) {
  __m256 f[MR];
  for (int i = 0; i < MR; ++i) f[i] = _mm256_setzero_ps();
  for (std::int64_t b = 0; b < k / 256; ++b, panel += kKPanel) {
    __m256i a[MR];
    for (int i = 0; i < MR; ++i) a[i] = _mm256_setzero_si256();
    for (int q0 = 0; q0 < 64; q0 += Span) {
      // The scales of the group (16 elements, four loads) the run starts in.
      const __m256i s16 = _mm256_load_si256(reinterpret_cast<const __m256i*>(panel + kKScales + 32 * (q0 / 4)));
      __m256i p[MR];
      for (int s = 0; s < Span; ++s) {
        const __m256i w = _mm256_load_si256(reinterpret_cast<const __m256i*>(panel + 32 * (q0 + s)));
        for (int i = 0; i < MR; ++i) {
          const __m256i x = _mm256_set1_epi32(four_bytes_at(xq + i * k + 256 * b + 4 * (q0 + s)));
          const __m256i pair = _mm256_maddubs_epi16(w, x);
          p[i] = s == 0 ? pair : _mm256_add_epi16(p[i], pair);
        }
      }
      for (int i = 0; i < MR; ++i) a[i] = _mm256_add_epi32(a[i], _mm256_madd_epi16(p[i], s16));
    }
    const __m256 d = _mm256_load_ps(reinterpret_cast<const float*>(panel + kKD));
    const __m256 dmin = _mm256_load_ps(reinterpret_cast<const float*>(panel + kKDmin));
    for (int i = 0; i < MR; ++i) {
      __m256i side = _mm256_setzero_si256();
      for (int h = 0; h < 8; ++h)
        side = _mm256_add_epi32(
            side, _mm256_madd_epi16(_mm256_load_si256(reinterpret_cast<const __m256i*>(panel + kKSide + 32 * h)),
                                    _mm256_set1_epi32(four_bytes_at(xs + i * (k / 16) + 16 * b + 2 * h))));
      const __m256 x = _mm256_set1_ps(xd[i * (k / 32) + 8 * b]);
      if constexpr (!Min) a[i] = _mm256_sub_epi32(a[i], side);
      f[i] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(a[i]), _mm256_mul_ps(d, x), f[i]);
      if constexpr (Min) f[i] = _mm256_fnmadd_ps(_mm256_cvtepi32_ps(side), _mm256_mul_ps(dmin, x), f[i]);
    }
  }
  for (int i = 0; i < MR; ++i) _mm256_storeu_ps(out + i * os, f[i]);
}

// Loads added in 16 bits per format: q4_k (values to 15, one scale per 32
// elements) 8 x 3810; q5_k (to 31) 4 x 7874; q6_k (to 63) 2 x 16002; q2_k
// and q3_k (to 3 and 7, a scale per 16) one group of 4.
template <int MR>
void panel_rows_of(DType dt, const std::uint8_t* panel, std::int64_t k, const std::int8_t* xq, const float* xd,
                   const std::int16_t* xs, float* out, std::int64_t os) {
  switch (dt) {
    case DType::Q8_0: return q8_panel_rows<MR>(panel, k, xq, xd, out, os);
    case DType::Q2K: return k_panel_rows<MR, true, 4>(panel, k, xq, xd, xs, out, os);
    case DType::Q3K: return k_panel_rows<MR, false, 4>(panel, k, xq, xd, xs, out, os);
    case DType::Q4K: return k_panel_rows<MR, true, 8>(panel, k, xq, xd, xs, out, os);
    case DType::Q5K: return k_panel_rows<MR, true, 4>(panel, k, xq, xd, xs, out, os);
    default: return k_panel_rows<MR, false, 2>(panel, k, xq, xd, xs, out, os);
  }
}

}  // namespace

std::int64_t panel_bytes(DType dt, std::int64_t k) {
  switch (dt) {
    case DType::Q8_0: return k / 32 * kQ8Panel;
    case DType::Q2K: case DType::Q3K: case DType::Q4K: case DType::Q5K: case DType::Q6K: return k / 256 * kKPanel;
    default: return 0;
  }
}

void pack_panel(DType dt, const std::uint8_t* w, std::size_t row_bytes, int rows, std::int64_t k, std::uint8_t* panel) {
  switch (dt) {
    case DType::Q8_0: return pack_q8_panel(w, row_bytes, rows, k, panel);
    case DType::Q2K: return pack_k_panel<DType::Q2K>(w, row_bytes, rows, k, panel);
    case DType::Q3K: return pack_k_panel<DType::Q3K>(w, row_bytes, rows, k, panel);
    case DType::Q4K: return pack_k_panel<DType::Q4K>(w, row_bytes, rows, k, panel);
    case DType::Q5K: return pack_k_panel<DType::Q5K>(w, row_bytes, rows, k, panel);
    case DType::Q6K: return pack_k_panel<DType::Q6K>(w, row_bytes, rows, k, panel);
    default: return;
  }
}

void panel_product(DType dt, int mr, const std::uint8_t* panel, std::int64_t k, const std::int8_t* xq, const float* xd,
                   const std::int16_t* xs, float* out, std::int64_t os) {
  switch (mr) {
    case 1: return panel_rows_of<1>(dt, panel, k, xq, xd, xs, out, os);
    case 2: return panel_rows_of<2>(dt, panel, k, xq, xd, xs, out, os);
    case 3: return panel_rows_of<3>(dt, panel, k, xq, xd, xs, out, os);
    default: return panel_rows_of<4>(dt, panel, k, xq, xd, xs, out, os);
  }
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
