// Elementwise arithmetic, math functions and reductions.
#include <random>
#include <cmath>

#include "tensor/front.hpp"

namespace zelv_tensor {

using detail::str;

namespace {

Result<Tensor> binary_op(BinaryOp op, const Tensor& a, const Tensor& b, std::string_view name) {
  ZELV_TRY(Backend * be, detail::backend_of(a, name));
  ZELV_CHECK(detail::need(b, name));
  ZELV_CHECK(detail::same_dtype(a, b, name));
  ZELV_CHECK(detail::need_plain(a, name));
  auto shape = broadcast_shapes(a.shape(), b.shape());
  if (!shape.ok()) return zelv::err(str(name) + ": " + shape.error());
  ZELV_TRY(Tensor ab, broadcast_to(a, *shape));
  ZELV_TRY(Tensor bb, broadcast_to(b, *shape));
  return be->binary(op, ab, bb);
}

enum class Kind { Any, Float, Signed };

Result<Tensor> unary_op(UnaryOp op, const Tensor& a, double p0, double p1, std::string_view name, Kind kind) {
  ZELV_TRY(Backend * be, detail::backend_of(a, name));
  ZELV_CHECK(detail::need_plain(a, name));
  if (kind == Kind::Float) ZELV_CHECK(detail::need_float(a, name));
  if (kind == Kind::Signed && !is_float(a.dtype()) && a.dtype() != DType::I64)
    return zelv::err(str(name) + ": unsupported dtype " + str(dtype_name(a.dtype())));
  return be->unary(op, a, p0, p1);
}

}  // namespace

Result<Tensor> add(const Tensor& a, const Tensor& b) { return binary_op(BinaryOp::Add, a, b, "add"); }
Result<Tensor> sub(const Tensor& a, const Tensor& b) { return binary_op(BinaryOp::Sub, a, b, "sub"); }
Result<Tensor> mul(const Tensor& a, const Tensor& b) { return binary_op(BinaryOp::Mul, a, b, "mul"); }
Result<Tensor> div(const Tensor& a, const Tensor& b) { return binary_op(BinaryOp::Div, a, b, "div"); }
Result<Tensor> minimum(const Tensor& a, const Tensor& b) { return binary_op(BinaryOp::Minimum, a, b, "minimum"); }
Result<Tensor> maximum(const Tensor& a, const Tensor& b) { return binary_op(BinaryOp::Maximum, a, b, "maximum"); }

Result<Tensor> add(const Tensor& a, double s) { return unary_op(UnaryOp::AddScalar, a, s, 0, "add", Kind::Any); }
Result<Tensor> sub(const Tensor& a, double s) { return unary_op(UnaryOp::SubScalar, a, s, 0, "sub", Kind::Any); }
Result<Tensor> mul(const Tensor& a, double s) { return unary_op(UnaryOp::MulScalar, a, s, 0, "mul", Kind::Any); }
Result<Tensor> div(const Tensor& a, double s) { return unary_op(UnaryOp::DivScalar, a, s, 0, "div", Kind::Any); }
Result<Tensor> affine(const Tensor& a, double m, double ad) {
  return unary_op(UnaryOp::Affine, a, m, ad, "affine", Kind::Any);
}
Result<Tensor> clamp(const Tensor& a, double lo, double hi) {
  if (lo > hi) return zelv::err("clamp: lower bound above upper bound");
  return unary_op(UnaryOp::Clamp, a, lo, hi, "clamp", Kind::Any);
}
Result<Tensor> powf(const Tensor& a, double p) { return unary_op(UnaryOp::Pow, a, p, 0, "powf", Kind::Float); }

Result<Tensor> neg(const Tensor& a) { return unary_op(UnaryOp::Neg, a, 0, 0, "neg", Kind::Signed); }
Result<Tensor> abs(const Tensor& a) { return unary_op(UnaryOp::Abs, a, 0, 0, "abs", Kind::Signed); }
Result<Tensor> exp(const Tensor& a) { return unary_op(UnaryOp::Exp, a, 0, 0, "exp", Kind::Float); }
Result<Tensor> log(const Tensor& a) { return unary_op(UnaryOp::Log, a, 0, 0, "log", Kind::Float); }
Result<Tensor> sqrt(const Tensor& a) { return unary_op(UnaryOp::Sqrt, a, 0, 0, "sqrt", Kind::Float); }
Result<Tensor> sqr(const Tensor& a) { return unary_op(UnaryOp::Sqr, a, 0, 0, "sqr", Kind::Any); }
Result<Tensor> recip(const Tensor& a) { return unary_op(UnaryOp::Recip, a, 0, 0, "recip", Kind::Float); }
Result<Tensor> sin(const Tensor& a) { return unary_op(UnaryOp::Sin, a, 0, 0, "sin", Kind::Float); }
Result<Tensor> cos(const Tensor& a) { return unary_op(UnaryOp::Cos, a, 0, 0, "cos", Kind::Float); }
Result<Tensor> tanh(const Tensor& a) { return unary_op(UnaryOp::Tanh, a, 0, 0, "tanh", Kind::Float); }
Result<Tensor> sigmoid(const Tensor& a) { return unary_op(UnaryOp::Sigmoid, a, 0, 0, "sigmoid", Kind::Float); }
Result<Tensor> relu(const Tensor& a) { return unary_op(UnaryOp::Relu, a, 0, 0, "relu", Kind::Any); }
Result<Tensor> silu(const Tensor& a) { return unary_op(UnaryOp::Silu, a, 0, 0, "silu", Kind::Float); }
Result<Tensor> gelu_erf(const Tensor& a) { return unary_op(UnaryOp::GeluErf, a, 0, 0, "gelu_erf", Kind::Float); }
Result<Tensor> gelu_tanh(const Tensor& a) { return unary_op(UnaryOp::GeluTanh, a, 0, 0, "gelu_tanh", Kind::Float); }
Result<Tensor> quick_gelu(const Tensor& a) { return unary_op(UnaryOp::QuickGelu, a, 0, 0, "quick_gelu", Kind::Float); }

// ---------------------------------------------------------------------------
// Reductions

namespace {

Result<Tensor> reduce_dim(ReduceOp op, const Tensor& t, int dim, bool keepdim, std::string_view name) {
  ZELV_TRY(Backend * be, detail::backend_of(t, name));
  ZELV_CHECK(detail::need_plain(t, name));
  if (op == ReduceOp::Mean) ZELV_CHECK(detail::need_float(t, name));
  ZELV_TRY(int d, detail::dim_arg(dim, t.rank(), name));
  if (t.shape()[d] == 0 && op != ReduceOp::Sum && op != ReduceOp::Mean)
    return zelv::err(str(name) + ": empty dimension " + std::to_string(d) + " of " + t.shape().to_string());
  ZELV_TRY(Tensor r, be->reduce(op, t, d));
  if (keepdim) return r;
  return squeeze(r, d);
}

Result<Tensor> reduce_all(ReduceOp op, const Tensor& t, std::string_view name) {
  ZELV_CHECK(detail::need(t, name));
  ZELV_TRY(Tensor flat, reshape(t, {t.numel()}));
  return reduce_dim(op, flat, 0, false, name);
}

}  // namespace

Result<Tensor> sum_all(const Tensor& t) { return reduce_all(ReduceOp::Sum, t, "sum_all"); }
Result<Tensor> mean_all(const Tensor& t) { return reduce_all(ReduceOp::Mean, t, "mean_all"); }
Result<Tensor> max_all(const Tensor& t) { return reduce_all(ReduceOp::Max, t, "max_all"); }
Result<Tensor> min_all(const Tensor& t) { return reduce_all(ReduceOp::Min, t, "min_all"); }
Result<Tensor> argmax_all(const Tensor& t) { return reduce_all(ReduceOp::ArgMax, t, "argmax_all"); }
Result<Tensor> sum(const Tensor& t, int dim, bool keepdim) { return reduce_dim(ReduceOp::Sum, t, dim, keepdim, "sum"); }
Result<Tensor> mean(const Tensor& t, int dim, bool keepdim) { return reduce_dim(ReduceOp::Mean, t, dim, keepdim, "mean"); }
Result<Tensor> max(const Tensor& t, int dim, bool keepdim) { return reduce_dim(ReduceOp::Max, t, dim, keepdim, "max"); }
Result<Tensor> min(const Tensor& t, int dim, bool keepdim) { return reduce_dim(ReduceOp::Min, t, dim, keepdim, "min"); }
Result<Tensor> argmax(const Tensor& t, int dim, bool keepdim) {
  return reduce_dim(ReduceOp::ArgMax, t, dim, keepdim, "argmax");
}

// ---------------------------------------------------------------------------
// Random numbers

Status manual_seed(Device device, std::uint64_t seed) {
  ZELV_TRY(Backend * be, backend_for(device));
  return be->manual_seed(seed);
}

Result<std::pair<std::uint64_t, std::uint64_t>> generator_state(Device device) {
  ZELV_TRY(Backend * be, backend_for(device));
  return be->generator_state();
}

Result<Tensor> randn(const Shape& shape, DType dtype, Device device, double mean, double std) {
  if (!is_float(dtype)) return zelv::err("randn: unsupported dtype " + str(dtype_name(dtype)));
  ZELV_TRY(Backend * be, backend_for(device));
  return be->random_normal(shape, dtype, mean, std);
}

namespace {
std::uint64_t entropy_seed() {
  std::random_device rd;
  return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}
}  // namespace

StreamCounter::StreamCounter() : seed_(entropy_seed()) {}

Generator Generator::from_entropy() { return Generator(entropy_seed()); }

Result<Tensor> Generator::randn(const Shape& shape, DType dtype, Device device, double mean, double std) {
  if (!is_float(dtype)) return zelv::err("randn: unsupported dtype " + str(dtype_name(dtype)));
  ZELV_TRY(Backend * be, backend_for(device));
  ZELV_TRY(auto out, be->random_normal_at(shape, dtype, mean, std, seed_, offset_));
  offset_ += static_cast<std::uint64_t>((shape.numel() + 1) / 2);
  return out;
}

Result<Tensor> rand_uniform(const Shape& shape, DType dtype, Device device, double lo, double hi) {
  if (!is_float(dtype)) return zelv::err("rand_uniform: unsupported dtype " + str(dtype_name(dtype)));
  if (!(lo <= hi)) return zelv::err("rand_uniform: empty interval");
  ZELV_TRY(Backend * be, backend_for(device));
  return be->random_uniform(shape, dtype, lo, hi);
}

Result<Tensor> randn_like(const Tensor& t, double mean, double std) {
  ZELV_CHECK(detail::need(t, "randn_like"));
  return randn(t.shape(), t.dtype(), t.device(), mean, std);
}

Result<Tensor> rand_uniform_like(const Tensor& t, double lo, double hi) {
  ZELV_CHECK(detail::need(t, "rand_uniform_like"));
  return rand_uniform(t.shape(), t.dtype(), t.device(), lo, hi);
}

}  // namespace zelv_tensor
