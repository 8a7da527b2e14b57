// The interpreter's run-time state, shared by the launch driver and the
// instruction loop.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "tests/support/cuda_emulator/device_memory.hpp"
#include "tests/support/cuda_emulator/ptx/ir.hpp"

namespace zelv_cuda_emulator::ptx::detail {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using i64 = std::int64_t;

u64 step_limit();
unsigned pool_size();

struct Launch;

struct Warp {
  u32 exists = 0;   // lanes that are threads of the block
  u32 live = 0;     // not exited
  u32 waiting = 0;  // at bar.sync
  u32 upc = 0;      // the pc of every runnable lane while converged
  bool converged = true;
  u32 bar_pc = 0;
  u32 pc[32]{};
  u8 depth[32]{};
  unsigned index = 0;  // warp number in the block
};

constexpr unsigned kMaxDepth = 16;

// A cp.async copy issued and not yet complete: its bytes (read from global
// memory at the issue, zero-filled past src-size) reach shared memory at
// the issuing thread's wait.
struct AsyncCopy {
  u32 tid = 0, group = 0, dst = 0, line = 0;
  u32 size = 0;
  u8 data[16]{};
};

struct Worker {
  std::vector<u64> regs;        // per warp: slots * 32
  std::vector<u8> shared;
  std::vector<u8> shared_init;  // initcheck of shared memory: one byte per byte
  std::vector<u32> race_w, race_r;
  std::vector<u8> local;        // per thread local_bytes
  std::vector<u8> param;        // per thread param area
  std::vector<u32> callstack;   // per warp kMaxDepth * 32 (return pc, call index)
  std::vector<u32> callsite;
  std::vector<Warp> warps;
  // The blocks of global memory used last (most recent first).
  static constexpr unsigned kCache = 4;
  Block* gcache[kCache]{};
  std::vector<std::shared_ptr<Block>> held;  // blocks the launch looked up
  u64 thread_insts = 0, warp_insts = 0;  // this worker's counts for the launch
  u32 epoch = 1;
  // The barrier interval as the race shadows store it (21 bits, never 0),
  // counted on from block to block and launch to launch, so that no record
  // of an earlier interval matches: the shadows are cleared only when the
  // count starts again.
  u32 race_ep = 1;
  void next_race_interval() {
    race_ep = race_ep >= (1u << 21) - 1 ? 1 : race_ep + 1;
    if (race_ep == 1) {
      std::fill(race_w.begin(), race_w.end(), 0);
      std::fill(race_r.begin(), race_r.end(), 0);
    }
  }
  // A read of never-written shared memory, reported when its barrier
  // interval ends without a race on the same bytes (which would explain it).
  std::string pending_init;
  Dim3 bid;
  // cp.async: the copies not complete, per warp; per shared byte 1 + the
  // thread whose copy will write it (0: none); per thread the groups it
  // committed. async_live counts the copies, so that accesses look at the
  // bytes' record only while there are some.
  std::vector<std::vector<AsyncCopy>> async;
  std::vector<u32> async_shadow;
  std::vector<u32> async_committed;
  std::size_t async_live = 0;
  // Forgets every copy not complete (a block that ended, a launch that failed).
  void drop_async() {
    for (auto& list : async) {
      for (const AsyncCopy& c : list)
        for (u32 k = 0; k < c.size && c.dst + k < async_shadow.size(); ++k) async_shadow[c.dst + k] = 0;
      list.clear();
    }
    async_live = 0;
  }
};

struct Launch {
  ModuleImpl* m = nullptr;
  const Function* f = nullptr;
  LaunchConfig cfg;
  std::span<const std::byte> params;
  Checks checks;
  std::size_t shared_bytes = 0, local_bytes = 0, param_area = 0;
  unsigned nthreads = 0, nwarps = 0;
  u32 slots = 0;
  std::atomic<bool> failed{false};
  std::mutex report_mu;
  std::string report;
  std::atomic<u64> next_block{0};
  std::atomic<u64> thread_insts{0}, warp_insts{0};
  u64 nblocks = 0;
  u64 run_blocks = 0;      // blocks run: nblocks, or fewer where a counted launch samples its grid
  bool counting = false;   // the performance counters take this launch's instructions

  void fail(std::string r) {
    std::lock_guard lock(report_mu);
    if (report.empty()) report = std::move(r);
    failed.store(true, std::memory_order_relaxed);
  }
};

class Exec {
 public:
  Exec(Launch& L, Worker& W) : L_(L), W_(W), code_(L.m->code.data()) {}
  bool run_block(u64 linear);

 private:
  bool run_warp(Warp& w);
  bool step(Warp& w, u32 pc, u32 mask, u32& next_uniform, bool& uniform_next);
  std::string where(const Warp& w, unsigned lane, const Inst& in) const;
  bool fault(const Warp& w, unsigned lane, const Inst& in, const std::string& what);
  bool mem_access(Warp& w, unsigned lane, const Inst& in, Space sp, u64 addr, unsigned size, bool store, u8* data);
  Block* global_block(Warp& w, unsigned lane, const Inst& in, u64 addr, unsigned size, bool store);
  bool global_written(Warp& w, unsigned lane, const Inst& in, const Block& b, u64 addr, unsigned size, const char* what);
  void note_unwritten_shared(const Warp& w, unsigned lane, const Inst& in, u64 addr, unsigned size, const char* what);
  bool async_clash(Warp& w, unsigned lane, const Inst& in, u64 addr, unsigned size, bool store);
  bool cp_async(Warp& w, u32 em, const Inst& in);
  u32 exited(const Warp& w, u32 mask) const;
  bool warp_members(const Warp& w, u32 mask, u32 em, const Inst& in, const u64* member_mask, u32 (&members)[32]);
  template <class F>
  bool atomic_rmw(Warp& w, unsigned lane, const Inst& in, u64 addr, unsigned size, F&& update, u64& old);
  bool access(Warp& w, unsigned lane, const Inst& in, Space sp, u64 addr, unsigned size, bool store, u8* data);
  template <unsigned size>
  bool access_n(Warp& w, unsigned lane, const Inst& in, Space sp, u64 addr, bool store, u8* data);
  void count(u32 pc, u32 mask, u32 executing) const;
  void count_access(const Inst& in, const u64* address, unsigned size, u32 active) const;

  u64* reg(const Warp& w, u32 slot) { return W_.regs.data() + (static_cast<std::size_t>(w.index) * L_.slots + slot) * 32; }

  Launch& L_;
  Worker& W_;
  const Inst* code_;
};


}  // namespace zelv_cuda_emulator::ptx::detail
