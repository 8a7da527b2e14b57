// The CUDA back end's device, streams and memory.
//
// - One stream per calling thread (non-blocking, so that it never waits for
//   the legacy default stream); a thread's stream is handed on to a later
//   thread when the first one ends.
// - Device memory comes from the device's stream-ordered pool
//   (cudaMallocAsync), which keeps freed memory for reuse until
//   release_cached(). A buffer is freed on the stream of the thread that
//   drops the last reference, so the free is ordered after that thread's
//   work on it. A settable limit bounds the bytes handed out; out of memory
//   (from the limit or from the device) is an error value and the back end
//   stays usable.
// - Every live allocation is registered, so that an operation on a tensor
//   whose memory was never ours, or is gone, is refused instead of reading
//   someone else's memory.
// - Uploads and downloads go through two pinned staging buffers per thread
//   in chunks: a weight mapped from a file is copied to the device piece by
//   piece, never as a whole host copy.
#include <cuda_runtime.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <unordered_map>
#include <vector>

#include "tensor/cpu/cpu_backend.hpp"
#include "tensor/cuda/common.hpp"
#include "tensor/cuda/probe.hpp"

namespace zelv_tensor::cuda {

namespace {

// The runtime's text, and the device's own account of the failure where it
// gives one.
std::string with_report(std::string text) {
  if (const auto report = driver_seam().report)
    if (const char* r = report(); r && *r) text += std::string(" (") + r + ")";
  return text;
}

}  // namespace

std::string error_text(const char* call, cudaError_t e) {
  return with_report(std::string(call) + ": " + cudaGetErrorString(e));
}

Status launched(const char* kernel) {
  const cudaError_t e = cudaGetLastError();
  if (e == cudaSuccess) return {};
  return zelv::err(with_report(std::string(kernel) + " kernel: " + cudaGetErrorString(e)));
}

namespace {

constexpr std::size_t kStageBytes = std::size_t{4} << 20;

// Streams and staging buffers of threads that ended, for the next threads.
struct Spare {
  cudaStream_t stream = nullptr;
  void* pinned[2] = {nullptr, nullptr};
  cudaEvent_t done[2] = {nullptr, nullptr};
};
std::mutex g_spare_mu;
std::vector<Spare>* g_spares = new std::vector<Spare>();  // never destroyed

struct ThreadContext {
  Spare s;
  bool staging_tried = false;
  ~ThreadContext() {
    if (!s.stream) return;
    // Work queued by the ending thread finishes before the stream serves
    // another thread.
    cudaStreamSynchronize(s.stream);
    std::lock_guard lock(g_spare_mu);
    g_spares->push_back(s);
  }
};

thread_local ThreadContext* t_ctx = nullptr;
thread_local bool t_ctx_gone = false;

// The legacy default stream serves a thread whose context is already gone
// (frees during thread exit); it orders with every other blocking use.
ThreadContext* context() {
  if (t_ctx) return t_ctx;
  if (t_ctx_gone) return nullptr;
  thread_local struct Holder {
    ThreadContext ctx;
    ~Holder() {
      t_ctx = nullptr;
      t_ctx_gone = true;
    }
  } holder;
  {
    std::lock_guard lock(g_spare_mu);
    if (!g_spares->empty()) {
      holder.ctx.s = g_spares->back();
      g_spares->pop_back();
    }
  }
  if (!holder.ctx.s.stream) {
    if (cudaStreamCreateWithFlags(&holder.ctx.s.stream, cudaStreamNonBlocking) != cudaSuccess) {
      cudaGetLastError();
      holder.ctx.s.stream = nullptr;
    }
  }
  t_ctx = &holder.ctx;
  return t_ctx;
}

// Pinned staging buffers of the calling thread; false when they cannot be had
// (the copies then go straight from pageable memory).
bool staging(ThreadContext* c) {
  if (!c) return false;
  if (c->s.pinned[0]) return true;
  if (c->staging_tried) return false;
  c->staging_tried = true;
  for (int i = 0; i < 2; ++i) {
    if (cudaHostAlloc(&c->s.pinned[i], kStageBytes, cudaHostAllocDefault) != cudaSuccess ||
        cudaEventCreateWithFlags(&c->s.done[i], cudaEventDisableTiming) != cudaSuccess) {
      cudaGetLastError();
      for (int j = 0; j <= i; ++j) {
        if (c->s.pinned[j]) cudaFreeHost(c->s.pinned[j]);
        if (c->s.done[j]) cudaEventDestroy(c->s.done[j]);
        c->s.pinned[j] = nullptr;
        c->s.done[j] = nullptr;
      }
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Memory accounting and the registry of live allocations.

std::atomic<std::size_t> g_limit{0};  // 0: none
std::atomic<std::size_t> g_used{0};
std::atomic<std::size_t> g_peak{0};  // the most g_used reached since the last reset
std::mutex g_live_mu;
auto* g_live = new std::unordered_map<std::uintptr_t, std::size_t>();  // never destroyed

std::string gib(std::size_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(bytes) / double(1 << 30));
  return buf;
}

void give_back(void* p, std::size_t rounded) {
  {
    std::lock_guard lock(g_live_mu);
    g_live->erase(reinterpret_cast<std::uintptr_t>(p));
  }
  g_used.fetch_sub(rounded);
  ThreadContext* c = context();
  if (c && c->s.stream) {
    if (cudaFreeAsync(p, c->s.stream) != cudaSuccess) cudaGetLastError();  // process exit: the driver is gone
  } else {
    if (cudaFree(p) != cudaSuccess) cudaGetLastError();
  }
}

CudaBackend* g_backend = nullptr;

}  // namespace

cudaStream_t stream() {
  ThreadContext* c = context();
  return c ? c->s.stream : nullptr;
}

void set_memory_limit(std::size_t bytes) { g_limit.store(bytes); }
std::size_t memory_in_use() { return g_used.load(); }
std::size_t memory_limit() { return g_limit.load(); }
std::size_t memory_peak() { return g_peak.load(); }
void reset_memory_peak() { g_peak.store(g_used.load()); }
std::string device_name() { return g_backend ? g_backend->name() : std::string(); }

void release_cached() {
  if (!g_backend) return;
  cudaStreamSynchronize(stream());
  cudaMemPool_t pool;
  if (cudaDeviceGetDefaultMemPool(&pool, 0) == cudaSuccess) cudaMemPoolTrimTo(pool, 0);
  cudaGetLastError();
}

Status synchronize() {
  if (!g_backend) return {};
  return check("cudaStreamSynchronize", cudaStreamSynchronize(stream()));
}

CudaBackend& backend() { return *g_backend; }

Result<Backend*> backend_for_ordinal(int ordinal) {
  const DeviceProbe probe = probe_device(ordinal);
  const std::string dev = "cuda:" + std::to_string(ordinal);
  if (!probe.usable) return zelv::err("device " + dev + " is not available: " + probe.reason);
  if (ordinal != 0) return zelv::err("device " + dev + " (" + probe.name + ") is not available: only cuda:0 is used");
  static std::mutex mu;
  static std::string failure;
  std::lock_guard lock(mu);
  if (g_backend) return static_cast<Backend*>(g_backend);
  if (!failure.empty()) return zelv::err(failure);
  auto fail = [&](const char* call, cudaError_t e) -> Result<Backend*> {
    cudaGetLastError();
    failure = "device " + dev + " (" + probe.name + ") is not available: " + error_text(call, e);
    return zelv::err(failure);
  };
  if (cudaError_t e = cudaSetDevice(ordinal); e != cudaSuccess) return fail("cudaSetDevice", e);
  int pools = 0;
  if (cudaError_t e = cudaDeviceGetAttribute(&pools, cudaDevAttrMemoryPoolsSupported, ordinal); e != cudaSuccess)
    return fail("cudaDeviceGetAttribute", e);
  if (!pools) {
    failure = "device " + dev + " (" + probe.name + ") is not available: it has no stream-ordered memory pools";
    return zelv::err(failure);
  }
  cudaMemPool_t pool;
  if (cudaError_t e = cudaDeviceGetDefaultMemPool(&pool, ordinal); e != cudaSuccess)
    return fail("cudaDeviceGetDefaultMemPool", e);
  // Keep freed memory in the pool between operations (the default gives it
  // back to the driver at every synchronisation).
  std::uint64_t keep = UINT64_MAX;
  if (cudaError_t e = cudaMemPoolSetAttribute(pool, cudaMemPoolAttrReleaseThreshold, &keep); e != cudaSuccess)
    return fail("cudaMemPoolSetAttribute", e);
  if (!stream()) return fail("cudaStreamCreateWithFlags", cudaErrorUnknown);
  g_backend = new CudaBackend(ordinal, probe.name);  // lives as long as the process
  return static_cast<Backend*>(g_backend);
}

CudaBackend::CudaBackend(int ordinal, std::string name) : ordinal_(ordinal), name_(std::move(name)) {}

Result<std::shared_ptr<Storage>> CudaBackend::allocate(std::size_t bytes) {
  const std::size_t want = std::max<std::size_t>(bytes, 1);
  if (want > (std::size_t{1} << 48)) return zelv::err("out of memory on " + device().to_string() + ": " +
                                                      std::to_string(bytes) + " bytes asked");
  const std::size_t rounded = (want + 255) / 256 * 256;
  const std::size_t limit = g_limit.load();
  const std::size_t before = g_used.fetch_add(rounded);
  if (limit && before + rounded > limit) {
    g_used.fetch_sub(rounded);
    return zelv::err("out of memory on " + device().to_string() + " (" + name_ + "): " + gib(bytes) +
                     " GiB asked with " + gib(before) + " GiB in use, above the limit of " + gib(limit) + " GiB");
  }
  cudaStream_t s = stream();
  void* p = nullptr;
  cudaError_t e = cudaMallocAsync(&p, rounded, s);
  if (e == cudaErrorMemoryAllocation) {
    // Give the pool's unused memory back and try once more.
    cudaGetLastError();
    cudaStreamSynchronize(s);
    cudaMemPool_t pool;
    if (cudaDeviceGetDefaultMemPool(&pool, ordinal_) == cudaSuccess) cudaMemPoolTrimTo(pool, 0);
    e = cudaMallocAsync(&p, rounded, s);
  }
  if (e != cudaSuccess) {
    cudaGetLastError();  // out of memory does not poison the context
    g_used.fetch_sub(rounded);
    return zelv::err("out of memory on " + device().to_string() + " (" + name_ + "): " + gib(bytes) + " GiB asked (" +
                     error_text("cudaMallocAsync", e) + ")");
  }
  {
    std::lock_guard lock(g_live_mu);
    (*g_live)[reinterpret_cast<std::uintptr_t>(p)] = rounded;
  }
  for (std::size_t now = before + rounded, peak = g_peak.load(); now > peak && !g_peak.compare_exchange_weak(peak, now);) {
  }
  std::shared_ptr<void> owner(p, [rounded](void* q) { give_back(q, rounded); });
  return std::make_shared<Storage>(device(), p, bytes, std::move(owner));
}

Result<std::shared_ptr<Storage>> scratch(std::size_t bytes) { return backend().allocate(bytes); }

namespace {

Status live_storage(const Storage& st, Device dev, const char* op) {
  if (st.device() != dev)
    return zelv::err(std::string(op) + ": tensor on " + st.device().to_string() + ", expected " + dev.to_string());
  std::lock_guard lock(g_live_mu);
  auto it = g_live->find(reinterpret_cast<std::uintptr_t>(st.data()));
  if (it == g_live->end() || it->second < st.bytes())
    return zelv::err(std::string(op) + ": the tensor's memory is not a live allocation of " + dev.to_string() +
                     " (freed, or not made by this back end)");
  return {};
}

}  // namespace

Status CudaBackend::operand(const Tensor& t, const char* op) {
  if (!t.defined()) return zelv::err(std::string(op) + ": undefined tensor");
  ZELV_CHECK(live_storage(*t.storage(), device(), op));
  if (t.numel() == 0) return {};
  std::int64_t lo = t.offset(), hi = t.offset();
  for (int d = 0; d < t.rank(); ++d) {
    const std::int64_t span = (t.shape()[d] - 1) * t.strides()[d];
    if (span < 0) lo += span;
    else hi += span;
  }
  const auto end = dtype_storage_bytes(t.dtype(), static_cast<std::uint64_t>(hi) + 1);
  if (lo < 0 || !end || *end > t.storage()->bytes())
    return zelv::err(std::string(op) + ": tensor " + t.to_string() + " reaches past its memory");
  return {};
}

Result<Tensor> CudaBackend::new_tensor(const Shape& shape, DType dtype) {
  auto bytes = dtype_storage_bytes(dtype, static_cast<std::uint64_t>(shape.numel()));
  if (!bytes) return zelv::err("tensor of shape " + shape.to_string() + " is too large");
  ZELV_TRY(auto st, allocate(*bytes));
  return Tensor(std::move(st), dtype, shape, contiguous_strides(shape), 0);
}

Status CudaBackend::upload(Storage& dst, std::size_t offset, const void* src, std::size_t bytes) {
  if (offset > dst.bytes() || bytes > dst.bytes() - offset) return zelv::err("upload out of range");
  ZELV_CHECK(live_storage(dst, device(), "upload"));
  if (!bytes) return {};
  ThreadContext* c = context();
  cudaStream_t s = stream();
  auto* d = static_cast<std::uint8_t*>(dst.data()) + offset;
  const auto* h = static_cast<const std::uint8_t*>(src);
  if (!staging(c)) {
    ZELV_CHECK(check("cudaMemcpyAsync", cudaMemcpyAsync(d, h, bytes, cudaMemcpyHostToDevice, s)));
    return check("cudaStreamSynchronize", cudaStreamSynchronize(s));
  }
  // Each staging buffer is refilled once the copy out of it has finished;
  // the last copies finish in stream order before any later use.
  int buf = 0;
  for (std::size_t pos = 0; pos < bytes; pos += kStageBytes, buf ^= 1) {
    const std::size_t n = std::min(kStageBytes, bytes - pos);
    ZELV_CHECK(check("cudaEventSynchronize", cudaEventSynchronize(c->s.done[buf])));
    std::memcpy(c->s.pinned[buf], h + pos, n);
    ZELV_CHECK(check("cudaMemcpyAsync", cudaMemcpyAsync(d + pos, c->s.pinned[buf], n, cudaMemcpyHostToDevice, s)));
    ZELV_CHECK(check("cudaEventRecord", cudaEventRecord(c->s.done[buf], s)));
  }
  return {};
}

Status CudaBackend::download(const Storage& src, std::size_t offset, void* dst, std::size_t bytes) {
  if (offset > src.bytes() || bytes > src.bytes() - offset) return zelv::err("download out of range");
  ZELV_CHECK(live_storage(src, device(), "download"));
  ThreadContext* c = context();
  cudaStream_t s = stream();
  const auto* d = static_cast<const std::uint8_t*>(src.data()) + offset;
  auto* h = static_cast<std::uint8_t*>(dst);
  if (!bytes) return check("cudaStreamSynchronize", cudaStreamSynchronize(s));
  if (!staging(c)) {
    ZELV_CHECK(check("cudaMemcpyAsync", cudaMemcpyAsync(h, d, bytes, cudaMemcpyDeviceToHost, s)));
    return check("cudaStreamSynchronize", cudaStreamSynchronize(s));
  }
  // Chunk i is copied into buffer i % 2 while chunk i - 1 is copied out of
  // the other buffer on the host.
  std::size_t prev_pos = 0, prev_n = 0;
  int buf = 0;
  for (std::size_t pos = 0; pos < bytes; pos += kStageBytes, buf ^= 1) {
    const std::size_t n = std::min(kStageBytes, bytes - pos);
    ZELV_CHECK(check("cudaEventSynchronize", cudaEventSynchronize(c->s.done[buf])));
    ZELV_CHECK(check("cudaMemcpyAsync", cudaMemcpyAsync(c->s.pinned[buf], d + pos, n, cudaMemcpyDeviceToHost, s)));
    ZELV_CHECK(check("cudaEventRecord", cudaEventRecord(c->s.done[buf], s)));
    if (prev_n) {
      ZELV_CHECK(check("cudaEventSynchronize", cudaEventSynchronize(c->s.done[buf ^ 1])));
      std::memcpy(h + prev_pos, c->s.pinned[buf ^ 1], prev_n);
    }
    prev_pos = pos;
    prev_n = n;
  }
  ZELV_CHECK(check("cudaEventSynchronize", cudaEventSynchronize(c->s.done[buf ^ 1])));
  std::memcpy(h + prev_pos, c->s.pinned[buf ^ 1], prev_n);
  return {};
}

}  // namespace zelv_tensor::cuda
