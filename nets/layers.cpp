#include "nets/layers.hpp"

namespace zelv_nets {

std::string join(std::string_view prefix, std::string_view name) {
  if (prefix.empty()) return std::string(name);
  std::string s(prefix);
  s += '.';
  s += name;
  return s;
}

std::string join(std::string_view prefix, std::string_view name, std::int64_t index) {
  return join(join(prefix, name), std::to_string(index));
}

Result<Tensor> as_dtype(const Tensor& t, DType dt) {
  if (t.dtype() == dt) return t;
  return zt::to_dtype(t, dt);
}

Result<Linear> Linear::load(const WeightStore& ws, std::string_view prefix, std::int64_t in, std::int64_t out,
                            bool with_bias) {
  Linear l;
  ZELV_TRY(l.weight, ws.get(join(prefix, "weight"), Shape{out, in}));
  if (with_bias) {
    ZELV_TRY(l.bias, ws.get(join(prefix, "bias"), Shape{out}));
  }
  return l;
}

Result<Tensor> Linear::forward(const Tensor& x) const {
  // f32 activations take 16-bit weights as they are; otherwise the weight
  // must already be in the activations' dtype.
  const bool mixed = x.dtype() == DType::F32 && (weight.dtype() == DType::F16 || weight.dtype() == DType::BF16);
  Tensor w = weight;
  if (!mixed && w.dtype() != x.dtype()) {
    ZELV_TRY(w, zt::to_dtype(w, x.dtype()));
  }
  if (!bias.defined()) return zt::linear(x, w);
  ZELV_TRY(Tensor b, as_dtype(bias, mixed ? DType::F32 : x.dtype()));
  return zt::linear(x, w, &b);
}

Result<Conv2d> Conv2d::load(const WeightStore& ws, std::string_view prefix, std::int64_t in, std::int64_t out,
                            std::int64_t kernel, std::int64_t stride, std::int64_t padding) {
  Conv2d c;
  ZELV_TRY(c.weight, ws.get(join(prefix, "weight"), Shape{out, in, kernel, kernel}));
  ZELV_TRY(c.bias, ws.get(join(prefix, "bias"), Shape{out}));
  c.params = zt::Conv2dParams::symmetric(stride, padding);
  return c;
}

Result<Tensor> Conv2d::forward(const Tensor& x) const {
  ZELV_TRY(Tensor w, as_dtype(weight, x.dtype()));
  ZELV_TRY(Tensor b, as_dtype(bias, x.dtype()));
  return zt::conv2d(x, w, &b, params);
}

Result<GroupNorm> GroupNorm::load(const WeightStore& ws, std::string_view prefix, std::int64_t channels,
                                  std::int64_t groups, double eps) {
  if (groups <= 0 || channels % groups != 0)
    return zelv::err(std::string(prefix) + ": " + std::to_string(channels) + " channels do not split into " +
                     std::to_string(groups) + " groups");
  GroupNorm g;
  ZELV_TRY(g.weight, ws.get(join(prefix, "weight"), Shape{channels}));
  ZELV_TRY(g.bias, ws.get(join(prefix, "bias"), Shape{channels}));
  g.groups = groups;
  g.eps = eps;
  return g;
}

Result<Tensor> GroupNorm::forward(const Tensor& x) const {
  ZELV_TRY(Tensor w, as_dtype(weight, x.dtype()));
  ZELV_TRY(Tensor b, as_dtype(bias, x.dtype()));
  return zt::group_norm(x, groups, &w, &b, eps);
}

Result<LayerNorm> LayerNorm::load(const WeightStore& ws, std::string_view prefix, std::int64_t width, double eps) {
  LayerNorm n;
  ZELV_TRY(n.weight, ws.get(join(prefix, "weight"), Shape{width}));
  ZELV_TRY(n.bias, ws.get(join(prefix, "bias"), Shape{width}));
  n.eps = eps;
  return n;
}

Result<Tensor> LayerNorm::forward(const Tensor& x) const {
  ZELV_TRY(Tensor w, as_dtype(weight, x.dtype()));
  ZELV_TRY(Tensor b, as_dtype(bias, x.dtype()));
  return zt::layer_norm(x, &w, &b, eps);
}

}  // namespace zelv_nets
