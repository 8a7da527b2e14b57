// What the GPU render tests compare: two 8-bit RGB images of one render,
// made on the CPU and on CUDA device 0, level by level.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "media/files.hpp"

namespace zelv_test {

struct PixelDiff {
  int max = 0;         // the largest difference of one channel, in levels
  double mean = 0;     // the mean difference over every channel value
  double over_2 = 0;   // the share of channel values more than 2 levels apart
};

inline PixelDiff pixel_diff(const std::string& a_path, const std::string& b_path) {
  PixelDiff d;
  auto a = zelv_media::files::load_rgb8(a_path);
  auto b = zelv_media::files::load_rgb8(b_path);
  EXPECT_TRUE(a.ok() && b.ok()) << (a.ok() ? "" : a.error()) << (b.ok() ? "" : b.error());
  if (!a.ok() || !b.ok()) return PixelDiff{255, 255, 1};
  EXPECT_EQ(a->width, b->width);
  EXPECT_EQ(a->height, b->height);
  if (a->data.size() != b->data.size() || a->data.empty()) return PixelDiff{255, 255, 1};
  double sum = 0;
  std::size_t over = 0;
  for (std::size_t i = 0; i < a->data.size(); ++i) {
    const int diff = std::abs(int(a->data[i]) - int(b->data[i]));
    d.max = std::max(d.max, diff);
    sum += diff;
    over += diff > 2;
  }
  d.mean = sum / static_cast<double>(a->data.size());
  d.over_2 = static_cast<double>(over) / static_cast<double>(a->data.size());
  return d;
}

// Tolerances of a CPU-against-GPU render. f32 networks: within 2 levels
// everywhere (the devices differ only in summation order and CUDA's math
// functions). 16-bit networks: the same network rounds its activations to
// f16 (or bf16) after every operation on both devices, and the roundings
// drift apart through the steps; a mean difference of `mean` levels and at
// most `max` levels anywhere.
struct PixelTolerance {
  double mean;
  int max;
};
inline constexpr PixelTolerance k_f32_pixels{0.5, 2};
inline constexpr PixelTolerance k_f16_pixels{1.5, 12};
// bf16 on the GPU against f32 on the CPU (FLUX, Z-Image): bf16 keeps 8 bits
// of mantissa, so the images agree in their broad values only.
inline constexpr PixelTolerance k_bf16_pixels{4.0, 48};

inline void expect_within(const PixelDiff& d, PixelTolerance t) {
  EXPECT_LE(d.mean, t.mean) << "max " << d.max << ", share over 2 levels " << d.over_2;
  EXPECT_LE(d.max, t.max) << "mean " << d.mean << ", share over 2 levels " << d.over_2;
}

}  // namespace zelv_test
