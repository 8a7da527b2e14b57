// The SDXL-style conditional UNet: conv_in, timestep features and
// embedding, down levels (plain or cross-attention), a cross-attention
// middle block, up levels with skip connections, and the output head. Read
// from the diffusers UNet layout at the root of a file (or under a prefix).
// It takes no added conditions: tensors of a file's added embedding
// ("add_embedding.*") are never read.
//
// Settings are filled by the caller (no defaults). The model is immutable
// after loading; forward passes are pure and may run on any thread.
// Errors: the weight store's on load; on forward, inputs of the wrong rank
// or context width, and the tensor library's.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "nets/blocks.hpp"

namespace zelv_nets {

struct UNetBlockSettings {
  std::int64_t out_channels;
  std::optional<std::int64_t> transformer_depth;  // absent: a level without attention
  std::int64_t head_count;
};

struct UNet2DConditionModelSettings {
  std::vector<UNetBlockSettings> blocks;  // highest resolution first
  std::int64_t layers_per_block;
  std::int64_t group_count;
  double norm_eps;
  std::int64_t context_width;
  std::int64_t downsample_padding;
  double mid_output_scale;
  bool flip_sin_to_cos;
  double frequency_shift;
  bool center_input;
  std::optional<std::int64_t> slice_size;  // a present 0: half the level's heads
  bool linear_projection;
};

// Sinusoidal timestep features (no weights).
struct Timesteps {
  std::int64_t channels = 0;
  bool flip_sin_to_cos = true;
  double frequency_shift = 0;
  // t (batch) in the model dtype -> (batch, 2 * (channels / 2)). The
  // frequencies are computed in f32 and then converted to t's dtype; the
  // products with t are in t's dtype.
  Result<Tensor> forward(const Tensor& t) const;
  // The frequencies forward multiplies t by, (channels / 2) in `dtype` on
  // `device`: the same at every step, so a model makes them once.
  Result<Tensor> frequencies(DType dtype, zt::Device device) const;
  // forward with frequencies(t's dtype, t's device) made beforehand: the
  // same results. Others fail ("unet: timestep frequencies [..] do not fit
  // ...").
  Result<Tensor> forward_at(const Tensor& t, const Tensor& freq) const;
};

struct TimestepEmbedding {
  Linear linear_1, linear_2;
  static Result<TimestepEmbedding> load(const WeightStore& ws, std::string_view prefix, std::int64_t in,
                                        std::int64_t out);
  Result<Tensor> forward(const Tensor& x) const;
};

using UNetDownBlock = std::variant<DownBlock2D, CrossAttnDownBlock2D>;
using UNetUpBlock = std::variant<UpBlock2D, CrossAttnUpBlock2D>;

struct UNet2DConditionModel {
  Conv2d conv_in;
  Timesteps time_proj;
  Tensor time_frequencies;  // time_proj.frequencies in the weights' float dtype on their device
  TimestepEmbedding time_embedding;
  std::vector<UNetDownBlock> down_blocks;
  UNetMidBlock2DCrossAttn mid_block;
  std::vector<UNetUpBlock> up_blocks;
  GroupNorm conv_norm_out;
  Conv2d conv_out;
  UNet2DConditionModelSettings settings;

  static Result<UNet2DConditionModel> load(const WeightStore& ws, std::string_view prefix, std::int64_t in_channels,
                                           std::int64_t out_channels, bool flash_attention,
                                           const UNet2DConditionModelSettings& s);

  // latents (b, c, h, w) in the model dtype; one timestep for the batch;
  // context (b, tokens, context_width). Result (b, out_channels, h, w).
  Result<Tensor> forward(const Tensor& latents, double timestep, const Tensor& context) const;
  // The same with residuals added to the skip tensors (one per skip) and to
  // the middle block's output.
  Result<Tensor> forward_with_additional_residuals(const Tensor& latents, double timestep, const Tensor& context,
                                                   const std::vector<Tensor>* down_residuals,
                                                   const Tensor* mid_residual) const;
};

}  // namespace zelv_nets
