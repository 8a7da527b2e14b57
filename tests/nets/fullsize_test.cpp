// Full-size SDXL networks built from sparse files that carry every tensor
// name and shape of the published UNet, VAE and both CLIP encoders (the
// listing tests/fixtures/nets/sdxl_full_names.txt comes from the reference
// script), plus the tensors real files carry but the networks never read.
// The files are made here, sparse (no data blocks), and never committed;
// the networks hold views of the mapping, so building them reads no
// weights.
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "nets/clip.hpp"
#include "nets/unet.hpp"
#include "nets/vae.hpp"
#include "tests/nets/nets_util.hpp"
#include "tests/nets/sparse_files.hpp"
#include "tests/nets/sdxl_settings.hpp"

namespace fs = std::filesystem;
namespace zn = zelv_nets;
using zt::DType;
using zt::Shape;
using zelv_test::sdxl_unet;

using namespace sparse_files;

namespace {

const zn::AutoEncoderKLSettings kSdxlVae{{128, 256, 512, 512}, 2, 4, 32, true, true};
const zn::ClipSettings kClipL{49408, 768, 3072, 77, 12, 12, 768, zn::ClipActivation::QuickGelu};
const zn::ClipSettings kClipG{49408, 1280, 5120, 77, 32, 20, 1280, zn::ClipActivation::Gelu};

}  // namespace

TEST(NetsFullSize, EveryNetworkBuildsFromMappedViews) {
  auto listing = read_listing("sdxl_full_names.txt");
  ASSERT_EQ(listing.size(), 4u);
  ScratchDir dir;
  std::map<std::string, zt::WeightStore> stores;
  for (const auto& [net, entries] : listing)
    stores.emplace(net, MUST(zt::WeightStore::open({write_sparse(dir.path(), net + ".safetensors", entries)},
                                                   DType::F16)));
  const long before = resident_kib();
  auto unet = MUST(zn::UNet2DConditionModel::load(stores.at("unet"), "", 4, 4, true, sdxl_unet()));
  auto vae = MUST(zn::AutoEncoderKL::load(stores.at("vae"), "", 3, 3, kSdxlVae));
  auto clip_l = MUST(zn::ClipTextTransformer::load(stores.at("clip_l"), "", kClipL));
  auto clip_g = MUST(zn::ClipTextTransformer::load(stores.at("clip_g"), "", kClipG, DType::F32));
  const long grown = resident_kib() - before;
  // 3.5 G parameters in f16 would be 7 GB; views of the mapping cost nothing
  EXPECT_LT(grown, 64 * 1024) << "resident size grew by " << grown << " KiB";

  EXPECT_EQ(unet.down_blocks.size(), 3u);
  ASSERT_TRUE(std::holds_alternative<zn::DownBlock2D>(unet.down_blocks[0]));
  const auto& d2 = std::get<zn::CrossAttnDownBlock2D>(unet.down_blocks[2]);
  EXPECT_EQ(d2.attentions[1].transformer_blocks.size(), 10u);
  EXPECT_EQ(d2.attentions[0].transformer_blocks[0].attn2.to_k.weight.shape(), (Shape{1280, 2048}));
  EXPECT_EQ(d2.attentions[0].transformer_blocks[0].attn2.head_count, 20);
  const auto& u2 = std::get<zn::UpBlock2D>(unet.up_blocks[2]);
  EXPECT_EQ(u2.resnets.size(), 3u);
  EXPECT_TRUE(u2.resnets[0].conv_shortcut.has_value());
  EXPECT_EQ(u2.resnets[0].conv1.weight.shape(), (Shape{320, 960, 3, 3}));
  EXPECT_EQ(vae.decoder.up_blocks.size(), 4u);
  EXPECT_EQ(vae.encoder.mid_block.layers[0].first.head_count, 1);
  EXPECT_EQ(clip_l.layers.size(), 12u);
  EXPECT_EQ(clip_g.layers.size(), 32u);
  EXPECT_EQ(clip_g.layers[31].mlp.fc1.weight.dtype(), DType::F16);
  EXPECT_EQ(clip_g.compute_dtype, DType::F32);
}

// A missing tensor and a UNet of another family (768-wide cross-attention
// context) fail the build with the store's error naming the tensor.
TEST(NetsFullSize, MissingOrMisshapenTensorNamesItself) {
  auto listing = read_listing("sdxl_full_names.txt");
  ScratchDir dir;
  auto missing = listing.at("unet");
  const std::string gone = "up_blocks.1.attentions.2.transformer_blocks.1.ff.net.2.bias";
  std::erase_if(missing, [&](const Entry& e) { return e.name == gone; });
  ASSERT_EQ(missing.size() + 1, listing.at("unet").size());
  auto ws = MUST(zt::WeightStore::open({write_sparse(dir.path(), "missing.safetensors", missing)}, DType::F16));
  auto r = zn::UNet2DConditionModel::load(ws, "", 4, 4, true, sdxl_unet());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "cannot find tensor " + gone);

  auto other = listing.at("unet");
  for (auto& e : other)
    if (e.name.find("attn2.to_k.weight") != std::string::npos || e.name.find("attn2.to_v.weight") != std::string::npos)
      e.shape[1] = 768;
  auto ws2 = MUST(zt::WeightStore::open({write_sparse(dir.path(), "sd15.safetensors", other)}, DType::F16));
  auto r2 = zn::UNet2DConditionModel::load(ws2, "", 4, 4, true, sdxl_unet());
  ASSERT_FALSE(r2.ok());
  EXPECT_NE(r2.error().find("shape mismatch for down_blocks.1.attentions.0.transformer_blocks.0.attn2.to_k.weight"),
            std::string::npos)
      << r2.error();

  // the CLIP-G settings on the CLIP-L file
  auto ws3 = MUST(zt::WeightStore::open({write_sparse(dir.path(), "l.safetensors", listing.at("clip_l"))}, DType::F16));
  auto r3 = zn::ClipTextTransformer::load(ws3, "", kClipG);
  ASSERT_FALSE(r3.ok());
  EXPECT_NE(r3.error().find("shape mismatch for text_model.embeddings.token_embedding.weight"), std::string::npos)
      << r3.error();
}
