// Instruction semantics, family by family, with the edge values: each case
// runs one instruction in a one-thread kernel and compares the result bits
// with the value the PTX ISA defines (worked out by hand here, or the host's
// IEEE-754 arithmetic where the ISA defines the result as that operation).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/cuda_emulator/tests/ptx_test_util.hpp"

namespace zelv_cuda_emulator::test {
namespace {

using u64 = std::uint64_t;

u64 f32(float f) { return std::bit_cast<std::uint32_t>(f); }
u64 f64(double d) { return std::bit_cast<u64>(d); }
float as32(u64 b) { return std::bit_cast<float>(static_cast<std::uint32_t>(b)); }

// One instruction. `insn` names the destination %d and the sources %a, %b, %c
// (typed by dty/aty/bty/cty; "pred" sources are set from the nonzero test of
// the value; a "pred" destination is stored as 0/1).
struct Case {
  std::string insn;
  std::string dty, aty, bty, cty;
  u64 a = 0, b = 0, c = 0;
  u64 want = 0;
};

std::string kernel_text(const Case& k) {
  auto reg_ty = [](const std::string& t) { return t; };
  std::string s = ".version 9.0\n.target sm_80\n.address_size 64\n";
  s += ".entry t(.param .u64 out, .param .b64 pa, .param .b64 pb, .param .b64 pc)\n{\n";
  s += "  .reg .b64 %o;\n  .reg .b32 %t, %t2;\n  .reg .pred %q;\n  .reg .b32 %r;\n";
  s += "  .reg ." + reg_ty(k.dty) + " %d;\n";
  const std::string* tys[3] = {&k.aty, &k.bty, &k.cty};
  const char* names[3] = {"a", "b", "c"};
  for (int i = 0; i < 3; ++i) {
    if (tys[i]->empty()) continue;
    s += "  .reg ." + *tys[i] + " %" + names[i] + ";\n";
    if (*tys[i] == "pred") s += "  .reg .b64 %" + std::string(names[i]) + "v;\n";
  }
  s += "  ld.param.u64 %o, [out];\n";
  for (int i = 0; i < 3; ++i) {
    if (tys[i]->empty()) continue;
    const std::string n = names[i];
    if (*tys[i] == "pred") {
      s += "  ld.param.b64 %" + n + "v, [p" + n + "];\n  setp.ne.b64 %" + n + ", %" + n + "v, 0;\n";
    } else {
      s += "  ld.param." + *tys[i] + " %" + n + ", [p" + n + "];\n";
    }
  }
  s += "  " + k.insn + ";\n";
  if (k.dty == "pred") s += "  selp.u32 %r, 1, 0, %d;\n  st.global.u32 [%o], %r;\n";
  else s += "  st.global." + k.dty + " [%o], %d;\n";
  s += "  ret;\n}\n";
  return s;
}

u64 run(const Case& k, std::string* error = nullptr) {
  const std::string text = kernel_text(k);
  auto m = ptx::parse(text);
  if (!m.ok()) {
    if (error) *error = m.error();
    ADD_FAILURE() << k.insn << ": " << m.error();
    return 0xdeadbeef;
  }
  DevBuf out(8);
  out.zero();
  std::vector<std::byte> p(32);
  const u64 vals[4] = {out.addr(), k.a, k.b, k.c};
  std::memcpy(p.data(), vals, 32);
  const std::string r = (*m)->launch("t", grid(1, 1), p);
  if (!r.empty()) {
    if (error) *error = r;
    ADD_FAILURE() << k.insn << ": " << r;
    return 0xdeadbeef;
  }
  u64 v = out.download<u64>()[0];
  const std::string& t = k.dty;
  if (t == "pred" || t.find("32") != std::string::npos) v &= 0xffffffffu;
  else if (t.find("16") != std::string::npos) v &= 0xffff;
  else if (t.find("8") != std::string::npos && t.find("64") == std::string::npos) v &= 0xff;
  return v;
}

void run_table(const std::vector<Case>& cases) {
  for (const auto& k : cases) {
    const u64 got = run(k);
    EXPECT_EQ(got, k.want) << k.insn << " a=" << std::hex << k.a << " b=" << k.b << " c=" << k.c << ": got 0x" << got
                           << ", want 0x" << k.want;
  }
}

constexpr u64 kNaN = 0x7fffffff;  // the canonical f32 NaN
const float kSub = std::numeric_limits<float>::denorm_min();

TEST(Instructions, IntegerArithmeticWrapsAndSaturates) {
  run_table({
      {"add.s32 %d, %a, %b", "s32", "s32", "s32", "", 0x7fffffff, 1, 0, 0x80000000},
      {"add.sat.s32 %d, %a, %b", "s32", "s32", "s32", "", 0x7fffffff, 1, 0, 0x7fffffff},
      {"add.sat.s32 %d, %a, %b", "s32", "s32", "s32", "", 0x80000000, 0xffffffff, 0, 0x80000000},
      {"sub.sat.s32 %d, %a, %b", "s32", "s32", "s32", "", 0x80000000, 1, 0, 0x80000000},
      {"sub.u32 %d, %a, %b", "u32", "u32", "u32", "", 0, 1, 0, 0xffffffff},
      {"add.s16 %d, %a, %b", "s16", "s16", "s16", "", 0x7fff, 1, 0, 0x8000},
      {"add.s64 %d, %a, %b", "s64", "s64", "s64", "", 0x7fffffffffffffff, 1, 0, 0x8000000000000000},
      {"mul.lo.s32 %d, %a, %b", "s32", "s32", "s32", "", 0x10000, 0x10000, 0, 0},
      {"mul.hi.u32 %d, %a, %b", "u32", "u32", "u32", "", 0xffffffff, 0xffffffff, 0, 0xfffffffe},
      {"mul.hi.s32 %d, %a, %b", "s32", "s32", "s32", "", 0x80000000, 2, 0, 0xffffffff},
      {"mul.hi.s32 %d, %a, %b", "s32", "s32", "s32", "", 0xffffffff, 0xffffffff, 0, 0},
      {"mul.wide.s32 %d, %a, %b", "s64", "s32", "s32", "", 0xfffffffd, 5, 0, 0xfffffffffffffff1},
      {"mul.wide.u32 %d, %a, %b", "u64", "u32", "u32", "", 0xffffffff, 0xffffffff, 0, 0xfffffffe00000001},
      {"mul.lo.s64 %d, %a, %b", "s64", "s64", "s64", "", 0x100000000, 0x100000000, 0, 0},
      {"mad.lo.s32 %d, %a, %b, %c", "s32", "s32", "s32", "s32", 0xfffffffe, 3, 4, 0xfffffffe},
      {"mad.wide.u32 %d, %a, %b, %c", "u64", "u32", "u32", "u64", 0xffffffff, 2, 3, 0x200000001},
      {"mad.hi.u32 %d, %a, %b, %c", "u32", "u32", "u32", "u32", 0x80000000, 4, 1, 3},
      {"div.s32 %d, %a, %b", "s32", "s32", "s32", "", 0xfffffff9, 2, 0, 0xfffffffd},
      {"rem.s32 %d, %a, %b", "s32", "s32", "s32", "", 0xfffffff9, 2, 0, 0xffffffff},
      {"div.u32 %d, %a, %b", "u32", "u32", "u32", "", 7, 0, 0, 0xffffffff},
      {"div.s64 %d, %a, %b", "s64", "s64", "s64", "", 0x8000000000000000, 0xffffffffffffffff, 0, 0x8000000000000000},
      {"rem.u32 %d, %a, %b", "u32", "u32", "u32", "", 0xffffffff, 10, 0, 5},
      {"div.u64 %d, %a, %b", "u64", "u64", "u64", "", 0xffffffffffffffff, 3, 0, 0x5555555555555555},
      {"rem.s64 %d, %a, %b", "s64", "s64", "s64", "", 0xfffffffffffffff9, 3, 0, 0xffffffffffffffff},
      {"min.s32 %d, %a, %b", "s32", "s32", "s32", "", 0xffffffff, 1, 0, 0xffffffff},
      {"min.u32 %d, %a, %b", "u32", "u32", "u32", "", 0xffffffff, 1, 0, 1},
      {"max.s64 %d, %a, %b", "s64", "s64", "s64", "", 0x8000000000000000, 5, 0, 5},
      {"min.s64 %d, %a, %b", "s64", "s64", "s64", "", 0x8000000000000000, 5, 0, 0x8000000000000000},
      {"abs.s32 %d, %a", "s32", "s32", "", "", 0x80000000, 0, 0, 0x80000000},
      {"abs.s64 %d, %a", "s64", "s64", "", "", 0xfffffffffffffffb, 0, 0, 5},
      {"neg.s32 %d, %a", "s32", "s32", "", "", 5, 0, 0, 0xfffffffb},
      {"neg.s64 %d, %a", "s64", "s64", "", "", 0x8000000000000000, 0, 0, 0x8000000000000000},
  });
}

TEST(Instructions, CarryChains) {
  run_table({
      // a + b carries into the next add
      {"add.cc.u32 %t, %a, %b; addc.u32 %d, %c, 0", "u32", "u32", "u32", "u32", 0xffffffff, 1, 5, 6},
      {"add.cc.u32 %t, %a, %b; addc.u32 %d, %c, 0", "u32", "u32", "u32", "u32", 0xfffffffe, 1, 5, 5},
      // addc.cc passes a carry on
      {"add.cc.u32 %t, %a, %b; addc.cc.u32 %t2, 0xffffffff, 0; addc.u32 %d, %c, 0", "u32", "u32", "u32", "u32",
       0xffffffff, 1, 7, 8},
      // subtraction: the carry is a borrow
      {"sub.cc.u32 %t, %a, %b; subc.u32 %d, %c, 0", "u32", "u32", "u32", "u32", 0, 1, 5, 4},
      {"sub.cc.u32 %t, %a, %b; subc.u32 %d, %c, 0", "u32", "u32", "u32", "u32", 2, 1, 5, 5},
      {"sub.cc.u32 %t, %a, %b; subc.cc.u32 %t2, 0, 0; subc.u32 %d, %c, 0", "u32", "u32", "u32", "u32", 0, 1, 5, 4},
      // multiply-add chains of a 64-bit product
      {"mad.lo.cc.u32 %t, %a, %b, 0xffffffff; madc.hi.u32 %d, %a, %b, %c", "u32", "u32", "u32", "u32", 1, 1, 10, 11},
      {"mad.lo.cc.u32 %t, %a, %b, 0; madc.hi.cc.u32 %t2, %a, %b, 0xffffffff; addc.u32 %d, %c, 0", "u32", "u32",
       "u32", "u32", 0x10000, 0x10000, 3, 4},
      {"mad.lo.cc.u32 %t, %a, %b, 1; madc.lo.cc.u32 %t2, %a, %b, 0; addc.u32 %d, %c, 0", "u32", "u32", "u32", "u32",
       0xffffffff, 1, 3, 4},
  });
}

TEST(Instructions, ShiftsByTheWidthOrMoreAndBitOperations) {
  run_table({
      {"shl.b32 %d, %a, %b", "b32", "b32", "u32", "", 1, 31, 0, 0x80000000},
      {"shl.b32 %d, %a, %b", "b32", "b32", "u32", "", 1, 32, 0, 0},
      {"shl.b32 %d, %a, %b", "b32", "b32", "u32", "", 1, 0xffffffff, 0, 0},
      {"shl.b16 %d, %a, %b", "b16", "b16", "u32", "", 1, 16, 0, 0},
      {"shl.b64 %d, %a, %b", "b64", "b64", "u32", "", 1, 63, 0, 0x8000000000000000},
      {"shl.b64 %d, %a, %b", "b64", "b64", "u32", "", 1, 64, 0, 0},
      {"shr.u32 %d, %a, %b", "u32", "u32", "u32", "", 0x80000000, 40, 0, 0},
      {"shr.s32 %d, %a, %b", "s32", "s32", "u32", "", 0x80000000, 40, 0, 0xffffffff},
      {"shr.s32 %d, %a, %b", "s32", "s32", "u32", "", 0x40000000, 40, 0, 0},
      {"shr.s64 %d, %a, %b", "s64", "s64", "u32", "", 0x8000000000000000, 64, 0, 0xffffffffffffffff},
      {"shr.u64 %d, %a, %b", "u64", "u64", "u32", "", 0x8000000000000000, 63, 0, 1},
      {"shr.u16 %d, %a, %b", "u16", "u16", "u32", "", 0x8000, 15, 0, 1},
      {"clz.b32 %d, %a", "u32", "b32", "", "", 0, 0, 0, 32},
      {"clz.b32 %d, %a", "u32", "b32", "", "", 1, 0, 0, 31},
      {"clz.b64 %d, %a", "u32", "b64", "", "", 0, 0, 0, 64},
      {"clz.b64 %d, %a", "u32", "b64", "", "", 0x100000000, 0, 0, 31},
      {"popc.b32 %d, %a", "u32", "b32", "", "", 0xf0f0, 0, 0, 8},
      {"popc.b64 %d, %a", "u32", "b64", "", "", 0xffffffffffffffff, 0, 0, 64},
      {"brev.b32 %d, %a", "b32", "b32", "", "", 1, 0, 0, 0x80000000},
      {"not.b32 %d, %a", "b32", "b32", "", "", 0x0f0f0f0f, 0, 0, 0xf0f0f0f0},
      {"not.b64 %d, %a", "b64", "b64", "", "", 0, 0, 0, 0xffffffffffffffff},
      {"and.b16 %d, %a, %b", "b16", "b16", "b16", "", 0xff0f, 0x0ff0, 0, 0x0f00},
      {"or.b64 %d, %a, %b", "b64", "b64", "b64", "", 0xf000000000000000, 1, 0, 0xf000000000000001},
      {"xor.b32 %d, %a, %b", "b32", "b32", "b32", "", 0xffff0000, 0xff00ff00, 0, 0x00ffff00},
      {"bfe.u32 %d, %a, %b, %c", "u32", "u32", "u32", "u32", 0x12345678, 8, 8, 0x56},
      {"bfe.s32 %d, %a, %b, %c", "s32", "s32", "u32", "u32", 0x80, 0, 8, 0xffffff80},
      {"bfe.u32 %d, %a, %b, %c", "u32", "u32", "u32", "u32", 0x12345678, 8, 0, 0},
      {"bfe.s32 %d, %a, %b, %c", "s32", "s32", "u32", "u32", 0x80000000, 40, 4, 0xffffffff},
      {"bfe.u32 %d, %a, %b, %c", "u32", "u32", "u32", "u32", 0xf0000000, 28, 10, 0xf},
      {"bfi.b64 %d, %a, %b, 32, 32", "b64", "b64", "b64", "", 0x11223344, 0x55667788, 0, 0x1122334455667788},
      {"bfi.b32 %d, %a, %b, %c, 4", "b32", "b32", "b32", "u32", 0xf, 0, 30, 0xc0000000},
      {"prmt.b32 %d, %a, %b, 30212", "b32", "b32", "b32", "", 0x44332211, 0x88776655, 0, 0x88771155},
      {"prmt.b32 %d, %a, %b, 0x3210", "b32", "b32", "b32", "", 0x44332211, 0x88776655, 0, 0x44332211},
      {"prmt.b32 %d, %a, %b, 0x89ab", "b32", "b32", "b32", "", 0x00800000, 0x00000080, 0, 0x0000ff00},
      {"prmt.b32 %d, %a, %b, %c", "b32", "b32", "b32", "b32", 0x44332211, 0x88776655, 0x1620, 0x22773311},
      {"prmt.b32.f4e %d, %a, %b, 1", "b32", "b32", "b32", "", 0x44332211, 0x88776655, 0, 0x55443322},
      {"prmt.b32.b4e %d, %a, %b, 0", "b32", "b32", "b32", "", 0x44332211, 0x88776655, 0, 0x66778811},
      {"lop3.b32 %d, %a, %b, %c, 0x96", "b32", "b32", "b32", "b32", 0xff00ff00, 0xf0f0f0f0, 0xcccccccc, 0xc33cc33c},
      {"dp4a.s32.s32 %d, %a, %b, %c", "s32", "s32", "s32", "s32", 0x7f80ff01, 0x02ff7f80, 1000, 1127},
      {"dp4a.u32.u32 %d, %a, %b, %c", "u32", "u32", "u32", "u32", 0x7f80ff01, 0x02ff7f80, 1000, 66407},
      {"dp4a.s32.s32 %d, %a, %b, %c", "s32", "s32", "s32", "s32", 0x80808080, 0x80808080, 0x7fffffff, 0x7fffffff + 65536u},
  });
}

// The funnel shift of the pair b:a = 0x01234567:89abcdef (b the high word):
// .l keeps the high word of the pair shifted left, .r the low word of it
// shifted right; .wrap shifts by the amount mod 32, .clamp by at most 32, so
// the two differ from 32 on (32 whole: the other word; wrap at 32: none).
TEST(Instructions, FunnelShiftsWrapAndClamp) {
  struct Shift { u64 n, left_wrap, left_clamp, right_wrap, right_clamp; };
  const Shift shifts[] = {
      {0, 0x01234567, 0x01234567, 0x89abcdef, 0x89abcdef},
      {1, 0x02468acf, 0x02468acf, 0xc4d5e6f7, 0xc4d5e6f7},
      {31, 0xc4d5e6f7, 0xc4d5e6f7, 0x02468acf, 0x02468acf},
      {32, 0x01234567, 0x89abcdef, 0x89abcdef, 0x01234567},
      {33, 0x02468acf, 0x89abcdef, 0xc4d5e6f7, 0x01234567},
      {100, 0x12345678, 0x89abcdef, 0x789abcde, 0x01234567},  // wrap: by 4
  };
  std::vector<Case> cases;
  for (const Shift& s : shifts) {
    const std::pair<const char*, u64> forms[] = {{"shf.l.wrap.b32", s.left_wrap}, {"shf.l.clamp.b32", s.left_clamp},
                                                 {"shf.r.wrap.b32", s.right_wrap}, {"shf.r.clamp.b32", s.right_clamp}};
    for (const auto& [form, want] : forms)
      cases.push_back({std::string(form) + " %d, %a, %b, %c", "b32", "b32", "b32", "b32", 0x89abcdef, 0x01234567, s.n, want});
  }
  // the amount as an immediate
  cases.push_back({"shf.r.wrap.b32 %d, %a, %b, 8", "b32", "b32", "b32", "", 0x89abcdef, 0x01234567, 0, 0x6789abcd});
  run_table(cases);
  // a direction and a mode are both required, and only .b32 is an shf type
  for (const char* insn : {"shf.l.b32 %d, %a, %a, %a", "shf.wrap.b32 %d, %a, %a, %a", "shf.l.wrap.b64 %d, %a, %a, %a"}) {
    Case k{insn, "b32", "b32", "", ""};
    auto m = ptx::parse(kernel_text(k));
    ASSERT_TRUE(m.ok()) << insn << ": " << m.error();
    EXPECT_NE((*m)->kernels().at(0).unsupported.find("shf"), std::string::npos) << insn;
  }
}

TEST(Instructions, CompareAndSelect) {
  run_table({
      {"setp.lt.s32 %d, %a, %b", "pred", "s32", "s32", "", 0xffffffff, 1, 0, 1},
      {"setp.lt.u32 %d, %a, %b", "pred", "u32", "u32", "", 0xffffffff, 1, 0, 0},
      {"setp.lo.u32 %d, %a, %b", "pred", "u32", "u32", "", 1, 2, 0, 1},
      {"setp.hs.u64 %d, %a, %b", "pred", "u64", "u64", "", 2, 2, 0, 1},
      {"setp.eq.s16 %d, %a, %b", "pred", "s16", "s16", "", 0xffff, 0xffff, 0, 1},
      {"setp.gt.s16 %d, %a, %b", "pred", "s16", "s16", "", 0x8000, 1, 0, 0},
      {"setp.ne.b32 %d, %a, %b", "pred", "b32", "b32", "", 3, 3, 0, 0},
      {"setp.le.s64 %d, %a, %b", "pred", "s64", "s64", "", 0x8000000000000000, 0, 0, 1},
      // bool combinations, and the complement into the second predicate
      {"setp.lt.and.s32 %d, %a, %b, %c", "pred", "s32", "s32", "pred", 1, 2, 0, 0},
      {"setp.lt.or.s32 %d, %a, %b, %c", "pred", "s32", "s32", "pred", 3, 2, 1, 1},
      {"setp.lt.xor.s32 %d, %a, %b, %c", "pred", "s32", "s32", "pred", 1, 2, 1, 0},
      {"setp.lt.and.s32 %q|%d, %a, %b, %c", "pred", "s32", "s32", "pred", 3, 2, 1, 1},
      {"setp.lt.and.s32 %d, %a, %b, !%c", "pred", "s32", "s32", "pred", 1, 2, 0, 1},
      {"and.pred %d, %a, %b", "pred", "pred", "pred", "", 1, 0, 0, 0},
      {"or.pred %d, %a, %b", "pred", "pred", "pred", "", 1, 0, 0, 1},
      {"xor.pred %d, %a, %b", "pred", "pred", "pred", "", 1, 1, 0, 0},
      {"not.pred %d, %a", "pred", "pred", "", "", 0, 0, 0, 1},
      {"mov.pred %d, %a", "pred", "pred", "", "", 1, 0, 0, 1},
      {"selp.b32 %d, %a, %b, %c", "b32", "b32", "b32", "pred", 7, 9, 1, 7},
      {"selp.u64 %d, %a, %b, %c", "u64", "u64", "u64", "pred", 7, 9, 0, 9},
      {"selp.f32 %d, %a, %b, %c", "f32", "f32", "f32", "pred", f32(1.5f), f32(2.5f), 0, f32(2.5f)},
      {"selp.b16 %d, 1, 2, %c", "b16", "", "", "pred", 0, 0, 1, 1},
      {"slct.s32.s32 %d, %a, %b, %c", "s32", "s32", "s32", "s32", 1, 2, 0xffffffff, 2},
      {"slct.f32.f32 %d, %a, %b, %c", "f32", "f32", "f32", "f32", f32(1), f32(2), f32(-0.0f), f32(1)},
      // float compares: ordered ones fail on NaN, unordered ones hold
      {"setp.eq.f32 %d, %a, %b", "pred", "f32", "f32", "", kNaN, kNaN, 0, 0},
      {"setp.ne.f32 %d, %a, %b", "pred", "f32", "f32", "", kNaN, f32(1), 0, 0},
      {"setp.neu.f32 %d, %a, %b", "pred", "f32", "f32", "", kNaN, f32(1), 0, 1},
      {"setp.equ.f32 %d, %a, %b", "pred", "f32", "f32", "", kNaN, f32(1), 0, 1},
      {"setp.ltu.f64 %d, %a, %b", "pred", "f64", "f64", "", f64(NAN), f64(1), 0, 1},
      {"setp.leu.f32 %d, %a, %b", "pred", "f32", "f32", "", f32(2), f32(1), 0, 0},
      {"setp.gtu.f32 %d, %a, %b", "pred", "f32", "f32", "", f32(2), f32(1), 0, 1},
      {"setp.geu.f64 %d, %a, %b", "pred", "f64", "f64", "", f64(1), f64(2), 0, 0},
      {"setp.num.f64 %d, %a, %b", "pred", "f64", "f64", "", f64(1), f64(NAN), 0, 0},
      {"setp.nan.f32 %d, %a, %b", "pred", "f32", "f32", "", f32(1), kNaN, 0, 1},
      {"setp.eq.f32 %d, %a, %b", "pred", "f32", "f32", "", f32(-0.0f), f32(0.0f), 0, 1},
      {"setp.lt.f32 %d, %a, %b", "pred", "f32", "f32", "", f32(-INFINITY), f32(-3e38f), 0, 1},
      {"setp.eq.ftz.f32 %d, %a, %b", "pred", "f32", "f32", "", f32(kSub), f32(0), 0, 1},
      {"setp.eq.f32 %d, %a, %b", "pred", "f32", "f32", "", f32(kSub), f32(0), 0, 0},
      {"set.lt.u32.s32 %d, %a, %b", "u32", "s32", "s32", "", 1, 2, 0, 0xffffffff},
      {"set.lt.f32.s32 %d, %a, %b", "f32", "s32", "s32", "", 1, 2, 0, f32(1.0f)},
  });
}

TEST(Instructions, FloatArithmeticRoundingFtzAndNaN) {
  const float one_ulp = std::ldexp(1.0f, -23);
  run_table({
      // ties to even, and the directed modes
      {"add.rn.f32 %d, %a, %b", "f32", "f32", "f32", "", f32(1), f32(std::ldexp(1.0f, -24)), 0, f32(1)},
      {"add.rn.f32 %d, %a, %b", "f32", "f32", "f32", "", f32(1 + one_ulp), f32(std::ldexp(1.0f, -24)), 0,
       f32(1 + 2 * one_ulp)},
      {"add.rz.f32 %d, %a, %b", "f32", "f32", "f32", "", f32(1), f32(0.75f * one_ulp), 0, f32(1)},
      {"add.rp.f32 %d, %a, %b", "f32", "f32", "f32", "", f32(1), f32(0.25f * one_ulp), 0, f32(1 + one_ulp)},
      {"add.rm.f32 %d, %a, %b", "f32", "f32", "f32", "", f32(-1), f32(-0.25f * one_ulp), 0, f32(-1 - one_ulp)},
      {"sub.rn.f32 %d, %a, %b", "f32", "f32", "f32", "", f32(0), f32(0), 0, f32(0)},
      {"sub.rm.f32 %d, %a, %b", "f32", "f32", "f32", "", f32(1), f32(1), 0, f32(-0.0f)},
      {"add.f32 %d, %a, %b", "f32", "f32", "f32", "", f32(-0.0f), f32(-0.0f), 0, f32(-0.0f)},
      // overflow and NaN: the canonical NaN
      {"add.f32 %d, %a, %b", "f32", "f32", "f32", "", f32(3e38f), f32(3e38f), 0, f32(INFINITY)},
      {"add.rz.f32 %d, %a, %b", "f32", "f32", "f32", "", f32(3e38f), f32(3e38f), 0, 0x7f7fffff},
      {"add.f32 %d, %a, %b", "f32", "f32", "f32", "", f32(INFINITY), f32(-INFINITY), 0, kNaN},
      {"mul.f32 %d, %a, %b", "f32", "f32", "f32", "", 0xffc00001, f32(1), 0, kNaN},
      {"mul.rn.f32 %d, %a, %b", "f32", "f32", "f32", "", f32(0), f32(INFINITY), 0, kNaN},
      // subnormals: kept without .ftz, flushed to a zero of the same sign with it
      {"add.f32 %d, %a, %b", "f32", "f32", "f32", "", f32(kSub), f32(0), 0, 1},
      {"add.ftz.f32 %d, %a, %b", "f32", "f32", "f32", "", f32(kSub), f32(0), 0, 0},
      {"add.ftz.f32 %d, %a, %b", "f32", "f32", "f32", "", f32(-kSub), f32(-0.0f), 0, 0x80000000},
      {"mul.f32 %d, %a, %b", "f32", "f32", "f32", "", f32(std::ldexp(1.0f, -70)), f32(std::ldexp(1.0f, -70)), 0, 0x200},
      {"mul.ftz.f32 %d, %a, %b", "f32", "f32", "f32", "", f32(std::ldexp(1.0f, -70)), f32(std::ldexp(1.0f, -70)), 0, 0},
      {"mul.ftz.f32 %d, %a, %b", "f32", "f32", "f32", "", f32(-std::ldexp(1.0f, -70)), f32(std::ldexp(1.0f, -70)), 0,
       0x80000000},
      // saturation to [0, 1]; NaN saturates to 0
      {"mul.sat.f32 %d, %a, %b", "f32", "f32", "f32", "", f32(2), f32(3), 0, f32(1)},
      {"add.sat.f32 %d, %a, %b", "f32", "f32", "f32", "", f32(-2), f32(1), 0, f32(0)},
      {"add.sat.f32 %d, %a, %b", "f32", "f32", "f32", "", kNaN, f32(1), 0, 0},
      // fused multiply-add: one rounding
      {"fma.rn.f32 %d, %a, %b, %c", "f32", "f32", "f32", "f32", f32(1 + one_ulp), f32(1 - one_ulp), f32(-1),
       f32(-std::ldexp(1.0f, -46))},
      {"fma.rm.f32 %d, %a, %b, %c", "f32", "f32", "f32", "f32", f32(1 + one_ulp), f32(1 + one_ulp), f32(-one_ulp),
       f32(1 + one_ulp)},
      {"fma.rn.f32 %d, %a, %b, %c", "f32", "f32", "f32", "f32", f32(INFINITY), f32(0), f32(1), kNaN},
      {"fma.rn.f64 %d, %a, %b, %c", "f64", "f64", "f64", "f64", f64(1 + 0x1p-52), f64(1 - 0x1p-52), f64(-1),
       f64(-0x1p-104)},
      {"mad.rn.f32 %d, %a, %b, %c", "f32", "f32", "f32", "f32", f32(2), f32(3), f32(4), f32(10)},
      // division, reciprocal and square root, exactly rounded
      {"div.rn.f32 %d, %a, %b", "f32", "f32", "f32", "", f32(1), f32(3), 0, 0x3eaaaaab},
      {"div.rn.f64 %d, %a, %b", "f64", "f64", "f64", "", f64(1), f64(3), 0, 0x3fd5555555555555},
      {"div.rz.f32 %d, %a, %b", "f32", "f32", "f32", "", f32(1), f32(3), 0, 0x3eaaaaaa},
      {"div.rn.f32 %d, %a, %b", "f32", "f32", "f32", "", f32(1), f32(0), 0, f32(INFINITY)},
      {"div.rn.f32 %d, %a, %b", "f32", "f32", "f32", "", f32(0), f32(0), 0, kNaN},
      {"div.rn.f32 %d, %a, %b", "f32", "f32", "f32", "", f32(-1), f32(-0.0f), 0, f32(INFINITY)},
      {"rcp.rn.f32 %d, %a", "f32", "f32", "", "", f32(3), 0, 0, 0x3eaaaaab},
      {"rcp.rn.f64 %d, %a", "f64", "f64", "", "", f64(-0.0), 0, 0, f64(-INFINITY)},
      {"rcp.rn.f32 %d, %a", "f32", "f32", "", "", f32(kSub), 0, 0, f32(INFINITY)},  // 2^149 overflows
      {"rcp.approx.ftz.f32 %d, %a", "f32", "f32", "", "", f32(4), 0, 0, f32(0.25f)},
      {"rcp.approx.ftz.f32 %d, %a", "f32", "f32", "", "", f32(-kSub), 0, 0, f32(-INFINITY)},
      {"rcp.approx.ftz.f64 %d, %a", "f64", "f64", "", "", f64(2), 0, 0, f64(0.5)},
      {"rcp.approx.ftz.f64 %d, %a", "f64", "f64", "", "", f64(0x1p-1030), 0, 0, f64(INFINITY)},
      {"sqrt.rn.f32 %d, %a", "f32", "f32", "", "", f32(2), 0, 0, 0x3fb504f3},
      {"sqrt.rn.f64 %d, %a", "f64", "f64", "", "", f64(2), 0, 0, 0x3ff6a09e667f3bcd},
      {"sqrt.rn.f32 %d, %a", "f32", "f32", "", "", f32(-1), 0, 0, kNaN},
      {"sqrt.rn.f32 %d, %a", "f32", "f32", "", "", f32(-0.0f), 0, 0, 0x80000000},
      // min/max: a NaN loses to a number; two NaNs give the canonical NaN; -0 < +0
      {"min.f32 %d, %a, %b", "f32", "f32", "f32", "", kNaN, f32(1), 0, f32(1)},
      {"max.f32 %d, %a, %b", "f32", "f32", "f32", "", f32(1), 0xffc00000, 0, f32(1)},
      {"min.f32 %d, %a, %b", "f32", "f32", "f32", "", 0x7fc00001, 0xffc00000, 0, kNaN},
      {"min.f32 %d, %a, %b", "f32", "f32", "f32", "", f32(0.0f), f32(-0.0f), 0, 0x80000000},
      {"max.f32 %d, %a, %b", "f32", "f32", "f32", "", f32(-0.0f), f32(0.0f), 0, 0},
      {"max.f64 %d, %a, %b", "f64", "f64", "f64", "", f64(NAN), f64(-2), 0, f64(-2)},
      {"min.ftz.f32 %d, %a, %b", "f32", "f32", "f32", "", f32(-kSub), f32(0), 0, 0x80000000},
      // .NaN: a NaN source wins
      {"min.NaN.f32 %d, %a, %b", "f32", "f32", "f32", "", kNaN, f32(1), 0, kNaN},
      {"max.NaN.f32 %d, %a, %b", "f32", "f32", "f32", "", f32(1), 0xffc00000, 0, kNaN},
      {"max.NaN.f32 %d, %a, %b", "f32", "f32", "f32", "", f32(-0.0f), f32(0.0f), 0, 0},
      {"min.NaN.ftz.f32 %d, %a, %b", "f32", "f32", "f32", "", f32(kSub), f32(-0.0f), 0, 0x80000000},
      {"abs.f32 %d, %a", "f32", "f32", "", "", f32(-0.0f), 0, 0, 0},
      {"abs.ftz.f32 %d, %a", "f32", "f32", "", "", f32(-kSub), 0, 0, 0},
      {"abs.f64 %d, %a", "f64", "f64", "", "", f64(-INFINITY), 0, 0, f64(INFINITY)},
      {"neg.f32 %d, %a", "f32", "f32", "", "", f32(0), 0, 0, 0x80000000},
      {"neg.f64 %d, %a", "f64", "f64", "", "", f64(1), 0, 0, f64(-1)},
      {"copysign.f32 %d, %a, %b", "f32", "f32", "f32", "", f32(-1), f32(2), 0, f32(-2)},
      {"copysign.f64 %d, %a, %b", "f64", "f64", "f64", "", f64(1), f64(-0.0), 0, f64(0.0)},
      {"add.rn.f64 %d, %a, %b", "f64", "f64", "f64", "", f64(1), f64(0x1p-53), 0, f64(1)},
      {"sub.rn.f64 %d, %a, %b", "f64", "f64", "f64", "", f64(0x1p-1022), f64(0x1.8p-1022), 0, f64(-0x0.8p-1022)},
      {"mul.rn.f64 %d, %a, %b", "f64", "f64", "f64", "", f64(1e308), f64(10), 0, f64(INFINITY)},
  });
}

TEST(Instructions, ApproximateFunctionsWithinTheirStatedError) {
  // ex2.approx.f32: relative error at most 2^-22 (plus the flush with .ftz)
  for (float x : {0.5f, -0.25f, 3.7f, -10.1f, 20.0f, 0.001f}) {
    const u64 got = run({"ex2.approx.f32 %d, %a", "f32", "f32", "", "", f32(x)});
    const double ref = std::exp2(static_cast<double>(x));
    EXPECT_LE(std::fabs(as32(got) - ref) / ref, std::ldexp(1.0, -22)) << x;
    const u64 got_ftz = run({"ex2.approx.ftz.f32 %d, %a", "f32", "f32", "", "", f32(x)});
    EXPECT_LE(std::fabs(as32(got_ftz) - ref) / ref, std::ldexp(1.0, -22)) << x;
  }
  run_table({
      {"ex2.approx.f32 %d, %a", "f32", "f32", "", "", f32(1), 0, 0, f32(2)},
      {"ex2.approx.ftz.f32 %d, %a", "f32", "f32", "", "", f32(-INFINITY), 0, 0, 0},
      {"ex2.approx.f32 %d, %a", "f32", "f32", "", "", f32(INFINITY), 0, 0, f32(INFINITY)},
      {"ex2.approx.f32 %d, %a", "f32", "f32", "", "", f32(-130), 0, 0, 0x00080000},
      {"ex2.approx.ftz.f32 %d, %a", "f32", "f32", "", "", f32(-130), 0, 0, 0},
      {"ex2.approx.ftz.f32 %d, %a", "f32", "f32", "", "", kNaN, 0, 0, kNaN},
      {"ex2.approx.ftz.f32 %d, %a", "f32", "f32", "", "", f32(kSub), 0, 0, f32(1)},
  });
}

TEST(Instructions, ConversionsRoundAndSaturate) {
  run_table({
      // float to integer: the integer rounding modes, saturation, NaN to 0
      {"cvt.rzi.s32.f32 %d, %a", "s32", "f32", "", "", f32(2.9f), 0, 0, 2},
      {"cvt.rzi.s32.f32 %d, %a", "s32", "f32", "", "", f32(-2.9f), 0, 0, 0xfffffffe},
      {"cvt.rmi.s32.f32 %d, %a", "s32", "f32", "", "", f32(-2.1f), 0, 0, 0xfffffffd},
      {"cvt.rpi.s32.f32 %d, %a", "s32", "f32", "", "", f32(2.1f), 0, 0, 3},
      {"cvt.rni.s32.f32 %d, %a", "s32", "f32", "", "", f32(2.5f), 0, 0, 2},
      {"cvt.rni.s32.f32 %d, %a", "s32", "f32", "", "", f32(3.5f), 0, 0, 4},
      {"cvt.rni.s32.f64 %d, %a", "s32", "f64", "", "", f64(-0.5), 0, 0, 0},
      {"cvt.rzi.s32.f32 %d, %a", "s32", "f32", "", "", kNaN, 0, 0, 0},
      {"cvt.rzi.s32.f32 %d, %a", "s32", "f32", "", "", f32(3e9f), 0, 0, 0x7fffffff},
      {"cvt.rzi.s32.f32 %d, %a", "s32", "f32", "", "", f32(-INFINITY), 0, 0, 0x80000000},
      {"cvt.rzi.u32.f64 %d, %a", "u32", "f64", "", "", f64(-1), 0, 0, 0},
      {"cvt.rzi.u32.f64 %d, %a", "u32", "f64", "", "", f64(5e9), 0, 0, 0xffffffff},
      {"cvt.rzi.s64.f64 %d, %a", "s64", "f64", "", "", f64(1e19), 0, 0, 0x7fffffffffffffff},
      {"cvt.rzi.s64.f32 %d, %a", "s64", "f32", "", "", f32(-1e19f), 0, 0, 0x8000000000000000},
      {"cvt.rzi.s64.f64 %d, %a", "s64", "f64", "", "", f64(-123456789012.7), 0, 0, static_cast<u64>(-123456789012LL)},
      // float to float
      {"cvt.rn.f32.f64 %d, %a", "f32", "f64", "", "", f64(1 + 0x1p-24 + 0x1p-50), 0, 0, f32(1 + std::ldexp(1.0f, -23))},
      {"cvt.rn.f32.f64 %d, %a", "f32", "f64", "", "", f64(1 + 0x1p-24), 0, 0, f32(1)},
      {"cvt.rz.f32.f64 %d, %a", "f32", "f64", "", "", f64(1 + 0x1p-24 + 0x1p-50), 0, 0, f32(1)},
      {"cvt.rp.f32.f64 %d, %a", "f32", "f64", "", "", f64(1 + 0x1p-40), 0, 0, f32(1 + std::ldexp(1.0f, -23))},
      {"cvt.rm.f32.f64 %d, %a", "f32", "f64", "", "", f64(-1 - 0x1p-40), 0, 0, f32(-1 - std::ldexp(1.0f, -23))},
      {"cvt.rn.f32.f64 %d, %a", "f32", "f64", "", "", f64(1e39), 0, 0, f32(INFINITY)},
      {"cvt.rz.f32.f64 %d, %a", "f32", "f64", "", "", f64(1e39), 0, 0, 0x7f7fffff},
      {"cvt.rn.f32.f64 %d, %a", "f32", "f64", "", "", f64(1e-46), 0, 0, 0},
      {"cvt.rn.f32.f64 %d, %a", "f32", "f64", "", "", f64(1e-45), 0, 0, 1},
      {"cvt.rn.ftz.f32.f64 %d, %a", "f32", "f64", "", "", f64(1e-45), 0, 0, 0},
      {"cvt.rn.f32.f64 %d, %a", "f32", "f64", "", "", f64(NAN), 0, 0, kNaN},
      {"cvt.f64.f32 %d, %a", "f64", "f32", "", "", f32(kSub), 0, 0, f64(0x1p-149)},
      {"cvt.ftz.f64.f32 %d, %a", "f64", "f32", "", "", f32(-kSub), 0, 0, f64(-0.0)},
      {"cvt.rni.f32.f32 %d, %a", "f32", "f32", "", "", f32(2.5f), 0, 0, f32(2)},
      {"cvt.rmi.f32.f32 %d, %a", "f32", "f32", "", "", f32(-0.5f), 0, 0, f32(-1)},
      {"cvt.rzi.f32.f32 %d, %a", "f32", "f32", "", "", f32(-0.5f), 0, 0, 0x80000000},
      {"cvt.rzi.f64.f64 %d, %a", "f64", "f64", "", "", f64(-7.99), 0, 0, f64(-7)},
      {"cvt.sat.f32.f32 %d, %a", "f32", "f32", "", "", f32(1.5f), 0, 0, f32(1)},
      {"cvt.sat.f32.f32 %d, %a", "f32", "f32", "", "", f32(-0.5f), 0, 0, 0},
      {"cvt.sat.f32.f32 %d, %a", "f32", "f32", "", "", kNaN, 0, 0, 0},
      // integer to float
      {"cvt.rn.f32.s64 %d, %a", "f32", "s64", "", "", (u64{1} << 53) + 1, 0, 0, 0x5a000000},
      {"cvt.rn.f32.u32 %d, %a", "f32", "u32", "", "", 0xffffffff, 0, 0, 0x4f800000},
      {"cvt.rz.f32.u32 %d, %a", "f32", "u32", "", "", 0xffffffff, 0, 0, 0x4f7fffff},
      {"cvt.rn.f32.s32 %d, %a", "f32", "s32", "", "", 0x80000000, 0, 0, 0xcf000000},
      {"cvt.rn.f32.s16 %d, %a", "f32", "s16", "", "", 0xffff, 0, 0, f32(-1)},
      {"cvt.rn.f32.u16 %d, %a", "f32", "u16", "", "", 0xffff, 0, 0, f32(65535)},
      {"cvt.rn.f64.u64 %d, %a", "f64", "u64", "", "", 0xffffffffffffffff, 0, 0, 0x43f0000000000000},
      {"cvt.rn.f64.s64 %d, %a", "f64", "s64", "", "", 0x8000000000000000, 0, 0, f64(-0x1p63)},
      {"cvt.rn.f64.s32 %d, %a", "f64", "s32", "", "", 0xffffffff, 0, 0, f64(-1)},
      {"cvt.rn.f64.u32 %d, %a", "f64", "u32", "", "", 0xffffffff, 0, 0, f64(4294967295.0)},
      {"cvt.rn.f64.u16 %d, %a", "f64", "u16", "", "", 0x8000, 0, 0, f64(32768)},
      // integer to integer: truncation, extension, saturation
      {"cvt.s32.s8 %d, %a", "s32", "s8", "", "", 0x80, 0, 0, 0xffffff80},
      {"cvt.s16.s8 %d, %a", "s16", "s8", "", "", 0x7f, 0, 0, 0x7f},
      {"cvt.u16.u32 %d, %a", "u16", "u32", "", "", 0x12345, 0, 0, 0x2345},
      {"cvt.u32.u16 %d, %a", "u32", "u16", "", "", 0xffff, 0, 0, 0xffff},
      {"cvt.u32.u64 %d, %a", "u32", "u64", "", "", 0x123456789, 0, 0, 0x23456789},
      {"cvt.s64.s32 %d, %a", "s64", "s32", "", "", 0xfffffffe, 0, 0, 0xfffffffffffffffe},
      {"cvt.u64.u32 %d, %a", "u64", "u32", "", "", 0xfffffffe, 0, 0, 0xfffffffe},
      {"cvt.sat.s8.s32 %d, %a", "s16", "s32", "", "", 300, 0, 0, 0x7f},
      {"cvt.sat.s8.s32 %d, %a", "s16", "s32", "", "", static_cast<u64>(-300) & 0xffffffff, 0, 0, 0xff80},
      {"cvt.sat.u32.s32 %d, %a", "u32", "s32", "", "", 0xfffffffb, 0, 0, 0},
      {"cvt.sat.s32.u32 %d, %a", "s32", "u32", "", "", 0xfffffffb, 0, 0, 0x7fffffff},
      {"cvt.sat.u16.s64 %d, %a", "u16", "s64", "", "", 70000, 0, 0, 0xffff},
  });
}

TEST(Instructions, HalfAndBfloat16Conversions) {
  run_table({
      {"cvt.rn.f16.f32 %d, %a", "b16", "f32", "", "", f32(1.0f / 3), 0, 0, 0x3555},
      {"cvt.rn.f16.f32 %d, %a", "b16", "f32", "", "", f32(65520), 0, 0, 0x7c00},
      {"cvt.rn.f16.f32 %d, %a", "b16", "f32", "", "", f32(1 + std::ldexp(1.0f, -11)), 0, 0, 0x3c00},
      {"cvt.rn.f16.f32 %d, %a", "b16", "f32", "", "", f32(1 + 3 * std::ldexp(1.0f, -11)), 0, 0, 0x3c02},
      {"cvt.rn.f16.f32 %d, %a", "b16", "f32", "", "", f32(-std::ldexp(1.0f, -14)), 0, 0, 0x8400},
      {"cvt.rn.f16.f32 %d, %a", "b16", "f32", "", "", f32(std::ldexp(1.0f, -14) * (1 - std::ldexp(1.0f, -12))), 0, 0,
       0x0400},
      {"cvt.rn.f16x2.f32 %d, %a, %b", "b32", "f32", "f32", "", f32(1 + 3 * std::ldexp(1.0f, -11)), f32(65519), 0,
       0x3c027bff},
      {"cvt.rn.f16.f32 %d, %a", "b16", "f32", "", "", f32(65519), 0, 0, 0x7bff},
      {"cvt.rz.f16.f32 %d, %a", "b16", "f32", "", "", f32(65520), 0, 0, 0x7bff},
      {"cvt.rn.f16.f32 %d, %a", "b16", "f32", "", "", f32(-std::ldexp(1.0f, -24)), 0, 0, 0x8001},
      {"cvt.rn.f16.f32 %d, %a", "b16", "f32", "", "", f32(std::ldexp(1.0f, -25)), 0, 0, 0},
      {"cvt.rn.f16.f32 %d, %a", "b16", "f32", "", "", f32(3 * std::ldexp(1.0f, -26)), 0, 0, 1},
      {"cvt.rn.f16.f32 %d, %a", "b16", "f32", "", "", f32(-INFINITY), 0, 0, 0xfc00},
      {"cvt.rn.f16.f32 %d, %a", "b16", "f32", "", "", kNaN, 0, 0, 0x7fff},
      {"cvt.rm.f16.f32 %d, %a", "b16", "f32", "", "", f32(-1e-10f), 0, 0, 0x8001},
      {"cvt.rn.f16.f64 %d, %a", "b16", "f64", "", "", f64(1 + 0x1p-11 + 0x1p-40), 0, 0, 0x3c01},
      {"cvt.f32.f16 %d, %a", "f32", "b16", "", "", 0x3c00, 0, 0, f32(1)},
      {"cvt.f32.f16 %d, %a", "f32", "b16", "", "", 0x0001, 0, 0, f32(std::ldexp(1.0f, -24))},
      {"cvt.f32.f16 %d, %a", "f32", "b16", "", "", 0xfc00, 0, 0, f32(-INFINITY)},
      {"cvt.f32.f16 %d, %a", "f32", "b16", "", "", 0x8000, 0, 0, 0x80000000},
      {"cvt.f64.f16 %d, %a", "f64", "b16", "", "", 0x7bff, 0, 0, f64(65504)},
      {"cvt.rn.f16x2.f32 %d, %a, %b", "b32", "f32", "f32", "", f32(1), f32(2), 0, 0x3c004000},
      {"cvt.rn.f16x2.f32 %d, %a, %b", "b32", "f32", "f32", "", f32(1e6f), f32(-0.0f), 0, 0x7c008000},
      {"cvt.rn.bf16.f32 %d, %a", "b16", "f32", "", "", f32(1 + std::ldexp(1.0f, -8)), 0, 0, 0x3f80},
      {"cvt.rn.bf16.f32 %d, %a", "b16", "f32", "", "", f32(1 + 3 * std::ldexp(1.0f, -8)), 0, 0, 0x3f82},
      {"cvt.rz.bf16.f32 %d, %a", "b16", "f32", "", "", f32(-1.99f), 0, 0, 0xbffe},
      {"cvt.f32.bf16 %d, %a", "f32", "b16", "", "", 0xc049, 0, 0, 0xc0490000},
      {"cvt.rn.f16.s32 %d, %a", "b16", "s32", "", "", 0xffffffff, 0, 0, 0xbc00},
      {"cvt.rzi.s32.f16 %d, %a", "s32", "b16", "", "", 0xc1f0, 0, 0, 0xfffffffe},
  });
}

TEST(Instructions, MovesPackAndUnpack) {
  run_table({
      {"mov.b64 %d, {%a, %b}", "b64", "b32", "b32", "", 0x11111111, 0x22222222, 0, 0x2222222211111111},
      {"mov.b32 %d, {%a, %b}", "b32", "b16", "b16", "", 0x1111, 0x2222, 0, 0x22221111},
      {"mov.b64 {%t, %d}, %a", "b32", "b64", "", "", 0x1234567890abcdef, 0, 0, 0x12345678},
      {"mov.b64 {%d, %t}, %a", "b32", "b64", "", "", 0x1234567890abcdef, 0, 0, 0x90abcdef},
      {"mov.b32 {%d, _}, %a", "b16", "b32", "", "", 0xaaaabbbb, 0, 0, 0xbbbb},
      {"mov.f32 %d, 0f3F800000", "f32", "", "", "", 0, 0, 0, f32(1)},
      {"mov.f64 %d, 0d4000000000000000", "f64", "", "", "", 0, 0, 0, f64(2)},
      {"mov.u32 %d, -1", "u32", "", "", "", 0, 0, 0, 0xffffffff},
      {"mov.u16 %d, 0x8001", "u16", "", "", "", 0, 0, 0, 0x8001},
      {"mov.u32 %d, %laneid", "u32", "", "", "", 0, 0, 0, 0},
      {"mov.u32 %d, %ntid.x", "u32", "", "", "", 0, 0, 0, 1},
      {"mov.u32 %d, %nctaid.y", "u32", "", "", "", 0, 0, 0, 1},
  });
}

// Every form of the product's PTX that these tables do not run is at least
// parsed by ProductPtx.EveryKernelParses; a form outside the interpreter
// marks the kernel that uses it, whose launch names the form and its line.
TEST(Instructions, UnimplementedFormsAreRefusedByName) {
  for (const char* insn : {"bfind.u32 %d, %a", "tex.1d.v4.f32.s32 %d, [%o, {%a}]", "add.f32x2 %d, %a, %a",
                           "mul.lo.u16x2 %d, %a, %a"}) {
    Case k{insn, "b32", "b32", "", ""};
    auto m = ptx::parse(kernel_text(k));
    ASSERT_TRUE(m.ok()) << insn << ": " << m.error();
    const ptx::KernelInfo* info = (*m)->kernel("t");
    ASSERT_NE(info, nullptr);
    const std::string opcode = std::string(insn).substr(0, std::string(insn).find(' '));
    EXPECT_NE(info->unsupported.find("line "), std::string::npos) << info->unsupported;
    EXPECT_NE(info->unsupported.find(opcode), std::string::npos) << info->unsupported;
    DevBuf out(8);
    std::vector<std::byte> p(32);
    const std::string r = (*m)->launch("t", grid(1, 1), p);
    EXPECT_NE(r.find("unsupported instruction form " + opcode), std::string::npos) << r;
  }
}

// The parameter buffer of a kernel whose one parameter is out's address.
std::vector<std::byte> address_param(const DevBuf& out) {
  std::vector<std::byte> p(8);
  const u64 a = out.addr();
  std::memcpy(p.data(), &a, 8);
  return p;
}

// The kernels of a module that do not reach a missing form run; one that
// reaches it through a call is refused with the function named.
TEST(Instructions, AMissingFormTakesOnlyItsKernelsOffTheDevice) {
  const std::string text = R"(.version 9.0
.target sm_80
.address_size 64
.func (.param .b32 r) lacking(.param .b32 x)
{
  .reg .b32 %a;
  ld.param.b32 %a, [x];
  bfind.u32 %a, %a;
  st.param.b32 [r], %a;
  ret;
}
.entry direct(.param .u64 out)
{
  .reg .b32 %a;
  mov.b32 %a, 5;
  bfind.u32 %a, %a;
  ret;
}
.entry through_call(.param .u64 out)
{
  .reg .b32 %a;
  mov.b32 %a, 5;
  {
  .param .b32 x;
  .param .b32 r;
  st.param.b32 [x], %a;
  call (r), lacking, (x);
  ld.param.b32 %a, [r];
  }
  ret;
}
.entry fine(.param .u64 out)
{
  .reg .b64 %o;
  .reg .b32 %a;
  ld.param.u64 %o, [out];
  mov.b32 %a, 7;
  st.global.u32 [%o], %a;
  ret;
}
)";
  auto m = ptx::parse(text);
  ASSERT_TRUE(m.ok()) << m.error();
  DevBuf out(8);
  out.zero();
  const std::vector<std::byte> p = address_param(out);
  EXPECT_EQ((*m)->launch("fine", grid(1, 1), p), "");
  EXPECT_EQ(out.download<std::uint32_t>()[0], 7u);
  EXPECT_EQ((*m)->kernel("fine")->unsupported, "");
  const std::string direct = (*m)->launch("direct", grid(1, 1), p);
  EXPECT_NE(direct.find("PTX line 16: unsupported instruction form bfind.u32"), std::string::npos) << direct;
  const std::string called = (*m)->launch("through_call", grid(1, 1), p);
  EXPECT_NE(called.find("PTX line 8: unsupported instruction form bfind.u32"), std::string::npos) << called;
  EXPECT_NE(called.find("in lacking, which it calls"), std::string::npos) << called;
  // malformed text is still the whole module's error
  auto bad = ptx::parse(".version 9.0\n.target sm_80\n.address_size 64\n.entry t()\n{\n  add.u32 %nothere, 1, 2;\n}\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("unknown register %nothere"), std::string::npos) << bad.error();
}

// ptxas and the driver's JIT assemble a module whole and refuse all of it
// when one of its instructions needs a newer .target than the module
// declares, as each instruction's "Target ISA Notes" in the PTX ISA give it
// (stmatrix, elect.sync, mbarrier.try_wait, cp.async.bulk, barrier.cluster,
// mapa: sm_90; redux.sync, cp.async, mma m16n8k16: sm_80; ldmatrix: sm_75;
// match.sync: sm_70), even in a kernel never launched. At the target it
// needs, a form the interpreter lacks still takes only its kernels off.
TEST(Instructions, AFormAboveTheModulesTargetRefusesTheWholeModule) {
  struct Case {
    const char* below;  // a target too old for it
    const char* at;     // the oldest that holds it
    const char* insn;
    const char* feature;
    bool runs;  // the interpreter implements it
  };
  const Case cases[] = {
      {"sm_80", "sm_90", "stmatrix.sync.aligned.m8n8.x1.shared.b16 [%o], {%a}", "'stmatrix' requires .target sm_90",
       false},
      {"sm_80", "sm_90", "elect.sync %a|%q, 0xffffffff", "'elect.sync' requires .target sm_90", false},
      {"sm_80", "sm_90", "mbarrier.try_wait.shared.b64 %q, [%o], %o", "'mbarrier.try_wait' requires .target sm_90",
       false},
      {"sm_80", "sm_90", "cp.async.bulk.shared::cluster.global.mbarrier::complete_tx::bytes [%o], [%o], 16, [%o]",
       "'cp.async.bulk' requires .target sm_90", false},
      {"sm_80", "sm_90", "barrier.cluster.arrive", "'barrier.cluster' requires .target sm_90", false},
      {"sm_80", "sm_90", "mapa.u64 %o, %o, %a", "'mapa' requires .target sm_90", false},
      {"sm_75", "sm_80", "redux.sync.add.u32 %a, %a, 0xffffffff", "'redux.sync' requires .target sm_80", true},
      {"sm_75", "sm_80", "cp.async.ca.shared.global [%o], [%o], 4", "'cp.async' requires .target sm_80", true},
      {"sm_75", "sm_80",
       "mma.sync.aligned.m16n8k16.row.col.f32.f16.f16.f32 {%f,%f,%f,%f}, {%a,%a,%a,%a}, {%a,%a}, {%f,%f,%f,%f}",
       "'mma.m16n8k16' requires .target sm_80", true},
      {"sm_61", "sm_75", "ldmatrix.sync.aligned.m8n8.x1.shared.b16 {%a}, [%o]", "'ldmatrix' requires .target sm_75",
       true},
      {"sm_61", "sm_70", "match.any.sync.b32 %a, %a, 0xffffffff", "'match.sync' requires .target sm_70", true},
  };
  const auto module = [](const char* target, const char* insn) {
    return std::string(".version 9.0\n.target ") + target +
           "\n.address_size 64\n"
           ".entry uses(.param .u64 out)\n{\n  .reg .b64 %o;\n  .reg .b32 %a;\n  .reg .f32 %f;\n  .reg .pred %q;\n"
           "  ld.param.u64 %o, [out];\n  mov.b32 %a, 0;\n  " + insn + ";\n  ret;\n}\n"
           ".entry fine(.param .u64 out)\n{\n  .reg .b64 %o;\n  .reg .b32 %a;\n"
           "  ld.param.u64 %o, [out];\n  mov.b32 %a, 7;\n  st.global.u32 [%o], %a;\n  ret;\n}\n";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.insn);
    auto refused = ptx::parse(module(c.below, c.insn));
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find("PTX line 12: Feature " + std::string(c.feature) + " or higher"), std::string::npos)
        << refused.error();
    EXPECT_NE(refused.error().find(std::string("the module's .target is ") + c.below), std::string::npos)
        << refused.error();
    auto held = ptx::parse(module(c.at, c.insn));
    ASSERT_TRUE(held.ok()) << held.error();
    EXPECT_EQ((*held)->kernel("uses")->unsupported.empty(), c.runs) << (*held)->kernel("uses")->unsupported;
    DevBuf out(8);
    out.zero();
    const std::vector<std::byte> p = address_param(out);
    EXPECT_EQ((*held)->launch("fine", grid(1, 1), p), "");
    EXPECT_EQ(out.download<std::uint32_t>()[0], 7u);
  }
}

}  // namespace
}  // namespace zelv_cuda_emulator::test
