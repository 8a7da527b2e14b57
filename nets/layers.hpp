// Basic layers shared by the networks: linear, 2-D convolution, group and
// layer normalisation. Each reads its tensors "<prefix>.weight" and
// "<prefix>.bias" from a weight store with the shape its arguments imply, so
// a missing or misshapen tensor fails the load with the store's error naming
// it ("cannot find tensor ...", "shape mismatch for ...").
//
// Layers hold weights only and never change after loading; forward passes
// are pure and may run on any thread (the tensors are immutable). Weights
// keep the store's dtype. A layer runs in its input's dtype: small vectors
// (biases, norm scales) are converted to it when they differ, and a linear
// layer multiplies f32 activations with f16/bf16 weights directly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tensor/safetensors.hpp"
#include "tensor/tensor.hpp"

namespace zelv_nets {

namespace zt = zelv_tensor;
using zt::DType;
using zt::Shape;
using zt::Tensor;
using zt::WeightStore;
using zelv::Status;
template <class T>
using Result = zelv::Result<T>;

// "<prefix>.<name>", or `name` when the prefix is empty.
std::string join(std::string_view prefix, std::string_view name);
std::string join(std::string_view prefix, std::string_view name, std::int64_t index);

// A tensor in dtype `dt` (a no-op when it already is).
Result<Tensor> as_dtype(const Tensor& t, DType dt);

struct Linear {
  Tensor weight;  // (out, in)
  Tensor bias;    // (out), undefined without bias

  static Result<Linear> load(const WeightStore& ws, std::string_view prefix, std::int64_t in, std::int64_t out,
                             bool with_bias = true);
  Result<Tensor> forward(const Tensor& x) const;
};

struct Conv2d {
  Tensor weight;  // (out, in, k, k)
  Tensor bias;    // (out)
  zt::Conv2dParams params;

  static Result<Conv2d> load(const WeightStore& ws, std::string_view prefix, std::int64_t in, std::int64_t out,
                             std::int64_t kernel, std::int64_t stride, std::int64_t padding);
  Result<Tensor> forward(const Tensor& x) const;
};

struct GroupNorm {
  Tensor weight, bias;  // (channels)
  std::int64_t groups = 32;
  double eps = 1e-5;

  static Result<GroupNorm> load(const WeightStore& ws, std::string_view prefix, std::int64_t channels,
                                std::int64_t groups, double eps);
  Result<Tensor> forward(const Tensor& x) const;
};

struct LayerNorm {
  Tensor weight, bias;  // (width)
  double eps = 1e-5;

  static Result<LayerNorm> load(const WeightStore& ws, std::string_view prefix, std::int64_t width, double eps);
  Result<Tensor> forward(const Tensor& x) const;
};

}  // namespace zelv_nets
