// One SDXL UNet step (batch 2, as with guidance) at full size on 16-bit
// weights. bench/nets/compare_torch.py makes the random f16 weight file,
// runs this interleaved with the torch reference network on the same
// weights and threads, and prints the ratio and each side's peak resident
// size.
//
// Environment: ZELV_BENCH_UNET_FILE (the f16 safetensors file, required),
// ZELV_BENCH_SIDE (image side in pixels, default 512), ZELV_BENCH_THREADS
// (default: all cores).
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <chrono>
#include <vector>

#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/peak_rss.hpp"
#include "nets/unet.hpp"
#include "tests/nets/sdxl_settings.hpp"

namespace zn = zelv_nets;
namespace zt = zelv_tensor;

namespace {

using zelv_bench::peak_rss_mib;

// OpenBLAS's f32 product rate on the given threads (one threaded sgemm of
// the UNet's widest attention shape, best of three after a warm-up), GFLOP/s.
double sgemm_gflops(int threads) {
  const int m = 4096, k = 1280, n = 1280;
  std::vector<float> a(static_cast<std::size_t>(m) * k, 0.01f), b(static_cast<std::size_t>(n) * k, 0.02f),
      c(static_cast<std::size_t>(m) * n);
  openblas_set_num_threads(threads);
  double best = 0;
  for (int rep = 0; rep < 4; ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, 1.0f, a.data(), k, b.data(), k, 0.0f, c.data(), n);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (rep > 0) best = std::max(best, 2.0 * m * n * k / s * 1e-9);
  }
  openblas_set_num_threads(1);  // the library runs OpenBLAS serially
  return best;
}

// The step's work (from the shapes of its products and convolutions), its
// rate and the fraction of the sgemm rate measured beside it.
void flop_counters(benchmark::State& state, std::uint64_t flops, double seconds) {
  const double rate = static_cast<double>(flops) / seconds * 1e-9;
  const double sgemm = sgemm_gflops(zt::num_threads());
  state.counters["TFLOP"] = static_cast<double>(flops) * 1e-12;
  state.counters["GFLOP/s"] = rate;
  state.counters["sgemm_GFLOP/s"] = sgemm;
  state.counters["of_sgemm"] = rate / sgemm;
  state.counters["kept_kernels_MiB"] = static_cast<double>(zt::processor_kept_kernel_bytes()) / (1 << 20);
}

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
  const std::uint64_t flops0 = zt::processor_flops();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto r = unet->forward(*x, 999.0, *ctx);
    benchmark::DoNotOptimize(r);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_mib());
  if (x->device().is_cpu()) flop_counters(state, zt::processor_flops() - flops0, seconds);
}
BENCHMARK(BM_UNetStep)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
