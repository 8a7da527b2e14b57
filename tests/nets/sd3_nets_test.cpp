// The SD3 networks against torch (tests/reference/sd3_nets.py, fixtures in
// tests/fixtures/nets/sd3): the T5 encoder and the MMDiT with tiny random
// weights under the real names; the MMDiT also against diffusers'
// SD3Transformer2DModel (tests/reference/sd3_mmdit_diffusers.py, fixtures in
// tests/fixtures/nets/sd3/diffusers; measured 8.3e-7 apart in f32); the
// full-size layouts from sparse files.
//
// Tolerances: f32 paths agree within 5e-6 absolute plus 5e-6 relative. The
// f16 MMDiT rounds every operation's result to f16 on both sides, but the
// two sides sum in other orders, so a value near a rounding tie may round
// the other way and the difference grows through the blocks: measured 3.9e-3
// at a value of 2.59 (two f16 ulps); 1.5e-2 absolute plus 1.5e-2 relative
// is allowed.
#include <algorithm>
#include <cmath>

#include "nets/mmdit.hpp"
#include "nets/t5.hpp"
#include "tests/nets/nets_util.hpp"
#include "tests/nets/sparse_files.hpp"

namespace zn = zelv_nets;
namespace mm = zelv_nets::mmdit;
using zt::DType;
using zt::Shape;
using zt::Tensor;

namespace {

constexpr double kSd3Abs = 5e-6, kSd3Rel = 5e-6;
constexpr double kHalfAbs = 1.5e-2, kHalfRel = 1.5e-2;

Tensor sd3_npy(const std::string& name) { return nets_npy("sd3/" + name); }
zt::WeightStore sd3_store(const std::string& file, DType dt = DType::F16) {
  return MUST(zt::WeightStore::open({nets_fixture("sd3/" + file)}, dt));
}

const zn::T5Settings kTinyT5{40, 32, 8, 48, 2, 4, 32, 128, 1e-6};
const mm::MMDiTConfig kTinyMMDiT{2, 4, 4, 4, 8, 16, 8, 24, 16};
// tests/reference/sd3_mmdit_diffusers.py: depth 3, block 0 an MMDiT-X block
const mm::MMDiTConfig kDiffusersMMDiT{2, 4, 4, 3, 8, 16, 8, 20, 256};

Tensor f16(const Tensor& t) { return MUST(zt::to_dtype(t, DType::F16)); }

}  // namespace

TEST(NetsT5, BucketsMatchTorchForDistancesBothWays) {
  for (auto [file, buckets, max_distance] :
       {std::tuple{"t5_buckets", 32, 128}, std::tuple{"t5_buckets_small", 8, 20}}) {
    auto want = MUST(zt::to_vector_i64(sd3_npy(file)));
    ASSERT_EQ(want.size(), 601u);
    for (std::int64_t rel = -300; rel <= 300; ++rel)
      ASSERT_EQ(zn::t5_relative_position_bucket(rel, buckets, max_distance), want[static_cast<std::size_t>(rel + 300)])
          << file << " at " << rel;
  }
}

TEST(NetsT5, MatchesReferenceOnF16WeightsWithF32States) {
  auto enc = MUST(zn::T5Encoder::load(sd3_store("t5.safetensors"), "", kTinyT5));
  EXPECT_EQ(enc.shared.dtype(), DType::F16);  // weights stay as stored
  auto out = MUST(enc.forward(sd3_npy("t5_ids")));
  EXPECT_EQ(out.dtype(), DType::F32);
  EXPECT_CLOSE(out, sd3_npy("t5_out"), kSd3Abs, kSd3Rel);
  // 150 tokens: distances past max_distance share the last buckets; with a
  // small score budget the attention runs in passes of 16 query rows (the
  // last of 6) or of one, each with its rows' bias alone
  for (const std::int64_t budget : {zn::k_score_budget, std::int64_t{4 * 150 * 16}, std::int64_t{1}}) {
    SCOPED_TRACE(budget);
    EXPECT_CLOSE(MUST(enc.forward(sd3_npy("t5_long_ids"), budget)), sd3_npy("t5_long_out"), kSd3Abs, kSd3Rel);
  }
  EXPECT_CLOSE(MUST(enc.forward(sd3_npy("t5_ids"), 1)), sd3_npy("t5_out"), kSd3Abs, kSd3Rel);
  // the embedding under the encoder's own name
  auto enc2 = MUST(zn::T5Encoder::load(sd3_store("t5_embed_tokens.safetensors"), "", kTinyT5));
  EXPECT_CLOSE(MUST(enc2.forward(sd3_npy("t5_ids"))), sd3_npy("t5_out"), kSd3Abs, kSd3Rel);
}

TEST(NetsT5, BadWeightsAndInputsFailCleanly) {
  auto bad = kTinyT5;
  bad.d_ff = 50;
  auto r = zn::T5Encoder::load(sd3_store("t5.safetensors"), "", bad);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("shape mismatch for encoder.block.0.layer.1.DenseReluDense.wi_0.weight"), std::string::npos)
      << r.error();
  bad = kTinyT5;
  bad.num_layers = 3;
  r = zn::T5Encoder::load(sd3_store("t5.safetensors"), "", bad);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("cannot find tensor encoder.block.2."), std::string::npos) << r.error();
  auto enc = MUST(zn::T5Encoder::load(sd3_store("t5.safetensors"), "", kTinyT5));
  EXPECT_FALSE(enc.forward(MUST(zt::zeros(Shape{1, 0}, DType::I64))).ok());
  EXPECT_FALSE(enc.forward(MUST(zt::full(Shape{1, 3}, 40, DType::I64))).ok());  // id past the vocabulary
}

TEST(NetsMMDiT, F32MatchesReferenceBlockByBlock) {
  auto model = MUST(mm::MMDiT::load(sd3_store("mmdit.safetensors"), kTinyMMDiT, false));
  ASSERT_EQ(model.joint_blocks.size(), 3u);
  EXPECT_NE(dynamic_cast<mm::MMDiTXJointBlock*>(model.joint_blocks[1].get()), nullptr);
  EXPECT_NE(dynamic_cast<mm::MMDiTJointBlock*>(model.joint_blocks[0].get()), nullptr);
  const auto& b0 = dynamic_cast<mm::MMDiTJointBlock&>(*model.joint_blocks[0]);
  const auto& b1 = dynamic_cast<mm::MMDiTXJointBlock&>(*model.joint_blocks[1]);
  const auto& b2 = dynamic_cast<mm::MMDiTJointBlock&>(*model.joint_blocks[2]);
  EXPECT_TRUE(b0.x_block.attn.ln_q && b0.context_block.attn.ln_k);
  EXPECT_TRUE(b1.x_block.attn.ln_q);
  EXPECT_FALSE(b1.x_block.attn2.ln_q);  // decided per attention
  EXPECT_FALSE(b2.x_block.attn.ln_q);   // ln_q alone does not count
  EXPECT_TRUE(model.last_block.x_block.attn.ln_q);
  EXPECT_TRUE(model.last_block.context_block.attn.ln_q && model.last_block.context_block.attn.ln_k);

  auto x = sd3_npy("mmdit_x"), t = sd3_npy("mmdit_t"), y = sd3_npy("mmdit_y"), ctx = sd3_npy("mmdit_ctx");
  auto out = MUST(model.forward(x, t, y, ctx));
  EXPECT_EQ(out.shape(), x.shape());
  EXPECT_CLOSE(out, sd3_npy("mmdit_out_f32"), kSd3Abs, kSd3Rel);

  // each block kind on the reference's inputs
  Tensor c = sd3_npy("mmdit_embed_c");
  Tensor cx = sd3_npy("mmdit_embed_ctx"), tok = sd3_npy("mmdit_embed_x");
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("block " + std::to_string(i));
    auto [nc, nx] = MUST(model.joint_blocks[static_cast<std::size_t>(i)]->forward(cx, tok, c));
    EXPECT_CLOSE(nc, sd3_npy("mmdit_block" + std::to_string(i) + "_ctx"), kSd3Abs, kSd3Rel);
    EXPECT_CLOSE(nx, sd3_npy("mmdit_block" + std::to_string(i) + "_x"), kSd3Abs, kSd3Rel);
    cx = sd3_npy("mmdit_block" + std::to_string(i) + "_ctx");
    tok = sd3_npy("mmdit_block" + std::to_string(i) + "_x");
  }
  EXPECT_CLOSE(MUST(model.last_block.forward(cx, tok, c)), sd3_npy("mmdit_block3_x"), kSd3Abs, kSd3Rel);

  // skipping block 1; skipping the last index or beyond changes nothing
  std::vector<std::size_t> skip{1};
  EXPECT_CLOSE(MUST(model.forward(x, t, y, ctx, &skip)), sd3_npy("mmdit_out_skip1"), kSd3Abs, kSd3Rel);
  std::vector<std::size_t> late{3, 7};
  EXPECT_CLOSE(MUST(model.forward(x, t, y, ctx, &late)), sd3_npy("mmdit_out_f32"), kSd3Abs, kSd3Rel);
  // t in f64 gives the same embedding
  EXPECT_CLOSE(MUST(model.forward(x, MUST(zt::to_dtype(t, DType::F64)), y, ctx)), sd3_npy("mmdit_out_f32"), kSd3Abs, kSd3Rel);
}

TEST(NetsMMDiT, F16PlainAndFusedAttentionMatchEmulatedReference) {
  auto x = f16(sd3_npy("mmdit_x")), t = sd3_npy("mmdit_t"), y = f16(sd3_npy("mmdit_y")),
       ctx = f16(sd3_npy("mmdit_ctx"));
  for (bool flash : {false, true}) {
    auto model = MUST(mm::MMDiT::load(sd3_store("mmdit.safetensors"), kTinyMMDiT, flash));
    SCOPED_TRACE(flash ? "fused" : "plain");
    auto out = MUST(model.forward(x, t, y, ctx));
    EXPECT_EQ(out.dtype(), DType::F16);
    EXPECT_CLOSE(out, sd3_npy(flash ? "mmdit_out_f16_flash" : "mmdit_out_f16_plain"), kHalfAbs, kHalfRel);
  }
  // the fused kernel takes f16 only
  auto model = MUST(mm::MMDiT::load(sd3_store("mmdit.safetensors"), kTinyMMDiT, true));
  EXPECT_FALSE(model.forward(sd3_npy("mmdit_x"), t, sd3_npy("mmdit_y"), sd3_npy("mmdit_ctx")).ok());
}

// diffusers' SD3Transformer2DModel on checkpoint-named weights with q/k norms
// in every attention, the last block's context side included (SD3.5 files
// carry trained ones there, and the published model applies them).
TEST(NetsMMDiT, F32MatchesDiffusersWithTheLastBlocksContextNorms) {
  auto ws = sd3_store("diffusers/mmdit.safetensors");
  auto x = sd3_npy("diffusers/x"), t = sd3_npy("diffusers/t"), y = sd3_npy("diffusers/y"),
       ctx = sd3_npy("diffusers/ctx"), want = sd3_npy("diffusers/out");
  auto model = MUST(mm::MMDiT::load(ws, kDiffusersMMDiT, false));
  ASSERT_EQ(model.joint_blocks.size(), 2u);
  EXPECT_NE(dynamic_cast<mm::MMDiTXJointBlock*>(model.joint_blocks[0].get()), nullptr);
  EXPECT_TRUE(model.last_block.context_block.attn.ln_q && model.last_block.context_block.attn.ln_k);
  EXPECT_CLOSE(MUST(model.forward(x, t, y, ctx)), want, kSd3Abs, kSd3Rel);

  // the same probe and rules as every attention: without "ln_k.weight" no
  // norms (and an output far from the reference), ln_q required beside it
  auto without = [&](const std::string& name) {
    return ws.with_rename([name](std::string_view n) { return n == name ? std::string("absent") : std::string(n); });
  };
  const std::string scope = "joint_blocks.2.context_block.attn.";
  auto bare = MUST(mm::MMDiT::load(without(scope + "ln_k.weight"), kDiffusersMMDiT, false));
  EXPECT_FALSE(bare.last_block.context_block.attn.ln_q || bare.last_block.context_block.attn.ln_k);
  const auto got = vec_f64(MUST(bare.forward(x, t, y, ctx))), ref = vec_f64(want);
  double moved = 0;
  for (std::size_t i = 0; i < got.size(); ++i) moved = std::max(moved, std::abs(got[i] - ref[i]));
  EXPECT_GT(moved, 1e-2);
  auto fail = mm::MMDiT::load(without(scope + "ln_q.weight"), kDiffusersMMDiT, false);
  ASSERT_FALSE(fail.ok());
  EXPECT_NE(fail.error().find("cannot find tensor absent"), std::string::npos) << fail.error();
}

// 16-bit files kept as stored under f32 states: the T5 encoder and the
// MMDiT give the bits of their f32 twins.
TEST(NetsStoredHalf, T5AndMMDiTEqualTheirF32Twins) {
  ScratchDir dir;
  auto x = sd3_npy("mmdit_x"), t = sd3_npy("mmdit_t"), y = sd3_npy("mmdit_y"), ctx = sd3_npy("mmdit_ctx");
  for (DType dt : {DType::F16, DType::BF16}) {
    SCOPED_TRACE(zt::dtype_name(dt));
    auto t5 = half_twins(dir.path(), {nets_fixture("sd3/t5.safetensors")}, dt);
    auto e16 = MUST(zn::T5Encoder::load(t5.half, "", kTinyT5));
    EXPECT_EQ(e16.shared.dtype(), dt);
    EXPECT_EQ(e16.blocks[1].wo.weight.dtype(), dt);
    auto e32 = MUST(zn::T5Encoder::load(t5.wide, "", kTinyT5));
    for (const char* ids : {"t5_ids", "t5_long_ids"})
      EXPECT_TRUE(same_bits(MUST(e16.forward(sd3_npy(ids))), MUST(e32.forward(sd3_npy(ids))))) << ids;

    auto mmdit = half_twins(dir.path(), {nets_fixture("sd3/mmdit.safetensors")}, dt);
    auto m16 = MUST(mm::MMDiT::load(mmdit.half, kTinyMMDiT, false));
    EXPECT_EQ(m16.last_block.x_block.attn.qkv.weight.dtype(), dt);
    auto m32 = MUST(mm::MMDiT::load(mmdit.wide, kTinyMMDiT, false));
    auto out = MUST(m16.forward(x, t, y, ctx));
    EXPECT_EQ(out.dtype(), DType::F32);
    EXPECT_TRUE(same_bits(out, MUST(m32.forward(x, t, y, ctx))));
  }
}

TEST(NetsMMDiT, PositionGridTimestepsAndWeightErrors) {
  auto ws = sd3_store("mmdit.safetensors");
  auto model = MUST(mm::MMDiT::load(ws, kTinyMMDiT, false));
  // crop: 6 x 10 latent -> 3 x 5 patches from row 2, column 1 of the 8 x 8 grid
  auto grid = MUST(zt::reshape(model.pos_embed, {8, 8, 32}));
  auto crop = MUST(model.cropped_pos_embed(6, 10));
  EXPECT_EQ(crop.shape(), (Shape{1, 15, 32}));
  auto want = MUST(zt::narrow(MUST(zt::narrow(grid, 0, 2, 3)), 1, 1, 5));
  EXPECT_EQ(MUST(zt::to_vector_f32(crop)), MUST(zt::to_vector_f32(want)));
  // exactly the grid is accepted; one patch row more is refused
  EXPECT_TRUE(model.cropped_pos_embed(16, 16).ok());
  auto big = model.cropped_pos_embed(18, 16);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(), "Input size is too large for the position embedding");
  auto r = model.forward(MUST(zt::zeros(Shape{2, 4, 18, 4}, DType::F32)), sd3_npy("mmdit_t"), sd3_npy("mmdit_y"),
                         sd3_npy("mmdit_ctx"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Input size is too large for the position embedding");
  // an odd side: patch grid and position grid differ -> a shape error, no crash
  EXPECT_FALSE(model.forward(MUST(zt::zeros(Shape{2, 4, 5, 4}, DType::F32)), sd3_npy("mmdit_t"), sd3_npy("mmdit_y"),
                             sd3_npy("mmdit_ctx"))
                   .ok());

  auto ti = MUST(zt::zeros(Shape{2}, DType::I64));
  EXPECT_EQ(mm::timestep_embedding(ti, 16).error(), "Input tensor must be floating point");
  EXPECT_EQ(mm::timestep_embedding(ti, 15).error(), "Embedding dimension must be even");
  auto e = MUST(mm::timestep_embedding(MUST(zt::zeros(Shape{1}, DType::F32)), 4));
  EXPECT_EQ(e.dtype(), DType::F16);
  EXPECT_EQ(MUST(zt::to_vector_f32(e)), (std::vector<float>{1, 1, 0, 0}));  // cosines first
  // frequencies made once (a model's) give the embedding's bits; others are refused
  const auto freqs = MUST(mm::timestep_frequencies(256, zt::Device::cpu()));
  EXPECT_EQ(freqs.shape(), (Shape{1, 128}));
  for (DType dt : {DType::F32, DType::F64}) {
    const auto times = MUST(zt::to_dtype(sd3_npy("mmdit_t"), dt));
    EXPECT_TRUE(same_bits(MUST(mm::timestep_embedding_at(times, freqs)), MUST(mm::timestep_embedding(times, 256))))
        << zt::dtype_name(dt);
  }
  EXPECT_EQ(mm::timestep_frequencies(15, zt::Device::cpu()).error(), "Embedding dimension must be even");
  EXPECT_EQ(mm::timestep_embedding_at(ti, freqs).error(), "Input tensor must be floating point");
  EXPECT_EQ(mm::timestep_embedding_at(sd3_npy("mmdit_t"), MUST(zt::reshape(freqs, {128}))).error(),
            "MMDiT: timestep frequencies [128] are not a (1, F / 2) f32 row on the times' device");
  // the model keeps them on its weights' device; without them it makes its own: the same bits
  EXPECT_EQ(model.time_frequencies.shape(), (Shape{1, 8}));
  const auto x = sd3_npy("mmdit_x"), t = sd3_npy("mmdit_t"), y = sd3_npy("mmdit_y"), ctx = sd3_npy("mmdit_ctx");
  const auto kept = MUST(model.forward(x, t, y, ctx));
  model.time_frequencies = Tensor{};
  EXPECT_TRUE(same_bits(MUST(model.forward(x, t, y, ctx)), kept));

  // "ln_k.weight" without its ln_q partner fails the build
  auto no_lnq = ws.with_rename([](std::string_view n) {
    return n == "joint_blocks.0.x_block.attn.ln_q.weight" ? std::string("absent") : std::string(n);
  });
  auto fail = mm::MMDiT::load(no_lnq, kTinyMMDiT, false);
  ASSERT_FALSE(fail.ok());
  EXPECT_NE(fail.error().find("cannot find tensor absent"), std::string::npos) << fail.error();
  // an X block missing one attn2 tensor fails at it
  auto no_proj2 = ws.with_rename([](std::string_view n) {
    return n == "joint_blocks.1.x_block.attn2.proj.bias" ? std::string("absent2") : std::string(n);
  });
  fail = mm::MMDiT::load(no_proj2, kTinyMMDiT, false);
  ASSERT_FALSE(fail.ok());
  EXPECT_NE(fail.error().find("absent2"), std::string::npos) << fail.error();
  auto deep = kTinyMMDiT;
  deep.depth = 5;
  EXPECT_FALSE(mm::MMDiT::load(ws, deep, false).ok());  // wrong widths everywhere
}

TEST(NetsSd3FullSize, LargeMediumAndT5XxlBuildFromMappedViews) {
  using namespace sparse_files;
  auto listing = read_listing("sd3/sd3_full_names.txt");
  ScratchDir dir;
  auto open = [&](const std::string& net) {
    return MUST(zt::WeightStore::open({write_sparse(dir.path(), net + ".safetensors", listing.at(net))}, DType::F16));
  };
  const long before = resident_kib();
  {
    auto large = MUST(mm::MMDiT::load(open("large").scoped("model.diffusion_model"),
                                      mm::MMDiTConfig{2, 16, 16, 38, 64, 2048, 192, 4096, 256}, true));
    EXPECT_EQ(large.joint_blocks.size(), 37u);
    EXPECT_EQ(large.hidden, 2432);
    for (const auto& b : large.joint_blocks) EXPECT_NE(dynamic_cast<mm::MMDiTJointBlock*>(b.get()), nullptr);
    auto medium = MUST(mm::MMDiT::load(open("medium").scoped("model.diffusion_model"),
                                       mm::MMDiTConfig{2, 16, 16, 24, 64, 2048, 384, 4096, 256}, true));
    std::size_t x_blocks = 0;
    for (const auto& b : medium.joint_blocks) x_blocks += dynamic_cast<mm::MMDiTXJointBlock*>(b.get()) != nullptr;
    EXPECT_EQ(x_blocks, 13u);
    EXPECT_TRUE(dynamic_cast<mm::MMDiTXJointBlock&>(*medium.joint_blocks[0]).x_block.attn2.ln_k.has_value());
    auto t5 = MUST(zn::T5Encoder::load(open("t5xxl"), "", zn::T5Settings{32128, 4096, 64, 10240, 24, 64, 32, 128, 1e-6}));
    EXPECT_EQ(t5.blocks.size(), 24u);
    EXPECT_EQ(t5.blocks[23].wi_1.weight.dtype(), DType::F16);
    const long grown = resident_kib() - before;
    // 8 + 2.5 + 4.8 G parameters in f16; views of the mapping cost nothing
    EXPECT_LT(grown, 64 * 1024) << "resident size grew by " << grown << " KiB";
  }
}
