// Products of many input rows with a block-quantized weight on processors
// with AVX-VNNI (this file gets -mavxvnni; nothing here runs unless
// vnni::available() said yes). One instruction multiplies 32 unsigned bytes
// by 32 signed ones and adds each four products into a 32-bit lane, so the
// integer work costs about a quarter of the float multiply-adds of the same
// product.
//
// Lanes hold output rows: a panel packs 8 weight rows so that each 32-byte
// load holds four consecutive values of each of the 8 rows, and the four
// input values they meet are broadcast to every lane. The input goes in
// unsigned (x + 128) and the weights in their signed unpacked values q; the
// 128 * sum(q) that this adds to each group's sum is taken off in integers
// (each accumulator starts from -128 * sum(q)), so a group's integer sum is
// exact and meets the floats once: scale times input step, then the
// minimum term from the input's group sums.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "tensor/cpu/quant_kernels.hpp"

namespace zelv_tensor::cpu::vnni {

namespace {

// Bytes of one group of a panel: 8 rows of `group` values, 8 starts, 8
// scales, and 8 minimums when the format has them.
constexpr std::int64_t group_bytes(int group, bool with_min) { return 8 * group + (with_min ? 96 : 64); }

inline std::int32_t four_bytes(const std::uint8_t* p) {
  std::int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// mr (1 to 6) input rows against one panel; every row's sum is formed by the
// same operations in the same order whatever mr is.
template <int MR, int G, bool Min>
void panel_rows(const std::uint8_t* panel, std::int64_t k, const std::uint8_t* xu, const float* xd, const float* xw,
                float* out, std::int64_t os) {
  constexpr std::int64_t gb = group_bytes(G, Min);
  const std::int64_t groups = k / G;
  __m256 f[MR];
  for (int i = 0; i < MR; ++i) f[i] = _mm256_setzero_ps();
  for (std::int64_t g = 0; g < groups; ++g, panel += gb) {
    const __m256i start = _mm256_load_si256(reinterpret_cast<const __m256i*>(panel + 8 * G));
    __m256i a[MR];
    for (int i = 0; i < MR; ++i) a[i] = start;
    const std::uint8_t* x = xu + g * G;
    for (int s = 0; s < G / 4; ++s) {
      const __m256i w = _mm256_load_si256(reinterpret_cast<const __m256i*>(panel + 32 * s));
      for (int i = 0; i < MR; ++i)
        a[i] = _mm256_dpbusd_avx_epi32(a[i], _mm256_set1_epi32(four_bytes(x + i * k + 4 * s)), w);
    }
    const __m256 sc = _mm256_load_ps(reinterpret_cast<const float*>(panel + 8 * G + 32));
    const std::int64_t step = g * G / 32;
    for (int i = 0; i < MR; ++i)
      f[i] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(a[i]), _mm256_mul_ps(sc, _mm256_set1_ps(xd[i * (k / 32) + step])), f[i]);
    if constexpr (Min) {
      const __m256 mn = _mm256_load_ps(reinterpret_cast<const float*>(panel + 8 * G + 64));
      for (int i = 0; i < MR; ++i) f[i] = _mm256_fnmadd_ps(mn, _mm256_set1_ps(xw[i * groups + g]), f[i]);
    }
  }
  for (int i = 0; i < MR; ++i) _mm256_storeu_ps(out + i * os, f[i]);
}

template <int G, bool Min>
void panel_rows_any(int mr, const std::uint8_t* panel, std::int64_t k, const std::uint8_t* xu, const float* xd,
                    const float* xw, float* out, std::int64_t os) {
  switch (mr) {
    case 1: return panel_rows<1, G, Min>(panel, k, xu, xd, xw, out, os);
    case 2: return panel_rows<2, G, Min>(panel, k, xu, xd, xw, out, os);
    case 3: return panel_rows<3, G, Min>(panel, k, xu, xd, xw, out, os);
    case 4: return panel_rows<4, G, Min>(panel, k, xu, xd, xw, out, os);
    case 5: return panel_rows<5, G, Min>(panel, k, xu, xd, xw, out, os);
    default: return panel_rows<6, G, Min>(panel, k, xu, xd, xw, out, os);
  }
}

}  // namespace

std::int64_t panel_group_bytes(int group, bool with_min) { return group_bytes(group, with_min); }

void pack_panel(int group, bool with_min, const std::int8_t* q, const float* sc, const float* mn, int rows,
                std::int64_t k, std::uint8_t* panel) {
  const std::int64_t gb = group_bytes(group, with_min);
  alignas(32) static const std::int8_t zeros[32] = {};
  const __m256i ones = _mm256_set1_epi8(1);
  // 32 elements of the 8 rows at a time: one group of 32, or two of 16.
  for (std::int64_t e = 0; e < k; e += 32) {
    __m256i v[8];
    for (int r = 0; r < 8; ++r)
      v[r] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r < rows ? q + r * k + e : zeros));
    avx2q::transpose_lanes8(v);  // v[s]: elements e + 4s .. e + 4s + 3 of every row
    for (int half = 0; half < 32 / group; ++half) {
      const std::int64_t g = e / group + half;
      std::uint8_t* p = panel + g * gb;
      __m256i sum = _mm256_setzero_si256();
      for (int s = 0; s < group / 4; ++s) {
        const __m256i w = v[half * (group / 4) + s];
        _mm256_store_si256(reinterpret_cast<__m256i*>(p + 32 * s), w);
        sum = _mm256_dpbusd_avx_epi32(sum, ones, w);
      }
      _mm256_store_si256(reinterpret_cast<__m256i*>(p + 8 * group),
                         _mm256_sub_epi32(_mm256_setzero_si256(), _mm256_slli_epi32(sum, 7)));
      // Every 16-element group of a `group`-element one holds the same
      // scale and minimum.
      alignas(32) float scale[8] = {}, minimum[8] = {};
      for (int r = 0; r < rows; ++r) {
        scale[r] = sc[r * (k / 16) + g * group / 16];
        if (with_min) minimum[r] = mn[r * (k / 16) + g * group / 16];
      }
      std::memcpy(p + 8 * group + 32, scale, 32);
      if (with_min) std::memcpy(p + 8 * group + 64, minimum, 32);
    }
  }
}

void panel_product(int group, bool with_min, int mr, const std::uint8_t* panel, std::int64_t k, const std::uint8_t* xu,
                   const float* xd, const float* xw, float* out, std::int64_t os) {
  if (group == 32) {
    if (with_min) panel_rows_any<32, true>(mr, panel, k, xu, xd, xw, out, os);
    else panel_rows_any<32, false>(mr, panel, k, xu, xd, xw, out, os);
  } else {
    if (with_min) panel_rows_any<16, true>(mr, panel, k, xu, xd, xw, out, os);
    else panel_rows_any<16, false>(mr, panel, k, xu, xd, xw, out, os);
  }
}

}  // namespace zelv_tensor::cpu::vnni
