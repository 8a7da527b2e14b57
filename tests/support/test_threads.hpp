// Threads for tests that run networks: ZELV_TEST_THREADS when set (1 to
// compare with a serial run), else every core.
#pragma once

#include <cstdlib>

namespace zelv_test {

inline int test_threads() {
  const char* t = std::getenv("ZELV_TEST_THREADS");
  return t ? std::atoi(t) : 0;
}

}  // namespace zelv_test
