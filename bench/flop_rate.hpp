// The FLOP rate of a pass beside OpenBLAS's f32 matrix-product rate on the
// same threads, for the benchmarks of whole networks and blocks: the pass's
// work comes from zelv_tensor::processor_flops() (the shapes of its
// products, convolutions and fused attention). The benchmark program links
// the library's static OpenBLAS (include ${ZELV_OPENBLAS_INCLUDE}, link
// ${ZELV_OPENBLAS_LIB} and gfortran).
#pragma once

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "tensor/tensor.hpp"

namespace zelv_bench {

// OpenBLAS's f32 product rate on `threads` threads: one threaded sgemm of a
// (4096 x 1280) by (1280 x 1280) product, the best of three after a warm-up,
// in GFLOP/s. OpenBLAS is left serial again, as the library runs it.
inline double sgemm_gflops(int threads) {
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
  openblas_set_num_threads(1);
  return best;
}

// Times the timed loop's passes and sets the counters: TFLOP per pass, its
// GFLOP/s, sgemm_GFLOP/s measured right after, of_sgemm (the fraction) and
// the convolution kernels the library keeps reordered (MiB).
class FlopRate {
 public:
  FlopRate() : flops0_(zelv_tensor::processor_flops()), t0_(std::chrono::steady_clock::now()) {}
  void report(benchmark::State& state) const {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
    const double passes = std::max<double>(1.0, static_cast<double>(state.iterations()));
    const double flops = static_cast<double>(zelv_tensor::processor_flops() - flops0_);
    const double rate = flops / seconds * 1e-9;
    const double sgemm = sgemm_gflops(zelv_tensor::num_threads());
    state.counters["TFLOP"] = flops / passes * 1e-12;
    state.counters["GFLOP/s"] = rate;
    state.counters["sgemm_GFLOP/s"] = sgemm;
    state.counters["of_sgemm"] = rate / sgemm;
    state.counters["kept_kernels_MiB"] =
        static_cast<double>(zelv_tensor::processor_kept_kernel_bytes()) / (1 << 20);
  }

 private:
  std::uint64_t flops0_;
  std::chrono::steady_clock::time_point t0_;
};

}  // namespace zelv_bench
