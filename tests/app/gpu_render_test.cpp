// SD3, FLUX (safetensors and GGUF) and Z-Image renders on CUDA device 0
// against the same renders on the CPU, through the queue runner and the
// dispatch, on the tiny models of the CPU tests. Every test skips where no
// device is present (the run ends with "no CUDA device: N tests not run").
// The SDXL cases (and the device's cancel and memory-limit cases) are in
// sdxl_render_test.cpp, beside their fixture; the chat's in
// chat_command_test.cpp.
#include <gtest/gtest.h>

#include "app/queue.hpp"
#include "diffusion/device_fit.hpp"
#include "diffusion/flux/autoencoder.hpp"
#include "diffusion/flux/generate.hpp"
#include "diffusion/sd3/generate.hpp"
#include "diffusion/zimage/generate.hpp"
#include "tests/app/gpu_compare.hpp"
#include "tests/app/render_queue_util.hpp"
#include "tests/app/render_recorder.hpp"
#include "tests/app/tiny_zimage.hpp"
#include "tests/diffusion/flux_tiny.hpp"
#include "tests/diffusion/sd3_tiny_models.hpp"
#include "tests/support/cuda_device.hpp"
#include "tests/support/eight_bit.hpp"
#include "tests/support/fake_comfy.hpp"
#include "tests/support/must.hpp"
#include "tests/support/sparse_weights.hpp"

namespace q = zelv_app::queue;
namespace zt = zelv_tensor;
namespace fs = std::filesystem;
using zelv_records::Timestamp;
using zelv_records::entities::queue::NoiseTypeV1;
using zelv_records::entities::queue::RenderModelV3;

namespace {

struct GpuFixture : zelv_test::QueueFixture {
  q::RunnerEnv renv;
  int next_id = 700;

  GpuFixture() {
    zt::set_num_threads(1);
    set_comfy_url(zelv_test::closed_local_url());
    renv.dispatch.pause_scale = 0;
  }

  RenderModelV3 render(const std::string& pipeline) {
    RenderModelV3 r;
    r.id = std::to_string(next_id++);
    r.status = "QUEUED";
    r.pipeline = pipeline;
    r.pos = "a cat on a red chair";
    r.neg = "blurry";
    r.width = 32;
    r.height = 32;
    // Two steps: the second starts from what the first left on the device,
    // and each step costs the emulated device a whole transformer pass.
    r.steps = 2;
    r.seed = 7;
    r.filename = renders_dir() + "/" + *r.id + ".png";
    r.created = Timestamp::from_unix(1000 + next_id);
    return r;
  }

  // The render on the CPU, then on the GPU; both must finish. The two
  // image paths.
  std::pair<std::string, std::string> both(const RenderModelV3& r, bool& cpu) {
    std::string out[2];
    for (int k = 0; k < 2; ++k) {
      cpu = k == 0;
      RenderModelV3 one = r;
      one.id = std::to_string(next_id++);
      one.filename = renders_dir() + "/" + *one.id + (cpu ? "-cpu.png" : "-gpu.png");
      out[k] = *one.filename;
      const auto after = zelv_test::run_one_pass(*this, one, renv);
      EXPECT_EQ(after.status, "FINISHED") << (cpu ? "cpu: " : "gpu: ") << after.notes.value_or("");
    }
    return {out[0], out[1]};
  }
};

// The fixture's FLUX renders through `run_env`, on the CPU while *cpu.
void route_flux(GpuFixture& fx, const zelv_diffusion::flux::generate::RunEnv& run_env, std::shared_ptr<bool> cpu) {
  namespace g = zelv_diffusion::flux::generate;
  fx.renv.dispatch.engines.flux = [run_env, cpu](g::ArgsFluxCli args, auto qdb, auto, auto id, auto nr) {
    args.cpu = *cpu;
    return g::run(std::move(args), std::move(qdb), std::move(id), std::move(nr), run_env);
  };
}

// The tiny Z-Image model written into `cache` and the fixture's Z-Image
// renders through it, on the CPU while *cpu; the run's environment.
zelv_diffusion::zimage::RunEnv route_zimage(GpuFixture& fx, const fs::path& cache, std::shared_ptr<bool> cpu) {
  namespace zz = zelv_diffusion::zimage;
  zelv_test::tiny_zimage::write(cache);
  zz::RunEnv run_env;
  run_env.hub.endpoint = "http://127.0.0.1:9";
  run_env.hub.cache_dir = cache.string();
  fx.renv.dispatch.engines.z_image = [run_env, cpu](RenderModelV3 r, auto qdb, auto, auto id, auto nr, bool) {
    return zz::run(std::move(qdb), std::move(r), std::move(id), std::move(nr), *cpu, run_env);
  };
  return run_env;
}

// `r` with the device's pool bounded to `free` bytes beside what it holds
// now (0: unbounded): the render ends ERROR with one line holding each of
// `parts`, and the device holds what it held before. The line.
std::string expect_refused(GpuFixture& fx, const RenderModelV3& r, std::uint64_t free,
                           const std::vector<std::string>& parts) {
  const zt::Device gpu = *zt::Device::cuda(0);
  const std::uint64_t in_use = zelv_test::must(zt::device_memory(gpu)).in_use;
  if (free) zt::set_device_memory_limit(gpu, in_use + free);
  const auto failed = zelv_test::run_one_pass(fx, r, fx.renv);
  zt::set_device_memory_limit(gpu, 0);
  EXPECT_EQ(failed.status, "ERROR");
  const std::string notes = failed.notes.value_or("");
  for (const std::string& part : parts) EXPECT_NE(notes.find(part), std::string::npos) << part << " in " << notes;
  EXPECT_EQ(notes.find('\n'), std::string::npos) << notes;
  EXPECT_EQ(zelv_test::must(zt::device_memory(gpu)).in_use, in_use);
  return notes;
}

// After a refusal: a render of the same route and model at the fixture's
// small size finishes, and the device holds `in_use` again.
void expect_next_render_runs(GpuFixture& fx, const RenderModelV3& refused, std::uint64_t in_use) {
  auto next = fx.render(refused.pipeline.value_or(""));
  next.reponame = refused.reponame;
  next.repofiles = refused.repofiles;
  const auto done = zelv_test::run_one_pass(fx, next, fx.renv);
  EXPECT_EQ(done.status, "FINISHED") << done.notes.value_or("");
  EXPECT_EQ(zelv_test::must(zt::device_memory(*zt::Device::cuda(0))).in_use, in_use);
}

}  // namespace

// SD3.5 Large and AuraFlow: f16 on both devices.
TEST(GpuRender, Sd3MatchesTheCpuRender) {
  ZELV_NEED_CUDA();
  namespace g = zelv_diffusion::sd3::generate;
  for (const bool aura : {false, true}) {
    SCOPED_TRACE(aura ? "AURAFLOW" : "SD35L");
    GpuFixture fx;
    const fs::path cache = fs::path(fx.home.app_dir()) / "hf-cache";
    const g::RunEnv run_env = aura ? sd3_tiny::write_tiny_aura(cache) : sd3_tiny::write_tiny_sd3(cache);
    auto cpu = std::make_shared<bool>(true);
    fx.renv.dispatch.engines.sd3 = [run_env, cpu](g::ArgsSd3 args, auto qdb, auto, auto id, auto) {
      args.cpu = *cpu;
      return g::run(args, std::move(qdb), std::move(id), std::nullopt, run_env);
    };
    auto r = fx.render(aura ? "AURAFLOW" : "SD35L");
    r.width = 48;
    r.height = 64;
    const auto [on_cpu, on_gpu] = fx.both(r, *cpu);
    zelv_test::expect_within(zelv_test::pixel_diff(on_cpu, on_gpu), zelv_test::k_f16_pixels);
  }
}

// FLUX from safetensors (bf16 on the GPU, f32 on the CPU) and from a GGUF
// file (blocks on both devices, f32 activations).
TEST(GpuRender, FluxMatchesTheCpuRender) {
  ZELV_NEED_CUDA();
  GpuFixture fx;
  flux_tiny::TinyFlux tiny;
  auto cpu = std::make_shared<bool>(true);
  route_flux(fx, tiny.env, cpu);
  struct Case {
    const char* pipeline;
    zelv_test::PixelTolerance tolerance;
  };
  for (const Case c : {Case{"FLUX_DEV", zelv_test::k_bf16_pixels}, Case{"FLUX_DEV_Q", zelv_test::k_f32_pixels}}) {
    SCOPED_TRACE(c.pipeline);
    auto r = fx.render(c.pipeline);
    if (std::string(c.pipeline) == "FLUX_DEV_Q") {
      r.reponame = "zelv-art/tiny-flux-gguf";
      r.repofiles = std::vector<std::string>{"tiny.gguf"};
    }
    const auto [on_cpu, on_gpu] = fx.both(r, *cpu);
    zelv_test::expect_within(zelv_test::pixel_diff(on_cpu, on_gpu), c.tolerance);
  }
}

// A device too small for the GGUF route's text encoder: the render ends
// ERROR before that encoder loads, with one line naming the network, what
// it needs and what is free in MiB, the route and its stage, and what
// would fit; the device holds what it held before, and the next render
// (on the processor) runs. CTest gives this test an emulated device of
// 64 KiB (ZELV_CUDA_EMULATOR_MEMORY); on a larger device it is skipped.
TEST(GpuRender, FluxOnADeviceTooSmallEndsErrorBeforeLoading) {
  ZELV_NEED_CUDA();
  const zt::Device gpu = *zt::Device::cuda(0);
  const auto before = zelv_test::must(zt::device_memory(gpu));
  if (before.total > (std::uint64_t{1} << 20)) GTEST_SKIP() << "needs a device of at most 1 MiB";
  GpuFixture fx;
  flux_tiny::TinyFlux tiny;
  auto cpu = std::make_shared<bool>(false);
  route_flux(fx, tiny.env, cpu);
  auto r = fx.render("FLUX_DEV_Q");
  r.reponame = "zelv-art/tiny-flux-gguf";
  r.repofiles = std::vector<std::string>{"tiny.gguf"};
  const auto failed = zelv_test::run_one_pass(fx, r, fx.renv);
  EXPECT_EQ(failed.status, "ERROR");
  const std::string notes = failed.notes.value_or("");
  // the tiny file's blocks are mostly Q6_K; T5 needs its weights and a pass
  // (the products' 32 MiB workspace among it)
  for (const char* part : {"cannot load the T5 text encoder on cuda:0: it needs 34 MiB, 0 MiB free",
                           "(FLUX_DEV_Q Q6_K, stage text); nothing would fit: the smallest, SDXL f16, needs "})
    EXPECT_NE(notes.find(part), std::string::npos) << notes;
  EXPECT_EQ(notes.find('\n'), std::string::npos) << notes;
  EXPECT_EQ(zelv_test::must(zt::device_memory(gpu)).in_use, before.in_use);

  *cpu = true;
  auto next = fx.render("FLUX_DEV_Q");
  next.reponame = r.reponame;
  next.repofiles = r.repofiles;
  EXPECT_EQ(zelv_test::run_one_pass(fx, next, fx.renv).status, "FINISHED");
}

// Z-Image: bf16 on the GPU, f32 on the CPU.
TEST(GpuRender, ZImageMatchesTheCpuRender) {
  ZELV_NEED_CUDA();
  GpuFixture fx;
  zelv_test::TempHome home;
  const fs::path cache = fs::path(home.path()) / "hub";
  auto cpu = std::make_shared<bool>(true);
  route_zimage(fx, cache, cpu);
  auto r = fx.render("Z-IMAGE");
  r.reponame = zelv_test::tiny_zimage::kRepo;
  const auto [on_cpu, on_gpu] = fx.both(r, *cpu);
  zelv_test::expect_within(zelv_test::pixel_diff(on_cpu, on_gpu), zelv_test::k_bf16_pixels);
}

// A device whose free memory holds Z-Image's transformer but not its pass
// at the render's size: the render ends ERROR before the transformer loads,
// with one line naming it, the route, its variant and stage, whose "would
// fit" never names Z-Image itself; nothing stays on the device, and with
// the limit lifted the next render runs.
TEST(GpuRender, ZImagePassThatWouldNotFitEndsErrorBeforeLoading) {
  ZELV_NEED_CUDA();
  const zt::Device gpu = *zt::Device::cuda(0);
  GpuFixture fx;
  zelv_test::TempHome home;
  const fs::path cache = fs::path(home.path()) / "hub";
  const auto run_env = route_zimage(fx, cache, std::make_shared<bool>(false));
  // the transformer's weights as the device holds them, and 34 MiB more:
  // room for the text encoder's pass (the products' 32 MiB workspace and
  // little else), not for the transformer's over 4096 patches
  const auto dit_file = zelv_test::must(zelv_hub::Client(run_env.hub).cached(
      zelv_test::tiny_zimage::kRepo, "transformer/diffusion_pytorch_model-00001-of-00002.safetensors"));
  ASSERT_TRUE(dit_file.has_value());
  const std::uint64_t weights = zt::WeightStore::open({*dit_file}, zt::DType::BF16, gpu)->load_bytes();
  ASSERT_GT(weights, 0u);

  const auto before = zelv_test::must(zt::device_memory(gpu));
  auto r = fx.render("Z-IMAGE");
  r.reponame = zelv_test::tiny_zimage::kRepo;
  r.width = 1024;
  r.height = 1024;
  const std::string notes = expect_refused(
      fx, r, weights + (34u << 20),
      {"cannot load the Z-Image transformer on cuda:0: it needs ", "(Z-IMAGE bf16, stage denoise); "});
  EXPECT_EQ(notes.find("Z-IMAGE bf16 ("), std::string::npos) << notes;

  expect_next_render_runs(fx, r, before.in_use);
}

// Z-Image's transformer at its published size (a sparse file of the
// published layout, its caption width the tiny encoder's) on a device of
// 12,000 MiB: its weights fit, its pass at 1024x1024 beside them does not.
// The render ends ERROR before the transformer loads, with the route's one
// line, whose "would fit" offers the 8-bit file and the quantized FLUX
// files by name and never Z-Image in bf16; nothing stays on the device, and
// the next render (the tiny transformer again) runs. CTest gives this test
// an emulated device of 12,000 MiB (ZELV_CUDA_EMULATOR_MEMORY); on another
// size it is skipped.
TEST(GpuRender, FullSizeZImageOnTwelveThousandMiBEndsErrorBeforeLoading) {
  ZELV_NEED_CUDA();
  namespace sp = zelv_test::sparse;
  const zt::Device gpu = *zt::Device::cuda(0);
  const auto before = zelv_test::must(zt::device_memory(gpu));
  if (before.total != std::uint64_t{12000} << 20) GTEST_SKIP() << "needs a device of 12000 MiB";
  GpuFixture fx;
  zelv_test::TempHome home;
  const fs::path cache = fs::path(home.path()) / "hub";
  const auto run_env = route_zimage(fx, cache, std::make_shared<bool>(false));
  const zelv_hub::Client hub(run_env.hub);
  const fs::path dit_file = *zelv_test::must(
      hub.cached(zelv_test::tiny_zimage::kRepo, "transformer/diffusion_pytorch_model-00001-of-00002.safetensors"));
  const fs::path dit_config = *zelv_test::must(hub.cached(zelv_test::tiny_zimage::kRepo, "transformer/config.json"));
  const fs::path tiny_file = fs::path(home.path()) / "tiny-dit.safetensors", tiny_config = fs::path(home.path()) / "tiny-dit.json";
  fs::copy_file(dit_file, tiny_file);
  fs::copy_file(dit_config, tiny_config);

  auto entries =
      sp::read_listing(fs::path(ZELV_SOURCE_DIR) / "tests/fixtures/nets/zimage/zimage_full_names.txt").at("transformer");
  for (auto& e : entries) {
    if (e.name == "cap_embedder.0.weight") e.shape = {32};
    if (e.name == "cap_embedder.1.weight") e.shape = {3840, 32};
  }
  fs::remove(dit_file);
  sp::write_sparse(dit_file.parent_path(), dit_file.filename().string(), entries);
  std::ofstream(dit_config, std::ios::trunc)
      << R"({"all_patch_size":[2],"all_f_patch_size":[1],"in_channels":16,"dim":3840,"n_layers":30,)"
      << R"("n_refiner_layers":2,"n_heads":30,"n_kv_heads":30,"norm_eps":1e-05,"qk_norm":true,"cap_feat_dim":32,)"
      << R"("rope_theta":256.0,"t_scale":1000.0,"axes_dims":[32,48,48],"axes_lens":[1536,512,512]})";
  const std::uint64_t weights = zt::WeightStore::open({dit_file}, zt::DType::BF16, gpu)->keep_stored().load_bytes();
  // the weights alone fit what is free
  EXPECT_LT(weights, before.free);

  auto r = fx.render("Z-IMAGE");
  r.reponame = zelv_test::tiny_zimage::kRepo;
  r.width = 1024;
  r.height = 1024;
  const std::string head = "cannot load the Z-Image transformer on cuda:0: it needs ";
  const std::string notes = expect_refused(fx, r, 0,
                                           {head, " MiB free on ", "(Z-IMAGE bf16, stage denoise); would fit: ",
                                            "Z-IMAGE f8_e4m3 (", "FLUX_DEV_Q Q4_K (", "SD35_MEDIUM f16 ("});
  ASSERT_EQ(notes.rfind(head, 0), 0u) << notes;
  const std::uint64_t needs = std::strtoull(notes.c_str() + head.size(), nullptr, 10);
  EXPECT_GT(needs << 20, before.free) << notes;
  EXPECT_GT(needs, weights >> 20) << notes;
  EXPECT_EQ(notes.find("Z-IMAGE bf16 ("), std::string::npos) << notes;

  fs::copy_file(tiny_file, dit_file, fs::copy_options::overwrite_existing);
  fs::copy_file(tiny_config, dit_config, fs::copy_options::overwrite_existing);
  expect_next_render_runs(fx, r, before.in_use);
}

// The GGUF route's transformers at their published size, Q8_0 and Q4_K
// (sparse files of FLUX dev's layout), on a device with 1 GiB free: each
// render ends ERROR before the transformer loads, the line naming the
// file's quantization; nothing stays on the device.
TEST(GpuRender, FullSizeGgufTransformerRefusedByItsQuantization) {
  ZELV_NEED_CUDA();
  GpuFixture fx;
  flux_tiny::TinyFlux tiny;
  route_flux(fx, tiny.env, std::make_shared<bool>(false));
  std::vector<zelv_test::sparse::Entry> entries;
  for (const auto& t : flux_weights::names(zelv_nets::flux::Config::dev(), true))
    entries.push_back({t.name, "F32", t.shape});
  struct Case {
    std::uint32_t type;
    const char* file;
    const char* variant;
  };
  for (const Case c : {Case{8, "flux1-dev-a.gguf", "Q8_0"}, Case{12, "flux1-dev-b.gguf", "Q4_K"}}) {
    SCOPED_TRACE(c.variant);
    tiny.put("zelv-art/tiny-flux-gguf", c.file, [&](const fs::path& d, const std::string& f) {
      zelv_test::sparse::write_sparse_gguf(d, f, entries, c.type);
    });
    auto r = fx.render("FLUX_DEV_Q");
    r.reponame = "zelv-art/tiny-flux-gguf";
    r.repofiles = std::vector<std::string>{c.file};
    expect_refused(
        fx, r, std::uint64_t{1} << 30,
        {"cannot load the FLUX transformer on cuda:0: it needs ",
         fmt::format("(FLUX_DEV_Q {}, stage denoise); nothing would fit: the smallest, SDXL f16, needs ", c.variant)});
  }
}

// The published 16-channel autoencoder (a sparse file) with room for its
// f32 weights but not for its decode of a 128x128 render even in the
// smallest tiles: the GGUF route's render ends ERROR after sampling, before
// the autoencoder loads, with the route's line; nothing stays on the
// device, and the next render, with the tiny autoencoder, runs.
TEST(GpuRender, FluxDecodeThatCannotFitInItsSmallestTilesEndsErrorBeforeLoading) {
  ZELV_NEED_CUDA();
  namespace fg = zelv_diffusion::flux::generate;
  namespace fa = zelv_diffusion::flux::autoencoder;
  const zt::Device gpu = *zt::Device::cuda(0);
  GpuFixture fx;
  flux_tiny::TinyFlux tiny;
  const auto published = fa::flux_settings();
  std::vector<std::int64_t> mults;
  for (auto ch : published.block_channels) mults.push_back(ch / published.block_channels[0]);
  std::vector<zelv_test::sparse::Entry> entries;
  for (const auto& t : flux_weights::ae_names(published.block_channels[0], mults,
                                              static_cast<int>(published.layers_per_block), published.latent_channels))
    entries.push_back({t.name, "F32", t.shape});
  std::vector<fs::path> ae_files;
  for (const auto& [repo, revision, file, path] : tiny.files)
    if (file == "ae.safetensors") ae_files.push_back(path);
  ASSERT_FALSE(ae_files.empty());
  for (const auto& p : ae_files) {
    fs::remove(p);
    zelv_test::sparse::write_sparse(p.parent_path(), p.filename().string(), entries);
  }
  auto env = tiny.env;
  env.autoencoder = std::nullopt;
  route_flux(fx, env, std::make_shared<bool>(false));

  const zt::DType dtype = fg::holding(fg::FluxModel::QuantizedDev, gpu).autoencoder;
  const std::uint64_t weights =
      zelv_diffusion::device_fit::held_bytes(zelv_test::must(zt::WeightStore::open({ae_files.front()}, dtype, gpu)));
  // a 128x128 render's latent is 16x16: tiles of 8 at the least
  const std::uint64_t least = zelv_diffusion::device_fit::decode_need(published, 1, 16, 16, dtype);
  ASSERT_GT(least, std::uint64_t{64} << 20);
  const auto before = zelv_test::must(zt::device_memory(gpu));
  auto r = fx.render("FLUX_DEV_Q");
  r.reponame = "zelv-art/tiny-flux-gguf";
  r.repofiles = std::vector<std::string>{"tiny.gguf"};
  r.width = 128;
  r.height = 128;
  expect_refused(fx, r, weights + least / 2,
                 {"cannot load the autoencoder on cuda:0: it needs ", "(FLUX_DEV_Q Q6_K, stage decode); "});

  for (const auto& p : ae_files)
    flux_weights::write_safetensors(p.parent_path(), flux_weights::ae_names(32, {1, 2, 4, 4}, 1, 16),
                                    p.filename().string(), zt::DType::F32);
  route_flux(fx, tiny.env, std::make_shared<bool>(false));
  expect_next_render_runs(fx, r, before.in_use);
}

// 8-bit transformers, Z-Image's Turbo8 and the catalogue's 8-bit FLUX
// fine-tune in the two-shard layout, render the pixels of their exact bf16
// widenings, on the processor and on the device. On the processor those are
// the pixels the same files rendered when their 8-bit tensors were decoded
// into bf16 copies at load, so holding them in 8 bits moves no image there.
TEST(GpuRender, EightBitTransformersRenderTheirBf16WideningsPixels) {
  ZELV_NEED_CUDA();
  namespace zz = zelv_diffusion::zimage;
  namespace eb = zelv_test::eight_bit;
  const zt::Device gpu = *zt::Device::cuda(0);
  GpuFixture fx;
  auto cpu = std::make_shared<bool>(true);
  // renders of the 8-bit model and of its widening on both devices
  auto compare = [&](RenderModelV3 r8, RenderModelV3 r16) {
    for (const bool on_cpu : {true, false}) {
      SCOPED_TRACE(on_cpu ? "cpu" : "gpu");
      *cpu = on_cpu;
      std::string out[2];
      for (RenderModelV3* r : {&r8, &r16}) {
        r->id = std::to_string(fx.next_id++);
        r->filename = fx.renders_dir() + "/" + *r->id + ".png";
        out[r == &r8 ? 0 : 1] = *r->filename;
        zt::reset_device_memory_peak(gpu);
        const auto after = zelv_test::run_one_pass(fx, *r, fx.renv);
        EXPECT_EQ(after.status, "FINISHED") << after.notes.value_or("");
        EXPECT_EQ(zelv_test::must(zt::device_memory(gpu)).peak > 0, !on_cpu);
      }
      EXPECT_EQ(zelv_test::pixel_diff(out[0], out[1]).max, 0);
    }
  };
  {
    SCOPED_TRACE("Z-Image");
    zelv_test::TempHome home;
    const fs::path cache = fs::path(home.path()) / "hub";
    const zz::RunEnv run_env = route_zimage(fx, cache, cpu);
    const std::string shard = "transformer/diffusion_pytorch_model-00001-of-00002.safetensors";
    const auto twins = eb::make(eb::read({zelv_test::put_in_cache(cache, zelv_test::tiny_zimage::kRepo, shard)}),
                                zt::DType::F8E4M3);
    for (const auto& [repo, tensors] : {std::pair{run_env.repos.eight_bit, &twins.f8}, std::pair{run_env.repos.bf16, &twins.bf16}}) {
      EXPECT_TRUE(zt::write_safetensors(zelv_test::put_in_cache(cache, repo, shard), *tensors).ok());
      fs::copy_file(zelv_test::put_in_cache(cache, zelv_test::tiny_zimage::kRepo, "transformer/config.json"),
                    zelv_test::put_in_cache(cache, repo, "transformer/config.json"));
    }
    auto r8 = fx.render("Z-IMAGE"), r16 = r8;
    r8.reponame = run_env.repos.eight_bit;
    r16.reponame = run_env.repos.bf16;
    compare(r8, r16);
  }
  {
    SCOPED_TRACE("FLUX");
    flux_tiny::TinyFlux tiny;
    route_flux(fx, tiny.env, cpu);
    const std::vector<std::string> shards = {"transformer/diffusion_pytorch_model-00001-of-00002.safetensors",
                                             "transformer/diffusion_pytorch_model-00002-of-00002.safetensors"};
    const auto twins =
        eb::make(eb::read({zelv_test::put_in_cache(tiny.cache, "zelv-art/FLUX.1-dev", "flux1-dev.safetensors")}),
                 zt::DType::F8E4M3);
    // the 8-bit file under the catalogue's repository, which names its two
    // shards; the widening under another, its shards named by the render
    const std::string repo8 = "zelv-art/flux-8bit-two-shards", repo16 = "zelv-art/tiny-flux-f8-widened";
    for (const auto& [repo, tensors] : {std::pair{repo8, &twins.f8}, std::pair{repo16, &twins.bf16}}) {
      // the double blocks in the first shard, the rest in the second
      std::map<std::string, zt::Tensor> first, second;
      for (const auto& [name, t] : *tensors) (name.rfind("double_blocks.", 0) == 0 ? first : second)[name] = t;
      EXPECT_TRUE(zt::write_safetensors(tiny.entry(repo, shards[0]), first).ok());
      EXPECT_TRUE(zt::write_safetensors(tiny.entry(repo, shards[1]), second).ok());
    }
    auto r8 = fx.render("FLUX_DEV"), r16 = r8;
    r8.reponame = repo8;
    r16.reponame = repo16;
    r16.repofiles = shards;
    compare(r8, r16);
  }
}

// The start noise of a seed has the same bits on both devices, Gaussian
// (the device generators share one stream) and Student-t (computed on the
// host and moved).
TEST(GpuRender, StartNoiseHasTheSameBitsOnBothDevices) {
  ZELV_NEED_CUDA();
  namespace g = zelv_diffusion::flux::generate;
  const zt::Device gpu = *zt::Device::cuda(0);
  for (const NoiseTypeV1 kind : {NoiseTypeV1::Gaussian, NoiseTypeV1::StudentT}) {
    ASSERT_TRUE(zt::manual_seed(zt::Device::cpu(), 11).ok());
    ASSERT_TRUE(zt::manual_seed(gpu, 11).ok());
    auto on_cpu = g::start_noise(kind, 12, 20, 11, 0.0, 1.0, zt::Device::cpu());
    auto on_gpu = g::start_noise(kind, 12, 20, 11, 0.0, 1.0, gpu);
    ASSERT_TRUE(on_cpu.ok() && on_gpu.ok());
    EXPECT_TRUE(on_gpu->device().is_cuda());
    auto back = zt::to_device(*on_gpu, zt::Device::cpu());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*zt::to_bytes(*back), *zt::to_bytes(*on_cpu));
  }
}
