// Latent formats: the fixed linear maps from latent channels to RGB used for
// cheap previews of a latent while a generator samples.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "core/result.hpp"
#include "tensor/tensor.hpp"

namespace zelv_diffusion::latent_formats {

enum class LatentVariant : int {
  Sd1 = 0,
  Sdxl = 1,
  Sd3 = 2,
  Flux = 3,
  Video16Scaled = 4,
  Video16 = 5,
};

struct LatentFormat {
  // One row per latent channel: its contribution to red, green and blue.
  std::optional<std::vector<std::array<float, 3>>> rgb_factors;
  // Added to every RGB pixel after the factors.
  std::optional<std::array<float, 3>> rgb_bias;
  double scale_factor = 1.0;  // multiplies the RGB result
  double shift_factor = 0.0;  // then added
  std::size_t latent_channels = 0;
  std::size_t latent_dimensions = 0;  // 2 for images, 3 for video (informational)

  // latent (batch, channels, ...) -> RGB (1, 3, ...) of batch entry 0, in the
  // latent's dtype on its device: per pixel, channels times factors, plus
  // bias, times scale_factor, plus shift_factor. The channel count must equal
  // the rows of the table.
  zelv::Result<::zelv_tensor::Tensor> apply_rgb_factors(const ::zelv_tensor::Tensor& latent) const;
};

// A fresh format for the variant (the tables are constants).
LatentFormat into_latent_format(LatentVariant variant);

}  // namespace zelv_diffusion::latent_formats
