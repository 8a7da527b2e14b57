#include "nets/unet.hpp"

namespace zelv_nets {

Result<Tensor> Timesteps::frequencies(DType dtype, zt::Device device) const {
  const std::int64_t half = channels / 2;
  // exponent_j = j * (-ln 10000) / (half - shift), all in f32
  ZELV_TRY(Tensor j, zt::arange(0, static_cast<double>(half), 1, DType::F32, device));
  ZELV_TRY(Tensor e0, zt::mul(j, -9.210340371976184));
  ZELV_TRY(Tensor e1, zt::div(e0, static_cast<double>(half) - frequency_shift));
  ZELV_TRY(Tensor f0, zt::exp(e1));
  return as_dtype(f0, dtype);
}

Result<Tensor> Timesteps::forward_at(const Tensor& t, const Tensor& freq) const {
  const std::int64_t half = channels / 2;
  if (freq.rank() != 1 || freq.dim(0) != half || freq.dtype() != t.dtype() || freq.device() != t.device())
    return zelv::err("unet: timestep frequencies " + freq.shape().to_string() + " do not fit " +
                     std::to_string(half) + " frequencies of the times' dtype and device");
  ZELV_TRY(Tensor tc, zt::reshape(t, {t.numel(), 1}));
  ZELV_TRY(Tensor fr, zt::reshape(freq, {1, half}));
  ZELV_TRY(Tensor args, zt::mul(tc, fr));
  ZELV_TRY(Tensor c, zt::cos(args));
  ZELV_TRY(Tensor s, zt::sin(args));
  return flip_sin_to_cos ? zt::cat({c, s}, -1) : zt::cat({s, c}, -1);
}

Result<Tensor> Timesteps::forward(const Tensor& t) const {
  ZELV_TRY(Tensor freq, frequencies(t.dtype(), t.device()));
  return forward_at(t, freq);
}

Result<TimestepEmbedding> TimestepEmbedding::load(const WeightStore& ws, std::string_view prefix, std::int64_t in,
                                                  std::int64_t out) {
  TimestepEmbedding e;
  ZELV_TRY(e.linear_1, Linear::load(ws, join(prefix, "linear_1"), in, out));
  ZELV_TRY(e.linear_2, Linear::load(ws, join(prefix, "linear_2"), out, out));
  return e;
}

Result<Tensor> TimestepEmbedding::forward(const Tensor& x) const {
  ZELV_TRY(Tensor h, linear_1.forward(x));
  ZELV_TRY(Tensor a, zt::silu(h));
  return linear_2.forward(a);
}

namespace {

std::optional<std::int64_t> level_slice(const UNet2DConditionModelSettings& s, const UNetBlockSettings& b) {
  if (s.slice_size && *s.slice_size == 0) return b.head_count / 2;
  return s.slice_size;
}

}  // namespace

Result<UNet2DConditionModel> UNet2DConditionModel::load(const WeightStore& ws, std::string_view prefix,
                                                        std::int64_t in_channels, std::int64_t out_channels,
                                                        bool flash, const UNet2DConditionModelSettings& s) {
  if (s.blocks.empty()) return zelv::err("unet: settings need at least one level");
  const std::size_t n = s.blocks.size();
  const std::int64_t b0 = s.blocks[0].out_channels;
  const std::int64_t temb = 4 * b0;
  const UNetBlockSettings& last = s.blocks.back();
  UNet2DConditionModel m;
  m.settings = s;
  ZELV_TRY(m.conv_in, Conv2d::load(ws, join(prefix, "conv_in"), in_channels, b0, 3, 1, 1));
  m.time_proj = Timesteps{b0, s.flip_sin_to_cos, s.frequency_shift};
  ZELV_TRY(m.time_embedding, TimestepEmbedding::load(ws, join(prefix, "time_embedding"), b0, temb));

  for (std::size_t i = 0; i < n; ++i) {
    const auto& blk = s.blocks[i];
    const std::int64_t in = i == 0 ? b0 : s.blocks[i - 1].out_channels;
    const std::string p = join(prefix, "down_blocks", static_cast<std::int64_t>(i));
    const DownBlock2DSettings ds{s.layers_per_block, s.norm_eps, s.group_count, 1.0, i + 1 < n, s.downsample_padding};
    if (blk.transformer_depth) {
      const CrossAttnDownBlock2DSettings xs{ds, blk.head_count, s.context_width, level_slice(s, blk),
                                            s.linear_projection, *blk.transformer_depth};
      ZELV_TRY(auto d, CrossAttnDownBlock2D::load(ws, p, in, blk.out_channels, temb, flash, xs));
      m.down_blocks.emplace_back(std::move(d));
    } else {
      ZELV_TRY(auto d, DownBlock2D::load(ws, p, in, blk.out_channels, temb, ds));
      m.down_blocks.emplace_back(std::move(d));
    }
  }

  const UNetMidBlock2DCrossAttnSettings ms{1,
                                           s.norm_eps,
                                           s.group_count,
                                           last.head_count,
                                           s.mid_output_scale,
                                           s.context_width,
                                           std::nullopt,
                                           s.linear_projection,
                                           last.transformer_depth.value_or(1)};
  ZELV_TRY(m.mid_block,
           UNetMidBlock2DCrossAttn::load(ws, join(prefix, "mid_block"), last.out_channels, temb, flash, ms));

  for (std::size_t i = 0; i < n; ++i) {
    const auto& blk = s.blocks[n - 1 - i];
    const std::int64_t out = blk.out_channels;
    const std::int64_t prev = s.blocks[i == 0 ? n - 1 : n - i].out_channels;
    const std::int64_t skip = s.blocks[i + 1 < n ? n - i - 2 : 0].out_channels;
    const std::string p = join(prefix, "up_blocks", static_cast<std::int64_t>(i));
    const UpBlock2DSettings us{s.layers_per_block + 1, s.norm_eps, s.group_count, 1.0, i + 1 < n};
    if (blk.transformer_depth) {
      const CrossAttnUpBlock2DSettings xs{us, blk.head_count, s.context_width, level_slice(s, blk),
                                          s.linear_projection, *blk.transformer_depth};
      ZELV_TRY(auto u, CrossAttnUpBlock2D::load(ws, p, skip, prev, out, temb, flash, xs));
      m.up_blocks.emplace_back(std::move(u));
    } else {
      ZELV_TRY(auto u, UpBlock2D::load(ws, p, skip, prev, out, temb, us));
      m.up_blocks.emplace_back(std::move(u));
    }
  }
  ZELV_TRY(m.conv_norm_out, GroupNorm::load(ws, join(prefix, "conv_norm_out"), b0, s.group_count, s.norm_eps));
  ZELV_TRY(m.conv_out, Conv2d::load(ws, join(prefix, "conv_out"), b0, out_channels, 3, 1, 1));
  const DType wd = m.conv_in.weight.dtype();
  if (wd == DType::F32 || wd == DType::F16 || wd == DType::BF16) {
    ZELV_TRY(m.time_frequencies, m.time_proj.frequencies(wd, m.conv_in.weight.device()));
  }
  return m;
}

Result<Tensor> UNet2DConditionModel::forward(const Tensor& latents, double timestep, const Tensor& context) const {
  return forward_with_additional_residuals(latents, timestep, context, nullptr, nullptr);
}

Result<Tensor> UNet2DConditionModel::forward_with_additional_residuals(const Tensor& latents, double timestep,
                                                                       const Tensor& context,
                                                                       const std::vector<Tensor>* down_residuals,
                                                                       const Tensor* mid_residual) const {
  if (latents.rank() != 4) return zelv::err("unet: latents must be (b, c, h, w), got " + latents.shape().to_string());
  if (context.rank() != 3 || context.dim(2) != settings.context_width || context.dim(0) != latents.dim(0))
    return zelv::err("unet: context must be (" + std::to_string(latents.dim(0)) + ", tokens, " +
                     std::to_string(settings.context_width) + "), got " + context.shape().to_string());
  const std::int64_t batch = latents.dim(0), h = latents.dim(2), w = latents.dim(3);
  const std::int64_t f = std::int64_t{1} << (down_blocks.size() - 1);
  const bool resize = h % f != 0 || w % f != 0;
  Tensor x = latents;
  if (settings.center_input) {
    ZELV_TRY(x, zt::affine(latents, 2.0, -1.0));
  }
  // Time: ones(batch) * timestep in the model dtype, then the features.
  ZELV_TRY(Tensor ones, zt::ones(Shape{batch}, x.dtype(), x.device()));
  ZELV_TRY(Tensor t, zt::mul(ones, timestep));
  // the frequencies kept since loading where the times have their dtype and device
  const bool kept = time_frequencies.defined() && time_frequencies.dtype() == t.dtype() &&
                    time_frequencies.device() == t.device();
  ZELV_TRY(Tensor tf, kept ? time_proj.forward_at(t, time_frequencies) : time_proj.forward(t));
  ZELV_TRY(Tensor emb, time_embedding.forward(tf));

  ZELV_TRY(x, conv_in.forward(x));
  std::vector<Tensor> skips{x};
  for (const auto& d : down_blocks) {
    Result<DownOutput> r = std::holds_alternative<DownBlock2D>(d)
                               ? std::get<DownBlock2D>(d).forward(x, &emb)
                               : std::get<CrossAttnDownBlock2D>(d).forward(x, &emb, &context);
    if (!r.ok()) return zelv::Err{r.error()};
    x = r->x;
    for (auto& s : r->states) skips.push_back(std::move(s));
  }
  if (down_residuals) {
    if (down_residuals->size() != skips.size())
      return zelv::err("unet: " + std::to_string(down_residuals->size()) + " residuals for " +
                       std::to_string(skips.size()) + " skip tensors");
    for (std::size_t k = 0; k < skips.size(); ++k) {
      if ((*down_residuals)[k].shape() != skips[k].shape())
        return zelv::err("unet: residual " + std::to_string(k) + " " + (*down_residuals)[k].shape().to_string() +
                         " does not match skip " + skips[k].shape().to_string());
      ZELV_TRY(skips[k], zt::add(skips[k], (*down_residuals)[k]));
    }
  }
  ZELV_TRY(x, mid_block.forward(x, &emb, &context));
  if (mid_residual) {
    ZELV_TRY(x, zt::add(*mid_residual, x));
  }
  std::optional<Size2> size;
  for (std::size_t i = 0; i < up_blocks.size(); ++i) {
    const auto& u = up_blocks[i];
    const std::size_t k = std::holds_alternative<UpBlock2D>(u) ? std::get<UpBlock2D>(u).resnets.size()
                                                               : std::get<CrossAttnUpBlock2D>(u).up.resnets.size();
    if (skips.size() < k) return zelv::err("unet: skip list ran short");
    std::vector<Tensor> mine(skips.end() - static_cast<std::ptrdiff_t>(k), skips.end());
    skips.resize(skips.size() - k);
    if (i + 1 < up_blocks.size() && resize && !skips.empty())
      size = Size2{skips.back().dim(2), skips.back().dim(3)};
    Result<Tensor> r = std::holds_alternative<UpBlock2D>(u)
                           ? std::get<UpBlock2D>(u).forward(x, mine, &emb, size)
                           : std::get<CrossAttnUpBlock2D>(u).forward(x, mine, &emb, size, &context);
    if (!r.ok()) return zelv::Err{r.error()};
    x = std::move(*r);
  }
  ZELV_TRY(Tensor a, conv_norm_out.forward_silu(x));
  return conv_out.forward(a);
}

}  // namespace zelv_nets
