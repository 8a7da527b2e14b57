// The tiny Z-Image transformer of the network tests: the published layout
// at a width of 48, two layers and two refiner layers.
#pragma once

#include "nets/zimage/dit.hpp"

namespace zelv_test {

inline zelv_nets::zimage::DiTConfig tiny_zimage_dit() {
  zelv_nets::zimage::DiTConfig c;
  c.patch_size = 2;
  c.f_patch_size = 1;
  c.in_channels = 16;
  c.dim = 48;
  c.n_layers = 2;
  c.n_refiner_layers = 2;
  c.n_heads = 2;
  c.n_kv_heads = 2;
  c.norm_eps = 1e-5;
  c.qk_norm = true;
  c.cap_feat_dim = 40;
  c.rope_theta = 256.0;
  c.t_scale = 1000.0;
  c.axes_dims = {8, 8, 8};
  c.axes_lens = {128, 64, 64};
  return c;
}

}  // namespace zelv_test
