// Kernel benchmarks of the tensor library, with plain OpenBLAS sgemm as the
// GEMM baseline. bench/tensor/compare_torch.py runs these interleaved with
// the same operations in torch and prints the ratios.
//
// Threads: ZELV_BENCH_THREADS (default: all cores) for both the library and
// OpenBLAS.
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bench/peak_rss.hpp"
#include "tensor/tensor.hpp"

namespace zt = zelv_tensor;

namespace {

using zelv_bench::peak_rss_mib;

zt::Tensor must(zelv::Result<zt::Tensor> r) {
  if (!r.ok()) {
    std::fprintf(stderr, "bench setup failed: %s\n", r.error().c_str());
    std::abort();
  }
  return std::move(r).value();
}

struct Init {
  Init() {
    const char* t = std::getenv("ZELV_BENCH_THREADS");
    zt::set_num_threads(t ? std::atoi(t) : 0);
    (void)zt::manual_seed(zt::Device::cpu(), 0);
  }
} init;

// GEMM shapes of the SDXL transformer blocks: (tokens, in, out).
void gemm_args(benchmark::internal::Benchmark* b) {
  b->Args({4096, 640, 640})->Args({4096, 640, 5120})->Args({1024, 1280, 1280})->Args({77, 2048, 1280});
  // the text encoder's feed-forward and the UNet's widest feed-forward
  b->Args({77, 768, 3072})->Args({1024, 1280, 5120});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

void BM_Linear_F32(benchmark::State& st) {
  const auto m = st.range(0), k = st.range(1), n = st.range(2);
  auto x = must(zt::randn({m, k}, zt::DType::F32));
  auto w = must(zt::randn({n, k}, zt::DType::F32));
  // Untimed first call, as compare_torch.py warms torch up: the output's
  // first touch and OpenBLAS's first buffer are a process's, not a layer's.
  benchmark::DoNotOptimize(must(zt::linear(x, w)));
  for (auto _ : st) benchmark::DoNotOptimize(must(zt::linear(x, w)));
  st.counters["GFLOPS"] = benchmark::Counter(2.0 * m * n * k, benchmark::Counter::kIsIterationInvariantRate,
                                             benchmark::Counter::kIs1000);
}
BENCHMARK(BM_Linear_F32)->Apply(gemm_args);

void BM_Linear_F16(benchmark::State& st) {
  const auto m = st.range(0), k = st.range(1), n = st.range(2);
  auto x = must(zt::to_dtype(must(zt::randn({m, k}, zt::DType::F32)), zt::DType::F16));
  auto w = must(zt::to_dtype(must(zt::randn({n, k}, zt::DType::F32)), zt::DType::F16));
  benchmark::DoNotOptimize(must(zt::linear(x, w)));  // untimed, as above
  for (auto _ : st) benchmark::DoNotOptimize(must(zt::linear(x, w)));
  st.counters["GFLOPS"] = benchmark::Counter(2.0 * m * n * k, benchmark::Counter::kIsIterationInvariantRate,
                                             benchmark::Counter::kIs1000);
}
BENCHMARK(BM_Linear_F16)->Apply(gemm_args);

// The baseline: the same product as one plain sgemm call.
void BM_Sgemm_OpenBLAS(benchmark::State& st) {
  const auto m = st.range(0), k = st.range(1), n = st.range(2);
  auto x = must(zt::randn({m, k}, zt::DType::F32));
  auto w = must(zt::randn({n, k}, zt::DType::F32));
  std::vector<float> c(static_cast<std::size_t>(m * n));
  openblas_set_num_threads(zt::num_threads());  // the same threads as the library
  const float* xp = static_cast<const float*>(x.storage()->data());
  const float* wp = static_cast<const float*>(w.storage()->data());
  // the first call untimed, as above
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(m), static_cast<int>(n), static_cast<int>(k),
              1.0f, xp, static_cast<int>(k), wp, static_cast<int>(k), 0.0f, c.data(), static_cast<int>(n));
  for (auto _ : st) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(m), static_cast<int>(n), static_cast<int>(k),
                1.0f, xp, static_cast<int>(k), wp, static_cast<int>(k), 0.0f, c.data(), static_cast<int>(n));
    benchmark::DoNotOptimize(c.data());
  }
  st.counters["GFLOPS"] = benchmark::Counter(2.0 * m * n * k, benchmark::Counter::kIsIterationInvariantRate,
                                             benchmark::Counter::kIs1000);
}
BENCHMARK(BM_Sgemm_OpenBLAS)->Apply(gemm_args);

// Element-wise kernels on tensors of mixed small sizes, as the tiny and
// the small layers of a network make them one after another: each size asks
// for another number of chunks, which must not change the thread team.
void BM_SmallKernelMix(benchmark::State& st) {
  std::vector<zt::Tensor> xs;
  for (std::int64_t n : {1 << 13, 1 << 15, 1 << 17, 1 << 19})
    xs.push_back(*zt::randn(zt::Shape{n}, zt::DType::F32));
  for (auto _ : st)
    for (const auto& x : xs) benchmark::DoNotOptimize(*zt::silu(x));
}
BENCHMARK(BM_SmallKernelMix)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Conv3x3(benchmark::State& st) {
  const auto dt = st.range(0) ? zt::DType::F16 : zt::DType::F32;
  auto x = must(zt::to_dtype(must(zt::randn({1, 320, 128, 128}, zt::DType::F32)), dt));
  auto w = must(zt::to_dtype(must(zt::randn({320, 320, 3, 3}, zt::DType::F32, zt::Device::cpu(), 0, 0.02)), dt));
  auto b = must(zt::to_dtype(must(zt::randn({320}, zt::DType::F32)), dt));
  const auto p = zt::Conv2dParams::symmetric(1, 1);
  benchmark::DoNotOptimize(must(zt::conv2d(x, w, &b, p)));  // untimed: the primitive and the kept kernel
  for (auto _ : st) benchmark::DoNotOptimize(must(zt::conv2d(x, w, &b, p)));
}
BENCHMARK(BM_Conv3x3)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The convolutions of the UNets and the autoencoders, f32 with bias:
// (n, c, h, w) -> co, k x k, stride, padding.
struct ConvCase {
  std::int64_t n, c, h, w, co, k, stride, pad;
};
constexpr ConvCase kConvCases[] = {
    {1, 320, 128, 128, 320, 3, 1, 1},  // SDXL UNet, 1024x1024, first level
    {1, 640, 64, 64, 640, 3, 2, 1},    // downsampling
    {1, 4, 128, 128, 320, 3, 1, 1},    // the UNet's first convolution
    {1, 1280, 32, 32, 640, 1, 1, 0},   // a residual block's shortcut
    {1, 64, 65, 63, 64, 3, 1, 1},      // odd sizes, few channels
    {2, 320, 64, 64, 320, 3, 1, 1},    // a guided batch at 512x512
    {1, 32, 33, 31, 32, 3, 1, 1},      // small odd sizes
};

void BM_Conv(benchmark::State& st) {
  const ConvCase& cc = kConvCases[st.range(0)];
  auto x = must(zt::randn({cc.n, cc.c, cc.h, cc.w}, zt::DType::F32));
  auto w = must(zt::randn({cc.co, cc.c, cc.k, cc.k}, zt::DType::F32, zt::Device::cpu(), 0, 0.02));
  auto b = must(zt::randn({cc.co}, zt::DType::F32));
  zt::Conv2dParams p = zt::Conv2dParams::symmetric(cc.stride, cc.pad);
  // Untimed first call: a loaded network makes a shape's primitive and
  // reorders each kernel once, so the timed calls are the ones it repeats
  // (compare_torch.py times single iterations).
  benchmark::DoNotOptimize(must(zt::conv2d(x, w, &b, p)));
  for (auto _ : st) benchmark::DoNotOptimize(must(zt::conv2d(x, w, &b, p)));
  const std::int64_t oh = (cc.h + 2 * cc.pad - cc.k) / cc.stride + 1, ow = (cc.w + 2 * cc.pad - cc.k) / cc.stride + 1;
  st.counters["GFLOPS"] = benchmark::Counter(2.0 * cc.n * cc.co * cc.c * cc.k * cc.k * oh * ow,
                                             benchmark::Counter::kIsIterationInvariantRate, benchmark::Counter::kIs1000);
}
BENCHMARK(BM_Conv)->DenseRange(0, 6)->Unit(benchmark::kMillisecond)->UseRealTime();

// A residual block's shortcut as the UNet runs it: f32 activations, the
// 1x1 kernel and bias in the weight file's dtype (0: f32, 1: f16), the
// residual added (conv2d_add).
void BM_Conv1x1Add(benchmark::State& st) {
  const ConvCase& cc = kConvCases[3];
  const auto wdt = st.range(0) ? zt::DType::F16 : zt::DType::F32;
  auto x = must(zt::randn({cc.n, cc.c, cc.h, cc.w}, zt::DType::F32));
  auto w = must(zt::to_dtype(must(zt::randn({cc.co, cc.c, 1, 1}, zt::DType::F32, zt::Device::cpu(), 0, 0.02)), wdt));
  auto b = must(zt::to_dtype(must(zt::randn({cc.co}, zt::DType::F32)), wdt));
  auto r = must(zt::randn({cc.n, cc.co, cc.h, cc.w}, zt::DType::F32));
  const auto p = zt::Conv2dParams::symmetric(1, 0);
  benchmark::DoNotOptimize(must(zt::conv2d_add(x, w, &b, r, p)));  // untimed, as BM_Conv
  for (auto _ : st) benchmark::DoNotOptimize(must(zt::conv2d_add(x, w, &b, r, p)));
  st.counters["kept_kernels_MiB"] = static_cast<double>(zt::processor_kept_kernel_bytes()) / (1 << 20);
}
BENCHMARK(BM_Conv1x1Add)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the process's threads cost while it is idle: one small convolution
// (the kernels' team and oneDNN's OpenMP threads all take part), then 100 ms
// of nothing. idle_cpu_pct is the process's CPU time in those 100 ms over
// their length; threads that keep spinning after the work would show here.
void BM_ConvThenIdle(benchmark::State& st) {
  const ConvCase& cc = kConvCases[6];
  auto x = must(zt::randn({cc.n, cc.c, cc.h, cc.w}, zt::DType::F32));
  auto w = must(zt::randn({cc.co, cc.c, cc.k, cc.k}, zt::DType::F32, zt::Device::cpu(), 0, 0.02));
  auto b = must(zt::randn({cc.co}, zt::DType::F32));
  const zt::Conv2dParams p = zt::Conv2dParams::symmetric(cc.stride, cc.pad);
  auto cpu_ms = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-3;
  };
  double idle_cpu = 0, idle_wall = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(must(zt::conv2d(x, w, &b, p)));
    const double c0 = cpu_ms();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    idle_wall += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    idle_cpu += cpu_ms() - c0;
  }
  st.counters["idle_cpu_pct"] = idle_wall > 0 ? 100.0 * idle_cpu / idle_wall : 0.0;
}
BENCHMARK(BM_ConvThenIdle)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GroupNorm(benchmark::State& st) {
  const auto dt = st.range(0) ? zt::DType::F16 : zt::DType::F32;
  auto x = must(zt::to_dtype(must(zt::randn({1, 320, 128, 128}, zt::DType::F32)), dt));
  auto w = must(zt::to_dtype(must(zt::randn({320}, zt::DType::F32)), dt));
  auto b = must(zt::to_dtype(must(zt::randn({320}, zt::DType::F32)), dt));
  for (auto _ : st) benchmark::DoNotOptimize(must(zt::group_norm(x, 32, &w, &b, 1e-5)));
}
BENCHMARK(BM_GroupNorm)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// 32 groups on the 1024x1024 UNet's second level.
void BM_GroupNorm640(benchmark::State& st) {
  auto x = must(zt::randn({1, 640, 64, 64}, zt::DType::F32));
  auto w = must(zt::randn({640}, zt::DType::F32));
  auto b = must(zt::randn({640}, zt::DType::F32));
  for (auto _ : st) benchmark::DoNotOptimize(must(zt::group_norm(x, 32, &w, &b, 1e-5)));
}
BENCHMARK(BM_GroupNorm640)->Unit(benchmark::kMillisecond)->UseRealTime();

// Layer norm over the 1024x1024 UNet's innermost tokens.
void BM_LayerNorm(benchmark::State& st) {
  auto x = must(zt::randn({4096, 1280}, zt::DType::F32));
  auto w = must(zt::randn({1280}, zt::DType::F32));
  auto b = must(zt::randn({1280}, zt::DType::F32));
  for (auto _ : st) benchmark::DoNotOptimize(must(zt::layer_norm(x, &w, &b, 1e-5)));
}
BENCHMARK(BM_LayerNorm)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UpsampleNearest2x(benchmark::State& st) {
  auto x = must(zt::randn({1, 640, 64, 64}, zt::DType::F32));
  for (auto _ : st) benchmark::DoNotOptimize(must(zt::upsample_nearest2d(x, 128, 128)));
}
BENCHMARK(BM_UpsampleNearest2x)->Unit(benchmark::kMillisecond)->UseRealTime();

// Attention over 4096 queries and keys, 10 heads of 64.
void BM_AttentionPlain_F32(benchmark::State& st) {
  auto q = must(zt::randn({10, 4096, 64}, zt::DType::F32));
  auto k = must(zt::randn({10, 4096, 64}, zt::DType::F32));
  auto v = must(zt::randn({10, 4096, 64}, zt::DType::F32));
  zt::AttentionOptions o;
  o.scale = 0.125;
  for (auto _ : st) benchmark::DoNotOptimize(must(zt::attention(q, k, v, o)));
  st.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_AttentionPlain_F32)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AttentionFused_F16(benchmark::State& st) {
  auto mk = [] { return must(zt::to_dtype(must(zt::randn({1, 4096, 10, 64}, zt::DType::F32)), zt::DType::F16)); };
  auto q = mk(), k = mk(), v = mk();
  for (auto _ : st) benchmark::DoNotOptimize(must(zt::flash_attention(q, k, v, 0.125f, false)));
  st.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_AttentionFused_F16)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Softmax(benchmark::State& st) {
  auto x = must(zt::randn({10, 4096, 4096}, zt::DType::F32));
  for (auto _ : st) benchmark::DoNotOptimize(must(zt::softmax(x)));
}
BENCHMARK(BM_Softmax)->Unit(benchmark::kMillisecond)->UseRealTime();

// Activations on the feed-forward shape of the SDXL transformer blocks at
// 1024x1024 (4096 tokens, inner width 5120), f32; the fused gated GELU on
// the projection that holds both halves.
template <zelv::Result<zt::Tensor> (*F)(const zt::Tensor&)>
void BM_Activation(benchmark::State& st) {
  auto x = must(zt::randn({4096, 5120}, zt::DType::F32));
  for (auto _ : st) benchmark::DoNotOptimize(must(F(x)));
}
BENCHMARK(BM_Activation<zt::gelu_erf>)->Name("BM_GeluErf")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Activation<zt::gelu_tanh>)->Name("BM_GeluTanh")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Activation<zt::silu>)->Name("BM_Silu")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Geglu(benchmark::State& st) {
  auto x = must(zt::randn({4096, 2 * 5120}, zt::DType::F32));
  const auto form = st.range(0) ? zt::GeluForm::Tanh : zt::GeluForm::Erf;
  for (auto _ : st) benchmark::DoNotOptimize(must(zt::geglu(x, form)));
}
BENCHMARK(BM_Geglu)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SiluF16(benchmark::State& st) {
  auto x = must(zt::to_dtype(must(zt::randn({1, 1280, 64, 64}, zt::DType::F32)), zt::DType::F16));
  for (auto _ : st) benchmark::DoNotOptimize(must(zt::silu(x)));
}
BENCHMARK(BM_SiluF16)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
