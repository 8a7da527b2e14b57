#include "library/system.hpp"

#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace zelv_library {

namespace {

// Mixed into the hashed hardware id; changing it changes every machine id.
constexpr std::string_view k_machine_key = "tzelv";

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) { n = 0; cp = c; }
    else if ((c >> 5) == 0x6) { n = 1; cp = c & 0x1F; }
    else if ((c >> 4) == 0xE) { n = 2; cp = c & 0x0F; }
    else if ((c >> 3) == 0x1E) { n = 3; cp = c & 0x07; }
    else return false;
    if (s.size() - i <= n) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

std::optional<std::string> whole_file(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void say(const std::string& line) {
  std::string l = line + "\n";
  std::fwrite(l.data(), 1, l.size(), stdout);
  std::fflush(stdout);
}

// NVML's C interface, as much as is read here.
using nvmlReturn_t = int;
using nvmlDevice_t = void*;
struct nvmlMemory_v2_t {
  unsigned int version;
  unsigned long long total;
  unsigned long long reserved;
  unsigned long long free;
  unsigned long long used;
};
static_assert(sizeof(nvmlMemory_v2_t) == 40);
constexpr unsigned int k_memory_v2 = 0x02000028;
constexpr unsigned int k_name_bytes = 96;

}  // namespace

std::string machine_id_from(const std::string& dbus_path, const std::string& etc_path) {
  if (const char* pod = std::getenv("RUNPOD_POD_ID"); pod != nullptr && valid_utf8(pod)) return pod;
  std::string id;
  if (auto a = whole_file(dbus_path)) id = *a;
  else if (auto b = whole_file(etc_path)) id = *b;
  // Without a system id there is no identity: the empty id, which worker
  // registration refuses, rather than a hash every such machine would share.
  else return std::string();
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), k_machine_key.data(), static_cast<int>(k_machine_key.size()),
       reinterpret_cast<const unsigned char*>(id.data()), id.size(), mac, &len);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[mac[i] >> 4];
    out += hex[mac[i] & 15];
  }
  return out;
}

std::string machine_id() { return machine_id_from("/var/lib/dbus/machine-id", "/etc/machine-id"); }

GpuInfo read_gpu(const char* library) {
  GpuInfo gpu;
  void* lib = ::dlopen(library, RTLD_LAZY | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* e = ::dlerror();
    say(std::string("NVML could not be loaded: ") + (e ? e : library));
    return gpu;
  }
  auto sym = [&](const char* name) { return ::dlsym(lib, name); };
  auto init = reinterpret_cast<nvmlReturn_t (*)()>(sym("nvmlInit_v2"));
  auto shutdown = reinterpret_cast<nvmlReturn_t (*)()>(sym("nvmlShutdown"));
  auto by_index = reinterpret_cast<nvmlReturn_t (*)(unsigned, nvmlDevice_t*)>(sym("nvmlDeviceGetHandleByIndex_v2"));
  auto get_name = reinterpret_cast<nvmlReturn_t (*)(nvmlDevice_t, char*, unsigned)>(sym("nvmlDeviceGetName"));
  auto get_memory = reinterpret_cast<nvmlReturn_t (*)(nvmlDevice_t, nvmlMemory_v2_t*)>(sym("nvmlDeviceGetMemoryInfo_v2"));
  auto error_string = reinterpret_cast<const char* (*)(nvmlReturn_t)>(sym("nvmlErrorString"));
  if (!init || !shutdown || !by_index || !get_name || !get_memory) {
    say("NVML could not be loaded: a function is missing from " + std::string(library));
    ::dlclose(lib);
    return gpu;
  }
  if (nvmlReturn_t rc = init(); rc != 0) {
    const char* text = error_string ? error_string(rc) : nullptr;
    say("NVML could not be started: " + (text ? std::string(text) : "error " + std::to_string(rc)));
    ::dlclose(lib);
    return gpu;
  }
  nvmlDevice_t dev = nullptr;
  if (by_index(1, &dev) == 0 || by_index(0, &dev) == 0) {
    char name[k_name_bytes + 1] = {0};
    if (get_name(dev, name, k_name_bytes) == 0) gpu.name = std::string(name, ::strnlen(name, k_name_bytes));
    nvmlMemory_v2_t mem{};
    mem.version = k_memory_v2;
    if (get_memory(dev, &mem) == 0) {
      gpu.free = mem.free;
      gpu.total = mem.total;
      gpu.used = mem.used;
    }
  }
  shutdown();
  ::dlclose(lib);
  return gpu;
}

nlohmann::ordered_json system_info(const char* nvml_library) {
  nlohmann::ordered_json out;
  out["machine_id"] = machine_id();
  out["zelv_version"] = std::string(k_version);
  GpuInfo g = read_gpu(nvml_library);
  nlohmann::ordered_json gpu;
  gpu["name"] = g.name ? nlohmann::ordered_json(*g.name) : nlohmann::ordered_json(nullptr);
  gpu["memory_info"]["free"] = g.free;
  gpu["memory_info"]["total"] = g.total;
  gpu["memory_info"]["used"] = g.used;
  out["gpu"] = std::move(gpu);
  return out;
}

}  // namespace zelv_library
