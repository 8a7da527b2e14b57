// Kernels compiled by nvcc run end to end on the emulated device through
// <<<>>> and cudaLaunchKernel: the packed arguments, the dynamic shared
// memory rules, a faulting kernel's report, and the size of the worker pool.
#include <cuda_runtime_api.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/cuda_emulator/emulator.hpp"
#include "tests/support/cuda_emulator/tests/kernels.hpp"
#include "tests/support/cuda_emulator/tests/runtime_test_util.hpp"
#include "tests/support/cuda_emulator/threads.hpp"

namespace emu = zelv_cuda_emulator;

namespace {

template <class T>
struct Buffer {
  T* p = nullptr;
  std::size_t n;
  explicit Buffer(std::size_t count) : n(count) {
    void* v = nullptr;
    EXPECT_EQ(cudaMalloc(&v, n * sizeof(T)), cudaSuccess);
    p = static_cast<T*>(v);
  }
  Buffer(const std::vector<T>& host) : Buffer(host.size()) { put(host); }
  ~Buffer() { cudaFree(p); }
  void put(const std::vector<T>& host) {
    EXPECT_EQ(cudaMemcpy(p, host.data(), n * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
  }
  std::vector<T> get() const {
    std::vector<T> host(n);
    EXPECT_EQ(cudaMemcpy(host.data(), p, n * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess)
        << emu::last_report();
    return host;
  }
};

}  // namespace

// Grids of several shapes cover the array exactly once; the tail past n is
// left alone.
TEST(EmulatedLaunch, ChevronLaunchRunsTheKernel) {
  EMU_NEED_DEVICE();
  const int n = 1000;
  std::vector<float> a(n), b(n);
  for (int i = 0; i < n; ++i) {
    a[i] = static_cast<float>(i);
    b[i] = 0.5f * static_cast<float>(i % 7);
  }
  struct Case {
    unsigned blocks, threads;
  };
  const Case cases[] = {{4, 256}, {1000, 1}, {8, 128}, {1, 1024}};
  for (const Case& c : cases) {
    Buffer<float> da(a), db(b);
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
    ASSERT_EQ(emu_test::add(da.p, db.p, n, dim3(c.blocks), dim3(c.threads), s), cudaSuccess) << emu::last_report();
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    const auto out = da.get();
    for (int i = 0; i < n; ++i) ASSERT_EQ(out[i], a[i] + b[i]) << c.blocks << "x" << c.threads << " at " << i;
    cudaStreamDestroy(s);
  }
  // The runtime's own launch call, with the argument array a stub builds.
  Buffer<float> da(a), db(b);
  int count = n;
  float* pa = da.p;
  const float* pb = db.p;
  void* args[] = {&pa, &pb, &count};
  ASSERT_EQ(cudaLaunchKernel(emu_test::add_kernel(), dim3(1), dim3(1000), args, 0, nullptr), cudaSuccess)
      << emu::last_report();
  EXPECT_EQ(da.get()[999], a[999] + b[999]);
  EXPECT_EQ(cudaLaunchKernel(reinterpret_cast<const void*>(&emu_test::without_device), dim3(1), dim3(1), args, 0, nullptr),
            cudaErrorInvalidDeviceFunction);
  cudaGetLastError();
}

// Arguments of every size and alignment reach the kernel as passed (a
// struct by value with padding, a float after it, a pointer).
TEST(EmulatedLaunch, ArgumentsArePackedAsTheKernelDeclaresThem) {
  EMU_NEED_DEVICE();
  Buffer<double> out(8);
  emu_test::Mixed m{};
  m.c = -5;
  m.d = 1.0 / 3.0;
  m.i[0] = 7;
  m.i[1] = -2147483647;
  m.i[2] = 65536;
  m.s = -300;
  ASSERT_EQ(emu_test::mixed(m, 2.5f, out.p), cudaSuccess) << emu::last_report();
  const auto got = out.get();
  const double want[] = {-5, 1.0 / 3.0, 7, -2147483647, 65536, -300, double(sizeof(emu_test::Mixed)), 2.5};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i], want[i]) << i;
  // The other module, whose fat binary is not compressed.
  Buffer<int> one(1);
  ASSERT_EQ(emu_test::plain(one.p), cudaSuccess) << emu::last_report();
  EXPECT_EQ(one.get()[0], 1);
}

// More than 48 KiB of shared memory per block needs the kernel's attribute
// first; the attribute goes up to 163 KiB less the kernel's static shared
// memory. A launch past its limit fails as the runtime fails it.
TEST(EmulatedLaunch, DynamicSharedMemoryFollowsThe48KiBRule) {
  EMU_NEED_DEVICE();
  Buffer<float> out(1024);
  auto reversed = [&](unsigned threads) {
    const auto got = out.get();
    for (unsigned i = 0; i < threads; ++i)
      if (got[i] != static_cast<float>(threads - 1 - i)) return false;
    return true;
  };
  cudaFuncAttributes fa{};
  ASSERT_EQ(cudaFuncGetAttributes(&fa, emu_test::reverse_static_kernel()), cudaSuccess) << emu::last_report();
  EXPECT_EQ(fa.sharedSizeBytes, 32768u);
  EXPECT_EQ(fa.maxDynamicSharedSizeBytes, 16384);
  ASSERT_EQ(cudaFuncGetAttributes(&fa, emu_test::reverse_dynamic_kernel()), cudaSuccess);
  EXPECT_EQ(fa.sharedSizeBytes, 0u);
  EXPECT_EQ(fa.maxDynamicSharedSizeBytes, 49152);

  struct Case {
    const char* what;
    bool static_kernel;
    int attribute;  // -1: left as it is
    cudaError_t set;
    std::size_t shared;
    cudaError_t launch;
  };
  const Case cases[] = {
      {"small", false, -1, cudaSuccess, 1024, cudaSuccess},
      {"48 KiB exactly", false, -1, cudaSuccess, 48 << 10, cudaSuccess},
      {"past 48 KiB without the attribute", false, -1, cudaSuccess, (48 << 10) + 4, cudaErrorInvalidValue},
      {"64 KiB with it", false, 64 << 10, cudaSuccess, 64 << 10, cudaSuccess},
      {"past the attribute", false, -1, cudaSuccess, (64 << 10) + 4, cudaErrorInvalidValue},
      {"the attribute at 163 KiB", false, 163 << 10, cudaSuccess, 163 << 10, cudaSuccess},
      {"the attribute past 163 KiB", false, (163 << 10) + 1, cudaErrorInvalidValue, 1024, cudaSuccess},
      {"a negative attribute", false, -2, cudaErrorInvalidValue, 1024, cudaSuccess},
      {"beside 32 KiB static", true, -1, cudaSuccess, 16 << 10, cudaSuccess},
      {"past 48 KiB in all", true, -1, cudaSuccess, (16 << 10) + 4, cudaErrorInvalidValue},
      {"static plus the attribute's most", true, (163 - 32) << 10, cudaSuccess, (163 - 32) << 10, cudaSuccess},
      {"static plus more", true, ((163 - 32) << 10) + 4, cudaErrorInvalidValue, 1024, cudaSuccess},
  };
  for (const Case& c : cases) {
    const void* k = c.static_kernel ? emu_test::reverse_static_kernel() : emu_test::reverse_dynamic_kernel();
    if (c.attribute != -1) {
      EXPECT_EQ(cudaFuncSetAttribute(k, cudaFuncAttributeMaxDynamicSharedMemorySize, c.attribute), c.set) << c.what;
      cudaGetLastError();
    }
    cudaMemset(out.p, 0, 1024 * sizeof(float));
    emu::clear_last_report();
    const cudaError_t e = c.static_kernel ? emu_test::reverse_static(out.p, 256, c.shared)
                                          : emu_test::reverse_dynamic(out.p, 256, c.shared);
    EXPECT_EQ(e, c.launch) << c.what << ": " << emu::last_report();
    if (e == cudaSuccess) {
      EXPECT_TRUE(reversed(256)) << c.what;
    }
  }
}

// A kernel writing past its allocation: the launch fails with the runtime's
// generic code and text, the sanitizer's report names the kernel and is
// printed once, and the device serves the next launch.
TEST(EmulatedLaunch, AFaultingKernelFailsItsLaunchWithTheReport) {
  EMU_NEED_DEVICE();
  Buffer<float> a(16);
  emu::clear_last_report();
  testing::internal::CaptureStderr();
  EXPECT_EQ(emu_test::write_past(a.p, 16), cudaErrorLaunchFailure);
  const std::string said = testing::internal::GetCapturedStderr();
  const std::string report = emu::last_report();
  EXPECT_NE(report.find("emu_write_past"), std::string::npos) << report;
  EXPECT_EQ(said, "emulated CUDA device: " + report + "\n");
  EXPECT_STREQ(cudaGetErrorString(cudaErrorLaunchFailure), "unspecified launch failure");
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  // The back end's error text carries the report.
  emu::clear_last_report();
  testing::internal::CaptureStderr();
  const std::string text = emu_test::write_past_through_back_end(a.p, 16);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(text, "emu_write_past kernel: unspecified launch failure (" + emu::last_report() + ")");
  // Not sticky.
  Buffer<float> x(std::vector<float>(16, 1.0f)), y(std::vector<float>(16, 2.0f));
  ASSERT_EQ(emu_test::add(x.p, y.p, 16, dim3(1), dim3(16)), cudaSuccess) << emu::last_report();
  EXPECT_EQ(x.get()[15], 3.0f);
}

// The worker pool follows the processors the process may run on (a 2-core
// CI runner's cpuset, taskset), not the machine's count;
// ZELV_CUDA_EMULATOR_THREADS, when it is a number above 0, sets it.
TEST(EmulatedLaunch, WorkerThreadsFollowTheAffinityMask) {
  const char* saved = std::getenv("ZELV_CUDA_EMULATOR_THREADS");
  const std::optional<std::string> kept = saved ? std::optional<std::string>(saved) : std::nullopt;
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  int first = 0;
  while (!CPU_ISSET(first, &mine)) ++first;
  struct Case {
    const char* value;  // nullptr: unset
    unsigned want;
  };
  for (const Case& c : {Case{nullptr, 1}, Case{"", 1}, Case{"3", 3}, Case{"0", 1}, Case{"-2", 1},
                        Case{"many", 1}, Case{"1000", 64}}) {
    if (c.value) setenv("ZELV_CUDA_EMULATOR_THREADS", c.value, 1);
    else unsetenv("ZELV_CUDA_EMULATOR_THREADS");
    unsigned seen = 0;
    std::thread t([&] {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(first, &one);
      if (sched_setaffinity(0, sizeof one, &one) == 0) seen = emu::worker_threads();
    });
    t.join();
    EXPECT_EQ(seen, c.want) << "ZELV_CUDA_EMULATOR_THREADS=" << (c.value ? c.value : "(unset)");
  }
  unsetenv("ZELV_CUDA_EMULATOR_THREADS");
  EXPECT_EQ(emu::worker_threads(), std::min<unsigned>(CPU_COUNT(&mine), 64));
  if (kept) setenv("ZELV_CUDA_EMULATOR_THREADS", kept->c_str(), 1);
}
