// The oneDNN convolution path (only in builds with ZELV_HAVE_DNNL).
#pragma once

#include <cstdint>
#include <functional>

#include "tensor/tensor.hpp"

namespace zelv_tensor::cpu {

struct ConvShape {
  std::int64_t n, c, h, w, co, kh, kw, oh, ow, groups;
  std::int64_t sh, sw, dh, dw, pt, pb, pl, pr;
  std::string to_string() const;
};

// Writes a convolution's kernel as dense f32 (co, c / groups, kh, kw).
using DenseWeights = std::function<Status(float*)>;

#if defined(ZELV_HAVE_DNNL)
// x (n, c, h, w), bias (co) or null, y (n, co, oh, ow), all dense f32; w
// the kernel tensor as the caller holds it (any float dtype), `dense` its
// f32 values when they are needed. Must not be called inside an OpenMP
// region.
//
// The primitive of a shape is made once and kept. The kernel, reordered
// into the layout the primitive prefers, is kept beside it for as long as
// the kernel tensor's storage lives (up to a byte budget; past it, the
// kernel is reordered on every call), so a loaded network pays the reorder
// of each convolution once.
//
// `residual` (y's shape, dense f32) or null: y = convolution + bias +
// residual, added in f32 by the move out of oneDNN's blocked layout (or
// its reorder's sum post-op), or after a convolution that writes y
// plainly: the bits of adding it after the call. It must not overlap y.
//
// Without groups and on more than one thread the convolution is cut into
// one-thread oneDNN calls run on the library's team (conv_dnnl.cpp), with
// the bits of the whole call.
Status conv2d_dnnl(const float* x, const Tensor& w, const DenseWeights& dense, const float* bias,
                   const float* residual, float* y, const ConvShape& s);
#endif

// w's values packed for the product (`floats` of them, written by `pack`),
// kept beside the reordered kernels while w's storage lives and within
// their budget (past it, or in a build without oneDNN, made again on every
// call): a 1x1 kernel (of any dtype) is widened and packed once for the
// life of the loaded network, and a call packs only its activations.
Result<std::shared_ptr<Storage>> kept_packed_kernel(const Tensor& w, std::size_t floats, const DenseWeights& pack);

// Bytes the kept reordered (or widened) kernels take now, and their budget (default
// 2 GiB; 0 keeps none). conv_cache_release() drops every kept kernel and
// primitive (release_cached_memory between model stages).
std::size_t conv_weight_cache_bytes();
void conv_weight_cache_limit(std::size_t bytes);
void conv_cache_release();

}  // namespace zelv_tensor::cpu
