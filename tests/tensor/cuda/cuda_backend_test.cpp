// The CUDA back end against the CPU back end, on the emulated device: one
// table of op cases (the end of this file), each run over its dtypes and
// shapes and compared with the processor's result within its tolerance,
// and below them the checks that need a set-up of their own (faults, the
// gated forms' tails against long double, vector paths and their special
// values, the f32 products on 16-bit weights, softmax and norm kernels at
// their lane and block edges, fused attention at its tile edges, the
// quantized products at theirs). Each test skips where no CUDA device is
// present, and the run says how many did not run.
//
// To add an op: add its case to make_cases() (the Backend entries it
// exercises, dtypes, shapes, tolerance, and a body that runs it on both
// devices and calls r.compare). CudaOpTable.EveryBackendEntryHasACase fails
// while an entry of tensor/backend.hpp has no case.
//
// Tolerances: results that the CPU computes with the same arithmetic and one
// rounding (copies, conversions, creation, gathers, rotary, the generator)
// are compared bit for bit; elementwise math allows CUDA's math library its
// few ulps (f32 2e-6 relative, plus one ulp of f16 / bf16 after the
// rounding); sums and products allow the summation order, growing with the
// square root of the summed length.
#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <tuple>

#include "tensor/cuda/backend.hpp"
#include "tensor/quant.hpp"
#include "tensor/safetensors.hpp"
#include "test_util.hpp"
#include "tests/support/cuda_device.hpp"

using zt::DType;
using zt::Shape;
using zt::Tensor;

namespace {

zt::Device gpu() { return *zt::Device::cuda(0); }

Tensor up(const Tensor& t) { return MUST(zt::to_device(t, gpu())); }
Tensor down(const Tensor& t) { return MUST(zt::to_device(t, zt::Device::cpu())); }

// Random CPU tensor of `dt` (normal numbers scaled by `scale`).
Tensor rnd(const Shape& s, DType dt, std::uint64_t seed, double scale = 1.0) {
  zt::Generator g(seed);
  auto t = MUST(g.randn(s, DType::F32, zt::Device::cpu(), 0.0, scale));
  return MUST(zt::to_dtype(t, dt));
}

void expect_bits(const Tensor& got_gpu, const Tensor& want_cpu) {
  ASSERT_EQ(got_gpu.shape(), want_cpu.shape());
  ASSERT_EQ(got_gpu.dtype(), want_cpu.dtype());
  EXPECT_EQ(MUST(zt::to_bytes(down(got_gpu))), MUST(zt::to_bytes(want_cpu)));
}

struct Tol {
  double atol, rtol;
};
// Elementwise results: a few ulps of f32, one more ulp after a 16-bit rounding.
Tol elementwise_tol(DType dt) {
  switch (dt) {
    case DType::F16: return {1e-5, 2.0 / 1024};
    case DType::BF16: return {1e-4, 2.0 / 128};
    case DType::F64: return {1e-12, 1e-12};
    default: return {1e-6, 4e-6};
  }
}

void expect_close(const Tensor& got_gpu, const Tensor& want_cpu, Tol t) {
  Tensor g = down(got_gpu);
  EXPECT_CLOSE(g, want_cpu, t.atol, t.rtol);
}

const DType kFloats[] = {DType::F32, DType::F16, DType::BF16, DType::F64};

// Views of x that the kernels must walk: itself, a transpose, a narrowed
// slice with an offset, a broadcast.
std::vector<std::pair<std::string, std::function<Tensor(const Tensor&)>>> views() {
  return {
      {"plain", [](const Tensor& t) { return t; }},
      {"transposed", [](const Tensor& t) { return MUST(zt::transpose(t, 0, t.rank() - 1)); }},
      {"narrowed", [](const Tensor& t) { return MUST(zt::narrow(t, t.rank() - 1, 1, t.dim(-1) - 2)); }},
  };
}

const std::vector<Shape> kShapes = {Shape{0, 5}, Shape{7, 3}, Shape{3, 5, 17}, Shape{1025, 67}, Shape{2, 1, 300, 9}};

}  // namespace



TEST(CudaMemory, BinaryAcrossDevicesIsRefused) {
  ZELV_NEED_CUDA();
  Tensor a = rnd(Shape{4}, DType::F32, 3);
  auto r = zt::add(a, up(a));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("device mismatch"), std::string::npos) << r.error();
}

TEST(CudaFaults, AllocationAboveTheLimitFailsAndTheNextOperationWorks) {
  ZELV_NEED_CUDA();
  zt::cuda::set_memory_limit(std::size_t{64} << 20);
  auto r = zt::empty(Shape{std::int64_t{128} << 20}, DType::U8, gpu());
  zt::cuda::set_memory_limit(0);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("out of memory"), std::string::npos) << r.error();
  Tensor x = rnd(Shape{33, 17}, DType::F32, 4);
  expect_close(MUST(zt::exp(up(x))), MUST(zt::exp(x)), elementwise_tol(DType::F32));
  // and the device's own out of memory
  auto huge = zt::empty(Shape{std::int64_t{1} << 46}, DType::U8, gpu());
  ASSERT_FALSE(huge.ok());
  expect_close(MUST(zt::exp(up(x))), MUST(zt::exp(x)), elementwise_tol(DType::F32));
}

TEST(CudaFaults, ForeignAndFreedMemoryIsRefused) {
  ZELV_NEED_CUDA();
  std::vector<float> host(64, 1.0f);
  auto foreign = std::make_shared<zt::Storage>(gpu(), host.data(), host.size() * 4, nullptr);
  Tensor f(foreign, DType::F32, Shape{64}, zt::contiguous_strides(Shape{64}), 0);
  auto r = zt::exp(f);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("not a live allocation"), std::string::npos) << r.error();

  void* gone = nullptr;
  {
    Tensor t = up(rnd(Shape{64}, DType::F32, 5));
    gone = t.storage()->data();
  }
  auto stale = std::make_shared<zt::Storage>(gpu(), gone, 256, nullptr);
  Tensor s(stale, DType::F32, Shape{64}, zt::contiguous_strides(Shape{64}), 0);
  // the pool may have handed the address out again meanwhile; a fresh
  // storage claiming more than the live block is refused either way
  auto stale_big = std::make_shared<zt::Storage>(gpu(), gone, std::size_t{1} << 30, nullptr);
  Tensor sb(stale_big, DType::F32, Shape{64}, zt::contiguous_strides(Shape{64}), 0);
  EXPECT_FALSE(zt::exp(sb).ok());
  (void)s;
}



// The gated forms deep in the negative tail, where 1 + erf(x / sqrt 2) and
// 1 + tanh(u) cancel in f32 (a relative error of 1e-2 and more there, or a
// flat 0): against the formulas in long double, and the limit -0 at -inf.
// The tolerance is that of an f32 argument: its rounding (6e-8) grows with
// the slope of the tail, about 2 z^2 for erfc(z) and |2u| for exp(-2u), so
// 2e-5 at the deepest point here.
TEST(CudaElementwise, GatedFormsKeepTheirNegativeTail) {
  ZELV_NEED_CUDA();
  constexpr double kTailRtol = 2e-5;
  using L = long double;
  auto gelu_erf = [](L x) { return x / 2 * std::erfc(-x / std::sqrt(L(2))); };
  auto gelu_tanh = [](L x) { return x / (1 + std::exp(-2 * std::sqrt(2 / L(M_PI)) * (x + L(0.044715) * x * x * x))); };
  auto silu = [](L x) { return x / (1 + std::exp(-x)); };
  auto quick = [](L x) { return x / (1 + std::exp(L(-1.702) * x)); };
  using Fn = zelv::Result<Tensor> (*)(const Tensor&);
  const std::vector<std::tuple<std::string, Fn, std::function<L(L)>>> forms = {
      {"gelu_erf", zt::gelu_erf, gelu_erf},
      {"gelu_tanh", zt::gelu_tanh, gelu_tanh},
      {"silu", zt::silu, silu},
      {"quick_gelu", zt::quick_gelu, quick}};
  std::vector<float> xs = {-0.5f, -2.0f, -3.0f, -4.5f, -6.0f, -8.0f, -9.5f, -12.0f, -30.0f, 1.0f, 5.0f};
  for (const auto& [name, fn, ref] : forms) {
    SCOPED_TRACE(name);
    const std::vector<float> got = vec_f32(down(MUST(fn(up(host_f32(xs, Shape{std::int64_t(xs.size())}))))));
    for (std::size_t i = 0; i < xs.size(); ++i) {
      const float want = static_cast<float>(ref(xs[i]));
      EXPECT_NEAR(got[i], want, kTailRtol * std::fabs(want) + 1e-38) << "x = " << xs[i];
    }
    const std::vector<float> inf = vec_f32(down(MUST(fn(up(host_f32({-INFINITY, INFINITY}, Shape{2}))))));
    EXPECT_EQ(std::signbit(inf[0]), true);
    EXPECT_EQ(inf[0], 0.0f);
    EXPECT_EQ(inf[1], INFINITY);
  }
  // a * gelu(g) over the same tail, a = 3
  std::vector<float> ag(xs.size(), 3.0f);
  ag.insert(ag.end(), xs.begin(), xs.end());
  for (zt::GeluForm form : {zt::GeluForm::Erf, zt::GeluForm::Tanh}) {
    const std::vector<float> got =
        vec_f32(down(MUST(zt::geglu(up(host_f32(ag, Shape{1, std::int64_t(ag.size())})), form))));
    for (std::size_t i = 0; i < xs.size(); ++i) {
      const float want = static_cast<float>(3 * (form == zt::GeluForm::Erf ? gelu_erf(xs[i]) : gelu_tanh(xs[i])));
      EXPECT_NEAR(got[i], want, kTailRtol * std::fabs(want) + 1e-38) << "geglu x = " << xs[i];
    }
  }
}

// gelu_erf and geglu's erf form over the whole range of f32 arguments:
// against erfc in long double at the argument the kernel forms (x times
// -1/sqrt 2 rounded to f32), so that what is measured is the kernel's own
// erfc and its last two roundings, 8 ulp at most (the erfc itself keeps 4;
// the device's exponential may add 2). Dense around 0 where erfc ~ 1, over
// the tail down to the smallest f32 results, and the large arguments where
// gelu(x) = x.
TEST(CudaElementwise, GeluErfOverTheWholeRange) {
  ZELV_NEED_CUDA();
  using L = long double;
  std::vector<float> xs;
  for (int i = -2000; i < 2000; ++i) xs.push_back(static_cast<float>(i) * (15.0f / 2000));  // -15 .. 15
  for (int e = -40; e <= 0; ++e)
    for (float m : {1.0f, 1.37f, 2.9f, 7.3f}) {
      xs.push_back(m * std::ldexp(1.0f, e));
      xs.push_back(-m * std::ldexp(1.0f, e));
    }
  for (float x : {20.0f, 1e4f, 3e38f, -13.9f, -14.1f, -14.2f, 0.0f, -0.0f}) xs.push_back(x);
  while (xs.size() % 8) xs.push_back(1.0f);
  const float k = static_cast<float>(-0.7071067811865476);
  auto want = [&](float x) {
    volatile float z = x * k;
    return static_cast<float>(L(0.5) * x * std::erfc(static_cast<L>(z)));
  };
  auto check = [&](const std::vector<float>& got, float scale, const char* what) {
    ASSERT_EQ(got.size(), xs.size());
    for (std::size_t i = 0; i < xs.size(); ++i) {
      const float w = scale * want(xs[i]);
      if (std::isinf(w)) {
        EXPECT_EQ(got[i], w) << what << " x = " << xs[i];
        continue;
      }
      // subnormal results: the roundings of the last products are of 2^-149
      const float tol = std::max(8 * std::fabs(w) * 0x1p-23f, 16 * 0x1p-149f);
      EXPECT_NEAR(got[i], w, tol) << what << " x = " << xs[i];
      if (w == 0.0f) {
        EXPECT_EQ(std::signbit(got[i]), std::signbit(w)) << what << " x = " << xs[i];
      }
    }
  };
  const std::int64_t n = static_cast<std::int64_t>(xs.size());
  check(vec_f32(down(MUST(zt::gelu_erf(up(host_f32(xs, Shape{n})))))), 1.0f, "gelu_erf");
  std::vector<float> ag(xs.size(), 2.0f);
  ag.insert(ag.end(), xs.begin(), xs.end());
  check(vec_f32(down(MUST(zt::geglu(up(host_f32(ag, Shape{1, 2 * n})), zt::GeluForm::Erf)))), 2.0f, "geglu");
  // NaN stays NaN in both
  const std::vector<float> nan = vec_f32(down(MUST(zt::gelu_erf(up(host_f32({NAN, -NAN}, Shape{2}))))));
  EXPECT_TRUE(std::isnan(nan[0]) && std::isnan(nan[1]));
}


// Rows whose length is a multiple of 8 and whose starts are 16-byte aligned
// take the kernels' vector path (eight elements a thread): whole tensors,
// rows of a wider tensor (a row stride of its own), the two halves of a
// gated projection; with the values where conversions differ (NaN, infinities,
// -0, f16 subnormals and overflow, bf16 ties).
TEST(CudaElementwise, VectorPathsOnAlignedRows) {
  ZELV_NEED_CUDA();
  std::vector<float> v(3 * 56);
  zt::Generator gen(21);
  const auto r = vec_f32(MUST(gen.randn(Shape{3 * 56}, DType::F32, zt::Device::cpu(), 0.0, 4.0)));
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = r[i];
  const float special[] = {NAN, -NAN, INFINITY, -INFINITY, -0.0f, 65520.0f, -70000.0f, 3e-8f, -6.1e-5f, 1.00390625f,
                           1.01171875f, 5.96e-8f, 2.98e-8f};
  for (std::size_t i = 0; i < std::size(special); ++i) {
    v[9 + 5 * i] = special[i];
    v[60 + 7 * i] = special[i];
  }
  const Tensor wide = host_f32(v, Shape{3, 56});
  std::vector<float> w = vec_f32(MUST(gen.randn(Shape{3 * 56}, DType::F32, zt::Device::cpu(), 0.0, 4.0)));
  for (std::size_t i = 0; i < std::size(special); ++i) w[3 + 11 * i] = special[std::size(special) - 1 - i];
  const Tensor wide2 = host_f32(w, Shape{3, 56});
  const std::vector<std::pair<std::string, std::function<Tensor(const Tensor&)>>> shapes = {
      {"[3, 56]", [](const Tensor& t) { return t; }},
      {"rows of 40 of [3, 56]", [](const Tensor& t) { return MUST(zt::narrow(t, 1, 8, 40)); }},
      {"[1, 7, 24]", [](const Tensor& t) { return MUST(zt::reshape(t, {1, 7, 24})); }},
      // extent-1 dimensions between the rows (a modulation chunk unsqueezed over the tokens)
      {"rows of 40 of [3, 56] as [1, 3, 1, 40]",
       [](const Tensor& t) { return MUST(zt::unsqueeze(MUST(zt::unsqueeze(MUST(zt::narrow(t, 1, 8, 40)), 1)), 0)); }},
  };
  for (DType dt : {DType::F32, DType::F16, DType::BF16})
    for (const auto& [sname, shape] : shapes) {
      SCOPED_TRACE(std::string(zt::dtype_name(dt)) + " " + sname);
      const Tensor x = shape(MUST(zt::to_dtype(wide, dt)));
      const Tensor y = shape(MUST(zt::to_dtype(wide2, dt)));
      const Tensor gx = shape(up(MUST(zt::to_dtype(wide, dt))));
      const Tensor gy = shape(up(MUST(zt::to_dtype(wide2, dt))));
      for (DType to : {DType::F32, DType::F16, DType::BF16})
        if (to != dt) {
          expect_bits(MUST(zt::to_dtype(gx, to)), MUST(zt::to_dtype(x, to)));
          // the strided kernel on the same values
          const Tensor xt = MUST(zt::transpose(x, 0, x.rank() - 1)), gxt = MUST(zt::transpose(gx, 0, gx.rank() - 1));
          expect_bits(MUST(zt::to_dtype(gxt, to)), MUST(zt::to_dtype(xt, to)));
        }
      // one rounding of the exact result: equal values (a NaN's payload is the device's own)
      const Tol exact{0.0, 0.0};
      expect_close(MUST(zt::add(gx, gy)), MUST(zt::add(x, y)), exact);
      expect_close(MUST(zt::mul(gx, gy)), MUST(zt::mul(x, y)), exact);
      expect_close(MUST(zt::div(gx, gy)), MUST(zt::div(x, y)), exact);
      expect_close(MUST(zt::maximum(gx, gy)), MUST(zt::maximum(x, y)), exact);
      expect_close(MUST(zt::neg(gx)), MUST(zt::neg(x)), exact);
      expect_close(MUST(zt::relu(gx)), MUST(zt::relu(x)), exact);
      expect_close(MUST(zt::affine(gx, 1.5, -2)), MUST(zt::affine(x, 1.5, -2)), elementwise_tol(dt));  // fma
      expect_close(MUST(zt::clamp(gx, -0.5, 0.7)), MUST(zt::clamp(x, -0.5, 0.7)), exact);
      expect_close(MUST(zt::silu(gx)), MUST(zt::silu(x)), elementwise_tol(dt));
      expect_close(MUST(zt::gelu_erf(gx)), MUST(zt::gelu_erf(x)), elementwise_tol(dt));
      expect_close(MUST(zt::exp(gx)), MUST(zt::exp(x)), elementwise_tol(dt));
      for (zt::GeluForm form : {zt::GeluForm::Erf, zt::GeluForm::Tanh})
        expect_close(MUST(zt::geglu(gx, form)), MUST(zt::geglu(x, form)), elementwise_tol(dt));
    }
}

// Broadcasts whose innermost run is whole in one operand and one value in
// the other (a per-channel term over planes, either side), or whole in both
// with broadcast outer dimensions: the spread-run path where the run is a
// multiple of 16 bytes and the unit-stride rows so aligned, the strided
// kernel elsewhere (runs of 4 or 12 16-bit elements, a start one element in);
// and one input transposed against the other.
TEST(CudaElementwise, BroadcastRunsAgainstTheCpu) {
  ZELV_NEED_CUDA();
  const std::vector<std::pair<Shape, Shape>> shapes = {
      {Shape{2, 5, 3, 8}, Shape{2, 5, 1, 1}}, {Shape{2, 5, 1, 1}, Shape{2, 5, 3, 8}},
      {Shape{2, 5, 3, 8}, Shape{1, 5, 1, 8}}, {Shape{3, 1, 40}, Shape{1, 7, 1}},
      {Shape{7, 16}, Shape{7, 1}},           {Shape{9, 4}, Shape{9, 1}},
      {Shape{2, 3, 12}, Shape{2, 3, 1}},     {Shape{1, 24}, Shape{1, 1}}};
  const Tol exact{0.0, 0.0};  // one rounding of the exact result
  for (DType dt : {DType::F32, DType::F16, DType::BF16})
    for (const auto& [sa, sb] : shapes) {
      SCOPED_TRACE(std::string(zt::dtype_name(dt)) + " " + sa.to_string() + " " + sb.to_string());
      Tensor a = rnd(sa, dt, 51, 4.0), b = rnd(sb, dt, 52, 4.0);
      Tensor ga = up(a), gb = up(b);
      expect_close(MUST(zt::add(ga, gb)), MUST(zt::add(a, b)), exact);
      expect_close(MUST(zt::sub(gb, ga)), MUST(zt::sub(b, a)), exact);
      expect_close(MUST(zt::mul(ga, gb)), MUST(zt::mul(a, b)), exact);
      expect_close(MUST(zt::div(ga, gb)), MUST(zt::div(a, b)), exact);
      expect_close(MUST(zt::maximum(ga, gb)), MUST(zt::maximum(a, b)), exact);
    }
  // one input the transpose of its layout (a (tokens, channels) product
  // onto a channel-first map), either side, at sizes past a tile's edge;
  // below 8 a side the strided kernel
  for (DType dt : {DType::F32, DType::F16, DType::BF16})
    for (const auto& [batch, rows, cols] : {std::tuple<std::int64_t, std::int64_t, std::int64_t>{2, 37, 70},
                                           {1, 64, 33}, {3, 9, 8}, {2, 5, 40}}) {
      SCOPED_TRACE(std::string(zt::dtype_name(dt)) + " transposed " + std::to_string(batch) + "x" +
                   std::to_string(rows) + "x" + std::to_string(cols));
      Tensor tt = rnd(Shape{batch, cols, rows}, dt, 55, 4.0), pl = rnd(Shape{batch, rows, cols}, dt, 56, 4.0);
      Tensor t = MUST(zt::transpose(tt, 1, 2)), gt = MUST(zt::transpose(up(tt), 1, 2)), gp = up(pl);
      expect_close(MUST(zt::add(gt, gp)), MUST(zt::add(t, pl)), exact);
      expect_close(MUST(zt::sub(gt, gp)), MUST(zt::sub(t, pl)), exact);
      expect_close(MUST(zt::div(gp, gt)), MUST(zt::div(pl, t)), exact);
      expect_close(MUST(zt::minimum(gp, gt)), MUST(zt::minimum(pl, t)), exact);
    }
  // the transposed add's columns in pairs where the other input's rows allow
  // it: that input a narrowed view starting one element in (odd start and
  // row step: single columns), two in (even: pairs, the rows a step apart),
  // or one plane spread over the batch (batch step 0); the columns past the
  // last whole tile of 64 (70, 130) and a single partial tile (8)
  struct PairCase {
    std::int64_t batch, rows, cols, start, extra;  // p narrowed to cols from a row of cols + extra at start
    bool spread;                                   // p one plane for the whole batch
  };
  for (DType dt : {DType::F32, DType::F16, DType::BF16})
    for (const PairCase& c : {PairCase{2, 37, 70, 1, 1, false}, PairCase{2, 37, 70, 2, 2, false},
                              PairCase{3, 40, 130, 0, 0, true}, PairCase{1, 33, 8, 2, 4, false},
                              PairCase{2, 64, 128, 1, 3, true}}) {
      SCOPED_TRACE(std::string(zt::dtype_name(dt)) + " pairs " + std::to_string(c.batch) + "x" +
                   std::to_string(c.rows) + "x" + std::to_string(c.cols) + " start " + std::to_string(c.start) +
                   (c.spread ? " spread" : ""));
      Tensor tt = rnd(Shape{c.batch, c.cols, c.rows}, dt, 57, 4.0);
      Tensor wide = rnd(Shape{c.spread ? 1 : c.batch, c.rows, c.cols + c.extra}, dt, 58, 4.0);
      Tensor t = MUST(zt::transpose(tt, 1, 2)), gt = MUST(zt::transpose(up(tt), 1, 2));
      Tensor pl = MUST(zt::narrow(wide, 2, c.start, c.cols)), gp = MUST(zt::narrow(up(wide), 2, c.start, c.cols));
      expect_close(MUST(zt::add(gt, gp)), MUST(zt::add(t, pl)), exact);
      expect_close(MUST(zt::sub(gp, gt)), MUST(zt::sub(pl, t)), exact);
      expect_close(MUST(zt::mul(gt, gp)), MUST(zt::mul(t, pl)), exact);
    }
  // a feature map starting one element into its storage, and a narrowed one
  // whose rows stay 16-byte aligned
  for (DType dt : {DType::F32, DType::F16}) {
    SCOPED_TRACE(std::string(zt::dtype_name(dt)) + " views");
    Tensor wide = rnd(Shape{2, 4, 3, 41}, dt, 53), t = rnd(Shape{2, 4, 1, 1}, dt, 54);
    Tensor gwide = up(wide), gt = up(t);
    for (std::int64_t start : {std::int64_t{1}, std::int64_t{0}}) {
      Tensor v = MUST(zt::narrow(wide, 3, start, 32)), gv = MUST(zt::narrow(gwide, 3, start, 32));
      expect_close(MUST(zt::add(gv, gt)), MUST(zt::add(v, t)), exact);
    }
  }
}



// f32 activations on an f16 / bf16 weight multiply on tensor cores with
// the activation split into parts of the weight's type (the weight is never
// widened). Ragged shapes across tile edges, both weight layouts (the
// (n, k) weight linear takes, and the transpose of a (k, n) matrix),
// activation rows padded (aligned and not) and starting one or two elements
// in, leading batch dimensions, a bias in f32 or the weight's dtype, rows scaled from 1e-30 to 1e30, and rows holding an infinity, a
// NaN or both signs of infinity. Each element against a float64 sum of the
// same operands written out here, and against the CPU's f32 product, within
// a bound on the summed magnitudes sum |x w|: the f32 product's own error
// grows with it (an element of a row of 1e30 is held to that row's scale,
// not to 1e-5 absolute). Non-finite results must match exactly.
TEST(CudaMatmul, F32TimesSixteenBitWeightKeepsF32Accuracy) {
  ZELV_NEED_CUDA();
  struct Case {
    std::int64_t batch, m, k, n;
    bool kn;            // the weight the transpose of a (k, n) matrix (else (n, k) contiguous)
    std::int64_t pad;   // activation rows this many elements longer than k
    std::int64_t at;    // the activation's first element in its storage
    bool bias;
  };
  const Case cases[] = {{1, 1, 1, 1, false, 0, 0, false},    {1, 7, 3, 5, true, 0, 0, true},
                        {1, 65, 40, 67, false, 0, 0, true},  {1, 130, 96, 129, false, 4, 0, false},
                        {2, 33, 96, 70, false, 1, 1, true},  {3, 9, 300, 17, true, 3, 2, true},
                        {1, 70, 513, 66, false, 0, 0, true}, {2, 64, 64, 64, true, 0, 0, false}};
  const double row_scale[] = {1.0, 1e6, 1e-6, 1e-30, 1e30, 3e-3};
  for (DType wdt : {DType::F16, DType::BF16})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(zt::dtype_name(wdt)) + " batch " + std::to_string(c.batch) + " m " +
                   std::to_string(c.m) + " k " + std::to_string(c.k) + " n " + std::to_string(c.n));
      const std::int64_t ld = c.k + c.pad, rows = c.batch * c.m;
      std::vector<float> xv = vec_f32(rnd(Shape{rows * ld + c.at}, DType::F32, 60 + c.k));
      for (std::int64_t r = 0; r < rows; ++r)
        for (std::int64_t e = 0; e < ld; ++e) {
          float& v = xv[c.at + r * ld + e];
          v = static_cast<float>(v * row_scale[r % 6]);
        }
      if (rows > 3) {
        xv[c.at + 1 * ld + c.k / 2] = INFINITY;
        xv[c.at + 2 * ld + c.k - 1] = NAN;
        xv[c.at + 3 * ld] = -INFINITY;
        xv[c.at + 3 * ld + c.k - 1] = INFINITY;
      }
      const Tensor xs = host_f32(xv, Shape{rows * ld + c.at}), gxs = up(xs);
      auto view = [&](const Tensor& t) {
        return Tensor(t.storage(), DType::F32, Shape{c.batch, c.m, c.k}, zt::Strides{c.m * ld, ld, 1}, c.at);
      };
      // the (n, k) weight linear takes: contiguous, or the transpose of a (k, n) matrix
      const Tensor base = c.kn ? rnd(Shape{c.k, c.n}, wdt, 61) : rnd(Shape{c.n, c.k}, wdt, 61);
      const Tensor w = c.kn ? MUST(zt::transpose(base, 0, 1)) : base;
      const Tensor gw = c.kn ? MUST(zt::transpose(up(base), 0, 1)) : up(base);
      // the bias in f32, or in the weight's dtype
      const Tensor bias = rnd(Shape{c.n}, c.at == 1 ? wdt : DType::F32, 62), gbias = up(bias);
      const Tensor* bp = c.bias ? &bias : nullptr;
      const Tensor* gbp = c.bias ? &gbias : nullptr;
      const std::vector<float> got = vec_f32(down(MUST(zt::linear(view(gxs), gw, gbp))));
      const std::vector<float> cpu = vec_f32(MUST(zt::linear(view(xs), w, bp)));
      const std::vector<float> wv = vec_f32(MUST(zt::to_dtype(MUST(zt::contiguous(w)), DType::F32)));  // (n, k)
      const std::vector<float> bv = vec_f32(MUST(zt::to_dtype(bias, DType::F32)));
      ASSERT_EQ(got.size(), static_cast<std::size_t>(rows * c.n));
      ASSERT_EQ(cpu.size(), got.size());
      int bad = 0;
      for (std::int64_t r = 0; r < rows; ++r)
        for (std::int64_t j = 0; j < c.n; ++j) {
          double sum = 0.0, mag = 0.0;
          for (std::int64_t e = 0; e < c.k; ++e) {
            const double x = xv[c.at + r * ld + e], wt = wv[j * c.k + e];
            sum += x * wt;
            mag += std::fabs(x * wt);
          }
          if (c.bias) {
            sum += bv[j];
            mag += std::fabs(bv[j]);
          }
          const double g = got[r * c.n + j], f = cpu[r * c.n + j];
          bool ok;
          if (!std::isfinite(sum)) {
            ok = std::isnan(sum) ? std::isnan(g) : g == sum;
          } else {
            ok = std::fabs(g - sum) <= 2e-6 * mag + 1e-6 * std::fabs(sum) + 1e-37 &&
                 std::fabs(g - f) <= 4e-6 * mag + 1e-5 * std::fabs(f) + 1e-37;
          }
          if (!ok && bad++ < 5)
            ADD_FAILURE() << "row " << r << " column " << j << ": " << g << " against " << sum << " (f64), " << f
                          << " (f32)";
        }
      EXPECT_EQ(bad, 0);
    }
}


namespace {

// The rows (rows, d) of `all` from element `skip` on, on the device against
// the processor: plain, scaled and causal, and the log form.
void expect_softmax_forms(const Tensor& all, std::int64_t skip, std::int64_t rows, std::int64_t d, double scale) {
  const DType dt = all.dtype();
  Tensor x = MUST(zt::reshape(MUST(zt::narrow(all, 0, skip, rows * d)), {rows, d}));
  Tensor gx = MUST(zt::reshape(MUST(zt::narrow(up(all), 0, skip, rows * d)), {rows, d}));
  const Tol t = dt == DType::F32 ? Tol{1e-5, 1e-5} : elementwise_tol(dt);
  zt::SoftmaxOptions sc;
  sc.scale = scale;
  sc.causal = true;
  expect_close(MUST(zt::softmax(gx)), MUST(zt::softmax(x)), t);
  expect_close(MUST(zt::softmax(gx, sc)), MUST(zt::softmax(x, sc)), t);
  expect_close(MUST(zt::log_softmax(gx)), MUST(zt::log_softmax(x)), {t.atol * 10, t.rtol});
}

}  // namespace

// Short rows held in registers (up to 128) and the longer ones, from views
// that start at any element (the staging's single elements before the first
// 16-byte word and after the last), plain, scaled, causal and log; a row
// with a NaN is NaN throughout, masked or not, and log_softmax's too.
// 8-bit float weights on the device: a BF16 store holds a matrix at one
// byte an element in the pool (a bf16 matrix at two); every code of both
// formats widens to the CPU's bits (checked against the formats' values in
// the CPU tests), from plain and strided views; linear, matmul and
// embedding give the bits of the bf16 widening.
TEST(CudaEightBit, HeldAtAByteAndWidenedWithTheBf16Bits) {
  ZELV_NEED_CUDA();
  ScratchDir dir;
  const auto p = dir.path() / "w.safetensors";
  std::vector<std::uint8_t> codes(256);
  for (int i = 0; i < 256; ++i) codes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  // finite codes only for the products (E4M3's NaN is 0x7f/0xff, E5M2's
  // top exponent 0x7c-0x7f/0xfc-0xff)
  std::vector<std::uint8_t> finite(40 * 72);
  std::uint32_t r = 12345;
  for (auto& c : finite) {
    do {
      r = r * 1103515245u + 12345u;
      c = static_cast<std::uint8_t>(r >> 16);
    } while ((c & 0x7c) == 0x7c);
  }
  const Shape big{2048, 4096};
  std::vector<std::uint8_t> zeros(static_cast<std::size_t>(big.numel()));
  ASSERT_TRUE(zt::write_safetensors(
                  p, {{"all4", MUST(zt::from_bytes(codes.data(), 256, DType::F8E4M3, {16, 16}))},
                      {"all5", MUST(zt::from_bytes(codes.data(), 256, DType::F8E5M2, {16, 16}))},
                      {"w4", MUST(zt::from_bytes(finite.data(), finite.size(), DType::F8E4M3, {40, 72}))},
                      {"w5", MUST(zt::from_bytes(finite.data(), finite.size(), DType::F8E5M2, {40, 72}))},
                      {"big8", MUST(zt::from_bytes(zeros.data(), zeros.size(), DType::F8E4M3, big))},
                      {"big16", MUST(zt::zeros(big, DType::BF16))}})
                  .ok());
  const auto ws = MUST(zt::WeightStore::open({p}, DType::BF16, gpu())).keep_stored();
  for (const char* name : {"big8", "big16"}) {
    SCOPED_TRACE(name);
    const auto before = MUST(zt::device_memory(gpu())).in_use;
    const Tensor t = MUST(ws.get(name, big));
    EXPECT_TRUE(t.device().is_cuda());
    const std::uint64_t each = std::string(name) == "big8" ? 1 : 2;
    EXPECT_EQ(MUST(zt::device_memory(gpu())).in_use - before, each * static_cast<std::uint64_t>(big.numel()));
  }
  const auto host = MUST(zt::WeightStore::open({p}, DType::F32)).keep_stored();
  for (const char* name : {"all4", "all5"}) {
    SCOPED_TRACE(name);
    const Tensor on_gpu = MUST(ws.get(name, {16, 16})), on_cpu = MUST(host.get(name, {16, 16}));
    ASSERT_EQ(on_gpu.dtype(), on_cpu.dtype());
    for (const auto& [view, make] : views()) {
      SCOPED_TRACE(view);
      for (DType to : {DType::BF16, DType::F32, DType::F16, DType::F64})
        expect_bits(MUST(zt::to_dtype(make(on_gpu), to)), MUST(zt::to_dtype(make(on_cpu), to)));
    }
  }
  for (const char* name : {"w4", "w5"}) {
    SCOPED_TRACE(name);
    const Tensor w = MUST(ws.get(name, {40, 72}));
    ASSERT_TRUE(zt::is_f8(w.dtype()));
    const Tensor wide = MUST(zt::to_dtype(w, DType::BF16));
    for (DType dt : {DType::BF16, DType::F32}) {
      SCOPED_TRACE(zt::dtype_name(dt));
      const Tensor x = up(rnd({5, 72}, dt, 3, 0.01)), bias = up(rnd({40}, dt, 4));
      expect_bits(MUST(zt::linear(x, w, &bias)), down(MUST(zt::linear(x, wide, &bias))));
    }
    const Tensor xb = up(rnd({2, 5, 40}, DType::BF16, 5, 0.01));
    const Tensor wt = MUST(zt::narrow(w, 1, 0, 64));
    expect_bits(MUST(zt::matmul(xb, wt)), down(MUST(zt::matmul(xb, MUST(zt::to_dtype(wt, DType::BF16))))));
    const Tensor ids = up(MUST(zt::to_dtype(MUST(zt::arange(0, 40, 7, DType::F32)), DType::I64)));
    expect_bits(MUST(zt::embedding(ids, w)), down(MUST(zt::embedding(ids, wide))));
    EXPECT_FALSE(zt::mul(w, 2.0).ok());
    EXPECT_FALSE(zt::to_dtype(wide, w.dtype()).ok());
  }
}

TEST(CudaNn, SoftmaxShortRowsFromAnyOffset) {
  ZELV_NEED_CUDA();
  for (DType dt : {DType::F32, DType::F16, DType::BF16}) {
    for (std::int64_t d : {1, 31, 77, 100, 128, 129}) {
      for (std::int64_t skip : {0, 3, 5}) {
        SCOPED_TRACE(std::string(zt::dtype_name(dt)) + " d " + std::to_string(d) + " skip " + std::to_string(skip));
        const std::int64_t rows = 37;
        expect_softmax_forms(rnd(Shape{rows * d + skip}, dt, 31, 4.0), skip, rows, d, 0.3);
      }
    }
  }
  std::vector<float> v = {0.5f, NAN, 1.0f, 2.0f, -1.0f, 0.0f, 3.0f, 1.5f};
  Tensor x = host_f32(v, Shape{2, 4});
  zt::SoftmaxOptions c;
  c.causal = true;
  for (bool log : {false, true}) {
    const std::vector<float> got = vec_f32(down(log ? MUST(zt::log_softmax(up(x))) : MUST(zt::softmax(up(x), c))));
    const std::vector<float> want = vec_f32(log ? MUST(zt::log_softmax(x)) : MUST(zt::softmax(x, c)));
    for (std::size_t i = 0; i < want.size(); ++i) {
      if (std::isnan(want[i])) {
        EXPECT_TRUE(std::isnan(got[i])) << "log " << log << " i " << i;
      } else {
        EXPECT_NEAR(got[i], want[i], 1e-6 + 4e-6 * std::fabs(want[i])) << "log " << log << " i " << i;
      }
    }
  }
}

// Rows held in registers around the lanes a row (8 up to 80, 16 up to 160, 32
// up to 320, then a warp a row), blocks of whole passes of rows (16 rows of
// up to 80 a pass; from 8192 rows two passes a block; f32 spans of at most
// 2048 elements: 6 rows of 320, under two passes of 4), views starting
// mid-word (x's words then fall elsewhere than out's), with a NaN row, a row
// of -inf, a row with +inf and causal rows masked wholly or in part.
TEST(CudaNn, SoftmaxRowsAroundTheLanesAndBlocks) {
  ZELV_NEED_CUDA();
  struct Case {
    std::int64_t rows, d;
  };
  const Case cases[] = {{17, 80}, {17, 81}, {19, 160}, {19, 161}, {9, 320}, {9, 321}, {16, 77}, {8193, 5}};
  for (DType dt : {DType::F16, DType::BF16, DType::F32}) {
    for (const Case& c : cases) {
      for (std::int64_t skip : {0, 3}) {
        if (c.rows > 1000 && (dt == DType::BF16 || skip == 0)) continue;  // the two-pass blocks: f16, f32
        SCOPED_TRACE(std::string(zt::dtype_name(dt)) + " rows " + std::to_string(c.rows) + " d " +
                     std::to_string(c.d) + " skip " + std::to_string(skip));
        std::vector<float> v(static_cast<std::size_t>(c.rows * c.d + skip));
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>((i * 7919) % 61) * 0.125f - 3.5f;
        const std::size_t row1 = static_cast<std::size_t>(skip + c.d), row2 = row1 + static_cast<std::size_t>(c.d);
        v[row1 + static_cast<std::size_t>(c.d) - 1] = NAN;                          // row 1 NaN at its end
        for (std::int64_t j = 0; j < c.d; ++j) v[row2 + static_cast<std::size_t>(j)] = -INFINITY;  // row 2
        v[v.size() - 1] = INFINITY;                                                 // the last row
        Tensor all = MUST(zt::to_dtype(host_f32(v, Shape{static_cast<std::int64_t>(v.size())}), dt));
        expect_softmax_forms(all, skip, c.rows, c.d, 0.7);
      }
    }
  }
}

// f32 rows longer than the staged spans take (past 1024): a block a row,
// the row held in registers up to 16384 (4, 8, 16 or 32 elements a thread:
// up to 2048, 4096, 8192, 16384) and read three times beyond; 16-byte
// accesses where the row is a multiple of 4 elements and starts on 16 bytes,
// singly where not (a ragged row, a view 3 elements in). Plain and scaled
// rows there, causal and log ones through the generic kernel; a row with a
// NaN at its end, a row of -inf, a row with +inf.
TEST(CudaNn, SoftmaxLongF32Rows) {
  ZELV_NEED_CUDA();
  const std::int64_t lengths[] = {1025, 2048, 2052, 6000, 16384, 16386, 20000};
  const std::int64_t rows = 4;
  for (std::int64_t d : lengths) {
    for (std::int64_t skip : {0, 3}) {
      SCOPED_TRACE("d " + std::to_string(d) + " skip " + std::to_string(skip));
      std::vector<float> v(static_cast<std::size_t>(rows * d + skip));
      for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>((i * 7919) % 61) * 0.25f - 7.0f;
      const std::size_t row1 = static_cast<std::size_t>(skip + d), row2 = row1 + static_cast<std::size_t>(d);
      v[row2 - 1] = NAN;                                                          // row 1 NaN at its end
      for (std::int64_t j = 0; j < d; ++j) v[row2 + static_cast<std::size_t>(j)] = -INFINITY;  // row 2
      v[v.size() - 2] = INFINITY;                                                 // the last row
      const Tensor all = host_f32(v, Shape{static_cast<std::int64_t>(v.size())});
      expect_softmax_forms(all, skip, rows, d, 0.7);
      const Tensor x = MUST(zt::reshape(MUST(zt::narrow(all, 0, skip, rows * d)), {rows, d}));
      const Tensor gx = MUST(zt::reshape(MUST(zt::narrow(up(all), 0, skip, rows * d)), {rows, d}));
      zt::SoftmaxOptions sc;
      sc.scale = 0.07;
      expect_close(MUST(zt::softmax(gx, sc)), MUST(zt::softmax(x, sc)), {1e-5, 1e-5});
    }
  }
  // Rows of the largest register-held length and past it, in closed form: half
  // the elements 0, half ln 3 (as f32), so that p = 1 / (d/2 (1 + e)) or e
  // times that, e = exp(ln 3 as f32).
  for (std::int64_t d : {std::int64_t{16384}, std::int64_t{16388}}) {
    SCOPED_TRACE("closed form d " + std::to_string(d));
    const float l3 = std::log(3.0f);
    std::vector<float> v(static_cast<std::size_t>(2 * d));
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = (i * 5 / 3) % 2 ? l3 : 0.0f;
    const std::vector<float> got = vec_f32(down(MUST(zt::softmax(up(host_f32(v, Shape{2, d}))))));
    for (std::int64_t r = 0; r < 2; ++r) {
      double ones = 0;
      for (std::int64_t j = 0; j < d; ++j) ones += v[static_cast<std::size_t>(r * d + j)] != 0.0f;
      const double e = std::exp(static_cast<double>(l3)), low = 1.0 / (static_cast<double>(d) - ones + ones * e);
      for (std::int64_t j = 0; j < d; ++j) {
        const std::size_t i = static_cast<std::size_t>(r * d + j);
        const double want = v[i] != 0.0f ? e * low : low;
        ASSERT_NEAR(got[i], want, 2e-6 * want) << "row " << r << " element " << j;
      }
    }
  }
}


// Rows past the warp kernel's 1024: a block a row where a row is a multiple
// of 16 bytes (one load a thread, two with a ragged last block, the largest
// rows), else the generic kernel (ragged lengths, a start off 16 bytes);
// with and without weight and bias, rows that are a narrowed view.
TEST(CudaNn, LongRowNormsPastTheWarpKernel) {
  ZELV_NEED_CUDA();
  for (DType dt : {DType::F32, DType::F16, DType::BF16}) {
    const Tol t = dt == DType::F32 ? Tol{1e-5, 1e-5} : elementwise_tol(dt);
    for (std::int64_t d : {1028, 1030, 1032, 1280, 3080, 8192, 8200}) {
      SCOPED_TRACE(std::string(zt::dtype_name(dt)) + " d=" + std::to_string(d));
      Tensor x = rnd(Shape{3, d}, dt, 40, 3.0), w = rnd(Shape{d}, dt, 41), b = rnd(Shape{d}, dt, 42);
      Tensor gx = up(x), gw = up(w), gb = up(b);
      expect_close(MUST(zt::layer_norm(gx, &gw, &gb, 1e-5)), MUST(zt::layer_norm(x, &w, &b, 1e-5)), t);
      expect_close(MUST(zt::layer_norm(gx, nullptr, nullptr, 1e-6)), MUST(zt::layer_norm(x, nullptr, nullptr, 1e-6)), t);
      expect_close(MUST(zt::rms_norm(gx, &gw, 1e-6)), MUST(zt::rms_norm(x, &w, 1e-6)), t);
      // rows of a wider tensor: starts 16 bytes apart (8 or 16 elements in), and one element in
      Tensor wide = rnd(Shape{3, d + 24}, dt, 43, 3.0), gwide = up(wide);
      for (std::int64_t start : {std::int64_t{8}, std::int64_t{1}}) {
        Tensor v = MUST(zt::narrow(wide, 1, start, d)), gv = MUST(zt::narrow(gwide, 1, start, d));
        expect_close(MUST(zt::layer_norm(gv, &gw, &gb, 1e-5)), MUST(zt::layer_norm(v, &w, &b, 1e-5)), t);
      }
    }
  }
}


// Rows of up to 1024 in 16-byte loads, a warp a row for f32 and half a warp
// for 16-bit elements (two rows a warp: an odd count leaves the last warp's
// second row empty), rows of up to 8 loads 8 lanes a row (four rows a warp:
// 66 rows leave the last warp two; 32 f32 and 64 16-bit elements the
// longest, 40 and 72 just past); 16-bit rows of 12 and 132 elements (not a
// whole number of loads) in the block kernel, a single one (rank 1) too;
// with and without weight and bias.
TEST(CudaNn, ShortRowNormsByLanesARow) {
  ZELV_NEED_CUDA();
  for (DType dt : {DType::F32, DType::F16, DType::BF16}) {
    const Tol t = dt == DType::F32 ? Tol{1e-5, 1e-5} : elementwise_tol(dt);
    for (std::int64_t d : {8, 12, 24, 32, 40, 64, 72, 128, 132, 136, 520, 1024})
      for (std::int64_t rows : {1, 5, 66}) {
        SCOPED_TRACE(std::string(zt::dtype_name(dt)) + " d=" + std::to_string(d) + " rows=" + std::to_string(rows));
        const Shape shape = rows == 1 ? Shape{d} : Shape{rows, d};
        Tensor x = rnd(shape, dt, 60, 3.0), w = rnd(Shape{d}, dt, 61), b = rnd(Shape{d}, dt, 62);
        Tensor gx = up(x), gw = up(w), gb = up(b);
        expect_close(MUST(zt::layer_norm(gx, &gw, &gb, 1e-5)), MUST(zt::layer_norm(x, &w, &b, 1e-5)), t);
        expect_close(MUST(zt::rms_norm(gx, &gw, 1e-6)), MUST(zt::rms_norm(x, &w, 1e-6)), t);
        expect_close(MUST(zt::layer_norm(gx, nullptr, nullptr, 1e-6)), MUST(zt::layer_norm(x, nullptr, nullptr, 1e-6)),
                     t);
      }
  }
}

// Rotary tables read in place from a table of 2 x 2 rotation matrices
// [[cos, -sin], [sin, cos]] per pair (cos every fourth element, sin two after
// it), broadcast over batch and heads; half widths the vector kernel takes
// (32, 12) and one whose rows are not 16-byte aligned (5: the strided
// kernel); the unit-stride tables at the same widths.
TEST(CudaNn, RopeTablesInPlaceAndContiguous) {
  ZELV_NEED_CUDA();
  for (DType dt : {DType::F32, DType::F16, DType::BF16})
    for (std::int64_t f : {32, 12, 5}) {
      SCOPED_TRACE(std::string(zt::dtype_name(dt)) + " half width " + std::to_string(f));
      const std::int64_t len = 37;
      Tensor c = rnd(Shape{1, len, f}, dt, 70), s = rnd(Shape{1, len, f}, dt, 71);
      Tensor ns = MUST(zt::neg(s));
      Tensor pe = MUST(zt::reshape(MUST(zt::stack({c, ns, s, c}, -1)), {1, 1, len, f, 2, 2}));
      Tensor gpe = up(pe);
      auto views = [](const Tensor& table) {
        Tensor col0 = MUST(zt::select(table, 5, 0));
        return std::pair{MUST(zt::select(col0, 4, 0)), MUST(zt::select(col0, 4, 1))};
      };
      const auto [cv, sv] = views(pe);
      const auto [gcv, gsv] = views(gpe);
      Tensor q = rnd(Shape{2, 3, len, 2 * f}, dt, 72), gq = up(q);
      expect_bits(MUST(zt::rope_interleaved(gq, gcv, gsv)), MUST(zt::rope_interleaved(q, cv, sv)));
      expect_bits(MUST(zt::rope_half(gq, gcv, gsv)), MUST(zt::rope_half(q, cv, sv)));
      // the same tables made contiguous give the same bits
      Tensor cc = MUST(zt::contiguous(cv)), sc = MUST(zt::contiguous(sv));
      Tensor gcc = up(cc), gsc = up(sc);
      expect_bits(MUST(zt::rope_interleaved(gq, gcc, gsc)), MUST(zt::rope_interleaved(q, cv, sv)));
      expect_bits(MUST(zt::rope_half(gq, gcc, gsc)), MUST(zt::rope_half(q, cv, sv)));
      // the storage ends at the last sin (no fourth element after it): the
      // in-place loads would read past it, the strided kernel runs
      Tensor flat = MUST(zt::reshape(pe, {len * f * 4}));
      Tensor cut = up(MUST(zt::contiguous(MUST(zt::narrow(flat, 0, 0, len * f * 4 - 1)))));
      const zt::Strides st{0, 0, 4 * f, 4};
      Tensor ccut(cut.storage(), dt, Shape{1, 1, len, f}, st, 0), scut(cut.storage(), dt, Shape{1, 1, len, f}, st, 2);
      expect_bits(MUST(zt::rope_interleaved(gq, ccut, scut)), MUST(zt::rope_interleaved(q, cv, sv)));
    }
}

namespace {
// The plain path in f32 on the CPU ((b, h, t, d) layout inside), rounded to
// the inputs' dtype.
Tensor plain_attention(const Tensor& q, const Tensor& k, const Tensor& v, float scale, bool causal) {
  auto f32 = [](const Tensor& t) { return MUST(zt::to_dtype(MUST(zt::transpose(t, 1, 2)), DType::F32)); };
  zt::AttentionOptions o;
  o.scale = scale;
  o.causal = causal;
  Tensor want = MUST(zt::transpose(MUST(zt::attention(f32(q), f32(k), f32(v), o)), 1, 2));
  return MUST(zt::to_dtype(want, q.dtype()));
}
}  // namespace

TEST(CudaAttention, FlashAgainstThePlainF32Path) {
  ZELV_NEED_CUDA();
  struct Case {
    std::int64_t b, tq, tk, h, d;
    bool causal;
    float scale = 0;  // 0: 1 / sqrt(d)
  };
  // Tiles of 64 keys for heads up to 128 (K and V sharing one buffer from
  // 72 on), 32 for 256; whole tiles take the unmasked path, a partial last
  // tile, the causal diagonal and a scale that is not positive the masked
  // one; causal rows before the first key give zeros.
  const Case cases[] = {{1, 1, 1, 1, 64, false},     {2, 77, 77, 3, 64, true},   {1, 300, 129, 2, 128, false},
                        {1, 65, 200, 2, 40, true},   {1, 130, 33, 1, 256, true}, {2, 64, 64, 2, 72, false},
                        {1, 200, 100, 1, 8, true},   {1, 100, 192, 2, 64, false}, {1, 128, 128, 1, 128, true},
                        {1, 150, 70, 1, 128, true},  {1, 40, 96, 1, 256, false}, {1, 33, 130, 1, 200, true},
                        {1, 70, 128, 1, 64, false, -0.2f}};
  for (const Case& c : cases) {
    SCOPED_TRACE("tq " + std::to_string(c.tq) + " tk " + std::to_string(c.tk) + " d " + std::to_string(c.d) +
                 (c.causal ? " causal" : "") + (c.scale != 0 ? " scale " + std::to_string(c.scale) : ""));
    Tensor q = rnd(Shape{c.b, c.tq, c.h, c.d}, DType::F16, 33), k = rnd(Shape{c.b, c.tk, c.h, c.d}, DType::F16, 34),
           v = rnd(Shape{c.b, c.tk, c.h, c.d}, DType::F16, 35);
    const float scale = c.scale != 0 ? c.scale : 1.0f / std::sqrt(static_cast<float>(c.d));
    Tensor got = MUST(zt::flash_attention(up(q), up(k), up(v), scale, c.causal));
    expect_close(got, plain_attention(q, k, v, scale, c.causal), {2e-3, 1e-2});
    // and the CPU's fused kernel
    expect_close(got, MUST(zt::flash_attention(q, k, v, scale, c.causal)), {2e-3, 1e-2});
  }
}

TEST(CudaAttention, FlashInBf16AgainstThePlainF32Path) {
  ZELV_NEED_CUDA();
  struct Case {
    std::int64_t tq, tk, h, d;
    bool causal;
  };
  // each tile shape, whole and partial tiles, the causal diagonal
  const Case cases[] = {{70, 128, 2, 64, false}, {100, 77, 1, 128, true}, {40, 70, 1, 256, true}, {64, 64, 1, 40, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("tq " + std::to_string(c.tq) + " tk " + std::to_string(c.tk) + " d " + std::to_string(c.d) +
                 (c.causal ? " causal" : ""));
    Tensor q = rnd(Shape{1, c.tq, c.h, c.d}, DType::BF16, 36), k = rnd(Shape{1, c.tk, c.h, c.d}, DType::BF16, 37),
           v = rnd(Shape{1, c.tk, c.h, c.d}, DType::BF16, 38);
    const float scale = 1.0f / std::sqrt(static_cast<float>(c.d));
    Tensor got = MUST(zt::flash_attention(up(q), up(k), up(v), scale, c.causal));
    ASSERT_EQ(got.dtype(), DType::BF16);
    expect_close(got, plain_attention(q, k, v, scale, c.causal), {1e-2, 2e-2});
  }
  // bf16 stays a CUDA form: the processor's fused kernel takes f16 only
  Tensor q = rnd(Shape{1, 8, 1, 64}, DType::BF16, 39);
  EXPECT_FALSE(zt::flash_attention(q, q, q, 0.125f, false).ok());
}

// f32 inputs take the fused kernel in f32: each head size's tile, whole and
// partial key tiles, the causal diagonal (rows before the first key give
// zeros), a scale that is not positive, inputs whose head dimension is not
// unit-stride (copied first), and magnitudes outside f16's range (values of
// 1e6, scores of hundreds). Against the plain f32 path on the CPU within the
// f32 summation order, scaled by the values' magnitude; the processor's
// fused kernel keeps refusing f32.
TEST(CudaAttention, FlashInF32AgainstThePlainF32Path) {
  ZELV_NEED_CUDA();
  struct Case {
    std::int64_t b, tq, tk, h, d;
    bool causal;
    float scale;      // 0: 1 / sqrt(d)
    double qk, vmag;  // magnitudes of q and k, and of v
    bool strided;
  };
  const Case cases[] = {{1, 1, 1, 1, 64, false, 0, 1, 1, false},      {2, 37, 70, 3, 64, true, 0, 1, 1, false},
                        {1, 70, 33, 2, 128, false, 0, 1, 1, true},    {1, 50, 90, 1, 256, true, 0, 1, 1, false},
                        {1, 20, 40, 1, 40, false, -0.3f, 1, 1, false}, {1, 33, 65, 2, 128, false, 0, 6, 1e6, false},
                        {1, 40, 20, 1, 8, true, 0, 1, 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("tq " + std::to_string(c.tq) + " tk " + std::to_string(c.tk) + " d " + std::to_string(c.d) +
                 (c.causal ? " causal" : "") + (c.strided ? " strided" : ""));
    Tensor q = rnd(Shape{c.b, c.tq, c.h, c.d}, DType::F32, 70, c.qk), k = rnd(Shape{c.b, c.tk, c.h, c.d}, DType::F32, 71, c.qk),
           v = rnd(Shape{c.b, c.tk, c.h, c.d}, DType::F32, 72, c.vmag);
    const float scale = c.scale != 0 ? c.scale : 1.0f / std::sqrt(static_cast<float>(c.d));
    // strided: (b, t, h, d) views of (b, t, d, h) tensors
    auto on_gpu = [&](const Tensor& t) {
      if (!c.strided) return up(t);
      return MUST(zt::transpose(up(MUST(zt::contiguous(MUST(zt::transpose(t, 2, 3))))), 2, 3));
    };
    Tensor got = MUST(zt::flash_attention(on_gpu(q), on_gpu(k), on_gpu(v), scale, c.causal));
    ASSERT_EQ(got.dtype(), DType::F32);
    expect_close(got, plain_attention(q, k, v, scale, c.causal), {1e-5 * c.vmag, 1e-4});
  }
  Tensor q = rnd(Shape{1, 8, 1, 64}, DType::F32, 73);
  EXPECT_FALSE(zt::flash_attention(q, q, q, 0.125f, false).ok());
}

// Queries at the end of a cache on the device against
// tests/reference/causal_attention.py (numpy, float64): grouped key/value
// heads, a query offset into the keys, a sliding window across the kernel's
// blocks of 48 queries and tiles of 128 keys, a head size of 6 (padded to 8
// on the way); keys also in the cache's layout.
TEST(CudaAttention, CausalOverACacheAgainstTheReference) {
  ZELV_NEED_CUDA();
  for (const CausalCase& c : kCausalCases) {
    SCOPED_TRACE(c.name);
    auto cx = [&](const char* part) { return causal_fixture(c, part); };
    const Tensor q = cx("q"), k = cx("k"), v = cx("v"), want = cx("out");
    const float scale = 1.0f / std::sqrt(static_cast<float>(q.dim(3)));
    const Tensor got = MUST(zt::causal_attention(up(q), up(k), up(v), scale, c.window));
    ASSERT_TRUE(got.device().is_cuda());
    ASSERT_EQ(got.shape(), q.shape());
    expect_close(got, want, {1e-5, 1e-4});
    auto cache_layout = [](const Tensor& t) { return MUST(zt::transpose(MUST(zt::contiguous(MUST(zt::transpose(up(t), 1, 2)))), 1, 2)); };
    expect_close(MUST(zt::causal_attention(up(q), cache_layout(k), cache_layout(v), scale, c.window)), want, {1e-5, 1e-4});
  }
}

// The f32 kernel's own edges: blocks of 48 queries (8 a warp), tiles of 128
// keys, K in slices of 32 dimensions and V in slices of 32 keys. A
// one-token sequence over several heads, a query past a whole block with a
// key past a whole tile, heads that end inside a slice (96 of the padded
// 128, 136 of 256, 32 of 64), whole blocks and tiles on the causal
// diagonal, and more queries than keys (causal rows before the first key
// give zeros). Then rows the softmax meets with scores it cannot rank: a
// query with a NaN (its row is NaN, the others are untouched) and a query
// of -inf against positive keys (every score -inf: zeros), both as the
// plain f32 path gives them.
TEST(CudaAttention, FlashInF32AtItsTileEdges) {
  ZELV_NEED_CUDA();
  struct Case {
    std::int64_t b, tq, tk, h, d;
    bool causal;
  };
  const Case cases[] = {{1, 1, 1, 3, 128, false},  {1, 49, 129, 2, 96, false}, {1, 130, 256, 1, 136, true},
                        {2, 48, 128, 1, 32, true}, {1, 97, 40, 1, 256, true},  {1, 96, 300, 2, 64, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("tq " + std::to_string(c.tq) + " tk " + std::to_string(c.tk) + " h " + std::to_string(c.h) +
                 " d " + std::to_string(c.d) + (c.causal ? " causal" : ""));
    Tensor q = rnd(Shape{c.b, c.tq, c.h, c.d}, DType::F32, 80), k = rnd(Shape{c.b, c.tk, c.h, c.d}, DType::F32, 81),
           v = rnd(Shape{c.b, c.tk, c.h, c.d}, DType::F32, 82);
    const float scale = 1.0f / std::sqrt(static_cast<float>(c.d));
    expect_close(MUST(zt::flash_attention(up(q), up(k), up(v), scale, c.causal)), plain_attention(q, k, v, scale, c.causal),
                 {1e-5, 1e-4});
  }
  const std::int64_t tq = 20, tk = 150, d = 64;
  std::vector<float> qv = vec_f32(rnd(Shape{1, tq, 1, d}, DType::F32, 83));
  qv[5 * d + 17] = NAN;
  for (std::int64_t i = 0; i < d; ++i) qv[9 * d + i] = -INFINITY;
  std::vector<float> kv = vec_f32(rnd(Shape{1, tk, 1, d}, DType::F32, 84));
  for (float& x : kv) x = std::fabs(x) + 0.01f;
  const Tensor q = host_f32(qv, Shape{1, tq, 1, d}), k = host_f32(kv, Shape{1, tk, 1, d}),
               v = rnd(Shape{1, tk, 1, d}, DType::F32, 85);
  const Tensor want = plain_attention(q, k, v, 0.125f, false);
  const std::vector<float> w = vec_f32(want);
  // the reference's own reading of such rows: NaN, and zeros as for a row that sees no key
  ASSERT_TRUE(std::isnan(w[5 * d]));
  ASSERT_EQ(w[9 * d], 0.0f);
  expect_close(MUST(zt::flash_attention(up(q), up(k), up(v), 0.125f, false)), want, {1e-5, 1e-4});
}

namespace {
// softmax(q k^T scale) v of (b, m, d) / (b, t, d) / (b, t, dv) tensors in
// double from their (exact) values, as f32 (b, m, dv): the f32 reference.
Tensor attention_in_double(const Tensor& q, const Tensor& k, const Tensor& v, double scale) {
  const std::int64_t b = q.dim(0), m = q.dim(1), d = q.dim(2), t = k.dim(1), dv = v.dim(2);
  const std::vector<double> qv = vec_f64(q), kv = vec_f64(k), vv = vec_f64(v);
  std::vector<float> out(static_cast<std::size_t>(b * m * dv));
  std::vector<double> p(static_cast<std::size_t>(t)), o(static_cast<std::size_t>(dv));
  for (std::int64_t n = 0; n < b; ++n)
    for (std::int64_t i = 0; i < m; ++i) {
      const double* qr = &qv[static_cast<std::size_t>((n * m + i) * d)];
      double mx = -INFINITY;
      bool nan = false;
      for (std::int64_t j = 0; j < t; ++j) {
        const double* kr = &kv[static_cast<std::size_t>((n * t + j) * d)];
        double s = 0;
        for (std::int64_t e = 0; e < d; ++e) s += qr[e] * kr[e];
        p[j] = s * scale;
        nan = nan || std::isnan(p[j]);
        mx = std::max(mx, p[j]);
      }
      double sum = 0;
      for (double& x : p) sum += (x = mx == -INFINITY ? 0.0 : std::exp(x - mx));
      std::fill(o.begin(), o.end(), 0.0);
      for (std::int64_t j = 0; j < t; ++j)
        for (std::int64_t e = 0; e < dv; ++e) o[e] += p[j] / sum * vv[static_cast<std::size_t>((n * t + j) * dv + e)];
      for (std::int64_t e = 0; e < dv; ++e)
        out[static_cast<std::size_t>((n * m + i) * dv + e)] =
            nan ? NAN : (mx == -INFINITY ? 0.0f : static_cast<float>(o[e]));
    }
  return host_f32(out, Shape{b, m, dv});
}
}  // namespace

// 16-bit q, k and v attended in f32 arithmetic: against the f32 reference
// (double, from the inputs' exact values) within a few f32 roundings, and
// against the CPU's path (the operands widened) as closely. Heads of 512 and
// small ones, key counts that are not a multiple of 4 (the softmax's
// element-wise path) and past what the softmax's block holds in registers
// (16384: the path that reads the row again), one query and many, a batch,
// f16 and bf16, and large logits (scores in the hundreds: nearly one-hot rows,
// where the split of the probabilities meets its smallest parts). Then a row
// of NaN and a row that sees no finite score, as the widened path gives them.
TEST(CudaAttention, SixteenBitInF32Arithmetic) {
  ZELV_NEED_CUDA();
  struct Case {
    std::int64_t b, m, t, d, dv;
    DType dt;
    double qk;  // magnitude of q and k
  };
  const Case cases[] = {{1, 1, 1, 512, 512, DType::F16, 1},   {1, 70, 133, 512, 512, DType::F16, 1},
                        {2, 37, 300, 16, 24, DType::F16, 1},  {1, 40, 2100, 64, 64, DType::F16, 1},
                        {1, 3, 17000, 8, 8, DType::F16, 1},   {1, 50, 260, 64, 64, DType::F16, 5},
                        {1, 20, 1000, 512, 512, DType::F16, 0.6}, {2, 33, 130, 40, 40, DType::BF16, 1},
                        {1, 40, 700, 64, 64, DType::BF16, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(zt::dtype_name(c.dt)) + " b " + std::to_string(c.b) + " m " + std::to_string(c.m) +
                 " t " + std::to_string(c.t) + " d " + std::to_string(c.d) + " qk " + std::to_string(c.qk));
    const Tensor q = rnd(Shape{c.b, c.m, c.d}, c.dt, 90, c.qk), k = rnd(Shape{c.b, c.t, c.d}, c.dt, 91, c.qk),
                 v = rnd(Shape{c.b, c.t, c.dv}, c.dt, 92);
    zt::AttentionOptions o;
    o.scale = 1.0 / std::sqrt(static_cast<double>(c.d));
    o.f32_arithmetic = true;
    const Tensor got = MUST(zt::attention(up(q), up(k), up(v), o));
    ASSERT_EQ(got.dtype(), DType::F32);
    const Tensor want = attention_in_double(q, k, v, o.scale);
    const Tensor cpu = MUST(zt::attention(q, k, v, o));
    ASSERT_EQ(cpu.dtype(), DType::F32);
    // the largest errors against the reference, beside the widened f32 path's own
    const std::vector<float> g = vec_f32(down(got)), w = vec_f32(want), p = vec_f32(cpu);
    double worst = 0, worst_cpu = 0, vmax = 0;
    for (std::size_t i = 0; i < g.size(); ++i) {
      worst = std::max(worst, std::fabs(double{g[i]} - w[i]));
      worst_cpu = std::max(worst_cpu, std::fabs(double{p[i]} - w[i]));
      vmax = std::max(vmax, std::fabs(double{w[i]}));
    }
    std::printf("[ f32 arithmetic ] %s b %lld m %lld t %lld d %lld qk %g: largest error %.3g (widened f32 %.3g), "
                "largest |result| %.3g\n",
                std::string(zt::dtype_name(c.dt)).c_str(), static_cast<long long>(c.b), static_cast<long long>(c.m),
                static_cast<long long>(c.t), static_cast<long long>(c.d), c.qk, worst, worst_cpu, vmax);
    // the f32 scores' own rounding grows with the logits' magnitude
    const Tol tol{2e-6 * std::max(1.0, c.qk * c.qk), 2e-5};
    expect_close(got, want, tol);
    EXPECT_CLOSE(cpu, want, tol.atol, tol.rtol);
    expect_close(got, cpu, tol);
  }
  // NaN in query 5, query 9 of -inf against positive keys
  const std::int64_t m = 12, t = 90, d = 32;
  std::vector<float> qv = vec_f32(rnd(Shape{1, m, d}, DType::F32, 93));
  qv[5 * d + 3] = NAN;
  for (std::int64_t i = 0; i < d; ++i) qv[9 * d + i] = -INFINITY;
  std::vector<float> kv = vec_f32(rnd(Shape{1, t, d}, DType::F32, 94));
  for (float& x : kv) x = std::fabs(x) + 0.01f;
  const Tensor q = MUST(zt::to_dtype(host_f32(qv, Shape{1, m, d}), DType::F16)),
               k = MUST(zt::to_dtype(host_f32(kv, Shape{1, t, d}), DType::F16)), v = rnd(Shape{1, t, d}, DType::F16, 95);
  zt::AttentionOptions o;
  o.scale = 0.25;
  o.f32_arithmetic = true;
  const Tensor cpu = MUST(zt::attention(q, k, v, o));
  const std::vector<float> c = vec_f32(cpu);
  ASSERT_TRUE(std::isnan(c[5 * d]));
  ASSERT_EQ(c[9 * d], 0.0f);
  expect_close(MUST(zt::attention(up(q), up(k), up(v), o)), cpu, {2e-6, 2e-5});
}

// The many-row quantized product takes one of two paths by the device's
// compute capability (quant.cu): 16-bit tensor-core products on the x.0
// data-centre parts, 8-bit integer ones on the others. The emulated device
// reports ZELV_CUDA_EMULATOR_CAPABILITY's value; a real one ignores it, and
// a test of the path the device does not take skips.
int reported_capability() {
  int major = 0, minor = 0;
  if (cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, 0) != cudaSuccess ||
      cudaDeviceGetAttribute(&minor, cudaDevAttrComputeCapabilityMinor, 0) != cudaSuccess)
    return 0;
  return major * 10 + minor;
}
bool sixteen_bit_rows(int cc) { return cc == 80 || cc == 90 || cc == 100; }

class ReportedCapability {
 public:
  explicit ReportedCapability(const char* value) {
    if (const char* v = std::getenv(kName)) had_ = true, kept_ = v;
    setenv(kName, value, 1);
  }
  ~ReportedCapability() {
    if (had_)
      setenv(kName, kept_.c_str(), 1);
    else
      unsetenv(kName);
  }
  ReportedCapability(const ReportedCapability&) = delete;
  ReportedCapability& operator=(const ReportedCapability&) = delete;

 private:
  static constexpr const char* kName = "ZELV_CUDA_EMULATOR_CAPABILITY";
  bool had_ = false;
  std::string kept_;
};

// The 8-bit many-row path: the device as an sm_86 part.
#define NEED_EIGHT_BIT_ROWS()                                                              \
  ReportedCapability zelv_capability("86");                                                \
  if (sixteen_bit_rows(reported_capability()))                                             \
  GTEST_SKIP() << "this device multiplies many rows in 16 bits (capability "              \
               << reported_capability() << ")"
// The 16-bit many-row path: the device as an sm_80 part.
#define NEED_SIXTEEN_BIT_ROWS()                                                            \
  ReportedCapability zelv_capability("80");                                                \
  if (!sixteen_bit_rows(reported_capability()))                                            \
  GTEST_SKIP() << "this device multiplies many rows in 8-bit integers (capability "       \
               << reported_capability() << ")"


// The few-row product and the dequantization at their edges, per format:
// every row count 1 .. 8, k not a whole run of the blocks a warp stages
// (17 blocks of 32, 9 of 256: rows whose bytes are not a multiple of 16),
// a ragged n, a weight that starts one row into its storage and an input
// one float into its own (neither 16-byte aligned), and an input row with
// an infinity (the CPU's form gives that row NaN). Against the CPU's
// product of the same 8-bit input form.
TEST(CudaQuant, FewRowProductsAtTheEdges) {
  ZELV_NEED_CUDA();
  const DType formats[] = {DType::Q4_0, DType::Q4_1, DType::Q5_0, DType::Q5_1, DType::Q8_0, DType::Q8_1,
                           DType::Q2K,  DType::Q3K,  DType::Q4K,  DType::Q5K,  DType::Q6K,  DType::Q8K};
  const std::int64_t n = 37;
  for (DType dt : formats) {
    SCOPED_TRACE(std::string(zt::dtype_name(dt)));
    const std::int64_t k = zt::dtype_info(dt).block_elems == 32 ? 17 * 32 : 9 * 256;
    const Tensor whole = MUST(zt::to_dtype(rnd(Shape{n + 1, k}, DType::F32, 50, 0.05), dt));
    const Tensor gwhole = up(whole);
    auto shifted = [&](const Tensor& t) { return Tensor(t.storage(), dt, Shape{n, k}, zt::contiguous_strides(Shape{n, k}), k); };
    const Tensor w = shifted(whole), gw = shifted(gwhole);
    expect_bits(MUST(zt::to_dtype(gw, DType::F32)), MUST(zt::to_dtype(w, DType::F32)));
    const Tensor bias = rnd(Shape{n}, DType::F32, 51), gbias = up(bias);
    const Tol tol{2e-5 * std::sqrt(double(k)), 1e-4};
    for (std::int64_t m = 1; m <= 8; ++m) {
      SCOPED_TRACE("rows " + std::to_string(m));
      std::vector<float> xv = vec_f32(rnd(Shape{m * k + 1}, DType::F32, 52 + m));
      if (m == 3) xv[1 + 2 * k + 100] = INFINITY;  // row 2
      const Tensor xs = host_f32(xv, Shape{m * k + 1}), gxs = up(xs);
      for (std::int64_t at : {std::int64_t{0}, std::int64_t{1}}) {
        SCOPED_TRACE("input at " + std::to_string(at));
        auto view = [&](const Tensor& t) { return Tensor(t.storage(), DType::F32, Shape{m, k}, zt::contiguous_strides(Shape{m, k}), at); };
        const bool with_bias = (m + at) % 2 == 0;
        const Tensor want = MUST(zt::linear(view(xs), w, with_bias ? &bias : nullptr));
        expect_close(MUST(zt::linear(view(gxs), gw, with_bias ? &gbias : nullptr)), want, tol);
      }
    }
  }
}

// The many-row product on the 8-bit path (integer tensor-core products, the
// device as an sm_86 part) at its edges, per
// format: rows and columns one past whole tiles and short of one, n
// odd and even (single and paired stores), k ending half-way into a step
// (17 blocks of 32), two and three blocks of 256 (each staged once for its
// four steps), a weight starting one row into its storage and an
// input one float into its own, bias on and off, and an input row with an
// infinity (the CPU's form gives that row NaN). Against the CPU's product
// of the same 8-bit input form.
TEST(CudaQuant, ManyRowProductsAtTheEdges) {
  ZELV_NEED_CUDA();
  NEED_EIGHT_BIT_ROWS();
  const DType formats[] = {DType::Q4_0, DType::Q4_1, DType::Q5_0, DType::Q5_1, DType::Q8_0, DType::Q8_1,
                           DType::Q2K,  DType::Q3K,  DType::Q4K,  DType::Q5K,  DType::Q6K,  DType::Q8K};
  struct Shape3 { std::int64_t m, n, blocks256; };
  // tiles of 192 rows (64: q8_K), 64 columns
  const Shape3 shapes[] = {{129, 65, 2}, {60, 70, 3}, {193, 63, 2}};
  for (DType dt : formats) {
    SCOPED_TRACE(std::string(zt::dtype_name(dt)));
    for (const Shape3& sh : shapes) {
      const std::int64_t m = sh.m, n = sh.n;
      const std::int64_t k = zt::dtype_info(dt).block_elems == 32 ? 17 * 32 : sh.blocks256 * 256;
      SCOPED_TRACE("m " + std::to_string(m) + ", n " + std::to_string(n) + ", k " + std::to_string(k));
      const Tensor whole = MUST(zt::to_dtype(rnd(Shape{n + 1, k}, DType::F32, 60, 0.05), dt));
      auto shifted = [&](const Tensor& t) { return Tensor(t.storage(), dt, Shape{n, k}, zt::contiguous_strides(Shape{n, k}), k); };
      const Tensor w = shifted(whole), gw = shifted(up(whole));
      std::vector<float> xv = vec_f32(rnd(Shape{m * k + 1}, DType::F32, 61));
      // the second row tile's first row (tiles of 192, or q8_K's 64), or one inside
      const std::int64_t inf_row = m > 192 ? 192 : m > 64 ? 64 : m / 2;
      xv[1 + inf_row * k + 7] = INFINITY;
      const Tensor xs = host_f32(xv, Shape{m * k + 1}), gxs = up(xs);
      const Tensor bias = rnd(Shape{n}, DType::F32, 62), gbias = up(bias);
      for (std::int64_t at : {std::int64_t{0}, std::int64_t{1}}) {
        SCOPED_TRACE("input at " + std::to_string(at));
        auto view = [&](const Tensor& t) { return Tensor(t.storage(), DType::F32, Shape{m, k}, zt::contiguous_strides(Shape{m, k}), at); };
        const bool with_bias = at == 1;
        const Tensor want = MUST(zt::linear(view(xs), w, with_bias ? &bias : nullptr));
        expect_close(MUST(zt::linear(view(gxs), gw, with_bias ? &gbias : nullptr)), want,
                     {2e-5 * std::sqrt(double(k)), 1e-4});
      }
    }
  }
}

namespace {

// The many-row product of m rows of +-1.5 (every third negative: 8-bit
// values +-127) by w (n, k) on the device: against the CPU's product, and
// within rel of k x the row's value x w_of(c), column c's every weight.
void expect_constant_rows_product(const Tensor& w, std::int64_t m, std::int64_t n, std::int64_t k,
                                  const std::function<double(std::int64_t)>& w_of, double rel) {
  std::vector<float> xv(m * k);
  for (std::int64_t r = 0; r < m; ++r)
    for (std::int64_t e = 0; e < k; ++e) xv[r * k + e] = r % 3 == 1 ? -1.5f : 1.5f;
  const Tensor x = host_f32(xv, Shape{m, k});
  const Tensor got = MUST(zt::linear(up(x), up(w)));
  expect_close(got, MUST(zt::linear(x, w)), {2e-5 * std::sqrt(double(k)), 1e-4});
  const std::vector<float> g = vec_f32(down(got));
  int bad = 0;
  for (std::int64_t r = 0; r < m; ++r)
    for (std::int64_t c = 0; c < n; ++c) {
      const double want = double(k) * xv[r * k] * w_of(c);
      if (!(std::fabs(g[r * n + c] - want) <= rel * std::fabs(want)) && bad++ < 5)
        ADD_FAILURE() << "row " << r << " column " << c << ": " << g[r * n + c] << " against " << want;
    }
  EXPECT_EQ(bad, 0);
}

}  // namespace

// The many-row product where every span's integer sum is as large as the
// 8-bit forms allow: constant rows, so that each input value is +-127 and
// each weight value at its format's extreme (the low end of a zero's range,
// u = 0, for q4_0, q5_0, q3k, q6k), with both signs across rows and columns.
// Against the CPU's product, and within a percent of k x w, the product of
// the rows' values (the formats' rounding of their scales: q6k's, the
// coarsest, is 0.4% off for these rows).
TEST(CudaQuant, ManyRowProductsAtTheLargestSpanSums) {
  ZELV_NEED_CUDA();
  NEED_EIGHT_BIT_ROWS();
  const DType formats[] = {DType::Q4_0, DType::Q4_1, DType::Q5_0, DType::Q5_1, DType::Q8_0, DType::Q8_1,
                           DType::Q2K,  DType::Q3K,  DType::Q4K,  DType::Q5K,  DType::Q6K,  DType::Q8K};
  const std::int64_t m = 129, n = 65;
  for (DType dt : formats) {
    SCOPED_TRACE(std::string(zt::dtype_name(dt)));
    const std::int64_t k = zt::dtype_info(dt).block_elems == 32 ? 17 * 32 : 2 * 256;
    std::vector<float> wv(n * k);
    for (std::int64_t c = 0; c < n; ++c)
      for (std::int64_t e = 0; e < k; ++e) wv[c * k + e] = c % 2 ? 0.05f : -0.05f;
    const Tensor w = MUST(zt::to_dtype(host_f32(wv, Shape{n, k}), dt));
    expect_constant_rows_product(w, m, n, k, [&](std::int64_t c) { return double(wv[c * k]); }, 1e-2);
  }
}

// The many-row product with 256-element blocks written byte by byte at the
// ends of their integer ranges, where the product folds the sub-scales into
// the values or applies them in integer: q3k's sub-scale -32 by the value
// -4 (the folded byte -128, each block's sum 256 x 127 x 128, just inside
// the range the sum is exact in) beside its sub-scale 31; q2k's 15 by 3
// with the minimum 15; q4k's 63 by 15 with the minimum 63; q6k's -128 by
// -32. The input's values are +-127 (rows of +-1.5), so that the span sums
// the minimum's product takes apart into a high and a low byte are as large
// as they get, of both signs. Each output is k x w x the row's value,
// computed by hand from the block's bytes, and matches the CPU's product.
TEST(CudaQuant, ManyRowProductsAtTheIntegerRangesOfTheSubScales) {
  ZELV_NEED_CUDA();
  NEED_EIGHT_BIT_ROWS();
  struct Block {
    DType dt;
    std::vector<std::pair<int, std::uint8_t>> fill;  // (first byte, value) runs up to the next, from 0
    float value;                                     // every element of the block
  };
  // f16 bits: 0x2C00 1/16, 0x2800 1/32, 0x2400 1/64, 0x1400 1/1024, 0x1000 1/2048, 0x0C00 1/4096
  const Block blocks[] = {
      // q3k: hmask, qs 0 (u - 4 = -4); scales 0 (sub-scale -32) or 0xff (31); d 1/64
      {DType::Q3K, {{0, 0}, {108, 0x00}, {109, 0x24}}, 128.0f / 64},
      {DType::Q3K, {{0, 0}, {96, 0xff}, {108, 0x00}, {109, 0x24}}, -124.0f / 64},
      // q2k: scales 0xff (15, minimum 15), qs 0xff (3); d 1/16, dmin 1/32
      {DType::Q2K, {{0, 0xff}, {80, 0x00}, {81, 0x2c}, {82, 0x00}, {83, 0x28}}, 45.0f / 16 - 15.0f / 32},
      // q4k: d 1/1024, dmin 1/2048, scales 0xff (63, minimum 63), qs 0xff (15)
      {DType::Q4K, {{0, 0x00}, {1, 0x14}, {2, 0x00}, {3, 0x10}, {4, 0xff}}, 945.0f / 1024 - 63.0f / 2048},
      // q6k: ql, qh 0 (u - 32 = -32), scales -128, d 1/4096
      {DType::Q6K, {{0, 0}, {192, 0x80}, {208, 0x00}, {209, 0x0c}}, 1.0f},
  };
  const std::int64_t m = 129, n = 65, k = 2 * 256;
  for (const Block& b : blocks) {
    SCOPED_TRACE(std::string(zt::dtype_name(b.dt)) + " of " + std::to_string(b.value));
    const std::size_t bb = zt::dtype_info(b.dt).block_bytes;
    std::vector<std::uint8_t> block(bb);
    for (std::size_t i = 0; i < b.fill.size(); ++i) {
      const std::size_t end = i + 1 < b.fill.size() ? static_cast<std::size_t>(b.fill[i + 1].first) : bb;
      for (std::size_t j = static_cast<std::size_t>(b.fill[i].first); j < end; ++j) block[j] = b.fill[i].second;
    }
    std::vector<std::uint8_t> bytes;
    for (std::int64_t i = 0; i < n * k / 256; ++i) bytes.insert(bytes.end(), block.begin(), block.end());
    const Tensor w = MUST(zt::from_bytes(bytes.data(), bytes.size(), b.dt, Shape{n, k}));
    ASSERT_EQ(vec_f32(MUST(zt::to_dtype(w, DType::F32)))[0], b.value);  // the block reads as computed by hand
    expect_constant_rows_product(w, m, n, k, [&](std::int64_t) { return double(b.value); }, 1e-5);
  }
}

// Many-row products run on tensor cores: several tiles each way with ragged
// edges, several k steps, and input rows far outside f16's range or deep
// below it (each row's steps carry its scale). Against the CPU's product (the same 8-bit input form), every
// row keeps the f32 product's tolerance, its absolute part scaled to the
// row.
TEST(CudaQuant, ManyRowProductsKeepF32AccuracyAtAnyRowScale) {
  ZELV_NEED_CUDA();
  NEED_EIGHT_BIT_ROWS();
  const std::int64_t m = 130, k = 1024, n = 150;
  const double row_scale[] = {1.0, 1e6, 1e-6, 1e-30, 1e30};
  for (DType dt : {DType::Q8_0, DType::Q4K, DType::Q6K}) {
    SCOPED_TRACE(std::string(zt::dtype_name(dt)));
    Tensor w = MUST(zt::to_dtype(rnd(Shape{n, k}, DType::F32, 40, 0.05), dt));
    std::vector<float> xv = vec_f32(rnd(Shape{m, k}, DType::F32, 41));
    for (std::int64_t r = 0; r < m; ++r)
      for (std::int64_t e = 0; e < k; ++e) xv[r * k + e] = static_cast<float>(xv[r * k + e] * row_scale[r % 5]);
    const Tensor x = host_f32(xv, Shape{m, k});
    const std::vector<float> got = vec_f32(down(MUST(zt::linear(up(x), up(w)))));
    const std::vector<float> want = vec_f32(MUST(zt::linear(x, w)));
    ASSERT_EQ(got.size(), want.size());
    int bad = 0;
    for (std::int64_t r = 0; r < m; ++r)
      for (std::int64_t c = 0; c < n; ++c) {
        const double g = got[r * n + c], v = want[r * n + c];
        const double tol = row_scale[r % 5] * 2e-5 * std::sqrt(double(k)) + 1e-4 * std::fabs(v);
        if (!(std::fabs(g - v) <= tol) && bad++ < 5)
          ADD_FAILURE() << "row " << r << " column " << c << ": " << g << " against " << v;
      }
    EXPECT_EQ(bad, 0);
  }
}

// The many-row product on the 16-bit path (the device as an sm_80 part),
// per format and over a table of shapes: rows and columns inside a tile
// (256 x 64), short of one and one past whole tiles, n odd and even, the
// smallest k (one block) and a long one, a weight starting one row into its
// storage and an input one float into its own, bias on and off, input rows
// at scales far outside f16's range and deep below it (each row's
// power-of-two scale), and a row with an infinity (the CPU's 8-bit form
// gives that row NaN).
// Against the CPU's product of the same input: the two differ by the f32
// sums' order (the f32 tolerance of the 8-bit path, its absolute part scaled
// to the row) and by the rounding of both operands to f16, each at most
// 2^-11 of its value with mean zero: per output at most 6 standard
// deviations of that sum, 2^-11 sqrt(2 / 3) sqrt(sum (x w)^2), from the
// input and the CPU's dequantized weight. And not the 8-bit path's result.
TEST(CudaQuant, SixteenBitManyRowProductsAgainstTheCpu) {
  ZELV_NEED_CUDA();
  NEED_SIXTEEN_BIT_ROWS();
  const DType formats[] = {DType::Q4_0, DType::Q4_1, DType::Q5_0, DType::Q5_1, DType::Q8_0, DType::Q8_1,
                           DType::Q2K,  DType::Q3K,  DType::Q4K,  DType::Q5K,  DType::Q6K,  DType::Q8K};
  struct Case {
    std::int64_t m, n, blocks;  // k in blocks of the format
    std::int64_t at;            // the input's first float in its storage
    bool bias, scaled;          // a bias; rows at 1, 1e6, 1e-6, 1e-30, 1e30
  };
  const Case cases[] = {
      {129, 65, 1, 1, true, false},   // one block of k, both tiles ragged, odd n
      {60, 70, 3, 0, false, true},    // one row tile short of full, even n, row scales
      {130, 64, 64, 1, false, false}, // a long k (2048: 64 blocks of 32, 8 of 256), a whole column tile
      {257, 129, 2, 0, true, true},   // a row and a column past whole tiles: one row, one column in the last
  };
  const double row_scale[] = {1.0, 1e6, 1e-6, 1e-30, 1e30};
  double worst_sigmas = 0.0, worst_f32 = 0.0;
  for (DType dt : formats) {
    SCOPED_TRACE(std::string(zt::dtype_name(dt)));
    for (const Case& c : cases) {
      const std::int64_t be = zt::dtype_info(dt).block_elems;
      const std::int64_t m = c.m, n = c.n, k = (be == 256 && c.blocks == 64 ? 8 : c.blocks) * be;
      SCOPED_TRACE("m " + std::to_string(m) + ", n " + std::to_string(n) + ", k " + std::to_string(k));
      const Tensor whole = MUST(zt::to_dtype(rnd(Shape{n + 1, k}, DType::F32, 70 + c.blocks, 0.05), dt));
      auto shifted = [&](const Tensor& t) { return Tensor(t.storage(), dt, Shape{n, k}, zt::contiguous_strides(Shape{n, k}), k); };
      const Tensor w = shifted(whole), gw = shifted(up(whole));
      const std::vector<float> wd = vec_f32(MUST(zt::to_dtype(w, DType::F32)));
      std::vector<float> xv = vec_f32(rnd(Shape{m * k + c.at}, DType::F32, 71 + c.blocks));
      auto scale_of = [&](std::int64_t r) { return c.scaled ? row_scale[r % 5] : 1.0; };
      for (std::int64_t r = 0; r < m; ++r)
        for (std::int64_t e = 0; e < k; ++e) xv[c.at + r * k + e] = static_cast<float>(xv[c.at + r * k + e] * scale_of(r));
      const std::int64_t inf_row = m / 2;
      xv[c.at + inf_row * k + k / 3] = INFINITY;
      const Tensor xs = host_f32(xv, Shape{m * k + c.at}), gxs = up(xs);
      auto view = [&](const Tensor& t) { return Tensor(t.storage(), DType::F32, Shape{m, k}, zt::contiguous_strides(Shape{m, k}), c.at); };
      const Tensor bias = rnd(Shape{n}, DType::F32, 72), gbias = up(bias);
      const std::vector<float> want = vec_f32(MUST(zt::linear(view(xs), w, c.bias ? &bias : nullptr)));
      const std::vector<float> got = vec_f32(down(MUST(zt::linear(view(gxs), gw, c.bias ? &gbias : nullptr))));
      std::vector<float> eight;
      {
        ReportedCapability sm86("86");
        eight = vec_f32(down(MUST(zt::linear(view(gxs), gw, c.bias ? &gbias : nullptr))));
      }
      ASSERT_EQ(got.size(), want.size());
      int bad = 0, differ = 0;
      for (std::int64_t r = 0; r < m; ++r)
        for (std::int64_t j = 0; j < n; ++j) {
          const double g = got[r * n + j], v = want[r * n + j];
          if (r == inf_row) {
            if (!std::isnan(g) && bad++ < 5) ADD_FAILURE() << "row " << r << " column " << j << ": " << g << ", not NaN";
            continue;
          }
          double sq = 0.0;
          for (std::int64_t e = 0; e < k; ++e) {
            const double p = double(xv[c.at + r * k + e]) * wd[j * k + e];
            sq += p * p;
          }
          const double sigma = std::ldexp(std::sqrt(2.0 / 3.0 * sq), -11);
          const double f32 = scale_of(r) * 2e-5 * std::sqrt(double(k)) + 1e-4 * std::fabs(v);
          const double err = std::fabs(g - v);
          if (!(err <= 6.0 * sigma + f32) && bad++ < 5)
            ADD_FAILURE() << "row " << r << " column " << j << ": " << g << " against " << v << " (6 sigma "
                          << 6.0 * sigma << ")";
          if (sigma > 0) worst_sigmas = std::max(worst_sigmas, err / sigma);
          worst_f32 = std::max(worst_f32, err / f32);
          if (g != eight[r * n + j]) ++differ;
        }
      EXPECT_EQ(bad, 0);
      EXPECT_GT(differ, 0) << "the 16-bit path gave the 8-bit path's bits";
    }
  }
  std::printf("[ f16 products ] largest error against the CPU %.2f standard deviations of the f16 roundings, "
              "%.2f times the 8-bit path's tolerance\n", worst_sigmas, worst_f32);
}


TEST(CudaNvml, FreeMemoryCheckNamesTheGpu) {
  ZELV_NEED_CUDA();
  auto m = zt::cuda::free_memory(0);
  if (!m.ok()) GTEST_SKIP() << m.error();
  EXPECT_TRUE(zt::cuda::check_free_memory(0, 1).ok());
  auto too_much = zt::cuda::check_free_memory(0, m->total * 2);
  ASSERT_FALSE(too_much.ok());
  EXPECT_NE(too_much.error().find("GiB free on " + m->name), std::string::npos) << too_much.error();
}

namespace {

// ---------------------------------------------------------------------------
// The table of op cases. Each case names the Backend entries it exercises,
// the dtypes and shapes it runs over and its tolerance (none: bit for bit);
// the runner runs its body once per dtype and shape, and the body compares
// what the device gives with what the processor gives (`r.compare`, with the
// case's tolerance, or a stricter check of its own).

// One shape (or set of operand shapes) a case runs over; `at` indexes the
// case's own table where a shape alone does not say enough.
struct Variant {
  std::string label;
  std::vector<Shape> shapes;
  std::size_t at = 0;
};
// One variant per shape, `at` its place in the list.
std::vector<Variant> shaped(std::initializer_list<Shape> list) {
  std::vector<Variant> out;
  for (const Shape& s : list) out.push_back(Variant{s.to_string(), {s}, out.size()});
  return out;
}
// Variants 0 .. n - 1 of a case's own table, labelled by `label(i)`.
std::vector<Variant> indexed(std::size_t n, const std::function<std::string(std::size_t)>& label) {
  std::vector<Variant> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(Variant{label(i), {}, i});
  return out;
}

// What a case's body sees for one dtype and variant.
struct CaseRun {
  DType dt;
  const Variant& v;
  std::optional<Tol> tol;  // empty: bit for bit
  const Shape& shape(std::size_t i = 0) const { return v.shapes.at(i); }
  void compare(const Tensor& got_gpu, const Tensor& want_cpu) const {
    if (tol) expect_close(got_gpu, want_cpu, *tol);
    else expect_bits(got_gpu, want_cpu);
  }
};

using TolFn = std::function<std::optional<Tol>(DType, const Variant&)>;
TolFn bit_for_bit() { return [](DType, const Variant&) { return std::optional<Tol>(); }; }
// Elementwise math: floats within elementwise_tol, integers bit for bit.
TolFn elementwise() {
  return [](DType dt, const Variant&) { return zt::is_float(dt) ? std::optional<Tol>(elementwise_tol(dt)) : std::nullopt; };
}
// Norms and softmax: f32 to 1e-5, 16-bit types as elementwise math.
TolFn rowwise() {
  return [](DType dt, const Variant&) { return std::optional<Tol>(dt == DType::F32 ? Tol{1e-5, 1e-5} : elementwise_tol(dt)); };
}

struct OpCase {
  std::string name;
  std::vector<std::string> entries;  // the Backend entries it exercises
  std::vector<DType> dtypes;
  std::vector<Variant> variants;
  TolFn tol;
  std::function<void(const CaseRun&)> body;
};

const DType kAllDtypes[] = {DType::F32, DType::F16, DType::BF16, DType::F64, DType::U8, DType::U32, DType::I64};
const std::vector<DType> kFloatList(std::begin(kFloats), std::end(kFloats));
const std::vector<DType> kAllList(std::begin(kAllDtypes), std::end(kAllDtypes));
const std::vector<DType> kQuantFormats = {DType::Q4_0, DType::Q4_1, DType::Q5_0, DType::Q5_1, DType::Q8_0, DType::Q8_1,
                                          DType::Q2K,  DType::Q3K,  DType::Q4K,  DType::Q5K,  DType::Q6K,  DType::Q8K};

std::vector<Variant> shape_variants() {
  std::vector<Variant> out;
  for (const Shape& s : kShapes) out.push_back(Variant{s.to_string(), {s}, out.size()});
  return out;
}

std::vector<OpCase> make_cases() {
  std::vector<OpCase> t;

  // ---- memory ----
  t.push_back({"upload and download", {"allocate", "upload", "download"}, kAllList, shape_variants(), bit_for_bit(),
               [](const CaseRun& r) {
                 Tensor x = rnd(r.shape(), r.dt, 1, 20.0);
                 r.compare(up(x), x);
                 // a strided CPU view goes up contiguous, and a strided device view down
                 Tensor xt = MUST(zt::transpose(x, 0, x.rank() - 1));
                 r.compare(up(xt), MUST(zt::contiguous(xt)));
                 Tensor gt = MUST(zt::transpose(up(x), 0, x.rank() - 1));
                 EXPECT_EQ(MUST(zt::to_bytes(down(gt))), MUST(zt::to_bytes(MUST(zt::contiguous(xt)))));
               }});
  // more than one staging chunk
  t.push_back({"upload and download past a staging chunk", {"allocate", "upload", "download"}, {DType::F32},
               shaped({Shape{3, 1 << 20}}), bit_for_bit(), [](const CaseRun& r) {
                 Tensor big = rnd(r.shape(), r.dt, 2);
                 r.compare(up(big), big);
               }});
  // Strided copies the networks make, by whole 16-, 8- or 4-byte units where
  // rows allow (columns of a fused projection, heads moved beside each other,
  // parts joined along channels) and element by element where they do not (an
  // odd row, a start off the unit, rows one element apart).
  t.push_back({"strided copies by the widest unit", {"copy_into"}, {DType::F32, DType::F16, DType::BF16, DType::U8, DType::F64},
               {Variant{"the networks' copies", {}, 0}}, bit_for_bit(), [](const CaseRun& r) {
                 const DType dt = r.dt;
                 Tensor qkv = rnd(Shape{37, 3 * 48}, dt, 3, 20.0), g = up(qkv);
                 for (auto [start, len] : {std::pair<std::int64_t, std::int64_t>{48, 48}, {16, 32}, {4, 8}, {2, 2}, {1, 48}, {0, 7}}) {
                   SCOPED_TRACE("columns " + std::to_string(start) + "+" + std::to_string(len));
                   expect_bits(MUST(zt::contiguous(MUST(zt::narrow(g, 1, start, len)))),
                               MUST(zt::contiguous(MUST(zt::narrow(qkv, 1, start, len)))));
                 }
                 for (std::int64_t d : {16, 8, 6, 5}) {
                   SCOPED_TRACE("heads of " + std::to_string(d));
                   Tensor x = rnd(Shape{2, 13, 3, d}, dt, 4, 20.0);
                   expect_bits(MUST(zt::contiguous(MUST(zt::permute(up(x), {0, 2, 1, 3})))),
                               MUST(zt::contiguous(MUST(zt::permute(x, {0, 2, 1, 3})))));
                 }
                 Tensor a = rnd(Shape{2, 3, 5, 8}, dt, 5, 20.0), b = rnd(Shape{2, 5, 5, 8}, dt, 6, 20.0);
                 expect_bits(MUST(zt::cat({up(a), up(b)}, 1)), MUST(zt::cat({a, b}, 1)));
                 Tensor c = rnd(Shape{2, 3, 5, 7}, dt, 7, 20.0), e = rnd(Shape{2, 5, 5, 7}, dt, 8, 20.0);
                 expect_bits(MUST(zt::cat({up(c), up(e)}, 1)), MUST(zt::cat({c, e}, 1)));
                 // the last two swapped (channels last and back): tiles through shared memory, partial ones at the edges
                 for (const Shape& s : {Shape{2, 5, 8}, Shape{2, 37, 45}, Shape{3, 2, 70, 33}, Shape{1, 9, 64}}) {
                   SCOPED_TRACE("transposed " + std::to_string(s[s.rank() - 2]) + "x" + std::to_string(s.back()));
                   Tensor x = rnd(s, dt, 9, 20.0);
                   const int r = static_cast<int>(s.rank());
                   expect_bits(MUST(zt::contiguous(MUST(zt::transpose(up(x), r - 2, r - 1)))),
                               MUST(zt::contiguous(MUST(zt::transpose(x, r - 2, r - 1)))));
                 }
                 // a transposed source that is itself narrowed (rows a step apart)
                 Tensor w = rnd(Shape{40, 50}, dt, 10, 20.0);
                 expect_bits(MUST(zt::contiguous(MUST(zt::transpose(MUST(zt::narrow(up(w), 1, 3, 41)), 0, 1)))),
                             MUST(zt::contiguous(MUST(zt::transpose(MUST(zt::narrow(w, 1, 3, 41)), 0, 1)))));
                 // one value spread along each run (a bias of fewer than 8 channels over
                 // its planes, a single value over everything): whole 16-byte units of
                 // the run where its bytes are a multiple of 16 (5 x 8 elements; not for
                 // u8), element by element where not (5 x 7); the destination a narrowed
                 // view whose runs stay aligned, and one whose runs do not
                 for (const auto& [from, to] : {std::pair<Shape, Shape>{Shape{1, 3, 1, 1}, Shape{2, 3, 5, 8}},
                                                {Shape{1, 3, 1, 1}, Shape{2, 3, 5, 7}}, {Shape{1}, Shape{48}}}) {
                   SCOPED_TRACE("spread " + from.to_string() + " over " + to.to_string());
                   Tensor bias = rnd(from, dt, 11, 20.0);
                   expect_bits(MUST(zt::contiguous(MUST(zt::broadcast_to(up(bias), to)))),
                               MUST(zt::contiguous(MUST(zt::broadcast_to(bias, to)))));
                 }
                 // latents cut into patches and put back (runs of 2 on one side, the
                 // other's run elsewhere): boxes through shared memory holding runs of
                 // both; boxes cut at the end of a dimension too long for one (the
                 // transposes of 3 or 5 columns), a source that starts off its storage's
                 // start, and one broadcast along a dimension
                 struct Permuted {
                   const char* name;
                   Shape shape;
                   std::vector<int> perm;
                 };
                 for (const Permuted& c : std::initializer_list<Permuted>{
                          {"patches of 2x2 (C, F, pF, H, p, W, p)", Shape{3, 1, 1, 3, 2, 5, 2}, {1, 3, 5, 2, 4, 6, 0}},
                          {"patches of 2x2x2 over 16 channels", Shape{16, 2, 2, 4, 2, 9, 2}, {1, 3, 5, 2, 4, 6, 0}},
                          // the routes' box (whole rows of 32 patches, rows padded in shared memory)
                          {"patches of 2x2 over 16 channels, rows of 64", Shape{16, 1, 1, 4, 2, 64, 2}, {1, 3, 5, 2, 4, 6, 0}},
                          {"patches put back (F, H, W, pF, p, p, C)", Shape{1, 3, 5, 1, 2, 2, 3}, {6, 0, 3, 1, 4, 2, 5}},
                          {"patches put back, a batch of 2 (N, H, W, p, p, C)", Shape{2, 4, 6, 2, 2, 16}, {0, 5, 1, 3, 2, 4}},
                          {"patches put back, long rows", Shape{1, 3, 300, 2, 2, 7}, {0, 5, 1, 3, 2, 4}},
                          // whole boxes by words of both operands, turned in registers,
                          // and the boxes at a row's end element by element
                          {"patches of 2x2 over 16 channels, rows of 48", Shape{16, 1, 1, 3, 2, 48, 2}, {1, 3, 5, 2, 4, 6, 0}},
                          {"patches put back over 16 channels, rows of 40", Shape{2, 3, 40, 2, 2, 16}, {0, 5, 1, 3, 2, 4}},
                          // runs of 4 on both sides: words of 4 bytes and tiles of 4 x 4 bytes
                          {"patches of 4x4 over 8 channels", Shape{8, 1, 1, 2, 4, 16, 4}, {1, 3, 5, 2, 4, 6, 0}},
                          {"patches of 4x4 over 2 channels", Shape{2, 1, 1, 2, 4, 16, 4}, {1, 3, 5, 2, 4, 6, 0}},
                          {"3 columns transposed", Shape{3, 5000}, {1, 0}},
                          {"5 columns of 3 planes transposed", Shape{5, 3, 777}, {2, 1, 0}},
                      }) {
                   SCOPED_TRACE(c.name);
                   Tensor x = rnd(c.shape, dt, 14, 20.0);
                   expect_bits(MUST(zt::contiguous(MUST(zt::permute(up(x), c.perm)))),
                               MUST(zt::contiguous(MUST(zt::permute(x, c.perm)))));
                 }
                 {
                   SCOPED_TRACE("patches of a narrowed source");
                   Tensor x = rnd(Shape{5, 6, 12}, dt, 15, 20.0), g = up(x);
                   auto cut = [](const Tensor& t) {
                     Tensor n = MUST(zt::narrow(t, 0, 1, 3));
                     return MUST(zt::contiguous(MUST(zt::permute(MUST(zt::reshape(MUST(zt::contiguous(n)), {3, 3, 2, 6, 2})),
                                                                 {1, 3, 2, 4, 0}))));
                   };
                   expect_bits(cut(g), cut(x));
                   auto cut_view = [](const Tensor& t) {
                     Tensor n = MUST(zt::narrow(t, 2, 2, 8));  // rows of 8 of 12: the source's runs a step apart
                     return MUST(zt::contiguous(MUST(zt::permute(n, {1, 2, 0}))));
                   };
                   expect_bits(cut_view(g), cut_view(x));
                 }
                 {
                   // the routes' box from a source one element past its storage's start:
                   // no word of it on a word's boundary
                   SCOPED_TRACE("patches of a source one element in");
                   const std::int64_t n = 16 * 4 * 2 * 64 * 2;
                   Tensor x = rnd(Shape{n + 1}, dt, 17, 20.0);
                   auto cut = [n](const Tensor& t) {
                     Tensor v = MUST(zt::reshape(MUST(zt::narrow(t, 0, 1, n)), {16, 1, 1, 4, 2, 64, 2}));
                     return MUST(zt::contiguous(MUST(zt::permute(v, {1, 3, 5, 2, 4, 6, 0}))));
                   };
                   expect_bits(cut(up(x)), cut(x));
                 }
                 {
                   SCOPED_TRACE("a broadcast source, permuted");
                   Tensor x = rnd(Shape{1, 3, 1, 2}, dt, 16, 20.0);
                   auto spread = [](const Tensor& t) {
                     return MUST(zt::contiguous(MUST(zt::permute(MUST(zt::broadcast_to(t, Shape{4, 3, 5, 2})), {0, 2, 3, 1}))));
                   };
                   expect_bits(spread(up(x)), spread(x));
                 }
                 // the runs joined after parts of 16 columns (aligned) and of 1 (not)
                 Tensor row = rnd(Shape{3, 1}, dt, 12, 20.0);
                 for (std::int64_t before : {std::int64_t{16}, std::int64_t{1}}) {
                   SCOPED_TRACE("spread after " + std::to_string(before) + " columns");
                   Tensor head = rnd(Shape{3, before}, dt, 13, 20.0);
                   expect_bits(MUST(zt::cat({up(head), MUST(zt::broadcast_to(up(row), Shape{3, 32}))}, 1)),
                               MUST(zt::cat({head, MUST(zt::broadcast_to(row, Shape{3, 32}))}, 1)));
                 }
               }});
  // ---- creation and conversion ----
  // rows of 28 (no whole number of 8-element groups) whose 896 elements
  // are one run of them all
  t.push_back({"cast", {"cast"}, kAllList, shaped({Shape{5, 301}, Shape{4, 8, 28}}), bit_for_bit(), [](const CaseRun& r) {
                 Tensor x = rnd(r.shape(), r.dt, 6 + r.v.at, 300.0);
                 for (DType to : kAllDtypes) {
                   SCOPED_TRACE("to " + std::string(zt::dtype_name(to)));
                   r.compare(MUST(zt::to_dtype(up(x), to)), MUST(zt::to_dtype(x, to)));
                   if (r.shape().rank() == 2) {
                     Tensor xt = MUST(zt::transpose(x, 0, 1));
                     r.compare(MUST(zt::to_dtype(up(xt), to)), MUST(zt::to_dtype(xt, to)));
                   }
                 }
               }});
  t.push_back({"fill", {"fill"}, kAllList, shaped({Shape{3, 333}}), bit_for_bit(), [](const CaseRun& r) {
                 for (double v : {0.0, -0.0, 1.5, -7.25, 1e10, std::nan("")})
                   r.compare(MUST(zt::full(r.shape(), v, r.dt, gpu())), MUST(zt::full(r.shape(), v, r.dt)));
               }});
  t.push_back({"arange", {"arange"}, kAllList, {Variant{"-3.5 to 1000 by 0.37", {}, 0}}, bit_for_bit(),
               [](const CaseRun& r) {
                 r.compare(MUST(zt::arange(-3.5, 1000.0, 0.37, r.dt, gpu())), MUST(zt::arange(-3.5, 1000.0, 0.37, r.dt)));
               }});

  // ---- elementwise ----
  t.push_back({"unary per view", {"unary"}, kFloatList, shape_variants(), elementwise(), [](const CaseRun& r) {
                 using Fn = zelv::Result<Tensor> (*)(const Tensor&);
                 const std::vector<std::pair<std::string, Fn>> ops = {
                     {"exp", zt::exp},         {"sin", zt::sin},           {"cos", zt::cos},
                     {"tanh", zt::tanh},       {"sigmoid", zt::sigmoid},   {"abs", zt::abs},
                     {"sqr", zt::sqr},         {"silu", zt::silu},         {"gelu_erf", zt::gelu_erf},
                     {"gelu_tanh", zt::gelu_tanh}, {"quick_gelu", zt::quick_gelu}, {"neg", zt::neg},
                     {"relu", zt::relu},       {"recip", zt::recip},
                 };
                 for (const auto& [vname, view] : views()) {
                   SCOPED_TRACE(vname);
                   Tensor x = view(rnd(r.shape(), r.dt, 7, 3.0));
                   Tensor gx = view(up(rnd(r.shape(), r.dt, 7, 3.0)));
                   for (const auto& [name, fn] : ops) {
                     SCOPED_TRACE(name);
                     r.compare(MUST(fn(gx)), MUST(fn(x)));
                   }
                   r.compare(MUST(zt::clamp(gx, -0.5, 0.7)), MUST(zt::clamp(x, -0.5, 0.7)));
                   r.compare(MUST(zt::affine(gx, 1.5, -2)), MUST(zt::affine(x, 1.5, -2)));
                   Tensor pos = MUST(zt::abs(x)), gpos = MUST(zt::abs(gx));
                   r.compare(MUST(zt::log(gpos)), MUST(zt::log(pos)));
                   r.compare(MUST(zt::sqrt(gpos)), MUST(zt::sqrt(pos)));
                   r.compare(MUST(zt::powf(gpos, 1.7)), MUST(zt::powf(pos, 1.7)));
                 }
               }});
  // integers are exact
  t.push_back({"scalar arithmetic on integers", {"unary", "binary"}, {DType::I64, DType::U8, DType::U32},
               shaped({Shape{7, 129}}), bit_for_bit(), [](const CaseRun& r) {
                 Tensor x = rnd(r.shape(), r.dt, 8, 50.0);
                 r.compare(MUST(zt::mul(up(x), 3.0)), MUST(zt::mul(x, 3.0)));
                 r.compare(MUST(zt::clamp(up(x), 2, 40)), MUST(zt::clamp(x, 2, 40)));
                 r.compare(MUST(zt::div(up(x), 7.0)), MUST(zt::div(x, 7.0)));
               }});
  // the gated GELU over both halves of the last dimension
  t.push_back({"geglu", {"geglu"}, kFloatList,
               shaped({Shape{0, 6}, Shape{3, 5, 18}, Shape{1025, 68}, Shape{2, 1, 300, 10}}), elementwise(),
               [](const CaseRun& r) {
                 Tensor x = rnd(r.shape(), r.dt, 11, 3.0), gx = up(x);
                 for (zt::GeluForm form : {zt::GeluForm::Erf, zt::GeluForm::Tanh})
                   r.compare(MUST(zt::geglu(gx, form)), MUST(zt::geglu(x, form)));
               }});
  {
    std::vector<Variant> pairs;
    for (const auto& [sa, sb] : std::initializer_list<std::pair<Shape, Shape>>{
             {Shape{0, 3}, Shape{1, 3}}, {Shape{7}, Shape{7}}, {Shape{4, 1, 33}, Shape{1, 5, 33}},
             {Shape{1000, 257}, Shape{257}}, {Shape{3, 1}, Shape{}}})
      pairs.push_back(Variant{sa.to_string() + " with " + sb.to_string(), {sa, sb}, pairs.size()});
    t.push_back({"binary with broadcast", {"binary"},
                 {DType::F32, DType::F16, DType::BF16, DType::F64, DType::I64, DType::U8}, pairs, elementwise(),
                 [](const CaseRun& r) {
                   using Fn = zelv::Result<Tensor> (*)(const Tensor&, const Tensor&);
                   const std::vector<std::pair<std::string, Fn>> ops = {
                       {"add", zt::add}, {"sub", zt::sub}, {"mul", zt::mul},
                       {"div", zt::div}, {"minimum", zt::minimum}, {"maximum", zt::maximum}};
                   Tensor a = rnd(r.shape(0), r.dt, 9, 10.0), b = rnd(r.shape(1), r.dt, 10, 10.0);
                   Tensor ga = up(a), gb = up(b);
                   for (const auto& [name, fn] : ops) {
                     SCOPED_TRACE(name);
                     r.compare(MUST(fn(ga, gb)), MUST(fn(a, b)));
                   }
                 }});
  }

  // ---- reductions ----
  // A thread per output ({5, 7, 3}; {3, 5000} and {1, 70000} along 0), a
  // block per output (the long rows along 1), a warp per output ({300, 100}
  // along either: runs past the thread kernel's lengths, unit-stride and
  // strided, and too short for a block). max, min and argmax bit for bit;
  // sums allow their order (1e-5 sqrt(n + 1) absolute, 2e-6 relative), means
  // 1e-6 and 2e-6.
  t.push_back({"reduce along every dimension", {"reduce"},
               {DType::F32, DType::F16, DType::BF16, DType::F64, DType::I64},
               shaped({Shape{5, 7, 3}, Shape{3, 5000}, Shape{1, 70000}, Shape{300, 100}, Shape{0, 4}}), bit_for_bit(),
               [](const CaseRun& r) {
                 const Shape& s = r.shape();
                 Tensor x = rnd(s, r.dt, 11, 5.0);
                 Tensor gx = up(x);
                 for (int d = 0; d < s.rank(); ++d) {
                   SCOPED_TRACE("dim " + std::to_string(d));
                   const double n = static_cast<double>(s[d]);
                   expect_close(MUST(zt::sum(gx, d, true)), MUST(zt::sum(x, d, true)), {1e-5 * std::sqrt(n + 1), 2e-6});
                   if (zt::is_float(r.dt))
                     expect_close(MUST(zt::mean(gx, d, true)), MUST(zt::mean(x, d, true)), {1e-6, 2e-6});
                   if (s[d] == 0) continue;
                   r.compare(MUST(zt::max(gx, d, true)), MUST(zt::max(x, d, true)));
                   r.compare(MUST(zt::min(gx, d, true)), MUST(zt::min(x, d, true)));
                   r.compare(MUST(zt::argmax(gx, d, true)), MUST(zt::argmax(x, d, true)));
                 }
               }});
  t.push_back({"argmax ties keep the first index, NaN wins", {"reduce"}, {DType::F32},
               {Variant{"1 3 3 2 NaN 3 NaN", {}, 0}}, bit_for_bit(), [](const CaseRun& r) {
                 Tensor x = host_f32({1, 3, 3, 2, NAN, 3, NAN}, Shape{7});
                 r.compare(MUST(zt::argmax(up(x), 0, false)), MUST(zt::argmax(x, 0, false)));
               }});

  // ---- products ----
  {
    struct Mm {
      std::int64_t batch, m, k, n;
      bool ta, tb, b_shared, bias;
    };
    static const Mm cases[] = {{1, 1, 1, 1, false, false, false, false},  {1, 7, 13, 5, false, false, false, true},
                               {3, 33, 65, 17, true, false, false, true}, {2, 64, 128, 96, false, true, true, false},
                               {4, 1, 300, 77, false, true, true, true},  {1, 0, 4, 5, false, false, false, true},
                               {2, 3, 0, 4, false, false, false, true},   {1, 257, 129, 513, true, true, false, true}};
    auto label = [](std::size_t i) {
      const Mm& c = cases[i];
      return "batch " + std::to_string(c.batch) + " m " + std::to_string(c.m) + " k " + std::to_string(c.k) + " n " +
             std::to_string(c.n) + (c.ta ? " a transposed" : "") + (c.tb ? " b transposed" : "") +
             (c.b_shared ? " b shared" : "") + (c.bias ? " bias" : "");
    };
    // the summation order: f32 2e-6 sqrt(k + 1) twice over, f64 1e-12,
    // 16-bit types as elementwise math, their absolute part times sqrt(k + 1)
    TolFn tol = [](DType dt, const Variant& v) {
      const double k = static_cast<double>(cases[v.at].k);
      const Tol t = dt == DType::F32   ? Tol{2e-6 * std::sqrt(k + 1), 1e-5}
                    : dt == DType::F64 ? Tol{1e-12, 1e-12}
                                       : elementwise_tol(dt);
      return std::optional<Tol>(Tol{t.atol * std::sqrt(k + 1), t.rtol});
    };
    t.push_back({"matmul and linear: shapes, layouts, bias", {"matmul"}, kFloatList,
                 indexed(std::size(cases), label), tol, [](const CaseRun& r) {
                   const Mm& c = cases[r.v.at];
                   const DType dt = r.dt;
                   Tensor a = c.ta ? MUST(zt::transpose(rnd(Shape{c.batch, c.k, c.m}, dt, 12), 1, 2))
                                   : rnd(Shape{c.batch, c.m, c.k}, dt, 12);
                   Tensor b = c.tb ? MUST(zt::transpose(rnd(Shape{c.n, c.k}, dt, 13), 0, 1)) : rnd(Shape{c.k, c.n}, dt, 13);
                   if (!c.b_shared) b = MUST(zt::broadcast_to(b, Shape{c.batch, c.k, c.n}));  // batch stride 0
                   Tensor ga = c.ta ? MUST(zt::transpose(up(MUST(zt::transpose(a, 1, 2))), 1, 2)) : up(a);
                   Tensor gb = up(MUST(zt::contiguous(b)));
                   r.compare(MUST(zt::matmul(ga, gb)), MUST(zt::matmul(a, b)));
                   if (c.bias) {
                     // b's (k, n) matrix (the first of a batch), as a (n, k) weight
                     Tensor bk = b.rank() == 3 ? MUST(zt::reshape(MUST(zt::contiguous(MUST(zt::narrow(b, 0, 0, 1)))), {c.k, c.n}))
                                               : b;
                     Tensor w2 = MUST(zt::contiguous(MUST(zt::transpose(bk, 0, 1))));
                     Tensor bias = rnd(Shape{c.n}, dt, 14);
                     Tensor x2 = MUST(zt::reshape(MUST(zt::contiguous(a)), {c.batch * c.m, c.k}));
                     Tensor gbias = up(bias);
                     r.compare(MUST(zt::linear(up(x2), up(w2), &gbias)), MUST(zt::linear(x2, w2, &bias)));
                   }
                 }});
  }
  // f32 activations on a 16-bit weight (the weight's dtype below): the weight widened exactly
  t.push_back({"linear of f32 on a 16-bit weight", {"matmul"}, {DType::F16, DType::BF16},
               {Variant{"5x96 by 40x96", {}, 0}}, [](DType, const Variant&) { return std::optional<Tol>(Tol{2e-5, 1e-5}); },
               [](const CaseRun& r) {
                 Tensor x = rnd(Shape{5, 96}, DType::F32, 15);
                 Tensor w = rnd(Shape{40, 96}, r.dt, 16), bias = rnd(Shape{40}, r.dt, 17);
                 Tensor gbias = up(bias);
                 r.compare(MUST(zt::linear(up(x), up(w), &gbias)), MUST(zt::linear(x, w, &bias)));
               }});
  // Weights of every block format: dequantization and gathered rows bit
  // for bit; few rows and many in the same 8-bit input form as the CPU,
  // only the order of the float sums differing (2e-5 sqrt(k) absolute, 1e-4
  // relative), and again with the weight dequantized first. As an sm_86
  // part: the 8-bit many-row path.
  t.push_back({"block-quantized products and rows", {"quantized_linear", "dequantize_rows", "cast"}, kQuantFormats,
               {Variant{"a 67x512 weight", {}, 0}},
               [](DType, const Variant&) { return std::optional<Tol>(Tol{2e-5 * std::sqrt(512.0), 1e-4}); },
               [](const CaseRun& r) {
                 ReportedCapability capability("86");
                 if (sixteen_bit_rows(reported_capability()))
                   GTEST_SKIP() << "this device multiplies many rows in 16 bits (capability " << reported_capability() << ")";
                 const std::int64_t k = 512, n = 67;
                 Tensor wf = rnd(Shape{n, k}, DType::F32, 36, 0.05);
                 Tensor w = MUST(zt::to_dtype(wf, r.dt));
                 Tensor gw = up(w);
                 expect_bits(MUST(zt::to_dtype(gw, DType::F32)), MUST(zt::to_dtype(w, DType::F32)));
                 Tensor ids = MUST(zt::from_host(std::span<const std::int64_t>(std::vector<std::int64_t>{66, 0, 5}), Shape{3}));
                 expect_bits(MUST(zt::embedding(up(ids), gw)), MUST(zt::embedding(ids, w)));
                 Tensor bias = rnd(Shape{n}, DType::F32, 37);
                 Tensor gbias = up(bias);
                 for (std::int64_t m : {1, 3, 8, 9, 40}) {
                   SCOPED_TRACE("rows " + std::to_string(m));
                   Tensor x = rnd(Shape{m, k}, DType::F32, 38);
                   Tensor want = MUST(zt::linear(x, w, &bias));
                   r.compare(MUST(zt::linear(up(x), gw, &gbias)), want);
                   zt::set_force_dequantize(true);
                   Tensor forced = MUST(zt::linear(up(x), gw, &gbias));
                   Tensor forced_cpu = MUST(zt::linear(x, w, &bias));
                   zt::set_force_dequantize(false);
                   r.compare(forced, forced_cpu);
                 }
               }});

  // ---- convolutions ----
  {
    struct Cv {
      std::int64_t n, c, h, w, co, k, groups;
      zt::Conv2dParams p;
    };
    auto sym = [](std::int64_t s, std::int64_t pad) { return zt::Conv2dParams::symmetric(s, pad); };
    zt::Conv2dParams asym;
    asym.pad_top = 0, asym.pad_bottom = 1, asym.pad_left = 1, asym.pad_right = 0, asym.stride_h = asym.stride_w = 2;
    zt::Conv2dParams dil = sym(1, 2);
    dil.dilation_h = dil.dilation_w = 2;
    static const std::vector<Cv> cases = {{1, 3, 9, 11, 5, 3, 1, sym(1, 1)}, {2, 8, 16, 16, 8, 3, 4, sym(1, 1)},
                                          {1, 4, 17, 13, 6, 3, 2, asym},     {1, 6, 15, 15, 6, 3, 6, dil},
                                          {2, 5, 7, 7, 3, 1, 1, sym(1, 0)}, {1, 16, 33, 33, 32, 3, 1, sym(2, 1)}};
    auto label = [](std::size_t i) {
      const Cv& c = cases[i];
      return "c " + std::to_string(c.c) + " groups " + std::to_string(c.groups) + " kernel " + std::to_string(c.k) +
             " stride " + std::to_string(c.p.stride_h) + " dilation " + std::to_string(c.p.dilation_h);
    };
    // the summation order over c / groups * k * k terms
    TolFn tol = [](DType dt, const Variant& v) {
      const Cv& c = cases[v.at];
      const double len = double(c.c / c.groups * c.k * c.k);
      const Tol t = dt == DType::F32 ? Tol{3e-6 * std::sqrt(len), 1e-5} : elementwise_tol(dt);
      return std::optional<Tol>(Tol{t.atol * std::sqrt(len), t.rtol * 2});
    };
    t.push_back({"conv2d: groups, padding, stride, dilation", {"conv2d"}, {DType::F32, DType::F16, DType::BF16},
                 indexed(cases.size(), label), tol, [](const CaseRun& r) {
                   const Cv& c = cases[r.v.at];
                   zt::Conv2dParams p = c.p;
                   p.groups = c.groups;
                   Tensor x = rnd(Shape{c.n, c.c, c.h, c.w}, r.dt, 18),
                          w = rnd(Shape{c.co, c.c / c.groups, c.k, c.k}, r.dt, 19, 0.3);
                   Tensor b = rnd(Shape{c.co}, r.dt, 20);
                   Tensor gb = up(b);
                   r.compare(MUST(zt::conv2d(up(x), up(w), &gb, p)), MUST(zt::conv2d(x, w, &b, p)));
                 }});
  }
  // the device's fused sum has the bits of its own conv2d then add; a
  // residual of another shape is refused
  t.push_back({"conv2d with a residual sum", {"conv2d_add"}, {DType::F32, DType::F16}, {Variant{"2x8x9x7, 3x3", {}, 0}},
               [](DType dt, const Variant&) {
                 return std::optional<Tol>(dt == DType::F32 ? Tol{1e-4, 1e-5} : Tol{4e-3, 2e-3});
               },
               [](const CaseRun& r) {
                 const DType dt = r.dt;
                 const auto p = zt::Conv2dParams::symmetric(1, 1);
                 Tensor x = rnd(Shape{2, 8, 9, 7}, dt, 24), w = rnd(Shape{8, 8, 3, 3}, dt, 25, 0.3), b = rnd(Shape{8}, dt, 26);
                 Tensor res = rnd(Shape{2, 8, 9, 7}, dt, 27);
                 Tensor gx = up(x), gw = up(w), gb = up(b), gr = up(res);
                 Tensor got = MUST(zt::conv2d_add(gx, gw, &gb, gr, p));
                 EXPECT_EQ(MUST(zt::to_bytes(got)), MUST(zt::to_bytes(MUST(zt::add(gr, MUST(zt::conv2d(gx, gw, &gb, p)))))));
                 r.compare(got, MUST(zt::conv2d_add(x, w, &b, res, p)));
                 EXPECT_FALSE(zt::conv2d_add(gx, gw, &gb, up(rnd(Shape{2, 8, 9, 6}, dt, 28)), p).ok());
               }});
  // a decoder's upsampler: the processor's fused path (a 3x3 kernel as four
  // 2x2 ones) and the device's two calls agree within a convolution's order
  // of sums; a 1x1 kernel takes the two calls on both
  t.push_back({"conv2d of the doubled image", {"upsample2x_conv2d"}, {DType::F32, DType::F16},
               {Variant{"1x4x5x6, 3x3 padded", {}, 3}, Variant{"2x6x4x3, 1x1", {}, 1}},
               [](DType dt, const Variant& v) {
                 const double len = double((v.at == 3 ? 4 : 6) * v.at * v.at);
                 const Tol t = dt == DType::F32 ? Tol{3e-6 * std::sqrt(len), 1e-5} : elementwise_tol(dt);
                 return std::optional<Tol>(Tol{t.atol * std::sqrt(len), t.rtol * 2});
               },
               [](const CaseRun& r) {
                 const std::int64_t k = static_cast<std::int64_t>(r.v.at);
                 const Shape xs = k == 3 ? Shape{1, 4, 5, 6} : Shape{2, 6, 4, 3};
                 const auto p = zt::Conv2dParams::symmetric(1, k / 2);
                 Tensor x = rnd(xs, r.dt, 50), w = rnd(Shape{7, xs[1], k, k}, r.dt, 51, 0.3), b = rnd(Shape{7}, r.dt, 52);
                 Tensor gb = up(b);
                 r.compare(MUST(zt::upsample2x_conv2d(up(x), up(w), &gb, p)), MUST(zt::upsample2x_conv2d(x, w, &b, p)));
               }});

  // ---- norms, softmax, gathers, rotary ----
  // rows with a NaN, rows of -inf only, a plain row, 77 long (rows start mid-sector)
  t.push_back({"softmax of rows with NaN and infinities", {"softmax"}, {DType::F32, DType::F16, DType::BF16},
               {Variant{"4x77", {}, 0}}, [](DType dt, const Variant&) { return std::optional<Tol>(elementwise_tol(dt)); },
               [](const CaseRun& r) {
                 std::vector<float> v(4 * 77);
                 for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>((i * 37) % 19) * 0.25f - 2.0f;
                 v[5] = NAN;
                 for (std::size_t j = 0; j < 77; ++j) v[77 + j] = -INFINITY;
                 v[3 * 77 + 76] = INFINITY;
                 Tensor x = MUST(zt::to_dtype(host_f32(v, Shape{4, 77}), r.dt));
                 r.compare(MUST(zt::softmax(up(x))), MUST(zt::softmax(x)));
                 r.compare(MUST(zt::log_softmax(up(x))), MUST(zt::log_softmax(x)));
               }});
  const std::vector<Variant> row_shapes = shaped({Shape{3, 7}, Shape{2, 5, 1000}, Shape{4097, 64}});
  t.push_back({"layer and RMS norms", {"layer_norm"}, kFloatList, row_shapes, rowwise(), [](const CaseRun& r) {
                 const Shape& s = r.shape();
                 Tensor x = rnd(s, r.dt, 21, 3.0), w = rnd(Shape{s.back()}, r.dt, 22), b = rnd(Shape{s.back()}, r.dt, 23);
                 Tensor gx = up(x), gw = up(w), gbb = up(b);
                 r.compare(MUST(zt::layer_norm(gx, &gw, &gbb, 1e-5)), MUST(zt::layer_norm(x, &w, &b, 1e-5)));
                 r.compare(MUST(zt::rms_norm(gx, &gw, 1e-6)), MUST(zt::rms_norm(x, &w, 1e-6)));
               }});
  // strided rows, the log form (ten times the absolute part), contiguous
  // rows without a bias (whole rows staged a block at a time, scaled and
  // causal too) and with one
  t.push_back({"softmax forms", {"softmax"}, kFloatList, row_shapes, rowwise(), [](const CaseRun& r) {
                 const Shape& s = r.shape();
                 const DType dt = r.dt;
                 Tensor x = rnd(s, dt, 21, 3.0), gx = up(x);
                 Tensor xt = MUST(zt::transpose(x, 0, s.rank() - 1));
                 r.compare(MUST(zt::softmax(MUST(zt::transpose(gx, 0, s.rank() - 1)))), MUST(zt::softmax(xt)));
                 expect_close(MUST(zt::log_softmax(gx)), MUST(zt::log_softmax(x)), {r.tol->atol * 10, r.tol->rtol});
                 zt::SoftmaxOptions sc;
                 sc.scale = 0.125;
                 sc.causal = true;
                 r.compare(MUST(zt::softmax(gx)), MUST(zt::softmax(x)));
                 r.compare(MUST(zt::softmax(gx, sc)), MUST(zt::softmax(x, sc)));
                 zt::SoftmaxOptions so;
                 so.scale = 0.125;
                 so.causal = true;
                 Tensor bias = rnd(Shape{s.back()}, dt, 24);
                 Tensor gbias = up(bias);
                 so.bias = &bias;
                 zt::SoftmaxOptions gso = so;
                 gso.bias = &gbias;
                 r.compare(MUST(zt::softmax(gx, gso)), MUST(zt::softmax(x, so)));
               }});
  {
    // planes of 99 (the element-wise pass) and of 96 (a block a plane, eight
    // elements a thread), of 1032 (f32: the second access of four a thread
    // past the block's first 1024) and of 2056 (two parts of a plane, the
    // second ragged); 1, 4 and 32 groups
    std::vector<Variant> planes;
    for (const Shape& gs : {Shape{2, 64, 9, 11}, Shape{2, 64, 8, 12}, Shape{1, 32, 43, 24}, Shape{1, 32, 257, 8}})
      for (std::size_t groups : {1, 4, 32}) planes.push_back(Variant{gs.to_string() + " in " + std::to_string(groups), {gs}, groups});
    t.push_back({"group norm", {"group_norm"}, kFloatList, planes, rowwise(), [](const CaseRun& r) {
                   const Shape& gs = r.shape();
                   const std::int64_t ch = gs[1], groups = static_cast<std::int64_t>(r.v.at);
                   Tensor x = rnd(gs, r.dt, 25, 2.0), w = rnd(Shape{ch}, r.dt, 26), b = rnd(Shape{ch}, r.dt, 27);
                   Tensor gw = up(w), gbb = up(b);
                   r.compare(MUST(zt::group_norm(up(x), groups, &gw, &gbb, 1e-6)), MUST(zt::group_norm(x, groups, &w, &b, 1e-6)));
                 }});
  }
  t.push_back({"nearest upsampling", {"upsample_nearest2d"}, kFloatList,
               shaped({Shape{10, 14}, Shape{5, 7}, Shape{13, 3}}), bit_for_bit(), [](const CaseRun& r) {
                 Tensor img = rnd(Shape{2, 3, 5, 7}, r.dt, 28);
                 const std::int64_t oh = r.shape()[0], ow = r.shape()[1];
                 r.compare(MUST(zt::upsample_nearest2d(up(img), oh, ow)), MUST(zt::upsample_nearest2d(img, oh, ow)));
               }});
  t.push_back({"embedding rows", {"index_select"}, kFloatList, {Variant{"5 of 50x33", {}, 0}}, bit_for_bit(),
               [](const CaseRun& r) {
                 Tensor table = rnd(Shape{50, 33}, r.dt, 29);
                 Tensor ids = MUST(zt::from_host(std::span<const std::int64_t>(std::vector<std::int64_t>{3, 0, 49, 3, 17}), Shape{5}));
                 r.compare(MUST(zt::embedding(up(ids), up(table))), MUST(zt::embedding(ids, table)));
               }});
  // both layouts, cos/sin broadcast over batch and heads
  t.push_back({"rotary", {"rope"}, kFloatList, {Variant{"2x3x37x64", {}, 0}}, bit_for_bit(), [](const CaseRun& r) {
                 const DType dt = r.dt;
                 Tensor q = rnd(Shape{2, 3, 37, 64}, dt, 30), cs = rnd(Shape{1, 1, 37, 32}, dt, 31),
                        sn = rnd(Shape{1, 1, 37, 32}, dt, 32);
                 Tensor gq = up(q), gcs = up(cs), gsn = up(sn);
                 r.compare(MUST(zt::rope_half(gq, gcs, gsn)), MUST(zt::rope_half(q, cs, sn)));
                 r.compare(MUST(zt::rope_interleaved(gq, gcs, gsn)), MUST(zt::rope_interleaved(q, cs, sn)));
               }});

  // ---- attention ----
  // the fused kernel against the processor's (the plain path and the tile
  // edges: the tests below)
  t.push_back({"flash attention", {"flash_attention"}, {DType::F16}, {Variant{"33 queries, 40 keys, 2 heads of 64", {}, 0}},
               [](DType, const Variant&) { return std::optional<Tol>(Tol{2e-3, 1e-2}); }, [](const CaseRun& r) {
                 Tensor q = rnd(Shape{1, 33, 2, 64}, r.dt, 53), k = rnd(Shape{1, 40, 2, 64}, r.dt, 54),
                        v = rnd(Shape{1, 40, 2, 64}, r.dt, 55);
                 for (bool causal : {false, true})
                   r.compare(MUST(zt::flash_attention(up(q), up(k), up(v), 0.125f, causal)),
                             MUST(zt::flash_attention(q, k, v, 0.125f, causal)));
               }});
  // a few query rows unmasked: the one-pass form where a back end has one
  t.push_back({"attention of a few queries", {"few_query_attention"}, {DType::F32},
               {Variant{"1 query", {}, 1}, Variant{"4 queries", {}, 4}},
               [](DType, const Variant&) { return std::optional<Tol>(Tol{1e-5, 1e-4}); }, [](const CaseRun& r) {
                 const std::int64_t m = static_cast<std::int64_t>(r.v.at);
                 Tensor q = rnd(Shape{2, m, 64}, r.dt, 56), k = rnd(Shape{2, 50, 64}, r.dt, 57),
                        v = rnd(Shape{2, 50, 64}, r.dt, 58);
                 zt::AttentionOptions o;
                 o.scale = 0.125;
                 r.compare(MUST(zt::attention(up(q), up(k), up(v), o)), MUST(zt::attention(q, k, v, o)));
               }});
  // 16-bit operands in f32 arithmetic (the edge cases: SixteenBitInF32Arithmetic)
  t.push_back({"16-bit attention in f32 arithmetic", {"wide_attention"}, {DType::F16, DType::BF16},
               {Variant{"5 queries, 37 keys of 64", {}, 0}},
               [](DType, const Variant&) { return std::optional<Tol>(Tol{2e-6, 2e-5}); }, [](const CaseRun& r) {
                 Tensor q = rnd(Shape{2, 5, 64}, r.dt, 59), k = rnd(Shape{2, 37, 64}, r.dt, 60),
                        v = rnd(Shape{2, 37, 64}, r.dt, 61);
                 zt::AttentionOptions o;
                 o.scale = 0.125;
                 o.f32_arithmetic = true;
                 r.compare(MUST(zt::attention(up(q), up(k), up(v), o)), MUST(zt::attention(q, k, v, o)));
               }});

  // ---- random numbers ----
  // the generators' streams bit for bit, going on across draws, and a
  // generator of its own seeded alike
  t.push_back({"random streams", {"random_normal_at", "random_uniform"}, kFloatList,
               shaped({Shape{1}, Shape{7}, Shape{3, 1001}, Shape{0}}), bit_for_bit(), [](const CaseRun& r) {
                 const Shape& s = r.shape();
                 const DType dt = r.dt;
                 ASSERT_TRUE(zt::manual_seed(zt::Device::cpu(), 1234).ok());
                 ASSERT_TRUE(zt::manual_seed(gpu(), 1234).ok());
                 Tensor a = MUST(zt::randn(s, dt));
                 Tensor ga = MUST(zt::randn(s, dt, gpu()));
                 r.compare(ga, a);
                 r.compare(MUST(zt::rand_uniform(s, dt, gpu(), -2.0, 3.0)), MUST(zt::rand_uniform(s, dt, zt::Device::cpu(), -2.0, 3.0)));
                 r.compare(MUST(zt::randn(s, dt, gpu(), 0.5, 2.0)), MUST(zt::randn(s, dt, zt::Device::cpu(), 0.5, 2.0)));
                 EXPECT_EQ(MUST(zt::generator_state(gpu())), MUST(zt::generator_state(zt::Device::cpu())));
                 if (r.v.at != 0) return;
                 zt::Generator g1(99), g2(99);
                 ASSERT_TRUE(g1.randn(Shape{5}, dt).ok());
                 ASSERT_TRUE(g2.randn(Shape{5}, dt, gpu()).ok());
                 r.compare(MUST(g2.randn(Shape{4, 9}, dt, gpu())), MUST(g1.randn(Shape{4, 9}, dt)));
               }});
  return t;
}

const std::vector<OpCase>& op_cases() {
  static const std::vector<OpCase> cases = make_cases();
  return cases;
}

// "conv2d with a residual sum" -> "Conv2dWithAResidualSum"
std::string test_name(const std::string& name) {
  std::string out;
  bool up_next = true;
  for (char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      out += up_next ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
      up_next = false;
    } else {
      up_next = true;
    }
  }
  return out;
}

// The entries of the back-end interface, read from its header: the names
// of its virtual functions but the destructor and device().
std::set<std::string> backend_entries() {
  const std::string header = std::string(ZELV_SOURCE_DIR) + "/tensor/backend.hpp";
  std::ifstream in(header);
  EXPECT_TRUE(in.good()) << "cannot read " << header;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::set<std::string> names;
  const std::regex entry(R"(virtual\s+[^;{}()]*?\b(\w+)\s*\()");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), entry); it != std::sregex_iterator(); ++it) {
    const std::string name = (*it)[1];
    if (name != "device" && name != "Backend") names.insert(name);
  }
  return names;
}

}  // namespace

class CudaOps : public ::testing::TestWithParam<std::size_t> {};

TEST_P(CudaOps, AgainstTheCpu) {
  ZELV_NEED_CUDA();
  const OpCase& c = op_cases()[GetParam()];
  for (DType dt : c.dtypes)
    for (const Variant& v : c.variants) {
      SCOPED_TRACE(c.name + ", " + std::string(zt::dtype_name(dt)) + ", " + v.label);
      c.body(CaseRun{dt, v, c.tol(dt, v)});
      if (HasFatalFailure() || IsSkipped()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CudaOps, ::testing::Range<std::size_t>(0, op_cases().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return test_name(op_cases()[info.param].name);
                         });

// Every entry of the back-end interface has a case in the table, and every
// entry a case names is one: a new entry fails here until its case is added.
TEST(CudaOpTable, EveryBackendEntryHasACase) {
  const std::set<std::string> entries = backend_entries();
  ASSERT_GT(entries.size(), 20u) << "the header's entries were not found";
  std::set<std::string> covered;
  for (const OpCase& c : op_cases())
    for (const std::string& e : c.entries) {
      EXPECT_TRUE(entries.count(e)) << "case \"" << c.name << "\" names " << e << ", which Backend does not have";
      covered.insert(e);
    }
  for (const std::string& e : entries) EXPECT_TRUE(covered.count(e)) << "Backend::" << e << " has no case in the table";
}
