// The oneDNN convolution path (only in builds with ZELV_HAVE_DNNL).
#pragma once

#include <cstdint>

#include "tensor/tensor.hpp"

namespace zelv_tensor::cpu {

struct ConvShape {
  std::int64_t n, c, h, w, co, kh, kw, oh, ow, groups;
  std::int64_t sh, sw, dh, dw, pt, pb, pl, pr;
};

#if defined(ZELV_HAVE_DNNL)
// x (n, c, h, w), w (co, c / groups, kh, kw), bias (co) or null, y (n, co,
// oh, ow), all dense f32. Must not be called inside an OpenMP region.
Status conv2d_dnnl(const float* x, const float* w, const float* bias, float* y, const ConvShape& s);
#endif

}  // namespace zelv_tensor::cpu
