// The account of what a stage holds at its peak, and what a refusal for
// want of device memory offers instead: the routes whose largest stage fits
// the free memory, most demanding first, never the one refused, or the
// smallest one with what it needs.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <map>

#include "diffusion/device_fit.hpp"
#include "tensor/ops.hpp"
#include "tests/support/sparse_weights.hpp"
#include "tests/support/must.hpp"
#include "tests/tensor/test_util.hpp"

namespace df = zelv_diffusion::device_fit;
namespace zt = zelv_tensor;
using zelv_test::sparse::Entry;

namespace {

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

const df::RouteNeed& need_of(std::string_view route, std::string_view variant) {
  static const auto all = df::catalogue();
  for (const auto& n : all)
    if (n.route == route && n.variant == variant) return n;
  ADD_FAILURE() << route << " " << variant << " is not in the catalogue";
  return all.front();
}

}  // namespace

TEST(DeviceFit, WouldFitListsTheRoutesWithinTheFreeMemory) {
  const auto all = df::catalogue();
  ASSERT_FALSE(all.empty());
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_GE(all[i - 1].mib, all[i].mib) << all[i].route;
  const df::RouteNeed& least = all.back();
  EXPECT_EQ(least.route, "SDXL");
  const std::string nothing = "nothing would fit: the smallest, SDXL f16, needs " + std::to_string(least.mib) + " MiB";
  const std::string sdxl = "would fit: SDXL f16 (" + std::to_string(least.mib) + " MiB)";
  struct Case {
    std::uint64_t free;
    std::string text;
  };
  for (const Case& c : {Case{0, nothing}, Case{least.mib * MiB - 1, nothing}, Case{least.mib * MiB, sdxl}}) {
    SCOPED_TRACE(c.free);
    EXPECT_EQ(df::would_fit(c.free), c.text);
  }
  // everything on a large card, in the catalogue's order
  std::string every;
  for (const auto& n : all) every += fmt::format("{}{} {} ({} MiB)", every.empty() ? "would fit: " : ", ", n.route, n.variant, n.mib);
  EXPECT_EQ(df::would_fit(std::uint64_t{64} << 30), every);
  // the processor takes anything
  EXPECT_TRUE(df::check_stage_fits(zt::Device::cpu(), {"SDXL", "f16", "denoise"}, "UNet", {~std::uint64_t{0} / 2, 1})
                  .ok());
}

// A refused route is never among what would fit instead, whatever is free;
// the smallest other one is named when nothing fits.
TEST(DeviceFit, WouldFitNeverNamesTheRouteRefused) {
  for (const auto& n : df::catalogue()) {
    const std::string self = fmt::format("{} {} (", n.route, n.variant);
    for (const std::uint64_t free : {n.mib * MiB, std::uint64_t{64} << 30}) {
      const std::string text = df::would_fit(free, {n.route, n.variant, n.stage});
      EXPECT_EQ(text.find(self), std::string::npos) << text;
    }
  }
  EXPECT_EQ(df::would_fit(0, {"SDXL", "f16", "denoise"}).rfind("nothing would fit: the smallest, ", 0), 0u);
  EXPECT_EQ(df::would_fit(0, {"SDXL", "f16", "denoise"}).find("SDXL f16"), std::string::npos);
}

// The published figures the catalogue holds against the cards the README
// names: Z-Image's transformer at 1024x1024 does not fit 12,000 MiB once its
// pass is counted (its weights alone do: 11,740 MiB), its 8-bit file and
// FLUX's fit the cards they are for, SD3.5 Medium's T5
// stage fits 9,300 MiB, and a line for a 12,000 MiB device refusing Z-Image
// in bf16 offers the smaller routes, its 8-bit file among them.
TEST(DeviceFit, PublishedStagesAgainstTheCards) {
  EXPECT_GT(need_of("Z-IMAGE", "bf16").mib, 12000u);
  EXPECT_EQ(need_of("Z-IMAGE", "bf16").stage, "denoise");
  // the 8-bit files with the README's 1 GiB reserve: Z-Image's on a 12 GiB
  // card (its text encoder, in bf16, is then the largest stage), FLUX's on
  // a 16 GiB one
  EXPECT_LE(need_of("Z-IMAGE", "f8_e4m3").mib + 1024, 12u * 1024);
  EXPECT_EQ(need_of("Z-IMAGE", "f8_e4m3").stage, "text");
  EXPECT_LE(need_of("FLUX_DEV", "f8_e4m3").mib + 1024, 16u * 1024);
  EXPECT_GT(need_of("FLUX_DEV", "f8_e4m3").mib + 1024, 12u * 1024);
  EXPECT_LE(need_of("SD35_MEDIUM", "f16").mib, 9300u);
  const std::string text = df::would_fit(12000 * MiB, {"Z-IMAGE", "bf16", "denoise"});
  EXPECT_EQ(text.rfind("would fit: ", 0), 0u) << text;
  EXPECT_NE(text.find("SD35_MEDIUM f16"), std::string::npos) << text;
  EXPECT_NE(text.find("SDXL f16"), std::string::npos) << text;
  EXPECT_NE(text.find("Z-IMAGE f8_e4m3"), std::string::npos) << text;
  EXPECT_EQ(text.find("Z-IMAGE bf16"), std::string::npos) << text;
}

// A pass's memory: the products' 32 MiB workspace, and beyond it what grows
// with batch, tokens, width and element size, from the figure measured at
// the published shape.
TEST(DeviceFit, PassMemoryScalesFromItsMeasurement) {
  for (const df::Pass p : {df::Pass::ClipL, df::Pass::ClipG, df::Pass::T5, df::Pass::Qwen3, df::Pass::UNet,
                           df::Pass::MMDiTMedium, df::Pass::MMDiTLarge, df::Pass::Flux, df::Pass::ZImage}) {
    const df::PassReference r = df::pass_reference(p);
    const double at = static_cast<double>(df::pass_bytes(p, r.batch, r.tokens, r.width, r.activations));
    const double workspace = 32.0 * MiB, grows = at - workspace;
    EXPECT_EQ(at, static_cast<double>(r.work_mib * MiB));
    EXPECT_NEAR(static_cast<double>(df::pass_bytes(p, 2 * r.batch, r.tokens, r.width, r.activations)),
                workspace + 2 * grows, 2.0);
    EXPECT_NEAR(static_cast<double>(df::pass_bytes(p, r.batch, r.tokens / 4, r.width, r.activations)),
                workspace + grows * static_cast<double>(r.tokens / 4) / static_cast<double>(r.tokens), 2.0);
    const zelv_tensor::DType wider = r.activations == zelv_tensor::DType::F32 ? zelv_tensor::DType::F64 : zelv_tensor::DType::F32;
    EXPECT_NEAR(static_cast<double>(df::pass_bytes(p, r.batch, r.tokens, r.width, wider)), workspace + 2 * grows, 2.0);
    EXPECT_NEAR(static_cast<double>(df::pass_bytes(p, r.batch, r.tokens, 1, r.activations)), workspace,
                grows / static_cast<double>(r.width) + 2.0);
    EXPECT_EQ(df::pass_bytes(p, 0, r.tokens, r.width, r.activations), 0u);
  }
}

// The weights a network keeps: the files' tensors in the dtype they are
// held in (floats in the store's, integers as stored), less the scopes the
// network never reads; T5 reads "shared.weight" where the file has it and
// then not its copy.
TEST(DeviceFit, HeldBytesCountTheTensorsLoaded) {
  ScratchDir dir;
  const std::vector<Entry> t5{{"shared.weight", "F32", {100, 8}},
                              {"encoder.embed_tokens.weight", "F32", {100, 8}},
                              {"encoder.block.0.layer.0.SelfAttention.q.weight", "F16", {8, 8}},
                              {"encoder.final_layer_norm.weight", "F32", {8}},
                              {"position_ids", "I64", {10}}};
  const auto file = zelv_test::sparse::write_sparse(dir.path(), "t5.safetensors", t5);
  auto f16 = zelv_test::must(zt::WeightStore::open({file}, zt::DType::F16));
  auto f32 = f16.with_dtype(zt::DType::F32);
  struct Case {
    const char* what;
    std::uint64_t got, want;
  };
  for (const Case& c : {
           Case{"all in f16", df::held_bytes(f16), (800 + 800 + 64 + 8) * 2 + 80},
           Case{"all in f32", df::held_bytes(f32), (800 + 800 + 64 + 8) * 4 + 80},
           Case{"less the encoder", df::held_bytes(f16, {"encoder"}), 800 * 2 + 80},
           Case{"less a scope not there", df::held_bytes(f16, {"decoder", "encoder.block.1"}),
                (800 + 800 + 64 + 8) * 2 + 80},
           Case{"T5 with shared", df::t5_held_bytes(f16), (800 + 64 + 8) * 2 + 80},
           Case{"scoped encoder", df::held_bytes(f16.scoped("encoder"), {"block"}), (800 + 8) * 2},
       }) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got, c.want);
  }
  // without "shared.weight" the encoder's own embedding is the one read
  const auto only = zelv_test::sparse::write_sparse(dir.path(), "t5b.safetensors", {t5.begin() + 1, t5.end()});
  EXPECT_EQ(df::t5_held_bytes(zelv_test::must(zt::WeightStore::open({only}, zt::DType::F16))), (800 + 64 + 8) * 2 + 80);
}

// The weights' names a refusal gives: a GGUF file's quantization by the
// bytes it holds, and 8-bit float safetensors by theirs; and the scratch
// the 8-bit files' products take.
TEST(DeviceFit, VariantsAreNamedByTheirWeights) {
  ScratchDir dir;
  const std::vector<Entry> mixed{{"a.weight", "F32", {256, 256}}, {"b.weight", "F32", {256, 512}},
                                 {"c.bias", "F32", {256}}};
  namespace sp = zelv_test::sparse;
  const auto q8 = zelv_test::must(zt::GgufFile::open(sp::write_sparse_gguf(dir.path(), "q8.gguf", mixed, 8)));
  const auto q4 = zelv_test::must(zt::GgufFile::open(sp::write_sparse_gguf(dir.path(), "q4.gguf", mixed, 12)));
  const auto plain =
      zelv_test::must(zt::GgufFile::open(sp::write_sparse_gguf(dir.path(), "f32.gguf", {mixed.back()}, 8)));
  EXPECT_EQ(df::gguf_variant(*q8), "Q8_0");
  EXPECT_EQ(df::gguf_variant(*q4), "Q4_K");
  EXPECT_EQ(df::gguf_variant(*plain), "GGUF");
  struct Named {
    const char* file;
    const char* variant;
  };
  for (const Named n : {Named{"flux1-dev-Q8_0.gguf", "Q8_0"}, Named{"flux1-dev-Q4_K_S.gguf", "Q4_K"},
                        Named{"flux1-dev-q5_k_m.gguf", "Q5_K"}, Named{"Q6_K.gguf", "Q6_K"},
                        Named{"model.IQ4_XS.gguf", "IQ4_XS"}, Named{"tiny.gguf", ""}, Named{"fluxq8_0.gguf", ""},
                        Named{"Q8_0/tiny.gguf", ""}, Named{"flux1-dev-F16.gguf", ""}})
    EXPECT_EQ(df::gguf_variant_of_name(n.file), n.variant) << n.file;

  const auto f8 = sp::write_sparse(dir.path(), "f8.safetensors",
                                   {{"a.weight", "F8_E4M3", {64, 64}}, {"b.weight", "BF16", {64, 32}},
                                    {"c.weight", "F8_E5M2", {64, 16}}});
  const auto e5 = sp::write_sparse(dir.path(), "e5.safetensors", {{"d.weight", "F8_E5M2", {64, 128}}});
  const auto bf16 = sp::write_sparse(dir.path(), "bf16.safetensors", {{"a.weight", "BF16", {64, 64}}});
  EXPECT_EQ(df::f8_variant({f8}), "f8_e4m3");
  EXPECT_EQ(df::f8_variant({f8, e5}), "f8_e5m2");
  EXPECT_EQ(df::f8_variant({bf16}), "");
  EXPECT_EQ(df::f8_variant({dir.path() / "missing.safetensors"}), "");
  // the products widen one 8-bit matrix at a time to bf16: the largest
  struct Widening {
    std::vector<std::filesystem::path> files;
    std::uint64_t bytes;
  };
  for (const Widening& w : {Widening{{f8}, 64 * 64 * 2}, Widening{{f8, e5}, 64 * 128 * 2}, Widening{{bf16}, 0},
                            Widening{{dir.path() / "missing.safetensors"}, 0}})
    EXPECT_EQ(df::f8_widening_bytes(w.files), w.bytes) << w.files.size();
}

// The decode's least memory: more for a larger batch, and bounded by the
// tiles as the latent grows.
TEST(DeviceFit, DecodeNeedIsTheSmallestTiles) {
  const zelv_nets::AutoEncoderKLSettings s{{128, 256, 512, 512}, 2, 16, 32, false, false};
  struct Case {
    std::int64_t h, w;
  };
  for (const Case c : {Case{8, 8}, Case{6, 4}, Case{128, 128}, Case{64, 200}}) {
    SCOPED_TRACE(c.h * 1000 + c.w);
    const std::uint64_t least = df::decode_need(s, 1, c.h, c.w, zt::DType::BF16);
    EXPECT_GT(least, 0u);
    EXPECT_GE(df::decode_need(s, 2, c.h, c.w, zt::DType::BF16), least);
  }
  // tiles bound the memory: a latent 16 times larger needs far less than 16 times more
  EXPECT_LT(df::decode_need(s, 1, 512, 512, zt::DType::BF16), 16 * df::decode_need(s, 1, 128, 128, zt::DType::BF16));
}
