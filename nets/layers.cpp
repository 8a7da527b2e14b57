#include "nets/layers.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <utility>
#include <vector>

namespace zelv_nets {

std::string join(std::string_view prefix, std::string_view name) {
  if (prefix.empty()) return std::string(name);
  std::string s(prefix);
  s += '.';
  s += name;
  return s;
}

std::string join(std::string_view prefix, std::string_view name, std::int64_t index) {
  return join(join(prefix, name), std::to_string(index));
}

Result<Tensor> as_dtype(const Tensor& t, DType dt) {
  if (t.dtype() == dt) return t;
  return zt::to_dtype(t, dt);
}

namespace {

// The fused kernel of a CUDA device: f16 or bf16 on tensor cores, f32 in
// f32 (FLUX from a GGUF file), heads of multiples of 8 up to 256, queries
// (b, kv, g, S, d) against keys and values (b, kv, 1, S', d) of the same
// dtype. Memory stays linear in the sequence, so the score budget does not
// apply.
bool fused_attention_serves(const Tensor& q, const Tensor& k, const Tensor& v) {
  const DType dt = q.dtype();
  const std::int64_t d = q.dim(4);
  return q.device().is_cuda() && (dt == DType::F16 || dt == DType::BF16 || dt == DType::F32) && k.dtype() == dt &&
         v.dtype() == dt && d % 8 == 0 && d > 0 && d <= 256 && k.dim(2) == 1 && v.dim(2) == 1 &&
         k.shape() == v.shape() && k.dim(0) == q.dim(0) && k.dim(1) == q.dim(1) && k.dim(4) == d;
}

Result<Tensor> fused_grouped_attention(const Tensor& q, const Tensor& k, const Tensor& v, double scale) {
  const std::int64_t b = q.dim(0), kv = q.dim(1), g = q.dim(2), s = q.dim(3), d = q.dim(4), sk = k.dim(3);
  const float sc = static_cast<float>(scale);
  if (g == 1) {
    // The kernel's heads are the KV heads: (b, S, kv, d) views, and its
    // output, heads beside each other, is what the callers go on with.
    auto heads_inside = [](const Tensor& t) -> Result<Tensor> {
      ZELV_TRY(Tensor t4, zt::squeeze(t, 2));
      return zt::transpose(t4, 1, 2);
    };
    ZELV_TRY(Tensor q4, heads_inside(q));
    ZELV_TRY(Tensor k4, heads_inside(k));
    ZELV_TRY(Tensor v4, heads_inside(v));
    ZELV_TRY(Tensor o, zt::flash_attention(q4, k4, v4, sc, false));
    ZELV_TRY(Tensor o4, zt::transpose(o, 1, 2));
    return zt::unsqueeze(o4, 2);  // (b, kv, 1, S, d), a view of the kernel's layout
  }
  // Groups: one kernel batch per (item, KV head), its queries the kernel's
  // heads and the KV head broadcast over them.
  ZELV_TRY(Tensor qt, zt::transpose(q, 2, 3));
  ZELV_TRY(Tensor q4, zt::reshape(qt, {b * kv, s, g, d}));
  ZELV_TRY(Tensor kt, zt::transpose(k, 2, 3));
  ZELV_TRY(Tensor vt, zt::transpose(v, 2, 3));
  ZELV_TRY(Tensor k3, zt::reshape(kt, {b * kv, sk, 1, d}));
  ZELV_TRY(Tensor v3, zt::reshape(vt, {b * kv, sk, 1, d}));
  ZELV_TRY(Tensor k4, zt::broadcast_to(k3, Shape{b * kv, sk, g, d}));
  ZELV_TRY(Tensor v4, zt::broadcast_to(v3, Shape{b * kv, sk, g, d}));
  ZELV_TRY(Tensor o, zt::flash_attention(q4, k4, v4, sc, false));
  ZELV_TRY(Tensor o5, zt::reshape(o, {b, kv, s, g, d}));
  return zt::transpose(o5, 2, 3);  // (b, kv, g, S, d), a view of the kernel's layout
}

}  // namespace

Result<Tensor> grouped_attention(const Tensor& q, const Tensor& k, const Tensor& v, double scale,
                                 std::int64_t score_budget) {
  if (q.rank() != 5 || k.rank() != 5 || v.rank() != 5)
    return zelv::err("grouped attention takes (b, kv, g, S, d) queries and (b, kv, 1, S, d) keys and values");
  if (fused_attention_serves(q, k, v)) return fused_grouped_attention(q, k, v, scale);
  zt::AttentionOptions o;
  o.scale = scale;
  const std::int64_t kv = q.dim(1), per_head = q.dim(0) * q.dim(2) * q.dim(3) * k.dim(3);
  const std::int64_t per_pass = std::max<std::int64_t>(1, score_budget / std::max<std::int64_t>(1, per_head));
  if (per_pass >= kv) return zt::attention(q, k, v, o);
  std::vector<Tensor> parts;
  for (std::int64_t h0 = 0; h0 < kv; h0 += per_pass) {
    const std::int64_t n = std::min(per_pass, kv - h0);
    ZELV_TRY(Tensor qh, zt::narrow(q, 1, h0, n));
    ZELV_TRY(Tensor kh, zt::narrow(k, 1, h0, n));
    ZELV_TRY(Tensor vh, zt::narrow(v, 1, h0, n));
    ZELV_TRY(Tensor part, zt::attention(qh, kh, vh, o));
    parts.push_back(std::move(part));
  }
  return zt::cat(std::span<const Tensor>(parts), 1);
}

Result<Linear> Linear::load(const WeightStore& ws, std::string_view prefix, std::int64_t in, std::int64_t out,
                            bool with_bias) {
  Linear l;
  ZELV_TRY(l.weight, ws.get(join(prefix, "weight"), Shape{out, in}));
  if (with_bias) {
    ZELV_TRY(l.bias, ws.get(join(prefix, "bias"), Shape{out}));
  }
  return l;
}

Result<Tensor> Linear::forward(const Tensor& x) const {
  // f32 activations take 16-bit and 8-bit weights as they are, bf16 ones
  // 8-bit weights (the product widens them to bf16); otherwise the weight
  // must already be in the activations' dtype.
  const bool f8 = zt::is_f8(weight.dtype());
  const bool mixed =
      x.dtype() == DType::F32 && (weight.dtype() == DType::F16 || weight.dtype() == DType::BF16 || f8);
  Tensor w = weight;
  if (!mixed && w.dtype() != x.dtype() && !(f8 && x.dtype() == DType::BF16)) {
    ZELV_TRY(w, zt::to_dtype(w, x.dtype()));
  }
  if (!bias.defined()) return zt::linear(x, w);
  ZELV_TRY(Tensor b, as_dtype(bias, mixed ? DType::F32 : x.dtype()));
  return zt::linear(x, w, &b);
}

Result<Conv2d> Conv2d::load(const WeightStore& ws, std::string_view prefix, std::int64_t in, std::int64_t out,
                            std::int64_t kernel, std::int64_t stride, std::int64_t padding) {
  Conv2d c;
  ZELV_TRY(c.weight, ws.get(join(prefix, "weight"), Shape{out, in, kernel, kernel}));
  ZELV_TRY(c.bias, ws.get(join(prefix, "bias"), Shape{out}));
  c.params = zt::Conv2dParams::symmetric(stride, padding);
  return c;
}

namespace {

// The kernel and bias in the dtypes the convolution takes for x: on the
// processor f32 activations take 16-bit kernels as they are, as in Linear;
// the convolution widens one layer's kernel at a time.
Result<std::pair<Tensor, Tensor>> conv_operands(const Conv2d& c, const Tensor& x) {
  const bool mixed = x.dtype() == DType::F32 && !x.device().is_cuda() &&
                     (c.weight.dtype() == DType::F16 || c.weight.dtype() == DType::BF16);
  ZELV_TRY(Tensor w, as_dtype(c.weight, mixed ? c.weight.dtype() : x.dtype()));
  ZELV_TRY(Tensor b, as_dtype(c.bias, mixed && c.bias.dtype() == c.weight.dtype() ? c.bias.dtype() : x.dtype()));
  return std::pair{std::move(w), std::move(b)};
}

}  // namespace

Result<Tensor> Conv2d::forward(const Tensor& x) const {
  ZELV_TRY(auto wb, conv_operands(*this, x));
  return zt::conv2d(x, wb.first, &wb.second, params);
}

Result<Tensor> Conv2d::forward_add(const Tensor& x, const Tensor& residual) const {
  ZELV_TRY(auto wb, conv_operands(*this, x));
  return zt::conv2d_add(x, wb.first, &wb.second, residual, params);
}

Result<Tensor> Conv2d::forward_doubled(const Tensor& x) const {
  ZELV_TRY(auto wb, conv_operands(*this, x));
  return zt::upsample2x_conv2d(x, wb.first, &wb.second, params);
}

Result<GroupNorm> GroupNorm::load(const WeightStore& ws, std::string_view prefix, std::int64_t channels,
                                  std::int64_t groups, double eps) {
  if (groups <= 0 || channels % groups != 0)
    return zelv::err(std::string(prefix) + ": " + std::to_string(channels) + " channels do not split into " +
                     std::to_string(groups) + " groups");
  GroupNorm g;
  ZELV_TRY(g.weight, ws.get(join(prefix, "weight"), Shape{channels}));
  ZELV_TRY(g.bias, ws.get(join(prefix, "bias"), Shape{channels}));
  g.groups = groups;
  g.eps = eps;
  return g;
}

namespace {
thread_local GroupNormStats* t_group_stats = nullptr;
}  // namespace

GroupNormStats::Use::Use(GroupNormStats& stats) : previous_(t_group_stats) { t_group_stats = &stats; }
GroupNormStats::Use::~Use() { t_group_stats = previous_; }
GroupNormStats* GroupNormStats::current() { return t_group_stats; }

Result<Tensor> GroupNormStats::forward(const GroupNorm& norm, const Tensor& x) {
  if (x.rank() != 4 || norm.groups < 1 || x.dim(1) % norm.groups != 0)
    return zelv::err("group norm: input " + x.shape().to_string() + " for " + std::to_string(norm.groups) +
                     " groups");
  const std::size_t call = next++;
  const std::int64_t b = x.dim(0), c = x.dim(1), h = x.dim(2), w = x.dim(3), g = norm.groups;
  const std::int64_t sy = h / own.tile_h, sx = w / own.tile_w;
  if (recording) {
    if (recorded.size() <= call) recorded.resize(call + 1);
    Sums& s = recorded[call];
    if (s.sum.empty()) s.sum.assign(static_cast<std::size_t>(b * g), 0.0), s.sq = s.sum;
    ZELV_TRY(Tensor owned, zt::narrow(x, 2, own.y0 * sy, (own.y1 - own.y0) * sy));
    ZELV_TRY(owned, zt::narrow(owned, 3, own.x0 * sx, (own.x1 - own.x0) * sx));
    // An eighth of the groups at a time: the f64 copies stay small beside x.
    const std::int64_t per_chunk = std::max<std::int64_t>(1, g / 8), cg = c / g;
    for (std::int64_t g0 = 0; g0 < g; g0 += per_chunk) {
      const std::int64_t gn = std::min(per_chunk, g - g0);
      ZELV_TRY(Tensor part, zt::narrow(owned, 1, g0 * cg, gn * cg));
      ZELV_TRY(part, zt::to_dtype(part, DType::F64));
      ZELV_TRY(part, zt::contiguous(part));
      ZELV_TRY(part, zt::reshape(part, {b, gn, -1}));
      ZELV_TRY(Tensor sq, zt::mul(part, part));
      ZELV_TRY(Tensor part_sums, zt::sum(part, 2));
      ZELV_TRY(Tensor sq_sums, zt::sum(sq, 2));
      ZELV_TRY(auto sums, zt::to_vector_f64(part_sums));
      ZELV_TRY(auto squares, zt::to_vector_f64(sq_sums));
      for (std::int64_t bi = 0; bi < b; ++bi)
        for (std::int64_t j = 0; j < gn; ++j) {
          const auto from = static_cast<std::size_t>(bi * gn + j), to = static_cast<std::size_t>(bi * g + g0 + j);
          s.sum[to] += sums[from], s.sq[to] += squares[from];
        }
      if (g0 == 0) s.count += static_cast<double>(part.dim(2));
    }
  }
  if (recording && applied.size() <= call) {
    ZELV_TRY(Tensor wt, as_dtype(norm.weight, x.dtype()));
    ZELV_TRY(Tensor bs, as_dtype(norm.bias, x.dtype()));
    return zt::group_norm(x, g, &wt, &bs, norm.eps);
  }
  if (applied.size() <= call) return zelv::err("group norm: no statistics for call " + std::to_string(call));
  const Sums& s = applied[call];
  if (s.sum.size() != static_cast<std::size_t>(b * g) || s.count <= 0)
    return zelv::err("group norm: statistics of call " + std::to_string(call) + " do not fit " + x.shape().to_string());
  std::vector<float> mean(s.sum.size()), inv(s.sum.size());
  for (std::size_t i = 0; i < s.sum.size(); ++i) {
    const double m = s.sum[i] / s.count;
    const double var = std::max(0.0, s.sq[i] / s.count - m * m);
    mean[i] = static_cast<float>(m);
    inv[i] = static_cast<float>(1.0 / std::sqrt(var + norm.eps));
  }
  ZELV_TRY(Tensor mt, zt::from_host(std::span<const float>(mean), Shape{b, g, 1}, x.device()));
  ZELV_TRY(Tensor it, zt::from_host(std::span<const float>(inv), Shape{b, g, 1}, x.device()));
  ZELV_TRY(Tensor y, zt::to_dtype(x, DType::F32));
  ZELV_TRY(y, zt::contiguous(y));
  ZELV_TRY(y, zt::reshape(y, {b, g, -1}));
  ZELV_TRY(y, zt::sub(y, mt));
  ZELV_TRY(y, zt::mul(y, it));
  ZELV_TRY(y, zt::reshape(y, {b, c, h, w}));
  ZELV_TRY(Tensor wt, zt::to_dtype(norm.weight, DType::F32));
  ZELV_TRY(Tensor bs, zt::to_dtype(norm.bias, DType::F32));
  ZELV_TRY(wt, zt::reshape(wt, {1, c, 1, 1}));
  ZELV_TRY(bs, zt::reshape(bs, {1, c, 1, 1}));
  ZELV_TRY(y, zt::mul(y, wt));
  ZELV_TRY(y, zt::add(y, bs));
  return zt::to_dtype(y, x.dtype());
}

Result<Tensor> GroupNorm::forward(const Tensor& x) const {
  if (GroupNormStats* stats = GroupNormStats::current()) return stats->forward(*this, x);
  ZELV_TRY(Tensor w, as_dtype(weight, x.dtype()));
  ZELV_TRY(Tensor b, as_dtype(bias, x.dtype()));
  return zt::group_norm(x, groups, &w, &b, eps);
}

Result<Tensor> GroupNorm::forward_silu(const Tensor& x) const {
  if (GroupNormStats* stats = GroupNormStats::current()) {
    ZELV_TRY(Tensor n, stats->forward(*this, x));
    return zt::silu(n);
  }
  ZELV_TRY(Tensor w, as_dtype(weight, x.dtype()));
  ZELV_TRY(Tensor b, as_dtype(bias, x.dtype()));
  return zt::group_norm_silu(x, groups, &w, &b, eps);
}

Result<LayerNorm> LayerNorm::load(const WeightStore& ws, std::string_view prefix, std::int64_t width, double eps) {
  LayerNorm n;
  ZELV_TRY(n.weight, ws.get(join(prefix, "weight"), Shape{width}));
  ZELV_TRY(n.bias, ws.get(join(prefix, "bias"), Shape{width}));
  n.eps = eps;
  return n;
}

Result<Tensor> LayerNorm::forward(const Tensor& x) const {
  ZELV_TRY(Tensor w, as_dtype(weight, x.dtype()));
  ZELV_TRY(Tensor b, as_dtype(bias, x.dtype()));
  return zt::layer_norm(x, &w, &b, eps);
}

}  // namespace zelv_nets
