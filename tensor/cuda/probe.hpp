// Whether this process can use a CUDA device, asked of the driver through the
// CUDA runtime (linked statically; the driver library libcuda.so.1 is looked
// for at run time, so a machine without it runs on the CPU). Built only with
// ZELV_CUDA; any thread may call it, the driver is asked once per ordinal.
#pragma once

#include <string>

namespace zelv_tensor::cuda {

struct DeviceProbe {
  bool usable = false;
  std::string name;    // the GPU's name when found
  std::string reason;  // why not usable, when not ("no NVIDIA driver (libcuda.so.1 not found)", ...)
};

DeviceProbe probe_device(int ordinal);

// How the back end reaches the driver's libraries (libcuda.so.1, NVML):
// dlopen and dlsym, unless a test build's emulated device answers for them.
// `report`, where set, gives the device's own account of the calling
// thread's last failed call ("" when it has none); error texts carry it.
// Set before main (the first probe reads it); never changed afterwards.
struct DriverSeam {
  void* (*open)(const char* file, int flags) = nullptr;
  void* (*symbol)(void* library, const char* name) = nullptr;
  const char* (*report)() = nullptr;
};
void set_driver_seam(const DriverSeam& seam);
const DriverSeam& driver_seam();

}  // namespace zelv_tensor::cuda
