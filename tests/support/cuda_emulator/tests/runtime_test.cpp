// The emulated device's runtime: registration of nvcc's host code, the fat
// binary's PTX, memory, copies, streams, events, errors and the launch rules,
// through the CUDA runtime API as a program calls it.
#include <cuda_runtime_api.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tensor/cuda/backend.hpp"
#include "tensor/cuda/probe.hpp"
#include "tests/support/cuda_emulator/device_memory.hpp"
#include "tests/support/cuda_emulator/emulator.hpp"
#include "tests/support/cuda_emulator/fatbin.hpp"
#include "tests/support/cuda_emulator/registry.hpp"
#include "tests/support/cuda_emulator/tests/kernels.hpp"
#include "tests/support/cuda_emulator/tests/runtime_test_util.hpp"

namespace emu = zelv_cuda_emulator;
namespace fb = zelv_cuda_emulator::fatbin;

namespace {

// The fat binary images of the module that holds `kernel`.
std::vector<fb::Image> images_of(const void* kernel) {
  emu::FunctionRecord* f = emu::Registry::instance().function(kernel);
  EXPECT_NE(f, nullptr);
  if (!f) return {};
  auto data = fb::unwrap(f->module->wrapper());
  EXPECT_TRUE(data.ok()) << data.error();
  auto imgs = fb::images(*data);
  EXPECT_TRUE(imgs.ok()) << imgs.error();
  return imgs.ok() ? *imgs : std::vector<fb::Image>{};
}

struct DeviceBuffer {
  void* p = nullptr;
  explicit DeviceBuffer(std::size_t n) { EXPECT_EQ(cudaMalloc(&p, n), cudaSuccess); }
  ~DeviceBuffer() { cudaFree(p); }
  float* f() const { return static_cast<float*>(p); }
};

}  // namespace

// ---------------------------------------------------------------------------
// Registration and the fat binary

// nvcc's start-up code registered every kernel of the three modules; each
// module's fat binary is found again from its kernel.
TEST(EmulatedRuntime, RegistrationFindsTheFatBinaryAndItsPtx) {
  struct Case {
    const void* kernel;
    const char* entry;
    bool compressed;
  };
  const Case cases[] = {
      {emu_test::add_kernel(), "emu_add", true},  // default: zstd-compressed
      {emu_test::plain_kernel(), "emu_plain", false},       // -compress=false
  };
  for (const Case& c : cases) {
    const auto imgs = images_of(c.kernel);
    ASSERT_FALSE(imgs.empty());
    bool found = false;
    for (const fb::Image& i : imgs) {
      if (i.kind != fb::Kind::Ptx) continue;
      found = true;
      EXPECT_EQ(i.arch, 80u);
      EXPECT_EQ(i.compressed, c.compressed);
    }
    EXPECT_TRUE(found) << fb::describe(imgs);
    auto text = fb::ptx_for(imgs, 80, "the test module");
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_NE(text->find(".target sm_80"), std::string::npos);
    EXPECT_NE(text->find(".entry"), std::string::npos);
    EXPECT_NE(text->find(c.entry), std::string::npos) << *text;
    EXPECT_EQ(text->find('\0'), std::string::npos);
  }
  // The module of the sm_80-only source holds a cubin and no PTX.
  const auto imgs = images_of(emu_test::no_ptx_kernel());
  EXPECT_EQ(fb::describe(imgs), "sm_80 cubin");
  auto none = fb::ptx_for(imgs, 80, "the test module");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "no PTX for compute_80 in the test module (it holds sm_80 cubin): build with 80-virtual");
  // A newer PTX alone does not serve compute_80.
  std::vector<fb::Image> newer(1);
  newer[0].kind = fb::Kind::Ptx;
  newer[0].arch = 120;
  EXPECT_FALSE(fb::ptx_for(newer, 80, "m").ok());
}

// Containers with bad sizes or magic numbers are refused with a text, never
// read past their end.
TEST(EmulatedRuntime, BrokenFatBinariesAreRefused) {
  auto container = [](std::uint64_t body, std::vector<unsigned char> images) {
    std::vector<unsigned char> c(16);
    const std::uint32_t magic = 0xBA55ED50u;
    const std::uint16_t version = 1, header = 16;
    std::memcpy(&c[0], &magic, 4);
    std::memcpy(&c[4], &version, 2);
    std::memcpy(&c[6], &header, 2);
    std::memcpy(&c[8], &body, 8);
    c.insert(c.end(), images.begin(), images.end());
    c.resize(c.size() + 64);  // slack: nothing may be read from it
    return c;
  };
  auto image = [](std::uint32_t header, std::uint64_t payload, std::uint64_t flags, std::string text) {
    std::vector<unsigned char> i(std::max<std::uint32_t>(header, 64));
    const std::uint16_t kind = 1;
    const std::uint32_t arch = 80;
    std::memcpy(&i[0], &kind, 2);
    std::memcpy(&i[4], &header, 4);
    std::memcpy(&i[8], &payload, 8);
    std::memcpy(&i[28], &arch, 4);
    std::memcpy(&i[40], &flags, 8);
    i.insert(i.end(), text.begin(), text.end());
    return i;
  };
  const std::string ptx = ".version 9.0\n.target sm_80\n";
  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"whole", container(80 + ptx.size(), image(80, ptx.size(), 0, ptx)), nullptr},
      {"body past the limit", container(std::uint64_t{1} << 40, {}), "impossible sizes"},
      {"image header cut short", container(32, image(80, 0, 0, "")), "image header runs past"},
      {"payload past the end", container(80 + ptx.size(), image(80, 4096, 0, ptx)), "image runs past"},
      {"header size too small", container(64 + ptx.size(), image(8, ptx.size(), 0, ptx)), "image runs past"},
      {"compressed garbage", container(80 + ptx.size(), image(80, ptx.size(), 0x8000, ptx)), "no size"},
  };
  for (const Case& c : cases) {
    auto imgs = fb::images(c.bytes.data(), 1 << 20);
    if (imgs.ok()) {
      auto text = fb::ptx_for(*imgs, 80, "m");
      if (!c.error) {
        ASSERT_TRUE(text.ok()) << c.what << ": " << text.error();
        EXPECT_EQ(*text, ptx) << c.what;
      } else {
        ASSERT_FALSE(text.ok()) << c.what;
        EXPECT_NE(text.error().find(c.error), std::string::npos) << c.what << ": " << text.error();
      }
    } else {
      ASSERT_NE(c.error, nullptr) << c.what << ": " << imgs.error();
      EXPECT_NE(imgs.error().find(c.error), std::string::npos) << c.what << ": " << imgs.error();
    }
  }
  std::vector<unsigned char> wrong(64, 0);
  EXPECT_FALSE(fb::images(wrong.data()).ok());
  EXPECT_FALSE(fb::unwrap(wrong.data()).ok());
}

// A launch of a kernel whose module has no PTX fails with the runtime's
// code; the reason names the module and the fix.
TEST(EmulatedRuntime, ModuleWithoutPtxFailsItsLaunches) {
  EMU_NEED_DEVICE();
  DeviceBuffer out(4);
  emu::clear_last_report();
  testing::internal::CaptureStderr();
  EXPECT_EQ(emu_test::no_ptx(static_cast<int*>(out.p)), cudaErrorNoKernelImageForDevice);
  EXPECT_EQ(emu_test::no_ptx(static_cast<int*>(out.p)), cudaErrorNoKernelImageForDevice);
  const std::string said = testing::internal::GetCapturedStderr();
  const std::string report = emu::last_report();
  EXPECT_NE(report.find("no PTX for compute_80 in the module with kernel (anonymous namespace)::emu_no_ptx(int*)"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("build with 80-virtual"), std::string::npos) << report;
  EXPECT_NE(said.find(report), std::string::npos) << said;
  EXPECT_EQ(said.find(report), said.rfind(report)) << "printed once: " << said;
  EXPECT_STREQ(cudaGetErrorString(cudaErrorNoKernelImageForDevice),
               "no kernel image is available for execution on the device");
}

// A kernel using an instruction form the interpreter lacks fails its
// launches as a PTX the driver could not compile, naming the form; the
// other kernels of its module run.
TEST(EmulatedRuntime, AMissingInstructionFormFailsOnlyItsKernel) {
  EMU_NEED_DEVICE();
  DeviceBuffer out(4);
  ASSERT_EQ(cudaMemset(out.p, 0, 4), cudaSuccess);
  emu::clear_last_report();
  testing::internal::CaptureStderr();
  EXPECT_EQ(emu_test::lacking(static_cast<unsigned*>(out.p)), cudaErrorInvalidPtx);
  testing::internal::GetCapturedStderr();
  const std::string report = emu::last_report();
  EXPECT_NE(report.find("PTX of kernel (anonymous namespace)::emu_lacking(unsigned int*)"), std::string::npos) << report;
  EXPECT_NE(report.find("unsupported instruction form bfind.u32"), std::string::npos) << report;
  EXPECT_EQ(emu_test::beside_lacking(static_cast<unsigned*>(out.p)), cudaSuccess);
  unsigned v = 0;
  ASSERT_EQ(cudaMemcpy(&v, out.p, 4, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(v, 41u);
}

// A module holding a form its .target may not hold (stmatrix, sm_90, in a
// module for compute_80) is refused whole, as the driver's JIT refuses to
// compile it (the PTX ISA's "Target ISA Notes" of stmatrix): every kernel of
// it fails its launches, naming the form and the target it needs.
TEST(EmulatedRuntime, AFormAboveTheTargetFailsTheWholeModule) {
  EMU_NEED_DEVICE();
  DeviceBuffer out(32 * 4);
  ASSERT_EQ(cudaMemset(out.p, 0, 32 * 4), cudaSuccess);
  for (auto launch : {emu_test::above_target, emu_test::beside_above_target}) {
    emu::clear_last_report();
    testing::internal::CaptureStderr();
    EXPECT_EQ(launch(static_cast<unsigned*>(out.p)), cudaErrorInvalidPtx);
    testing::internal::GetCapturedStderr();
    const std::string report = emu::last_report();
    EXPECT_NE(report.find("Feature 'stmatrix' requires .target sm_90 or higher (the module's .target is sm_80)"),
              std::string::npos)
        << report;
  }
  unsigned v = 1;
  ASSERT_EQ(cudaMemcpy(&v, out.p, 4, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(v, 0u);  // neither ran
}

// ---------------------------------------------------------------------------
// Errors

TEST(EmulatedRuntime, LastErrorIsReadOnceAndPeekKeepsIt) {
  EMU_NEED_DEVICE();
  cudaGetLastError();
  void* p = nullptr;
  EXPECT_EQ(cudaFree(reinterpret_cast<void*>(0x10)), cudaErrorInvalidValue);
  EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidValue);
  EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  // Out of memory is not sticky: the next allocation works.
  const std::size_t too_much = emu::DeviceMemory::instance().capacity() + 1;
  EXPECT_EQ(cudaMalloc(&p, too_much), cudaErrorMemoryAllocation);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaMalloc(&p, 1024), cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(cudaFree(p), cudaSuccess);
  EXPECT_EQ(cudaFree(p), cudaErrorInvalidValue);  // freed twice
  cudaGetLastError();
  // The runtime's texts.
  const std::pair<cudaError_t, const char*> texts[] = {
      {cudaSuccess, "no error"},
      {cudaErrorInvalidValue, "invalid argument"},
      {cudaErrorMemoryAllocation, "out of memory"},
      {cudaErrorInvalidConfiguration, "invalid configuration argument"},
      {cudaErrorLaunchFailure, "unspecified launch failure"},
      {cudaErrorInvalidResourceHandle, "invalid resource handle"},
      {cudaErrorNoDevice, "no CUDA-capable device is detected"},
  };
  for (const auto& [code, text] : texts) EXPECT_STREQ(cudaGetErrorString(code), text);
  EXPECT_STREQ(cudaGetErrorName(cudaErrorLaunchFailure), "cudaErrorLaunchFailure");
}

// ---------------------------------------------------------------------------
// The device

TEST(EmulatedRuntime, DeviceSaysWhatItIs) {
  EMU_NEED_DEVICE();
  int count = 0;
  ASSERT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(cudaSetDevice(0), cudaSuccess);
  EXPECT_EQ(cudaSetDevice(1), cudaErrorInvalidDevice);
  cudaGetLastError();
  cudaDeviceProp prop{};
  ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
  EXPECT_STREQ(prop.name, "ZELV emulated CUDA device");
  EXPECT_EQ(prop.major, 8);
  EXPECT_EQ(prop.minor, 0);
  EXPECT_EQ(prop.totalGlobalMem, emu::DeviceMemory::instance().capacity());
  EXPECT_EQ(prop.maxThreadsPerBlock, 1024);
  EXPECT_EQ(prop.sharedMemPerBlock, 48u << 10);
  EXPECT_EQ(prop.sharedMemPerBlockOptin, 163u << 10);
  EXPECT_EQ(prop.warpSize, 32);
  const std::pair<cudaDeviceAttr, int> attrs[] = {
      {cudaDevAttrComputeCapabilityMajor, 8},      {cudaDevAttrComputeCapabilityMinor, 0},
      {cudaDevAttrMemoryPoolsSupported, 1},        {cudaDevAttrMaxThreadsPerBlock, 1024},
      {cudaDevAttrMaxBlockDimZ, 64},               {cudaDevAttrMaxGridDimX, 2147483647},
      {cudaDevAttrMaxGridDimY, 65535},             {cudaDevAttrWarpSize, 32},
      {cudaDevAttrMaxSharedMemoryPerBlock, 49152}, {cudaDevAttrMaxSharedMemoryPerBlockOptin, 166912},
  };
  for (const auto& [attr, want] : attrs) {
    int v = -1;
    EXPECT_EQ(cudaDeviceGetAttribute(&v, attr, 0), cudaSuccess) << attr;
    EXPECT_EQ(v, want) << attr;
  }
  int v = 0;
  EXPECT_EQ(cudaDeviceGetAttribute(&v, cudaDevAttrMaxThreadsPerBlock, 1), cudaErrorInvalidDevice);
  cudaGetLastError();
}

// ZELV_CUDA_EMULATOR_CAPABILITY: the capability the properties and both
// attribute queries report, read at each query; a value of another form
// (a part below 8.0, a missing digit, words) leaves 8.0.
TEST(EmulatedRuntime, CapabilitySettingChangesWhatTheDeviceReports) {
  EMU_NEED_DEVICE();
  const char* before = std::getenv("ZELV_CUDA_EMULATOR_CAPABILITY");
  const std::string kept = before ? before : "";
  const std::pair<const char*, int> cases[] = {
      {nullptr, 80}, {"", 80}, {"86", 86}, {"8.9", 89}, {"90", 90}, {"80", 80},
      {"75", 80},    {"8", 80}, {"8.", 80}, {"860", 80}, {"sm_86", 80},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value ? value : "(unset)");
    if (value)
      setenv("ZELV_CUDA_EMULATOR_CAPABILITY", value, 1);
    else
      unsetenv("ZELV_CUDA_EMULATOR_CAPABILITY");
    cudaDeviceProp prop{};
    ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
    EXPECT_EQ(prop.major * 10 + prop.minor, want);
    int major = -1, minor = -1;
    EXPECT_EQ(cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, 0), cudaSuccess);
    EXPECT_EQ(cudaDeviceGetAttribute(&minor, cudaDevAttrComputeCapabilityMinor, 0), cudaSuccess);
    EXPECT_EQ(major * 10 + minor, want);
  }
  if (before)
    setenv("ZELV_CUDA_EMULATOR_CAPABILITY", kept.c_str(), 1);
  else
    unsetenv("ZELV_CUDA_EMULATOR_CAPABILITY");
}

// The back end's own probe and NVML reader, through the seam this library
// installs before main: the emulated device, and its memory as used.
TEST(EmulatedRuntime, TheBackEndsProbeAndNvmlSeeTheEmulatedDevice) {
  EMU_NEED_DEVICE();
  const auto probe = zelv_tensor::cuda::probe_device(0);
  EXPECT_TRUE(probe.usable) << probe.reason;
  EXPECT_EQ(probe.name, "ZELV emulated CUDA device");
  EXPECT_FALSE(zelv_tensor::cuda::probe_device(1).usable);
  void* p = nullptr;
  ASSERT_EQ(cudaMalloc(&p, 64 << 20), cudaSuccess);
  auto mem = zelv_tensor::cuda::free_memory(0);
  ASSERT_TRUE(mem.ok()) << mem.error();
  EXPECT_EQ(mem->name, "ZELV emulated CUDA device");
  EXPECT_EQ(mem->total, emu::DeviceMemory::instance().capacity());
  EXPECT_EQ(mem->free, mem->total - emu::DeviceMemory::instance().used());
  EXPECT_LE(mem->free, mem->total - (64u << 20));
  cudaFree(p);
  // Other libraries are opened as ever.
  const auto& seam = zelv_tensor::cuda::driver_seam();
  EXPECT_EQ(seam.open("/nonexistent/libfoo.so", 1), nullptr);
}

// With ZELV_CUDA_EMULATOR_DEVICES=0 the process is one on a machine without
// a driver: the probe says so and the runtime finds no device.
TEST(EmulatedRuntime, WithoutDeviceTheProcessHasNoDriver) {
  if (!emu_test::without_device()) {
    // This process has the device: the test runs in a child of its own
    // without it, whose output is shown when it fails.
    const std::string command =
        "ZELV_CUDA_EMULATOR_DEVICES=0 /proc/" + std::to_string(::getpid()) +
        "/exe --gtest_filter=EmulatedRuntime.WithoutDeviceTheProcessHasNoDriver 2>&1";
    FILE* child = ::popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, child)) out.append(buf, n);
    const int status = ::pclose(child);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    return;
  }
  const auto probe = zelv_tensor::cuda::probe_device(0);
  EXPECT_FALSE(probe.usable);
  EXPECT_EQ(probe.reason, "no NVIDIA driver (libcuda.so.1 not found)");
  auto mem = zelv_tensor::cuda::free_memory(0);
  ASSERT_FALSE(mem.ok());
  EXPECT_EQ(mem.error(), "NVML not found (libnvidia-ml.so.1)");
  int count = 7;
  EXPECT_EQ(cudaGetDeviceCount(&count), cudaErrorNoDevice);
  EXPECT_EQ(count, 0);
  void* p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, 16), cudaErrorNoDevice);
  cudaGetLastError();
}

// ---------------------------------------------------------------------------
// Memory and copies

// Copies and memsets are checked as kernel accesses are: inside one live
// allocation (memcheck) and, for device bytes read, written before
// (initcheck). A refused copy changes nothing and says why.
TEST(EmulatedRuntime, CopiesAreCheckedAgainstTheAllocations) {
  EMU_NEED_DEVICE();
  std::vector<float> host(64, 1.5f), back(64, 0.0f);
  void* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 64 * sizeof(float)), cudaSuccess);
  auto* df = static_cast<float*>(d);
  struct Case {
    const char* what;
    void* dst;
    const void* src;
    std::size_t bytes;
    cudaMemcpyKind kind;
    const char* report;  // nullptr: the copy is fine
  };
  const Case cases[] = {
      {"read before any write", back.data(), d, 16, cudaMemcpyDeviceToHost, "read of uninitialised device memory"},
      {"upload past the end", d, host.data(), 65 * sizeof(float), cudaMemcpyHostToDevice,
       "access outside any live allocation"},
      {"upload", d, host.data(), 32 * sizeof(float), cudaMemcpyHostToDevice, nullptr},
      {"download of what was written", back.data(), d, 32 * sizeof(float), cudaMemcpyDeviceToHost, nullptr},
      {"download reaching unwritten bytes", back.data(), d, 33 * sizeof(float), cudaMemcpyDeviceToHost,
       "read of uninitialised device memory"},
      {"device to device inside", df + 32, df, 32 * sizeof(float), cudaMemcpyDeviceToDevice, nullptr},
      {"device to device past the end", df + 33, df, 32 * sizeof(float), cudaMemcpyDeviceToDevice,
       "access outside any live allocation"},
      {"direction found from the pointers", back.data(), df + 32, 32 * sizeof(float), cudaMemcpyDefault, nullptr},
      {"host pointer as the device side", back.data(), host.data(), 16, cudaMemcpyDeviceToHost,
       "access outside any live allocation"},
  };
  for (const Case& c : cases) {
    emu::clear_last_report();
    testing::internal::CaptureStderr();
    const cudaError_t e = cudaMemcpy(c.dst, c.src, c.bytes, c.kind);
    const std::string said = testing::internal::GetCapturedStderr();
    if (!c.report) {
      EXPECT_EQ(e, cudaSuccess) << c.what << ": " << emu::last_report();
      EXPECT_EQ(said, "") << c.what;
    } else {
      EXPECT_EQ(e, cudaErrorInvalidValue) << c.what;
      EXPECT_NE(emu::last_report().find(c.report), std::string::npos) << c.what << ": " << emu::last_report();
      EXPECT_NE(said.find(emu::last_report()), std::string::npos) << c.what;
      EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue) << c.what;
    }
  }
  for (int i = 0; i < 64; ++i) EXPECT_EQ(back[i], i < 32 ? 1.5f : 0.0f) << i;
  // A memset writes (and so initialises) what it covers.
  EXPECT_EQ(cudaMemset(df + 32, 0, 32 * sizeof(float)), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(back.data(), d, 64 * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(back[40], 0.0f);
  EXPECT_EQ(cudaMemset(df + 1, 0, 64 * sizeof(float)), cudaErrorInvalidValue);
  cudaGetLastError();
  // After the free, the memory is refused as used after free.
  ASSERT_EQ(cudaFree(d), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(back.data(), d, 4, cudaMemcpyDeviceToHost), cudaErrorInvalidValue);
  EXPECT_NE(emu::last_report().find("use after free"), std::string::npos) << emu::last_report();
  cudaGetLastError();
}

// Pinned memory is host memory the copies may use on either side; the
// stream-ordered pool hands out device memory and reports what it holds.
TEST(EmulatedRuntime, PinnedMemoryAndThePool) {
  EMU_NEED_DEVICE();
  void* pinned = nullptr;
  ASSERT_EQ(cudaHostAlloc(&pinned, 4096, cudaHostAllocDefault), cudaSuccess);
  std::memset(pinned, 7, 4096);  // the host writes it unseen
  cudaStream_t s = nullptr;
  ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
  cudaMemPool_t pool = nullptr;
  ASSERT_EQ(cudaDeviceGetDefaultMemPool(&pool, 0), cudaSuccess);
  std::uint64_t keep = UINT64_MAX, got = 0, used = 0;
  ASSERT_EQ(cudaMemPoolSetAttribute(pool, cudaMemPoolAttrReleaseThreshold, &keep), cudaSuccess);
  ASSERT_EQ(cudaMemPoolGetAttribute(pool, cudaMemPoolAttrReleaseThreshold, &got), cudaSuccess);
  EXPECT_EQ(got, keep);
  ASSERT_EQ(cudaMemPoolGetAttribute(pool, cudaMemPoolAttrUsedMemCurrent, &used), cudaSuccess);
  const std::uint64_t before = used;
  void* d = nullptr;
  ASSERT_EQ(cudaMallocAsync(&d, 4096, s), cudaSuccess);
  ASSERT_EQ(cudaMemPoolGetAttribute(pool, cudaMemPoolAttrUsedMemCurrent, &used), cudaSuccess);
  EXPECT_EQ(used, before + 4096);
  EXPECT_EQ(cudaMemcpyAsync(d, pinned, 4096, cudaMemcpyHostToDevice, s), cudaSuccess);
  EXPECT_EQ(cudaMemcpyAsync(pinned, d, 4097, cudaMemcpyDeviceToHost, s), cudaErrorInvalidValue);  // past both
  cudaGetLastError();
  std::vector<unsigned char> back(4096);
  EXPECT_EQ(cudaMemcpyAsync(back.data(), d, 4096, cudaMemcpyDeviceToHost, s), cudaSuccess);
  EXPECT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  EXPECT_EQ(back[4095], 7);
  EXPECT_EQ(cudaMemPoolTrimTo(pool, 0), cudaSuccess);
  EXPECT_EQ(cudaFreeAsync(d, s), cudaSuccess);
  ASSERT_EQ(cudaMemPoolGetAttribute(pool, cudaMemPoolAttrUsedMemCurrent, &used), cudaSuccess);
  EXPECT_EQ(used, before);
  EXPECT_EQ(cudaFreeAsync(d, s), cudaErrorInvalidValue);
  cudaGetLastError();
  // Out of memory in the pool is not sticky either.
  EXPECT_EQ(cudaMallocAsync(&d, emu::DeviceMemory::instance().capacity() + 1, s), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaMallocAsync(&d, 16, s), cudaSuccess);
  EXPECT_EQ(cudaFreeAsync(d, s), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(pinned), cudaErrorInvalidValue);
  cudaGetLastError();
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

// New device memory reads as zeros, at the heap's sizes (below 1 MiB) and
// the mapped ones, also where the host memory under it held other bytes
// before: a sampled launch leaves what its blocks not run would have
// written as it was, and the launches after it read that, so it must not
// depend on what the process did before. Each size is filled with 0xab and
// freed, the quarantine pushed out by a block larger than it (so the freed
// memory is given back to the host and may be handed out again), and the
// size allocated anew.
TEST(EmulatedRuntime, NewMemoryReadsAsZeros) {
  EMU_NEED_DEVICE();
  const std::size_t past_quarantine = (std::size_t{512} << 20) + 4096;
  if (emu::DeviceMemory::instance().capacity() < 2 * past_quarantine) GTEST_SKIP() << "a device of 1 GiB or more";
  for (const std::size_t n : {std::size_t{1}, std::size_t{200}, std::size_t{4096}, std::size_t{65535},
                              (std::size_t{1} << 20) - 1, std::size_t{1} << 20, std::size_t{3} << 20}) {
    SCOPED_TRACE(std::to_string(n) + " bytes");
    for (int round = 0; round < 2; ++round) {
      void* d = nullptr;
      ASSERT_EQ(cudaMalloc(&d, n), cudaSuccess);
      // device addresses are host addresses (device_memory.hpp): read as the host
      const auto* bytes = static_cast<const unsigned char*>(d);
      EXPECT_EQ(std::count(bytes, bytes + n, 0), static_cast<std::ptrdiff_t>(n)) << "round " << round;
      ASSERT_EQ(cudaMemset(d, 0xab, n), cudaSuccess);
      ASSERT_EQ(cudaFree(d), cudaSuccess);
      void* flush = nullptr;
      ASSERT_EQ(cudaMalloc(&flush, past_quarantine), cudaSuccess);
      ASSERT_EQ(cudaFree(flush), cudaSuccess);
    }
  }
}

// ---------------------------------------------------------------------------
// Streams and events

TEST(EmulatedRuntime, StreamsAndEventsAreHandlesWithTheRuntimesRules) {
  EMU_NEED_DEVICE();
  cudaStream_t s = nullptr;
  cudaEvent_t timed = nullptr, untimed = nullptr;
  ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
  ASSERT_EQ(cudaEventCreate(&timed), cudaSuccess);
  ASSERT_EQ(cudaEventCreateWithFlags(&untimed, cudaEventDisableTiming), cudaSuccess);
  // Never recorded: synchronising returns at once.
  EXPECT_EQ(cudaEventSynchronize(untimed), cudaSuccess);
  EXPECT_EQ(cudaEventRecord(timed, s), cudaSuccess);
  EXPECT_EQ(cudaEventRecord(untimed, s), cudaSuccess);
  EXPECT_EQ(cudaEventSynchronize(timed), cudaSuccess);
  EXPECT_EQ(cudaEventQuery(untimed), cudaSuccess);
  EXPECT_EQ(cudaStreamWaitEvent(nullptr, untimed, 0), cudaSuccess);
  float ms = -1;
  EXPECT_EQ(cudaEventElapsedTime(&ms, timed, timed), cudaSuccess);
  EXPECT_EQ(ms, 0.0f);
  EXPECT_EQ(cudaEventElapsedTime(&ms, timed, untimed), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  EXPECT_EQ(cudaStreamSynchronize(cudaStreamPerThread), cudaSuccess);
  EXPECT_EQ(cudaEventCreateWithFlags(&untimed, 0x100), cudaErrorInvalidValue);
  // Destroyed handles are refused.
  EXPECT_EQ(cudaEventDestroy(timed), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
  EXPECT_EQ(cudaStreamSynchronize(s), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaEventRecord(timed, nullptr), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaStreamDestroy(s), cudaErrorInvalidResourceHandle);
  void* p = nullptr;
  EXPECT_EQ(cudaMallocAsync(&p, 16, s), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
}

// ---------------------------------------------------------------------------
// Launch rules

// Block and grid shapes outside sm_80's limits fail the launch as the
// runtime fails it, before anything runs.
TEST(EmulatedRuntime, LaunchConfigurationIsChecked) {
  EMU_NEED_DEVICE();
  DeviceBuffer a(64 * sizeof(float)), b(64 * sizeof(float));
  struct Case {
    dim3 grid, block;
  };
  const Case bad[] = {
      {dim3(1), dim3(1025)},          {dim3(1), dim3(0)},         {dim3(1), dim3(1, 1, 65)},
      {dim3(1), dim3(32, 32, 2)},     {dim3(1), dim3(1, 1025, 1)}, {dim3(0), dim3(32)},
      {dim3(1, 65536, 1), dim3(32)},  {dim3(1, 1, 65536), dim3(32)},
  };
  for (const Case& c : bad) {
    EXPECT_EQ(emu_test::add(a.f(), b.f(), 64, c.grid, c.block), cudaErrorInvalidConfiguration)
        << c.grid.x << "x" << c.grid.y << "x" << c.grid.z << " blocks of " << c.block.x << "x" << c.block.y << "x"
        << c.block.z;
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // read by the launch helper
  }
  cudaStream_t gone = nullptr;
  ASSERT_EQ(cudaStreamCreate(&gone), cudaSuccess);
  ASSERT_EQ(cudaStreamDestroy(gone), cudaSuccess);
  EXPECT_EQ(emu_test::add(a.f(), b.f(), 64, dim3(1), dim3(64), gone), cudaErrorInvalidResourceHandle);
}
