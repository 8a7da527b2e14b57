// The SD3 autoencoder: the KL autoencoder (diffusion/autoencoder.hpp) with
// 16 latent channels and no quant convolutions, read from the
// "first_stage_model" part of an SD3 checkpoint in the checkpoint naming,
// with the SD3 latent codec; and the image round trip behind the
// "vae_encode_decode" command.
//
// Called from a render's blocking thread or a command's task; nothing is
// shared. Errors carry the failing library's text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "diffusion/autoencoder.hpp"
#include "hub/client.hpp"
#include "nets/vae.hpp"
#include "tensor/tensor.hpp"

namespace zelv_diffusion::sd3::vae {

// Largest source image of the round trip, in pixels (a 4096 x 4096 image);
// the autoencoder's activations grow with it (about 2.5 GB per megapixel).
inline constexpr std::uint64_t k_max_round_trip_pixels = 4096ull * 4096ull;

// The checkpoint name of an autoencoder weight name, component by
// component: "decoder.up_blocks.0.resnets.1.conv1.weight" ->
// "decoder.up.3.block.1.conv1.weight". "ae.safetensors" of FLUX uses the
// same naming.
std::string sd3_vae_vb_rename(std::string_view name);

// The autoencoder settings of SD3.
zelv_nets::AutoEncoderKLSettings sd3_vae_settings();

// Builds the autoencoder from a checkpoint's store: the checkpoint naming,
// the "first_stage_model" scope and the SD3 latent codec are applied here.
// `settings` other than SD3's are for tests.
zelv::Result<autoencoder::LatentAutoencoder> build_sd3_vae_autoencoder(
    const zelv_tensor::WeightStore& checkpoint, const zelv_nets::AutoEncoderKLSettings& settings = sd3_vae_settings());

// Latent -> u8 image (3, 8h, 8w) of batch entry 0: latent / scale + shift
// (the autoencoder's codec), decoded in f16, clamped to [-1, 1], mapped to
// 0..255.
zelv::Result<zelv_tensor::Tensor> decode_latent(const autoencoder::LatentAutoencoder& vae,
                                                const zelv_tensor::Tensor& latent);

// The round trip: encodes and decodes the image at `path` with the
// autoencoder of the SD3.5 Large checkpoint (from the Hub cache, fetched
// when missing) and writes "{path}-vae-enc-dec.png" through a temporary
// file renamed over it (a link there is replaced, not followed). Returns the
// written path. A source above k_max_round_trip_pixels is refused as soon
// as its file's header gives the size. Runs on
// CUDA device 0 where there is one (the CPU with `cpu`, or without one).
zelv::Result<std::string> sd3_vae_encode_decode(const std::string& path, const zelv_hub::Client& hub,
                                                bool cpu = false);

}  // namespace zelv_diffusion::sd3::vae
