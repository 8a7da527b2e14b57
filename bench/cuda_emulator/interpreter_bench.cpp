// The PTX interpreter's speed in thread-instructions per second (one
// instruction executed by one thread counts one), on one worker thread, with
// every check on. Target: at least 50 million per second per core.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/cuda_emulator/device_memory.hpp"
#include "tests/support/cuda_emulator/ptx.hpp"

namespace {

using zelv_cuda_emulator::DeviceMemory;
using zelv_cuda_emulator::MemoryKind;
namespace ptx = zelv_cuda_emulator::ptx;

// One worker: the figure is per core.
const bool one_worker = [] { return setenv("ZELV_CUDA_EMULATOR_THREADS", "1", 1) == 0; }();

// Register arithmetic: 7 instructions an iteration.
const char* kAlu = R"(.version 9.0
.target sm_80
.address_size 64
.entry alu(.param .u64 out, .param .u32 n)
{
  .reg .pred %p<2>;
  .reg .b32 %r<8>;
  .reg .f32 %f<4>;
  .reg .b64 %rd<4>;
  ld.param.u64 %rd0, [out];
  ld.param.u32 %r0, [n];
  mov.u32 %r1, %tid.x;
  mov.u32 %r2, 0;
  cvt.rn.f32.u32 %f0, %r1;
  mov.f32 %f1, 0f3F000000;
$L_loop:
  add.s32 %r3, %r1, %r2;
  mul.lo.s32 %r4, %r3, 3;
  xor.b32 %r1, %r4, %r2;
  fma.rn.f32 %f0, %f0, %f1, %f1;
  add.s32 %r2, %r2, 1;
  setp.lt.u32 %p1, %r2, %r0;
  @%p1 bra $L_loop;
  mov.u32 %r5, %tid.x;
  mul.wide.u32 %rd1, %r5, 4;
  add.s64 %rd2, %rd0, %rd1;
  st.global.u32 [%rd2], %r1;
  st.global.f32 [%rd2+4096], %f0;
  ret;
}
)";

// Memory: a global load, a shared store and load, a global store, with the
// address arithmetic: 12 instructions an iteration.
const char* kMem = R"(.version 9.0
.target sm_80
.address_size 64
.entry mem(.param .u64 in, .param .u64 out, .param .u32 n)
{
  .reg .pred %p<2>;
  .reg .b32 %r<10>;
  .reg .f32 %f<4>;
  .reg .b64 %rd<8>;
  .shared .align 4 .b8 buf[1024];
  ld.param.u64 %rd0, [in];
  ld.param.u64 %rd1, [out];
  ld.param.u32 %r0, [n];
  mov.u32 %r1, %tid.x;
  mov.u32 %r2, 0;
  mov.u32 %r7, buf;
  shl.b32 %r8, %r1, 2;
  add.s32 %r9, %r7, %r8;
  mul.wide.u32 %rd2, %r1, 4;
$L_loop:
  add.s64 %rd3, %rd0, %rd2;
  ld.global.f32 %f0, [%rd3];
  st.shared.f32 [%r9], %f0;
  ld.shared.f32 %f1, [%r9];
  add.f32 %f2, %f1, 0f3F800000;
  add.s64 %rd4, %rd1, %rd2;
  st.global.f32 [%rd4], %f2;
  add.s32 %r2, %r2, 1;
  add.s32 %r3, %r2, %r1;
  and.b32 %r4, %r3, 255;
  setp.lt.u32 %p1, %r2, %r0;
  @%p1 bra $L_loop;
  ret;
}
)";

void run(benchmark::State& state, const char* text, const char* kernel, bool mem) {
  (void)one_worker;
  auto m = ptx::parse(text);
  if (!m.ok()) { state.SkipWithError(m.error().c_str()); return; }
  const unsigned threads = 256, blocks = static_cast<unsigned>(state.range(0));
  const std::uint32_t iters = 200;
  auto& dm = DeviceMemory::instance();
  void* in = dm.allocate(threads * 4 * 2, MemoryKind::Device, "bench in", true);
  void* out = dm.allocate(threads * 4 * 2 + 4096, MemoryKind::Device, "bench out", true);
  std::vector<std::byte> params(mem ? 24 : 16);
  const std::uint64_t a = reinterpret_cast<std::uint64_t>(in), b = reinterpret_cast<std::uint64_t>(out);
  if (mem) {
    std::memcpy(params.data(), &a, 8);
    std::memcpy(params.data() + 8, &b, 8);
    std::memcpy(params.data() + 16, &iters, 4);
  } else {
    std::memcpy(params.data(), &b, 8);
    std::memcpy(params.data() + 8, &iters, 4);
  }
  ptx::LaunchConfig cfg;
  cfg.grid.x = blocks;
  cfg.block.x = threads;
  ptx::LaunchStats stats;
  cfg.stats = &stats;
  std::uint64_t executed = 0;
  for (auto _ : state) {
    const std::string r = (*m)->launch(kernel, cfg, params);
    if (!r.empty()) { state.SkipWithError(r.c_str()); break; }
    executed += stats.thread_instructions;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(executed));
  dm.release(in, MemoryKind::Device);
  dm.release(out, MemoryKind::Device);
}

void BM_AluThreadInstructions(benchmark::State& s) { run(s, kAlu, "alu", false); }
void BM_MemoryThreadInstructions(benchmark::State& s) { run(s, kMem, "mem", true); }
BENCHMARK(BM_AluThreadInstructions)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemoryThreadInstructions)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

#ifdef ZELV_EMULATOR_PTX_DIR
// The product's flash attention kernel (d = 64, 4 warps a block): a real mix
// of mma.sync, shared memory, shuffles and float arithmetic. Arg: blocks.
void BM_FlashAttentionThreadInstructions(benchmark::State& state) {
  std::ifstream f(std::string(ZELV_EMULATOR_PTX_DIR) + "/product/attention.ptx");
  std::stringstream ss;
  ss << f.rdbuf();
  auto m = ptx::parse(ss.str());
  if (!m.ok()) { state.SkipWithError(m.error().c_str()); return; }
  const ptx::KernelInfo* k = nullptr;
  for (const auto& info : (*m)->kernels())
    if (info.name.find("flash_kernelILi64ELi64ELi4E") != std::string::npos) k = &info;
  if (!k) { state.SkipWithError("no flash kernel"); return; }
  const std::int64_t H = state.range(0), tq = 64, tk = 256, d = 64;
  auto& dm = DeviceMemory::instance();
  const std::size_t qbytes = static_cast<std::size_t>(tq * H * d * 2), kbytes = static_cast<std::size_t>(tk * H * d * 2);
  void* q = dm.allocate(qbytes, MemoryKind::Device, "bench q", true);
  void* kv = dm.allocate(kbytes, MemoryKind::Device, "bench k", true);
  void* o = dm.allocate(qbytes, MemoryKind::Device, "bench o", true);
  std::memset(q, 0x11, qbytes);  // small half values
  std::memset(kv, 0x22, kbytes);
  struct {
    std::uint64_t q, k, v, o;
    std::int64_t qs[3], ks[3], vs[3];
    std::int64_t H, rep, tq, tk, d, qtiles;  // rep: query heads a key/value head serves
    float scale_log2;
    bool causal;
  } p{};
  p.q = reinterpret_cast<std::uint64_t>(q);
  p.k = p.v = reinterpret_cast<std::uint64_t>(kv);
  p.o = reinterpret_cast<std::uint64_t>(o);
  const std::int64_t qs[3] = {tq * H * d, H * d, d}, ks[3] = {tk * H * d, H * d, d};
  for (int i = 0; i < 3; ++i) { p.qs[i] = qs[i]; p.ks[i] = p.vs[i] = ks[i]; }
  p.H = H;
  p.rep = 1;
  p.tq = tq;
  p.tk = tk;
  p.d = d;
  p.qtiles = 1;
  p.scale_log2 = 0.18f;
  std::vector<std::byte> params(k->param_bytes);
  std::memcpy(params.data(), &p, std::min(sizeof p, params.size()));
  ptx::LaunchConfig cfg;
  cfg.grid.x = static_cast<unsigned>(H);
  cfg.block.x = 128;
  cfg.dynamic_shared = (64 * 72 + 64 * 72 + 64 * 72) * 2;
  ptx::LaunchStats stats;
  cfg.stats = &stats;
  std::uint64_t executed = 0;
  for (auto _ : state) {
    const std::string r = (*m)->launch(k->name, cfg, params);
    if (!r.empty()) { state.SkipWithError(r.c_str()); break; }
    executed += stats.thread_instructions;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(executed));
  dm.release(q, MemoryKind::Device);
  dm.release(kv, MemoryKind::Device);
  dm.release(o, MemoryKind::Device);
}
BENCHMARK(BM_FlashAttentionThreadInstructions)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
