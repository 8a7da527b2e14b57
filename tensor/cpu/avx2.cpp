// AVX2 / FMA / F16C kernels. This file alone is compiled with -mavx2 -mfma
// -mf16c; nothing here runs unless has_avx2() said yes.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "tensor/cpu/simd.hpp"
#include "tensor/dtype.hpp"

namespace zelv_tensor::cpu::avx2 {

void f16_to_f32(const std::uint16_t* src, float* dst, std::int64_t n) {
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(h));
  }
  for (; i < n; ++i) dst[i] = zelv_tensor::f16_to_f32(src[i]);
}

void f32_to_f16(const float* src, std::uint16_t* dst, std::int64_t n) {
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(src + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), h);
  }
  for (; i < n; ++i) dst[i] = zelv_tensor::f32_to_f16(src[i]);
}

void bf16_to_f32(const std::uint16_t* src, float* dst, std::int64_t n) {
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    __m256i w = _mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16);
    _mm256_storeu_ps(dst + i, _mm256_castsi256_ps(w));
  }
  for (; i < n; ++i) dst[i] = zelv_tensor::bf16_to_f32(src[i]);
}

void f32_to_bf16(const float* src, std::uint16_t* dst, std::int64_t n) {
  std::int64_t i = 0;
  const __m256i ones = _mm256_set1_epi32(1);
  const __m256i bias = _mm256_set1_epi32(0x7fff);
  const __m256i absmask = _mm256_set1_epi32(0x7fffffff);
  const __m256i inf = _mm256_set1_epi32(0x7f800000);
  const __m256i qnan = _mm256_set1_epi32(0x7fc0);
  const __m256i signbit = _mm256_set1_epi32(0x8000);
  for (; i + 8 <= n; i += 8) {
    __m256i x = _mm256_castps_si256(_mm256_loadu_ps(src + i));
    __m256i lsb = _mm256_and_si256(_mm256_srli_epi32(x, 16), ones);
    __m256i r = _mm256_srli_epi32(_mm256_add_epi32(x, _mm256_add_epi32(bias, lsb)), 16);
    __m256i isnan = _mm256_cmpgt_epi32(_mm256_and_si256(x, absmask), inf);
    __m256i nanv = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(x, 16), signbit), qnan);
    r = _mm256_blendv_epi8(r, nanv, isnan);
    // pack 8 x u32 (values < 65536) into 8 x u16
    __m128i lo = _mm256_castsi256_si128(r), hi = _mm256_extracti128_si256(r, 1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_packus_epi32(lo, hi));
  }
  for (; i < n; ++i) dst[i] = zelv_tensor::f32_to_bf16(src[i]);
}

namespace {
// exp(r) - 1 for a reduced argument r in [-ln2/2, ln2/2]: degree-6 polynomial.
inline __m256 expm1_reduced(__m256 r) {
  __m256 p = _mm256_set1_ps(1.9875691500e-4f);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
  return _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), r);
}

// exp(x) for 8 lanes: range reduction x = k ln2 + r, degree-6 polynomial on
// r in [-ln2/2, ln2/2]; relative error about 2 ulp. Inputs below -87.3 give
// 0 (also -inf), above 88.7 give inf, NaN stays NaN.
inline __m256 exp8(__m256 x) {
  const __m256 hi = _mm256_set1_ps(88.7228f);
  const __m256 lo = _mm256_set1_ps(-87.3365f);
  const __m256 log2e = _mm256_set1_ps(1.44269504088896341f);
  const __m256 ln2hi = _mm256_set1_ps(0.693359375f);
  const __m256 ln2lo = _mm256_set1_ps(-2.12194440e-4f);
  __m256 nanmask = _mm256_cmp_ps(x, x, _CMP_UNORD_Q);
  __m256 overmask = _mm256_cmp_ps(x, hi, _CMP_GT_OQ);
  __m256 undermask = _mm256_cmp_ps(x, lo, _CMP_LT_OQ);
  __m256 xc = _mm256_min_ps(_mm256_max_ps(x, lo), hi);
  __m256 k = _mm256_round_ps(_mm256_mul_ps(xc, log2e), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256 r = _mm256_fnmadd_ps(k, ln2hi, xc);
  r = _mm256_fnmadd_ps(k, ln2lo, r);
  __m256 p = _mm256_add_ps(expm1_reduced(r), _mm256_set1_ps(1.0f));
  // 2^k, k in [-126, 128]: split to stay in the normal range
  __m256i ki = _mm256_cvtps_epi32(k);
  __m256i k1 = _mm256_srai_epi32(ki, 1);
  __m256i k2 = _mm256_sub_epi32(ki, k1);
  __m256 s1 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(k1, _mm256_set1_epi32(127)), 23));
  __m256 s2 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(k2, _mm256_set1_epi32(127)), 23));
  __m256 res = _mm256_mul_ps(_mm256_mul_ps(p, s1), s2);
  res = _mm256_blendv_ps(res, _mm256_set1_ps(INFINITY), overmask);
  res = _mm256_blendv_ps(res, _mm256_setzero_ps(), undermask);
  res = _mm256_blendv_ps(res, x, nanmask);
  return res;
}
inline float hsum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
  return _mm_cvtss_f32(s);
}
}  // namespace

float exp_shift_sum(const float* src, float* dst, std::int64_t n, float shift) {
  __m256 acc = _mm256_setzero_ps();
  const __m256 sh = _mm256_set1_ps(shift);
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 e = exp8(_mm256_sub_ps(_mm256_loadu_ps(src + i), sh));
    _mm256_storeu_ps(dst + i, e);
    acc = _mm256_add_ps(acc, e);
  }
  float s = hsum(acc);
  if (i < n) {
    float tmp[8] = {0}, out[8];
    const std::int64_t rem = n - i;
    for (std::int64_t j = 0; j < rem; ++j) tmp[j] = src[i + j] - shift;
    __m256 e = exp8(_mm256_loadu_ps(tmp));
    _mm256_storeu_ps(out, e);
    for (std::int64_t j = 0; j < rem; ++j) {
      dst[i + j] = out[j];
      s += out[j];
    }
  }
  return s;
}

float exp_affine_sum(const float* src, float* dst, std::int64_t n, float a, float b) {
  __m256 acc = _mm256_setzero_ps();
  const __m256 av = _mm256_set1_ps(a), nb = _mm256_set1_ps(-b);
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 e = exp8(_mm256_fmadd_ps(_mm256_loadu_ps(src + i), av, nb));
    _mm256_storeu_ps(dst + i, e);
    acc = _mm256_add_ps(acc, e);
  }
  float s = hsum(acc);
  if (i < n) {
    float tmp[8] = {0}, out[8];
    const std::int64_t rem = n - i;
    for (std::int64_t j = 0; j < rem; ++j) tmp[j] = src[i + j];
    __m256 e = exp8(_mm256_fmadd_ps(_mm256_loadu_ps(tmp), av, nb));
    _mm256_storeu_ps(out, e);
    for (std::int64_t j = 0; j < rem; ++j) {
      dst[i + j] = out[j];
      s += out[j];
    }
  }
  return s;
}

void exp_array(const float* x, float* y, std::int64_t n) {
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, exp8(_mm256_loadu_ps(x + i)));
  if (i < n) {
    float tmp[8] = {0}, out[8];
    const std::int64_t rem = n - i;
    std::memcpy(tmp, x + i, static_cast<std::size_t>(rem) * 4);
    _mm256_storeu_ps(out, exp8(_mm256_loadu_ps(tmp)));
    std::memcpy(y + i, out, static_cast<std::size_t>(rem) * 4);
  }
}

float dot(const float* a, const float* b, std::int64_t n) {
  __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
  std::int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    a0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), a0);
    a1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), a1);
  }
  for (; i + 8 <= n; i += 8) a0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), a0);
  float s = hsum(_mm256_add_ps(a0, a1));
  for (; i < n; ++i) s += a[i] * b[i];
  return s;
}

namespace {
// Eight weights from f32, f16 or bf16, widened exactly.
template <Wide W>
inline __m256 load8(const void* w, std::int64_t i) {
  if constexpr (W == Wide::F32) {
    return _mm256_loadu_ps(static_cast<const float*>(w) + i);
  } else {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(static_cast<const std::uint16_t*>(w) + i));
    if constexpr (W == Wide::F16) return _mm256_cvtph_ps(h);
    else return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
  }
}
template <Wide W>
inline float widen1(const void* w, std::int64_t i) {
  if constexpr (W == Wide::F32) return static_cast<const float*>(w)[i];
  else if constexpr (W == Wide::F16) return zelv_tensor::f16_to_f32(static_cast<const std::uint16_t*>(w)[i]);
  else return zelv_tensor::bf16_to_f32(static_cast<const std::uint16_t*>(w)[i]);
}

template <Wide W, int M>
void wide_dots_m(const void* w, const float* x, std::int64_t ldx, std::int64_t n, float* out) {
  __m256 acc[M][4];
  for (int r = 0; r < M; ++r)
    for (int l = 0; l < 4; ++l) acc[r][l] = _mm256_setzero_ps();
  std::int64_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256 w0 = load8<W>(w, i), w1 = load8<W>(w, i + 8), w2 = load8<W>(w, i + 16), w3 = load8<W>(w, i + 24);
    for (int r = 0; r < M; ++r) {
      const float* xr = x + r * ldx + i;
      acc[r][0] = _mm256_fmadd_ps(w0, _mm256_loadu_ps(xr), acc[r][0]);
      acc[r][1] = _mm256_fmadd_ps(w1, _mm256_loadu_ps(xr + 8), acc[r][1]);
      acc[r][2] = _mm256_fmadd_ps(w2, _mm256_loadu_ps(xr + 16), acc[r][2]);
      acc[r][3] = _mm256_fmadd_ps(w3, _mm256_loadu_ps(xr + 24), acc[r][3]);
    }
  }
  for (; i + 8 <= n; i += 8) {
    const __m256 w0 = load8<W>(w, i);
    for (int r = 0; r < M; ++r) acc[r][0] = _mm256_fmadd_ps(w0, _mm256_loadu_ps(x + r * ldx + i), acc[r][0]);
  }
  for (int r = 0; r < M; ++r) {
    float s = hsum(_mm256_add_ps(_mm256_add_ps(acc[r][0], acc[r][1]), _mm256_add_ps(acc[r][2], acc[r][3])));
    for (std::int64_t t = i; t < n; ++t) s = std::fma(widen1<W>(w, t), x[r * ldx + t], s);
    out[r] = s;
  }
}

template <Wide W>
void wide_dots_w(const void* w, const float* x, std::int64_t ldx, int m, std::int64_t n, float* out) {
  // Each input row is summed in the same order whatever m is.
  int r = 0;
  for (; r + 4 <= m; r += 4) wide_dots_m<W, 4>(w, x + r * ldx, ldx, n, out + r);
  switch (m - r) {
    case 3: wide_dots_m<W, 3>(w, x + r * ldx, ldx, n, out + r); break;
    case 2: wide_dots_m<W, 2>(w, x + r * ldx, ldx, n, out + r); break;
    case 1: wide_dots_m<W, 1>(w, x + r * ldx, ldx, n, out + r); break;
    default: break;
  }
}
}  // namespace

void wide_dots(Wide kind, const void* w, const float* x, std::int64_t ldx, int m, std::int64_t n, float* out) {
  switch (kind) {
    case Wide::F32: return wide_dots_w<Wide::F32>(w, x, ldx, m, n, out);
    case Wide::F16: return wide_dots_w<Wide::F16>(w, x, ldx, m, n, out);
    case Wide::BF16: return wide_dots_w<Wide::BF16>(w, x, ldx, m, n, out);
  }
}

void axpy(float a, const float* x, float* y, std::int64_t n) {
  const __m256 av = _mm256_set1_ps(a);
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(y + i, _mm256_fmadd_ps(av, _mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
  for (; i < n; ++i) y[i] += a * x[i];
}

void scale(float a, float* y, std::int64_t n) {
  const __m256 av = _mm256_set1_ps(a);
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_mul_ps(av, _mm256_loadu_ps(y + i)));
  for (; i < n; ++i) y[i] *= a;
}

namespace {

// GELU with the error function, x Phi(x), for 8 lanes.
//
// With a = |x| and h = Phi(-a) = erfc(a / sqrt 2) / 2, the result is
// x (1 - h) for x >= 0 and x h for x < 0: no cancellation on either side,
// so the relative accuracy holds into the far negative tail where the
// result is tiny (and down into the subnormal range).
//
// erfc(a / sqrt 2) = exp(-a^2 / 2) G(a), where G is smooth and falls like
// sqrt(2 / pi) / a; with t = 1 / (1 + a / 4), G(a) = t P(t) for a
// degree-9 polynomial P fitted (weighted least squares towards the
// minimax) on a in [0, 15]. Relative error of t P(t) against G: below
// 9.1e-9 with exact coefficients, below 1.9e-8 with the coefficients
// rounded to float (0.16 ulp). G is steep in t near a = 0, so the
// rounding of t itself is corrected to first order. exp(-a^2 / 2) keeps the rounding error of
// a^2 (an FMA gives it exactly) and scales by 2^k in two steps, the last
// multiplication rounding once into the subnormal range.
//
// Error bound of the result against the exact x Phi(x): 4 ulp over every
// float input (the tensor suite checks a sweep of 2^24 inputs over the
// whole range against the double std::erf/std::erfc). +inf gives +inf,
// -inf gives -0 (the limit), NaN stays NaN, +-0 stay +-0. Beyond a = 15
// the lanes are clamped: h is 0 there in float.
inline __m256 gelu_erf8(__m256 x) {
  const __m256 absmask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256 a = _mm256_min_ps(_mm256_set1_ps(15.0f), _mm256_and_ps(x, absmask));  // NaN stays NaN
  const __m256 one = _mm256_set1_ps(1.0f);
  // t = 1 / d, d = 1 + a / 4 = dh + dl exactly; delta: the relative error
  // of the rounded t (of d's rounding and of the division's).
  const __m256 quarter = _mm256_set1_ps(0.25f);
  const __m256 dh = _mm256_fmadd_ps(a, quarter, one);
  const __m256 dl = _mm256_fmadd_ps(a, quarter, _mm256_sub_ps(one, dh));
  const __m256 t = _mm256_div_ps(one, dh);
  const __m256 delta = _mm256_fnmadd_ps(dl, t, _mm256_fnmadd_ps(t, dh, one));
  __m256 p = _mm256_set1_ps(0.034354351460933685f);
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-0.1322382688522339f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0.11938579380512238f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0.0347701832652092f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0.04442546144127846f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0.16273538768291473f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0.14780519902706146f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0.190179243683815f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0.19909268617630005f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0.19948998093605042f));
  // G at the exact t: G (1 + S delta), S = dlog G / dlog t, which G's
  // equation G' = a G - sqrt(2 / pi) gives: G S = 4 d (sqrt(2 / pi) - a G).
  __m256 g = _mm256_mul_ps(p, t);
  g = _mm256_fmadd_ps(_mm256_mul_ps(delta, _mm256_mul_ps(dh, _mm256_set1_ps(4.0f))),
                      _mm256_fnmadd_ps(a, g, _mm256_set1_ps(0.7978845608028654f)), g);
  // exp(-a^2 / 2): a^2 = sq + sqlo exactly; range reduction of -sq / 2,
  // the reduced argument then takes -sqlo / 2.
  const __m256 sq = _mm256_mul_ps(a, a);
  const __m256 sqlo = _mm256_fmsub_ps(a, a, sq);
  const __m256 arg = _mm256_mul_ps(sq, _mm256_set1_ps(-0.5f));  // in [-112.5, 0]
  const __m256 k = _mm256_round_ps(_mm256_mul_ps(arg, _mm256_set1_ps(1.44269504088896341f)),
                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256 r = _mm256_fnmadd_ps(k, _mm256_set1_ps(0.693359375f), arg);
  r = _mm256_fnmadd_ps(k, _mm256_set1_ps(-2.12194440e-4f), r);
  r = _mm256_fmadd_ps(sqlo, _mm256_set1_ps(-0.5f), r);  // the low part of -a^2 / 2
  const __m256 em1 = expm1_reduced(r);
  // h = exp(r) * g / 2 * 2^k; k in [-163, 0] as two normal factors
  // 2^k1 * 2^k2.
  const __m256 gh = _mm256_mul_ps(g, _mm256_set1_ps(0.5f));
  const __m256 q = _mm256_fmadd_ps(em1, gh, gh);
  const __m256i ki = _mm256_cvtps_epi32(k);
  const __m256i k1 = _mm256_srai_epi32(ki, 1);
  const __m256i k2 = _mm256_sub_epi32(ki, k1);
  const __m256i bias = _mm256_set1_epi32(127);
  const __m256 s1 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(k1, bias), 23));
  const __m256 s2 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(k2, bias), 23));
  // x clamped to [-16, 16] (NaN kept): -inf * h and +inf * h would be NaN.
  const __m256 xc = _mm256_min_ps(_mm256_set1_ps(16.0f), _mm256_max_ps(_mm256_set1_ps(-16.0f), x));
  const __m256 neg = _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(q, xc), s1), s2);   // x h
  const __m256 h = _mm256_mul_ps(_mm256_mul_ps(q, s1), s2);
  const __m256 pos = _mm256_fnmadd_ps(xc, h, x);                                     // x - x h
  return _mm256_blendv_ps(pos, neg, x);  // by the sign bit: -0 gives -0
}

// x / (1 + exp(-k g(x))) for the gated forms, erf GELU for GeluErf.
template <Gate K>
inline __m256 act8(__m256 x) {
  if constexpr (K == Gate::GeluErf) {
    return gelu_erf8(x);
  } else {
    const __m256 one = _mm256_set1_ps(1.0f);
    __m256 z;
    if constexpr (K == Gate::Silu || K == Gate::Sigmoid) {
      z = _mm256_xor_ps(x, _mm256_set1_ps(-0.0f));
    } else if constexpr (K == Gate::QuickGelu) {
      z = _mm256_mul_ps(_mm256_set1_ps(-1.702f), x);
    } else {
      const __m256 x3 = _mm256_mul_ps(_mm256_mul_ps(x, x), x);
      z = _mm256_mul_ps(_mm256_set1_ps(-2.0f),
                        _mm256_mul_ps(_mm256_set1_ps(0.7978845608028654f), _mm256_fmadd_ps(_mm256_set1_ps(0.044715f), x3, x)));
    }
    const __m256 den = _mm256_add_ps(one, exp8(z));
    if constexpr (K == Gate::Sigmoid) return _mm256_div_ps(one, den);
    // -inf / inf would be NaN; the limit is -0
    const __m256 ninf = _mm256_cmp_ps(x, _mm256_set1_ps(-INFINITY), _CMP_EQ_OQ);
    return _mm256_blendv_ps(_mm256_div_ps(x, den), _mm256_set1_ps(-0.0f), ninf);
  }
}

// Every lane goes through the same vector code, the last partial vector
// padded: an element's result never depends on where a run starts or ends.
template <Gate K>
void gate_k(const float* x, float* y, std::int64_t n) {
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, act8<K>(_mm256_loadu_ps(x + i)));
  if (i < n) {
    float tmp[8] = {0};
    const std::int64_t rem = n - i;
    std::memcpy(tmp, x + i, static_cast<std::size_t>(rem) * 4);
    _mm256_storeu_ps(tmp, act8<K>(_mm256_loadu_ps(tmp)));
    std::memcpy(y + i, tmp, static_cast<std::size_t>(rem) * 4);
  }
}

template <Gate K>
void glu_k(const float* a, const float* g, float* y, std::int64_t n) {
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(y + i, _mm256_mul_ps(_mm256_loadu_ps(a + i), act8<K>(_mm256_loadu_ps(g + i))));
  if (i < n) {
    float ta[8] = {0}, tg[8] = {0};
    const std::int64_t rem = n - i;
    std::memcpy(ta, a + i, static_cast<std::size_t>(rem) * 4);
    std::memcpy(tg, g + i, static_cast<std::size_t>(rem) * 4);
    _mm256_storeu_ps(ta, _mm256_mul_ps(_mm256_loadu_ps(ta), act8<K>(_mm256_loadu_ps(tg))));
    std::memcpy(y + i, ta, static_cast<std::size_t>(rem) * 4);
  }
}

}  // namespace

void gate(Gate kind, const float* x, float* y, std::int64_t n) {
  switch (kind) {
    case Gate::Silu: return gate_k<Gate::Silu>(x, y, n);
    case Gate::QuickGelu: return gate_k<Gate::QuickGelu>(x, y, n);
    case Gate::GeluTanh: return gate_k<Gate::GeluTanh>(x, y, n);
    case Gate::GeluErf: return gate_k<Gate::GeluErf>(x, y, n);
    case Gate::Sigmoid: return gate_k<Gate::Sigmoid>(x, y, n);
  }
}

void glu(Gate kind, const float* a, const float* g, float* y, std::int64_t n) {
  switch (kind) {
    case Gate::Silu: return glu_k<Gate::Silu>(a, g, y, n);
    case Gate::QuickGelu: return glu_k<Gate::QuickGelu>(a, g, y, n);
    case Gate::GeluTanh: return glu_k<Gate::GeluTanh>(a, g, y, n);
    case Gate::GeluErf: return glu_k<Gate::GeluErf>(a, g, y, n);
    case Gate::Sigmoid: return glu_k<Gate::Sigmoid>(a, g, y, n);
  }
}

float max_array(const float* x, std::int64_t n) {
  __m256 m = _mm256_set1_ps(-INFINITY);
  __m256 nan = _mm256_setzero_ps();
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 v = _mm256_loadu_ps(x + i);
    nan = _mm256_or_ps(nan, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
    m = _mm256_max_ps(m, v);
  }
  float buf[8];
  _mm256_storeu_ps(buf, m);
  float r = buf[0];
  for (int j = 1; j < 8; ++j) r = r > buf[j] ? r : buf[j];
  bool any_nan = _mm256_movemask_ps(nan) != 0;
  for (; i < n; ++i) {
    if (x[i] != x[i]) any_nan = true;
    r = r > x[i] ? r : x[i];
  }
  return any_nan ? NAN : r;
}

void sum_sumsq_shifted(const float* x, std::int64_t n, float shift, double* sum, double* sumsq) {
  const __m256 sh = _mm256_set1_ps(shift);
  double s = 0, ss = 0;
  std::int64_t i = 0;
  while (i + 8 <= n) {
    __m256 a0 = _mm256_setzero_ps(), q0 = _mm256_setzero_ps();
    __m256 a1 = _mm256_setzero_ps(), q1 = _mm256_setzero_ps();
    const std::int64_t end = std::min<std::int64_t>(n, i + 1024);
    for (; i + 16 <= end; i += 16) {
      const __m256 v0 = _mm256_sub_ps(_mm256_loadu_ps(x + i), sh);
      const __m256 v1 = _mm256_sub_ps(_mm256_loadu_ps(x + i + 8), sh);
      a0 = _mm256_add_ps(a0, v0);
      a1 = _mm256_add_ps(a1, v1);
      q0 = _mm256_fmadd_ps(v0, v0, q0);
      q1 = _mm256_fmadd_ps(v1, v1, q1);
    }
    for (; i + 8 <= end; i += 8) {
      const __m256 v0 = _mm256_sub_ps(_mm256_loadu_ps(x + i), sh);
      a0 = _mm256_add_ps(a0, v0);
      q0 = _mm256_fmadd_ps(v0, v0, q0);
    }
    s += hsum(_mm256_add_ps(a0, a1));
    ss += hsum(_mm256_add_ps(q0, q1));
  }
  for (; i < n; ++i) {
    const double v = static_cast<double>(x[i]) - shift;
    s += v;
    ss += v * v;
  }
  *sum += s;
  *sumsq += ss;
}

void norm_affine(const float* x, float* y, std::int64_t n, float mean, float rstd, const float* w, const float* b) {
  const __m256 mv = _mm256_set1_ps(mean), rv = _mm256_set1_ps(rstd);
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 v = _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(x + i), mv), rv);
    if (w) v = _mm256_mul_ps(v, _mm256_loadu_ps(w + i));
    if (b) v = _mm256_add_ps(v, _mm256_loadu_ps(b + i));
    _mm256_storeu_ps(y + i, v);
  }
  for (; i < n; ++i) {
    float v = (x[i] - mean) * rstd;
    if (w) v *= w[i];
    if (b) v += b[i];
    y[i] = v;
  }
}

void scale_shift(const float* x, float* y, std::int64_t n, float a, float b) {
  const __m256 av = _mm256_set1_ps(a), bv = _mm256_set1_ps(b);
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_fmadd_ps(_mm256_loadu_ps(x + i), av, bv));
  for (; i < n; ++i) y[i] = x[i] * a + b;
}

namespace {

// The row loops are unrolled by hand so that the 2 * R accumulators live in
// registers: left to itself GCC at -O2 kept them on the stack, and every
// multiply-add went through memory (a quarter of the FMA rate).
#define ZELV_ROWS_UNROLLED _Pragma("GCC unroll 8")

template <int R>
void scores_rows(const float* q, std::int64_t ldq, const float* kt, std::int64_t ldk, std::int64_t nk, std::int64_t d,
                 float* s, std::int64_t lds) {
  std::int64_t j = 0;
  for (; j + 16 <= nk; j += 16) {
    __m256 c0[R], c1[R];
    ZELV_ROWS_UNROLLED
    for (int r = 0; r < R; ++r) c0[r] = c1[r] = _mm256_setzero_ps();
    for (std::int64_t dd = 0; dd < d; ++dd) {
      const __m256 k0 = _mm256_loadu_ps(kt + dd * ldk + j);
      const __m256 k1 = _mm256_loadu_ps(kt + dd * ldk + j + 8);
      ZELV_ROWS_UNROLLED
      for (int r = 0; r < R; ++r) {
        const __m256 qb = _mm256_broadcast_ss(q + r * ldq + dd);
        c0[r] = _mm256_fmadd_ps(qb, k0, c0[r]);
        c1[r] = _mm256_fmadd_ps(qb, k1, c1[r]);
      }
    }
    ZELV_ROWS_UNROLLED
    for (int r = 0; r < R; ++r) {
      _mm256_storeu_ps(s + r * lds + j, c0[r]);
      _mm256_storeu_ps(s + r * lds + j + 8, c1[r]);
    }
  }
  for (; j < nk; ++j)
    for (int r = 0; r < R; ++r) {
      float acc = 0;
      for (std::int64_t dd = 0; dd < d; ++dd) acc += q[r * ldq + dd] * kt[dd * ldk + j];
      s[r * lds + j] = acc;
    }
}

template <int R>
void pv_rows(const float* p, std::int64_t ldp, std::int64_t nk, const float* v, std::int64_t ldv, std::int64_t d,
             float* o, std::int64_t ldo) {
  std::int64_t c = 0;
  for (; c + 16 <= d; c += 16) {
    __m256 a0[R], a1[R];
    ZELV_ROWS_UNROLLED
    for (int r = 0; r < R; ++r) {
      a0[r] = _mm256_loadu_ps(o + r * ldo + c);
      a1[r] = _mm256_loadu_ps(o + r * ldo + c + 8);
    }
    for (std::int64_t j = 0; j < nk; ++j) {
      const __m256 v0 = _mm256_loadu_ps(v + j * ldv + c);
      const __m256 v1 = _mm256_loadu_ps(v + j * ldv + c + 8);
      ZELV_ROWS_UNROLLED
      for (int r = 0; r < R; ++r) {
        const __m256 pb = _mm256_broadcast_ss(p + r * ldp + j);
        a0[r] = _mm256_fmadd_ps(pb, v0, a0[r]);
        a1[r] = _mm256_fmadd_ps(pb, v1, a1[r]);
      }
    }
    ZELV_ROWS_UNROLLED
    for (int r = 0; r < R; ++r) {
      _mm256_storeu_ps(o + r * ldo + c, a0[r]);
      _mm256_storeu_ps(o + r * ldo + c + 8, a1[r]);
    }
  }
  for (; c < d; ++c)
    for (int r = 0; r < R; ++r) {
      float acc = o[r * ldo + c];
      for (std::int64_t j = 0; j < nk; ++j) acc += p[r * ldp + j] * v[j * ldv + c];
      o[r * ldo + c] = acc;
    }
}

#undef ZELV_ROWS_UNROLLED

}  // namespace

void attn_scores(const float* q, std::int64_t ldq, std::int64_t mq, const float* kt, std::int64_t ldk,
                 std::int64_t nk, std::int64_t d, float* s, std::int64_t lds) {
  std::int64_t i = 0;
  for (; i + 6 <= mq; i += 6) scores_rows<6>(q + i * ldq, ldq, kt, ldk, nk, d, s + i * lds, lds);
  switch (mq - i) {
    case 5: scores_rows<5>(q + i * ldq, ldq, kt, ldk, nk, d, s + i * lds, lds); break;
    case 4: scores_rows<4>(q + i * ldq, ldq, kt, ldk, nk, d, s + i * lds, lds); break;
    case 3: scores_rows<3>(q + i * ldq, ldq, kt, ldk, nk, d, s + i * lds, lds); break;
    case 2: scores_rows<2>(q + i * ldq, ldq, kt, ldk, nk, d, s + i * lds, lds); break;
    case 1: scores_rows<1>(q + i * ldq, ldq, kt, ldk, nk, d, s + i * lds, lds); break;
    default: break;
  }
}

void attn_pv(const float* p, std::int64_t ldp, std::int64_t mq, std::int64_t nk, const float* v, std::int64_t ldv,
             std::int64_t d, float* o, std::int64_t ldo) {
  std::int64_t i = 0;
  for (; i + 6 <= mq; i += 6) pv_rows<6>(p + i * ldp, ldp, nk, v, ldv, d, o + i * ldo, ldo);
  switch (mq - i) {
    case 5: pv_rows<5>(p + i * ldp, ldp, nk, v, ldv, d, o + i * ldo, ldo); break;
    case 4: pv_rows<4>(p + i * ldp, ldp, nk, v, ldv, d, o + i * ldo, ldo); break;
    case 3: pv_rows<3>(p + i * ldp, ldp, nk, v, ldv, d, o + i * ldo, ldo); break;
    case 2: pv_rows<2>(p + i * ldp, ldp, nk, v, ldv, d, o + i * ldo, ldo); break;
    case 1: pv_rows<1>(p + i * ldp, ldp, nk, v, ldv, d, o + i * ldo, ldo); break;
    default: break;
  }
}

}  // namespace zelv_tensor::cpu::avx2
