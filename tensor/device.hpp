// Device: where a tensor's storage lives. The CPU device always exists; a
// CUDA device exists only when a CUDA back end was built and the driver finds
// the ordinal. Callers never look behind a tensor's storage themselves: every
// operation goes through the back end of the tensor's device.
#pragma once

#include <string>

#include "core/result.hpp"

namespace zelv_tensor {

enum class DeviceKind { Cpu, Cuda };

class Device {
 public:
  constexpr Device() = default;
  static constexpr Device cpu() { return Device(); }
  // Opens CUDA device `ordinal`; fails with a clear text when no CUDA back
  // end is built or the device is not there.
  static zelv::Result<Device> cuda(int ordinal);

  constexpr DeviceKind kind() const { return kind_; }
  constexpr int ordinal() const { return ordinal_; }
  constexpr bool is_cpu() const { return kind_ == DeviceKind::Cpu; }
  constexpr bool is_cuda() const { return kind_ == DeviceKind::Cuda; }
  // "cpu", "cuda:0"
  std::string to_string() const;

  friend constexpr bool operator==(Device a, Device b) { return a.kind_ == b.kind_ && a.ordinal_ == b.ordinal_; }
  friend constexpr bool operator!=(Device a, Device b) { return !(a == b); }

  // For back ends only.
  constexpr Device(DeviceKind k, int ordinal) : kind_(k), ordinal_(ordinal) {}

 private:
  DeviceKind kind_ = DeviceKind::Cpu;
  int ordinal_ = 0;
};

// The device a render or chat runs on: the CPU when `cpu` is set; otherwise
// CUDA device 0 when it can be opened, else the CPU, and then why is printed
// once per process on standard output ("device cuda:0 is not available: no
// NVIDIA driver (libcuda.so.1 not found); running on the CPU").
Device device_for_run(bool cpu);

}  // namespace zelv_tensor
