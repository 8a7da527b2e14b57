#include <cpuid.h>

#include <array>
#include <cmath>
#include <type_traits>
#include <cstdlib>

#include "tensor/cpu/common.hpp"
#include "tensor/cpu/simd.hpp"

namespace zelv_tensor::cpu {

bool has_avx2() {
  static const bool yes = [] {
    // ZELV_TENSOR_NO_SIMD=1 forces the portable kernels (to test them on
    // machines that have AVX2).
    if (const char* e = std::getenv("ZELV_TENSOR_NO_SIMD"); e && e[0] == '1') return false;
    __builtin_cpu_init();
    // F16C is bit 29 of ECX in leaf 1 (not every compiler names it for
    // __builtin_cpu_supports).
    unsigned a = 0, b = 0, c = 0, d = 0;
    const bool f16c = __get_cpuid(1, &a, &b, &c, &d) && (c & (1u << 29)) != 0;
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && f16c;
  }();
  return yes;
}

void f16_to_f32_array(const std::uint16_t* src, float* dst, std::int64_t n) {
  if (has_avx2()) return avx2::f16_to_f32(src, dst, n);
  for (std::int64_t i = 0; i < n; ++i) dst[i] = f16_to_f32(src[i]);
}
void f32_to_f16_array(const float* src, std::uint16_t* dst, std::int64_t n) {
  if (has_avx2()) return avx2::f32_to_f16(src, dst, n);
  for (std::int64_t i = 0; i < n; ++i) dst[i] = f32_to_f16(src[i]);
}
void bf16_to_f32_array(const std::uint16_t* src, float* dst, std::int64_t n) {
  if (has_avx2()) return avx2::bf16_to_f32(src, dst, n);
  for (std::int64_t i = 0; i < n; ++i) dst[i] = bf16_to_f32(src[i]);
}
void f32_to_bf16_array(const float* src, std::uint16_t* dst, std::int64_t n) {
  if (has_avx2()) return avx2::f32_to_bf16(src, dst, n);
  for (std::int64_t i = 0; i < n; ++i) dst[i] = f32_to_bf16(src[i]);
}

const std::uint16_t* f8_bf16_table(DType dt) {
  static const auto tables = [] {
    std::array<std::array<std::uint16_t, 256>, 2> t{};
    for (int i = 0; i < 256; ++i) {
      t[0][static_cast<std::size_t>(i)] = f8_to_bf16_bits(static_cast<std::uint8_t>(i), true);
      t[1][static_cast<std::size_t>(i)] = f8_to_bf16_bits(static_cast<std::uint8_t>(i), false);
    }
    return t;
  }();
  return tables[dt == DType::F8E4M3 ? 0 : 1].data();
}

namespace {

template <class S, class D, class Cv>
inline void gather(const void* base, std::int64_t off, std::int64_t stride, std::int64_t n, D* out, Cv cv) {
  const S* p = static_cast<const S*>(base) + off;
  if (stride == 1) {
    for (std::int64_t i = 0; i < n; ++i) out[i] = cv(p[i]);
  } else {
    for (std::int64_t i = 0; i < n; ++i) out[i] = cv(p[i * stride]);
  }
}

template <class D, class S>
inline void scatter(void* base, std::int64_t off, std::int64_t n, const S* in) {
  D* p = static_cast<D*>(base) + off;
  for (std::int64_t i = 0; i < n; ++i) p[i] = static_cast<D>(in[i]);
}

}  // namespace

void load_f32(DType dt, const void* base, std::int64_t off, std::int64_t stride, std::int64_t n, float* out) {
  switch (dt) {
    case DType::F32:
      if (stride == 1) {
        std::memcpy(out, static_cast<const float*>(base) + off, static_cast<std::size_t>(n) * 4);
        return;
      }
      return gather<float>(base, off, stride, n, out, [](float v) { return v; });
    case DType::F16:
      if (stride == 1) return f16_to_f32_array(static_cast<const std::uint16_t*>(base) + off, out, n);
      return gather<std::uint16_t>(base, off, stride, n, out, [](std::uint16_t v) { return f16_to_f32(v); });
    case DType::BF16:
      if (stride == 1) return bf16_to_f32_array(static_cast<const std::uint16_t*>(base) + off, out, n);
      return gather<std::uint16_t>(base, off, stride, n, out, [](std::uint16_t v) { return bf16_to_f32(v); });
    case DType::F64:
      return gather<double>(base, off, stride, n, out, [](double v) { return static_cast<float>(v); });
    case DType::U8:
      return gather<std::uint8_t>(base, off, stride, n, out, [](std::uint8_t v) { return static_cast<float>(v); });
    case DType::U32:
      return gather<std::uint32_t>(base, off, stride, n, out, [](std::uint32_t v) { return static_cast<float>(v); });
    case DType::I64:
      return gather<std::int64_t>(base, off, stride, n, out, [](std::int64_t v) { return static_cast<float>(v); });
    case DType::F8E4M3:
    case DType::F8E5M2: {
      const std::uint16_t* table = f8_bf16_table(dt);
      return gather<std::uint8_t>(base, off, stride, n, out, [table](std::uint8_t v) { return bf16_to_f32(table[v]); });
    }
    default:
      return;
  }
}

void load_f64(DType dt, const void* base, std::int64_t off, std::int64_t stride, std::int64_t n, double* out) {
  switch (dt) {
    case DType::F64:
      return gather<double>(base, off, stride, n, out, [](double v) { return v; });
    case DType::F32:
      return gather<float>(base, off, stride, n, out, [](float v) { return static_cast<double>(v); });
    case DType::F16:
      return gather<std::uint16_t>(base, off, stride, n, out,
                                   [](std::uint16_t v) { return static_cast<double>(f16_to_f32(v)); });
    case DType::BF16:
      return gather<std::uint16_t>(base, off, stride, n, out,
                                   [](std::uint16_t v) { return static_cast<double>(bf16_to_f32(v)); });
    case DType::U8:
      return gather<std::uint8_t>(base, off, stride, n, out, [](std::uint8_t v) { return static_cast<double>(v); });
    case DType::U32:
      return gather<std::uint32_t>(base, off, stride, n, out, [](std::uint32_t v) { return static_cast<double>(v); });
    case DType::I64:
      return gather<std::int64_t>(base, off, stride, n, out, [](std::int64_t v) { return static_cast<double>(v); });
    case DType::F8E4M3:
    case DType::F8E5M2: {
      const std::uint16_t* table = f8_bf16_table(dt);
      return gather<std::uint8_t>(base, off, stride, n, out,
                                  [table](std::uint8_t v) { return static_cast<double>(bf16_to_f32(table[v])); });
    }
    default:
      return;
  }
}

void load_i64(DType dt, const void* base, std::int64_t off, std::int64_t stride, std::int64_t n, std::int64_t* out) {
  switch (dt) {
    case DType::I64:
      return gather<std::int64_t>(base, off, stride, n, out, [](std::int64_t v) { return v; });
    case DType::U32:
      return gather<std::uint32_t>(base, off, stride, n, out, [](std::uint32_t v) { return static_cast<std::int64_t>(v); });
    case DType::U8:
      return gather<std::uint8_t>(base, off, stride, n, out, [](std::uint8_t v) { return static_cast<std::int64_t>(v); });
    case DType::F64:
      return gather<double>(base, off, stride, n, out, [](double v) { return saturate_int<std::int64_t>(v); });
    case DType::F32:
      return gather<float>(base, off, stride, n, out, [](float v) { return saturate_int<std::int64_t>(v); });
    case DType::F16:
      return gather<std::uint16_t>(base, off, stride, n, out,
                                   [](std::uint16_t v) { return saturate_int<std::int64_t>(f16_to_f32(v)); });
    case DType::BF16:
      return gather<std::uint16_t>(base, off, stride, n, out,
                                   [](std::uint16_t v) { return saturate_int<std::int64_t>(bf16_to_f32(v)); });
    default:
      return;
  }
}

namespace {

// Float values into the integer dtypes: the fraction is dropped and values
// outside the type's range saturate (NaN gives 0). Other dtypes are left alone.
template <class S>
void store_saturated(DType dt, void* base, std::int64_t off, std::int64_t n, const S* in) {
  auto fill = [&](auto* p) {
    using D = std::remove_pointer_t<decltype(p)>;
    for (std::int64_t i = 0; i < n; ++i) p[i] = saturate_int<D>(in[i]);
  };
  switch (dt) {
    case DType::U8: return fill(static_cast<std::uint8_t*>(base) + off);
    case DType::U32: return fill(static_cast<std::uint32_t*>(base) + off);
    case DType::I64: return fill(static_cast<std::int64_t*>(base) + off);
    default: return;
  }
}

}  // namespace

void store_f32(DType dt, void* base, std::int64_t off, std::int64_t n, const float* in) {
  switch (dt) {
    case DType::F32:
      std::memcpy(static_cast<float*>(base) + off, in, static_cast<std::size_t>(n) * 4);
      return;
    case DType::F16:
      return f32_to_f16_array(in, static_cast<std::uint16_t*>(base) + off, n);
    case DType::BF16:
      return f32_to_bf16_array(in, static_cast<std::uint16_t*>(base) + off, n);
    case DType::F64:
      return scatter<double>(base, off, n, in);
    default:
      return store_saturated(dt, base, off, n, in);
  }
}

void store_f64(DType dt, void* base, std::int64_t off, std::int64_t n, const double* in) {
  switch (dt) {
    case DType::F64:
      std::memcpy(static_cast<double*>(base) + off, in, static_cast<std::size_t>(n) * 8);
      return;
    case DType::F32:
      return scatter<float>(base, off, n, in);
    case DType::F16:
    case DType::BF16: {
      // Through f32, as torch converts f64 to the 16-bit formats.
      float tmp[256];
      for (std::int64_t i = 0; i < n; i += 256) {
        const std::int64_t m = std::min<std::int64_t>(256, n - i);
        for (std::int64_t j = 0; j < m; ++j) tmp[j] = static_cast<float>(in[i + j]);
        store_f32(dt, base, off + i, m, tmp);
      }
      return;
    }
    default:
      return store_saturated(dt, base, off, n, in);
  }
}

void store_i64(DType dt, void* base, std::int64_t off, std::int64_t n, const std::int64_t* in) {
  switch (dt) {
    case DType::I64:
      std::memcpy(static_cast<std::int64_t*>(base) + off, in, static_cast<std::size_t>(n) * 8);
      return;
    case DType::U32: {
      auto* p = static_cast<std::uint32_t*>(base) + off;
      for (std::int64_t i = 0; i < n; ++i) p[i] = static_cast<std::uint32_t>(in[i]);  // wraps like torch
      return;
    }
    case DType::U8: {
      auto* p = static_cast<std::uint8_t*>(base) + off;
      for (std::int64_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(in[i]);
      return;
    }
    case DType::F64:
      return scatter<double>(base, off, n, in);
    case DType::F32:
      return scatter<float>(base, off, n, in);
    case DType::F16: {
      auto* p = static_cast<std::uint16_t*>(base) + off;
      for (std::int64_t i = 0; i < n; ++i) p[i] = f32_to_f16(static_cast<float>(in[i]));
      return;
    }
    case DType::BF16: {
      auto* p = static_cast<std::uint16_t*>(base) + off;
      for (std::int64_t i = 0; i < n; ++i) p[i] = f32_to_bf16(static_cast<float>(in[i]));
      return;
    }
    default:
      return;
  }
}

}  // namespace zelv_tensor::cpu
