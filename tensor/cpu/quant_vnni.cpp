// Products of many input rows with a block-quantized weight on processors
// with AVX-VNNI (this file gets -mavxvnni; nothing here runs unless
// vnni_available() said yes). One instruction multiplies 32 unsigned bytes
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
  constexpr std::int64_t group_bytes = 8 * G + (Min ? 96 : 64);  // as panel_group_bytes
  const std::int64_t groups = k / G;
  __m256 f[MR];
  for (int i = 0; i < MR; ++i) f[i] = _mm256_setzero_ps();
  for (std::int64_t g = 0; g < groups; ++g, panel += group_bytes) {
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

void pack_panel(int group, bool with_min, const std::int8_t* q, const float* sc, const float* mn, int rows,
                std::int64_t k, std::uint8_t* panel) {
  const std::int64_t gb = 8 * group + (with_min ? 96 : 64);  // as panel_group_bytes
  std::memset(panel, 0, static_cast<std::size_t>(gb * (k / group)));
  for (std::int64_t g = 0; g < k / group; ++g) {
    std::uint8_t* p = panel + g * gb;
    auto* start = reinterpret_cast<std::int32_t*>(p + 8 * group);
    auto* scale = reinterpret_cast<float*>(p + 8 * group + 32);
    auto* minimum = reinterpret_cast<float*>(p + 8 * group + 64);
    for (int r = 0; r < rows; ++r) {
      const std::int8_t* qr = q + r * k + g * group;
      std::int32_t sum = 0;
      for (int e = 0; e < group; ++e) {
        sum += qr[e];
        // Value e of row r: step e / 4, lane r, byte e % 4.
        p[32 * (e / 4) + 4 * r + e % 4] = static_cast<std::uint8_t>(qr[e]);
      }
      start[r] = -128 * sum;
      // Every 16-element group of a `group`-element one holds the same scale
      // and minimum.
      scale[r] = sc[r * (k / 16) + g * group / 16];
      if (with_min) minimum[r] = mn[r * (k / 16) + g * group / 16];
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
