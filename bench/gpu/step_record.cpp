// One forward pass of a route's network at its published width, recorded
// launch by launch on the emulated device for bench/gpu/kernel_report
// (--record-steps). The weights are made here at random in the file's
// dtype, in memory (no weight file is read or written; the UNet's and the
// autoencoder's tensor names come from a listing among the test fixtures),
// and the networks run with fewer repeated blocks than published: the
// report runs a base row and, per kind of repeated block, the base with one
// block more, takes the differences as one block's launches and multiplies
// them out to the published counts.
//
// Each row counts only its forward pass: the counters are reset just before
// it and switched off just after, so the weights' upload and the inputs are
// left out. Run it with ZELV_EMU_COUNTERS=<file> (and
// ZELV_EMU_COUNTERS_SAMPLE=<n> to sample the grids: the library calls then
// skip their arithmetic too); without the emulated device's counters the
// rows still run, but record nothing.
//
// BM_StepFlux/<gguf>/<double>/<single>  FLUX transformer at 1024x1024 (4096
//     image + 256 text tokens): bf16 weights and activations (gguf 0), or
//     q8_0 matrices with f32 vectors from a GGUF file and f32 activations
//     (gguf 1); <double> double and <single> single blocks.
// BM_StepFluxTiny/<double>/<single>     a FLUX transformer of 256 wide for
//     the report's own test.
// BM_StepUNet/<depth640>/<depth1280>    SDXL UNet at a 128x128 latent with
//     guidance (batch 2), f16, the fused attention on; the transformers of
//     the 640 and 1280 levels (and the middle block) <depth> layers deep.
//     Tensor names and shapes from the full-size listing of the network
//     tests (tests/fixtures/nets/sdxl_full_names.txt).
// BM_StepZImage/<layers>               Z-Image transformer at 1024x1024, a
//     caption of 512 tokens, bf16: the refiners and <layers> main blocks.
// BM_StepVae                            SDXL autoencoder decode of a 128x128
//     latent (1024x1024), f16, as one pass; the same listing.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "diffusion/sdxl/config.hpp"
#include "diffusion/zimage/config.hpp"
#include "nets/flux/model.hpp"
#include "nets/unet.hpp"
#include "nets/vae.hpp"
#include "nets/zimage/dit.hpp"
#include "tensor/gguf.hpp"
#include "tensor/ops.hpp"
#include "tensor/random.hpp"
#include "tensor/safetensors.hpp"
#include "tests/nets/flux_names.hpp"
#include "tests/support/cuda_emulator/counters.hpp"
#include "tests/support/sparse_weights.hpp"

namespace zt = zelv_tensor;
namespace zn = zelv_nets;
namespace counters = zelv_cuda_emulator::counters;

namespace {

using flux_weights::Named;

std::int64_t numel(const std::vector<std::int64_t>& s) {
  std::int64_t n = 1;
  for (auto d : s) n *= d;
  return n;
}

// A fast generator: weights only need to be finite and of a sensible size.
struct Random {
  std::uint64_t state;
  std::uint64_t next() {
    state += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // uniform in (-scale, scale)
  float uniform(float scale) { return (static_cast<float>(next() >> 40) * 0x1p-23f - 1.0f) * scale; }
};

std::uint16_t bf16_bits(float v) {
  std::uint32_t u;
  std::memcpy(&u, &v, 4);
  return static_cast<std::uint16_t>((u + 0x7fff + ((u >> 16) & 1)) >> 16);
}

// Rounded toward zero; values below the smallest normal half become 0.
std::uint16_t f16_bits(float v) {
  std::uint32_t u;
  std::memcpy(&u, &v, 4);
  const std::uint32_t sign = (u >> 16) & 0x8000u;
  const int exp = static_cast<int>((u >> 23) & 0xff) - 127 + 15;
  if (exp <= 0) return static_cast<std::uint16_t>(sign);
  if (exp >= 31) return static_cast<std::uint16_t>(sign | 0x7bffu);
  return static_cast<std::uint16_t>(sign | static_cast<std::uint32_t>(exp) << 10 | ((u >> 13) & 0x3ffu));
}

// Scale of a tensor's values: matrices by their fan-in, vectors (biases,
// norm scales) near 1 or 0 as a checkpoint holds them.
float scale_of(const Named& t) {
  if (t.shape.size() == 1) return 0.1f;
  return 1.0f / std::sqrt(static_cast<float>(numel(t.shape) / t.shape[0]));
}

float offset_of(const Named& t) {
  const auto& n = t.name;
  const bool norm = n.find("norm") != std::string::npos || n.find("scale") != std::string::npos;
  return t.shape.size() == 1 && norm && n.find(".bias") == std::string::npos ? 1.0f : 0.0f;
}

// The tensors as one safetensors file in memory, every one in `dtype_text`
// ("F16" or "BF16").
std::shared_ptr<std::vector<std::uint8_t>> safetensors_buffer(const std::vector<Named>& list,
                                                              const std::string& dtype_text) {
  std::string header = "{";
  std::uint64_t at = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::uint64_t bytes = 2 * static_cast<std::uint64_t>(numel(list[i].shape));
    header += (i ? ",\"" : "\"") + list[i].name + "\":{\"dtype\":\"" + dtype_text + "\",\"shape\":[";
    for (std::size_t d = 0; d < list[i].shape.size(); ++d)
      header += (d ? "," : "") + std::to_string(list[i].shape[d]);
    header += "],\"data_offsets\":[" + std::to_string(at) + "," + std::to_string(at + bytes) + "]}";
    at += bytes;
  }
  header += "}";
  while (header.size() % 8) header += ' ';
  auto buf = std::make_shared<std::vector<std::uint8_t>>(8 + header.size() + at);
  const std::uint64_t n = header.size();
  for (int i = 0; i < 8; ++i) (*buf)[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  std::memcpy(buf->data() + 8, header.data(), header.size());
  std::uint8_t* data = buf->data() + 8 + header.size();
  const bool bf16 = dtype_text == "BF16";
  Random rng{0x5eed};
  for (const auto& t : list) {
    const float scale = scale_of(t), offset = offset_of(t);
    const std::int64_t count = numel(t.shape);
    for (std::int64_t i = 0; i < count; ++i) {
      const float v = offset + rng.uniform(scale);
      const std::uint16_t b = bf16 ? bf16_bits(v) : f16_bits(v);
      std::memcpy(data + 2 * i, &b, 2);
    }
    data += 2 * count;
  }
  return buf;
}

// A GGUF tensor of `t`'s name and shape, of GGML type `type`, `bytes` long.
zt::GgufWriteTensor gguf_entry(const Named& t, std::uint32_t type, std::size_t bytes) {
  zt::GgufWriteTensor w;
  w.name = t.name;
  w.shape = zt::Shape(std::span<const std::int64_t>(t.shape));
  w.type = type;
  w.data.resize(bytes);
  return w;
}

// A q8_0 matrix: blocks of an f16 step and 32 signed bytes.
zt::GgufWriteTensor q8_0_tensor(const Named& t, Random& rng) {
  constexpr std::uint32_t kQ8_0 = 8;
  const std::int64_t blocks = numel(t.shape) / 32;
  zt::GgufWriteTensor w = gguf_entry(t, kQ8_0, static_cast<std::size_t>(blocks * 34));
  const std::uint16_t step = f16_bits(scale_of(t) / 127.0f);
  for (std::int64_t b = 0; b < blocks; ++b) {
    std::uint8_t* p = w.data.data() + b * 34;
    std::memcpy(p, &step, 2);
    for (int i = 0; i < 32; i += 8) {
      const std::uint64_t r = rng.next();
      std::memcpy(p + 2 + i, &r, 8);
    }
  }
  return w;
}

zt::GgufWriteTensor f32_tensor(const Named& t, Random& rng) {
  constexpr std::uint32_t kF32 = 0;
  const std::int64_t n = numel(t.shape);
  zt::GgufWriteTensor w = gguf_entry(t, kF32, static_cast<std::size_t>(4 * n));
  const float scale = scale_of(t), offset = offset_of(t);
  for (std::int64_t i = 0; i < n; ++i) {
    const float v = offset + rng.uniform(scale);
    std::memcpy(w.data.data() + 4 * i, &v, 4);
  }
  return w;
}

bool emulated_device(benchmark::State& state, zt::Device& d) {
  auto r = zt::Device::cuda(0);
  if (!r.ok()) {
    state.SkipWithError(("no CUDA device: " + r.error()).c_str());
    return false;
  }
  d = *r;
  return true;
}

zt::Tensor random(const zt::Shape& shape, zt::DType dt, zt::Device d) {
  auto t = zt::randn(shape, zt::DType::F32, zt::Device::cpu(), 0.0, 1.0);
  auto c = zt::to_dtype(*t, dt);
  return *zt::to_device(*c, d);
}

// Runs `f` once with the counters on from a clean slate, off after it.
template <class F>
void record(benchmark::State& state, F&& f) {
  for (auto _ : state) {
    counters::reset();
    auto r = f();
    counters::set_enabled(false);
    if (!r.ok()) return state.SkipWithError(r.error().c_str());
  }
  state.counters["launches"] = static_cast<double>(counters::launches().size());
  state.counters["library_calls"] = static_cast<double>(counters::library_calls().size());
}

// The FLUX transformer of `cfg` over `tokens` image and `text` text tokens.
void flux_step(benchmark::State& state, bool gguf, const zn::flux::Config& cfg, std::int64_t tokens,
               std::int64_t text) {
  zt::Device d;
  if (!emulated_device(state, d)) return;
  namespace fx = zn::flux;
  const auto list = flux_weights::names(cfg);
  zelv::Result<fx::Flux> model = zelv::err("");
  std::shared_ptr<std::vector<std::uint8_t>> buffer;
  if (gguf) {
    Random rng{0x6767};
    std::vector<zt::GgufWriteTensor> ts;
    for (const auto& t : list) ts.push_back(t.shape.size() == 2 ? q8_0_tensor(t, rng) : f32_tensor(t, rng));
    auto bytes = zt::encode_gguf({}, ts);
    if (!bytes.ok()) return state.SkipWithError(bytes.error().c_str());
    ts.clear();
    buffer = std::make_shared<std::vector<std::uint8_t>>(std::move(*bytes));
    auto file = zt::GgufFile::from_buffer(buffer->data(), buffer->size(), "random q8_0 FLUX");
    if (!file.ok()) return state.SkipWithError(file.error().c_str());
    auto store = zt::GgufStore::from_file(*file, d);
    if (!store.ok()) return state.SkipWithError(store.error().c_str());
    model = fx::Flux::load(cfg, fx::FluxWeights(std::move(*store)));
  } else {
    buffer = safetensors_buffer(list, "BF16");
    auto file = zt::SafetensorsFile::from_buffer(buffer->data(), buffer->size(), "random bf16 FLUX");
    if (!file.ok()) return state.SkipWithError(file.error().c_str());
    auto store = zt::WeightStore::from_files({*file}, zt::DType::BF16, d);
    if (!store.ok()) return state.SkipWithError(store.error().c_str());
    model = fx::Flux::load(cfg, fx::FluxWeights(std::move(*store)));
  }
  if (!model.ok()) return state.SkipWithError(model.error().c_str());
  // the device holds the weights now
  buffer.reset();
  const zt::DType dt = gguf ? zt::DType::F32 : zt::DType::BF16;
  const auto img = random({1, tokens, cfg.in_channels}, dt, d);
  const auto img_ids = *zt::zeros({1, tokens, 3}, dt, d);
  const auto txt = random({1, text, cfg.txt_in_dim}, dt, d);
  const auto txt_ids = *zt::zeros({1, text, 3}, dt, d);
  const auto y = random({1, cfg.vector_in_dim}, dt, d);
  const std::vector<float> tv{0.5f};
  const auto t = *zt::from_host(std::span<const float>(tv), zt::Shape{1}, d);
  record(state, [&] { return model->forward(img, img_ids, txt, txt_ids, t, y, std::nullopt); });
}

void BM_StepFlux(benchmark::State& state) {
  zn::flux::Config cfg = zn::flux::Config::dev();
  cfg.num_double_blocks = state.range(1);
  cfg.num_single_blocks = state.range(2);
  flux_step(state, state.range(0) != 0, cfg, 64 * 64, 256);
}
// the base and one more block of each kind, per weight form
BENCHMARK(BM_StepFlux)
    ->Args({0, 1, 1})
    ->Args({0, 2, 1})
    ->Args({0, 1, 2})
    ->Args({1, 1, 1})
    ->Args({1, 2, 1})
    ->Args({1, 1, 2})
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

// The transformer layer of a UNet tensor's name ("...transformer_blocks.<n>."),
// or -1; `level` its level (down_blocks.<i>, up_blocks.<2 - i>, mid_block: 2).
int transformer_layer(const std::string& name, int* level) {
  const auto at = name.find(".transformer_blocks.");
  if (at == std::string::npos) return -1;
  if (name.rfind("down_blocks.", 0) == 0) *level = name[12] - '0';
  else if (name.rfind("up_blocks.", 0) == 0) *level = 2 - (name[10] - '0');
  else *level = 2;
  return std::atoi(name.c_str() + at + 20);
}

void BM_StepUNet(benchmark::State& state) {
  zt::Device d;
  if (!emulated_device(state, d)) return;
  const std::int64_t depth[3] = {0, state.range(0), state.range(1)};
  auto settings = zelv_diffusion::sdxl::StableDiffusionConfig::sdxl(std::nullopt, std::nullopt, std::nullopt,
                                                                    std::nullopt, std::nullopt)
                      .unet;
  for (int i = 1; i < 3; ++i) settings.blocks[static_cast<std::size_t>(i)].transformer_depth = depth[i];
  const auto listing = zelv_test::sparse::read_listing(std::filesystem::path(ZELV_SOURCE_DIR) /
                                                       "tests/fixtures/nets/sdxl_full_names.txt");
  if (!listing.count("unet")) return state.SkipWithError("the listing holds no UNet");
  std::vector<Named> list;
  for (const auto& e : listing.at("unet")) {
    int level = 0;
    const int layer = transformer_layer(e.name, &level);
    if (layer >= 0 && layer >= depth[level]) continue;
    list.push_back({e.name, e.shape});
  }
  auto buffer = safetensors_buffer(list, "F16");
  auto file = zt::SafetensorsFile::from_buffer(buffer->data(), buffer->size(), "random f16 SDXL UNet");
  if (!file.ok()) return state.SkipWithError(file.error().c_str());
  auto store = zt::WeightStore::from_files({*file}, zt::DType::F16, d);
  if (!store.ok()) return state.SkipWithError(store.error().c_str());
  auto unet = zn::UNet2DConditionModel::load(*store, "", 4, 4, true, settings);
  if (!unet.ok()) return state.SkipWithError(unet.error().c_str());
  buffer.reset();
  const auto x = random({2, 4, 128, 128}, zt::DType::F16, d);
  const auto ctx = random({2, 77, 2048}, zt::DType::F16, d);
  record(state, [&] { return unet->forward(x, 500.0, ctx); });
}
// A FLUX transformer of 256 wide (two heads of 128) over 64 image and 16
// text tokens in bf16, <double> and <single> blocks: the report's test of
// the recording and its extrapolation.
void BM_StepFluxTiny(benchmark::State& state) {
  zn::flux::Config cfg;
  cfg.vector_in_dim = 64;
  cfg.txt_in_dim = 64;
  cfg.hidden_size = 256;
  cfg.num_heads = 2;
  cfg.num_double_blocks = state.range(0);
  cfg.num_single_blocks = state.range(1);
  flux_step(state, false, cfg, 64, 16);
}
BENCHMARK(BM_StepFluxTiny)
    ->Args({1, 1})
    ->Args({2, 1})
    ->Args({1, 2})
    ->Args({3, 3})
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

// Every tensor of the Z-Image transformer of `cfg` (the published file's
// names; the time embedder 256 -> 1024 -> 256 and feed-forwards of 10240 as
// published).
std::vector<Named> zimage_names(const zn::zimage::DiTConfig& cfg) {
  const std::int64_t dim = cfg.dim, d = cfg.head_dim(), ffn = 10240, c_dim = 256, t_mid = 1024;
  const std::int64_t patch_in = cfg.f_patch_size * cfg.patch_size * cfg.patch_size * cfg.in_channels;
  const std::string px = std::to_string(cfg.patch_size) + "-" + std::to_string(cfg.f_patch_size);
  std::vector<Named> out;
  auto lin = [&](const std::string& p, std::int64_t in, std::int64_t o, bool bias) {
    out.push_back({p + ".weight", {o, in}});
    if (bias) out.push_back({p + ".bias", {o}});
  };
  lin("t_embedder.mlp.0", 256, t_mid, true);
  lin("t_embedder.mlp.2", t_mid, c_dim, true);
  lin("all_x_embedder." + px, patch_in, dim, true);
  out.push_back({"cap_embedder.0.weight", {cfg.cap_feat_dim}});
  lin("cap_embedder.1", cfg.cap_feat_dim, dim, true);
  out.push_back({"x_pad_token", {1, dim}});
  out.push_back({"cap_pad_token", {1, dim}});
  auto block = [&](const std::string& p, bool modulated) {
    for (const char* n : {"attention_norm1", "attention_norm2", "ffn_norm1", "ffn_norm2"})
      out.push_back({p + "." + n + ".weight", {dim}});
    for (const char* n : {"to_q", "to_k", "to_v", "to_out.0"}) lin(p + ".attention." + n, dim, dim, false);
    out.push_back({p + ".attention.norm_q.weight", {d}});
    out.push_back({p + ".attention.norm_k.weight", {d}});
    lin(p + ".feed_forward.w1", dim, ffn, false);
    lin(p + ".feed_forward.w2", ffn, dim, false);
    lin(p + ".feed_forward.w3", dim, ffn, false);
    if (modulated) lin(p + ".adaLN_modulation.0", c_dim, 4 * dim, true);
  };
  for (std::int64_t i = 0; i < cfg.n_refiner_layers; ++i) {
    block("noise_refiner." + std::to_string(i), true);
    block("context_refiner." + std::to_string(i), false);
  }
  for (std::int64_t i = 0; i < cfg.n_layers; ++i) block("layers." + std::to_string(i), true);
  lin("all_final_layer." + px + ".linear", dim, patch_in, true);
  lin("all_final_layer." + px + ".adaLN_modulation.1", c_dim, dim, true);
  return out;
}

// The Z-Image transformer at 1024x1024 (a 128x128 latent, 4096 image
// tokens) with a caption of 512 tokens, bf16, no guidance; its two refiner
// blocks of each stream and <layers> main ones.
void BM_StepZImage(benchmark::State& state) {
  zt::Device d;
  if (!emulated_device(state, d)) return;
  zn::zimage::DiTConfig cfg = zelv_diffusion::zimage::builtin_dit_config();
  cfg.n_layers = state.range(0);
  auto buffer = safetensors_buffer(zimage_names(cfg), "BF16");
  auto file = zt::SafetensorsFile::from_buffer(buffer->data(), buffer->size(), "random bf16 Z-Image transformer");
  if (!file.ok()) return state.SkipWithError(file.error().c_str());
  auto store = zt::WeightStore::from_files({*file}, zt::DType::BF16, d);
  if (!store.ok()) return state.SkipWithError(store.error().c_str());
  auto dit = zn::zimage::ZImageDiT::load(*store, cfg);
  if (!dit.ok()) return state.SkipWithError(dit.error().c_str());
  buffer.reset();
  const auto latents = random({1, cfg.in_channels, 1, 128, 128}, zt::DType::BF16, d);
  const auto caption = random({1, 512, cfg.cap_feat_dim}, zt::DType::BF16, d);
  record(state, [&] { return dit->forward(latents, 0.5, caption); });
}
BENCHMARK(BM_StepZImage)->Arg(1)->Arg(2)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// The SDXL autoencoder's decode of one 1024x1024 image (a 128x128 latent of
// 4 channels), f16, as one pass (`decode`); names and shapes from the same
// listing. Nothing repeats alike, so nothing is extrapolated.
void BM_StepVae(benchmark::State& state) {
  zt::Device d;
  if (!emulated_device(state, d)) return;
  const auto listing = zelv_test::sparse::read_listing(std::filesystem::path(ZELV_SOURCE_DIR) /
                                                       "tests/fixtures/nets/sdxl_full_names.txt");
  if (!listing.count("vae")) return state.SkipWithError("the listing holds no autoencoder");
  std::vector<Named> list;
  for (const auto& e : listing.at("vae")) list.push_back({e.name, e.shape});
  auto buffer = safetensors_buffer(list, "F16");
  auto file = zt::SafetensorsFile::from_buffer(buffer->data(), buffer->size(), "random f16 SDXL autoencoder");
  if (!file.ok()) return state.SkipWithError(file.error().c_str());
  auto store = zt::WeightStore::from_files({*file}, zt::DType::F16, d);
  if (!store.ok()) return state.SkipWithError(store.error().c_str());
  auto vae = zn::AutoEncoderKL::load(*store, "", 3, 3, zelv_diffusion::sdxl::sdxl_autoencoder_settings());
  if (!vae.ok()) return state.SkipWithError(vae.error().c_str());
  buffer.reset();
  const auto z = random({1, 4, 128, 128}, zt::DType::F16, d);
  record(state, [&] { return vae->decode(z); });
}
BENCHMARK(BM_StepVae)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

BENCHMARK(BM_StepUNet)->Args({1, 1})->Args({2, 1})->Args({1, 2})->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
