// The Z-Image transformer against torch (tests/reference/zimage_nets.py,
// fixtures in tests/fixtures/nets/zimage): tiny random weights under the
// real names, caption and image token counts that are not multiples of 32.
// f32 throughout; agreement within 1e-5 absolute plus 1e-5 relative.
#include "nets/zimage/dit.hpp"
#include "nets/zimage/text_encoder.hpp"
#include "tests/nets/nets_util.hpp"
#include "tests/nets/zimage_tiny.hpp"
#include "tests/nets/sparse_files.hpp"
#include "tests/support/eight_bit.hpp"

namespace zi = zelv_nets::zimage;
using zt::DType;
using zt::Shape;
using zt::Tensor;

namespace {

constexpr double kZImageAbs = 1e-5, kZImageRel = 1e-5;

Tensor zi_npy(const std::string& name) { return nets_npy("zimage/" + name); }


// The published transformer's configuration.
zi::DiTConfig full_size_dit() {
  auto cfg = zelv_test::tiny_zimage_dit();
  cfg.dim = 3840;
  cfg.n_layers = 30;
  cfg.n_heads = 30;
  cfg.n_kv_heads = 30;
  cfg.cap_feat_dim = 2560;
  cfg.axes_dims = {32, 48, 48};
  cfg.axes_lens = {1536, 512, 512};
  return cfg;
}

zt::WeightStore dit_store() {
  return MUST(zt::WeightStore::open({nets_fixture("zimage/dit.safetensors")}, DType::F32));
}

}  // namespace

TEST(NetsZImage, TransformerMatchesReference) {
  auto dit = MUST(zi::ZImageDiT::load(dit_store(), zelv_test::tiny_zimage_dit()));
  EXPECT_EQ(dit.c_dim, 48);
  EXPECT_EQ(dit.ffn_hidden, 128);
  for (const char* c : {"a", "b"}) {
    const std::string p = std::string("dit_") + c + "_";
    const double t = MUST(zt::to_scalar(zi_npy(p + "t")));
    auto out = MUST(dit.forward(zi_npy(p + "latents"), t, zi_npy(p + "caption")));
    EXPECT_EQ(out.shape(), zi_npy(p + "out").shape()) << c;
    EXPECT_CLOSE(out, zi_npy(p + "out"), kZImageAbs, kZImageRel);
  }
}

// The time embedding's frequencies are made at loading: a model put together
// without them makes its own at the step, with the same bits.
TEST(NetsZImage, KeptTimeFrequenciesGiveTheBitsOfTheStepsOwn) {
  auto dit = MUST(zi::ZImageDiT::load(dit_store(), zelv_test::tiny_zimage_dit()));
  EXPECT_EQ(dit.frequencies.size(), 128u);
  const double t = MUST(zt::to_scalar(zi_npy("dit_a_t")));
  const Tensor lat = zi_npy("dit_a_latents"), cap = zi_npy("dit_a_caption");
  const Tensor kept = MUST(dit.forward(lat, t, cap));
  EXPECT_CLOSE(kept, zi_npy("dit_a_out"), kZImageAbs, kZImageRel);
  std::vector<Tensor> times;
  for (double s : {0.0, 0.37, 1.0}) times.push_back(MUST(dit.embed_time(s, DType::F32)));
  dit.frequencies.clear();
  EXPECT_TRUE(same_bits(MUST(dit.forward(lat, t, cap)), kept));
  for (std::size_t i = 0; i < times.size(); ++i)
    EXPECT_TRUE(same_bits(MUST(dit.embed_time(std::vector<double>{0.0, 0.37, 1.0}[i], DType::F32)), times[i])) << i;
}

TEST(NetsZImage, AttentionInHeadGroupsMatchesOnePass) {
  // 3 KV heads of 2 queries each over 40 tokens: budgets of one pass, one KV
  // head, two heads (then one) and less than a head all give the same result.
  const auto q = MUST(zt::randn({1, 3, 2, 40, 8}, DType::F32));
  const auto k = MUST(zt::randn({1, 3, 1, 40, 8}, DType::F32));
  const auto v = MUST(zt::randn({1, 3, 1, 40, 8}, DType::F32));
  const auto whole = MUST(zi::grouped_attention(q, k, v, 0.35));
  EXPECT_EQ(whole.shape(), (Shape{1, 3, 2, 40, 8}));
  for (std::int64_t budget : {2 * 40 * 40, 2 * 2 * 40 * 40, 10}) {
    const auto parts = MUST(zi::grouped_attention(q, k, v, 0.35, budget));
    EXPECT_EQ(parts.shape(), whole.shape()) << budget;
    EXPECT_CLOSE(parts, whole, 1e-6, 1e-6);
  }
  // a batch of two counts both rows' scores against the budget (FLUX's
  // attention passes its batch through here)
  const auto q2 = MUST(zt::randn({2, 3, 2, 40, 8}, DType::F32));
  const auto k2 = MUST(zt::randn({2, 3, 1, 40, 8}, DType::F32)), v2 = MUST(zt::randn({2, 3, 1, 40, 8}, DType::F32));
  EXPECT_CLOSE(MUST(zi::grouped_attention(q2, k2, v2, 0.35, 2 * 2 * 40 * 40)), MUST(zi::grouped_attention(q2, k2, v2, 0.35)),
               1e-6, 1e-6);
  EXPECT_FALSE(zi::grouped_attention(MUST(zt::randn({3, 2, 40, 8}, DType::F32)), k, v, 0.35).ok());
}

TEST(NetsZImage, BadConfigsAndInputsFailCleanly) {
  struct Case {
    const char* what;
    void (*edit)(zi::DiTConfig&);
    const char* message;
  };
  const Case cases[] = {
      {"dim not divisible", [](zi::DiTConfig& c) { c.n_heads = 5; }, "not divisible by n_heads"},
      {"axes sum", [](zi::DiTConfig& c) { c.axes_dims = {8, 8, 10}; }, "not the head width"},
      {"odd axis", [](zi::DiTConfig& c) { c.axes_dims = {7, 9, 8}; }, "even"},
      {"zero dim", [](zi::DiTConfig& c) { c.dim = 0; }, "dim must be"},
      {"kv heads", [](zi::DiTConfig& c) { c.n_kv_heads = 3; }, "n_kv_heads"},
      {"huge layers", [](zi::DiTConfig& c) { c.n_layers = 1 << 20; }, "layer counts"},
      {"missing axes", [](zi::DiTConfig& c) { c.axes_lens = {1, 2}; }, "three entries"},
      {"negative eps", [](zi::DiTConfig& c) { c.norm_eps = -1; }, "positive"},
  };
  for (const auto& k : cases) {
    auto cfg = zelv_test::tiny_zimage_dit();
    k.edit(cfg);
    auto r = zi::ZImageDiT::load(dit_store(), cfg);
    ASSERT_FALSE(r.ok()) << k.what;
    EXPECT_NE(r.error().find(k.message), std::string::npos) << k.what << ": " << r.error();
  }
  // weights that do not fit the configuration
  auto cfg = zelv_test::tiny_zimage_dit();
  cfg.n_layers = 3;
  auto r = zi::ZImageDiT::load(dit_store(), cfg);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("cannot find tensor layers.2."), std::string::npos) << r.error();
  cfg = zelv_test::tiny_zimage_dit();
  cfg.cap_feat_dim = 41;
  r = zi::ZImageDiT::load(dit_store(), cfg);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("shape mismatch for cap_embedder.0.weight"), std::string::npos) << r.error();

  auto dit = MUST(zi::ZImageDiT::load(dit_store(), zelv_test::tiny_zimage_dit()));
  auto cap = zi_npy("dit_a_caption");
  for (const Shape& s : {Shape{1, 16, 1, 5, 10}, Shape{1, 4, 1, 6, 10}, Shape{16, 1, 6, 10}, Shape{1, 16, 1, 0, 10}}) {
    auto o = dit.forward(MUST(zt::zeros(s, DType::F32)), 0.5, cap);
    ASSERT_FALSE(o.ok()) << s.to_string();
    EXPECT_NE(o.error().find(s.to_string()), std::string::npos) << o.error();
  }
  auto lat = zi_npy("dit_a_latents");
  EXPECT_FALSE(dit.forward(lat, 0.5, MUST(zt::zeros(Shape{1, 0, 40}, DType::F32))).ok());
  EXPECT_FALSE(dit.forward(lat, 0.5, MUST(zt::zeros(Shape{1, 3, 39}, DType::F32))).ok());
  // a frame index past the first rotary axis
  auto small = zelv_test::tiny_zimage_dit();
  small.axes_lens = {33, 64, 64};  // the image frame sits at 32 + 1
  auto dit2 = MUST(zi::ZImageDiT::load(dit_store(), small));
  auto o = dit2.forward(lat, 0.5, cap);
  ASSERT_FALSE(o.ok());
  EXPECT_NE(o.error().find("outside rotary axis 0"), std::string::npos) << o.error();
}

namespace {

zi::TextEncoderConfig tiny_encoder() {
  zi::TextEncoderConfig c;
  c.vocab_size = 96;
  c.hidden_size = 32;
  c.intermediate_size = 56;
  c.num_hidden_layers = 3;
  c.num_attention_heads = 4;
  c.num_key_value_heads = 2;
  c.head_dim = 16;  // not hidden_size / heads
  c.rms_norm_eps = 1e-6;
  c.rope_theta = 1e6;
  return c;
}

zt::WeightStore encoder_store() {
  return MUST(zt::WeightStore::open({nets_fixture("zimage/qwen3.safetensors")}, DType::F32));
}

}  // namespace

TEST(NetsZImage, TextEncoderFeaturesMatchReferenceWithoutLastLayerOrHead) {
  // the file holds neither the last layer nor "model.norm" nor "lm_head"
  auto enc = MUST(zi::TextEncoder::load(encoder_store(), tiny_encoder()));
  auto ids = MUST(zt::to_dtype(zi_npy("qwen3_ids"), DType::U32));
  ids = MUST(zt::unsqueeze(ids, 0));
  auto f = MUST(enc.features(ids));
  EXPECT_CLOSE(f, zi_npy("qwen3_features"), kZImageAbs, kZImageRel);
  // a second pass starts afresh
  EXPECT_CLOSE(MUST(enc.features(ids)), zi_npy("qwen3_features"), kZImageAbs, kZImageRel);
  EXPECT_EQ(zi::transformers_name("blk.12.ffn_norm.weight"), "model.layers.12.post_attention_layernorm.weight");
}

// 16-bit files kept as stored under f32 states: the Z-Image transformer
// and its Qwen 3 text encoder give the bits of their f32 twins.
TEST(NetsStoredHalf, ZImageTransformerAndTextEncoderEqualTheirF32Twins) {
  ScratchDir dir;
  auto ids = MUST(zt::unsqueeze(MUST(zt::to_dtype(zi_npy("qwen3_ids"), DType::U32)), 0));
  for (DType dt : {DType::BF16, DType::F16}) {
    SCOPED_TRACE(zt::dtype_name(dt));
    auto enc = half_twins(dir.path(), {nets_fixture("zimage/qwen3.safetensors")}, dt);
    auto e16 = MUST(zi::TextEncoder::load(enc.half, tiny_encoder()));
    auto e32 = MUST(zi::TextEncoder::load(enc.wide, tiny_encoder()));
    EXPECT_TRUE(same_bits(MUST(e16.features(ids)), MUST(e32.features(ids))));

    auto dit = half_twins(dir.path(), {nets_fixture("zimage/dit.safetensors")}, dt);
    auto d16 = MUST(zi::ZImageDiT::load(dit.half, zelv_test::tiny_zimage_dit()));
    EXPECT_EQ(d16.layers[1].feed_forward.w2.weight.dtype(), dt);
    auto d32 = MUST(zi::ZImageDiT::load(dit.wide, zelv_test::tiny_zimage_dit()));
    const double t = MUST(zt::to_scalar(zi_npy("dit_a_t")));
    auto out = MUST(d16.forward(zi_npy("dit_a_latents"), t, zi_npy("dit_a_caption")));
    EXPECT_EQ(out.dtype(), DType::F32);
    EXPECT_TRUE(same_bits(out, MUST(d32.forward(zi_npy("dit_a_latents"), t, zi_npy("dit_a_caption")))));
  }
}

// An 8-bit file and its exact bf16 widening: the transformer holds the
// 8-bit matrices as stored (the pad tokens among them) and gives the bf16
// file's bits, in both formats.
TEST(NetsEightBit, ZImageTransformerEqualsItsBf16Widening) {
  ScratchDir dir;
  const double t = MUST(zt::to_scalar(zi_npy("dit_a_t")));
  for (DType f8 : {DType::F8E4M3, DType::F8E5M2}) {
    SCOPED_TRACE(zt::dtype_name(f8));
    const auto [p8, p16] =
        zelv_test::eight_bit::write(dir.path(), {nets_fixture("zimage/dit.safetensors")}, f8, std::string(zt::dtype_name(f8)));
    auto d8 = MUST(zi::ZImageDiT::load(MUST(zt::WeightStore::open({p8}, DType::F32)).keep_stored(), zelv_test::tiny_zimage_dit()));
    auto d16 = MUST(zi::ZImageDiT::load(MUST(zt::WeightStore::open({p16}, DType::F32)).keep_stored(), zelv_test::tiny_zimage_dit()));
    EXPECT_EQ(d8.layers[1].feed_forward.w2.weight.dtype(), f8);
    EXPECT_EQ(d8.x_pad_token.dtype(), f8);
    EXPECT_EQ(d8.layers[0].attention_norm1.dtype(), DType::BF16);
    auto out = MUST(d8.forward(zi_npy("dit_a_latents"), t, zi_npy("dit_a_caption")));
    EXPECT_EQ(out.dtype(), DType::F32);
    EXPECT_TRUE(same_bits(out, MUST(d16.forward(zi_npy("dit_a_latents"), t, zi_npy("dit_a_caption")))));
  }
}

// The full-size transformer in 8 bits: mapped views of the file, matrices
// at a byte an element, so that it loads at about half its bf16 size.
TEST(NetsEightBit, FullSizeZImageTransformerHoldsHalfItsBf16Bytes) {
  using namespace sparse_files;
  ScratchDir dir;
  const auto [s16, s8] = eight_bit_stores(dir.path(), read_listing("zimage/zimage_full_names.txt").at("transformer"));
  // 6.15 G parameters: 11,739 MiB in bf16, 5,870 MiB with 8-bit matrices
  EXPECT_EQ(s16.load_bytes() >> 20, 11739u);
  EXPECT_EQ(s8.load_bytes() >> 20, 5870u);
  const auto cfg = full_size_dit();
  const long before = resident_kib();
  {
    auto dit = MUST(zi::ZImageDiT::load(s8, cfg));
    EXPECT_EQ(dit.layers[29].feed_forward.w2.weight.dtype(), DType::F8E4M3);
    EXPECT_EQ(dit.layers[29].attention_norm1.dtype(), DType::BF16);
    const long grown = resident_kib() - before;
    EXPECT_LT(grown, 64 * 1024) << "resident size grew by " << grown << " KiB";
  }
}

TEST(NetsZImage, TextEncoderRefusesBadConfigsAndWeights) {
  struct Case {
    void (*edit)(zi::TextEncoderConfig&);
    const char* message;
  };
  const Case cases[] = {
      {[](zi::TextEncoderConfig& c) { c.num_key_value_heads = 3; }, "multiple of num_key_value_heads"},
      {[](zi::TextEncoderConfig& c) { c.head_dim = 15; }, "head_dim"},
      {[](zi::TextEncoderConfig& c) { c.hidden_size = -1; }, "hidden_size"},
      {[](zi::TextEncoderConfig& c) { c.num_hidden_layers = 100000; }, "num_hidden_layers"},
      {[](zi::TextEncoderConfig& c) { c.rope_theta = 0; }, "rope_theta"},
      {[](zi::TextEncoderConfig& c) { c.num_hidden_layers = 4; }, "cannot find tensor model.layers.2."},
      {[](zi::TextEncoderConfig& c) { c.intermediate_size = 64; }, "shape mismatch for model.layers.0.mlp.gate_proj"},
  };
  for (const auto& k : cases) {
    auto cfg = tiny_encoder();
    k.edit(cfg);
    auto r = zi::TextEncoder::load(encoder_store(), cfg);
    ASSERT_FALSE(r.ok()) << k.message;
    EXPECT_NE(r.error().find(k.message), std::string::npos) << r.error();
  }
  auto enc = MUST(zi::TextEncoder::load(encoder_store(), tiny_encoder()));
  EXPECT_FALSE(enc.features(MUST(zt::full(Shape{1, 2}, 96, DType::U32))).ok());  // past the vocabulary
  EXPECT_FALSE(enc.features(MUST(zt::zeros(Shape{1, 0}, DType::U32))).ok());
}

TEST(NetsZImage, FullSizeTurboLayoutsLoadAsMappedViews) {
  using namespace sparse_files;
  auto listing = read_listing("zimage/zimage_full_names.txt");
  ScratchDir dir;
  auto open = [&](const std::string& net) {
    return MUST(zt::WeightStore::open({write_sparse(dir.path(), net + ".safetensors", listing.at(net))}, DType::BF16));
  };
  const long before = resident_kib();
  {
    const auto cfg = full_size_dit();
    auto dit = MUST(zi::ZImageDiT::load(open("transformer"), cfg));
    EXPECT_EQ(dit.layers.size(), 30u);
    EXPECT_EQ(dit.c_dim, 256);
    EXPECT_EQ(dit.t_mid, 1024);
    EXPECT_EQ(dit.ffn_hidden, 10240);
    EXPECT_EQ(dit.layers[29].feed_forward.w2.weight.dtype(), DType::BF16);

    zi::TextEncoderConfig te{151936, 2560, 9728, 36, 32, 8, 128, 1e-6, 1e6};
    auto enc = MUST(zi::TextEncoder::load(open("text_encoder"), te));
    EXPECT_EQ(enc.config().num_hidden_layers, 36);
    const long grown = resident_kib() - before;
    // 6 + 4 G parameters in bf16; views of the mapping cost nothing
    EXPECT_LT(grown, 64 * 1024) << "resident size grew by " << grown << " KiB";
  }
}
