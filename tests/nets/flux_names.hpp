// The FLUX transformer's tensor names and shapes (the checkpoint's), for
// the tests' tiny weight files and the benchmarks' random full-size ones.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nets/flux/model.hpp"

namespace flux_weights {

struct Named {
  std::string name;
  std::vector<std::int64_t> shape;
};

// Every tensor of the transformer in construction order.
inline std::vector<Named> names(const zelv_nets::flux::Config& c, bool guidance = false) {
  const std::int64_t h = c.hidden_size, m = c.mlp_width(), d = h / c.num_heads;
  std::vector<Named> out;
  auto lin = [&](const std::string& p, std::int64_t in, std::int64_t o) {
    out.push_back({p + ".weight", {o, in}});
    out.push_back({p + ".bias", {o}});
  };
  lin("img_in", c.in_channels, h);
  lin("txt_in", c.txt_in_dim, h);
  for (std::int64_t i = 0; i < c.num_double_blocks; ++i)
    for (const char* s : {"img", "txt"}) {
      const std::string p = "double_blocks." + std::to_string(i) + "." + s + "_";
      lin(p + "mod.lin", h, 6 * h);
      lin(p + "attn.qkv", h, 3 * h);
      out.push_back({p + "attn.norm.query_norm.scale", {d}});
      out.push_back({p + "attn.norm.key_norm.scale", {d}});
      lin(p + "attn.proj", h, h);
      lin(p + "mlp.0", h, m);
      lin(p + "mlp.2", m, h);
    }
  for (std::int64_t j = 0; j < c.num_single_blocks; ++j) {
    const std::string p = "single_blocks." + std::to_string(j) + ".";
    lin(p + "linear1", h, 3 * h + m);
    lin(p + "linear2", h + m, h);
    out.push_back({p + "norm.query_norm.scale", {d}});
    out.push_back({p + "norm.key_norm.scale", {d}});
    lin(p + "modulation.lin", h, 3 * h);
  }
  lin("time_in.in_layer", 256, h);
  lin("time_in.out_layer", h, h);
  lin("vector_in.in_layer", c.vector_in_dim, h);
  lin("vector_in.out_layer", h, h);
  if (guidance) {
    lin("guidance_in.in_layer", 256, h);
    lin("guidance_in.out_layer", h, h);
  }
  lin("final_layer.linear", h, c.in_channels);
  lin("final_layer.adaLN_modulation.1", h, 2 * h);
  return out;
}

// The 16-channel autoencoder's tensors in the checkpoint naming of FLUX's
// "ae.safetensors" (SD3's files carry the same below "first_stage_model"),
// as ae_names() of the reference script: levels of base x mults, the
// decoder's counted from its output end.
inline std::vector<Named> ae_names(std::int64_t base, const std::vector<std::int64_t>& mults, int res_blocks,
                                   std::int64_t latent) {
  std::vector<Named> out;
  auto conv = [&](const std::string& p, std::int64_t i, std::int64_t o, std::int64_t k) {
    out.push_back({p + ".weight", {o, i, k, k}});
    out.push_back({p + ".bias", {o}});
  };
  auto norm = [&](const std::string& p, std::int64_t c) {
    out.push_back({p + ".weight", {c}});
    out.push_back({p + ".bias", {c}});
  };
  auto resnet = [&](const std::string& p, std::int64_t i, std::int64_t o) {
    norm(p + ".norm1", i);
    conv(p + ".conv1", i, o, 3);
    norm(p + ".norm2", o);
    conv(p + ".conv2", o, o, 3);
    if (i != o) conv(p + ".nin_shortcut", i, o, 1);
  };
  auto mid = [&](const std::string& p, std::int64_t c) {
    resnet(p + ".block_1", c, c);
    norm(p + ".attn_1.norm", c);
    for (const char* k : {"q", "k", "v", "proj_out"}) conv(p + ".attn_1." + k, c, c, 1);
    resnet(p + ".block_2", c, c);
  };
  std::vector<std::int64_t> widths;
  for (auto m : mults) widths.push_back(base * m);
  const int levels = static_cast<int>(widths.size());
  conv("encoder.conv_in", 3, base, 3);
  std::int64_t prev = base;
  for (int i = 0; i < levels; ++i) {
    for (int j = 0; j < res_blocks; ++j)
      resnet("encoder.down." + std::to_string(i) + ".block." + std::to_string(j), j == 0 ? prev : widths[i], widths[i]);
    prev = widths[i];
    if (i < levels - 1) conv("encoder.down." + std::to_string(i) + ".downsample.conv", prev, prev, 3);
  }
  mid("encoder.mid", prev);
  norm("encoder.norm_out", prev);
  conv("encoder.conv_out", prev, 2 * latent, 3);
  std::int64_t run = widths.back();
  conv("decoder.conv_in", latent, run, 3);
  mid("decoder.mid", run);
  for (int i = levels - 1; i >= 0; --i) {
    for (int j = 0; j <= res_blocks; ++j)
      resnet("decoder.up." + std::to_string(i) + ".block." + std::to_string(j), j == 0 ? run : widths[i], widths[i]);
    run = widths[i];
    if (i != 0) conv("decoder.up." + std::to_string(i) + ".upsample.conv", run, run, 3);
  }
  norm("decoder.norm_out", run);
  conv("decoder.conv_out", run, 3, 3);
  return out;
}

}  // namespace flux_weights
