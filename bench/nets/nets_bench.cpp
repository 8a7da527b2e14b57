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
// files, optional), ZELV_BENCH_THREADS (default: all cores),
// ZELV_BENCH_MEMORY_CACHE_MIB (the freed-buffer cache's limit, default the
// library's; 0 keeps none: its share of the peak resident size).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>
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
  if (const char* m = std::getenv("ZELV_BENCH_MEMORY_CACHE_MIB"))
    zt::set_memory_cache_limit(static_cast<std::size_t>(std::strtoull(m, nullptr, 10)) << 20);
}

// Opens the f16 weights in `file`, builds the network with `load`, then
// times `pass` after one warm-up pass (pages of the mapping, buffer cache,
// kept kernels) and prints the FLOP rate and the peak resident size.
template <class Load, class Pass>
void time_network(benchmark::State& state, const std::string& file, Load load, Pass pass) {
  setup_threads();
  auto ws = zt::WeightStore::open({file}, zt::DType::F16);
  if (!ws.ok()) return state.SkipWithError(ws.error().c_str());
  auto net = load(*ws);
  if (!net.ok()) return state.SkipWithError(net.error().c_str());
  (void)zt::manual_seed(zt::Device::cpu(), 0);
  if (auto r = pass(*net); !r.ok()) return state.SkipWithError(r.error().c_str());
  const zelv_bench::FlopRate rate;
  for (auto _ : state) {
    auto r = pass(*net);
    benchmark::DoNotOptimize(r);
  }
  rate.report(state);
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_mib());
}

// One pass at 512x512 and one at 1024x1024 (the argument: the side).
void at_both_sides(benchmark::internal::Benchmark* b) {
  b->ArgName("side")->Arg(512)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
}

zt::Tensor random_f16(const zt::Shape& shape) {
  return *zt::to_dtype(*zt::randn(shape, zt::DType::F32), zt::DType::F16);
}

void BM_UNetStep(benchmark::State& state) {
  const std::int64_t lat = state.range(0) / 8;
  std::optional<zt::Tensor> x, ctx;
  time_network(
      state, zelv_bench::weights_or_sparse("ZELV_BENCH_UNET_FILE", "sdxl_full_names.txt", "unet"),
      [](const zt::WeightStore& ws) {
        return zn::UNet2DConditionModel::load(ws, "", 4, 4, true, zelv_test::sdxl_unet());
      },
      [&](const zn::UNet2DConditionModel& unet) {
        if (!x) x = random_f16({2, 4, lat, lat}), ctx = random_f16({2, 77, 2048});
        return unet.forward(*x, 999.0, *ctx);
      });
}
BENCHMARK(BM_UNetStep)->Apply(at_both_sides);

// The SDXL autoencoder's decode of one latent (f16, as the SDXL run
// decodes), whole (no tiles).
void BM_VaeDecode(benchmark::State& state) {
  const std::int64_t lat = state.range(0) / 8;
  std::optional<zt::Tensor> z;
  time_network(
      state, zelv_bench::weights_or_sparse("ZELV_BENCH_VAE_FILE", "sdxl_full_names.txt", "vae"),
      [](const zt::WeightStore& ws) {
        const zn::AutoEncoderKLSettings sdxl_vae{{128, 256, 512, 512}, 2, 4, 32, true, true};
        return zn::AutoEncoderKL::load(ws, "", 3, 3, sdxl_vae);
      },
      [&](const zn::AutoEncoderKL& vae) {
        if (!z) z = random_f16({1, 4, lat, lat});
        return vae.decode(*z);
      });
}
BENCHMARK(BM_VaeDecode)->Apply(at_both_sides);

// A residual block's closing convolution (3x3, channels kept) with the
// residual added: the two calls (conv2d then add, argument fused 0) against
// conv2d_add (1), at the SDXL UNet's level shapes (batch 2, f16 as the
// bench's UNet runs, or f32).
void BM_ResidualConv(benchmark::State& state) {
  setup_threads();
  const std::int64_t c = state.range(0), side = state.range(1);
  const bool fused = state.range(2) != 0;
  const zt::DType dt = state.range(3) != 0 ? zt::DType::F32 : zt::DType::F16;
  auto cast = [&](zt::Tensor t) { return *zt::to_dtype(t, dt); };
  const zt::Tensor x = cast(*zt::randn({2, c, side, side}, zt::DType::F32));
  const zt::Tensor r = cast(*zt::randn({2, c, side, side}, zt::DType::F32));
  const zt::Tensor w = random_f16({c, c, 3, 3}), b = random_f16({c});
  const zt::Tensor wk = dt == zt::DType::F16 ? w : *zt::to_dtype(w, dt), bk = dt == zt::DType::F16 ? b : *zt::to_dtype(b, dt);
  const auto p = zt::Conv2dParams::symmetric(1, 1);
  auto pass = [&]() -> zelv::Result<zt::Tensor> {
    if (fused) return zt::conv2d_add(x, wk, &bk, r, p);
    ZELV_TRY(zt::Tensor y, zt::conv2d(x, wk, &bk, p));
    return zt::add(r, y);
  };
  if (auto first = pass(); !first.ok()) return state.SkipWithError(first.error().c_str());
  for (auto _ : state) {
    auto y = pass();
    benchmark::DoNotOptimize(y);
  }
}
BENCHMARK(BM_ResidualConv)
    ->ArgNames({"c", "side", "fused", "f32"})
    ->ArgsProduct({{320}, {64, 128}, {0, 1}, {0, 1}})
    ->Args({640, 32, 0, 0})
    ->Args({640, 32, 1, 0})
    ->Args({1280, 16, 0, 0})
    ->Args({1280, 16, 1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// An upsampler: nearest doubling then its 3x3 convolution, as the two calls
// (fused 0) against upsample2x_conv2d (1), at the SDXL UNet's upsamplers
// (batch 2) and the autoencoder's first (batch 1), f16 as the bench's
// networks run. Both count the layer's flops (GFLOP/s of the same work).
void BM_DoubledConv(benchmark::State& state) {
  setup_threads();
  const std::int64_t batch = state.range(0), c = state.range(1), side = state.range(2);
  const bool fused = state.range(3) != 0;
  const zt::Tensor x = *zt::to_dtype(*zt::randn({batch, c, side, side}, zt::DType::F32), zt::DType::F16);
  const zt::Tensor w = random_f16({c, c, 3, 3}), b = random_f16({c});
  const auto p = zt::Conv2dParams::symmetric(1, 1);
  auto pass = [&]() -> zelv::Result<zt::Tensor> {
    if (fused) return zt::upsample2x_conv2d(x, w, &b, p);
    ZELV_TRY(zt::Tensor u, zt::upsample_nearest2d(x, 2 * side, 2 * side));
    return zt::conv2d(u, w, &b, p);
  };
  if (auto first = pass(); !first.ok()) return state.SkipWithError(first.error().c_str());
  const std::uint64_t before = zt::processor_flops();
  for (auto _ : state) {
    auto y = pass();
    benchmark::DoNotOptimize(y);
  }
  state.counters["GFLOP/s"] = benchmark::Counter(static_cast<double>(zt::processor_flops() - before) * 1e-9,
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DoubledConv)
    ->ArgNames({"batch", "c", "side", "fused"})
    ->ArgsProduct({{2}, {1280}, {32}, {0, 1}})
    ->ArgsProduct({{2}, {640}, {64}, {0, 1}})
    ->ArgsProduct({{1}, {512}, {128}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
