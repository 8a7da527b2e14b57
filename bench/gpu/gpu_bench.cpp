// The networks of every route at full size on CUDA device 0, one pass per
// iteration, with the device's peak memory (the pool's high-water mark,
// "peak_device_MiB") beside the time. The weight files are the CPU
// benchmarks' (their torch comparison scripts make them with random
// weights); here they are loaded onto the device in the element type each
// route uses there:
//
// BM_GpuUNetStep     SDXL UNet, batch 2 (guidance), f16: ZELV_BENCH_UNET_FILE
// BM_GpuVaeDecode    SDXL autoencoder decode, f16: ZELV_BENCH_VAE_FILE
//                    (diffusers layout)
// BM_GpuMMDiTStep    SD3.5 Medium MMDiT, batch 2, f16: ZELV_BENCH_MMDIT_FILE
//                    (transformer under "model.diffusion_model")
// BM_GpuFluxStep     FLUX transformer, one prompt: ZELV_BENCH_FLUX_FILE, a
//                    safetensors file (bf16) or a GGUF file (its blocks)
// BM_GpuZImageStep   Z-Image DiT, bf16: ZELV_BENCH_ZIMAGE_FILE and
//                    ZELV_BENCH_ZIMAGE_LAYERS
// BM_GpuChatDecode   one token of a GGUF language model after a 512-token
//                    prompt, and BM_GpuChatPrompt the 512-token prompt pass:
//                    ZELV_BENCH_CHAT_GGUF (a Qwen3-4B-shaped Q4_K_M file)
//
// ZELV_BENCH_SIDE: image side in pixels (default 1024). Each iteration
// waits for the device, so the time is the device's.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/gpu/cuda_device.hpp"
#include "diffusion/sd3/generate.hpp"
#include "diffusion/sdxl/config.hpp"
#include "diffusion/zimage/config.hpp"
#include "nets/flux/model.hpp"
#include "nets/llm/causal_lm.hpp"
#include "nets/mmdit.hpp"
#include "nets/unet.hpp"
#include "nets/vae.hpp"
#include "nets/zimage/dit.hpp"
#include "tensor/gguf.hpp"

namespace zt = zelv_tensor;
namespace zn = zelv_nets;

namespace {

const char* file_of(benchmark::State& state, const char* name) {
  const char* f = std::getenv(name);
  if (!f) state.SkipWithError((std::string("set ") + name + " (see the head of bench/gpu/gpu_bench.cpp)").c_str());
  return f;
}

std::int64_t latent_side() {
  const char* s = std::getenv("ZELV_BENCH_SIDE");
  return (s ? std::atoll(s) : 1024) / 8;
}

zt::Tensor random(const zt::Shape& shape, zt::DType dt, zt::Device d) {
  auto t = zt::randn(shape, zt::DType::F32, zt::Device::cpu(), 0.0, 1.0);
  auto c = zt::to_dtype(*t, dt);
  return *zt::to_device(*c, d);
}

// Runs `f` once to warm up (cuDNN's algorithm choice, the pool), then once
// per iteration, waiting for the device each time.
template <class F>
void timed(benchmark::State& state, zt::Device d, F&& f) {
  auto warm = f();
  if (!warm.ok()) return state.SkipWithError(warm.error().c_str());
  (void)zt::to_vector_f32(*zt::narrow(*zt::flatten(*warm), 0, 0, 1));  // waits for the device
  for (auto _ : state) {
    auto r = f();
    if (!r.ok()) return state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(zt::to_vector_f32(*zt::narrow(*zt::flatten(*r), 0, 0, 1)));
  }
  auto m = zt::device_memory(d);
  if (m.ok()) {
    state.counters["peak_device_MiB"] = static_cast<double>(m->peak) / double(1 << 20);
    if (!m->name.empty()) state.SetLabel(m->name);
  }
}

// The SDXL configuration (networks at full size).
const zelv_diffusion::sdxl::StableDiffusionConfig& sdxl_config() {
  static const auto config = zelv_diffusion::sdxl::StableDiffusionConfig::sdxl(std::nullopt, std::nullopt,
                                                                               std::nullopt, std::nullopt, std::nullopt);
  return config;
}

void BM_GpuUNetStep(benchmark::State& state) {
  zt::Device d;
  if (!zelv_bench::cuda_device(state, d)) return;
  const char* file = file_of(state, "ZELV_BENCH_UNET_FILE");
  if (!file) return;
  auto unet = sdxl_config().build_unet(file, d, zt::DType::F16, 2);
  if (!unet.ok()) return state.SkipWithError(unet.error().c_str());
  const std::int64_t lat = latent_side();
  const auto x = random({2, 4, lat, lat}, zt::DType::F16, d);
  const auto ctx = random({2, 77, 2048}, zt::DType::F16, d);
  timed(state, d, [&] { return unet->forward(x, 500.0, ctx); });
}
BENCHMARK(BM_GpuUNetStep)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_GpuVaeDecode(benchmark::State& state) {
  zt::Device d;
  if (!zelv_bench::cuda_device(state, d)) return;
  const char* file = file_of(state, "ZELV_BENCH_VAE_FILE");
  if (!file) return;
  auto vae = sdxl_config().build_vae(file, d, zt::DType::F16);
  if (!vae.ok()) return state.SkipWithError(vae.error().c_str());
  const std::int64_t lat = latent_side();
  const auto z = random({1, 4, lat, lat}, zt::DType::F16, d);
  timed(state, d, [&] { return vae->decode_fitting(z); });
}
BENCHMARK(BM_GpuVaeDecode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_GpuMMDiTStep(benchmark::State& state) {
  zt::Device d;
  if (!zelv_bench::cuda_device(state, d)) return;
  const char* file = file_of(state, "ZELV_BENCH_MMDIT_FILE");
  if (!file) return;
  namespace g = zelv_diffusion::sd3::generate;
  auto ws = zt::WeightStore::open({file}, zt::DType::F16, d);
  if (!ws.ok()) return state.SkipWithError(ws.error().c_str());
  auto model = zn::mmdit::MMDiT::load(ws->scoped("model.diffusion_model"), g::mmdit_config(g::Sd3Version::V35Medium),
                                      true);
  if (!model.ok()) return state.SkipWithError(model.error().c_str());
  const std::int64_t lat = latent_side();
  const auto x = random({2, 16, lat, lat}, zt::DType::F16, d);
  const auto y = random({2, 2048}, zt::DType::F16, d);
  const auto ctx = random({2, 77 + 256, 4096}, zt::DType::F16, d);
  const std::vector<float> sigmas{750.0f, 750.0f};
  const auto t = *zt::from_host(std::span<const float>(sigmas), zt::Shape{2}, d);
  timed(state, d, [&] { return model->forward(x, t, y, ctx); });
}
BENCHMARK(BM_GpuMMDiTStep)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_GpuFluxStep(benchmark::State& state) {
  zt::Device d;
  if (!zelv_bench::cuda_device(state, d)) return;
  const char* file = file_of(state, "ZELV_BENCH_FLUX_FILE");
  if (!file) return;
  namespace fx = zn::flux;
  const bool gguf = std::filesystem::path(file).extension() == ".gguf";
  zelv::Result<fx::Flux> model = zelv::err("");
  if (gguf) {
    auto store = zt::GgufStore::open(file, d);
    if (!store.ok()) return state.SkipWithError(store.error().c_str());
    model = fx::Flux::load(fx::Config::dev(), fx::FluxWeights(std::move(*store)));
  } else {
    auto store = zt::WeightStore::open({file}, zt::DType::BF16, d);
    if (!store.ok()) return state.SkipWithError(store.error().c_str());
    model = fx::Flux::load(fx::Config::dev(), fx::FluxWeights(std::move(*store)));
  }
  if (!model.ok()) return state.SkipWithError(model.error().c_str());
  // The GGUF form computes in f32, the safetensors form in bf16.
  const zt::DType dt = gguf ? zt::DType::F32 : zt::DType::BF16;
  const std::int64_t tokens = (latent_side() / 2) * (latent_side() / 2), text = 256;
  const auto img = random({1, tokens, 64}, dt, d);
  const auto img_ids = *zt::zeros({1, tokens, 3}, dt, d);
  const auto txt = random({1, text, 4096}, dt, d);
  const auto txt_ids = *zt::zeros({1, text, 3}, dt, d);
  const auto y = random({1, 768}, dt, d);
  const std::vector<float> tv{0.5f};
  const auto t = *zt::from_host(std::span<const float>(tv), zt::Shape{1}, d);
  // the rotary factors are a render's, made once before its first step
  auto pe = model->positions(img_ids, txt_ids);
  if (!pe.ok()) return state.SkipWithError(pe.error().c_str());
  timed(state, d, [&] { return model->forward_at(img, *pe, txt, t, y, std::nullopt); });
}
BENCHMARK(BM_GpuFluxStep)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_GpuZImageStep(benchmark::State& state) {
  zt::Device d;
  if (!zelv_bench::cuda_device(state, d)) return;
  const char* file = file_of(state, "ZELV_BENCH_ZIMAGE_FILE");
  const char* layers = file ? file_of(state, "ZELV_BENCH_ZIMAGE_LAYERS") : nullptr;
  if (!file || !layers) return;
  zn::zimage::DiTConfig cfg = zelv_diffusion::zimage::builtin_dit_config();
  cfg.n_layers = std::atoll(layers);
  auto ws = zt::WeightStore::open({file}, zt::DType::BF16, d);
  if (!ws.ok()) return state.SkipWithError(ws.error().c_str());
  auto dit = zn::zimage::ZImageDiT::load(*ws, cfg);
  if (!dit.ok()) return state.SkipWithError(dit.error().c_str());
  const std::int64_t lat = latent_side();
  const auto latents = random({1, cfg.in_channels, 1, lat, lat}, zt::DType::BF16, d);
  const auto caption = random({1, 100, cfg.cap_feat_dim}, zt::DType::BF16, d);
  timed(state, d, [&] { return dit->forward(latents, 0.5, caption); });
}
BENCHMARK(BM_GpuZImageStep)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The language model, loaded once for both chat rows.
zn::llm::CausalLm* chat_model(benchmark::State& state, zt::Device d) {
  static std::unique_ptr<zn::llm::CausalLm> model;
  if (model) return model.get();
  const char* file = file_of(state, "ZELV_BENCH_CHAT_GGUF");
  if (!file) return nullptr;
  auto store = zt::GgufStore::open(file, d);
  if (!store.ok()) return state.SkipWithError(store.error().c_str()), nullptr;
  auto net = zn::llm::CausalLm::from_gguf(*store, zn::llm::Arch::Qwen3);
  if (!net.ok()) return state.SkipWithError(net.error().c_str()), nullptr;
  model = std::make_unique<zn::llm::CausalLm>(std::move(*net));
  return model.get();
}

zt::Tensor prompt_ids(std::int64_t n) {
  std::vector<std::uint32_t> ids(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) ids[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(100 + i * 7 % 5000);
  return *zt::from_host(std::span<const std::uint32_t>(ids), zt::Shape{1, n});
}

void BM_GpuChatPrompt(benchmark::State& state) {
  zt::Device d;
  if (!zelv_bench::cuda_device(state, d)) return;
  zn::llm::CausalLm* net = chat_model(state, d);
  if (!net) return;
  const auto prompt = prompt_ids(512);
  timed(state, d, [&] { return net->forward(prompt, 0); });
  state.SetItemsProcessed(state.iterations() * 512);
}
BENCHMARK(BM_GpuChatPrompt)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_GpuChatDecode(benchmark::State& state) {
  zt::Device d;
  if (!zelv_bench::cuda_device(state, d)) return;
  zn::llm::CausalLm* net = chat_model(state, d);
  if (!net) return;
  if (auto r = net->forward(prompt_ids(512), 0); !r.ok()) return state.SkipWithError(r.error().c_str());
  const auto one = prompt_ids(1);
  std::int64_t pos = 512;
  timed(state, d, [&] { return net->forward(one, pos++); });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GpuChatDecode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(64);

}  // namespace
