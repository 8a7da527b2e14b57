#include "diffusion/flux/momentum.hpp"

#include <fmt/core.h>

#include "diffusion/sdxl/generate.hpp"

namespace zelv_diffusion::flux {

namespace zt = ::zelv_tensor;

namespace {
bool switched_off(double t_curr, double t_next, double blend_factor) {
  return t_curr == 0.0 || blend_factor == 0.0 || !(t_next > 0.0);
}
}  // namespace

zelv::Result<std::optional<zt::Tensor>> generate_momentum_correction_noise_multi(
    double t_curr, double t_next, std::uint64_t count, const std::vector<zt::Tensor>& history,
    const zt::Tensor& current, double blend_factor, double t_last) {
  return sdxl::generate::generate_momentum_correction_noise_multi_sdxl(t_curr, t_next, count, history, current,
                                                                       blend_factor, t_last);
}

zelv::Result<std::optional<zt::Tensor>> generate_momentum_correction_noise(double t_curr, double t_next,
                                                                           const std::optional<zt::Tensor>& earlier,
                                                                           const zt::Tensor& current,
                                                                           double blend_factor, double t_last) {
  if (switched_off(t_curr, t_next, blend_factor) || !earlier) return std::optional<zt::Tensor>{};
  const double dt_prev = t_curr - t_last;
  fmt::print("momentum dt_prev x blend factor {}\n", dt_prev * blend_factor);
  ZELV_TRY(auto diff, zt::sub(*earlier, current));
  ZELV_TRY(auto scaled, zt::mul(diff, dt_prev));
  ZELV_TRY(auto term, zt::mul(scaled, blend_factor));
  return std::optional<zt::Tensor>(std::move(term));
}

}  // namespace zelv_diffusion::flux
