// Samplers over the ChaCha12 stream. Every sampler is fixed as written here;
// changing any detail (bit use, table, order of draws) changes the noise of
// stored renders.
//
// Uniform numbers, from one 64-bit draw `w` (chacha.hpp):
// - uniform01 = (w >> 11) * 2^-53, in [0, 1);
// - open01    = ((w >> 12) + 0.5) * 2^-52, in (0, 1) (never 0, so its
//   logarithm is finite).
//
// Standard normal: Ziggurat method with 128 layers and the constants of
// Marsaglia and Tsang (2000), R = 3.442619855899, V = 9.91256303526217e-3,
// in the double-precision form with a virtual base-strip width:
// - f(x) = exp(-x^2 / 2); X[0] = V / f(R), X[1] = R,
//   X[i+1] = sqrt(-2 ln(V / X[i] + f(X[i]))) for i = 1 .. 126, X[128] = 0;
//   F[i] = f(X[i]).
// - One attempt draws w: layer i = w & 127, sign = bit 7 of w (set: negative),
//   u = (w >> 11) * 2^-53, x = u * X[i].
//   * x < X[i+1]: accept x.
//   * layer 0 (beyond R): tail by Marsaglia's method: repeat a = -ln(open01)
//     / R, b = -ln(open01) until b + b >= a * a; accept R + a.
//   * otherwise: accept x when F[i] + uniform01 * (F[i+1] - F[i]) < f(x),
//     else start a new attempt.
//   The accepted value gets the sign.
//
// Exponential (mean 1): -ln(open01).
//
// Gamma(shape, scale), Marsaglia and Tsang (2000):
// - shape == 1: exponential * scale;
// - shape < 1: g = gamma(shape + 1, 1) first, then u = open01;
//   g * u^(1 / shape) * scale;
// - shape > 1: d = shape - 1/3, c = 1 / sqrt(9 d); repeat: draw normals x
//   until v = 1 + c x > 0; v = v^3 (as v * v * v); u = open01; accept when
//   u < 1 - 0.0331 (x^2)^2, or when ln u < x^2 / 2 + d (1 - v + ln v);
//   the value is d v * scale.
//
// Chi-square(k): k == 1: z * z of one normal; otherwise gamma(k / 2, 2).
// Student-t(k): first a normal z, then a chi-square x; z * sqrt(k / x).
#pragma once

#include <array>
#include <cstdint>

#include "diffusion/noise/chacha.hpp"

namespace zelv_diffusion::noise {

double uniform01(ChaCha12Rng& rng);
double open01(ChaCha12Rng& rng);
double standard_normal(ChaCha12Rng& rng);
double exponential(ChaCha12Rng& rng);
// shape > 0 and scale > 0, finite (the caller checks).
double gamma(ChaCha12Rng& rng, double shape, double scale);
// dof > 0, finite.
double chi_square(ChaCha12Rng& rng, double dof);
double student_t(ChaCha12Rng& rng, double dof);

// The Ziggurat table X[0..128] described above (for tests and tools).
const std::array<double, 129>& ziggurat_x();

}  // namespace zelv_diffusion::noise
