// Convolutional building blocks of the UNet and the VAE: the residual
// block, stride-2 downsampling, nearest upsampling, and the level blocks
// that group them with the attention layers (diffusers names: "resnets.N",
// "attentions.N", "downsamplers.0.conv", "upsamplers.0.conv"; inside a
// residual block "norm1", "conv1", "norm2", "conv2", "conv_shortcut",
// "time_emb_proj").
//
// Every settings field is filled by the caller. Blocks are immutable after
// loading; forward passes are pure. Errors: the weight store's on load, the
// tensor library's (wrong rank, channel count) on forward.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "nets/attention.hpp"
#include "nets/layers.hpp"

namespace zelv_nets {

struct ResnetBlock2DSettings {
  std::optional<std::int64_t> out_channels;   // absent: the input channels
  std::optional<std::int64_t> temb_channels;  // absent: no time embedding
  std::int64_t group_count;
  std::optional<std::int64_t> group_count_out;
  double eps;
  double output_scale;
  std::optional<bool> use_shortcut;  // absent: when input and output channels differ
};

struct ResnetBlock2D {
  GroupNorm norm1, norm2;
  Conv2d conv1, conv2;
  std::optional<Conv2d> conv_shortcut;
  std::optional<Linear> time_emb_proj;
  double output_scale = 1.0;

  static Result<ResnetBlock2D> load(const WeightStore& ws, std::string_view prefix, std::int64_t in_channels,
                                    const ResnetBlock2DSettings& s);
  // x (b, c, h, w); temb (b, t) or null (ignored without time_emb_proj).
  Result<Tensor> forward(const Tensor& x, const Tensor* temb) const;
};

struct Downsample2D {
  Conv2d conv;  // 3x3, stride 2
  std::int64_t padding = 1;
  static Result<Downsample2D> load(const WeightStore& ws, std::string_view prefix, std::int64_t in,
                                   std::int64_t out, std::int64_t padding);
  // Padding 0 pads one zero column on the right and one zero row at the
  // bottom first.
  Result<Tensor> forward(const Tensor& x) const;
};

using Size2 = std::pair<std::int64_t, std::int64_t>;  // (height, width)

struct Upsample2D {
  Conv2d conv;  // 3x3, padding 1
  static Result<Upsample2D> load(const WeightStore& ws, std::string_view prefix, std::int64_t in, std::int64_t out);
  // Nearest resize to `size`, or to twice the size; then the convolution.
  Result<Tensor> forward(const Tensor& x, std::optional<Size2> size) const;
};

struct DownBlock2DSettings {
  std::int64_t layer_count;
  double eps;
  std::int64_t group_count;
  double output_scale;
  bool add_downsample;
  std::int64_t downsample_padding;
};

struct UpBlock2DSettings {
  std::int64_t layer_count;
  double eps;
  std::int64_t group_count;
  double output_scale;
  bool add_upsample;
};

struct CrossAttnDownBlock2DSettings {
  DownBlock2DSettings down;
  std::int64_t head_count;
  std::int64_t context_width;
  std::optional<std::int64_t> slice_size;
  bool linear_projection;
  std::int64_t transformer_depth;
};

struct CrossAttnUpBlock2DSettings {
  UpBlock2DSettings up;
  std::int64_t head_count;
  std::int64_t context_width;
  std::optional<std::int64_t> slice_size;
  bool linear_projection;
  std::int64_t transformer_depth;
};

struct UNetMidBlock2DCrossAttnSettings {
  std::int64_t layer_count;
  double eps;
  std::optional<std::int64_t> group_count;  // absent: min(channels / 4, 32)
  std::int64_t head_count;
  double output_scale;
  std::int64_t context_width;
  std::optional<std::int64_t> slice_size;
  bool linear_projection;
  std::int64_t transformer_depth;
};

struct UNetMidBlock2DSettings {
  std::int64_t layer_count;
  double eps;
  std::optional<std::int64_t> group_count;
  std::optional<std::int64_t> head_channels;
  double output_scale;
};

// The VAE levels take the same fields (their residual blocks use the given
// group count and no time embedding).
using DownEncoderBlock2DSettings = DownBlock2DSettings;
using UpDecoderBlock2DSettings = UpBlock2DSettings;

// A level's output and the states it hands to the skip list.
struct DownOutput {
  Tensor x;
  std::vector<Tensor> states;
};

struct DownBlock2D {
  std::vector<ResnetBlock2D> resnets;
  std::optional<Downsample2D> downsampler;
  static Result<DownBlock2D> load(const WeightStore& ws, std::string_view prefix, std::int64_t in, std::int64_t out,
                                  std::optional<std::int64_t> temb, const DownBlock2DSettings& s);
  Result<DownOutput> forward(const Tensor& x, const Tensor* temb) const;
};

struct CrossAttnDownBlock2D {
  DownBlock2D down;
  std::vector<SpatialTransformer> attentions;
  static Result<CrossAttnDownBlock2D> load(const WeightStore& ws, std::string_view prefix, std::int64_t in,
                                           std::int64_t out, std::optional<std::int64_t> temb, bool flash,
                                           const CrossAttnDownBlock2DSettings& s);
  Result<DownOutput> forward(const Tensor& x, const Tensor* temb, const Tensor* context) const;
};

struct UNetMidBlock2DCrossAttn {
  ResnetBlock2D first;
  std::vector<std::pair<SpatialTransformer, ResnetBlock2D>> layers;
  static Result<UNetMidBlock2DCrossAttn> load(const WeightStore& ws, std::string_view prefix, std::int64_t channels,
                                              std::optional<std::int64_t> temb, bool flash,
                                              const UNetMidBlock2DCrossAttnSettings& s);
  Result<Tensor> forward(const Tensor& x, const Tensor* temb, const Tensor* context) const;
};

struct UpBlock2D {
  std::vector<ResnetBlock2D> resnets;
  std::optional<Upsample2D> upsampler;
  static Result<UpBlock2D> load(const WeightStore& ws, std::string_view prefix, std::int64_t skip_channels,
                                std::int64_t prev_out, std::int64_t out, std::optional<std::int64_t> temb,
                                const UpBlock2DSettings& s);
  // One skip per residual block, used from the last to the first.
  Result<Tensor> forward(const Tensor& x, std::span<const Tensor> skips, const Tensor* temb,
                         std::optional<Size2> size) const;
};

struct CrossAttnUpBlock2D {
  UpBlock2D up;
  std::vector<SpatialTransformer> attentions;
  static Result<CrossAttnUpBlock2D> load(const WeightStore& ws, std::string_view prefix, std::int64_t skip_channels,
                                         std::int64_t prev_out, std::int64_t out, std::optional<std::int64_t> temb,
                                         bool flash, const CrossAttnUpBlock2DSettings& s);
  Result<Tensor> forward(const Tensor& x, std::span<const Tensor> skips, const Tensor* temb,
                         std::optional<Size2> size, const Tensor* context) const;
};

struct DownEncoderBlock2D {
  std::vector<ResnetBlock2D> resnets;
  std::optional<Downsample2D> downsampler;
  static Result<DownEncoderBlock2D> load(const WeightStore& ws, std::string_view prefix, std::int64_t in,
                                         std::int64_t out, const DownEncoderBlock2DSettings& s);
  Result<Tensor> forward(const Tensor& x) const;
};

struct UNetMidBlock2D {
  ResnetBlock2D first;
  std::vector<std::pair<AttentionBlock, ResnetBlock2D>> layers;
  static Result<UNetMidBlock2D> load(const WeightStore& ws, std::string_view prefix, std::int64_t channels,
                                     std::optional<std::int64_t> temb, const UNetMidBlock2DSettings& s);
  Result<Tensor> forward(const Tensor& x, const Tensor* temb) const;
};

struct UpDecoderBlock2D {
  std::vector<ResnetBlock2D> resnets;
  std::optional<Upsample2D> upsampler;
  static Result<UpDecoderBlock2D> load(const WeightStore& ws, std::string_view prefix, std::int64_t in,
                                       std::int64_t out, const UpDecoderBlock2DSettings& s);
  Result<Tensor> forward(const Tensor& x) const;
};

}  // namespace zelv_nets
