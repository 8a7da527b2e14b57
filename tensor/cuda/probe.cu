#include "tensor/cuda/probe.hpp"

#include <cuda_runtime.h>
#include <dlfcn.h>

#include <map>
#include <mutex>

namespace zelv_tensor::cuda {
namespace {

constinit DriverSeam g_seam{::dlopen, ::dlsym, nullptr};

std::string runtime_error(const char* call, cudaError_t e) {
  return std::string(call) + ": " + cudaGetErrorString(e);
}

DeviceProbe ask_driver(int ordinal) {
  DeviceProbe p;
  // The runtime opens the driver library itself; looking first gives the
  // plain reason on the commonest machine without a GPU.
  if (void* driver = g_seam.open("libcuda.so.1", RTLD_LAZY | RTLD_LOCAL); driver == nullptr) {
    p.reason = "no NVIDIA driver (libcuda.so.1 not found)";
    return p;
  }
  int count = 0;
  if (cudaError_t e = cudaGetDeviceCount(&count); e != cudaSuccess) {
    p.reason = runtime_error("cudaGetDeviceCount", e);
    return p;
  }
  if (ordinal < 0 || ordinal >= count) {
    p.reason = "CUDA device " + std::to_string(ordinal) + " not found (" + std::to_string(count) + " device" +
               (count == 1 ? "" : "s") + ")";
    return p;
  }
  cudaDeviceProp prop{};
  if (cudaError_t e = cudaGetDeviceProperties(&prop, ordinal); e != cudaSuccess) {
    p.reason = runtime_error("cudaGetDeviceProperties", e);
    return p;
  }
  p.name = prop.name;
  p.usable = true;
  return p;
}

}  // namespace

void set_driver_seam(const DriverSeam& seam) {
  g_seam.open = seam.open ? seam.open : ::dlopen;
  g_seam.symbol = seam.symbol ? seam.symbol : ::dlsym;
  g_seam.report = seam.report;
}
const DriverSeam& driver_seam() { return g_seam; }

DeviceProbe probe_device(int ordinal) {
  static std::mutex mu;
  static std::map<int, DeviceProbe> seen;
  std::lock_guard lock(mu);
  auto it = seen.find(ordinal);
  if (it == seen.end()) it = seen.emplace(ordinal, ask_driver(ordinal)).first;
  return it->second;
}

}  // namespace zelv_tensor::cuda
