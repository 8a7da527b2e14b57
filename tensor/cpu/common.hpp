// Shared pieces of the CPU back end: element access, strided walks,
// conversion of element runs to and from the compute types, parallel loops.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "tensor/tensor.hpp"
#include "tensor/walk.hpp"

#if defined(_OPENMP) && !defined(ZELV_TSAN)
#include <omp.h>
#endif

namespace zelv_tensor::cpu {

// ---------------------------------------------------------------------------
// Parallel loops. OpenMP unless the build is serial: ThreadSanitizer builds
// (ZELV_TSAN) run every kernel on the calling thread, since libgomp gives
// false reports there.
#if defined(_OPENMP) && !defined(ZELV_TSAN)
#define ZELV_TENSOR_OMP 1
#endif

int threads();
// Keeps OpenBLAS single-threaded and applies the thread setting to OpenMP
// (oneDNN's teams); call before a BLAS or oneDNN call, outside any parallel
// region.
void prepare_blas();
// Links the OpenMP wait-policy set-up (wait_policy.cpp) into the program.
void link_wait_policy();

// The kernels' own team (team.cpp): runs body(ctx, c) for c in [0, n) on n
// threads, the caller being thread 0, and returns when all are done. Its
// workers wait for the next loop briefly awake (yielding their core) and
// then asleep. Returns false, having run nothing, when another thread is
// using the team, when called from inside a team loop, or in a serial
// build; the callers below then use an OpenMP region (or run serially
// inside a team loop).
using TeamBody = void (*)(void* ctx, int index);
bool team_run(int n, TeamBody body, void* ctx);
// Waits until `word` holds `value` as the team's workers wait for work:
// pausing and yielding for the spin time (ZELV_TENSOR_SPIN_US), then
// sleeping on the word. Its writer stores the value with release order and
// then calls notify_all.
void wait_for_value(const std::atomic<std::uint32_t>& word, std::uint32_t value);
bool in_team();

template <class F>
bool run_on_team(int n, F& f) {
  return team_run(n, [](void* p, int c) { (*static_cast<F*>(p))(c); }, &f);
}

// Every OpenMP team has the full thread count: libgomp keeps one pool, and a
// team of another size makes it end surplus threads and start new ones on
// the next region (a thread creation per call). Threads without a chunk
// skip. Work below two grains runs on the calling thread.

// Calls f(begin, end) on disjoint ranges covering [0, n), in parallel when
// n is at least 2 * grain. f must not throw.
// The ranges depend on n, grain and the thread count only.
template <class F>
void parallel_for(std::int64_t n, std::int64_t grain, F&& f) {
  if (n <= 0) return;
  const std::int64_t t = threads();
  std::int64_t chunks = std::min<std::int64_t>(t, (n + grain - 1) / std::max<std::int64_t>(grain, 1));
  if (chunks <= 1) {
    f(std::int64_t{0}, n);
    return;
  }
  auto chunk = [&](std::int64_t c) {
    const std::int64_t b = n * c / chunks, e = n * (c + 1) / chunks;
    if (b < e) f(b, e);
  };
  auto serial = [&] {
    for (std::int64_t c = 0; c < chunks; ++c) chunk(c);
  };
  auto body = [&](int c) { chunk(c); };
  if (run_on_team(static_cast<int>(chunks), body)) return;
#if defined(ZELV_TENSOR_OMP)
  if (in_team()) {
    serial();
    return;
  }
#pragma omp parallel num_threads(static_cast<int>(t))
  {
    const std::int64_t c = omp_get_thread_num();
    if (c < chunks && omp_get_num_threads() == t) {
      chunk(c);
    } else if (c == 0 && omp_get_num_threads() != t) {
      // a smaller team than asked for (nested region, thread limit): the
      // first thread does every chunk
      serial();
    }
  }
#else
  serial();
#endif
}

// Holds the calling thread's OpenMP thread count at 1 while it lives, so
// that a library call from it never starts a team of its own: OpenBLAS's
// OpenMP flavour takes its count from this setting, and so do oneDNN's
// primitives made and run meanwhile (a team worker runs them serially).
struct OneOpenMPThread {
#if defined(ZELV_TENSOR_OMP)
  int saved = omp_in_parallel() ? 1 : omp_get_max_threads();
  OneOpenMPThread() {
    if (saved != 1) omp_set_num_threads(1);
  }
  ~OneOpenMPThread() {
    if (saved != 1) omp_set_num_threads(saved);
  }
#else
  ~OneOpenMPThread() {}  // a guard with nothing to restore, still a guard (no unused-variable warning)
#endif
};

// Dynamic schedule over n items (one call per item), for uneven work:
// f(item, slot) for every item, in any order, slot < min(threads(), n)
// naming the thread that runs it (for its own buffers).
template <class F>
void parallel_items_slotted(std::int64_t n, F&& f) {
  if (n <= 0) return;
  const std::int64_t t = std::min<std::int64_t>(threads(), n);
  if (t > 1) {
    std::atomic<std::int64_t> next{0};
    auto body = [&](int slot) {
      for (std::int64_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) f(i, slot);
    };
    if (run_on_team(static_cast<int>(t), body)) return;
#if defined(ZELV_TENSOR_OMP)
    if (!in_team()) {
#pragma omp parallel num_threads(static_cast<int>(threads()))
      if (omp_get_thread_num() < t) body(omp_get_thread_num());
      return;
    }
#endif
  }
  for (std::int64_t i = 0; i < n; ++i) f(i, 0);
}

// The same without the slot: f(item).
template <class F>
void parallel_items(std::int64_t n, F&& f) {
  parallel_items_slotted(n, [&](std::int64_t i, int) { f(i); });
}

// Items in one range per thread, each thread starting on its own range (the
// same thread gets the same items from one call to the next, so a weight
// reused across calls is found in that core's caches) and then taking what
// is left of the others' ranges (a thread that loses its core holds up
// only the item it is on).
template <class F>
void parallel_items_affine(std::int64_t n, F&& f) {
  if (n <= 0) return;
#if defined(ZELV_TENSOR_OMP)
  const std::int64_t t = threads();
  if (n > 1 && t > 1 && !in_team()) {
    struct alignas(64) Next {
      std::atomic<std::int64_t> v;
    };
    std::vector<Next> next(static_cast<std::size_t>(t));
    for (std::int64_t c = 0; c < t; ++c) next[static_cast<std::size_t>(c)].v.store(n * c / t, std::memory_order_relaxed);
    // Thread `me` of a team of `team` walks its own range first, then the
    // others'; a smaller team than asked for walks every range.
    auto walk = [&](std::int64_t me, std::int64_t team) {
      for (std::int64_t s = 0; s < t; ++s) {
        const std::int64_t c = team == t ? (me + s) % t : s;
        const std::int64_t end = n * (c + 1) / t;
        for (std::int64_t i; (i = next[static_cast<std::size_t>(c)].v.fetch_add(1, std::memory_order_relaxed)) < end;)
          f(i);
      }
    };
    auto body = [&](int c) { walk(c, t); };
    if (run_on_team(static_cast<int>(t), body)) return;
#pragma omp parallel num_threads(static_cast<int>(t))
    walk(omp_get_thread_num(), omp_get_num_threads());
    return;
  }
#endif
  for (std::int64_t i = 0; i < n; ++i) f(i);
}

// ---------------------------------------------------------------------------
// Raw element pointers.

inline std::uint8_t* base_bytes(const Tensor& t) { return static_cast<std::uint8_t*>(t.storage()->data()); }
template <class T>
inline T* base_ptr(const Tensor& t) {
  return reinterpret_cast<T*>(base_bytes(t)) + t.offset();
}

// ---------------------------------------------------------------------------
// Runs of elements to and from compute types. `src`/`dst` point at element
// 0 of the run in the storage's dtype; `stride` counts elements.

// The bf16 bits of each of the 256 values of an 8-bit float dtype.
const std::uint16_t* f8_bf16_table(DType dt);
void load_f32(DType dt, const void* base, std::int64_t off, std::int64_t stride, std::int64_t n, float* out);
void load_f64(DType dt, const void* base, std::int64_t off, std::int64_t stride, std::int64_t n, double* out);
void load_i64(DType dt, const void* base, std::int64_t off, std::int64_t stride, std::int64_t n, std::int64_t* out);
void store_f32(DType dt, void* base, std::int64_t off, std::int64_t n, const float* in);
void store_f64(DType dt, void* base, std::int64_t off, std::int64_t n, const double* in);
void store_i64(DType dt, void* base, std::int64_t off, std::int64_t n, const std::int64_t* in);

// Contiguous array conversions (SIMD where the CPU has it).
void f16_to_f32_array(const std::uint16_t* src, float* dst, std::int64_t n);
void f32_to_f16_array(const float* src, std::uint16_t* dst, std::int64_t n);
void bf16_to_f32_array(const std::uint16_t* src, float* dst, std::int64_t n);
void f32_to_bf16_array(const float* src, std::uint16_t* dst, std::int64_t n);

// The compute class of a dtype.
enum class Compute { F32, F64, I64 };
inline Compute compute_of(DType dt) {
  switch (dt) {
    case DType::F64: return Compute::F64;
    case DType::F32:
    case DType::F16:
    case DType::BF16: return Compute::F32;
    default: return Compute::I64;
  }
}

// Saturating float to integer (fraction dropped, NaN -> 0).
template <class I>
inline I saturate_int(double v) {
  if (!(v == v)) return 0;
  constexpr double lo = static_cast<double>(std::numeric_limits<I>::min());
  constexpr double hi = static_cast<double>(std::numeric_limits<I>::max());
  if (v <= lo) return std::numeric_limits<I>::min();
  if (v >= hi) return std::numeric_limits<I>::max();
  return static_cast<I>(v);
}

// The work of the products, convolutions and attention run so far
// (processor_flops).
void count_flops(double flops);
std::uint64_t flops_counted();

// A freshly allocated contiguous CPU tensor.
Result<Tensor> new_tensor(const Shape& shape, DType dtype);

// Uninitialised f32 scratch memory from the back end's block cache.
struct Scratch {
  std::shared_ptr<Storage> storage;
  float* data() const { return storage ? static_cast<float*>(storage->data()) : nullptr; }
};
Result<Scratch> scratch_f32(std::int64_t n);

}  // namespace zelv_tensor::cpu
