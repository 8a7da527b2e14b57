#include "diffusion/schedulers/utils.hpp"

#include <cmath>
#include <limits>

namespace zelv_diffusion::schedulers::utils {

namespace zt = ::zelv_tensor;

std::vector<double> linspace_values(double start, double stop, std::size_t n) {
  std::vector<double> v;
  if (n == 0) return v;
  if (n == 1) return {start};
  v.reserve(n);
  const double step = (stop - start) / static_cast<double>(n - 1);
  for (std::size_t i = 0; i < n; ++i) v.push_back(start + static_cast<double>(i) * step);
  return v;
}

zelv::Result<zt::Tensor> linspace(double start, double stop, std::size_t n) {
  const auto v = linspace_values(start, stop, n);
  return zt::from_host(std::span<const double>(v), zt::Shape{static_cast<std::int64_t>(v.size())});
}

LinearInterpolator::LinearInterpolator(std::vector<double> xp, std::vector<double> fp)
    : xp_(std::move(xp)), fp_(std::move(fp)) {}

double LinearInterpolator::eval(double x) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  const std::size_t n = xp_.size();
  if (n < 2 || fp_.size() != n) return kNaN;
  if (!(x >= xp_.front() && x <= xp_.back())) return kNaN;  // also NaN x
  std::size_t j = segment_ < n - 1 ? segment_ : 0;
  // The wanted segment: largest j <= n - 2 with xp[j] <= x.
  auto search = [&](std::size_t lo, std::size_t hi) {
    // Invariant: xp[lo] <= x, and hi is past the answer (xp[hi] > x or hi = n - 1).
    while (hi - lo > 1) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (xp_[mid] <= x) lo = mid;
      else hi = mid;
    }
    return lo;
  };
  if (x < xp_[j]) {
    j = search(0, j);
  } else if (x >= xp_[j + 1] && j + 1 < n - 1) {
    j = search(j + 1, n - 1);
  }
  segment_ = j;
  const double width = xp_[j + 1] - xp_[j];
  if (!(width > 0)) return kNaN;
  return fp_[j] + (fp_[j + 1] - fp_[j]) * (x - xp_[j]) / width;
}

}  // namespace zelv_diffusion::schedulers::utils
