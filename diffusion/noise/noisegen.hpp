// Student-t noise: heavy-tailed starting and step noise, clipped to [-5, 5],
// and the standardisation that gives a list of samples a chosen mean and
// deviation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/result.hpp"
#include "tensor/tensor.hpp"

namespace zelv_diffusion::noise {

// Samples are clipped to [-kClip, kClip].
inline constexpr double kClip = 5.0;

// ((v - mean) / deviation) * scale + offset for every value, with the mean
// and the population deviation (divided by n) of the list, both summed in
// list order. An empty list gives an empty list. A list whose values are all
// equal (one value included) has no deviation to divide by: every output is
// `offset`.
std::vector<double> standardize(std::span<const double> values, double scale, double offset);

// d1 * d2 * d3 Student-t samples with `dof` degrees of freedom, in draw
// order, clipped to [-5, 5], from a ChaCha12 stream seeded with `seed` (see
// chacha.hpp and distributions.hpp for the exact generator and samplers).
// Fails when `dof` is below 1 or not finite, or when the count overflows.
zelv::Result<std::vector<double>> student_t_noise(std::size_t d1, std::size_t d2, std::size_t d3,
                                                  std::uint64_t seed, double dof);

// Student-t samples shaped like `like` (which must hold f64) on its device,
// drawn from the device's generator: z from Box-Muller on two uniform
// tensors, a chi-square from the sum of k = trunc(dof) squared Box-Muller
// normals (two fresh uniform tensors each), t = z * sqrt(dof / chi-square),
// then t * scale + loc clipped to [-5, 5]. The first uniform of every
// Box-Muller pair is taken as 1 - u, in (0, 1], so its logarithm is finite.
// Fails when `dof` is below 1 or not finite, and with the tensor library's
// error of any step.
zelv::Result<zelv_tensor::Tensor> gpu_student_t_noise(const zelv_tensor::Tensor& like, double dof, double loc,
                                                      double scale);

}  // namespace zelv_diffusion::noise
