// 8-bit float transformers on the emulated CUDA device: the Z-Image and FLUX
// transformers loaded from an 8-bit file into a BF16 store hold every linear
// weight in its byte per element and give, step after step, the bits of the
// same transformers loaded from the file's exact bf16 widening.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "nets/flux/model.hpp"
#include "nets/zimage/dit.hpp"
#include "tests/nets/flux_weights.hpp"
#include "tests/nets/nets_util.hpp"
#include "tests/nets/zimage_tiny.hpp"
#include "tests/support/cuda_device.hpp"
#include "tests/support/eight_bit.hpp"
#include "tests/support/quiet_stdout.hpp"

namespace fx = zelv_nets::flux;
namespace fw = flux_weights;
namespace zi = zelv_nets::zimage;
using zt::DType;
using zt::Tensor;

namespace {

Tensor to_host(const Tensor& t) { return MUST(zt::to_device(t, zt::Device::cpu())); }

// The elements of the store's matrices.
std::uint64_t matrix_elems(const zt::WeightStore& ws) {
  std::uint64_t n = 0;
  for (const auto& name : ws.names()) {
    const Tensor t = MUST(ws.get_unchecked(name));
    if (t.rank() == 2) n += static_cast<std::uint64_t>(t.numel());
  }
  return n;
}

TEST(NetsCudaEightBit, TransformersHoldAByteAWeightAndGiveTheBf16FilesBits) {
  ZELV_NEED_CUDA();
  zelv_test::QuietStdout quiet;
  const zt::Device gpu = *zt::Device::cuda(0);
  ScratchDir dir;
  auto in = [&](const std::string& name) { return MUST(zt::to_device(nets_npy(name), gpu)); };
  auto bf16 = [&](const std::string& name) { return MUST(zt::to_dtype(in(name), DType::BF16)); };
  for (DType f8 : {DType::F8E4M3, DType::F8E5M2}) {
    SCOPED_TRACE(zt::dtype_name(f8));
    const std::string tag(zt::dtype_name(f8));
    {
      SCOPED_TRACE("Z-Image");
      const auto [p8, p16] = zelv_test::eight_bit::write(dir.path(), {nets_fixture("zimage/dit.safetensors")}, f8,
                                                         "zimage-" + tag);
      const auto s8 = MUST(zt::WeightStore::open({p8}, DType::BF16, gpu)).keep_stored();
      const auto s16 = MUST(zt::WeightStore::open({p16}, DType::BF16, gpu)).keep_stored();
      EXPECT_EQ(s8.load_bytes(), s16.load_bytes() - matrix_elems(s16));
      const auto d8 = MUST(zi::ZImageDiT::load(s8, zelv_test::tiny_zimage_dit()));
      const auto d16 = MUST(zi::ZImageDiT::load(s16, zelv_test::tiny_zimage_dit()));
      const Tensor& w2 = d8.layers[1].feed_forward.w2.weight;
      EXPECT_EQ(w2.dtype(), f8);
      EXPECT_TRUE(w2.device().is_cuda());
      EXPECT_EQ(w2.storage()->bytes(), static_cast<std::size_t>(w2.numel()));
      const Tensor lat = bf16("zimage/dit_a_latents"), cap = bf16("zimage/dit_a_caption");
      for (double t : {0.9, 0.4}) {
        SCOPED_TRACE(t);
        const Tensor a = to_host(MUST(d8.forward(lat, t, cap)));
        EXPECT_EQ(a.dtype(), DType::BF16);
        EXPECT_TRUE(same_bits(a, to_host(MUST(d16.forward(lat, t, cap)))));
      }
    }
    {
      SCOPED_TRACE("FLUX");
      const auto p = fw::write_safetensors(dir.path(), fw::names(fw::tiny_config()));
      const auto [p8, p16] = zelv_test::eight_bit::write(dir.path(), {p}, f8, "flux-" + tag);
      const auto s8 = MUST(zt::WeightStore::open({p8}, DType::BF16, gpu)).keep_stored();
      const auto s16 = MUST(zt::WeightStore::open({p16}, DType::BF16, gpu)).keep_stored();
      EXPECT_EQ(s8.load_bytes(), s16.load_bytes() - matrix_elems(s16));
      const auto m8 = MUST(fx::Flux::load(fw::tiny_config(), fx::FluxWeights(s8)));
      const auto m16 = MUST(fx::Flux::load(fw::tiny_config(), fx::FluxWeights(s16)));
      EXPECT_EQ(m8.single_blocks[0].linear1.weight.dtype(), f8);
      EXPECT_TRUE(m8.single_blocks[0].linear1.weight.device().is_cuda());
      const Tensor img = bf16("flux/in_img"), img_ids = bf16("flux/in_img_ids"), txt = bf16("flux/in_txt"),
                   txt_ids = bf16("flux/in_txt_ids"), t = bf16("flux/in_t"), y = bf16("flux/in_y");
      const Tensor a = to_host(MUST(m8.forward(img, img_ids, txt, txt_ids, t, y, std::nullopt)));
      EXPECT_TRUE(same_bits(a, to_host(MUST(m16.forward(img, img_ids, txt, txt_ids, t, y, std::nullopt)))));
    }
  }
}

}  // namespace
