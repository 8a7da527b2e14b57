// T5 v1.1 encoder: a shared token embedding, pre-norm encoder blocks of
// unscaled self-attention and a gated GELU (tanh) feed-forward, RMS norms
// without mean removal, a final norm. The relative position bias of block
// 0 serves every block, except in files that give a block its own table
// (pile-T5 carries one per block), where that block uses its own; there is
// no attention mask, so any sequence length is accepted.
//
// Read from the encoder layout of published files ("shared.weight", or
// "encoder.embed_tokens.weight" when that is absent;
// "encoder.block.N.layer.0.SelfAttention.q.weight", ...) under the prefix
// given to `load`. The decoder and "lm_head" tensors of such files are not
// read. Activations run in `compute_dtype` (f32 by default: f16 states
// overflow in the XXL model) on weights of any float dtype, which stay as
// loaded (mapped views; no widened copies).
//
// Settings are filled by the caller (from the model's "config.json").
// Immutable after loading; `forward` is pure and may be called from any
// thread. Errors: the weight store's on load, the tensor library's and the
// input checks below on forward.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "nets/layers.hpp"

namespace zelv_nets {

struct T5Settings {
  std::int64_t vocab_size;
  std::int64_t d_model;
  std::int64_t d_kv;
  std::int64_t d_ff;
  std::int64_t num_layers;
  std::int64_t num_heads;
  std::int64_t relative_attention_num_buckets;
  std::int64_t relative_attention_max_distance;
  double layer_norm_epsilon;
};

// Bucket of a relative position (key position minus query position) for
// bidirectional attention: half the buckets for each sign; distances below
// a quarter of the buckets get one bucket each, larger ones share buckets
// on a log scale up to `max_distance`. The log term is evaluated in f32.
std::int64_t t5_relative_position_bucket(std::int64_t relative_position, std::int64_t num_buckets,
                                         std::int64_t max_distance);

struct T5RmsNorm {
  Tensor weight;  // (d_model)
  double eps = 1e-6;
  static Result<T5RmsNorm> load(const WeightStore& ws, std::string_view prefix, std::int64_t width, double eps);
  Result<Tensor> forward(const Tensor& x) const;
};

struct T5Block {
  T5RmsNorm attn_norm;
  Linear q, k, v, o;  // no biases
  T5RmsNorm ff_norm;
  Linear wi_0, wi_1, wo;  // no biases
  static Result<T5Block> load(const WeightStore& ws, std::string_view prefix, const T5Settings& s);
  // The additive position bias (1, heads, r, s) of the query rows r0 ..
  // r0 + r - 1 against every key, in the states' dtype.
  using BiasRows = std::function<Result<Tensor>(std::int64_t r0, std::int64_t r)>;
  // x (b, s, d_model). The attention takes `rows` query rows at a time (all
  // of them when rows >= s), asking `bias` for those rows only, so that
  // neither the bias nor the scores ever hold more than `rows` rows.
  Result<Tensor> forward(const Tensor& x, const BiasRows& bias, std::int64_t rows, const T5Settings& s) const;
};

struct T5Encoder {
  T5Settings settings{};
  Tensor shared;                   // (vocab, d_model)
  Tensor relative_attention_bias;  // (buckets, heads), from block 0
  // Per block: its own table when the file has one (block 0's is the one
  // above), else none and the block uses block 0's.
  std::vector<std::optional<Tensor>> own_bias;
  std::vector<T5Block> blocks;
  T5RmsNorm final_layer_norm;
  DType compute_dtype = DType::F32;

  static Result<T5Encoder> load(const WeightStore& ws, std::string_view prefix, const T5Settings& s,
                                DType compute_dtype = DType::F32);
  // The additive position bias (1, heads, s, s) in `compute_dtype`.
  Result<Tensor> position_bias(std::int64_t seq) const;
  // The same from another (buckets, heads) table.
  Result<Tensor> position_bias(std::int64_t seq, const Tensor& table) const;
  // ids: integer (batch, seq), seq >= 1. Result (batch, seq, d_model) in
  // `compute_dtype`. Attention scores beyond `score_budget` elements
  // (batch x heads x seq x seq) are not held at once: a long sequence attends
  // in passes of as many query rows as fit (at least one), the position bias
  // made for those rows alone, so that memory grows with seq, not its square.
  Result<Tensor> forward(const Tensor& ids, std::int64_t score_budget = k_score_budget) const;
};

}  // namespace zelv_nets
