// The FLUX transformer against torch (tests/reference/flux_ref.py, fixtures
// in tests/fixtures/nets/flux): the tiny transformer in both weight forms,
// its pieces one by one, the checks and errors of loading and forward, and
// the full-size layout from a sparse file.
//
// Tolerances: the f32 paths (safetensors, and GGUF with the dequantizing
// product) agree within 2e-5 absolute plus 2e-5 relative. The quantizing
// product rounds every activation to 8 bits (one f32 step per 32 values)
// before the integer dot products, about 0.4 % of a row's largest value per
// product, through 4 blocks: measured 0.10 at worst on outputs of spread 3.5
// (largest 8.7); 0.2 absolute plus 0.05 relative is allowed.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "nets/flux/model.hpp"
#include "tensor/quant.hpp"
#include "tests/nets/flux_weights.hpp"
#include "tests/nets/nets_util.hpp"
#include "tests/nets/sparse_files.hpp"
#include "tests/support/eight_bit.hpp"
#include "tests/support/quiet_stdout.hpp"

namespace fx = zelv_nets::flux;
namespace fw = flux_weights;
namespace fs = std::filesystem;
using zt::DType;
using zt::Shape;
using zt::Tensor;

namespace {

constexpr double kFluxAbs = 2e-5, kFluxRel = 2e-5;
constexpr double kQuantAbs = 0.2, kQuantRel = 0.05;

Tensor ref(const std::string& name) { return nets_npy("flux/" + name); }

struct Inputs {
  Tensor img = ref("in_img"), img_ids = ref("in_img_ids"), txt = ref("in_txt"), txt_ids = ref("in_txt_ids"),
         t = ref("in_t"), y = ref("in_y");
};

Tensor run(const fx::Flux& m, const Inputs& in, std::optional<Tensor> guidance = std::nullopt) {
  return MUST(m.forward(in.img, in.img_ids, in.txt, in.txt_ids, in.t, in.y, guidance));
}

fx::Flux load_safetensors(const ScratchDir& dir) {
  const auto p = fw::write_safetensors(dir.path(), fw::names(fw::tiny_config()));
  return MUST(fx::Flux::load(fw::tiny_config(), fx::FluxWeights(MUST(zt::WeightStore::open({p}, DType::F32)))));
}

fx::Flux load_gguf(const ScratchDir& dir, bool guidance = false) {
  const auto p = fw::write_gguf(dir.path(), fw::names(fw::tiny_config(), guidance));
  return MUST(fx::Flux::load(fw::tiny_config(), fx::FluxWeights(MUST(zt::GgufStore::open(p)))));
}

struct DequantizeSwitch {
  explicit DequantizeSwitch(bool on) : was(zt::force_dequantize()) { zt::set_force_dequantize(on); }
  ~DequantizeSwitch() { zt::set_force_dequantize(was); }
  bool was;
};

}  // namespace

TEST(NetsFlux, EmbeddingsAndRopeMatchTorch) {
  auto temb = MUST(fx::timestep_embedding(host_f32({0.0f, 0.7f, 0.25f, 1.0f}, Shape{4}), 256, DType::F32));
  // arguments up to 1000: one f32 ulp of the argument is ~6e-5
  EXPECT_CLOSE(temb, ref("temb"), 2e-4, 0);
  auto v = vec_f32(temb);  // t = 0: 128 ones, then 128 zeros
  for (int i = 0; i < 256; ++i) ASSERT_EQ(v[static_cast<std::size_t>(i)], i < 128 ? 1.0f : 0.0f) << i;
  // from frequencies kept since loading (a model's): the same bits
  const auto freqs = MUST(fx::timestep_frequencies(128, zt::Device::cpu()));
  EXPECT_EQ(freqs.shape(), (Shape{128}));
  EXPECT_EQ(vec_f32(MUST(fx::timestep_embedding_at(host_f32({0.0f, 0.7f, 0.25f, 1.0f}, Shape{4}), freqs,
                                                   DType::F32))), v);

  const fx::EmbedNd e{128, 10000, {16, 56, 56}};
  Inputs in;
  auto ids = MUST(zt::cat({in.txt_ids, in.img_ids}, 1));
  auto pe = MUST(e.forward(ids));
  EXPECT_EQ(pe.shape(), (Shape{2, 1, 24, 64, 2, 2}));
  EXPECT_CLOSE(pe, ref("trace_pe"), 1e-6, 1e-6);
  auto rot = MUST(fx::apply_rope(ref("rope_x"), ref("trace_pe")));
  EXPECT_CLOSE(rot, ref("rope_out"), 1e-6, 1e-6);
  // text tokens sit at position 0: identity rotations
  auto head = MUST(zt::narrow(ref("rope_x"), 2, 0, 8));
  EXPECT_CLOSE(MUST(zt::narrow(rot, 2, 0, 8)), head, 0, 0);

  // one pair rotated by angle a: (1, 0) -> (cos a, sin a); w_7 of axis 0 is 10000^(-14/16)
  const fx::EmbedNd one{2, 10000, {16}};
  auto pe1 = MUST(one.forward(host_f32({3.0f}, Shape{1, 1, 1})));
  std::vector<float> x(16, 0.0f);
  x[14] = 1.0f;
  auto r = vec_f32(MUST(fx::apply_rope(host_f32(x, Shape{1, 1, 1, 16}), pe1)));
  const double a = 3.0 * std::pow(10000.0, -14.0 / 16.0);
  EXPECT_NEAR(r[14], std::cos(a), 1e-6);
  EXPECT_NEAR(r[15], std::sin(a), 1e-6);
  EXPECT_NEAR(r[0], 0.0, 0.0);
}

TEST(NetsFlux, EmbeddingErrorsNameTheOddWidth) {
  auto t = host_f32({0.5f}, Shape{1});
  auto r = fx::timestep_embedding(t, 255, DType::F32);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "255 is odd");
  const fx::EmbedNd odd{128, 10000, {16, 55, 57}};
  auto ids = MUST(zt::zeros(Shape{1, 2, 3}, DType::F32));
  auto e = odd.forward(ids);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error(), "dim 55 is odd");
  const fx::EmbedNd two{128, 10000, {16, 56}};
  EXPECT_FALSE(two.forward(ids).ok());  // an axis without a width
  // two id columns give 36 frequencies, which no longer fit a 128-wide head
  auto pe = MUST(two.forward(MUST(zt::zeros(Shape{1, 2, 2}, DType::F32))));
  EXPECT_EQ(pe.dim(3), 36);
  EXPECT_FALSE(fx::apply_rope(MUST(zt::zeros(Shape{1, 2, 2, 128}, DType::F32)), pe).ok());
}

TEST(NetsFlux, GeluIsTheTanhForm) {
  auto g = vec_f32(MUST(zt::gelu_tanh(host_f32({1.0f}, Shape{1}))));
  EXPECT_NEAR(g[0], 0.8412, 5e-5);
}

TEST(NetsFlux, BlocksAndFullPrecisionModelMatchTorch) {
  zelv_test::QuietStdout quiet;
  ScratchDir dir;
  const auto m = load_safetensors(dir);
  EXPECT_EQ(m.double_blocks[0].img_attn.qkv.weight.dtype(), DType::F32);
  EXPECT_FALSE(m.guidance_in.has_value());
  auto [img, txt] = MUST(m.double_blocks[0].forward(ref("trace_db0_img"), ref("trace_db0_txt"), ref("trace_vec"),
                                                    ref("trace_pe")));
  EXPECT_CLOSE(img, ref("trace_db0_out_img"), kFluxAbs, kFluxRel);
  EXPECT_CLOSE(txt, ref("trace_db0_out_txt"), kFluxAbs, kFluxRel);
  EXPECT_CLOSE(MUST(m.single_blocks[0].forward(ref("trace_sb0_x"), ref("trace_vec"), ref("trace_pe"))),
               ref("trace_sb0_out"), kFluxAbs, kFluxRel);

  Inputs in;
  auto out = run(m, in);
  EXPECT_EQ(out.shape(), (Shape{2, 16, 64}));
  EXPECT_CLOSE(out, ref("out_full"), kFluxAbs, kFluxRel);
  // guidance is ignored without a guidance embedder
  EXPECT_CLOSE(run(m, in, host_f32({3.5f, 3.5f}, Shape{2})), out, 0, 0);
  // batch rows are independent: row 1 alone gives row 1
  Inputs one;
  for (Tensor* t : {&one.img, &one.img_ids, &one.txt, &one.txt_ids, &one.t, &one.y}) *t = MUST(zt::narrow(*t, 0, 1, 1));
  EXPECT_CLOSE(run(m, one), MUST(zt::narrow(ref("out_full"), 0, 1, 1)), kFluxAbs, kFluxRel);
}

// A 16-bit file kept as stored under f32 states gives the bits of its f32
// twin, block by block and for the whole transformer.
TEST(NetsStoredHalf, FluxEqualsItsF32Twin) {
  zelv_test::QuietStdout quiet;
  ScratchDir dir;
  const auto p = fw::write_safetensors(dir.path(), fw::names(fw::tiny_config()));
  Inputs in;
  for (DType dt : {DType::BF16, DType::F16}) {
    SCOPED_TRACE(zt::dtype_name(dt));
    auto twins = half_twins(dir.path(), {p}, dt);
    auto m16 = MUST(fx::Flux::load(fw::tiny_config(), fx::FluxWeights(twins.half)));
    EXPECT_EQ(m16.double_blocks[0].img_attn.qkv.weight.dtype(), dt);
    EXPECT_EQ(m16.single_blocks[1].linear2.weight.dtype(), dt);
    auto m32 = MUST(fx::Flux::load(fw::tiny_config(), fx::FluxWeights(twins.wide)));
    auto [i16, t16] = MUST(m16.double_blocks[0].forward(ref("trace_db0_img"), ref("trace_db0_txt"), ref("trace_vec"),
                                                        ref("trace_pe")));
    auto [i32, t32] = MUST(m32.double_blocks[0].forward(ref("trace_db0_img"), ref("trace_db0_txt"), ref("trace_vec"),
                                                        ref("trace_pe")));
    EXPECT_TRUE(same_bits(i16, i32));
    EXPECT_TRUE(same_bits(t16, t32));
    auto out = run(m16, in);
    EXPECT_EQ(out.dtype(), DType::F32);
    EXPECT_TRUE(same_bits(out, run(m32, in)));
  }
}

// An 8-bit file and its exact bf16 widening give the same bits: every
// linear weight held as stored, the norm scales and biases widened at load.
TEST(NetsEightBit, FluxEqualsItsBf16Widening) {
  zelv_test::QuietStdout quiet;
  ScratchDir dir;
  const auto p = fw::write_safetensors(dir.path(), fw::names(fw::tiny_config()));
  Inputs in;
  for (DType f8 : {DType::F8E4M3, DType::F8E5M2}) {
    SCOPED_TRACE(zt::dtype_name(f8));
    const auto [p8, p16] = zelv_test::eight_bit::write(dir.path(), {p}, f8, std::string(zt::dtype_name(f8)));
    auto m8 = MUST(fx::Flux::load(fw::tiny_config(), fx::FluxWeights(MUST(zt::WeightStore::open({p8}, DType::F32)).keep_stored())));
    auto m16 = MUST(fx::Flux::load(fw::tiny_config(), fx::FluxWeights(MUST(zt::WeightStore::open({p16}, DType::F32)).keep_stored())));
    EXPECT_EQ(m8.double_blocks[0].img_attn.qkv.weight.dtype(), f8);
    EXPECT_EQ(m8.single_blocks[1].linear2.weight.dtype(), f8);
    EXPECT_EQ(m8.double_blocks[0].img_attn.qkv.bias.dtype(), DType::BF16);
    EXPECT_TRUE(same_bits(run(m8, in), run(m16, in)));
  }
}

TEST(NetsFlux, GgufModelMatchesTorchOnDequantizedWeights) {
  zelv_test::QuietStdout quiet;
  ScratchDir dir;
  const auto m = load_gguf(dir, /*guidance=*/true);  // extra guidance_in tensors are not read
  EXPECT_TRUE(m.quantized());
  EXPECT_EQ(m.double_blocks[0].img_attn.qkv.weight.dtype(), DType::Q4K);
  EXPECT_EQ(m.double_blocks[1].img_mlp.lin2.weight.dtype(), DType::Q6K);
  EXPECT_EQ(m.single_blocks[1].linear1.weight.dtype(), DType::F16);
  EXPECT_EQ(m.double_blocks[1].img_attn.qkv.bias.dtype(), DType::F32);  // F16 in the file, widened at load
  EXPECT_EQ(m.double_blocks[1].img_attn.norm.query_scale.dtype(), DType::F32);
  Inputs in;
  {
    DequantizeSwitch on(true);
    EXPECT_CLOSE(run(m, in), ref("out_gguf"), kFluxAbs, kFluxRel);
  }
  {
    DequantizeSwitch off(false);
    EXPECT_CLOSE(run(m, in), ref("out_gguf"), kQuantAbs, kQuantRel);
  }
  // f64 inputs fail with the tensor library's error and leave the model usable
  Inputs wide = in;
  wide.img = MUST(zt::to_dtype(in.img, DType::F64));
  EXPECT_FALSE(m.forward(wide.img, wide.img_ids, wide.txt, wide.txt_ids, wide.t, wide.y, std::nullopt).ok());
  DequantizeSwitch on(true);
  EXPECT_CLOSE(run(m, in), ref("out_gguf"), kFluxAbs, kFluxRel);
}

TEST(NetsFlux, AllF16GgufRunsLikeTheQuantizedForm) {
  zelv_test::QuietStdout quiet;
  ScratchDir dir;
  auto list = fw::names(fw::tiny_config());
  const auto p = fw::write_gguf(dir.path(), list, "f16.gguf", "F16");
  const auto m = MUST(fx::Flux::load(fw::tiny_config(), fx::FluxWeights(MUST(zt::GgufStore::open(p)))));
  // the same values the bf16 safetensors hold, rounded to f16 instead
  const auto full = load_safetensors(dir);
  Inputs in;
  EXPECT_CLOSE(run(m, in), run(full, in), 0.02, 0.02);
}

TEST(NetsFlux, LoadErrorsNameTheTensor) {
  zelv_test::QuietStdout quiet;
  ScratchDir dir;
  auto list = fw::names(fw::tiny_config());
  auto without = [&](auto pred) {
    std::vector<fw::Named> out;
    for (const auto& t : list)
      if (!pred(t.name)) out.push_back(t);
    return out;
  };
  struct Case {
    const char* what;
    std::vector<fw::Named> tensors;
    bool gguf;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no qkv bias", without([](const std::string& n) { return n.find("qkv.bias") != std::string::npos; }), true,
       "cannot find tensor double_blocks.0.img_attn.qkv.bias"},
      {"bias and weight missing: the bias is read first",
       without([](const std::string& n) { return fw::starts_with(n, "txt_in."); }), true,
       "cannot find tensor txt_in.bias"},
      {"full precision reads the weight first", without([](const std::string& n) { return fw::starts_with(n, "txt_in."); }),
       false, "cannot find tensor txt_in.weight"},
      {"a missing single block", without([](const std::string& n) { return fw::starts_with(n, "single_blocks.1."); }),
       false, "cannot find tensor single_blocks.1.linear1.weight"},
  };
  for (const auto& c : cases) {
    auto r = c.gguf ? fx::Flux::load(fw::tiny_config(),
                                     fx::FluxWeights(MUST(zt::GgufStore::open(fw::write_gguf(dir.path(), c.tensors)))))
                    : fx::Flux::load(fw::tiny_config(),
                                     fx::FluxWeights(MUST(zt::WeightStore::open(
                                         {fw::write_safetensors(dir.path(), c.tensors)}, DType::F32))));
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
  // another width: the store's shape error
  auto cfg = fw::tiny_config();
  cfg.mlp_ratio = 2.0;
  auto r = fx::Flux::load(cfg, fx::FluxWeights(MUST(zt::WeightStore::open(
                                   {fw::write_safetensors(dir.path(), list)}, DType::F32))));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("shape mismatch for double_blocks.0.img_mlp.0.weight"), std::string::npos) << r.error();
  // configurations that cannot work fail before reading
  for (auto bad : {std::pair{3, std::vector<std::int64_t>{16, 56, 56}}, std::pair{2, std::vector<std::int64_t>{16, 56}}}) {
    cfg = fw::tiny_config();
    cfg.num_heads = bad.first;
    cfg.axes_dims = bad.second;
    EXPECT_FALSE(fx::Flux::load(cfg, fx::FluxWeights(MUST(zt::WeightStore::open(
                                         {fw::write_safetensors(dir.path(), list)}, DType::F32))))
                     .ok());
  }
}

TEST(NetsFlux, ForwardChecksTextRankFirst) {
  zelv_test::QuietStdout quiet;
  ScratchDir dir;
  const auto m = load_safetensors(dir);
  Inputs in;
  auto txt2 = MUST(zt::zeros(Shape{8, 64}, DType::F32));
  auto img4 = MUST(zt::zeros(Shape{1, 2, 16, 64}, DType::F32));
  auto r = m.forward(img4, in.img_ids, txt2, in.txt_ids, in.t, in.y, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "unexpected shape for txt [8, 64]");
  r = m.forward(img4, in.img_ids, in.txt, in.txt_ids, in.t, in.y, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "unexpected shape for img [1, 2, 16, 64]");
  // a text width the model does not take is the tensor library's error
  EXPECT_FALSE(m.forward(in.img, in.img_ids, MUST(zt::narrow(in.txt, 2, 0, 32)), in.txt_ids, in.t, in.y, std::nullopt)
                   .ok());
}

TEST(NetsFlux, KeptRotaryFactorsServeEveryForward) {
  // A render makes the factors once and gives them to every step: each step
  // gives the bits forward gives, however many ran before it.
  zelv_test::QuietStdout quiet;
  ScratchDir dir;
  const auto m = load_safetensors(dir);
  Inputs in;
  const Tensor pe = MUST(m.positions(in.img_ids, in.txt_ids));
  const Tensor want = run(m, in);
  EXPECT_CLOSE(want, ref("out_full"), kFluxAbs, kFluxRel);
  const Tensor other = MUST(zt::mul(in.img, 0.5));
  for (int step = 0; step < 2; ++step) {
    SCOPED_TRACE(step);
    EXPECT_EQ(vec_f32(MUST(m.forward_at(in.img, pe, in.txt, in.t, in.y, std::nullopt))), vec_f32(want));
    MUST(m.forward_at(other, pe, in.txt, in.t, in.y, std::nullopt));
  }

  // factors that do not fit the tokens are refused, after the rank checks
  const Tensor short_pe = MUST(m.positions(MUST(zt::narrow(in.img_ids, 1, 0, 15)), in.txt_ids));
  const Tensor txt2 = MUST(zt::zeros(Shape{8, 64}, DType::F32));
  struct Case {
    const char* what;
    Tensor img, pe, txt;
    std::string error;
  };
  const Case refused[] = {
      {"one image token short", in.img, short_pe, in.txt, "flux: rotary factors [2, 1, 23, 64, 2, 2] do not fit 8 + 16 tokens"},
      {"no rotary table", in.img, in.img_ids, in.txt, "flux: rotary factors [2, 16, 3] do not fit 8 + 16 tokens"},
      {"text of rank 2 first", in.img, short_pe, txt2, "unexpected shape for txt [8, 64]"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    auto r = m.forward_at(c.img, c.pe, c.txt, in.t, in.y, std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(NetsFlux, ZeroModulationLeavesBlocksUnchanged) {
  ScratchDir dir;
  auto list = fw::names(fw::tiny_config());
  std::map<std::string, Tensor> m;
  for (const auto& t : list) {
    Tensor v = fw::float_tensor(t);
    if (t.name.find("_mod.") != std::string::npos || t.name.find("modulation.") != std::string::npos)
      v = MUST(zt::zeros_like(v));
    m[t.name] = v;
  }
  ASSERT_TRUE(zt::write_safetensors(dir.path() / "z.safetensors", m).ok());
  auto model = MUST(fx::Flux::load(fw::tiny_config(),
                                   fx::FluxWeights(MUST(zt::WeightStore::open({dir.path() / "z.safetensors"}, DType::F32)))));
  auto [img, txt] = MUST(model.double_blocks[1].forward(ref("trace_db0_img"), ref("trace_db0_txt"), ref("trace_vec"),
                                                        ref("trace_pe")));
  EXPECT_CLOSE(img, ref("trace_db0_img"), 0, 0);
  EXPECT_CLOSE(txt, ref("trace_db0_txt"), 0, 0);
  EXPECT_CLOSE(MUST(model.single_blocks[0].forward(ref("trace_sb0_x"), ref("trace_vec"), ref("trace_pe"))),
               ref("trace_sb0_x"), 0, 0);
}

TEST(NetsFluxFullSize, BuildsFromMappedBf16Views) {
  using namespace sparse_files;
  auto listing = read_listing("flux/flux_full_names.txt");
  ScratchDir dir;
  const auto p = write_sparse(dir.path(), "flux1.safetensors", listing.at("flux"));
  const long before = resident_kib();
  {
    auto m = MUST(fx::Flux::load(fx::Config::dev(), fx::FluxWeights(MUST(zt::WeightStore::open({p}, DType::BF16)))));
    EXPECT_EQ(m.double_blocks.size(), 19u);
    EXPECT_EQ(m.single_blocks.size(), 38u);
    EXPECT_EQ(m.single_blocks[37].linear1.weight.shape(), (Shape{21504, 3072}));
    EXPECT_FALSE(m.guidance_in.has_value());  // present in the file, never read
    auto s = MUST(fx::Flux::load(fx::Config::schnell(), fx::FluxWeights(MUST(zt::WeightStore::open({p}, DType::BF16)))));
    EXPECT_EQ(s.final_layer.ada_ln.weight.shape(), (Shape{6144, 3072}));
    const long grown = resident_kib() - before;
    EXPECT_LT(grown, 64 * 1024) << "resident size grew by " << grown << " KiB";
  }
  EXPECT_EQ(fx::Config::dev().mlp_width(), 12288);
}

// The full-size transformer in 8 bits: mapped views, matrices at a byte an
// element, about half its bf16 size.
TEST(NetsFluxFullSize, EightBitFileHoldsHalfItsBf16Bytes) {
  using namespace sparse_files;
  ScratchDir dir;
  const auto [s16, s8] = eight_bit_stores(dir.path(), read_listing("flux/flux_full_names.txt").at("flux"));
  // 11.9 G parameters: 22,700 MiB in bf16, 11,353 MiB with 8-bit matrices
  EXPECT_EQ(s16.load_bytes() >> 20, 22700u);
  EXPECT_EQ(s8.load_bytes() >> 20, 11353u);
  const long before = resident_kib();
  {
    auto m = MUST(fx::Flux::load(fx::Config::dev(), fx::FluxWeights(s8)));
    EXPECT_EQ(m.single_blocks[37].linear1.weight.dtype(), DType::F8E4M3);
    EXPECT_EQ(m.single_blocks[37].linear1.bias.dtype(), DType::BF16);
    const long grown = resident_kib() - before;
    EXPECT_LT(grown, 64 * 1024) << "resident size grew by " << grown << " KiB";
  }
}

TEST(NetsFluxFullSize, BuildsFromASparseGgufWithQ8Weights) {
  zelv_test::QuietStdout quiet;
  auto listing = sparse_files::read_listing("flux/flux_full_names.txt").at("flux");
  ScratchDir dir;
  const long before = sparse_files::resident_kib();
  {
    auto m = MUST(fx::Flux::load(fx::Config::dev(), fx::FluxWeights(MUST(zt::GgufStore::open(zelv_test::sparse::write_sparse_gguf(dir.path(), "flux1.gguf", listing))))));
    EXPECT_TRUE(m.quantized());
    EXPECT_EQ(m.double_blocks[18].txt_mlp.lin2.weight.dtype(), DType::Q8_0);
    EXPECT_EQ(m.double_blocks[18].txt_mlp.lin2.weight.shape(), (Shape{3072, 12288}));
    EXPECT_EQ(m.single_blocks[37].linear2.bias.dtype(), DType::F32);
    const long grown = sparse_files::resident_kib() - before;
    // the biases and scales are copied (about 1.3 M values); the matrices stay mapped
    EXPECT_LT(grown, 64 * 1024) << "resident size grew by " << grown << " KiB";
  }
  EXPECT_FALSE(fx::Config::dev().use_guidance_in);
}
