// Device: where a tensor's storage lives. The CPU device always exists; a
// CUDA device exists only when a CUDA back end was built and the driver finds
// the ordinal. Callers never look behind a tensor's storage themselves: every
// operation goes through the back end of the tensor's device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// Memory of a CUDA device as a run sees it before loading a network.
struct DeviceMemory {
  std::string name;           // the GPU's name; empty when unknown
  bool known = false;         // `free` is known (from NVML, or from a limit)
  std::uint64_t free = 0;     // what new tensors can take: the driver's free
                              // memory once the pool gave its unused memory
                              // back, bounded by the limit less what is in use
  std::uint64_t total = 0;    // the driver's total (0: unknown)
  std::uint64_t in_use = 0;   // bytes the pool holds for live tensors
  std::uint64_t peak = 0;     // the most the pool held at once since the
                              // last reset_device_memory_peak
  std::uint64_t driver_used = 0;  // total - free as the driver (NVML) sees it
};
// The CPU has no device memory of its own: an error. Where NVML cannot be
// read and no limit is set, `known` is false.
zelv::Result<DeviceMemory> device_memory(Device device);
// Bounds what the tensors of a CUDA device may take in total (0: no bound);
// an allocation past it is an out-of-memory error. Nothing on the CPU.
void set_device_memory_limit(Device device, std::uint64_t bytes);
// Starts a new high-water mark of the device's pool at what it holds now.
void reset_device_memory_peak(Device device);
// Ok when `bytes` of `network` fit in the free memory of `device` (always on
// the CPU, and when nothing is known); otherwise the error
// "cannot load the {network} on cuda:0: it needs N GiB, M GiB free on {GPU}".
zelv::Status check_fits(Device device, std::string_view network, std::uint64_t bytes);
// The processor's available memory (MemAvailable of /proc/meminfo: what new
// allocations can take without swapping), or empty where it cannot be read.
std::optional<std::uint64_t> host_available_memory();
// "512 B", "3.2 MiB", "11.5 GiB".
std::string memory_text(std::uint64_t bytes);

}  // namespace zelv_tensor
