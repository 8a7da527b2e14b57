// The time embeddings on the emulated CUDA device with their frequencies
// made once at loading, on the weights' device: the SDXL UNet's and the
// MMDiT's models give the bits of the same model making its own frequencies
// at the step, and stay within the CPU tests' tolerance of the references;
// Z-Image's embedding, made and converted on the host and copied over, has
// the bits of the one converted on the device
// (the UNet: diffusers' UNet2DConditionModel, fixtures in tests/fixtures/nets,
// 3e-3 absolute plus 3e-3 relative as tests/nets/reference_test.cpp; the
// MMDiT: tests/reference/sd3_mmdit_diffusers.py, 5e-6 / 5e-6 in f32 as
// tests/nets/cuda_mmdit_test.cpp).
#include <gtest/gtest.h>

#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "nets/mmdit.hpp"
#include "nets/unet.hpp"
#include "nets/zimage/dit.hpp"
#include "tests/nets/nets_util.hpp"
#include "tests/nets/zimage_tiny.hpp"
#include "tests/nets/sdxl_settings.hpp"
#include "tests/support/cuda_device.hpp"

namespace mm = zelv_nets::mmdit;
namespace zi = zelv_nets::zimage;
namespace zn = zelv_nets;
using zt::DType;
using zt::Tensor;

namespace {

Tensor on_host(const Tensor& t) { return MUST(zt::to_device(t, zt::Device::cpu())); }


TEST(NetsCudaTimeEmbedding, KeptFrequenciesGiveTheBitsOfTheStepsOwn) {
  ZELV_NEED_CUDA();
  const zt::Device gpu = *zt::Device::cuda(0);
  {
    SCOPED_TRACE("UNet");
    auto ws = MUST(zt::WeightStore::open(
        {nets_fixture("unet-00001-of-00002.safetensors"), nets_fixture("unet-00002-of-00002.safetensors")},
        DType::F32, gpu));
    auto unet = MUST(zn::UNet2DConditionModel::load(ws, "", 4, 4, true, zelv_test::tiny_unet()));
    ASSERT_TRUE(unet.time_frequencies.device().is_cuda());
    const Tensor x = MUST(zt::to_device(nets_npy("unet_odd_x"), gpu));
    const Tensor ctx = MUST(zt::to_device(nets_npy("unet_ctx"), gpu));
    const Tensor kept = on_host(MUST(unet.forward(x, 999.0, ctx)));
    EXPECT_CLOSE(kept, nets_npy("unet_odd_out"), 3e-3, 3e-3);
    // a second step at another time between: the kept frequencies outlive its buffers
    MUST(unet.forward(x, 500.0, ctx));
    EXPECT_TRUE(same_bits(on_host(MUST(unet.forward(x, 999.0, ctx))), kept));
    unet.time_frequencies = Tensor{};
    EXPECT_TRUE(same_bits(on_host(MUST(unet.forward(x, 999.0, ctx))), kept));
  }
  {
    SCOPED_TRACE("MMDiT");
    const mm::MMDiTConfig cfg{2, 4, 4, 3, 8, 16, 8, 20, 256};
    auto ws = MUST(zt::WeightStore::open({nets_fixture("sd3/diffusers/mmdit.safetensors")}, DType::F16, gpu));
    auto model = MUST(mm::MMDiT::load(ws, cfg, false));
    ASSERT_TRUE(model.time_frequencies.device().is_cuda());
    auto in = [&](const std::string& name) { return MUST(zt::to_device(nets_npy("sd3/diffusers/" + name), gpu)); };
    const Tensor x = in("x"), t = in("t"), y = in("y"), ctx = in("ctx");
    const Tensor kept = on_host(MUST(model.forward(x, t, y, ctx)));
    EXPECT_CLOSE(kept, nets_npy("sd3/diffusers/out"), 5e-6, 5e-6);
    MUST(model.forward(x, MUST(zt::mul(t, 0.5)), y, ctx));
    EXPECT_TRUE(same_bits(on_host(MUST(model.forward(x, t, y, ctx))), kept));
    model.time_frequencies = Tensor{};
    EXPECT_TRUE(same_bits(on_host(MUST(model.forward(x, t, y, ctx))), kept));
  }
  for (DType dt : {DType::BF16, DType::F16}) {
    SCOPED_TRACE(std::string("Z-Image in ") + std::string(zt::dtype_name(dt)));
    auto ws = MUST(zt::WeightStore::open({nets_fixture("zimage/dit.safetensors")}, dt, gpu));
    const auto dit = MUST(zi::ZImageDiT::load(ws, zelv_test::tiny_zimage_dit()));
    for (double t : {0.0, 0.37, 0.999}) {
      SCOPED_TRACE(t);
      // the embedding worked out here in f64 from its formula, converted on the device
      std::vector<double> e(256);
      for (int i = 0; i < 128; ++i) {
        const double f = std::exp(-std::log(10000.0) * i / 128.0);
        e[static_cast<std::size_t>(i)] = std::cos(t * 1000.0 * f);
        e[static_cast<std::size_t>(128 + i)] = std::sin(t * 1000.0 * f);
      }
      const Tensor v = MUST(zt::to_dtype(MUST(zt::from_host(std::span<const double>(e), zt::Shape{1, 256}, gpu)), dt));
      const Tensor want = MUST(dit.t_fc2.forward(MUST(zt::silu(MUST(dit.t_fc1.forward(v))))));
      const Tensor got = MUST(dit.embed_time(t, dt));
      EXPECT_TRUE(got.device().is_cuda());
      EXPECT_TRUE(same_bits(on_host(got), on_host(want)));
    }
  }
}

}  // namespace
