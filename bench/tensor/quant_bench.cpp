// Products with GGUF block weights: the matrix-vector product of a
// 4096 x 14336 weight (4096 outputs, 14336 inputs) per format beside the f32
// and f16 products of the same binary, and the matrix-matrix product at a
// FLUX shape (4336 x 3072 input, 12288 x 3072 weight) on both positions of
// the dequantize-first switch. Medians of 5 repetitions.
//
// Counters: GB/s is the weight's bytes over the time; vs_ggml is ZELV's time
// over the ggml CPU kernels' time measured on this kind of 8-core AVX2
// machine (one weight reused, warm caches). The "/cold" rows rotate through
// copies of the weight that together exceed the last-level cache. The
// "/rows4" rows multiply four input rows at once (a short prompt): against
// four times the one-row time, they show what decoding each weight block
// once for all rows saves; "/rows16" is the first size of many rows, where
// the weight is unpacked into tiles. The "InCache" rows time the kernels alone (one
// thread, a weight that fits the core's L2), steady on a busy machine.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <tuple>
#include <vector>

#include "tensor/quant.hpp"
#include "tensor/tensor.hpp"

namespace zt = zelv_tensor;

namespace {

zt::Tensor must_t(zelv::Result<zt::Tensor> r) {
  if (!r.ok()) {
    std::fprintf(stderr, "bench setup failed: %s\n", r.error().c_str());
    std::abort();
  }
  return std::move(r).value();
}

struct Format {
  zt::DType dt;
  double ggml_us;  // matrix-vector baseline, 4096 x 14336
};
const Format kFormats[] = {
    {zt::DType::F32, 4371}, {zt::DType::F16, 2135}, {zt::DType::BF16, 1954}, {zt::DType::Q8_0, 694},
    {zt::DType::Q4_0, 451}, {zt::DType::Q4_1, 432}, {zt::DType::Q5_0, 518},  {zt::DType::Q5_1, 569},
    {zt::DType::Q2K, 256},  {zt::DType::Q3K, 348},  {zt::DType::Q4K, 303},   {zt::DType::Q5K, 456},
    {zt::DType::Q6K, 456},
};

// Copies of a weight in format dt, kept for the rows of one format and
// shape at a time (the cold rows hold half a gigabyte each).
const std::vector<zt::Tensor>& weights(zt::DType dt, std::int64_t out, std::int64_t in, int copies) {
  static std::tuple<int, std::int64_t, std::int64_t> key{-1, 0, 0};
  static std::vector<zt::Tensor> v;
  if (key != std::tuple<int, std::int64_t, std::int64_t>{static_cast<int>(dt), out, in}) {
    v.clear();
    key = {static_cast<int>(dt), out, in};
  }
  while (static_cast<int>(v.size()) < copies) {
    auto f = must_t(zt::mul(must_t(zt::randn({out, in}, zt::DType::F32)), 0.05));
    v.push_back(dt == zt::DType::F32 ? f : must_t(zt::to_dtype(f, dt)));
  }
  return v;
}

std::size_t weight_bytes(const zt::Tensor& w) {
  return *zt::dtype_storage_bytes(w.dtype(), static_cast<std::uint64_t>(w.numel()));
}

void matvec(benchmark::State& st, const Format& f, bool cold, std::int64_t rows = 1) {
  const std::int64_t out = 4096, in = 14336;
  const std::size_t bytes = *zt::dtype_storage_bytes(f.dt, static_cast<std::uint64_t>(out * in));
  // Cold: enough copies for 512 MiB, so none is still cached when it comes round.
  const int copies = cold ? static_cast<int>(std::max<std::size_t>(2, (std::size_t{512} << 20) / bytes + 1)) : 1;
  const auto& ws = weights(f.dt, out, in, copies);
  auto x = must_t(zt::randn({rows, in}, zt::DType::F32));
  std::size_t i = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(must_t(zt::linear(x, ws[i])));
    i = (i + 1) % ws.size();
  }
  st.counters["GB/s"] = benchmark::Counter(static_cast<double>(weight_bytes(ws[0])),
                                           benchmark::Counter::kIsIterationInvariantRate, benchmark::Counter::kIs1000);
  st.counters["ggml_us"] = f.ggml_us;
  // Time per product over the ggml figure (below 1: faster).
  st.counters["vs_ggml"] = benchmark::Counter(f.ggml_us * 1e-6, benchmark::Counter::kIsIterationInvariantRate |
                                                                    benchmark::Counter::kInvert);
}

// The kernels' own speed, apart from memory: one thread, a 48 x 14336
// weight that stays in the core's L2 cache, 1 or 4 input rows. ns/32 is the
// time per 32 weight elements; below the matrix-vector row's time over
// (4096 x 14336 / 32 / threads), a format is held back by memory there.
void in_cache(benchmark::State& st, zt::DType dt, std::int64_t rows) {
  const std::int64_t out = 48, in = 14336;
  const auto& ws = weights(dt, out, in, 1);
  auto x = must_t(zt::randn({rows, in}, zt::DType::F32));
  zt::set_num_threads(1);
  for (auto _ : st) benchmark::DoNotOptimize(must_t(zt::linear(x, ws[0])));
  zt::set_num_threads(0);
  st.counters["ns/32"] = benchmark::Counter(static_cast<double>(out * in / 32) * 1e-9,
                                            benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// A chat prompt's feed-forward product on one thread: 200 input rows
// against a 6144 x 2048 weight (the many-row kernels, weight tiles in L2).
void prompt_product(benchmark::State& st, zt::DType dt) {
  const std::int64_t m = 200, k = 2048, n = 6144;
  const auto& ws = weights(dt, n, k, 1);
  auto x = must_t(zt::randn({m, k}, zt::DType::F32));
  zt::set_num_threads(1);
  for (auto _ : st) benchmark::DoNotOptimize(must_t(zt::linear(x, ws[0])));
  zt::set_num_threads(0);
  st.counters["GMAC/s"] = benchmark::Counter(static_cast<double>(m * n * k), benchmark::Counter::kIsIterationInvariantRate,
                                             benchmark::Counter::kIs1000);
}

void flux_gemm(benchmark::State& st, zt::DType dt, bool dequant_first) {
  const std::int64_t m = 4336, k = 3072, n = 12288;
  const auto& ws = weights(dt, n, k, 1);
  auto x = must_t(zt::randn({m, k}, zt::DType::F32));
  zt::set_force_dequantize(dequant_first);
  for (auto _ : st) benchmark::DoNotOptimize(must_t(zt::linear(x, ws[0])));
  zt::set_force_dequantize(false);
  st.counters["GFLOPS"] = benchmark::Counter(2.0 * m * n * k, benchmark::Counter::kIsIterationInvariantRate,
                                             benchmark::Counter::kIs1000);
}

// The machine's memory read bandwidth, the ceiling of the matrix-vector
// rows: the library's thread count reads disjoint parts of a 1 GiB buffer
// (far beyond the last-level cache) once per iteration.
void BM_MemoryReadBandwidth(benchmark::State& st) {
  const std::size_t words = (std::size_t{1} << 30) / 8;
  std::vector<std::uint64_t> buf(words);
  std::memset(buf.data(), 1, words * 8);
  const int threads = zt::num_threads();
  std::vector<std::uint64_t> sums(static_cast<std::size_t>(threads) * 8);
  for (auto _ : st) {
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        const std::size_t b = words * static_cast<std::size_t>(t) / static_cast<std::size_t>(threads);
        const std::size_t e = words * static_cast<std::size_t>(t + 1) / static_cast<std::size_t>(threads);
        std::uint64_t s = 0;
        for (std::size_t i = b; i < e; ++i) s += buf[i];
        sums[static_cast<std::size_t>(t) * 8] = s;
      });
    for (auto& th : pool) th.join();
    benchmark::DoNotOptimize(sums.data());
  }
  st.counters["GB/s"] = benchmark::Counter(static_cast<double>(words * 8), benchmark::Counter::kIsIterationInvariantRate,
                                           benchmark::Counter::kIs1000);
}
BENCHMARK(BM_MemoryReadBandwidth)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

struct Register {
  Register() {
    for (const auto& f : kFormats) {
      const std::string name(zt::dtype_name(f.dt));
      for (bool cold : {false, true})
        benchmark::RegisterBenchmark(("BM_MatVec4096x14336/" + name + (cold ? "/cold" : "/warm")).c_str(),
                                     [f, cold](benchmark::State& st) { matvec(st, f, cold); })
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime()
            ->Repetitions(5)
            ->ReportAggregatesOnly(true);
      if (zt::is_quantized(f.dt)) {
        for (std::int64_t rows : {4, 16})
          benchmark::RegisterBenchmark(("BM_MatVec4096x14336/" + name + "/rows" + std::to_string(rows)).c_str(),
                                       [f, rows](benchmark::State& st) { matvec(st, f, false, rows); })
              ->Unit(benchmark::kMicrosecond)
              ->UseRealTime()
              ->Repetitions(5)
              ->ReportAggregatesOnly(true);
        for (std::int64_t rows : {1, 4})
          benchmark::RegisterBenchmark(("BM_MatVecInCache48x14336/" + name + "/rows" + std::to_string(rows)).c_str(),
                                       [f, rows](benchmark::State& st) { in_cache(st, f.dt, rows); })
              ->Unit(benchmark::kMicrosecond)
              ->UseRealTime()
              ->Repetitions(5)
              ->ReportAggregatesOnly(true);
      }
      if (zt::is_quantized(f.dt))
        benchmark::RegisterBenchmark(("BM_PromptProduct200x2048x6144/" + name).c_str(),
                                     [f](benchmark::State& st) { prompt_product(st, f.dt); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Repetitions(5)
            ->ReportAggregatesOnly(true);
      for (bool dq : {false, true}) {
        if (!zt::is_quantized(f.dt) && dq) continue;
        benchmark::RegisterBenchmark(("BM_FluxLinear4336x3072x12288/" + name + (dq ? "/dequant_first" : "/quantized")).c_str(),
                                     [f, dq](benchmark::State& st) { flux_gemm(st, f.dt, dq); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(3);
      }
    }
  }
} reg;

}  // namespace
