/*
 * Turns a Qwen 3 causal network into a source of caption features. Loading checks the
 * configuration, copies it into the network's own settings and supplies a callback that translates
 * each requested tensor name before asking the weight store. The network is loaded one layer
 * short, and features returns its hidden states.
 */
#include "nets/zimage/text_encoder.hpp"

#include <cmath>
#include <utility>

namespace zelv_nets::zimage {

Status TextEncoderConfig::check() const {
  auto bad = [](const std::string& what) { return zelv::err("Qwen 3 text encoder config: " + what); };
  // Excludes zero and includes hi; a NaN cannot occur here as the values are integers. It also
  // keeps the divisor in the head test below from being zero.
  auto in = [](std::int64_t v, std::int64_t hi) { return v > 0 && v <= hi; };
  if (!in(vocab_size, std::int64_t{1} << 24)) return bad("vocab_size must be between 1 and 2^24");
  if (!in(hidden_size, llm::kMaxWidth)) return bad("hidden_size out of range");
  if (!in(intermediate_size, llm::kMaxWidth * 8)) return bad("intermediate_size out of range");
  if (!in(num_hidden_layers, llm::kMaxLayers)) return bad("num_hidden_layers out of range");
  if (!in(num_attention_heads, llm::kMaxHeads) || !in(num_key_value_heads, llm::kMaxHeads))
    return bad("head counts out of range");
  if (num_attention_heads % num_key_value_heads != 0)
    return bad("num_attention_heads is not a multiple of num_key_value_heads");
  // The head width is a setting of its own and is not compared with hidden_size /
  // num_attention_heads.
  if (!in(head_dim, 4096) || head_dim % 2 != 0) return bad("head_dim must be even and positive");
  if (!(rms_norm_eps > 0) || !std::isfinite(rms_norm_eps) || !(rope_theta > 0) || !std::isfinite(rope_theta))
    return bad("rms_norm_eps and rope_theta must be positive");
  return {};
}

// A name that matches no rule is returned unchanged, so the store is then asked for it as it
// stands.
std::string transformers_name(const std::string& g) {
  if (g == "token_embd.weight") return "model.embed_tokens.weight";
  if (!g.starts_with("blk.")) return g;
  // The search starts behind "blk.", so the dot found ends the layer number. In
  // "blk.12.ffn_up.weight" it is at index 6, which gives layer "12" and the rest "ffn_up.weight".
  const auto dot = g.find('.', 4);
  if (dot == std::string::npos) return g;
  const std::string layer = "model.layers." + g.substr(4, dot - 4) + ".";
  const std::string rest = g.substr(dot + 1);
  static const std::pair<const char*, const char*> kMap[] = {
      {"attn_norm.weight", "input_layernorm.weight"},
      {"attn_q.weight", "self_attn.q_proj.weight"},
      {"attn_k.weight", "self_attn.k_proj.weight"},
      {"attn_v.weight", "self_attn.v_proj.weight"},
      {"attn_output.weight", "self_attn.o_proj.weight"},
      {"attn_q_norm.weight", "self_attn.q_norm.weight"},
      {"attn_k_norm.weight", "self_attn.k_norm.weight"},
      {"ffn_norm.weight", "post_attention_layernorm.weight"},
      {"ffn_gate.weight", "mlp.gate_proj.weight"},
      {"ffn_up.weight", "mlp.up_proj.weight"},
      {"ffn_down.weight", "mlp.down_proj.weight"},
  };
  for (const auto& [from, to] : kMap)
    if (rest == from) return layer + to;
  return g;
}

Result<TextEncoder> TextEncoder::load(const WeightStore& ws, const TextEncoderConfig& config) {
  ZELV_CHECK(config.check());
  llm::Config c;
  c.arch = llm::Arch::Qwen3;
  c.layers = config.num_hidden_layers;
  c.width = config.hidden_size;
  c.ff = config.intermediate_size;
  c.heads = config.num_attention_heads;
  c.kv_heads = config.num_key_value_heads;
  c.head_dim = config.head_dim;
  c.vocab = config.vocab_size;
  c.eps = config.rms_norm_eps;
  c.rope_base = config.rope_theta;
  auto source = [&](const std::string& name, const Shape& shape) { return ws.get(transformers_name(name), shape); };
  // For 36 configured layers this asks for 35, while c.layers keeps the full count.
  ZELV_TRY(llm::CausalLm net, llm::CausalLm::load_leading_layers(c, source, c.layers - 1));
  TextEncoder e;
  e.config_ = config;
  e.net_ = std::move(net);
  return e;
}

Result<Tensor> TextEncoder::features(const Tensor& ids) { return net_.hidden_states(ids); }

}  // namespace zelv_nets::zimage
