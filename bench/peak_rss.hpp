// Peak resident memory of this process so far, in MiB (VmHWM), for the
// network benchmarks' memory counters; 0 when /proc cannot be read.
#pragma once

#include <fstream>
#include <string>

namespace zelv_bench {

inline long peak_rss_mib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  return 0;
}

}  // namespace zelv_bench
