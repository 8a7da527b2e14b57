// Block codecs, quantizers and the quantized products of the CPU back end.
//
// Products with a block-quantized weight (n, k):
// - Default: each input row is quantized to 8-bit values with an f32 step per
//   32 elements, or per 256 for the 256-element block formats
//   (quant_impl.hpp, act_block); the weight is unpacked tile by tile into
//   8-bit values with per-16 scales and minimums, and each output is a sum of
//   integer dot products of 16 elements times the two scales, minus the
//   minimum terms taken from the input's per-16 sums. A tile is unpacked once
//   for every input row; products of up to four input rows stream the weight
//   once, straight from the blocks on AVX2, each block decoded once for all
//   rows (quant_avx2.cpp, fused_dot); many rows meet weight panels with
//   lanes across output rows: on processors with AVX-VNNI
//   (quant_vnni.cpp), and for Q8_0 and the 256-element block formats on
//   AVX2 alone (quant_avx2.cpp, panel_product).
// - force_dequantize(), and every f32/f16/bf16 weight: weight rows are
//   widened to f32 (a row at a time for few input rows, a chunk of rows for
//   many, never the whole matrix) and multiplied in f32 (OpenBLAS for many
//   rows, called outside any parallel region).

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cpuid.h>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tensor/cpu/common.hpp"
#include "tensor/cpu/cpu_backend.hpp"
#include "tensor/cpu/quant_kernels.hpp"
#include "tensor/cpu/simd.hpp"
#include "tensor/quant.hpp"

namespace zelv_tensor::cpu {

namespace portable {
#include "tensor/cpu/quant_impl.hpp"

float qdot(const std::int8_t* wq, const float* wsc, const float* wmn, bool has_min, const std::int8_t* xq,
           const float* xd, const std::int32_t* xs, std::int64_t n) {
  float sum = 0.0f;
  for (std::int64_t g = 0; g < n / 16; ++g) {
    std::int32_t s = 0;
    for (int l = 0; l < 16; ++l) s += static_cast<std::int32_t>(wq[16 * g + l]) * xq[16 * g + l];
    float v = wsc[g] * xd[g / 2] * static_cast<float>(s);
    if (has_min) v -= xd[g / 2] * wmn[g] * static_cast<float>(xs[g]);
    sum += v;
  }
  return sum;
}
}  // namespace portable

namespace {

// The offset that makes a format's unpacked values unsigned and below 128
// (-1 for the 8-bit formats, whose values need the full signed range).
int unsigned_offset(DType dt) {
  switch (dt) {
    case DType::Q4_0: return 8;
    case DType::Q5_0: return 16;
    case DType::Q3K: return 4;
    case DType::Q6K: return 32;
    case DType::Q8_0: case DType::Q8_1: case DType::Q8K: return -1;
    default: return 0;
  }
}

// Elements per input step: the 256-element block formats pair with an input
// of one step per block (so their integer sums run over a whole block), the
// others with one step per 32 elements. Every path of a product uses the
// same input form.
int act_block(DType dt) { return dtype_info(dt).block_elems == 256 ? 256 : 32; }

bool has_min(DType dt) {
  return dt == DType::Q4_1 || dt == DType::Q5_1 || dt == DType::Q2K || dt == DType::Q4K || dt == DType::Q5K;
}

void unpack_run_any(DType dt, const std::uint8_t* src, std::int8_t* q, float* sc, float* mn, std::int64_t n) {
  if (has_avx2()) return avx2q::unpack(dt, src, q, sc, mn, n);
  portable::unpack_run(dt, src, q, sc, mn, n);
}
void quantize_act_any(const float* x, std::int64_t n, std::int8_t* q, float* d, std::int32_t* sums, int block) {
  if (has_avx2()) return avx2q::quantize_act(x, n, q, d, sums, block);
  portable::quantize_act_run(x, n, q, d, sums, block);
}
float qdot_any(const std::int8_t* wq, const float* wsc, const float* wmn, bool hm, const std::int8_t* xq,
               const float* xd, const std::int32_t* xs, std::int64_t n) {
  if (has_avx2()) return avx2q::qdot(wq, wsc, wmn, hm, xq, xd, xs, n);
  return portable::qdot(wq, wsc, wmn, hm, xq, xd, xs, n);
}
float fdot(const float* a, const float* b, std::int64_t n) {
  if (has_avx2()) return avx2::dot(a, b, n);
  float s = 0.0f;
  for (std::int64_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

// One run of any dtype this file reads (block types, f32, f16, bf16) into f32.
void widen_run(DType dt, const std::uint8_t* src, float* dst, std::int64_t n) {
  switch (dt) {
    case DType::F32: std::memcpy(dst, src, static_cast<std::size_t>(n) * 4); return;
    case DType::F16: f16_to_f32_array(reinterpret_cast<const std::uint16_t*>(src), dst, n); return;
    case DType::BF16: bf16_to_f32_array(reinterpret_cast<const std::uint16_t*>(src), dst, n); return;
    default:
      if (has_avx2()) return avx2q::dequant(dt, src, dst, n);
      return portable::dequant_run(dt, src, dst, n);
  }
}

// ---------------------------------------------------------------------------
// Quantizers. Scales are rounded to f16 upwards (minimums downwards) so that
// no element falls outside the range of its block.

std::uint16_t f16_up(float v) {  // smallest f16 >= v, for v >= 0
  std::uint16_t h = f32_to_f16(v);
  if (f16_to_f32(h) < v) ++h;
  return h;
}
std::uint16_t f16_down(float v) {  // largest f16 <= v
  std::uint16_t h = f32_to_f16(v);
  if (f16_to_f32(h) > v) {
    if (h == 0) h = 0x8001;
    else if (h & 0x8000) ++h;
    else --h;
  }
  return h;
}
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
float amax_of(const float* x, int n) {
  float a = 0.0f;
  for (int i = 0; i < n; ++i) a = std::max(a, std::fabs(x[i]));
  return a;
}
int qround(float v, int lo, int hi) {
  const float r = std::nearbyint(v);
  if (!(r >= static_cast<float>(lo))) return lo;
  if (r > static_cast<float>(hi)) return hi;
  return static_cast<int>(r);
}

// Symmetric: step = amax / top, values round(x / step) in [-top, top].
float symmetric_step(const float* x, int n, int top, std::uint16_t& h) {
  h = f16_up(amax_of(x, n) / static_cast<float>(top));
  return f16_to_f32(h);
}

// Asymmetric 32-element blocks: min m (rounded down), step over [m, max].
void quant_min_block(const float* x, int top, std::uint8_t* d_m, int* q) {
  float lo = x[0], hi = x[0];
  for (int i = 1; i < 32; ++i) {
    lo = std::min(lo, x[i]);
    hi = std::max(hi, x[i]);
  }
  const std::uint16_t mh = f16_down(lo);
  const float m = f16_to_f32(mh);
  const std::uint16_t dh = f16_up((hi - m) / static_cast<float>(top));
  const float d = f16_to_f32(dh);
  put16(d_m, dh);
  put16(d_m + 2, mh);
  for (int i = 0; i < 32; ++i) q[i] = d > 0.0f ? qround((x[i] - m) / d, 0, top) : 0;
}

// Super-block scales: per group a needed step `need[g]` (and minimum
// `mins[g]` >= 0); steps become d * sc[g] with sc in [0, smax] rounded up,
// minimums dmin * mq[g] rounded up.
struct SuperScales {
  std::uint16_t dh = 0, dminh = 0;
  float d = 0, dmin = 0;
  int sc[16] = {}, mq[16] = {};
};

int ceil_div_clamped(float v, float step, int top) {
  if (!(step > 0.0f)) return 0;
  const float r = std::ceil(v / step);
  return r >= static_cast<float>(top) ? top : (r <= 0.0f ? 0 : static_cast<int>(r));
}

// The shared step d (rounded up to f16) and per group sc = ceil(need / d) in
// [0, stop], giving steps d * sc >= need.
void group_steps(const float* need, float nmax, int groups, int stop, SuperScales& s, float* step) {
  s.dh = f16_up(nmax / static_cast<float>(stop));
  s.d = f16_to_f32(s.dh);
  for (int g = 0; g < groups; ++g) {
    s.sc[g] = ceil_div_clamped(need[g], s.d, stop);
    step[g] = s.d * static_cast<float>(s.sc[g]);
  }
}

// Groups of `gl` elements with unsigned values [0, qtop]: x = d sc q - dmin mq.
void asym_scales(const float* x, int groups, int gl, int qtop, int stop, SuperScales& s, float* meff, float* step) {
  float mins[16], maxs[16], mmax = 0.0f;
  for (int g = 0; g < groups; ++g) {
    float lo = 0.0f, hi = x[g * gl];
    for (int i = 0; i < gl; ++i) {
      lo = std::min(lo, x[g * gl + i]);
      hi = std::max(hi, x[g * gl + i]);
    }
    mins[g] = -lo;
    maxs[g] = hi;
    mmax = std::max(mmax, -lo);
  }
  s.dminh = f16_up(mmax / static_cast<float>(stop));
  s.dmin = f16_to_f32(s.dminh);
  float need[16], nmax = 0.0f;
  for (int g = 0; g < groups; ++g) {
    s.mq[g] = ceil_div_clamped(mins[g], s.dmin, stop);
    meff[g] = s.dmin * static_cast<float>(s.mq[g]);
    need[g] = std::max(0.0f, (maxs[g] + meff[g]) / static_cast<float>(qtop));
    nmax = std::max(nmax, need[g]);
  }
  group_steps(need, nmax, groups, stop, s, step);
}

// Groups with signed values [-qtop, qtop] and positive scales up to stop.
void sym_scales(const float* x, int groups, int gl, int qtop, int stop, SuperScales& s, float* step) {
  float need[16], nmax = 0.0f;
  for (int g = 0; g < groups; ++g) {
    need[g] = amax_of(x + g * gl, gl) / static_cast<float>(qtop);
    nmax = std::max(nmax, need[g]);
  }
  group_steps(need, nmax, groups, stop, s, step);
}

// 32 values of up to 5 bits: low nibbles of 0..15 and high nibbles of
// 16..31 into qs[16]; the fifth bits (bit j for value j) into the u32 at qh
// when given.
void pack_nibbles(const int* q, std::uint8_t* qs, std::uint8_t* qh) {
  std::uint32_t bits = 0;
  for (int j = 0; j < 16; ++j) {
    qs[j] = static_cast<std::uint8_t>((q[j] & 15) | ((q[j + 16] & 15) << 4));
    bits |= static_cast<std::uint32_t>((q[j] >> 4) & 1) << j;
    bits |= static_cast<std::uint32_t>((q[j + 16] >> 4) & 1) << (j + 16);
  }
  if (qh)
    for (int i = 0; i < 4; ++i) qh[i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

void quantize_block(DType dt, const float* x, std::uint8_t* b) {
  int q[256];
  switch (dt) {
    case DType::Q4_0:
    case DType::Q5_0: {
      const bool five = dt == DType::Q5_0;
      std::uint16_t h;
      const float d = symmetric_step(x, 32, five ? 15 : 7, h);
      put16(b, h);
      const int bias = five ? 16 : 8;
      for (int i = 0; i < 32; ++i) q[i] = (d > 0.0f ? qround(x[i] / d, -bias, bias - 1) : 0) + bias;
      std::uint8_t* qs = b + (five ? 6 : 2);
      pack_nibbles(q, qs, five ? b + 2 : nullptr);
      return;
    }
    case DType::Q4_1:
    case DType::Q5_1: {
      const bool five = dt == DType::Q5_1;
      quant_min_block(x, five ? 31 : 15, b, q);
      std::uint8_t* qs = b + (five ? 8 : 4);
      pack_nibbles(q, qs, five ? b + 4 : nullptr);
      return;
    }
    case DType::Q8_0:
    case DType::Q8_1: {
      std::uint16_t h;
      const float d = symmetric_step(x, 32, 127, h);
      put16(b, h);
      std::uint8_t* qs = b + (dt == DType::Q8_0 ? 2 : 4);
      int sum = 0;
      for (int i = 0; i < 32; ++i) {
        const int v = d > 0.0f ? qround(x[i] / d, -127, 127) : 0;
        qs[i] = static_cast<std::uint8_t>(static_cast<std::int8_t>(v));
        sum += v;
      }
      if (dt == DType::Q8_1) put16(b + 2, f32_to_f16(d * static_cast<float>(sum)));
      return;
    }
    case DType::Q8K: {
      const float d = amax_of(x, 256) / 127.0f;
      std::memcpy(b, &d, 4);
      for (int g = 0; g < 16; ++g) {
        int sum = 0;
        for (int i = 0; i < 16; ++i) {
          const int v = d > 0.0f ? qround(x[16 * g + i] / d, -127, 127) : 0;
          b[4 + 16 * g + i] = static_cast<std::uint8_t>(static_cast<std::int8_t>(v));
          sum += v;
        }
        const auto s = static_cast<std::uint16_t>(static_cast<std::int16_t>(sum));
        put16(b + 260 + 2 * g, s);
      }
      return;
    }
    case DType::Q2K: {
      SuperScales s;
      float meff[16], step[16];
      asym_scales(x, 16, 16, 3, 15, s, meff, step);
      for (int i = 0; i < 256; ++i) {
        const int g = i / 16;
        q[i] = step[g] > 0.0f ? qround((x[i] + meff[g]) / step[g], 0, 3) : 0;
      }
      for (int g = 0; g < 16; ++g) b[g] = static_cast<std::uint8_t>(s.sc[g] | (s.mq[g] << 4));
      std::uint8_t* qs = b + 16;
      std::memset(qs, 0, 64);
      for (int half = 0; half < 2; ++half)
        for (int j = 0; j < 4; ++j)
          for (int l = 0; l < 32; ++l) qs[32 * half + l] |= static_cast<std::uint8_t>(q[128 * half + 32 * j + l] << (2 * j));
      put16(b + 80, s.dh);
      put16(b + 82, s.dminh);
      return;
    }
    case DType::Q3K: {
      SuperScales s;
      float step[16];
      sym_scales(x, 16, 16, 3, 31, s, step);
      for (int i = 0; i < 256; ++i) q[i] = step[i / 16] > 0.0f ? qround(x[i] / step[i / 16], -4, 3) : 0;
      std::uint8_t* hm = b;
      std::uint8_t* qs = b + 32;
      std::uint8_t* sc = b + 96;
      std::memset(b, 0, 108);
      for (int half = 0; half < 2; ++half)
        for (int j = 0; j < 4; ++j)
          for (int l = 0; l < 32; ++l) {
            const int v = q[128 * half + 32 * j + l];
            if (v >= 0) hm[l] |= static_cast<std::uint8_t>(1u << (4 * half + j));
            qs[32 * half + l] |= static_cast<std::uint8_t>(((v >= 0 ? v : v + 4) & 3) << (2 * j));
          }
      for (int g = 0; g < 16; ++g) {
        const int v = s.sc[g] + 32;
        if (g < 8) sc[g] |= static_cast<std::uint8_t>(v & 15);
        else sc[g - 8] |= static_cast<std::uint8_t>((v & 15) << 4);
        sc[8 + (g & 3)] |= static_cast<std::uint8_t>(((v >> 4) & 3) << (2 * (g >> 2)));
      }
      put16(b + 108, s.dh);
      return;
    }
    case DType::Q4K:
    case DType::Q5K: {
      const bool five = dt == DType::Q5K;
      const int qtop = five ? 31 : 15;
      SuperScales s;
      float meff[16], step[16];
      asym_scales(x, 8, 32, qtop, 63, s, meff, step);
      for (int i = 0; i < 256; ++i) {
        const int g = i / 32;
        q[i] = step[g] > 0.0f ? qround((x[i] + meff[g]) / step[g], 0, qtop) : 0;
      }
      put16(b, s.dh);
      put16(b + 2, s.dminh);
      std::uint8_t* sc = b + 4;
      std::memset(sc, 0, 12);
      for (int k = 0; k < 8; ++k) {
        const int scv = s.sc[k], mv = s.mq[k];
        if (k < 4) {
          sc[k] |= static_cast<std::uint8_t>(scv);
          sc[k + 4] |= static_cast<std::uint8_t>(mv);
        } else {
          sc[k + 4] = static_cast<std::uint8_t>((scv & 15) | ((mv & 15) << 4));
          sc[k - 4] |= static_cast<std::uint8_t>((scv >> 4) << 6);
          sc[k] |= static_cast<std::uint8_t>((mv >> 4) << 6);
        }
      }
      std::uint8_t* qh = b + 16;
      std::uint8_t* qs = b + (five ? 48 : 16);
      if (five) std::memset(qh, 0, 32);
      for (int j = 0; j < 4; ++j)
        for (int l = 0; l < 32; ++l) {
          const int lo = q[64 * j + l], hi = q[64 * j + 32 + l];
          qs[32 * j + l] = static_cast<std::uint8_t>((lo & 15) | ((hi & 15) << 4));
          if (five) qh[l] |= static_cast<std::uint8_t>(((lo >> 4) << (2 * j)) | ((hi >> 4) << (2 * j + 1)));
        }
      return;
    }
    case DType::Q6K: {
      SuperScales s;
      float step[16];
      sym_scales(x, 16, 16, 31, 127, s, step);
      for (int i = 0; i < 256; ++i) q[i] = (step[i / 16] > 0.0f ? qround(x[i] / step[i / 16], -32, 31) : 0) + 32;
      std::uint8_t* ql = b;
      std::uint8_t* qh = b + 128;
      for (int half = 0; half < 2; ++half) {
        const int* y = q + 128 * half;
        for (int l = 0; l < 32; ++l) {
          ql[64 * half + l] = static_cast<std::uint8_t>((y[l] & 15) | ((y[l + 64] & 15) << 4));
          ql[64 * half + 32 + l] = static_cast<std::uint8_t>((y[l + 32] & 15) | ((y[l + 96] & 15) << 4));
          qh[32 * half + l] = static_cast<std::uint8_t>((y[l] >> 4) | ((y[l + 32] >> 4) << 2) | ((y[l + 64] >> 4) << 4) |
                                                        ((y[l + 96] >> 4) << 6));
        }
      }
      for (int g = 0; g < 16; ++g) b[192 + g] = static_cast<std::uint8_t>(static_cast<std::int8_t>(s.sc[g]));
      put16(b + 208, s.dh);
      return;
    }
    default:
      return;
  }
}

std::atomic<bool> g_force_dequantize{false};

const std::uint8_t* tensor_bytes(const Tensor& t) {
  return base_bytes(t) + *dtype_storage_bytes(t.dtype(), static_cast<std::uint64_t>(t.offset()));
}

void add_bias(float* o, std::int64_t m, std::int64_t n, const Tensor* bias) {
  if (!bias) return;
  std::vector<float> b(static_cast<std::size_t>(n));
  load_f32(bias->dtype(), bias->storage()->data(), bias->offset(), bias->strides()[0], n, b.data());
  parallel_for(m, 16, [&](std::int64_t r0, std::int64_t r1) {
    for (std::int64_t r = r0; r < r1; ++r)
      for (std::int64_t j = 0; j < n; ++j) o[r * n + j] += b[static_cast<std::size_t>(j)];
  });
}

// f32 products: weight rows widened to f32.
void float_linear(const float* x, std::int64_t m, std::int64_t k, DType dt, const std::uint8_t* w, std::int64_t n,
                  float* o) {
  const std::size_t row_bytes = *dtype_storage_bytes(dt, static_cast<std::uint64_t>(k));
  if (m < 16) {
    parallel_for(n, 16, [&](std::int64_t n0, std::int64_t n1) {
      std::vector<float> row(dt == DType::F32 ? 0 : static_cast<std::size_t>(k));
      for (std::int64_t j = n0; j < n1; ++j) {
        const std::uint8_t* src = w + static_cast<std::size_t>(j) * row_bytes;
        const float* r = reinterpret_cast<const float*>(src);
        if (dt != DType::F32) {
          widen_run(dt, src, row.data(), k);
          r = row.data();
        }
        for (std::int64_t i = 0; i < m; ++i) o[i * n + j] = fdot(x + i * k, r, k);
      }
    });
    return;
  }
  auto product = [&](const float* wf, std::int64_t rows, float* out) {
    Gemm<float> g;
    g.tb = true;
    g.m = m, g.n = rows, g.k = k;
    g.a = x, g.lda = k, g.b = wf, g.ldb = k;
    g.c = out, g.ldc = n;
    gemm(g);
  };
  if (dt == DType::F32) {
    product(reinterpret_cast<const float*>(w), n, o);
    return;
  }
  // Chunks of rows of at most 16 MiB in f32.
  const std::int64_t chunk = std::max<std::int64_t>(64, (std::int64_t{4} << 20) / std::max<std::int64_t>(k, 1));
  std::vector<float> buf(static_cast<std::size_t>(std::min(chunk, n) * k));
  for (std::int64_t n0 = 0; n0 < n; n0 += chunk) {
    const std::int64_t rows = std::min(chunk, n - n0);
    parallel_for(rows, 4, [&](std::int64_t r0, std::int64_t r1) {
      for (std::int64_t r = r0; r < r1; ++r)
        widen_run(dt, w + static_cast<std::size_t>(n0 + r) * row_bytes, buf.data() + r * k, k);
    });
    product(buf.data(), rows, o + n0);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Public codecs and settings

}  // namespace zelv_tensor::cpu

namespace zelv_tensor {

Status dequantize_blocks(DType dt, const void* src, float* dst, std::int64_t n) {
  if (!is_quantized(dt)) return zelv::err("dequantize: " + std::string(dtype_name(dt)) + " is not a block dtype");
  if (n < 0 || n % dtype_info(dt).block_elems != 0)
    return zelv::err("dequantize: " + std::to_string(n) + " elements are not whole blocks of " +
                     std::string(dtype_name(dt)));
  cpu::widen_run(dt, static_cast<const std::uint8_t*>(src), dst, n);
  return {};
}

Status quantize_blocks(DType dt, const float* src, void* dst, std::int64_t n) {
  if (!is_quantized(dt)) return zelv::err("quantize: " + std::string(dtype_name(dt)) + " is not a block dtype");
  const auto& info = dtype_info(dt);
  if (n < 0 || n % info.block_elems != 0)
    return zelv::err("quantize: " + std::to_string(n) + " elements are not whole blocks of " +
                     std::string(dtype_name(dt)));
  auto* out = static_cast<std::uint8_t*>(dst);
  const std::int64_t blocks = n / info.block_elems;
  cpu::parallel_for(blocks, 256, [&](std::int64_t b0, std::int64_t b1) {
    for (std::int64_t b = b0; b < b1; ++b)
      cpu::quantize_block(dt, src + b * info.block_elems, out + b * info.block_bytes);
  });
  return {};
}

void set_force_dequantize(bool on) { cpu::g_force_dequantize.store(on, std::memory_order_relaxed); }
bool force_dequantize() { return cpu::g_force_dequantize.load(std::memory_order_relaxed); }

CpuFeatures cpu_features() {
  CpuFeatures f;
#if defined(__x86_64__) || defined(__i386__)
  const bool simd = cpu::has_avx2();
  if (const char* e = std::getenv("ZELV_TENSOR_NO_SIMD"); e && e[0] == '1') return f;
  __builtin_cpu_init();
  unsigned a = 0, b = 0, c = 0, d = 0;
  f.avx = __builtin_cpu_supports("avx");
  f.avx2 = simd;
  f.fma = simd;
  f.f16c = __get_cpuid(1, &a, &b, &c, &d) && (c & (1u << 29)) != 0;
#endif
  return f;
}

}  // namespace zelv_tensor

namespace zelv_tensor::cpu {

// ---------------------------------------------------------------------------
// Products

namespace {

// Elements per scale (and minimum) of a format's unpacked form, as the
// panels group them: 32 where one scale covers 32 elements, else 16.
int scale_group(DType dt) {
  switch (dt) {
    case DType::Q2K: case DType::Q3K: case DType::Q6K: return 16;
    default: return 32;
  }
}

// Many input rows against panels of 8 weight rows. Work items are tiles of
// weight rows (as many as keep the tile's panels within `tile_bytes`, at
// most `max_panels` panels) times parts of the input rows; a tile is packed
// into panels once per item (pack(first weight row, rows, panel)), and each
// run of up to `run` (at most 8) input rows meets every panel of the tile
// while it is in L1 (product(rows of the run, panel, first input row, out,
// out stride)).
// Each output is one panel product over the whole depth, so its bits do not
// depend on the partition or the thread count.
template <class Pack, class Product>
void panel_tiles(std::int64_t n, std::int64_t m, std::int64_t panel_bytes, std::int64_t tile_bytes,
                 std::int64_t max_panels, int run, const Pack& pack, const Product& product, float* o) {
  const std::int64_t panels_per_tile =
      std::clamp<std::int64_t>(tile_bytes / std::max<std::int64_t>(panel_bytes, 1), 1, max_panels);
  const std::int64_t tile_rows = 8 * panels_per_tile;
  const std::int64_t tiles = (n + tile_rows - 1) / tile_rows;
  // Enough items for every thread to come free several times.
  const std::int64_t parts = std::clamp<std::int64_t>((8 * threads() + tiles - 1) / tiles, 1,
                                                      std::max<std::int64_t>(1, m / (16 * run)));
  parallel_items(tiles * parts, [&](std::int64_t item) {
    const std::int64_t t = item / parts, part = item % parts;
    const std::int64_t j0 = t * tile_rows, j1 = std::min(n, j0 + tile_rows);
    const std::int64_t i0 = m * part / parts, i1 = m * (part + 1) / parts;
    const std::int64_t rows = j1 - j0, panels = (rows + 7) / 8;
    std::vector<std::uint8_t> store(static_cast<std::size_t>(panels * panel_bytes + 32));
    std::uint8_t* packed = store.data() + (32 - reinterpret_cast<std::uintptr_t>(store.data()) % 32) % 32;
    for (std::int64_t p = 0; p < panels; ++p)
      pack(j0 + 8 * p, static_cast<int>(std::min<std::int64_t>(8, rows - 8 * p)), packed + p * panel_bytes);
    float edge[8 * 8];
    for (std::int64_t i = i0; i < i1; i += run) {
      const int mr = static_cast<int>(std::min<std::int64_t>(run, i1 - i));
      for (std::int64_t p = 0; p < panels; ++p) {
        const std::int64_t j = j0 + 8 * p;
        if (j + 8 <= n) {
          product(mr, packed + p * panel_bytes, i, o + i * n + j, n);
          continue;
        }
        product(mr, packed + p * panel_bytes, i, edge, 8);
        for (int r = 0; r < mr; ++r) std::copy(edge + 8 * r, edge + 8 * r + (n - j), o + (i + r) * n + j);
      }
    }
  });
}

// Many input rows against a block weight on AVX-VNNI (quant_vnni.cpp), runs
// of up to six input rows, tiles within half the L2 cache.
void vnni_linear(DType dt, const std::uint8_t* wb, std::size_t row_bytes, std::int64_t n, std::int64_t k,
                 std::int64_t m, const std::int8_t* xq, const float* xd, const std::int32_t* xs, float* o) {
  const int group = scale_group(dt);
  const bool with_min = has_min(dt);
  const std::int64_t groups = k / group;
  // Input in the unsigned form, and per group its sum times its step.
  std::vector<std::uint8_t> xu(static_cast<std::size_t>(m * k));
  std::vector<float> xw(with_min ? static_cast<std::size_t>(m * groups) : 0);
  parallel_for(m, 16, [&](std::int64_t r0, std::int64_t r1) {
    for (std::int64_t i = r0 * k; i < r1 * k; ++i)
      xu[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(xq[i]) ^ 0x80u);
    if (with_min)
      for (std::int64_t r = r0; r < r1; ++r)
        for (std::int64_t g = 0; g < groups; ++g) {
          std::int32_t sum = 0;
          for (int h = 0; h < group / 16; ++h) sum += xs[r * (k / 16) + g * (group / 16) + h];
          xw[static_cast<std::size_t>(r * groups + g)] = xd[r * (k / 32) + g * group / 32] * static_cast<float>(sum);
        }
  });
  const auto pack = [&](std::int64_t j, int rows, std::uint8_t* panel) {
    std::vector<std::int8_t> q(static_cast<std::size_t>(8 * k));
    std::vector<float> sc(static_cast<std::size_t>(8 * k / 16)), mn(sc.size());
    for (int r = 0; r < rows; ++r)
      unpack_run_any(dt, wb + static_cast<std::size_t>(j + r) * row_bytes, q.data() + r * k, sc.data() + r * k / 16,
                     mn.data() + r * k / 16, k);
    vnni::pack_panel(group, with_min, q.data(), sc.data(), mn.data(), rows, k, panel);
  };
  const auto product = [&](int mr, const std::uint8_t* panel, std::int64_t i, float* out, std::int64_t os) {
    vnni::panel_product(group, with_min, mr, panel, k, xu.data() + i * k, xd + i * (k / 32),
                        with_min ? xw.data() + i * groups : nullptr, out, os);
  };
  panel_tiles(n, m, vnni::panel_group_bytes(group, with_min) * groups, std::int64_t{1} << 19, 8, 6, pack, product, o);
}

// Many input rows of Q8_0 or a 256-element format on AVX2 alone
// (quant_avx2.cpp's panels): runs of four input rows, tiles within half the
// L2 cache.
void panel_linear(DType dt, const std::uint8_t* wb, std::size_t row_bytes, std::int64_t n, std::int64_t k,
                  std::int64_t m, const std::int8_t* xq, const float* xd, const std::int32_t* xs, float* o) {
  // The per-16 input sums as int16 (at most 16 x 127 in magnitude).
  std::vector<std::int16_t> xs16(act_block(dt) == 256 ? static_cast<std::size_t>(m * k / 16) : 0);
  for (std::size_t g = 0; g < xs16.size(); ++g) xs16[g] = static_cast<std::int16_t>(xs[g]);
  const auto pack = [&](std::int64_t j, int rows, std::uint8_t* panel) {
    avx2q::pack_panel(dt, wb + static_cast<std::size_t>(j) * row_bytes, row_bytes, rows, k, panel);
  };
  const auto product = [&](int mr, const std::uint8_t* panel, std::int64_t i, float* out, std::int64_t os) {
    avx2q::panel_product(dt, mr, panel, k, xq + i * k, xd + i * (k / 32), xs16.empty() ? nullptr : xs16.data() + i * (k / 16),
                         out, os);
  };
  panel_tiles(n, m, avx2q::panel_bytes(dt, k), std::int64_t{1} << 18, 16, 4, pack, product, o);
}

}  // namespace

namespace vnni {
bool available() {
  static const bool yes = [] {
    // ZELV_TENSOR_NO_VNNI=1 keeps the plain AVX2 kernels (to test them on
    // machines that have AVX-VNNI).
    if (const char* e = std::getenv("ZELV_TENSOR_NO_VNNI"); e && e[0] == '1') return false;
    if (!has_avx2()) return false;
    unsigned a = 0, b = 0, c = 0, d = 0;
    // Leaf 7, sub-leaf 1: EAX bit 4 is AVX-VNNI (VEX-encoded, ymm registers,
    // whose state has_avx2() already found the system saves).
    return __get_cpuid_count(7, 1, &a, &b, &c, &d) && (a & (1u << 4)) != 0;
  }();
  return yes;
}
}  // namespace vnni

Result<Tensor> quantized_linear(const Tensor& x, const Tensor& w, const Tensor* bias) {
  const std::int64_t m = x.dim(0), k = x.dim(1), n = w.dim(0);
  const DType dt = w.dtype();
  ZELV_TRY(Tensor out, new_tensor(Shape{m, n}, DType::F32));
  float* o = base_ptr<float>(out);
  const float* xp = base_ptr<float>(x);
  const std::uint8_t* wb = tensor_bytes(w);
  if (m == 0 || n == 0) return out;
  if (k > INT32_MAX || m > INT32_MAX || n > INT32_MAX) return zelv::err("linear: matrix too large");
  if (!is_quantized(dt) || force_dequantize()) {
    float_linear(xp, m, k, dt, wb, n, o);
    add_bias(o, m, n, bias);
    return out;
  }
  const std::size_t row_bytes = *dtype_storage_bytes(dt, static_cast<std::uint64_t>(k));
  // Input rows in 8-bit form.
  std::vector<std::int8_t> xq(static_cast<std::size_t>(m * k));
  std::vector<float> xd(static_cast<std::size_t>(m * k / 32));
  std::vector<std::int32_t> xs(static_cast<std::size_t>(m * k / 16));
  const int ab = act_block(dt);
  parallel_for(m, 4, [&](std::int64_t r0, std::int64_t r1) {
    for (std::int64_t r = r0; r < r1; ++r)
      quantize_act_any(xp + r * k, k, xq.data() + r * k, xd.data() + r * k / 32, xs.data() + r * k / 16, ab);
  });
  const bool hm = has_min(dt);
  // Whether the AVX2 kernel straight from the blocks serves dt (asked with
  // an empty row).
  float probe = 0.0f;
  const bool fused = has_avx2() && avx2q::fused_dot(dt, wb, xq.data(), xd.data(), xs.data(), 0, 1, &probe, 1);
  // Few input rows: straight from the blocks, each weight row read and
  // decoded once for all of them.
  if (m <= 4 && fused) {
    // Small runs of rows, each thread starting on its own share (so a
    // weight used again finds its rows in the same core's caches) and
    // then taking runs left in the others' (on a busy machine a thread
    // that loses its core holds up only its current run). Small products
    // stay on the calling thread.
    const std::int64_t run = n * k < (std::int64_t{1} << 17)
                                 ? n
                                 : std::clamp<std::int64_t>((std::int64_t{1} << 18) / std::max<std::int64_t>(k, 1), 4, 64);
    parallel_items_affine((n + run - 1) / run, [&](std::int64_t item) {
      const std::int64_t j0 = item * run, j1 = std::min(n, j0 + run);
      for (std::int64_t j = j0; j < j1; ++j)
        avx2q::fused_dot(dt, wb + static_cast<std::size_t>(j) * row_bytes, xq.data(), xd.data(), xs.data(), k,
                         static_cast<int>(m), o + j, n);
    });
    add_bias(o, m, n, bias);
    return out;
  }
  if (m > 4 && vnni::available()) {
    vnni_linear(dt, wb, row_bytes, n, k, m, xq.data(), xd.data(), xs.data(), o);
    add_bias(o, m, n, bias);
    return out;
  }
  if (m > 4 && has_avx2() && avx2q::panel_bytes(dt, k) > 0) {
    panel_linear(dt, wb, row_bytes, n, k, m, xq.data(), xd.data(), xs.data(), o);
    add_bias(o, m, n, bias);
    return out;
  }
  // Weight tiles of up to 64 KiB unpacked; one row per tile for a single
  // input row, so that the unpacked row is still in L1 for its dot product.
  const std::int64_t tile = m == 1 ? 1 : std::clamp<std::int64_t>((std::int64_t{1} << 16) / k, 1, 32);
  const std::int64_t tiles = (n + tile - 1) / tile;
  // Many input rows on AVX2: four weight rows share each input load; weights
  // other than 8-bit ones are made unsigned by a per-format offset (folded
  // into the minimums) so that their products need no sign fix-up.
  const int offset = unsigned_offset(dt);
  const bool wide = has_avx2() && m > 4;
  const bool with_min = hm || offset > 0;
  std::vector<float> xw;  // per input row and 16 elements: step times sum
  if (wide && with_min) {
    xw.resize(static_cast<std::size_t>(m * k / 16));
    for (std::int64_t g = 0; g < m * k / 16; ++g)
      xw[static_cast<std::size_t>(g)] = xd[static_cast<std::size_t>(g / 2)] * static_cast<float>(xs[static_cast<std::size_t>(g)]);
  }
  // Runs of tiles handed out as threads come free (a thread that loses its
  // core on a busy machine holds up one run, not an eighth of the work).
  const std::int64_t runs = std::min<std::int64_t>(tiles, std::int64_t{8} * threads());
  parallel_items(runs, [&](std::int64_t item) {
    const std::int64_t t0 = tiles * item / runs, t1 = tiles * (item + 1) / runs;
    std::vector<std::int8_t> q(static_cast<std::size_t>(tile * k));
    std::vector<float> sc(static_cast<std::size_t>(tile * k / 16)), mn(sc.size());
    std::vector<float> e(wide ? static_cast<std::size_t>(tile * k / 4) : 0);
    std::vector<float> part(static_cast<std::size_t>(tile));
    for (std::int64_t t = t0; t < t1; ++t) {
      const std::int64_t j0 = t * tile, j1 = std::min(n, j0 + tile);
      const int rows = static_cast<int>(j1 - j0);
      for (std::int64_t j = j0; j < j1; ++j) {
        const std::int64_t r = j - j0;
        unpack_run_any(dt, wb + static_cast<std::size_t>(j) * row_bytes, q.data() + r * k, sc.data() + r * k / 16,
                       mn.data() + r * k / 16, k);
      }
      if (wide) {
        if (offset > 0)
          for (std::int64_t i = 0; i < rows * k; ++i)
            q[static_cast<std::size_t>(i)] = static_cast<std::int8_t>(q[static_cast<std::size_t>(i)] + offset);
        for (std::int64_t g = 0; g < rows * k / 16; ++g) {
          const auto gi = static_cast<std::size_t>(g);
          if (offset > 0) mn[gi] += sc[gi] * static_cast<float>(offset);
          for (int l = 0; l < 4; ++l) e[4 * gi + static_cast<std::size_t>(l)] = sc[gi];
        }
        const auto* qu = reinterpret_cast<const std::uint8_t*>(q.data());
        for (std::int64_t i = 0; i < m; ++i) {
          avx2q::dot_rows(offset < 0, qu, e.data(), rows, k, xq.data() + i * k, xd.data() + i * k / 32, part.data());
          // xw is empty for formats without minimums: no offset from its null data.
          const float* xwi = with_min ? xw.data() + i * k / 16 : nullptr;
          for (int r = 0; r < rows; ++r)
            o[i * n + j0 + r] = with_min ? part[static_cast<std::size_t>(r)] - fdot(xwi, mn.data() + r * k / 16, k / 16)
                                         : part[static_cast<std::size_t>(r)];
        }
        continue;
      }
      for (std::int64_t i = 0; i < m; ++i) {
        const std::int8_t* xqi = xq.data() + i * k;
        const float* xdi = xd.data() + i * k / 32;
        const std::int32_t* xsi = xs.data() + i * k / 16;
        for (std::int64_t j = j0; j < j1; ++j) {
          const std::int64_t r = j - j0;
          o[i * n + j] = qdot_any(q.data() + r * k, sc.data() + r * k / 16, mn.data() + r * k / 16, hm, xqi, xdi, xsi, k);
        }
      }
    }
  });
  add_bias(o, m, n, bias);
  return out;
}

Result<Tensor> dequantize_rows(const Tensor& table, std::span<const std::int64_t> rows) {
  const std::int64_t k = table.dim(1);
  const DType dt = table.dtype();
  const std::size_t row_bytes = *dtype_storage_bytes(dt, static_cast<std::uint64_t>(k));
  ZELV_TRY(Tensor out, new_tensor(Shape{static_cast<std::int64_t>(rows.size()), k}, DType::F32));
  float* o = base_ptr<float>(out);
  const std::uint8_t* src = tensor_bytes(table);
  parallel_for(static_cast<std::int64_t>(rows.size()), 16, [&](std::int64_t r0, std::int64_t r1) {
    for (std::int64_t r = r0; r < r1; ++r)
      widen_run(dt, src + static_cast<std::size_t>(rows[static_cast<std::size_t>(r)]) * row_bytes, o + r * k, k);
  });
  return out;
}

Result<Tensor> cast_quantized(const Tensor& src, DType dtype) {
  const std::int64_t n = src.numel();
  if (is_quantized(src.dtype())) {
    ZELV_TRY(Tensor f, new_tensor(src.shape(), DType::F32));
    const DType dt = src.dtype();
    const std::int64_t be = dtype_info(dt).block_elems;
    const std::uint8_t* sp = tensor_bytes(src);
    float* fp = base_ptr<float>(f);
    // Parallel over chunks of whole blocks.
    const std::int64_t blocks = n / be;
    parallel_for(blocks, 1024, [&](std::int64_t b0, std::int64_t b1) {
      widen_run(dt, sp + static_cast<std::size_t>(b0) * dtype_info(dt).block_bytes, fp + b0 * be, (b1 - b0) * be);
    });
    if (dtype == DType::F32) return f;
    return to_dtype(f, dtype);
  }
  // Float to blocks: rows of the last dimension must be whole blocks.
  const auto& info = dtype_info(dtype);
  if (src.rank() == 0 || src.dim(-1) % info.block_elems != 0)
    return zelv::err("to_dtype: the last dimension of " + src.shape().to_string() + " is not a multiple of the " +
                     std::to_string(info.block_elems) + "-element blocks of " + std::string(dtype_name(dtype)));
  ZELV_TRY(Tensor f, to_dtype(src, DType::F32));
  ZELV_TRY(Tensor out, new_tensor(src.shape(), dtype));
  ZELV_CHECK(quantize_blocks(dtype, base_ptr<float>(f), base_bytes(out), n));
  return out;
}

}  // namespace zelv_tensor::cpu
