// The FLUX sampler's momentum terms: pushes along the direction in which the
// velocity predictions have been changing, weighted by the blend factor.
// Pure; callable from any thread.
//
// Both give no term when t_curr is 0, the blend factor is 0 or t_next is not
// greater than 0. dt_prev = t_curr - t_last, the signed length of the
// previous step.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/result.hpp"
#include "tensor/tensor.hpp"

namespace zelv_diffusion::flux {

// The mean over the last min(count, history) predictions h, newest first, of
// ((h - current) * dt_prev) * blend_factor; no term for an empty history or
// count 0. The same term as the SDXL own sampler's.
zelv::Result<std::optional<::zelv_tensor::Tensor>> generate_momentum_correction_noise_multi(
    double t_curr, double t_next, std::uint64_t count, const std::vector<::zelv_tensor::Tensor>& history,
    const ::zelv_tensor::Tensor& current, double blend_factor, double t_last);

// ((earlier - current) * dt_prev) * blend_factor; no term without an earlier
// prediction.
zelv::Result<std::optional<::zelv_tensor::Tensor>> generate_momentum_correction_noise(
    double t_curr, double t_next, const std::optional<::zelv_tensor::Tensor>& earlier,
    const ::zelv_tensor::Tensor& current, double blend_factor, double t_last);

}  // namespace zelv_diffusion::flux
