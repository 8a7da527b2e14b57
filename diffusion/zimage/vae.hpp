// The Z-Image autoencoder: the 16-channel KL autoencoder
// (diffusion/autoencoder.hpp) read from
// "vae/diffusion_pytorch_model.safetensors" in diffusers naming, with its
// config.json (`block_out_channels`, `latent_channels`, `layers_per_block`,
// `norm_num_groups`, `scaling_factor`, `shift_factor`; quant convolutions
// are refused). Encode gives (z - shift) x scale of a posterior sample z
// whose log-variance is clamped; decode divides by the scale first, then
// adds the shift.
//
// Built once per run, read-only afterwards. Errors name the config key or
// the weight; the tensor library's on encode and decode.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "diffusion/autoencoder.hpp"
#include "tensor/safetensors.hpp"

namespace zelv_diffusion::zimage {

struct VaeConfig {
  std::vector<std::int64_t> block_out_channels;
  std::int64_t latent_channels = 0;
  std::int64_t layers_per_block = 0;
  std::int64_t norm_num_groups = 0;
  double scaling_factor = 0;
  double shift_factor = 0;
};

VaeConfig builtin_vae_config();  // 128/256/512/512, 16 latents, 2 layers, 32 groups, 0.3611, 0.1159
zelv::Result<VaeConfig> read_vae_config(std::string_view json_text);
// The file when it exists, else the built-in configuration.
zelv::Result<VaeConfig> vae_config_at(const std::filesystem::path& path);

// The autoencoder of `config`, from a store in diffusers naming: `encode`
// takes image (1, 3, H, W) in [-1, 1] to the scaled latent (1, C, H/8, W/8),
// `decode` the scaled latent to the image (1, 3, 8h, 8w), not clamped.
using Vae = ::zelv_diffusion::autoencoder::LatentAutoencoder;
// The autoencoder's settings for `config`.
zelv_nets::AutoEncoderKLSettings vae_settings(const VaeConfig& config);
zelv::Result<Vae> build_vae(const zelv_tensor::WeightStore& ws, const VaeConfig& config);

}  // namespace zelv_diffusion::zimage
