// Free device memory through NVML, loaded at run time (libnvidia-ml.so.1
// comes with the driver; a machine without one has nothing to ask).
#include <dlfcn.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "tensor/cuda/backend.hpp"
#include "tensor/cuda/probe.hpp"

namespace zelv_tensor::cuda {

namespace {

// NVML's C interface, as much as is used here.
using nvmlReturn_t = int;
using nvmlDevice_t = void*;
struct nvmlMemory_t {
  unsigned long long total;
  unsigned long long free;
  unsigned long long used;
};
constexpr unsigned int kNameBytes = 96;

struct Nvml {
  bool loaded = false;
  std::string why;
  nvmlReturn_t (*by_index)(unsigned, nvmlDevice_t*) = nullptr;
  nvmlReturn_t (*get_name)(nvmlDevice_t, char*, unsigned) = nullptr;
  nvmlReturn_t (*get_memory)(nvmlDevice_t, nvmlMemory_t*) = nullptr;
  const char* (*error_string)(nvmlReturn_t) = nullptr;
};

// Loaded and started once; kept for the process.
const Nvml& nvml() {
  static const Nvml lib = [] {
    Nvml n;
    auto sym = driver_seam().symbol;
    void* h = driver_seam().open("libnvidia-ml.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      n.why = "NVML not found (libnvidia-ml.so.1)";
      return n;
    }
    auto init = reinterpret_cast<nvmlReturn_t (*)()>(sym(h, "nvmlInit_v2"));
    n.by_index = reinterpret_cast<decltype(n.by_index)>(sym(h, "nvmlDeviceGetHandleByIndex_v2"));
    n.get_name = reinterpret_cast<decltype(n.get_name)>(sym(h, "nvmlDeviceGetName"));
    n.get_memory = reinterpret_cast<decltype(n.get_memory)>(sym(h, "nvmlDeviceGetMemoryInfo"));
    n.error_string = reinterpret_cast<decltype(n.error_string)>(sym(h, "nvmlErrorString"));
    if (!init || !n.by_index || !n.get_name || !n.get_memory) {
      n.why = "NVML lacks a function this program uses";
      return n;
    }
    if (nvmlReturn_t rc = init(); rc != 0) {
      n.why = std::string("nvmlInit: ") + (n.error_string ? n.error_string(rc) : std::to_string(rc).c_str());
      return n;
    }
    n.loaded = true;
    return n;
  }();
  return lib;
}

std::string gib(std::uint64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / double(1ull << 30));
  return buf;
}

}  // namespace

Result<FreeMemory> free_memory(int ordinal) {
  const Nvml& n = nvml();
  if (!n.loaded) return zelv::err(n.why);
  auto text = [&](const char* call, nvmlReturn_t rc) {
    return std::string(call) + ": " + (n.error_string ? n.error_string(rc) : std::to_string(rc));
  };
  nvmlDevice_t dev = nullptr;
  if (nvmlReturn_t rc = n.by_index(static_cast<unsigned>(ordinal), &dev); rc != 0)
    return zelv::err(text("nvmlDeviceGetHandleByIndex", rc));
  FreeMemory out;
  char name[kNameBytes + 1] = {0};
  if (nvmlReturn_t rc = n.get_name(dev, name, kNameBytes); rc != 0) return zelv::err(text("nvmlDeviceGetName", rc));
  out.name = std::string(name, ::strnlen(name, kNameBytes));
  nvmlMemory_t mem{};
  if (nvmlReturn_t rc = n.get_memory(dev, &mem); rc != 0) return zelv::err(text("nvmlDeviceGetMemoryInfo", rc));
  out.free = mem.free;
  out.total = mem.total;
  return out;
}

Status check_free_memory(int ordinal, std::uint64_t bytes) {
  auto m = free_memory(ordinal);
  if (!m.ok() || bytes <= m->free) return {};
  return zelv::err("needs " + gib(bytes) + " GiB, " + gib(m->free) + " GiB free on " + m->name);
}

}  // namespace zelv_tensor::cuda
