#include "tensor/device.hpp"

#include <cstdio>
#include <mutex>

#include "tensor/backend.hpp"

namespace zelv_tensor {

zelv::Result<Device> Device::cuda(int ordinal) {
  Device d(DeviceKind::Cuda, ordinal);
  auto b = backend_for(d);
  if (!b.ok()) return zelv::err(b.error());
  return d;
}

Device device_for_run(bool cpu) {
  if (cpu) return Device::cpu();
  auto cuda = Device::cuda(0);
  if (cuda) return *cuda;
  static std::once_flag said;
  std::call_once(said, [&] {
    std::printf("%s; running on the CPU\n", cuda.error().c_str());
    std::fflush(stdout);
  });
  return Device::cpu();
}

std::string Device::to_string() const {
  if (kind_ == DeviceKind::Cpu) return "cpu";
  return "cuda:" + std::to_string(ordinal_);
}

}  // namespace zelv_tensor
