#include "tensor/device.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "tensor/backend.hpp"
#include "tensor/cpu/conv_dnnl.hpp"
#include "tensor/cpu/cpu_backend.hpp"
#include "tensor/ops.hpp"
#if defined(ZELV_HAVE_CUDA)
#include "tensor/cuda/backend.hpp"
#endif

namespace zelv_tensor {

// The back-end registry: the one place that knows every back end.
zelv::Result<Backend*> backend_for(Device device) {
  if (device.is_cpu()) return static_cast<Backend*>(&cpu::cpu_backend());
#if defined(ZELV_HAVE_CUDA)
  return cuda::backend_for_ordinal(device.ordinal());
#else
  return zelv::err("device " + device.to_string() + " is not available: this build has no CUDA back end");
#endif
}

void release_cached_memory() {
  cpu::block_cache_release();
  cpu::conv_cache_release();
#if defined(ZELV_HAVE_CUDA)
  cuda::release_cached();
#endif
}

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

zelv::Result<DeviceMemory> device_memory(Device device) {
  if (device.is_cpu()) return zelv::err("the CPU has no device memory");
#if defined(ZELV_HAVE_CUDA)
  auto b = backend_for(device);
  if (!b.ok()) return zelv::err(b.error());
  // The pool's unused memory goes back to the driver first, so that the
  // driver's figure counts it as free.
  release_cached_memory();
  DeviceMemory m;
  m.name = cuda::device_name();
  m.in_use = cuda::memory_in_use();
  m.peak = cuda::memory_peak();
  if (auto nv = cuda::free_memory(device.ordinal()); nv.ok()) {
    m.known = true;
    m.free = nv->free;
    m.total = nv->total;
    m.driver_used = nv->total - nv->free;
    if (!nv->name.empty()) m.name = nv->name;
  }
  if (const std::uint64_t limit = cuda::memory_limit(); limit) {
    const std::uint64_t room = limit > m.in_use ? limit - m.in_use : 0;
    m.free = m.known ? std::min(m.free, room) : room;
    m.known = true;
  }
  return m;
#else
  return zelv::err("device " + device.to_string() + " is not available: this build has no CUDA back end");
#endif
}

void set_device_memory_limit(Device device, std::uint64_t bytes) {
  if (device.is_cpu()) return;
#if defined(ZELV_HAVE_CUDA)
  cuda::set_memory_limit(static_cast<std::size_t>(bytes));
#else
  (void)bytes;
#endif
}

void reset_device_memory_peak(Device device) {
  if (device.is_cpu()) return;
#if defined(ZELV_HAVE_CUDA)
  cuda::reset_memory_peak();
#endif
}

zelv::Status check_fits(Device device, std::string_view network, std::uint64_t bytes) {
  if (device.is_cpu()) return {};
  auto m = device_memory(device);
  if (!m.ok()) return zelv::err("cannot load the " + std::string(network) + ": " + m.error());
  if (!m->known || bytes <= m->free) return {};
  std::string text = "cannot load the " + std::string(network) + " on " + device.to_string() + ": it needs " +
                     memory_text(bytes) + ", " + memory_text(m->free) + " free";
  if (!m->name.empty()) text += " on " + m->name;
  return zelv::err(std::move(text));
}

std::optional<std::uint64_t> host_available_memory() {
  std::FILE* f = std::fopen("/proc/meminfo", "r");
  if (f == nullptr) return std::nullopt;
  std::optional<std::uint64_t> bytes;
  char line[256];
  unsigned long long kib = 0;
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) {
      bytes = static_cast<std::uint64_t>(kib) * 1024;
      break;
    }
  std::fclose(f);
  return bytes;
}

std::string memory_text(std::uint64_t bytes) {
  char buf[48];
  if (bytes < (1u << 10)) {
    std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(bytes));
  } else if (bytes < (1u << 20)) {
    std::snprintf(buf, sizeof buf, "%.1f KiB", static_cast<double>(bytes) / 1024.0);
  } else if (bytes < (1u << 30)) {
    std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / double(1u << 20));
  } else {
    std::snprintf(buf, sizeof buf, "%.1f GiB", static_cast<double>(bytes) / double(1u << 30));
  }
  return buf;
}

std::string Device::to_string() const {
  if (kind_ == DeviceKind::Cpu) return "cpu";
  return "cuda:" + std::to_string(ordinal_);
}

}  // namespace zelv_tensor
