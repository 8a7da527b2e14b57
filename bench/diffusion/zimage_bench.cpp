// The Z-Image transformer at full width on random BF16 weights, kept as
// stored under f32 states as the CPU run reads them: one step at
// ZELV_BENCH_SIDE (default 1024) with the two noise and two context refiner blocks and the first n main
// blocks, and those n main blocks alone on the joined image and caption
// sequence, so that a 30-block step is step(n) + (30 - n) x blocks(n) / n.
// bench/diffusion/zimage_compare_torch.py makes the weight file, runs these
// alternately with the torch reference on the same weights and threads,
// and prints the ratios and each side's peak resident size.
//
// Environment: ZELV_BENCH_ZIMAGE_FILE (the weight file),
// ZELV_BENCH_ZIMAGE_LAYERS (n main blocks in it), ZELV_BENCH_THREADS
// (default: all cores), ZELV_BENCH_SIDE (image side in pixels).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/peak_rss.hpp"
#include "diffusion/zimage/config.hpp"
#include "nets/zimage/dit.hpp"

namespace zt = zelv_tensor;
namespace zn = zelv_nets::zimage;

namespace {

// Caption tokens of a short templated prompt (padded to 128).
constexpr std::int64_t k_caption = 100;

using zelv_bench::peak_rss_mib;

const char* env(const char* name) { return std::getenv(name); }

std::int64_t side() {
  const char* s = env("ZELV_BENCH_SIDE");
  return s ? std::atoll(s) : 1024;
}

// The network, loaded once per process for both benchmarks.
const zn::ZImageDiT* model(benchmark::State& state) {
  static std::unique_ptr<zn::ZImageDiT> loaded;
  static std::string error;
  if (!loaded && error.empty()) {
    const char* file = env("ZELV_BENCH_ZIMAGE_FILE");
    const char* layers = env("ZELV_BENCH_ZIMAGE_LAYERS");
    if (!file || !layers) {
      error = "set ZELV_BENCH_ZIMAGE_FILE and ZELV_BENCH_ZIMAGE_LAYERS (bench/diffusion/zimage_compare_torch.py)";
    } else {
      const char* t = env("ZELV_BENCH_THREADS");
      zt::set_num_threads(t ? std::atoi(t) : 0);
      (void)zt::manual_seed(zt::Device::cpu(), 0);
      zn::DiTConfig cfg = zelv_diffusion::zimage::builtin_dit_config();
      cfg.n_layers = std::atoll(layers);
      auto ws = zt::WeightStore::open({file}, zt::DType::F32);
      auto m = ws.ok() ? zn::ZImageDiT::load(ws->keep_stored(), cfg) : zelv::Result<zn::ZImageDiT>(zelv::err(ws.error()));
      if (m.ok())
        loaded = std::make_unique<zn::ZImageDiT>(std::move(*m));
      else
        error = m.error();
    }
  }
  if (!loaded) state.SkipWithError(error.c_str());
  return loaded.get();
}

void BM_ZImageDiTStep(benchmark::State& state) {
  const zn::ZImageDiT* dit = model(state);
  if (!dit) return;
  const std::int64_t lat = side() / 8;
  const auto x = *zt::randn({1, 16, 1, lat, lat}, zt::DType::F32);
  const auto caption = *zt::randn({1, k_caption, dit->config.cap_feat_dim}, zt::DType::F32);
  for (auto _ : state) {
    auto r = dit->forward(x, 0.5, caption);
    if (!r.ok()) return state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_mib());
}
BENCHMARK(BM_ZImageDiTStep)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_ZImageDiTBlocks(benchmark::State& state) {
  const zn::ZImageDiT* dit = model(state);
  if (!dit) return;
  const auto& cfg = dit->config;
  const std::int64_t grid = side() / 16, n_img = grid * grid;
  const std::int64_t cap_len = (k_caption + 31) / 32 * 32;
  // Positions as the step lays them out: image (L' + 1, h, w), caption (1 + k, 0, 0).
  std::vector<std::array<std::int64_t, 3>> pos;
  for (std::int64_t h = 0; h < grid; ++h)
    for (std::int64_t w = 0; w < grid; ++w) pos.push_back({cap_len + 1, h, w});
  for (std::int64_t k = 0; k < cap_len; ++k) pos.push_back({1 + k, 0, 0});
  auto rope = zn::rope_tables(pos, cfg, zt::DType::F32);
  if (!rope.ok()) return state.SkipWithError(rope.error().c_str());
  const auto u = *zt::randn({1, n_img + cap_len, cfg.dim}, zt::DType::F32);
  auto c = dit->embed_time(0.5, zt::DType::F32);
  if (!c.ok()) return state.SkipWithError(c.error().c_str());
  for (auto _ : state) {
    zt::Tensor x = u;
    for (const auto& b : dit->layers) {
      auto r = b.forward(x, *c, rope->first, rope->second, cfg);
      if (!r.ok()) return state.SkipWithError(r.error().c_str());
      x = std::move(*r);
    }
    benchmark::DoNotOptimize(x);
  }
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_mib());
}
BENCHMARK(BM_ZImageDiTBlocks)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
