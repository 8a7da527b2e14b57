#include "diffusion/schedulers/schedulers.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "diffusion/limits.hpp"
#include "diffusion/schedulers/utils.hpp"

namespace zelv_diffusion::schedulers {

namespace zt = ::zelv_tensor;

namespace {

class DeviceNoise final : public NoiseSource {
 public:
  zelv::Result<zt::Tensor> randn(const zt::Shape& shape, zt::DType dtype, zt::Device device, double mean,
                                 double std) override {
    return zt::randn(shape, dtype, device, mean, std);
  }
};

}  // namespace

std::shared_ptr<NoiseSource> device_noise_source() { return std::make_shared<DeviceNoise>(); }

std::vector<double> betas_for_alpha_bar_values(std::size_t n, double cap) {
  constexpr double kHalfPi = 1.5707963267948966;
  auto alpha_bar = [](double t) {
    const double c = std::cos((t + 0.008) / 1.008 * kHalfPi);
    return c * c;
  };
  std::vector<double> v;
  v.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t1 = static_cast<double>(i) / static_cast<double>(n);
    const double t2 = static_cast<double>(i + 1) / static_cast<double>(n);
    const double beta = 1.0 - alpha_bar(t2) / alpha_bar(t1);
    v.push_back(std::isnan(beta) ? cap : std::min(beta, cap));
  }
  return v;
}

zelv::Result<zt::Tensor> betas_for_alpha_bar(std::size_t n, double cap) {
  const auto v = betas_for_alpha_bar_values(n, cap);
  return zt::from_host(std::span<const double>(v), zt::Shape{static_cast<std::int64_t>(v.size())});
}

std::vector<double> betas(BetaSchedule schedule, double beta_start, double beta_end, std::size_t train_timesteps) {
  switch (schedule) {
    case BetaSchedule::Linear:
      return utils::linspace_values(beta_start, beta_end, train_timesteps);
    case BetaSchedule::ScaledLinear: {
      auto v = utils::linspace_values(std::sqrt(beta_start), std::sqrt(beta_end), train_timesteps);
      for (auto& b : v) b = b * b;
      return v;
    }
    case BetaSchedule::SquaredcosCapV2:
      return betas_for_alpha_bar_values(train_timesteps, 0.999);
  }
  return {};
}

std::vector<double> alphas_cumprod(const std::vector<double>& betas) {
  std::vector<double> out;
  out.reserve(betas.size());
  double acc = 1.0;
  for (double b : betas) {
    acc *= 1.0 - b;
    out.push_back(acc);
  }
  return out;
}

zelv::Result<std::vector<std::uint64_t>> spaced_timesteps(TimestepSpacing spacing, std::uint64_t train_timesteps,
                                                          std::uint64_t inference_steps, std::uint64_t steps_offset) {
  if (inference_steps == 0) return zelv::err("the number of inference steps must be at least 1");
  ZELV_CHECK(limits::check_schedule_steps(inference_steps));
  if (train_timesteps == 0) return zelv::err("the number of training timesteps must be at least 1");
  const std::uint64_t t = train_timesteps;
  const std::uint64_t n = inference_steps;
  const std::uint64_t r = t / n;
  std::vector<std::uint64_t> out;
  switch (spacing) {
    case TimestepSpacing::Leading:
      out.reserve(n);
      for (std::uint64_t k = 0; k < n; ++k) out.push_back(steps_offset + r * (n - 1 - k));
      break;
    case TimestepSpacing::Linspace: {
      auto v = utils::linspace_values(0.0, static_cast<double>(t - 1), n);
      out.reserve(n);
      for (auto it = v.rbegin(); it != v.rend(); ++it) {
        const double x = std::trunc(*it);
        if (!(x > 0)) out.push_back(0);
        else if (x >= 18446744073709551616.0) out.push_back(std::numeric_limits<std::uint64_t>::max());
        else out.push_back(static_cast<std::uint64_t>(x));
      }
      break;
    }
    case TimestepSpacing::Trailing: {
      // With more inference steps than training steps the ratio would be 0
      // and the walk would never end: step by 1 instead.
      const std::uint64_t stride = std::max<std::uint64_t>(r, 1);
      std::uint64_t c = t;
      out.push_back(c - 1);
      while (c > stride) {
        c -= stride;
        out.push_back(c - 1);
      }
      break;
    }
  }
  return out;
}

zelv::Result<EulerSchedule> EulerSchedule::build(double beta_start, double beta_end, BetaSchedule beta_schedule,
                                                 std::uint64_t train_timesteps, std::uint64_t steps_offset,
                                                 TimestepSpacing spacing, std::uint64_t inference_steps) {
  EulerSchedule s;
  ZELV_TRY(s.timesteps_, spaced_timesteps(spacing, train_timesteps, inference_steps, steps_offset));
  s.spacing_ = spacing;
  const auto ac = alphas_cumprod(betas(beta_schedule, beta_start, beta_end, train_timesteps));
  std::vector<double> xp, fp;
  xp.reserve(ac.size());
  fp.reserve(ac.size());
  for (std::size_t i = 0; i < ac.size(); ++i) {
    xp.push_back(static_cast<double>(i));
    fp.push_back(std::sqrt((1.0 - ac[i]) / ac[i]));
  }
  utils::LinearInterpolator interp(std::move(xp), std::move(fp));
  s.sigmas_.reserve(s.timesteps_.size() + 1);
  for (auto t : s.timesteps_) s.sigmas_.push_back(interp.eval(static_cast<double>(t)));
  s.sigmas_.push_back(0.0);
  double mx = s.sigmas_.front();
  for (double v : s.sigmas_) mx = std::max(mx, v);
  s.init_sigma_ = mx > 0 ? mx : 0.0;
  return s;
}

std::optional<std::size_t> EulerSchedule::position(std::uint64_t t) const {
  const auto it = std::find(timesteps_.begin(), timesteps_.end(), t);
  if (it == timesteps_.end()) return std::nullopt;
  return static_cast<std::size_t>(it - timesteps_.begin());
}

double EulerSchedule::init_noise_sigma() const {
  if (spacing_ == TimestepSpacing::Leading) return std::sqrt(init_sigma_ * init_sigma_ + 1.0);
  return init_sigma_;
}

zelv::Result<zt::Tensor> EulerSchedule::add_noise(const zt::Tensor& original, const zt::Tensor& noise,
                                                  std::uint64_t t) const {
  const auto pos = position(t);
  if (!pos) return zelv::err("timestep out of this schedulers bounds");
  ZELV_TRY(auto scaled, zt::mul(noise, sigmas_[*pos]));
  return zt::add(original, scaled);
}

zelv::Result<zt::Tensor> EulerSchedule::scale_model_input(const zt::Tensor& sample, std::uint64_t t) const {
  const auto pos = position(t);
  if (!pos) return zelv::err("timestep out of this schedulers bounds: " + std::to_string(t));
  const double sigma = sigmas_[*pos];
  return zt::div(sample, std::sqrt(sigma * sigma + 1.0));
}

zelv::Result<EulerSchedule::AncestralSigmas> EulerSchedule::ancestral_sigmas(std::uint64_t t) const {
  const auto pos = position(t);
  if (!pos) return zelv::err("timestep out of this schedulers bounds");
  AncestralSigmas s;
  s.from = sigmas_[*pos];
  s.to = sigmas_[*pos + 1];
  s.up = std::sqrt((s.from * s.from - s.to * s.to) * (s.to * s.to) / (s.from * s.from));
  s.down = std::sqrt(s.to * s.to - s.up * s.up);
  return s;
}

zelv::Result<zt::Tensor> euler_original_sample(PredictionType prediction_type, const zt::Tensor& m,
                                               const zt::Tensor& x, double sigma) {
  switch (prediction_type) {
    case PredictionType::Epsilon: {
      ZELV_TRY(auto ms, zt::mul(m, sigma));
      return zt::sub(x, ms);
    }
    case PredictionType::VPrediction: {
      const double s2 = sigma * sigma + 1.0;
      ZELV_TRY(auto mc, zt::mul(m, -sigma / std::sqrt(s2)));
      ZELV_TRY(auto xc, zt::div(x, s2));
      return zt::add(mc, xc);
    }
    case PredictionType::Sample:
      break;
  }
  return zelv::err("prediction_type not implemented yet: sample");
}

}  // namespace zelv_diffusion::schedulers
