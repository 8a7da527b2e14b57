// Behaviour of standardize, student_t_noise and gpu_student_t_noise, and
// distribution checks on large samples against the exact (numerically
// integrated) Student-t law, clipped at +-5.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "diffusion/noise/chacha.hpp"
#include "diffusion/noise/distributions.hpp"
#include "diffusion/noise/noisegen.hpp"
#include "tensor/tensor.hpp"
#include "tests/support/must.hpp"

namespace {

namespace zt = zelv_tensor;

using zelv_test::must;

double t_pdf(double x, double k) {
  const double c = std::exp(std::lgamma((k + 1) / 2) - std::lgamma(k / 2)) / std::sqrt(k * std::numbers::pi);
  return c * std::pow(1 + x * x / k, -(k + 1) / 2);
}

// Integral of g(x) t_pdf(x) over [a, b] by Simpson's rule.
template <class G>
double integrate(G g, double k, double a, double b) {
  const int n = 20000;
  const double h = (b - a) / n;
  double s = g(a) * t_pdf(a, k) + g(b) * t_pdf(b, k);
  for (int i = 1; i < n; ++i) {
    const double x = a + i * h;
    s += (i % 2 ? 4 : 2) * g(x) * t_pdf(x, k);
  }
  return s * h / 3;
}

double t_cdf(double x, double k) {
  const auto one = [](double) { return 1.0; };
  return x >= 0 ? 0.5 + integrate(one, k, 0, x) : 0.5 - integrate(one, k, x, 0);
}

// Checks a sample of clipped Student-t values against the exact law.
void check_clipped_t(const std::vector<double>& v, double k) {
  const double n = static_cast<double>(v.size());
  const double upper = 1 - t_cdf(5, k);  // mass clipped to 5 (and likewise to -5)
  const double m2 = 2 * integrate([](double x) { return x * x; }, k, 0, 5) + 2 * upper * 25;
  const double m4 = 2 * integrate([](double x) { return x * x * x * x; }, k, 0, 5) + 2 * upper * 625;
  double sum = 0, sq = 0;
  std::size_t at_upper = 0, at_lower = 0;
  for (double x : v) {
    ASSERT_GE(x, -5.0);
    ASSERT_LE(x, 5.0);
    sum += x;
    sq += x * x;
    at_upper += x == 5.0;
    at_lower += x == -5.0;
  }
  EXPECT_NEAR(sum / n, 0.0, 5 * std::sqrt(m2 / n)) << "mean, dof " << k;
  EXPECT_NEAR(sq / n, m2, 5 * std::sqrt((m4 - m2 * m2) / n)) << "variance, dof " << k;
  const double tail_sd = std::sqrt(upper * (1 - upper) / n);
  EXPECT_NEAR(at_upper / n, upper, 5 * tail_sd + 1e-5) << "clipped at +5, dof " << k;
  EXPECT_NEAR(at_lower / n, upper, 5 * tail_sd + 1e-5) << "clipped at -5, dof " << k;
  for (double x : {-3.0, -2.0, -1.0, -0.5, 0.0, 0.25, 1.0, 2.0, 3.0}) {
    const double p = t_cdf(x, k);
    const double emp = static_cast<double>(std::count_if(v.begin(), v.end(), [&](double s) { return s <= x; })) / n;
    EXPECT_NEAR(emp, p, 5 * std::sqrt(p * (1 - p) / n) + 1e-5) << "CDF at " << x << ", dof " << k;
  }
}

TEST(Standardize, ScalesToMeanAndPopulationDeviation) {
  const std::vector<double> v{1, 2, 3};
  const auto out = zelv_diffusion::noise::standardize(v, 2.0, 1.0);
  ASSERT_EQ(out.size(), 3u);
  const double dev = std::sqrt(2.0 / 3.0);
  EXPECT_DOUBLE_EQ(out[0], -1 / dev * 2 + 1);
  EXPECT_DOUBLE_EQ(out[1], 1.0);
  EXPECT_DOUBLE_EQ(out[2], 1 / dev * 2 + 1);
  EXPECT_NEAR(out[0], -1.449, 1e-3);
  EXPECT_NEAR(out[2], 3.449, 1e-3);
  EXPECT_TRUE(zelv_diffusion::noise::standardize(std::vector<double>{}, 2.0, 1.0).empty());
}

TEST(Standardize, ConstantValuesGiveTheOffsetNotNaN) {
  // Values whose mean does not come out exactly equal to them (0.1 * 3 / 3)
  // must not blow up into huge values either.
  for (const std::vector<double>& v : {std::vector<double>{4.0}, std::vector<double>{0.1, 0.1, 0.1},
                                       std::vector<double>(1000, -7.25)}) {
    const auto out = zelv_diffusion::noise::standardize(v, 3.0, 0.5);
    ASSERT_EQ(out.size(), v.size());
    for (double x : out) EXPECT_EQ(x, 0.5);
  }
}

TEST(StudentTNoise, SeedsExtentsAndRange) {
  const auto a = must(zelv_diffusion::noise::student_t_noise(8, 8, 16, 42, 8));
  const auto b = must(zelv_diffusion::noise::student_t_noise(8, 8, 16, 42, 8));
  const auto c = must(zelv_diffusion::noise::student_t_noise(8, 8, 16, 43, 8));
  ASSERT_EQ(a.size(), 1024u);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  for (double x : c) EXPECT_TRUE(x >= -5 && x <= 5);
  // The extents only fix the count: the stream is the same.
  const auto flat = must(zelv_diffusion::noise::student_t_noise(1, 1, 1024, 42, 8));
  EXPECT_EQ(a, flat);
  for (auto ext : {std::array<std::size_t, 3>{0, 4, 16}, {4, 0, 16}, {4, 4, 0}})
    EXPECT_TRUE(must(zelv_diffusion::noise::student_t_noise(ext[0], ext[1], ext[2], 1, 11)).empty());
}

TEST(StudentTNoise, RejectsFewerThanOneDegreeOfFreedom) {
  for (double dof : {0.999, 0.5, 0.0, -3.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    auto r = zelv_diffusion::noise::student_t_noise(2, 2, 2, 1, dof);
    ASSERT_FALSE(r.ok()) << dof;
    EXPECT_NE(r.error().find("degrees of freedom"), std::string::npos) << r.error();
  }
  EXPECT_TRUE(zelv_diffusion::noise::student_t_noise(2, 2, 2, 1, 1.0).ok());
  const std::size_t huge = std::size_t{1} << 40;
  auto r = zelv_diffusion::noise::student_t_noise(huge, huge, 16, 1, 8);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("too large"), std::string::npos);
}

TEST(StudentTNoise, MatchesTheStudentTLawOnLargeSamples) {
  // dof 1 (Cauchy, a seventh of it clipped), 3 (infinite kurtosis), and the
  // callers' 8 and 11; 3 and 8 go through the gamma branch above 1, 1 through
  // the squared normal.
  for (double k : {1.0, 3.0, 8.0, 11.0}) {
    SCOPED_TRACE(k);
    check_clipped_t(must(zelv_diffusion::noise::student_t_noise(128, 128, 16, 20240 + static_cast<std::uint64_t>(k), k)), k);
  }
  // dof 1.5 draws gamma(0.75), the branch below 1.
  check_clipped_t(must(zelv_diffusion::noise::student_t_noise(64, 64, 16, 5, 1.5)), 1.5);
}

TEST(Samplers, NormalAndGammaMoments) {
  auto rng = zelv_diffusion::noise::ChaCha12Rng::from_seed_u64(77);
  const int n = 1000000;
  double s1 = 0, s2 = 0, s4 = 0;
  int beyond_r = 0;
  for (int i = 0; i < n; ++i) {
    const double z = zelv_diffusion::noise::standard_normal(rng);
    s1 += z;
    s2 += z * z;
    s4 += z * z * z * z;
    beyond_r += std::abs(z) > 3.442619855899;
  }
  EXPECT_NEAR(s1 / n, 0.0, 5e-3);
  EXPECT_NEAR(s2 / n, 1.0, 5 * std::sqrt(2.0 / n));
  EXPECT_NEAR(s4 / n, 3.0, 5 * std::sqrt(96.0 / n));
  const double p_tail = std::erfc(3.442619855899 / std::sqrt(2.0));
  EXPECT_NEAR(static_cast<double>(beyond_r) / n, p_tail, 5 * std::sqrt(p_tail / n));

  for (double shape : {0.5, 0.75, 1.0, 2.5, 5.5}) {
    auto g = zelv_diffusion::noise::ChaCha12Rng::from_seed_u64(1000 + static_cast<std::uint64_t>(shape * 10));
    const int m = 200000;
    double a = 0, b = 0;
    for (int i = 0; i < m; ++i) {
      const double x = zelv_diffusion::noise::gamma(g, shape, 2.0);
      ASSERT_GT(x, 0.0);
      a += x;
      b += x * x;
    }
    const double mean = a / m, var = b / m - mean * mean;
    const double want_var = shape * 4;
    EXPECT_NEAR(mean, shape * 2, 5 * std::sqrt(want_var / m)) << shape;
    // Var of the sample variance ~ (mu4 - sigma^4) / m; gamma's excess
    // kurtosis is 6 / shape.
    EXPECT_NEAR(var, want_var, 5 * want_var * std::sqrt((2 + 6 / shape) / m)) << shape;
  }
}

TEST(GpuStudentTNoise, ShapeDeviceRangeAndLaw) {
  ASSERT_TRUE(zt::manual_seed(zt::Device::cpu(), 31).ok());
  // A full SDXL-sized latent (one chi-square term keeps it quick).
  const auto like = must(zt::zeros({1, 16, 128, 128}, zt::DType::F64));
  const auto t = must(zelv_diffusion::noise::gpu_student_t_noise(like, 1, 0, 1));
  EXPECT_EQ(t.shape(), like.shape());
  EXPECT_EQ(t.dtype(), zt::DType::F64);
  EXPECT_EQ(t.device(), like.device());
  check_clipped_t(must(zt::to_vector_f64(t)), 1);
  // The callers' 11 degrees of freedom (and a fractional dof: k = 3 terms,
  // divided by 3.5 itself, so not a t law; only the range is checked).
  const auto like11 = must(zt::zeros({1, 16, 64, 64}, zt::DType::F64));
  check_clipped_t(must(zt::to_vector_f64(must(zelv_diffusion::noise::gpu_student_t_noise(like11, 11, 0, 1)))), 11);
  for (double x : must(zt::to_vector_f64(must(zelv_diffusion::noise::gpu_student_t_noise(like11, 3.5, 0, 1)))))
    ASSERT_TRUE(x >= -5 && x <= 5);

}

TEST(GpuStudentTNoise, SeededAndScaledBeforeTheClip) {
  const auto like = must(zt::zeros({1, 4, 16, 16}, zt::DType::F64));
  ASSERT_TRUE(zt::manual_seed(zt::Device::cpu(), 5).ok());
  const auto base = must(zt::to_vector_f64(must(zelv_diffusion::noise::gpu_student_t_noise(like, 3, 0, 1))));
  ASSERT_TRUE(zt::manual_seed(zt::Device::cpu(), 5).ok());
  EXPECT_EQ(must(zt::to_vector_f64(must(zelv_diffusion::noise::gpu_student_t_noise(like, 3, 0, 1)))), base);
  ASSERT_TRUE(zt::manual_seed(zt::Device::cpu(), 5).ok());
  const auto sv = must(zt::to_vector_f64(must(zelv_diffusion::noise::gpu_student_t_noise(like, 3, 0.5, 2.0))));
  int clipped = 0;
  for (std::size_t i = 0; i < base.size(); ++i) {
    if (std::abs(base[i]) < 5) {
      const double want = std::clamp(base[i] * 2.0 + 0.5, -5.0, 5.0);
      EXPECT_NEAR(sv[i], want, 1e-12);
      clipped += std::abs(want) == 5.0;
    }
  }
  EXPECT_GT(clipped, 0);  // the clip acts after the scale
}

TEST(GpuStudentTNoise, ZeroScaleGivesTheClampedLoc) {
  const auto like = must(zt::zeros({2, 3, 4}, zt::DType::F64));
  for (auto [loc, want] : {std::pair{0.3, 0.3}, {7.0, 5.0}, {-9.0, -5.0}}) {
    for (double x : must(zt::to_vector_f64(must(zelv_diffusion::noise::gpu_student_t_noise(like, 8, loc, 0))))) EXPECT_EQ(x, want);
  }
}

TEST(GpuStudentTNoise, RejectsBadDofAndNonF64) {
  const auto like = must(zt::zeros({4, 4}, zt::DType::F64));
  for (double dof : {0.5, 0.0, -1.0, std::nan("")}) {
    auto r = zelv_diffusion::noise::gpu_student_t_noise(like, dof, 0, 1);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("degrees of freedom"), std::string::npos) << r.error();
  }
  auto r = zelv_diffusion::noise::gpu_student_t_noise(must(zt::zeros({4, 4}, zt::DType::F32)), 8, 0, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("f64"), std::string::npos) << r.error();
}

}  // namespace
