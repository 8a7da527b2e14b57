// Sends standard output to /dev/null while it lives (benchmarks silence the
// console lines of the code they measure).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace zelv_test {

struct QuietStdout {
  int saved;
  QuietStdout() {
    std::fflush(stdout);
    saved = ::dup(1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
  }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;
};

}  // namespace zelv_test
