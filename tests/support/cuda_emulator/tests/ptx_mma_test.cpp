// mma.sync m16n8k16, f16 and bf16 inputs, against a plain matrix product.
#include <gtest/gtest.h>

#include <cmath>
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

}  // namespace
}  // namespace zelv_cuda_emulator::test
