// The FLUX transformer: double-stream blocks over separate image and text
// streams, then single-stream blocks over the joined sequence (text first),
// adaptive modulation from a timestep and pooled-text vector, and rotary
// positions over three id axes. A module tree keyed by the checkpoint's own
// tensor names ("double_blocks.0.img_attn.qkv.weight", ...).
//
// One code serves both weight forms. `FluxWeights` is either a safetensors
// store (every tensor converted to the store's dtype) or a GGUF store, where
// linear weights stay in their stored block type and go through the tensor
// library's quantized product; biases and RMS scales are dequantized to f32
// once at load. The GGUF form reads a layer's bias before its weight and
// computes in f32 only.
//
// Built once per render; immutable afterwards, so `forward` may run on any
// thread. Errors are texts: a missing or misshapen tensor names it (the
// store's error), the rank checks of `forward` give "unexpected shape for
// txt [..]" / "unexpected shape for img [..]", anything else is the tensor
// library's error, returned unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "nets/layers.hpp"
#include "tensor/gguf.hpp"

namespace zelv_nets::flux {

struct Config {
  std::int64_t in_channels = 64;
  std::int64_t vector_in_dim = 768;
  std::int64_t txt_in_dim = 4096;
  std::int64_t hidden_size = 3072;
  double mlp_ratio = 4.0;
  std::int64_t num_heads = 24;
  std::int64_t num_double_blocks = 19;
  std::int64_t num_single_blocks = 38;
  std::vector<std::int64_t> axes_dims{16, 56, 56};
  std::int64_t rope_theta = 10000;
  bool qkv_bias = true;
  bool use_guidance_in = false;

  // Both published variants share one configuration; neither builds the
  // guidance embedder (guidance is the sampler's job).
  static Config dev() { return Config{}; }
  static Config schnell() { return Config{}; }

  // hidden_size * mlp_ratio truncated toward zero (0 when negative or NaN).
  std::int64_t mlp_width() const;
  // Heads divide the width, rotary axes are even and fill the head width.
  zelv::Status validate() const;
};

// Where the weights come from: a safetensors store or a GGUF store.
class FluxWeights {
 public:
  explicit FluxWeights(WeightStore ws) : src_(std::move(ws)) {}
  explicit FluxWeights(zt::GgufStore gs) : src_(std::move(gs)) {}

  bool quantized() const { return std::holds_alternative<zt::GgufStore>(src_); }
  FluxWeights scoped(std::string_view segment) const;
  FluxWeights scoped(std::int64_t index) const { return scoped(std::to_string(index)); }
  // A linear weight: the store's dtype, or the GGUF tensor as stored.
  Result<Tensor> matrix(std::string_view name, const Shape& shape) const;
  // A small vector (bias, scale): the store's dtype, or an f32 copy.
  Result<Tensor> vector(std::string_view name, const Shape& shape) const;
  // The dtype small vectors and layer-norm weights have.
  DType vector_dtype() const;

 private:
  std::variant<WeightStore, zt::GgufStore> src_;
};

// A linear layer whose weight may be block-quantized.
struct FluxLinear {
  Tensor weight;  // (out, in)
  Tensor bias;    // (out); undefined without bias
  static Result<FluxLinear> load(const FluxWeights& w, std::string_view prefix, std::int64_t in, std::int64_t out,
                                 bool with_bias = true);
  Result<Tensor> forward(const Tensor& x) const;
};

// --- embeddings and attention ----------------------------------------------

// Sinusoidal embedding of t (n) scaled by 1000: cosines then sines, (n, dim)
// in `dtype`. "<dim> is odd" for an odd width.
Result<Tensor> timestep_embedding(const Tensor& t, std::int64_t dim, DType dtype);
// Its frequencies exp(-ln(10000) k / half) for k < half, (half) in f32 on
// `device`: the same at every step, so a model makes them once.
Result<Tensor> timestep_frequencies(std::int64_t half, zt::Device device);
// timestep_embedding of width 2 * half from frequencies made beforehand by
// timestep_frequencies(half, t's device); the same results.
Result<Tensor> timestep_embedding_at(const Tensor& t, const Tensor& freqs, DType dtype);

// Rotary factors over several position axes.
struct EmbedNd {
  std::int64_t head_dim = 0;
  std::int64_t theta = 10000;
  std::vector<std::int64_t> axes_dim;
  // ids (b, L, n) -> pe (b, 1, L, F, 2, 2), F = sum(axes_dim[0..n)) / 2, in
  // the ids' dtype. "dim <D> is odd"; an axis without an entry fails.
  Result<Tensor> forward(const Tensor& ids) const;
};

// x (b, H, L, d) rotated pair by pair (adjacent channels) by pe.
Result<Tensor> apply_rope(const Tensor& x, const Tensor& pe);
// Softmax attention over (b, H, L, d) after rope on q and k -> (b, L, H*d).
Result<Tensor> attention(const Tensor& q, const Tensor& k, const Tensor& v, const Tensor& pe);

// --- blocks ------------------------------------------------------------------

struct ModulationOut {
  Tensor shift, scale, gate;  // (b, 1, h)
  // x * (1 + scale) + shift
  Result<Tensor> scale_shift(const Tensor& x) const;
  // residual + gate * x
  Result<Tensor> gated_add(const Tensor& residual, const Tensor& x) const;
};

// lin(SiLU(vec)) cut into `count` (3 or 6) chunks: count / 3 outputs.
struct Modulation {
  FluxLinear lin;
  int count = 6;
  static Result<Modulation> load(const FluxWeights& w, std::string_view prefix, std::int64_t hidden, int count);
  Result<std::vector<ModulationOut>> forward(const Tensor& vec) const;
};

struct MlpEmbedder {
  FluxLinear in_layer, out_layer;
  static Result<MlpEmbedder> load(const FluxWeights& w, std::string_view prefix, std::int64_t in, std::int64_t hidden);
  Result<Tensor> forward(const Tensor& x) const;  // out(SiLU(in(x)))
};

struct Mlp {
  FluxLinear lin1, lin2;  // "0", "2"
  static Result<Mlp> load(const FluxWeights& w, std::string_view prefix, std::int64_t hidden, std::int64_t mlp);
  Result<Tensor> forward(const Tensor& x) const;  // lin2(GELU-tanh(lin1(x)))
};

struct QkNorm {
  Tensor query_scale, key_scale;  // (d)
  static Result<QkNorm> load(const FluxWeights& w, std::string_view prefix, std::int64_t head_dim);
};

struct Qkv {
  Tensor q, k, v;  // (b, H, L, d)
};

struct SelfAttention {
  FluxLinear qkv, proj;
  QkNorm norm;
  std::int64_t num_heads = 0;
  static Result<SelfAttention> load(const FluxWeights& w, std::string_view prefix, std::int64_t hidden,
                                    std::int64_t num_heads, bool qkv_bias);
  // q, k RMS-normalised; v as projected.
  Result<Qkv> project(const Tensor& x) const;
};

struct DoubleStreamBlock {
  Modulation img_mod, txt_mod;
  SelfAttention img_attn, txt_attn;
  Mlp img_mlp, txt_mlp;
  static Result<DoubleStreamBlock> load(const FluxWeights& w, const Config& cfg);
  // (img, txt) -> (img, txt)
  Result<std::pair<Tensor, Tensor>> forward(const Tensor& img, const Tensor& txt, const Tensor& vec,
                                            const Tensor& pe) const;
};

struct SingleStreamBlock {
  FluxLinear linear1, linear2;
  QkNorm norm;
  Modulation modulation;
  std::int64_t hidden_size = 0, mlp_size = 0, num_heads = 0;
  static Result<SingleStreamBlock> load(const FluxWeights& w, const Config& cfg);
  Result<Tensor> forward(const Tensor& x, const Tensor& vec, const Tensor& pe) const;
};

struct LastLayer {
  FluxLinear linear, ada_ln;  // "linear", "adaLN_modulation.1"
  static Result<LastLayer> load(const FluxWeights& w, std::int64_t hidden, std::int64_t out);
  Result<Tensor> forward(const Tensor& x, const Tensor& vec) const;
};

// --- the model ---------------------------------------------------------------

class Flux {
 public:
  // Builds every member in checkpoint order; the first error wins.
  static Result<Flux> load(const Config& cfg, const FluxWeights& weights);

  // img (b, L_img, in_channels), img_ids (b, L_img, 3), txt (b, L_txt,
  // txt_in_dim), txt_ids (b, L_txt, 3), timesteps (b), y (b, vector_in_dim),
  // guidance (b) used only by a model with a guidance embedder.
  // -> (b, L_img, in_channels).
  Result<Tensor> forward(const Tensor& img, const Tensor& img_ids, const Tensor& txt, const Tensor& txt_ids,
                         const Tensor& timesteps, const Tensor& y, const std::optional<Tensor>& guidance) const;
  // The rotary factors forward makes of the text ids followed by the image
  // ids, (b, 1, L_txt + L_img, F, 2, 2). They depend on the positions only,
  // which a render keeps from its first step to its last: a sampler makes
  // them once and gives them to every forward_at.
  Result<Tensor> positions(const Tensor& img_ids, const Tensor& txt_ids) const;
  // forward with the factors of positions(img_ids, txt_ids) made beforehand:
  // the same launches less the factors' making, the same results. Factors
  // of another length than the text and image tokens fail ("rotary factors
  // [..] do not fit L_txt + L_img tokens") after the rank checks of forward.
  Result<Tensor> forward_at(const Tensor& img, const Tensor& pe, const Tensor& txt, const Tensor& timesteps,
                            const Tensor& y, const std::optional<Tensor>& guidance) const;

  const Config& config() const { return cfg_; }
  bool quantized() const { return quantized_; }

  FluxLinear img_in, txt_in;
  MlpEmbedder time_in, vector_in;
  std::optional<MlpEmbedder> guidance_in;
  EmbedNd position_embedder;
  Tensor time_frequencies;  // timestep_frequencies(128) on the weights' device
  std::vector<DoubleStreamBlock> double_blocks;
  std::vector<SingleStreamBlock> single_blocks;
  LastLayer final_layer;

 private:
  Config cfg_;
  bool quantized_ = false;
};

}  // namespace zelv_nets::flux
