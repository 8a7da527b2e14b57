#include "nets/mmdit.hpp"

#include <algorithm>
#include <cmath>

namespace zelv_nets::mmdit {

namespace {

Result<Tensor> mlp2(const Linear& a, const Linear& b, const Tensor& x) {
  ZELV_TRY(Tensor h, a.forward(x));
  ZELV_TRY(Tensor s, zt::silu(h));
  return b.forward(s);
}

}  // namespace

Result<Tensor> timestep_frequencies(std::int64_t f, zt::Device device) {
  if (f % 2 != 0) return zelv::err("Embedding dimension must be even");
  const std::int64_t half = f / 2;
  const float k = static_cast<float>(-std::log(10000.0) / static_cast<double>(half));
  std::vector<float> freqs(static_cast<std::size_t>(half));
  for (std::int64_t j = 0; j < half; ++j) freqs[static_cast<std::size_t>(j)] = std::exp(static_cast<float>(j) * k);
  return zt::from_host(std::span<const float>(freqs), Shape{1, half}, device);
}

Result<Tensor> timestep_embedding_at(const Tensor& t, const Tensor& freqs) {
  if (t.dtype() != DType::F32 && t.dtype() != DType::F64) return zelv::err("Input tensor must be floating point");
  if (freqs.rank() != 2 || freqs.dim(0) != 1 || freqs.dtype() != DType::F32 || freqs.device() != t.device())
    return zelv::err("MMDiT: timestep frequencies " + freqs.shape().to_string() +
                     " are not a (1, F / 2) f32 row on the times' device");
  ZELV_TRY(Tensor t32, as_dtype(t, DType::F32));
  ZELV_TRY(Tensor col, zt::reshape(t32, {-1, 1}));
  ZELV_TRY(Tensor args, zt::matmul(col, freqs));
  ZELV_TRY(Tensor c, zt::cos(args));
  ZELV_TRY(Tensor s, zt::sin(args));
  ZELV_TRY(Tensor e, zt::cat({c, s}, 1));
  return zt::to_dtype(e, DType::F16);
}

Result<Tensor> timestep_embedding(const Tensor& t, std::int64_t f) {
  if (f % 2 != 0) return zelv::err("Embedding dimension must be even");
  if (t.dtype() != DType::F32 && t.dtype() != DType::F64) return zelv::err("Input tensor must be floating point");
  ZELV_TRY(Tensor freqs, timestep_frequencies(f, t.device()));
  return timestep_embedding_at(t, freqs);
}

Result<FinalLayer> FinalLayer::load(const WeightStore& ws, std::string_view prefix, std::int64_t hidden,
                                    std::int64_t patch, std::int64_t out_channels) {
  FinalLayer f;
  ZELV_TRY(f.linear, Linear::load(ws, join(prefix, "linear"), hidden, patch * patch * out_channels));
  ZELV_TRY(f.ada_ln, Linear::load(ws, join(prefix, "adaLN_modulation.1"), hidden, 2 * hidden));
  return f;
}

Result<Tensor> FinalLayer::forward(const Tensor& x, const Tensor& c) const {
  ZELV_TRY(Tensor s, zt::silu(c));
  ZELV_TRY(Tensor m, ada_ln.forward(s));
  ZELV_TRY(auto parts, zt::chunk(m, 2, -1));
  ZELV_TRY(Tensor n, layer_norm_no_affine(x));
  ZELV_TRY(Tensor mod, modulate(n, parts[0], parts[1]));
  return linear.forward(mod);
}

Result<MMDiT> MMDiT::load(const WeightStore& ws, const MMDiTConfig& cfg, bool use_flash_attn) {
  if (cfg.depth < 1 || cfg.patch_size < 1 || cfg.head_size < 1 || cfg.pos_embed_max_size < 1)
    return zelv::err("MMDiT: depth, patch size, head size and position grid must be at least 1");
  MMDiT m;
  m.config = cfg;
  m.use_flash_attn = use_flash_attn;
  const auto depth = static_cast<std::int64_t>(cfg.depth);
  const auto p = static_cast<std::int64_t>(cfg.patch_size);
  const auto big_m = static_cast<std::int64_t>(cfg.pos_embed_max_size);
  const std::int64_t h = static_cast<std::int64_t>(cfg.head_size) * depth;
  m.hidden = h;
  for (std::int64_t i = 0; i + 1 < depth; ++i) {
    const std::string scope = join("joint_blocks", std::to_string(i));
    if (ws.contains(join(scope, "x_block.attn2.qkv.weight"))) {
      ZELV_TRY(auto b, MMDiTXJointBlock::load(ws, scope, h, depth, use_flash_attn));
      m.joint_blocks.push_back(std::move(b));
    } else {
      ZELV_TRY(auto b, MMDiTJointBlock::load(ws, scope, h, depth, use_flash_attn));
      m.joint_blocks.push_back(std::move(b));
    }
  }
  ZELV_TRY(m.last_block,
           ContextQkvOnlyJointBlock::load(ws, join("joint_blocks", std::to_string(depth - 1)), h, depth, use_flash_attn));
  ZELV_TRY(m.final_layer, FinalLayer::load(ws, "final_layer", h, p, static_cast<std::int64_t>(cfg.out_channels)));
  ZELV_TRY(m.patch_embed, Conv2d::load(ws, "x_embedder.proj", static_cast<std::int64_t>(cfg.in_channels), h, p, p, 0));
  ZELV_TRY(m.pos_embed, ws.get("pos_embed", Shape{1, big_m * big_m, h}));
  const auto f = static_cast<std::int64_t>(cfg.frequency_embedding_size);
  ZELV_TRY(m.t_fc1, Linear::load(ws, "t_embedder.mlp.0", f, h));
  ZELV_TRY(m.t_fc2, Linear::load(ws, "t_embedder.mlp.2", h, h));
  const auto a = static_cast<std::int64_t>(cfg.adm_in_channels);
  ZELV_TRY(m.y_fc1, Linear::load(ws, "y_embedder.mlp.0", a, h));
  ZELV_TRY(m.y_fc2, Linear::load(ws, "y_embedder.mlp.2", h, h));
  ZELV_TRY(m.context_embedder,
           Linear::load(ws, "context_embedder", static_cast<std::int64_t>(cfg.context_embed_size), h));
  // an odd width fails at the first forward, as it did before any were kept
  if (f % 2 == 0) {
    ZELV_TRY(m.time_frequencies, timestep_frequencies(f, m.t_fc1.weight.device()));
  }
  return m;
}

Result<Tensor> MMDiT::cropped_pos_embed(std::int64_t h, std::int64_t w) const {
  const auto p = static_cast<std::int64_t>(config.patch_size);
  const auto big_m = static_cast<std::int64_t>(config.pos_embed_max_size);
  const std::int64_t hp = (h + 1) / p, wp = (w + 1) / p;
  if (hp > big_m || wp > big_m) return zelv::err("Input size is too large for the position embedding");
  const std::int64_t top = (big_m - hp) / 2, left = (big_m - wp) / 2;
  ZELV_TRY(Tensor g, zt::reshape(pos_embed, {1, big_m, big_m, hidden}));
  ZELV_TRY(Tensor r, zt::narrow(g, 1, top, hp));
  ZELV_TRY(Tensor c, zt::narrow(r, 2, left, wp));
  return zt::reshape(c, {1, hp * wp, hidden});
}

Result<Tensor> MMDiT::forward(const Tensor& x, const Tensor& t, const Tensor& y, const Tensor& context,
                              const std::vector<std::size_t>* skip_layers) const {
  if (x.rank() != 4) return zelv::err("MMDiT: latent must be (N, C, h, w), got " + x.shape().to_string());
  const DType dt = x.dtype();
  const std::int64_t n = x.dim(0), h = x.dim(2), w = x.dim(3);
  const auto p = static_cast<std::int64_t>(config.patch_size);
  const auto c_out = static_cast<std::int64_t>(config.out_channels);
  ZELV_TRY(Tensor pos0, cropped_pos_embed(h, w));
  ZELV_TRY(Tensor pos, as_dtype(pos0, dt));
  ZELV_TRY(Tensor patches, patch_embed.forward(x));  // (N, H, h', w')
  ZELV_TRY(Tensor flat, zt::reshape(patches, {n, hidden, -1}));
  ZELV_TRY(Tensor tokens0, zt::transpose(flat, 1, 2));
  ZELV_TRY(Tensor tokens, zt::add(tokens0, pos));
  // the frequencies kept since loading where the times are on the weights' device
  ZELV_TRY(Tensor temb16, time_frequencies.defined() && t.device() == time_frequencies.device()
                              ? timestep_embedding_at(t, time_frequencies)
                              : timestep_embedding(t, static_cast<std::int64_t>(config.frequency_embedding_size)));
  ZELV_TRY(Tensor temb, as_dtype(temb16, dt));
  ZELV_TRY(Tensor tc, mlp2(t_fc1, t_fc2, temb));
  ZELV_TRY(Tensor yc, mlp2(y_fc1, y_fc2, y));
  ZELV_TRY(Tensor c, zt::add(tc, yc));
  ZELV_TRY(Tensor ctx, context_embedder.forward(context));
  for (std::size_t i = 0; i < joint_blocks.size(); ++i) {
    if (skip_layers && std::find(skip_layers->begin(), skip_layers->end(), i) != skip_layers->end()) continue;
    ZELV_TRY(auto r, joint_blocks[i]->forward(ctx, tokens, c));
    ctx = std::move(r.first);
    tokens = std::move(r.second);
  }
  ZELV_TRY(Tensor xl, last_block.forward(ctx, tokens, c));
  ZELV_TRY(Tensor out, final_layer.forward(xl, c));
  // unpatchify: (N, h' w', p p C) -> (N, C, p h', p w')
  const std::int64_t hp = (h + 1) / p, wp = (w + 1) / p;
  ZELV_TRY(Tensor v, zt::reshape(out, {n, hp, wp, p, p, c_out}));
  ZELV_TRY(Tensor pm, zt::permute(v, {0, 5, 1, 3, 2, 4}));
  ZELV_TRY(Tensor img, zt::reshape(pm, {n, c_out, hp * p, wp * p}));
  ZELV_TRY(Tensor rows, zt::narrow(img, 2, 0, h));
  return zt::narrow(rows, 3, 0, w);
}

}  // namespace zelv_nets::mmdit
