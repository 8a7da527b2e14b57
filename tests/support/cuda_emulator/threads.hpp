// How many worker threads the emulated device runs blocks (and the library
// routines their slices) on.
#pragma once

namespace zelv_cuda_emulator {

// ZELV_CUDA_EMULATOR_THREADS when it holds a number above 0, else the
// processors the calling thread may run on (its affinity mask, as taskset or
// a CI runner's cpuset set it; not the machine's count); at most 64. Read
// anew at each call: the launch pool and the library routines keep the value
// of their first use.
unsigned worker_threads();

}  // namespace zelv_cuda_emulator
