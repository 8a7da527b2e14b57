// One system information call (machine id and the NVML load attempt).
#include <benchmark/benchmark.h>

#include "library/system.hpp"

namespace {

void BM_SystemInfo(benchmark::State& state) {
  // Without NVML every call prints its one line (part of the cost).
  for (auto _ : state) benchmark::DoNotOptimize(zelv_library::system_info());
}
BENCHMARK(BM_SystemInfo)->Unit(benchmark::kMicrosecond);

}  // namespace
