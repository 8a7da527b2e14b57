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

// mma.sync m16n8k16 and m16n8k32 with signed 8-bit inputs and s32
// accumulators. A: 16xK row-major, B: Kx8 (k by n) row-major, C and D: 16x8
// row-major. A row g (g + 8) holds k 4t .. 4t + 3 (then 16 on) of its row,
// B column g the same k of its column, four values a register.
namespace {
template <int K>
__device__ void mma_s8(const signed char* A, const signed char* B, const int* C, int* D) {
  const int lane = threadIdx.x, g = lane >> 2, t = lane & 3;
  auto pack = [](const signed char* p, int stride) {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<unsigned>(static_cast<unsigned char>(p[i * stride])) << (8 * i);
    return v;
  };
  unsigned a[4], b[2];
  for (int r = 0; r < K / 8; ++r) a[r] = pack(A + ((r & 1) ? g + 8 : g) * K + 4 * t + 16 * (r >> 1), 1);
  for (int r = 0; r < K / 16; ++r) b[r] = pack(B + (4 * t + 16 * r) * 8 + g, 8);
  int c[4] = {C[g * 8 + 2 * t], C[g * 8 + 2 * t + 1], C[(g + 8) * 8 + 2 * t], C[(g + 8) * 8 + 2 * t + 1]}, d[4];
  if constexpr (K == 16)
    asm volatile("mma.sync.aligned.m16n8k16.row.col.s32.s8.s8.s32 {%0,%1,%2,%3}, {%4,%5}, {%6}, {%7,%8,%9,%10};\n"
                 : "=r"(d[0]), "=r"(d[1]), "=r"(d[2]), "=r"(d[3])
                 : "r"(a[0]), "r"(a[1]), "r"(b[0]), "r"(c[0]), "r"(c[1]), "r"(c[2]), "r"(c[3]));
  else
    asm volatile("mma.sync.aligned.m16n8k32.row.col.s32.s8.s8.s32 {%0,%1,%2,%3}, {%4,%5,%6,%7}, {%8,%9}, "
                 "{%10,%11,%12,%13};\n"
                 : "=r"(d[0]), "=r"(d[1]), "=r"(d[2]), "=r"(d[3])
                 : "r"(a[0]), "r"(a[1]), "r"(a[2]), "r"(a[3]), "r"(b[0]), "r"(b[1]), "r"(c[0]), "r"(c[1]),
                   "r"(c[2]), "r"(c[3]));
  D[g * 8 + 2 * t] = d[0];
  D[g * 8 + 2 * t + 1] = d[1];
  D[(g + 8) * 8 + 2 * t] = d[2];
  D[(g + 8) * 8 + 2 * t + 1] = d[3];
}
}  // namespace

extern "C" __global__ void mma_s8_k16(const signed char* A, const signed char* B, const int* C, int* D) {
  mma_s8<16>(A, B, C, D);
}
extern "C" __global__ void mma_s8_k32(const signed char* A, const signed char* B, const int* C, int* D) {
  mma_s8<32>(A, B, C, D);
}
