// Pieces of the SDXL generation module that the samplers share.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/result.hpp"
#include "tensor/tensor.hpp"

namespace zelv_diffusion::sdxl::generate {

// Golden-ratio sigma schedule with a time shift: c_0 = 1, then for j = 1..n
// e = sqrt(c_{j-1} * 0.6180339887498949) * (1 - j / n) and
// c_j = shift * e / (e * (shift - 1) + 1). n + 1 values, the last 0 (n = 0
// gives the one value 1). More than limits::kMaxSteps steps are refused.
zelv::Result<std::vector<double>> get_schedule_cus(std::uint64_t n, double shift);

// The momentum-correction term of the own sampler: the mean over the
// `step_blend_count` most recent earlier outputs L[n - k] (k = 1..K, those
// that exist) of (L[n - k] - current) * (sigma_from - prev_sigma) *
// step_blend_factor. Nothing unless sigma_from != 0, step_blend_factor != 0,
// sigma_to > 0 and earlier outputs exist, or when no term was counted.
zelv::Result<std::optional<::zelv_tensor::Tensor>> generate_momentum_correction_noise_multi_sdxl(
    double sigma_from, double sigma_to, std::uint64_t step_blend_count,
    const std::vector<::zelv_tensor::Tensor>& prev_latents, const ::zelv_tensor::Tensor& current,
    double step_blend_factor, double prev_sigma);

}  // namespace zelv_diffusion::sdxl::generate
