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

}  // namespace zelv_tensor::cpu::avx2q
