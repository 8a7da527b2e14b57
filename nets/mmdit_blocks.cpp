#include "nets/mmdit_blocks.hpp"

#include <cmath>

namespace zelv_nets::mmdit {

namespace {

// Chunks of the modulation vector ada(SiLU(c)), each (N, H).
Result<std::vector<Tensor>> modulation(const Linear& ada, const Tensor& c, int chunks) {
  ZELV_TRY(Tensor s, zt::silu(c));
  ZELV_TRY(Tensor m, ada.forward(s));
  ZELV_TRY(auto parts, zt::chunk(m, chunks, -1));
  if (static_cast<int>(parts.size()) != chunks) return zelv::err("modulation: cannot split into chunks");
  return parts;
}

// x + y * gate, gate (N, H) broadcast over the tokens.
Result<Tensor> gated_add(const Tensor& x, const Tensor& y, const Tensor& gate) {
  ZELV_TRY(Tensor g, zt::unsqueeze(gate, 1));
  ZELV_TRY(Tensor yg, zt::mul(y, g));
  return zt::add(x, yg);
}

Result<Tensor> head_norm(const Tensor& t, const RmsHeadNorm& n, std::int64_t head_dim) {
  const std::int64_t b = t.dim(0), s = t.dim(1), h = t.dim(2);
  ZELV_TRY(Tensor r, zt::reshape(t, {b, s, h / head_dim, head_dim}));
  ZELV_TRY(Tensor w, as_dtype(n.weight, t.dtype()));
  ZELV_TRY(Tensor y, zt::rms_norm(r, &w, 1e-6));
  return zt::reshape(y, {b, s, h});
}

// "ln_k" and "ln_q" under an attention's scope: both once "ln_k.weight"
// exists (ln_q is then required), neither otherwise.
zelv::Status load_qk_norms(const WeightStore& ws, std::string_view prefix, std::int64_t head_dim,
                           std::optional<RmsHeadNorm>& ln_q, std::optional<RmsHeadNorm>& ln_k) {
  if (!ws.contains(join(prefix, "ln_k.weight"))) return {};
  RmsHeadNorm k, q;
  ZELV_TRY(k.weight, ws.get(join(prefix, "ln_k.weight"), Shape{head_dim}));
  ZELV_TRY(q.weight, ws.get(join(prefix, "ln_q.weight"), Shape{head_dim}));
  ln_k = std::move(k);
  ln_q = std::move(q);
  return {};
}

// split_qkv of the qkv layer's output, then the per-head q/k norms if any.
Result<Qkv> project_qkv(const Linear& qkv, const Tensor& x, std::int64_t head_dim,
                        const std::optional<RmsHeadNorm>& ln_q, const std::optional<RmsHeadNorm>& ln_k) {
  ZELV_TRY(Tensor p, qkv.forward(x));
  ZELV_TRY(Qkv out, split_qkv(p, head_dim));
  if (ln_q) {
    ZELV_TRY(out.q, head_norm(out.q, *ln_q, head_dim));
    ZELV_TRY(out.k, head_norm(out.k, *ln_k, head_dim));
  }
  return out;
}

Result<std::int64_t> head_width(std::string_view prefix, std::int64_t hidden, std::int64_t num_heads) {
  if (num_heads <= 0 || hidden % num_heads != 0)
    return zelv::err(std::string(prefix) + ": " + std::to_string(hidden) + " does not split into " +
                     std::to_string(num_heads) + " heads");
  return hidden / num_heads;
}

Result<Tensor> mlp_branch(const Mlp& mlp, const Tensor& x, const ModulateIntermediates& m) {
  ZELV_TRY(Tensor n, layer_norm_no_affine(x));
  ZELV_TRY(Tensor mod, modulate(n, m.shift_mlp, m.scale_mlp));
  ZELV_TRY(Tensor y, mlp.forward(mod));
  return gated_add(x, y, m.gate_mlp);
}

// "x_block" of kind XBlock, then a plain "context_block".
template <class Joint, class XBlock>
Result<std::unique_ptr<Joint>> load_joint(const WeightStore& ws, std::string_view prefix, std::int64_t hidden,
                                          std::int64_t num_heads, bool use_flash_attn) {
  auto b = std::make_unique<Joint>();
  ZELV_TRY(b->x_block, XBlock::load(ws, join(prefix, "x_block"), hidden, num_heads));
  ZELV_TRY(b->context_block, DiTBlock::load(ws, join(prefix, "context_block"), hidden, num_heads));
  b->num_heads = num_heads;
  b->use_flash_attn = use_flash_attn;
  return b;
}

}  // namespace

Result<Tensor> modulate(const Tensor& x, const Tensor& shift, const Tensor& scale) {
  ZELV_TRY(Tensor sh, zt::unsqueeze(shift, 1));
  ZELV_TRY(Tensor sc, zt::unsqueeze(scale, 1));
  ZELV_TRY(Tensor one_plus, zt::add(sc, 1.0));
  ZELV_TRY(Tensor y, zt::mul(x, one_plus));
  return zt::add(y, sh);
}

Result<Tensor> layer_norm_no_affine(const Tensor& x, double eps) { return zt::layer_norm(x, nullptr, nullptr, eps); }

Result<Qkv> split_qkv(const Tensor& qkv, std::int64_t head_dim) {
  if (qkv.rank() != 3 || head_dim <= 0 || qkv.dim(2) % (3 * head_dim) != 0)
    return zelv::err("split_qkv: cannot split " + qkv.shape().to_string() + " into heads of " +
                     std::to_string(head_dim));
  const std::int64_t n = qkv.dim(0), s = qkv.dim(1), h = qkv.dim(2) / 3;
  ZELV_TRY(Tensor r, zt::reshape(qkv, {n, s, 3, h / head_dim, head_dim}));
  Qkv out;
  ZELV_TRY(Tensor q, zt::select(r, 2, 0));
  ZELV_TRY(out.q, zt::reshape(q, {n, s, h}));
  ZELV_TRY(Tensor k, zt::select(r, 2, 1));
  ZELV_TRY(out.k, zt::reshape(k, {n, s, h}));
  ZELV_TRY(out.v, zt::select(r, 2, 2));
  return out;
}

Result<Tensor> attn(const Qkv& qkv, std::int64_t num_heads, bool use_flash_attn) {
  if (num_heads <= 0) return zelv::err("attention: no heads");
  const std::int64_t n = qkv.q.dim(0), s = qkv.q.dim(1), h = qkv.q.dim(2);
  ZELV_TRY(Tensor q, zt::reshape(qkv.q, {n, s, num_heads, -1}));
  ZELV_TRY(Tensor k, zt::reshape(qkv.k, {n, s, num_heads, -1}));
  const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(q.dim(3))));
  Tensor out;
  if (use_flash_attn) {
    ZELV_TRY(out, zt::flash_attention(q, k, qkv.v, scale, false));
  } else {
    ZELV_TRY(Tensor qt, zt::transpose(q, 1, 2));
    ZELV_TRY(Tensor kt, zt::transpose(k, 1, 2));
    ZELV_TRY(Tensor vt, zt::transpose(qkv.v, 1, 2));
    zt::AttentionOptions o;
    o.scale = static_cast<double>(scale);
    ZELV_TRY(Tensor a, zt::attention(qt, kt, vt, o));
    ZELV_TRY(out, zt::transpose(a, 1, 2));
  }
  return zt::reshape(out, {n, s, h});
}

Result<std::pair<Tensor, Tensor>> joint_attn(const Qkv& context, const Qkv& x, std::int64_t num_heads,
                                             bool use_flash_attn) {
  Qkv j;
  ZELV_TRY(j.q, zt::cat({context.q, x.q}, 1));
  ZELV_TRY(j.k, zt::cat({context.k, x.k}, 1));
  ZELV_TRY(j.v, zt::cat({context.v, x.v}, 1));
  ZELV_TRY(Tensor out, attn(j, num_heads, use_flash_attn));
  const std::int64_t l = context.q.dim(1), t = x.q.dim(1);
  ZELV_TRY(Tensor c_out, zt::narrow(out, 1, 0, l));
  ZELV_TRY(Tensor x_out, zt::narrow(out, 1, l, t));
  return std::pair{c_out, x_out};
}

Result<Mlp> Mlp::load(const WeightStore& ws, std::string_view prefix, std::int64_t width, std::int64_t hidden) {
  Mlp m;
  ZELV_TRY(m.fc1, Linear::load(ws, join(prefix, "fc1"), width, hidden));
  ZELV_TRY(m.fc2, Linear::load(ws, join(prefix, "fc2"), hidden, width));
  return m;
}

Result<Tensor> Mlp::forward(const Tensor& x) const {
  ZELV_TRY(Tensor h, fc1.forward(x));
  ZELV_TRY(Tensor g, zt::gelu_tanh(h));
  return fc2.forward(g);
}

Result<AttnProjections> AttnProjections::load(const WeightStore& ws, std::string_view prefix, std::int64_t hidden,
                                              std::int64_t num_heads) {
  AttnProjections a;
  ZELV_TRY(a.head_dim, head_width(prefix, hidden, num_heads));
  ZELV_TRY(a.qkv, Linear::load(ws, join(prefix, "qkv"), hidden, 3 * hidden));
  ZELV_TRY(a.proj, Linear::load(ws, join(prefix, "proj"), hidden, hidden));
  ZELV_CHECK(load_qk_norms(ws, prefix, a.head_dim, a.ln_q, a.ln_k));
  return a;
}

Result<Qkv> AttnProjections::pre_attention(const Tensor& x) const {
  return project_qkv(qkv, x, head_dim, ln_q, ln_k);
}

Result<QkvOnlyAttnProjections> QkvOnlyAttnProjections::load(const WeightStore& ws, std::string_view prefix,
                                                            std::int64_t hidden, std::int64_t num_heads) {
  QkvOnlyAttnProjections a;
  ZELV_TRY(a.head_dim, head_width(prefix, hidden, num_heads));
  ZELV_TRY(a.qkv, Linear::load(ws, join(prefix, "qkv"), hidden, 3 * hidden));
  ZELV_CHECK(load_qk_norms(ws, prefix, a.head_dim, a.ln_q, a.ln_k));
  return a;
}

Result<Qkv> QkvOnlyAttnProjections::pre_attention(const Tensor& x) const {
  return project_qkv(qkv, x, head_dim, ln_q, ln_k);
}

Result<DiTBlock> DiTBlock::load(const WeightStore& ws, std::string_view prefix, std::int64_t hidden,
                                std::int64_t num_heads) {
  DiTBlock b;
  ZELV_TRY(b.attn, AttnProjections::load(ws, join(prefix, "attn"), hidden, num_heads));
  ZELV_TRY(b.mlp, Mlp::load(ws, join(prefix, "mlp"), hidden, 4 * hidden));
  ZELV_TRY(b.ada_ln, Linear::load(ws, join(prefix, "adaLN_modulation.1"), hidden, 6 * hidden));
  return b;
}

Result<std::pair<Qkv, ModulateIntermediates>> DiTBlock::pre_attention(const Tensor& x, const Tensor& c) const {
  ZELV_TRY(auto m, modulation(ada_ln, c, 6));
  ZELV_TRY(Tensor n, layer_norm_no_affine(x));
  ZELV_TRY(Tensor y, modulate(n, m[0], m[1]));
  ZELV_TRY(Qkv qkv, attn.pre_attention(y));
  ModulateIntermediates mi{m[2], m[3], m[4], m[5], Tensor{}};
  return std::pair{std::move(qkv), std::move(mi)};
}

Result<Tensor> DiTBlock::post_attention(const Tensor& a, const Tensor& x, const ModulateIntermediates& m) const {
  ZELV_TRY(Tensor p, attn.proj.forward(a));
  ZELV_TRY(Tensor x1, gated_add(x, p, m.gate_msa));
  return mlp_branch(mlp, x1, m);
}

Result<SelfAttnDiTBlock> SelfAttnDiTBlock::load(const WeightStore& ws, std::string_view prefix, std::int64_t hidden,
                                                std::int64_t num_heads) {
  SelfAttnDiTBlock b;
  ZELV_TRY(b.attn, AttnProjections::load(ws, join(prefix, "attn"), hidden, num_heads));
  ZELV_TRY(b.attn2, AttnProjections::load(ws, join(prefix, "attn2"), hidden, num_heads));
  ZELV_TRY(b.mlp, Mlp::load(ws, join(prefix, "mlp"), hidden, 4 * hidden));
  ZELV_TRY(b.ada_ln, Linear::load(ws, join(prefix, "adaLN_modulation.1"), hidden, 9 * hidden));
  return b;
}

Result<SelfAttnDiTBlock::Pre> SelfAttnDiTBlock::pre_attention(const Tensor& x, const Tensor& c) const {
  ZELV_TRY(auto m, modulation(ada_ln, c, 9));
  ZELV_TRY(Tensor n, layer_norm_no_affine(x));  // once for both attentions
  ZELV_TRY(Tensor y, modulate(n, m[0], m[1]));
  ZELV_TRY(Tensor y2, modulate(n, m[6], m[7]));
  Pre p;
  ZELV_TRY(p.qkv, attn.pre_attention(y));
  ZELV_TRY(p.qkv2, attn2.pre_attention(y2));
  p.m = {m[2], m[3], m[4], m[5], m[8]};
  return p;
}

Result<Tensor> SelfAttnDiTBlock::post_attention(const Tensor& a, const Tensor& a2, const Tensor& x,
                                                const ModulateIntermediates& m) const {
  ZELV_TRY(Tensor p, attn.proj.forward(a));
  ZELV_TRY(Tensor x1, gated_add(x, p, m.gate_msa));
  ZELV_TRY(Tensor p2, attn2.proj.forward(a2));
  ZELV_TRY(Tensor x2, gated_add(x1, p2, m.gate_msa2));
  return mlp_branch(mlp, x2, m);
}

Result<QkvOnlyDiTBlock> QkvOnlyDiTBlock::load(const WeightStore& ws, std::string_view prefix, std::int64_t hidden,
                                              std::int64_t num_heads) {
  QkvOnlyDiTBlock b;
  ZELV_TRY(b.attn, QkvOnlyAttnProjections::load(ws, join(prefix, "attn"), hidden, num_heads));
  ZELV_TRY(b.ada_ln, Linear::load(ws, join(prefix, "adaLN_modulation.1"), hidden, 2 * hidden));
  return b;
}

Result<Qkv> QkvOnlyDiTBlock::pre_attention(const Tensor& x, const Tensor& c) const {
  ZELV_TRY(auto m, modulation(ada_ln, c, 2));
  ZELV_TRY(Tensor n, layer_norm_no_affine(x));
  ZELV_TRY(Tensor y, modulate(n, m[0], m[1]));
  return attn.pre_attention(y);
}

Result<std::unique_ptr<MMDiTJointBlock>> MMDiTJointBlock::load(const WeightStore& ws, std::string_view prefix,
                                                               std::int64_t hidden, std::int64_t num_heads,
                                                               bool use_flash_attn) {
  return load_joint<MMDiTJointBlock, DiTBlock>(ws, prefix, hidden, num_heads, use_flash_attn);
}

Result<std::pair<Tensor, Tensor>> MMDiTJointBlock::forward(const Tensor& context, const Tensor& x,
                                                           const Tensor& c) const {
  ZELV_TRY(auto cp, context_block.pre_attention(context, c));
  ZELV_TRY(auto xp, x_block.pre_attention(x, c));
  ZELV_TRY(auto a, joint_attn(cp.first, xp.first, num_heads, use_flash_attn));
  ZELV_TRY(Tensor ctx, context_block.post_attention(a.first, context, cp.second));
  ZELV_TRY(Tensor xo, x_block.post_attention(a.second, x, xp.second));
  return std::pair{ctx, xo};
}

Result<std::unique_ptr<MMDiTXJointBlock>> MMDiTXJointBlock::load(const WeightStore& ws, std::string_view prefix,
                                                                 std::int64_t hidden, std::int64_t num_heads,
                                                                 bool use_flash_attn) {
  return load_joint<MMDiTXJointBlock, SelfAttnDiTBlock>(ws, prefix, hidden, num_heads, use_flash_attn);
}

Result<std::pair<Tensor, Tensor>> MMDiTXJointBlock::forward(const Tensor& context, const Tensor& x,
                                                            const Tensor& c) const {
  ZELV_TRY(auto cp, context_block.pre_attention(context, c));
  ZELV_TRY(auto xp, x_block.pre_attention(x, c));
  ZELV_TRY(auto a, joint_attn(cp.first, xp.qkv, num_heads, use_flash_attn));
  ZELV_TRY(Tensor a2, attn(xp.qkv2, num_heads, use_flash_attn));
  ZELV_TRY(Tensor ctx, context_block.post_attention(a.first, context, cp.second));
  ZELV_TRY(Tensor xo, x_block.post_attention(a.second, a2, x, xp.m));
  return std::pair{ctx, xo};
}

Result<ContextQkvOnlyJointBlock> ContextQkvOnlyJointBlock::load(const WeightStore& ws, std::string_view prefix,
                                                                std::int64_t hidden, std::int64_t num_heads,
                                                                bool use_flash_attn) {
  ContextQkvOnlyJointBlock b;
  ZELV_TRY(b.x_block, DiTBlock::load(ws, join(prefix, "x_block"), hidden, num_heads));
  ZELV_TRY(b.context_block, QkvOnlyDiTBlock::load(ws, join(prefix, "context_block"), hidden, num_heads));
  b.num_heads = num_heads;
  b.use_flash_attn = use_flash_attn;
  return b;
}

Result<Tensor> ContextQkvOnlyJointBlock::forward(const Tensor& context, const Tensor& x, const Tensor& c) const {
  ZELV_TRY(Qkv cq, context_block.pre_attention(context, c));
  ZELV_TRY(auto xp, x_block.pre_attention(x, c));
  ZELV_TRY(auto a, joint_attn(cq, xp.first, num_heads, use_flash_attn));
  return x_block.post_attention(a.second, x, xp.second);
}

}  // namespace zelv_nets::mmdit
