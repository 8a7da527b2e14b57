// The sanitizer's checks on emulated launches: each fault kernel's report
// names the check, the kernel, the block and thread, the address and the
// instruction, and ends the launch without harming the process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/cuda_emulator/tests/ptx_test_util.hpp"

namespace zelv_cuda_emulator::test {
namespace {

class Checks : public KernelFile {
 protected:
  Checks() : KernelFile("faults") {}
};

void expect_has(const std::string& report, const std::vector<std::string>& parts) {
  EXPECT_FALSE(report.empty());
  for (const auto& p : parts) EXPECT_NE(report.find(p), std::string::npos) << "'" << p << "' missing in: " << report;
}

TEST_F(Checks, MemcheckOutOfBoundsWrite) {
  DevBuf out(32 * sizeof(int));
  out.zero();
  Params p(k("oob_write"));
  p.set(0, out.addr()).set(1, 32);
  const std::string r = m_->launch("oob_write", grid(1, 32), p.span());
  expect_has(r, {"memcheck", "write of 4 bytes", "access outside any live allocation", "kernel oob_write",
                 "block (0,0,0)", "thread (0,0,0)", "st.global", "PTX line"});
  // the address is the one past the end
  char want[32];
  std::snprintf(want, sizeof want, "0x%llx", static_cast<unsigned long long>(out.addr() + 32 * sizeof(int)));
  EXPECT_NE(r.find(want), std::string::npos) << r;
}

TEST_F(Checks, MemcheckMisalignedRead) {
  DevBuf in(64), out(32 * sizeof(int));
  in.zero();
  Params p(k("misaligned_read"));
  p.set(0, in.addr()).set(1, out.addr());
  expect_has(m_->launch("misaligned_read", grid(1, 4), p.span()), {"memcheck", "misaligned", "ld.global"});
}

TEST_F(Checks, MemcheckUseAfterFree) {
  DevBuf buf(64);
  const std::uint64_t a = buf.addr();
  buf.free_now();
  Params p(k("use_after_free"));
  p.set(0, a);
  expect_has(m_->launch("use_after_free", grid(1, 4), p.span()), {"memcheck", "use after free", "kernel use_after_free"});
}

TEST_F(Checks, RacecheckMissingSyncthreads) {
  DevBuf out(64 * sizeof(int));
  Params p(k("missing_sync"));
  p.set(0, out.addr());
  const std::string r = m_->launch("missing_sync", grid(1, 64), p.span());
  expect_has(r, {"racecheck", "hazard", "kernel missing_sync", "shared"});
  // with the check off the kernel runs to its end
  ptx::Checks off;
  off.racecheck = false;
  off.initcheck = false;
  EXPECT_EQ(m_->launch("missing_sync", grid(1, 64), p.span(), off), "");
}

TEST_F(Checks, SynccheckBarrierInDivergentCode) {
  DevBuf out(64 * sizeof(int));
  Params p(k("divergent_barrier"));
  p.set(0, out.addr());
  expect_has(m_->launch("divergent_barrier", grid(1, 64), p.span()),
             {"synccheck", "barrier in divergent code", "kernel divergent_barrier", "bar.sync"});
}

TEST_F(Checks, SynccheckShuffleMaskLeavesOutExecutingLanes) {
  DevBuf out(32 * sizeof(int));
  Params p(k("bad_shfl_mask"));
  p.set(0, out.addr());
  expect_has(m_->launch("bad_shfl_mask", grid(1, 32), p.span()),
             {"synccheck", "shfl.sync", "outside its member mask", "thread (16,0,0)"});
}

TEST_F(Checks, InitcheckReadOfNeverWrittenMemory) {
  DevBuf in(32 * sizeof(int)), out(32 * sizeof(int));
  Params p(k("uninit_read"));
  p.set(0, in.addr()).set(1, out.addr());
  expect_has(m_->launch("uninit_read", grid(1, 32), p.span()),
             {"initcheck", "uninitialised device memory", "test buffer", "kernel uninit_read"});
  // written once: no report
  in.zero();
  EXPECT_EQ(m_->launch("uninit_read", grid(1, 32), p.span()), "");
  ptx::Checks off;
  off.initcheck = false;
  DevBuf in2(32 * sizeof(int));
  p.set(0, in2.addr());
  EXPECT_EQ(m_->launch("uninit_read", grid(1, 32), p.span(), off), "");
}

TEST_F(Checks, EndlessLoopIsEndedWithAReport) {
  DevBuf out(4);
  out.zero();
  Params p(k("endless"));
  p.set(0, out.addr()).set(1, 0);
  ptx::Checks c;
  c.step_limit = 100000;
  EXPECT_EQ(m_->launch("endless", grid(1, 1), p.span(), c), "");
  p.set(1, 1);
  expect_has(m_->launch("endless", grid(2, 64), p.span(), c),
             {"interpreter", "more than 100000 instructions", "endless loop", "kernel endless"});
}

// trap ends the launch with a report naming it; a guard that fails skips it.
// Here the blocks whose index is at least `from` trap. A real device aborts the
// grid at a trap and promises nothing about which of several trapping
// blocks is seen first (the PTX ISA's trap: "Abort execution and generate an
// interrupt to the host CPU"), and the emulator runs blocks on many threads:
// with one trapping block its report is exact, with two it is exactly one
// of theirs.
TEST(Trap, EndsTheLaunchWithAReport) {
  const std::string text = ".version 9.0\n.target sm_80\n.address_size 64\n.entry t(.param .u32 from)\n{\n"
                           "  .reg .b32 %r, %c;\n  .reg .pred %p;\n  ld.param.u32 %r, [from];\n"
                           "  mov.u32 %c, %ctaid.x;\n  setp.ge.u32 %p, %c, %r;\n  @%p trap;\n  ret;\n}\n";
  auto m = must_parse(text);
  ASSERT_TRUE(m);
  auto report_of = [](unsigned block) {
    return "trap: the kernel executed trap (kernel t, block (" + std::to_string(block) +
           ",0,0), thread (0,0,0), PTX line 11: @%p trap)";
  };
  struct Case {
    unsigned from;
    std::vector<std::string> reports;  // one of these, whole; none: the launch succeeds
  };
  const Case cases[] = {{2, {""}}, {1, {report_of(1)}}, {0, {report_of(0), report_of(1)}}};
  for (const Case& c : cases) {
    SCOPED_TRACE("blocks from " + std::to_string(c.from) + " trap");
    std::vector<std::byte> p(4);
    p[0] = std::byte(c.from);
    const std::string r = m->launch("t", grid(2, 40), p);
    EXPECT_TRUE(std::find(c.reports.begin(), c.reports.end(), r) != c.reports.end()) << r;
  }
}

// Bad PTX: an error naming the form and the line, never a crash.
TEST(BadPtx, ErrorsNameTheFormAndLine) {
  const std::string head = ".version 9.0\n.target sm_80\n.address_size 64\n";
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {".entry k() {\n.reg .b32 %r<2>;\nadd.s32 %r0, %r9, 1;\nret;\n}\n", "unknown register %r9"},
      {".entry k() {\nbra $L_nowhere;\n}\n", "unknown label"},
      {".entry k() {\n.reg .b32 %r<2>;\nmov.u32 %r0, 1\n", "line 6"},
      {".weird 1;\n", "unsupported directive"},
      // sizes beyond the device's: refused before anything is allocated
      {".shared .align 4 .b8 big[300000];\n", "more than the 232448"},
      {".global .align 4 .b8 huge[2000000000] = {1};\n", "huge of 2000000000 bytes"},
      {".entry k() {\n.local .align 4 .b8 d[4000000000];\nret;\n}\n", "d of 4000000000 bytes"},
      {".entry k() {\n.reg .b32 %r<40000>;\nret;\n}\n", "more than 32768 registers"},
      {".entry k() {\n.reg .b32 %r<2>;\n.shared .b8 a[200000];\n.shared .b8 b[200000];\nret;\n}\n",
       "more .shared memory"},
  };
  for (const auto& c : cases) {
    auto m = ptx::parse(head + c.body);
    ASSERT_FALSE(m.ok()) << c.body;
    EXPECT_NE(m.error().find(c.want), std::string::npos) << m.error();
  }
  // a form the interpreter lacks: the kernel's, not the module's, named with its line
  const Case missing[] = {
      {".entry k() {\n.reg .b32 %r<2>;\nbfind.u32 %r0, %r1;\nret;\n}\n", "line 6: unsupported instruction form bfind.u32"},
      {".entry k() {\n.reg .b32 %r<2>;\nadd.rz.f16 %r0, %r1, %r1;\nret;\n}\n", "line 6: unsupported instruction form add.rz.f16"},
      {".entry k() {\n.reg .b32 %r<2>;\nadd.ftz.bf16x2 %r0, %r1, %r1;\nret;\n}\n", "add.ftz.bf16x2 (.ftz and .sat"},
  };
  for (const auto& c : missing) {
    auto m = ptx::parse(head + c.body);
    ASSERT_TRUE(m.ok()) << c.body << m.error();
    ASSERT_EQ((*m)->kernels().size(), 1u);
    EXPECT_NE((*m)->kernels()[0].unsupported.find(c.want), std::string::npos) << (*m)->kernels()[0].unsupported;
  }
  auto m = ptx::parse(head.substr(0, head.size() - 17) + ".address_size 32\n");
  EXPECT_FALSE(m.ok());
  EXPECT_FALSE(ptx::parse("").ok());
}

// A hand-written kernel: a store through a pointer the kernel made up is
// refused before it is made, whatever address it names.
TEST(BadPtx, WildPointersNeverTouchTheProcess) {
  const std::string text = R"(.version 9.0
.target sm_80
.address_size 64
.entry wild(.param .u64 p)
{
  .reg .b64 %rd<3>;
  .reg .b32 %r<2>;
  ld.param.u64 %rd0, [p];
  mov.u32 %r0, 7;
  st.global.u32 [%rd0], %r0;
  st.u32 [%rd0], %r0;
  ret;
}
)";
  auto m = must_parse(text);
  ASSERT_TRUE(m);
  int host = 0;
  const std::uint64_t addrs[] = {reinterpret_cast<std::uint64_t>(&host), 0, 8, 0xFFFFA00000000000ull};
  for (std::uint64_t a : addrs) {
    std::vector<std::byte> pb(8);
    std::memcpy(pb.data(), &a, 8);
    const std::string r = m->launch("wild", grid(1, 1), pb);
    EXPECT_NE(r.find("memcheck"), std::string::npos) << r;
  }
  EXPECT_EQ(host, 0);
}

}  // namespace
}  // namespace zelv_cuda_emulator::test
