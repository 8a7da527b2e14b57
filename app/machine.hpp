// This machine as the service sees it: its id and its GPU reading, handed to
// the worker registration and the serving-flags push.
#pragma once

#include "operations/worker.hpp"

namespace zelv_app::machine {

// The machine of this process.
zelv_operations::worker::Machine this_machine();

}  // namespace zelv_app::machine
