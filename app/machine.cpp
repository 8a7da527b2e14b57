#include "app/machine.hpp"

#include "library/system.hpp"

namespace zelv_app::machine {

zelv_operations::worker::Machine this_machine() {
  zelv_operations::worker::Machine m;
  // Empty without a system id: registration refuses it and the serving-flags
  // push skips it.
  m.machine_id = [] { return zelv_library::machine_id(); };
  m.read_gpu = [] {
    // The reader prints its own NVML error line.
    const auto gpu = zelv_library::read_gpu();
    return zelv_operations::worker::GpuReading{gpu.name, gpu.total, std::nullopt};
  };
  return m;
}

}  // namespace zelv_app::machine
