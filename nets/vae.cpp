#include "nets/vae.hpp"

#include <algorithm>
#include <cmath>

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
  ZELV_TRY(Tensor a, conv_norm_out.forward_silu(y));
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
  ZELV_TRY(Tensor a, conv_norm_out.forward_silu(y));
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

namespace {

// Start positions of tiles of `tile` along an axis of `n`, `stride` apart;
// the last one ends at n.
std::vector<std::int64_t> tile_starts(std::int64_t n, std::int64_t tile, std::int64_t stride) {
  std::vector<std::int64_t> out;
  if (tile >= n) return {0};
  for (std::int64_t p = 0;; p += stride) {
    if (p + tile >= n) {
      out.push_back(n - tile);
      break;
    }
    out.push_back(p);
  }
  return out;
}

// Latent pixels on each side of a tile that the upsampling levels' 3x3
// convolutions reach from (a tile is decoded with them and cut after).
std::int64_t tile_halo(const Decoder& decoder) {
  double reach = 0, scale_now = 1;
  for (const auto& u : decoder.up_blocks) {
    reach += 2.0 * static_cast<double>(u.resnets.size()) / scale_now;
    if (u.upsampler) {
      reach += 1.0 / scale_now;
      scale_now *= 2.0;
    }
  }
  reach += 1.0 / scale_now;  // conv_out
  return static_cast<std::int64_t>(std::ceil(reach)) + 1;
}

// Blend weights of a tile's pixels along one axis: 1 inside, falling
// linearly to nearly 0 over `ramp` pixels at each side that has a
// neighbouring tile.
std::vector<float> edge_weights(std::int64_t length, std::int64_t ramp, bool before, bool after) {
  std::vector<float> w(static_cast<std::size_t>(length), 1.0f);
  for (std::int64_t i = 0; i < length; ++i) {
    float v = 1.0f;
    if (before) v = std::min(v, static_cast<float>((static_cast<double>(i) + 0.5) / static_cast<double>(ramp)));
    if (after)
      v = std::min(v, static_cast<float>((static_cast<double>(length - 1 - i) + 0.5) / static_cast<double>(ramp)));
    w[static_cast<std::size_t>(i)] = v;
  }
  return w;
}

}  // namespace

Result<Tensor> AutoEncoderKL::decode_tiled(const Tensor& z, const DecodeTiling& tiling) const {
  if (z.rank() != 4) return zelv::err("vae: latents must be (b, c, h, w), got " + z.shape().to_string());
  if (tiling.tile < 1 || tiling.overlap < 0 || tiling.overlap >= tiling.tile)
    return zelv::err("vae: a decode tile of " + std::to_string(tiling.tile) + " with an overlap of " +
                     std::to_string(tiling.overlap) + " latent pixels");
  const std::int64_t h = z.dim(2), w = z.dim(3);
  if (tiling.tile >= h && tiling.tile >= w) return decode(z);
  // The whole latent through the small layers: the mid block's attention
  // and norms see every position.
  Tensor y = z;
  if (post_quant_conv) {
    ZELV_TRY(y, post_quant_conv->forward(z));
  }
  ZELV_TRY(y, decoder.conv_in.forward(y));
  ZELV_TRY(y, decoder.mid_block.forward(y, nullptr));

  const std::int64_t stride = tiling.tile - tiling.overlap;
  const auto rows = tile_starts(h, tiling.tile, stride), cols = tile_starts(w, tiling.tile, stride);
  const std::int64_t th = std::min(tiling.tile, h), tw = std::min(tiling.tile, w);
  // Each tile is decoded with a margin of latent positions on the sides
  // that have neighbours, as wide as what the upsampling levels' 3x3
  // convolutions see, and the margin is cut away after: inside the cut the
  // convolutions see the same inputs as in the whole decode.
  const std::int64_t halo = tile_halo(decoder);
  // The part of the latent each tile owns for the group statistics: up to
  // the middle of its overlaps with the neighbours.
  auto owned = [](const std::vector<std::int64_t>& starts, std::size_t i, std::int64_t length, std::int64_t n) {
    const std::int64_t from = i == 0 ? 0 : (starts[i] + starts[i - 1] + length) / 2;
    const std::int64_t to = i + 1 == starts.size() ? n : (starts[i + 1] + starts[i] + length) / 2;
    return std::pair{from - starts[i], to - starts[i]};
  };
  // The upsampling levels' group norms take the statistics of the whole
  // image: a first pass over the tiles gathers them (each tile normalised
  // by its own, which is close), a second refines them, the last one
  // decodes with them.
  GroupNormStats stats;
  GroupNormStats::Use use(stats);
  std::vector<float> sum, weight;
  std::int64_t b = 0, c = 0, H = 0, W = 0, scale = 0;
  DType out_dtype = z.dtype();
  constexpr int kPasses = 3;
  for (int pass = 0; pass < kPasses; ++pass) {
    const bool last = pass + 1 == kPasses;
    if (pass > 0) {
      stats.applied = std::move(stats.recorded);
      stats.recorded.clear();
    }
    stats.recording = !last;
    for (std::size_t ri = 0; ri < rows.size(); ++ri) {
      for (std::size_t ci = 0; ci < cols.size(); ++ci) {
        const std::int64_t ey0 = std::max<std::int64_t>(0, rows[ri] - halo);
        const std::int64_t ey1 = std::min(h, rows[ri] + th + halo);
        const std::int64_t ex0 = std::max<std::int64_t>(0, cols[ci] - halo);
        const std::int64_t ex1 = std::min(w, cols[ci] + tw + halo);
        const std::int64_t my = rows[ri] - ey0, mx = cols[ci] - ex0;  // margins before the tile
        const auto [oy0, oy1] = owned(rows, ri, th, h);
        const auto [ox0, ox1] = owned(cols, ci, tw, w);
        stats.begin_tile({ey1 - ey0, ex1 - ex0, oy0 + my, oy1 + my, ox0 + mx, ox1 + mx});
        ZELV_TRY(Tensor part, zt::narrow(y, 2, ey0, ey1 - ey0));
        ZELV_TRY(part, zt::narrow(part, 3, ex0, ex1 - ex0));
        ZELV_TRY(part, zt::contiguous(part));
        for (const auto& u : decoder.up_blocks) {
          ZELV_TRY(part, u.forward(part));
        }
        ZELV_TRY(Tensor n, decoder.conv_norm_out.forward(part));
        if (!last) continue;
        ZELV_TRY(Tensor a, zt::silu(n));
        ZELV_TRY(Tensor decoded, decoder.conv_out.forward(a));
        out_dtype = decoded.dtype();
        const std::int64_t s = decoded.dim(2) / (ey1 - ey0);
        ZELV_TRY(Tensor img, zt::narrow(decoded, 2, my * s, th * s));
        ZELV_TRY(img, zt::narrow(img, 3, mx * s, tw * s));
        ZELV_TRY(img, zt::contiguous(img));
        if (sum.empty()) {
          scale = s;
          b = img.dim(0), c = img.dim(1), H = h * scale, W = w * scale;
          sum.assign(static_cast<std::size_t>(b * c * H * W), 0.0f);
          weight.assign(static_cast<std::size_t>(H * W), 0.0f);
        }
        ZELV_TRY(auto host, zt::to_vector_f32(img));
        const std::int64_t ih = img.dim(2), iw = img.dim(3), y0 = rows[ri] * scale, x0 = cols[ci] * scale;
        const std::int64_t ramp = std::max<std::int64_t>(1, tiling.overlap * scale);
        const auto wy = edge_weights(ih, ramp, ri > 0, ri + 1 < rows.size());
        const auto wx = edge_weights(iw, ramp, ci > 0, ci + 1 < cols.size());
        for (std::int64_t i = 0; i < ih; ++i)
          for (std::int64_t j = 0; j < iw; ++j) {
            const float wt = wy[static_cast<std::size_t>(i)] * wx[static_cast<std::size_t>(j)];
            const std::int64_t at = (y0 + i) * W + (x0 + j);
            weight[static_cast<std::size_t>(at)] += wt;
            for (std::int64_t p = 0; p < b * c; ++p)
              sum[static_cast<std::size_t>(p * H * W + at)] +=
                  wt * host[static_cast<std::size_t>((p * ih + i) * iw + j)];
          }
      }
    }
  }
  for (std::int64_t p = 0; p < b * c; ++p)
    for (std::int64_t at = 0; at < H * W; ++at) sum[static_cast<std::size_t>(p * H * W + at)] /= weight[static_cast<std::size_t>(at)];
  ZELV_TRY(Tensor whole, zt::from_host(std::span<const float>(sum), Shape{b, c, H, W}, z.device()));
  return zt::to_dtype(whole, out_dtype);
}

namespace {

// The decoder's shape as the estimates walk it.
struct DecoderShape {
  std::vector<std::int64_t> channels;  // per upsampling level, first run first
  std::int64_t resnets = 0;            // per level
  std::int64_t latent = 0;
  std::int64_t groups = 1;
};

DecoderShape decoder_shape(const AutoEncoderKLSettings& s) {
  return {std::vector<std::int64_t>(s.block_channels.rbegin(), s.block_channels.rend()), s.layers_per_block + 1,
          s.latent_channels, s.group_count};
}

// Bytes a group norm (its output included) holds beside its input of `c`
// channels over `p` pixels: the fused norm writes one output; under
// statistics gathered over tiles it records sums in f64 an eighth of the
// groups at a time (a copy, maybe made contiguous, and its square), and
// normalises through two f32 temporaries before the separate activation.
double norm_bytes(const DecoderShape& d, double c, double p, double e, bool tile_stats) {
  if (!tile_stats) return c * p * e;
  const double g = static_cast<double>(std::max<std::int64_t>(1, d.groups));
  const double recorded = 24.0 * std::max(1.0, std::floor(g / 8)) / g;
  return c * p * std::max({8.0, 2.0 * e, recorded});
}

// The most the upsampling levels and the output layers hold at once over
// an input of `p` latent pixels (batch included), in elements of `e` bytes.
// A residual block keeps its input, shortcut, both normed features and the
// first convolution alive until its sum is made; an upsampling holds its
// input, the doubled input and the convolution of it.
double up_levels_bytes(const DecoderShape& d, double p, double e, bool tile_stats) {
  double peak = 0;
  double c_prev = static_cast<double>(d.channels.front());
  for (std::size_t i = 0; i < d.channels.size(); ++i) {
    const auto c_out = static_cast<double>(d.channels[i]);
    for (std::int64_t r = 0; r < d.resnets; ++r) {
      const double c_in = r == 0 ? c_prev : c_out;
      const double sc = c_in != c_out ? c_out : 0.0;
      peak = std::max(peak, (c_in + sc) * p * e + norm_bytes(d, c_in, p, e, tile_stats));
      peak = std::max(peak, (2 * c_in + c_out + sc) * p * e + norm_bytes(d, c_out, p, e, tile_stats));
      peak = std::max(peak, (2 * c_in + 4 * c_out + sc) * p * e);
    }
    c_prev = c_out;
    if (i + 1 < d.channels.size()) {
      peak = std::max(peak, 9 * c_out * p * e);
      p *= 4;
    }
  }
  // the output norm, its activation and the three-channel convolution
  return std::max(peak, (2 * c_prev + 3) * p * e + norm_bytes(d, c_prev, p, e, tile_stats));
}

// The workspace a matrix product takes on a device (the attention's
// projections and scores).
constexpr double kProductWorkspace = 32.0 * 1024 * 1024;

// The most the layers before the upsampling levels hold over the whole
// latent of `t` pixels: the input convolutions, the mid block's residual
// blocks and its attention (projections, their f32 copies, the output and
// its reshapes, and a block of query rows' scores and probabilities: f32,
// or f32 scores and the probabilities' 16-bit parts for 16-bit operands),
// ending with the mid block's output, which the tiles read.
double whole_latent_bytes(const DecoderShape& d, double t, double e) {
  const auto c = static_cast<double>(d.channels.front());
  const double l = static_cast<double>(d.latent);
  const double resnet = (6 * c) * t * e;
  const double scores = std::min(static_cast<double>(kAttentionQueryBlock), t) * t * (e < 4 ? 4 + 4 * e : 8);
  const double attention = 14 * c * t * std::max(e, 4.0) + scores + kProductWorkspace;
  return std::max({2 * l * t * e + c * t * e, resnet, attention});
}

// The estimates' margin over the activations counted: the pool rounds
// every allocation and the small tensors (norm statistics, weights widened
// for one layer) are not counted one by one.
std::uint64_t with_margin(double bytes) { return static_cast<std::uint64_t>(bytes * 17.0 / 16.0) + (1u << 20); }


// The decode's estimates from the decoder's shape and the reach of a
// tile's margin (latent pixels).
std::uint64_t whole_decode_bytes(const DecoderShape& d, std::int64_t batch, std::int64_t h, std::int64_t w,
                                 DType dtype) {
  const auto t = static_cast<double>(batch) * static_cast<double>(h) * static_cast<double>(w);
  const double e = static_cast<double>(dtype_size(dtype));
  const double mid_out = static_cast<double>(d.channels.front()) * t * e;
  return with_margin(std::max(whole_latent_bytes(d, t, e), mid_out + up_levels_bytes(d, t, e, false)));
}

std::uint64_t tiled_decode_bytes(const DecoderShape& d, std::int64_t halo, std::int64_t batch, std::int64_t h,
                                 std::int64_t w, const DecodeTiling& tiling, DType dtype) {
  if (tiling.tile >= h && tiling.tile >= w) return whole_decode_bytes(d, batch, h, w, dtype);
  const double b = static_cast<double>(batch), e = static_cast<double>(dtype_size(dtype));
  const double t = b * static_cast<double>(h) * static_cast<double>(w);
  const double tp = b * static_cast<double>(std::min(h, tiling.tile + 2 * halo)) *
                    static_cast<double>(std::min(w, tiling.tile + 2 * halo));
  const double c0 = static_cast<double>(d.channels.front());
  const double scale = std::ldexp(1.0, static_cast<int>(d.channels.size()) - 1);
  // the mid block's output and the tile's slice of it stay while the tile
  // runs; the image is gathered in f32 on the host and copied in at the end
  const double tile = c0 * t * e + c0 * tp * e + up_levels_bytes(d, tp, e, true);
  const double image = 3 * t * scale * scale * (4 + e);
  return with_margin(std::max({whole_latent_bytes(d, t, e), tile, image}));
}

// `tile_halo` for the decoder the settings build: every level's residual
// blocks, and an upsampler on every level but the last.
std::int64_t settings_halo(const DecoderShape& d) {
  double reach = 0, scale_now = 1;
  for (std::size_t i = 0; i < d.channels.size(); ++i) {
    reach += 2.0 * static_cast<double>(d.resnets) / scale_now;
    if (i + 1 < d.channels.size()) {
      reach += 1.0 / scale_now;
      scale_now *= 2.0;
    }
  }
  reach += 1.0 / scale_now;
  return static_cast<std::int64_t>(std::ceil(reach)) + 1;
}

}  // namespace

std::uint64_t AutoEncoderKL::decode_peak_bytes(std::int64_t batch, std::int64_t h, std::int64_t w,
                                               DType dtype) const {
  return whole_decode_bytes(decoder_shape(settings), batch, h, w, dtype);
}

std::uint64_t AutoEncoderKL::decode_tiled_peak_bytes(std::int64_t batch, std::int64_t h, std::int64_t w,
                                                     const DecodeTiling& tiling, DType dtype) const {
  return tiled_decode_bytes(decoder_shape(settings), tile_halo(decoder), batch, h, w, tiling, dtype);
}

std::uint64_t decode_least_bytes(const AutoEncoderKLSettings& s, std::int64_t batch, std::int64_t h, std::int64_t w,
                                 DType dtype) {
  const DecoderShape d = decoder_shape(s);
  if (d.channels.empty()) return 0;
  return tiled_decode_bytes(d, settings_halo(d), batch, h, w, DecodeTiling{8, 2}, dtype);
}

std::optional<DecodeTiling> AutoEncoderKL::tiling_within(const Tensor& z, std::uint64_t free_bytes) const {
  const std::int64_t b = z.dim(0), h = z.dim(2), w = z.dim(3);
  if (decode_peak_bytes(b, h, w, z.dtype()) <= free_bytes) return std::nullopt;
  DecodeTiling t{std::max(h, w), 0};
  do {
    t.tile = std::max<std::int64_t>(8, t.tile / 2);
    t.overlap = std::max<std::int64_t>(1, t.tile / 4);
  } while (t.tile > 8 && decode_tiled_peak_bytes(b, h, w, t, z.dtype()) > free_bytes);
  return t;
}

Result<Tensor> AutoEncoderKL::decode_fitting(const Tensor& z) const {
  if (z.device().is_cpu() || z.rank() != 4) return decode(z);
  ZELV_TRY(auto memory, zt::device_memory(z.device()));
  if (!memory.known) return decode(z);
  const auto tiling = tiling_within(z, memory.free);
  if (!tiling) return decode(z);
  return decode_tiled(z, *tiling);
}

}  // namespace zelv_nets
