#include "nets/vae.hpp"

namespace zelv_nets {

namespace {

constexpr double kVaeEps = 1e-6;

UNetMidBlock2DSettings vae_mid(const AutoEncoderKLSettings& s) {
  return UNetMidBlock2DSettings{1, kVaeEps, s.group_count, std::nullopt, 1.0};
}

Status need_channels(const AutoEncoderKLSettings& s) {
  if (s.block_channels.empty()) return zelv::err("vae: settings need at least one level");
  return {};
}

}  // namespace

Result<Encoder> Encoder::load(const WeightStore& ws, std::string_view prefix, std::int64_t in_channels,
                              const AutoEncoderKLSettings& s) {
  ZELV_CHECK(need_channels(s));
  const auto& B = s.block_channels;
  const std::size_t n = B.size();
  Encoder e;
  ZELV_TRY(e.conv_in, Conv2d::load(ws, join(prefix, "conv_in"), in_channels, B[0], 3, 1, 1));
  for (std::size_t i = 0; i < n; ++i) {
    const DownEncoderBlock2DSettings ds{s.layers_per_block, kVaeEps, s.group_count, 1.0, i + 1 < n, 0};
    ZELV_TRY(auto d, DownEncoderBlock2D::load(ws, join(prefix, "down_blocks", static_cast<std::int64_t>(i)),
                                              i == 0 ? B[0] : B[i - 1], B[i], ds));
    e.down_blocks.push_back(std::move(d));
  }
  ZELV_TRY(e.mid_block, UNetMidBlock2D::load(ws, join(prefix, "mid_block"), B[n - 1], std::nullopt, vae_mid(s)));
  ZELV_TRY(e.conv_norm_out, GroupNorm::load(ws, join(prefix, "conv_norm_out"), B[n - 1], s.group_count, kVaeEps));
  ZELV_TRY(e.conv_out, Conv2d::load(ws, join(prefix, "conv_out"), B[n - 1], 2 * s.latent_channels, 3, 1, 1));
  return e;
}

Result<Tensor> Encoder::forward(const Tensor& x) const {
  ZELV_TRY(Tensor y, conv_in.forward(x));
  for (const auto& d : down_blocks) {
    ZELV_TRY(y, d.forward(y));
  }
  ZELV_TRY(y, mid_block.forward(y, nullptr));
  ZELV_TRY(Tensor n, conv_norm_out.forward(y));
  ZELV_TRY(Tensor a, zt::silu(n));
  return conv_out.forward(a);
}

Result<Decoder> Decoder::load(const WeightStore& ws, std::string_view prefix, std::int64_t out_channels,
                              const AutoEncoderKLSettings& s) {
  ZELV_CHECK(need_channels(s));
  const std::vector<std::int64_t> R(s.block_channels.rbegin(), s.block_channels.rend());
  const std::size_t n = R.size();
  Decoder d;
  ZELV_TRY(d.conv_in, Conv2d::load(ws, join(prefix, "conv_in"), s.latent_channels, R[0], 3, 1, 1));
  ZELV_TRY(d.mid_block, UNetMidBlock2D::load(ws, join(prefix, "mid_block"), R[0], std::nullopt, vae_mid(s)));
  for (std::size_t i = 0; i < n; ++i) {
    const UpDecoderBlock2DSettings us{s.layers_per_block + 1, kVaeEps, s.group_count, 1.0, i + 1 < n};
    ZELV_TRY(auto u, UpDecoderBlock2D::load(ws, join(prefix, "up_blocks", static_cast<std::int64_t>(i)),
                                            i == 0 ? R[0] : R[i - 1], R[i], us));
    d.up_blocks.push_back(std::move(u));
  }
  ZELV_TRY(d.conv_norm_out, GroupNorm::load(ws, join(prefix, "conv_norm_out"), R[n - 1], s.group_count, kVaeEps));
  ZELV_TRY(d.conv_out, Conv2d::load(ws, join(prefix, "conv_out"), R[n - 1], out_channels, 3, 1, 1));
  return d;
}

Result<Tensor> Decoder::forward(const Tensor& z) const {
  ZELV_TRY(Tensor y, conv_in.forward(z));
  ZELV_TRY(y, mid_block.forward(y, nullptr));
  for (const auto& u : up_blocks) {
    ZELV_TRY(y, u.forward(y));
  }
  ZELV_TRY(Tensor n, conv_norm_out.forward(y));
  ZELV_TRY(Tensor a, zt::silu(n));
  return conv_out.forward(a);
}

Result<DiagonalGaussianDistribution> DiagonalGaussianDistribution::from_moments(const Tensor& moments) {
  if (moments.rank() != 4 || moments.dim(1) % 2 != 0)
    return zelv::err("vae: moments must be (b, 2 L, h, w), got " + moments.shape().to_string());
  const std::int64_t l = moments.dim(1) / 2;
  DiagonalGaussianDistribution d;
  ZELV_TRY(Tensor m, zt::narrow(moments, 1, 0, l));
  ZELV_TRY(d.mean, zt::contiguous(m));
  ZELV_TRY(Tensor lv, zt::narrow(moments, 1, l, l));
  ZELV_TRY(Tensor half, zt::mul(lv, 0.5));
  ZELV_TRY(d.std, zt::exp(half));
  return d;
}

Result<Tensor> DiagonalGaussianDistribution::sample() const {
  ZELV_TRY(Tensor noise, zt::randn_like(mean, 0.0, 1.0));
  ZELV_TRY(Tensor sn, zt::mul(std, noise));
  return zt::add(mean, sn);
}

Result<Tensor> DiagonalGaussianDistribution::sample(zt::Generator& gen) const {
  ZELV_TRY(Tensor noise, gen.randn(mean.shape(), mean.dtype(), mean.device()));
  ZELV_TRY(Tensor sn, zt::mul(std, noise));
  return zt::add(mean, sn);
}

Result<AutoEncoderKL> AutoEncoderKL::load(const WeightStore& ws, std::string_view prefix, std::int64_t in_channels,
                                          std::int64_t out_channels, const AutoEncoderKLSettings& s) {
  AutoEncoderKL v;
  v.settings = s;
  ZELV_TRY(v.encoder, Encoder::load(ws, join(prefix, "encoder"), in_channels, s));
  ZELV_TRY(v.decoder, Decoder::load(ws, join(prefix, "decoder"), out_channels, s));
  const std::int64_t l = s.latent_channels;
  if (s.quant_conv) {
    ZELV_TRY(auto q, Conv2d::load(ws, join(prefix, "quant_conv"), 2 * l, 2 * l, 1, 1, 0));
    v.quant_conv = std::move(q);
  }
  if (s.post_quant_conv) {
    ZELV_TRY(auto q, Conv2d::load(ws, join(prefix, "post_quant_conv"), l, l, 1, 1, 0));
    v.post_quant_conv = std::move(q);
  }
  return v;
}

Result<Tensor> AutoEncoderKL::encode_moments(const Tensor& x) const {
  ZELV_TRY(Tensor y, encoder.forward(x));
  if (quant_conv) return quant_conv->forward(y);
  return y;
}

Result<DiagonalGaussianDistribution> AutoEncoderKL::encode(const Tensor& x) const {
  ZELV_TRY(Tensor m, encode_moments(x));
  return DiagonalGaussianDistribution::from_moments(m);
}

Result<Tensor> AutoEncoderKL::decode(const Tensor& z) const {
  Tensor y = z;
  if (post_quant_conv) {
    ZELV_TRY(y, post_quant_conv->forward(z));
  }
  return decoder.forward(y);
}

}  // namespace zelv_nets
