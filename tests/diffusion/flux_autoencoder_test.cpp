// The FLUX autoencoder against torch (tests/reference/flux_ref.py: base 32,
// four levels, posterior draws handed over in the fixture), its latent
// normalisation, and the full-size file's exact set of 244 tensors.
#include <gtest/gtest.h>

#include "diffusion/flux/autoencoder.hpp"
#include "tests/nets/flux_weights.hpp"
#include "tests/nets/nets_util.hpp"
#include "tests/nets/sparse_files.hpp"

namespace ae = zelv_diffusion::flux::autoencoder;
namespace fw = flux_weights;
using zt::DType;
using zt::Shape;
using zt::Tensor;

namespace {

const zelv_nets::AutoEncoderKLSettings kTiny{{32, 64, 128, 128}, 2, 16, 32, false, false};

Tensor ref(const std::string& name) { return nets_npy("flux/" + name); }

zelv_diffusion::autoencoder::LatentAutoencoder tiny(const ScratchDir& dir) {
  const auto p = fw::write_safetensors(dir.path(), fw::ae_names(32, {1, 2, 4, 4}, 2, 16), "ae.safetensors", DType::F32);
  return MUST(ae::build_autoencoder(p, kTiny, zelv_tensor::Device::cpu(), DType::F32, {"FLUX_DEV", "f32", "decode"}, 4, 4));
}

}  // namespace

TEST(FluxAutoencoder, MatchesTorchWithTheSameDraws) {
  zt::set_num_threads(1);
  ScratchDir dir;
  const auto m = tiny(dir);
  auto dist = MUST(m.net.encode(ref("ae_img")));
  auto z = MUST(zt::add(dist.mean, MUST(zt::mul(dist.std, ref("ae_draws")))));
  auto latent = MUST(m.to_latent(z));
  EXPECT_EQ(latent.shape(), (Shape{1, 16, 5, 3}));
  EXPECT_CLOSE(latent, ref("ae_latent"), 2e-5, 2e-5);
  auto img = MUST(m.decode(ref("ae_latent")));
  EXPECT_CLOSE(img, ref("ae_decoded"), 2e-5, 2e-5);
}

TEST(FluxAutoencoder, SamplesThePosteriorAndFloorsOddSides) {
  zt::set_num_threads(1);
  ScratchDir dir;
  const auto m = tiny(dir);
  auto img = MUST(zt::clamp(MUST(zt::randn(Shape{1, 3, 41, 27}, DType::F32)), -1.0, 1.0));
  auto a = MUST(m.encode(img));
  auto b = MUST(m.encode(img));
  EXPECT_EQ(a.shape(), (Shape{1, 16, 5, 3}));
  EXPECT_NE(vec_f32(a), vec_f32(b));  // drawn, not the mean
  // decode undoes the normalisation before the decoder
  auto back = MUST(zt::add(MUST(zt::div(a, 0.3611)), 0.1159));
  EXPECT_CLOSE(MUST(m.to_latent(back)), a, 1e-6, 1e-6);
  EXPECT_EQ(MUST(m.decode(a)).shape(), (Shape{1, 3, 40, 24}));
  // a latent of another channel count is the decoder's error
  EXPECT_FALSE(m.decode(MUST(zt::zeros(Shape{1, 4, 5, 3}, DType::F32))).ok());
}

TEST(FluxAutoencoder, FullSizeFileReadsExactlyItsTensors) {
  using namespace sparse_files;
  const auto listing = read_listing("flux/flux_full_names.txt").at("ae");
  ASSERT_EQ(listing.size(), 244u);
  ScratchDir dir;
  auto open = [&](const std::vector<Entry>& entries) {
    return ae::build_autoencoder(MUST(zt::WeightStore::open({write_sparse(dir.path(), "ae.safetensors", entries)},
                                                            DType::BF16)));
  };
  ASSERT_TRUE(open(listing).ok());
  // every one of them is needed
  for (std::size_t i = 0; i < listing.size(); ++i) {
    auto fewer = listing;
    fewer.erase(fewer.begin() + static_cast<std::ptrdiff_t>(i));
    auto r = open(fewer);
    ASSERT_FALSE(r.ok()) << listing[i].name;
    EXPECT_NE(r.error().find(listing[i].name), std::string::npos) << r.error();
  }
}
