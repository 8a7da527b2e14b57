// Attention layers of the UNet and the VAE: cross-attention (self-attention
// without a context), the GEGLU feed-forward, the transformer block, the
// spatial transformer around a feature map, and the VAE's single-head
// attention over pixels. Tensor names follow the diffusers layout
// ("to_q", "to_k", "to_v", "to_out.0", "ff.net.0.proj", "ff.net.2",
// "norm1..3", "proj_in", "transformer_blocks.N", "proj_out"; the VAE block
// also reads the older "query", "key", "value", "proj_attn" with matrix or
// 1x1-kernel weights).
//
// Settings are filled by callers, without defaults. Layers are immutable
// after loading; forward passes are pure. Errors: the weight store's on
// load, the tensor library's on forward.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "nets/layers.hpp"

namespace zelv_nets {

struct CrossAttention {
  Linear to_q, to_k, to_v, to_out;
  std::int64_t head_count = 0, head_size = 0;
  double scale = 0;
  std::optional<std::int64_t> slice_size;
  // Attention through the fused kernel, with q, k and v rounded to f16
  // whatever the model's dtype; otherwise scores and softmax in f32.
  bool flash_attention = false;

  static Result<CrossAttention> load(const WeightStore& ws, std::string_view prefix, std::int64_t query_width,
                                     std::optional<std::int64_t> context_width, std::int64_t head_count,
                                     std::int64_t head_size, std::optional<std::int64_t> slice_size,
                                     bool flash_attention);
  // x (b, t, query width), context (b, s, context width) or null for
  // self-attention. Result (b, t, query width).
  Result<Tensor> forward(const Tensor& x, const Tensor* context) const;
};

struct GeGlu {
  Linear proj;  // width -> 2 inner
  static Result<GeGlu> load(const WeightStore& ws, std::string_view prefix, std::int64_t width, std::int64_t inner);
  Result<Tensor> forward(const Tensor& x) const;
};

struct FeedForward {
  GeGlu geglu;  // "net.0"
  Linear out;   // "net.2"
  static Result<FeedForward> load(const WeightStore& ws, std::string_view prefix, std::int64_t width);
  Result<Tensor> forward(const Tensor& x) const;
};

struct BasicTransformerBlock {
  CrossAttention attn1, attn2;
  FeedForward ff;
  LayerNorm norm1, norm2, norm3;
  static Result<BasicTransformerBlock> load(const WeightStore& ws, std::string_view prefix, std::int64_t width,
                                            std::optional<std::int64_t> context_width, std::int64_t head_count,
                                            std::int64_t head_size, std::optional<std::int64_t> slice_size,
                                            bool flash_attention);
  Result<Tensor> forward(const Tensor& x, const Tensor* context) const;
};

struct SpatialTransformerSettings {
  std::int64_t depth;
  std::int64_t group_count;
  std::optional<std::int64_t> context_width;
  std::optional<std::int64_t> slice_size;
  bool linear_projection;
};

struct SpatialTransformer {
  GroupNorm norm;  // epsilon 1e-6
  // Linear layers, or 1x1 convolutions without the linear projection.
  Linear proj_in_linear, proj_out_linear;
  Conv2d proj_in_conv, proj_out_conv;
  std::vector<BasicTransformerBlock> transformer_blocks;
  bool linear_projection = true;

  static Result<SpatialTransformer> load(const WeightStore& ws, std::string_view prefix, std::int64_t in_channels,
                                         std::int64_t head_count, std::int64_t head_size, bool flash_attention,
                                         const SpatialTransformerSettings& s);
  // x (b, c, h, w) -> same shape.
  Result<Tensor> forward(const Tensor& x, const Tensor* context) const;
};

struct AttentionBlockSettings {
  std::optional<std::int64_t> head_channels;  // absent: one head
  std::int64_t group_count;
  double rescale_factor;
  double eps;
};

// Rows of queries per block in the VAE attention: the score block is
// (rows x pixels) f32, never the whole (pixels x pixels) matrix.
inline constexpr std::int64_t kAttentionQueryBlock = 1024;

struct AttentionBlock {
  GroupNorm group_norm;
  Linear query, key, value, proj_attn;
  std::int64_t channels = 0, head_count = 1;
  double rescale_factor = 1.0;

  static Result<AttentionBlock> load(const WeightStore& ws, std::string_view prefix, std::int64_t channels,
                                     const AttentionBlockSettings& s);
  // x (b, c, h, w) -> same shape.
  Result<Tensor> forward(const Tensor& x) const;
};

// A c x c linear layer with bias whose weight is stored as (c, c) or as a
// (c, c, 1, 1) kernel.
Result<Linear> get_qkv_linear(const WeightStore& ws, std::string_view prefix, std::int64_t channels);

}  // namespace zelv_nets
