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

}  // namespace zelv_tensor::cuda
