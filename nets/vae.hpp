// The KL autoencoder (AutoEncoderKL): an encoder to the moments of a
// diagonal Gaussian over the latents, quant and post-quant 1x1 convolutions,
// and a decoder back to the image. Read from the diffusers VAE layout
// ("encoder.*", "decoder.*", "quant_conv", "post_quant_conv"); the mid-block
// attention takes either generation of names. Every block uses epsilon 1e-6
// and output scale 1; encoder downsampling pads right and bottom only.
//
// No latent scaling and no value-range mapping: the caller applies both.
// Settings are filled by the caller. The model is immutable after loading;
// forward passes are pure. Errors: the weight store's on load, the tensor
// library's on forward.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "nets/blocks.hpp"

namespace zelv_nets {

struct AutoEncoderKLSettings {
  std::vector<std::int64_t> block_channels;  // encoder order, never empty
  std::int64_t layers_per_block;
  std::int64_t latent_channels;
  std::int64_t group_count;
  bool quant_conv;
  bool post_quant_conv;
};

struct Encoder {
  Conv2d conv_in;
  std::vector<DownEncoderBlock2D> down_blocks;
  UNetMidBlock2D mid_block;
  GroupNorm conv_norm_out;
  Conv2d conv_out;
  static Result<Encoder> load(const WeightStore& ws, std::string_view prefix, std::int64_t in_channels,
                              const AutoEncoderKLSettings& s);
  // (b, in, h, w) -> moments (b, 2 latent, h / 2^(n-1), w / 2^(n-1)).
  Result<Tensor> forward(const Tensor& x) const;
};

struct Decoder {
  Conv2d conv_in;
  UNetMidBlock2D mid_block;
  std::vector<UpDecoderBlock2D> up_blocks;
  GroupNorm conv_norm_out;
  Conv2d conv_out;
  static Result<Decoder> load(const WeightStore& ws, std::string_view prefix, std::int64_t out_channels,
                              const AutoEncoderKLSettings& s);
  Result<Tensor> forward(const Tensor& z) const;
};

struct DiagonalGaussianDistribution {
  Tensor mean, std;
  // Splits the moments along the channels into mean and log-variance (used
  // as it comes, no clamping); std = exp(logvar / 2).
  static Result<DiagonalGaussianDistribution> from_moments(const Tensor& moments);
  // mean + std * noise, noise from the device's seeded generator.
  Result<Tensor> sample() const;
  // The same with noise from a generator of the caller's.
  Result<Tensor> sample(::zelv_tensor::Generator& gen) const;
};

struct AutoEncoderKL {
  Encoder encoder;
  Decoder decoder;
  std::optional<Conv2d> quant_conv, post_quant_conv;
  AutoEncoderKLSettings settings;

  static Result<AutoEncoderKL> load(const WeightStore& ws, std::string_view prefix, std::int64_t in_channels,
                                    std::int64_t out_channels, const AutoEncoderKLSettings& s);
  // Moments of the image x (b, in, h, w): the encoder, then quant_conv.
  Result<Tensor> encode_moments(const Tensor& x) const;
  Result<DiagonalGaussianDistribution> encode(const Tensor& x) const;
  // post_quant_conv, then the decoder.
  Result<Tensor> decode(const Tensor& z) const;
};

}  // namespace zelv_nets
