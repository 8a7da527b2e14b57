/*
 * Turns a batch of token ids into text states: the ids pick rows of the token table, the position
 * table is added, and the sum runs through the encoder layers and a last normalisation. Loading
 * walks the same tree, with each part reading its tensors under a longer prefix, and the first
 * failure ends it. One attention mask serves all layers of a pass, or none is built and the layers
 * fall back to plain causal attention. Attention scores are computed in f32 and the result is cast
 * back to the input's dtype.
 */
#include "nets/clip.hpp"

#include <cmath>

namespace zelv_nets {

// A column past `mask_after` is closed to its own row and to later rows too, so a late token
// cannot see even itself. With seq = 3 and mask_after = 1, row 0 sees column 0, and rows 1 and 2
// see columns 0 and 1. Column 0 stays open in each row, so no softmax runs over closed entries
// alone.
Result<Tensor> build_causal_attention_mask(std::int64_t seq, std::uint64_t mask_after, zt::Device device) {
  std::vector<float> m(static_cast<std::size_t>(seq * seq), 0.0f);
  for (std::int64_t r = 0; r < seq; ++r)
    for (std::int64_t c = 0; c < seq; ++c)
      if (c > r || static_cast<std::uint64_t>(c) > mask_after)
        m[static_cast<std::size_t>(r * seq + c)] = std::numeric_limits<float>::lowest();
  return zt::from_host(std::span<const float>(m), Shape{seq, seq}, device);
}

Result<ClipAttention> ClipAttention::load(const WeightStore& ws, std::string_view prefix, const ClipSettings& s) {
  // The sign test comes first so that the remainder is never taken by zero.
  if (s.num_attention_heads <= 0 || s.embed_dim % s.num_attention_heads != 0)
    return zelv::err("clip: " + std::to_string(s.num_attention_heads) + " heads do not divide width " +
                     std::to_string(s.embed_dim));
  const std::int64_t e = s.embed_dim;
  ClipAttention a;
  ZELV_TRY(a.k_proj, Linear::load(ws, join(prefix, "k_proj"), e, e));
  ZELV_TRY(a.v_proj, Linear::load(ws, join(prefix, "v_proj"), e, e));
  ZELV_TRY(a.q_proj, Linear::load(ws, join(prefix, "q_proj"), e, e));
  ZELV_TRY(a.out_proj, Linear::load(ws, join(prefix, "out_proj"), e, e));
  a.heads = s.num_attention_heads;
  a.head_dim = e / a.heads;
  a.scale = std::pow(static_cast<double>(a.head_dim), -0.5);
  return a;
}

Result<Tensor> ClipAttention::forward(const Tensor& x, const Tensor* mask) const {
  const std::int64_t b = x.dim(0), s = x.dim(1);
  // (b, s, e) -> (b, h, s, d) in f32
  auto heads_f32 = [&](const Tensor& t) -> Result<Tensor> {
    ZELV_TRY(Tensor r, zt::reshape(t, {b, s, heads, head_dim}));
    ZELV_TRY(Tensor p, zt::transpose(r, 1, 2));
    // The mask is f32 and holds the lowest finite f32, which a 16-bit score could not represent.
    return zt::to_dtype(p, DType::F32);
  };
  ZELV_TRY(Tensor q0, q_proj.forward(x));
  // Scaling q here equals dividing the scores by sqrt(head_dim), so the attention call below gets
  // a scale of 1. With 64 channels per head the factor is 0.125.
  ZELV_TRY(Tensor q1, zt::mul(q0, scale));
  ZELV_TRY(Tensor k0, k_proj.forward(x));
  ZELV_TRY(Tensor v0, v_proj.forward(x));
  ZELV_TRY(Tensor q, heads_f32(q1));
  ZELV_TRY(Tensor k, heads_f32(k0));
  ZELV_TRY(Tensor v, heads_f32(v0));
  zt::AttentionOptions opts;
  opts.scale = 1.0;
  // The flag and the bias exclude each other: a given mask already closes the later columns.
  opts.causal = mask == nullptr;
  opts.bias = mask;
  ZELV_TRY(Tensor o, zt::attention(q, k, v, opts));
  ZELV_TRY(Tensor o1, as_dtype(o, x.dtype()));
  // Tokens must come before heads again prior to merging; reshaping (b, h, s, d) directly would
  // mix values of different tokens.
  ZELV_TRY(Tensor o2, zt::transpose(o1, 1, 2));
  ZELV_TRY(Tensor o3, zt::reshape(o2, {b, s, heads * head_dim}));
  return out_proj.forward(o3);
}

Result<ClipMlp> ClipMlp::load(const WeightStore& ws, std::string_view prefix, const ClipSettings& s) {
  ClipMlp m;
  ZELV_TRY(m.fc1, Linear::load(ws, join(prefix, "fc1"), s.embed_dim, s.intermediate_size));
  ZELV_TRY(m.fc2, Linear::load(ws, join(prefix, "fc2"), s.intermediate_size, s.embed_dim));
  m.activation = s.activation;
  return m;
}

Result<Tensor> ClipMlp::forward(const Tensor& x) const {
  ZELV_TRY(Tensor h, fc1.forward(x));
  Result<Tensor> a = activation == ClipActivation::QuickGelu ? zt::quick_gelu(h)
                     : activation == ClipActivation::Gelu    ? zt::gelu_tanh(h)
                                                             : zt::gelu_erf(h);
  // The choice above yields a Result outside ZELV_TRY, so it has to be checked before it is
  // dereferenced.
  if (!a.ok()) return zelv::Err{a.error()};
  return fc2.forward(*a);
}

Result<ClipEncoderLayer> ClipEncoderLayer::load(const WeightStore& ws, std::string_view prefix,
                                                const ClipSettings& s) {
  ClipEncoderLayer l;
  ZELV_TRY(l.self_attn, ClipAttention::load(ws, join(prefix, "self_attn"), s));
  ZELV_TRY(l.layer_norm1, LayerNorm::load(ws, join(prefix, "layer_norm1"), s.embed_dim, 1e-5));
  ZELV_TRY(l.mlp, ClipMlp::load(ws, join(prefix, "mlp"), s));
  ZELV_TRY(l.layer_norm2, LayerNorm::load(ws, join(prefix, "layer_norm2"), s.embed_dim, 1e-5));
  return l;
}

Result<Tensor> ClipEncoderLayer::forward(const Tensor& x, const Tensor* mask) const {
  // Each sublayer reads a normalised copy but adds its result to the unnormalised input: x1 = x +
  // attn(norm1(x)), then x1 + mlp(norm2(x1)).
  ZELV_TRY(Tensor y, layer_norm1.forward(x));
  ZELV_TRY(Tensor a, self_attn.forward(y, mask));
  ZELV_TRY(Tensor x1, zt::add(a, x));
  ZELV_TRY(Tensor y2, layer_norm2.forward(x1));
  ZELV_TRY(Tensor m, mlp.forward(y2));
  return zt::add(m, x1);
}

Result<ClipTextTransformer> ClipTextTransformer::load(const WeightStore& ws, std::string_view prefix,
                                                      const ClipSettings& s, std::optional<DType> compute_dtype) {
  ClipTextTransformer t;
  t.settings = s;
  t.compute_dtype = compute_dtype.value_or(ws.dtype());
  const std::string root = join(prefix, "text_model");
  const std::string emb = join(root, "embeddings");
  ZELV_TRY(t.token_embedding, ws.get(join(emb, "token_embedding.weight"), Shape{s.vocab_size, s.embed_dim}));
  ZELV_TRY(t.position_embedding,
           ws.get(join(emb, "position_embedding.weight"), Shape{s.max_position_embeddings, s.embed_dim}));
  for (std::int64_t i = 0; i < s.num_hidden_layers; ++i) {
    ZELV_TRY(auto l, ClipEncoderLayer::load(ws, join(root, "encoder.layers", i), s));
    t.layers.push_back(std::move(l));
  }
  ZELV_TRY(t.final_layer_norm, LayerNorm::load(ws, join(root, "final_layer_norm"), s.embed_dim, 1e-5));
  return t;
}

Result<ClipOutput> ClipTextTransformer::forward_with_layer(const Tensor& ids, std::int64_t layer,
                                                           std::uint64_t mask_after) const {
  // The position table is added whole, without slicing, so shorter id rows have to be padded by
  // the caller.
  if (ids.rank() != 2 || ids.dim(1) != settings.max_position_embeddings)
    return zelv::err("clip: token ids must be (batch, " + std::to_string(settings.max_position_embeddings) +
                     "), got " + ids.shape().to_string());
  if (layer < 0 || layer > settings.num_hidden_layers)
    return zelv::err("clip: no layer " + std::to_string(layer) + " of " +
                     std::to_string(settings.num_hidden_layers));
  const std::int64_t seq = ids.dim(1);
  // Ids made on the host follow the weights to their device.
  ZELV_TRY(Tensor on_device, zt::to_device(ids, token_embedding.device()));
  ZELV_TRY(Tensor tok, zt::embedding(on_device, token_embedding));
  ZELV_TRY(Tensor tok1, as_dtype(tok, compute_dtype));
  ZELV_TRY(Tensor pos, as_dtype(position_embedding, compute_dtype));
  ZELV_TRY(Tensor x, zt::add(tok1, pos));
  Tensor mask;
  // A limit at or past the last position closes nothing that the causal rule leaves open, so no
  // mask is built. For 77 tokens, a limit of 75 builds one and 76 does not.
  if (mask_after < static_cast<std::uint64_t>(seq - 1)) {
    ZELV_TRY(mask, build_causal_attention_mask(seq, mask_after, x.device()));
  }
  ClipOutput out;
  if (layer == 0) out.hidden_state = x;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    ZELV_TRY(x, layers[i].forward(x, mask.defined() ? &mask : nullptr));
    // `layer` counts finished layers, so 11 is met at i = 10. The loop still runs on, because the
    // last state needs the remaining layers.
    if (static_cast<std::int64_t>(i) + 1 == layer) out.hidden_state = x;
  }
  ZELV_TRY(out.last_hidden_state, final_layer_norm.forward(x));
  return out;
}

Result<Tensor> ClipTextTransformer::forward(const Tensor& ids, std::uint64_t mask_after) const {
  ZELV_TRY(ClipOutput o, forward_with_layer(ids, settings.num_hidden_layers, mask_after));
  return o.last_hidden_state;
}

}  // namespace zelv_nets
