// Operations against numbers computed by torch (tests/reference/tensor_ops.py,
// fixtures in tests/fixtures/tensor/ops). Tolerances are absolute plus
// relative; where an output sums over K terms the absolute part grows with
// sqrt(K) (f32 rounding of a sum of K products).
#include <cmath>
#include <functional>
#include <tuple>

#include "tensor/cpu/conv_dnnl.hpp"
#include "tensor/cpu/simd.hpp"
#include "test_util.hpp"

using zt::DType;
using zt::Shape;
using zt::Tensor;

namespace {

Tensor fx(const std::string& c, const std::string& name) {
  return npy_tensor(fixture_dir() / "ops" / (c + "__" + name + ".npy"));
}

constexpr double kF32Abs = 2e-6, kF32Rel = 2e-6;
// f16 outputs: one rounding of an f32 value (half an ulp, 2^-11 relative)
// plus f32 differences that may move a tie: allow one ulp.
constexpr double kF16Rel = 1.0 / 1024, kF16Abs = 1e-6;
// bf16: one ulp is 2^-8 relative; torch's bf16 kernels may round
// intermediates, allow two.
constexpr double kBF16Rel = 1.0 / 64, kBF16Abs = 1e-3;

double sqrt_len(std::int64_t k) { return std::sqrt(static_cast<double>(k)); }

}  // namespace

TEST(TensorReference, ConversionsMatchTorchBitForBit) {
  auto x = fx("convert", "x");
  auto f16 = MUST(zt::to_dtype(x, DType::F16));
  EXPECT_EQ(MUST(zt::to_bytes(f16)), MUST(zt::to_bytes(fx("convert", "f16"))));
  auto bf = MUST(zt::to_dtype(x, DType::BF16));
  EXPECT_EQ(MUST(zt::to_bytes(bf)), MUST(zt::to_bytes(fx("convert", "bf16_bf16"))));
  // and back: widening is exact
  EXPECT_EQ(MUST(zt::to_bytes(MUST(zt::to_dtype(MUST(zt::to_dtype(f16, DType::F32)), DType::F16)))),
            MUST(zt::to_bytes(f16)));
  auto u8 = MUST(zt::to_dtype(host_f32({0.0f, 0.4f, 1.0f, 2.9f, 127.5f, 254.99f, 255.0f}, {7}), DType::U8));
  EXPECT_EQ(MUST(zt::to_bytes(u8)), MUST(zt::to_bytes(fx("convert", "u8"))));
}

TEST(TensorReference, UnaryOpsInEveryFloatDtype) {
  auto x = fx("unary", "x");
  auto x16 = MUST(zt::to_dtype(x, DType::F16));
  auto xbf = MUST(zt::to_dtype(x, DType::BF16));
  using Fn = zelv::Result<Tensor> (*)(const Tensor&);
  const std::vector<std::pair<std::string, Fn>> ops = {
      {"exp", zt::exp},       {"sin", zt::sin},         {"cos", zt::cos},
      {"tanh", zt::tanh},     {"sigmoid", zt::sigmoid}, {"abs", zt::abs},
      {"sqr", zt::sqr},       {"silu", zt::silu},       {"gelu_erf", zt::gelu_erf},
      {"gelu_tanh", zt::gelu_tanh}, {"quick_gelu", zt::quick_gelu}, {"neg", zt::neg},
  };
  for (const auto& [name, fn] : ops) {
    SCOPED_TRACE(name);
    EXPECT_CLOSE(MUST(fn(x)), fx("unary", name), kF32Abs, kF32Rel);
    auto r16 = MUST(fn(x16));
    EXPECT_EQ(r16.dtype(), DType::F16);
    EXPECT_CLOSE(r16, fx("unary", name + "_f16"), kF16Abs, kF16Rel);
    auto rbf = MUST(fn(xbf));
    EXPECT_EQ(rbf.dtype(), DType::BF16);
    EXPECT_CLOSE(rbf, fx("unary", name + "_bf_bf16"), kBF16Abs, kBF16Rel);
  }
  auto xp = fx("unary", "xpos");
  EXPECT_CLOSE(MUST(zt::log(xp)), fx("unary", "log"), kF32Abs, kF32Rel);
  EXPECT_CLOSE(MUST(zt::sqrt(xp)), fx("unary", "sqrt"), kF32Abs, kF32Rel);
  EXPECT_CLOSE(MUST(zt::clamp(x, -1.5, 2.25)), fx("unary", "clamp"), 0, 0);
  EXPECT_CLOSE(MUST(zt::affine(x, 0.75, 0.5)), fx("unary", "affine"), kF32Abs, kF32Rel);
}

TEST(TensorReference, BinaryBroadcastWithStridedOperand) {
  auto a = MUST(zt::permute(fx("binary", "a_base"), {2, 1, 0}));
  ASSERT_FALSE(a.is_contiguous());
  auto b = fx("binary", "b");
  EXPECT_CLOSE(MUST(zt::add(a, b)), fx("binary", "add"), 0, 0);
  EXPECT_CLOSE(MUST(zt::sub(a, b)), fx("binary", "sub"), 0, 0);
  EXPECT_CLOSE(MUST(zt::mul(a, b)), fx("binary", "mul"), 0, 0);
  EXPECT_CLOSE(MUST(zt::div(a, b)), fx("binary", "div"), 0, 0);
  EXPECT_CLOSE(MUST(zt::minimum(a, b)), fx("binary", "minimum"), 0, 0);
  EXPECT_CLOSE(MUST(zt::maximum(a, b)), fx("binary", "maximum"), 0, 0);
}

TEST(TensorReference, ReductionsOverStridedInput) {
  auto x = MUST(zt::permute(fx("reduce", "x_base"), {2, 1, 0}));
  for (int d = 0; d < 3; ++d) {
    SCOPED_TRACE(d);
    const auto k = x.dim(d);
    const std::string s = std::to_string(d);
    EXPECT_CLOSE(MUST(zt::sum(x, d)), fx("reduce", "sum" + s), kF32Abs * sqrt_len(k), kF32Rel);
    EXPECT_CLOSE(MUST(zt::mean(x, d)), fx("reduce", "mean" + s), kF32Abs, kF32Rel);
    EXPECT_CLOSE(MUST(zt::max(x, d)), fx("reduce", "max" + s), 0, 0);
    EXPECT_CLOSE(MUST(zt::min(x, d)), fx("reduce", "min" + s), 0, 0);
    EXPECT_EQ(MUST(zt::to_vector_i64(MUST(zt::argmax(x, d)))), MUST(zt::to_vector_i64(fx("reduce", "argmax" + s))));
  }
  EXPECT_CLOSE(MUST(zt::sum_all(x)), fx("reduce", "sum_all"), kF32Abs * sqrt_len(x.numel()), kF32Rel);
  EXPECT_EQ(MUST(zt::to_scalar(MUST(zt::argmax_all(x)))), MUST(zt::to_scalar(fx("reduce", "argmax_all"))));
  // A long sum is accurate (f64 accumulation): compare with torch's f64 sum.
  const double got = MUST(zt::to_scalar(MUST(zt::sum_all(fx("reduce", "big")))));
  const double want = MUST(zt::to_scalar(fx("reduce", "big_sum")));
  EXPECT_NEAR(got, want, 1e-4 + 1e-6 * std::fabs(want));
}

TEST(TensorReference, MatmulAndLinear) {
  auto a = fx("matmul", "a"), b = fx("matmul", "b");
  const double tol = kF32Abs * 4 * sqrt_len(17);
  EXPECT_CLOSE(MUST(zt::matmul(a, b)), fx("matmul", "out"), tol, kF32Rel);
  auto out16 = MUST(zt::matmul(MUST(zt::to_dtype(a, DType::F16)), MUST(zt::to_dtype(b, DType::F16))));
  EXPECT_CLOSE(out16, fx("matmul", "out_f16"), 1e-3, kF16Rel);
  auto outbf = MUST(zt::matmul(fx("matmul", "a_bf_bf16"), fx("matmul", "b_bf_bf16")));
  EXPECT_CLOSE(outbf, fx("matmul", "out_bf_bf16"), 1e-3, 1.0 / 128);
  // a transposed copy gives the same numbers through the strided path
  auto bt = MUST(zt::transpose(MUST(zt::contiguous(MUST(zt::transpose(b, 0, 1)))), 0, 1));
  EXPECT_CLOSE(MUST(zt::matmul(a, bt)), fx("matmul", "out"), tol, kF32Rel);

  auto x = fx("linear", "x"), w = fx("linear", "w"), bias = fx("linear", "b");
  const double ltol = kF32Abs * 4 * sqrt_len(40);
  EXPECT_CLOSE(MUST(zt::linear(x, w, &bias)), fx("linear", "out"), ltol, kF32Rel);
  EXPECT_CLOSE(MUST(zt::linear(x, w)), fx("linear", "out_nobias"), ltol, kF32Rel);
  auto x16 = MUST(zt::to_dtype(x, DType::F16)), w16 = MUST(zt::to_dtype(w, DType::F16)),
       b16 = MUST(zt::to_dtype(bias, DType::F16));
  EXPECT_CLOSE(MUST(zt::linear(x16, w16, &b16)), fx("linear", "out_f16"), 1e-3, kF16Rel);
  // strided activations: every second row
  auto x2 = MUST(zt::narrow(MUST(zt::reshape(x, {5, 7, 40})), 1, 0, 7));
  EXPECT_CLOSE(MUST(zt::linear(MUST(zt::transpose(MUST(zt::transpose(x2, 0, 1)), 0, 1)), w, &bias)), fx("linear", "out"),
               ltol, kF32Rel);
}

// A product large enough to be cut into tiles, with a remainder of rows and
// of columns, in every operand form that reaches the tiles.
TEST(TensorReference, TiledProductsInEveryOperandForm) {
  auto x = fx("tiled", "x"), w = fx("tiled", "w"), bias = fx("tiled", "b");
  auto want = fx("tiled", "out");
  const double tol = kF32Abs * 4 * sqrt_len(33);
  auto w_t = MUST(zt::contiguous(MUST(zt::transpose(w, 0, 1))));                       // (33, 790)
  auto x_cols = MUST(zt::transpose(MUST(zt::contiguous(MUST(zt::transpose(x, 0, 1)))), 0, 1));  // column-major view
  auto bias_rows = MUST(zt::reshape(bias, {1, 790}));
  // x and w as views into wider buffers, starting past other values: row
  // strides above the depth and offsets, which every tile adds its own
  // start to (the bias is a strided view too)
  auto x_wide = MUST(zt::narrow(MUST(zt::cat({MUST(zt::neg(x)), x, MUST(zt::neg(x))}, 1)), 1, 33, 33));
  auto w_rows = MUST(zt::cat({MUST(zt::narrow(w, 0, 0, 5)), w, MUST(zt::narrow(w, 0, 0, 9))}, 0));
  auto w_wide = MUST(zt::narrow(MUST(zt::narrow(MUST(zt::cat({w_rows, MUST(zt::neg(w_rows))}, 1)), 1, 0, 33)), 0, 5, 790));
  auto bias_strided = MUST(zt::select(
      MUST(zt::cat({MUST(zt::reshape(MUST(zt::neg(bias)), {790, 1})), MUST(zt::reshape(bias, {790, 1}))}, 1)), 1, 1));
  const std::vector<std::pair<std::string, std::function<Tensor()>>> forms = {
      {"linear", [&] { return MUST(zt::linear(x, w, &bias)); }},
      {"linear of views with offsets and wide rows", [&] { return MUST(zt::linear(x_wide, w_wide, &bias_strided)); }},
      {"linear, activations seen transposed", [&] { return MUST(zt::linear(x_cols, w, &bias)); }},
      {"matmul of a stored (in, out) weight", [&] { return MUST(zt::add(MUST(zt::matmul(x, w_t)), bias_rows)); }},
      {"matmul, both seen transposed",
       [&] { return MUST(zt::add(MUST(zt::matmul(x_cols, MUST(zt::transpose(w, 0, 1)))), bias_rows)); }},
      {"batch of two",
       [&] {
         auto x2 = MUST(zt::reshape(MUST(zt::cat({MUST(zt::neg(x)), x}, 0)), {2, 260, 33}));
         return MUST(zt::narrow(MUST(zt::linear(x2, w, &bias)), 0, 1, 1));
       }},
  };
  for (const auto& [name, run] : forms) {
    SCOPED_TRACE(name);
    EXPECT_CLOSE(MUST(zt::reshape(run(), {260, 790})), want, tol, kF32Rel);
  }
  // f32 activations on an f16 weight: widened panel by panel, same tiles
  auto w16 = MUST(zt::to_dtype(w, DType::F16));
  EXPECT_CLOSE(MUST(zt::linear(x, w16, &bias)), fx("tiled", "out_f16w"), tol, kF32Rel);
}

// Products at every edge of the packed product: rows not a multiple of its
// 6-row panels (and 5, just above the few-row path), columns not a multiple
// of its 16-column panels, a depth past two of its depth blocks; bias on and
// off, 16-bit weights widened as they are packed, activations seen
// transposed and as a view with an offset.
TEST(TensorReference, PackedProductsAtEveryEdge) {
  auto x = fx("packed", "x"), w = fx("packed", "w"), bias = fx("packed", "b");
  const double tol = kF32Abs * 4 * sqrt_len(600);
  auto w16 = MUST(zt::to_dtype(w, DType::F16));
  auto wbf = fx("packed", "w_bf_bf16");
  auto x_cols = MUST(zt::transpose(MUST(zt::contiguous(MUST(zt::transpose(x, 0, 1)))), 0, 1));
  auto x_view = MUST(zt::narrow(MUST(zt::cat({MUST(zt::neg(x)), x}, 1)), 1, 600, 600));
  const std::vector<std::tuple<std::string, std::function<Tensor()>, std::string>> cases = {
      {"linear", [&] { return MUST(zt::linear(x, w, &bias)); }, "out"},
      {"linear without bias", [&] { return MUST(zt::linear(x, w)); }, "out_nobias"},
      {"linear of a view with an offset", [&] { return MUST(zt::linear(x_view, w, &bias)); }, "out"},
      {"linear, f16 weight", [&] { return MUST(zt::linear(x, w16, &bias)); }, "out_f16w"},
      {"linear, bf16 weight", [&] { return MUST(zt::linear(x, wbf, &bias)); }, "out_bf16w"},
      {"linear of five rows", [&] { return MUST(zt::linear(MUST(zt::narrow(x, 0, 0, 5)), w, &bias)); }, "out_rows5"},
      {"matmul, activations seen transposed",
       [&] { return MUST(zt::matmul(x_cols, MUST(zt::transpose(w, 0, 1)))); }, "out_xt"},
  };
  for (const auto& [name, run, want] : cases) {
    SCOPED_TRACE(name);
    EXPECT_CLOSE(run(), fx("packed", want), tol, kF32Rel);
  }
  // a 16-bit weight gives the bits of its f32 copy
  for (const auto& half : {w16, wbf}) {
    auto copy = MUST(zt::to_dtype(half, DType::F32));
    EXPECT_EQ(MUST(zt::to_bytes(MUST(zt::linear(x, half, &bias)))), MUST(zt::to_bytes(MUST(zt::linear(x, copy, &bias)))))
        << zt::dtype_name(half.dtype());
  }
}

TEST(TensorReference, Conv2dKernelsStridesAndPadding) {
  auto x = fx("conv", "x");
  auto x16 = MUST(zt::to_dtype(x, DType::F16));
  struct C {
    std::string name;
    zt::Conv2dParams p;
  };
  auto make = [](std::int64_t s, std::int64_t l, std::int64_t r, std::int64_t t, std::int64_t b) {
    zt::Conv2dParams p;
    p.stride_h = p.stride_w = s;
    p.pad_left = l;
    p.pad_right = r;
    p.pad_top = t;
    p.pad_bottom = b;
    return p;
  };
  const std::vector<C> cases = {
      {"k3s1p1", make(1, 1, 1, 1, 1)}, {"k3s2p1", make(2, 1, 1, 1, 1)}, {"k1", make(1, 0, 0, 0, 0)},
      {"patch2", make(2, 0, 0, 0, 0)}, {"k3s2_rb", make(2, 0, 1, 0, 1)}, {"k3s1_asym", make(1, 2, 0, 1, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = fx("conv", c.name + "_w"), b = fx("conv", c.name + "_b");
    const double tol = kF32Abs * 4 * sqrt_len(w.numel() / w.dim(0));
    EXPECT_CLOSE(MUST(zt::conv2d(x, w, &b, c.p)), fx("conv", c.name + "_out"), tol, kF32Rel);
    auto w16 = MUST(zt::to_dtype(w, DType::F16)), b16 = MUST(zt::to_dtype(b, DType::F16));
    EXPECT_CLOSE(MUST(zt::conv2d(x16, w16, &b16, c.p)), fx("conv", c.name + "_out_f16"), 1e-3, kF16Rel);
    // f32 inputs on 16-bit kernels (bias in either dtype): the bits of the
    // f32 convolution with the kernel widened first, for one batch and for
    // eight copies of it
    for (DType wd : {DType::F16, DType::BF16}) {
      auto wh = MUST(zt::to_dtype(w, wd)), bh = MUST(zt::to_dtype(b, wd));
      auto ww = MUST(zt::to_dtype(wh, DType::F32)), bw = MUST(zt::to_dtype(bh, DType::F32));
      for (const Tensor& xin : {x, MUST(zt::cat({x, x, x, x, x, x, x, x}, 0))}) {
        const auto want = MUST(zt::to_bytes(MUST(zt::conv2d(xin, ww, &bw, c.p))));
        EXPECT_EQ(MUST(zt::to_bytes(MUST(zt::conv2d(xin, wh, &bh, c.p)))), want) << zt::dtype_name(wd);
        EXPECT_EQ(MUST(zt::to_bytes(MUST(zt::conv2d(xin, wh, &bw, c.p)))), want) << zt::dtype_name(wd);
      }
    }
  }
  // a 16-bit input does not take another dtype's kernel
  EXPECT_FALSE(zt::conv2d(x16, MUST(zt::to_dtype(fx("conv", "k1_w"), DType::BF16)), nullptr, make(1, 0, 0, 0, 0)).ok());
  // channels-last storage viewed as (n, c, h, w): a strided input
  auto xs = MUST(zt::permute(fx("conv", "x_nhwc"), {0, 3, 1, 2}));
  ASSERT_FALSE(xs.is_contiguous());
  auto w = fx("conv", "k3s1p1_w"), b = fx("conv", "k3s1p1_b");
  EXPECT_CLOSE(MUST(zt::conv2d(xs, w, &b, make(1, 1, 1, 1, 1))), fx("conv", "k3s1p1_out"), 1e-5, kF32Rel);
  zt::Conv2dParams g = make(1, 1, 1, 1, 1);
  g.groups = 4;
  EXPECT_CLOSE(MUST(zt::conv2d(x, fx("conv", "grouped_w"), nullptr, g)), fx("conv", "grouped_out"), 1e-5, kF32Rel);
  // bad shapes
  EXPECT_FALSE(zt::conv2d(x, fx("conv", "grouped_w"), nullptr, make(1, 1, 1, 1, 1)).ok());
}

// Convolutions large enough for the optimised path, whose primitive is made
// once per shape and whose reordered kernel is kept while the kernel tensor
// lives: repeated calls, two kernels of one shape in turn, kernels dropped
// and made again (their storage may come back at the same address), a
// strided kernel, 16-bit kernels, and the kept copies released between
// calls all give torch's numbers.
TEST(TensorReference, KeptConvolutionKernels) {
  struct C {
    const char* name;
    const char* x;
    std::int64_t stride, pad;
  };
  const C cases[] = {{"k3s1", "x", 1, 1}, {"k3s1_alt", "x", 1, 1}, {"k3s2", "x", 2, 1}, {"k1", "x", 1, 0},
                     {"c4", "x4", 1, 1}};
  auto check = [](const C& c, const Tensor& w, const Tensor& b) {
    SCOPED_TRACE(c.name);
    const double tol = kF32Abs * 4 * sqrt_len(w.numel() / w.dim(0));
    EXPECT_CLOSE(MUST(zt::conv2d(fx("dconv", c.x), w, &b, zt::Conv2dParams::symmetric(c.stride, c.pad))),
                 fx("dconv", std::string(c.name) + "_out"), tol, kF32Rel);
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // fresh kernel tensors every round, dropped at its end
    for (const C& c : cases) check(c, fx("dconv", std::string(c.name) + "_w"), fx("dconv", std::string(c.name) + "_b"));
    if (round == 1) zt::release_cached_memory();
  }
  // two live kernels of one shape, used in turn
  auto wa = fx("dconv", "k3s1_w"), ba = fx("dconv", "k3s1_b");
  auto wb = fx("dconv", "k3s1_alt_w"), bb = fx("dconv", "k3s1_alt_b");
  for (int i = 0; i < 2; ++i) check(cases[0], wa, ba), check(cases[1], wb, bb);
  // the same kernel as a strided view of (kh, kw, co, c) storage
  auto wt = MUST(zt::contiguous(MUST(zt::permute(wa, {2, 3, 0, 1}))));
  auto wview = MUST(zt::permute(wt, {2, 3, 0, 1}));
  ASSERT_FALSE(wview.is_contiguous());
  check(cases[0], wview, ba);
  // both kernels as views into one storage: the offset tells them apart
  auto both = MUST(zt::cat({wa, wb}, 0));
  check(cases[0], MUST(zt::narrow(both, 0, 0, 32)), ba);
  check(cases[1], MUST(zt::narrow(both, 0, 32, 32)), bb);
  check(cases[0], MUST(zt::narrow(both, 0, 0, 32)), ba);
  // f32 input on 16-bit kernels: the bits of the kernel widened first
  for (DType wd : {DType::F16, DType::BF16}) {
    auto wh = MUST(zt::to_dtype(wa, wd));
    const auto p = zt::Conv2dParams::symmetric(1, 1);
    const auto want = MUST(zt::to_bytes(MUST(zt::conv2d(fx("dconv", "x"), MUST(zt::to_dtype(wh, DType::F32)), &ba, p))));
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(MUST(zt::to_bytes(MUST(zt::conv2d(fx("dconv", "x"), wh, &ba, p)))), want) << zt::dtype_name(wd);
  }
}

// A convolution with a residual added (a residual block's closing sum):
// torch's convolution plus a torch tensor of the output's shape, on the
// optimised path (with and without a reordered output layout; contiguous,
// strided and offset residuals; 16-bit kernels under f32 inputs) and on the
// small-shape path; f16 inputs; the plain convolution of the same shape
// before and after; residuals of the wrong shape or dtype refused.
TEST(TensorReference, ConvolutionWithResidual) {
  struct C {
    const char* name;
    const char* x;
    std::int64_t stride, pad;
    std::function<Tensor()> residual;
  };
  const Tensor x = fx("dconv", "x");
  const C cases[] = {
      {"k3s1", "x", 1, 1, [&] { return x; }},
      {"k3s1_alt", "x", 1, 1, [] { return fx("dconv", "k3s1_out"); }},
      {"k1", "x", 1, 0, [&] { return MUST(zt::cat({x, fx("dconv", "k3s1_out")}, 1)); }},
      // strided: a corner of x
      {"k3s2", "x", 2, 1, [&] { return MUST(zt::narrow(MUST(zt::narrow(x, 2, 3, 17)), 3, 1, 15)); }},
      // strided: a transposed square output
      {"c4", "x4", 1, 1, [] { return MUST(zt::transpose(fx("dconv", "c4_out"), 2, 3)); }},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.name);
    const Tensor w = fx("dconv", std::string(c.name) + "_w"), b = fx("dconv", std::string(c.name) + "_b");
    const Tensor in = fx("dconv", c.x), r = c.residual();
    const auto p = zt::Conv2dParams::symmetric(c.stride, c.pad);
    const Tensor want = MUST(zt::add(fx("dconv", std::string(c.name) + "_out"), r));
    const double tol = kF32Abs * 4 * sqrt_len(w.numel() / w.dim(0));
    for (int round = 0; round < 2; ++round) {
      const Tensor got = MUST(zt::conv2d_add(in, w, &b, r, p));
      EXPECT_CLOSE(got, want, tol, kF32Rel);
      // in f32 the sum is the one the two calls take
      EXPECT_EQ(MUST(zt::to_bytes(got)), MUST(zt::to_bytes(MUST(zt::add(r, MUST(zt::conv2d(in, w, &b, p)))))));
      EXPECT_CLOSE(MUST(zt::conv2d(in, w, &b, p)), fx("dconv", std::string(c.name) + "_out"), tol, kF32Rel);
    }
    // f32 input on an f16 kernel: the kernel widened first
    const Tensor wh = MUST(zt::to_dtype(w, DType::F16));
    EXPECT_EQ(MUST(zt::to_bytes(MUST(zt::conv2d_add(in, wh, &b, r, p)))),
              MUST(zt::to_bytes(MUST(zt::conv2d_add(in, MUST(zt::to_dtype(wh, DType::F32)), &b, r, p)))));
    // f16: the sum taken in f32 and rounded once: within an f16 rounding of
    // the two calls (which round twice) and near torch's f32 numbers
    auto h = [](const Tensor& t) { return MUST(zt::to_dtype(t, DType::F16)); };
    const Tensor in16 = h(in), w16 = h(w), b16 = h(b), r16 = h(r);
    const Tensor got16 = MUST(zt::conv2d_add(in16, w16, &b16, r16, p));
    ASSERT_EQ(got16.dtype(), DType::F16);
    EXPECT_CLOSE(got16, MUST(zt::add(r16, MUST(zt::conv2d(in16, w16, &b16, p)))), 4e-3, 2 * kF16Rel);
    EXPECT_CLOSE(got16, want, 2e-2, 4 * kF16Rel);
  }
  // the small-shape path adds the residual after the product
  const Tensor sx = fx("conv", "x"), sw = fx("conv", "k3s1p1_w"), sb = fx("conv", "k3s1p1_b");
  const Tensor sr = fx("conv", "k3s1p1_out");
  const auto sp = zt::Conv2dParams::symmetric(1, 1);
  EXPECT_CLOSE(MUST(zt::conv2d_add(sx, sw, &sb, sr, sp)), MUST(zt::add(sr, sr)),
               kF32Abs * 8 * sqrt_len(sw.numel() / sw.dim(0)), kF32Rel);
  // bad residuals: another shape, another dtype, undefined
  const Tensor w = fx("dconv", "k3s1_w"), b = fx("dconv", "k3s1_b");
  const auto p = zt::Conv2dParams::symmetric(1, 1);
  EXPECT_FALSE(zt::conv2d_add(x, w, &b, fx("dconv", "k3s2_out"), p).ok());
  EXPECT_FALSE(zt::conv2d_add(x, w, &b, MUST(zt::to_dtype(x, DType::F16)), p).ok());
  EXPECT_FALSE(zt::conv2d_add(x, w, &b, Tensor(), p).ok());
  const auto bad = zt::conv2d_add(x, w, &b, MUST(zt::narrow(x, 1, 0, 16)), p);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("residual [1, 16, 34, 30] does not match the output [1, 32, 34, 30]"), std::string::npos)
      << bad.error();
}

// A 3x3 convolution of an input doubled by nearest upsampling, against
// torch's interpolate then conv2d: on the path that sums the kernel's taps
// (even and odd sides, f32 input on 16-bit kernels, f16) and on the plain
// two calls (a small shape, no bias); kept kernels reused and two kernels in
// turn; other kernels and strides fall back to the two calls; a kernel that
// does not fit refused with the doubled input's shape.
TEST(TensorReference, ConvolutionOfADoubledInput) {
  const auto p = zt::Conv2dParams::symmetric(1, 1);
  auto doubled = [](const Tensor& x) { return MUST(zt::upsample_nearest2d(x, 2 * x.dim(2), 2 * x.dim(3))); };
  for (const char* name : {"even", "odd", "nobias", "even"}) {
    SCOPED_TRACE(name);
    const std::string s = name;
    const Tensor x = fx("upconv", s + "_x"), w = fx("upconv", s + "_w");
    const Tensor b = s == "nobias" ? Tensor() : fx("upconv", s + "_b");
    const Tensor* bp = b.defined() ? &b : nullptr;
    const double tol = kF32Abs * 4 * sqrt_len(w.numel() / w.dim(0));
    const Tensor got = MUST(zt::upsample2x_conv2d(x, w, bp, p));
    EXPECT_CLOSE(got, fx("upconv", s + "_out"), tol, kF32Rel);
    EXPECT_CLOSE(got, MUST(zt::conv2d(doubled(x), w, bp, p)), tol, kF32Rel);
    // f32 input on a 16-bit kernel: the kernel's f32 values
    for (DType wd : {DType::F16, DType::BF16}) {
      const Tensor wh = MUST(zt::to_dtype(w, wd));
      EXPECT_EQ(MUST(zt::to_bytes(MUST(zt::upsample2x_conv2d(x, wh, bp, p)))),
                MUST(zt::to_bytes(MUST(zt::upsample2x_conv2d(x, MUST(zt::to_dtype(wh, DType::F32)), bp, p)))))
          << zt::dtype_name(wd);
    }
    auto h = [](const Tensor& t) { return MUST(zt::to_dtype(t, DType::F16)); };
    const Tensor b16 = b.defined() ? h(b) : Tensor();
    const Tensor got16 = MUST(zt::upsample2x_conv2d(h(x), h(w), b.defined() ? &b16 : nullptr, p));
    ASSERT_EQ(got16.dtype(), DType::F16);
    EXPECT_CLOSE(got16, fx("upconv", s + "_out_f16"), 4e-3, 2 * kF16Rel);
  }
  // two kernels of one shape in turn: each its own summed kernel
  {
    const Tensor x = fx("upconv", "even_x"), w = fx("upconv", "even_w"), b = fx("upconv", "even_b");
    const Tensor w2 = MUST(zt::mul(w, -0.5));
    const double tol = kF32Abs * 4 * sqrt_len(w.numel() / w.dim(0));
    for (int i = 0; i < 2; ++i) {
      EXPECT_CLOSE(MUST(zt::upsample2x_conv2d(x, w, &b, p)), fx("upconv", "even_out"), tol, kF32Rel);
      EXPECT_CLOSE(MUST(zt::upsample2x_conv2d(x, w2, &b, p)), MUST(zt::conv2d(doubled(x), w2, &b, p)), tol, kF32Rel);
    }
    // a 1x1 kernel and a strided 3x3: the two calls, bit for bit
    const Tensor w1 = MUST(zt::narrow(MUST(zt::narrow(w, 2, 1, 1)), 3, 1, 1));
    const auto p0 = zt::Conv2dParams::symmetric(1, 0), p2 = zt::Conv2dParams::symmetric(2, 1);
    EXPECT_EQ(MUST(zt::to_bytes(MUST(zt::upsample2x_conv2d(x, w1, &b, p0)))),
              MUST(zt::to_bytes(MUST(zt::conv2d(doubled(x), w1, &b, p0)))));
    EXPECT_EQ(MUST(zt::to_bytes(MUST(zt::upsample2x_conv2d(x, w, &b, p2)))),
              MUST(zt::to_bytes(MUST(zt::conv2d(doubled(x), w, &b, p2)))));
    // a kernel of other input channels
    const auto bad = zt::upsample2x_conv2d(MUST(zt::narrow(x, 1, 0, 8)), w, &b, p);
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().find("input [2, 8, 24, 20] does not match weight [24, 16, 3, 3]"), std::string::npos)
        << bad.error();
    EXPECT_FALSE(zt::upsample2x_conv2d(MUST(zt::reshape(x, {2, 16, 120})), w, &b, p).ok());
  }
}

TEST(TensorReference, Normalisations) {
  auto gx = fx("norm", "gx"), gw = fx("norm", "gw"), gb = fx("norm", "gb");
  EXPECT_CLOSE(MUST(zt::group_norm(gx, 4, &gw, &gb, 1e-6)), fx("norm", "group"), 1e-5, 1e-5);
  EXPECT_CLOSE(MUST(zt::group_norm(gx, 2, nullptr, nullptr, 1e-5)), fx("norm", "group_noaffine"), 1e-5, 1e-5);
  auto g16 = MUST(zt::to_dtype(gx, DType::F16)), gw16 = MUST(zt::to_dtype(gw, DType::F16)),
       gb16 = MUST(zt::to_dtype(gb, DType::F16));
  EXPECT_CLOSE(MUST(zt::group_norm(g16, 4, &gw16, &gb16, 1e-6)), fx("norm", "group_f16"), 1e-3, kF16Rel);
  auto gt = MUST(zt::transpose(gx, 2, 3));
  EXPECT_CLOSE(MUST(zt::group_norm(gt, 4, &gw, &gb, 1e-6)), fx("norm", "group_t"), 1e-5, 1e-5);
  EXPECT_FALSE(zt::group_norm(gx, 3, nullptr, nullptr, 1e-5).ok());
  EXPECT_FALSE(zt::group_norm_silu(gx, 3, nullptr, nullptr, 1e-5).ok());

  // group norm and SiLU in one pass: torch's numbers, and the bits of the
  // two calls for every float dtype and a strided input
  {
    auto sx = fx("norm", "gsx"), sw = fx("norm", "gsw"), sb = fx("norm", "gsb");
    EXPECT_CLOSE(MUST(zt::group_norm_silu(sx, 2, &sw, &sb, 1e-5)), fx("norm", "group_silu"), 1e-5, 1e-5);
    auto s16 = MUST(zt::to_dtype(sx, DType::F16)), sw16 = MUST(zt::to_dtype(sw, DType::F16)),
         sb16 = MUST(zt::to_dtype(sb, DType::F16));
    EXPECT_CLOSE(MUST(zt::group_norm_silu(s16, 2, &sw16, &sb16, 1e-5)), fx("norm", "group_silu_f16"), 1e-3, kF16Rel);
    auto st = MUST(zt::transpose(sx, 2, 3));
    for (const Tensor& in : {sx, st}) {
      for (DType dt : {DType::F32, DType::F16, DType::BF16, DType::F64}) {
        SCOPED_TRACE(zt::dtype_name(dt));
        auto xd = MUST(zt::to_dtype(in, dt)), wd = MUST(zt::to_dtype(sw, dt)), bd = MUST(zt::to_dtype(sb, dt));
        EXPECT_EQ(MUST(zt::to_bytes(MUST(zt::group_norm_silu(xd, 2, &wd, &bd, 1e-5)))),
                  MUST(zt::to_bytes(MUST(zt::silu(MUST(zt::group_norm(xd, 2, &wd, &bd, 1e-5)))))));
        EXPECT_EQ(MUST(zt::to_bytes(MUST(zt::group_norm_silu(xd, 2, nullptr, nullptr, 1e-5)))),
                  MUST(zt::to_bytes(MUST(zt::silu(MUST(zt::group_norm(xd, 2, nullptr, nullptr, 1e-5)))))));
      }
    }
  }

  auto lx = fx("norm", "lx"), lw = fx("norm", "lw"), lb = fx("norm", "lb");
  EXPECT_CLOSE(MUST(zt::layer_norm(lx, &lw, &lb, 1e-5)), fx("norm", "layer"), 1e-5, 1e-5);
  EXPECT_CLOSE(MUST(zt::layer_norm(lx, nullptr, nullptr, 1e-6)), fx("norm", "layer_noaffine"), 1e-5, 1e-5);
  auto lbf = MUST(zt::to_dtype(lx, DType::BF16)), lwbf = MUST(zt::to_dtype(lw, DType::BF16)),
       lbbf = MUST(zt::to_dtype(lb, DType::BF16));
  EXPECT_CLOSE(MUST(zt::layer_norm(lbf, &lwbf, &lbbf, 1e-5)), fx("norm", "layer_bf_bf16"), 2e-2, kBF16Rel);
  auto l16 = MUST(zt::to_dtype(lx, DType::F16)), lw16 = MUST(zt::to_dtype(lw, DType::F16)),
       lb16 = MUST(zt::to_dtype(lb, DType::F16));
  EXPECT_CLOSE(MUST(zt::layer_norm(l16, &lw16, &lb16, 1e-5)), fx("norm", "layer_f16"), 1e-3, kF16Rel);
  EXPECT_CLOSE(MUST(zt::rms_norm(lx, &lw, 1e-6)), fx("norm", "rms"), 1e-5, 1e-5);
}

TEST(TensorReference, SoftmaxVariants) {
  auto x = fx("softmax", "x");
  EXPECT_CLOSE(MUST(zt::softmax(x)), fx("softmax", "plain"), 1e-6, 1e-5);
  zt::SoftmaxOptions o;
  o.scale = 0.3;
  EXPECT_CLOSE(MUST(zt::softmax(x, o)), fx("softmax", "scaled"), 1e-6, 1e-5);
  auto bias = fx("softmax", "bias");
  o.bias = &bias;
  EXPECT_CLOSE(MUST(zt::softmax(x, o)), fx("softmax", "biased"), 1e-6, 1e-5);
  zt::SoftmaxOptions s16;
  s16.scale = 0.3;
  auto r16 = MUST(zt::softmax(MUST(zt::to_dtype(x, DType::F16)), s16));
  EXPECT_EQ(r16.dtype(), DType::F16);
  EXPECT_CLOSE(r16, fx("softmax", "f16"), 1e-4, kF16Rel);
  EXPECT_CLOSE(MUST(zt::softmax(MUST(zt::to_dtype(x, DType::BF16)))), fx("softmax", "bf_bf16"), 1e-3, kBF16Rel);
  EXPECT_CLOSE(MUST(zt::log_softmax(x)), fx("softmax", "log"), 1e-5, 1e-5);
  zt::SoftmaxOptions c;
  c.causal = true;
  EXPECT_CLOSE(MUST(zt::softmax(x, c)), fx("softmax", "causal"), 1e-6, 1e-5);
  auto xt = MUST(zt::transpose(x, 2, 3));
  EXPECT_CLOSE(MUST(zt::softmax(xt)), fx("softmax", "t"), 1e-6, 1e-5);
  auto sq = fx("softmax", "sq"), mask = fx("softmax", "clip_mask");
  zt::SoftmaxOptions cm;
  cm.bias = &mask;
  EXPECT_CLOSE(MUST(zt::softmax(sq, cm)), fx("softmax", "clip"), 1e-6, 1e-5);
}

TEST(TensorReference, NearestUpsamplingToAnySize) {
  auto x = fx("upsample", "x");
  for (auto [h, w] : std::vector<std::pair<int, int>>{{11, 13}, {10, 14}, {3, 4}, {5, 7}, {9, 21}}) {
    SCOPED_TRACE(std::to_string(h) + "x" + std::to_string(w));
    EXPECT_CLOSE(MUST(zt::upsample_nearest2d(x, h, w)),
                 fx("upsample", "out_" + std::to_string(h) + "x" + std::to_string(w)), 0, 0);
  }
  // many rows, split across threads; every element size; a strided input
  auto xl = fx("upsample", "xl");
  auto xt = MUST(zt::transpose(MUST(zt::contiguous(MUST(zt::transpose(xl, 2, 3)))), 2, 3));
  ASSERT_FALSE(xt.is_contiguous());
  for (auto [h, w] : std::vector<std::pair<int, int>>{{18, 20}, {17, 23}}) {
    const std::string size = std::to_string(h) + "x" + std::to_string(w);
    SCOPED_TRACE(size);
    auto want = fx("upsample", "outl_" + size);
    EXPECT_CLOSE(MUST(zt::upsample_nearest2d(xl, h, w)), want, 0, 0);
    EXPECT_CLOSE(MUST(zt::upsample_nearest2d(xt, h, w)), want, 0, 0);
    for (DType dt : {DType::F16, DType::F64, DType::U8}) {
      SCOPED_TRACE(zt::dtype_name(dt));
      EXPECT_EQ(MUST(zt::to_bytes(MUST(zt::upsample_nearest2d(MUST(zt::to_dtype(xl, dt)), h, w)))),
                MUST(zt::to_bytes(MUST(zt::to_dtype(want, dt)))));
    }
  }
}

TEST(TensorReference, EmbeddingAndRotary) {
  auto table = fx("embedding", "table"), ids = fx("embedding", "ids");
  EXPECT_CLOSE(MUST(zt::embedding(ids, table)), fx("embedding", "out"), 0, 0);
  auto bad = MUST(zt::from_host(std::span<const std::int64_t>(std::vector<std::int64_t>{1, 10}), Shape{2}));
  auto r = zt::embedding(bad, table);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("out of range"), std::string::npos);

  auto x = fx("rope", "x"), c = fx("rope", "cos"), s = fx("rope", "sin");
  EXPECT_CLOSE(MUST(zt::rope_interleaved(x, c, s)), fx("rope", "interleaved"), 1e-6, 1e-6);
  EXPECT_CLOSE(MUST(zt::rope_half(x, c, s)), fx("rope", "half"), 1e-6, 1e-6);
}

TEST(TensorReference, PlainAttention) {
  auto q = fx("attn", "q"), k = fx("attn", "k"), v = fx("attn", "v");
  zt::AttentionOptions o;
  o.scale = 0.25;
  EXPECT_CLOSE(MUST(zt::attention(q, k, v, o)), fx("attn", "out"), 1e-5, 1e-5);
  o.causal = true;
  EXPECT_CLOSE(MUST(zt::attention(q, k, v, o)), fx("attn", "causal"), 1e-5, 1e-5);
}

// The fused kernel against torch on the same f16 inputs, and against the
// plain path: query and key lengths differ, strided inputs included.
TEST(TensorReference, FusedAttention) {
  auto q = fx("flash", "q"), k = fx("flash", "k"), v = fx("flash", "v");
  auto out = MUST(zt::flash_attention(q, k, v, 0.125f, false));
  EXPECT_EQ(out.dtype(), DType::F16);
  EXPECT_EQ(out.shape(), q.shape());
  EXPECT_CLOSE(out, fx("flash", "out"), 2e-3, 1e-2);
  EXPECT_CLOSE(MUST(zt::flash_attention(q, k, v, 0.125f, true)), fx("flash", "causal"), 2e-3, 1e-2);
  // strided: keys stored (b, h, t, d) and viewed as (b, t, h, d)
  auto kt = MUST(zt::transpose(MUST(zt::contiguous(MUST(zt::transpose(k, 1, 2)))), 1, 2));
  ASSERT_FALSE(kt.is_contiguous());
  EXPECT_CLOSE(MUST(zt::flash_attention(q, kt, v, 0.125f, false)), fx("flash", "out"), 2e-3, 1e-2);
  // plain path on (b, h, t, d) agrees within the stated tolerance
  zt::AttentionOptions o;
  o.scale = 0.125;
  auto qp = MUST(zt::transpose(q, 1, 2)), kp = MUST(zt::transpose(k, 1, 2)), vp = MUST(zt::transpose(v, 1, 2));
  auto plain = MUST(zt::transpose(MUST(zt::attention(qp, kp, vp, o)), 1, 2));
  EXPECT_CLOSE(out, plain, 2e-3, 1e-2);
  EXPECT_FALSE(zt::flash_attention(MUST(zt::to_dtype(q, DType::F32)), k, v, 0.125f, false).ok());
}

// Queries at the end of a cache against tests/reference/causal_attention.py
// (numpy, float64): grouped key/value heads, a query offset into the keys,
// a sliding window, several query and key tiles, a head size that is no
// multiple of 8; the keys also as the cache holds them, (b, hk, t, d) viewed
// as (b, t, hk, d) (read in place), and with strided head dimensions (widened
// first). Arguments outside the operation are refused.
TEST(TensorReference, CausalAttentionOverACache) {
  for (const CausalCase& c : kCausalCases) {
    SCOPED_TRACE(c.name);
    auto cx = [&](const char* part) { return causal_fixture(c, part); };
    const Tensor q = cx("q"), k = cx("k"), v = cx("v"), want = cx("out");
    const float scale = 1.0f / std::sqrt(static_cast<float>(q.dim(3)));
    const Tensor got = MUST(zt::causal_attention(q, k, v, scale, c.window));
    ASSERT_EQ(got.dtype(), DType::F32);
    ASSERT_EQ(got.shape(), q.shape());
    EXPECT_CLOSE(got, want, 1e-5, 1e-4);
    auto cache_layout = [](const Tensor& t) { return MUST(zt::transpose(MUST(zt::contiguous(MUST(zt::transpose(t, 1, 2)))), 1, 2)); };
    EXPECT_CLOSE(MUST(zt::causal_attention(q, cache_layout(k), cache_layout(v), scale, c.window)), want, 1e-5, 1e-4);
    // head dimensions that are not unit-stride take the widened copy
    auto spread = [](const Tensor& t) { return MUST(zt::transpose(MUST(zt::contiguous(MUST(zt::transpose(t, 2, 3)))), 2, 3)); };
    EXPECT_CLOSE(MUST(zt::causal_attention(q, spread(k), spread(v), scale, c.window)), want, 1e-5, 1e-4);
  }
  const Tensor q = MUST(zt::zeros(Shape{1, 4, 4, 8}, DType::F32)), k = MUST(zt::zeros(Shape{1, 6, 2, 8}, DType::F32));
  const Tensor k3 = MUST(zt::zeros(Shape{1, 6, 3, 8}, DType::F32)), few = MUST(zt::zeros(Shape{1, 3, 2, 8}, DType::F32));
  const Tensor q16 = MUST(zt::to_dtype(q, DType::F16)), k16 = MUST(zt::to_dtype(k, DType::F16));
  struct Bad {
    const char* what;
    zelv::Result<Tensor> r;
  };
  const Bad bad[] = {
      {"f16", zt::causal_attention(q16, k16, k16, 1.0f)},
      {"3 key heads for 4", zt::causal_attention(q, k3, k3, 1.0f)},
      {"more queries than keys", zt::causal_attention(q, few, few, 1.0f)},
      {"negative window", zt::causal_attention(q, k, k, 1.0f, -1)},
      {"scale not finite", zt::causal_attention(q, k, k, std::nanf(""))},
  };
  for (const Bad& b : bad) EXPECT_FALSE(b.r.ok()) << b.what;
}

TEST(TensorReference, LayoutOpsAgainstTorch) {
  auto x = fx("views", "x");
  EXPECT_CLOSE(MUST(zt::repeat(x, {2, 1, 3})), fx("views", "repeat"), 0, 0);
  EXPECT_CLOSE(MUST(zt::repeat(x, {2, 1, 1, 2})), fx("views", "repeat4"), 0, 0);
  auto p6 = fx("views", "p6");
  EXPECT_CLOSE(MUST(zt::contiguous(MUST(zt::permute(p6, {5, 3, 0, 2, 4, 1})))), fx("views", "p6_perm"), 0, 0);
  EXPECT_CLOSE(MUST(zt::pad2d(x, 1, 2, 0, 3)), fx("views", "pad"), 0, 0);
  auto y = fx("views", "y");
  EXPECT_CLOSE(MUST(zt::cat({x, y}, 1)), fx("views", "cat1"), 0, 0);
  EXPECT_CLOSE(MUST(zt::stack({x, MUST(zt::mul(x, 2.0))}, 1)), fx("views", "stack1"), 0, 0);
  auto pieces = MUST(zt::chunk(y, 3, 1));
  ASSERT_EQ(pieces.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_CLOSE(pieces[i], fx("views", "chunk" + std::to_string(i)), 0, 0);
  EXPECT_CLOSE(MUST(zt::narrow(y, 1, 1, 3)), fx("views", "narrow"), 0, 0);
  EXPECT_CLOSE(MUST(zt::select(y, 2, 3)), fx("views", "select"), 0, 0);
  EXPECT_CLOSE(MUST(zt::contiguous(MUST(zt::transpose(y, 0, 2)))), fx("views", "transpose"), 0, 0);
  EXPECT_CLOSE(MUST(zt::flatten(y, 1)), fx("views", "flatten"), 0, 0);
  EXPECT_CLOSE(MUST(zt::broadcast_to(MUST(zt::unsqueeze(x, 2)), {2, 3, 5, 4})), fx("views", "unsqueeze"), 0, 0);
  auto ops = MUST(zt::stack({MUST(zt::add(x, 1.5)), MUST(zt::sub(x, 0.25)), MUST(zt::mul(x, -3.0)), MUST(zt::div(x, 7.0))}, 0));
  EXPECT_CLOSE(ops, fx("views", "scalar_ops"), 0, 1e-7);
  EXPECT_CLOSE(MUST(zt::zeros({2, 3}, DType::F32)), fx("views", "zeros"), 0, 0);
  EXPECT_CLOSE(MUST(zt::arange(-3, 7, 0.5, DType::F32)), fx("views", "arange"), 0, 0);
}

TEST(TensorReference, ResidualBlock) {
  auto g = [](const std::string& n) { return fx("resblock", n); };
  auto x = g("x");
  auto n1w = g("n1w"), n1b = g("n1b"), c1w = g("c1w"), c1b = g("c1b");
  auto n2w = g("n2w"), n2b = g("n2b"), c2w = g("c2w"), c2b = g("c2b");
  const auto p = zt::Conv2dParams::symmetric(1, 1);
  auto h = MUST(zt::conv2d(MUST(zt::silu(MUST(zt::group_norm(x, 4, &n1w, &n1b, 1e-5)))), c1w, &c1b, p));
  h = MUST(zt::conv2d(MUST(zt::silu(MUST(zt::group_norm(h, 4, &n2w, &n2b, 1e-5)))), c2w, &c2b, p));
  EXPECT_CLOSE(MUST(zt::add(x, h)), g("out"), 2e-5, 1e-5);
}

TEST(TensorReference, TransformerBlock) {
  auto g = [](const std::string& n) { return fx("xblock", n); };
  auto x = g("x");
  auto ln1w = g("ln1w"), ln1b = g("ln1b"), ln2w = g("ln2w"), ln2b = g("ln2b");
  auto wq = g("wq"), wk = g("wk"), wv = g("wv"), wo = g("wo"), bo = g("bo");
  auto w1 = g("w1"), b1 = g("b1"), w2 = g("w2"), b2 = g("b2");
  auto heads = [](const Tensor& t) { return MUST(zt::transpose(MUST(zt::reshape(t, {2, 10, 4, 8})), 1, 2)); };
  auto n = MUST(zt::layer_norm(x, &ln1w, &ln1b, 1e-5));
  zt::AttentionOptions o;
  o.scale = 1.0 / std::sqrt(8.0);
  auto att = MUST(zt::attention(heads(MUST(zt::linear(n, wq))), heads(MUST(zt::linear(n, wk))),
                                heads(MUST(zt::linear(n, wv))), o));
  auto merged = MUST(zt::reshape(MUST(zt::transpose(att, 1, 2)), {2, 10, 32}));
  auto t1 = MUST(zt::add(x, MUST(zt::linear(merged, wo, &bo))));
  auto ff = MUST(zt::linear(MUST(zt::gelu_erf(MUST(zt::linear(MUST(zt::layer_norm(t1, &ln2w, &ln2b, 1e-5)), w1, &b1)))),
                            w2, &b2));
  EXPECT_CLOSE(MUST(zt::add(t1, ff)), g("out"), 2e-5, 1e-5);
}

// The fused kernel agrees with the plain path (itself checked against
// torch) over odd shapes: head sizes that are not a multiple of the vector
// width, query and key counts below and above one tile, batches and heads.
TEST(TensorReference, FusedAttentionOddShapes) {
  struct Case {
    std::int64_t b, tq, tk, h, d;
    bool causal;
  } cases[] = {
      {1, 1, 1, 1, 8, false}, {2, 70, 5, 3, 40, false}, {1, 65, 129, 2, 64, true},
      {1, 130, 130, 1, 24, true}, {3, 7, 77, 4, 16, false}, {1, 64, 64, 2, 80, false},
  };
  ASSERT_TRUE(zt::manual_seed(zt::Device::cpu(), 5).ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.tq) + "x" + std::to_string(c.tk) + " d" + std::to_string(c.d));
    auto q = MUST(zt::randn({c.b, c.tq, c.h, c.d}, DType::F16));
    auto k = MUST(zt::randn({c.b, c.tk, c.h, c.d}, DType::F16));
    auto v = MUST(zt::randn({c.b, c.tk, c.h, c.d}, DType::F16));
    const float scale = 1.0f / std::sqrt(static_cast<float>(c.d));
    auto fused = MUST(zt::flash_attention(q, k, v, scale, c.causal));
    zt::AttentionOptions o;
    o.scale = scale;
    o.causal = c.causal;
    auto f32 = [](const Tensor& t) { return MUST(zt::transpose(MUST(zt::to_dtype(t, DType::F32)), 1, 2)); };
    auto plain = MUST(zt::to_dtype(MUST(zt::transpose(MUST(zt::attention(f32(q), f32(k), f32(v), o)), 1, 2)), DType::F16));
    EXPECT_CLOSE(fused, plain, 2e-3, 1e-2);
  }
}

// A network-sized convolution (the optimised path) against a direct sum in
// f64 at sampled output positions, with padding on every border.
TEST(TensorReference, LargeConvolutionSpotCheck) {
  ASSERT_TRUE(zt::manual_seed(zt::Device::cpu(), 11).ok());
  const std::int64_t c = 64, co = 64, h = 48, w = 48;
  auto x = MUST(zt::randn({1, c, h, w}, DType::F32));
  auto wt = MUST(zt::randn({co, c, 3, 3}, DType::F32, zt::Device::cpu(), 0, 0.05));
  auto b = MUST(zt::randn({co}, DType::F32));
  for (std::int64_t stride : {1, 2}) {
    SCOPED_TRACE(stride);
    auto y = MUST(zt::conv2d(x, wt, &b, zt::Conv2dParams::symmetric(stride, 1)));
    const auto xv = vec_f64(x), wv = vec_f64(wt), bv = vec_f64(b), yv = vec_f64(y);
    const std::int64_t oh = y.dim(2), ow = y.dim(3);
    for (std::int64_t o : {0L, 17L, 63L})
      for (std::int64_t oy : {0L, oh / 2, oh - 1})
        for (std::int64_t ox : {0L, 5L, ow - 1}) {
          double acc = bv[static_cast<std::size_t>(o)];
          for (std::int64_t ci = 0; ci < c; ++ci)
            for (std::int64_t ky = 0; ky < 3; ++ky)
              for (std::int64_t kx = 0; kx < 3; ++kx) {
                const std::int64_t iy = oy * stride - 1 + ky, ix = ox * stride - 1 + kx;
                if (iy < 0 || iy >= h || ix < 0 || ix >= w) continue;
                acc += xv[static_cast<std::size_t>((ci * h + iy) * w + ix)] *
                       wv[static_cast<std::size_t>(((o * c + ci) * 3 + ky) * 3 + kx)];
              }
          EXPECT_NEAR(yv[static_cast<std::size_t>((o * oh + oy) * ow + ox)], acc, 1e-4) << o << "," << oy << "," << ox;
        }
  }
  // f16 operands are widened exactly: the f16 convolution is the f32
  // convolution of the widened operands, rounded once.
  auto x16 = MUST(zt::to_dtype(x, DType::F16)), w16 = MUST(zt::to_dtype(wt, DType::F16)),
       b16 = MUST(zt::to_dtype(b, DType::F16));
  const auto p = zt::Conv2dParams::symmetric(1, 1);
  auto half = MUST(zt::conv2d(x16, w16, &b16, p));
  auto b32 = MUST(zt::to_dtype(b16, DType::F32));
  auto wide = MUST(zt::conv2d(MUST(zt::to_dtype(x16, DType::F32)), MUST(zt::to_dtype(w16, DType::F32)), &b32, p));
  EXPECT_EQ(MUST(zt::to_bytes(half)), MUST(zt::to_bytes(MUST(zt::to_dtype(wide, DType::F16)))));
}

// Channel counts that are not multiples of the processor's block of 8, a
// batch of two and odd sizes, against a direct sum in f64 at every output:
// the last block's unused lanes are zeros on the way in and left out on the
// way out. A convolution of NaNs of the padded channel count runs first, so
// a reused buffer holds NaNs in those lanes unless they are written. The
// 1x1 kernels are products: 13 outputs of two samples are two blocks of 6
// rows and one row left over, each output starting from its channel's
// bias; 700 input channels are three depth blocks, each read from its
// place in the kept packed kernel, and 200 outputs two row blocks at one
// thread (each block's part of the kept kernel copied); the 1x1 ones give
// the same bits at one thread; with a residual, the bits of the
// convolution then the sum.
TEST(TensorReference, ConvolutionPartialChannelBlocks) {
  ASSERT_TRUE(zt::manual_seed(zt::Device::cpu(), 12).ok());
  struct C {
    std::int64_t n, c, h, w, co, k, stride, pad;
  };
  const C cases[] = {{2, 12, 37, 29, 20, 3, 1, 1}, {1, 20, 81, 65, 13, 3, 2, 1}, {1, 60, 47, 45, 36, 1, 1, 0},
                     {2, 5, 64, 61, 11, 3, 1, 1}, {2, 20, 9, 11, 13, 1, 1, 0}, {2, 700, 9, 11, 13, 1, 1, 0},
                     {1, 700, 5, 7, 200, 1, 1, 0}};
  for (const C& c : cases) {
    SCOPED_TRACE(std::to_string(c.c) + " -> " + std::to_string(c.co));
    const std::int64_t cp = (c.c + 7) / 8 * 8, cop = (c.co + 7) / 8 * 8;
    auto nan_x = MUST(zt::full({c.n, cp, c.h, c.w}, std::nan(""), DType::F32));
    auto nan_w = MUST(zt::full({cop, cp, c.k, c.k}, std::nan(""), DType::F32));
    (void)MUST(zt::conv2d(nan_x, nan_w, nullptr, zt::Conv2dParams::symmetric(c.stride, c.pad)));
    auto x = MUST(zt::randn({c.n, c.c, c.h, c.w}, DType::F32));
    auto wt = MUST(zt::randn({c.co, c.c, c.k, c.k}, DType::F32, zt::Device::cpu(), 0, 0.1));
    auto b = MUST(zt::randn({c.co}, DType::F32));
    auto y = MUST(zt::conv2d(x, wt, &b, zt::Conv2dParams::symmetric(c.stride, c.pad)));
    const std::int64_t oh = (c.h + 2 * c.pad - c.k) / c.stride + 1, ow = (c.w + 2 * c.pad - c.k) / c.stride + 1;
    ASSERT_EQ(y.shape(), (zt::Shape{c.n, c.co, oh, ow}));
    const auto xv = vec_f64(x), wv = vec_f64(wt), bv = vec_f64(b), yv = vec_f64(y);
    std::int64_t bad = 0;
    for (std::int64_t ni = 0; ni < c.n; ++ni)
      for (std::int64_t o = 0; o < c.co; ++o)
        for (std::int64_t oy = 0; oy < oh; ++oy)
          for (std::int64_t ox = 0; ox < ow; ++ox) {
            double acc = bv[static_cast<std::size_t>(o)];
            for (std::int64_t ci = 0; ci < c.c; ++ci)
              for (std::int64_t ky = 0; ky < c.k; ++ky)
                for (std::int64_t kx = 0; kx < c.k; ++kx) {
                  const std::int64_t iy = oy * c.stride - c.pad + ky, ix = ox * c.stride - c.pad + kx;
                  if (iy < 0 || iy >= c.h || ix < 0 || ix >= c.w) continue;
                  acc += xv[static_cast<std::size_t>(((ni * c.c + ci) * c.h + iy) * c.w + ix)] *
                         wv[static_cast<std::size_t>(((o * c.c + ci) * c.k + ky) * c.k + kx)];
                }
            const double got = yv[static_cast<std::size_t>(((ni * c.co + o) * oh + oy) * ow + ox)];
            if (!(std::abs(got - acc) <= 1e-4 + 1e-5 * std::abs(acc)) && bad++ < 5)
              ADD_FAILURE() << "at " << ni << "," << o << "," << oy << "," << ox << ": " << got << " vs " << acc;
          }
    EXPECT_EQ(bad, 0);
    if (c.k == 1) {
      zt::set_num_threads(1);  // the one-thread cut, the same bits
      EXPECT_EQ(MUST(zt::to_bytes(MUST(zt::conv2d(x, wt, &b, zt::Conv2dParams::symmetric(1, 0))))),
                MUST(zt::to_bytes(y)));
      zt::set_num_threads(0);
      auto r = MUST(zt::randn(y.shape(), DType::F32));
      EXPECT_EQ(MUST(zt::to_bytes(MUST(zt::conv2d_add(x, wt, &b, r, zt::Conv2dParams::symmetric(1, 0))))),
                MUST(zt::to_bytes(MUST(zt::add(r, y)))));
    }
  }
}

// 1x1 convolutions on f32 inputs with kernels the product cannot read in
// place (f16, bf16, a strided f32 view): the bits of the kernel widened
// first, at every call. Every kernel (the contiguous f32 one too) is packed
// once and kept while it lives (no more memory on the second call), given
// back with it; with no budget for kept kernels it is packed at every call,
// to the same bits. With a residual (contiguous, or a transposed view), at
// one and three threads: the bits of conv2d then add, also where the depth
// spans several blocks (the sum goes onto the last one only) and at edge
// rows and columns (13 and 70 outputs: a last panel of 1 and 4 rows).
TEST(TensorReference, PointwiseKernelsKeptAndResidualAdded) {
  ASSERT_TRUE(zt::manual_seed(zt::Device::cpu(), 57).ok());
  zt::release_cached_memory();  // no other test's kept kernels: the budget of none below drops every one
  struct C {
    std::int64_t n, c, side, co;
  };
  const C cases[] = {{1, 40, 16, 24}, {2, 700, 9, 13}, {1, 96, 33, 70}};
  const auto p = zt::Conv2dParams::symmetric(1, 0);
  auto bits = [](const Tensor& t) { return MUST(zt::to_bytes(t)); };
  for (const C& c : cases) {
    SCOPED_TRACE(std::to_string(c.c) + " -> " + std::to_string(c.co) + " at " + std::to_string(c.side));
    auto x = MUST(zt::randn({c.n, c.c, c.side, c.side}, DType::F32));
    auto w32 = MUST(zt::randn({c.co, c.c, 1, 1}, DType::F32, zt::Device::cpu(), 0, 0.1));
    auto b = MUST(zt::randn({c.co}, DType::F32));
    auto r = MUST(zt::randn({c.n, c.co, c.side, c.side}, DType::F32));
    auto rt = MUST(zt::transpose(MUST(zt::contiguous(MUST(zt::transpose(r, 2, 3)))), 2, 3));
    ASSERT_FALSE(rt.is_contiguous());
    for (int kind = 0; kind < 3; ++kind) {
      SCOPED_TRACE(kind);
      const std::size_t base = zt::processor_kept_kernel_bytes();
      {
        // the kernel the product cannot read in place, and its f32 copy
        Tensor w, wide;
        if (kind < 2) {
          w = MUST(zt::to_dtype(w32, kind == 0 ? DType::F16 : DType::BF16));
          wide = MUST(zt::to_dtype(w, DType::F32));
        } else {
          auto t = MUST(zt::contiguous(MUST(zt::permute(w32, {1, 0, 2, 3}))));
          w = MUST(zt::permute(t, {1, 0, 2, 3}));
          ASSERT_FALSE(w.is_contiguous());
          wide = MUST(zt::contiguous(w));  // a copy that goes with the block
        }
        // the packed product's copy: 6-row panels (the last padded) and 8
        // spare floats; oneDNN's reordered kernels (without AVX2) at least
        // the dense size, where the shape takes oneDNN
        const auto dense_bytes = static_cast<std::size_t>(c.co * c.c * 4);
        const auto packed_bytes = static_cast<std::size_t>(((c.co + 5) / 6 * 6 * c.c + 8) * 4);
        const auto want = bits(MUST(zt::conv2d(x, wide, &b, p)));
        const auto want_r = bits(MUST(zt::add(r, MUST(zt::conv2d(x, wide, &b, p)))));
        const std::size_t wide_before = zt::processor_kept_kernel_bytes();
        if (zt::cpu::has_avx2()) {
          EXPECT_EQ(wide_before - base, packed_bytes) << "the f32 kernel's packed copy";
        }
        for (int threads : {1, 3}) {
          zt::set_num_threads(threads);
          EXPECT_EQ(bits(MUST(zt::conv2d(x, w, &b, p))), want) << threads << " threads";
          EXPECT_EQ(bits(MUST(zt::conv2d_add(x, w, &b, r, p))), want_r) << threads << " threads";
          EXPECT_EQ(bits(MUST(zt::conv2d_add(x, w, &b, rt, p))), want_r) << threads << " threads, strided";
          EXPECT_EQ(bits(MUST(zt::conv2d_add(x, wide, &b, r, p))), want_r) << threads << " threads, f32";
          EXPECT_EQ(bits(MUST(zt::conv2d_add(x, wide, nullptr, r, p))),
                    bits(MUST(zt::add(r, MUST(zt::conv2d(x, wide, nullptr, p))))))
              << threads << " threads, no bias";
        }
        // used again: the kept copy, no more memory
        const std::size_t kept = zt::processor_kept_kernel_bytes();
        if (zt::cpu::has_avx2()) {
          EXPECT_EQ(kept - wide_before, packed_bytes);
        } else if (kept != wide_before) {
          EXPECT_GE(kept - wide_before, dense_bytes);
        }
        EXPECT_EQ(bits(MUST(zt::conv2d(x, w, &b, p))), want);
        EXPECT_EQ(bits(MUST(zt::conv2d_add(x, w, &b, r, p))), want_r);
        EXPECT_EQ(zt::processor_kept_kernel_bytes(), kept);
        zt::set_num_threads(0);
        // no budget: nothing kept (the kept copies dropped), the kernels
        // packed at every call
        zt::cpu::conv_weight_cache_limit(0);
        for (int threads : {1, 3}) {
          zt::set_num_threads(threads);
          EXPECT_EQ(bits(MUST(zt::conv2d_add(x, w, &b, r, p))), want_r) << threads << " threads, none kept";
          EXPECT_EQ(bits(MUST(zt::conv2d(x, wide, &b, p))), want) << threads << " threads, f32, none kept";
        }
        EXPECT_EQ(zt::processor_kept_kernel_bytes(), 0u);
        zt::cpu::conv_weight_cache_limit(std::size_t{2} << 30);
        zt::set_num_threads(0);
      }
      // the kernels are gone, and their copies with them
      EXPECT_EQ(zt::processor_kept_kernel_bytes(), base);
    }
  }
}

// Convolutions the processor cuts into bands of output rows and groups of
// output channels: 272 outputs (two groups) from a partial input channel
// block with a residual, in f32 and f16; stride 2 padded on two sides only,
// without bias; dilation 2. Ragged last bands in each.
TEST(TensorReference, BandedConvolutions) {
  auto h = [](const Tensor& t) { return MUST(zt::to_dtype(t, DType::F16)); };
  {
    const Tensor x = fx("tconv", "split_x"), w = fx("tconv", "split_w"), b = fx("tconv", "split_b"),
                 r = fx("tconv", "split_r");
    const auto p = zt::Conv2dParams::symmetric(1, 1);
    const double tol = kF32Abs * 4 * sqrt_len(w.numel() / w.dim(0));
    const Tensor got = MUST(zt::conv2d_add(x, w, &b, r, p));
    EXPECT_CLOSE(got, fx("tconv", "split_out"), tol, kF32Rel);
    EXPECT_EQ(MUST(zt::to_bytes(got)), MUST(zt::to_bytes(MUST(zt::add(r, MUST(zt::conv2d(x, w, &b, p)))))));
    const Tensor b16 = h(b);
    const Tensor got16 = MUST(zt::conv2d_add(h(x), h(w), &b16, h(r), p));
    ASSERT_EQ(got16.dtype(), DType::F16);
    EXPECT_CLOSE(got16, fx("tconv", "split_out_f16"), 4e-3, 2 * kF16Rel);
    // f32 input on an f16 kernel: the kernel widened first
    EXPECT_EQ(MUST(zt::to_bytes(MUST(zt::conv2d(x, h(w), &b, p)))),
              MUST(zt::to_bytes(MUST(zt::conv2d(x, MUST(zt::to_dtype(h(w), DType::F32)), &b, p)))));
  }
  {
    const Tensor x = fx("tconv", "asym_x"), w = fx("tconv", "asym_w");
    zt::Conv2dParams p;
    p.stride_h = p.stride_w = 2;
    p.pad_left = 1;
    p.pad_bottom = 1;
    EXPECT_CLOSE(MUST(zt::conv2d(x, w, nullptr, p)), fx("tconv", "asym_out"),
                 kF32Abs * 4 * sqrt_len(w.numel() / w.dim(0)), kF32Rel);
  }
  {
    const Tensor x = fx("tconv", "dil_x"), w = fx("tconv", "dil_w"), b = fx("tconv", "dil_b");
    zt::Conv2dParams p = zt::Conv2dParams::symmetric(1, 2);
    p.dilation_h = p.dilation_w = 2;
    EXPECT_CLOSE(MUST(zt::conv2d(x, w, &b, p)), fx("tconv", "dil_out"), kF32Abs * 4 * sqrt_len(w.numel() / w.dim(0)),
                 kF32Rel);
  }
}
