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
//
// Large images on a device whose free memory cannot hold the whole decode
// are decoded in tiles (`decode_fitting`): the post-quant convolution, the
// decoder's input convolution and its mid block (attention included) run
// over the whole latent, which is small; the upsampling levels and the
// output layers run tile by tile over overlapping latent tiles, and the
// decoded tiles are blended with weights that fall linearly to zero across
// the overlap, so no seam shows. The group norms of the upsampling levels
// normalise with statistics of the whole image, gathered over the tiles in
// two passes before the decoding one (each pass from the one before, so
// they come close to the whole decode's), so a tiled decode costs about
// three times the upsampling levels' work and differs from the whole image
// by little (see the nets tests for the bound).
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

// Tiles of a tiled decode, in latent pixels: `tile` per side (the last
// tile of a row or column is moved back to end at the image's edge) and
// `overlap` shared by neighbouring tiles (less than `tile`).
struct DecodeTiling {
  std::int64_t tile = 64;
  std::int64_t overlap = 16;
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
  // The same in tiles (see above); equal to `decode` when one tile covers
  // the latent. The image comes back on z's device in the decoder's dtype.
  Result<Tensor> decode_tiled(const Tensor& z, const DecodeTiling& tiling) const;
  // Device bytes a decode of latents (batch, latent, h, w) in `dtype` takes
  // at its peak, with a small margin: the most the decoder's layers hold
  // at once, walked level by level (channels and size of each, residual
  // blocks, upsampling, norms, the mid block's attention).
  std::uint64_t decode_peak_bytes(std::int64_t batch, std::int64_t h, std::int64_t w, DType dtype) const;
  // The same for `decode_tiled`: the whole latent's layers, then one tile
  // with its margins through the upsampling levels while the norms gather
  // statistics over the tiles.
  std::uint64_t decode_tiled_peak_bytes(std::int64_t batch, std::int64_t h, std::int64_t w,
                                        const DecodeTiling& tiling, DType dtype) const;
  // The tiling a decode of z needs to stay within `free_bytes`: none when
  // the whole fits, else the largest square tile (halving, at least 8
  // latent pixels) whose tiled decode fits, overlapping by a quarter of it.
  std::optional<DecodeTiling> tiling_within(const Tensor& z, std::uint64_t free_bytes) const;
  // `decode` on the CPU; on a device, whole when its peak fits in the free
  // device memory (or nothing is known of it), else in tiles.
  Result<Tensor> decode_fitting(const Tensor& z) const;
};

// The least device memory a decode of latents (batch, latent, h, w) in
// `dtype` takes with an autoencoder of `s`, before it is loaded: the whole
// decode's estimate where one tile of the smallest size (8 latent pixels)
// covers the latent, else the smallest tiles' (what `tiling_within` falls
// back to when nothing larger fits).
std::uint64_t decode_least_bytes(const AutoEncoderKLSettings& s, std::int64_t batch, std::int64_t h, std::int64_t w,
                                 DType dtype);

}  // namespace zelv_nets
