#include "app/machine.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "app/file_names.hpp"
#include "library/system.hpp"

namespace zelv_app::machine {

namespace {

// Whether the system id the machine id is derived from can be read: the
// first of the two files that exists.
bool system_id_readable() {
  for (const char* path : {"/var/lib/dbus/machine-id", "/etc/machine-id"}) {
    struct stat st;
    if (::stat(path, &st) != 0) continue;
    std::ifstream in(path, std::ios::binary);
    return static_cast<bool>(in);
  }
  return false;
}

}  // namespace

zelv_operations::worker::Machine this_machine() {
  zelv_operations::worker::Machine m;
  m.machine_id = [] {
    const char* pod = std::getenv("RUNPOD_POD_ID");
    if (pod && valid_utf8(pod)) return std::string(pod);
    // Without a system id there is no identity: the empty id, which
    // registration refuses and the serving-flags push skips, rather than a
    // hash that every such machine would share.
    if (!system_id_readable()) return std::string();
    return zelv_library::machine_id();
  };
  m.read_gpu = [] {
    // The reader prints its own NVML error line.
    const auto gpu = zelv_library::read_gpu();
    return zelv_operations::worker::GpuReading{gpu.name, gpu.total, std::nullopt};
  };
  return m;
}

}  // namespace zelv_app::machine
