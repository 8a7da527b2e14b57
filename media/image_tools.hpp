// Image operations of the image tools and of source-image preprocessing, on
// 8-bit pixel buffers. Every rule that is ours to choose is fixed here and
// must stay fixed (tests compare against an independent reference):
//
// - Borders: samples outside the image repeat the nearest edge sample
//   (blur, Canny smoothing and Sobel); the resampler instead drops window
//   taps that fall outside the image and renormalises the remaining weights.
// - Gaussian blur: radius ceil(2 sigma), weights exp(-x^2 / (2 sigma^2))
//   normalised to sum 1; the column pass runs first, then the row pass, the
//   intermediate kept in double precision (no rounding between passes); the
//   result is clamped to 0..255, 1e-6 is added to absorb the rounding error
//   of weights that sum to one, and the fraction is dropped.
// - Canny: smoothing as the blur with sigma 1.4 (radius 3) in double
//   precision without rounding; 3x3 Sobel gradients; magnitude
//   sqrt(gx^2 + gy^2); direction atan2(gy, gx) in degrees folded into
//   [0, 180) and quantised into four sectors: [0, 22.5) and [157.5, 180)
//   compare left and right, [22.5, 67.5) lower-right and upper-left,
//   [67.5, 112.5) up and down, [112.5, 157.5) lower-left and upper-right
//   (y grows downwards); a pixel survives suppression when its magnitude is
//   >= both neighbours (outside the image counts as 0); hysteresis as
//   described at `canny`.
// - Resampling: per axis, output sample i has its centre at (i + 0.5) * r in
//   source coordinates (r = source / target size); the filter is widened by
//   max(r, 1) when downscaling; source sample j gets weight
//   f((j + 0.5 - centre) / max(r, 1)); weights are normalised. Filters:
//   Triangle 1 - |x| (support 1), Catmull-Rom cubic B = 0, C = 0.5 (support
//   2), Gaussian exp(-2 x^2), i.e. sigma 0.5 (support 1.5), Lanczos 3
//   sinc(x) sinc(x / 3) (support 3); Nearest takes source sample
//   min(n - 1, floor((i + 0.5) * r)). The column pass runs first, then the
//   row pass, in double precision; results are rounded half up and clamped.
//   An axis whose size does not change is copied, not filtered.
// - Noise: SplitMix64 seeded with the 64-bit seed; a uniform number is the
//   top 53 bits of one output times 2^-53; normal numbers come in pairs by
//   Box-Muller from u1 = 1 - uniform, u2 = uniform: sqrt(-2 ln u1) cos(2 pi
//   u2), then sqrt(-2 ln u1) sin(2 pi u2).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "media/image_codecs.hpp"
#include "core/result.hpp"

namespace zelv_media::image_tools {

using image_codecs::Image;

// Limits that keep absurd requests from exhausting memory.
inline constexpr uint64_t kMaxOutputBytes = 512ull * 1024 * 1024;  // width x height x 3
inline constexpr uint32_t kMaxKernelRadius = 2048;

// Greyscale by Rec. 709 luma (see image_codecs::to_luma8).
Image luma(const Image& img);

// Canny edge map of an 8-bit grey image: 255 on edges, 0 elsewhere. Pixels
// whose suppressed magnitude is >= `high` start edges; 8-connected pixels
// whose suppressed magnitude is >= `low` continue them, transitively.
zelv::Result<Image> canny(const Image& grey, double low, double high);

// The normalised Gaussian kernel of the blur (2 radius + 1 weights), or the
// error for a sigma that is not finite and > 0 or whose radius exceeds
// kMaxKernelRadius.
zelv::Result<std::vector<double>> gaussian_kernel(double sigma);

// Gaussian blur of an 8-bit image (any channel count).
zelv::Result<Image> gaussian_blur(const Image& img, float sigma);

// Seedable source of normal numbers (see the header comment).
class NormalSource {
 public:
  explicit NormalSource(uint64_t seed) : state_(seed) {}
  uint64_t next_u64();
  double uniform();  // [0, 1)
  double standard_normal();

 private:
  uint64_t state_;
  bool have_spare_ = false;
  double spare_ = 0.0;
};

// Adds one normal sample (mean, stddev) to every sample in row order,
// channels in their order; sums are clamped to 0..255 and truncated.
Image add_noise(const Image& rgb8, NormalSource& source, double mean, double stddev);

// 8-bit RGB with red, green and blue replaced by 255 minus their value.
Image invert(const Image& img);

// 90 degrees clockwise: source (x, y) lands at (height - 1 - y, x).
Image rotate90_cw(const Image& img);

enum class Filter { Nearest, Triangle, CatmullRom, Gaussian, Lanczos3 };

// "Nearest", "Triangle", "CatmullRom", "Gaussian" exactly; anything else is Lanczos 3.
Filter filter_from_name(std::string_view name);

// Checks an output size: both sides >= 1 and width x height x 3 <= 512 MiB.
zelv::Status check_output_size(uint64_t width, uint64_t height);

// Resamples an 8-bit image to exactly width x height; the own size returns
// the image unchanged.
zelv::Result<Image> resize(const Image& img, uint32_t width, uint32_t height, Filter filter);

// Scales keeping the aspect ratio to the smallest size that covers
// width x height (the other side rounded to nearest), then crops the centre
// (offset half the excess, rounded down).
zelv::Result<Image> resize_to_fill(const Image& img, uint32_t width, uint32_t height, Filter filter);

}  // namespace zelv_media::image_tools
