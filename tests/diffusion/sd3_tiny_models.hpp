// Tiny random-weight SD3 models written at test time with the real tensor
// names: CLIP text encoders, a T5 encoder and an MMDiT, as f16 safetensors;
// and a whole tiny SD3.5 Large, or a tiny AuraFlow, laid out in a Hub cache.
#pragma once

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "diffusion/sd3/generate.hpp"
#include "nets/clip.hpp"
#include "nets/mmdit.hpp"
#include "nets/t5.hpp"
#include "tests/support/hub_cache.hpp"
#include "tests/tensor/test_util.hpp"

namespace sd3_tiny {

using Tensors = std::map<std::string, zt::Tensor>;

inline void put(Tensors& m, const std::string& n, zt::Shape s, double std = 0.3) {
  m[n] = MUST(zt::to_dtype(MUST(zt::randn(s, zt::DType::F32, zt::Device::cpu(), 0.0, std)), zt::DType::F16));
}

inline void put_linear(Tensors& m, const std::string& p, std::int64_t in, std::int64_t out, bool bias = true) {
  put(m, p + ".weight", {out, in}, 1.0 / std::sqrt(static_cast<double>(in)));
  if (bias) put(m, p + ".bias", {out}, 0.1);
}

inline void clip(Tensors& m, const zelv_nets::ClipSettings& s) {
  const std::int64_t e = s.embed_dim, f = s.intermediate_size;
  put(m, "text_model.embeddings.token_embedding.weight", {s.vocab_size, e});
  put(m, "text_model.embeddings.position_embedding.weight", {77, e});
  for (int l = 0; l < s.num_hidden_layers; ++l) {
    const std::string p = "text_model.encoder.layers." + std::to_string(l);
    for (const char* k : {"q_proj", "k_proj", "v_proj", "out_proj"}) put_linear(m, p + ".self_attn." + k, e, e);
    for (const char* k : {"layer_norm1", "layer_norm2"}) {
      put(m, p + "." + k + ".weight", {e});
      put(m, p + "." + k + ".bias", {e});
    }
    put_linear(m, p + ".mlp.fc1", e, f);
    put_linear(m, p + ".mlp.fc2", f, e);
  }
  put(m, "text_model.final_layer_norm.weight", {e});
  put(m, "text_model.final_layer_norm.bias", {e});
}

// `shard_of(block)` picks the map a block goes to (the embedding and block
// 0's position bias go to the first, the final norm to the last); with
// `bias_per_block` every block carries a position bias, as pile-T5 files do.
inline void t5(std::vector<Tensors*> shards, const zelv_nets::T5Settings& s, bool bias_per_block = false) {
  const std::int64_t d = s.d_model, inner = s.num_heads * s.d_kv;
  put(*shards.front(), "shared.weight", {s.vocab_size, d});
  put(*shards.back(), "encoder.final_layer_norm.weight", {d});
  for (int b = 0; b < s.num_layers; ++b) {
    Tensors& m = *shards[static_cast<std::size_t>(b) * shards.size() / static_cast<std::size_t>(s.num_layers)];
    const std::string p = "encoder.block." + std::to_string(b) + ".layer.";
    if (b == 0 || bias_per_block)
      put(m, p + "0.SelfAttention.relative_attention_bias.weight", {s.relative_attention_num_buckets, s.num_heads});
    put(m, p + "0.layer_norm.weight", {d});
    put(m, p + "1.layer_norm.weight", {d});
    for (const char* k : {"q", "k", "v"}) put_linear(m, p + "0.SelfAttention." + k, d, inner, false);
    put_linear(m, p + "0.SelfAttention.o", inner, d, false);
    put_linear(m, p + "1.DenseReluDense.wi_0", d, s.d_ff, false);
    put_linear(m, p + "1.DenseReluDense.wi_1", d, s.d_ff, false);
    put_linear(m, p + "1.DenseReluDense.wo", s.d_ff, d, false);
  }
}
inline void t5(Tensors& m, const zelv_nets::T5Settings& s) { t5(std::vector<Tensors*>{&m}, s); }

// A KL autoencoder in the diffusers naming (down_blocks, mid_block with
// to_q/to_k/to_v/to_out.0, up_blocks), every block `s.block_channels[0]`
// wide so no shortcut convolutions are needed.
inline void kl_autoencoder(Tensors& m, const zelv_nets::AutoEncoderKLSettings& s) {
  const std::int64_t c = s.block_channels.front(), l = s.latent_channels;
  const std::size_t n = s.block_channels.size();
  auto conv = [&](const std::string& p, std::int64_t in, std::int64_t out, std::int64_t k) {
    put(m, p + ".weight", {out, in, k, k}, 1.0 / std::sqrt(static_cast<double>(in * k * k)));
    put(m, p + ".bias", {out}, 0.1);
  };
  auto norm = [&](const std::string& p) {
    m[p + ".weight"] = MUST(zt::to_dtype(MUST(zt::full({c}, 1.0, zt::DType::F32)), zt::DType::F16));
    put(m, p + ".bias", {c}, 0.1);
  };
  auto resnet = [&](const std::string& p) {
    norm(p + ".norm1");
    conv(p + ".conv1", c, c, 3);
    norm(p + ".norm2");
    conv(p + ".conv2", c, c, 3);
  };
  auto mid = [&](const std::string& p) {
    resnet(p + ".mid_block.resnets.0");
    resnet(p + ".mid_block.resnets.1");
    norm(p + ".mid_block.attentions.0.group_norm");
    for (const char* k : {"to_q", "to_k", "to_v", "to_out.0"}) put_linear(m, p + ".mid_block.attentions.0." + k, c, c);
  };
  conv("encoder.conv_in", 3, c, 3);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string b = "encoder.down_blocks." + std::to_string(i);
    for (std::int64_t j = 0; j < s.layers_per_block; ++j) resnet(b + ".resnets." + std::to_string(j));
    if (i + 1 < n) conv(b + ".downsamplers.0.conv", c, c, 3);
  }
  mid("encoder");
  norm("encoder.conv_norm_out");
  conv("encoder.conv_out", c, 2 * l, 3);
  if (s.quant_conv) conv("quant_conv", 2 * l, 2 * l, 1);
  if (s.post_quant_conv) conv("post_quant_conv", l, l, 1);
  conv("decoder.conv_in", l, c, 3);
  mid("decoder");
  for (std::size_t i = 0; i < n; ++i) {
    const std::string b = "decoder.up_blocks." + std::to_string(i);
    for (std::int64_t j = 0; j <= s.layers_per_block; ++j) resnet(b + ".resnets." + std::to_string(j));
    if (i + 1 < n) conv(b + ".upsamplers.0.conv", c, c, 3);
  }
  norm("decoder.conv_norm_out");
  conv("decoder.conv_out", c, 3, 3);
}

// Plain joint blocks with q/k norms, under `prefix`.
inline void mmdit(Tensors& m, const std::string& prefix, const zelv_nets::mmdit::MMDiTConfig& c) {
  const auto h = static_cast<std::int64_t>(c.head_size * c.depth), p = static_cast<std::int64_t>(c.patch_size);
  const auto cin = static_cast<std::int64_t>(c.in_channels), cout = static_cast<std::int64_t>(c.out_channels);
  const auto big_m = static_cast<std::int64_t>(c.pos_embed_max_size);
  const std::string q = prefix + ".";
  put(m, q + "x_embedder.proj.weight", {h, cin, p, p});
  put(m, q + "x_embedder.proj.bias", {h}, 0.1);
  put(m, q + "pos_embed", {1, big_m * big_m, h});
  put_linear(m, q + "t_embedder.mlp.0", static_cast<std::int64_t>(c.frequency_embedding_size), h);
  put_linear(m, q + "t_embedder.mlp.2", h, h);
  put_linear(m, q + "y_embedder.mlp.0", static_cast<std::int64_t>(c.adm_in_channels), h);
  put_linear(m, q + "y_embedder.mlp.2", h, h);
  put_linear(m, q + "context_embedder", static_cast<std::int64_t>(c.context_embed_size), h);
  put_linear(m, q + "final_layer.linear", h, p * p * cout);
  put_linear(m, q + "final_layer.adaLN_modulation.1", h, 2 * h);
  for (std::uint64_t i = 0; i < c.depth; ++i) {
    for (const char* side : {"x_block", "context_block"}) {
      const std::string s = q + "joint_blocks." + std::to_string(i) + "." + side;
      const bool last_ctx = i + 1 == c.depth && std::string(side) == "context_block";
      put_linear(m, s + ".adaLN_modulation.1", h, (last_ctx ? 2 : 6) * h);
      put_linear(m, s + ".attn.qkv", h, 3 * h);
      if (last_ctx) continue;
      put_linear(m, s + ".attn.proj", h, h);
      put(m, s + ".attn.ln_q.weight", {static_cast<std::int64_t>(c.head_size)});
      put(m, s + ".attn.ln_k.weight", {static_cast<std::int64_t>(c.head_size)});
      put_linear(m, s + ".mlp.fc1", h, 4 * h);
      put_linear(m, s + ".mlp.fc2", 4 * h, h);
    }
  }
}

using zelv_test::put_in_cache;


inline const zelv_nets::ClipSettings kClipL{600, 16, 32, 77, 2, 2, 16, zelv_nets::ClipActivation::QuickGelu};
inline const zelv_nets::ClipSettings kClipG{600, 24, 48, 77, 2, 2, 24, zelv_nets::ClipActivation::Gelu};
inline const zelv_nets::T5Settings kT5{200, 48, 8, 64, 1, 6, 32, 128, 1e-6};
inline const zelv_nets::mmdit::MMDiTConfig kMMDiT{2, 16, 16, 2, 8, 40, 16, 48, 16};

// The tokenizer fixtures and the T5 config.json of kT5 where the triple
// encoder looks for them, in the Hub cache at `cache`; the client options
// that read that cache offline.
inline zelv_hub::ClientOptions write_encoder_sources(const std::filesystem::path& cache) {
  namespace fs = std::filesystem;
  const fs::path tok = fs::path(ZELV_SOURCE_DIR) / "tests/fixtures/tokenizer";
  fs::copy_file(tok / "clip.tokenizer.json", put_in_cache(cache, "openai/clip-vit-large-patch14", "tokenizer.json"));
  fs::copy_file(tok / "clip.tokenizer.json",
                put_in_cache(cache, "laion/CLIP-ViT-bigG-14-laion2B-39B-b160k", "tokenizer.json"));
  fs::copy_file(tok / "t5.tokenizer.json", put_in_cache(cache, std::string(zelv_diffusion::sd3::generate::k_encoder_repo),
                                                        "t5-v1_1-xxl.tokenizer.json"));
  std::ofstream(put_in_cache(cache, "google/t5-v1_1-xxl", "config.json", "refs/pr/2"))
      << R"({"d_model":48,"d_kv":8,"d_ff":64,"num_layers":1,"num_heads":6,"vocab_size":200,)"
      << R"("relative_attention_num_buckets":32,"layer_norm_epsilon":1e-6,"feed_forward_proj":"gated-gelu"})";
  zelv_hub::ClientOptions o;
  o.endpoint = "http://127.0.0.1:9";
  o.cache_dir = cache.string();
  return o;
}

// Writes a tiny SD3.5 Large into the Hub cache at `cache` under the real
// repository ids and file names (the tokenizer fixtures, a T5 config.json at
// its pull-request revision, the reference autoencoder inside the
// checkpoint) and returns the run's environment for it, offline. Draws the
// weights from the device generator.
inline zelv_diffusion::sd3::generate::RunEnv write_tiny_sd3(const std::filesystem::path& cache) {
  namespace fs = std::filesystem;
  namespace g = zelv_diffusion::sd3::generate;
  auto write = [&](const std::string& repo, const std::string& file, const Tensors& t) {
    EXPECT_TRUE(zt::write_safetensors(put_in_cache(cache, repo, file), t).ok());
  };
  const std::string enc(g::k_encoder_repo);
  Tensors l, gg, t, model;
  clip(l, kClipL);
  clip(gg, kClipG);
  put_linear(gg, "text_projection", 24, 24, false);
  t5(t, kT5);
  write(enc, "text_encoders/clip_l.safetensors", l);
  write(enc, "text_encoders/clip_g.safetensors", gg);
  write(enc, "text_encoders/t5xxl_fp16.safetensors", t);
  mmdit(model, "model.diffusion_model", kMMDiT);
  // the tiny autoencoder of the reference fixtures, in the checkpoint naming
  auto vae_file =
      MUST(zt::SafetensorsFile::open(fs::path(ZELV_SOURCE_DIR) / "tests/fixtures/nets/sd3/sd3_vae.safetensors"));
  for (const auto& [name, e] : vae_file->entries())
    if (name.rfind("first_stage_model.", 0) == 0) model[name] = MUST(vae_file->load(name));
  write("stabilityai/stable-diffusion-3.5-large", "sd3.5_large.safetensors", model);
  g::RunEnv env;
  env.hub = write_encoder_sources(cache);
  env.encoder_sizes = {kClipL, kClipG, 48};
  env.mmdit = kMMDiT;
  env.vae = zelv_nets::AutoEncoderKLSettings{{32, 32, 32, 32}, 1, 16, 32, false, false};
  return env;
}

inline const zelv_nets::T5Settings kPileT5{512, 32, 8, 48, 3, 4, 32, 128, 1e-6};

// The pile-T5 configuration (of kPileT5, with keys of the real file the
// reader ignores) and tokenizer (the LLaMA-style fixture) where the AuraFlow
// encoder looks for them in the Hub cache at `cache`.
inline void write_pile_t5_sources(const std::filesystem::path& cache) {
  namespace fs = std::filesystem;
  const auto src = zelv_diffusion::sd3::text_encoder::pile_t5_sources();
  fs::copy_file(fs::path(ZELV_SOURCE_DIR) / "tests/fixtures/tokenizer/llama.tokenizer.json",
                put_in_cache(cache, src.t5_tokenizer_repo, src.t5_tokenizer_file));
  std::ofstream(put_in_cache(cache, src.t5_config_repo, "config.json", src.t5_config_revision))
      << R"({"d_model":32,"d_kv":8,"d_ff":48,"num_layers":3,"num_heads":4,"vocab_size":512,"model_type":"umt5",)"
      << R"("relative_attention_num_buckets":32,"relative_attention_max_distance":128,"layer_norm_epsilon":1e-6,)"
      << R"("feed_forward_proj":"gated-gelu","tokenizer_class":"LlamaTokenizerFast"})";
}
inline const zelv_nets::mmdit::MMDiTConfig kAuraMMDiT{2, 4, 4, 2, 8, 40, 16, 48, 16};
inline const zelv_nets::AutoEncoderKLSettings kSdxlVae{{32, 32, 32, 32}, 1, 4, 32, true, true};

// Writes a tiny AuraFlow into the Hub cache at `cache` under the real
// repository ids and file names: CLIP-G and CLIP-L of the SD3.5 Large
// repository, a pile-T5 narrower than the context in three shards with its
// config.json (the LLaMA-style tokenizer fixture as the AuraFlow model's
// tokenizer), the 4-channel transformer and the SDXL autoencoder. Returns
// the run's environment for it, offline. Draws from the device generator.
inline zelv_diffusion::sd3::generate::RunEnv write_tiny_aura(const std::filesystem::path& cache) {
  namespace fs = std::filesystem;
  namespace g = zelv_diffusion::sd3::generate;
  auto write = [&](std::string_view repo, std::string_view file, const Tensors& t) {
    EXPECT_TRUE(zt::write_safetensors(put_in_cache(cache, std::string(repo), std::string(file)), t).ok());
  };
  Tensors l, gg, model, vae;
  clip(l, kClipL);
  clip(gg, kClipG);
  put_linear(gg, "text_projection", 24, 24, false);
  write(g::k_aura_clip_repo, "text_encoders/clip_l.safetensors", l);
  write(g::k_aura_clip_repo, "text_encoders/clip_g.safetensors", gg);
  std::vector<Tensors> shards(3);
  t5({&shards[0], &shards[1], &shards[2]}, kPileT5, true);
  for (std::size_t i = 0; i < 3; ++i) write(g::k_pile_t5_repo, g::k_pile_t5_shards[i], shards[i]);
  mmdit(model, "model.diffusion_model", kAuraMMDiT);
  write(g::k_aura_repo, g::k_aura_file, model);
  kl_autoencoder(vae, kSdxlVae);
  write("madebyollin/sdxl-vae-fp16-fix", "diffusion_pytorch_model.safetensors", vae);

  g::RunEnv env;
  env.hub = write_encoder_sources(cache);
  write_pile_t5_sources(cache);
  env.encoder_sizes = {kClipL, kClipG, 48};
  env.mmdit = kAuraMMDiT;
  env.vae = kSdxlVae;
  return env;
}

// The arguments of a small render of "a cat" (48 x 64, 3 steps, seed 11) on
// the CPU, saved at `out`.
inline zelv_diffusion::sd3::generate::ArgsSd3 small_render(const std::filesystem::path& out) {
  zelv_diffusion::sd3::generate::ArgsSd3 a;
  a.prompt = "a cat";
  a.uncond_prompt = "";
  a.height = 64;
  a.width = 48;
  a.steps = 3;
  a.seed = 11;
  a.final_image = out.string();
  a.cpu = true;
  return a;
}

}  // namespace sd3_tiny
