#include "tests/support/cuda_emulator/threads.hpp"

#include <algorithm>
#include <cstdlib>

#include "core/cores.hpp"

namespace zelv_cuda_emulator {

unsigned worker_threads() {
  unsigned n = zelv::usable_cores();
  if (const char* e = std::getenv("ZELV_CUDA_EMULATOR_THREADS"); e && *e) {
    const long x = std::strtol(e, nullptr, 10);
    if (x > 0) n = static_cast<unsigned>(std::min(x, 64L));
  }
  return std::clamp(n, 1u, 64u);
}

}  // namespace zelv_cuda_emulator
