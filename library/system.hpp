// The machine's identity and what the page shows about it: the machine id,
// the program's version and the GPU's name and memory read through NVML.
//
// Any thread; calls share nothing. Nothing here fails: what cannot be read
// is reported empty (see each function).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zelv_library {

inline constexpr std::string_view k_version = "0.12.1";

// $RUNPOD_POD_ID when set to valid UTF-8 (even empty); else HMAC-SHA-256 of
// the system id file ("/var/lib/dbus/machine-id", else "/etc/machine-id",
// whole content) under the fixed machine-id key, as 64 lowercase hex digits.
// With no readable system id the result is the empty text.
std::string machine_id();

// The same with the two system id paths given (tests).
std::string machine_id_from(const std::string& dbus_path, const std::string& etc_path);

struct GpuInfo {
  std::optional<std::string> name;
  std::uint64_t free = 0, total = 0, used = 0;
};

// Loads the NVML library at `library` (resolved lazily), starts it, reads
// device 1, else device 0, shuts it down and unloads it. A load or start
// failure prints the NVML error as one line on standard output and gives no
// name and zeros; no device gives the same without a line; a failed name
// query gives no name; a failed memory query gives zeros.
GpuInfo read_gpu(const char* library = "libnvidia-ml.so.1");

// {"machine_id", "zelv_version", "gpu": {"name", "memory_info": {"free",
// "total", "used"}}} in this order.
nlohmann::ordered_json system_info(const char* nvml_library = "libnvidia-ml.so.1");

}  // namespace zelv_library
