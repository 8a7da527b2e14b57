// The FLUX autoencoder: the KL autoencoder (diffusion/autoencoder.hpp) with
// 16 latent channels, four levels of 128/256/512/512 channels and no quant
// convolutions, read from "ae.safetensors" in the checkpoint naming
// ("encoder.down.1.block.0.nin_shortcut.weight", "decoder.mid.attn_1.q.bias",
// ...; the decoder's level 3 runs first), with the FLUX latent codec: encode
// gives (z - shift) * scale of a posterior sample z, decode takes
// y / scale + shift (latent_formats::k_flux_scaling).
//
// Built once per stage and read-only afterwards. Errors: the weight store's
// on load, the tensor library's on encode and decode.
#pragma once

#include <filesystem>

#include "core/result.hpp"
#include "diffusion/autoencoder.hpp"
#include "diffusion/device_fit.hpp"
#include "nets/vae.hpp"
#include "tensor/safetensors.hpp"
#include "tensor/tensor.hpp"

namespace zelv_diffusion::flux::autoencoder {

// 128 channels x (1, 2, 4, 4), 2 residual blocks per encoder level, 16
// latent channels, 32 groups.
zelv_nets::AutoEncoderKLSettings flux_settings();

// From a store rooted at the top of the weight file.
zelv::Result<::zelv_diffusion::autoencoder::LatentAutoencoder> build_autoencoder(
    const zelv_tensor::WeightStore& weights, const zelv_nets::AutoEncoderKLSettings& settings = flux_settings());
// "ae.safetensors" opened in `dtype` on `device` (refused before loading,
// naming the route's `site`, when its weights and the decode of a latent of
// `latent_h` x `latent_w` in its smallest tiles cannot fit the device's
// free memory).
zelv::Result<::zelv_diffusion::autoencoder::LatentAutoencoder> build_autoencoder(
    const std::filesystem::path& file, const zelv_nets::AutoEncoderKLSettings& settings, zelv_tensor::Device device,
    zelv_tensor::DType dtype, const device_fit::Site& site, std::int64_t latent_h, std::int64_t latent_w);

}  // namespace zelv_diffusion::flux::autoencoder
