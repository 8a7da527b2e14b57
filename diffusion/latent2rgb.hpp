// Latent preview colours: a latent mapped to RGB by its variant's table.
#pragma once

#include "diffusion/latent_formats.hpp"
#include "core/result.hpp"
#include "tensor/tensor.hpp"

namespace zelv_diffusion::latent2rgb {

// into_latent_format(variant).apply_rgb_factors(latent), with progress lines.
zelv::Result<::zelv_tensor::Tensor> latent2rgb(const ::zelv_tensor::Tensor& latent,
                                               latent_formats::LatentVariant variant);

}  // namespace zelv_diffusion::latent2rgb
