/*
 * Turns decoded images into new ones: edge maps, blurs, noise, inversion, quarter turns and
 * resampled sizes. Most operations first bring the input to 8-bit samples, then read the channel
 * count from that converted copy, since it can differ from the source. Blur and edge detection
 * share one kernel builder and one filter loop. Resizing instead works out a list of weights per
 * axis and applies them rows first. Fractional results stay in double until the last step, which
 * clamps before casting to a byte.
 */
#include "media/image_tools.hpp"

#include <algorithm>
#include <cmath>
#include <new>

#include <fmt/format.h>

namespace zelv_media::image_tools {

using image_codecs::SampleType;

namespace {

constexpr double kPi = 3.14159265358979323846;

// Widening w before multiplying keeps the byte count from wrapping in 32 bits. The zero fill
// matters to canny, which reads 0 as "not reached yet".
Image blank(uint32_t w, uint32_t h, uint8_t channels) {
  Image img;
  img.width = w;
  img.height = h;
  img.channels = channels;
  img.type = SampleType::U8;
  img.data.assign(size_t(w) * h * channels, 0);
  return img;
}

// 8-bit input keeps its channel count; other sample types become RGB from three channels up and
// grey below that.
Image as_u8(const Image& img) {
  if (img.type == SampleType::U8) return img;
  return img.channels >= 3 ? image_codecs::to_rgb8(img) : image_codecs::to_luma8(img);
}

// Pins an index to 0..n-1, which is how edge samples get repeated: with n = 5, -2 gives 0 and 7
// gives 4. n must be at least 1.
size_t clampi(int64_t v, size_t n) { return size_t(std::clamp<int64_t>(v, 0, int64_t(n) - 1)); }

// Separable filtering with edge repetition: column pass then row pass, one
// row of doubles in between. `emit` receives each finished output row.
template <class Emit>
void separable(const double* src, size_t w, size_t h, size_t c, const std::vector<double>& k, Emit emit) {
  // The kernel length must be odd so that it has a middle weight: 7 weights give r = 3, addressed
  // as t = -3..3.
  const int64_t r = int64_t(k.size() / 2);
  std::vector<double> col(w * c), row(w * c);
  for (size_t y = 0; y < h; ++y) {
    std::fill(col.begin(), col.end(), 0.0);
    for (int64_t t = -r; t <= r; ++t) {
      const double wt = k[size_t(t + r)];
      const double* s = src + clampi(int64_t(y) + t, h) * w * c;
      for (size_t i = 0; i < w * c; ++i) col[i] += wt * s[i];
    }
    for (size_t x = 0; x < w; ++x)
      for (size_t ch = 0; ch < c; ++ch) {
        double acc = 0.0;
        for (int64_t t = -r; t <= r; ++t) acc += k[size_t(t + r)] * col[clampi(int64_t(x) + t, w) * c + ch];
        row[x * c + ch] = acc;
      }
    // The same buffer is overwritten for the next y, so emit has to copy out what it needs before
    // it returns.
    emit(y, row);
  }
}

}  // namespace

Image luma(const Image& img) { return image_codecs::to_luma8(img); }

zelv::Result<std::vector<double>> gaussian_kernel(double sigma) {
  // Written as a negation so that NaN, which fails every comparison, is refused too.
  if (!(sigma > 0.0)) return zelv::err("sigma must be > 0.0");
  const double radius = std::ceil(2.0 * sigma);
  // Checked while still a double, because casting an infinite or huge radius to an integer is
  // undefined. Sigma 1.4 gives ceil(2.8) = 3 and so 7 weights; sigma 1024 just reaches the limit
  // of 2048.
  if (!std::isfinite(radius) || radius > double(kMaxKernelRadius))
    return zelv::err(fmt::format("sigma {} is too large: the kernel radius may be at most {}", sigma, kMaxKernelRadius));
  const int64_t r = int64_t(radius);
  std::vector<double> k(size_t(2 * r + 1));
  double sum = 0.0;
  for (int64_t x = -r; x <= r; ++x) {
    const double v = std::exp(-double(x * x) / (2.0 * sigma * sigma));
    k[size_t(x + r)] = v;
    sum += v;
  }
  // Dividing by the sum makes up for the cut-off tails, so a flat area keeps its brightness.
  for (double& v : k) v /= sum;
  return k;
}

zelv::Result<Image> gaussian_blur(const Image& src, float sigma) {
  ZELV_TRY(auto k, gaussian_kernel(double(sigma)));
  const Image img = as_u8(src);
  try {
    const size_t w = img.width, h = img.height, c = img.channels;
    std::vector<double> in(img.data.begin(), img.data.end());
    Image out = blank(img.width, img.height, img.channels);
    separable(in.data(), w, h, c, k, [&](size_t y, const std::vector<double>& row) {
      // The cast drops the fraction, so without the small addend a flat area of 200 that sums to
      // 199.9999999999 would come out as 199.
      for (size_t i = 0; i < w * c; ++i) out.data[y * w * c + i] = uint8_t(std::clamp(row[i] + 1e-6, 0.0, 255.0));
    });
    return out;
  } catch (const std::bad_alloc&) {
    return zelv::err("not enough memory to blur the image");
  }
}

zelv::Result<Image> canny(const Image& src, double low, double high) {
  const Image grey = src.channels == 1 && src.type == SampleType::U8 ? src : image_codecs::to_luma8(src);
  try {
    const size_t w = grey.width, h = grey.height;
    ZELV_TRY(auto k, gaussian_kernel(1.4));
    std::vector<double> in(grey.data.begin(), grey.data.end());
    // The whole smoothed image is kept, unrounded, because the gradient at a pixel needs the rows
    // above and below it.
    std::vector<double> s(w * h);
    separable(in.data(), w, h, 1, k, [&](size_t y, const std::vector<double>& row) { std::copy(row.begin(), row.end(), s.begin() + ptrdiff_t(y * w)); });
    // Each buffer of doubles takes 8 bytes per pixel, so every stage drops its input before the
    // next one allocates, to hold down peak memory.
    in.clear();
    in.shrink_to_fit();

    std::vector<double> mag(w * h);
    std::vector<uint8_t> sector(w * h);
    auto S = [&](int64_t x, int64_t y) { return s[clampi(y, h) * w + clampi(x, w)]; };
    for (size_t y = 0; y < h; ++y)
      for (size_t x = 0; x < w; ++x) {
        const int64_t X = int64_t(x), Y = int64_t(y);
        // gx is positive when the image gets brighter to the right, gy when it gets brighter
        // downwards. S clamps its coordinates, so border pixels need no special case.
        const double gx = (S(X + 1, Y - 1) + 2.0 * S(X + 1, Y) + S(X + 1, Y + 1)) - (S(X - 1, Y - 1) + 2.0 * S(X - 1, Y) + S(X - 1, Y + 1));
        const double gy = (S(X - 1, Y + 1) + 2.0 * S(X, Y + 1) + S(X + 1, Y + 1)) - (S(X - 1, Y - 1) + 2.0 * S(X, Y - 1) + S(X + 1, Y - 1));
        mag[y * w + x] = std::sqrt(gx * gx + gy * gy);
        double a = std::atan2(gy, gx) * 180.0 / kPi;
        // Opposite gradients compare the same two neighbours, so half a turn is folded away: -135
        // becomes 45, sector 1. An angle of exactly 180 lands in sector 0 through the second test.
        if (a < 0.0) a += 180.0;
        uint8_t q;
        if (a < 22.5 || a >= 157.5) q = 0;
        else if (a < 67.5) q = 1;
        else if (a < 112.5) q = 2;
        else q = 3;
        sector[y * w + x] = q;
      }
    s.clear();
    s.shrink_to_fit();

    // Row q holds the x and y offsets of the two neighbours along the gradient for sector q. The
    // columns of dx and dy belong together: q = 1 gives (1, 1) and (-1, -1).
    static const int dx[4][2] = {{-1, 1}, {1, -1}, {0, 0}, {-1, 1}};
    static const int dy[4][2] = {{0, 0}, {1, -1}, {-1, 1}, {1, -1}};
    auto M = [&](int64_t x, int64_t y) -> double {
      if (x < 0 || y < 0 || x >= int64_t(w) || y >= int64_t(h)) return 0.0;
      return mag[size_t(y) * w + size_t(x)];
    };
    // 0: below low, 1: weak, 2: strong.
    std::vector<uint8_t> cls(w * h, 0);
    for (size_t y = 0; y < h; ++y)
      for (size_t x = 0; x < w; ++x) {
        const uint8_t q = sector[y * w + x];
        const double m = mag[y * w + x];
        const double n1 = M(int64_t(x) + dx[q][0], int64_t(y) + dy[q][0]);
        const double n2 = M(int64_t(x) + dx[q][1], int64_t(y) + dy[q][1]);
        // Ties survive, so magnitudes 5, 9, 9, 5 along the gradient keep both nines. A strict
        // comparison on both sides would erase such an edge altogether.
        const double v = (m >= n1 && m >= n2) ? m : 0.0;
        cls[y * w + x] = v >= high ? 2 : v >= low ? 1 : 0;
      }
    mag.clear();
    mag.shrink_to_fit();
    sector.clear();
    sector.shrink_to_fit();

    Image out = blank(grey.width, grey.height, 1);
    std::vector<size_t> stack;
    for (size_t i = 0; i < w * h; ++i) {
      // Only strong pixels start a fill; weak ones with no chain to a strong pixel stay 0. Strong
      // pixels already reached by an earlier fill are skipped.
      if (cls[i] != 2 || out.data[i]) continue;
      out.data[i] = 255;
      stack.push_back(i);
      while (!stack.empty()) {
        const size_t p = stack.back();
        stack.pop_back();
        // Turns the flat index back into coordinates: with w = 10, index 23 is x = 3, y = 2. The
        // bounds test below needs them, as a flat index alone would step from the end of one row
        // into the next.
        const int64_t px = int64_t(p % w), py = int64_t(p / w);
        for (int oy = -1; oy <= 1; ++oy)
          for (int ox = -1; ox <= 1; ++ox) {
            const int64_t nx = px + ox, ny = py + oy;
            if (nx < 0 || ny < 0 || nx >= int64_t(w) || ny >= int64_t(h)) continue;
            const size_t n = size_t(ny) * w + size_t(nx);
            // The output doubles as the visited mark. Setting it before the push means a pixel
            // enters the stack at most once, which bounds the stack and ends the loop.
            if (cls[n] >= 1 && !out.data[n]) {
              out.data[n] = 255;
              stack.push_back(n);
            }
          }
      }
    }
    return out;
  } catch (const std::bad_alloc&) {
    return zelv::err("not enough memory to find the edges of the image");
  }
}

// The state moves on by a fixed step and the mixing works on a copy, so the scrambled value never
// feeds back. Unsigned wrap-around is part of the arithmetic.
uint64_t NormalSource::next_u64() {
  state_ += 0x9E3779B97F4A7C15ull;
  uint64_t z = state_;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The shift leaves 53 bits, which a double holds exactly, so the largest result is 1 - 2^-53 and
// never 1.
double NormalSource::uniform() { return double(next_u64() >> 11) * 0x1.0p-53; }

// Uses two uniform numbers on every other call and returns the stored second value in between. The
// order of draws decides the sequence a seed produces.
double NormalSource::standard_normal() {
  if (have_spare_) {
    have_spare_ = false;
    return spare_;
  }
  // Moves the range from [0, 1) to (0, 1], since the logarithm of 0 would be infinite.
  const double u1 = 1.0 - uniform();
  const double u2 = uniform();
  const double r = std::sqrt(-2.0 * std::log(u1));
  spare_ = r * std::sin(2.0 * kPi * u2);
  have_spare_ = true;
  return r * std::cos(2.0 * kPi * u2);
}

// The source is advanced by one normal number per sample, so a second image drawn from it
// continues the sequence. Truncation makes 100 with noise -0.3 into 99, but with +0.3 it stays
// 100.
Image add_noise(const Image& src, NormalSource& source, double mean, double stddev) {
  Image out = as_u8(src);
  for (uint8_t& v : out.data) {
    const double x = double(v) + (mean + stddev * source.standard_normal());
    v = uint8_t(std::clamp(x, 0.0, 255.0));
  }
  return out;
}

Image invert(const Image& img) {
  Image out = image_codecs::to_rgb8(img);
  for (uint8_t& v : out.data) v = uint8_t(255 - v);
  return out;
}

Image rotate90_cw(const Image& src) {
  const Image img = as_u8(src);
  const size_t w = img.width, h = img.height, c = img.channels;
  Image out = blank(img.height, img.width, img.channels);
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      // The output is h wide, hence the stride oy * h below. In an image 3 wide and 2 high, the
      // top left pixel goes to x = 1, y = 0, the top right corner.
      const size_t ox = h - 1 - y, oy = x;
      std::copy_n(img.data.data() + (y * w + x) * c, c, out.data.data() + (oy * h + ox) * c);
    }
  return out;
}

Filter filter_from_name(std::string_view name) {
  if (name == "Nearest") return Filter::Nearest;
  if (name == "Triangle") return Filter::Triangle;
  if (name == "CatmullRom") return Filter::CatmullRom;
  if (name == "Gaussian") return Filter::Gaussian;
  return Filter::Lanczos3;
}

zelv::Status check_output_size(uint64_t width, uint64_t height) {
  if (width < 1 || height < 1) return zelv::err(fmt::format("output size {}x{}: width and height must be at least 1", width, height));
  // Dividing the limit avoids a product that could wrap. For 20000x10000, 178956970 / 10000 is
  // 17895, so the width is refused.
  if (width > kMaxOutputBytes / 3 / height)
    return zelv::err(fmt::format("output size {}x{} is too large: at most {} bytes of RGB pixels are allowed", width, height, kMaxOutputBytes));
  return {};
}

namespace {

double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double a = kPi * x;
  return std::sin(a) / a;
}

// Cubic and Lanczos weights go negative in places (the cubic is -0.0625 at 1.5), so resampled sums
// can leave 0..255. Nearest never gets here from axis_taps, which handles it earlier.
double filter_value(Filter f, double x) {
  const double ax = std::fabs(x);
  switch (f) {
    case Filter::Triangle: return ax < 1.0 ? 1.0 - ax : 0.0;
    case Filter::CatmullRom:
      if (ax < 1.0) return 1.5 * ax * ax * ax - 2.5 * ax * ax + 1.0;
      if (ax < 2.0) return -0.5 * ax * ax * ax + 2.5 * ax * ax - 4.0 * ax + 2.0;
      return 0.0;
    case Filter::Gaussian: return ax < 1.5 ? std::exp(-2.0 * x * x) : 0.0;
    case Filter::Lanczos3: return ax < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0;
    case Filter::Nearest: return 0.0;
  }
  return 0.0;
}

// These must match the cut-offs in filter_value: a smaller value would lose taps, a larger one
// only adds zeros.
double filter_support(Filter f) {
  switch (f) {
    case Filter::Triangle: return 1.0;
    case Filter::CatmullRom: return 2.0;
    case Filter::Gaussian: return 1.5;
    case Filter::Lanczos3: return 3.0;
    case Filter::Nearest: return 0.0;
  }
  return 0.0;
}

// Weight w[k] belongs to source sample first + k, and the run stays inside the source axis.
struct Taps {
  size_t first = 0;
  std::vector<double> w;
};

// Weights of every output sample along one axis.
std::vector<Taps> axis_taps(size_t n_src, size_t n_dst, Filter f) {
  std::vector<Taps> taps(n_dst);
  const double ratio = double(n_src) / double(n_dst);
  // Tested before the filter, because a filter such as Gaussian would soften an axis even at equal
  // size.
  if (n_src == n_dst) {
    for (size_t i = 0; i < n_dst; ++i) taps[i] = Taps{i, {1.0}};
    return taps;
  }
  if (f == Filter::Nearest) {
    for (size_t i = 0; i < n_dst; ++i)
      taps[i] = Taps{std::min(n_src - 1, size_t(std::floor((double(i) + 0.5) * ratio))), {1.0}};
    return taps;
  }
  const double scale = std::max(ratio, 1.0);
  const double support = filter_support(f) * scale;
  for (size_t i = 0; i < n_dst; ++i) {
    const double center = (double(i) + 0.5) * ratio;
    // Sample j has its centre at j + 0.5, hence the extra 0.5. Going from 4 to 2 with Triangle,
    // output 0 has centre 1 and support 2, so lo = 0 and hi = 3; the weights 0.75, 0.75, 0.25, 0
    // are then divided by 1.75.
    const int64_t lo = std::max<int64_t>(0, int64_t(std::floor(center - support - 0.5)));
    const int64_t hi = std::min<int64_t>(int64_t(n_src) - 1, int64_t(std::ceil(center + support - 0.5)));
    Taps t;
    t.first = size_t(lo);
    double sum = 0.0;
    for (int64_t j = lo; j <= hi; ++j) {
      const double v = filter_value(f, (double(j) + 0.5 - center) / scale);
      t.w.push_back(v);
      sum += v;
    }
    // Normalising would divide by zero here, so the sample under the centre is taken alone.
    if (sum == 0.0) {
      t = Taps{std::min(n_src - 1, size_t(std::floor(center))), {1.0}};
    } else {
      for (double& v : t.w) v /= sum;
    }
    taps[i] = std::move(t);
  }
  return taps;
}

}  // namespace

zelv::Result<Image> resize(const Image& src, uint32_t width, uint32_t height, Filter filter) {
  ZELV_CHECK(check_output_size(width, height));
  if (src.width == 0 || src.height == 0) return zelv::err("cannot resize an image without pixels");
  const Image img = as_u8(src);
  if (width == img.width && height == img.height) return img;
  try {
    const size_t c = img.channels, sw = img.width;
    const auto tv = axis_taps(img.height, height, filter);
    const auto th = axis_taps(img.width, width, filter);
    Image out = blank(width, height, img.channels);
    std::vector<double> col(sw * c);
    // Blends source rows into one row at source width, then filters that row sideways, so just one
    // intermediate row is held.
    for (size_t y = 0; y < height; ++y) {
      std::fill(col.begin(), col.end(), 0.0);
      for (size_t k = 0; k < tv[y].w.size(); ++k) {
        const double wt = tv[y].w[k];
        const uint8_t* s = img.data.data() + (tv[y].first + k) * sw * c;
        for (size_t i = 0; i < sw * c; ++i) col[i] += wt * double(s[i]);
      }
      for (size_t x = 0; x < width; ++x)
        for (size_t ch = 0; ch < c; ++ch) {
          double acc = 0.0;
          for (size_t k = 0; k < th[x].w.size(); ++k) acc += th[x].w[k] * col[(th[x].first + k) * c + ch];
          out.data[(y * width + x) * c + ch] = uint8_t(std::clamp(std::floor(acc + 0.5), 0.0, 255.0));
        }
    }
    return out;
  } catch (const std::bad_alloc&) {
    return zelv::err("not enough memory to resize the image");
  }
}

zelv::Result<Image> resize_to_fill(const Image& img, uint32_t width, uint32_t height, Filter filter) {
  ZELV_CHECK(check_output_size(width, height));
  if (img.width == 0 || img.height == 0) return zelv::err("cannot resize an image without pixels");
  const double rw = double(width) / img.width, rh = double(height) / img.height;
  uint64_t nw, nh;
  // The larger ratio makes both sides cover the target. 400x300 into 100x100 has ratios 0.25 and
  // 0.333, so it scales to 133x100 and the crop starts at x = 16. The max keeps rounding from
  // leaving a side short, which would make the unsigned crop offset wrap.
  if (rw >= rh) {
    nw = width;
    nh = std::max<uint64_t>(height, uint64_t(std::llround(double(img.height) * rw)));
  } else {
    nh = height;
    nw = std::max<uint64_t>(width, uint64_t(std::llround(double(img.width) * rh)));
  }
  // A small target can still need a huge intermediate: 10000x1 into 1000x1000 would scale to
  // 10000000x1000. The check also has to precede the narrowing to 32 bits.
  ZELV_CHECK(check_output_size(nw, nh));
  ZELV_TRY(Image scaled, resize(img, uint32_t(nw), uint32_t(nh), filter));
  if (nw == width && nh == height) return scaled;
  const size_t ox = (nw - width) / 2, oy = (nh - height) / 2, c = scaled.channels;
  Image out = blank(width, height, scaled.channels);
  for (size_t y = 0; y < height; ++y)
    std::copy_n(scaled.data.data() + ((oy + y) * nw + ox) * c, size_t(width) * c, out.data.data() + y * width * c);
  return out;
}

}  // namespace zelv_media::image_tools
