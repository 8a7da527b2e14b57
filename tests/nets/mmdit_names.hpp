// The MMDiT transformer's tensor names and shapes as its loader reads them
// (nets/mmdit.hpp, the checkpoints' names below "model.diffusion_model"),
// made from the configuration, for the benchmarks' random full-size
// weights. The last block's "context_block" is listed with what the loader
// reads of it (q, k, v and its modulation): a file may hold more there,
// which is never read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nets/mmdit.hpp"
#include "tests/nets/flux_names.hpp"

namespace mmdit_weights {

using flux_weights::Named;

// Every tensor of a model of `c` with plain joint blocks (no MMDiT-X ones),
// the heads' q / k RMS norms in every full attention when `qk_norm`.
inline std::vector<Named> names(const zelv_nets::mmdit::MMDiTConfig& c, bool qk_norm) {
  const auto depth = static_cast<std::int64_t>(c.depth), d = static_cast<std::int64_t>(c.head_size);
  const auto p = static_cast<std::int64_t>(c.patch_size), m = static_cast<std::int64_t>(c.pos_embed_max_size);
  const std::int64_t h = d * depth;
  std::vector<Named> out;
  auto lin = [&](const std::string& n, std::int64_t in, std::int64_t o) {
    out.push_back({n + ".weight", {o, in}});
    out.push_back({n + ".bias", {o}});
  };
  out.push_back({"x_embedder.proj.weight", {h, static_cast<std::int64_t>(c.in_channels), p, p}});
  out.push_back({"x_embedder.proj.bias", {h}});
  out.push_back({"pos_embed", {1, m * m, h}});
  lin("t_embedder.mlp.0", static_cast<std::int64_t>(c.frequency_embedding_size), h);
  lin("t_embedder.mlp.2", h, h);
  lin("y_embedder.mlp.0", static_cast<std::int64_t>(c.adm_in_channels), h);
  lin("y_embedder.mlp.2", h, h);
  lin("context_embedder", static_cast<std::int64_t>(c.context_embed_size), h);
  for (std::int64_t i = 0; i < depth; ++i) {
    const std::string b = "joint_blocks." + std::to_string(i) + ".";
    for (const char* stream : {"x_block", "context_block"}) {
      const std::string s = b + stream + ".";
      const bool qkv_only = i + 1 == depth && std::string(stream) == "context_block";
      lin(s + "attn.qkv", h, 3 * h);
      lin(s + "adaLN_modulation.1", h, (qkv_only ? 2 : 6) * h);
      if (qk_norm) {
        out.push_back({s + "attn.ln_q.weight", {d}});
        out.push_back({s + "attn.ln_k.weight", {d}});
      }
      if (qkv_only) continue;
      lin(s + "attn.proj", h, h);
      lin(s + "mlp.fc1", h, 4 * h);
      lin(s + "mlp.fc2", 4 * h, h);
    }
  }
  lin("final_layer.linear", h, p * p * static_cast<std::int64_t>(c.out_channels));
  lin("final_layer.adaLN_modulation.1", h, 2 * h);
  return out;
}

}  // namespace mmdit_weights
