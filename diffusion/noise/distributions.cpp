#include "diffusion/noise/distributions.hpp"

#include <cmath>

namespace zelv_diffusion::noise {

namespace {

constexpr double kZigR = 3.442619855899;
constexpr double kZigV = 9.91256303526217e-3;
constexpr int kZigLayers = 128;

inline double zig_f(double x) { return std::exp(-x * x / 2.0); }

struct ZigTables {
  std::array<double, kZigLayers + 1> x{};
  std::array<double, kZigLayers + 1> f{};
  ZigTables() {
    x[0] = kZigV / zig_f(kZigR);
    x[1] = kZigR;
    for (int i = 1; i < kZigLayers - 1; ++i) x[i + 1] = std::sqrt(-2.0 * std::log(kZigV / x[i] + zig_f(x[i])));
    x[kZigLayers] = 0.0;
    for (int i = 0; i <= kZigLayers; ++i) f[i] = zig_f(x[i]);
  }
};

const ZigTables& zig() {
  static const ZigTables t;
  return t;
}

}  // namespace

const std::array<double, 129>& ziggurat_x() { return zig().x; }

double uniform01(ChaCha12Rng& rng) { return static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53; }

double open01(ChaCha12Rng& rng) { return (static_cast<double>(rng.next_u64() >> 12) + 0.5) * 0x1.0p-52; }

double standard_normal(ChaCha12Rng& rng) {
  const ZigTables& t = zig();
  for (;;) {
    const std::uint64_t w = rng.next_u64();
    const int i = static_cast<int>(w & 0x7f);
    const bool negative = ((w >> 7) & 1) != 0;
    const double u = static_cast<double>(w >> 11) * 0x1.0p-53;
    double x = u * t.x[i];
    if (x < t.x[i + 1]) return negative ? -x : x;
    if (i == 0) {
      double a = 0.0;
      double b = 0.0;
      do {
        a = -std::log(open01(rng)) / kZigR;
        b = -std::log(open01(rng));
      } while (b + b < a * a);
      x = kZigR + a;
      return negative ? -x : x;
    }
    if (t.f[i] + uniform01(rng) * (t.f[i + 1] - t.f[i]) < zig_f(x)) return negative ? -x : x;
  }
}

double exponential(ChaCha12Rng& rng) { return -std::log(open01(rng)); }

double gamma(ChaCha12Rng& rng, double shape, double scale) {
  if (shape == 1.0) return exponential(rng) * scale;
  if (shape < 1.0) {
    const double g = gamma(rng, shape + 1.0, 1.0);
    const double u = open01(rng);
    return g * std::pow(u, 1.0 / shape) * scale;
  }
  const double d = shape - 1.0 / 3.0;
  const double c = 1.0 / std::sqrt(9.0 * d);
  for (;;) {
    double x = 0.0;
    double v = 0.0;
    do {
      x = standard_normal(rng);
      v = 1.0 + c * x;
    } while (v <= 0.0);
    v = v * v * v;
    const double u = open01(rng);
    const double x2 = x * x;
    if (u < 1.0 - 0.0331 * (x2 * x2)) return d * v * scale;
    if (std::log(u) < 0.5 * x2 + d * (1.0 - v + std::log(v))) return d * v * scale;
  }
}

double chi_square(ChaCha12Rng& rng, double dof) {
  if (dof == 1.0) {
    const double z = standard_normal(rng);
    return z * z;
  }
  return gamma(rng, dof / 2.0, 2.0);
}

double student_t(ChaCha12Rng& rng, double dof) {
  const double z = standard_normal(rng);
  const double x = chi_square(rng, dof);
  return z * std::sqrt(dof / x);
}

}  // namespace zelv_diffusion::noise
