// The CUDA runtime functions of the emulated device: errors, the device and
// its properties, memory (plain, stream-ordered pool, pinned), copies and
// memsets, streams and events. Work runs at once in the calling thread, or,
// in the queued mode, on the scheduler's streams (runtime_async.hpp), with
// the host synchronisation each call has on a real device.
#include <cuda_runtime_api.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "tests/support/cuda_emulator/counters.hpp"
#include "tests/support/cuda_emulator/device_memory.hpp"
#include "tests/support/cuda_emulator/emulator.hpp"
#include "tests/support/cuda_emulator/runtime_async.hpp"
#include "tests/support/cuda_emulator/runtime_state.hpp"
struct CUmemPoolHandle_st {
  std::mutex mu;
  std::uint64_t release_threshold = 0;
  std::uint64_t used_high = 0;
  std::unordered_map<const void*, std::size_t> live;  // allocations made through the pool
  std::size_t used = 0;
};

namespace zelv_cuda_emulator {
namespace {

thread_local cudaError_t t_last = cudaSuccess;
// Trivially destructible: runtime calls made while the thread's other
// thread_local objects are torn down (the back end frees then) still find it.
constexpr std::size_t kThreadReportBytes = 4096;
thread_local char t_report[kThreadReportBytes];

std::mutex g_report_mu;
std::string* g_report = new std::string();  // never destroyed

std::mutex g_handles_mu;
auto* g_streams = new std::unordered_set<const CUstream_st*>();
auto* g_events = new std::unordered_set<const CUevent_st*>();

CUmemPoolHandle_st& default_pool() {
  static auto* p = new CUmemPoolHandle_st();  // never destroyed
  return *p;
}

DeviceMemory& memory() { return DeviceMemory::instance(); }

bool valid_event(cudaEvent_t e) {
  std::lock_guard lock(g_handles_mu);
  return e && g_events->count(e);
}

// The device calls below all need the device first.
#define ZELV_EMU_NEED_DEVICE() \
  if (!::zelv_cuda_emulator::runtime::device_present()) return ::zelv_cuda_emulator::runtime::fail(cudaErrorNoDevice)

struct ErrorText {
  cudaError_t code;
  const char* name;
  const char* text;
};
constexpr ErrorText kErrors[] = {
    {cudaSuccess, "cudaSuccess", "no error"},
    {cudaErrorInvalidValue, "cudaErrorInvalidValue", "invalid argument"},
    {cudaErrorMemoryAllocation, "cudaErrorMemoryAllocation", "out of memory"},
    {cudaErrorInitializationError, "cudaErrorInitializationError", "initialization error"},
    {cudaErrorInvalidConfiguration, "cudaErrorInvalidConfiguration", "invalid configuration argument"},
    {cudaErrorInvalidDevicePointer, "cudaErrorInvalidDevicePointer", "invalid device pointer"},
    {cudaErrorInvalidMemcpyDirection, "cudaErrorInvalidMemcpyDirection", "invalid copy direction for memcpy"},
    {cudaErrorMissingConfiguration, "cudaErrorMissingConfiguration", "__global__ function call is not configured"},
    {cudaErrorInvalidDeviceFunction, "cudaErrorInvalidDeviceFunction", "invalid device function"},
    {cudaErrorNoDevice, "cudaErrorNoDevice", "no CUDA-capable device is detected"},
    {cudaErrorInvalidDevice, "cudaErrorInvalidDevice", "invalid device ordinal"},
    {cudaErrorInvalidKernelImage, "cudaErrorInvalidKernelImage", "device kernel image is invalid"},
    {cudaErrorNoKernelImageForDevice, "cudaErrorNoKernelImageForDevice",
     "no kernel image is available for execution on the device"},
    {cudaErrorInvalidPtx, "cudaErrorInvalidPtx", "a PTX JIT compilation failed"},
    {cudaErrorInvalidResourceHandle, "cudaErrorInvalidResourceHandle", "invalid resource handle"},
    {cudaErrorNotReady, "cudaErrorNotReady", "device not ready"},
    {cudaErrorIllegalAddress, "cudaErrorIllegalAddress", "an illegal memory access was encountered"},
    {cudaErrorLaunchOutOfResources, "cudaErrorLaunchOutOfResources", "too many resources requested for launch"},
    {cudaErrorLaunchFailure, "cudaErrorLaunchFailure", "unspecified launch failure"},
    {cudaErrorNotSupported, "cudaErrorNotSupported", "operation not supported"},
    {cudaErrorUnknown, "cudaErrorUnknown", "unknown error"},
};

const ErrorText* find_error(cudaError_t e) {
  for (const ErrorText& t : kErrors)
    if (t.code == e) return &t;
  return nullptr;
}

// One copy's checks and bytes: each side that lies in the emulator's memory
// must lie inside one live allocation; device bytes read must have been
// written. Pinned host memory counts as written (the host writes it unseen).
async::Outcome move_bytes(const char* who, void* dst, const void* src, std::size_t n, bool dst_device,
                          bool src_device, bool dst_ours, bool src_ours) {
  // The host side of a copy is checked where it is the emulator's (pinned).
  if (src_device || src_ours) {
    std::string r = memory().check_host_access(who, src, n, /*read=*/src_device, /*write=*/false);
    if (!r.empty()) return {cudaErrorInvalidValue, std::move(r)};
  }
  if (dst_device || dst_ours) {
    std::string r = memory().check_host_access(who, dst, n, /*read=*/false, /*write=*/true);
    if (!r.empty()) return {cudaErrorInvalidValue, std::move(r)};
  }
  // a copy within the device moves device memory as a kernel would: the
  // counters file it beside the library calls
  if (src_device && dst_device && counters::enabled())
    counters::library_call("{\"library\":\"runtime\",\"call\":\"copy\",\"bytes\":" + std::to_string(n) + "}");
  std::memmove(dst, src, n);
  return {};
}

bool pinned(const void* p) {
  auto b = memory().find(reinterpret_cast<std::uintptr_t>(p), 1);
  return b && b->kind == MemoryKind::PinnedHost;
}

// A copy. `blocking`: cudaMemcpy, on the legacy default stream. Queued, the
// host waits as the runtime's "API synchronization behavior" documents: a
// blocking copy to host memory, any copy into pageable host memory, and a
// blocking one from pinned memory, return when done; one from pageable
// memory returns once the bytes are taken (staged); between host buffers it
// is done at once; others are queued.
cudaError_t copy(const char* who, void* dst, const void* src, std::size_t n, cudaMemcpyKind kind, cudaStream_t s,
                 bool blocking) {
  if (n == 0) return cudaSuccess;
  if (!dst || !src) return runtime::fail(cudaErrorInvalidValue, std::string(who) + ": a null pointer");
  const bool dst_ours = memory().find(reinterpret_cast<std::uintptr_t>(dst), 1) != nullptr;
  const bool src_ours = memory().find(reinterpret_cast<std::uintptr_t>(src), 1) != nullptr;
  bool dst_device = false, src_device = false;
  switch (kind) {
    case cudaMemcpyHostToHost: break;
    case cudaMemcpyHostToDevice: dst_device = true; break;
    case cudaMemcpyDeviceToHost: src_device = true; break;
    case cudaMemcpyDeviceToDevice: dst_device = src_device = true; break;
    case cudaMemcpyDefault: dst_device = dst_ours && !pinned(dst); src_device = src_ours && !pinned(src); break;
    default: return runtime::fail(cudaErrorInvalidMemcpyDirection);
  }
  if (!async::enabled() || (!src_device && !dst_device)) {
    async::Outcome o = move_bytes(who, dst, src, n, dst_device, src_device, dst_ours, src_ours);
    return o.code == cudaSuccess ? cudaSuccess : runtime::fail(o.code, std::move(o.report), true);
  }
  // bounds now; what was written, when the copy runs
  const std::pair<const void*, bool> sides[] = {{src, src_device || src_ours}, {dst, dst_device || dst_ours}};
  for (const auto& [p, ours] : sides)
    if (ours)
      if (std::string r = memory().check_host_access(who, p, n, false, false); !r.empty())
        return runtime::fail(cudaErrorInvalidValue, std::move(r), true);
  async::Host host = async::Host::Async;
  std::shared_ptr<std::vector<std::byte>> staged;
  if (!dst_device && (blocking || !dst_ours)) host = async::Host::Complete;
  if (!src_device && !src_ours) {
    const auto* b = static_cast<const std::byte*>(src);
    staged = std::make_shared<std::vector<std::byte>>(b, b + n);
  } else if (!src_device && blocking) {
    host = async::Host::Complete;
  }
  const cudaStream_t on = blocking ? nullptr : s;
  std::vector<async::Pinned> host_side;  // the host keeps its hands off these until the copy ran
  if (!src_device && src_ours) host_side.push_back({src, false});
  if (!dst_device && dst_ours) host_side.push_back({dst, true});
  return async::submit(
      on, who,
      [=] {
        return move_bytes(who, dst, staged ? staged->data() : src, n, dst_device, src_device, dst_ours,
                          !staged && src_ours);
      },
      host, false, std::move(host_side));
}

cudaError_t memset_checked(const char* who, void* dst, int value, std::size_t n, cudaStream_t s) {
  ZELV_EMU_NEED_DEVICE();
  if (n == 0) return cudaSuccess;
  auto work = [=] {
    std::string r = memory().check_host_access(who, dst, n, false, true);
    if (!r.empty()) return async::Outcome{cudaErrorInvalidValue, std::move(r)};
    if (counters::enabled() && memory().find(reinterpret_cast<std::uintptr_t>(dst), 1)->kind == MemoryKind::Device)
      counters::library_call("{\"library\":\"runtime\",\"call\":\"memset\",\"bytes\":" + std::to_string(n) + "}");
    std::memset(dst, value, n);
    return async::Outcome{};
  };
  if (!async::enabled()) return async::submit(s, who, work);
  if (std::string r = memory().check_host_access(who, dst, n, false, false); !r.empty())
    return runtime::fail(cudaErrorInvalidValue, std::move(r), true);
  // asynchronous, except into pinned host memory
  return async::submit(s, who, work, pinned(dst) ? async::Host::Complete : async::Host::Async);
}

cudaError_t device_malloc(const char* who, void** p, std::size_t n) {
  if (!p) return runtime::fail(cudaErrorInvalidValue);
  *p = nullptr;
  ZELV_EMU_NEED_DEVICE();
  if (n == 0) return cudaSuccess;
  *p = memory().allocate(n, MemoryKind::Device, who);
  if (!*p && async::enabled()) {
    // queued frees give their memory back when they run
    async::drain();
    *p = memory().allocate(n, MemoryKind::Device, who);
  }
  if (!*p)
    return runtime::fail(cudaErrorMemoryAllocation, std::string(who) + ": " + std::to_string(n) + " bytes asked, " +
                                                        std::to_string(memory().capacity() - memory().used()) +
                                                        " free on the emulated device");
  return cudaSuccess;
}

// The pool's account of a free (at the call: its figures follow the
// program's frees, as a real pool's do with work that keeps pace).
void pool_forget(void* p) {
  CUmemPoolHandle_st& pool = default_pool();
  std::lock_guard lock(pool.mu);
  if (auto it = pool.live.find(p); it != pool.live.end()) {
    pool.used -= it->second;
    pool.live.erase(it);
  }
}

cudaError_t not_live(const char* who, void* p) {
  return runtime::fail(cudaErrorInvalidValue, std::string(who) + ": " +
                                                  (memory().find(reinterpret_cast<std::uintptr_t>(p), 1)
                                                       ? "not the start of an allocation"
                                                       : "not a live device allocation (freed twice?)"));
}

// A free at once: cudaFree, which waits for the device first (queued work
// still using the memory then runs before it goes).
cudaError_t device_free(const char* who, void* p) {
  if (!p) return cudaSuccess;
  ZELV_EMU_NEED_DEVICE();
  async::drain();
  pool_forget(p);
  if (!memory().release(p, MemoryKind::Device)) return not_live(who, p);
  return cudaSuccess;
}

}  // namespace

bool install_driver_seam();  // probe_seam.cpp
namespace {
[[maybe_unused]] const bool g_seam_installed = install_driver_seam();
}  // namespace

// ---------------------------------------------------------------------------
// Shared state

namespace runtime {

bool device_present() {
  static const bool present = [] {
    const char* v = std::getenv("ZELV_CUDA_EMULATOR_DEVICES");
    return !(v && std::strcmp(v, "0") == 0);
  }();
  return present;
}

cudaError_t fail(cudaError_t e, std::string detail, bool fault, bool printed) {
  t_last = e;
  if (fault) {
    if (!printed) std::fprintf(stderr, "emulated CUDA device: %s\n", detail.c_str());
    std::lock_guard lock(g_report_mu);
    *g_report = detail;
  }
  const std::size_t n = std::min(detail.size(), kThreadReportBytes - 1);
  std::memcpy(t_report, detail.data(), n);
  t_report[n] = '\0';
  return e;
}

const char* thread_report() { return t_report; }

int capability() {
  const char* v = std::getenv("ZELV_CUDA_EMULATOR_CAPABILITY");
  if (!v || !*v) return 80;
  const bool digits = std::strlen(v) == 2 && v[0] >= '8' && v[0] <= '9' && v[1] >= '0' && v[1] <= '9';
  const bool dotted = std::strlen(v) == 3 && v[0] >= '8' && v[0] <= '9' && v[1] == '.' && v[2] >= '0' && v[2] <= '9';
  if (digits || dotted) return (v[0] - '0') * 10 + (v[digits ? 1 : 2] - '0');
  static std::once_flag told;
  std::call_once(told, [v] {
    std::fprintf(stderr, "emulated CUDA device: ZELV_CUDA_EMULATOR_CAPABILITY=%s is not a capability of 8.0 to 9.9 "
                         "(\"86\" or \"8.6\"); reporting 8.0\n", v);
  });
  return 80;
}

bool valid_stream(cudaStream_t s) {
  if (s == nullptr || s == cudaStreamLegacy || s == cudaStreamPerThread) return true;
  std::lock_guard lock(g_handles_mu);
  return g_streams->count(s) != 0;
}

}  // namespace runtime

std::string last_report() {
  std::lock_guard lock(g_report_mu);
  return *g_report;
}

void runtime::keep_fault(const std::string& report, bool printed) {
  if (!printed) std::fprintf(stderr, "emulated CUDA device: %s\n", report.c_str());
  std::lock_guard lock(g_report_mu);
  *g_report = report;
}

void clear_last_report() {
  std::lock_guard lock(g_report_mu);
  g_report->clear();
}

}  // namespace zelv_cuda_emulator

namespace emu = zelv_cuda_emulator;
namespace rt = zelv_cuda_emulator::runtime;

extern "C" {

// ---------------------------------------------------------------------------
// Errors

cudaError_t cudaGetLastError() {
  const cudaError_t e = emu::t_last;
  emu::t_last = cudaSuccess;
  return e;
}

cudaError_t cudaPeekAtLastError() { return emu::t_last; }

const char* cudaGetErrorString(cudaError_t e) {
  const emu::ErrorText* t = emu::find_error(e);
  return t ? t->text : "unrecognized error code";
}

const char* cudaGetErrorName(cudaError_t e) {
  const emu::ErrorText* t = emu::find_error(e);
  return t ? t->name : "cudaErrorUnknown";
}

// ---------------------------------------------------------------------------
// The device

cudaError_t cudaGetDeviceCount(int* count) {
  if (!count) return rt::fail(cudaErrorInvalidValue);
  *count = rt::device_present() ? 1 : 0;
  if (!rt::device_present()) return rt::fail(cudaErrorNoDevice);
  return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
  ZELV_EMU_NEED_DEVICE();
  return device == 0 ? cudaSuccess : rt::fail(cudaErrorInvalidDevice);
}

cudaError_t cudaGetDevice(int* device) {
  if (!device) return rt::fail(cudaErrorInvalidValue);
  ZELV_EMU_NEED_DEVICE();
  *device = 0;
  return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize() {
  ZELV_EMU_NEED_DEVICE();
  return emu::async::device_synchronize();
}

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
  if (!value) return rt::fail(cudaErrorInvalidValue);
  ZELV_EMU_NEED_DEVICE();
  if (device != 0) return rt::fail(cudaErrorInvalidDevice);
  switch (attr) {
    case cudaDevAttrMaxThreadsPerBlock: *value = rt::kMaxThreadsPerBlock; break;
    case cudaDevAttrMaxBlockDimX: *value = rt::kMaxBlockDim[0]; break;
    case cudaDevAttrMaxBlockDimY: *value = rt::kMaxBlockDim[1]; break;
    case cudaDevAttrMaxBlockDimZ: *value = rt::kMaxBlockDim[2]; break;
    case cudaDevAttrMaxGridDimX: *value = rt::kMaxGridDim[0]; break;
    case cudaDevAttrMaxGridDimY: *value = rt::kMaxGridDim[1]; break;
    case cudaDevAttrMaxGridDimZ: *value = rt::kMaxGridDim[2]; break;
    case cudaDevAttrMaxSharedMemoryPerBlock: *value = rt::kSharedPerBlock; break;
    case cudaDevAttrMaxSharedMemoryPerBlockOptin: *value = rt::kSharedPerBlockOptin; break;
    case cudaDevAttrMaxSharedMemoryPerMultiprocessor: *value = rt::kSharedPerMultiprocessor; break;
    case cudaDevAttrTotalConstantMemory: *value = 64 << 10; break;
    case cudaDevAttrWarpSize: *value = 32; break;
    case cudaDevAttrMaxRegistersPerBlock: *value = 65536; break;
    case cudaDevAttrMaxRegistersPerMultiprocessor: *value = 65536; break;
    case cudaDevAttrMultiProcessorCount: *value = rt::kMultiprocessors; break;
    case cudaDevAttrMaxThreadsPerMultiProcessor: *value = 2048; break;
    case cudaDevAttrMaxBlocksPerMultiprocessor: *value = 32; break;
    case cudaDevAttrComputeCapabilityMajor: *value = rt::capability() / 10; break;
    case cudaDevAttrComputeCapabilityMinor: *value = rt::capability() % 10; break;
    case cudaDevAttrMemoryPoolsSupported: *value = 1; break;
    case cudaDevAttrUnifiedAddressing: *value = 1; break;
    case cudaDevAttrConcurrentKernels: *value = 1; break;
    case cudaDevAttrCanMapHostMemory: *value = 1; break;
    case cudaDevAttrIntegrated: *value = 0; break;
    case cudaDevAttrL2CacheSize: *value = 40 << 20; break;
    case cudaDevAttrGlobalMemoryBusWidth: *value = 5120; break;
    case cudaDevAttrAsyncEngineCount: *value = 2; break;
    default:
      return rt::fail(cudaErrorInvalidValue, "cudaDeviceGetAttribute: attribute " + std::to_string(int(attr)) +
                                                 " is not answered by the emulated device");
  }
  return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
  if (!prop) return rt::fail(cudaErrorInvalidValue);
  ZELV_EMU_NEED_DEVICE();
  if (device != 0) return rt::fail(cudaErrorInvalidDevice);
  *prop = cudaDeviceProp{};
  std::snprintf(prop->name, sizeof prop->name, "%s", rt::kDeviceName);
  prop->totalGlobalMem = emu::memory().capacity();
  prop->sharedMemPerBlock = rt::kSharedPerBlock;
  prop->sharedMemPerBlockOptin = rt::kSharedPerBlockOptin;
  prop->sharedMemPerMultiprocessor = rt::kSharedPerMultiprocessor;
  prop->regsPerBlock = 65536;
  prop->regsPerMultiprocessor = 65536;
  prop->warpSize = 32;
  prop->memPitch = 2147483647;
  prop->maxThreadsPerBlock = rt::kMaxThreadsPerBlock;
  for (int i = 0; i < 3; ++i) {
    prop->maxThreadsDim[i] = rt::kMaxBlockDim[i];
    prop->maxGridSize[i] = rt::kMaxGridDim[i];
  }
  prop->totalConstMem = 64 << 10;
  prop->major = rt::capability() / 10;
  prop->minor = rt::capability() % 10;
  prop->textureAlignment = 512;
  prop->multiProcessorCount = rt::kMultiprocessors;
  prop->canMapHostMemory = 1;
  prop->concurrentKernels = 1;
  prop->asyncEngineCount = 2;
  prop->unifiedAddressing = 1;
  prop->memoryBusWidth = 5120;
  prop->l2CacheSize = 40 << 20;
  prop->maxThreadsPerMultiProcessor = 2048;
  prop->maxBlocksPerMultiProcessor = 32;
  prop->memoryPoolsSupported = 1;
  prop->managedMemory = 0;
  return cudaSuccess;
}

cudaError_t cudaMemGetInfo(size_t* free, size_t* total) {
  if (!free || !total) return rt::fail(cudaErrorInvalidValue);
  ZELV_EMU_NEED_DEVICE();
  *total = emu::memory().capacity();
  *free = *total - std::min(*total, emu::memory().used());
  return cudaSuccess;
}

// ---------------------------------------------------------------------------
// Memory

cudaError_t cudaMalloc(void** p, size_t n) { return emu::device_malloc("cudaMalloc", p, n); }

cudaError_t cudaFree(void* p) { return emu::device_free("cudaFree", p); }

cudaError_t cudaMallocAsync(void** p, size_t n, cudaStream_t s) {
  if (!rt::valid_stream(s)) return rt::fail(cudaErrorInvalidResourceHandle);
  if (const cudaError_t e = emu::device_malloc("cudaMallocAsync", p, n); e != cudaSuccess) return e;
  if (*p) {
    emu::async::allocated(s, *p);
    CUmemPoolHandle_st& pool = emu::default_pool();
    std::lock_guard lock(pool.mu);
    pool.live[*p] = n;
    pool.used += n;
    pool.used_high = std::max<std::uint64_t>(pool.used_high, pool.used);
  }
  return cudaSuccess;
}

// Queued, the memory goes back in stream order, after the checks of what
// used it (runtime_async.hpp).
cudaError_t cudaFreeAsync(void* p, cudaStream_t s) {
  if (!rt::valid_stream(s)) return rt::fail(cudaErrorInvalidResourceHandle);
  if (!p) return cudaSuccess;
  ZELV_EMU_NEED_DEVICE();
  if (!emu::async::enabled()) {
    emu::pool_forget(p);
    return emu::memory().release(p, emu::MemoryKind::Device) ? cudaSuccess : emu::not_live("cudaFreeAsync", p);
  }
  auto b = emu::memory().block_at(p);
  if (!b || b->kind != emu::MemoryKind::Device) return emu::not_live("cudaFreeAsync", p);
  if (emu::async::free_async(s, p, [p] { return emu::memory().release(p, emu::MemoryKind::Device); }) != cudaSuccess)
    return rt::fail(cudaErrorInvalidValue, "cudaFreeAsync: freed twice (its free is already queued)");
  emu::pool_forget(p);
  return cudaSuccess;
}

cudaError_t cudaHostAlloc(void** p, size_t n, unsigned int /*flags*/) {
  if (!p) return rt::fail(cudaErrorInvalidValue);
  *p = nullptr;
  ZELV_EMU_NEED_DEVICE();
  *p = emu::memory().allocate(n, emu::MemoryKind::PinnedHost, "cudaHostAlloc", /*initialised=*/true);
  if (!*p) return rt::fail(cudaErrorMemoryAllocation, "cudaHostAlloc: " + std::to_string(n) + " bytes asked");
  return cudaSuccess;
}

cudaError_t cudaMallocHost(void** p, size_t n) { return cudaHostAlloc(p, n, cudaHostAllocDefault); }

cudaError_t cudaFreeHost(void* p) {
  if (!p) return cudaSuccess;
  emu::async::drain();  // as cudaFree, it waits for the device
  if (!emu::memory().release(p, emu::MemoryKind::PinnedHost))
    return rt::fail(cudaErrorInvalidValue, "cudaFreeHost: not a live pinned allocation");
  return cudaSuccess;
}

// The default pool hands each allocation to the device's memory and takes
// it back at its free: it caches nothing, so trimming has nothing to give
// back, and every use after free is seen.
cudaError_t cudaDeviceGetDefaultMemPool(cudaMemPool_t* pool, int device) {
  if (!pool) return rt::fail(cudaErrorInvalidValue);
  ZELV_EMU_NEED_DEVICE();
  if (device != 0) return rt::fail(cudaErrorInvalidDevice);
  *pool = &emu::default_pool();
  return cudaSuccess;
}

cudaError_t cudaMemPoolSetAttribute(cudaMemPool_t pool, cudaMemPoolAttr attr, void* value) {
  if (pool != &emu::default_pool() || !value) return rt::fail(cudaErrorInvalidValue);
  std::lock_guard lock(pool->mu);
  switch (attr) {
    case cudaMemPoolAttrReleaseThreshold: std::memcpy(&pool->release_threshold, value, 8); return cudaSuccess;
    case cudaMemPoolReuseFollowEventDependencies:
    case cudaMemPoolReuseAllowOpportunistic:
    case cudaMemPoolReuseAllowInternalDependencies: return cudaSuccess;
    case cudaMemPoolAttrReservedMemHigh:
    case cudaMemPoolAttrUsedMemHigh: {
      std::uint64_t v = 0;
      std::memcpy(&v, value, 8);
      if (v != 0) return rt::fail(cudaErrorInvalidValue, "cudaMemPoolSetAttribute: a high-water mark resets to 0 only");
      pool->used_high = pool->used;
      return cudaSuccess;
    }
    default:
      return rt::fail(cudaErrorInvalidValue,
                      "cudaMemPoolSetAttribute: attribute " + std::to_string(int(attr)) + " cannot be set");
  }
}

cudaError_t cudaMemPoolGetAttribute(cudaMemPool_t pool, cudaMemPoolAttr attr, void* value) {
  if (pool != &emu::default_pool() || !value) return rt::fail(cudaErrorInvalidValue);
  std::lock_guard lock(pool->mu);
  std::uint64_t v = 0;
  switch (attr) {
    case cudaMemPoolAttrReleaseThreshold: v = pool->release_threshold; break;
    case cudaMemPoolAttrReservedMemCurrent:
    case cudaMemPoolAttrUsedMemCurrent: v = pool->used; break;
    case cudaMemPoolAttrReservedMemHigh:
    case cudaMemPoolAttrUsedMemHigh: v = pool->used_high; break;
    case cudaMemPoolReuseFollowEventDependencies:
    case cudaMemPoolReuseAllowOpportunistic:
    case cudaMemPoolReuseAllowInternalDependencies: {
      const int one = 1;
      std::memcpy(value, &one, sizeof one);
      return cudaSuccess;
    }
    default:
      return rt::fail(cudaErrorInvalidValue,
                      "cudaMemPoolGetAttribute: attribute " + std::to_string(int(attr)) + " is not answered");
  }
  std::memcpy(value, &v, 8);
  return cudaSuccess;
}

cudaError_t cudaMemPoolTrimTo(cudaMemPool_t pool, size_t /*keep*/) {
  if (pool != &emu::default_pool()) return rt::fail(cudaErrorInvalidValue);
  return cudaSuccess;
}

// ---------------------------------------------------------------------------
// Copies and memsets

cudaError_t cudaMemcpy(void* dst, const void* src, size_t n, cudaMemcpyKind kind) {
  ZELV_EMU_NEED_DEVICE();
  return emu::copy("cudaMemcpy", dst, src, n, kind, nullptr, true);
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t n, cudaMemcpyKind kind, cudaStream_t s) {
  ZELV_EMU_NEED_DEVICE();
  if (!rt::valid_stream(s)) return rt::fail(cudaErrorInvalidResourceHandle);
  return emu::copy("cudaMemcpyAsync", dst, src, n, kind, s, false);
}

cudaError_t cudaMemset(void* dst, int value, size_t n) {
  return emu::memset_checked("cudaMemset", dst, value, n, nullptr);
}

cudaError_t cudaMemsetAsync(void* dst, int value, size_t n, cudaStream_t s) {
  if (!rt::valid_stream(s)) return rt::fail(cudaErrorInvalidResourceHandle);
  return emu::memset_checked("cudaMemsetAsync", dst, value, n, s);
}

// ---------------------------------------------------------------------------
// Streams

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* s, unsigned int flags) {
  if (!s) return rt::fail(cudaErrorInvalidValue);
  ZELV_EMU_NEED_DEVICE();
  if (flags & ~unsigned{cudaStreamNonBlocking}) return rt::fail(cudaErrorInvalidValue);
  auto* st = new CUstream_st{flags, emu::async::new_stream((flags & cudaStreamNonBlocking) == 0)};
  std::lock_guard lock(emu::g_handles_mu);
  emu::g_streams->insert(st);
  *s = st;
  return cudaSuccess;
}

cudaError_t cudaStreamCreate(cudaStream_t* s) { return cudaStreamCreateWithFlags(s, cudaStreamDefault); }

// Work still queued on it runs as if the handle were there.
cudaError_t cudaStreamDestroy(cudaStream_t s) {
  std::lock_guard lock(emu::g_handles_mu);
  if (!s || !emu::g_streams->erase(s)) return rt::fail(cudaErrorInvalidResourceHandle);
  delete s;
  return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t s) {
  ZELV_EMU_NEED_DEVICE();
  if (!rt::valid_stream(s)) return rt::fail(cudaErrorInvalidResourceHandle);
  return emu::async::stream_synchronize(s);
}

cudaError_t cudaStreamQuery(cudaStream_t s) {
  ZELV_EMU_NEED_DEVICE();
  if (!rt::valid_stream(s)) return rt::fail(cudaErrorInvalidResourceHandle);
  return emu::async::stream_query(s);
}

cudaError_t cudaStreamWaitEvent(cudaStream_t s, cudaEvent_t e, unsigned int /*flags*/) {
  if (!rt::valid_stream(s) || !emu::valid_event(e)) return rt::fail(cudaErrorInvalidResourceHandle);
  emu::async::stream_wait_event(s, e->state);
  return cudaSuccess;
}

// ---------------------------------------------------------------------------
// Events

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* e, unsigned int flags) {
  if (!e) return rt::fail(cudaErrorInvalidValue);
  ZELV_EMU_NEED_DEVICE();
  if (flags & ~unsigned{cudaEventBlockingSync | cudaEventDisableTiming | cudaEventInterprocess})
    return rt::fail(cudaErrorInvalidValue);
  auto* ev = new CUevent_st{flags, emu::async::new_event()};
  std::lock_guard lock(emu::g_handles_mu);
  emu::g_events->insert(ev);
  *e = ev;
  return cudaSuccess;
}

cudaError_t cudaEventCreate(cudaEvent_t* e) { return cudaEventCreateWithFlags(e, cudaEventDefault); }

cudaError_t cudaEventDestroy(cudaEvent_t e) {
  std::lock_guard lock(emu::g_handles_mu);
  if (!e || !emu::g_events->erase(e)) return rt::fail(cudaErrorInvalidResourceHandle);
  emu::async::event_destroyed(e->state);
  delete e;
  return cudaSuccess;
}

cudaError_t cudaEventRecord(cudaEvent_t e, cudaStream_t s) {
  if (!emu::valid_event(e) || !rt::valid_stream(s)) return rt::fail(cudaErrorInvalidResourceHandle);
  emu::async::event_record(e->state, s);
  return cudaSuccess;
}

// An event never recorded counts as completed (as documented).
cudaError_t cudaEventSynchronize(cudaEvent_t e) {
  if (!emu::valid_event(e)) return rt::fail(cudaErrorInvalidResourceHandle);
  return emu::async::event_synchronize(e->state);
}

cudaError_t cudaEventQuery(cudaEvent_t e) {
  if (!emu::valid_event(e)) return rt::fail(cudaErrorInvalidResourceHandle);
  return emu::async::event_query(e->state);
}

cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) {
  if (!ms) return rt::fail(cudaErrorInvalidValue);
  if (!emu::valid_event(start) || !emu::valid_event(end)) return rt::fail(cudaErrorInvalidResourceHandle);
  if ((start->flags | end->flags) & cudaEventDisableTiming) return rt::fail(cudaErrorInvalidResourceHandle);
  const cudaError_t r = emu::async::event_elapsed(start->state, end->state, ms);
  return r == cudaErrorInvalidResourceHandle ? rt::fail(r) : r;
}

}  // extern "C"
