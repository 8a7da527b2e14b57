#include "diffusion/flux/text_encoder.hpp"

#include <fmt/core.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "diffusion/sd3/text_encoder.hpp"
#include "nets/t5.hpp"
#include "tensor/ops.hpp"
#include "tensor/safetensors.hpp"
#include "tokenizer/tokenizer.hpp"

namespace zelv_diffusion::flux::text_encoder {

namespace zn = ::zelv_nets;

namespace {

zelv::Result<zt::Tensor> t5_encode(const zn::T5Encoder& t5, const zelv_tokenizer::Tokenizer& tok,
                                   const std::string& text) {
  ZELV_TRY(auto enc, tok.encode(text, true));
  std::vector<std::int64_t> ids(enc.ids.begin(), enc.ids.end());
  ids.resize(k_t5_tokens, 0);  // cut or pad
  fmt::print("t5 tokens {}\n", ids);
  ZELV_TRY(zt::Tensor t, zt::from_host(std::span<const std::int64_t>(ids), zt::Shape{1, static_cast<std::int64_t>(k_t5_tokens)}));
  return t5.forward(t);
}

}  // namespace

std::string clean_prompt(std::string_view text) {
  std::size_t n = std::min(text.size(), k_max_prompt_bytes);
  // back to the start of a character: continuation bytes are 10xxxxxx
  if (n < text.size())
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  std::string out(text.substr(0, n));
  if (!out.empty() && out.back() == ' ') out.pop_back();
  if (!out.empty() && out.back() == ',') out.pop_back();
  return out;
}

zn::ClipSettings clip_settings() { return {49408, 768, 3072, 77, 12, 12, 768, zn::ClipActivation::QuickGelu}; }

zelv::Result<zt::Tensor> long_clip(const std::vector<std::uint32_t>& ids, std::uint32_t eot,
                                   const zn::ClipTextTransformer& clip) {
  std::vector<std::int64_t> window(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), k_clip_window)));
  const std::size_t real = window.size();
  window.resize(k_clip_window, eot);
  fmt::print("clip window {} last real position {}\n", window, real == 0 ? 0 : real - 1);
  // pooled at the largest id, the first of equals
  const auto pos = static_cast<std::int64_t>(std::max_element(window.begin(), window.end()) - window.begin());
  ZELV_TRY(zt::Tensor t, zt::from_host(std::span<const std::int64_t>(window), zt::Shape{1, 77}));
  ZELV_TRY(zt::Tensor states, clip.forward(t));
  ZELV_TRY(zt::Tensor row, zt::narrow(states, 1, pos, 1));
  ZELV_TRY(zt::Tensor pooled, zt::squeeze(row, 1));
  ZELV_TRY(zt::Tensor out, zt::to_dtype(pooled, zt::DType::F32));
  fmt::print("clip pooled {}\n", out.to_string());
  return out;
}

zelv::Result<Conditioning> encode(const std::string& prompt, const std::string& negative, const zelv_hub::Client& hub,
                                  const Sources& src, const zn::ClipSettings& clip_cfg, zt::Device device,
                                  zt::DType dtype, std::optional<zt::DType> t5_dtype, const device_fit::Site& site) {
  Conditioning c;
  {
    ZELV_TRY(std::string weights, hub.get(src.t5_weights_repo, src.t5_weights_file));
    fmt::print("t5 weights {}\n", weights);
    ZELV_TRY(std::string cfg_file, hub.get(src.t5_config_repo, "config.json", src.t5_config_revision));
    ZELV_TRY(std::string tok_file, hub.get(src.t5_tokenizer_repo, src.t5_tokenizer_file));
    // On the processor 16-bit files stay mapped as stored; the encoder
    // computes in f32.
    ZELV_TRY(auto opened, zt::WeightStore::open({weights}, t5_dtype.value_or(dtype), device));
    const zt::WeightStore store = opened.keep_stored();
    ZELV_TRY(std::string cfg_text, sd3::text_encoder::read_small_file(cfg_file));
    ZELV_TRY(zn::T5Settings settings, sd3::text_encoder::read_t5_config(cfg_text));
    ZELV_CHECK(device_fit::check_stage_fits(
        device, site, "T5 text encoder",
        {device_fit::t5_held_bytes(store), device_fit::pass_bytes(device_fit::Pass::T5, 1,
                                                                  static_cast<std::int64_t>(k_t5_tokens),
                                                                  settings.d_model, zt::DType::F32)}));
    ZELV_TRY(zn::T5Encoder t5, zn::T5Encoder::load(store, "", settings, zt::DType::F32));
    ZELV_TRY(auto tok, zelv_tokenizer::Tokenizer::from_file(tok_file));
    ZELV_TRY(c.t5_emb, t5_encode(t5, tok, prompt));
    ZELV_TRY(c.t5_emb_neg, t5_encode(t5, tok, negative));
  }
  zt::release_cached_memory();
  fmt::print("t5 done {}\n", c.t5_emb.to_string());
  {
    ZELV_TRY(std::string weights, hub.get(src.clip_repo, src.clip_weights_file));
    ZELV_TRY(std::string tok_file, hub.get(src.clip_repo, src.clip_tokenizer_file));
    ZELV_TRY(auto opened, zt::WeightStore::open({weights}, dtype, device));
    const zt::WeightStore store = opened.keep_stored();
    // (a file of the whole CLIP model holds its vision half too)
    ZELV_CHECK(device_fit::check_stage_fits(
        device, site, "CLIP text encoder",
        {device_fit::held_bytes(store, {"vision_model", "visual_projection"}),
         device_fit::pass_bytes(device_fit::Pass::ClipL, 1, clip_cfg.max_position_embeddings, clip_cfg.embed_dim,
                                zt::DType::F32)}));
    ZELV_TRY(auto clip, zn::ClipTextTransformer::load(store, "", clip_cfg, zt::DType::F32));
    ZELV_TRY(auto tok, zelv_tokenizer::Tokenizer::from_file(tok_file));
    auto eot = tok.token_to_id("<|endoftext|>");
    if (!eot) return zelv::err("Failed to tokenize CLIP end-of-text.");
    ZELV_TRY(auto pe, tok.encode(prompt, true));
    ZELV_TRY(auto ne, tok.encode(negative, true));
    if (pe.ids.empty() && ne.ids.empty()) return zelv::err("no embeddings");
    ZELV_TRY(c.clip_emb, long_clip(pe.ids, *eot, clip));
    ZELV_TRY(c.clip_emb_neg, long_clip(ne.ids, *eot, clip));
  }
  zt::release_cached_memory();
  return c;
}

}  // namespace zelv_diffusion::flux::text_encoder
