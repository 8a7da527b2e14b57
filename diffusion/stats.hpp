// Whole-tensor statistics the flow samplers print and the SD3 driver uses.
// Pure; callable from any thread.
#pragma once

#include <utility>

#include "core/result.hpp"
#include "tensor/tensor.hpp"

namespace zelv_diffusion::stats {

// Mean of all elements and the population standard deviation about it
// (sqrt of the mean of (x - mean)^2), both as f64.
zelv::Result<std::pair<double, double>> mean_std_dev(const ::zelv_tensor::Tensor& x);

// sqrt(mean over all elements of (x - mean)^2) as a rank-0 tensor, `mean`
// having x's shape.
zelv::Result<::zelv_tensor::Tensor> std_all(const ::zelv_tensor::Tensor& x, const ::zelv_tensor::Tensor& mean);

// std_all with the mean given as one number.
zelv::Result<::zelv_tensor::Tensor> std_all_f(const ::zelv_tensor::Tensor& x, double mean);

}  // namespace zelv_diffusion::stats
