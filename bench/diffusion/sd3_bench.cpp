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
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/flop_rate.hpp"
#include "bench/peak_rss.hpp"
#include "bench/sparse_file.hpp"
#include "diffusion/sd3/generate.hpp"
#include "nets/mmdit.hpp"
#include "nets/mmdit_blocks.hpp"
#include "nets/t5.hpp"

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

}  // namespace
