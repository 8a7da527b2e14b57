#include "diffusion/flow.hpp"

#include <cmath>
#include <limits>

#include "diffusion/limits.hpp"

namespace zelv_diffusion::flow {

namespace zt = ::zelv_tensor;

zelv::Result<std::vector<double>> get_schedule(std::uint64_t num_steps, std::optional<ScheduleShift> shift) {
  ZELV_CHECK(limits::check_schedule_steps(num_steps));
  std::vector<double> ts;
  ts.reserve(num_steps + 1);
  const double n = static_cast<double>(num_steps);
  for (std::uint64_t v = num_steps + 1; v-- > 0;) ts.push_back(static_cast<double>(v) / n);
  if (!shift) return ts;
  const double m = (shift->max_shift - shift->base_shift) / 3840.0;
  const double mu = (m * -256.0 + shift->base_shift) + static_cast<double>(shift->seq_len) * m;
  const double e = std::exp(mu);
  for (double& t : ts) t = e / (((1.0 / t) + (-1.0)) + e);
  return ts;
}

zelv::Result<zt::Tensor> pack(const zt::Tensor& latent) {
  if (latent.rank() != 4)
    return zelv::err("pack: expected a latent of rank 4 (batch, channels, height, width), got shape " +
                     latent.shape().to_string());
  const std::int64_t b = latent.dim(0), c = latent.dim(1), h = latent.dim(2), w = latent.dim(3);
  ZELV_TRY(auto x, zt::reshape(latent, {b, c, h / 2, 2, w / 2, 2}));
  ZELV_TRY(auto p, zt::permute(x, {0, 2, 4, 1, 3, 5}));
  return zt::reshape(p, {b, ((h / 2) * w) / 2, c * 4});
}

zelv::Result<zt::Tensor> unpack(const zt::Tensor& packed, std::uint64_t height, std::uint64_t width) {
  if (packed.rank() != 3)
    return zelv::err("unpack: expected a token sequence of rank 3 (batch, tokens, features), got shape " +
                     packed.shape().to_string());
  // Sizes beyond what a tensor extent can hold cannot match any tensor.
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 4);
  if (height > kMax || width > kMax)
    return zelv::err("unpack: image size " + std::to_string(height) + "x" + std::to_string(width) + " is too large");
  const std::int64_t b = packed.dim(0), f = packed.dim(2);
  const auto hp = static_cast<std::int64_t>(height / 16 + (height % 16 != 0));
  const auto wp = static_cast<std::int64_t>(width / 16 + (width % 16 != 0));
  const std::int64_t c = f / 4;
  if (packed.dim(1) != hp * wp || f != c * 4)
    return zelv::err("unpack: a token sequence of shape " + packed.shape().to_string() + " does not fit an image of " +
                     std::to_string(height) + "x" + std::to_string(width) + " pixels (" + std::to_string(hp * wp) +
                     " tokens of 4 x channels features)");
  ZELV_TRY(auto x, zt::reshape(packed, {b, hp, wp, c, 2, 2}));
  ZELV_TRY(auto p, zt::permute(x, {0, 3, 1, 4, 2, 5}));
  return zt::reshape(p, {b, c, hp * 2, wp * 2});
}

}  // namespace zelv_diffusion::flow
