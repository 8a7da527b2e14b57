// One SDXL UNet step (batch 2, as with guidance) at full size on 16-bit
// weights. bench/nets/compare_torch.py makes the random f16 weight file,
// runs this interleaved with the torch reference network on the same
// weights and threads, and prints the ratio and each side's peak resident
// size. On the processor the step also prints its work (TFLOP, from the
// shapes of its products and convolutions), its rate, OpenBLAS's sgemm rate
// on the same threads measured right after, the fraction and the
// convolution kernels kept reordered (bench/flop_rate.hpp).
//
// Environment: ZELV_BENCH_UNET_FILE (the f16 safetensors file, required),
// ZELV_BENCH_SIDE (image side in pixels, default 512), ZELV_BENCH_THREADS
// (default: all cores).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/flop_rate.hpp"
#include "bench/peak_rss.hpp"
#include "nets/unet.hpp"
#include "tests/nets/sdxl_settings.hpp"

namespace zn = zelv_nets;
namespace zt = zelv_tensor;

namespace {

using zelv_bench::peak_rss_mib;


void BM_UNetStep(benchmark::State& state) {
  const char* file = std::getenv("ZELV_BENCH_UNET_FILE");
  if (!file) {
    state.SkipWithError("set ZELV_BENCH_UNET_FILE (bench/nets/compare_torch.py makes the file)");
    return;
  }
  const char* t = std::getenv("ZELV_BENCH_THREADS");
  zt::set_num_threads(t ? std::atoi(t) : 0);
  const char* side_env = std::getenv("ZELV_BENCH_SIDE");
  const std::int64_t lat = (side_env ? std::atoll(side_env) : 512) / 8;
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
  // warm-up: pages of the mapping, buffer cache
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
BENCHMARK(BM_UNetStep)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
