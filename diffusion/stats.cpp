#include "diffusion/stats.hpp"

namespace zelv_diffusion::stats {

namespace zt = ::zelv_tensor;

zelv::Result<zt::Tensor> std_all(const zt::Tensor& x, const zt::Tensor& mean) {
  ZELV_TRY(auto d, zt::sub(x, mean));
  ZELV_TRY(auto sq, zt::sqr(d));
  ZELV_TRY(auto m, zt::mean_all(sq));
  return zt::sqrt(m);
}

zelv::Result<zt::Tensor> std_all_f(const zt::Tensor& x, double mean) {
  ZELV_TRY(auto full, zt::full_like(x, mean));
  return std_all(x, full);
}

zelv::Result<std::pair<double, double>> mean_std_dev(const zt::Tensor& x) {
  ZELV_TRY(auto m, zt::mean_all(x));
  ZELV_TRY(double mean, zt::to_scalar(m));
  ZELV_TRY(auto s, std_all_f(x, mean));
  ZELV_TRY(double sd, zt::to_scalar(s));
  return std::pair{mean, sd};
}

}  // namespace zelv_diffusion::stats
