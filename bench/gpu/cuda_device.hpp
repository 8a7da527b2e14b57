// CUDA device 0 for a benchmark row of the GPU programs (gpu_bench.cpp,
// step_record.cpp): the device's pool emptied and its memory peak started
// afresh, so that a row's "peak_device_MiB" is its own; without a device
// the row stops saying why.
#pragma once

#include <benchmark/benchmark.h>

#include <string>

#include "tensor/tensor.hpp"

namespace zelv_bench {

inline bool cuda_device(benchmark::State& state, zelv_tensor::Device& d) {
  auto r = zelv_tensor::Device::cuda(0);
  if (!r.ok()) {
    state.SkipWithError(("no CUDA device: " + r.error()).c_str());
    return false;
  }
  d = *r;
  zelv_tensor::release_cached_memory();
  zelv_tensor::reset_device_memory_peak(d);
  return true;
}

}  // namespace zelv_bench
