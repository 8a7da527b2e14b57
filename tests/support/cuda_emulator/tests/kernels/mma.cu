// mma.sync m16n8k16 (row.col, f16 or bf16 inputs, f32 accumulators) with
// the fragment layouts of the PTX ISA, for the interpreter's tests.
#include <cuda_bf16.h>
#include <cuda_fp16.h>

namespace {
template <bool BF16>
__device__ unsigned pack(float lo, float hi) {
  if constexpr (BF16)
    return static_cast<unsigned>(__bfloat16_as_ushort(__float2bfloat16_rn(lo))) |
           (static_cast<unsigned>(__bfloat16_as_ushort(__float2bfloat16_rn(hi))) << 16);
  else
    return static_cast<unsigned>(__half_as_ushort(__float2half_rn(lo))) |
           (static_cast<unsigned>(__half_as_ushort(__float2half_rn(hi))) << 16);
}

// A: 16x16 row-major, B: 16x8 (k by n) row-major, C and D: 16x8 row-major.
template <bool BF16>
__device__ void mma(const float* A, const float* B, const float* C, float* D) {
  const int lane = threadIdx.x, g = lane >> 2, t = lane & 3;
  unsigned a[4], b[2];
  float c[4], d[4];
  a[0] = pack<BF16>(A[g * 16 + 2 * t], A[g * 16 + 2 * t + 1]);
  a[1] = pack<BF16>(A[(g + 8) * 16 + 2 * t], A[(g + 8) * 16 + 2 * t + 1]);
  a[2] = pack<BF16>(A[g * 16 + 2 * t + 8], A[g * 16 + 2 * t + 9]);
  a[3] = pack<BF16>(A[(g + 8) * 16 + 2 * t + 8], A[(g + 8) * 16 + 2 * t + 9]);
  b[0] = pack<BF16>(B[(2 * t) * 8 + g], B[(2 * t + 1) * 8 + g]);
  b[1] = pack<BF16>(B[(2 * t + 8) * 8 + g], B[(2 * t + 9) * 8 + g]);
  c[0] = C[g * 8 + 2 * t];
  c[1] = C[g * 8 + 2 * t + 1];
  c[2] = C[(g + 8) * 8 + 2 * t];
  c[3] = C[(g + 8) * 8 + 2 * t + 1];
#define ZELV_MMA_16816(TY)                                                                                  \
  asm volatile("mma.sync.aligned.m16n8k16.row.col.f32." TY "." TY ".f32 {%0,%1,%2,%3}, {%4,%5,%6,%7}, {%8,%9}, " \
               "{%10,%11,%12,%13};\n"                                                                        \
               : "=f"(d[0]), "=f"(d[1]), "=f"(d[2]), "=f"(d[3])                                                \
               : "r"(a[0]), "r"(a[1]), "r"(a[2]), "r"(a[3]), "r"(b[0]), "r"(b[1]), "f"(c[0]), "f"(c[1]),       \
                 "f"(c[2]), "f"(c[3]))
  if constexpr (BF16)
    ZELV_MMA_16816("bf16");
  else
    ZELV_MMA_16816("f16");
#undef ZELV_MMA_16816
  D[g * 8 + 2 * t] = d[0];
  D[g * 8 + 2 * t + 1] = d[1];
  D[(g + 8) * 8 + 2 * t] = d[2];
  D[(g + 8) * 8 + 2 * t + 1] = d[3];
}
}  // namespace

extern "C" __global__ void mma_16816(const float* A, const float* B, const float* C, float* D) {
  mma<false>(A, B, C, D);
}
extern "C" __global__ void mma_16816_bf16(const float* A, const float* B, const float* C, float* D) {
  mma<true>(A, B, C, D);
}
