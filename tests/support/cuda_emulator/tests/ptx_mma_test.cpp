// mma.sync m16n8k16, f16 and bf16 inputs, and the signed 8-bit forms
// (m16n8k16, m16n8k32), against plain matrix products.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "tests/support/cuda_emulator/tests/ptx_test_util.hpp"

namespace zelv_cuda_emulator::test {
namespace {

TEST(Mma, M16N8K16MatchesAPlainMatrixProduct) {
  const std::string text = test_ptx("mma");
  ZELV_NEED_PTX(text);
  auto m = must_parse(text);
  ASSERT_TRUE(m);
  // values exact in f16 and in bf16, products and sums exact in f32: the
  // result must be exact whatever the order of the additions
  std::vector<float> A(16 * 16), B(16 * 8), C(16 * 8);
  for (int i = 0; i < 16 * 16; ++i) A[i] = static_cast<float>((i * 7) % 17 - 8) / 8.0f;
  for (int i = 0; i < 16 * 8; ++i) B[i] = static_cast<float>((i * 5) % 13 - 6) / 4.0f;
  for (int i = 0; i < 16 * 8; ++i) C[i] = static_cast<float>(i % 9) - 4.0f;
  DevBuf dA(A), dB(B), dC(C), dD(16 * 8 * sizeof(float));
  for (const char* name : {"mma_16816", "mma_16816_bf16"}) {
    SCOPED_TRACE(name);
    const ptx::KernelInfo* k = m->kernel(name);
    ASSERT_NE(k, nullptr);
    Params p(*k);
    p.set(0, dA.addr()).set(1, dB.addr()).set(2, dC.addr()).set(3, dD.addr());
    ASSERT_EQ(m->launch(name, grid(1, 32), p.span()), "");
    const auto D = dD.download<float>();
    for (int r = 0; r < 16; ++r)
      for (int c = 0; c < 8; ++c) {
        double e = C[r * 8 + c];
        for (int kk = 0; kk < 16; ++kk) e += static_cast<double>(A[r * 16 + kk]) * B[kk * 8 + c];
        EXPECT_EQ(D[r * 8 + c], static_cast<float>(e)) << r << "," << c;
      }
    // a warp that is not whole cannot run it
    const std::string r = m->launch(name, grid(1, 16), p.span());
    EXPECT_NE(r.find("mma.sync"), std::string::npos) << r;
  }
}

// Signed 8-bit inputs, s32 accumulators: the fragment layout of the PTX ISA
// (kernels/mma.cu packs it), values at both ends of the range. One element
// worked by hand: with A's row 0 all -128 and B's column 0 all 127 except
// k 3 = -128, D[0][0] = C[0][0] + K (-128 * 127) + (-128) (-128 - 127).
TEST(Mma, S8ProductsMatchAPlainIntegerProduct) {
  const std::string text = test_ptx("mma");
  ZELV_NEED_PTX(text);
  auto m = must_parse(text);
  ASSERT_TRUE(m);
  for (const int K : {16, 32}) {
    SCOPED_TRACE(K);
    std::vector<std::int8_t> A(16 * K), B(K * 8);
    std::vector<std::int32_t> C(16 * 8);
    for (int i = 0; i < 16 * K; ++i) A[i] = static_cast<std::int8_t>((i * 37) % 256 - 128);
    for (int i = 0; i < K * 8; ++i) B[i] = static_cast<std::int8_t>((i * 91 + 5) % 256 - 128);
    for (int i = 0; i < 16 * 8; ++i) C[i] = (i % 2 ? -1 : 1) * (i * 100003);
    for (int k = 0; k < K; ++k) A[k] = -128, B[k * 8] = k == 3 ? -128 : 127;
    DevBuf dA(A), dB(B), dC(C), dD(16 * 8 * sizeof(std::int32_t));
    const std::string name = K == 16 ? "mma_s8_k16" : "mma_s8_k32";
    const ptx::KernelInfo* kern = m->kernel(name);
    ASSERT_NE(kern, nullptr);
    Params p(*kern);
    p.set(0, dA.addr()).set(1, dB.addr()).set(2, dC.addr()).set(3, dD.addr());
    ASSERT_EQ(m->launch(name, grid(1, 32), p.span()), "");
    const auto D = dD.download<std::int32_t>();
    EXPECT_EQ(D[0], C[0] + K * (-128 * 127) + (-128) * (-128 - 127));
    for (int r = 0; r < 16; ++r)
      for (int c = 0; c < 8; ++c) {
        std::int64_t e = C[r * 8 + c];
        for (int kk = 0; kk < K; ++kk) e += std::int64_t{A[r * K + kk]} * B[kk * 8 + c];
        EXPECT_EQ(D[r * 8 + c], e) << r << "," << c;
      }
  }
}

}  // namespace
}  // namespace zelv_cuda_emulator::test
