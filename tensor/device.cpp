#include "tensor/device.hpp"

#include "tensor/backend.hpp"

namespace zelv_tensor {

zelv::Result<Device> Device::cuda(int ordinal) {
  Device d(DeviceKind::Cuda, ordinal);
  auto b = backend_for(d);
  if (!b.ok()) return zelv::err(b.error());
  return d;
}

std::string Device::to_string() const {
  if (kind_ == DeviceKind::Cpu) return "cpu";
  return "cuda:" + std::to_string(ordinal_);
}

}  // namespace zelv_tensor
