// Runs a shell command line and returns what it wrote to standard output.
#pragma once

#include <cstdio>
#include <string>

namespace zelv_test {

inline std::string command_output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace zelv_test
