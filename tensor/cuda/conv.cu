// 2-d convolution through cuDNN.
//
// The algorithm of each shape (dtype, input, weight, padding, stride,
// dilation, groups) is measured once with cudnnFindConvolutionForwardAlgorithmEx
// and kept for the process. f32 runs without TF32 (cuDNN's FMA math), f16
// and bf16 on tensor cores with f32 accumulation. Unequal padding on two
// sides is applied by padding the input with zeros first (cuDNN pads both
// sides alike). Inputs above 2^31 elements are split along the batch (the
// descriptors count in int). The bias is added before the one rounding: an
// f16 or bf16 bias in the product's epilogue (the fused forward with an
// identity activation, which takes IMPLICIT_PRECOMP_GEMM), an f32 bias
// written into the output first and the product blended onto it.
#include <cudnn.h>

#include <map>
#include <mutex>
#include <tuple>

#include "tensor/cuda/common.hpp"

namespace zelv_tensor::cuda {

namespace {

Status dnn_check(const char* call, cudnnStatus_t s) {
  if (s == CUDNN_STATUS_SUCCESS) return {};
  return zelv::err(std::string(call) + ": " + cudnnGetErrorString(s));
}

// cuDNN handles are not to be shared between threads that set different
// streams: one per thread, bound to the thread's stream.
Result<cudnnHandle_t> dnn_handle() {
  thread_local struct Holder {
    cudnnHandle_t h = nullptr;
    ~Holder() {
      if (h) cudnnDestroy(h);
    }
  } holder;
  if (!holder.h) ZELV_CHECK(dnn_check("cudnnCreate", cudnnCreate(&holder.h)));
  ZELV_CHECK(dnn_check("cudnnSetStream", cudnnSetStream(holder.h, stream())));
  return holder.h;
}

struct Descs {
  cudnnTensorDescriptor_t x = nullptr, y = nullptr, b = nullptr;
  cudnnFilterDescriptor_t w = nullptr;
  cudnnConvolutionDescriptor_t conv = nullptr;
  cudnnActivationDescriptor_t act = nullptr;
  ~Descs() {
    if (act) cudnnDestroyActivationDescriptor(act);
    if (x) cudnnDestroyTensorDescriptor(x);
    if (y) cudnnDestroyTensorDescriptor(y);
    if (b) cudnnDestroyTensorDescriptor(b);
    if (w) cudnnDestroyFilterDescriptor(w);
    if (conv) cudnnDestroyConvolutionDescriptor(conv);
  }
};

using Key = std::tuple<int, std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                       std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                       std::int64_t, std::int64_t>;
std::mutex g_algo_mu;
std::map<Key, cudnnConvolutionFwdAlgo_t>* g_algos = new std::map<Key, cudnnConvolutionFwdAlgo_t>();

constexpr std::size_t kSearchWorkspace = std::size_t{256} << 20;

}  // namespace

Result<Tensor> CudaBackend::conv2d(const Tensor& x0, const Tensor& w0, const Tensor* bias0, const Conv2dParams& p0) {
  ZELV_CHECK(operand(x0, "conv2d"));
  ZELV_CHECK(operand(w0, "conv2d"));
  if (bias0) ZELV_CHECK(operand(*bias0, "conv2d"));
  const DType dt = x0.dtype();
  cudnnDataType_t type;
  cudnnMathType_t math;
  switch (dt) {
    case DType::F32: type = CUDNN_DATA_FLOAT, math = CUDNN_FMA_MATH; break;
    case DType::F16: type = CUDNN_DATA_HALF, math = CUDNN_TENSOR_OP_MATH; break;
    case DType::BF16: type = CUDNN_DATA_BFLOAT16, math = CUDNN_TENSOR_OP_MATH; break;
    default: return zelv::err("conv2d: unsupported dtype " + std::string(dtype_name(dt)));
  }
  Tensor x = x0, w = w0, bias;
  if (!x.is_contiguous()) {
    ZELV_TRY(x, cast(x0, dt));
  }
  if (!w.is_contiguous()) {
    ZELV_TRY(w, cast(w0, dt));
  }
  if (bias0) {
    bias = *bias0;
    if (!bias.is_contiguous()) {
      ZELV_TRY(bias, cast(*bias0, dt));
    }
  }
  Conv2dParams p = p0;
  const std::int64_t n = x.dim(0), c = x.dim(1), kh = w.dim(2), kw = w.dim(3), co = w.dim(0);
  const std::int64_t oh = (x.dim(2) + p.pad_top + p.pad_bottom - p.dilation_h * (kh - 1) - 1) / p.stride_h + 1;
  const std::int64_t ow = (x.dim(3) + p.pad_left + p.pad_right - p.dilation_w * (kw - 1) - 1) / p.stride_w + 1;
  ZELV_TRY(Tensor out, new_tensor(Shape{n, co, oh, ow}, dt));
  if (out.numel() == 0) return out;
  if (x.numel() == 0 || w.numel() == 0) {
    // an empty sum: zeros, plus the bias
    ZELV_TRY(out, fill(out.shape(), dt, 0.0));
    if (!bias0) return out;
    Tensor bv(bias.storage(), dt, out.shape(), Strides{0, 1, 0, 0}, bias.offset());
    return binary(BinaryOp::Add, out, bv);
  }
  if (p.pad_top != p.pad_bottom || p.pad_left != p.pad_right) {
    const std::int64_t h = x.dim(2), wd = x.dim(3);
    ZELV_TRY(Tensor padded, fill(Shape{n, c, h + p.pad_top + p.pad_bottom, wd + p.pad_left + p.pad_right}, dt, 0.0));
    Tensor inner(padded.storage(), dt, x.shape(), padded.strides(),
                 p.pad_top * padded.strides()[2] + p.pad_left * padded.strides()[3]);
    ZELV_CHECK(copy_into(inner, x));
    x = padded;
    p.pad_top = p.pad_bottom = p.pad_left = p.pad_right = 0;
  }
  const std::int64_t h = x.dim(2), wd = x.dim(3);
  // Batch chunks within cuDNN's int counts.
  const std::int64_t per_in = c * h * wd, per_out = co * oh * ow;
  const std::int64_t limit = INT32_MAX;
  if (per_in > limit || per_out > limit || w.numel() > limit || p.groups > limit)
    return zelv::err("conv2d: " + x.shape().to_string() + " * " + w.shape().to_string() +
                     " is too large for one cuDNN call");
  const std::int64_t nb = std::max<std::int64_t>(1, std::min(limit / per_in, limit / per_out));
  ZELV_TRY(cudnnHandle_t hd, dnn_handle());
  const std::size_t es = dtype_size(dt);
  const bool fused_bias = bias0 && dt != DType::F32;
  for (std::int64_t n0 = 0; n0 < n; n0 += nb) {
    const int cn = static_cast<int>(std::min(nb, n - n0));
    Descs d;
    ZELV_CHECK(dnn_check("cudnnCreateTensorDescriptor", cudnnCreateTensorDescriptor(&d.x)));
    ZELV_CHECK(dnn_check("cudnnCreateTensorDescriptor", cudnnCreateTensorDescriptor(&d.y)));
    ZELV_CHECK(dnn_check("cudnnCreateFilterDescriptor", cudnnCreateFilterDescriptor(&d.w)));
    ZELV_CHECK(dnn_check("cudnnCreateConvolutionDescriptor", cudnnCreateConvolutionDescriptor(&d.conv)));
    ZELV_CHECK(dnn_check("cudnnSetTensor4dDescriptor",
                         cudnnSetTensor4dDescriptor(d.x, CUDNN_TENSOR_NCHW, type, cn, static_cast<int>(c),
                                                    static_cast<int>(h), static_cast<int>(wd))));
    ZELV_CHECK(dnn_check("cudnnSetTensor4dDescriptor",
                         cudnnSetTensor4dDescriptor(d.y, CUDNN_TENSOR_NCHW, type, cn, static_cast<int>(co),
                                                    static_cast<int>(oh), static_cast<int>(ow))));
    ZELV_CHECK(dnn_check("cudnnSetFilter4dDescriptor",
                         cudnnSetFilter4dDescriptor(d.w, type, CUDNN_TENSOR_NCHW, static_cast<int>(co),
                                                    static_cast<int>(w.dim(1)), static_cast<int>(kh),
                                                    static_cast<int>(kw))));
    ZELV_CHECK(dnn_check("cudnnSetConvolution2dDescriptor",
                         cudnnSetConvolution2dDescriptor(d.conv, static_cast<int>(p.pad_top), static_cast<int>(p.pad_left),
                                                         static_cast<int>(p.stride_h), static_cast<int>(p.stride_w),
                                                         static_cast<int>(p.dilation_h), static_cast<int>(p.dilation_w),
                                                         CUDNN_CROSS_CORRELATION, CUDNN_DATA_FLOAT)));
    ZELV_CHECK(dnn_check("cudnnSetConvolutionGroupCount",
                         cudnnSetConvolutionGroupCount(d.conv, static_cast<int>(p.groups))));
    ZELV_CHECK(dnn_check("cudnnSetConvolutionMathType", cudnnSetConvolutionMathType(d.conv, math)));
    const void* xp = data_of<const std::uint8_t>(x) + (x.offset() + n0 * per_in) * static_cast<std::int64_t>(es);
    const void* wp = data_of<const std::uint8_t>(w) + w.offset() * static_cast<std::int64_t>(es);
    void* yp = data_of<std::uint8_t>(out) + n0 * per_out * static_cast<std::int64_t>(es);

    if (fused_bias) {
      ZELV_CHECK(dnn_check("cudnnCreateTensorDescriptor", cudnnCreateTensorDescriptor(&d.b)));
      ZELV_CHECK(dnn_check("cudnnSetTensor4dDescriptor",
                           cudnnSetTensor4dDescriptor(d.b, CUDNN_TENSOR_NCHW, type, 1, static_cast<int>(co), 1, 1)));
      ZELV_CHECK(dnn_check("cudnnCreateActivationDescriptor", cudnnCreateActivationDescriptor(&d.act)));
      ZELV_CHECK(dnn_check("cudnnSetActivationDescriptor",
                           cudnnSetActivationDescriptor(d.act, CUDNN_ACTIVATION_IDENTITY, CUDNN_NOT_PROPAGATE_NAN, 0.0)));
      const cudnnConvolutionFwdAlgo_t algo = CUDNN_CONVOLUTION_FWD_ALGO_IMPLICIT_PRECOMP_GEMM;
      std::size_t ws_bytes = 0;
      ZELV_CHECK(dnn_check("cudnnGetConvolutionForwardWorkspaceSize",
                           cudnnGetConvolutionForwardWorkspaceSize(hd, d.x, d.w, d.conv, d.y, algo, &ws_bytes)));
      ZELV_TRY(auto ws, scratch(std::max<std::size_t>(ws_bytes, 1)));
      const float one = 1.0f, zero = 0.0f;
      const void* bp = data_of<const std::uint8_t>(bias) + bias.offset() * static_cast<std::int64_t>(es);
      // z is y, with alpha2 0: not read
      ZELV_CHECK(dnn_check("cudnnConvolutionBiasActivationForward",
                           cudnnConvolutionBiasActivationForward(hd, &one, d.x, xp, d.w, wp, d.conv, algo, ws->data(),
                                                                 ws_bytes, &zero, d.y, yp, d.b, bp, d.act, d.y, yp)));
      continue;
    }
    const Key key{static_cast<int>(dt), cn, c, h, wd, co, w.dim(1), kh, kw, p.pad_top, p.pad_left,
                  p.stride_h * 65536 + p.stride_w, p.dilation_h, p.dilation_w, p.groups};
    cudnnConvolutionFwdAlgo_t algo{};
    bool known = false;
    {
      std::lock_guard lock(g_algo_mu);
      if (auto it = g_algos->find(key); it != g_algos->end()) {
        algo = it->second;
        known = true;
      }
    }
    if (!known) {
      // Measured once per shape on the real buffers (the output is written
      // again below).
      std::size_t ws_bytes = kSearchWorkspace;
      std::shared_ptr<Storage> ws;
      if (auto big = scratch(ws_bytes); big.ok()) {
        ws = *big;
      } else {
        ws_bytes = 0;  // search among the algorithms without workspace
        ZELV_TRY(ws, scratch(256));
      }
      cudnnConvolutionFwdAlgoPerf_t perf[CUDNN_CONVOLUTION_FWD_ALGO_COUNT];
      int found = 0;
      ZELV_CHECK(dnn_check("cudnnFindConvolutionForwardAlgorithmEx",
                           cudnnFindConvolutionForwardAlgorithmEx(hd, d.x, xp, d.w, wp, d.conv, d.y, yp,
                                                                  CUDNN_CONVOLUTION_FWD_ALGO_COUNT, &found, perf,
                                                                  ws->data(), ws_bytes)));
      bool chosen = false;
      for (int i = 0; i < found && !chosen; ++i) {
        // f32 keeps to FMA math: a TF32 result is not an f32 product.
        if (perf[i].status != CUDNN_STATUS_SUCCESS || (dt == DType::F32 && perf[i].mathType != CUDNN_FMA_MATH))
          continue;
        algo = perf[i].algo;
        chosen = true;
      }
      if (!chosen)
        return zelv::err("conv2d: cuDNN has no algorithm for " + std::string(dtype_name(dt)) + " " +
                         x.shape().to_string() + " * " + w.shape().to_string());
      std::lock_guard lock(g_algo_mu);
      (*g_algos)[key] = algo;
    }
    std::size_t ws_bytes = 0;
    ZELV_CHECK(dnn_check("cudnnGetConvolutionForwardWorkspaceSize",
                         cudnnGetConvolutionForwardWorkspaceSize(hd, d.x, d.w, d.conv, d.y, algo, &ws_bytes)));
    ZELV_TRY(auto ws, scratch(std::max<std::size_t>(ws_bytes, 1)));
    // An f32 bias goes into y first and the product is blended onto it
    // (beta 1): one rounding of product + bias, as on the CPU. Adding it
    // after the product would round twice.
    const float one = 1.0f, zero = 0.0f;
    if (bias0) {
      const Shape ys{cn, co, oh, ow};
      Tensor ychunk(out.storage(), dt, ys, out.strides(), n0 * per_out);
      ZELV_CHECK(copy_into(ychunk, Tensor(bias.storage(), dt, ys, Strides{0, 1, 0, 0}, bias.offset())));
    }
    ZELV_CHECK(dnn_check("cudnnConvolutionForward",
                         cudnnConvolutionForward(hd, &one, d.x, xp, d.w, wp, d.conv, algo, ws->data(), ws_bytes,
                                                 bias0 ? &one : &zero, d.y, yp)));
  }
  return out;
}

// The residual sum as its own pass after cuDNN's convolution (the bits of
// the two calls).
Result<Tensor> CudaBackend::conv2d_add(const Tensor& x, const Tensor& w, const Tensor* bias, const Tensor& residual,
                                       const Conv2dParams& p) {
  ZELV_TRY(Tensor y, conv2d(x, w, bias, p));
  return binary(BinaryOp::Add, residual, y);
}

}  // namespace zelv_tensor::cuda
