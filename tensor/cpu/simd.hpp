// Kernels compiled for AVX2 + FMA + F16C (avx2.cpp is built with those
// flags); callers check has_avx2() first.
#pragma once

#include <cstdint>

namespace zelv_tensor::cpu {

bool has_avx2();

namespace avx2 {
void f16_to_f32(const std::uint16_t* src, float* dst, std::int64_t n);
void f32_to_f16(const float* src, std::uint16_t* dst, std::int64_t n);
void bf16_to_f32(const std::uint16_t* src, float* dst, std::int64_t n);
void f32_to_bf16(const float* src, std::uint16_t* dst, std::int64_t n);
// dst[i] = exp(src[i] - shift), returns the sum (f32 accumulation).
float exp_shift_sum(const float* src, float* dst, std::int64_t n, float shift);
// y[i] = exp(x[i]) for a run, same accuracy as exp_shift_sum.
void exp_array(const float* x, float* y, std::int64_t n);
// Dot product of two f32 runs.
float dot(const float* a, const float* b, std::int64_t n);
// y += a * x
void axpy(float a, const float* x, float* y, std::int64_t n);
// y *= a
void scale(float a, float* y, std::int64_t n);
}  // namespace avx2

}  // namespace zelv_tensor::cpu
