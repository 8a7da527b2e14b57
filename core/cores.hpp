// The number of processors this process may run on, for sizing pools of
// worker threads.
//
// std::thread::hardware_concurrency() counts the machine's processors and
// ignores the affinity mask (taskset, a container's or CI runner's cpuset):
// a pool sized by it on a 2-core runner of a 64-core machine starts 64
// threads that take turns on 2 processors.
//
// Header-only; any thread (the mask read is the calling thread's, which
// threads inherit from their creator).
#pragma once

#include <sched.h>

#include <cerrno>
#include <cstddef>
#include <thread>

namespace zelv {

// The calling thread's affinity mask counted; where it cannot be read,
// std::thread::hardware_concurrency(). At least 1.
inline unsigned usable_cores() {
  // Masks above CPU_SETSIZE (1024 processors) need a larger set: grow it
  // until the kernel's mask fits (EINVAL: too small).
  for (std::size_t cpus = CPU_SETSIZE; cpus <= (std::size_t{1} << 16); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(bytes, set);
    const int rc = sched_getaffinity(0, bytes, set);
    const int count = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (rc == 0) {
      if (count > 0) return static_cast<unsigned>(count);
      break;
    }
    if (errno != EINVAL) break;
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

}  // namespace zelv
