// Tiny SDXL networks in the published layout: CLIP text encoders written
// with the real names from a seeded generator, the UNet and VAE of the tiny
// reference networks (tests/fixtures/nets) written as single files, and the
// SDXL configuration swapped for their settings. For the render tests and
// the benchmarks that run the SDXL route on the CPU.
#pragma once

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "diffusion/sdxl/model_files.hpp"
#include "diffusion/sdxl/run.hpp"
#include "nets/clip.hpp"
#include "tensor/tensor.hpp"
#include "tests/nets/sdxl_settings.hpp"

namespace zelv_test::tiny_sdxl {

inline std::string file_text(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Random f32 values of `shape`, scaled, from a seeded generator.
inline zelv_tensor::Tensor random(zelv_tensor::Generator& g, const zelv_tensor::Shape& shape, double scale) {
  auto t = g.randn(shape, zelv_tensor::DType::F32, zelv_tensor::Device::cpu(), 0.0, scale);
  if (!t.ok()) throw std::runtime_error(t.error());
  return *t;
}

inline void write_or_throw(const std::filesystem::path& path, const std::map<std::string, zelv_tensor::Tensor>& w) {
  auto st = zelv_tensor::write_safetensors(path, w);
  if (!st.ok()) throw std::runtime_error(st.error());
}

// A CLIP text encoder file in the published layout; returns its bytes.
inline std::string clip_file(const zelv_nets::ClipSettings& s, std::uint64_t seed, const std::filesystem::path& dir,
                             const std::string& name) {
  namespace zt = zelv_tensor;
  zt::Generator g(seed);
  std::map<std::string, zt::Tensor> w;
  const std::int64_t e = s.embed_dim, m = s.intermediate_size;
  w["text_model.embeddings.token_embedding.weight"] = random(g, {s.vocab_size, e}, 0.5);
  w["text_model.embeddings.position_embedding.weight"] = random(g, {s.max_position_embeddings, e}, 0.1);
  auto norm = [&](const std::string& p) {
    w[p + ".weight"] = *zt::add(random(g, {e}, 0.1), 1.0);
    w[p + ".bias"] = random(g, {e}, 0.1);
  };
  auto linear = [&](const std::string& p, std::int64_t out, std::int64_t in) {
    w[p + ".weight"] = random(g, {out, in}, 1.0 / std::sqrt(static_cast<double>(in)));
    w[p + ".bias"] = random(g, {out}, 0.05);
  };
  for (std::int64_t i = 0; i < s.num_hidden_layers; ++i) {
    const std::string l = "text_model.encoder.layers." + std::to_string(i);
    for (const char* p : {"q_proj", "k_proj", "v_proj", "out_proj"}) linear(l + ".self_attn." + p, e, e);
    norm(l + ".layer_norm1");
    norm(l + ".layer_norm2");
    linear(l + ".mlp.fc1", m, e);
    linear(l + ".mlp.fc2", e, m);
  }
  norm("text_model.final_layer_norm");
  const std::filesystem::path path = dir / name;
  write_or_throw(path, w);
  return file_text(path);
}

// The tensors of reference fixture files written as one file, optionally
// with one tensor changed by `edit`; returns its bytes.
inline std::string merged_file(const std::vector<std::string>& fixtures, const std::filesystem::path& out,
                               const std::function<void(std::map<std::string, zelv_tensor::Tensor>&)>& edit = nullptr) {
  namespace zt = zelv_tensor;
  std::vector<std::filesystem::path> paths;
  for (const auto& f : fixtures) paths.push_back(std::filesystem::path(ZELV_SOURCE_DIR) / "tests/fixtures/nets" / f);
  auto ws = zt::WeightStore::open(paths, zt::DType::F32);
  if (!ws.ok()) throw std::runtime_error(ws.error());
  std::map<std::string, zt::Tensor> w;
  for (const auto& n : ws->names()) w[n] = *ws->get_unchecked(n);
  if (edit) edit(w);
  write_or_throw(out, w);
  return file_text(out);
}

inline const zelv_nets::ClipSettings kClip1{593, 8, 16, 77, 1, 2, 8, zelv_nets::ClipActivation::QuickGelu};
inline const zelv_nets::ClipSettings kClip2{593, 16, 32, 77, 2, 2, 16, zelv_nets::ClipActivation::Gelu};

// The SDXL configuration with the tiny networks (context 8 + 16 = 24).
inline zelv_diffusion::sdxl::StableDiffusionConfig tiny_config(std::optional<std::uint64_t> h,
                                                               std::optional<std::uint64_t> w,
                                                               std::optional<double> eta,
                                                               const std::optional<std::string>& word) {
  auto c = zelv_diffusion::sdxl::StableDiffusionConfig::sdxl(std::nullopt, h, w, eta, word);
  c.text_encoder.settings = kClip1;
  c.text_encoder_2->settings = kClip2;
  c.autoencoder = {{32, 32}, 1, 4, 32, true, true};
  c.unet = zelv_test::tiny_unet();
  return c;
}

// Every file of a 16-bit render with the default checkpoint, written under
// `work`, handed to `serve(role, bytes)` (the fake Hub's place for it).
inline void make_files(const std::filesystem::path& work,
                       const std::function<void(zelv_diffusion::sdxl::ModelFile, std::string)>& serve) {
  using zelv_diffusion::sdxl::ModelFile;
  const std::string tok =
      file_text(std::filesystem::path(ZELV_SOURCE_DIR) / "tests/fixtures/tokenizer/clip.tokenizer.json");
  serve(ModelFile::Tokenizer, tok);
  serve(ModelFile::Tokenizer2, tok);
  serve(ModelFile::Clip, clip_file(kClip1, 11, work, "clip1.safetensors"));
  serve(ModelFile::Clip2, clip_file(kClip2, 12, work, "clip2.safetensors"));
  serve(ModelFile::Unet, merged_file({"unet-00001-of-00002.safetensors", "unet-00002-of-00002.safetensors"}, work / "unet"));
  serve(ModelFile::Vae, merged_file({"vae.safetensors"}, work / "vae"));
}

}  // namespace zelv_test::tiny_sdxl
