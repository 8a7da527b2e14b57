// match.sync and redux.sync against the PTX ISA's definitions (sections
// "Parallel Synchronization and Communication Instructions: match.sync" and
// "...: redux.sync"), worked out here lane by lane: both take part over
// the non-exited threads of the member mask; match.any gives each thread the
// mask of those holding its value, match.all the mask of them all (and a true
// predicate) when every value is the same, else 0 (and false), comparing all
// 64 bits for .b64; redux gives every thread the sum (kept to 32 bits), the
// minimum or maximum (.u32, .s32) or the and / or / xor (.b32) of the
// values. A thread outside its own member mask, or a member that neither
// executes the instruction nor exits, is undefined behaviour, and so the
// sanitizer's to report.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/cuda_emulator/tests/ptx_test_util.hpp"

namespace zelv_cuda_emulator::test {
namespace {

constexpr int kOut = 14;  // words written per lane, as kernels/warp.cu lays them out

class Warp : public KernelFile {
 protected:
  Warp() : KernelFile("warp") {}
};

// The fourteen words one taking-part lane must write.
std::vector<unsigned> expected(unsigned lane, unsigned members, const std::vector<unsigned>& v32,
                               const std::vector<unsigned long long>& v64) {
  unsigned any32 = 0, any64 = 0;
  bool same32 = true, same64 = true;
  unsigned sum = 0, umin = 0xffffffffu, umax = 0, band = 0xffffffffu, bor = 0, bxor = 0;
  int smin = 0x7fffffff, smax = -0x7fffffff - 1;
  const unsigned first = static_cast<unsigned>(__builtin_ctz(members));
  for (unsigned j = 0; j < 32; ++j) {
    if (!((members >> j) & 1u)) continue;
    if (v32[j] == v32[lane]) any32 |= 1u << j;
    if (v64[j] == v64[lane]) any64 |= 1u << j;
    same32 = same32 && v32[j] == v32[first];
    same64 = same64 && v64[j] == v64[first];
    sum += v32[j];
    umin = std::min(umin, v32[j]);
    umax = std::max(umax, v32[j]);
    smin = std::min(smin, static_cast<int>(v32[j]));
    smax = std::max(smax, static_cast<int>(v32[j]));
    band &= v32[j];
    bor |= v32[j];
    bxor ^= v32[j];
  }
  return {any32, same32 ? members : 0u, same32 ? 1u : 0u, any64, same64 ? members : 0u, same64 ? 1u : 0u, sum,
          umin, umax, static_cast<unsigned>(smin), static_cast<unsigned>(smax), band, bor, bxor};
}

TEST_F(Warp, MatchesAndReductionsOverTheMembersThatHaveNotExited) {
  std::vector<unsigned> mixed(32), equal(32, 0x80000001u);
  std::vector<unsigned long long> mixed64(32), equal64(32, 0x0123456789abcdefull);
  const unsigned edges[] = {0x80000000u, 0x7fffffffu, 0xffffffffu, 0u, 5u};
  for (unsigned t = 0; t < 32; ++t) {
    mixed[t] = edges[t % 5] + (t >= 20 ? 1u : 0u);  // repeats, wraps in the sum, signs differ
    // equal low words, a high word that splits them: only .b64 sees it
    mixed64[t] = (static_cast<unsigned long long>(t % 3) << 32) | 7u;
  }
  struct Case {
    const char* what;
    const std::vector<unsigned>& v32;
    const std::vector<unsigned long long>& v64;
    unsigned mask, live;
  };
  const Case cases[] = {
      {"the whole warp, values that repeat", mixed, mixed64, 0xffffffffu, 32},
      {"the whole warp, one value", equal, equal64, 0xffffffffu, 32},
      {"every other group of four lanes (the others exit first)", mixed, mixed64, 0x0f0f0f0fu, 32},
      {"a full mask with lanes 20 and up exited", mixed, mixed64, 0xffffffffu, 20},
      {"one lane alone", mixed, mixed64, 1u << 7, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DevBuf in32(c.v32), in64(c.v64), out(32 * kOut * sizeof(unsigned));
    out.zero();
    Params p(k("match_and_reduce"));
    p.set(0, in32.addr()).set(1, in64.addr()).set(2, c.mask).set(3, c.live).set(4, out.addr());
    ASSERT_EQ(m_->launch("match_and_reduce", grid(1, 32), p.span()), "");
    const auto got = out.download<unsigned>();
    const unsigned members = c.mask & (c.live >= 32 ? 0xffffffffu : (1u << c.live) - 1);
    for (unsigned t = 0; t < 32; ++t) {
      const std::vector<unsigned> row(got.begin() + t * kOut, got.begin() + (t + 1) * kOut);
      if ((members >> t) & 1u)
        EXPECT_EQ(row, expected(t, members, c.v32, c.v64)) << "lane " << t;
      else
        EXPECT_EQ(row, std::vector<unsigned>(kOut, 0u)) << "lane " << t;
    }
  }
}

// Each thread waits for the members of its own mask: the even and the odd
// lanes of one instruction, each naming its own half, are two reductions.
TEST_F(Warp, EachThreadReducesOverItsOwnMembers) {
  DevBuf out(32 * sizeof(unsigned));
  out.zero();
  Params p(k("reduce_with_differing_masks"));
  p.set(0, out.addr());
  ASSERT_EQ(m_->launch("reduce_with_differing_masks", grid(1, 32), p.span()), "");
  const auto got = out.download<unsigned>();
  for (unsigned t = 0; t < 32; ++t) EXPECT_EQ(got[t], (t & 1u) ? 256u : 240u) << t;  // 1+3+...+31, 0+2+...+30
}

TEST_F(Warp, MemberMasksTheWarpDoesNotKeepAreReported) {
  struct Case {
    const char* kernel;
    std::vector<std::string> parts;
  } cases[] = {
      {"reduce_outside_mask",
       {"synccheck", "redux.sync", "outside its member mask 0xffff", "thread (16,0,0)", "kernel reduce_outside_mask"}},
      {"reduce_with_members_elsewhere",
       {"synccheck", "redux.sync member lane 16 did not execute it (mask 0xffffffff)", "thread (0,0,0)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kernel);
    DevBuf out(32 * sizeof(unsigned));
    out.zero();
    Params p(k(c.kernel));
    p.set(0, out.addr());
    const std::string r = m_->launch(c.kernel, grid(1, 32), p.span());
    for (const std::string& part : c.parts) EXPECT_NE(r.find(part), std::string::npos) << part << " in " << r;
  }
}

// The same rule for the older warp-wide forms (the ISA's vote.sync,
// shfl.sync and bar.warp.sync wait for the non-exited threads of the member
// mask): a full mask after some lanes returned is kept by those left.
TEST_F(Warp, VotesShufflesAndSyncwarpWaitOnlyForMembersThatHaveNotExited) {
  for (const unsigned live : {32u, 20u, 1u}) {
    SCOPED_TRACE(live);
    DevBuf out(32 * 2 * sizeof(unsigned));
    out.zero();
    Params p(k("warp_ops_after_exits"));
    p.set(0, live).set(1, out.addr());
    ASSERT_EQ(m_->launch("warp_ops_after_exits", grid(1, 32), p.span()), "");
    const auto got = out.download<unsigned>();
    unsigned ballot = 0;
    for (unsigned t = 0; t < live; t += 2) ballot |= 1u << t;
    for (unsigned t = 0; t < live; ++t) {
      EXPECT_EQ(got[t * 2], ballot) << t;
      if (t + 1 < live) {  // from an exited lane the value is undefined
        EXPECT_EQ(got[t * 2 + 1], (t + 1) * 10) << t;
      }
    }
    for (unsigned t = live; t < 32; ++t) EXPECT_EQ(got[t * 2], 0u) << t;
  }
}

}  // namespace
}  // namespace zelv_cuda_emulator::test
