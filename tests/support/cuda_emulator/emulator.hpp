// The emulated CUDA device's own interface, for tests: what the runtime
// functions cannot say.
#pragma once

#include <string>

namespace zelv_cuda_emulator {

// The last report of a faulting launch or copy in this process (the
// sanitizer's or the interpreter's text; also printed once on standard
// error), or "" when none was made since the last clear_last_report().
std::string last_report();
void clear_last_report();

}  // namespace zelv_cuda_emulator
