// The Z-Image diffusion transformer: one stream of image and caption tokens
// through `n_layers` blocks after two refiner stages, conditioned on the
// timestep through adaptive norms, positions given by 3-axis rotary
// embeddings.
//
// Forward(latents (1, C, F, H, W), t, caption (1, L, cap_feat_dim)):
//   c = t_embedder(t * t_scale) (a 256-wide sinusoid, cosines first, then
//   two linear layers with SiLU between);
//   image: patches of f_patch x patch x patch flattened in (pF, pH, pW, C)
//   order, embedded, padded to a multiple of 32 tokens with `x_pad_token`,
//   positions (L' + 1 + f, h, w) and (0, 0, 0) for pads, then the modulated
//   `noise_refiner` blocks;
//   caption: RMS norm and linear embedding, padded to L' (L rounded up to a
//   multiple of 32) with `cap_pad_token`, positions (1 + k, 0, 0), then the
//   unmodulated `context_refiner` blocks;
//   image then caption through `layers`, no mask (pads attend and are
//   attended to); the final layer and the inverse patching give the
//   latent's shape.
//
// Weight names are those of the published transformer ("t_embedder.mlp.0",
// "all_x_embedder.2-1", "layers.N.attention.to_q", "layers.N.feed_forward.w1",
// "layers.N.adaLN_modulation.0", "all_final_layer.2-1.linear", ...). The
// widths of the timestep MLP and the feed-forward layers are read from the
// stored shapes; everything else must match the configuration.
//
// Runs in its inputs' dtype (f32 on the CPU, bf16 on CUDA); rotary angles
// are computed in f64. Immutable after loading; `forward` is pure and may
// run on any thread. Errors: the weight store's on load, `check` messages
// for a configuration, input shape errors naming both shapes on forward.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "nets/layers.hpp"

namespace zelv_nets::zimage {

struct DiTConfig {
  std::int64_t patch_size = 0;    // all_patch_size[0]
  std::int64_t f_patch_size = 0;  // all_f_patch_size[0]
  std::int64_t in_channels = 0;
  std::int64_t dim = 0;
  std::int64_t n_layers = 0;
  std::int64_t n_refiner_layers = 0;
  std::int64_t n_heads = 0;
  std::int64_t n_kv_heads = 0;
  double norm_eps = 0;
  bool qk_norm = true;
  std::int64_t cap_feat_dim = 0;
  double rope_theta = 0;
  double t_scale = 0;
  std::vector<std::int64_t> axes_dims;
  std::vector<std::int64_t> axes_lens;

  std::int64_t head_dim() const { return n_heads > 0 ? dim / n_heads : 0; }
  // Positive sizes, dim divisible by the heads, heads by the KV heads, axis
  // parts even and summing to the head width, counts bounded.
  Status check() const;
};

// Rotary tables for token positions (one triple per token): cos and sin of
// shape (S, head_dim / 2), axis parts joined in order; angle
// pos * theta^(-2i / d_axis) computed in f64. Error when a position reaches
// its axis length.
Result<std::pair<Tensor, Tensor>> rope_tables(const std::vector<std::array<std::int64_t, 3>>& positions,
                                              const DiTConfig& config, DType dtype,
                                              zt::Device device = zt::Device::cpu());

// Attention a few KV heads at a time (nets/layers.hpp).
using ::zelv_nets::grouped_attention;
using ::zelv_nets::k_score_budget;

struct Attention {
  Linear to_q, to_k, to_v, to_out;
  Tensor norm_q, norm_k;  // (head_dim), undefined without q/k norms
};

struct FeedForward {
  Linear w1, w2, w3;
};

struct Block {
  bool modulated = false;
  Tensor attention_norm1, attention_norm2, ffn_norm1, ffn_norm2;
  Attention attention;
  FeedForward feed_forward;
  Linear ada;  // "adaLN_modulation.0": c -> 4 dim, modulated blocks only

  static Result<Block> load(const WeightStore& ws, std::string_view prefix, const DiTConfig& config,
                            std::int64_t ffn_hidden, std::int64_t c_dim, bool modulated);
  // x (1, S, dim); c (1, c_dim) or undefined for unmodulated blocks.
  Result<Tensor> forward(const Tensor& x, const Tensor& c, const Tensor& cos, const Tensor& sin,
                         const DiTConfig& config) const;
};

class ZImageDiT {
 public:
  DiTConfig config;
  std::int64_t c_dim = 0, t_mid = 0, ffn_hidden = 0;
  Linear t_fc1, t_fc2;  // t_embedder.mlp.0 / .2
  Linear x_embedder;    // all_x_embedder.2-1
  Tensor cap_norm;      // cap_embedder.0
  Linear cap_linear;    // cap_embedder.1
  Tensor x_pad_token, cap_pad_token;  // (1, dim)
  std::vector<Block> noise_refiner, context_refiner, layers;
  Linear final_linear, final_ada;
  std::vector<double> frequencies;  // the time embedding's, exp(-ln(10000) i / 128), made at loading

  static Result<ZImageDiT> load(const WeightStore& ws, const DiTConfig& config);

  // The timestep vector c (1, c_dim) for t (a number in [0, 1]).
  Result<Tensor> embed_time(double t, DType dtype) const;
  // latents (1, in_channels, F, H, W); caption (1, L, cap_feat_dim), L >= 1;
  // both of one float dtype. Returns (1, in_channels, F, H, W).
  Result<Tensor> forward(const Tensor& latents, double t, const Tensor& caption) const;
};

}  // namespace zelv_nets::zimage
