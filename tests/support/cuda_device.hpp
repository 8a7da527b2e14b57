// Tests that need a CUDA device. ZELV_NEED_CUDA() at the top of a test skips
// it where no device can be opened (no driver, no GPU, a build without the
// CUDA back end) and counts it; once the run ends the count is printed as
// "no CUDA device: N tests not run", so a run without a GPU says plainly
// what it did not check.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>

#include "tensor/device.hpp"

namespace zelv_test {

inline std::atomic<int> cuda_tests_not_run{0};

class NoCudaDeviceReport : public ::testing::EmptyTestEventListener {
  void OnTestProgramEnd(const ::testing::UnitTest&) override {
    if (cuda_tests_not_run > 0) std::printf("no CUDA device: %d tests not run\n", cuda_tests_not_run.load());
  }
};

inline const bool cuda_report_registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new NoCudaDeviceReport);
  return true;
}();

}  // namespace zelv_test

#define ZELV_NEED_CUDA()                                               \
  do {                                                                 \
    auto zelv_cuda_device = ::zelv_tensor::Device::cuda(0);            \
    if (!zelv_cuda_device.ok()) {                                      \
      (void)::zelv_test::cuda_report_registered;                       \
      ++::zelv_test::cuda_tests_not_run;                               \
      GTEST_SKIP() << "no CUDA device: " << zelv_cuda_device.error();  \
    }                                                                  \
  } while (0)
