// The fixed shape of the SDXL pipeline: the settings of the UNet, the VAE
// and both CLIP text encoders, the scheduler settings chosen by the
// render's scheduler word, and the image size. Nothing is read from the
// configuration files that come with the weights.
//
// Made once per render on the run's thread and not changed afterwards; the
// scheduler settings object is shared and never written after creation.
// `build_unet` and `build_vae` return the weight store's error (unreadable
// file, missing or misshapen tensor) and keep nothing on failure; on a CUDA
// device they first compare the network's size with the free device memory
// and refuse a network that cannot fit ("cannot load the UNet on cuda:0: it
// needs ..., ... free on {GPU}").
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "diffusion/schedulers/schedulers.hpp"
#include "nets/clip.hpp"
#include "nets/unet.hpp"
#include "nets/vae.hpp"
#include "tensor/tensor.hpp"

namespace zelv_diffusion::sdxl {

// What the prompt encoding needs of one text encoder besides the network's
// settings: the pad word.
struct ClipConfig {
  zelv_nets::ClipSettings settings;
  std::string pad_with;
};

struct StableDiffusionConfig {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  ClipConfig text_encoder;
  std::optional<ClipConfig> text_encoder_2;
  zelv_nets::AutoEncoderKLSettings autoencoder;
  std::shared_ptr<const schedulers::SchedulerConfig> scheduler;
  zelv_nets::UNet2DConditionModelSettings unet;

  // The SDXL configuration. Sizes are raised to the next multiple of 8
  // (absent: 1024); `scheduler_word` chooses the scheduler settings (see
  // scheduler_config); `eta` absent is 0. Prints the size line.
  static StableDiffusionConfig sdxl(std::optional<std::int64_t> slice_size, std::optional<std::uint64_t> height,
                                    std::optional<std::uint64_t> width, std::optional<double> eta,
                                    const std::optional<std::string>& scheduler_word);

  // The UNet from a single safetensors file (names from its root), 4 input
  // and 4 output channels, the fused attention kernel on; checked against
  // the device for passes of `batch` at the configured size.
  zelv::Result<zelv_nets::UNet2DConditionModel> build_unet(const std::string& path, ::zelv_tensor::Device device,
                                                           ::zelv_tensor::DType dtype, std::int64_t batch) const;
  // The autoencoder from a single safetensors file, 3 channels in and out.
  zelv::Result<zelv_nets::AutoEncoderKL> build_vae(const std::string& path, ::zelv_tensor::Device device,
                                                  ::zelv_tensor::DType dtype) const;
};

// Scheduler settings by the whole word (byte for byte): none -> DDIM with
// leading spacing; "ZELV_V1" -> own sampler; "EULER_ANCESTRAL" -> Euler
// ancestral; "DDPM" -> DDPM (fixed small variance); any other text, the
// empty one included -> DDIM with trailing spacing.
std::shared_ptr<const schedulers::SchedulerConfig> scheduler_config(const std::optional<std::string>& word,
                                                                    double eta);

// The SDXL autoencoder: 4 latent channels, quant convolutions, 3 image
// channels in and out.
zelv_nets::AutoEncoderKLSettings sdxl_autoencoder_settings();

// Rounded up to a multiple of 8; absent gives 1024.
std::uint64_t round_size(std::optional<std::uint64_t> size);

}  // namespace zelv_diffusion::sdxl
