#include "app/machine.hpp"

#include <cstdlib>

#include "app/file_names.hpp"

namespace zelv_app::machine {

// The hardware-derived id and the NVML reading come with the model library;
// until then a machine is known by $RUNPOD_POD_ID alone (else the empty id,
// which registration refuses) and reports no GPU.
zelv_operations::worker::Machine this_machine() {
  zelv_operations::worker::Machine m;
  m.machine_id = [] {
    const char* pod = std::getenv("RUNPOD_POD_ID");
    if (pod && valid_utf8(pod)) return std::string(pod);
    return std::string();
  };
  m.read_gpu = [] {
    return zelv_operations::worker::GpuReading{std::nullopt, 0, std::string("NVML is not available in this build")};
  };
  return m;
}

}  // namespace zelv_app::machine
