// The interface a device back end implements. Callers never use it: the
// operations of ops.hpp check their arguments (shapes, dtypes, devices,
// ranges), bring them into the form stated for each entry below and call the
// back end of the inputs' device. A new device (CUDA) adds one class derived
// from Backend and registers it in backend_for(); no caller changes.
//
// Shared rules for every kernel entry:
// - Inputs may be strided views (any strides, including 0 for broadcast
//   dimensions) unless stated otherwise; outputs are new contiguous tensors.
// - Dtypes have been checked by the front end to be ones the entry supports
//   for every back end (see ops.hpp); a back end may still return an error.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <span>

#include "tensor/tensor.hpp"

namespace zelv_tensor {

enum class UnaryOp {
  Neg, Abs, Exp, Log, Sqrt, Sqr, Recip, Sin, Cos, Tanh, Sigmoid, Relu, Silu, GeluErf, GeluTanh, QuickGelu,
  Affine,  // x * p0 + p1
  Clamp,   // min(max(x, p0), p1)
  Pow,     // x ^ p0
  AddScalar, MulScalar, SubScalar, DivScalar,  // x + p0, x * p0, x - p0, x / p0
};
enum class BinaryOp { Add, Sub, Mul, Div, Minimum, Maximum };
enum class ReduceOp { Sum, Mean, Max, Min, ArgMax };

struct NormParams {
  double eps = 1e-5;
  std::int64_t groups = 1;  // group norm only
  bool silu = false;        // group norm only: SiLU of the result, the bits of silu() applied to it
};

// The seed and the next free Philox block of a back end's generator; every
// draw reserves its blocks here, so draws on several threads never overlap.
// Starts from the operating system's entropy until seeded.
class StreamCounter {
 public:
  StreamCounter();
  void seed(std::uint64_t seed) {
    std::lock_guard lock(mu_);
    seed_ = seed;
    offset_ = 0;
  }
  std::pair<std::uint64_t, std::uint64_t> state() {
    std::lock_guard lock(mu_);
    return {seed_, offset_};
  }
  // Reserves `blocks` blocks; returns (seed, first offset).
  std::pair<std::uint64_t, std::uint64_t> reserve(std::uint64_t blocks) {
    std::lock_guard lock(mu_);
    auto r = std::make_pair(seed_, offset_);
    offset_ += blocks;
    return r;
  }

 private:
  std::mutex mu_;
  std::uint64_t seed_ = 0;
  std::uint64_t offset_ = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual Device device() const = 0;

  // Memory.
  virtual Result<std::shared_ptr<Storage>> allocate(std::size_t bytes) = 0;
  virtual Status upload(Storage& dst, std::size_t offset, const void* src, std::size_t bytes) = 0;
  virtual Status download(const Storage& src, std::size_t offset, void* dst, std::size_t bytes) = 0;

  // Writes `src` into `dst`, a view of the same shape and dtype over storage
  // that the front end has just allocated (never a tensor a caller holds).
  virtual Status copy_into(const Tensor& dst, const Tensor& src) = 0;
  // Contiguous copy of `src` converted to `dtype` (same dtype: plain copy).
  virtual Result<Tensor> cast(const Tensor& src, DType dtype) = 0;
  virtual Result<Tensor> fill(const Shape& shape, DType dtype, double value) = 0;
  virtual Result<Tensor> arange(std::int64_t count, double start, double step, DType dtype) = 0;

  virtual Result<Tensor> unary(UnaryOp op, const Tensor& x, double p0, double p1) = 0;
  // a * gelu(g), gelu being UnaryOp::GeluErf or GeluTanh; a and g have the
  // output shape (the two halves of one tensor, as views). Float dtypes;
  // f16/bf16 computed in f32 and rounded once.
  virtual Result<Tensor> geglu(const Tensor& a, const Tensor& g, UnaryOp gelu) = 0;
  // a and b have the output shape already (broadcast views).
  virtual Result<Tensor> binary(BinaryOp op, const Tensor& a, const Tensor& b) = 0;
  // Reduction over dimension `dim` (already normalised); the output keeps
  // the dimension with extent 1.
  virtual Result<Tensor> reduce(ReduceOp op, const Tensor& x, int dim) = 0;

  // a (batch, m, k), b (batch, k, n) -> (batch, m, n); either operand may
  // have batch stride 0. bias (n) is added when given. Dtypes equal, except
  // that an f32 a may meet an f16/bf16 b (and bias): the output is f32.
  virtual Result<Tensor> matmul(const Tensor& a, const Tensor& b, const Tensor* bias) = 0;
  // x (m, k) f32 contiguous times a contiguous weight (n, k) of a block
  // dtype (or f32/f16/bf16), transposed, plus bias (n) when given; f32 out.
  // Follows the process-wide switch of tensor/quant.hpp.
  virtual Result<Tensor> quantized_linear(const Tensor& x, const Tensor& w, const Tensor* bias) = 0;
  // Rows `rows` (in range) of a contiguous rank-2 table of any dtype the
  // quantized product takes, dequantized to f32 (rows.size(), k).
  virtual Result<Tensor> dequantize_rows(const Tensor& table, std::span<const std::int64_t> rows) = 0;
  // Checked shapes; x (n, c, h, w), weight (co, ci/groups, kh, kw).
  virtual Result<Tensor> conv2d(const Tensor& x, const Tensor& w, const Tensor* bias, const Conv2dParams& p) = 0;
  // residual + conv2d(x, w, bias, p); residual checked: the output's shape, x's dtype.
  virtual Result<Tensor> conv2d_add(const Tensor& x, const Tensor& w, const Tensor* bias, const Tensor& residual,
                                    const Conv2dParams& p) = 0;
  // conv2d(upsample_nearest2d(x, 2h, 2w), w, bias, p); checked like conv2d
  // on the doubled input. By default the two calls.
  virtual Result<Tensor> upsample2x_conv2d(const Tensor& x, const Tensor& w, const Tensor* bias, const Conv2dParams& p);
  // x (n, c, rest...) -> same shape.
  virtual Result<Tensor> group_norm(const Tensor& x, const Tensor* w, const Tensor* b, const NormParams& p) = 0;
  // Over the last dimension; `rms` selects RMS norm (no mean removal, b unused).
  virtual Result<Tensor> layer_norm(const Tensor& x, const Tensor* w, const Tensor* b, double eps, bool rms) = 0;
  // Over the last dimension; opts.bias already broadcast to x's shape.
  virtual Result<Tensor> softmax(const Tensor& x, const SoftmaxOptions& opts, bool log) = 0;
  virtual Result<Tensor> upsample_nearest2d(const Tensor& x, std::int64_t out_h, std::int64_t out_w) = 0;
  // ids rank 1 (i64, checked in range), gathers along `dim` of t.
  virtual Result<Tensor> index_select(const Tensor& t, const Tensor& ids, int dim) = 0;
  // x (b, h, t, d); cos and sin broadcast to (b, h, t, d/2).
  virtual Result<Tensor> rope(const Tensor& x, const Tensor& cos, const Tensor& sin, bool interleaved) = 0;
  // q (b, tq, h, d), k/v (b, tk, hk, d) with h a multiple of hk (query head
  // i reads key/value head i / (h / hk)), f16 or f32 (bf16 on CUDA);
  // `window` > 0 only with `causal` and f32 (checked by the callers).
  virtual Result<Tensor> flash_attention(const Tensor& q, const Tensor& k, const Tensor& v, float scale, bool causal,
                                         std::int64_t window) = 0;
  // Unmasked attention of a few query rows in one pass: q (b, m, d) with
  // m <= 4, k and v (b, t, d) with t >= 1, all f32; softmax(q k^T scale) v as
  // (b, m, d) f32. Empty where this back end has no such kernel for the
  // operands (the caller then composes it from products and a softmax).
  virtual Result<std::optional<Tensor>> few_query_attention(const Tensor& q, const Tensor& k, const Tensor& v,
                                                            double scale) {
    (void)q, (void)k, (void)v, (void)scale;
    return std::optional<Tensor>{};
  }

  // Unmasked attention of 16-bit q (b, m, d), k (b, t, d) and v (b, t, dv)
  // of one dtype, m, t and d >= 1, in f32 arithmetic: softmax(q k^T scale) v
  // as (b, m, dv) f32, the scores the f32 sums of the inputs' exact
  // products and the probabilities times v kept to f32 accuracy. Empty where
  // this back end has no such path (the caller then widens the operands).
  virtual Result<std::optional<Tensor>> wide_attention(const Tensor& q, const Tensor& k, const Tensor& v,
                                                       double scale) {
    (void)q, (void)k, (void)v, (void)scale;
    return std::optional<Tensor>{};
  }

  // Random numbers from this device's generator (float dtypes): each draw
  // reserves its blocks of the device's stream, then draws them as
  // `random_normal_at` does.
  Status manual_seed(std::uint64_t seed) {
    stream_.seed(seed);
    return {};
  }
  std::pair<std::uint64_t, std::uint64_t> generator_state() { return stream_.state(); }
  Result<Tensor> random_normal(const Shape& shape, DType dtype, double mean, double std) {
    const auto reserved = stream_.reserve(static_cast<std::uint64_t>((shape.numel() + 1) / 2));
    return random_normal_at(shape, dtype, mean, std, reserved.first, reserved.second);
  }
  // The same stream of a generator kept by the caller: blocks from `offset`
  // under key `seed`; the device's own generator does not move.
  virtual Result<Tensor> random_normal_at(const Shape& shape, DType dtype, double mean, double std,
                                          std::uint64_t seed, std::uint64_t offset) = 0;
  virtual Result<Tensor> random_uniform(const Shape& shape, DType dtype, double lo, double hi) = 0;

 protected:
  StreamCounter stream_;
};

// The back end of a device, or an error when the device has none.
Result<Backend*> backend_for(Device device);

}  // namespace zelv_tensor
