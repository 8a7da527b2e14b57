/*
 * Loads a patch-based transformer from stored weights and runs it over image and caption tokens.
 * Loading checks the configuration first, takes three hidden widths from stored matrices and asks
 * for every other tensor by its expected shape. A forward pass makes one time vector, builds the
 * two token streams with a rotary table for each, refines them separately, joins them for the main
 * layers and turns the image part back into latents. The blocks hold weights only; the free
 * helpers above them do the tensor work, and a failing step ends the call with its error.
 */
#include "nets/zimage/dit.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "tensor/ops.hpp"

namespace zelv_nets::zimage {

namespace {

// Must stay even: the time embedding fills one half with cosines and the other with sines, and
// t_fc1 is loaded with this as its input width.
constexpr std::int64_t kFreqDim = 256;
// Each stream is padded to this multiple on its own, so the joined sequence is a multiple of it
// too.
constexpr std::int64_t kSeqMultiple = 32;
// Fixed for the query and key norms; the block norms and the caption norm take norm_eps from the
// configuration instead.
constexpr double kQkNormEps = 1e-5;
constexpr double kFinalNormEps = 1e-6;

// Integer ceiling to a multiple, for n >= 0 and m > 0. With m = 32, n = 33 gives 64 / 32 * 32 =
// 64, while n = 32 gives 63 / 32 * 32 = 32 and stays unchanged.
std::int64_t round_up(std::int64_t n, std::int64_t m) { return (n + m - 1) / m * m; }

// Casts the stored weight to the dtype of the activations, so the norm runs in the input's dtype
// whatever the weight was stored as.
Result<Tensor> rms(const Tensor& x, const Tensor& weight, double eps) {
  ZELV_TRY(Tensor w, as_dtype(weight, x.dtype()));
  return zt::rms_norm(x, &w, eps);
}

// (1, S, n * d) -> (1, n, S, d)
Result<Tensor> heads_first(const Tensor& x, std::int64_t n, std::int64_t d) {
  // The last axis is split before the transpose. Reshaping straight to (1, n, S, d) would give the
  // same shape but mix the values of different tokens and heads.
  ZELV_TRY(Tensor r, zt::reshape(x, {1, x.dim(1), n, d}));
  return zt::transpose(r, 1, 2);
}

// A scale of (1, dim) becomes (1, 1, dim), one factor per channel broadcast over the tokens.
// Adding 1 makes a zero scale leave x unchanged.
Result<Tensor> one_plus_times(const Tensor& x, const Tensor& scale) {
  ZELV_TRY(Tensor s, zt::add(scale, 1.0));
  ZELV_TRY(Tensor s3, zt::unsqueeze(s, 1));
  return zt::mul(x, s3);
}

// The tanh keeps each channel's factor between -1 and 1; a zero gate removes the branch and leaves
// only the residual in Block::forward.
Result<Tensor> gated(const Tensor& y, const Tensor& gate) {
  ZELV_TRY(Tensor g, zt::tanh(gate));
  ZELV_TRY(Tensor g3, zt::unsqueeze(g, 1));
  return zt::mul(y, g3);
}

// Attention of the sequence on itself. Expects cos and sin with one row per token of x, in the
// same order.
Result<Tensor> attend(const Attention& a, const Tensor& x, const Tensor& cos, const Tensor& sin,
                      const DiTConfig& cfg) {
  const std::int64_t d = cfg.head_dim(), s = x.dim(1);
  ZELV_TRY(Tensor q0, a.to_q.forward(x));
  ZELV_TRY(Tensor k0, a.to_k.forward(x));
  ZELV_TRY(Tensor v0, a.to_v.forward(x));
  ZELV_TRY(Tensor q, heads_first(q0, cfg.n_heads, d));
  ZELV_TRY(Tensor k, heads_first(k0, cfg.n_kv_heads, d));
  ZELV_TRY(Tensor v, heads_first(v0, cfg.n_kv_heads, d));
  // Testing norm_q alone is enough because Block::load sets both norms or neither. Their weights
  // have the width of one head, so the heads must be split before this.
  if (a.norm_q.defined()) {
    ZELV_TRY(q, rms(q, a.norm_q, kQkNormEps));
    ZELV_TRY(k, rms(k, a.norm_k, kQkNormEps));
  }
  // Rotation follows the norms and applies to queries and keys only; values carry no position.
  ZELV_TRY(q, zt::rope_interleaved(q, cos, sin));
  ZELV_TRY(k, zt::rope_interleaved(k, cos, sin));
  // Grouped KV heads: queries (1, kv, g, S, d) against keys (1, kv, 1, S, d).
  const std::int64_t g = cfg.n_heads / cfg.n_kv_heads;
  // With 8 heads and 2 KV heads g is 4: query heads 0 to 3 use KV head 0, and 4 to 7 use KV head
  // 1. The size-1 axis given to keys and values below lets each KV head serve its whole group.
  ZELV_TRY(q, zt::reshape(q, {1, cfg.n_kv_heads, g, s, d}));
  ZELV_TRY(k, zt::unsqueeze(k, 2));
  ZELV_TRY(v, zt::unsqueeze(v, 2));
  ZELV_TRY(Tensor out, grouped_attention(q, k, v, 1.0 / std::sqrt(static_cast<double>(d))));
  ZELV_TRY(out, zt::reshape(out, {1, cfg.n_heads, s, d}));
  ZELV_TRY(out, zt::transpose(out, 1, 2));
  // Merging the heads gives n_heads * d = dim, which holds because check() requires dim to divide
  // evenly by the heads.
  ZELV_TRY(out, zt::reshape(out, {1, s, cfg.dim}));
  return a.to_out.forward(out);
}

// Gated feed-forward: the SiLU of w1 multiplies w3 elementwise, so both need the same output
// width, and w2 maps the product back to dim.
Result<Tensor> ffn(const FeedForward& f, const Tensor& x) {
  ZELV_TRY(Tensor a, f.w1.forward(x));
  ZELV_TRY(a, zt::silu(a));
  ZELV_TRY(Tensor b, f.w3.forward(x));
  ZELV_TRY(Tensor h, zt::mul(a, b));
  return f.w2.forward(h);
}

// x (1, n, dim) extended to `rows` tokens with copies of `token` (1, dim).
Result<Tensor> pad_rows(const Tensor& x, const Tensor& token, std::int64_t rows) {
  // A sequence that is already long enough is returned as it is, so the code below has at least
  // one row to add.
  if (rows <= x.dim(1)) return x;
  ZELV_TRY(Tensor pad, as_dtype(token, x.dtype()));
  ZELV_TRY(pad, zt::unsqueeze(pad, 0));
  // Extending 40 tokens to 64 appends 24 equal rows. The real tokens stay in front, which the cut
  // in ZImageDiT::forward depends on.
  ZELV_TRY(pad, zt::broadcast_to(pad, Shape{1, rows - x.dim(1), x.dim(2)}));
  return zt::cat({x, pad}, 1);
}

// (rows, cols) of a stored matrix, for widths the configuration leaves out.
Result<std::pair<std::int64_t, std::int64_t>> matrix_shape(const WeightStore& ws, std::string_view name) {
  ZELV_TRY(Tensor t, ws.get_unchecked(name));
  // No expected shape was given to the store, so the rank is tested here before two dimensions are
  // read.
  if (t.rank() != 2) return zelv::err("tensor " + ws.full_name(name) + " is not a matrix: " + t.shape().to_string());
  return std::pair{t.dim(0), t.dim(1)};
}

// Loads blocks 0 to n - 1 in the order forward runs them and stops at the first failure. A count
// of 0 gives an empty stage, which is allowed for the refiners.
Result<std::vector<Block>> load_blocks(const WeightStore& ws, std::string_view scope, std::int64_t n,
                                       const DiTConfig& cfg, std::int64_t ffn_hidden, std::int64_t c_dim,
                                       bool modulated) {
  std::vector<Block> out;
  for (std::int64_t i = 0; i < n; ++i) {
    ZELV_TRY(Block b, Block::load(ws, join(scope, std::to_string(i)), cfg, ffn_hidden, c_dim, modulated));
    out.push_back(std::move(b));
  }
  return out;
}

// The time embedding's frequencies exp(-ln(10000) i / half), the same for every step.
std::vector<double> time_frequencies() {
  const std::int64_t half = kFreqDim / 2;
  std::vector<double> f(static_cast<std::size_t>(half));
  // The frequencies fall geometrically from 1 at i = 0; at i = 64 of 128 the value is
  // exp(-ln(10000) / 2) = 0.01.
  for (std::int64_t i = 0; i < half; ++i)
    f[static_cast<std::size_t>(i)] = std::exp(-std::log(10000.0) * static_cast<double>(i) / static_cast<double>(half));
  return f;
}

}  // namespace

Status DiTConfig::check() const {
  auto bad = [](const std::string& what) { return zelv::err("Z-Image transformer config: " + what); };
  if (patch_size <= 0 || patch_size > 16 || f_patch_size <= 0 || f_patch_size > 16)
    return bad("patch sizes must be between 1 and 16");
  if (in_channels <= 0 || in_channels > 1024) return bad("in_channels must be between 1 and 1024");
  if (dim <= 0 || dim > 65536) return bad("dim must be between 1 and 65536");
  // Has to precede the remainder tests below, which would otherwise divide by zero. n_kv_heads
  // needs no upper bound here, since a divisor of n_heads cannot exceed it.
  if (n_heads <= 0 || n_kv_heads <= 0 || n_heads > 1024) return bad("head counts must be positive");
  if (dim % n_heads != 0) return bad("dim " + std::to_string(dim) + " is not divisible by n_heads " +
                                     std::to_string(n_heads));
  if (n_heads % n_kv_heads != 0) return bad("n_heads is not a multiple of n_kv_heads");
  // At least one main layer is required because load reads the feed-forward width from layers.0;
  // the refiner stages may be empty.
  if (n_layers <= 0 || n_layers > 1024 || n_refiner_layers < 0 || n_refiner_layers > 1024)
    return bad("layer counts must be between 1 and 1024");
  if (cap_feat_dim <= 0 || cap_feat_dim > 65536) return bad("cap_feat_dim must be between 1 and 65536");
  // Written as !(v > 0) so that NaN fails as well; infinity passes that comparison and needs the
  // isfinite tests.
  if (!(norm_eps > 0) || !(rope_theta > 0) || !(t_scale > 0) || !std::isfinite(rope_theta) ||
      !std::isfinite(t_scale) || !std::isfinite(norm_eps))
    return bad("norm_eps, rope_theta and t_scale must be positive");
  // Comes before the loop, which indexes both vectors up to 2.
  if (axes_dims.size() != 3 || axes_lens.size() != 3) return bad("axes_dims and axes_lens need three entries");
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    // Each axis fills axes_dims / 2 columns of the rotary table, so an odd width would lose half a
    // pair.
    if (axes_dims[i] <= 0 || axes_dims[i] % 2 != 0) return bad("axes_dims must be positive and even");
    if (axes_lens[i] <= 0 || axes_lens[i] > (std::int64_t{1} << 24)) return bad("axes_lens must be positive");
    sum += axes_dims[i];
  }
  // Makes the three axes fill a table row exactly: widths 32, 48 and 48 give 16 + 24 + 24 = 64
  // columns for a head width of 128. As a sum of even parts, the head width is even too.
  if (sum != head_dim())
    return bad("axes_dims sum to " + std::to_string(sum) + ", not the head width " + std::to_string(head_dim()));
  return {};
}

// Fills row-major host buffers, one row per token, and casts only the finished cosines and sines,
// so a narrow dtype rounds the results and not the angles.
Result<std::pair<Tensor, Tensor>> rope_tables(const std::vector<std::array<std::int64_t, 3>>& positions,
                                              const DiTConfig& cfg, DType dtype, zt::Device device) {
  const std::int64_t half = cfg.head_dim() / 2, s = static_cast<std::int64_t>(positions.size());
  std::vector<double> c(static_cast<std::size_t>(s * half)), sn(c.size());
  for (std::int64_t t = 0; t < s; ++t) {
    // Runs on across the three axes instead of restarting, so their columns lie side by side and
    // it ends at half.
    std::int64_t col = 0;
    for (std::size_t a = 0; a < 3; ++a) {
      const std::int64_t pos = positions[static_cast<std::size_t>(t)][a];
      if (pos < 0 || pos >= cfg.axes_lens[a])
        return zelv::err("position " + std::to_string(pos) + " is outside rotary axis " + std::to_string(a) +
                         " of length " + std::to_string(cfg.axes_lens[a]));
      const std::int64_t d = cfg.axes_dims[a];
      for (std::int64_t i = 0; i < d / 2; ++i, ++col) {
        // With rope_theta 10000 and an axis width of 4, i = 1 gives 10000^(-0.5) = 0.01, so
        // position 3 has the angle 0.03.
        const double inv = std::pow(cfg.rope_theta, -2.0 * static_cast<double>(i) / static_cast<double>(d));
        const double ang = static_cast<double>(pos) * inv;
        c[static_cast<std::size_t>(t * half + col)] = std::cos(ang);
        sn[static_cast<std::size_t>(t * half + col)] = std::sin(ang);
      }
    }
  }
  ZELV_TRY(Tensor ct, zt::from_host(std::span<const double>(c), Shape{s, half}, device));
  ZELV_TRY(Tensor st, zt::from_host(std::span<const double>(sn), Shape{s, half}, device));
  ZELV_TRY(ct, zt::to_dtype(ct, dtype));
  ZELV_TRY(st, zt::to_dtype(st, dtype));
  return std::pair{ct, st};
}

// Parts a block does not use stay undefined or default: the q/k norms without qk_norm, and ada in
// an unmodulated block. The forward code branches on exactly these two conditions.
Result<Block> Block::load(const WeightStore& ws, std::string_view prefix, const DiTConfig& cfg,
                          std::int64_t ffn_hidden, std::int64_t c_dim, bool modulated) {
  Block b;
  b.modulated = modulated;
  // Here kv is the joint width of all KV heads: dim 512 with 8 heads and 2 KV heads gives d = 64
  // and kv = 128.
  const std::int64_t dim = cfg.dim, d = cfg.head_dim(), kv = cfg.n_kv_heads * d;
  ZELV_TRY(b.attention_norm1, ws.get(join(prefix, "attention_norm1.weight"), Shape{dim}));
  ZELV_TRY(b.attention_norm2, ws.get(join(prefix, "attention_norm2.weight"), Shape{dim}));
  ZELV_TRY(b.ffn_norm1, ws.get(join(prefix, "ffn_norm1.weight"), Shape{dim}));
  ZELV_TRY(b.ffn_norm2, ws.get(join(prefix, "ffn_norm2.weight"), Shape{dim}));
  const std::string at = join(prefix, "attention");
  ZELV_TRY(b.attention.to_q, Linear::load(ws, join(at, "to_q"), dim, dim, false));
  ZELV_TRY(b.attention.to_k, Linear::load(ws, join(at, "to_k"), dim, kv, false));
  ZELV_TRY(b.attention.to_v, Linear::load(ws, join(at, "to_v"), dim, kv, false));
  ZELV_TRY(b.attention.to_out, Linear::load(ws, join(at, "to_out.0"), dim, dim, false));
  if (cfg.qk_norm) {
    ZELV_TRY(b.attention.norm_q, ws.get(join(at, "norm_q.weight"), Shape{d}));
    ZELV_TRY(b.attention.norm_k, ws.get(join(at, "norm_k.weight"), Shape{d}));
  }
  const std::string ff = join(prefix, "feed_forward");
  ZELV_TRY(b.feed_forward.w1, Linear::load(ws, join(ff, "w1"), dim, ffn_hidden, false));
  ZELV_TRY(b.feed_forward.w2, Linear::load(ws, join(ff, "w2"), ffn_hidden, dim, false));
  ZELV_TRY(b.feed_forward.w3, Linear::load(ws, join(ff, "w3"), dim, ffn_hidden, false));
  if (modulated) {
    // The output holds four vectors of width dim, which forward splits into scale and gate for
    // attention, then scale and gate for the feed-forward.
    ZELV_TRY(b.ada, Linear::load(ws, join(prefix, "adaLN_modulation.0"), c_dim, 4 * dim));
  }
  return b;
}

// Each branch is normalised before it runs and again on its output, then added to the residual.
// The modulated path differs by a scale after the first norm and a gate after the second; the
// other path never reads c.
Result<Tensor> Block::forward(const Tensor& x, const Tensor& c, const Tensor& cos, const Tensor& sin,
                              const DiTConfig& cfg) const {
  const double eps = cfg.norm_eps;
  if (!modulated) {
    ZELV_TRY(Tensor n1, rms(x, attention_norm1, eps));
    ZELV_TRY(Tensor a, attend(attention, n1, cos, sin, cfg));
    ZELV_TRY(Tensor a2, rms(a, attention_norm2, eps));
    ZELV_TRY(Tensor h, zt::add(x, a2));
    ZELV_TRY(Tensor n2, rms(h, ffn_norm1, eps));
    ZELV_TRY(Tensor f, ffn(feed_forward, n2));
    ZELV_TRY(Tensor f2, rms(f, ffn_norm2, eps));
    return zt::add(h, f2);
  }
  ZELV_TRY(Tensor m, ada.forward(c));
  // Splits (1, 4 * dim) along the last axis. The count is tested before the references below index
  // up to 3, and they stay valid because parts lives until the return.
  ZELV_TRY(auto parts, zt::chunk(m, 4, -1));
  if (parts.size() != 4) return zelv::err("modulation: cannot split into 4 chunks");
  const Tensor &s1 = parts[0], &g1 = parts[1], &s2 = parts[2], &g2 = parts[3];
  ZELV_TRY(Tensor n1, rms(x, attention_norm1, eps));
  ZELV_TRY(n1, one_plus_times(n1, s1));
  ZELV_TRY(Tensor a, attend(attention, n1, cos, sin, cfg));
  ZELV_TRY(Tensor a2, rms(a, attention_norm2, eps));
  // Gating comes after the output norm; a norm placed after it would rescale the gated values
  // again.
  ZELV_TRY(a2, gated(a2, g1));
  ZELV_TRY(Tensor h, zt::add(x, a2));
  ZELV_TRY(Tensor y, rms(h, ffn_norm1, eps));
  ZELV_TRY(y, one_plus_times(y, s2));
  ZELV_TRY(Tensor f, ffn(feed_forward, y));
  ZELV_TRY(Tensor f2, rms(f, ffn_norm2, eps));
  ZELV_TRY(f2, gated(f2, g2));
  return zt::add(h, f2);
}

Result<ZImageDiT> ZImageDiT::load(const WeightStore& ws, const DiTConfig& config) {
  // Must run first: the code below relies on bounded sizes and on a valid head width.
  ZELV_CHECK(config.check());
  ZImageDiT m;
  m.config = config;
  const std::int64_t dim = config.dim;
  // The row count of a linear layer's weight is its output width, so mlp.0 yields t_mid and mlp.2
  // yields c_dim. The column counts are covered by the loads that follow.
  ZELV_TRY(auto t0, matrix_shape(ws, "t_embedder.mlp.0.weight"));
  m.t_mid = t0.first;
  ZELV_TRY(auto t2, matrix_shape(ws, "t_embedder.mlp.2.weight"));
  m.c_dim = t2.first;
  // Layer 0 sets this width for every block, the refiners' included.
  ZELV_TRY(auto w1, matrix_shape(ws, "layers.0.feed_forward.w1.weight"));
  m.ffn_hidden = w1.first;
  if (m.t_mid <= 0 || m.c_dim <= 0 || m.ffn_hidden <= 0) return zelv::err("Z-Image transformer: empty layer widths");
  ZELV_TRY(m.t_fc1, Linear::load(ws, "t_embedder.mlp.0", kFreqDim, m.t_mid));
  ZELV_TRY(m.t_fc2, Linear::load(ws, "t_embedder.mlp.2", m.t_mid, m.c_dim));
  // Number of values in one patch: 1 * 2 * 2 * 16 = 64 for f_patch_size 1, patch_size 2 and 16
  // channels. It is the input width of x_embedder and the output width of final_linear.
  const std::int64_t patch_in = config.f_patch_size * config.patch_size * config.patch_size * config.in_channels;
  const std::string px = std::to_string(config.patch_size) + "-" + std::to_string(config.f_patch_size);
  ZELV_TRY(m.x_embedder, Linear::load(ws, "all_x_embedder." + px, patch_in, dim));
  ZELV_TRY(m.cap_norm, ws.get("cap_embedder.0.weight", Shape{config.cap_feat_dim}));
  ZELV_TRY(m.cap_linear, Linear::load(ws, "cap_embedder.1", config.cap_feat_dim, dim));
  ZELV_TRY(m.x_pad_token, ws.get("x_pad_token", Shape{1, dim}));
  ZELV_TRY(m.cap_pad_token, ws.get("cap_pad_token", Shape{1, dim}));
  ZELV_TRY(m.noise_refiner, load_blocks(ws, "noise_refiner", config.n_refiner_layers, config, m.ffn_hidden,
                                        m.c_dim, true));
  // Loaded without modulation, unlike the other two stages, because forward gives these blocks no
  // time vector.
  ZELV_TRY(m.context_refiner, load_blocks(ws, "context_refiner", config.n_refiner_layers, config, m.ffn_hidden,
                                          m.c_dim, false));
  ZELV_TRY(m.layers, load_blocks(ws, "layers", config.n_layers, config, m.ffn_hidden, m.c_dim, true));
  const std::string fl = "all_final_layer." + px;
  ZELV_TRY(m.final_linear, Linear::load(ws, join(fl, "linear"), dim, patch_in));
  ZELV_TRY(m.final_ada, Linear::load(ws, join(fl, "adaLN_modulation.1"), m.c_dim, dim));
  m.frequencies = time_frequencies();
  return m;
}

Result<Tensor> ZImageDiT::embed_time(double t, DType dtype) const {
  const std::int64_t half = kFreqDim / 2;
  // the frequencies kept since loading (a model put together by hand makes its own)
  std::vector<double> own;
  // A table of the wrong size is replaced by a local one, so whether own is empty decides which
  // the reference below names.
  if (frequencies.size() != static_cast<std::size_t>(half)) own = time_frequencies();
  const std::vector<double>& freqs = own.empty() ? frequencies : own;
  std::vector<double> e(static_cast<std::size_t>(kFreqDim));
  // For t = 0.5 and t_scale 1000 the argument is 500; the frequency at i = 0 is 1, so entry 0 is
  // cos(500) and entry 128 is sin(500).
  const double arg = t * config.t_scale;
  for (std::int64_t i = 0; i < half; ++i) {
    const double f = freqs[static_cast<std::size_t>(i)];
    e[static_cast<std::size_t>(i)] = std::cos(arg * f);
    e[static_cast<std::size_t>(half + i)] = std::sin(arg * f);
  }
  // converted on the host (the device's casts give the same bits) and copied over in the model's dtype:
  // no launch at every step for 256 values
  ZELV_TRY(Tensor wide, zt::from_host(std::span<const double>(e), Shape{1, kFreqDim}, zt::Device::cpu()));
  ZELV_TRY(Tensor v, zt::to_dtype(wide, dtype));
  ZELV_TRY(v, zt::to_device(v, t_fc1.weight.device()));
  ZELV_TRY(Tensor h, t_fc1.forward(v));
  ZELV_TRY(h, zt::silu(h));
  return t_fc2.forward(h);
}

Result<Tensor> ZImageDiT::forward(const Tensor& latents, double t, const Tensor& caption) const {
  const auto& cfg = config;
  const std::int64_t p = cfg.patch_size, pf = cfg.f_patch_size, ch = cfg.in_channels;
  // The rank is tested first because the other terms read dimensions up to 4. Zero sizes need
  // their own tests, since 0 % p is 0 and would pass as whole patches.
  if (latents.rank() != 5 || latents.dim(0) != 1 || latents.dim(1) != ch || latents.dim(2) % pf != 0 ||
      latents.dim(3) % p != 0 || latents.dim(4) % p != 0 || latents.dim(2) == 0 || latents.dim(3) == 0 ||
      latents.dim(4) == 0)
    return zelv::err("Z-Image transformer: latents of shape " + latents.shape().to_string() + " do not fit (1, " +
                     std::to_string(ch) + ", F, H, W) in whole patches");
  if (caption.rank() != 3 || caption.dim(0) != 1 || caption.dim(1) == 0 || caption.dim(2) != cfg.cap_feat_dim)
    return zelv::err("Z-Image transformer: caption of shape " + caption.shape().to_string() + ", expected (1, L, " +
                     std::to_string(cfg.cap_feat_dim) + ")");
  // Both streams are joined later and share one time vector and dtype, so a difference is refused
  // before any work.
  if (caption.dtype() != latents.dtype()) return zelv::err("Z-Image transformer: caption and latents differ in dtype");
  const DType dt = latents.dtype();
  const std::int64_t gf = latents.dim(2) / pf, gh = latents.dim(3) / p, gw = latents.dim(4) / p;
  // A 1 x 64 x 48 latent with patch sizes 1 and 2 gives 1 * 32 * 24 = 768 tokens and needs no
  // padding; a caption of 40 tokens is padded to 64.
  const std::int64_t n_img = gf * gh * gw, img_len = round_up(n_img, kSeqMultiple);
  const std::int64_t cap_n = caption.dim(1), cap_len = round_up(cap_n, kSeqMultiple);

  ZELV_TRY(Tensor c, embed_time(t, dt));

  // Image tokens.
  ZELV_TRY(Tensor x, zt::reshape(latents, {ch, gf, pf, gh, p, gw, p}));
  // Reorders to (gf, gh, gw, pf, p, p, ch): grid axes first, so tokens run by frame, row and
  // column, with channels varying fastest inside a patch.
  ZELV_TRY(x, zt::permute(x, {1, 3, 5, 2, 4, 6, 0}));
  ZELV_TRY(x, zt::contiguous(x));
  ZELV_TRY(x, zt::reshape(x, {1, n_img, pf * p * p * ch}));
  ZELV_TRY(x, x_embedder.forward(x));
  ZELV_TRY(x, pad_rows(x, x_pad_token, img_len));
  // Starting from zeros leaves the pads at (0, 0, 0), a position no image patch or caption row
  // takes, as their first axis starts at 1 or later.
  std::vector<std::array<std::int64_t, 3>> img_pos(static_cast<std::size_t>(img_len), {0, 0, 0});
  // The loops follow the token order of the permute above. With cap_len 64 the first frame sits at
  // 65, just after caption positions 1 to 64. The largest value, cap_len + gf, must stay below
  // axes_lens[0] or rope_tables fails.
  for (std::int64_t f = 0, i = 0; f < gf; ++f)
    for (std::int64_t h = 0; h < gh; ++h)
      for (std::int64_t w = 0; w < gw; ++w, ++i) img_pos[static_cast<std::size_t>(i)] = {cap_len + 1 + f, h, w};

  // Caption tokens.
  ZELV_TRY(Tensor y, rms(caption, cap_norm, cfg.norm_eps));
  ZELV_TRY(y, cap_linear.forward(y));
  ZELV_TRY(y, pad_rows(y, cap_pad_token, cap_len));
  std::vector<std::array<std::int64_t, 3>> cap_pos;
  // Caption pads keep counting upwards, unlike the image pads, which share one position.
  for (std::int64_t k = 0; k < cap_len; ++k) cap_pos.push_back({1 + k, 0, 0});

  ZELV_TRY(auto img_rope, rope_tables(img_pos, cfg, dt, latents.device()));
  for (const auto& b : noise_refiner) {
    ZELV_TRY(x, b.forward(x, c, img_rope.first, img_rope.second, cfg));
  }
  ZELV_TRY(auto cap_rope, rope_tables(cap_pos, cfg, dt, latents.device()));
  for (const auto& b : context_refiner) {
    ZELV_TRY(y, b.forward(y, Tensor{}, cap_rope.first, cap_rope.second, cfg));
  }

  ZELV_TRY(Tensor u, zt::cat({x, y}, 1));
  // The tables have no batch axis, so they join on axis 0, in the same order as the tokens;
  // another order would rotate tokens by the wrong positions.
  ZELV_TRY(Tensor cos, zt::cat({img_rope.first, cap_rope.first}, 0));
  ZELV_TRY(Tensor sin, zt::cat({img_rope.second, cap_rope.second}, 0));
  for (const auto& b : layers) {
    ZELV_TRY(u, b.forward(u, c, cos, sin, cfg));
  }

  // Final layer on the image tokens.
  ZELV_TRY(u, zt::narrow(u, 1, 0, n_img));
  // Unlike the blocks, the final layer passes c through SiLU before its modulation layer, and it
  // uses a scale without a gate.
  ZELV_TRY(Tensor sc, zt::silu(c));
  ZELV_TRY(sc, final_ada.forward(sc));
  ZELV_TRY(Tensor n, zt::layer_norm(u, nullptr, nullptr, kFinalNormEps));
  ZELV_TRY(n, one_plus_times(n, sc));
  ZELV_TRY(Tensor o, final_linear.forward(n));
  ZELV_TRY(o, zt::reshape(o, {gf, gh, gw, pf, p, p, ch}));
  // Undoes the patching: the order becomes (ch, gf, pf, gh, p, gw, p), with each grid axis beside
  // its patch axis so the last reshape can merge them. Swapping the two p axes would keep the
  // shape but transpose every patch.
  ZELV_TRY(o, zt::permute(o, {6, 0, 3, 1, 4, 2, 5}));
  ZELV_TRY(o, zt::contiguous(o));
  return zt::reshape(o, {1, ch, gf * pf, gh * p, gw * p});
}

}  // namespace zelv_nets::zimage
