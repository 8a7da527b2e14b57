// The MMDiT on the emulated CUDA device against diffusers'
// SD3Transformer2DModel (tests/reference/sd3_mmdit_diffusers.py, fixtures in
// tests/fixtures/nets/sd3/diffusers): q/k norms in every attention, the last
// block's context side included, one MMDiT-X block. f32 through the plain
// attention, f16 through the fused kernel (which takes f16 only).
//
// Tolerances: those of the CPU tests (tests/nets/sd3_nets_test.cpp). f32:
// 5e-6 absolute plus 5e-6 relative (measured 9.5e-7 at a value of 2.34).
// f16 against the f32 reference, every operation rounding to f16: measured
// 2.7e-3 at a value of 1.40; 1.5e-2 absolute plus 1.5e-2 relative allowed.
#include <gtest/gtest.h>

#include <string>

#include "nets/mmdit.hpp"
#include "tests/nets/nets_util.hpp"
#include "tests/support/cuda_device.hpp"

namespace mm = zelv_nets::mmdit;
using zt::DType;
using zt::Tensor;

namespace {

TEST(NetsCudaMMDiT, MatchesDiffusersWithTheLastBlocksContextNorms) {
  ZELV_NEED_CUDA();
  const zt::Device gpu = *zt::Device::cuda(0);
  const mm::MMDiTConfig cfg{2, 4, 4, 3, 8, 16, 8, 20, 256};
  const Tensor want = nets_npy("sd3/diffusers/out");
  struct Case {
    DType dt;
    bool flash;
    double atol, rtol;
  };
  for (const Case& c : {Case{DType::F32, false, 5e-6, 5e-6}, Case{DType::F16, true, 1.5e-2, 1.5e-2}}) {
    SCOPED_TRACE(zt::dtype_name(c.dt));
    auto ws = MUST(zt::WeightStore::open({nets_fixture("sd3/diffusers/mmdit.safetensors")}, DType::F16, gpu));
    auto model = MUST(mm::MMDiT::load(ws, cfg, c.flash));
    ASSERT_TRUE(model.last_block.context_block.attn.ln_q && model.last_block.context_block.attn.ln_k);
    auto in = [&](const std::string& name, DType dt) {
      return MUST(zt::to_device(MUST(zt::to_dtype(nets_npy("sd3/diffusers/" + name), dt)), gpu));
    };
    const Tensor out = MUST(model.forward(in("x", c.dt), in("t", DType::F32), in("y", c.dt), in("ctx", c.dt)));
    EXPECT_EQ(out.dtype(), c.dt);
    EXPECT_TRUE(out.device().is_cuda());
    EXPECT_CLOSE(MUST(zt::to_dtype(MUST(zt::to_device(out, zt::Device::cpu())), DType::F32)), want, c.atol, c.rtol);
  }
}

}  // namespace
