// The SDXL networks at full size on 16-bit weights, one pass each, with
// their work and rate on the processor: a UNet step (batch 2, as with
// guidance) at 512x512 and 1024x1024, and the autoencoder's decode of one
// latent at the same sides. Each row prints its work (TFLOP, from the shapes
// of its products and convolutions), its rate, OpenBLAS's sgemm rate on the
// same threads measured right after, the fraction and the convolution
// kernels kept reordered (bench/flop_rate.hpp).
//
// bench/nets/compare_torch.py makes a random f16 UNet file and runs the
// UNet row of its side interleaved with the torch reference network on the
// same weights and threads, and prints the ratio and each side's peak
// resident size. Without a file a row runs on a sparse file of the
// published shapes (tests/fixtures/nets; its zeros cost the same work),
// made once in the temporary directory.
//
// Environment: ZELV_BENCH_UNET_FILE, ZELV_BENCH_VAE_FILE (f16 safetensors
// files, optional), ZELV_BENCH_THREADS (default: all cores).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/flop_rate.hpp"
#include "bench/peak_rss.hpp"
#include "bench/sparse_file.hpp"
#include "nets/unet.hpp"
#include "tests/nets/sdxl_settings.hpp"

namespace zn = zelv_nets;
namespace zt = zelv_tensor;

namespace {

using zelv_bench::peak_rss_mib;

void setup_threads() {
  const char* t = std::getenv("ZELV_BENCH_THREADS");
  zt::set_num_threads(t ? std::atoi(t) : 0);
}

void BM_UNetStep(benchmark::State& state) {
  setup_threads();
  const std::int64_t lat = state.range(0) / 8;
  const std::string file = zelv_bench::weights_or_sparse("ZELV_BENCH_UNET_FILE", "sdxl_full_names.txt", "unet");
  auto ws = zt::WeightStore::open({file}, zt::DType::F16);
  if (!ws.ok()) {
    state.SkipWithError(ws.error().c_str());
    return;
  }
  auto unet = zn::UNet2DConditionModel::load(*ws, "", 4, 4, true, zelv_test::sdxl_unet());
  if (!unet.ok()) {
    state.SkipWithError(unet.error().c_str());
    return;
  }
  (void)zt::manual_seed(zt::Device::cpu(), 0);
  auto x = zt::to_dtype(*zt::randn({2, 4, lat, lat}, zt::DType::F32), zt::DType::F16);
  auto ctx = zt::to_dtype(*zt::randn({2, 77, 2048}, zt::DType::F32), zt::DType::F16);
  // warm-up: pages of the mapping, buffer cache, kept kernels
  if (auto r = unet->forward(*x, 999.0, *ctx); !r.ok()) {
    state.SkipWithError(r.error().c_str());
    return;
  }
  const zelv_bench::FlopRate rate;
  for (auto _ : state) {
    auto r = unet->forward(*x, 999.0, *ctx);
    benchmark::DoNotOptimize(r);
  }
  if (x->device().is_cpu()) rate.report(state);
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_mib());
}
BENCHMARK(BM_UNetStep)
    ->ArgName("side")
    ->Arg(512)
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// The SDXL autoencoder's decode of one latent (f16, as the SDXL run
// decodes), whole (no tiles).
void BM_VaeDecode(benchmark::State& state) {
  setup_threads();
  const std::int64_t lat = state.range(0) / 8;
  const std::string file = zelv_bench::weights_or_sparse("ZELV_BENCH_VAE_FILE", "sdxl_full_names.txt", "vae");
  auto ws = zt::WeightStore::open({file}, zt::DType::F16);
  if (!ws.ok()) {
    state.SkipWithError(ws.error().c_str());
    return;
  }
  const zn::AutoEncoderKLSettings sdxl_vae{{128, 256, 512, 512}, 2, 4, 32, true, true};
  auto vae = zn::AutoEncoderKL::load(*ws, "", 3, 3, sdxl_vae);
  if (!vae.ok()) {
    state.SkipWithError(vae.error().c_str());
    return;
  }
  (void)zt::manual_seed(zt::Device::cpu(), 0);
  auto z = zt::to_dtype(*zt::randn({1, 4, lat, lat}, zt::DType::F32), zt::DType::F16);
  if (auto r = vae->decode(*z); !r.ok()) {
    state.SkipWithError(r.error().c_str());
    return;
  }
  const zelv_bench::FlopRate rate;
  for (auto _ : state) {
    auto r = vae->decode(*z);
    benchmark::DoNotOptimize(r);
  }
  rate.report(state);
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_mib());
}
BENCHMARK(BM_VaeDecode)
    ->ArgName("side")
    ->Arg(512)
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
