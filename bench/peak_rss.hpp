// Peak resident memory of this process so far (VmHWM), for the benchmarks'
// memory counters; 0 when /proc cannot be read. `reset_peak_rss` starts the
// peak afresh from the current size (which it returns, in KiB), so that one
// benchmark's peak is not an earlier one's.
#pragma once

#include <cstring>
#include <fstream>
#include <string>

namespace zelv_bench {

// A line of /proc/self/status ("VmHWM:", "VmRSS:", "RssAnon:", ...), in KiB.
inline long status_kib(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  return 0;
}

inline long peak_rss_kib() { return status_kib("VmHWM:"); }

inline long peak_rss_mib() { return peak_rss_kib() / 1024; }

inline long reset_peak_rss() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_kib("VmRSS:");
}

}  // namespace zelv_bench
