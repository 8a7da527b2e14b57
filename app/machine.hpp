// This machine as the service sees it: its id and its GPU reading, handed to
// the worker registration and the serving-flags push.
#pragma once

#include "operations/worker.hpp"

namespace zelv_app::machine {

// The machine of this process: $RUNPOD_POD_ID, else the hardware-derived id
// (the empty id when no system id file can be read); the GPU read through
// NVML, device 1 else 0 (a total of 0 when there is none).
zelv_operations::worker::Machine this_machine();

}  // namespace zelv_app::machine
