// Helpers of the runtime's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace emu_test {

// The run with ZELV_CUDA_EMULATOR_DEVICES=0 (CTest's "without device" entry).
inline bool without_device() {
  const char* v = std::getenv("ZELV_CUDA_EMULATOR_DEVICES");
  return v && std::strcmp(v, "0") == 0;
}

}  // namespace emu_test

#define EMU_NEED_DEVICE() \
  if (::emu_test::without_device()) GTEST_SKIP() << "run without the emulated device"
