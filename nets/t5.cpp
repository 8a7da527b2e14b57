#include "nets/t5.hpp"

#include <cmath>
#include <cstdlib>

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

Result<Tensor> T5Block::forward(const Tensor& x, const Tensor& bias, const T5Settings& s) const {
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
  opts.bias = &bias;
  ZELV_TRY(Tensor a, zt::attention(qh, kh, vh, opts));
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

Result<Tensor> T5Encoder::position_bias(std::int64_t seq, const Tensor& bias_table) const {
  std::vector<std::int64_t> buckets(static_cast<std::size_t>(seq * seq));
  for (std::int64_t i = 0; i < seq; ++i)
    for (std::int64_t j = 0; j < seq; ++j)
      buckets[static_cast<std::size_t>(i * seq + j)] = t5_relative_position_bucket(
          j - i, settings.relative_attention_num_buckets, settings.relative_attention_max_distance);
  ZELV_TRY(Tensor ids, zt::from_host(std::span<const std::int64_t>(buckets), Shape{seq, seq}, bias_table.device()));
  ZELV_TRY(Tensor table, as_dtype(bias_table, compute_dtype));
  ZELV_TRY(Tensor rows, zt::embedding(ids, table));  // (s, s, heads)
  ZELV_TRY(Tensor p, zt::permute(rows, {2, 0, 1}));
  ZELV_TRY(Tensor c, zt::contiguous(p));
  return zt::unsqueeze(c, 0);
}

Result<Tensor> T5Encoder::forward(const Tensor& ids) const {
  if (ids.rank() != 2 || ids.dim(1) < 1)
    return zelv::err("T5: token ids must be (batch, length >= 1), got " + ids.shape().to_string());
  // Ids made on the host follow the weights to their device.
  ZELV_TRY(Tensor on_device, zt::to_device(ids, shared.device()));
  ZELV_TRY(Tensor rows, zt::embedding(on_device, shared));
  ZELV_TRY(Tensor x, as_dtype(rows, compute_dtype));
  ZELV_TRY(Tensor bias, position_bias(ids.dim(1)));
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i < own_bias.size() && own_bias[i]) {
      ZELV_TRY(Tensor own, position_bias(ids.dim(1), *own_bias[i]));
      ZELV_TRY(x, blocks[i].forward(x, own, settings));
    } else {
      ZELV_TRY(x, blocks[i].forward(x, bias, settings));
    }
  }
  return final_layer_norm.forward(x);
}

}  // namespace zelv_nets
