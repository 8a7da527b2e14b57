// The interpreter's decoded form of a PTX module: every instruction resolved
// once into a compact record (register slots, immediates, branch targets),
// shared by all launches of the module.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "tests/support/cuda_emulator/counters.hpp"
#include "tests/support/cuda_emulator/ptx.hpp"

namespace zelv_cuda_emulator::ptx::detail {

// Value types of instructions and registers.
enum class Ty : std::uint8_t {
  None, Pred,
  B8, B16, B32, B64,
  U8, U16, U32, U64,
  S8, S16, S32, S64,
  F16, F16x2, BF16, BF16x2, F32, F64,
};
// Bytes of a value of type t (0 for none); asked for by every executed
// instruction, so inline.
inline unsigned ty_bytes(Ty t) {
  switch (t) {
    case Ty::None: return 0;
    case Ty::Pred: return 1;
    case Ty::B8: case Ty::U8: case Ty::S8: return 1;
    case Ty::B16: case Ty::U16: case Ty::S16: case Ty::F16: case Ty::BF16: return 2;
    case Ty::B32: case Ty::U32: case Ty::S32: case Ty::F32: case Ty::F16x2: case Ty::BF16x2: return 4;
    case Ty::B64: case Ty::U64: case Ty::S64: case Ty::F64: return 8;
  }
  return 0;
}
inline bool ty_signed(Ty t) { return t == Ty::S8 || t == Ty::S16 || t == Ty::S32 || t == Ty::S64; }
inline bool ty_float(Ty t) {
  return t == Ty::F16 || t == Ty::F16x2 || t == Ty::BF16 || t == Ty::BF16x2 || t == Ty::F32 || t == Ty::F64;
}
const char* ty_name(Ty t);

// Address spaces.
enum class Space : std::uint8_t { Generic, Global, Shared, Local, ParamKernel, ParamLocal, Const };

// Generic-address windows of the spaces that are not global memory. They lie
// in the upper canonical half of the x86-64 address space, which user-space
// host memory (and so every emulated device allocation) never reaches.
constexpr std::uint64_t kSharedWindow = 0xFFFFA00000000000ull;
constexpr std::uint64_t kLocalWindow = 0xFFFFB00000000000ull;
constexpr std::uint64_t kParamWindow = 0xFFFFC00000000000ull;
constexpr std::uint64_t kWindowSize = 0x0000100000000000ull;

enum class Op : std::uint16_t {
  Nop,
  Mov, MovPack, MovUnpack,
  Add, Sub, MulLo, MulHi, MulWide, MadLo, MadHi, MadWide, Div, Rem, Min, Max, Abs, Neg,
  And, Or, Xor, Not, Cnot, Shl, Shr, Shf, Clz, Popc, Brev, Bfe, Bfi, Prmt, Dp4a, Dp2a, Lop3,
  FAdd, FSub, FMul, FFma, FDiv, FRcp, FSqrt, FRsqrt, FEx2, FLg2, FSin, FCos, FTanh, FMin, FMax, FAbs, FNeg,
  Copysign, Testp,
  Setp, Selp, Slct, Set,
  Cvt, CvtPack, Cvta,
  Ld, St,
  Bra, Call, Ret, Exit, Bar, BarWarp, Shfl, Vote, Mma, Membar,
  HArith,  // f16 / bf16 arithmetic, one value or a pair a register (mode: HalfOp)
  Atom,    // atom and red (mode: AtomOp; red has a '_' destination)
  Ldmatrix,  // ldmatrix m8n8 .b16 (vec: matrices; mode 1: .trans)
  Trap,
  CpAsync,   // cp.async (mode 0, vec: bytes; flags 1: src-size, 2: ignore-src), commit (1), wait_group (2), wait_all (3)
  Match,     // match.sync (mode 0: any, 1: all; o[1]: the predicate of all, or none)
  Redux,     // redux.sync (mode: AtomOp add, min, max, and, or, xor)
};

// What an HArith computes, and its flags.
enum HalfOp : std::uint8_t { kHAdd, kHSub, kHMul, kHFma, kHMin, kHMax, kHNeg, kHAbs };
constexpr std::uint8_t kHalfRelu = 1, kHalfNaN = 2;

// What an Atom does to the value in memory.
enum AtomOp : std::uint8_t { kAtomAdd, kAtomMin, kAtomMax, kAtomInc, kAtomDec, kAtomAnd, kAtomOr, kAtomXor, kAtomExch, kAtomCas };

// Rounding modes.
enum class Rnd : std::uint8_t { None, Rn, Rz, Rm, Rp, Rni, Rzi, Rmi, Rpi };

enum class Cmp : std::uint8_t { Eq, Ne, Lt, Le, Gt, Ge, Lo, Ls, Hi, Hs, Equ, Neu, Ltu, Leu, Gtu, Geu, Num, Nan };
enum class BoolOp : std::uint8_t { None, And, Or, Xor };

constexpr std::uint32_t kNoReg = 0xFFFFFFFFu;

// Limits of what a module may declare (the emulated device's sizes).
constexpr std::uint32_t kMaxRegisters = 32768;              // per function
constexpr std::size_t kMaxSharedBytes = 227 * 1024;          // per block
constexpr std::size_t kMaxLocalBytes = 512 * 1024;           // per thread
constexpr std::size_t kMaxGlobalBytes = std::size_t{1} << 30;  // one module variable

// One operand. Registers are slots in the warp's register file (every slot
// holds 64 bits per lane; a narrower register keeps its value zero-extended).
struct Opnd {
  enum Kind : std::uint8_t { None, Reg, Imm, Addr, Vec, Sink };
  Kind kind = None;
  std::uint8_t width = 0;       // register width in bytes (Reg)
  bool neg = false;             // !%p (predicate operands)
  std::uint32_t reg = kNoReg;   // Reg; base register of Addr (kNoReg: none)
  std::uint64_t imm = 0;        // Imm bits; offset of Addr
  std::uint32_t vec_at = 0, vec_n = 0;  // Vec: slots in Module::vec_regs
  std::int32_t global_sym = -1; // Imm/Addr naming a module .global: address added at load
};

struct Inst {
  Op op = Op::Nop;
  Ty ty = Ty::None;    // the instruction type (destination type for cvt)
  Ty ty2 = Ty::None;   // source type (cvt, setp/slct compare type)
  Rnd rnd = Rnd::None;
  Cmp cmp = Cmp::Eq;
  BoolOp bop = BoolOp::None;
  Space space = Space::Generic;
  bool ftz = false, sat = false, approx = false, cc_out = false, cc_in = false, uni = false;
  bool to = false;       // cvta.to
  std::uint8_t vec = 1;  // ld/st vector length
  std::uint8_t mode = 0; // shfl mode, vote mode, mul/shr flavour ...
  std::uint8_t flags = 0;
  std::uint8_t nops = 0;
  std::uint32_t guard = kNoReg;  // predicate slot
  bool guard_neg = false;
  std::uint32_t target = 0;      // branch target pc / callee index
  std::uint32_t line = 0;
  std::uint32_t text = 0;        // index of the instruction's source text
  Opnd o[6];
};

struct ParamSlot {  // a .param of a .func or of a call site, in the per-thread area
  std::uint32_t offset = 0, size = 0;
};

struct Function {
  std::string name;
  bool is_entry = false;
  bool has_body = false;
  std::uint32_t entry_pc = 0, end_pc = 0;
  std::uint32_t slot_base = 0, slot_count = 0;  // its registers' slots
  // .func formals (per-thread param area) / .entry params (the launch's buffer)
  std::vector<ParamSlot> formal;
  std::vector<ParamSlot> retvals;
  KernelInfo info;
  std::size_t own_shared = 0;   // kernel-scope .shared bytes
  std::size_t local_offset = 0; // of its .local depot in the per-thread local area
  std::size_t local_bytes = 0;
  std::vector<std::uint32_t> callees;
  std::string unsupported;  // the first form of its own body the interpreter lacks
};

struct GlobalVar {
  std::string name;
  std::size_t size = 0, align = 1;
  std::vector<std::uint8_t> init;  // empty: no initialiser
  Space space = Space::Global;
  std::uintptr_t address = 0;      // after load()
};

// A call site: where the arguments and the return value live.
struct CallSite {
  std::uint32_t callee = 0;
  std::vector<ParamSlot> args, rets;
};

struct Special {  // the special registers a warp fills at start
  enum : std::uint32_t {
    TidX, TidY, TidZ, NtidX, NtidY, NtidZ, CtaidX, CtaidY, CtaidZ, NctaidX, NctaidY, NctaidZ,
    Laneid, Warpid, Nwarpid, LanemaskEq, LanemaskLt, LanemaskLe, LanemaskGt, LanemaskGe, Carry, Zero,
    Null,  // always 0: a vector operand's constant part (Zero takes the writes to '_')
    Count
  };
};

// What the performance counters need of one instruction, worked out once
// when the module is loaded.
struct CountInfo {
  counters::Family family = counters::Family::Integer;
  std::uint32_t lane_flops = 0;  // per executing lane
  std::uint32_t warp_flops = 0;  // per warp instruction (mma)
};

class ModuleImpl final : public Module {
 public:
  const std::vector<KernelInfo>& kernels() const override { return infos_; }
  const KernelInfo* kernel(std::string_view name) const override;
  zelv::Result<bool> load() override;
  std::uintptr_t global_address(std::string_view name) const override;
  std::string launch(std::string_view kernel, const LaunchConfig& cfg, std::span<const std::byte> params,
                     const Checks& checks) override;

  std::vector<Inst> code;
  std::vector<std::string> texts;            // source text of each instruction
  std::vector<std::uint32_t> vec_regs;       // Vec operands' slots
  std::vector<std::uint8_t> vec_widths;
  std::vector<Function> funcs;
  std::unordered_map<std::string, std::uint32_t> func_index;
  std::vector<GlobalVar> globals;            // module .global / .const variables
  std::unordered_map<std::string, std::uint32_t> global_index;
  std::vector<CallSite> calls;
  std::size_t module_shared = 0;             // module-scope .shared bytes
  std::size_t extern_shared_align = 16;
  std::uint32_t func_slots_end = 0;          // slots of all .func bodies end here
  std::uint32_t param_area = 0;              // per-thread .param bytes (calls)
  std::size_t func_local_bytes = 0;          // .local depots of the .func bodies
  std::vector<KernelInfo> infos_;
  std::uint32_t max_slots = 0;
  std::vector<CountInfo> count_info;         // per instruction of `code`, after load()

 private:
  std::mutex load_mu_;
  std::atomic<bool> loaded_{false};
};

}  // namespace zelv_cuda_emulator::ptx::detail
