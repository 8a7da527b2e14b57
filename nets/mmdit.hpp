// The MMDiT transformer of SD3 and SD3.5: a latent image is cut into
// p x p patches (one token each) with a learned, centre-cropped position
// grid; text tokens are projected to the same width; a vector c (timestep
// embedding plus pooled text) modulates `depth` joint blocks
// (nets/mmdit_blocks.hpp); the last block keeps only the image stream, and
// a final modulated layer and the inverse of the patching give a tensor of
// the latent's shape.
//
// Weight names are those of the published checkpoints under the scope
// given to `load` ("x_embedder.proj.weight", "pos_embed",
// "t_embedder.mlp.0.weight", "y_embedder.mlp.0.weight",
// "context_embedder.weight", "joint_blocks.N.x_block.attn.qkv.weight",
// "final_layer.linear.weight", ...). A block is of the MMDiT-X kind when
// "joint_blocks.N.x_block.attn2.qkv.weight" exists; the last block never is.
//
// `forward` runs in the dtype of its inputs (x, y and context share one;
// the pipeline uses f16 like the weights, tests also f32). Settings are
// filled by the caller. Immutable after loading; `forward` is pure.
// Errors: the weight store's on load; on forward the messages below and
// the tensor library's.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "nets/mmdit_blocks.hpp"

namespace zelv_nets::mmdit {

struct MMDiTConfig {
  std::uint64_t patch_size;
  std::uint64_t in_channels;
  std::uint64_t out_channels;
  std::uint64_t depth;  // also the number of heads
  std::uint64_t head_size;
  std::uint64_t adm_in_channels;
  std::uint64_t pos_embed_max_size;
  std::uint64_t context_embed_size;
  std::uint64_t frequency_embedding_size;
};

// The sinusoidal timestep vector: t (N) f32 or f64 -> (N, F) f16, cosines
// first, periods up to 10000. Errors: "Embedding dimension must be even",
// "Input tensor must be floating point".
Result<Tensor> timestep_embedding(const Tensor& t, std::int64_t frequency_embedding_size);
// Its frequencies exp(-ln(10000) j / (F / 2)), a (1, F / 2) f32 row on
// `device`: the same at every step, so a model makes them once. Error
// "Embedding dimension must be even".
Result<Tensor> timestep_frequencies(std::int64_t frequency_embedding_size, zt::Device device);
// timestep_embedding from frequencies made beforehand by
// timestep_frequencies(F, t's device): the same results. Errors "Input
// tensor must be floating point", and "MMDiT: timestep frequencies [..] are
// not a (1, F / 2) f32 row on the times' device".
Result<Tensor> timestep_embedding_at(const Tensor& t, const Tensor& freqs);

struct FinalLayer {
  Linear linear, ada_ln;
  static Result<FinalLayer> load(const WeightStore& ws, std::string_view prefix, std::int64_t hidden,
                                 std::int64_t patch, std::int64_t out_channels);
  Result<Tensor> forward(const Tensor& x, const Tensor& c) const;
};

class MMDiT {
 public:
  MMDiTConfig config{};
  bool use_flash_attn = false;
  std::int64_t hidden = 0;
  std::vector<std::unique_ptr<JointBlock>> joint_blocks;  // depth - 1
  ContextQkvOnlyJointBlock last_block;
  FinalLayer final_layer;
  Conv2d patch_embed;
  Tensor pos_embed;  // (1, M * M, H)
  Linear t_fc1, t_fc2, y_fc1, y_fc2, context_embedder;
  Tensor time_frequencies;  // timestep_frequencies on the weights' device (none for an odd width)

  static Result<MMDiT> load(const WeightStore& ws, const MMDiTConfig& config, bool use_flash_attn);

  // The position grid cropped to the centre for a latent of h x w:
  // (1, h' w', H) with h' = (h + 1) / p. Error "Input size is too large for
  // the position embedding" when h' or w' exceeds the grid.
  Result<Tensor> cropped_pos_embed(std::int64_t h, std::int64_t w) const;

  // x (N, C_in, h, w); t (N) f32/f64 (sigma x 1000); y (N, A); context
  // (N, L, X). Blocks whose index is in `skip_layers` are left out (never
  // the last one). Result (N, C_out, h, w) in x's dtype.
  Result<Tensor> forward(const Tensor& x, const Tensor& t, const Tensor& y, const Tensor& context,
                         const std::vector<std::size_t>* skip_layers = nullptr) const;
};

}  // namespace zelv_nets::mmdit
