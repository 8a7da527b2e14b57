// Student-t noise for one SDXL-sized latent (128 x 128 x 16 samples), beside
// the baseline of libstdc++'s std::student_t_distribution over mt19937_64
// drawing the same count.
#include <benchmark/benchmark.h>

#include <random>

#include "diffusion/noise/noisegen.hpp"

namespace {

void BM_StudentTNoise(benchmark::State& state) {
  const double dof = static_cast<double>(state.range(0));
  std::uint64_t seed = 1;
  for (auto _ : state) {
    auto v = zelv_diffusion::noise::student_t_noise(128, 128, 16, seed++, dof);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations() * 128 * 128 * 16);
}
BENCHMARK(BM_StudentTNoise)->Arg(1)->Arg(8)->Arg(11)->Unit(benchmark::kMillisecond);

void BM_Baseline_StdStudentT(benchmark::State& state) {
  const double dof = static_cast<double>(state.range(0));
  std::mt19937_64 gen(1);
  std::student_t_distribution<double> dist(dof);
  for (auto _ : state) {
    std::vector<double> v(128 * 128 * 16);
    for (auto& x : v) x = std::clamp(dist(gen), -5.0, 5.0);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations() * 128 * 128 * 16);
}
BENCHMARK(BM_Baseline_StdStudentT)->Arg(1)->Arg(8)->Arg(11)->Unit(benchmark::kMillisecond);

void BM_DeviceStudentTNoiseCpu(benchmark::State& state) {
  const auto like = zelv_tensor::zeros({1, 16, 128, 128}, zelv_tensor::DType::F64).value();
  for (auto _ : state) {
    auto t = zelv_diffusion::noise::gpu_student_t_noise(like, 11, 0, 1);
    benchmark::DoNotOptimize(t);
  }
  state.SetItemsProcessed(state.iterations() * 16 * 128 * 128);
}
BENCHMARK(BM_DeviceStudentTNoiseCpu)->Unit(benchmark::kMillisecond);

}  // namespace
