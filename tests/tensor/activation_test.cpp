// Activations: the error-function GELU against the C library's erf/erfc over
// the whole float range, special values of every GELU-like activation,
// results independent of thread count and of where a run is split, and the
// fused gated GELU against the separate operations.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include "test_util.hpp"

using zt::DType;
using zt::Shape;
using zt::Tensor;

namespace {

float bits_to_float(std::uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}
std::uint32_t float_bits(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// x Phi(x) in double: 1 + erf on the positive side, erfc on the negative
// side (no cancellation in the tail).
double gelu_ref(double x) {
  constexpr double kInvSqrt2 = 0.70710678118654752440;
  return x >= 0 ? 0.5 * x * (1.0 + std::erf(x * kInvSqrt2)) : 0.5 * x * std::erfc(-x * kInvSqrt2);
}

// Distance in units of the last place of the float nearest to `want`
// (subnormal spacing below the normal range).
double ulp_error(float got, double want) {
  const int e = want == 0 ? -126 : std::max(std::ilogb(want), -126);
  return std::abs(static_cast<double>(got) - want) / std::ldexp(1.0, e - 23);
}

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

}  // namespace

// 2^24 inputs spread over every bit pattern (one per 256 patterns, the low
// byte varied): both signs, every binade from the subnormals to the largest
// float, the tails, +-0, +-inf and NaNs.
TEST(TensorActivation, GeluErfWithinFourUlpOverTheFloatRange) {
  constexpr std::int64_t n = std::int64_t{1} << 24;
  std::vector<float> xs(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    const auto low = static_cast<std::uint32_t>((i * 2654435761u) >> 24) & 0xffu;
    xs[static_cast<std::size_t>(i)] = bits_to_float(static_cast<std::uint32_t>(i) << 8 | low);
  }
  xs[0] = 0.0f;
  xs[1u << 23] = -0.0f;
  xs[0x7f8000] = kInf;
  xs[0xff8000] = -kInf;
  const auto got = vec_f32(MUST(zt::gelu_erf(host_f32(xs, Shape{n}))));
  double worst = 0;
  float worst_x = 0;
  std::int64_t nans = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    const float x = xs[static_cast<std::size_t>(i)], y = got[static_cast<std::size_t>(i)];
    if (std::isnan(x)) {
      ASSERT_TRUE(std::isnan(y)) << "x bits " << std::hex << float_bits(x);
      ++nans;
      continue;
    }
    if (std::isinf(x)) continue;  // checked in the special-value table
    const double want = gelu_ref(x);
    ASSERT_FALSE(std::isnan(y)) << "x = " << x;
    const double e = ulp_error(y, want);
    if (e > worst) {
      worst = e;
      worst_x = x;
    }
  }
  EXPECT_GT(nans, 0);
  std::printf("gelu_erf: max error %.3f ulp (at x = %.9g) over %lld inputs\n", worst, static_cast<double>(worst_x),
              static_cast<long long>(n));
  EXPECT_LE(worst, 4.0) << "at x = " << worst_x;
}

TEST(TensorActivation, SpecialValues) {
  using Fn = zelv::Result<Tensor> (*)(const Tensor&);
  struct Case {
    const char* name;
    Fn fn;
  };
  const Case cases[] = {{"gelu_erf", zt::gelu_erf},
                        {"gelu_tanh", zt::gelu_tanh},
                        {"silu", zt::silu},
                        {"quick_gelu", zt::quick_gelu}};
  // +0, -0, +inf, -inf, NaN, the largest float, its negative, a subnormal
  const std::vector<float> x = {0.0f, -0.0f, kInf, -kInf, kNaN, 3.4028235e38f, -3.4028235e38f, 1e-40f};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 8 lanes of specials and a partial vector of the same values
    for (std::int64_t len : {8, 5}) {
      std::vector<float> in(x.begin(), x.begin() + len);
      const auto y = vec_f32(MUST(c.fn(host_f32(in, Shape{len}))));
      EXPECT_EQ(float_bits(y[0]), float_bits(0.0f));
      EXPECT_EQ(float_bits(y[1]), float_bits(-0.0f));
      EXPECT_EQ(y[2], kInf);
      EXPECT_EQ(y[3], 0.0f);  // the limit, not inf * 0
      EXPECT_TRUE(std::isnan(y[4]));
      if (len == 8) {
        EXPECT_EQ(y[5], 3.4028235e38f);
        EXPECT_EQ(y[6], 0.0f);
        EXPECT_NEAR(y[7], 0.5e-40f, 2e-45f);
      }
    }
  }
}

// Both GELU forms against their formulas in long double, from the far
// negative tail (where the result is a tiny fraction of x) to the positive
// side, in every dtype and through a strided view. The tanh form must not be
// computed as x (1 + tanh u) / 2: 1 + tanh u cancels as tanh u nears -1
// (1e-2 relative error from x = -4 in f32, nothing left from -8, and in f64
// nothing left from -20).
TEST(TensorActivation, GeluFormsAgainstLongDoubleInTheNegativeTail) {
  auto tanh_ref = [](long double x) {
    const long double u = 0.79788456080286535587989211986876373L * (x + 0.044715L * x * x * x);
    return x / (1.0L + std::exp(-2.0L * u));
  };
  auto erf_ref = [](long double x) { return 0.5L * x * std::erfc(-x * 0.70710678118654752440084436210484904L); };
  struct Form {
    const char* name;
    zelv::Result<Tensor> (*fn)(const Tensor&);
    long double (*ref)(long double);
  };
  const Form forms[] = {{"gelu_tanh", zt::gelu_tanh, +tanh_ref}, {"gelu_erf", zt::gelu_erf, +erf_ref}};
  struct Case {
    DType dt;
    double rel;    // the computation's and the result's rounding
    double floor;  // below the dtype's smallest steps; in f32 the tanh form's
                   // exp(-2u) overflows once the result is x / 2^128, so f32
                   // and bf16
                   // subnormal results may flush to zero
    double lo;     // the most negative input checked
  };
  const Case cases[] = {{DType::F32, 2e-5, 1e-37, -12.0},
                        {DType::F16, std::ldexp(1.0, -11) + 2e-5, std::ldexp(1.0, -25), -12.0},
                        {DType::BF16, std::ldexp(1.0, -8) + 2e-5, 1e-37, -12.0},
                        {DType::F64, 1e-12, 1e-300, -24.0}};
  for (const Form& f : forms) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(f.name) + " " + std::string(zt::dtype_name(c.dt)));
      std::vector<double> xs;
      for (double x = c.lo; x <= 6.0; x += 0.125) xs.push_back(x);
      const auto n = static_cast<std::int64_t>(xs.size());
      // every value twice, so that column 0 is a view with stride 2
      std::vector<double> pairs;
      for (double x : xs) pairs.insert(pairs.end(), {x, -x});
      auto wide = MUST(zt::to_dtype(MUST(zt::from_host(std::span<const double>(pairs), Shape{n, 2})), c.dt));
      auto dense = MUST(zt::contiguous(MUST(zt::narrow(wide, 1, 0, 1))));
      auto strided = MUST(zt::narrow(wide, 1, 0, 1));
      const auto in = vec_f64(dense);
      for (const Tensor& x : {dense, strided}) {
        const auto got = vec_f64(MUST(f.fn(x)));
        ASSERT_EQ(got.size(), in.size());
        for (std::size_t i = 0; i < in.size(); ++i) {
          const long double want = f.ref(static_cast<long double>(in[i]));
          const long double err = std::abs(static_cast<long double>(got[i]) - want);
          ASSERT_LE(err, c.rel * std::abs(want) + c.floor)
              << "x = " << in[i] << ": got " << got[i] << ", want " << static_cast<double>(want);
        }
      }
      // -inf gives -0, the limit; NaN stays NaN
      const std::vector<double> special = {-std::numeric_limits<double>::infinity(),
                                            std::numeric_limits<double>::quiet_NaN()};
      auto sx = MUST(zt::to_dtype(MUST(zt::from_host(std::span<const double>(special), Shape{2})), c.dt));
      const auto sy = vec_f64(MUST(f.fn(sx)));
      EXPECT_EQ(sy[0], 0.0);
      EXPECT_TRUE(std::signbit(sy[0]));
      EXPECT_TRUE(std::isnan(sy[1]));
    }
  }
}

// Every element's result depends on its value alone: the same bits at 1, 3
// and 8 threads, from a contiguous run, a strided view and runs starting at
// every offset within a vector.
TEST(TensorActivation, ResultsDoNotDependOnThreadsOrSplit) {
  ASSERT_TRUE(zt::manual_seed(zt::Device::cpu(), 11).ok());
  auto x = MUST(zt::mul(MUST(zt::randn({3, 4099, 13}, DType::F32)), 4.0));
  using Fn = zelv::Result<Tensor> (*)(const Tensor&);
  const Fn fns[] = {zt::gelu_erf, zt::gelu_tanh, zt::silu};
  auto run = [&] {
    std::vector<std::vector<std::uint8_t>> r;
    for (Fn f : fns) r.push_back(MUST(zt::to_bytes(MUST(f(x)))));
    r.push_back(MUST(zt::to_bytes(MUST(zt::geglu(MUST(zt::narrow(x, 2, 0, 12)), zt::GeluForm::Erf)))));
    // a column-major view: the same values in another walk
    auto xt = MUST(zt::transpose(MUST(zt::contiguous(MUST(zt::transpose(x, 0, 2)))), 0, 2));
    r.push_back(MUST(zt::to_bytes(MUST(zt::contiguous(MUST(zt::gelu_erf(xt)))))));
    return r;
  };
  std::vector<std::vector<std::vector<std::uint8_t>>> runs;
  for (int t : {1, 3, 8}) {
    zt::set_num_threads(t);
    runs.push_back(run());
  }
  zt::set_num_threads(0);
  EXPECT_EQ(runs[0], runs[1]);
  EXPECT_EQ(runs[0], runs[2]);
  EXPECT_EQ(runs[0][0], runs[0][4]);  // strided equals contiguous

  // runs starting at offsets 0..8 of a flat tensor: element i's bits equal
  // those of the whole run's element
  auto flat = MUST(zt::reshape(x, {-1}));
  const auto whole = vec_f32(MUST(zt::gelu_erf(flat)));
  for (std::int64_t off = 1; off <= 8; ++off) {
    const auto part = vec_f32(MUST(zt::gelu_erf(MUST(zt::narrow(flat, 0, off, 37)))));
    for (std::int64_t i = 0; i < 37; ++i)
      ASSERT_EQ(float_bits(part[static_cast<std::size_t>(i)]), float_bits(whole[static_cast<std::size_t>(off + i)]))
          << "offset " << off << " element " << i;
  }
}

// The fused gated GELU equals the separate narrow / gelu / mul ops: the
// same bits in f32, one rounding of the f32 result in f16 and bf16, and
// within one 16-bit rounding of the separate ops (which round twice).
TEST(TensorActivation, GegluMatchesSeparateOps) {
  ASSERT_TRUE(zt::manual_seed(zt::Device::cpu(), 5).ok());
  auto x32 = MUST(zt::mul(MUST(zt::randn({2, 77, 2 * 333}, DType::F32)), 3.0));
  struct Form {
    zt::GeluForm form;
    zelv::Result<Tensor> (*gelu)(const Tensor&);
  };
  for (const Form f : {Form{zt::GeluForm::Erf, zt::gelu_erf}, Form{zt::GeluForm::Tanh, zt::gelu_tanh}}) {
    auto separate = [&](const Tensor& x) {
      const auto n = x.dim(-1) / 2;
      return MUST(zt::mul(MUST(zt::narrow(x, -1, 0, n)), MUST(f.gelu(MUST(zt::narrow(x, -1, n, n))))));
    };
    auto fused = MUST(zt::geglu(x32, f.form));
    EXPECT_EQ(fused.shape(), (Shape{2, 77, 333}));
    EXPECT_EQ(MUST(zt::to_bytes(fused)), MUST(zt::to_bytes(separate(x32))));
    // a strided input (the halves of a transposed copy)
    auto xs = MUST(zt::transpose(MUST(zt::contiguous(MUST(zt::transpose(x32, 0, 1)))), 0, 1));
    EXPECT_EQ(MUST(zt::to_bytes(MUST(zt::geglu(xs, f.form)))), MUST(zt::to_bytes(fused)));
    for (DType dt : {DType::F16, DType::BF16}) {
      auto xh = MUST(zt::to_dtype(x32, dt));
      auto fh = MUST(zt::geglu(xh, f.form));
      EXPECT_EQ(fh.dtype(), dt);
      auto widened = MUST(zt::to_dtype(MUST(zt::geglu(MUST(zt::to_dtype(xh, DType::F32)), f.form)), dt));
      EXPECT_EQ(MUST(zt::to_bytes(fh)), MUST(zt::to_bytes(widened)));
      // one rounding of the product, and the intermediate rounding of gelu
      // (subnormal steps of f16 included) times the first half
      const auto a = vec_f32(fh), b = vec_f32(separate(xh));
      const auto first = vec_f32(MUST(zt::narrow(xh, -1, 0, 333)));
      const double unit = dt == DType::F16 ? std::ldexp(1.0, -10) : std::ldexp(1.0, -7);
      const double sub = dt == DType::F16 ? std::ldexp(1.0, -24) : 0.0;
      for (std::size_t i = 0; i < a.size(); ++i)
        ASSERT_LE(std::abs(a[i] - b[i]), unit * std::abs(b[i]) + sub * (1 + std::abs(first[i]))) << "element " << i;
    }
    auto x64 = MUST(zt::to_dtype(x32, DType::F64));
    EXPECT_EQ(MUST(zt::to_bytes(MUST(zt::geglu(x64, f.form)))), MUST(zt::to_bytes(separate(x64))));
  }
}

TEST(TensorActivation, GegluRejectsBadInput) {
  const struct {
    Tensor x;
    const char* text;
  } cases[] = {
      {MUST(zt::zeros({2, 5}, DType::F32)), "geglu: last dimension 5 is odd in [2, 5]"},
      {MUST(zt::zeros({2, 4}, DType::I64)), "geglu: unsupported dtype"},
      {MUST(zt::scalar(1.0, DType::F32)), "geglu: needs rank 1 or more"},
  };
  for (const auto& c : cases) {
    auto r = zt::geglu(c.x, zt::GeluForm::Erf);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(c.text), std::string::npos) << r.error();
  }
  // an empty last dimension gives an empty result
  EXPECT_EQ(MUST(zt::geglu(MUST(zt::zeros({3, 0}, DType::F32)), zt::GeluForm::Tanh)).shape(), (Shape{3, 0}));
}
