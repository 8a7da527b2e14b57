#include "nets/blocks.hpp"

#include <algorithm>

namespace zelv_nets {

namespace {

std::string index_prefix(std::string_view prefix, std::string_view list, std::int64_t i) {
  return join(prefix, list, i);
}

ResnetBlock2DSettings level_resnet(std::int64_t out, std::optional<std::int64_t> temb, std::int64_t groups, double eps,
                                   double output_scale) {
  return ResnetBlock2DSettings{out, temb, groups, std::nullopt, eps, output_scale, std::nullopt};
}

// `count` residual blocks under "resnets", from `in` (the first) or `out`
// channels to `out`.
Result<std::vector<ResnetBlock2D>> resnet_chain(const WeightStore& ws, std::string_view prefix, std::int64_t count,
                                                std::int64_t in, std::int64_t out,
                                                const ResnetBlock2DSettings& settings) {
  std::vector<ResnetBlock2D> v;
  for (std::int64_t j = 0; j < count; ++j) {
    ZELV_TRY(auto r, ResnetBlock2D::load(ws, index_prefix(prefix, "resnets", j), j == 0 ? in : out, settings));
    v.push_back(std::move(r));
  }
  return v;
}

std::int64_t mid_groups(std::optional<std::int64_t> g, std::int64_t channels) {
  return g ? *g : std::min<std::int64_t>(channels / 4, 32);
}

}  // namespace

// ---------------------------------------------------------------------------

Result<ResnetBlock2D> ResnetBlock2D::load(const WeightStore& ws, std::string_view prefix, std::int64_t in,
                                          const ResnetBlock2DSettings& s) {
  const std::int64_t out = s.out_channels.value_or(in);
  ResnetBlock2D r;
  ZELV_TRY(r.norm1, GroupNorm::load(ws, join(prefix, "norm1"), in, s.group_count, s.eps));
  ZELV_TRY(r.conv1, Conv2d::load(ws, join(prefix, "conv1"), in, out, 3, 1, 1));
  ZELV_TRY(r.norm2, GroupNorm::load(ws, join(prefix, "norm2"), out, s.group_count_out.value_or(s.group_count), s.eps));
  ZELV_TRY(r.conv2, Conv2d::load(ws, join(prefix, "conv2"), out, out, 3, 1, 1));
  if (s.use_shortcut.value_or(in != out)) {
    ZELV_TRY(auto c, Conv2d::load(ws, join(prefix, "conv_shortcut"), in, out, 1, 1, 0));
    r.conv_shortcut = std::move(c);
  }
  if (s.temb_channels) {
    ZELV_TRY(auto l, Linear::load(ws, join(prefix, "time_emb_proj"), *s.temb_channels, out));
    r.time_emb_proj = std::move(l);
  }
  r.output_scale = s.output_scale;
  return r;
}

Result<Tensor> ResnetBlock2D::forward(const Tensor& x, const Tensor* temb) const {
  Tensor shortcut = x;
  if (conv_shortcut) {
    ZELV_TRY(shortcut, conv_shortcut->forward(x));
  }
  ZELV_TRY(Tensor h1, norm1.forward_silu(x));
  ZELV_TRY(Tensor h, conv1.forward(h1));
  if (temb && time_emb_proj) {
    ZELV_TRY(Tensor t0, zt::silu(*temb));
    ZELV_TRY(Tensor t1, time_emb_proj->forward(t0));
    ZELV_TRY(Tensor t2, zt::reshape(t1, {t1.dim(0), t1.dim(1), 1, 1}));
    ZELV_TRY(h, zt::add(h, t2));
  }
  ZELV_TRY(Tensor h3, norm2.forward_silu(h));
  ZELV_TRY(Tensor sum, conv2.forward_add(h3, shortcut));
  if (output_scale == 1.0) return sum;
  return zt::div(sum, output_scale);
}

Result<Downsample2D> Downsample2D::load(const WeightStore& ws, std::string_view prefix, std::int64_t in,
                                        std::int64_t out, std::int64_t padding) {
  Downsample2D d;
  ZELV_TRY(d.conv, Conv2d::load(ws, join(prefix, "conv"), in, out, 3, 2, padding));
  d.padding = padding;
  return d;
}

Result<Tensor> Downsample2D::forward(const Tensor& x) const {
  if (padding != 0) return conv.forward(x);
  ZELV_TRY(Tensor p, zt::pad2d(x, 0, 1, 0, 1));
  return conv.forward(p);
}

Result<Upsample2D> Upsample2D::load(const WeightStore& ws, std::string_view prefix, std::int64_t in,
                                    std::int64_t out) {
  Upsample2D u;
  ZELV_TRY(u.conv, Conv2d::load(ws, join(prefix, "conv"), in, out, 3, 1, 1));
  return u;
}

Result<Tensor> Upsample2D::forward(const Tensor& x, std::optional<Size2> size) const {
  if (x.rank() != 4) return zelv::err("upsample: needs (b, c, h, w), got " + x.shape().to_string());
  const Size2 s = size.value_or(Size2{2 * x.dim(2), 2 * x.dim(3)});
  if (s == Size2{2 * x.dim(2), 2 * x.dim(3)}) return conv.forward_doubled(x);
  ZELV_TRY(Tensor u, zt::upsample_nearest2d(x, s.first, s.second));
  return conv.forward(u);
}

// ---------------------------------------------------------------------------
// UNet levels

Result<DownBlock2D> DownBlock2D::load(const WeightStore& ws, std::string_view prefix, std::int64_t in,
                                      std::int64_t out, std::optional<std::int64_t> temb,
                                      const DownBlock2DSettings& s) {
  DownBlock2D d;
  ZELV_TRY(d.resnets, resnet_chain(ws, prefix, s.layer_count, in, out,
                                     level_resnet(out, temb, 32, s.eps, s.output_scale)));
  if (s.add_downsample) {
    ZELV_TRY(auto ds, Downsample2D::load(ws, join(prefix, "downsamplers.0"), out, out, s.downsample_padding));
    d.downsampler = std::move(ds);
  }
  return d;
}

namespace {

// A down level: each residual block (followed by its transformer when the
// level has attention) appends its output to the states, then the
// downsampler appends its own.
Result<DownOutput> down_level(const DownBlock2D& d, const Tensor& x, const Tensor* temb,
                              const std::vector<SpatialTransformer>* attentions, const Tensor* context) {
  DownOutput o{x, {}};
  for (std::size_t j = 0; j < d.resnets.size(); ++j) {
    ZELV_TRY(o.x, d.resnets[j].forward(o.x, temb));
    if (attentions) {
      ZELV_TRY(o.x, (*attentions)[j].forward(o.x, context));
    }
    o.states.push_back(o.x);
  }
  if (d.downsampler) {
    ZELV_TRY(o.x, d.downsampler->forward(o.x));
    o.states.push_back(o.x);
  }
  return o;
}

}  // namespace

Result<DownOutput> DownBlock2D::forward(const Tensor& x, const Tensor* temb) const {
  return down_level(*this, x, temb, nullptr, nullptr);
}

Result<CrossAttnDownBlock2D> CrossAttnDownBlock2D::load(const WeightStore& ws, std::string_view prefix,
                                                        std::int64_t in, std::int64_t out,
                                                        std::optional<std::int64_t> temb, bool flash,
                                                        const CrossAttnDownBlock2DSettings& s) {
  if (s.head_count <= 0) return zelv::err(std::string(prefix) + ": needs a head count above 0");
  CrossAttnDownBlock2D d;
  ZELV_TRY(d.down, DownBlock2D::load(ws, prefix, in, out, temb, s.down));
  const SpatialTransformerSettings st{s.transformer_depth, s.down.group_count, s.context_width, s.slice_size,
                                      s.linear_projection};
  for (std::int64_t j = 0; j < s.down.layer_count; ++j) {
    ZELV_TRY(auto a, SpatialTransformer::load(ws, index_prefix(prefix, "attentions", j), out, s.head_count,
                                              out / s.head_count, flash, st));
    d.attentions.push_back(std::move(a));
  }
  return d;
}

Result<DownOutput> CrossAttnDownBlock2D::forward(const Tensor& x, const Tensor* temb, const Tensor* context) const {
  return down_level(down, x, temb, &attentions, context);
}

Result<UNetMidBlock2DCrossAttn> UNetMidBlock2DCrossAttn::load(const WeightStore& ws, std::string_view prefix,
                                                              std::int64_t channels, std::optional<std::int64_t> temb,
                                                              bool flash, const UNetMidBlock2DCrossAttnSettings& s) {
  if (s.layer_count > 0 && s.head_count <= 0) return zelv::err(std::string(prefix) + ": needs a head count above 0");
  const std::int64_t g = mid_groups(s.group_count, channels);
  const ResnetBlock2DSettings rs{std::nullopt, temb, g, std::nullopt, s.eps, s.output_scale, std::nullopt};
  UNetMidBlock2DCrossAttn m;
  ZELV_TRY(m.first, ResnetBlock2D::load(ws, index_prefix(prefix, "resnets", 0), channels, rs));
  const SpatialTransformerSettings st{s.transformer_depth, g, s.context_width, s.slice_size, s.linear_projection};
  for (std::int64_t k = 0; k < s.layer_count; ++k) {
    ZELV_TRY(auto a, SpatialTransformer::load(ws, index_prefix(prefix, "attentions", k), channels, s.head_count,
                                              channels / s.head_count, flash, st));
    ZELV_TRY(auto r, ResnetBlock2D::load(ws, index_prefix(prefix, "resnets", k + 1), channels, rs));
    m.layers.emplace_back(std::move(a), std::move(r));
  }
  return m;
}

Result<Tensor> UNetMidBlock2DCrossAttn::forward(const Tensor& x, const Tensor* temb, const Tensor* context) const {
  ZELV_TRY(Tensor y, first.forward(x, temb));
  for (const auto& [a, r] : layers) {
    ZELV_TRY(y, a.forward(y, context));
    ZELV_TRY(y, r.forward(y, temb));
  }
  return y;
}

Result<UpBlock2D> UpBlock2D::load(const WeightStore& ws, std::string_view prefix, std::int64_t skip_channels,
                                  std::int64_t prev_out, std::int64_t out, std::optional<std::int64_t> temb,
                                  const UpBlock2DSettings& s) {
  UpBlock2D u;
  for (std::int64_t j = 0; j < s.layer_count; ++j) {
    const std::int64_t res_skip = j == s.layer_count - 1 ? skip_channels : out;
    const std::int64_t res_in = j == 0 ? prev_out : out;
    ZELV_TRY(auto r, ResnetBlock2D::load(ws, index_prefix(prefix, "resnets", j), res_in + res_skip,
                                         level_resnet(out, temb, 32, s.eps, s.output_scale)));
    u.resnets.push_back(std::move(r));
  }
  if (s.add_upsample) {
    ZELV_TRY(auto us, Upsample2D::load(ws, join(prefix, "upsamplers.0"), out, out));
    u.upsampler = std::move(us);
  }
  return u;
}

namespace {

// An up level: residual block j takes x joined along the channels with
// skip k-1-j (the skips are used from the last to the first), followed by
// its transformer when the level has attention; then the upsampler.
Result<Tensor> up_level(const UpBlock2D& u, const Tensor& x, std::span<const Tensor> skips, const Tensor* temb,
                        std::optional<Size2> size, const std::vector<SpatialTransformer>* attentions,
                        const Tensor* context) {
  if (skips.size() != u.resnets.size())
    return zelv::err("up block: needs " + std::to_string(u.resnets.size()) + " skip tensors, got " +
                     std::to_string(skips.size()));
  Tensor y = x;
  const std::size_t k = skips.size();
  for (std::size_t j = 0; j < u.resnets.size(); ++j) {
    ZELV_TRY(Tensor joined, zt::cat({y, skips[k - 1 - j]}, 1));
    ZELV_TRY(Tensor c, zt::contiguous(joined));
    ZELV_TRY(y, u.resnets[j].forward(c, temb));
    if (attentions) {
      ZELV_TRY(y, (*attentions)[j].forward(y, context));
    }
  }
  if (u.upsampler) return u.upsampler->forward(y, size);
  return y;
}

}  // namespace

Result<Tensor> UpBlock2D::forward(const Tensor& x, std::span<const Tensor> skips, const Tensor* temb,
                                  std::optional<Size2> size) const {
  return up_level(*this, x, skips, temb, size, nullptr, nullptr);
}

Result<CrossAttnUpBlock2D> CrossAttnUpBlock2D::load(const WeightStore& ws, std::string_view prefix,
                                                    std::int64_t skip_channels, std::int64_t prev_out,
                                                    std::int64_t out, std::optional<std::int64_t> temb, bool flash,
                                                    const CrossAttnUpBlock2DSettings& s) {
  if (s.head_count <= 0) return zelv::err(std::string(prefix) + ": needs a head count above 0");
  CrossAttnUpBlock2D u;
  ZELV_TRY(u.up, UpBlock2D::load(ws, prefix, skip_channels, prev_out, out, temb, s.up));
  const SpatialTransformerSettings st{s.transformer_depth, s.up.group_count, s.context_width, s.slice_size,
                                      s.linear_projection};
  for (std::int64_t j = 0; j < s.up.layer_count; ++j) {
    ZELV_TRY(auto a, SpatialTransformer::load(ws, index_prefix(prefix, "attentions", j), out, s.head_count,
                                              out / s.head_count, flash, st));
    u.attentions.push_back(std::move(a));
  }
  return u;
}

Result<Tensor> CrossAttnUpBlock2D::forward(const Tensor& x, std::span<const Tensor> skips, const Tensor* temb,
                                           std::optional<Size2> size, const Tensor* context) const {
  return up_level(up, x, skips, temb, size, &attentions, context);
}

// ---------------------------------------------------------------------------
// VAE levels

Result<DownEncoderBlock2D> DownEncoderBlock2D::load(const WeightStore& ws, std::string_view prefix, std::int64_t in,
                                                    std::int64_t out, const DownEncoderBlock2DSettings& s) {
  DownEncoderBlock2D d;
  ZELV_TRY(d.resnets, resnet_chain(ws, prefix, s.layer_count, in, out,
                                     level_resnet(out, std::nullopt, s.group_count, s.eps, s.output_scale)));
  if (s.add_downsample) {
    ZELV_TRY(auto ds, Downsample2D::load(ws, join(prefix, "downsamplers.0"), out, out, s.downsample_padding));
    d.downsampler = std::move(ds);
  }
  return d;
}

Result<Tensor> DownEncoderBlock2D::forward(const Tensor& x) const {
  Tensor y = x;
  for (const auto& r : resnets) {
    ZELV_TRY(y, r.forward(y, nullptr));
  }
  if (downsampler) return downsampler->forward(y);
  return y;
}

Result<UNetMidBlock2D> UNetMidBlock2D::load(const WeightStore& ws, std::string_view prefix, std::int64_t channels,
                                            std::optional<std::int64_t> temb, const UNetMidBlock2DSettings& s) {
  const std::int64_t g = mid_groups(s.group_count, channels);
  const ResnetBlock2DSettings rs{std::nullopt, temb, g, std::nullopt, s.eps, s.output_scale, std::nullopt};
  UNetMidBlock2D m;
  ZELV_TRY(m.first, ResnetBlock2D::load(ws, index_prefix(prefix, "resnets", 0), channels, rs));
  const AttentionBlockSettings as{s.head_channels, g, s.output_scale, s.eps};
  for (std::int64_t k = 0; k < s.layer_count; ++k) {
    ZELV_TRY(auto a, AttentionBlock::load(ws, index_prefix(prefix, "attentions", k), channels, as));
    ZELV_TRY(auto r, ResnetBlock2D::load(ws, index_prefix(prefix, "resnets", k + 1), channels, rs));
    m.layers.emplace_back(std::move(a), std::move(r));
  }
  return m;
}

Result<Tensor> UNetMidBlock2D::forward(const Tensor& x, const Tensor* temb) const {
  ZELV_TRY(Tensor y, first.forward(x, temb));
  for (const auto& [a, r] : layers) {
    ZELV_TRY(y, a.forward(y));
    ZELV_TRY(y, r.forward(y, temb));
  }
  return y;
}

Result<UpDecoderBlock2D> UpDecoderBlock2D::load(const WeightStore& ws, std::string_view prefix, std::int64_t in,
                                                std::int64_t out, const UpDecoderBlock2DSettings& s) {
  UpDecoderBlock2D u;
  ZELV_TRY(u.resnets, resnet_chain(ws, prefix, s.layer_count, in, out,
                                     level_resnet(out, std::nullopt, s.group_count, s.eps, s.output_scale)));
  if (s.add_upsample) {
    ZELV_TRY(auto us, Upsample2D::load(ws, join(prefix, "upsamplers.0"), out, out));
    u.upsampler = std::move(us);
  }
  return u;
}

Result<Tensor> UpDecoderBlock2D::forward(const Tensor& x) const {
  Tensor y = x;
  for (const auto& r : resnets) {
    ZELV_TRY(y, r.forward(y, nullptr));
  }
  if (upsampler) return upsampler->forward(y, std::nullopt);
  return y;
}

}  // namespace zelv_nets
