// Running a launch: blocks on a pool of threads, warps of 32 lanes stepping
// in lock step (lowest program counter first, so divergent paths meet again),
// every memory access checked before it is made.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/cuda_emulator/device_memory.hpp"
#include "tests/support/cuda_emulator/ptx/exec_internal.hpp"
#include "tests/support/cuda_emulator/ptx/numeric.hpp"
#include "tests/support/cuda_emulator/threads.hpp"

// The lane loops are unswitched on a whole warp, so that they vectorise.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("O3")
#endif

namespace zelv_cuda_emulator::ptx::detail {
namespace {

std::string hex(u64 v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%" PRIx64, v);
  return b;
}

inline u64 wmask(unsigned bytes) { return bytes >= 8 ? ~u64{0} : (u64{1} << (bytes * 8)) - 1; }
inline i64 sext(u64 v, unsigned bytes) {
  if (bytes >= 8) return static_cast<i64>(v);
  const unsigned sh = 64 - bytes * 8;
  return static_cast<i64>(v << sh) >> sh;
}

}  // namespace

// Steps one block may take before the launch is ended as endless.
u64 step_limit() {
  static const u64 v = [] {
    const char* e = std::getenv("ZELV_CUDA_EMULATOR_STEP_LIMIT");
    if (e && *e) { const u64 x = std::strtoull(e, nullptr, 10); if (x) return x; }
    return u64{2000000000};
  }();
  return v;
}

unsigned pool_size() {
  static const unsigned v = worker_threads();
  return v;
}

std::string Exec::where(const Warp& w, unsigned lane, const Inst& in) const {
  const unsigned t = w.index * 32 + lane;
  const unsigned bx = L_.cfg.block.x, by = L_.cfg.block.y;
  char b[256];
  std::snprintf(b, sizeof b, "kernel %s, block (%u,%u,%u), thread (%u,%u,%u), PTX line %u: ", L_.f->name.c_str(),
                W_.bid.x, W_.bid.y, W_.bid.z, t % bx, (t / bx) % by, t / (bx * by), in.line);
  return b + L_.m->texts[in.text];
}

bool Exec::fault(const Warp& w, unsigned lane, const Inst& in, const std::string& what) {
  L_.fail(what + " (" + where(w, lane, in) + ")");
  return false;
}

// Small fixed-size copies without a library call.
inline void copy_bytes(u8* dst, const u8* src, unsigned size) {
  switch (size) {
    case 1: *dst = *src; return;
    case 2: std::memcpy(dst, src, 2); return;
    case 4: std::memcpy(dst, src, 4); return;
    case 8: std::memcpy(dst, src, 8); return;
    case 16: std::memcpy(dst, src, 16); return;
    default: std::memcpy(dst, src, size); return;
  }
}

// One element of at most 8 bytes.
inline void copy_elem(u8* dst, const u8* src, unsigned size) {
  switch (size) {
    case 1: *dst = *src; return;
    case 2: std::memcpy(dst, src, 2); return;
    case 4: std::memcpy(dst, src, 4); return;
    default: std::memcpy(dst, src, 8); return;
  }
}

// The race shadows, per shared-memory byte: the barrier interval (bits 11
// up), a flag for reads by several warps (bit 10) and the thread (bits 0-9)
// of the last write, and of the reads since it. An access conflicts with a
// record of the current interval made by a thread of another warp.
inline bool race_conflict(const Worker& W, unsigned tid, u64 addr, unsigned size, bool store) {
  const u32 ep = W.race_ep, wt = tid >> 5;
  const u32* wr = W.race_w.data() + addr;
  const u32* rd = W.race_r.data() + addr;
  u32 bad = 0;
  for (unsigned k = 0; k < size; ++k) {
    bad |= static_cast<u32>((wr[k] >> 11) == ep) & static_cast<u32>(((wr[k] >> 5) & 31) != wt);
    if (store)
      bad |= static_cast<u32>((rd[k] >> 11) == ep) &
             static_cast<u32>((((rd[k] >> 10) & 1) != 0) | (((rd[k] >> 5) & 31) != wt));
  }
  return bad != 0;
}

inline void race_record(Worker& W, unsigned tid, u64 addr, unsigned size, bool store) {
  const u32 ep = W.race_ep, wt = tid >> 5, rec = (ep << 11) | tid;
  if (store) {
    u32* wr = W.race_w.data() + addr;
    for (unsigned k = 0; k < size; ++k) wr[k] = rec;
    return;
  }
  u32* rd = W.race_r.data() + addr;
  for (unsigned k = 0; k < size; ++k) {
    const u32 r = rd[k];
    rd[k] = (r >> 11) == ep ? (r | (static_cast<u32>(((r >> 5) & 31) != wt) << 10)) : rec;
  }
}

// The live allocation holding [addr, addr + size), looked up among the
// blocks used lately first; nullptr once the fault is reported.
Block* Exec::global_block(Warp& w, unsigned lane, const Inst& in, u64 addr, unsigned size, bool store) {
  Block* b = W_.gcache[0];
  if (b && b->contains(addr, size)) return b;
  Fault why = Fault::None;
  auto sb = DeviceMemory::instance().find(addr, size, 1, &why);
  if (!sb) {
    fault(w, lane, in, std::string("memcheck: ") + (store ? "write" : "read") + " of " + std::to_string(size) +
                           " bytes at " + hex(addr) + ": " + fault_name(why));
    return nullptr;
  }
  b = sb.get();
  for (unsigned k = Worker::kCache - 1; k > 0; --k) W_.gcache[k] = W_.gcache[k - 1];
  W_.gcache[0] = b;
  if (std::find(W_.held.begin(), W_.held.end(), sb) == W_.held.end()) W_.held.push_back(std::move(sb));
  return b;
}

// Whether [addr, addr + size) of b was written before; reports the first
// byte that was not, as `what` ("read of", "atomic access to") it.
bool Exec::global_written(Warp& w, unsigned lane, const Inst& in, const Block& b, u64 addr, unsigned size,
                          const char* what) {
  const std::int64_t first = b.first_unwritten(addr, size);
  if (first < 0) return true;
  return fault(w, lane, in, std::string("initcheck: ") + what + " uninitialised device memory at " +
                                hex(b.base + static_cast<u64>(first)) + " (" + std::to_string(b.size) + " bytes from " +
                                b.label + " at " + hex(b.base) + ")");
}

// An access to shared bytes a cp.async copy not yet complete will write:
// what it reads is not defined until the copying thread's wait (and, for
// other threads, a barrier after it). False once reported.
bool Exec::async_clash(Warp& w, unsigned lane, const Inst& in, u64 addr, unsigned size, bool store) {
  for (unsigned k = 0; k < size; ++k) {
    const u32 owner = W_.async_shadow[addr + k];
    if (!owner) continue;
    u32 line = 0;
    for (const AsyncCopy& c : W_.async[(owner - 1) / 32])
      if (c.tid == owner - 1 && addr + k >= c.dst && addr + k < c.dst + c.size) line = c.line;
    return fault(w, lane, in, std::string("racecheck: shared memory ") + (store ? "write" : "read") + " at offset " +
                                  hex(addr + k) + " before the cp.async copy into it (thread " +
                                  std::to_string(owner - 1) + ", PTX line " + std::to_string(line) +
                                  ") is complete: it needs cp.async.wait_group or wait_all, and a barrier for other threads");
  }
  return true;
}

// Shared-memory atomics in the race shadows: a write record with bit 10 set.
// An atomic conflicts with a plain write, or a read, of another warp in the
// interval, never with another atomic; plain accesses see it as a write.
inline int race_atomic_conflict(const Worker& W, unsigned tid, u64 addr, unsigned size) {
  const u32 ep = W.race_ep, wt = tid >> 5;
  for (unsigned k = 0; k < size; ++k) {
    const u32 wr = W.race_w[addr + k], rd = W.race_r[addr + k];
    if ((wr >> 11) == ep && !((wr >> 10) & 1) && ((wr >> 5) & 31) != wt) return static_cast<int>(k);
    if ((rd >> 11) == ep && (((rd >> 10) & 1) || ((rd >> 5) & 31) != wt)) return static_cast<int>(k);
  }
  return -1;
}

inline void race_record_atomic(Worker& W, unsigned tid, u64 addr, unsigned size) {
  const u32 ep = W.race_ep, rec = (ep << 11) | (1u << 10) | tid;
  for (unsigned k = 0; k < size; ++k) {
    u32& wr = W.race_w[addr + k];
    if ((wr >> 11) == ep && !((wr >> 10) & 1)) continue;  // its own warp's plain write stays on record
    wr = rec;
  }
}

// One lane's read-modify-write of `size` bytes (2, 4 or 8): old receives the
// value before, memory the value update(old, in shared memory). Global
// memory is changed by the host's atomic operations, since the blocks of a
// launch run on many threads; a block's shared memory has one.
template <class F>
bool Exec::atomic_rmw(Warp& w, unsigned lane, const Inst& in, u64 addr, unsigned size, F&& update, u64& old) {
  Space sp = in.space;
  if (sp == Space::Generic) {
    if (addr - kSharedWindow < kWindowSize) { sp = Space::Shared; addr -= kSharedWindow; }
    else if (addr - kLocalWindow < kWindowSize || addr - kParamWindow < kWindowSize)
      return fault(w, lane, in, "memcheck: atomic access to a local or parameter address " + hex(addr));
    else sp = Space::Global;
  }
  if (addr & (size - 1))
    return fault(w, lane, in, "memcheck: misaligned " + std::to_string(size) + "-byte atomic access at " +
                                  std::string(sp == Space::Shared ? "shared offset " : "") + hex(addr));
  if (sp == Space::Shared) {
    if (addr > L_.shared_bytes || size > L_.shared_bytes - addr)
      return fault(w, lane, in, "memcheck: shared memory atomic access of " + std::to_string(size) + " bytes at offset " +
                                    hex(addr) + " outside the block's " + std::to_string(L_.shared_bytes) + " bytes");
    if (W_.async_live && L_.checks.racecheck && !async_clash(w, lane, in, addr, size, true)) return false;
    const unsigned tid = w.index * 32 + lane;
    if (L_.checks.racecheck) {
      const int k = race_atomic_conflict(W_, tid, addr, size);
      if (k >= 0) {
        const u32 wr = W_.race_w[addr + k], rd = W_.race_r[addr + k];
        const bool after_write = (wr >> 11) == W_.race_ep && !((wr >> 10) & 1) && ((wr >> 5) & 31) != (tid >> 5);
        const std::string other = after_write ? std::to_string(wr & 1023)
                                  : ((rd >> 10) & 1) ? std::string("of other warps") : std::to_string(rd & 1023);
        return fault(w, lane, in, std::string("racecheck: shared memory atomic after ") +
                                      (after_write ? "write" : "read") + " hazard at offset " + hex(addr + k) +
                                      " with thread " + other + " in the same barrier interval");
      }
      race_record_atomic(W_, tid, addr, size);
    }
    note_unwritten_shared(w, lane, in, addr, size, "atomic access to");
    u8* p = W_.shared.data() + addr;
    old = 0;
    std::memcpy(&old, p, size);
    const u64 next = update(old, true);
    std::memcpy(p, &next, size);
    if (L_.checks.initcheck) std::fill(W_.shared_init.begin() + static_cast<std::ptrdiff_t>(addr),
                                       W_.shared_init.begin() + static_cast<std::ptrdiff_t>(addr + size), u8{1});
    return true;
  }
  Block* b = global_block(w, lane, in, addr, size, true);
  if (!b) return false;
  if (L_.checks.initcheck && !global_written(w, lane, in, *b, addr, size, "atomic access to")) return false;
  auto rmw = [&]<class T>() {
    std::atomic_ref<T> ref(*reinterpret_cast<T*>(addr));
    T cur = ref.load(std::memory_order_relaxed);
    while (!ref.compare_exchange_weak(cur, static_cast<T>(update(cur, false)), std::memory_order_seq_cst)) {}
    old = cur;
  };
  if (size == 2) rmw.template operator()<u16>();
  else if (size == 4) rmw.template operator()<u32>();
  else rmw.template operator()<u64>();
  b->mark_written(addr, size);
  return true;
}

// initcheck of a shared-memory read: the first never-written byte, kept to
// be reported when the barrier interval ends without a race explaining it.
void Exec::note_unwritten_shared(const Warp& w, unsigned lane, const Inst& in, u64 addr, unsigned size, const char* what) {
  if (!L_.checks.initcheck || !W_.pending_init.empty()) return;
  for (unsigned k = 0; k < size; ++k)
    if (!W_.shared_init[addr + k]) {
      W_.pending_init = std::string("initcheck: ") + what + " uninitialised shared memory at offset " + hex(addr + k) +
                        " (" + where(w, lane, in) + ")";
      return;
    }
}

// One access of `size` bytes by one lane; data is read into / written from `data`.
bool Exec::mem_access(Warp& w, unsigned lane, const Inst& in, Space sp, u64 addr, unsigned size, bool store, u8* data) {
  const unsigned tid = w.index * 32 + lane;
  if (sp == Space::Generic) {
    if (addr - kSharedWindow < kWindowSize) { sp = Space::Shared; addr -= kSharedWindow; }
    else if (addr - kLocalWindow < kWindowSize) { sp = Space::Local; addr -= kLocalWindow; }
    else if (addr - kParamWindow < kWindowSize) { sp = Space::ParamKernel; addr -= kParamWindow; }
    else sp = Space::Global;
  }
  const unsigned align = size;
  switch (sp) {
    case Space::Global: {
      if ((addr & (align - 1)))
        return fault(w, lane, in, "memcheck: misaligned " + std::to_string(size) + "-byte " + (store ? "write" : "read") +
                                      " of global memory at " + hex(addr));
      Block* b = global_block(w, lane, in, addr, size, store);
      if (!b) return false;
      if (store) {
        std::memcpy(reinterpret_cast<void*>(addr), data, size);
        b->mark_written(addr, size);
      } else {
        if (L_.checks.initcheck && !global_written(w, lane, in, *b, addr, size, "read of")) return false;
        std::memcpy(data, reinterpret_cast<const void*>(addr), size);
      }
      return true;
    }
    case Space::Shared: {
      if (addr > L_.shared_bytes || size > L_.shared_bytes - addr)
        return fault(w, lane, in, std::string("memcheck: shared memory ") + (store ? "write" : "read") + " of " +
                                      std::to_string(size) + " bytes at offset " + hex(addr) + " outside the block's " +
                                      std::to_string(L_.shared_bytes) + " bytes");
      if ((addr & (align - 1)))
        return fault(w, lane, in, "memcheck: misaligned shared memory access at offset " + hex(addr));
      if (W_.async_live && L_.checks.racecheck && !async_clash(w, lane, in, addr, size, store)) return false;
      if (L_.checks.racecheck) {
        if (race_conflict(W_, tid, addr, size, store)) {
          const u32 ep = W_.race_ep, wt = tid >> 5;
          const u32* wr = W_.race_w.data() + addr;
          const u32* rd = W_.race_r.data() + addr;
          for (unsigned k = 0; k < size; ++k) {
            const bool w_now = (wr[k] >> 11) == ep && ((wr[k] >> 5) & 31) != wt;
            const bool r_now = store && (rd[k] >> 11) == ep && (((rd[k] >> 10) & 1) || ((rd[k] >> 5) & 31) != wt);
            if (!w_now && !r_now) continue;
            const std::string other = w_now ? std::to_string(wr[k] & 1023)
                                      : ((rd[k] >> 10) & 1) ? std::string("of other warps")
                                                            : std::to_string(rd[k] & 1023);
            const char* kind = !store ? "read after write" : w_now ? "write after write" : "write after read";
            return fault(w, lane, in, std::string("racecheck: shared memory ") + kind + " hazard at offset " +
                                          hex(addr + k) + " with thread " + other + " in the same barrier interval");
          }
        }
        race_record(W_, tid, addr, size, store);
      }
      if (store) {
        copy_bytes(W_.shared.data() + addr, data, size);
        if (L_.checks.initcheck)
          for (unsigned k = 0; k < size; ++k) W_.shared_init[addr + k] = 1;
      } else {
        note_unwritten_shared(w, lane, in, addr, size, "read of");
        copy_bytes(data, W_.shared.data() + addr, size);
      }
      return true;
    }
    case Space::Local: {
      if (addr > L_.local_bytes || size > L_.local_bytes - addr)
        return fault(w, lane, in, "memcheck: local memory access at offset " + hex(addr) + " outside the thread's " +
                                      std::to_string(L_.local_bytes) + " bytes");
      if ((addr & (align - 1))) return fault(w, lane, in, "memcheck: misaligned local memory access at offset " + hex(addr));
      u8* p = W_.local.data() + static_cast<std::size_t>(tid) * L_.local_bytes + addr;
      if (store) std::memcpy(p, data, size);
      else std::memcpy(data, p, size);
      return true;
    }
    case Space::ParamKernel: {
      if (store) return fault(w, lane, in, "memcheck: write to a kernel parameter");
      if (addr > L_.params.size() || size > L_.params.size() - addr)
        return fault(w, lane, in, "memcheck: parameter read at offset " + hex(addr) + " outside the " +
                                      std::to_string(L_.params.size()) + "-byte parameter buffer");
      std::memcpy(data, L_.params.data() + addr, size);
      return true;
    }
    case Space::ParamLocal: {
      if (addr > L_.param_area || size > L_.param_area - addr)
        return fault(w, lane, in, "memcheck: call parameter access outside its area");
      u8* p = W_.param.data() + static_cast<std::size_t>(tid) * L_.param_area + addr;
      if (store) std::memcpy(p, data, size);
      else std::memcpy(data, p, size);
      return true;
    }
    default: return fault(w, lane, in, "interpreter: unsupported state space");
  }
}

// The common cases without the checks' report paths: an aligned access to a
// global block used lately whose bytes were written (for a load), or to
// shared memory without a hazard. Anything else goes to mem_access(), which
// checks again and reports.
template <unsigned size>
inline bool Exec::access_n(Warp& w, unsigned lane, const Inst& in, Space sp, u64 addr, bool store, u8* data) {
  constexpr unsigned align = size;
  if ((addr & (align - 1)) != 0) return mem_access(w, lane, in, sp, addr, size, store, data);
  if (sp == Space::Global) {
    Block* b = nullptr;
    for (unsigned k = 0; k < Worker::kCache; ++k) {
      Block* c = W_.gcache[k];
      if (c && c->contains(addr, size)) {
        b = c;
        if (k) std::swap(W_.gcache[0], W_.gcache[k]);
        break;
      }
    }
    if (b && b->shadow) {
      const u64 off = addr - b->base;
      const u64 mask = ((u64{1} << size) - 1) << (off % 64);
      std::atomic<u64>& word = b->shadow[off / 64];
      if (store) {
        copy_bytes(reinterpret_cast<u8*>(addr), data, size);
        if ((word.load(std::memory_order_relaxed) & mask) != mask) word.fetch_or(mask, std::memory_order_relaxed);
        b->note(true);
        return true;
      }
      if (!L_.checks.initcheck || (word.load(std::memory_order_relaxed) & mask) == mask) {
        b->note(false);
        copy_bytes(data, reinterpret_cast<const u8*>(addr), size);
        return true;
      }
    }
  } else if (sp == Space::ParamKernel) {
    if (!store && addr <= L_.params.size() && size <= L_.params.size() - addr) {
      copy_bytes(data, reinterpret_cast<const u8*>(L_.params.data()) + addr, size);
      return true;
    }
  } else if (sp == Space::Shared && addr <= L_.shared_bytes && size <= L_.shared_bytes - addr && !W_.async_live) {
    if (!store && L_.checks.initcheck)
      for (unsigned k = 0; k < size; ++k)
        if (!W_.shared_init[addr + k]) return mem_access(w, lane, in, sp, addr, size, store, data);
    if (L_.checks.racecheck) {
      const unsigned tid = w.index * 32 + lane;
      if (race_conflict(W_, tid, addr, size, store)) return mem_access(w, lane, in, sp, addr, size, store, data);
      race_record(W_, tid, addr, size, store);
    }
    if (store) {
      copy_bytes(W_.shared.data() + addr, data, size);
      if (L_.checks.initcheck)
        for (unsigned k = 0; k < size; ++k) W_.shared_init[addr + k] = 1;
    } else {
      copy_bytes(data, W_.shared.data() + addr, size);
    }
    return true;
  }
  return mem_access(w, lane, in, sp, addr, size, store, data);
}

inline bool Exec::access(Warp& w, unsigned lane, const Inst& in, Space sp, u64 addr, unsigned size, bool store,
                         u8* data) {
  switch (size) {
    case 1: return access_n<1>(w, lane, in, sp, addr, store, data);
    case 2: return access_n<2>(w, lane, in, sp, addr, store, data);
    case 4: return access_n<4>(w, lane, in, sp, addr, store, data);
    case 8: return access_n<8>(w, lane, in, sp, addr, store, data);
    case 16: return access_n<16>(w, lane, in, sp, addr, store, data);
    default: return mem_access(w, lane, in, sp, addr, size, store, data);
  }
}

namespace {

// ---- float helpers ------------------------------------------------------------------

inline float in32(u64 v, bool ftz) { float f = as_f32(v); return ftz ? ftz32(f) : f; }
inline u64 out32(float f, bool ftz, bool sat) {
  if (std::isnan(f)) return sat ? 0 : kCanonicalNaN32;
  if (sat) f = f < 0.0f ? 0.0f : (f > 1.0f ? 1.0f : f);
  if (ftz) f = ftz32(f);
  return bits_f32(f);
}
// out32() without flush or saturation.
inline u64 plain32(float f) { return std::isnan(f) ? kCanonicalNaN32 : bits_f32(f); }
inline u64 out64(double d, bool sat) {
  if (sat) { if (std::isnan(d)) return 0; d = d < 0.0 ? 0.0 : (d > 1.0 ? 1.0 : d); }
  return bits_f64(d);
}

template <class T>
inline T fmin_ptx(T a, T b) {
  if (std::isnan(a) && std::isnan(b)) return std::numeric_limits<T>::quiet_NaN();
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  if (a == 0 && b == 0) return std::signbit(a) ? a : b;
  return a < b ? a : b;
}
template <class T>
inline T fmax_ptx(T a, T b) {
  if (std::isnan(a) && std::isnan(b)) return std::numeric_limits<T>::quiet_NaN();
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  if (a == 0 && b == 0) return std::signbit(a) ? b : a;
  return a > b ? a : b;
}

template <class T>
bool fcmp(Cmp c, T a, T b) {
  const bool un = std::isnan(a) || std::isnan(b);
  switch (c) {
    case Cmp::Eq: return !un && a == b;
    case Cmp::Ne: return !un && a != b;
    case Cmp::Lt: return !un && a < b;
    case Cmp::Le: return !un && a <= b;
    case Cmp::Gt: return !un && a > b;
    case Cmp::Ge: return !un && a >= b;
    case Cmp::Equ: return un || a == b;
    case Cmp::Neu: return un || a != b;
    case Cmp::Ltu: return un || a < b;
    case Cmp::Leu: return un || a <= b;
    case Cmp::Gtu: return un || a > b;
    case Cmp::Geu: return un || a >= b;
    case Cmp::Num: return !un;
    case Cmp::Nan: return un;
    default: return false;
  }
}

bool icmp(Cmp c, u64 a, u64 b, Ty t) {
  const unsigned n = ty_bytes(t);
  if (ty_signed(t)) {
    const i64 x = sext(a, n), y = sext(b, n);
    switch (c) {
      case Cmp::Eq: return x == y; case Cmp::Ne: return x != y; case Cmp::Lt: return x < y;
      case Cmp::Le: return x <= y; case Cmp::Gt: return x > y; case Cmp::Ge: return x >= y;
      default: break;
    }
  }
  const u64 x = a & wmask(n), y = b & wmask(n);
  switch (c) {
    case Cmp::Eq: return x == y; case Cmp::Ne: return x != y;
    case Cmp::Lt: case Cmp::Lo: return x < y;
    case Cmp::Le: case Cmp::Ls: return x <= y;
    case Cmp::Gt: case Cmp::Hi: return x > y;
    case Cmp::Ge: case Cmp::Hs: return x >= y;
    default: return false;
  }
}

// Float to integer (saturating; NaN gives 0), with an integer rounding mode.
u64 f2i(double v, Rnd r, Ty dst) {
  if (std::isnan(v)) return 0;
  switch (r) {
    case Rnd::Rzi: v = std::trunc(v); break;
    case Rnd::Rmi: v = std::floor(v); break;
    case Rnd::Rpi: v = std::ceil(v); break;
    default: v = std::nearbyint(v); break;  // Rni: the host default mode rounds half to even
  }
  const unsigned n = ty_bytes(dst);
  if (ty_signed(dst)) {
    const double lo = -std::ldexp(1.0, static_cast<int>(n * 8 - 1));
    const double hi = std::ldexp(1.0, static_cast<int>(n * 8 - 1));
    if (v < lo) return static_cast<u64>(static_cast<i64>(lo)) & wmask(n);
    if (v >= hi) return (static_cast<u64>(hi) - 1) & wmask(n);
    return static_cast<u64>(static_cast<i64>(v)) & wmask(n);
  }
  if (v <= 0) return 0;
  const double hi = std::ldexp(1.0, static_cast<int>(n * 8));
  if (v >= hi) return wmask(n);
  return static_cast<u64>(v);
}

// Integer value of a source of type t as a wide signed or unsigned number.
struct IntVal { bool neg; u64 mag; };
inline IntVal ival(u64 v, Ty t) {
  const unsigned n = ty_bytes(t);
  if (ty_signed(t)) { const i64 s = sext(v, n); return {s < 0, s < 0 ? 0 - static_cast<u64>(s) : static_cast<u64>(s)}; }
  return {false, v & wmask(n)};
}

// Integer to integer with optional saturation.
u64 i2i(u64 v, Ty src, Ty dst, bool sat) {
  const unsigned nd = ty_bytes(dst);
  if (!sat) {
    if (ty_signed(src)) return static_cast<u64>(sext(v, ty_bytes(src))) & wmask(nd);
    return (v & wmask(ty_bytes(src))) & wmask(nd);
  }
  const IntVal x = ival(v, src);
  if (ty_signed(dst)) {
    const u64 maxpos = (u64{1} << (nd * 8 - 1)) - 1;
    if (x.neg) { if (x.mag > maxpos + 1) return (maxpos + 1) & wmask(nd); return (0 - x.mag) & wmask(nd); }
    return std::min(x.mag, maxpos);
  }
  if (x.neg) return 0;
  return std::min(x.mag, wmask(nd));
}

// Integer to float with a float rounding mode.
u64 i2f(u64 v, Ty src, Ty dst, Rnd r) {
  const bool s = ty_signed(src);
  const unsigned n = ty_bytes(src);
  if (dst == Ty::F64) {
    return bits_f64(with_rounding(r, [&] {
      volatile double d = s ? static_cast<double>(sext(v, n)) : static_cast<double>(v & wmask(n));
      return static_cast<double>(d);
    }));
  }
  if (dst == Ty::F32) {
    return bits_f32(with_rounding(r, [&] {
      volatile float f = s ? static_cast<float>(sext(v, n)) : static_cast<float>(v & wmask(n));
      return static_cast<float>(f);
    }));
  }
  // f16 / bf16: through double (exact for integers of up to 53 bits; 64-bit
  // values are rounded to odd first so that the second rounding is right)
  double d;
  if (s) {
    const i64 x = sext(v, n);
    d = static_cast<double>(x);
  } else {
    d = static_cast<double>(v & wmask(n));
  }
  return dst == Ty::F16 ? f32_to_f16(d, r) : f32_to_bf16(d, r);
}

// Any float source as double (f16/bf16/f32 exactly).
inline double fval(u64 v, Ty t, bool ftz) {
  switch (t) {
    case Ty::F16: return f16_to_f32(static_cast<u16>(v));
    case Ty::BF16: return bf16_to_f32(static_cast<u16>(v));
    case Ty::F32: return in32(v, ftz);
    default: return as_f64(v);
  }
}

u64 cvt(const Inst& in, u64 a) {
  const Ty d = in.ty, s = in.ty2;
  const bool fd = ty_float(d), fs = ty_float(s);
  if (!fd && !fs) return i2i(a, s, d, in.sat);
  if (!fd) return f2i(fval(a, s, in.ftz), in.rnd, d);
  if (!fs) {
    u64 r = i2f(a, s, d, in.rnd);
    if (in.sat) {
      if (d == Ty::F32) r = out32(as_f32(r), false, true);
      else if (d == Ty::F64) r = out64(as_f64(r), true);
    }
    return r;
  }
  double x = fval(a, s, in.ftz && s == Ty::F32);
  if (in.rnd >= Rnd::Rni) {
    switch (in.rnd) {
      case Rnd::Rzi: x = std::trunc(x); break;
      case Rnd::Rmi: x = std::floor(x); break;
      case Rnd::Rpi: x = std::ceil(x); break;
      default: x = std::nearbyint(x); break;
    }
  }
  const Rnd fr = in.rnd >= Rnd::Rni || in.rnd == Rnd::None ? Rnd::Rn : in.rnd;
  switch (d) {
    case Ty::F64: return out64(std::isnan(x) ? std::numeric_limits<double>::quiet_NaN() : x, in.sat);
    case Ty::F32: {
      if (std::isnan(x)) return in.sat ? 0 : kCanonicalNaN32;
      float f = s == Ty::F64 ? as_f32(round_to_format(x, 8, 23, fr, kCanonicalNaN32)) : static_cast<float>(x);
      return out32(f, in.ftz, in.sat);
    }
    case Ty::F16: case Ty::BF16: {
      if (in.sat && !std::isnan(x)) x = x < 0 ? 0.0 : (x > 1 ? 1.0 : x);
      if (in.sat && std::isnan(x)) x = 0;
      if (d == Ty::F16 && s == Ty::F32 && fr == Rnd::Rn) return f32_to_f16_rn(static_cast<float>(x));
      return d == Ty::F16 ? f32_to_f16(x, fr) : f32_to_bf16(x, fr);
    }
    default: return 0;
  }
}

// ---- f16 / bf16 arithmetic -------------------------------------------------------

inline bool half_nan(u16 h, bool bf) { return (h & 0x7fffu) > (bf ? 0x7f80u : 0x7c00u); }
// A subnormal f16 to the zero of its sign.
inline u16 half_flush(u16 h) { return (h & 0x7c00u) == 0 ? static_cast<u16>(h & ((h & 0x3ffu) ? 0x8000u : 0xffffu)) : h; }
inline double half_value(u16 h, bool bf) { return bf ? bf16_to_f32(h) : f16_to_f32(h); }

// One element of an HArith: the operation on the exact values, rounded
// once to nearest even (sums through add_round_odd(); products of two
// 16-bit values are exact in double); a NaN result is the canonical NaN.
u16 half_op(const Inst& in, bool bf, u16 a, u16 b, u16 c) {
  if (in.ftz) { a = half_flush(a); b = half_flush(b); c = half_flush(c); }
  switch (in.mode) {
    case kHNeg: return static_cast<u16>(a ^ 0x8000u);
    case kHAbs: return static_cast<u16>(a & 0x7fffu);
    case kHMin: case kHMax: {
      const bool min = in.mode == kHMin, na = half_nan(a, bf), nb = half_nan(b, bf);
      if (na || nb) return (na && nb) || (in.flags & kHalfNaN) ? kCanonicalNaN16 : (na ? b : a);
      const double x = half_value(a, bf), y = half_value(b, bf);
      if (x == 0 && y == 0) return static_cast<u16>(min ? (a | b) : (a & b));  // -0 below +0
      return (min ? x < y : x > y) ? a : b;
    }
    default: break;
  }
  const double x = half_value(a, bf), y = half_value(b, bf);
  double r;
  switch (in.mode) {
    case kHAdd: r = add_round_odd(x, y); break;
    case kHSub: r = add_round_odd(x, -y); break;
    case kHMul: r = x * y; break;
    default: r = add_round_odd(x * y, half_value(c, bf)); break;
  }
  if (std::isnan(r)) return in.sat ? 0 : kCanonicalNaN16;
  u16 h = bf ? double_to_16_rn(r, 8, 7) : double_to_16_rn(r, 5, 10);
  if (in.ftz) h = half_flush(h);
  const bool negative = (h & 0x8000u) && (h & 0x7fffu);
  if ((in.flags & kHalfRelu) && negative) h = 0;
  if (in.sat) {
    if (negative) h = 0;
    else if ((h & 0x7fffu) > 0x3c00u) h = 0x3c00u;  // above 1 (sat is an f16 modifier only)
  }
  return h;
}

// The value an atom / red leaves in memory, from the old one and its
// sources b (and c for cas). f32 add is rounded to nearest even; in global
// memory it flushes subnormal sources and results to zero, in shared memory
// it keeps them. The 16-bit float adds keep subnormals (.noftz).
u64 atom_apply(const Inst& in, u64 old, u64 b, u64 c, bool shared) {
  const Ty t = in.ty;
  const unsigned n = ty_bytes(t);
  const u64 m = n >= 8 ? ~u64{0} : (u64{1} << (8 * n)) - 1;
  switch (in.mode) {
    case kAtomAdd: {
      if (t == Ty::F32) {
        const bool ftz = !shared;
        return out32(in32(old, ftz) + in32(b, ftz), ftz, false);
      }
      if (t == Ty::F64) return bits_f64(as_f64(old) + as_f64(b));
      if (ty_float(t)) {
        static const Inst add = [] { Inst i; i.mode = kHAdd; return i; }();
        const bool bf = t == Ty::BF16 || t == Ty::BF16x2;
        const u64 lo = half_op(add, bf, static_cast<u16>(old), static_cast<u16>(b), 0);
        if (n == 2) return lo;
        return lo | u64{half_op(add, bf, static_cast<u16>(old >> 16), static_cast<u16>(b >> 16), 0)} << 16;
      }
      return (old + b) & m;
    }
    case kAtomMin: case kAtomMax: {
      const bool less = ty_signed(t) ? sext(b, n) < sext(old, n) : (b & m) < (old & m);
      const bool more = ty_signed(t) ? sext(b, n) > sext(old, n) : (b & m) > (old & m);
      return (in.mode == kAtomMin ? less : more) ? b & m : old;
    }
    case kAtomInc: return (old & m) >= (b & m) ? 0 : (old + 1) & m;
    case kAtomDec: return (old & m) == 0 || (old & m) > (b & m) ? b & m : (old - 1) & m;
    case kAtomAnd: return old & b & m;
    case kAtomOr: return (old | b) & m;
    case kAtomXor: return (old ^ b) & m;
    case kAtomExch: return b & m;
    default: return (old & m) == (b & m) ? c & m : old;
  }
}

u32 prmt(u32 a, u32 b, u32 c, u8 mode) {
  const u64 t = (static_cast<u64>(b) << 32) | a;
  auto byte = [&](unsigned i) { return static_cast<u32>((t >> (i * 8)) & 0xff); };
  u32 d = 0;
  const unsigned s = c & 3;
  for (unsigned i = 0; i < 4; ++i) {
    u32 v = 0;
    switch (mode) {
      case 0: {
        const unsigned sel = (c >> (4 * i)) & 0xf;
        v = byte(sel & 7);
        if (sel & 8) v = (v & 0x80) ? 0xff : 0;
        break;
      }
      case 1: v = byte((s + i) & 7); break;            // f4e
      case 2: v = byte((s - i) & 7); break;            // b4e
      case 3: v = byte(s); break;                      // rc8
      case 4: v = byte(std::max(i, s)); break;         // ecl
      case 5: v = byte(std::min(i, s)); break;         // ecr
      case 6: v = byte((s & 1) * 2 + (i & 1)); break;  // rc16
    }
    d |= v << (8 * i);
  }
  return d;
}

u64 bfe(u64 a, u32 pos, u32 len, Ty t) {
  const unsigned msb = ty_bytes(t) * 8 - 1;
  pos &= 0xff;
  len &= 0xff;
  u64 sbit = 0;
  if (ty_signed(t) && len != 0) sbit = (a >> std::min<unsigned>(pos + len - 1, msb)) & 1;
  u64 d = 0;
  for (unsigned i = 0; i <= msb; ++i) {
    const u64 bit = (i < len && pos + i <= msb) ? (a >> (pos + i)) & 1 : sbit;
    d |= bit << i;
  }
  return d;
}

u64 bfi(u64 a, u64 b, u32 pos, u32 len, Ty t) {
  const unsigned msb = ty_bytes(t) * 8 - 1;
  pos &= 0xff;
  len &= 0xff;
  u64 f = b;
  for (unsigned i = 0; i < len && pos + i <= msb; ++i) f = (f & ~(u64{1} << (pos + i))) | (((a >> i) & 1) << (pos + i));
  return f;
}

// x + y + cin in nb bytes (4 or 8), with the carry out.
inline u64 add_carry(u64 x, u64 y, u64 cin, unsigned nb, u64& carry) {
  if (nb == 8) {
    const u64 r = x + y;
    const u64 r2 = r + cin;
    carry = (r < x) | (r2 < r);
    return r2;
  }
  const u64 m = wmask(nb);
  const u64 s = (x & m) + (y & m) + cin;
  carry = (s >> (nb * 8)) & 1;
  return s & m;
}

// Every lane of the executing mask em; the whole warp without the mask test.
#define LANES for (unsigned l = 0; l < 32; ++l) if (em == 0xffffffffu || (em >> l & 1))

// A source operand's 32 lanes: a register's own, or (an immediate, a
// negated predicate) spelled out in the step's scratch lanes, so that every
// lane loop reads one plain array.
struct Src {
  const u64* p;
  u64 operator[](unsigned l) const { return p[l]; }
};
// The lanes of an operand an instruction form does not use.
constexpr u64 kZeroLanes[32] = {};

// A predicate (and its complement, where asked) per lane from the
// comparison f of the widened operands.
template <class F>
inline void setp_lanes(u32 em, const u64* x, const u64* y, u64* p, u64* q, F f) {
  if (q) {
    LANES { const bool r = f(x[l], y[l]); p[l] = r; q[l] = !r; }
  } else {
    LANES p[l] = f(x[l], y[l]);
  }
}

}  // namespace

// cp.async: a copy reads its source at the issue (checked as a global read)
// and is held until the issuing thread waits for its group; commit_group
// closes the thread's open group; wait_group N completes every copy of the
// groups the thread committed but the last N (wait_all: every one), each
// a shared-memory store of that thread then.
bool Exec::cp_async(Warp& w, u32 em, const Inst& in) {
  auto& mine = W_.async[w.index];
  if (in.mode == 1 || in.mode == 3) LANES ++W_.async_committed[w.index * 32 + l];
  if (in.mode == 1) return true;
  if (in.mode >= 2) {
    const u64 keep = in.mode == 3 ? 0 : in.o[0].imm;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < mine.size(); ++i) {
      AsyncCopy& c = mine[i];
      const unsigned l = c.tid % 32;
      if (!(em >> l & 1) || c.group + keep >= W_.async_committed[c.tid]) {
        if (kept != i) mine[kept] = c;
        ++kept;
        continue;
      }
      for (u32 k = 0; k < c.size; ++k) W_.async_shadow[c.dst + k] = 0;
      --W_.async_live;
      if (!access(w, l, in, Space::Shared, c.dst, c.size, true, c.data)) return false;
    }
    mine.resize(kept);
    return true;
  }
  const Opnd& da = in.o[0];
  const Opnd& sa = in.o[1];
  const u64* dbase = da.reg != kNoReg ? reg(w, da.reg) : nullptr;
  const u64* sbase = sa.reg != kNoReg ? reg(w, sa.reg) : nullptr;
  const u64 dmask = da.reg != kNoReg ? wmask(da.width) : 0, smask = sa.reg != kNoReg ? wmask(sa.width) : 0;
  const u64* extra = in.nops > 2 && in.o[2].kind == Opnd::Reg ? reg(w, in.o[2].reg) : nullptr;
  const unsigned size = in.vec;
  u64 counted[32];
  LANES {
    const u64 dst = (dbase ? (dbase[l] & dmask) : 0) + da.imm, src = (sbase ? (sbase[l] & smask) : 0) + sa.imm;
    counted[l] = src;
    u64 n = size;
    if (in.flags == 1) n = extra ? extra[l] & 0xffffffffu : in.o[2].imm & 0xffffffffu;
    if (in.flags == 2 && (extra[l] & 1) != in.o[2].neg) n = 0;
    if (n > size)
      return fault(w, l, in, "cp.async: src-size " + std::to_string(n) + " above the copy's " + std::to_string(size) + " bytes");
    if ((dst | src) & (size - 1))
      return fault(w, l, in, "memcheck: misaligned " + std::to_string(size) + "-byte cp.async from " + hex(src) +
                                 " to shared offset " + hex(dst));
    if (dst > L_.shared_bytes || size > L_.shared_bytes - dst)
      return fault(w, l, in, "memcheck: cp.async of " + std::to_string(size) + " bytes to shared offset " + hex(dst) +
                                 " outside the block's " + std::to_string(L_.shared_bytes) + " bytes");
    const unsigned tid = w.index * 32 + l;
    for (unsigned k = 0; k < size && L_.checks.racecheck; ++k)
      if (const u32 owner = W_.async_shadow[dst + k])
        return fault(w, l, in, "racecheck: cp.async into shared offset " + hex(dst + k) +
                                   ", where the copy of thread " + std::to_string(owner - 1) + " is not complete");
    AsyncCopy c;
    c.tid = tid;
    c.group = W_.async_committed[tid];
    c.dst = static_cast<u32>(dst);
    c.size = size;
    c.line = in.line;
    if (n == size) {
      if (!access(w, l, in, Space::Global, src, size, false, c.data)) return false;
    } else {
      for (unsigned k = 0; k < n; ++k)
        if (!mem_access(w, l, in, Space::Global, src + k, 1, false, c.data + k)) return false;
    }
    for (unsigned k = 0; k < size; ++k) W_.async_shadow[dst + k] = tid + 1;
    mine.push_back(c);
    ++W_.async_live;
  }
  if (L_.counting) count_access(in, counted, size, em);
  return true;
}

bool Exec::step(Warp& w, u32 pc, u32 mask, u32& next_uniform, bool& uniform_next) {
  const Inst& in = code_[pc];
  u32 em = mask;
  if (in.guard != kNoReg) {
    const u64* g = reg(w, in.guard);
    u32 pm = 0;
    for (unsigned l = 0; l < 32; ++l) pm |= static_cast<u32>(g[l] & 1) << l;
    em &= in.guard_neg ? ~pm : pm;
  }
  if (L_.counting) count(pc, mask, em);
  u64 scratch[6][32];
  auto S = [&](int k) __attribute__((always_inline)) -> Src {
    const Opnd& o = in.o[k];
    if (o.kind == Opnd::Reg && !o.neg) return {reg(w, o.reg)};
    u64* lanes = scratch[k];
    if (o.kind == Opnd::Reg) {
      const u64* r = reg(w, o.reg);
      for (unsigned l = 0; l < 32; ++l) lanes[l] = r[l] ^ 1;
    } else {
      for (unsigned l = 0; l < 32; ++l) lanes[l] = o.imm;
    }
    return {lanes};
  };
  auto D = [&](int k) __attribute__((always_inline)) -> u64* {
    const Opnd& o = in.o[k];
    if (o.kind == Opnd::Reg) return reg(w, o.reg);
    return reg(w, Special::Zero);
  };
  // the default: every lane of `mask` moves on
  next_uniform = pc + 1;
  uniform_next = true;
  const Ty t = in.ty;
  const unsigned nb = ty_bytes(t);
  const u64 wm = wmask(nb);
  switch (in.op) {
    case Op::Nop: case Op::Membar: return true;
    case Op::Mov: {
      Src a = S(1); u64* d = D(0);
      const u64 m = t == Ty::Pred ? 1 : wm;
      LANES d[l] = a[l] & m;
      return true;
    }
    case Op::MovPack: {
      u64* d = D(0);
      const unsigned part = in.mode, n = in.o[1].vec_n;
      const u32* vr = &L_.m->vec_regs[in.o[1].vec_at];
      LANES {
        u64 v = 0;
        for (unsigned k = 0; k < n; ++k) v |= (reg(w, vr[k])[l] & wmask(part)) << (8 * part * k);
        d[l] = v & wm;
      }
      return true;
    }
    case Op::MovUnpack: {
      Src a = S(1);
      const unsigned part = in.mode, n = in.o[0].vec_n;
      const u32* vr = &L_.m->vec_regs[in.o[0].vec_at];
      LANES {
        const u64 v = a[l];
        for (unsigned k = 0; k < n; ++k)
          if (vr[k] != kNoReg) reg(w, vr[k])[l] = (v >> (8 * part * k)) & wmask(part);
      }
      return true;
    }
    case Op::Add: case Op::Sub: {
      Src a = S(1), b = S(2); u64* d = D(0);
      u64* cf = reg(w, Special::Carry);
      const bool sub = in.op == Op::Sub;
      if (in.sat) {  // s32 only
        LANES {
          const i64 x = sext(a[l], 4), y = sext(b[l], 4);
          i64 r = sub ? x - y : x + y;
          r = std::clamp<i64>(r, INT32_MIN, INT32_MAX);
          d[l] = static_cast<u64>(r) & wm;
        }
        return true;
      }
      if (!in.cc_out && !in.cc_in) {
        if (sub) { LANES d[l] = (a[l] - b[l]) & wm; }
        else { LANES d[l] = (a[l] + b[l]) & wm; }
        return true;
      }
      LANES {
        const u64 x = a[l] & wm, y = b[l] & wm, c = in.cc_in ? (cf[l] & 1) : 0;
        u64 r, carry;
        if (!sub) {
          r = add_carry(x, y, c, nb, carry);
        } else if (nb == 8) {
          r = x - y;
          carry = x < y;
          const u64 r2 = r - c;
          carry |= r < c;
          r = r2;
        } else {
          r = (x - y - c) & wm;
          carry = x < y + c;
        }
        d[l] = r;
        if (in.cc_out) cf[l] = carry & 1;
      }
      return true;
    }
    case Op::MulLo: { Src a = S(1), b = S(2); u64* d = D(0); LANES d[l] = (a[l] * b[l]) & wm; return true; }
    case Op::MulHi: case Op::MadHi: {
      Src a = S(1), b = S(2); u64* d = D(0);
      const bool mad = in.op == Op::MadHi;
      Src c = mad ? S(3) : Src{kZeroLanes};
      u64* cf = reg(w, Special::Carry);
      LANES {
        u64 hi;
        if (ty_signed(t)) {
          const __int128 p = static_cast<__int128>(sext(a[l], nb)) * sext(b[l], nb);
          hi = static_cast<u64>(p >> (nb * 8)) & wm;
        } else {
          const unsigned __int128 p = static_cast<unsigned __int128>(a[l] & wm) * (b[l] & wm);
          hi = static_cast<u64>(p >> (nb * 8)) & wm;
        }
        if (!mad) { d[l] = hi; continue; }
        if (in.sat) {
          const i64 r = std::clamp<i64>(sext(hi, 4) + sext(c[l], 4), INT32_MIN, INT32_MAX);
          d[l] = static_cast<u64>(r) & wm;
          continue;
        }
        u64 carry;
        d[l] = add_carry(hi, c[l], in.cc_in ? (cf[l] & 1) : 0, nb, carry);
        if (in.cc_out) cf[l] = carry;
      }
      return true;
    }
    case Op::MadLo: {
      Src a = S(1), b = S(2), c = S(3); u64* d = D(0);
      u64* cf = reg(w, Special::Carry);
      if (!in.cc_out && !in.cc_in) { LANES d[l] = (a[l] * b[l] + c[l]) & wm; return true; }
      LANES {
        u64 carry;
        d[l] = add_carry((a[l] * b[l]) & wm, c[l], in.cc_in ? (cf[l] & 1) : 0, nb, carry);
        if (in.cc_out) cf[l] = carry;
      }
      return true;
    }
    case Op::MulWide: case Op::MadWide: {
      Src a = S(1), b = S(2); u64* d = D(0);
      const bool mad = in.op == Op::MadWide;
      Src c = mad ? S(3) : Src{kZeroLanes};
      const u64 dm = wmask(nb * 2);
      LANES {
        u64 p = ty_signed(t) ? static_cast<u64>(sext(a[l], nb) * sext(b[l], nb)) : (a[l] & wm) * (b[l] & wm);
        if (mad) p += c[l];
        d[l] = p & dm;
      }
      return true;
    }
    case Op::Div: case Op::Rem: {
      Src a = S(1), b = S(2); u64* d = D(0);
      const bool div = in.op == Op::Div;
      LANES {
        if (ty_signed(t)) {
          const i64 x = sext(a[l], nb), y = sext(b[l], nb);
          i64 r;
          if (y == 0) r = div ? -1 : x;
          else if (y == -1) r = div ? static_cast<i64>(0 - static_cast<u64>(x)) : 0;
          else r = div ? x / y : x % y;
          d[l] = static_cast<u64>(r) & wm;
        } else {
          const u64 x = a[l] & wm, y = b[l] & wm;
          d[l] = y == 0 ? (div ? wm : x) : (div ? x / y : x % y);
        }
      }
      return true;
    }
    case Op::Min: case Op::Max: {
      Src a = S(1), b = S(2); u64* d = D(0);
      const bool mn = in.op == Op::Min;
      LANES {
        if (ty_signed(t)) {
          const i64 x = sext(a[l], nb), y = sext(b[l], nb);
          d[l] = static_cast<u64>(mn ? std::min(x, y) : std::max(x, y)) & wm;
        } else {
          const u64 x = a[l] & wm, y = b[l] & wm;
          d[l] = mn ? std::min(x, y) : std::max(x, y);
        }
      }
      return true;
    }
    case Op::Abs: { Src a = S(1); u64* d = D(0); LANES { const i64 x = sext(a[l], nb); d[l] = (x < 0 ? 0 - static_cast<u64>(x) : static_cast<u64>(x)) & wm; } return true; }
    case Op::Neg: { Src a = S(1); u64* d = D(0); LANES d[l] = (0 - a[l]) & wm; return true; }
    case Op::And: { Src a = S(1), b = S(2); u64* d = D(0); LANES d[l] = (a[l] & b[l]) & (t == Ty::Pred ? 1 : wm); return true; }
    case Op::Or: { Src a = S(1), b = S(2); u64* d = D(0); LANES d[l] = (a[l] | b[l]) & (t == Ty::Pred ? 1 : wm); return true; }
    case Op::Xor: { Src a = S(1), b = S(2); u64* d = D(0); LANES d[l] = (a[l] ^ b[l]) & (t == Ty::Pred ? 1 : wm); return true; }
    case Op::Not: { Src a = S(1); u64* d = D(0); LANES d[l] = ~a[l] & (t == Ty::Pred ? 1 : wm); return true; }
    case Op::Cnot: { Src a = S(1); u64* d = D(0); LANES d[l] = (a[l] & wm) == 0 ? 1 : 0; return true; }
    case Op::Shl: {
      Src a = S(1), b = S(2); u64* d = D(0);
      LANES { const u64 s = b[l] & 0xffffffffu; d[l] = s >= nb * 8 ? 0 : (a[l] << s) & wm; }
      return true;
    }
    case Op::Shr: {
      Src a = S(1), b = S(2); u64* d = D(0);
      if (ty_signed(t)) {
        LANES { const u64 s = std::min<u64>(b[l] & 0xffffffffu, nb * 8 - 1); d[l] = static_cast<u64>(sext(a[l], nb) >> s) & wm; }
      } else {
        LANES { const u64 s = b[l] & 0xffffffffu; d[l] = s >= nb * 8 ? 0 : (a[l] & wm) >> s; }
      }
      return true;
    }
    case Op::Shf: {
      // the 64-bit pair b:a shifted by c (wrap: c mod 32; clamp: at most 32); left: its high word, right: its low
      Src a = S(1), b = S(2), c = S(3); u64* d = D(0);
      const bool right = in.mode & 1, clamp = in.mode & 2;
      LANES {
        const u64 c32 = c[l] & 0xffffffffu, n = clamp ? std::min<u64>(c32, 32) : c32 & 31;
        const u64 pair = (b[l] & 0xffffffffu) << 32 | (a[l] & 0xffffffffu);
        d[l] = right ? (pair >> n) & 0xffffffffu : (pair << n) >> 32;
      }
      return true;
    }
    case Op::Clz: {
      Src a = S(1); u64* d = D(0);
      LANES { const u64 x = a[l] & wm; d[l] = x == 0 ? nb * 8 : static_cast<u64>(std::countl_zero(x) - (64 - nb * 8)); }
      return true;
    }
    case Op::Popc: { Src a = S(1); u64* d = D(0); LANES d[l] = static_cast<u64>(std::popcount(a[l] & wm)); return true; }
    case Op::Brev: {
      Src a = S(1); u64* d = D(0);
      LANES {
        u64 x = a[l] & wm, r = 0;
        for (unsigned i = 0; i < nb * 8; ++i) r |= ((x >> i) & 1) << (nb * 8 - 1 - i);
        d[l] = r;
      }
      return true;
    }
    case Op::Bfe: { Src a = S(1), b = S(2), c = S(3); u64* d = D(0); LANES d[l] = bfe(a[l] & wm, static_cast<u32>(b[l]), static_cast<u32>(c[l]), t) & wm; return true; }
    case Op::Bfi: { Src a = S(1), b = S(2), c = S(3), e = S(4); u64* d = D(0); LANES d[l] = bfi(a[l], b[l] & wm, static_cast<u32>(c[l]), static_cast<u32>(e[l]), t) & wm; return true; }
    case Op::Prmt: { Src a = S(1), b = S(2), c = S(3); u64* d = D(0); LANES d[l] = prmt(static_cast<u32>(a[l]), static_cast<u32>(b[l]), static_cast<u32>(c[l]), in.mode); return true; }
    case Op::Dp4a: {
      Src a = S(1), b = S(2), c = S(3); u64* d = D(0);
      const bool sa = in.ty == Ty::S32, sb = in.ty2 == Ty::S32;
      LANES {
        i64 acc = static_cast<i64>(static_cast<std::int32_t>(static_cast<u32>(c[l])));
        for (unsigned i = 0; i < 4; ++i) {
          const u64 x = (a[l] >> (8 * i)) & 0xff, y = (b[l] >> (8 * i)) & 0xff;
          acc += (sa ? sext(x, 1) : static_cast<i64>(x)) * (sb ? sext(y, 1) : static_cast<i64>(y));
        }
        d[l] = static_cast<u64>(acc) & 0xffffffffu;
      }
      return true;
    }
    case Op::Dp2a: {
      Src a = S(1), b = S(2), c = S(3); u64* d = D(0);
      const bool sa = in.ty == Ty::S32, sb = in.ty2 == Ty::S32;
      const unsigned base = in.mode ? 2 : 0;
      LANES {
        i64 acc = static_cast<i64>(static_cast<std::int32_t>(static_cast<u32>(c[l])));
        for (unsigned i = 0; i < 2; ++i) {
          const u64 x = (a[l] >> (16 * i)) & 0xffff, y = (b[l] >> (8 * (base + i))) & 0xff;
          acc += (sa ? sext(x, 2) : static_cast<i64>(x)) * (sb ? sext(y, 1) : static_cast<i64>(y));
        }
        d[l] = static_cast<u64>(acc) & 0xffffffffu;
      }
      return true;
    }
    case Op::Lop3: {
      Src a = S(1), b = S(2), c = S(3); u64* d = D(0);
      const u64 lut = in.o[4].imm & 0xff;
      LANES {
        u64 r = 0;
        for (unsigned i = 0; i < 8; ++i)
          if (lut >> i & 1) r |= ((i & 4) ? a[l] : ~a[l]) & ((i & 2) ? b[l] : ~b[l]) & ((i & 1) ? c[l] : ~c[l]);
        d[l] = r & 0xffffffffu;
      }
      return true;
    }
    // ---- float ----
    case Op::FAdd: case Op::FSub: case Op::FMul: {
      Src a = S(1), b = S(2); u64* d = D(0);
      const int k = in.op == Op::FAdd ? 0 : in.op == Op::FSub ? 1 : 2;
      const Rnd r = in.rnd;
      if (t == Ty::F32 && r <= Rnd::Rn && !in.ftz && !in.sat) {  // the plain form, its operation chosen once
        auto lanes = [&](auto f) { LANES d[l] = plain32(f(as_f32(a[l]), as_f32(b[l]))); };
        if (k == 0) lanes([](float x, float y) { return x + y; });
        else if (k == 1) lanes([](float x, float y) { return x - y; });
        else lanes([](float x, float y) { return x * y; });
      } else if (t == Ty::F32 && r <= Rnd::Rn) {  // the host's own rounding
        LANES {
          const float x = in32(a[l], in.ftz), y = in32(b[l], in.ftz);
          d[l] = out32(k == 0 ? x + y : k == 1 ? x - y : x * y, in.ftz, in.sat);
        }
      } else if (t == Ty::F32) {
        LANES {
          const float x = in32(a[l], in.ftz), y = in32(b[l], in.ftz);
          const float v = with_rounding(r, [&] { volatile float vx = x, vy = y; return k == 0 ? vx + vy : k == 1 ? vx - vy : vx * vy; });
          d[l] = out32(v, in.ftz, in.sat);
        }
      } else if (r <= Rnd::Rn) {
        LANES {
          const double x = as_f64(a[l]), y = as_f64(b[l]);
          d[l] = bits_f64(k == 0 ? x + y : k == 1 ? x - y : x * y);
        }
      } else {
        LANES {
          const double x = as_f64(a[l]), y = as_f64(b[l]);
          const double v = with_rounding(r, [&] { volatile double vx = x, vy = y; return k == 0 ? vx + vy : k == 1 ? vx - vy : vx * vy; });
          d[l] = bits_f64(v);
        }
      }
      return true;
    }
    case Op::FFma: {
      Src a = S(1), b = S(2), c = S(3); u64* d = D(0);
      if (t == Ty::F32 && in.rnd <= Rnd::Rn && !in.ftz && !in.sat) {
        LANES d[l] = plain32(std::fmaf(as_f32(a[l]), as_f32(b[l]), as_f32(c[l])));
      } else if (t == Ty::F32) {
        LANES {
          const float x = in32(a[l], in.ftz), y = in32(b[l], in.ftz), z = in32(c[l], in.ftz);
          d[l] = out32(with_rounding(in.rnd, [&] { return std::fmaf(x, y, z); }), in.ftz, in.sat);
        }
      } else {
        LANES d[l] = bits_f64(with_rounding(in.rnd, [&] { return std::fma(as_f64(a[l]), as_f64(b[l]), as_f64(c[l])); }));
      }
      return true;
    }
    case Op::FDiv: {
      Src a = S(1), b = S(2); u64* d = D(0);
      if (t == Ty::F32) {
        LANES {
          const float x = in32(a[l], in.ftz), y = in32(b[l], in.ftz);
          float v;
          if (in.approx && in.mode == 0) v = x * in32(bits_f32(1.0f / y), in.ftz);  // a * (1/b)
          else v = with_rounding(in.rnd, [&] { volatile float vx = x, vy = y; return vx / vy; });
          d[l] = out32(v, in.ftz, false);
        }
      } else {
        LANES d[l] = bits_f64(with_rounding(in.rnd, [&] { volatile double x = as_f64(a[l]), y = as_f64(b[l]); return x / y; }));
      }
      return true;
    }
    case Op::FRcp: case Op::FSqrt: case Op::FRsqrt: case Op::FEx2: case Op::FLg2: case Op::FSin: case Op::FCos:
    case Op::FTanh: {
      Src a = S(1); u64* d = D(0);
      const Op op = in.op;
      if (t == Ty::F32) {
        LANES {
          const float x = in32(a[l], in.ftz);
          float v;
          switch (op) {
            case Op::FRcp: v = in.approx ? static_cast<float>(1.0 / x) : with_rounding(in.rnd, [&] { volatile float vx = x; return 1.0f / vx; }); break;
            case Op::FSqrt: v = in.approx ? std::sqrt(x) : with_rounding(in.rnd, [&] { volatile float vx = x; return std::sqrt(static_cast<float>(vx)); }); break;
            case Op::FRsqrt: v = static_cast<float>(1.0 / std::sqrt(static_cast<double>(x))); break;
            case Op::FEx2: v = std::exp2(x); break;  // within an ulp: inside the ISA's 2^-22 relative
            case Op::FLg2: v = static_cast<float>(std::log2(static_cast<double>(x))); break;
            case Op::FSin: v = static_cast<float>(std::sin(static_cast<double>(x))); break;
            case Op::FCos: v = static_cast<float>(std::cos(static_cast<double>(x))); break;
            default: v = static_cast<float>(std::tanh(static_cast<double>(x))); break;
          }
          d[l] = out32(v, in.ftz, false);
        }
      } else {
        LANES {
          double x = as_f64(a[l]);
          if (in.ftz) x = ftz64(x);
          double v;
          switch (op) {
            case Op::FRcp: v = with_rounding(in.approx ? Rnd::Rn : in.rnd, [&] { volatile double vx = x; return 1.0 / vx; }); break;
            case Op::FSqrt: v = with_rounding(in.rnd, [&] { volatile double vx = x; return std::sqrt(static_cast<double>(vx)); }); break;
            default: v = 1.0 / std::sqrt(x); break;
          }
          if (in.ftz) v = ftz64(v);
          d[l] = bits_f64(v);
        }
      }
      return true;
    }
    case Op::FMin: case Op::FMax: {
      Src a = S(1), b = S(2); u64* d = D(0);
      const bool mn = in.op == Op::FMin;
      if (t == Ty::F32 && (in.flags & kHalfNaN)) {  // .NaN: a NaN source gives the canonical NaN
        LANES {
          const float x = in32(a[l], in.ftz), y = in32(b[l], in.ftz);
          d[l] = std::isnan(x) || std::isnan(y) ? kCanonicalNaN32 : out32(mn ? fmin_ptx(x, y) : fmax_ptx(x, y), false, false);
        }
      } else if (t == Ty::F32) {
        LANES { const float x = in32(a[l], in.ftz), y = in32(b[l], in.ftz); d[l] = out32(mn ? fmin_ptx(x, y) : fmax_ptx(x, y), false, false); }
      } else {
        LANES { const double x = as_f64(a[l]), y = as_f64(b[l]); d[l] = bits_f64(mn ? fmin_ptx(x, y) : fmax_ptx(x, y)); }
      }
      return true;
    }
    case Op::FAbs: case Op::FNeg: {
      Src a = S(1); u64* d = D(0);
      const u64 sign = t == Ty::F32 ? 0x80000000ull : 0x8000000000000000ull;
      LANES {
        u64 v = a[l] & wm;
        if (in.ftz) v = bits_f32(ftz32(as_f32(v)));
        d[l] = in.op == Op::FAbs ? (v & ~sign) : (v ^ sign);
      }
      return true;
    }
    case Op::Copysign: {
      Src a = S(1), b = S(2); u64* d = D(0);
      const u64 sign = t == Ty::F32 ? 0x80000000ull : 0x8000000000000000ull;
      LANES d[l] = ((b[l] & ~sign) | (a[l] & sign)) & wm;
      return true;
    }
    case Op::Testp: {
      Src a = S(1); u64* d = D(0);
      LANES {
        const double x = t == Ty::F32 ? static_cast<double>(as_f32(a[l])) : as_f64(a[l]);
        const int c = t == Ty::F32 ? std::fpclassify(as_f32(a[l])) : std::fpclassify(x);
        bool r = false;
        switch (in.mode) {
          case 1: r = std::isfinite(x); break;
          case 2: r = std::isinf(x); break;
          case 3: r = !std::isnan(x); break;
          case 4: r = std::isnan(x); break;
          case 5: r = c == FP_NORMAL; break;
          case 6: r = c == FP_SUBNORMAL; break;
        }
        d[l] = r;
      }
      return true;
    }
    // ---- compare / select ----
    case Op::Setp: case Op::Set: {
      Src a = S(2), b = S(3);
      const Ty ct = in.ty2;
      Src c = in.bop != BoolOp::None ? S(4) : Src{kZeroLanes};
      u64* p = D(0);
      u64* q = in.o[1].kind == Opnd::Reg ? reg(w, in.o[1].reg) : nullptr;
      if (in.op == Op::Setp && in.bop == BoolOp::None && !ty_float(ct)) {
        // the common integer compare: operands widened once, the comparison
        // chosen once for the warp
        const unsigned cb = ty_bytes(ct);
        const bool sgn = ty_signed(ct) && in.cmp <= Cmp::Ge;
        const u64 cm = wmask(cb);
        const u64 flip = sgn ? u64{1} << 63 : 0;  // signed order as unsigned order
        u64 x[32], y[32];
        for (unsigned l = 0; l < 32; ++l) {
          x[l] = (sgn ? static_cast<u64>(sext(a[l], cb)) : a[l] & cm) ^ flip;
          y[l] = (sgn ? static_cast<u64>(sext(b[l], cb)) : b[l] & cm) ^ flip;
        }
        switch (in.cmp) {
          case Cmp::Eq: setp_lanes(em, x, y, p, q, [](u64 u, u64 v) { return u == v; }); break;
          case Cmp::Ne: setp_lanes(em, x, y, p, q, [](u64 u, u64 v) { return u != v; }); break;
          case Cmp::Lt: case Cmp::Lo: setp_lanes(em, x, y, p, q, [](u64 u, u64 v) { return u < v; }); break;
          case Cmp::Le: case Cmp::Ls: setp_lanes(em, x, y, p, q, [](u64 u, u64 v) { return u <= v; }); break;
          case Cmp::Gt: case Cmp::Hi: setp_lanes(em, x, y, p, q, [](u64 u, u64 v) { return u > v; }); break;
          case Cmp::Ge: case Cmp::Hs: setp_lanes(em, x, y, p, q, [](u64 u, u64 v) { return u >= v; }); break;
          default: setp_lanes(em, x, y, p, q, [](u64, u64) { return false; }); break;
        }
        return true;
      }
      if (ct == Ty::F16 || ct == Ty::F16x2 || ct == Ty::BF16 || ct == Ty::BF16x2) {
        // each half compared on its own; a pair's results go to p and q (or each half of d)
        const bool bf = ct == Ty::BF16 || ct == Ty::BF16x2, pair = ty_bytes(ct) == 4;
        const u64 one = (t == Ty::BF16 || t == Ty::BF16x2) ? 0x3f80 : 0x3c00;
        const bool value = t == Ty::F16 || t == Ty::BF16 || t == Ty::F16x2 || t == Ty::BF16x2;
        auto combine = [&](bool r, unsigned l) {
          if (in.bop == BoolOp::None) return r;
          const bool cv = c[l] & 1;
          return in.bop == BoolOp::And ? r && cv : in.bop == BoolOp::Or ? r || cv : r != cv;
        };
        LANES {
          bool raw[2] = {false, false};
          for (unsigned h = 0; h < (pair ? 2u : 1u); ++h) {
            u16 x = static_cast<u16>(a[l] >> (16 * h)), y = static_cast<u16>(b[l] >> (16 * h));
            if (in.ftz) { x = half_flush(x); y = half_flush(y); }
            raw[h] = fcmp(in.cmp, half_value(x, bf), half_value(y, bf));
          }
          if (in.op == Op::Setp) {
            p[l] = combine(raw[0], l);
            if (q) q[l] = pair ? combine(raw[1], l) : combine(!raw[0], l);
          } else if (pair) {
            const u64 yes = value ? one : 0xffff;
            p[l] = (combine(raw[0], l) ? yes : 0) | (combine(raw[1], l) ? yes : 0) << 16;
          } else {
            p[l] = combine(raw[0], l) ? (value ? one : wm) : 0;
          }
        }
        return true;
      }
      LANES {
        bool r;
        if (ct == Ty::F32) r = fcmp(in.cmp, in32(a[l], in.ftz), in32(b[l], in.ftz));
        else if (ct == Ty::F64) r = fcmp(in.cmp, as_f64(a[l]), as_f64(b[l]));
        else r = icmp(in.cmp, a[l], b[l], ct);
        bool r2 = !r;
        if (in.bop != BoolOp::None) {
          const bool cv = c[l] & 1;
          switch (in.bop) {
            case BoolOp::And: r = r && cv; r2 = r2 && cv; break;
            case BoolOp::Or: r = r || cv; r2 = r2 || cv; break;
            default: r = r != cv; r2 = r2 != cv; break;
          }
        }
        if (in.op == Op::Set) p[l] = r ? (t == Ty::F32 ? 0x3f800000u : 0xffffffffu) : 0;
        else {
          p[l] = r;
          if (q) q[l] = r2;
        }
      }
      return true;
    }
    case Op::Selp: { Src a = S(1), b = S(2), c = S(3); u64* d = D(0); LANES d[l] = ((c[l] & 1) ? a[l] : b[l]) & wm; return true; }
    case Op::Slct: {
      Src a = S(1), b = S(2), c = S(3); u64* d = D(0);
      LANES {
        bool ge;
        if (in.ty2 == Ty::F32) { const float x = in32(c[l], in.ftz); ge = x >= 0.0f; }
        else ge = sext(c[l], 4) >= 0;
        d[l] = (ge ? a[l] : b[l]) & wm;
      }
      return true;
    }
    case Op::Cvt: {
      Src a = S(1); u64* d = D(0);
      const unsigned dw = in.o[0].width ? in.o[0].width : nb;
      const Ty st = in.ty2;
      const bool fd = ty_float(t), fs = ty_float(st);
      // the common forms without the general conversion's dispatch per lane
      if (!in.sat && !fd && !fs) {  // integer widening and narrowing
        const unsigned sb = ty_bytes(st);
        const bool ss = ty_signed(st), widen = ty_signed(t) && dw > nb;
        const u64 sm = wmask(sb), nm = wmask(nb), dm = wmask(dw);
        LANES {
          u64 v = (ss ? static_cast<u64>(sext(a[l], sb)) : a[l] & sm) & nm;
          if (widen) v = static_cast<u64>(sext(v, nb));
          d[l] = v & dm;
        }
        return true;
      }
      if (!in.sat && t == Ty::F32 && (st == Ty::F16 || st == Ty::BF16) && in.rnd < Rnd::Rni) {
        const u64 dm = wmask(dw);
        if (st == Ty::F16) { LANES d[l] = out32(f16_to_f32(static_cast<u16>(a[l])), in.ftz, false) & dm; }
        else { LANES d[l] = out32(bf16_to_f32(static_cast<u16>(a[l])), in.ftz, false) & dm; }
        return true;
      }
      if (!in.sat && t == Ty::F16 && st == Ty::F32 && (in.rnd == Rnd::None || in.rnd == Rnd::Rn)) {
        const u64 dm = wmask(dw);
        LANES d[l] = f32_to_f16_rn(in32(a[l], in.ftz)) & dm;
        return true;
      }
      LANES {
        u64 v = cvt(in, a[l]);
        if (ty_signed(t) && dw > nb) v = static_cast<u64>(sext(v, nb));
        d[l] = v & wmask(dw);
      }
      return true;
    }
    case Op::CvtPack: {
      Src a = S(1), b = S(2); u64* d = D(0);
      const bool bf = t == Ty::BF16x2;
      LANES {
        double x = as_f32(a[l]), y = as_f32(b[l]);
        if (in.mode) { if (!(x > 0)) x = std::isnan(x) ? x : 0; if (!(y > 0)) y = std::isnan(y) ? y : 0; }
        const u64 hi = bf ? f32_to_bf16(x, Rnd::Rn) : f32_to_f16_rn(static_cast<float>(x));
        const u64 lo = bf ? f32_to_bf16(y, Rnd::Rn) : f32_to_f16_rn(static_cast<float>(y));
        d[l] = (hi << 16) | lo;
      }
      return true;
    }
    case Op::HArith: {
      Src a = S(1), b = in.nops > 2 ? S(2) : Src{kZeroLanes}, c = in.nops > 3 ? S(3) : Src{kZeroLanes};
      u64* d = D(0);
      const bool bf = t == Ty::BF16 || t == Ty::BF16x2;
      if (nb == 2) {
        LANES d[l] = half_op(in, bf, static_cast<u16>(a[l]), static_cast<u16>(b[l]), static_cast<u16>(c[l]));
      } else {
        LANES {
          const u64 lo = half_op(in, bf, static_cast<u16>(a[l]), static_cast<u16>(b[l]), static_cast<u16>(c[l]));
          const u64 hi = half_op(in, bf, static_cast<u16>(a[l] >> 16), static_cast<u16>(b[l] >> 16),
                                 static_cast<u16>(c[l] >> 16));
          d[l] = hi << 16 | lo;
        }
      }
      return true;
    }
    case Op::Atom: {
      const Opnd& ad = in.o[1];
      const u64* base = ad.reg != kNoReg ? reg(w, ad.reg) : nullptr;
      const u64 bw = ad.reg != kNoReg ? wmask(ad.width) : 0;
      Src b = S(2), c = in.nops > 3 ? S(3) : Src{kZeroLanes};
      u64* d = in.o[0].kind == Opnd::Reg ? reg(w, in.o[0].reg) : nullptr;
      u64 counted[32];
      // the lanes one after another, in lane order
      LANES {
        const u64 addr = (base ? (base[l] & bw) : 0) + ad.imm;
        if (L_.counting) counted[l] = addr;
        const u64 bv = b[l], cv = c[l];
        u64 old = 0;
        if (!atomic_rmw(w, l, in, addr, nb, [&](u64 o, bool shared) { return atom_apply(in, o, bv, cv, shared); }, old))
          return false;
        if (d) d[l] = old & wm;
      }
      if (L_.counting) count_access(in, counted, nb, em);
      return true;
    }
    case Op::Ldmatrix: {
      if (em == 0) return true;
      if (em != 0xffffffffu || w.exists != 0xffffffffu)
        return fault(w, static_cast<unsigned>(std::countr_zero(em)), in,
                     "synccheck: ldmatrix.sync needs all 32 threads of the warp (executing mask " + hex(em) + ")");
      // lane 8 i + r gives the address of row r of matrix i: 8 16-bit values
      const Opnd& ad = in.o[1];
      const u64* base = ad.reg != kNoReg ? reg(w, ad.reg) : nullptr;
      const u64 bw = ad.reg != kNoReg ? wmask(ad.width) : 0;
      const unsigned nm = in.vec;
      u16 rows[4][8][8];
      u64 counted[32];
      for (unsigned lane = 0; lane < 8 * nm; ++lane) {
        u64 addr = (base ? (base[lane] & bw) : 0) + ad.imm;
        counted[lane] = addr;
        if (in.space == Space::Generic) {
          if (addr - kSharedWindow >= kWindowSize)
            return fault(w, lane, in, "memcheck: ldmatrix row address " + hex(addr) + " is not in shared memory");
          addr -= kSharedWindow;
        }
        if (!access_n<16>(w, lane, in, Space::Shared, addr, false, reinterpret_cast<u8*>(rows[lane / 8][lane % 8])))
          return false;
      }
      // lane 4 r + k holds values 2k and 2k + 1 of row r (of column r: .trans)
      const u32* vr = &L_.m->vec_regs[in.o[0].vec_at];
      const bool trans = in.mode == 1;
      for (unsigned i = 0; i < nm; ++i) {
        if (vr[i] == kNoReg) continue;
        u64* d = reg(w, vr[i]);
        for (unsigned l = 0; l < 32; ++l) {
          const unsigned r = l / 4, k = 2 * (l % 4);
          const u16 lo = trans ? rows[i][k][r] : rows[i][r][k], hi = trans ? rows[i][k + 1][r] : rows[i][r][k + 1];
          d[l] = static_cast<u64>(lo) | static_cast<u64>(hi) << 16;
        }
      }
      if (L_.counting) count_access(in, counted, 16, nm == 4 ? 0xffffffffu : (1u << (8 * nm)) - 1);
      return true;
    }
    case Op::CpAsync: return em == 0 || cp_async(w, em, in);
    case Op::Trap:
      return em == 0 || fault(w, static_cast<unsigned>(std::countr_zero(em)), in, "trap: the kernel executed trap");
    case Op::Cvta: {
      Src a = S(1); u64* d = D(0);
      u64 win = 0;
      if (in.space == Space::Shared) win = kSharedWindow;
      else if (in.space == Space::Local) win = kLocalWindow;
      else if (in.space == Space::ParamKernel) win = kParamWindow;
      LANES d[l] = in.to ? a[l] - win : a[l] + win;
      return true;
    }
    // ---- memory ----
    case Op::Ld: case Op::St: {
      const bool st = in.op == Op::St;
      const Opnd& ad = st ? in.o[0] : in.o[1];
      const Opnd& dt = st ? in.o[1] : in.o[0];
      const u64* base = ad.reg != kNoReg ? reg(w, ad.reg) : nullptr;
      const u64 bw = ad.reg != kNoReg ? wmask(ad.width) : 0;
      const unsigned n = in.vec;
      const unsigned total = nb * n;
      if (n == 1) {  // scalar: straight between the register and memory (little-endian)
        // Addresses taken before a load may overwrite its own base register.
        u64 counted[32];
        if (L_.counting) LANES counted[l] = (base ? (base[l] & bw) : 0) + ad.imm;
        // the lanes' accesses with the access size fixed for the warp
        auto lanes = [&]<unsigned N>() -> bool {
          if (st) {
            Src v = S(1);
            LANES {
              u64 x = v[l];
              if (!access_n<N>(w, l, in, in.space, (base ? (base[l] & bw) : 0) + ad.imm, true, reinterpret_cast<u8*>(&x)))
                return false;
            }
            return true;
          }
          u64* d = D(0);
          const unsigned rw = dt.width ? dt.width : N;
          const bool widen = ty_signed(t) && rw > N;
          const u64 rm = wmask(rw);
          LANES {
            u64 x = 0;
            if (!access_n<N>(w, l, in, in.space, (base ? (base[l] & bw) : 0) + ad.imm, false, reinterpret_cast<u8*>(&x)))
              return false;
            d[l] = (widen ? static_cast<u64>(sext(x, N)) : x) & rm;
          }
          return true;
        };
        if (!st && !base && em != 0 && (in.space == Space::ParamKernel || in.space == Space::Global)) {
          // One address for the whole warp (a kernel parameter, a module
          // variable): these spaces keep no per-thread record, so one
          // checked read, made as the first executing lane, stands for
          // every lane's.
          u64 x = 0;
          if (!access(w, static_cast<unsigned>(std::countr_zero(em)), in, in.space, ad.imm, nb, false,
                      reinterpret_cast<u8*>(&x)))
            return false;
          const unsigned rw = dt.width ? dt.width : nb;
          const u64 v = (ty_signed(t) && rw > nb ? static_cast<u64>(sext(x, nb)) : x) & wmask(rw);
          u64* d = D(0);
          LANES d[l] = v;
        } else {
          bool ok;
          switch (nb) {
            case 1: ok = lanes.template operator()<1>(); break;
            case 2: ok = lanes.template operator()<2>(); break;
            case 4: ok = lanes.template operator()<4>(); break;
            case 8: ok = lanes.template operator()<8>(); break;
            default: return fault(w, static_cast<unsigned>(std::countr_zero(mask)), in, "interpreter: unsupported access size");
          }
          if (!ok) return false;
        }
        if (L_.counting) count_access(in, counted, nb, em);
        return true;
      }
      const u32* vr = dt.kind == Opnd::Vec ? &L_.m->vec_regs[dt.vec_at] : nullptr;
      const u8* vw = dt.kind == Opnd::Vec ? &L_.m->vec_widths[dt.vec_at] : nullptr;
      u64 counted[32];
      if (vr && (n == 2 || n == 4) && (nb == 2 || nb == 4 || (nb == 8 && n == 2))) {
        // the common vectors with the element registers, their widening and
        // the access size worked out once for the warp
        const u64* from[4];
        u64* to[4];
        u64 keep[4];
        bool widen[4];
        for (unsigned k = 0; k < n; ++k) {
          from[k] = vr[k] == kNoReg ? kZeroLanes : reg(w, vr[k]);
          to[k] = vr[k] == kNoReg ? nullptr : reg(w, vr[k]);
          widen[k] = ty_signed(t) && vw[k] > nb;
          keep[k] = wmask(vw[k] ? vw[k] : nb);
        }
        auto lanes = [&]<unsigned NB, unsigned N>() -> bool {
          constexpr unsigned kTotal = NB * N;
          LANES {
            const u64 addr = (base ? (base[l] & bw) : 0) + ad.imm;
            if (L_.counting) counted[l] = addr;
            u8 buf[kTotal];
            if (st) {
              for (unsigned k = 0; k < N; ++k) std::memcpy(buf + k * NB, &from[k][l], NB);
              if (!access_n<kTotal>(w, l, in, in.space, addr, true, buf)) return false;
            } else {
              if (!access_n<kTotal>(w, l, in, in.space, addr, false, buf)) return false;
              for (unsigned k = 0; k < N; ++k) {
                u64 v = 0;
                std::memcpy(&v, buf + k * NB, NB);
                if (widen[k]) v = static_cast<u64>(sext(v, NB));
                if (to[k]) to[k][l] = v & keep[k];
              }
            }
          }
          return true;
        };
        bool ok;
        if (nb == 2) ok = n == 2 ? lanes.template operator()<2, 2>() : lanes.template operator()<2, 4>();
        else if (nb == 4) ok = n == 2 ? lanes.template operator()<4, 2>() : lanes.template operator()<4, 4>();
        else ok = lanes.template operator()<8, 2>();
        if (!ok) return false;
        if (L_.counting) count_access(in, counted, total, em);
        return true;
      }
      LANES {
        const u64 addr = (base ? (base[l] & bw) : 0) + ad.imm;
        if (L_.counting) counted[l] = addr;
        u8 buf[64];
        if (st) {
          for (unsigned k = 0; k < n; ++k) {
            u64 v;
            if (vr) v = vr[k] == kNoReg ? 0 : reg(w, vr[k])[l];
            else v = dt.kind == Opnd::Reg ? reg(w, dt.reg)[l] : dt.imm;
            copy_elem(buf + k * nb, reinterpret_cast<const u8*>(&v), nb);
          }
          if (!access(w, l, in, in.space, addr, total, true, buf)) return false;
        } else {
          if (!access(w, l, in, in.space, addr, total, false, buf)) return false;
          for (unsigned k = 0; k < n; ++k) {
            u64 v = 0;
            copy_elem(reinterpret_cast<u8*>(&v), buf + k * nb, nb);
            const unsigned rw = vr ? vw[k] : dt.width;
            if (ty_signed(t) && rw > nb) v = static_cast<u64>(sext(v, nb));
            v &= wmask(rw ? rw : nb);
            if (vr) { if (vr[k] != kNoReg) reg(w, vr[k])[l] = v; }
            else reg(w, dt.reg)[l] = v;
          }
        }
      }
      if (L_.counting) count_access(in, counted, total, em);
      return true;
    }
    // ---- control ----
    case Op::Bra: {
      if (em == mask) { next_uniform = in.target; return true; }
      if (em == 0) return true;
      uniform_next = false;
      for (unsigned l = 0; l < 32; ++l)
        if (mask >> l & 1) w.pc[l] = (em >> l & 1) ? in.target : pc + 1;
      return true;
    }
    case Op::Exit: {
      w.live &= ~em;
      if (em != mask) {
        uniform_next = false;
        for (unsigned l = 0; l < 32; ++l) if (mask >> l & 1) w.pc[l] = pc + 1;
      }
      return true;
    }
    case Op::Ret: {
      u32* cs = W_.callstack.data() + static_cast<std::size_t>(w.index) * kMaxDepth * 32;
      u32* ci = W_.callsite.data() + static_cast<std::size_t>(w.index) * kMaxDepth * 32;
      uniform_next = false;
      for (unsigned l = 0; l < 32; ++l) {
        if (!(mask >> l & 1)) continue;
        if (!(em >> l & 1)) { w.pc[l] = pc + 1; continue; }
        if (w.depth[l] == 0) { w.live &= ~(1u << l); continue; }
        const unsigned dpt = --w.depth[l];
        const CallSite& site = L_.m->calls[ci[dpt * 32 + l]];
        const Function& callee = L_.m->funcs[site.callee];
        u8* P = W_.param.data() + static_cast<std::size_t>(w.index * 32 + l) * L_.param_area;
        for (std::size_t k = 0; k < site.rets.size(); ++k)
          std::memmove(P + site.rets[k].offset, P + callee.retvals[k].offset, std::min(site.rets[k].size, callee.retvals[k].size));
        w.pc[l] = cs[dpt * 32 + l];
      }
      return true;
    }
    case Op::Call: {
      const CallSite& site = L_.m->calls[in.target];
      const Function& callee = L_.m->funcs[site.callee];
      u32* cs = W_.callstack.data() + static_cast<std::size_t>(w.index) * kMaxDepth * 32;
      u32* ci = W_.callsite.data() + static_cast<std::size_t>(w.index) * kMaxDepth * 32;
      uniform_next = false;
      for (unsigned l = 0; l < 32; ++l) {
        if (!(mask >> l & 1)) continue;
        if (!(em >> l & 1)) { w.pc[l] = pc + 1; continue; }
        if (w.depth[l] >= kMaxDepth) return fault(w, l, in, "interpreter: calls nested deeper than " + std::to_string(kMaxDepth));
        for (unsigned k = 0; k < w.depth[l]; ++k)
          if (L_.m->calls[ci[k * 32 + l]].callee == site.callee)
            return fault(w, l, in, "interpreter: recursive call of " + callee.name + " is not supported");
        u8* P = W_.param.data() + static_cast<std::size_t>(w.index * 32 + l) * L_.param_area;
        for (std::size_t k = 0; k < site.args.size(); ++k)
          std::memmove(P + callee.formal[k].offset, P + site.args[k].offset, std::min(site.args[k].size, callee.formal[k].size));
        cs[w.depth[l] * 32 + l] = pc + 1;
        ci[w.depth[l] * 32 + l] = in.target;
        ++w.depth[l];
        w.pc[l] = callee.entry_pc;
      }
      return true;
    }
    case Op::Bar: {
      if (em == 0) return true;
      const unsigned first = static_cast<unsigned>(std::countr_zero(em));
      if (in.nops > 1) {
        const u64 cnt = S(1)[first];
        if (cnt != L_.nthreads && cnt != (L_.nthreads + 31) / 32 * 32)
          return fault(w, first, in, "interpreter: bar.sync with a thread count below the block's is not supported");
      }
      if (L_.checks.synccheck) {
        const u32 others = w.live & ~em & ~w.waiting;
        if (others) {
          const unsigned o = static_cast<unsigned>(std::countr_zero(others));
          return fault(w, first, in, "synccheck: barrier in divergent code: thread " + std::to_string(w.index * 32 + o) +
                                         " of the same warp did not reach it");
        }
      }
      w.waiting |= em;
      w.bar_pc = pc;
      if (em != mask) {
        uniform_next = false;
        for (unsigned l = 0; l < 32; ++l) if (mask >> l & 1) w.pc[l] = pc + 1;
      }
      return true;
    }
    case Op::BarWarp: {
      if (em == 0) return true;
      const unsigned first = static_cast<unsigned>(std::countr_zero(em));
      const u32 members = static_cast<u32>(S(0)[first]) & w.exists;
      if (L_.checks.synccheck) {
        if (em & ~members)
          return fault(w, static_cast<unsigned>(std::countr_zero(em & ~members)), in,
                       "synccheck: bar.warp.sync by a thread outside its member mask " + hex(members));
        if (const u32 missing = members & ~em & ~exited(w, mask))
          return fault(w, first, in, "synccheck: bar.warp.sync member lane " +
                                         std::to_string(std::countr_zero(missing)) + " did not reach it (mask " +
                                         hex(members) + ")");
      }
      return true;
    }
    case Op::Shfl: {
      if (em == 0) return true;
      Src a = S(2), b = S(3), c = S(4), mk = S(5);
      u64* d = D(0);
      u64* p = in.o[1].kind == Opnd::Reg ? reg(w, in.o[1].reg) : nullptr;
      const unsigned first = static_cast<unsigned>(std::countr_zero(em));
      const u32 members = static_cast<u32>(mk[first]) & w.exists;
      if (L_.checks.synccheck) {
        if (em & ~members)
          return fault(w, static_cast<unsigned>(std::countr_zero(em & ~members)), in,
                       "synccheck: shfl.sync by a thread outside its member mask " + hex(members));
        if (const u32 missing = members & ~em & ~exited(w, mask))
          return fault(w, first, in, "synccheck: shfl.sync member lane " + std::to_string(std::countr_zero(missing)) +
                                         " did not execute it (mask " + hex(members) + ")");
      }
      u64 val[32];
      for (unsigned l = 0; l < 32; ++l) val[l] = a[l];
      LANES {
        const unsigned bval = b[l] & 31, cval = c[l] & 31, seg = (c[l] >> 8) & 31;
        const unsigned maxl = (l & seg) | (cval & ~seg), minl = l & seg;
        int j;
        bool pv;
        switch (in.mode) {
          case 0: j = static_cast<int>(l) - static_cast<int>(bval); pv = j >= static_cast<int>(maxl); break;
          case 1: j = static_cast<int>(l + bval); pv = j <= static_cast<int>(maxl); break;
          case 2: j = static_cast<int>(l ^ bval); pv = j <= static_cast<int>(maxl); break;
          default: j = static_cast<int>(minl | (bval & ~seg)); pv = j <= static_cast<int>(maxl); break;
        }
        if (!pv) j = static_cast<int>(l);
        d[l] = val[j] & 0xffffffffu;
        if (p) p[l] = pv;
      }
      return true;
    }
    case Op::Vote: {
      u64* d = D(0);
      if (in.mode == 4) { LANES d[l] = em; return true; }
      if (em == 0) return true;
      Src a = S(1), mk = S(2);
      const unsigned first = static_cast<unsigned>(std::countr_zero(em));
      const u32 members = static_cast<u32>(mk[first]) & w.exists;
      if (L_.checks.synccheck && ((em & ~members) || (members & ~em & ~exited(w, mask))))
        return fault(w, first, in, "synccheck: vote.sync member mask " + hex(members) + " does not match the threads executing it");
      u32 ballot = 0;
      LANES ballot |= static_cast<u32>(a[l] & 1) << l;
      LANES {
        switch (in.mode) {
          case 0: d[l] = ballot == em; break;
          case 1: d[l] = ballot != 0; break;
          case 2: d[l] = ballot == 0 || ballot == em; break;
          default: d[l] = ballot; break;
        }
      }
      return true;
    }
    case Op::Match: {
      if (em == 0) return true;
      u32 members[32];
      if (!warp_members(w, mask, em, in, S(3).p, members)) return false;
      Src a = S(2);
      u64* d = D(0);
      u64* p = in.o[1].kind == Opnd::Reg ? reg(w, in.o[1].reg) : nullptr;
      u64 dv[32], pv[32];  // the destination may be the source
      LANES {
        u32 same = 0;
        for (unsigned j = 0; j < 32; ++j)
          if ((members[l] >> j & 1) && (a[j] & wm) == (a[l] & wm)) same |= 1u << j;
        pv[l] = same == members[l];
        dv[l] = in.mode == 0 ? same : (pv[l] ? members[l] : 0);
      }
      LANES {
        d[l] = dv[l];
        if (p) p[l] = pv[l];
      }
      return true;
    }
    case Op::Redux: {
      if (em == 0) return true;
      u32 members[32];
      if (!warp_members(w, mask, em, in, S(2).p, members)) return false;
      Src a = S(1);
      u64* d = D(0);
      const bool sgn = t == Ty::S32;
      const auto less = [sgn](u32 x, u32 y) {
        return sgn ? static_cast<std::int32_t>(x) < static_cast<std::int32_t>(y) : x < y;
      };
      u64 dv[32];
      LANES {
        u32 acc = static_cast<u32>(a[static_cast<unsigned>(std::countr_zero(members[l]))]);
        for (u32 rest = members[l] & (members[l] - 1); rest; rest &= rest - 1) {
          const u32 v = static_cast<u32>(a[static_cast<unsigned>(std::countr_zero(rest))]);
          switch (in.mode) {
            case kAtomAdd: acc += v; break;
            case kAtomMin: acc = less(v, acc) ? v : acc; break;
            case kAtomMax: acc = less(acc, v) ? v : acc; break;
            case kAtomAnd: acc &= v; break;
            case kAtomOr: acc |= v; break;
            default: acc ^= v; break;
          }
        }
        dv[l] = acc;
      }
      LANES d[l] = dv[l];
      return true;
    }
    case Op::Mma: {
      if (em == 0) return true;
      if (em != 0xffffffffu || (w.exists != 0xffffffffu))
        return fault(w, static_cast<unsigned>(std::countr_zero(em)), in,
                     "synccheck: mma.sync needs all 32 threads of the warp (executing mask " + hex(em) + ")");
      const u32* vd = &L_.m->vec_regs[in.o[0].vec_at];
      const u32* va = &L_.m->vec_regs[in.o[1].vec_at];
      const u32* vb = &L_.m->vec_regs[in.o[2].vec_at];
      const u32* vc = &L_.m->vec_regs[in.o[3].vec_at];
      if (in.ty2 == Ty::S8) {
        // A row g (g + 8) holds k 4 tg .. 4 tg + 3 (and 16 on for k32) in
        // registers 0 (1), 2 (3); B column g the same k in registers 0, 1;
        // sums exact, wrapping as the s32 accumulator does
        const unsigned K = in.mode;
        // (16-bit lanes, zero past K: a whole row's 32 products of two 8-bit
        // numbers sum exactly in 32 bits, then wrap into the accumulator)
        std::int16_t A[16][32] = {}, Bt[8][32] = {};
        std::int32_t C[16][8];
        auto s8 = [](u64 v, unsigned byte) { return static_cast<std::int16_t>(static_cast<std::int8_t>(v >> (8 * byte))); };
        for (unsigned l = 0; l < 32; ++l) {
          const unsigned g = l >> 2, tg = l & 3;
          for (unsigned r = 0; r < K / 8; ++r) {
            const u64 a = reg(w, va[r])[l];
            const unsigned row = (r & 1) ? g + 8 : g, k0 = 4 * tg + 16 * (r >> 1);
            for (unsigned b = 0; b < 4; ++b) A[row][k0 + b] = s8(a, b);
          }
          for (unsigned r = 0; r < K / 16; ++r) {
            const u64 b = reg(w, vb[r])[l];
            for (unsigned i = 0; i < 4; ++i) Bt[g][4 * tg + 16 * r + i] = s8(b, i);
          }
          for (unsigned i = 0; i < 4; ++i)
            C[i < 2 ? g : g + 8][tg * 2 + (i & 1)] = static_cast<std::int32_t>(reg(w, vc[i])[l]);
        }
        for (unsigned l = 0; l < 32; ++l) {
          const unsigned g = l >> 2, tg = l & 3;
          for (unsigned i = 0; i < 4; ++i) {
            const unsigned row = i < 2 ? g : g + 8, col = tg * 2 + (i & 1);
            std::int32_t dot = 0;
            for (unsigned k = 0; k < 32; ++k) dot += static_cast<std::int32_t>(A[row][k]) * Bt[col][k];
            reg(w, vd[i])[l] = static_cast<u32>(C[row][col]) + static_cast<u32>(dot);
          }
        }
        return true;
      }
      const bool bf = in.ty2 == Ty::BF16;
      auto half = [&](u64 v) -> double { return bf ? bf16_to_f32(static_cast<u16>(v)) : f16_to_f32(static_cast<u16>(v)); };
      double A[16][16], Bt[8][16], C[16][8];  // B transposed: Bt[n][k]
      for (unsigned l = 0; l < 32; ++l) {
        const unsigned g = l >> 2, tg = l & 3;
        for (unsigned i = 0; i < 8; ++i) {
          const u64 r = reg(w, va[i / 2])[l];
          const double v = half(r >> (16 * (i & 1)));
          const unsigned row = (i < 2 || (i >= 4 && i < 6)) ? g : g + 8;
          const unsigned col = tg * 2 + (i & 1) + (i >= 4 ? 8 : 0);
          A[row][col] = v;
        }
        for (unsigned i = 0; i < 4; ++i) {
          const u64 r = reg(w, vb[i / 2])[l];
          const unsigned row = tg * 2 + (i & 1) + (i >= 2 ? 8 : 0);
          Bt[g][row] = half(r >> (16 * (i & 1)));
        }
        for (unsigned i = 0; i < 4; ++i) {
          const unsigned row = i < 2 ? g : g + 8, col = tg * 2 + (i & 1);
          C[row][col] = as_f32(reg(w, vc[i])[l]);
        }
      }
      float Dm[16][8];
      for (unsigned r = 0; r < 16; ++r)
        for (unsigned c2 = 0; c2 < 8; ++c2) {
          // the products are exact in double; four partial sums, then one rounding
          const double* x = A[r];
          const double* y = Bt[c2];
          double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
          for (unsigned k = 0; k < 16; k += 4) {
            s0 += x[k] * y[k];
            s1 += x[k + 1] * y[k + 1];
            s2 += x[k + 2] * y[k + 2];
            s3 += x[k + 3] * y[k + 3];
          }
          Dm[r][c2] = static_cast<float>(C[r][c2] + ((s0 + s1) + (s2 + s3)));
        }
      for (unsigned l = 0; l < 32; ++l) {
        const unsigned g = l >> 2, tg = l & 3;
        for (unsigned i = 0; i < 4; ++i) {
          const unsigned row = i < 2 ? g : g + 8, col = tg * 2 + (i & 1);
          reg(w, vd[i])[l] = out32(Dm[row][col], false, false);
        }
      }
      return true;
    }
  }
  return fault(w, static_cast<unsigned>(std::countr_zero(mask)), in, "interpreter: instruction not implemented");
}

// Runs a warp until every lane has exited or waits at a barrier.
// The threads of the warp that have exited, or stand at the kernel's exit
// while the lanes at `mask` run (the lanes at the lowest program counter
// run first, so those leaving the kernel are still there): the members a
// warp-wide instruction does not wait for.
u32 Exec::exited(const Warp& w, u32 mask) const {
  u32 gone = w.exists & ~w.live;
  if (!w.converged)
    for (unsigned l = 0; l < 32; ++l) {
      if (!((w.live & ~w.waiting & ~mask) >> l & 1)) continue;
      const Inst& at = code_[w.pc[l]];
      if (at.guard == kNoReg && (at.op == Op::Exit || (at.op == Op::Ret && w.depth[l] == 0))) gone |= 1u << l;
    }
  return gone;
}

// The lanes a warp-wide match or reduction runs over, for each executing
// lane: the threads of its member mask. The PTX ISA lets it wait for the
// non-exited threads of that mask, each executing it with the same mask;
// the thread itself outside its mask is undefined. The checks: a lane
// outside its own mask, a member lane neither executing it nor exited, a
// member giving another mask.
bool Exec::warp_members(const Warp& w, u32 mask, u32 em, const Inst& in, const u64* member_mask,
                        u32 (&members)[32]) {
  const u32 gone = exited(w, mask);
  const std::string form = in.op == Op::Match ? "match.sync" : "redux.sync";
  for (unsigned l = 0; l < 32; ++l) {
    if (!(em >> l & 1)) continue;
    const u32 m = static_cast<u32>(member_mask[l]) & w.exists;
    members[l] = (m & em) | (1u << l);  // itself too where the check is off
    if (!L_.checks.synccheck) continue;
    if (!(m >> l & 1)) return fault(w, l, in, "synccheck: " + form + " by a thread outside its member mask " + hex(m));
    if (const u32 missing = m & ~em & ~gone)
      return fault(w, l, in, "synccheck: " + form + " member lane " + std::to_string(std::countr_zero(missing)) +
                                 " did not execute it (mask " + hex(m) + ")");
    for (u32 other = m & em; other; other &= other - 1) {
      const unsigned j = static_cast<unsigned>(std::countr_zero(other));
      if ((static_cast<u32>(member_mask[j]) & w.exists) != m)
        return fault(w, l, in, "synccheck: " + form + " member lane " + std::to_string(j) + " gave member mask " +
                                   hex(static_cast<u32>(member_mask[j]) & w.exists) + ", this thread " + hex(m));
    }
  }
  return true;
}

bool Exec::run_warp(Warp& w) {
  u64 steps = 0;
  const u64 limit = L_.checks.step_limit ? L_.checks.step_limit : step_limit();
  for (;;) {
    const u32 runnable = w.live & ~w.waiting;
    if (!runnable) return true;
    if (++steps > limit) {
      const u32 pc = w.converged ? w.upc : w.pc[std::countr_zero(runnable)];
      return fault(w, static_cast<unsigned>(std::countr_zero(runnable)), code_[pc],
                   "interpreter: a warp ran more than " + std::to_string(limit) + " instructions (endless loop?)");
    }
    u32 pc, mask;
    if (w.converged) {
      pc = w.upc;
      mask = runnable;
    } else {
      // lanes inside a call go first (they return to the caller's next
      // instruction), then the lowest program counter
      unsigned depth = 0;
      for (unsigned l = 0; l < 32; ++l)
        if ((runnable >> l & 1) && w.depth[l] > depth) depth = w.depth[l];
      pc = ~0u;
      for (unsigned l = 0; l < 32; ++l)
        if ((runnable >> l & 1) && w.depth[l] == depth && w.pc[l] < pc) pc = w.pc[l];
      mask = 0;
      for (unsigned l = 0; l < 32; ++l)
        if ((runnable >> l & 1) && w.pc[l] == pc && w.depth[l] == depth) mask |= 1u << l;
    }
    u32 next = pc + 1;
    bool uniform = true;
    W_.thread_insts += mask == 0xffffffffu ? 32 : static_cast<u64>(std::popcount(mask));
    ++W_.warp_insts;
    if (!step(w, pc, mask, next, uniform)) return false;
    if (w.converged) {
      if (uniform) { w.upc = next; continue; }
      // the step wrote per-lane pcs for `mask`; the others keep upc
      for (unsigned l = 0; l < 32; ++l)
        if (!(mask >> l & 1)) w.pc[l] = w.upc;
      w.converged = false;
    } else if (uniform) {
      for (unsigned l = 0; l < 32; ++l)
        if (mask >> l & 1) w.pc[l] = next;
    }
    // converged again?
    const u32 run2 = w.live & ~w.waiting;
    if (run2) {
      const u32 p0 = w.pc[std::countr_zero(run2)];
      bool same = true;
      for (unsigned l = 0; l < 32 && same; ++l)
        if ((run2 >> l & 1) && w.pc[l] != p0) same = false;
      if (same) { w.converged = true; w.upc = p0; }
    }
  }
}

bool Exec::run_block(u64 linear) {
  const LaunchConfig& cfg = L_.cfg;
  W_.bid.x = static_cast<unsigned>(linear % cfg.grid.x);
  W_.bid.y = static_cast<unsigned>((linear / cfg.grid.x) % cfg.grid.y);
  W_.bid.z = static_cast<unsigned>(linear / (static_cast<u64>(cfg.grid.x) * cfg.grid.y));
  for (auto& c : W_.gcache) c = nullptr;
  W_.epoch = 1;
  W_.pending_init.clear();
  W_.drop_async();
  std::fill(W_.async_committed.begin(), W_.async_committed.end(), 0u);
  const unsigned nt = L_.nthreads, nw = L_.nwarps;
  // fresh block state; the race shadows' records of earlier blocks carry
  // earlier barrier intervals, which never conflict
  std::fill(W_.shared.begin(), W_.shared.end(), 0);
  if (L_.checks.initcheck) std::fill(W_.shared_init.begin(), W_.shared_init.end(), 0);
  W_.next_race_interval();
  W_.warps.assign(nw, Warp{});
  for (unsigned wi = 0; wi < nw; ++wi) {
    Warp& w = W_.warps[wi];
    w.index = wi;
    const unsigned n = std::min(32u, nt - wi * 32);
    w.exists = n == 32 ? 0xffffffffu : ((1u << n) - 1);
    w.live = w.exists;
    w.upc = L_.f->entry_pc;
    u64* R = reg(w, 0);
    for (unsigned l = 0; l < 32; ++l) {
      const unsigned t = wi * 32 + l;
      auto set = [&](u32 s, u64 v) { R[s * 32 + l] = v; };
      set(Special::TidX, t % cfg.block.x);
      set(Special::TidY, (t / cfg.block.x) % cfg.block.y);
      set(Special::TidZ, t / (cfg.block.x * cfg.block.y));
      set(Special::NtidX, cfg.block.x); set(Special::NtidY, cfg.block.y); set(Special::NtidZ, cfg.block.z);
      set(Special::CtaidX, W_.bid.x); set(Special::CtaidY, W_.bid.y); set(Special::CtaidZ, W_.bid.z);
      set(Special::NctaidX, cfg.grid.x); set(Special::NctaidY, cfg.grid.y); set(Special::NctaidZ, cfg.grid.z);
      set(Special::Laneid, l); set(Special::Warpid, wi); set(Special::Nwarpid, nw);
      set(Special::LanemaskEq, u64{1} << l);
      set(Special::LanemaskLt, (u64{1} << l) - 1);
      set(Special::LanemaskLe, ((u64{1} << l) << 1) - 1);
      set(Special::LanemaskGt, ~(((u64{1} << l) << 1) - 1) & 0xffffffffu);
      set(Special::LanemaskGe, ~((u64{1} << l) - 1) & 0xffffffffu);
      set(Special::Carry, 0); set(Special::Zero, 0); set(Special::Null, 0);
    }
  }
  for (;;) {
    if (L_.failed.load(std::memory_order_relaxed)) return false;
    for (Warp& w : W_.warps)
      if (w.live & ~w.waiting)
        if (!run_warp(w)) return false;
    // every warp has exited or waits at a barrier
    bool any_wait = false;
    u32 bar_pc = 0;
    const Warp* first = nullptr;
    for (Warp& w : W_.warps) {
      if (!w.waiting) continue;
      if (!first) { first = &w; bar_pc = w.bar_pc; }
      else if (L_.checks.synccheck && w.bar_pc != bar_pc) {
        const Inst& in = code_[w.bar_pc];
        return fault(w, static_cast<unsigned>(std::countr_zero(w.waiting)), in,
                     "synccheck: threads of the block wait at different barriers (the other at PTX line " +
                         std::to_string(code_[bar_pc].line) + ")");
      }
      any_wait = true;
    }
    if (!W_.pending_init.empty()) {
      L_.fail(W_.pending_init);
      return false;
    }
    if (!any_wait) return true;
    for (Warp& w : W_.warps) {
      if (!w.waiting) continue;
      if (!w.converged) {
        for (unsigned l = 0; l < 32; ++l) if (w.waiting >> l & 1) w.pc[l] = w.bar_pc + 1;
      } else {
        w.upc = w.bar_pc + 1;
      }
      w.waiting = 0;
      // converged again after the barrier?
      if (!w.converged) {
        const u32 run = w.live;
        if (run) {
          const u32 p0 = w.pc[std::countr_zero(run)];
          bool same = true;
          for (unsigned l = 0; l < 32; ++l) if ((run >> l & 1) && w.pc[l] != p0) same = false;
          if (same) { w.converged = true; w.upc = p0; }
        }
      }
    }
    ++W_.epoch;
    W_.next_race_interval();
    (void)nt;
  }
}

}  // namespace zelv_cuda_emulator::ptx::detail
