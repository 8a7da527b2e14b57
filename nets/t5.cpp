#include "nets/t5.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <span>
#include <vector>

namespace zelv_nets {

std::int64_t t5_relative_position_bucket(std::int64_t relative_position, std::int64_t num_buckets,
                                         std::int64_t max_distance) {
  const std::int64_t half = num_buckets / 2;
  std::int64_t bucket = relative_position > 0 ? half : 0;
  const std::int64_t n = relative_position < 0 ? -relative_position : relative_position;
  const std::int64_t max_exact = half / 2;
  if (n < max_exact) return bucket + n;
  // As torch evaluates it on f32 tensors: every step rounded to f32.
  const float ratio = static_cast<float>(n) / static_cast<float>(max_exact);
  const float log_ratio = std::log(ratio);
  const float denom = static_cast<float>(std::log(static_cast<double>(max_distance) / static_cast<double>(max_exact)));
  const float scaled = (log_ratio / denom) * static_cast<float>(half - max_exact);
  std::int64_t large = max_exact + static_cast<std::int64_t>(scaled);
  if (large > half - 1) large = half - 1;
  return bucket + large;
}

Result<T5RmsNorm> T5RmsNorm::load(const WeightStore& ws, std::string_view prefix, std::int64_t width, double eps) {
  T5RmsNorm n;
  ZELV_TRY(n.weight, ws.get(join(prefix, "weight"), Shape{width}));
  n.eps = eps;
  return n;
}

Result<Tensor> T5RmsNorm::forward(const Tensor& x) const {
  ZELV_TRY(Tensor w, as_dtype(weight, x.dtype()));
  return zt::rms_norm(x, &w, eps);
}

Result<T5Block> T5Block::load(const WeightStore& ws, std::string_view prefix, const T5Settings& s) {
  T5Block b;
  const std::int64_t inner = s.num_heads * s.d_kv;
  const std::string a = join(prefix, "layer.0.SelfAttention");
  ZELV_TRY(b.attn_norm, T5RmsNorm::load(ws, join(prefix, "layer.0.layer_norm"), s.d_model, s.layer_norm_epsilon));
  ZELV_TRY(b.q, Linear::load(ws, join(a, "q"), s.d_model, inner, false));
  ZELV_TRY(b.k, Linear::load(ws, join(a, "k"), s.d_model, inner, false));
  ZELV_TRY(b.v, Linear::load(ws, join(a, "v"), s.d_model, inner, false));
  ZELV_TRY(b.o, Linear::load(ws, join(a, "o"), inner, s.d_model, false));
  const std::string f = join(prefix, "layer.1.DenseReluDense");
  ZELV_TRY(b.ff_norm, T5RmsNorm::load(ws, join(prefix, "layer.1.layer_norm"), s.d_model, s.layer_norm_epsilon));
  ZELV_TRY(b.wi_0, Linear::load(ws, join(f, "wi_0"), s.d_model, s.d_ff, false));
  ZELV_TRY(b.wi_1, Linear::load(ws, join(f, "wi_1"), s.d_model, s.d_ff, false));
  ZELV_TRY(b.wo, Linear::load(ws, join(f, "wo"), s.d_ff, s.d_model, false));
  return b;
}

Result<Tensor> T5Block::forward(const Tensor& x, const BiasRows& bias, std::int64_t rows, const T5Settings& s) const {
  const std::int64_t b = x.dim(0), n = x.dim(1);
  ZELV_TRY(Tensor h, attn_norm.forward(x));
  auto heads = [&](const Linear& l) -> Result<Tensor> {
    ZELV_TRY(Tensor p, l.forward(h));
    ZELV_TRY(Tensor r, zt::reshape(p, {b, n, s.num_heads, s.d_kv}));
    return zt::transpose(r, 1, 2);
  };
  ZELV_TRY(Tensor qh, heads(this->q));
  ZELV_TRY(Tensor kh, heads(this->k));
  ZELV_TRY(Tensor vh, heads(this->v));
  zt::AttentionOptions opts;
  opts.scale = 1.0;  // T5 folds the scale into its weights
  std::vector<Tensor> parts;
  for (std::int64_t r0 = 0; r0 < n; r0 += rows) {
    const std::int64_t r = std::min(rows, n - r0);
    ZELV_TRY(Tensor rows_bias, bias(r0, r));
    opts.bias = &rows_bias;
    Tensor qr = qh;
    if (r < n) {
      ZELV_TRY(qr, zt::narrow(qh, 2, r0, r));
    }
    ZELV_TRY(Tensor part, zt::attention(qr, kh, vh, opts));
    parts.push_back(std::move(part));
  }
  ZELV_TRY(Tensor a, parts.size() == 1 ? Result<Tensor>(parts[0]) : zt::cat(std::span<const Tensor>(parts), 2));
  ZELV_TRY(Tensor at, zt::transpose(a, 1, 2));
  ZELV_TRY(Tensor am, zt::reshape(at, {b, n, s.num_heads * s.d_kv}));
  ZELV_TRY(Tensor ao, o.forward(am));
  ZELV_TRY(Tensor x1, zt::add(x, ao));
  ZELV_TRY(Tensor g, ff_norm.forward(x1));
  ZELV_TRY(Tensor g0, wi_0.forward(g));
  ZELV_TRY(Tensor g0a, zt::gelu_tanh(g0));
  ZELV_TRY(Tensor g1, wi_1.forward(g));
  ZELV_TRY(Tensor gg, zt::mul(g0a, g1));
  ZELV_TRY(Tensor f, wo.forward(gg));
  return zt::add(x1, f);
}

Result<T5Encoder> T5Encoder::load(const WeightStore& ws, std::string_view prefix, const T5Settings& s,
                                  DType compute_dtype) {
  if (s.num_layers < 1 || s.num_heads < 1 || s.d_kv < 1 || s.d_model < 1 || s.d_ff < 1 || s.vocab_size < 1 ||
      s.relative_attention_num_buckets < 4 || s.relative_attention_max_distance < 1)
    return zelv::err("T5: invalid settings");
  T5Encoder e;
  e.settings = s;
  e.compute_dtype = compute_dtype;
  const std::string shared_name =
      ws.contains(join(prefix, "shared.weight")) ? join(prefix, "shared.weight") : join(prefix, "encoder.embed_tokens.weight");
  ZELV_TRY(e.shared, ws.get(shared_name, Shape{s.vocab_size, s.d_model}));
  const std::string enc = join(prefix, "encoder");
  ZELV_TRY(e.relative_attention_bias,
           ws.get(join(enc, "block.0.layer.0.SelfAttention.relative_attention_bias.weight"),
                  Shape{s.relative_attention_num_buckets, s.num_heads}));
  for (std::int64_t i = 0; i < s.num_layers; ++i) {
    ZELV_TRY(T5Block b, T5Block::load(ws, join(enc, "block", i), s));
    e.blocks.push_back(std::move(b));
    const std::string own = join(join(enc, "block", i), "layer.0.SelfAttention.relative_attention_bias.weight");
    if (i > 0 && ws.contains(own)) {
      ZELV_TRY(Tensor t, ws.get(own, Shape{s.relative_attention_num_buckets, s.num_heads}));
      e.own_bias.emplace_back(std::move(t));
    } else {
      e.own_bias.emplace_back(std::nullopt);
    }
  }
  ZELV_TRY(e.final_layer_norm, T5RmsNorm::load(ws, join(enc, "final_layer_norm"), s.d_model, s.layer_norm_epsilon));
  return e;
}

Result<Tensor> T5Encoder::position_bias(std::int64_t seq) const { return position_bias(seq, relative_attention_bias); }

namespace {

// The buckets of every key-minus-query offset -(seq - 1) .. seq - 1, in
// that order.
std::vector<std::int64_t> offset_buckets(std::int64_t seq, const T5Settings& s) {
  std::vector<std::int64_t> b(static_cast<std::size_t>(2 * seq - 1));
  for (std::int64_t o = 0; o < 2 * seq - 1; ++o)
    b[static_cast<std::size_t>(o)] =
        t5_relative_position_bucket(o - (seq - 1), s.relative_attention_num_buckets, s.relative_attention_max_distance);
  return b;
}

// The bias (1, heads, rows, seq) of query rows r0 .. r0 + rows - 1 from the
// offsets' buckets and a (buckets, heads) table in `dt`.
Result<Tensor> bias_rows(const std::vector<std::int64_t>& by_offset, std::int64_t seq, std::int64_t r0,
                         std::int64_t rows, const Tensor& bias_table, DType dt) {
  std::vector<std::int64_t> buckets(static_cast<std::size_t>(rows * seq));
  // query i and key j are j - i apart: row i reads the offsets from -i on
  for (std::int64_t i = 0; i < rows; ++i) {
    const auto from = by_offset.begin() + (seq - 1 - (r0 + i));
    std::copy(from, from + seq, buckets.begin() + i * seq);
  }
  ZELV_TRY(Tensor ids, zt::from_host(std::span<const std::int64_t>(buckets), Shape{rows, seq}, bias_table.device()));
  ZELV_TRY(Tensor table, as_dtype(bias_table, dt));
  ZELV_TRY(Tensor e, zt::embedding(ids, table));  // (rows, s, heads)
  ZELV_TRY(Tensor p, zt::permute(e, {2, 0, 1}));
  ZELV_TRY(Tensor c, zt::contiguous(p));
  return zt::unsqueeze(c, 0);
}

}  // namespace

Result<Tensor> T5Encoder::position_bias(std::int64_t seq, const Tensor& bias_table) const {
  return bias_rows(offset_buckets(seq, settings), seq, 0, seq, bias_table, compute_dtype);
}

Result<Tensor> T5Encoder::forward(const Tensor& ids, std::int64_t score_budget) const {
  if (ids.rank() != 2 || ids.dim(1) < 1)
    return zelv::err("T5: token ids must be (batch, length >= 1), got " + ids.shape().to_string());
  // Ids made on the host follow the weights to their device.
  ZELV_TRY(Tensor on_device, zt::to_device(ids, shared.device()));
  ZELV_TRY(Tensor rows, zt::embedding(on_device, shared));
  ZELV_TRY(Tensor x, as_dtype(rows, compute_dtype));
  const std::int64_t n = ids.dim(1);
  const std::int64_t per_row = ids.dim(0) * settings.num_heads * n;
  const std::int64_t pass_rows = std::clamp<std::int64_t>(score_budget / per_row, 1, n);
  const std::vector<std::int64_t> by_offset = offset_buckets(n, settings);
  // In one pass, the bias of every row is made once for all blocks sharing
  // block 0's table; in several, each pass makes its rows' anew.
  Tensor whole;
  if (pass_rows == n) {
    ZELV_TRY(whole, bias_rows(by_offset, n, 0, n, relative_attention_bias, compute_dtype));
  }
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const bool own = i < own_bias.size() && own_bias[i];
    const Tensor& table = own ? *own_bias[i] : relative_attention_bias;
    const T5Block::BiasRows bias = [&](std::int64_t r0, std::int64_t r) -> Result<Tensor> {
      if (!own && whole.defined()) return whole;
      return bias_rows(by_offset, n, r0, r, table, compute_dtype);
    };
    ZELV_TRY(x, blocks[i].forward(x, bias, pass_rows, settings));
  }
  return final_layer_norm.forward(x);
}

}  // namespace zelv_nets
