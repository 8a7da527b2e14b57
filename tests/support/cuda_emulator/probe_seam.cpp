// The driver's libraries answered for the emulated device: the back end's
// probe finds "libcuda.so.1", and NVML ("libnvidia-ml.so.1") reports the
// emulated device's name and memory. Installed before main through the back
// end's seam where the program has the back end (the seam is referenced
// weakly, so that a program of CUDA code alone links without it); with
// ZELV_CUDA_EMULATOR_DEVICES=0 both libraries are missing, as on a machine
// without a driver.
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "tensor/cuda/probe.hpp"
#include "tests/support/cuda_emulator/device_memory.hpp"
#include "tests/support/cuda_emulator/runtime_state.hpp"

namespace zelv_tensor::cuda {
void set_driver_seam(const DriverSeam& seam) __attribute__((weak));
}

namespace zelv_cuda_emulator {
namespace {

namespace rt = runtime;

// Handles of the emulated libraries (never dereferenced).
char g_driver_handle, g_nvml_handle;

// NVML's C interface as the driver's library defines it.
using nvmlReturn_t = int;
constexpr nvmlReturn_t kNvmlSuccess = 0, kNvmlUninitialized = 1, kNvmlInvalidArgument = 2,
                       kNvmlInsufficientSize = 7, kNvmlArgumentVersionMismatch = 25;
struct NvmlMemory {
  unsigned long long total, free, used;
};
struct NvmlMemoryV2 {
  unsigned int version;
  unsigned long long total, reserved, free, used;
};
constexpr unsigned kNvmlMemoryV2Version = sizeof(NvmlMemoryV2) | (2u << 24);
char g_device;
std::atomic<bool> g_started{false};

nvmlReturn_t nvml_init() {
  g_started = true;
  return kNvmlSuccess;
}
nvmlReturn_t nvml_shutdown() {
  g_started = false;
  return kNvmlSuccess;
}
const char* nvml_error_string(nvmlReturn_t r) {
  switch (r) {
    case kNvmlSuccess: return "Success";
    case kNvmlUninitialized: return "Uninitialized";
    case kNvmlInvalidArgument: return "Invalid Argument";
    case kNvmlInsufficientSize: return "Insufficient Size";
    case kNvmlArgumentVersionMismatch: return "Argument Version Mismatch";
    default: return "Unknown Error";
  }
}
nvmlReturn_t nvml_count(unsigned* n) {
  if (!g_started) return kNvmlUninitialized;
  if (!n) return kNvmlInvalidArgument;
  *n = 1;
  return kNvmlSuccess;
}
nvmlReturn_t nvml_by_index(unsigned i, void** dev) {
  if (!g_started) return kNvmlUninitialized;
  if (i != 0 || !dev) return kNvmlInvalidArgument;
  *dev = &g_device;
  return kNvmlSuccess;
}
nvmlReturn_t nvml_name(void* dev, char* name, unsigned length) {
  if (dev != &g_device || !name) return kNvmlInvalidArgument;
  if (length <= std::strlen(rt::kDeviceName)) return kNvmlInsufficientSize;
  std::snprintf(name, length, "%s", rt::kDeviceName);
  return kNvmlSuccess;
}
void memory_now(unsigned long long& total, unsigned long long& used) {
  total = DeviceMemory::instance().capacity();
  used = std::min<unsigned long long>(total, DeviceMemory::instance().used());
}
nvmlReturn_t nvml_memory(void* dev, NvmlMemory* m) {
  if (dev != &g_device || !m) return kNvmlInvalidArgument;
  memory_now(m->total, m->used);
  m->free = m->total - m->used;
  return kNvmlSuccess;
}
nvmlReturn_t nvml_memory_v2(void* dev, NvmlMemoryV2* m) {
  if (dev != &g_device || !m) return kNvmlInvalidArgument;
  if (m->version != kNvmlMemoryV2Version) return kNvmlArgumentVersionMismatch;
  memory_now(m->total, m->used);
  m->reserved = 0;
  m->free = m->total - m->used;
  return kNvmlSuccess;
}

void* open_library(const char* file, int flags) {
  const std::string_view f = file ? file : "";
  if (f == "libcuda.so.1") return rt::device_present() ? &g_driver_handle : nullptr;
  if (f == "libnvidia-ml.so.1") return rt::device_present() ? &g_nvml_handle : nullptr;
  return ::dlopen(file, flags);
}

void* library_symbol(void* lib, const char* name) {
  if (lib == &g_driver_handle) return nullptr;  // the runtime functions answer instead
  if (lib != &g_nvml_handle) return ::dlsym(lib, name);
  const std::string_view n = name ? name : "";
  if (n == "nvmlInit_v2" || n == "nvmlInit") return reinterpret_cast<void*>(&nvml_init);
  if (n == "nvmlShutdown") return reinterpret_cast<void*>(&nvml_shutdown);
  if (n == "nvmlErrorString") return reinterpret_cast<void*>(&nvml_error_string);
  if (n == "nvmlDeviceGetCount_v2") return reinterpret_cast<void*>(&nvml_count);
  if (n == "nvmlDeviceGetHandleByIndex_v2") return reinterpret_cast<void*>(&nvml_by_index);
  if (n == "nvmlDeviceGetName") return reinterpret_cast<void*>(&nvml_name);
  if (n == "nvmlDeviceGetMemoryInfo") return reinterpret_cast<void*>(&nvml_memory);
  if (n == "nvmlDeviceGetMemoryInfo_v2") return reinterpret_cast<void*>(&nvml_memory_v2);
  return nullptr;
}

}  // namespace

// Called by the runtime's start-up (runtime.cpp), before main.
bool install_driver_seam() {
  if (!&zelv_tensor::cuda::set_driver_seam) return false;
  zelv_tensor::cuda::DriverSeam seam;
  seam.open = &open_library;
  seam.symbol = &library_symbol;
  seam.report = &rt::thread_report;
  zelv_tensor::cuda::set_driver_seam(seam);
  return true;
}

}  // namespace zelv_cuda_emulator
