// Building blocks of the MMDiT transformer (nets/mmdit.hpp): joint blocks
// that carry a text stream ("context") and an image stream ("x") side by
// side, each with its own DiT block, meeting in one attention over the
// joined tokens. DiT blocks are conditioned on a vector c through adaptive
// layer-norm modulation (shift, scale and gate vectors from a linear layer
// on SiLU(c)).
//
// Kinds: `DiTBlock` (6 modulation chunks), `SelfAttnDiTBlock` (MMDiT-X: a
// second attention over the image tokens alone, 9 chunks), `QkvOnlyDiTBlock`
// (the last block's context side: q, k, v only, 2 chunks). Attentions may
// carry per-head RMS norms of queries and keys ("ln_q", "ln_k"): present
// exactly when "ln_k.weight" exists under the attention's scope, the last
// block's context side included (SD3.5 files carry trained ones there; its
// output projection and MLP weights are never read).
//
// Every block runs in its input's dtype (weights are converted per use when
// they differ; f32 inputs take 16-bit linear weights directly). With
// `use_flash_attn` the attention is the tensor library's fused kernel,
// which takes f16 only; otherwise a softmax attention with the same layout.
// Immutable after loading; forward passes are pure.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "nets/layers.hpp"

namespace zelv_nets::mmdit {

// q and k (N, S, H); v (N, S, heads, D).
struct Qkv {
  Tensor q, k, v;
};

// x * (1 + scale) + shift, shift and scale (N, H) broadcast over tokens.
Result<Tensor> modulate(const Tensor& x, const Tensor& shift, const Tensor& scale);
// Layer norm over the last dimension without learned parameters.
Result<Tensor> layer_norm_no_affine(const Tensor& x, double eps = 1e-6);
// (N, S, 3H) -> Qkv with head width d.
Result<Qkv> split_qkv(const Tensor& qkv, std::int64_t head_dim);
// Attention over one token sequence: (N, S, H).
Result<Tensor> attn(const Qkv& qkv, std::int64_t num_heads, bool use_flash_attn);
// Context tokens first, then image tokens; returns (context out, image out).
Result<std::pair<Tensor, Tensor>> joint_attn(const Qkv& context, const Qkv& x, std::int64_t num_heads,
                                             bool use_flash_attn);

struct Mlp {
  Linear fc1, fc2;
  static Result<Mlp> load(const WeightStore& ws, std::string_view prefix, std::int64_t width, std::int64_t hidden);
  Result<Tensor> forward(const Tensor& x) const;  // fc2(gelu_tanh(fc1(x)))
};

struct RmsHeadNorm {
  Tensor weight;  // (D)
};

struct AttnProjections {
  std::int64_t head_dim = 0;
  Linear qkv, proj;
  std::optional<RmsHeadNorm> ln_q, ln_k;
  static Result<AttnProjections> load(const WeightStore& ws, std::string_view prefix, std::int64_t hidden,
                                      std::int64_t num_heads);
  Result<Qkv> pre_attention(const Tensor& x) const;
};

// No output projection; the q/k norms as in AttnProjections.
struct QkvOnlyAttnProjections {
  std::int64_t head_dim = 0;
  Linear qkv;
  std::optional<RmsHeadNorm> ln_q, ln_k;
  static Result<QkvOnlyAttnProjections> load(const WeightStore& ws, std::string_view prefix, std::int64_t hidden,
                                             std::int64_t num_heads);
  Result<Qkv> pre_attention(const Tensor& x) const;
};

struct ModulateIntermediates {
  Tensor gate_msa, shift_mlp, scale_mlp, gate_mlp, gate_msa2;  // gate_msa2: X blocks only
};

struct DiTBlock {
  AttnProjections attn;
  Mlp mlp;
  Linear ada_ln;  // "adaLN_modulation.1": H -> 6H
  static Result<DiTBlock> load(const WeightStore& ws, std::string_view prefix, std::int64_t hidden,
                               std::int64_t num_heads);
  Result<std::pair<Qkv, ModulateIntermediates>> pre_attention(const Tensor& x, const Tensor& c) const;
  Result<Tensor> post_attention(const Tensor& a, const Tensor& x, const ModulateIntermediates& m) const;
};

struct SelfAttnDiTBlock {
  AttnProjections attn, attn2;
  Mlp mlp;
  Linear ada_ln;  // H -> 9H
  struct Pre {
    Qkv qkv, qkv2;
    ModulateIntermediates m;
  };
  static Result<SelfAttnDiTBlock> load(const WeightStore& ws, std::string_view prefix, std::int64_t hidden,
                                       std::int64_t num_heads);
  Result<Pre> pre_attention(const Tensor& x, const Tensor& c) const;
  Result<Tensor> post_attention(const Tensor& a, const Tensor& a2, const Tensor& x,
                                const ModulateIntermediates& m) const;
};

struct QkvOnlyDiTBlock {
  QkvOnlyAttnProjections attn;
  Linear ada_ln;  // H -> 2H
  static Result<QkvOnlyDiTBlock> load(const WeightStore& ws, std::string_view prefix, std::int64_t hidden,
                                      std::int64_t num_heads);
  Result<Qkv> pre_attention(const Tensor& x, const Tensor& c) const;
};

// A joint block that returns both streams.
class JointBlock {
 public:
  virtual ~JointBlock() = default;
  // context (N, L, H), x (N, T, H), c (N, H) -> (context, x).
  virtual Result<std::pair<Tensor, Tensor>> forward(const Tensor& context, const Tensor& x,
                                                    const Tensor& c) const = 0;
};

class MMDiTJointBlock final : public JointBlock {
 public:
  DiTBlock x_block, context_block;
  std::int64_t num_heads = 0;
  bool use_flash_attn = false;
  static Result<std::unique_ptr<MMDiTJointBlock>> load(const WeightStore& ws, std::string_view prefix,
                                                       std::int64_t hidden, std::int64_t num_heads,
                                                       bool use_flash_attn);
  Result<std::pair<Tensor, Tensor>> forward(const Tensor& context, const Tensor& x, const Tensor& c) const override;
};

class MMDiTXJointBlock final : public JointBlock {
 public:
  SelfAttnDiTBlock x_block;
  DiTBlock context_block;
  std::int64_t num_heads = 0;
  bool use_flash_attn = false;
  static Result<std::unique_ptr<MMDiTXJointBlock>> load(const WeightStore& ws, std::string_view prefix,
                                                        std::int64_t hidden, std::int64_t num_heads,
                                                        bool use_flash_attn);
  Result<std::pair<Tensor, Tensor>> forward(const Tensor& context, const Tensor& x, const Tensor& c) const override;
};

// The last block: the context stream ends here; returns x alone.
struct ContextQkvOnlyJointBlock {
  DiTBlock x_block;
  QkvOnlyDiTBlock context_block;
  std::int64_t num_heads = 0;
  bool use_flash_attn = false;
  static Result<ContextQkvOnlyJointBlock> load(const WeightStore& ws, std::string_view prefix, std::int64_t hidden,
                                               std::int64_t num_heads, bool use_flash_attn);
  Result<Tensor> forward(const Tensor& context, const Tensor& x, const Tensor& c) const;
};

}  // namespace zelv_nets::mmdit
