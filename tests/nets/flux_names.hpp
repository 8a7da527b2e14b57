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

}  // namespace flux_weights
