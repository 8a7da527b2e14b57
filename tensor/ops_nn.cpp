// Neural network operations: products, convolution, normalisation,
// softmax, resampling, lookups, rotary embeddings, attention.
#include <cmath>

#include "tensor/front.hpp"

namespace zelv_tensor {

using detail::str;

namespace {

// (batch..., r, c) -> (B, r, c) as a view when the batch dimensions merge,
// else a contiguous copy.
Result<Tensor> merge_batch(const Tensor& t) {
  const int r = t.rank();
  std::int64_t b = 1;
  for (int i = 0; i < r - 2; ++i) b *= t.shape()[i];
  Shape s{b, t.shape()[r - 2], t.shape()[r - 1]};
  Strides st;
  if (detail::view_strides(t, s, st)) return detail::view_of(t, s, st, t.offset());
  ZELV_TRY(Tensor c, contiguous(t));
  return detail::view_of(c, s, contiguous_strides(s), c.offset());
}

Status need_matmul_dtype(const Tensor& t, std::string_view op) {
  if (!is_float(t.dtype())) return zelv::err(str(op) + ": unsupported dtype " + str(dtype_name(t.dtype())));
  return {};
}

// Products with a block-quantized weight: the weight (out, in) stays in its
// stored form and the back end's quantized product decodes it inside the
// kernel.
Result<Tensor> block_product(std::string_view op, const Tensor& x, const Tensor& weight, const Tensor* bias) {
  ZELV_TRY(Backend * be, detail::backend_of(x, op));
  auto desc = [](const Tensor& t) { return str(dtype_name(t.dtype())) + " " + t.shape().to_string(); };
  if (x.dtype() != DType::F32)
    return zelv::err(str(op) + ": a " + desc(weight) + " weight needs an f32 input, got " + desc(x));
  if (weight.device() != x.device())
    return zelv::err(str(op) + ": device mismatch " + x.device().to_string() + " vs " + weight.device().to_string());
  if (x.rank() < 1 || weight.rank() != 2 || x.dim(-1) != weight.dim(1))
    return zelv::err(str(op) + ": shape mismatch, input " + desc(x) + " with weight " + desc(weight));
  const std::int64_t out = weight.dim(0), in = weight.dim(1);
  if (in % dtype_info(weight.dtype()).block_elems != 0)
    return zelv::err(str(op) + ": weight " + desc(weight) + " rows are not whole blocks");
  if (bias) {
    ZELV_CHECK(detail::need(*bias, op));
    if (bias->dtype() != DType::F32 || bias->device() != x.device() || bias->rank() != 1 || bias->dim(0) != out)
      return zelv::err(str(op) + ": bias " + desc(*bias) + " does not match weight " + desc(weight) +
                       " (needs f32 of the output width)");
  }
  ZELV_TRY(Tensor w, contiguous(weight));
  // rows from the leading dimensions: with in = 0 the product is the bias
  // (or zeros) on every row, not an empty result
  std::int64_t rows = 1;
  for (int d = 0; d + 1 < x.rank(); ++d) rows *= x.dim(d);
  ZELV_TRY(Tensor x2, reshape(x, {rows, in}));
  ZELV_TRY(Tensor xc, contiguous(x2));
  ZELV_TRY(Tensor o, be->quantized_linear(xc, w, bias));
  Shape os = x.shape();
  os[os.rank() - 1] = out;
  return reshape(o, os.to_vector());
}

// An 8-bit float weight widened to bf16 for one product: a scratch copy
// (on a device from its pool, reused by the next layer's), so that the
// weight itself stays in its stored byte per element and the product is the
// bf16 weight's, bit for bit.
Result<Tensor> widened_f8(const Tensor& weight) { return to_dtype(weight, DType::BF16); }

}  // namespace

Result<Tensor> matmul(const Tensor& a, const Tensor& b) {
  ZELV_TRY(Backend * be, detail::backend_of(a, "matmul"));
  ZELV_CHECK(detail::need(b, "matmul"));
  if (is_quantized(b.dtype())) return block_product("matmul", a, b, nullptr);
  if (is_f8(b.dtype())) {
    ZELV_TRY(Tensor wide, widened_f8(b));
    return matmul(a, wide);
  }
  ZELV_CHECK(detail::same_dtype(a, b, "matmul"));
  ZELV_CHECK(need_matmul_dtype(a, "matmul"));
  if (a.rank() < 2 || b.rank() < 2)
    return zelv::err("matmul: needs rank 2 or more, got " + a.shape().to_string() + " and " + b.shape().to_string());
  const std::int64_t m = a.dim(-2), k = a.dim(-1), k2 = b.dim(-2), n = b.dim(-1);
  if (k != k2) return zelv::err("matmul: shape mismatch " + a.shape().to_string() + " x " + b.shape().to_string());
  Shape ba, bb;
  for (int i = 0; i < a.rank() - 2; ++i) ba.push_back(a.shape()[i]);
  for (int i = 0; i < b.rank() - 2; ++i) bb.push_back(b.shape()[i]);
  auto batch = broadcast_shapes(ba, bb);
  if (!batch.ok()) return zelv::err("matmul: batch " + batch.error());
  Shape sa = *batch, sb = *batch, so = *batch;
  sa.push_back(m);
  sa.push_back(k);
  sb.push_back(k);
  sb.push_back(n);
  so.push_back(m);
  so.push_back(n);
  ZELV_TRY(Tensor av, broadcast_to(a, sa));
  ZELV_TRY(Tensor bv, broadcast_to(b, sb));
  ZELV_TRY(Tensor a3, merge_batch(av));
  ZELV_TRY(Tensor b3, merge_batch(bv));
  ZELV_TRY(Tensor o, be->matmul(a3, b3, nullptr));
  return reshape(o, so.to_vector());
}

Result<Tensor> linear(const Tensor& x, const Tensor& weight, const Tensor* bias) {
  ZELV_TRY(Backend * be, detail::backend_of(x, "linear"));
  ZELV_CHECK(detail::need(weight, "linear"));
  if (is_quantized(weight.dtype()) || is_quantized(x.dtype())) return block_product("linear", x, weight, bias);
  if (is_f8(weight.dtype())) {
    ZELV_TRY(Tensor wide, widened_f8(weight));
    return linear(x, wide, bias);
  }
  // f32 activations may meet f16/bf16 weights: the weight is widened panel
  // by panel inside the product (equal to converting it first).
  const bool mixed = x.dtype() == DType::F32 && (weight.dtype() == DType::F16 || weight.dtype() == DType::BF16) &&
                     x.device() == weight.device();
  if (!mixed) ZELV_CHECK(detail::same_dtype(x, weight, "linear"));
  ZELV_CHECK(need_matmul_dtype(x, "linear"));
  if (x.rank() < 1 || weight.rank() != 2 || x.dim(-1) != weight.dim(1))
    return zelv::err("linear: shape mismatch " + x.shape().to_string() + " with weight " + weight.shape().to_string());
  const std::int64_t out = weight.dim(0), in = weight.dim(1);
  if (bias) {
    ZELV_CHECK(detail::need(*bias, "linear"));
    if (!mixed || bias->dtype() != weight.dtype()) ZELV_CHECK(detail::same_dtype(x, *bias, "linear"));
    if (bias->rank() != 1 || bias->dim(0) != out)
      return zelv::err("linear: bias " + bias->shape().to_string() + " does not match weight " +
                       weight.shape().to_string());
  }
  // rows from the leading dimensions: with in = 0 the product is the bias
  // (or zeros) on every row, not an empty result
  std::int64_t rows = 1;
  for (int d = 0; d + 1 < x.rank(); ++d) rows *= x.dim(d);
  ZELV_TRY(Tensor x2, reshape(x, {1, rows, in}));
  // weight^T as a (1, in, out) view: element (k, j) at j * s0 + k * s1.
  Tensor wt = detail::view_of(weight, Shape{1, in, out}, Strides{0, weight.strides()[1], weight.strides()[0]},
                              weight.offset());
  ZELV_TRY(Tensor o, be->matmul(x2, wt, bias));
  Shape os = x.shape();
  os[os.rank() - 1] = out;
  return reshape(o, os.to_vector());
}

namespace {

// `in`: the input's shape where it is not x's own (an input doubled on the way).
Status check_conv2d(const Tensor& x, const Tensor& w, const Tensor* bias, const Conv2dParams& p,
                    const Shape* in = nullptr) {
  const Shape& xs = in ? *in : x.shape();
  ZELV_CHECK(detail::need(w, "conv2d"));
  // On the processor f32 inputs may meet f16/bf16 kernels: the product
  // widens the kernel layer by layer (equal to converting it first).
  const bool mixed = x.dtype() == DType::F32 && (w.dtype() == DType::F16 || w.dtype() == DType::BF16) &&
                     x.device() == w.device() && !x.device().is_cuda();
  if (!mixed) ZELV_CHECK(detail::same_dtype(x, w, "conv2d"));
  ZELV_CHECK(detail::need_float(x, "conv2d"));
  if (x.dtype() == DType::F64) return zelv::err("conv2d: unsupported dtype f64");
  if (xs.rank() != 4 || w.rank() != 4)
    return zelv::err("conv2d: needs rank-4 input and weight, got " + xs.to_string() + " and " +
                     w.shape().to_string());
  if (p.groups < 1 || p.stride_h < 1 || p.stride_w < 1 || p.dilation_h < 1 || p.dilation_w < 1 || p.pad_top < 0 ||
      p.pad_bottom < 0 || p.pad_left < 0 || p.pad_right < 0)
    return zelv::err("conv2d: invalid parameters");
  const std::int64_t c = xs[1], co = w.dim(0);
  if (c % p.groups != 0 || co % p.groups != 0 || w.dim(1) != c / p.groups)
    return zelv::err("conv2d: input " + xs.to_string() + " does not match weight " + w.shape().to_string() +
                     " with " + std::to_string(p.groups) + " groups");
  const std::int64_t eh = p.dilation_h * (w.dim(2) - 1) + 1, ew = p.dilation_w * (w.dim(3) - 1) + 1;
  if (xs[2] + p.pad_top + p.pad_bottom < eh || xs[3] + p.pad_left + p.pad_right < ew)
    return zelv::err("conv2d: kernel " + w.shape().to_string() + " larger than padded input " + xs.to_string());
  if (bias) {
    ZELV_CHECK(detail::need(*bias, "conv2d"));
    if (!mixed || bias->dtype() != w.dtype()) ZELV_CHECK(detail::same_dtype(x, *bias, "conv2d"));
    if (bias->rank() != 1 || bias->dim(0) != co)
      return zelv::err("conv2d: bias " + bias->shape().to_string() + " does not match " + std::to_string(co) + " channels");
  }
  return {};
}

}  // namespace

Result<Tensor> conv2d(const Tensor& x, const Tensor& w, const Tensor* bias, const Conv2dParams& p) {
  ZELV_TRY(Backend * be, detail::backend_of(x, "conv2d"));
  ZELV_CHECK(check_conv2d(x, w, bias, p));
  return be->conv2d(x, w, bias, p);
}

Result<Tensor> conv2d_add(const Tensor& x, const Tensor& w, const Tensor* bias, const Tensor& residual,
                          const Conv2dParams& p) {
  ZELV_TRY(Backend * be, detail::backend_of(x, "conv2d_add"));
  ZELV_CHECK(check_conv2d(x, w, bias, p));
  ZELV_CHECK(detail::need(residual, "conv2d_add"));
  ZELV_CHECK(detail::same_dtype(x, residual, "conv2d_add"));
  const std::int64_t oh = (x.dim(2) + p.pad_top + p.pad_bottom - p.dilation_h * (w.dim(2) - 1) - 1) / p.stride_h + 1;
  const std::int64_t ow = (x.dim(3) + p.pad_left + p.pad_right - p.dilation_w * (w.dim(3) - 1) - 1) / p.stride_w + 1;
  const Shape out{x.dim(0), w.dim(0), oh, ow};
  if (residual.shape() != out)
    return zelv::err("conv2d_add: residual " + residual.shape().to_string() + " does not match the output " +
                     out.to_string());
  return be->conv2d_add(x, w, bias, residual, p);
}

Result<Tensor> Backend::upsample2x_conv2d(const Tensor& x, const Tensor& w, const Tensor* bias, const Conv2dParams& p) {
  ZELV_TRY(Tensor u, upsample_nearest2d(x, x.dim(2) * 2, x.dim(3) * 2));
  return conv2d(u, w, bias, p);
}

Result<Tensor> upsample2x_conv2d(const Tensor& x, const Tensor& w, const Tensor* bias, const Conv2dParams& p) {
  ZELV_TRY(Backend * be, detail::backend_of(x, "upsample2x_conv2d"));
  ZELV_CHECK(detail::need_plain(x, "upsample2x_conv2d"));
  if (x.rank() != 4) return zelv::err("upsample2x_conv2d: needs rank 4, got " + x.shape().to_string());
  if (x.dim(2) > INT64_MAX / 4 || x.dim(3) > INT64_MAX / 4)
    return zelv::err("upsample2x_conv2d: input " + x.shape().to_string() + " too large");
  const Shape doubled{x.dim(0), x.dim(1), x.dim(2) * 2, x.dim(3) * 2};
  ZELV_CHECK(check_conv2d(x, w, bias, p, &doubled));
  return be->upsample2x_conv2d(x, w, bias, p);
}

namespace {

Status check_affine(const Tensor& x, const Tensor* t, std::int64_t n, std::string_view op, std::string_view what) {
  if (!t) return {};
  ZELV_CHECK(detail::need(*t, op));
  ZELV_CHECK(detail::same_dtype(x, *t, op));
  if (t->rank() != 1 || t->dim(0) != n)
    return zelv::err(str(op) + ": " + str(what) + " " + t->shape().to_string() + " does not match " + std::to_string(n) +
                     " features");
  return {};
}

}  // namespace

namespace {
Result<Tensor> group_norm_impl(const Tensor& x, std::int64_t groups, const Tensor* weight, const Tensor* bias,
                               double eps, bool silu) {
  ZELV_TRY(Backend * be, detail::backend_of(x, "group_norm"));
  ZELV_CHECK(detail::need_float(x, "group_norm"));
  if (x.rank() < 2) return zelv::err("group_norm: needs rank 2 or more, got " + x.shape().to_string());
  const std::int64_t c = x.dim(1);
  if (groups < 1 || c % groups != 0)
    return zelv::err("group_norm: " + std::to_string(c) + " channels do not split into " + std::to_string(groups) + " groups");
  ZELV_CHECK(check_affine(x, weight, c, "group_norm", "weight"));
  ZELV_CHECK(check_affine(x, bias, c, "group_norm", "bias"));
  NormParams p;
  p.eps = eps;
  p.groups = groups;
  // the processor's back end fuses the SiLU; elsewhere it is a second call
  p.silu = silu && x.device().is_cpu();
  ZELV_TRY(Tensor y, be->group_norm(x, weight, bias, p));
  if (silu && !p.silu) return zelv_tensor::silu(y);
  return y;
}
}  // namespace

Result<Tensor> group_norm(const Tensor& x, std::int64_t groups, const Tensor* weight, const Tensor* bias, double eps) {
  return group_norm_impl(x, groups, weight, bias, eps, false);
}

Result<Tensor> group_norm_silu(const Tensor& x, std::int64_t groups, const Tensor* weight, const Tensor* bias,
                               double eps) {
  return group_norm_impl(x, groups, weight, bias, eps, true);
}

Result<Tensor> layer_norm(const Tensor& x, const Tensor* weight, const Tensor* bias, double eps) {
  ZELV_TRY(Backend * be, detail::backend_of(x, "layer_norm"));
  ZELV_CHECK(detail::need_float(x, "layer_norm"));
  if (x.rank() < 1) return zelv::err("layer_norm: needs rank 1 or more");
  ZELV_CHECK(check_affine(x, weight, x.dim(-1), "layer_norm", "weight"));
  ZELV_CHECK(check_affine(x, bias, x.dim(-1), "layer_norm", "bias"));
  return be->layer_norm(x, weight, bias, eps, false);
}

Result<Tensor> rms_norm(const Tensor& x, const Tensor* weight, double eps) {
  ZELV_TRY(Backend * be, detail::backend_of(x, "rms_norm"));
  ZELV_CHECK(detail::need_float(x, "rms_norm"));
  if (x.rank() < 1) return zelv::err("rms_norm: needs rank 1 or more");
  ZELV_CHECK(check_affine(x, weight, x.dim(-1), "rms_norm", "weight"));
  return be->layer_norm(x, weight, nullptr, eps, true);
}

Result<Tensor> geglu(const Tensor& x, GeluForm form) {
  ZELV_TRY(Backend * be, detail::backend_of(x, "geglu"));
  ZELV_CHECK(detail::need_float(x, "geglu"));
  if (x.rank() < 1) return zelv::err("geglu: needs rank 1 or more");
  const std::int64_t n2 = x.dim(-1);
  if (n2 % 2 != 0) return zelv::err("geglu: last dimension " + std::to_string(n2) + " is odd in " + x.shape().to_string());
  ZELV_TRY(Tensor a, narrow(x, -1, 0, n2 / 2));
  ZELV_TRY(Tensor g, narrow(x, -1, n2 / 2, n2 / 2));
  return be->geglu(a, g, form == GeluForm::Erf ? UnaryOp::GeluErf : UnaryOp::GeluTanh);
}

Result<Tensor> softmax(const Tensor& x, const SoftmaxOptions& opts) {
  ZELV_TRY(Backend * be, detail::backend_of(x, "softmax"));
  ZELV_CHECK(detail::need_float(x, "softmax"));
  if (x.rank() < 1) return zelv::err("softmax: needs rank 1 or more");
  if (opts.causal && x.rank() < 2) return zelv::err("softmax: causal mask needs rank 2 or more");
  SoftmaxOptions o = opts;
  Tensor bias_view;
  if (opts.bias) {
    ZELV_CHECK(detail::need(*opts.bias, "softmax"));
    if (opts.bias->device() != x.device()) return zelv::err("softmax: bias on another device");
    if (!is_float(opts.bias->dtype())) return zelv::err("softmax: bias must be a float tensor");
    auto bv = broadcast_to(*opts.bias, x.shape());
    if (!bv.ok())
      return zelv::err("softmax: bias " + opts.bias->shape().to_string() + " does not broadcast to " + x.shape().to_string());
    bias_view = std::move(bv).value();
    o.bias = &bias_view;
  }
  return be->softmax(x, o, false);
}

Result<Tensor> log_softmax(const Tensor& x) {
  ZELV_TRY(Backend * be, detail::backend_of(x, "log_softmax"));
  ZELV_CHECK(detail::need_float(x, "log_softmax"));
  if (x.rank() < 1) return zelv::err("log_softmax: needs rank 1 or more");
  return be->softmax(x, SoftmaxOptions{}, true);
}

Result<Tensor> upsample_nearest2d(const Tensor& x, std::int64_t out_h, std::int64_t out_w) {
  ZELV_TRY(Backend * be, detail::backend_of(x, "upsample_nearest2d"));
  ZELV_CHECK(detail::need_plain(x, "upsample_nearest2d"));
  if (x.rank() != 4) return zelv::err("upsample_nearest2d: needs rank 4, got " + x.shape().to_string());
  if (out_h <= 0 || out_w <= 0 || x.dim(2) == 0 || x.dim(3) == 0)
    return zelv::err("upsample_nearest2d: invalid size " + std::to_string(out_h) + "x" + std::to_string(out_w));
  return be->upsample_nearest2d(x, out_h, out_w);
}

Result<Tensor> index_select(const Tensor& t, const Tensor& ids, int dim) {
  ZELV_TRY(Backend * be, detail::backend_of(t, "index_select"));
  ZELV_CHECK(detail::need(ids, "index_select"));
  ZELV_CHECK(detail::need_plain(t, "index_select"));
  if (ids.device() != t.device()) return zelv::err("index_select: ids on another device");
  if (ids.rank() != 1) return zelv::err("index_select: ids must be rank 1, got " + ids.shape().to_string());
  if (is_float(ids.dtype()) || is_quantized(ids.dtype()))
    return zelv::err("index_select: ids must be integers, got " + str(dtype_name(ids.dtype())));
  ZELV_TRY(int d, detail::dim_arg(dim, t.rank(), "index_select"));
  ZELV_TRY(Tensor ids64, to_dtype(ids, DType::I64));
  if (ids64.numel() > 0) {
    ZELV_TRY(Tensor mx, max_all(ids64));
    ZELV_TRY(Tensor mn, min_all(ids64));
    ZELV_TRY(double vmax, to_scalar(mx));
    ZELV_TRY(double vmin, to_scalar(mn));
    if (vmin < 0 || vmax >= static_cast<double>(t.shape()[d]))
      return zelv::err("index_select: index " + std::to_string(static_cast<long long>(vmin < 0 ? vmin : vmax)) +
                       " out of range for " + std::to_string(t.shape()[d]) + " entries");
  }
  return be->index_select(t, ids64, d);
}

Result<Tensor> embedding(const Tensor& ids, const Tensor& table) {
  ZELV_CHECK(detail::need(ids, "embedding"));
  ZELV_CHECK(detail::need(table, "embedding"));
  if (table.rank() != 2) return zelv::err("embedding: table must be rank 2, got " + table.shape().to_string());
  if (is_quantized(table.dtype())) {
    // Only the rows asked for are dequantized.
    ZELV_TRY(Backend * be, detail::backend_of(table, "embedding"));
    if (is_float(ids.dtype()) || is_quantized(ids.dtype()))
      return zelv::err("embedding: ids must be integers, got " + str(dtype_name(ids.dtype())));
    if (table.dim(1) % dtype_info(table.dtype()).block_elems != 0)
      return zelv::err("embedding: table " + table.shape().to_string() + " rows are not whole blocks of " +
                       str(dtype_name(table.dtype())));
    ZELV_TRY(auto idv, to_vector_i64(ids));
    for (const std::int64_t id : idv)
      if (id < 0 || id >= table.dim(0))
        return zelv::err("embedding: index " + std::to_string(id) + " out of range for " +
                         std::to_string(table.dim(0)) + " entries");
    ZELV_TRY(Tensor rows, be->dequantize_rows(table, idv));
    Shape s = ids.shape();
    if (s.rank() >= kMaxRank) return zelv::err("embedding: rank limit reached");
    s.push_back(table.dim(1));
    return reshape(rows, s.to_vector());
  }
  if (is_f8(table.dtype())) {
    // The rows asked for, picked as bytes and widened to bf16.
    const Tensor bytes(table.storage(), DType::U8, table.shape(), table.strides(), table.offset());
    ZELV_TRY(Tensor picked, embedding(ids, bytes));
    const Tensor rows(picked.storage(), table.dtype(), picked.shape(), picked.strides(), picked.offset());
    return to_dtype(rows, DType::BF16);
  }
  ZELV_TRY(Tensor flat, reshape(ids, {ids.numel()}));
  ZELV_TRY(Tensor rows, index_select(table, flat, 0));
  Shape s = ids.shape();
  if (s.rank() >= kMaxRank) return zelv::err("embedding: rank limit reached");
  s.push_back(table.dim(1));
  return reshape(rows, s.to_vector());
}

namespace {

Result<Tensor> rope_impl(const Tensor& x, const Tensor& cos, const Tensor& sin, bool interleaved, std::string_view name) {
  ZELV_TRY(Backend * be, detail::backend_of(x, name));
  ZELV_CHECK(detail::need_float(x, name));
  ZELV_CHECK(detail::need(cos, name));
  ZELV_CHECK(detail::need(sin, name));
  ZELV_CHECK(detail::same_dtype(x, cos, name));
  ZELV_CHECK(detail::same_dtype(x, sin, name));
  if (x.rank() != 4 || x.dim(3) % 2 != 0)
    return zelv::err(str(name) + ": needs x (b, h, t, d) with even d, got " + x.shape().to_string());
  Shape half{x.dim(0), x.dim(1), x.dim(2), x.dim(3) / 2};
  auto cb = broadcast_to(cos, half);
  auto sb = broadcast_to(sin, half);
  if (!cb.ok() || !sb.ok())
    return zelv::err(str(name) + ": cos " + cos.shape().to_string() + " / sin " + sin.shape().to_string() +
                     " do not broadcast to " + half.to_string());
  return be->rope(x, *cb, *sb, interleaved);
}

}  // namespace

Result<Tensor> rope_interleaved(const Tensor& x, const Tensor& cos, const Tensor& sin) {
  return rope_impl(x, cos, sin, true, "rope_interleaved");
}
Result<Tensor> rope_half(const Tensor& x, const Tensor& cos, const Tensor& sin) {
  return rope_impl(x, cos, sin, false, "rope_half");
}

namespace {
// q, k and v on one device with the same batch extents (no broadcast).
bool same_batch_on_one_device(const Tensor& q, const Tensor& k, const Tensor& v) {
  bool same = k.device() == q.device() && v.device() == q.device();
  for (int i = 0; same && i < q.rank() - 2; ++i) same = q.dim(i) == k.dim(i) && k.dim(i) == v.dim(i);
  return same;
}

// Their back end and the three with the batch dimensions merged: (B, r, c).
struct Merged {
  Backend* be;
  Tensor q, k, v;
};
Result<Merged> merged(const Tensor& q, const Tensor& k, const Tensor& v) {
  ZELV_TRY(Backend * be, detail::backend_of(q, "attention"));
  ZELV_TRY(Tensor q3, merge_batch(q));
  ZELV_TRY(Tensor k3, merge_batch(k));
  ZELV_TRY(Tensor v3, merge_batch(v));
  return Merged{be, std::move(q3), std::move(k3), std::move(v3)};
}
}  // namespace

Result<Tensor> attention(const Tensor& q, const Tensor& k, const Tensor& v, const AttentionOptions& opts) {
  ZELV_CHECK(detail::need(q, "attention"));
  ZELV_CHECK(detail::need(k, "attention"));
  ZELV_CHECK(detail::need(v, "attention"));
  ZELV_CHECK(detail::same_dtype(q, k, "attention"));
  ZELV_CHECK(detail::same_dtype(q, v, "attention"));
  if (q.rank() < 2 || k.rank() != q.rank() || v.rank() != q.rank() || q.dim(-1) != k.dim(-1) || k.dim(-2) != v.dim(-2))
    return zelv::err("attention: shapes do not fit: q " + q.shape().to_string() + ", k " + k.shape().to_string() +
                     ", v " + v.shape().to_string());
  if (opts.f32_arithmetic && (q.dtype() == DType::F16 || q.dtype() == DType::BF16)) {
    if (!opts.causal && !opts.bias && q.dim(-2) > 0 && k.dim(-2) > 0 && q.dim(-1) > 0 && v.dim(-1) > 0 &&
        same_batch_on_one_device(q, k, v)) {
      ZELV_TRY(Merged m, merged(q, k, v));
      ZELV_TRY(auto wide, m.be->wide_attention(m.q, m.k, m.v, opts.scale));
      if (wide) {
        Shape s = q.shape();
        s[s.rank() - 1] = v.dim(-1);
        return reshape(*wide, s.to_vector());
      }
    }
    AttentionOptions o = opts;
    o.f32_arithmetic = false;
    ZELV_TRY(Tensor qf, to_dtype(q, DType::F32));
    ZELV_TRY(Tensor kf, to_dtype(k, DType::F32));
    ZELV_TRY(Tensor vf, to_dtype(v, DType::F32));
    return attention(qf, kf, vf, o);
  }
  // A few query rows, unmasked, with the batch extents of the keys: one pass
  // where the back end has one.
  if (!opts.causal && !opts.bias && q.dim(-2) <= 4 && k.dim(-2) > 0 && q.dim(-1) == v.dim(-1) &&
      same_batch_on_one_device(q, k, v)) {
    ZELV_TRY(Merged m, merged(q, k, v));
    ZELV_TRY(auto fused, m.be->few_query_attention(m.q, m.k, m.v, opts.scale));
    if (fused) return reshape(*fused, q.shape().to_vector());
  }
  ZELV_TRY(Tensor kt, transpose(k, -1, -2));
  ZELV_TRY(Tensor scores, matmul(q, kt));
  SoftmaxOptions so;
  so.scale = opts.scale;
  so.causal = opts.causal;
  so.bias = opts.bias;
  ZELV_TRY(Tensor probs, softmax(scores, so));
  return matmul(probs, v);
}

namespace {

// The shapes and dtypes both fused attentions check; `grouped`: k and v may
// have fewer heads than q (a divisor of its heads).
Status check_flash(const Tensor& q, const Tensor& k, const Tensor& v, float scale, bool grouped,
                   std::string_view op) {
  ZELV_CHECK(detail::need(k, op));
  ZELV_CHECK(detail::need(v, op));
  ZELV_CHECK(detail::same_dtype(q, k, op));
  ZELV_CHECK(detail::same_dtype(q, v, op));
  const bool heads = grouped ? k.rank() == 4 && k.dim(2) >= 1 && q.rank() == 4 && q.dim(2) % k.dim(2) == 0
                             : k.rank() == 4 && q.rank() == 4 && q.dim(2) == k.dim(2);
  if (q.rank() != 4 || k.rank() != 4 || v.rank() != 4 || k.shape() != v.shape() || q.dim(0) != k.dim(0) || !heads ||
      q.dim(3) != k.dim(3))
    return zelv::err(str(op) + ": needs q (b, tq, h, d) and k, v (b, tk, " + (grouped ? "hk" : "h") +
                     ", d)" + (grouped ? " with h a multiple of hk" : "") + ", got q " + q.shape().to_string() +
                     ", k " + k.shape().to_string() + ", v " + v.shape().to_string());
  if (!std::isfinite(scale)) return zelv::err(str(op) + ": scale is not finite");
  return {};
}

}  // namespace

Result<Tensor> flash_attention(const Tensor& q, const Tensor& k, const Tensor& v, float scale, bool causal) {
  ZELV_TRY(Backend * be, detail::backend_of(q, "flash_attention"));
  ZELV_CHECK(detail::need(k, "flash_attention"));
  ZELV_CHECK(detail::need(v, "flash_attention"));
  // f16 everywhere; bf16 and f32 on CUDA devices
  const bool cuda_only = (q.dtype() == DType::BF16 || q.dtype() == DType::F32) && q.device().is_cuda();
  if ((q.dtype() != DType::F16 && !cuda_only) || k.dtype() != q.dtype() || v.dtype() != q.dtype())
    return zelv::err("flash_attention: needs f16 inputs (or bf16 or f32 on a CUDA device), got " +
                     str(dtype_name(q.dtype())) + ", " + str(dtype_name(k.dtype())) + ", " +
                     str(dtype_name(v.dtype())));
  ZELV_CHECK(check_flash(q, k, v, scale, false, "flash_attention"));
  return be->flash_attention(q, k, v, scale, causal, 0);
}

Result<Tensor> causal_attention(const Tensor& q, const Tensor& k, const Tensor& v, float scale, std::int64_t window) {
  ZELV_TRY(Backend * be, detail::backend_of(q, "causal_attention"));
  ZELV_CHECK(detail::need(k, "causal_attention"));
  ZELV_CHECK(detail::need(v, "causal_attention"));
  if (q.dtype() != DType::F32)
    return zelv::err("causal_attention: needs f32 inputs, got " + str(dtype_name(q.dtype())));
  ZELV_CHECK(check_flash(q, k, v, scale, true, "causal_attention"));
  if (q.dim(1) > k.dim(1))
    return zelv::err("causal_attention: " + std::to_string(q.dim(1)) + " queries stand past " +
                     std::to_string(k.dim(1)) + " keys");
  if (window < 0) return zelv::err("causal_attention: a window of " + std::to_string(window) + " keys");
  const std::int64_t d = q.dim(3), pad = (8 - d % 8) % 8;
  if (q.device().is_cuda() && pad != 0 && d + pad <= 256) {
    // CUDA devices take head sizes in multiples of 8: zero dimensions add
    // nothing to the scores and give zero output columns
    ZELV_TRY(Tensor qp, pad_zeros(q, 3, 0, pad));
    ZELV_TRY(Tensor kp, pad_zeros(k, 3, 0, pad));
    ZELV_TRY(Tensor vp, pad_zeros(v, 3, 0, pad));
    ZELV_TRY(Tensor o, be->flash_attention(qp, kp, vp, scale, true, window));
    return narrow(o, 3, 0, d);
  }
  return be->flash_attention(q, k, v, scale, true, window);
}

}  // namespace zelv_tensor
