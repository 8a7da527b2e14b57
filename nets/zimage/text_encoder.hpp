// The Qwen 3 text encoder of Z-Image: the chat network (nets/llm) read from
// safetensors in transformers naming ("model.embed_tokens.weight",
// "model.layers.N.self_attn.q_proj.weight", "model.layers.N.mlp.gate_proj",
// ...). The features are the hidden states entering the last decoder layer:
// one causal pass from position 0 without a cache, so that layer,
// "model.norm" and "lm_head" are neither run nor required.
//
// Threads: one encoder belongs to one caller at a time. Errors: `check`
// messages naming the key at fault, the weight store's on load (naming the
// tensor), the network's on `features`.
#pragma once

#include <cstdint>

#include "nets/layers.hpp"
#include "nets/llm/causal_lm.hpp"

namespace zelv_nets::zimage {

// The keys of the encoder's config.json.
struct TextEncoderConfig {
  std::int64_t vocab_size = 0;
  std::int64_t hidden_size = 0;
  std::int64_t intermediate_size = 0;
  std::int64_t num_hidden_layers = 0;
  std::int64_t num_attention_heads = 0;
  std::int64_t num_key_value_heads = 0;
  std::int64_t head_dim = 0;
  double rms_norm_eps = 0;
  double rope_theta = 0;

  // Positive and bounded sizes, heads a multiple of the KV heads, an even
  // head width, positive finite eps and theta.
  Status check() const;
};

// The transformers name of a tensor the chat network asks for in GGUF
// naming ("blk.3.attn_q.weight" -> "model.layers.3.self_attn.q_proj.weight").
std::string transformers_name(const std::string& gguf_name);

class TextEncoder {
 public:
  static Result<TextEncoder> load(const WeightStore& ws, const TextEncoderConfig& config);
  // ids (1, n) u32 -> f32 (1, n, hidden_size).
  Result<Tensor> features(const Tensor& ids);
  const TextEncoderConfig& config() const { return config_; }

 private:
  TextEncoderConfig config_;
  llm::CausalLm net_;
};

}  // namespace zelv_nets::zimage
