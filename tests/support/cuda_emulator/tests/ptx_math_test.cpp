// The CUDA math library run on the interpreter, against the host's libm
// within the maximum errors the CUDA programming guide states for each
// function (in units in the last place).
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/support/cuda_emulator/tests/ptx_test_util.hpp"

namespace zelv_cuda_emulator::test {
namespace {

template <class T>
double ulps(T got, double want) {
  if (std::isnan(want)) return std::isnan(got) ? 0 : 1e30;
  if (std::isinf(want)) return got == want ? 0 : 1e30;
  const T w = static_cast<T>(want);
  const double ulp = std::fabs(static_cast<double>(std::nextafter(w, std::numeric_limits<T>::infinity()) - w));
  return std::fabs(static_cast<double>(got) - want) / (ulp > 0 ? ulp : std::numeric_limits<T>::denorm_min());
}

std::vector<double> arguments() {
  // small and large arguments: the large ones take the slow argument reduction
  std::vector<double> v = {0.0, -0.0, 1e-300, 0.5, -1.0, 3.14159, 100.0, -1234.5678, 1e6, 3e10, -7.5e15, 1e22};
  for (int k = 0; k < 52; ++k) v.push_back(std::ldexp(static_cast<double>((k * 7919) % 1000) - 500.0, k % 20 - 6));
  return v;
}

TEST(Math, DoublePrecisionFunctionsWithinTheirStatedErrors) {
  const std::string text = test_ptx("math");
  ZELV_NEED_PTX(text);
  auto m = must_parse(text);
  ASSERT_TRUE(m);
  const std::vector<double> x = arguments();
  const int n = static_cast<int>(x.size());
  DevBuf dx(x), dout(x.size() * 6 * sizeof(double));
  Params p(*m->kernel("math_f64"));
  p.set(0, dx.addr()).set(1, dout.addr()).set(2, n);
  ASSERT_EQ(m->launch("math_f64", grid((n + 31) / 32, 32), p.span()), "");
  const auto out = dout.download<double>();
  for (int i = 0; i < n; ++i) {
    const double v = x[i];
    const double want[6] = {std::sin(v), std::cos(v), std::pow(std::fabs(v) + 0.5, 1.75), std::exp(v / 64),
                            std::log(std::fabs(v) + 1e-3), std::tanh(v / 100)};
    const double bound[6] = {2, 2, 2, 1, 1, 2};  // sin, cos, pow: 2; exp, log: 1; tanh: 2
    for (int f = 0; f < 6; ++f) {
      if (std::isinf(want[f]) && f == 3) continue;
      EXPECT_LE(ulps(out[i * 6 + f], want[f]), bound[f]) << "function " << f << " at " << v << ": " << out[i * 6 + f]
                                                         << " vs " << want[f];
    }
  }
}

TEST(Math, SinglePrecisionFunctionsWithinTheirStatedErrors) {
  const std::string text = test_ptx("math");
  ZELV_NEED_PTX(text);
  auto m = must_parse(text);
  ASSERT_TRUE(m);
  std::vector<float> x;
  for (double d : arguments()) x.push_back(static_cast<float>(d));
  const int n = static_cast<int>(x.size());
  DevBuf dx(x), dout(x.size() * 6 * sizeof(float));
  Params p(*m->kernel("math_f32"));
  p.set(0, dx.addr()).set(1, dout.addr()).set(2, n);
  ASSERT_EQ(m->launch("math_f32", grid((n + 63) / 64, 64), p.span()), "");
  const auto out = dout.download<float>();
  for (int i = 0; i < n; ++i) {
    const double v = x[i];
    if (std::isinf(x[i])) continue;
    // the kernel's own float roundings of the arguments (v / 64, |v| + 1e-3, 1 + |v|) are made here too
    const double q = static_cast<double>(x[i] / 64), l = static_cast<double>(std::fabs(x[i]) + 1e-3f);
    const double d = static_cast<double>(1.0f + std::fabs(x[i]));
    const double want[6] = {std::sin(v), std::cos(v), std::exp(q), std::log(l), std::exp(q), std::sqrt(std::fabs(v)) / d};
    // sinf, cosf, expf: 2 ulp; logf: 1; __expf: 2 + 1.16 * |x| ulp; the last one: sqrt and division
    // each exactly rounded
    const double bound[6] = {2, 2, 2, 1, 2 + 1.16 * std::fabs(q), 1.5};
    for (int f = 0; f < 6; ++f) {
      if (std::isinf(want[f]) || std::fabs(want[f]) > 3.4e38) continue;
      if (f == 4 && std::fabs(want[f]) < 1e-37) continue;  // __expf flushes subnormal results
      EXPECT_LE(ulps(out[i * 6 + f], want[f]), bound[f]) << "function " << f << " at " << v << ": " << out[i * 6 + f]
                                                         << " vs " << want[f];
    }
  }
}

}  // namespace
}  // namespace zelv_cuda_emulator::test
