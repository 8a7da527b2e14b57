// The Z-Image denoising loop: Euler steps along the shifted sigmas with the
// transformer's prediction negated as the velocity, optional classifier-free
// guidance against a negative caption, and the img2img start latents.
//
// Step i (from the start index to steps - 1): begin_step (the cancel check
// and RENDERING with i), network progress of i, t = time_input(i),
// prediction = transformer(latents with a frame axis, t, caption); with
// guidance above 1 and a negative caption a second pass on the same latents
// and t gives neg, and prediction = neg + guidance (prediction - neg);
// latents += -prediction (sigmas[i + 1] - sigmas[i]); then a preview of
// every step but the last.
//
// Runs in the dtype of the latents it is given; one thread per call.
// Errors are the transformer's, the tensor operations' and the report's.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>

#include "core/result.hpp"
#include "diffusion/run_report.hpp"
#include "diffusion/zimage/schedule.hpp"
#include "tensor/tensor.hpp"

namespace zelv_diffusion::zimage {

// latents (1, C, 1, H, W), time input t, caption features (1, L, width) ->
// prediction of the latents' shape.
using Transformer = std::function<zelv::Result<zelv_tensor::Tensor>(const zelv_tensor::Tensor& latents, double t,
                                                                    const zelv_tensor::Tensor& caption)>;

struct Conditioning {
  zelv_tensor::Tensor caption;
  std::optional<zelv_tensor::Tensor> negative;  // used only with guidance above 1
  double guidance = 1.0;
};

// The latents the loop starts from: the noise for text to image; for img2img
// the image latents x (1 - u) + noise x u with u = timesteps[start] / 1000.
// Error when the image latents' shape differs from the noise's.
zelv::Result<zelv_tensor::Tensor> start_latents(const zelv_tensor::Tensor& noise,
                                                const std::optional<zelv_tensor::Tensor>& image_latents,
                                                const Schedule& schedule, std::size_t start);

// The loop from `start` over latents (1, C, H, W). Returns the final
// latents, or nothing when the render was cancelled before a step (it then
// reads CANCELED).
zelv::Result<std::optional<zelv_tensor::Tensor>> denoise(const Transformer& transformer, zelv_tensor::Tensor latents,
                                                         const Schedule& schedule, std::size_t start,
                                                         const Conditioning& cond,
                                                         const run_report::RunReport& report);

}  // namespace zelv_diffusion::zimage
