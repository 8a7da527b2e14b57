// CLIP text transformer: token and position embeddings, pre-norm encoder
// layers with causal self-attention, a final layer normalisation. Read from
// the text-model layout ("text_model.embeddings.token_embedding.weight",
// "text_model.encoder.layers.N.self_attn.q_proj.weight", ...) under the
// prefix given to `load` (empty for the root of the file). Other tensors of
// such files (position_ids, text_projection) are not read.
//
// Settings are filled by the caller; nothing has a default. The encoder is
// immutable after loading; `forward` is pure (no dropout, no state) and may
// be called from any thread. Errors are the weight store's (missing or
// misshapen tensor) or the tensor library's, and the input checks below.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "nets/layers.hpp"

namespace zelv_nets {

enum class ClipActivation { QuickGelu, Gelu /* tanh approximation */, GeluErf };

struct ClipSettings {
  std::int64_t vocab_size;
  std::int64_t embed_dim;
  std::int64_t intermediate_size;
  std::int64_t max_position_embeddings;  // also the only sequence length accepted
  std::int64_t num_hidden_layers;
  std::int64_t num_attention_heads;
  std::int64_t projection_dim;  // not used by the encoder
  ClipActivation activation;
};

struct ClipAttention {
  Linear k_proj, v_proj, q_proj, out_proj;
  std::int64_t heads = 0, head_dim = 0;
  double scale = 0;
  static Result<ClipAttention> load(const WeightStore& ws, std::string_view prefix, const ClipSettings& s);
  // x (b, s, e); `mask` (s, s) f32 added to the scores, or causal when null.
  Result<Tensor> forward(const Tensor& x, const Tensor* mask) const;
};

struct ClipMlp {
  Linear fc1, fc2;
  ClipActivation activation = ClipActivation::QuickGelu;
  static Result<ClipMlp> load(const WeightStore& ws, std::string_view prefix, const ClipSettings& s);
  Result<Tensor> forward(const Tensor& x) const;
};

struct ClipEncoderLayer {
  ClipAttention self_attn;
  LayerNorm layer_norm1;
  ClipMlp mlp;
  LayerNorm layer_norm2;
  static Result<ClipEncoderLayer> load(const WeightStore& ws, std::string_view prefix, const ClipSettings& s);
  Result<Tensor> forward(const Tensor& x, const Tensor* mask) const;
};

// What one pass returns: the states after the final layer normalisation
// and, when asked for, the states after the first `layer` encoder layers
// (no final normalisation), e.g. layer = num_hidden_layers - 1 for the
// penultimate layer.
struct ClipOutput {
  Tensor last_hidden_state;
  Tensor hidden_state;
};

struct ClipTextTransformer {
  ClipSettings settings{};
  Tensor token_embedding;     // (vocab, e)
  Tensor position_embedding;  // (positions, e)
  std::vector<ClipEncoderLayer> layers;
  LayerNorm final_layer_norm;
  // The dtype the pass computes in: the store's dtype, or f32 on 16-bit
  // weights (the matrices stay 16-bit and are widened inside the products).
  DType compute_dtype = DType::F32;

  static Result<ClipTextTransformer> load(const WeightStore& ws, std::string_view prefix, const ClipSettings& s,
                                          std::optional<DType> compute_dtype = std::nullopt);

  // ids: integer (batch, max_position_embeddings). No token attends to a
  // later one, nor past position `mask_after`. Result (batch, seq, e) in
  // `compute_dtype`.
  Result<Tensor> forward(const Tensor& ids,
                         std::uint64_t mask_after = std::numeric_limits<std::uint64_t>::max()) const;
  // The same pass, also returning the states after `layer` encoder layers
  // (0 = the embeddings, up to num_hidden_layers).
  Result<ClipOutput> forward_with_layer(const Tensor& ids, std::int64_t layer,
                                        std::uint64_t mask_after = std::numeric_limits<std::uint64_t>::max()) const;
};

// (seq, seq) f32: 0 where column <= row and column <= mask_after, else the
// lowest finite f32.
Result<Tensor> build_causal_attention_mask(std::int64_t seq, std::uint64_t mask_after,
                                           zt::Device device = zt::Device::cpu());

}  // namespace zelv_nets
