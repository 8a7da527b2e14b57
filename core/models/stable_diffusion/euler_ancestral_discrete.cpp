#include "core/models/stable_diffusion/euler_ancestral_discrete.hpp"

#include <fmt/core.h>

#include <cmath>

namespace zelv_core::models::stable_diffusion::euler_ancestral_discrete {

namespace zt = ::zelv_tensor;

std::string EulerAncestralDiscreteSchedulerConfig::debug_text() const { return zelv_core::json::debug_text(*this); }

zelv::Result<std::unique_ptr<schedulers::Scheduler>> EulerAncestralDiscreteSchedulerConfig::build(
    std::uint64_t inference_steps) const {
  ZELV_TRY(auto s, EulerAncestralDiscreteScheduler::create(*this, inference_steps));
  return std::unique_ptr<schedulers::Scheduler>(std::make_unique<EulerAncestralDiscreteScheduler>(std::move(s)));
}

zelv::Result<EulerAncestralDiscreteScheduler> EulerAncestralDiscreteScheduler::create(
    const EulerAncestralDiscreteSchedulerConfig& config, std::uint64_t inference_steps) {
  EulerAncestralDiscreteScheduler s;
  ZELV_TRY(s.schedule_, schedulers::EulerSchedule::build(config.beta_start, config.beta_end, config.beta_schedule,
                                                         config.train_timesteps, config.steps_offset,
                                                         config.timestep_spacing, inference_steps));
  s.config_ = config;
  return s;
}

zelv::Result<zt::Tensor> EulerAncestralDiscreteScheduler::add_noise(const zt::Tensor& original, zt::Tensor noise,
                                                                    std::uint64_t timestep) const {
  return schedule_.add_noise(original, noise, timestep);
}

zelv::Result<zt::Tensor> EulerAncestralDiscreteScheduler::scale_model_input(zt::Tensor sample,
                                                                            std::uint64_t timestep) const {
  return schedule_.scale_model_input(sample, timestep);
}

zelv::Result<zt::Tensor> EulerAncestralDiscreteScheduler::step(const zt::Tensor& m, std::uint64_t timestep,
                                                               const zt::Tensor& x, std::vector<zt::Tensor>*,
                                                               std::optional<double>, double*,
                                                               std::optional<std::uint64_t>) const {
  const auto pos = schedule_.position(timestep);
  if (!pos) return zelv::err("timestep out of this schedulers bounds");
  const double sigma_from = schedule_.sigmas()[*pos];
  const double sigma_to = schedule_.sigmas()[*pos + 1];
  fmt::print("sigma from {} to {}\n", sigma_from, sigma_to);

  zt::Tensor x0;
  switch (config_.prediction_type) {
    case PredictionType::Epsilon: {
      ZELV_TRY(auto ms, zt::mul(m, sigma_from));
      ZELV_TRY(x0, zt::sub(x, ms));
      break;
    }
    case PredictionType::VPrediction: {
      const double s2 = sigma_from * sigma_from + 1.0;
      ZELV_TRY(auto mc, zt::mul(m, -sigma_from / std::sqrt(s2)));
      ZELV_TRY(auto xc, zt::div(x, s2));
      ZELV_TRY(x0, zt::add(mc, xc));
      break;
    }
    case PredictionType::Sample:
      return zelv::err("prediction_type not implemented yet: sample");
  }

  const double sigma_up =
      std::sqrt((sigma_from * sigma_from - sigma_to * sigma_to) * (sigma_to * sigma_to) / (sigma_from * sigma_from));
  fmt::print("sigma up {}\n", sigma_up);
  const double sigma_down = std::sqrt(sigma_to * sigma_to - sigma_up * sigma_up);
  fmt::print("sigma down {}\n", sigma_down);

  ZELV_TRY(auto diff, zt::sub(x, x0));
  ZELV_TRY(auto d, zt::div(diff, sigma_from));
  ZELV_TRY(auto dd, zt::mul(d, sigma_down - sigma_from));
  ZELV_TRY(auto y, zt::add(x, dd));

  ZELV_TRY(auto g, noise().randn(y.shape(), y.dtype(), y.device(), 0.0, 1.0));
  ZELV_TRY(auto ge, zt::mul(g, config_.eta * 0.1 + 1.0));
  ZELV_TRY(auto gu, zt::mul(ge, sigma_up));
  return zt::add(y, gu);
}

}  // namespace zelv_core::models::stable_diffusion::euler_ancestral_discrete
