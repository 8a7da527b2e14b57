// Normalisation, softmax, resampling, gathers and rotary embeddings on the
// device, with the CPU back end's arithmetic: statistics summed in f64,
// values in f32 (f64 for f64), one rounding on the store.
#include <algorithm>
#include <cmath>
#include <type_traits>
#include <vector>

#include "tensor/cuda/common.hpp"

namespace zelv_tensor::cuda {

namespace {

constexpr int kThreads = 256;

// Shape with the last dimension set to 1: its layout visits row starts.
Tensor row_view(const Tensor& t) {
  Shape s = t.shape();
  s[s.rank() - 1] = 1;
  return Tensor(t.storage(), t.dtype(), s, t.strides(), t.offset());
}

// Sum over the block (blockDim.x a multiple of 32, at most 1024); every
// thread gets the total.
__device__ double block_sum(double v) {
  __shared__ double part[32];
  __shared__ double total;
  for (int d = 16; d > 0; d >>= 1) v += __shfl_down_sync(0xffffffffu, v, d);
  const int warp = threadIdx.x / 32, lane = threadIdx.x & 31;
  __syncthreads();  // part/total free from a previous call
  if (lane == 0) part[warp] = v;
  __syncthreads();
  if (warp == 0) {
    double w = lane < static_cast<int>(blockDim.x / 32) ? part[lane] : 0.0;
    for (int d = 16; d > 0; d >>= 1) w += __shfl_down_sync(0xffffffffu, w, d);
    if (lane == 0) total = w;
  }
  __syncthreads();
  return total;
}

// Max over the block; NaN wins (the flag says whether one was seen).
__device__ float block_max(float v, bool& nan) {
  __shared__ float part[32];
  __shared__ int part_nan[32];
  __shared__ float total;
  __shared__ int total_nan;
  int n = v != v;
  for (int d = 16; d > 0; d >>= 1) {
    v = fmaxf(v, __shfl_down_sync(0xffffffffu, v, d));
    n |= __shfl_down_sync(0xffffffffu, n, d);
  }
  const int warp = threadIdx.x / 32, lane = threadIdx.x & 31;
  __syncthreads();
  if (lane == 0) {
    part[warp] = v;
    part_nan[warp] = n;
  }
  __syncthreads();
  if (warp == 0) {
    const bool have = lane < static_cast<int>(blockDim.x / 32);
    float w = have ? part[lane] : -INFINITY;
    int wn = have ? part_nan[lane] : 0;
    for (int d = 16; d > 0; d >>= 1) {
      w = fmaxf(w, __shfl_down_sync(0xffffffffu, w, d));
      wn |= __shfl_down_sync(0xffffffffu, wn, d);
    }
    if (lane == 0) {
      total = w;
      total_nan = wn;
    }
  }
  __syncthreads();
  nan = total_nan != 0;
  return total;
}

__device__ double block_max_d(double v) {
  __shared__ double part[32];
  __shared__ double total;
  for (int d = 16; d > 0; d >>= 1) v = fmax(v, __shfl_down_sync(0xffffffffu, v, d));
  const int warp = threadIdx.x / 32, lane = threadIdx.x & 31;
  __syncthreads();
  if (lane == 0) part[warp] = v;
  __syncthreads();
  if (warp == 0) {
    double w = lane < static_cast<int>(blockDim.x / 32) ? part[lane] : -INFINITY;
    for (int d = 16; d > 0; d >>= 1) w = fmax(w, __shfl_down_sync(0xffffffffu, w, d));
    if (lane == 0) total = w;
  }
  __syncthreads();
  return total;
}

// A 1-d parameter vector (weight, bias) as kernels read it.
struct Vec {
  const void* base = nullptr;
  DType dt = DType::F32;
  std::int64_t offset = 0, stride = 0;
};
Vec vec_of(const Tensor* t) {
  Vec v;
  if (!t) return v;
  v.base = t->storage()->data();
  v.dt = t->dtype();
  v.offset = t->offset();
  v.stride = t->rank() ? t->strides()[0] : 0;
  return v;
}
__device__ __forceinline__ float vec_f32(const Vec& v, std::int64_t i) { return ld_f32(v.dt, v.base, v.offset + i * v.stride); }
__device__ __forceinline__ double vec_f64(const Vec& v, std::int64_t i) { return ld_f64(v.dt, v.base, v.offset + i * v.stride); }

// ---------------------------------------------------------------------------
// Layer / RMS norm: one block per row.

__global__ void layer_norm_kernel(Layout l, DType dt, const void* x, std::int64_t st, std::int64_t d,
                                  std::int64_t rows, Vec w, Vec b, double eps, bool rms, void* out) {
  for (std::int64_t row = blockIdx.x; row < rows; row += gridDim.x) {
    const std::int64_t base = layout_offset(l, 0, row);
    if (dt == DType::F64) {
      double s = 0;
      if (!rms)
        for (std::int64_t i = threadIdx.x; i < d; i += blockDim.x) s += ld_f64(dt, x, base + i * st);
      const double mean = rms ? 0.0 : block_sum(s) / static_cast<double>(d);
      double q = 0;
      for (std::int64_t i = threadIdx.x; i < d; i += blockDim.x) {
        const double c = ld_f64(dt, x, base + i * st) - mean;
        q += c * c;
      }
      const double rstd = 1.0 / ::sqrt(block_sum(q) / static_cast<double>(d) + eps);
      for (std::int64_t i = threadIdx.x; i < d; i += blockDim.x) {
        double y = (ld_f64(dt, x, base + i * st) - mean) * rstd;
        if (w.base) y *= vec_f64(w, i);
        if (b.base) y += vec_f64(b, i);
        st_f64(dt, out, row * d + i, y);
      }
      continue;
    }
    double s = 0;
    if (!rms)
      for (std::int64_t i = threadIdx.x; i < d; i += blockDim.x) s += ld_f32(dt, x, base + i * st);
    const float mean = rms ? 0.0f : static_cast<float>(block_sum(s) / static_cast<double>(d));
    double q = 0;
    for (std::int64_t i = threadIdx.x; i < d; i += blockDim.x) {
      const float c = ld_f32(dt, x, base + i * st) - mean;
      q += static_cast<double>(c) * c;
    }
    const float rstd = static_cast<float>(1.0 / ::sqrt(block_sum(q) / static_cast<double>(d) + eps));
    for (std::int64_t i = threadIdx.x; i < d; i += blockDim.x) {
      float y = (ld_f32(dt, x, base + i * st) - mean) * rstd;
      if (w.base) y *= vec_f32(w, i);
      if (b.base) y += vec_f32(b, i);
      st_f32(dt, out, row * d + i, y);
    }
  }
}

// Rows of at most 128 C elements (a multiple of 16 bytes) with unit stride
// and 16-byte aligned starts, weight and bias of x's dtype and unit stride:
// 16-byte loads (G elements), L lanes a row (see below), the row read once into
// registers, the sums by shuffles within the row's lanes; the arithmetic of
// layer_norm_kernel.
template <DType D, int G>
__device__ __forceinline__ void ld_or_zero(const void* base, std::int64_t e, bool have, float (&v)[G]) {
  if (have) ld_vec<D, G>(base, e, v);
  else
    for (int j = 0; j < G; ++j) v[j] = 0.0f;
}

// The sum over the L lanes of a row (L a power of two up to 32).
template <int L>
__device__ __forceinline__ double lanes_sum(double v) {
  for (int m = L / 2; m > 0; m >>= 1) v += __shfl_xor_sync(0xffffffffu, v, m);
  return v;
}

// L: lanes a row, 128 / G (a warp for f32, half a warp for 16-bit
// elements), or 8 for rows of at most 8 loads (the heads of 64 whose q and k
// are normalised: four rows a warp, no lane idle and a step fewer in each
// sum's shuffles).
template <DType D, int C, int L, bool RMS>
__global__ void layer_norm_warp_kernel(Layout l, const void* x, std::int64_t d, std::int64_t rows, const void* w,
                                       const void* b, double eps, void* out) {
  constexpr bool rms = RMS;  // the mean is 0: no subtraction
  constexpr int G = D == DType::F32 ? 4 : 8;  // elements a 16-byte load
  constexpr int R = 32 / L;                   // rows a warp
  static_assert(L == 8 || L == 128 / G);
  const int lane = threadIdx.x & (L - 1);
  const std::int64_t warps = std::int64_t{gridDim.x} * (blockDim.x / 32);
  // A lane's weights and biases are the same in every row: read once where
  // they fit in registers beside the row.
  constexpr bool kKeep = C * G <= 8;
  float wk[kKeep ? C : 1][G], bk[kKeep ? C : 1][G];
  if constexpr (kKeep)
#pragma unroll
    for (int k = 0; k < C; ++k) {
      const std::int64_t j = (k * L + lane) * G;
      ld_or_zero<D, G>(w, j, w != nullptr && j < d, wk[k]);
      ld_or_zero<D, G>(b, j, b != nullptr && j < d, bk[k]);
    }
  // The warp's rows move together (the shuffles need every lane); a row
  // past the end is read as zeros and not written.
  for (std::int64_t first = (blockIdx.x * std::int64_t{blockDim.x / 32} + threadIdx.x / 32) * R; first < rows;
       first += warps * R) {
    const std::int64_t row = first + (threadIdx.x & 31) / L;
    const bool live = R == 1 || row < rows;
    const std::int64_t base = live ? layout_offset(l, 0, row) : 0;
    float v[C][G];
    double s = 0;
#pragma unroll
    for (int k = 0; k < C; ++k) {
      const std::int64_t j = (k * L + lane) * G;
      ld_or_zero<D, G>(x, base + j, live && j < d, v[k]);
      if (!rms)
        for (int e = 0; e < G; ++e) s += v[k][e];
    }
    const float mean = rms ? 0.0f : static_cast<float>(lanes_sum<L>(s) / static_cast<double>(d));
    double q = 0;
#pragma unroll
    for (int k = 0; k < C; ++k)
      if ((k * L + lane) * G < d)
        for (int e = 0; e < G; ++e) {
          const float c = rms ? v[k][e] : v[k][e] - mean;
          q += static_cast<double>(c) * c;
        }
    const float rstd = static_cast<float>(1.0 / ::sqrt(lanes_sum<L>(q) / static_cast<double>(d) + eps));
    if (!live) continue;
#pragma unroll
    for (int k = 0; k < C; ++k) {
      const std::int64_t j = (k * L + lane) * G;
      if (j >= d) continue;
      float wv[G], bv[G], y[G];
      if constexpr (kKeep) {
        for (int e = 0; e < G; ++e) wv[e] = wk[k][e], bv[e] = bk[k][e];
      } else {
        ld_or_zero<D, G>(w, j, w != nullptr, wv);
        ld_or_zero<D, G>(b, j, b != nullptr, bv);
      }
      for (int e = 0; e < G; ++e) {
        y[e] = (rms ? v[k][e] : v[k][e] - mean) * rstd;
        if (w) y[e] *= wv[e];
        if (b) y[e] += bv[e];
      }
      st_vec<D, G>(out, row * d + j, y);
    }
  }
}

// Rows longer than the warp kernel's (unit stride, 16-byte aligned starts, a
// multiple of 16 bytes long, weight and bias as there): a block a row, the
// row read once into registers 16 bytes a load (C loads a thread), the sums
// over the block; the arithmetic of layer_norm_kernel.
template <DType D, int C, bool RMS>
__global__ void layer_norm_row_kernel(Layout l, const void* x, std::int64_t d, std::int64_t rows, const void* w,
                                      const void* b, double eps, void* out) {
  constexpr int G = D == DType::F32 ? 4 : 8;  // elements a 16-byte load
  constexpr bool rms = RMS;
  for (std::int64_t row = blockIdx.x; row < rows; row += gridDim.x) {
    const std::int64_t base = layout_offset(l, 0, row);
    float v[C][G];
    double s = 0;
#pragma unroll
    for (int k = 0; k < C; ++k) {
      const std::int64_t j = (std::int64_t{k} * blockDim.x + threadIdx.x) * G;
      if (j < d) ld_vec<D, G>(x, base + j, v[k]);
      else
        for (int e = 0; e < G; ++e) v[k][e] = 0.0f;
      if (!rms)
        for (int e = 0; e < G; ++e) s += v[k][e];
    }
    const float mean = rms ? 0.0f : static_cast<float>(block_sum(s) / static_cast<double>(d));
    double q = 0;
#pragma unroll
    for (int k = 0; k < C; ++k)
      if ((std::int64_t{k} * blockDim.x + threadIdx.x) * G < d)
        for (int e = 0; e < G; ++e) {
          const float c = rms ? v[k][e] : v[k][e] - mean;
          q += static_cast<double>(c) * c;
        }
    const float rstd = static_cast<float>(1.0 / ::sqrt(block_sum(q) / static_cast<double>(d) + eps));
#pragma unroll
    for (int k = 0; k < C; ++k) {
      const std::int64_t j = (std::int64_t{k} * blockDim.x + threadIdx.x) * G;
      if (j >= d) continue;
      float wv[G], bv[G], y[G];
      if (w) ld_vec<D, G>(w, j, wv);
      if (b) ld_vec<D, G>(b, j, bv);
      for (int e = 0; e < G; ++e) {
        y[e] = (rms ? v[k][e] : v[k][e] - mean) * rstd;
        if (w) y[e] *= wv[e];
        if (b) y[e] += bv[e];
      }
      st_vec<D, G>(out, row * d + j, y);
    }
  }
}

// ---------------------------------------------------------------------------
// Group norm: per (sample, group) item, partial sums over chunks of the
// item's contiguous run, shifted by the item's first element; then the
// statistics per item; then the affine map per element.

constexpr std::int64_t kGroupChunk = 16384;

__global__ void group_stats_kernel(DType dt, const void* x, std::int64_t xoff, std::int64_t count,
                                   std::int64_t chunks, std::int64_t items, double* partial) {
  for (std::int64_t job = blockIdx.x; job < items * chunks; job += gridDim.x) {
    const std::int64_t item = job / chunks, chunk = job % chunks;
    const std::int64_t base = xoff + item * count;
    double shift = ld_f64(dt, x, base);
    if (!isfinite(shift)) shift = 0;
    const std::int64_t b = chunk * kGroupChunk, e = count < b + kGroupChunk ? count : b + kGroupChunk;
    double s = 0, ss = 0;
    for (std::int64_t i = b + threadIdx.x; i < e; i += blockDim.x) {
      const double v = ld_f64(dt, x, base + i) - shift;
      s += v;
      ss += v * v;
    }
    s = block_sum(s);
    ss = block_sum(ss);
    if (threadIdx.x == 0) {
      partial[2 * job] = s;
      partial[2 * job + 1] = ss;
    }
  }
}

__global__ void group_finish_kernel(DType dt, const void* x, std::int64_t xoff, std::int64_t count,
                                    std::int64_t chunks, std::int64_t items, const double* partial, double eps,
                                    double* stats) {
  for (std::int64_t item = blockIdx.x * std::int64_t{blockDim.x} + threadIdx.x; item < items;
       item += std::int64_t{gridDim.x} * blockDim.x) {
    double s = 0, ss = 0;
    for (std::int64_t c = 0; c < chunks; ++c) {
      s += partial[2 * (item * chunks + c)];
      ss += partial[2 * (item * chunks + c) + 1];
    }
    double mean = 0, var = 0;
    if (count > 0) {
      double shift = ld_f64(dt, x, xoff + item * count);
      if (!isfinite(shift)) shift = 0;
      const double ms = s / static_cast<double>(count);
      mean = shift + ms;
      var = fmax(0.0, ss / static_cast<double>(count) - ms * ms);
    }
    stats[2 * item] = mean;
    stats[2 * item + 1] = 1.0 / ::sqrt(var + eps);
  }
}

__global__ void group_apply_kernel(DType dt, const void* x, std::int64_t xoff, void* out, std::int64_t n,
                                   std::int64_t c, std::int64_t hw, std::int64_t G, const double* stats, Vec w, Vec b) {
  const std::int64_t cg = c / G;
  for (std::int64_t i = blockIdx.x * std::int64_t{blockDim.x} + threadIdx.x; i < n;
       i += std::int64_t{gridDim.x} * blockDim.x) {
    const std::int64_t nc = i / hw, ch = nc % c, ni = nc / c;
    const std::int64_t item = ni * G + ch / cg;
    const double mean = stats[2 * item], rstd = stats[2 * item + 1];
    const double scale = rstd * (w.base ? vec_f64(w, ch) : 1.0);
    const double shift = (b.base ? vec_f64(b, ch) : 0.0) - mean * scale;
    if (dt == DType::F64) st_f64(dt, out, i, ld_f64(dt, x, xoff + i) * scale + shift);
    else st_f32(dt, out, i, ld_f32(dt, x, xoff + i) * static_cast<float>(scale) + static_cast<float>(shift));
  }
}

// The statistics and the affine map in one launch where every plane (one
// sample's channel) is a whole number of 8-element groups and x is aligned:
// a block per plane and part of it, its scale and shift computed once (as
// group_finish_kernel and group_apply_kernel do), eight elements a thread
// in 16-byte accesses that lie side by side across the block (f32: two of
// four elements, the second a block's width of them after the first, so
// that a warp's access fills whole sectors).
template <DType D>
__global__ void group_plane_kernel(const void* x, void* out, std::int64_t planes, std::int64_t c, std::int64_t hw,
                                   std::int64_t G, std::int64_t chunks, const double* partial, double eps, Vec w,
                                   Vec b) {
  __shared__ float sc[2];
  const std::int64_t cg = c / G, count = cg * hw;
  for (std::int64_t p = blockIdx.x; p < planes; p += gridDim.x) {
    const std::int64_t ch = p % c, item = (p / c) * G + ch / cg;
    __syncthreads();  // sc free from the previous plane
    if (threadIdx.x == 0) {
      double s = 0, ss = 0;
      for (std::int64_t k = 0; k < chunks; ++k) {
        s += partial[2 * (item * chunks + k)];
        ss += partial[2 * (item * chunks + k) + 1];
      }
      double shift0 = ld_f64(D, x, item * count);
      if (!isfinite(shift0)) shift0 = 0;
      const double ms = s / static_cast<double>(count);
      const double mean = shift0 + ms, var = fmax(0.0, ss / static_cast<double>(count) - ms * ms);
      const double rstd = 1.0 / ::sqrt(var + eps);
      const double scale = rstd * (w.base ? vec_f64(w, ch) : 1.0);
      const double shift = (b.base ? vec_f64(b, ch) : 0.0) - mean * scale;
      sc[0] = static_cast<float>(scale);
      sc[1] = static_cast<float>(shift);
    }
    __syncthreads();
    const float scale = sc[0], shift = sc[1];
    constexpr int kV = D == DType::F32 ? 4 : 8;  // elements of a 16-byte access
    for (std::int64_t j0 = blockIdx.y * std::int64_t{blockDim.x} * 8 + threadIdx.x * kV; j0 < hw;
         j0 += std::int64_t{gridDim.y} * blockDim.x * 8) {
#pragma unroll
      for (int u = 0; u < 8 / kV; ++u) {
        const std::int64_t j = j0 + std::int64_t{u} * blockDim.x * kV;
        if (j >= hw) break;  // hw a multiple of 8: whole accesses only
        float v[kV];
        ld_vec<D, kV>(x, p * hw + j, v);
#pragma unroll
        for (int e = 0; e < kV; ++e) v[e] = v[e] * scale + shift;
        st_vec<D, kV>(out, p * hw + j, v);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Softmax over the last dimension: one block per row.

__global__ void softmax_kernel(Layout l, DType dt, const void* x, std::int64_t st, DType bdt, const void* bias,
                               std::int64_t bst, std::int64_t d, std::int64_t rows, std::int64_t qrows, double scale,
                               bool causal, bool log_out, void* out) {
  for (std::int64_t row = blockIdx.x; row < rows; row += gridDim.x) {
    const std::int64_t xo = layout_offset(l, 0, row);
    const std::int64_t bo = bias ? layout_offset(l, 1, row) : 0;
    std::int64_t limit = d;
    if (causal) {
      const std::int64_t i = row % qrows;
      const std::int64_t lim = i + 1 + (d - qrows);
      limit = lim < 0 ? 0 : (lim > d ? d : lim);
    }
    if (dt == DType::F64) {
      auto logit = [&](std::int64_t j) {
        return ld_f64(dt, x, xo + j * st) * scale + (bias ? ld_f64(bdt, bias, bo + j * bst) : 0.0);
      };
      double mx = -INFINITY;
      for (std::int64_t j = threadIdx.x; j < limit; j += blockDim.x) mx = fmax(mx, logit(j));
      mx = block_max_d(mx);
      if (limit == 0 || mx == -INFINITY) {
        for (std::int64_t j = threadIdx.x; j < d; j += blockDim.x) st_f64(dt, out, row * d + j, log_out ? -INFINITY : 0.0);
        continue;
      }
      double s = 0;
      for (std::int64_t j = threadIdx.x; j < limit; j += blockDim.x) s += ::exp(logit(j) - mx);
      const double sum = block_sum(s);
      const double ls = ::log(sum);
      for (std::int64_t j = threadIdx.x; j < d; j += blockDim.x) {
        double v;
        if (j >= limit) v = log_out ? -INFINITY : 0.0;
        else v = log_out ? logit(j) - mx - ls : ::exp(logit(j) - mx) / sum;
        st_f64(dt, out, row * d + j, v);
      }
      continue;
    }
    const float sc = static_cast<float>(scale);
    auto logit = [&](std::int64_t j) {
      const float v = ld_f32(dt, x, xo + j * st);
      if (bias) return v * sc + ld_f32(bdt, bias, bo + j * bst);
      return sc != 1.0f ? v * sc : v;
    };
    float mx = -INFINITY;
    for (std::int64_t j = threadIdx.x; j < limit; j += blockDim.x) mx = fmaxf(mx, logit(j));
    bool nan = false;
    for (std::int64_t j = threadIdx.x; j < limit; j += blockDim.x) nan |= logit(j) != logit(j);
    mx = block_max(nan ? NAN : mx, nan);
    if (nan) {
      for (std::int64_t j = threadIdx.x; j < d; j += blockDim.x) st_f32(dt, out, row * d + j, NAN);
      continue;
    }
    if (limit == 0 || mx == -INFINITY) {
      for (std::int64_t j = threadIdx.x; j < d; j += blockDim.x) st_f32(dt, out, row * d + j, log_out ? -INFINITY : 0.0f);
      continue;
    }
    if (log_out) {
      double s = 0;
      for (std::int64_t j = threadIdx.x; j < limit; j += blockDim.x) s += ::exp(static_cast<double>(logit(j) - mx));
      const float ls = static_cast<float>(::log(block_sum(s)));
      for (std::int64_t j = threadIdx.x; j < d; j += blockDim.x)
        st_f32(dt, out, row * d + j, j < limit ? logit(j) - mx - ls : -INFINITY);
    } else {
      double s = 0;
      for (std::int64_t j = threadIdx.x; j < limit; j += blockDim.x) s += expf(logit(j) - mx);
      const float inv = 1.0f / static_cast<float>(block_sum(s));
      for (std::int64_t j = threadIdx.x; j < d; j += blockDim.x)
        st_f32(dt, out, row * d + j, j < limit ? expf(logit(j) - mx) * inv : 0.0f);
    }
  }
}

// Softmax of contiguous f32 rows (the scores of attention computed in f32),
// its probabilities scaled by `up` and written as the sum of P parts of E
// (split_parts): part q of row r at out[(q rows + r) d ...], so that each
// part is a (rows, d) matrix for a 16-bit product; with E = float (P = 1,
// up = 1) the probabilities themselves, as f32 rows (softmax of long f32
// rows). A block per row; with R > 0 the block holds the row in registers
// (R groups of 4 per thread, the row read once, in 16-byte loads and
// stores where VEC: d a multiple of 4 and x 16-byte aligned), with R = 0 it
// reads the row three times (rows longer than the registers hold). As
// softmax_kernel: a NaN in the row gives NaN, a row without a finite
// logit zeros.
constexpr int kPartsThreads = 512;

template <class E, int P, int R, bool VEC>
__global__ void __launch_bounds__(kPartsThreads)
    softmax_parts_kernel(const float* x, std::int64_t d, std::int64_t rows, float scale, float up, void* out) {
  constexpr bool kPlain = std::is_same_v<E, float>;
  static_assert(!kPlain || P == 1, "f32 probabilities are written whole");
  constexpr int B = kPartsThreads, G = R > 0 ? R : 1;
  const int t = threadIdx.x;
  // element c of group i of this thread
  auto at = [&](std::int64_t i, int c) -> std::int64_t { return VEC ? i * 4 * B + 4 * t + c : i * 4 * B + c * B + t; };
  for (std::int64_t row = blockIdx.x; row < rows; row += gridDim.x) {
    const float* xr = x + row * d;
    [[maybe_unused]] float v[G][4];
    float mx = -INFINITY;
    bool nan = false;
    const std::int64_t groups = R > 0 ? R : (d + 4 * B - 1) / (4 * B);
#pragma unroll
    for (std::int64_t i = 0; i < groups; ++i) {
      float w[4];
      if (VEC && at(i, 3) < d) {
        const float4 f = *reinterpret_cast<const float4*>(xr + at(i, 0));
        w[0] = f.x, w[1] = f.y, w[2] = f.z, w[3] = f.w;
      } else {
#pragma unroll
        for (int c = 0; c < 4; ++c) w[c] = at(i, c) < d ? xr[at(i, c)] : -INFINITY;
      }
#pragma unroll
      for (int c = 0; c < 4; ++c) {
        const float l = w[c] * scale;
        nan |= l != l;
        mx = fmaxf(mx, l);
        if constexpr (R > 0) v[i][c] = l;
      }
    }
    bool any_nan = false;
    mx = block_max(nan ? NAN : mx, any_nan);
    auto put = [&](std::int64_t i, const float (&p)[4]) {
      if constexpr (kPlain) {
        float* o = static_cast<float*>(out) + row * d;
        if (VEC && at(i, 3) < d) {
          *reinterpret_cast<float4*>(o + at(i, 0)) = make_float4(p[0], p[1], p[2], p[3]);
        } else {
#pragma unroll
          for (int c = 0; c < 4; ++c)
            if (at(i, c) < d) o[at(i, c)] = p[c];
        }
      } else {
        std::uint16_t parts[4][P];
#pragma unroll
        for (int c = 0; c < 4; ++c) split_parts<E, P>(p[c], parts[c]);
#pragma unroll
        for (int q = 0; q < P; ++q) {
          std::uint16_t* o = static_cast<std::uint16_t*>(out) + (q * rows + row) * d;
          if (VEC && at(i, 3) < d) {
            *reinterpret_cast<uint2*>(o + at(i, 0)) = make_uint2(parts[0][q] | (std::uint32_t{parts[1][q]} << 16),
                                                               parts[2][q] | (std::uint32_t{parts[3][q]} << 16));
          } else {
#pragma unroll
            for (int c = 0; c < 4; ++c)
              if (at(i, c) < d) o[at(i, c)] = parts[c][q];
          }
        }
      }
    };
    if (any_nan || mx == -INFINITY) {
      const float f[4] = {any_nan ? NAN : 0.0f, any_nan ? NAN : 0.0f, any_nan ? NAN : 0.0f, any_nan ? NAN : 0.0f};
#pragma unroll
      for (std::int64_t i = 0; i < groups; ++i) put(i, f);
      continue;
    }
    auto logit = [&](std::int64_t i, int c) {
      if constexpr (R > 0) return v[i][c];
      return at(i, c) < d ? xr[at(i, c)] * scale : -INFINITY;
    };
    float s = 0.0f;
#pragma unroll
    for (std::int64_t i = 0; i < groups; ++i)
#pragma unroll
      for (int c = 0; c < 4; ++c) {
        const float e = expf(logit(i, c) - mx);
        if constexpr (R > 0) v[i][c] = e;
        s += e;
      }
    const float mul = up / static_cast<float>(block_sum(s));
#pragma unroll
    for (std::int64_t i = 0; i < groups; ++i) {
      float p[4];
#pragma unroll
      for (int c = 0; c < 4; ++c) {
        if constexpr (R > 0) p[c] = v[i][c] * mul;
        else p[c] = expf(logit(i, c) - mx) * mul;
      }
      put(i, p);
    }
  }
}

// Short rows of a contiguous f32 / f16 / bf16 x without a bias: a block
// takes whole rows of a span of at most kSoftmaxSpan elements and reads them
// once into shared memory in 16-byte loads of whole words (rows of any
// length, so a row alone would start mid-sector; the elements before the
// first word and after the last singly), and the block writes the span back
// the same way. Rows of up to 320 (the text encoders' 77) are computed in
// registers a few lanes a row (softmax_rows): the span is staged as x's own
// 16-bit or 32-bit elements, each 16-byte word of x on a 16-byte word of the
// staging (so the copies are one shared access a word, without bank
// conflicts), converted once on the way into registers and rounded once on
// the way back, and the block is 4 warps serving a whole number of their
// rows a pass. Longer rows are computed a warp a row as softmax_kernel does
// (the span staged as f32, the exponentials kept in it, summed in f64).
// Indices within a span are 32-bit.
constexpr int kSoftmaxSpan = 4096;
constexpr int kSoftmaxShortThreads = 128;

// Elements of the span of rows in registers: f32 half as many, so that the
// staging is 8 KiB for every dtype.
__host__ __device__ constexpr int softmax_short_span(DType dt) { return dt == DType::F32 ? kSoftmaxSpan / 2 : kSoftmaxSpan; }

constexpr float kLog2e = 1.4426950408889634f;

__device__ __forceinline__ float exp2_approx(float v) {
  float r;
  asm("ex2.approx.ftz.f32 %0, %1;" : "=f"(r) : "f"(v));
  return r;
}

// Rows of up to 320 of a staged span, L lanes a row (8 for rows up to 80, 16
// up to 160, else 32: up to four rows a warp, so that each step of the
// reductions across lanes serves them all), kSoftmaxRegs elements a lane
// (lane l of a row holds elements l, l + L, ...) held in registers between
// the one read of the span and the one write of the result. Without a
// branch by row: a row of -inf only (or wholly masked) sums to 0 and gives
// zeros (-inf for the log), a NaN makes the sum NaN and so the whole row, as
// softmax_kernel's. exp(t - mx) = 2^(t log2 e - mx log2 e): one rounding of
// the argument (about |t - mx| 6e-8 relative, for a term e^(t - mx) of the
// largest) and the approximate power of two (2 ulp); the sum in f32 (at most
// 320 terms, the lanes' parts added in a tree).
constexpr int kSoftmaxRegs = 10;

template <DType D>
using softmax_raw = std::conditional_t<D == DType::F32, float, std::uint16_t>;

template <DType D>
__device__ __forceinline__ float raw_to_f32(softmax_raw<D> r) {
  if constexpr (D == DType::F32) return r;
  else if constexpr (D == DType::F16) return __half2float(__ushort_as_half(r));
  else return d_bf16_to_f32(r);
}

// Rounded once; a NaN stays a NaN (the row is NaN throughout).
template <DType D>
__device__ __forceinline__ softmax_raw<D> f32_to_raw(float f) {
  if constexpr (D == DType::F32) return f;
  else if constexpr (D == DType::F16) return __half_as_ushort(__float2half_rn(f));
  else return d_f32_to_bf16(f);
}

template <DType D, int L>
__device__ __forceinline__ void softmax_rows(softmax_raw<D>* buf, int d, int nr, std::int64_t r0, std::int64_t qrows,
                                             float sc, bool causal, bool log_out) {
  constexpr int kRows = 32 / L;
  const int lane = threadIdx.x & 31, warp = threadIdx.x / 32, warps = blockDim.x / 32;
  const int sl = lane % L;
  const int dd = d - sl;  // slot k lies in the row while L k < dd
  for (int base = warp * kRows; base < nr; base += warps * kRows) {
    const int rr = base + lane / L;
    const bool active = rr < nr;
    softmax_raw<D>* v = buf + (active ? rr : 0) * d + sl;
    int limit = active ? d : 0;
    if (causal && active) {
      const std::int64_t lim = (r0 + rr) % qrows + 1 + (d - qrows);
      limit = lim < 0 ? 0 : (lim > d ? d : static_cast<int>(lim));
    }
    const int lim = limit - sl;  // slot k is kept while L k < lim
    float t[kSoftmaxRegs];
    float mx = -INFINITY;
#pragma unroll
    for (int k = 0; k < kSoftmaxRegs; ++k) {
      t[k] = L * k < lim ? raw_to_f32<D>(v[L * k]) * sc : -INFINITY;
      mx = fmaxf(mx, t[k]);
    }
#pragma unroll
    for (int m = L / 2; m > 0; m >>= 1) mx = fmaxf(mx, __shfl_xor_sync(0xffffffffu, mx, m));
    const float m2 = mx == -INFINITY ? 0.0f : mx * kLog2e;
    float e[kSoftmaxRegs];
    float sum = 0.0f;
#pragma unroll
    for (int k = 0; k < kSoftmaxRegs; ++k) {
      e[k] = exp2_approx(fmaf(t[k], kLog2e, -m2));  // -inf: 0
      sum += e[k];
    }
#pragma unroll
    for (int m = L / 2; m > 0; m >>= 1) sum += __shfl_xor_sync(0xffffffffu, sum, m);
    if (!active) continue;
    if (log_out) {
      const float ls = logf(sum);
      const float masked = ls != ls ? NAN : -INFINITY;  // NaN where the row is
      const float shift = mx == -INFINITY ? 0.0f : mx;
      const bool some = sum != 0.0f;
#pragma unroll
      for (int k = 0; k < kSoftmaxRegs; ++k)
        if (L * k < dd) v[L * k] = f32_to_raw<D>(L * k < lim && some ? t[k] - shift - ls : masked);
    } else {
      const float inv = sum != 0.0f ? 1.0f / sum : 0.0f;
#pragma unroll
      for (int k = 0; k < kSoftmaxRegs; ++k)
        if (L * k < dd) v[L * k] = f32_to_raw<D>(e[k] * inv);
    }
  }
}

// The staging's index of a span's first element: its offset in a 16-byte
// word of g, whose first element is `a` elements into one.
template <class T>
__device__ __forceinline__ int word_offset(std::int64_t start, int a) {
  constexpr int kVec = 16 / sizeof(T);
  return static_cast<int>((static_cast<std::uint64_t>(start) + a) & (kVec - 1));
}

// A span's n elements of g from element `start` into buf[off ...] (off =
// word_offset of x's alignment: g's 16-byte words on buf's), the elements
// up to the first word and after the last singly.
template <class T>
__device__ __forceinline__ void raw_span_load(const T* g, std::int64_t start, int n, int off, T* buf) {
  constexpr int kVec = 16 / sizeof(T);
  const int lead = (kVec - off) & (kVec - 1);
  const int head = lead < n ? lead : n;
  const int body = (n - head) / kVec * kVec;
  const int t = threadIdx.x;
  for (int i = head + t * kVec; i < head + body; i += blockDim.x * kVec)
    *reinterpret_cast<uint4*>(buf + off + i) = *reinterpret_cast<const uint4*>(g + start + i);
  const int rest = n - body;
  if (t < rest) {
    const int i = t < head ? t : t + body;
    buf[off + i] = g[start + i];
  }
}

// The span back from buf[off ...] to g's elements from `start` (g's first
// element `a` elements into a 16-byte word): 16-byte stores of whole words,
// from 16-byte words of buf where g's alignment is x's, else gathered.
template <class T>
__device__ __forceinline__ void raw_span_store(T* g, std::int64_t start, int n, int a, const T* buf, int off) {
  constexpr int kVec = 16 / sizeof(T);
  const int lead = (kVec - word_offset<T>(start, a)) & (kVec - 1);
  const int head = lead < n ? lead : n;
  const int body = (n - head) / kVec * kVec;
  const int t = threadIdx.x;
  const bool same = ((off + head) & (kVec - 1)) == 0;
  for (int i = head + t * kVec; i < head + body; i += blockDim.x * kVec) {
    uint4 q;
    if (same) {
      q = *reinterpret_cast<const uint4*>(buf + off + i);
    } else {
      std::uint32_t w[4];
#pragma unroll
      for (int k = 0; k < 4; ++k) {
        if constexpr (sizeof(T) == 4) w[k] = __float_as_uint(buf[off + i + k]);
        else w[k] = buf[off + i + 2 * k] | (static_cast<std::uint32_t>(buf[off + i + 2 * k + 1]) << 16);
      }
      q = make_uint4(w[0], w[1], w[2], w[3]);
    }
    __stwb(reinterpret_cast<uint4*>(g + start + i), q);
  }
  const int rest = n - body;
  if (t < rest) {
    const int i = t < head ? t : t + body;
    g[start + i] = buf[off + i];
  }
}

// A span's n elements from element `start` of g into buf (LOAD) or back, as
// f32: the elements up to the first 16-byte boundary and after the last one
// singly, the rest 16 bytes a thread, so that a warp's accesses fill whole
// sectors; `a`: g's own offset in a 16-byte word, in elements.
template <DType D, bool LOAD>
__device__ __forceinline__ void span_io(void* g, std::int64_t start, int n, int a, float* buf) {
  constexpr int kVec = D == DType::F32 ? 4 : 8;
  const int lead = static_cast<int>((kVec - ((static_cast<std::uint64_t>(start) + a) & (kVec - 1))) & (kVec - 1));
  const int head = lead < n ? lead : n;
  const int body = (n - head) / kVec * kVec;
  const int t = threadIdx.x;
  for (int i = head + t * kVec; i < head + body; i += blockDim.x * kVec) {
    float v[kVec];
    if constexpr (LOAD) {
      ld_vec<D, kVec>(g, start + i, v);
#pragma unroll
      for (int k = 0; k < kVec; ++k) buf[i + k] = v[k];
    } else {
#pragma unroll
      for (int k = 0; k < kVec; ++k) v[k] = buf[i + k];
      // one 16-byte store (the packing's NaN tests would otherwise split it)
      if constexpr (D == DType::F32) {
        __stwb(reinterpret_cast<float4*>(static_cast<float*>(g) + start + i), make_float4(v[0], v[1], v[2], v[3]));
      } else {
        std::uint32_t w[4];
#pragma unroll
        for (int k = 0; k < 4; ++k) {
          const std::uint32_t lo = D == DType::F16 ? d_f32_to_f16(v[2 * k]) : d_f32_to_bf16(v[2 * k]);
          const std::uint32_t hi = D == DType::F16 ? d_f32_to_f16(v[2 * k + 1]) : d_f32_to_bf16(v[2 * k + 1]);
          w[k] = lo | (hi << 16);
        }
        __stwb(reinterpret_cast<uint4*>(static_cast<std::uint16_t*>(g) + start + i), make_uint4(w[0], w[1], w[2], w[3]));
      }
    }
  }
  // the head and the tail: fewer than kVec elements each
  const int rest = n - body;
  if (t < rest) {
    const int i = t < head ? t : t + body;
    if constexpr (LOAD) buf[i] = ld_f32(D, g, start + i);
    else st_f32(D, g, start + i, buf[i]);
  }
}

// L: the lanes a row of softmax_rows for rows of up to kSoftmaxRegs L
// elements, launched kSoftmaxShortThreads a block; 0 for longer rows, a warp
// a row.
template <DType D, int L>
__global__ void softmax_span_kernel(const void* x, std::int64_t d64, std::int64_t rows, std::int64_t qrows,
                                    std::int64_t per_block, float sc, bool causal, bool log_out, void* out) {
  constexpr std::size_t es = D == DType::F32 ? 4 : 2;
  constexpr int kVec = 16 / es;  // elements of a 16-byte access
  const int d = static_cast<int>(d64);
  // the offsets of x's and out's first elements in a 16-byte word
  const int xa = static_cast<int>(reinterpret_cast<std::uintptr_t>(x) / es % kVec);
  const int oa = static_cast<int>(reinterpret_cast<std::uintptr_t>(out) / es % kVec);
  if constexpr (L != 0) {
    using T = softmax_raw<D>;
    __shared__ __align__(16) T raw[softmax_short_span(D) + kVec];  // the span from x's first element's offset in a word
    for (std::int64_t r0 = blockIdx.x * per_block; r0 < rows; r0 += std::int64_t{gridDim.x} * per_block) {
      const int nr = static_cast<int>(rows - r0 < per_block ? rows - r0 : per_block);
      const std::int64_t start = r0 * d;
      const int n = nr * d;
      const int off = word_offset<T>(start, xa);
      __syncthreads();  // the staging free from the previous span
      raw_span_load<T>(static_cast<const T*>(x), start, n, off, raw);
      __syncthreads();
      softmax_rows<D, L>(raw + off, d, nr, r0, qrows, sc, causal, log_out);
      __syncthreads();
      raw_span_store<T>(static_cast<T*>(out), start, n, oa, raw, off);
    }
  } else {
  __shared__ float buf[kSoftmaxSpan];
  const int lane = threadIdx.x & 31, warp = threadIdx.x / 32, warps = blockDim.x / 32;
  for (std::int64_t r0 = blockIdx.x * per_block; r0 < rows; r0 += std::int64_t{gridDim.x} * per_block) {
    const int nr = static_cast<int>(rows - r0 < per_block ? rows - r0 : per_block);
    const std::int64_t start = r0 * d;
    const int n = nr * d;
    __syncthreads();  // buf free from the previous span
    span_io<D, true>(const_cast<void*>(x), start, n, xa, buf);
    __syncthreads();
    for (int rr = warp; rr < nr; rr += warps) {
      float* v = buf + rr * d;
      const std::int64_t row = r0 + rr;
      int limit = d;
      if (causal) {
        const std::int64_t lim = row % qrows + 1 + (d - qrows);
        limit = lim < 0 ? 0 : (lim > d ? d : static_cast<int>(lim));
      }
      float mx = -INFINITY;
      bool nan = false;
      for (int j = lane; j < limit; j += 32) {
        const float t = sc != 1.0f ? v[j] * sc : v[j];
        v[j] = t;
        mx = fmaxf(mx, t);
        nan |= t != t;
      }
      for (int m = 16; m > 0; m >>= 1) {
        mx = fmaxf(mx, __shfl_xor_sync(0xffffffffu, mx, m));
        nan |= __shfl_xor_sync(0xffffffffu, static_cast<int>(nan), m) != 0;
      }
      if (nan || limit == 0 || mx == -INFINITY) {
        const float fillv = nan ? NAN : (log_out ? -INFINITY : 0.0f);
        for (int j = lane; j < d; j += 32) v[j] = fillv;
        continue;
      }
      double sum = 0;
      if (log_out) {
        for (int j = lane; j < limit; j += 32) sum += ::exp(static_cast<double>(v[j] - mx));
        for (int m = 16; m > 0; m >>= 1) sum += __shfl_xor_sync(0xffffffffu, sum, m);
        const float ls = static_cast<float>(::log(sum));
        for (int j = lane; j < d; j += 32) v[j] = j < limit ? v[j] - mx - ls : -INFINITY;
      } else {
        for (int j = lane; j < limit; j += 32) {
          const float e = expf(v[j] - mx);
          v[j] = e;
          sum += e;
        }
        for (int m = 16; m > 0; m >>= 1) sum += __shfl_xor_sync(0xffffffffu, sum, m);
        const float inv = 1.0f / static_cast<float>(sum);
        for (int j = lane; j < d; j += 32) v[j] = j < limit ? v[j] * inv : 0.0f;
      }
    }
    __syncthreads();
    span_io<D, false>(out, start, n, oa, buf);
  }
  }
}

// ---------------------------------------------------------------------------
// Nearest upsampling: source index floor(dst * (in / out)) with the scale in
// f32, as the CPU (exact for equal and doubled sizes).

__device__ __forceinline__ std::int64_t nearest(std::int64_t i, std::int64_t in, std::int64_t out) {
  if (out == in) return i;
  if (out == 2 * in) return i >> 1;
  const float scale = static_cast<float>(in) / static_cast<float>(out);
  const std::int64_t s = static_cast<std::int64_t>(floorf(__fmul_rn(static_cast<float>(i), scale)));
  return s < in - 1 ? s : in - 1;
}

template <class T>
__global__ void upsample_kernel(const T* x, std::int64_t xoff, std::int64_t s0, std::int64_t s1, std::int64_t s2,
                                std::int64_t s3, std::int64_t c, std::int64_t h, std::int64_t w, std::int64_t oh,
                                std::int64_t ow, T* out, std::int64_t n) {
  for (std::int64_t i = blockIdx.x * std::int64_t{blockDim.x} + threadIdx.x; i < n;
       i += std::int64_t{gridDim.x} * blockDim.x) {
    const std::int64_t xo = i % ow, r = i / ow, y = r % oh, nc = r / oh, ci = nc % c, ni = nc / c;
    out[i] = x[xoff + ni * s0 + ci * s1 + nearest(y, h, oh) * s2 + nearest(xo, w, ow) * s3];
  }
}

// Doubling a contiguous input: one thread per input element writes its 2x2
// block as two stores of two elements (one division per element, no float
// scale).
template <class T>
struct Pair;
template <>
struct Pair<std::uint8_t> {
  using type = ushort1;
  __device__ static type of(std::uint8_t v) { return make_ushort1(static_cast<unsigned short>(v | (v << 8))); }
};
template <>
struct Pair<std::uint16_t> {
  using type = uint1;
  __device__ static type of(std::uint16_t v) { return make_uint1(v | (static_cast<unsigned>(v) << 16)); }
};
template <>
struct Pair<std::uint32_t> {
  using type = uint2;
  __device__ static type of(std::uint32_t v) { return make_uint2(v, v); }
};
template <>
struct Pair<std::uint64_t> {
  using type = ulonglong2;
  __device__ static type of(std::uint64_t v) { return make_ulonglong2(v, v); }
};

template <class T>
__global__ void upsample2x_kernel(const T* __restrict__ x, std::int64_t w, T* __restrict__ out, std::int64_t n) {
  using P = typename Pair<T>::type;
  for (std::int64_t i = blockIdx.x * std::int64_t{blockDim.x} + threadIdx.x; i < n;
       i += std::int64_t{gridDim.x} * blockDim.x) {
    const std::int64_t r = i / w, c = i - r * w;
    const P v = Pair<T>::of(x[i]);
    P* o = reinterpret_cast<P*>(out + 4 * r * w + 2 * c);
    o[0] = v;
    o[w] = v;  // the next output row, 2w elements on
  }
}

// ---------------------------------------------------------------------------
// index_select: out[.., i, ..] = t[.., ids[i], ..]

struct Gather {
  int rank = 0;
  int dim = 0;
  std::int64_t shape[kMaxRank] = {};    // output shape
  std::int64_t strides[kMaxRank] = {};  // t's strides
  std::int64_t offset = 0;
};

template <class T>
__global__ void gather_kernel(Gather g, const T* t, const std::int64_t* ids, T* out, std::int64_t n) {
  for (std::int64_t i = blockIdx.x * std::int64_t{blockDim.x} + threadIdx.x; i < n;
       i += std::int64_t{gridDim.x} * blockDim.x) {
    std::int64_t rem = i, off = g.offset;
    for (int d = g.rank - 1; d >= 0; --d) {
      std::int64_t idx = rem % g.shape[d];
      rem /= g.shape[d];
      if (d == g.dim) idx = ids[idx];
      off += idx * g.strides[d];
    }
    out[i] = t[off];
  }
}

// ---------------------------------------------------------------------------
// Rotary embeddings: pairs (i, i + d/2) or (2i, 2i + 1) of each row turned
// by (cos, sin), in f32 for the float dtypes (no contraction: the CPU's bits).

__global__ void rope_kernel(Layout l, DType dt, const void* x, std::int64_t xs, const void* cs, std::int64_t css,
                            const void* sn, std::int64_t sns, std::int64_t d, bool interleaved, void* out,
                            std::int64_t n) {
  const std::int64_t h2 = d / 2;
  for (std::int64_t p = blockIdx.x * std::int64_t{blockDim.x} + threadIdx.x; p < n;
       p += std::int64_t{gridDim.x} * blockDim.x) {
    const std::int64_t row = p / h2, i = p % h2;
    const std::int64_t xo = layout_offset(l, 0, row), co = layout_offset(l, 1, row), so = layout_offset(l, 2, row);
    const std::int64_t a = interleaved ? 2 * i : i, b = interleaved ? 2 * i + 1 : i + h2;
    if (dt == DType::F64) {
      const double x0 = ld_f64(dt, x, xo + a * xs), x1 = ld_f64(dt, x, xo + b * xs);
      const double c = ld_f64(dt, cs, co + i * css), s = ld_f64(dt, sn, so + i * sns);
      st_f64(dt, out, row * d + a, __dsub_rn(__dmul_rn(x0, c), __dmul_rn(x1, s)));
      st_f64(dt, out, row * d + b, __dadd_rn(__dmul_rn(x0, s), __dmul_rn(x1, c)));
    } else {
      const float x0 = ld_f32(dt, x, xo + a * xs), x1 = ld_f32(dt, x, xo + b * xs);
      const float c = ld_f32(dt, cs, co + i * css), s = ld_f32(dt, sn, so + i * sns);
      st_f32(dt, out, row * d + a, __fsub_rn(__fmul_rn(x0, c), __fmul_rn(x1, s)));
      st_f32(dt, out, row * d + b, __fadd_rn(__fmul_rn(x0, s), __fmul_rn(x1, c)));
    }
  }
}

// The same turn on a contiguous f32 / f16 / bf16 x, P pairs a thread, every
// access of a warp one run of memory: with unit-stride cos and sin rows
// (PE false) four pairs of 16-bit elements or two of f32, x in 16-byte
// accesses and the tables in 8-byte ones; with the tables read in place
// from 2 x 2 rotation matrices [[cos, -sin], [sin, cos]] (PE true: cos every
// fourth element, sin two after it) two pairs of 16-bit elements or one of
// f32, each pair's matrix read whole (16 bytes a thread) and x in 8-byte
// accesses. One walk of the row index serves both tables.
template <DType D, bool PE>
__global__ void rope_vec_kernel(Layout l, const void* x, const void* cs, const void* sn, std::int64_t d,
                                bool interleaved, void* out, std::int64_t units) {
  constexpr int P = (D == DType::F32 ? 2 : 4) / (PE ? 2 : 1);
  const std::int64_t h2 = d / 2, per_row = h2 / P;
  for (std::int64_t u = blockIdx.x * std::int64_t{blockDim.x} + threadIdx.x; u < units;
       u += std::int64_t{gridDim.x} * blockDim.x) {
    std::int64_t row = u / per_row;
    const std::int64_t i0 = (u - row * per_row) * P, xo = row * d;
    std::int64_t co = l.offsets[1], so = l.offsets[2];
    for (int k = l.rank - 1; k >= 0; --k) {
      const std::int64_t e = l.shape[k], r = row / e, i = row - r * e;
      row = r;
      co += i * l.strides[1][k];
      if constexpr (!PE) so += i * l.strides[2][k];
    }
    float c[P], sv[P];
    if constexpr (PE) {
      (void)so;  // sin two elements after cos, in the same load
      float m[4 * P];
      ld_vec<D, 4 * P>(cs, co + 4 * i0, m);
#pragma unroll
      for (int j = 0; j < P; ++j) c[j] = m[4 * j], sv[j] = m[4 * j + 2];
    } else {
      ld_vec<D, P>(cs, co + i0, c);
      ld_vec<D, P>(sn, so + i0, sv);
    }
    if (interleaved) {
      float v[2 * P];
      ld_vec<D, 2 * P>(x, xo + 2 * i0, v);
#pragma unroll
      for (int j = 0; j < P; ++j) {
        const float x0 = v[2 * j], x1 = v[2 * j + 1];
        v[2 * j] = __fsub_rn(__fmul_rn(x0, c[j]), __fmul_rn(x1, sv[j]));
        v[2 * j + 1] = __fadd_rn(__fmul_rn(x0, sv[j]), __fmul_rn(x1, c[j]));
      }
      st_vec<D, 2 * P>(out, xo + 2 * i0, v);
    } else {
      float a[P], b[P];
      ld_vec<D, P>(x, xo + i0, a);
      ld_vec<D, P>(x, xo + h2 + i0, b);
#pragma unroll
      for (int j = 0; j < P; ++j) {
        const float x0 = a[j], x1 = b[j];
        a[j] = __fsub_rn(__fmul_rn(x0, c[j]), __fmul_rn(x1, sv[j]));
        b[j] = __fadd_rn(__fmul_rn(x0, sv[j]), __fmul_rn(x1, c[j]));
      }
      st_vec<D, P>(out, xo + i0, a);
      st_vec<D, P>(out, xo + h2 + i0, b);
    }
  }
}

// Whether t's start and every step but the last dimension's are multiples
// of `bytes`.
bool steps_aligned(const Tensor& t, std::size_t bytes) {
  const std::size_t es = dtype_size(t.dtype());
  if ((reinterpret_cast<std::uintptr_t>(t.storage()->data()) + static_cast<std::size_t>(t.offset()) * es) % bytes)
    return false;
  for (int k = 0; k + 1 < t.rank(); ++k)
    if ((static_cast<std::size_t>(t.strides()[k]) * es) % bytes) return false;
  return true;
}

// f(T{}) with T the unsigned integer of dt's element size.
template <class F>
Status by_element_size(DType dt, const char* what, F f) {
  switch (dtype_size(dt)) {
    case 1: f(std::uint8_t{}); return {};
    case 2: f(std::uint16_t{}); return {};
    case 4: f(std::uint32_t{}); return {};
    case 8: f(std::uint64_t{}); return {};
    default: return zelv::err(std::string(what) + ": unsupported dtype");
  }
}

unsigned rows_grid(std::int64_t rows) {
  return static_cast<unsigned>(std::min<std::int64_t>(std::max<std::int64_t>(rows, 1), 1 << 20));
}

}  // namespace

Result<Tensor> CudaBackend::layer_norm(const Tensor& x, const Tensor* w, const Tensor* b, double eps, bool rms) {
  ZELV_CHECK(operand(x, "layer_norm"));
  if (w) ZELV_CHECK(operand(*w, "layer_norm"));
  if (b) ZELV_CHECK(operand(*b, "layer_norm"));
  const std::int64_t d = x.dim(-1);
  const std::int64_t rows = d ? x.numel() / d : 0;
  ZELV_TRY(Tensor out, new_tensor(x.shape(), x.dtype()));
  if (rows == 0) return out;
  Tensor rv = row_view(x);
  const Layout l = make_layout(rv.shape(), {&rv});
  const DType dt = x.dtype();
  const Tensor* bias = rms ? nullptr : b;
  auto unit = [&](const Tensor* p) {
    return !p || (p->dtype() == dt && p->rank() == 1 && (p->strides()[0] == 1 || d == 1) && steps_aligned(*p, 16));
  };
  const bool packed = (dt == DType::F32 || dt == DType::F16 || dt == DType::BF16) &&
                      x.strides()[x.rank() - 1] == 1 && steps_aligned(x, 16) && unit(w) && unit(bias);
  auto ptr = [&](const Tensor* p) -> const void* {
    return p ? data_of<const std::uint8_t>(*p) + p->offset() * static_cast<std::int64_t>(dtype_size(dt)) : nullptr;
  };
  // The row kernel's loads per thread (C) and block: the fewest loads that
  // keep the block at 256 threads or fewer (512 for f32, whose loads carry
  // half the elements: four of them a thread take registers that would leave
  // too few warps resident), the block no larger than the row; rows up to
  // 8192.
  const std::int64_t group = dt == DType::F32 ? 4 : 8, loads = d / group;
  const std::int64_t most = dt == DType::F32 ? 2 * kThreads : kThreads;
  if (packed && d > 1024 && d <= 8192 && d % group == 0) {
    const int c = loads <= most ? 1 : loads <= 2 * most ? 2 : 4;
    const int threads = static_cast<int>((loads + c - 1) / c + 31) / 32 * 32;
    auto launch = [&](auto dc, auto cc) {
      if (rms)
        layer_norm_row_kernel<decltype(dc)::value, decltype(cc)::value, true><<<rows_grid(rows), threads, 0, stream()>>>(
            l, x.storage()->data(), d, rows, ptr(w), ptr(bias), eps, out.storage()->data());
      else
        layer_norm_row_kernel<decltype(dc)::value, decltype(cc)::value, false><<<rows_grid(rows), threads, 0, stream()>>>(
            l, x.storage()->data(), d, rows, ptr(w), ptr(bias), eps, out.storage()->data());
    };
    auto by_loads = [&](auto dc) {
      switch (c) {
        case 1: launch(dc, std::integral_constant<int, 1>{}); break;
        case 2: launch(dc, std::integral_constant<int, 2>{}); break;
        default: launch(dc, std::integral_constant<int, 4>{}); break;
      }
    };
    ZELV_CHECK(by_dtype(dt, by_loads));
    ZELV_CHECK(launched("layer_norm"));
    return out;
  }
  if (packed && d % group == 0 && d <= 1024) {
    // two rows a warp for 16-bit elements (half a warp a row), four for rows of up to 8 loads (8 lanes a row)
    const bool narrow = loads <= 8;
    const std::int64_t per_warp = narrow ? 4 : dt == DType::F32 ? 1 : 2;
    const unsigned g = grid_for((rows + per_warp - 1) / per_warp, kThreads / 32);
    const int chunks = d <= 128 ? 1 : d <= 256 ? 2 : d <= 512 ? 4 : 8;
    auto launch = [&](auto dc, auto cc) {
      constexpr DType D = decltype(dc)::value;
      constexpr int C = decltype(cc)::value, wide = D == DType::F32 ? 32 : 16;
      auto with = [&](auto lanes) {
        constexpr int L = decltype(lanes)::value;
        if (rms)
          layer_norm_warp_kernel<D, C, L, true><<<g, kThreads, 0, stream()>>>(
              l, x.storage()->data(), d, rows, ptr(w), ptr(bias), eps, out.storage()->data());
        else
          layer_norm_warp_kernel<D, C, L, false><<<g, kThreads, 0, stream()>>>(
              l, x.storage()->data(), d, rows, ptr(w), ptr(bias), eps, out.storage()->data());
      };
      if constexpr (C == 1) {
        if (narrow) with(std::integral_constant<int, 8>{});
        else with(std::integral_constant<int, wide>{});
      } else {
        with(std::integral_constant<int, wide>{});
      }
    };
    auto by_chunks = [&](auto dc) {
      switch (chunks) {
        case 1: launch(dc, std::integral_constant<int, 1>{}); break;
        case 2: launch(dc, std::integral_constant<int, 2>{}); break;
        case 4: launch(dc, std::integral_constant<int, 4>{}); break;
        default: launch(dc, std::integral_constant<int, 8>{}); break;
      }
    };
    ZELV_CHECK(by_dtype(dt, by_chunks));
    ZELV_CHECK(launched("layer_norm"));
    return out;
  }
  layer_norm_kernel<<<rows_grid(rows), kThreads, 0, stream()>>>(l, x.dtype(), x.storage()->data(),
                                                                x.strides()[x.rank() - 1], d, rows, vec_of(w),
                                                                vec_of(rms ? nullptr : b), eps, rms,
                                                                out.storage()->data());
  ZELV_CHECK(launched("layer_norm"));
  return out;
}

Result<Tensor> CudaBackend::group_norm(const Tensor& x0, const Tensor* w, const Tensor* b, const NormParams& p) {
  ZELV_CHECK(operand(x0, "group_norm"));
  if (w) ZELV_CHECK(operand(*w, "group_norm"));
  if (b) ZELV_CHECK(operand(*b, "group_norm"));
  Tensor x = x0;
  if (!x.is_contiguous()) {
    ZELV_TRY(x, cast(x0, x0.dtype()));
  }
  const DType dt = x.dtype();
  const std::int64_t n = x.dim(0), c = x.dim(1);
  const std::int64_t hw = c ? x.numel() / (n * c) : 0;
  const std::int64_t G = p.groups, cg = c / G;
  ZELV_TRY(Tensor out, new_tensor(x.shape(), dt));
  if (x.numel() == 0) return out;
  const std::int64_t items = n * G, count = cg * hw;
  const std::int64_t chunks = std::max<std::int64_t>(1, (count + kGroupChunk - 1) / kGroupChunk);
  ZELV_TRY(auto partial, scratch(static_cast<std::size_t>(items * chunks) * 2 * sizeof(double)));
  ZELV_TRY(auto stats, scratch(static_cast<std::size_t>(items) * 2 * sizeof(double)));
  auto* pp = static_cast<double*>(partial->data());
  auto* sp = static_cast<double*>(stats->data());
  group_stats_kernel<<<rows_grid(items * chunks), kThreads, 0, stream()>>>(dt, x.storage()->data(), x.offset(), count,
                                                                          chunks, items, pp);
  ZELV_CHECK(launched("group_norm statistics"));
  const void* xp = data_of<const std::uint8_t>(x) + x.offset() * static_cast<std::int64_t>(dtype_size(dt));
  if ((dt == DType::F32 || dt == DType::F16 || dt == DType::BF16) && hw % 8 == 0 && count > 0 &&
      steps_aligned(x, 16)) {
    const std::int64_t planes = n * c;
    const std::int64_t parts = std::min<std::int64_t>((hw + kThreads * 8 - 1) / (kThreads * 8), 65535);
    const dim3 grid(static_cast<unsigned>(std::min<std::int64_t>(planes, INT32_MAX)), static_cast<unsigned>(parts));
    if (dt == DType::F32)
      group_plane_kernel<DType::F32><<<grid, kThreads, 0, stream()>>>(xp, out.storage()->data(), planes, c, hw, G,
                                                                      chunks, pp, p.eps, vec_of(w), vec_of(b));
    else if (dt == DType::F16)
      group_plane_kernel<DType::F16><<<grid, kThreads, 0, stream()>>>(xp, out.storage()->data(), planes, c, hw, G,
                                                                      chunks, pp, p.eps, vec_of(w), vec_of(b));
    else
      group_plane_kernel<DType::BF16><<<grid, kThreads, 0, stream()>>>(xp, out.storage()->data(), planes, c, hw, G,
                                                                       chunks, pp, p.eps, vec_of(w), vec_of(b));
    ZELV_CHECK(launched("group_norm"));
    return out;
  }
  group_finish_kernel<<<grid_for(items, kThreads), kThreads, 0, stream()>>>(dt, x.storage()->data(), x.offset(), count,
                                                                           chunks, items, pp, p.eps, sp);
  ZELV_CHECK(launched("group_norm statistics"));
  group_apply_kernel<<<grid_for(x.numel(), kThreads), kThreads, 0, stream()>>>(
      dt, x.storage()->data(), x.offset(), out.storage()->data(), x.numel(), c, hw, G, sp, vec_of(w), vec_of(b));
  ZELV_CHECK(launched("group_norm"));
  return out;
}

Result<Tensor> softmax_parts(const Tensor& x, double scale, DType part, int parts, double up) {
  const std::int64_t d = x.dim(-1), rows = d ? x.numel() / d : 0;
  // f32: the probabilities whole, in x's shape
  ZELV_TRY(Tensor out, backend().new_tensor(part == DType::F32 ? x.shape() : Shape{parts, rows, d}, part));
  if (rows == 0 || d == 0) return out;
  const float* xp = data_of<const float>(x) + x.offset();
  const bool vec = d % 4 == 0 && reinterpret_cast<std::uintptr_t>(xp) % 16 == 0;
  const int groups = static_cast<int>(std::min<std::int64_t>((d + 4 * kPartsThreads - 1) / (4 * kPartsThreads), 9));
  auto launch = [&](auto e, auto p, auto r, auto v) {
    softmax_parts_kernel<decltype(e), decltype(p)::value, decltype(r)::value, decltype(v)::value>
        <<<rows_grid(rows), kPartsThreads, 0, stream()>>>(xp, d, rows, static_cast<float>(scale),
                                                          static_cast<float>(up), out.storage()->data());
  };
  auto by_rows = [&](auto e, auto p, auto v) {
    using I = std::integral_constant<int, 0>;
    if (groups <= 1) launch(e, p, std::integral_constant<int, 1>{}, v);
    else if (groups <= 2) launch(e, p, std::integral_constant<int, 2>{}, v);
    else if (groups <= 4) launch(e, p, std::integral_constant<int, 4>{}, v);
    else if (groups <= 8) launch(e, p, std::integral_constant<int, 8>{}, v);
    else launch(e, p, I{}, v);
  };
  auto by_vec = [&](auto e, auto p) {
    if (vec) by_rows(e, p, std::true_type{});
    else by_rows(e, p, std::false_type{});
  };
  if (part == DType::F32 && parts == 1 && up == 1.0) by_vec(float{}, std::integral_constant<int, 1>{});
  else if (part == DType::F16 && parts == 2) by_vec(__half{}, std::integral_constant<int, 2>{});
  else if (part == DType::BF16 && parts == 3) by_vec(__nv_bfloat16{}, std::integral_constant<int, 3>{});
  else return zelv::err("softmax: no split into " + std::to_string(parts) + " parts of " + std::string(dtype_name(part)));
  ZELV_CHECK(launched("softmax (parts)"));
  return out;
}

Result<Tensor> CudaBackend::softmax(const Tensor& x, const SoftmaxOptions& opts, bool log) {
  ZELV_CHECK(operand(x, "softmax"));
  if (opts.bias) ZELV_CHECK(operand(*opts.bias, "softmax"));
  const std::int64_t d = x.dim(-1);
  const std::int64_t rows = d ? x.numel() / d : 0;
  const std::int64_t qrows = x.rank() >= 2 ? x.dim(-2) : 1;
  // Long contiguous f32 rows (the autoencoder's attention scores of f32
  // renders: 16384 a row): a block a row, the row held in registers where it
  // fits and read once (its own output: none made here beside it).
  if (rows > 0 && !opts.bias && !opts.causal && !log && x.dtype() == DType::F32 && d > kSoftmaxSpan / 4 &&
      x.is_contiguous())
    return softmax_parts(x, opts.scale, DType::F32, 1, 1.0);
  ZELV_TRY(Tensor out, new_tensor(x.shape(), x.dtype()));
  if (rows == 0) return out;
  Tensor rv = row_view(x);
  Tensor bview;
  if (opts.bias) bview = row_view(*opts.bias);
  const Layout l = opts.bias ? make_layout(rv.shape(), {&rv, &bview}) : make_layout(rv.shape(), {&rv});
  const DType dt = x.dtype();
  if (!opts.bias && (dt == DType::F32 || dt == DType::F16 || dt == DType::BF16) && d <= kSoftmaxSpan / 4 &&
      x.is_contiguous()) {
    const void* xp = data_of<const std::uint8_t>(x) + x.offset() * static_cast<std::int64_t>(dtype_size(dt));
    const std::int64_t q = std::max<std::int64_t>(qrows, 1);
    const float sc = static_cast<float>(opts.scale);
    auto launch = [&](auto dtype, auto lanes) {
      constexpr int L = decltype(lanes)::value;
      std::int64_t per_block;
      int threads = kThreads;
      if constexpr (L != 0) {
        // rows in registers: a whole number of the block's passes of rows
        // (kSoftmaxShortThreads / L), as many as keep 256 blocks or more,
        // at most the span's
        threads = kSoftmaxShortThreads;
        const std::int64_t pass = kSoftmaxShortThreads / L;
        per_block = std::min<std::int64_t>(pass * std::max<std::int64_t>(rows / (pass * 256), 1),
                                           softmax_short_span(decltype(dtype)::value) / d);
      } else {
        // whole rows up to the span, fewer where that leaves the grid under 256 blocks
        per_block = std::clamp<std::int64_t>((rows + 255) / 256, 1, kSoftmaxSpan / d);
      }
      const unsigned g = rows_grid((rows + per_block - 1) / per_block);
      softmax_span_kernel<decltype(dtype)::value, L><<<g, threads, 0, stream()>>>(
          xp, d, rows, q, per_block, sc, opts.causal, log, out.storage()->data());
    };
    auto by_lanes = [&](auto dtype) {
      if (d <= 8 * kSoftmaxRegs) launch(dtype, std::integral_constant<int, 8>{});
      else if (d <= 16 * kSoftmaxRegs) launch(dtype, std::integral_constant<int, 16>{});
      else if (d <= 32 * kSoftmaxRegs) launch(dtype, std::integral_constant<int, 32>{});
      else launch(dtype, std::integral_constant<int, 0>{});
    };
    ZELV_CHECK(by_dtype(dt, by_lanes));
    ZELV_CHECK(launched("softmax"));
    return out;
  }
  const int threads = d <= 256 ? 64 : kThreads;
  softmax_kernel<<<rows_grid(rows), threads, 0, stream()>>>(
      l, x.dtype(), x.storage()->data(), x.strides()[x.rank() - 1], opts.bias ? opts.bias->dtype() : x.dtype(),
      opts.bias ? opts.bias->storage()->data() : nullptr, opts.bias ? opts.bias->strides()[x.rank() - 1] : 0, d, rows,
      std::max<std::int64_t>(qrows, 1), opts.scale, opts.causal, log, out.storage()->data());
  ZELV_CHECK(launched("softmax"));
  return out;
}

Result<Tensor> CudaBackend::upsample_nearest2d(const Tensor& x, std::int64_t oh, std::int64_t ow) {
  ZELV_CHECK(operand(x, "upsample_nearest2d"));
  const std::int64_t n = x.dim(0), c = x.dim(1), h = x.dim(2), w = x.dim(3);
  ZELV_TRY(Tensor out, new_tensor(Shape{n, c, oh, ow}, x.dtype()));
  const std::int64_t total = out.numel();
  if (total == 0) return out;
  const auto& s = x.strides();
  if (oh == 2 * h && ow == 2 * w && x.is_contiguous()) {
    const std::int64_t n_in = x.numel();
    const unsigned g = grid_for(n_in, kThreads);
    ZELV_CHECK(by_element_size(x.dtype(), "upsample_nearest2d", [&](auto t) {
      using T = decltype(t);
      upsample2x_kernel<T><<<g, kThreads, 0, stream()>>>(data_of<const T>(x) + x.offset(), w, data_of<T>(out), n_in);
    }));
  } else {
    const unsigned g = grid_for(total, kThreads);
    ZELV_CHECK(by_element_size(x.dtype(), "upsample_nearest2d", [&](auto t) {
      using T = decltype(t);
      upsample_kernel<T><<<g, kThreads, 0, stream()>>>(data_of<T>(x), x.offset(), s[0], s[1], s[2], s[3], c, h, w, oh,
                                                       ow, data_of<T>(out), total);
    }));
  }
  ZELV_CHECK(launched("upsample_nearest2d"));
  return out;
}

Result<Tensor> CudaBackend::index_select(const Tensor& t, const Tensor& ids0, int dim) {
  ZELV_CHECK(operand(t, "index_select"));
  ZELV_CHECK(operand(ids0, "index_select"));
  Tensor ids = ids0;
  if (ids.dtype() != DType::I64 || !ids.is_contiguous()) {
    ZELV_TRY(ids, cast(ids0, DType::I64));
  }
  Shape s = t.shape();
  s[dim] = ids.numel();
  ZELV_TRY(Tensor out, new_tensor(s, t.dtype()));
  const std::int64_t n = out.numel();
  if (n == 0) return out;
  Gather g;
  g.rank = s.rank();
  g.dim = dim;
  g.offset = t.offset();
  for (int d = 0; d < s.rank(); ++d) {
    g.shape[d] = s[d];
    g.strides[d] = t.strides()[d];
  }
  const std::int64_t* idp = data_of<const std::int64_t>(ids) + ids.offset();
  const unsigned grid = grid_for(n, kThreads);
  switch (dtype_size(t.dtype())) {
#define ZELV_GATHER(T)                                                                                 \
  gather_kernel<T><<<grid, kThreads, 0, stream()>>>(g, data_of<const T>(t), idp, data_of<T>(out), n); \
  break;
    case 1: ZELV_GATHER(std::uint8_t)
    case 2: ZELV_GATHER(std::uint16_t)
    case 4: ZELV_GATHER(std::uint32_t)
    case 8: ZELV_GATHER(std::uint64_t)
#undef ZELV_GATHER
    default: return zelv::err("index_select: unsupported dtype " + std::string(dtype_name(t.dtype())));
  }
  ZELV_CHECK(launched("index_select"));
  return out;
}

Result<Tensor> CudaBackend::rope(const Tensor& x, const Tensor& cs, const Tensor& sn, bool interleaved) {
  ZELV_CHECK(operand(x, "rope"));
  ZELV_CHECK(operand(cs, "rope"));
  ZELV_CHECK(operand(sn, "rope"));
  const std::int64_t d = x.dim(3), h2 = d / 2;
  ZELV_TRY(Tensor out, new_tensor(x.shape(), x.dtype()));
  const std::int64_t rows = d ? x.numel() / d : 0;
  if (rows == 0 || h2 == 0) {
    if (x.numel()) ZELV_CHECK(copy_into(out, x));
    return out;
  }
  Tensor xr = row_view(x), cr = row_view(cs), sr = row_view(sn);
  const Layout l = make_layout(xr.shape(), {&xr, &cr, &sr});
  const std::int64_t pairs = rows * h2;
  const DType dt = x.dtype();
  // The tables as unit-stride rows, or as the cos and sin views of one
  // table of rotation matrices (cos at every fourth element, sin two after).
  const bool vec = (dt == DType::F32 || dt == DType::F16 || dt == DType::BF16) && x.is_contiguous() &&
                   steps_aligned(x, 16) && steps_aligned(cs, 16);
  const bool rows_unit = cs.strides()[3] == 1 && sn.strides()[3] == 1 && steps_aligned(sn, 16);
  // (each pair's four elements are read: the last matrix must lie whole in the storage)
  bool matrices = cs.storage() == sn.storage() && cs.strides() == sn.strides() && cs.strides()[3] == 4 &&
                  sn.offset() == cs.offset() + 2;
  std::int64_t last = cs.offset();
  for (int k = 0; k < cs.rank() && matrices; ++k) {
    matrices = cs.strides()[k] >= 0;
    last += (cs.dim(k) - 1) * cs.strides()[k];
  }
  matrices = matrices && static_cast<std::size_t>(last + 4) * dtype_size(dt) <= cs.storage()->bytes();
  const std::int64_t per = (dt == DType::F32 ? 2 : 4) / (matrices && !rows_unit ? 2 : 1);
  if (vec && (rows_unit || matrices) && h2 % per == 0) {
    const std::int64_t units = pairs / per;
    const unsigned g = grid_for(units, kThreads);
    const void* xp = data_of<const std::uint8_t>(x) + x.offset() * static_cast<std::int64_t>(dtype_size(dt));
    auto launch = [&](auto dc, auto pe) {
      rope_vec_kernel<decltype(dc)::value, decltype(pe)::value><<<g, kThreads, 0, stream()>>>(
          l, xp, cs.storage()->data(), sn.storage()->data(), d, interleaved, out.storage()->data(), units);
    };
    ZELV_CHECK(by_dtype(dt, [&](auto dc) {
      if (rows_unit) launch(dc, std::false_type{});
      else launch(dc, std::true_type{});
    }));
    ZELV_CHECK(launched("rope"));
    return out;
  }
  rope_kernel<<<grid_for(pairs, kThreads), kThreads, 0, stream()>>>(
      l, x.dtype(), x.storage()->data(), x.strides()[3], cs.storage()->data(), cs.strides()[3], sn.storage()->data(),
      sn.strides()[3], d, interleaved, out.storage()->data(), pairs);
  ZELV_CHECK(launched("rope"));
  return out;
}

}  // namespace zelv_tensor::cuda
