// UNet settings for the network tests and benchmarks: the SDXL values
// (three levels of 320, 640 and 1280 channels, context 2048) and the tiny
// reference network of tests/reference/sdxl_nets.py, which differs only in
// its levels, residual blocks per level and context width.
#pragma once

#include <vector>

#include "nets/unet.hpp"
#include "nets/vae.hpp"

namespace zelv_test {

inline zelv_nets::UNet2DConditionModelSettings unet_settings(std::vector<zelv_nets::UNetBlockSettings> blocks,
                                                             std::int64_t layers_per_block,
                                                             std::int64_t context_width) {
  zelv_nets::UNet2DConditionModelSettings s{};
  s.blocks = std::move(blocks);
  s.layers_per_block = layers_per_block;
  s.group_count = 32;
  s.norm_eps = 1e-5;
  s.context_width = context_width;
  s.downsample_padding = 1;
  s.mid_output_scale = 1.0;
  s.flip_sin_to_cos = true;
  s.frequency_shift = 0.0;
  s.center_input = false;
  s.slice_size = std::nullopt;
  s.linear_projection = true;
  return s;
}

inline zelv_nets::UNet2DConditionModelSettings sdxl_unet() {
  return unet_settings({{320, std::nullopt, 5}, {640, 2, 10}, {1280, 10, 20}}, 2, 2048);
}

inline zelv_nets::UNet2DConditionModelSettings tiny_unet() {
  return unet_settings({{32, std::nullopt, 1}, {32, 1, 2}, {32, 2, 4}}, 1, 24);
}

}  // namespace zelv_test
