// SD3 network costs at full size on random 16-bit weights, one pass each:
// an MMDiT step (batch 2, as with guidance) of SD3.5 Medium or Large, a run
// of full-width SD3.5 Large joint blocks, and the T5-XXL encoder on 256
// tokens. bench/diffusion/sd3_compare_torch.py makes the weight files, runs
// these interleaved with the torch reference networks on the same weights
// and threads, and prints the ratios and each side's peak resident size.
//
// Environment: ZELV_BENCH_THREADS (default: all cores), ZELV_BENCH_SIDE
// (image side in pixels, default 512);
// BM_MMDiTStep: ZELV_BENCH_MMDIT_FILE (a checkpoint with the transformer
//   under "model.diffusion_model"; without it a sparse file of the
//   published shapes, whose zeros cost the same work), ZELV_BENCH_MMDIT
//   ("medium" or "large"); it also prints its work, rate and the fraction
//   of OpenBLAS's sgemm rate (bench/flop_rate.hpp);
// BM_JointBlocks: ZELV_BENCH_BLOCKS_FILE (SD3.5 Large joint blocks 0 .. n-1
//   under "model.diffusion_model"), ZELV_BENCH_BLOCKS (n);
// BM_T5: ZELV_BENCH_T5_FILE (the T5-XXL encoder's first n blocks),
//   ZELV_BENCH_T5_LAYERS (n).
// BM_T5LongPrompt/<n>/<whole>: the memory of a T5 pass over an n-token
//   prompt: T5-XXL's 64 heads of 64 in one block of width 256 on random f32
//   weights (a file in the temporary folder). peak_MiB: the peak resident
//   size above that before the pass (freed blocks of 128 KiB or more go back
//   to the system at once, so reused memory counts), per_token_KiB: the peak
//   per prompt token. whole 1: every query row in one attention pass (the
//   n x n bias and scores of every head at once), 0: the default score
//   budget.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <malloc.h>
#include <map>
#include <string>

#include "bench/flop_rate.hpp"
#include "bench/peak_rss.hpp"
#include "bench/sparse_file.hpp"
#include "diffusion/sd3/generate.hpp"
#include "nets/mmdit.hpp"
#include "nets/mmdit_blocks.hpp"
#include "nets/t5.hpp"
#include "tensor/ops.hpp"
#include "tensor/random.hpp"
#include "tensor/safetensors.hpp"

namespace zt = zelv_tensor;
namespace mm = zelv_nets::mmdit;
namespace g = zelv_diffusion::sd3::generate;

namespace {

// Context tokens of a render: 77 CLIP positions and 256 T5 positions.
constexpr std::int64_t k_context = 77 + 256;

using zelv_bench::peak_rss_mib;

const char* env(const char* name) { return std::getenv(name); }

void setup_threads() {
  const char* t = env("ZELV_BENCH_THREADS");
  zt::set_num_threads(t ? std::atoi(t) : 0);
  (void)zt::manual_seed(zt::Device::cpu(), 0);
}

std::int64_t latent_side() {
  const char* s = env("ZELV_BENCH_SIDE");
  return (s ? std::atoll(s) : 512) / 8;
}

zt::Tensor random_f16(const zt::Shape& shape) {
  return *zt::to_dtype(*zt::randn(shape, zt::DType::F32), zt::DType::F16);
}

void BM_MMDiTStep(benchmark::State& state) {
  setup_threads();
  const char* which = env("ZELV_BENCH_MMDIT");
  const bool large = which && std::string(which) == "large";
  const auto version = large ? g::Sd3Version::V35Large : g::Sd3Version::V35Medium;
  const std::string file =
      zelv_bench::weights_or_sparse("ZELV_BENCH_MMDIT_FILE", "sd3/sd3_full_names.txt", large ? "large" : "medium");
  auto ws = zt::WeightStore::open({file}, zt::DType::F16);
  if (!ws.ok()) return state.SkipWithError(ws.error().c_str());
  auto model = mm::MMDiT::load(ws->scoped("model.diffusion_model"), g::mmdit_config(version), true);
  if (!model.ok()) return state.SkipWithError(model.error().c_str());
  const std::int64_t lat = latent_side();
  const auto x = random_f16({2, 16, lat, lat});
  const auto y = random_f16({2, 2048});
  const auto ctx = random_f16({2, k_context, 4096});
  const std::vector<float> sigmas{750.0f, 750.0f};
  const auto t = *zt::from_host(std::span<const float>(sigmas), zt::Shape{2});
  // warm-up: pages of the mapping, buffer cache
  if (auto r = model->forward(x, t, y, ctx); !r.ok()) return state.SkipWithError(r.error().c_str());
  const zelv_bench::FlopRate rate;
  for (auto _ : state) {
    auto r = model->forward(x, t, y, ctx);
    if (!r.ok()) return state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  rate.report(state);
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_mib());
}
BENCHMARK(BM_MMDiTStep)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_JointBlocks(benchmark::State& state) {
  const char* file = env("ZELV_BENCH_BLOCKS_FILE");
  if (!file) return state.SkipWithError("set ZELV_BENCH_BLOCKS_FILE (bench/diffusion/sd3_compare_torch.py makes it)");
  setup_threads();
  const char* n_env = env("ZELV_BENCH_BLOCKS");
  const int n = n_env ? std::atoi(n_env) : 4;
  const auto cfg = g::mmdit_config(g::Sd3Version::V35Large);
  const auto hidden = static_cast<std::int64_t>(cfg.head_size * cfg.depth);
  auto ws = zt::WeightStore::open({file}, zt::DType::F16);
  if (!ws.ok()) return state.SkipWithError(ws.error().c_str());
  std::vector<std::unique_ptr<mm::MMDiTJointBlock>> blocks;
  for (int i = 0; i < n; ++i) {
    auto b = mm::MMDiTJointBlock::load(ws->scoped("model.diffusion_model"), "joint_blocks." + std::to_string(i),
                                       hidden, static_cast<std::int64_t>(cfg.depth), true);
    if (!b.ok()) return state.SkipWithError(b.error().c_str());
    blocks.push_back(std::move(*b));
  }
  const std::int64_t lat = latent_side();
  const auto x0 = random_f16({2, (lat / 2) * (lat / 2), hidden});
  const auto ctx0 = random_f16({2, k_context, hidden});
  const auto c = random_f16({2, hidden});
  const zelv_bench::FlopRate rate;
  for (auto _ : state) {
    zt::Tensor x = x0, ctx = ctx0;
    for (const auto& b : blocks) {
      auto r = b->forward(ctx, x, c);
      if (!r.ok()) return state.SkipWithError(r.error().c_str());
      ctx = r->first;
      x = r->second;
    }
    benchmark::DoNotOptimize(x);
  }
  rate.report(state);
  state.counters["blocks"] = n;
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_mib());
}
BENCHMARK(BM_JointBlocks)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_T5(benchmark::State& state) {
  const char* file = env("ZELV_BENCH_T5_FILE");
  if (!file) return state.SkipWithError("set ZELV_BENCH_T5_FILE (bench/diffusion/sd3_compare_torch.py makes it)");
  setup_threads();
  const char* n_env = env("ZELV_BENCH_T5_LAYERS");
  const zelv_nets::T5Settings s{32128, 4096, 64, 10240, n_env ? std::atoll(n_env) : 24, 64, 32, 128, 1e-6};
  auto ws = zt::WeightStore::open({file}, zt::DType::F16);
  if (!ws.ok()) return state.SkipWithError(ws.error().c_str());
  auto model = zelv_nets::T5Encoder::load(*ws, "", s, zt::DType::F32);
  if (!model.ok()) return state.SkipWithError(model.error().c_str());
  std::vector<std::int64_t> ids(256);
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::int64_t>((i * 7919) % 32000);
  const auto t = *zt::from_host(std::span<const std::int64_t>(ids), zt::Shape{1, 256});
  for (auto _ : state) {
    auto r = model->forward(t);
    if (!r.ok()) return state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.counters["layers"] = static_cast<double>(s.num_layers);
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_mib());
}
BENCHMARK(BM_T5)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_T5LongPrompt(benchmark::State& state) {
  setup_threads();
  const std::int64_t n = state.range(0);
  const bool whole = state.range(1) != 0;
  const zelv_nets::T5Settings s{1000, 256, 64, 512, 1, 64, 32, 128, 1e-6};
  const std::int64_t inner = s.num_heads * s.d_kv;
  const std::filesystem::path file = std::filesystem::temp_directory_path() / "zelv_bench_t5_long.safetensors";
  {
    std::map<std::string, zt::Tensor> w;
    (void)zt::manual_seed(zt::Device::cpu(), 1);
    auto add = [&](const std::string& name, zt::Shape shape) {
      w[name] = *zt::randn(shape, zt::DType::F32, zt::Device::cpu(), 0.0, 0.05);
    };
    add("shared.weight", {s.vocab_size, s.d_model});
    const std::string b = "encoder.block.0.";
    add(b + "layer.0.SelfAttention.relative_attention_bias.weight", {s.relative_attention_num_buckets, s.num_heads});
    for (const char* m : {"q", "k", "v"}) add(b + "layer.0.SelfAttention." + m + ".weight", {inner, s.d_model});
    add(b + "layer.0.SelfAttention.o.weight", {s.d_model, inner});
    for (const char* m : {"wi_0", "wi_1"}) add(b + "layer.1.DenseReluDense." + m + ".weight", {s.d_ff, s.d_model});
    add(b + "layer.1.DenseReluDense.wo.weight", {s.d_model, s.d_ff});
    for (const char* m : {"encoder.block.0.layer.0.layer_norm.weight", "encoder.block.0.layer.1.layer_norm.weight",
                          "encoder.final_layer_norm.weight"})
      w[m] = *zt::ones(zt::Shape{s.d_model}, zt::DType::F32);
    if (auto st = zt::write_safetensors(file, w); !st.ok()) return state.SkipWithError(st.error().c_str());
  }
  auto ws = zt::WeightStore::open({file}, zt::DType::F32);
  if (!ws.ok()) return state.SkipWithError(ws.error().c_str());
  auto model = zelv_nets::T5Encoder::load(*ws, "", s, zt::DType::F32);
  if (!model.ok()) return state.SkipWithError(model.error().c_str());
  std::vector<std::int64_t> ids(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::int64_t>((i * 7919) % 1000);
  const auto t = *zt::from_host(std::span<const std::int64_t>(ids), zt::Shape{1, n});
  mallopt(M_MMAP_THRESHOLD, 128 << 10);
  mallopt(M_TRIM_THRESHOLD, 128 << 10);
  double peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    zt::release_cached_memory();
    const double base = static_cast<double>(zelv_bench::reset_peak_rss());
    state.ResumeTiming();
    auto r = model->forward(t, whole ? std::numeric_limits<std::int64_t>::max() : zelv_nets::k_score_budget);
    if (!r.ok()) return state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
    peak = std::max(peak, static_cast<double>(zelv_bench::peak_rss_kib()) - base);
  }
  std::filesystem::remove(file);
  state.counters["peak_MiB"] = peak / 1024;
  state.counters["per_token_KiB"] = peak / static_cast<double>(n);
}
BENCHMARK(BM_T5LongPrompt)
    ->Args({1024, 1})
    ->Args({2048, 1})
    ->Args({1024, 0})
    ->Args({2048, 0})
    ->Args({4096, 0})
    ->Args({8192, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
