#include "diffusion/noise/noisegen.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "diffusion/noise/chacha.hpp"
#include "diffusion/noise/distributions.hpp"

namespace zelv_diffusion::noise {

namespace zt = zelv_tensor;

namespace {

zelv::Status check_dof(const char* op, double dof) {
  if (!std::isfinite(dof) || dof < 1.0)
    return zelv::err(std::string(op) + ": degrees of freedom must be a finite number of at least 1, got " +
                     std::to_string(dof));
  return {};
}

// One standard normal tensor by the cosine half of Box-Muller.
zelv::Result<zt::Tensor> box_muller(const zt::Tensor& like) {
  constexpr double kTwoPi = 6.283185307179586;
  ZELV_TRY(auto u1, zt::rand_uniform(like.shape(), zt::DType::F64, like.device()));
  ZELV_TRY(auto u2, zt::rand_uniform(like.shape(), zt::DType::F64, like.device()));
  ZELV_TRY(auto u1_open, zt::affine(u1, -1.0, 1.0));  // 1 - u, in (0, 1]
  ZELV_TRY(auto ln_u1, zt::log(u1_open));
  ZELV_TRY(auto r2, zt::mul(ln_u1, -2.0));
  ZELV_TRY(auto r, zt::sqrt(r2));
  ZELV_TRY(auto angle, zt::mul(u2, kTwoPi));
  ZELV_TRY(auto c, zt::cos(angle));
  return zt::mul(r, c);
}

}  // namespace

std::vector<double> standardize(std::span<const double> values, double scale, double offset) {
  std::vector<double> out;
  if (values.empty()) return out;
  out.reserve(values.size());
  const bool constant =
      std::all_of(values.begin(), values.end(), [&](double v) { return v == values.front(); });
  if (constant) {
    out.assign(values.size(), offset);
    return out;
  }
  const double n = static_cast<double>(values.size());
  double sum = 0.0;
  for (double v : values) sum += v;
  const double mean = sum / n;
  double ss = 0.0;
  for (double v : values) ss += (v - mean) * (v - mean);
  const double deviation = std::sqrt(ss / n);
  for (double v : values) out.push_back(((v - mean) / deviation) * scale + offset);
  return out;
}

zelv::Result<std::vector<double>> student_t_noise(std::size_t d1, std::size_t d2, std::size_t d3,
                                                  std::uint64_t seed, double dof) {
  ZELV_CHECK(check_dof("student_t_noise", dof));
  std::size_t n = 0;
  if (__builtin_mul_overflow(d1, d2, &n) || __builtin_mul_overflow(n, d3, &n) ||
      n > std::numeric_limits<std::size_t>::max() / sizeof(double))
    return zelv::err("student_t_noise: sample count " + std::to_string(d1) + " x " + std::to_string(d2) + " x " +
                     std::to_string(d3) + " is too large");
  auto rng = ChaCha12Rng::from_seed_u64(seed);
  std::vector<double> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(std::clamp(student_t(rng, dof), -kClip, kClip));
  return out;
}

zelv::Result<zt::Tensor> gpu_student_t_noise(const zt::Tensor& like, double dof, double loc, double scale) {
  ZELV_CHECK(check_dof("gpu_student_t_noise", dof));
  if (!like.defined()) return zelv::err("gpu_student_t_noise: undefined tensor");
  if (like.dtype() != zt::DType::F64)
    return zelv::err("gpu_student_t_noise: expected an f64 tensor, got " + std::string(zt::dtype_name(like.dtype())));
  ZELV_TRY(auto z, box_muller(like));
  ZELV_TRY(auto acc, zt::zeros_like(like));
  // dof is finite and at least 1 here, so the conversion cannot overflow
  // below the int32 range; saturate above it.
  const auto k = dof >= 2147483647.0 ? std::int32_t{2147483647} : static_cast<std::int32_t>(dof);
  for (std::int32_t i = 0; i < k; ++i) {
    ZELV_TRY(auto g, box_muller(like));
    ZELV_TRY(auto g2, zt::sqr(g));
    ZELV_TRY(auto next, zt::add(acc, g2));
    acc = std::move(next);
  }
  ZELV_TRY(auto dof_t, zt::full_like(like, dof));
  ZELV_TRY(auto ratio, zt::div(dof_t, acc));
  ZELV_TRY(auto root, zt::sqrt(ratio));
  ZELV_TRY(auto t, zt::mul(z, root));
  ZELV_TRY(auto scale_t, zt::full_like(like, scale));
  ZELV_TRY(auto loc_t, zt::full_like(like, loc));
  ZELV_TRY(auto scaled, zt::mul(t, scale_t));
  ZELV_TRY(auto shifted, zt::add(scaled, loc_t));
  return zt::clamp(shifted, -kClip, kClip);
}

}  // namespace zelv_diffusion::noise
