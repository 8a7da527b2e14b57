// The FLUX transformer on the emulated CUDA device with its rotary factors
// made once, as a render makes them before its first step: every step that
// takes the kept factors gives the bits of a forward that makes its own, the
// factors' device memory outliving the steps that run between; both within
// the CPU tests' tolerance of torch's output (tests/reference/flux_ref.py,
// fixtures in tests/fixtures/nets/flux; 2e-5 absolute plus 2e-5 relative,
// the f32 path of tests/nets/flux_test.cpp).
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "nets/flux/model.hpp"
#include "tests/nets/flux_weights.hpp"
#include "tests/nets/nets_util.hpp"
#include "tests/support/cuda_device.hpp"
#include "tests/support/quiet_stdout.hpp"

namespace fx = zelv_nets::flux;
namespace fw = flux_weights;
using zt::DType;
using zt::Tensor;

namespace {

std::vector<float> host_values(const Tensor& t) {
  return MUST(zt::to_vector_f32(MUST(zt::to_device(t, zt::Device::cpu()))));
}

TEST(NetsCudaFlux, KeptRotaryFactorsGiveTheBitsOfEachStepsOwn) {
  ZELV_NEED_CUDA();
  zelv_test::QuietStdout quiet;
  const zt::Device gpu = *zt::Device::cuda(0);
  ScratchDir dir;
  const auto p = fw::write_safetensors(dir.path(), fw::names(fw::tiny_config()));
  const auto m =
      MUST(fx::Flux::load(fw::tiny_config(), fx::FluxWeights(MUST(zt::WeightStore::open({p}, DType::F32, gpu)))));
  auto in = [&](const std::string& name) { return MUST(zt::to_device(nets_npy("flux/" + name), gpu)); };
  const Tensor img = in("in_img"), img_ids = in("in_img_ids"), txt = in("in_txt"), txt_ids = in("in_txt_ids"),
               t = in("in_t"), y = in("in_y");
  const Tensor pe = MUST(m.positions(img_ids, txt_ids));
  EXPECT_TRUE(pe.device().is_cuda());
  const Tensor own = MUST(m.forward(img, img_ids, txt, txt_ids, t, y, std::nullopt));
  const auto want = host_values(own);
  EXPECT_CLOSE(MUST(zt::to_device(own, zt::Device::cpu())), nets_npy("flux/out_full"), 2e-5, 2e-5);
  const Tensor other = MUST(zt::mul(img, -0.5));
  for (int step = 0; step < 2; ++step) {
    SCOPED_TRACE(step);
    EXPECT_EQ(host_values(MUST(m.forward_at(img, pe, txt, t, y, std::nullopt))), want);
    // a step at another latent between: its buffers come and go around the factors
    MUST(m.forward_at(other, pe, txt, t, y, std::nullopt));
  }
}

}  // namespace
