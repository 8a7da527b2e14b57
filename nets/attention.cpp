#include "nets/attention.hpp"

#include <cmath>

namespace zelv_nets {

namespace {

Result<Tensor> f32(const Tensor& t) { return as_dtype(t, DType::F32); }

// (b, t, heads * size) -> (b * heads, t, size), contiguous, in f32.
Result<Tensor> heads_to_batch(const Tensor& x, std::int64_t heads, std::int64_t size) {
  const std::int64_t b = x.dim(0), t = x.dim(1);
  ZELV_TRY(Tensor r, zt::reshape(x, {b, t, heads, size}));
  ZELV_TRY(Tensor p, zt::transpose(r, 1, 2));
  ZELV_TRY(Tensor c, f32(p));
  ZELV_TRY(Tensor c2, zt::contiguous(c));
  return zt::reshape(c2, {b * heads, t, size});
}

// (b * heads, t, size) -> (b, t, heads * size).
Result<Tensor> batch_to_heads(const Tensor& x, std::int64_t heads) {
  const std::int64_t bh = x.dim(0), t = x.dim(1), size = x.dim(2);
  ZELV_TRY(Tensor r, zt::reshape(x, {bh / heads, heads, t, size}));
  ZELV_TRY(Tensor p, zt::transpose(r, 1, 2));
  return zt::reshape(p, {bh / heads, t, heads * size});
}

// softmax(q (k * scale)^T) v over the last two dimensions, f32.
Result<Tensor> plain_attention(const Tensor& q, const Tensor& k, const Tensor& v, double scale) {
  ZELV_TRY(Tensor ks, zt::mul(k, scale));
  zt::AttentionOptions o;
  o.scale = 1.0;
  return zt::attention(q, ks, v, o);
}

}  // namespace

Result<CrossAttention> CrossAttention::load(const WeightStore& ws, std::string_view prefix, std::int64_t query_width,
                                            std::optional<std::int64_t> context_width, std::int64_t head_count,
                                            std::int64_t head_size, std::optional<std::int64_t> slice_size,
                                            bool flash_attention) {
  if (head_count <= 0 || head_size <= 0) return zelv::err(std::string(prefix) + ": needs a head count above 0");
  if (slice_size && *slice_size <= 0) return zelv::err(std::string(prefix) + ": slice size 0");
  const std::int64_t inner = head_count * head_size;
  const std::int64_t cw = context_width.value_or(query_width);
  CrossAttention a;
  ZELV_TRY(a.to_q, Linear::load(ws, join(prefix, "to_q"), query_width, inner, false));
  ZELV_TRY(a.to_k, Linear::load(ws, join(prefix, "to_k"), cw, inner, false));
  ZELV_TRY(a.to_v, Linear::load(ws, join(prefix, "to_v"), cw, inner, false));
  ZELV_TRY(a.to_out, Linear::load(ws, join(prefix, "to_out.0"), inner, query_width));
  a.head_count = head_count;
  a.head_size = head_size;
  a.scale = 1.0 / std::sqrt(static_cast<double>(head_size));
  a.slice_size = slice_size;
  a.flash_attention = flash_attention;
  return a;
}

Result<Tensor> CrossAttention::forward(const Tensor& x, const Tensor* context) const {
  if (x.rank() != 3) return zelv::err("cross-attention: needs x (b, t, width), got " + x.shape().to_string());
  const Tensor& ctx = context ? *context : x;
  if (ctx.rank() != 3 || ctx.dim(0) != x.dim(0))
    return zelv::err("cross-attention: context " + ctx.shape().to_string() + " does not fit x " +
                     x.shape().to_string());
  const DType dt = x.dtype();
  const std::int64_t b = x.dim(0), t = x.dim(1), s = ctx.dim(1);
  ZELV_TRY(Tensor q, to_q.forward(x));
  ZELV_TRY(Tensor k, to_k.forward(ctx));
  ZELV_TRY(Tensor v, to_v.forward(ctx));
  Tensor o;
  const std::int64_t m = b * head_count;
  if (flash_attention) {
    // The kernel takes (b, t, heads, size) in f16; one head per (item, head).
    ZELV_TRY(Tensor q4, zt::reshape(q, {b, t, head_count, head_size}));
    ZELV_TRY(Tensor k4, zt::reshape(k, {b, s, head_count, head_size}));
    ZELV_TRY(Tensor v4, zt::reshape(v, {b, s, head_count, head_size}));
    ZELV_TRY(Tensor qh, as_dtype(q4, DType::F16));
    ZELV_TRY(Tensor kh, as_dtype(k4, DType::F16));
    ZELV_TRY(Tensor vh, as_dtype(v4, DType::F16));
    ZELV_TRY(Tensor a, zt::flash_attention(qh, kh, vh, static_cast<float>(scale), false));
    ZELV_TRY(Tensor a2, as_dtype(a, dt));
    ZELV_TRY(o, zt::reshape(a2, {b, t, head_count * head_size}));
  } else {
    ZELV_TRY(Tensor qb, heads_to_batch(q, head_count, head_size));
    ZELV_TRY(Tensor kb, heads_to_batch(k, head_count, head_size));
    ZELV_TRY(Tensor vb, heads_to_batch(v, head_count, head_size));
    Tensor a;
    if (slice_size && m >= *slice_size) {
      std::vector<Tensor> parts;
      for (std::int64_t r = 0; r < m; r += *slice_size) {
        const std::int64_t n = std::min(*slice_size, m - r);
        ZELV_TRY(Tensor qs, zt::narrow(qb, 0, r, n));
        ZELV_TRY(Tensor ks, zt::narrow(kb, 0, r, n));
        ZELV_TRY(Tensor vs, zt::narrow(vb, 0, r, n));
        ZELV_TRY(Tensor part, plain_attention(qs, ks, vs, scale));
        parts.push_back(std::move(part));
      }
      ZELV_TRY(a, zt::cat(std::span<const Tensor>(parts), 0));
    } else {
      ZELV_TRY(a, plain_attention(qb, kb, vb, scale));
    }
    ZELV_TRY(Tensor a2, as_dtype(a, dt));
    ZELV_TRY(o, batch_to_heads(a2, head_count));
  }
  return to_out.forward(o);
}

Result<GeGlu> GeGlu::load(const WeightStore& ws, std::string_view prefix, std::int64_t width, std::int64_t inner) {
  GeGlu g;
  ZELV_TRY(g.proj, Linear::load(ws, join(prefix, "proj"), width, 2 * inner));
  return g;
}

Result<Tensor> GeGlu::forward(const Tensor& x) const {
  ZELV_TRY(Tensor y, proj.forward(x));
  return zt::geglu(y, zt::GeluForm::Tanh);
}

Result<FeedForward> FeedForward::load(const WeightStore& ws, std::string_view prefix, std::int64_t width) {
  FeedForward f;
  const std::int64_t inner = 4 * width;
  ZELV_TRY(f.geglu, GeGlu::load(ws, join(prefix, "net.0"), width, inner));
  ZELV_TRY(f.out, Linear::load(ws, join(prefix, "net.2"), inner, width));
  return f;
}

Result<Tensor> FeedForward::forward(const Tensor& x) const {
  ZELV_TRY(Tensor h, geglu.forward(x));
  return out.forward(h);
}

Result<BasicTransformerBlock> BasicTransformerBlock::load(const WeightStore& ws, std::string_view prefix,
                                                          std::int64_t width,
                                                          std::optional<std::int64_t> context_width,
                                                          std::int64_t head_count, std::int64_t head_size,
                                                          std::optional<std::int64_t> slice_size,
                                                          bool flash_attention) {
  BasicTransformerBlock blk;
  ZELV_TRY(blk.attn1, CrossAttention::load(ws, join(prefix, "attn1"), width, std::nullopt, head_count, head_size,
                                           slice_size, flash_attention));
  ZELV_TRY(blk.attn2, CrossAttention::load(ws, join(prefix, "attn2"), width, context_width, head_count, head_size,
                                           slice_size, flash_attention));
  ZELV_TRY(blk.ff, FeedForward::load(ws, join(prefix, "ff"), width));
  ZELV_TRY(blk.norm1, LayerNorm::load(ws, join(prefix, "norm1"), width, 1e-5));
  ZELV_TRY(blk.norm2, LayerNorm::load(ws, join(prefix, "norm2"), width, 1e-5));
  ZELV_TRY(blk.norm3, LayerNorm::load(ws, join(prefix, "norm3"), width, 1e-5));
  return blk;
}

Result<Tensor> BasicTransformerBlock::forward(const Tensor& x, const Tensor* context) const {
  ZELV_TRY(Tensor n1, norm1.forward(x));
  ZELV_TRY(Tensor a1, attn1.forward(n1, nullptr));
  ZELV_TRY(Tensor x1, zt::add(a1, x));
  ZELV_TRY(Tensor n2, norm2.forward(x1));
  ZELV_TRY(Tensor a2, attn2.forward(n2, context));
  ZELV_TRY(Tensor x2, zt::add(a2, x1));
  ZELV_TRY(Tensor n3, norm3.forward(x2));
  ZELV_TRY(Tensor f, ff.forward(n3));
  return zt::add(f, x2);
}

Result<SpatialTransformer> SpatialTransformer::load(const WeightStore& ws, std::string_view prefix,
                                                    std::int64_t in_channels, std::int64_t head_count,
                                                    std::int64_t head_size, bool flash_attention,
                                                    const SpatialTransformerSettings& s) {
  const std::int64_t inner = head_count * head_size;
  SpatialTransformer st;
  st.linear_projection = s.linear_projection;
  ZELV_TRY(st.norm, GroupNorm::load(ws, join(prefix, "norm"), in_channels, s.group_count, 1e-6));
  if (s.linear_projection) {
    ZELV_TRY(st.proj_in_linear, Linear::load(ws, join(prefix, "proj_in"), in_channels, inner));
  } else {
    ZELV_TRY(st.proj_in_conv, Conv2d::load(ws, join(prefix, "proj_in"), in_channels, inner, 1, 1, 0));
  }
  for (std::int64_t i = 0; i < s.depth; ++i) {
    ZELV_TRY(auto blk, BasicTransformerBlock::load(ws, join(prefix, "transformer_blocks", i), inner, s.context_width,
                                                   head_count, head_size, s.slice_size, flash_attention));
    st.transformer_blocks.push_back(std::move(blk));
  }
  if (s.linear_projection) {
    ZELV_TRY(st.proj_out_linear, Linear::load(ws, join(prefix, "proj_out"), inner, in_channels));
  } else {
    ZELV_TRY(st.proj_out_conv, Conv2d::load(ws, join(prefix, "proj_out"), inner, in_channels, 1, 1, 0));
  }
  return st;
}

Result<Tensor> SpatialTransformer::forward(const Tensor& x, const Tensor* context) const {
  if (x.rank() != 4) return zelv::err("spatial transformer: needs (b, c, h, w), got " + x.shape().to_string());
  const std::int64_t b = x.dim(0), h = x.dim(2), w = x.dim(3);
  ZELV_TRY(Tensor y, norm.forward(x));
  // (b, c, h, w) -> (b, h w, c)
  auto tokens = [&](const Tensor& t) -> Result<Tensor> {
    ZELV_TRY(Tensor p, zt::permute(t, {0, 2, 3, 1}));
    return zt::reshape(p, {b, h * w, t.dim(1)});
  };
  if (linear_projection) {
    ZELV_TRY(Tensor tk, tokens(y));
    ZELV_TRY(y, proj_in_linear.forward(tk));
  } else {
    ZELV_TRY(Tensor c, proj_in_conv.forward(y));
    ZELV_TRY(y, tokens(c));
  }
  for (const auto& blk : transformer_blocks) {
    ZELV_TRY(y, blk.forward(y, context));
  }
  // (b, h w, n) -> (b, n, h, w)
  auto map = [&](const Tensor& t) -> Result<Tensor> {
    ZELV_TRY(Tensor r, zt::reshape(t, {b, h, w, t.dim(2)}));
    ZELV_TRY(Tensor p, zt::permute(r, {0, 3, 1, 2}));
    return zt::contiguous(p);
  };
  if (linear_projection) {
    ZELV_TRY(Tensor o, proj_out_linear.forward(y));
    ZELV_TRY(Tensor out, map(o));
    return zt::add(out, x);
  }
  ZELV_TRY(Tensor m, map(y));
  return proj_out_conv.forward_add(m, x);
}

Result<Linear> get_qkv_linear(const WeightStore& ws, std::string_view prefix, std::int64_t c) {
  auto l = Linear::load(ws, prefix, c, c);
  if (l.ok()) return l;
  Linear k;
  ZELV_TRY(Tensor w4, ws.get(join(prefix, "weight"), Shape{c, c, 1, 1}));
  ZELV_TRY(k.weight, zt::reshape(w4, {c, c}));
  ZELV_TRY(k.bias, ws.get(join(prefix, "bias"), Shape{c}));
  return k;
}

Result<AttentionBlock> AttentionBlock::load(const WeightStore& ws, std::string_view prefix, std::int64_t channels,
                                            const AttentionBlockSettings& s) {
  AttentionBlock a;
  const std::int64_t per_head = s.head_channels.value_or(channels);
  if (per_head <= 0 || channels / per_head <= 0)
    return zelv::err(std::string(prefix) + ": bad head channels " + std::to_string(per_head));
  a.channels = channels;
  a.head_count = channels / per_head;
  a.rescale_factor = s.rescale_factor;
  ZELV_TRY(a.group_norm, GroupNorm::load(ws, join(prefix, "group_norm"), channels, s.group_count, s.eps));
  const bool new_names = ws.contains(join(prefix, "to_q.weight"));
  ZELV_TRY(a.query, get_qkv_linear(ws, join(prefix, new_names ? "to_q" : "query"), channels));
  ZELV_TRY(a.key, get_qkv_linear(ws, join(prefix, new_names ? "to_k" : "key"), channels));
  ZELV_TRY(a.value, get_qkv_linear(ws, join(prefix, new_names ? "to_v" : "value"), channels));
  ZELV_TRY(a.proj_attn, get_qkv_linear(ws, join(prefix, new_names ? "to_out.0" : "proj_attn"), channels));
  return a;
}

Result<Tensor> AttentionBlock::forward(const Tensor& x) const {
  if (x.rank() != 4 || x.dim(1) != channels)
    return zelv::err("attention block: needs (b, " + std::to_string(channels) + ", h, w), got " +
                     x.shape().to_string());
  const DType dt = x.dtype();
  const std::int64_t b = x.dim(0), c = channels, h = x.dim(2), w = x.dim(3), t = h * w;
  const std::int64_t d = c / head_count;
  ZELV_TRY(Tensor n, group_norm.forward(x));
  ZELV_TRY(Tensor n2, zt::reshape(n, {b, c, t}));
  ZELV_TRY(Tensor y, zt::transpose(n2, 1, 2));
  // (b, t, c) -> (b, heads, t, d). Attention runs in f32 arithmetic: 16-bit
  // projections stay 16-bit, their values exact, and the f32 scores are
  // scaled by d^-1/2; other projections are widened to f32, queries and keys
  // scaled by d^-1/4 each.
  const bool sixteen = dt == DType::F16 || dt == DType::BF16;
  const double s = std::pow(static_cast<double>(d), -0.25);
  auto split = [&](const Linear& l, bool scaled) -> Result<Tensor> {
    ZELV_TRY(Tensor p, l.forward(y));
    ZELV_TRY(Tensor r, zt::reshape(p, {b, t, head_count, d}));
    ZELV_TRY(Tensor tr, zt::transpose(r, 1, 2));
    if (sixteen) return zt::contiguous(tr);
    ZELV_TRY(Tensor f, f32(tr));
    if (!scaled) return zt::contiguous(f);
    return zt::mul(f, s);
  };
  ZELV_TRY(Tensor q, split(query, true));
  ZELV_TRY(Tensor k, split(key, true));
  ZELV_TRY(Tensor v, split(value, false));
  // Blocks of query rows keep the f32 score block at rows x t.
  std::vector<Tensor> parts;
  zt::AttentionOptions o;
  o.scale = sixteen ? 1.0 / std::sqrt(static_cast<double>(d)) : 1.0;
  o.f32_arithmetic = sixteen;
  for (std::int64_t r = 0; r < t; r += kAttentionQueryBlock) {
    ZELV_TRY(Tensor qb, zt::narrow(q, 2, r, std::min(kAttentionQueryBlock, t - r)));
    ZELV_TRY(Tensor part, zt::attention(qb, k, v, o));
    parts.push_back(std::move(part));
  }
  ZELV_TRY(Tensor a, parts.size() == 1 ? Result<Tensor>(parts[0]) : zt::cat(std::span<const Tensor>(parts), 2));
  ZELV_TRY(Tensor a1, as_dtype(a, dt));
  ZELV_TRY(Tensor a2, zt::transpose(a1, 1, 2));
  ZELV_TRY(Tensor a3, zt::reshape(a2, {b, t, c}));
  ZELV_TRY(Tensor p, proj_attn.forward(a3));
  ZELV_TRY(Tensor p2, zt::transpose(p, 1, 2));
  ZELV_TRY(Tensor p3, zt::reshape(p2, {b, c, h, w}));
  ZELV_TRY(Tensor sum, zt::add(p3, x));
  if (rescale_factor == 1.0) return sum;
  return zt::div(sum, rescale_factor);
}

}  // namespace zelv_nets
