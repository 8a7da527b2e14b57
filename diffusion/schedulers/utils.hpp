// Small numeric utilities of the Stable Diffusion schedulers.
#pragma once

#include <cstddef>
#include <vector>

#include "core/result.hpp"
#include "tensor/tensor.hpp"

namespace zelv_diffusion::schedulers::utils {

// n values start + i * ((stop - start) / (n - 1)), the step computed once and
// the last value computed like the others (not set to stop); n = 1 gives
// [start], n = 0 nothing.
std::vector<double> linspace_values(double start, double stop, std::size_t n);
// The same values as a rank-1 f64 tensor on the CPU.
zelv::Result<::zelv_tensor::Tensor> linspace(double start, double stop, std::size_t n);

// Piecewise-linear interpolation through (xp[i], fp[i]), xp ascending.
// Outside [xp.front(), xp.back()] the value is NaN (no clamping). The segment
// of x is the one with xp[j] <= x < xp[j + 1] (the last segment for
// x == xp.back()); the last segment used is remembered and the search starts
// there, so evaluating neighbouring points in any order is cheap and gives the
// same values as fresh evaluations. A segment of zero width, fewer than two
// abscissae or unequal list lengths give NaN.
class LinearInterpolator {
 public:
  LinearInterpolator(std::vector<double> xp, std::vector<double> fp);
  double eval(double x);
  std::size_t last_segment() const { return segment_; }

 private:
  std::vector<double> xp_;
  std::vector<double> fp_;
  std::size_t segment_ = 0;
};

}  // namespace zelv_diffusion::schedulers::utils
