// A kernel of the product on the interpreter: the flash attention kernel
// (mma.sync, dynamic shared memory, shuffles, ex2, half conversions) against
// attention worked out in double precision from its definition.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/support/cuda_emulator/tests/ptx_test_util.hpp"

namespace zelv_cuda_emulator::test {
namespace {

// IEEE binary16 of a value that is a multiple of 2^-10 in [-4, 4] (exact).
std::uint16_t to_half(double v) {
  if (v == 0) return 0;
  const std::uint16_t sign = v < 0 ? 0x8000 : 0;
  int e;
  const double f = std::frexp(std::fabs(v), &e);  // |v| = f * 2^e, f in [0.5, 1)
  const int exp = e - 1 + 15;
  const auto mant = static_cast<std::uint16_t>(std::ldexp(f * 2 - 1, 10));
  return static_cast<std::uint16_t>(sign | (exp << 10) | mant);
}

double from_half(std::uint16_t h) {
  const int e = (h >> 10) & 31, m = h & 1023;
  const double v = e == 0 ? std::ldexp(m, -24) : std::ldexp(1024 + m, e - 25);
  return (h & 0x8000) ? -v : v;
}

struct AttnParams {  // as tensor/cuda/attention.cu declares it
  std::uint64_t q, k, v, o;
  std::int64_t qs[3], ks[3], vs[3];
  std::int64_t H, rep, tq, tk, d, qtiles;  // rep: query heads a key/value head serves
  float scale_log2;
  bool causal;
};

TEST(ProductKernels, FlashAttentionMatchesTheDefinition) {
  const std::string text = test_ptx("attention", true);
  ZELV_NEED_PTX(text);
  auto m = must_parse(text);
  ASSERT_TRUE(m);
  const ptx::KernelInfo* k = nullptr;
  for (const auto& info : m->kernels())
    if (info.name.find("flash_kernelILi64ELi64ELi4E") != std::string::npos) k = &info;
  ASSERT_NE(k, nullptr);
  ASSERT_EQ(k->params.size(), 1u);
  ASSERT_GE(k->param_bytes, sizeof(AttnParams) - 3);

  const int B = 1, H = 2, tq = 70, tk = 50, d = 64;
  const double scale = 1.0 / 8;
  std::vector<std::uint16_t> q(B * tq * H * d), kk(B * tk * H * d), v(B * tk * H * d);
  auto val = [](int i, int salt) { return static_cast<double>(((i * 37 + salt * 11) % 129) - 64) / 64.0; };
  for (std::size_t i = 0; i < q.size(); ++i) q[i] = to_half(val(static_cast<int>(i), 1));
  for (std::size_t i = 0; i < kk.size(); ++i) kk[i] = to_half(val(static_cast<int>(i), 2));
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = to_half(val(static_cast<int>(i), 3));
  DevBuf dq(q), dk(kk), dv(v), dout(q.size() * 2);
  for (bool causal : {false, true}) {
    AttnParams p{};
    p.q = dq.addr();
    p.k = dk.addr();
    p.v = dv.addr();
    p.o = dout.addr();
    const std::int64_t qs[3] = {tq * H * d, H * d, d}, ks[3] = {tk * H * d, H * d, d};
    for (int i = 0; i < 3; ++i) { p.qs[i] = qs[i]; p.ks[i] = ks[i]; p.vs[i] = ks[i]; }
    p.H = H;
    p.rep = 1;
    p.tq = tq;
    p.tk = tk;
    p.d = d;
    p.qtiles = (tq + 63) / 64;
    p.scale_log2 = static_cast<float>(scale * 1.4426950408889634);
    p.causal = causal;
    std::vector<std::byte> params(k->param_bytes);
    std::memcpy(params.data(), &p, std::min(sizeof p, params.size()));
    const std::size_t smem = (64 * 72 + 64 * 72 + 64 * 72) * 2;
    ASSERT_EQ(m->launch(k->name, grid(static_cast<unsigned>(B * H * p.qtiles), 128, smem), params), "")
        << (causal ? "causal" : "full");
    const auto out = dout.download<std::uint16_t>();
    double worst = 0;
    for (int h = 0; h < H; ++h)
      for (int i = 0; i < tq; ++i) {
        std::vector<double> s(tk);
        double mx = -INFINITY;
        for (int j = 0; j < tk; ++j) {
          double acc = 0;
          for (int c = 0; c < d; ++c) acc += from_half(q[(i * H + h) * d + c]) * from_half(kk[(j * H + h) * d + c]);
          s[j] = (causal && j > i + (tk - tq)) ? -INFINITY : acc * scale;
          mx = std::max(mx, s[j]);
        }
        double sum = 0;
        for (int j = 0; j < tk; ++j) sum += s[j] == -INFINITY ? 0 : std::exp(s[j] - mx);
        for (int c = 0; c < d; ++c) {
          double want = 0;
          if (mx != -INFINITY)
            for (int j = 0; j < tk; ++j)
              if (s[j] != -INFINITY) want += std::exp(s[j] - mx) / sum * from_half(v[(j * H + h) * d + c]);
          const double got = from_half(out[(i * H + h) * d + c]);
          worst = std::max(worst, std::fabs(got - want));
          ASSERT_NEAR(got, want, 4e-3) << (causal ? "causal" : "full") << " head " << h << " row " << i << " col " << c;
        }
      }
    EXPECT_LT(worst, 4e-3);
  }
}

// The reductions of tensor/cuda/elementwise.cu (a warp per output, and a
// block per output with shared memory between the warps) over rows of
// small integers in f32, whose sums are exact in any order.
struct Walk {  // tensor/walk.hpp's Walk (kMaxRank 8)
  int rank = 0, nops = 0;
  std::int64_t shape[8] = {};
  std::int64_t strides[4][8] = {};
  std::int64_t offsets[4] = {};
};

TEST(ProductKernels, ReductionsMatchTheirDefinition) {
  const std::string text = test_ptx("elementwise", true);
  ZELV_NEED_PTX(text);
  auto m = must_parse(text);
  ASSERT_TRUE(m);
  enum : int { Sum = 0, Max = 2, ArgMax = 4 };
  enum : std::uint8_t { F32 = 1, I64 = 6 };
  struct Shape {
    const char* kernel;
    int rows, cols;
    unsigned blocks;
  } shapes[] = {{"reduce_block_kernel", 3, 5000, 3}, {"reduce_warp_kernel", 50, 100, 7}};
  for (const auto& sh : shapes) {
    const ptx::KernelInfo* k = nullptr;
    for (const auto& info : m->kernels())
      if (info.name.find(sh.kernel) != std::string::npos) k = &info;
    ASSERT_NE(k, nullptr) << sh.kernel;
    ASSERT_EQ(k->params.size(), 9u);
    std::vector<float> x(static_cast<std::size_t>(sh.rows) * sh.cols);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(static_cast<int>((i * 7919) % 201) - 100);
    DevBuf dx(x), dout(static_cast<std::size_t>(sh.rows) * 8);
    Walk l;
    l.rank = 1;
    l.nops = 1;
    l.shape[0] = sh.rows;
    l.strides[0][0] = sh.cols;
    for (int op : {Sum, Max, ArgMax}) {
      std::vector<std::byte> p(k->param_bytes);
      auto put = [&](std::size_t i, const void* v, std::size_t n) {
        ASSERT_EQ(k->params[i].size, n) << sh.kernel << " parameter " << i;
        std::memcpy(p.data() + k->params[i].offset, v, n);
      };
      const std::uint8_t dt = F32, odt = op == ArgMax ? I64 : F32;
      const std::uint64_t xa = dx.addr(), oa = dout.addr();
      const std::int64_t rs = 1, R = sh.cols, n_out = sh.rows;
      put(0, &l, sizeof l);
      put(1, &op, 4);
      put(2, &dt, 1);
      put(3, &odt, 1);
      put(4, &xa, 8);
      put(5, &rs, 8);
      put(6, &R, 8);
      put(7, &oa, 8);
      put(8, &n_out, 8);
      ASSERT_EQ(m->launch(k->name, grid(sh.blocks, 256), p), "") << sh.kernel << " op " << op;
      for (int r = 0; r < sh.rows; ++r) {
        double sum = 0, best = -INFINITY;
        std::int64_t arg = 0;
        for (int c = 0; c < sh.cols; ++c) {
          const double v = x[static_cast<std::size_t>(r) * sh.cols + c];
          sum += v;
          if (v > best) { best = v; arg = c; }
        }
        if (op == ArgMax) {
          EXPECT_EQ(dout.download<std::int64_t>()[r], arg) << sh.kernel << " row " << r;
        } else {
          EXPECT_EQ(dout.download<float>()[r], static_cast<float>(op == Sum ? sum : best))
              << sh.kernel << " op " << op << " row " << r;
        }
      }
    }
  }
}

}  // namespace
}  // namespace zelv_cuda_emulator::test
