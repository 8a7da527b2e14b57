// Schedule arithmetic: betas, timestep spacing, linspace, the interpolator,
// Euler sigmas and the golden-ratio schedule, against the numpy reference
// and the documented constants.
#include <gtest/gtest.h>

#include "diffusion/limits.hpp"
#include "diffusion/schedulers/ddim.hpp"
#include "diffusion/schedulers/ddpm.hpp"
#include "diffusion/schedulers/euler_ancestral_discrete.hpp"
#include "diffusion/sdxl/generate.hpp"
#include "diffusion/schedulers/utils.hpp"
#include "diffusion/schedulers/zelv_sampler.hpp"
#include "tests/diffusion/schedulers/scheduler_test_util.hpp"

namespace {

using namespace sched_test;
namespace sch = ::zelv_diffusion::schedulers;
namespace utils = sd::utils;

sch::TimestepSpacing spacing(const std::string& s) {
  return s == "Leading" ? sch::TimestepSpacing::Leading
         : s == "Linspace" ? sch::TimestepSpacing::Linspace
                           : sch::TimestepSpacing::Trailing;
}

TEST(ScheduleMath, CosineBetas) {
  const auto t = must(sch::betas_for_alpha_bar(1000, 0.999));
  EXPECT_EQ(t.shape(), (zt::Shape{1000}));
  EXPECT_EQ(t.dtype(), zt::DType::F64);
  const auto b = values(t);
  expect_close(b, numbers(fixture("schedules.json")["betas_for_alpha_bar_1000"]), 1e-12, "cosine betas");
  EXPECT_NEAR(b[0], 4.13e-5, 0.01e-5);
  EXPECT_NEAR(b[500], 0.00316, 0.00001);
  EXPECT_EQ(b[999], 0.999);
  for (std::size_t i = 1; i < b.size(); ++i) EXPECT_GE(b[i], b[i - 1]) << i;
}

TEST(ScheduleMath, AlphasCumprodOfEveryBetaSchedule) {
  for (const auto& c : fixture("schedules.json")["alphas_cumprod"]) {
    const auto name = c["schedule"].get<std::string>();
    const auto kind = name == "Linear" ? sch::BetaSchedule::Linear
                      : name == "ScaledLinear" ? sch::BetaSchedule::ScaledLinear
                                               : sch::BetaSchedule::SquaredcosCapV2;
    const auto ac = sch::alphas_cumprod(sch::betas(kind, c["start"], c["end"], 1000));
    expect_close(ac, numbers(c["values"]), 1e-12, name);
  }
  // SDXL's DDIM values: the first entry is 1 - 0.00085.
  const auto ac = sch::alphas_cumprod(sch::betas(sch::BetaSchedule::ScaledLinear, 0.00085, 0.012, 1000));
  EXPECT_NEAR(ac[0], 0.99915, 1e-15);
}

TEST(ScheduleMath, TimestepSpacings) {
  for (const auto& c : fixture("schedules.json")["timesteps"]) {
    if (c["N"].get<std::uint64_t>() > zelv_diffusion::limits::kMaxSteps) {
      // A reference case beyond what a render may ask is refused.
      auto refused = sch::spaced_timesteps(spacing(c["spacing"]), c["T"], c["N"], c["offset"]);
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error(), "steps " + std::to_string(c["N"].get<std::uint64_t>()) + " is more than 250");
      continue;
    }
    const auto got = must(sch::spaced_timesteps(spacing(c["spacing"]), c["T"], c["N"], c["offset"]));
    std::vector<std::uint64_t> want;
    for (const auto& v : c["values"]) want.push_back(v.get<std::uint64_t>());
    EXPECT_EQ(got, want) << c["spacing"] << " T " << c["T"] << " N " << c["N"] << " offset " << c["offset"];
  }
  // The documented figures.
  const auto trailing32 = must(sch::spaced_timesteps(sch::TimestepSpacing::Trailing, 1000, 32, 1));
  EXPECT_EQ(trailing32.size(), 33u);
  EXPECT_EQ(trailing32.back(), 7u);
  const auto trailing30 = must(sch::spaced_timesteps(sch::TimestepSpacing::Trailing, 1000, 30, 1));
  EXPECT_EQ(trailing30.size(), 31u);
  EXPECT_EQ(trailing30[29], 42u);
  EXPECT_EQ(trailing30[30], 9u);
  const auto leading = must(sch::spaced_timesteps(sch::TimestepSpacing::Leading, 1000, 32, 1));
  EXPECT_EQ(leading.front(), 962u);
  EXPECT_EQ(leading.back(), 1u);
  EXPECT_EQ(must(sch::spaced_timesteps(sch::TimestepSpacing::Leading, 1000, 32, 0)).back(), 0u);
  EXPECT_EQ(must(sch::spaced_timesteps(sch::TimestepSpacing::Linspace, 1000, 1, 0)), std::vector<std::uint64_t>{0});
  EXPECT_EQ(must(sch::spaced_timesteps(sch::TimestepSpacing::Linspace, 1000, 2, 0)),
            (std::vector<std::uint64_t>{999, 0}));
  const auto all = must(sch::spaced_timesteps(sch::TimestepSpacing::Trailing, 250, 250, 0));
  ASSERT_EQ(all.size(), 250u);
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], 249 - i);
}

TEST(ScheduleMath, TrailingWithMoreStepsThanTrainingTimestepsEnds) {
  // The ratio T div N is 0 here; the walk steps by 1 instead of never ending.
  const auto ts = must(sch::spaced_timesteps(sch::TimestepSpacing::Trailing, 100, 150, 0));
  ASSERT_EQ(ts.size(), 100u);
  EXPECT_EQ(ts.front(), 99u);
  EXPECT_EQ(ts.back(), 0u);
  sd::euler_ancestral_discrete::EulerAncestralDiscreteSchedulerConfig cfg;
  cfg.train_timesteps = 100;
  EXPECT_EQ(must(cfg.build(250))->timesteps().size(), 100u);
}

// Every scheduler and the schedule arithmetic refuse more steps than a
// render may ask before they reserve anything for them.
TEST(ScheduleMath, StepCountsAboveTheLimitAreRefused) {
  const sd::ddim::DDIMSchedulerConfig ddim;
  const sd::ddpm::DDPMSchedulerConfig ddpm;
  const sd::euler_ancestral_discrete::EulerAncestralDiscreteSchedulerConfig ea;
  const sd::zelv_sampler::ZelvSamplerSchedulerConfig zelv;
  for (const std::uint64_t n : {std::uint64_t{251}, std::uint64_t{196394646309}, std::uint64_t{9223372036854775807},
                                std::uint64_t{18446744073709551615u}}) {
    const std::string message = "steps " + std::to_string(n) + " is more than 250";
    for (const sch::SchedulerConfig* c : std::initializer_list<const sch::SchedulerConfig*>{&ddim, &ddpm, &ea, &zelv}) {
      auto s = c->build(n);
      ASSERT_FALSE(s.ok()) << c->debug_text();
      EXPECT_EQ(s.error(), message) << c->debug_text();
      EXPECT_TRUE(c->build(250).ok()) << c->debug_text();
    }
    for (auto sp : {sch::TimestepSpacing::Leading, sch::TimestepSpacing::Linspace, sch::TimestepSpacing::Trailing}) {
      auto t = sch::spaced_timesteps(sp, 1000, n, 1);
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.error(), message);
    }
  }
}

TEST(ScheduleMath, ZeroStepsIsAnErrorForEveryScheduler) {
  const sd::ddim::DDIMSchedulerConfig ddim;
  const sd::ddpm::DDPMSchedulerConfig ddpm;
  const sd::euler_ancestral_discrete::EulerAncestralDiscreteSchedulerConfig ea;
  const sd::zelv_sampler::ZelvSamplerSchedulerConfig zelv;
  for (const sch::SchedulerConfig* c : std::initializer_list<const sch::SchedulerConfig*>{&ddim, &ddpm, &ea, &zelv}) {
    EXPECT_FALSE(c->build(0).ok()) << c->debug_text();
    EXPECT_TRUE(c->build(1).ok()) << c->debug_text();
  }
  for (auto sp : {sch::TimestepSpacing::Leading, sch::TimestepSpacing::Linspace, sch::TimestepSpacing::Trailing})
    EXPECT_FALSE(sch::spaced_timesteps(sp, 1000, 0, 1).ok());
}

TEST(ScheduleMath, Linspace) {
  for (const auto& c : fixture("schedules.json")["linspace"]) {
    const auto t = must(utils::linspace(c["start"], c["stop"], c["n"]));
    EXPECT_EQ(t.dtype(), zt::DType::F64);
    ASSERT_EQ(t.rank(), 1);
    // Bit-for-bit: one step, i * step added to start, last value not forced.
    EXPECT_EQ(values(t), numbers(c["values"])) << c["start"] << " " << c["stop"] << " " << c["n"];
  }
  EXPECT_EQ(utils::linspace_values(0.0, 1.0, 1), std::vector<double>{0.0});
  EXPECT_TRUE(utils::linspace_values(2.0, 3.0, 0).empty());
}

TEST(ScheduleMath, InterpolatorOutsideItsRangeAndInAnyOrder) {
  const auto& c = fixture("schedules.json")["interpolator"];
  const auto xp = numbers(c["xp"]);
  const auto fp = numbers(c["fp"]);
  const auto xs = numbers(c["x"]);
  const auto want = numbers(c["values"]);
  utils::LinearInterpolator remembered(xp, fp);
  for (std::size_t i = 0; i < xs.size(); ++i) {
    utils::LinearInterpolator fresh(xp, fp);
    const double a = remembered.eval(xs[i]);
    const double b = fresh.eval(xs[i]);
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(a) && std::isnan(b)) << xs[i];
    } else {
      EXPECT_NEAR(a, want[i], 1e-15) << xs[i];
      EXPECT_EQ(a, b) << "remembered segment changed the value at " << xs[i];
    }
  }
  // Falling x after rising x.
  utils::LinearInterpolator up(xp, fp);
  std::vector<double> rising;
  for (double x = 0; x <= 10; x += 0.25) rising.push_back(up.eval(x));
  std::size_t i = rising.size();
  for (double x = 10; x >= 0; x -= 0.25) {
    utils::LinearInterpolator fresh(xp, fp);
    EXPECT_EQ(up.eval(x), rising[--i]) << x;
    EXPECT_EQ(fresh.eval(x), rising[i]) << x;
  }
  EXPECT_EQ(utils::LinearInterpolator(xp, fp).eval(0.0), 1.0);  // first abscissa, first value
  EXPECT_TRUE(std::isnan(utils::LinearInterpolator(xp, fp).eval(11.0)));
  EXPECT_TRUE(std::isnan(utils::LinearInterpolator(xp, fp).eval(std::nan(""))));
  // Degenerate tables give NaN rather than reading past their ends.
  EXPECT_TRUE(std::isnan(utils::LinearInterpolator({}, {}).eval(0.0)));
  EXPECT_TRUE(std::isnan(utils::LinearInterpolator({1.0}, {2.0}).eval(1.0)));
  EXPECT_TRUE(std::isnan(utils::LinearInterpolator({0.0, 1.0}, {2.0}).eval(0.5)));
}

TEST(ScheduleMath, EulerSigmasOfTheSdxlSettings) {
  const auto& ref = fixture("schedules.json")["euler_sdxl_32"];
  for (int which = 0; which < 2; ++which) {
    std::unique_ptr<sch::Scheduler> s;
    const std::vector<double>* sig = nullptr;
    if (which == 0) {
      s = must(sd::euler_ancestral_discrete::EulerAncestralDiscreteSchedulerConfig{}.build(32));
      sig = &dynamic_cast<sd::euler_ancestral_discrete::EulerAncestralDiscreteScheduler&>(*s).sigmas();
    } else {
      s = must(sd::zelv_sampler::ZelvSamplerSchedulerConfig{}.build(32));
      sig = &dynamic_cast<sd::zelv_sampler::ZelvSamplerScheduler&>(*s).sigmas();
    }
    ASSERT_EQ(s->timesteps().size(), 33u);
    EXPECT_EQ(s->timesteps().front(), 999u);
    EXPECT_EQ(s->timesteps()[1], 968u);
    EXPECT_EQ(s->timesteps().back(), 7u);
    expect_close(*sig, numbers(ref["sigmas"]), 1e-12, "sigmas");
    ASSERT_EQ(sig->size(), 34u);
    EXPECT_NEAR((*sig)[0], 34.2021, 1e-4);
    EXPECT_NEAR((*sig)[1], 26.3013, 1e-4);
    EXPECT_NEAR((*sig)[2], 20.4928, 1e-4);
    EXPECT_NEAR((*sig)[31], 0.16933, 1e-5);
    EXPECT_NEAR((*sig)[32], 0.07150, 1e-5);
    EXPECT_EQ((*sig)[33], 0.0);
    EXPECT_NEAR(s->init_noise_sigma(), 34.2021, 1e-4);
    EXPECT_EQ(s->init_noise_sigma(), (*sig)[0]);
  }
  // Leading spacing: sqrt(init^2 + 1).
  sd::euler_ancestral_discrete::EulerAncestralDiscreteSchedulerConfig lead;
  lead.timestep_spacing = sch::TimestepSpacing::Leading;
  auto s = must(lead.build(10));
  const double top = dynamic_cast<sd::euler_ancestral_discrete::EulerAncestralDiscreteScheduler&>(*s).sigmas()[0];
  EXPECT_DOUBLE_EQ(s->init_noise_sigma(), std::sqrt(top * top + 1));
}

TEST(ScheduleMath, GoldenRatioScheduleWithShift) {
  for (const auto& c : fixture("schedules.json")["schedule_cus"]) {
    const auto got = must(::zelv_diffusion::sdxl::generate::get_schedule_cus(c["n"], c["shift"]));
    expect_close(got, numbers(c["values"]), 1e-14, "get_schedule_cus");
  }
  const auto four = must(::zelv_diffusion::sdxl::generate::get_schedule_cus(4, 1.0));
  ASSERT_EQ(four.size(), 5u);
  EXPECT_EQ(four.front(), 1.0);
  EXPECT_EQ(four.back(), 0.0);
  for (std::size_t i = 1; i < four.size(); ++i) EXPECT_LT(four[i], four[i - 1]);
  EXPECT_EQ(must(::zelv_diffusion::sdxl::generate::get_schedule_cus(0, 3.0)), std::vector<double>{1.0});
  EXPECT_EQ(must(::zelv_diffusion::sdxl::generate::get_schedule_cus(250, 3.0)).size(), 251u);
  auto long_one = ::zelv_diffusion::sdxl::generate::get_schedule_cus(251, 3.0);
  ASSERT_FALSE(long_one.ok());
  EXPECT_EQ(long_one.error(), "steps 251 is more than 250");
}

TEST(ScheduleMath, ConfigDebugTexts) {
  EXPECT_EQ(sd::ddim::DDIMSchedulerConfig{}.debug_text(),
            "DDIMSchedulerConfig { beta_start: 0.00085, beta_end: 0.012, beta_schedule: ScaledLinear, eta: 0.0, "
            "steps_offset: 1, prediction_type: Epsilon, train_timesteps: 1000, timestep_spacing: Leading }");
  EXPECT_EQ(sd::ddpm::DDPMSchedulerConfig{}.debug_text(),
            "DDPMSchedulerConfig { beta_start: 0.00085, beta_end: 0.012, beta_schedule: ScaledLinear, eta: 0.0, "
            "clip_sample: false, variance_type: FixedSmall, prediction_type: Epsilon, train_timesteps: 1000 }");
  EXPECT_EQ(sd::euler_ancestral_discrete::EulerAncestralDiscreteSchedulerConfig{}.debug_text(),
            "EulerAncestralDiscreteSchedulerConfig { beta_start: 0.0006185, beta_end: 0.0172, beta_schedule: "
            "ScaledLinear, steps_offset: 1, prediction_type: Epsilon, train_timesteps: 1000, timestep_spacing: "
            "Trailing, eta: 0.0 }");
  sd::zelv_sampler::ZelvSamplerSchedulerConfig z;
  z.eta = 0.5;
  z.beta_schedule = sch::BetaSchedule::SquaredcosCapV2;
  z.prediction_type = sch::PredictionType::VPrediction;
  z.timestep_spacing = sch::TimestepSpacing::Linspace;
  EXPECT_EQ(z.debug_text(),
            "ZelvSamplerSchedulerConfig { beta_start: 0.0006185, beta_end: 0.0172, beta_schedule: SquaredcosCapV2, "
            "steps_offset: 1, prediction_type: VPrediction, train_timesteps: 1000, timestep_spacing: Linspace, "
            "eta: 0.5 }");
}

}  // namespace
