// Products with GGUF block-quantized weights and dequantization on the
// device.
//
// Every block format is read through one unpacked form, as on the CPU
// (cpu/quant_impl.hpp): per group of 16 elements signed 8-bit values q, a
// scale sc and a minimum mn, element = sc q - mn (computed without
// contraction, so a dequantized value has the CPU's bits).
//
// - Few input rows (up to 8) with the switch off: the input rows are
//   quantized to 8 bits in the CPU's form (a step per 32 elements, per 256
//   for the 256-element formats, sums per 16) and a warp takes a few weight
//   rows, copying runs of their blocks into shared memory with coalesced
//   16-byte loads; each lane decodes one 16-element group of each row as
//   words of four 8-bit values and multiplies them with every input row in
//   4-byte integer dot products (dp4a). Dequantization to f32 stages the
//   blocks the same way.
// - Many rows with the switch off: the input rows are quantized to the same
//   8-bit form and widened back to f32 (step times value), so that the
//   product is the CPU's quantized one up to the order of the sums; then
//   multiplied as below.
// - Many rows (k a multiple of 32) on devices whose tensor cores run f16
//   products with f32 accumulation at many times their f32 rate (compute
//   capability 8.0, 9.0 and 10.0), with the switch off: tiles of 64 input
//   rows by 64 weight rows, the weight dequantized into shared memory as
//   dequant_kernel does, multiplied on tensor cores (mma m16n8k16, f32
//   accumulation). Each f32 operand is carried as two f16 parts, hi = f16(v)
//   and lo = f16(v - hi), and the product as hi*hi + hi*lo + lo*hi, which
//   keeps about 22 bits of each operand: the result stays within the f32
//   product's tolerance. To keep the parts within f16's range, every input
//   row and every weight tile is scaled by a power of two (exact) that brings
//   its largest magnitude to [2^14, 2^15), and the sums are scaled back.
//   The three products cost more than one f32 product where the tensor cores
//   run them at only twice the f32 rate (the GeForce parts, 8.6, 8.9 and
//   12.x, and Turing), so those take the path below.
// - Otherwise (those devices, set_force_dequantize(true), or k not a
//   multiple of 32): weight rows are dequantized to f32 in tiles of at most
//   256 MiB and multiplied through cuBLASLt in f32.
#include "tensor/cuda/common.hpp"
#include "tensor/quant.hpp"

namespace zelv_tensor::cuda {

namespace {

constexpr int kThreads = 256;
constexpr std::size_t kTileBytes = std::size_t{256} << 20;

__device__ __forceinline__ float le_f16(const std::uint8_t* p) {
  return d_f16_to_f32(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
}
__device__ __forceinline__ std::uint32_t le_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Group g (16 elements) of the block at b: values q[16], scale, minimum.
__device__ void decode_group(DType dt, const std::uint8_t* b, int g, std::int8_t q[16], float& sc, float& mn) {
  mn = 0.0f;
  const int e0 = 16 * g;
  switch (dt) {
    case DType::Q4_0:
    case DType::Q4_1: {
      const bool one = dt == DType::Q4_1;
      sc = le_f16(b);
      if (one) mn = -le_f16(b + 2);
      const std::uint8_t* qs = b + (one ? 4 : 2);
      for (int i = 0; i < 16; ++i) {
        const int e = e0 + i;
        const int v = e < 16 ? (qs[e] & 15) : (qs[e - 16] >> 4);
        q[i] = static_cast<std::int8_t>(one ? v : v - 8);
      }
      return;
    }
    case DType::Q5_0:
    case DType::Q5_1: {
      const bool one = dt == DType::Q5_1;
      sc = le_f16(b);
      if (one) mn = -le_f16(b + 2);
      const std::uint32_t qh = le_u32(b + (one ? 4 : 2));
      const std::uint8_t* qs = b + (one ? 8 : 6);
      for (int i = 0; i < 16; ++i) {
        const int e = e0 + i;
        const int lo = e < 16 ? (qs[e] & 15) : (qs[e - 16] >> 4);
        const int v = lo | (static_cast<int>((qh >> e) & 1u) << 4);
        q[i] = static_cast<std::int8_t>(one ? v : v - 16);
      }
      return;
    }
    case DType::Q8_0:
    case DType::Q8_1: {
      sc = le_f16(b);
      const std::uint8_t* qs = b + (dt == DType::Q8_0 ? 2 : 4);
      for (int i = 0; i < 16; ++i) q[i] = static_cast<std::int8_t>(qs[e0 + i]);
      return;
    }
    case DType::Q2K: {
      const std::uint8_t* qs = b + 16;
      sc = le_f16(b + 80) * static_cast<float>(b[g] & 15);
      mn = le_f16(b + 82) * static_cast<float>(b[g] >> 4);
      for (int i = 0; i < 16; ++i) {
        const int e = e0 + i, half = e / 128, j = (e % 128) / 32, l = e % 32;
        q[i] = static_cast<std::int8_t>((qs[32 * half + l] >> (2 * j)) & 3);
      }
      return;
    }
    case DType::Q3K: {
      const std::uint8_t* hm = b;
      const std::uint8_t* qs = b + 32;
      const std::uint8_t* s = b + 96;
      const int low = g < 8 ? (s[g] & 15) : (s[g - 8] >> 4);
      const int high = (s[8 + (g & 3)] >> (2 * (g >> 2))) & 3;
      sc = le_f16(b + 108) * static_cast<float>((low | (high << 4)) - 32);
      for (int i = 0; i < 16; ++i) {
        const int e = e0 + i, half = e / 128, j = (e % 128) / 32, l = e % 32;
        const int v = (qs[32 * half + l] >> (2 * j)) & 3;
        const int sub = ((hm[l] >> (4 * half + j)) & 1) ? 0 : 4;
        q[i] = static_cast<std::int8_t>(v - sub);
      }
      return;
    }
    case DType::Q4K:
    case DType::Q5K: {
      const bool five = dt == DType::Q5K;
      const std::uint8_t* s = b + 4;
      const std::uint8_t* qh = b + 16;
      const std::uint8_t* qs = b + (five ? 48 : 16);
      const int k = g / 2;
      int scv, mv;
      if (k < 4) {
        scv = s[k] & 63;
        mv = s[k + 4] & 63;
      } else {
        scv = (s[k + 4] & 15) | ((s[k - 4] >> 6) << 4);
        mv = (s[k + 4] >> 4) | ((s[k] >> 6) << 4);
      }
      sc = le_f16(b) * static_cast<float>(scv);
      mn = le_f16(b + 2) * static_cast<float>(mv);
      for (int i = 0; i < 16; ++i) {
        const int e = e0 + i, j = e / 64, w = e % 64;
        int v;
        if (w < 32) {
          v = qs[32 * j + w] & 15;
          if (five) v |= ((qh[w] >> (2 * j)) & 1) << 4;
        } else {
          v = qs[32 * j + w - 32] >> 4;
          if (five) v |= ((qh[w - 32] >> (2 * j + 1)) & 1) << 4;
        }
        q[i] = static_cast<std::int8_t>(v);
      }
      return;
    }
    case DType::Q6K: {
      sc = le_f16(b + 208) * static_cast<float>(static_cast<std::int8_t>(b[192 + g]));
      for (int i = 0; i < 16; ++i) {
        const int e = e0 + i, half = e / 128, w = e % 128, quarter = w / 32, l = w % 32;
        const std::uint8_t* l0 = b + 64 * half;
        const std::uint8_t* h0 = b + 128 + 32 * half;
        int v;
        switch (quarter) {
          case 0: v = (l0[l] & 15) | (((h0[l] >> 0) & 3) << 4); break;
          case 1: v = (l0[l + 32] & 15) | (((h0[l] >> 2) & 3) << 4); break;
          case 2: v = (l0[l] >> 4) | (((h0[l] >> 4) & 3) << 4); break;
          default: v = (l0[l + 32] >> 4) | (((h0[l] >> 6) & 3) << 4); break;
        }
        q[i] = static_cast<std::int8_t>(v - 32);
      }
      return;
    }
    case DType::Q8K: {
      sc = __uint_as_float(le_u32(b));
      for (int i = 0; i < 16; ++i) q[i] = static_cast<std::int8_t>(b[4 + e0 + i]);
      return;
    }
    default:
      sc = 0.0f;
      for (int i = 0; i < 16; ++i) q[i] = 0;
      return;
  }
}

struct Format {
  DType dt;
  int block_elems, block_bytes;
  std::int64_t row_bytes;
};

constexpr int kMmaTile = 64;              // input rows and weight rows per block
constexpr int kMmaK = 32;                 // k per step
constexpr int kMmaPitch = kMmaK + 8;      // halves per shared row (no bank conflicts on the fragments)
constexpr int kMmaThreads = 128;          // 4 warps, each 32 x 32 of the tile

// The power of two (as its exponent) that brings a largest magnitude m to
// [2^14, 2^15); 0 for zero and for a non-finite m (which then shows in the
// result as it would in f32).
__device__ __forceinline__ int range_shift(float m) {
  if (!(m > 0.0f) || !(m <= 3.402823466e38f)) return 0;
  const int biased = static_cast<int>((__float_as_uint(m) >> 23) & 255u);
  const int e = biased == 0 ? -126 : biased - 126;  // m = f 2^e, f in [0.5, 1)
  const int s = 15 - e;
  return s < -120 ? -120 : (s > 120 ? 120 : s);
}
__device__ __forceinline__ float pow2(int e) { return __uint_as_float(static_cast<std::uint32_t>(127 + e) << 23); }

// v as hi + lo, both f16.
__device__ __forceinline__ void split_f16(float v, std::uint16_t& hi, std::uint16_t& lo) {
  const __half h = __float2half_rn(v);
  hi = __half_as_ushort(h);
  const float r = __fsub_rn(v, __half2float(h));
  lo = __half_as_ushort(__float2half_rn(isfinite(r) ? r : 0.0f));
}

// Per input row the exponent of its range_shift. One warp per row.
__global__ void row_shift_kernel(const float* x, std::int64_t m, std::int64_t k, int* shift) {
  const std::int64_t r = blockIdx.x * std::int64_t{blockDim.x / 32} + threadIdx.x / 32;
  if (r >= m) return;
  const int lane = threadIdx.x % 32;
  float mx = 0.0f;
  for (std::int64_t e = lane; e < k; e += 32) {
    const float v = x[r * k + e];
    mx = fmaxf(mx, isfinite(v) ? fabsf(v) : INFINITY);  // a NaN or an infinity wins
  }
  for (int o = 16; o; o >>= 1) mx = fmaxf(mx, __shfl_xor_sync(0xffffffffu, mx, o));
  if (lane == 0) shift[r] = range_shift(mx);
}

__device__ __forceinline__ std::uint32_t shared32(const std::uint16_t* p) {
  return *reinterpret_cast<const std::uint32_t*>(p);
}

// out (m, n) = x (m, k) w^T for a quantized w (n, k); k a multiple of 32.
// Block (bx, by): output rows 64 by .. 64 by + 63, columns 64 bx .. 64 bx + 63.
__global__ void __launch_bounds__(kMmaThreads) mma_rows_kernel(Format f, const std::uint8_t* w, std::int64_t n,
                                                               std::int64_t k, const float* x, std::int64_t m,
                                                               const int* shift, float* out) {
  __shared__ __align__(16) std::uint16_t sa[2][kMmaTile][kMmaPitch];  // input tile: hi, lo
  __shared__ __align__(16) std::uint16_t sb[2][kMmaTile][kMmaPitch];  // weight tile: hi, lo
  __shared__ float s_up[kMmaTile];
  __shared__ float s_max[kMmaThreads / 32];
  const int t = threadIdx.x, lane = t & 31, warp = t >> 5, g = lane >> 2, t4 = lane & 3;
  const int wm = (warp >> 1) * 32, wn = (warp & 1) * 32;  // the warp's corner in the tile
  const std::int64_t row0 = std::int64_t{blockIdx.y} * kMmaTile, col0 = std::int64_t{blockIdx.x} * kMmaTile;
  if (t < kMmaTile) s_up[t] = row0 + t < m ? pow2(shift[row0 + t]) : 0.0f;
  // the weight group this thread dequantizes: row col0 + t / 2, elements 16 (t % 2) ..
  const std::int64_t wrow = col0 + (t >> 1);
  const int whalf = t & 1;
  float acc[2][4][4] = {};
  __syncthreads();
  for (std::int64_t k0 = 0; k0 < k; k0 += kMmaK) {
    // input tile: a warp reads 32 consecutive floats of one row
    for (int i = t; i < kMmaTile * kMmaK; i += kMmaThreads) {
      const int r = i / kMmaK, c = i % kMmaK;
      const float v = row0 + r < m ? x[(row0 + r) * k + k0 + c] * s_up[r] : 0.0f;
      split_f16(v, sa[0][r][c], sa[1][r][c]);
    }
    // weight tile, and its largest magnitude (a NaN or infinity wins)
    float wv[16];
    float mx = 0.0f;
    if (wrow < n) {
      const std::int64_t e = k0 + 16 * whalf;
      const std::uint8_t* blk = w + wrow * f.row_bytes + (e / f.block_elems) * f.block_bytes;
      std::int8_t q[16];
      float sc, mn;
      decode_group(f.dt, blk, static_cast<int>((e % f.block_elems) / 16), q, sc, mn);
      for (int i = 0; i < 16; ++i) {
        wv[i] = __fsub_rn(__fmul_rn(sc, static_cast<float>(q[i])), mn);
        mx = fmaxf(mx, isfinite(wv[i]) ? fabsf(wv[i]) : INFINITY);
      }
    } else {
      for (int i = 0; i < 16; ++i) wv[i] = 0.0f;
    }
    for (int o = 16; o; o >>= 1) mx = fmaxf(mx, __shfl_xor_sync(0xffffffffu, mx, o));
    if (lane == 0) s_max[warp] = mx;
    __syncthreads();
    const float tile_max = fmaxf(fmaxf(s_max[0], s_max[1]), fmaxf(s_max[2], s_max[3]));
    const int ws = range_shift(tile_max);
    const float wup = pow2(ws), wdown = pow2(-ws);
    for (int i = 0; i < 16; ++i)
      split_f16(wv[i] * wup, sb[0][t >> 1][16 * whalf + i], sb[1][t >> 1][16 * whalf + i]);
    __syncthreads();
    float part[2][4][4] = {};
    for (int kk = 0; kk < kMmaK; kk += 16) {
      std::uint32_t ah[2][4], al[2][4], bh[4][2], bl[4][2];
      for (int mi = 0; mi < 2; ++mi) {
        const int r = wm + 16 * mi + g;
        for (int p = 0; p < 2; ++p) {
          const std::uint16_t* s = p ? &sa[1][0][0] : &sa[0][0][0];
          std::uint32_t* a = p ? al[mi] : ah[mi];
          a[0] = shared32(s + r * kMmaPitch + kk + 2 * t4);
          a[1] = shared32(s + (r + 8) * kMmaPitch + kk + 2 * t4);
          a[2] = shared32(s + r * kMmaPitch + kk + 8 + 2 * t4);
          a[3] = shared32(s + (r + 8) * kMmaPitch + kk + 8 + 2 * t4);
        }
      }
      for (int ni = 0; ni < 4; ++ni) {
        const int c = wn + 8 * ni + g;
        for (int p = 0; p < 2; ++p) {
          const std::uint16_t* s = p ? &sb[1][0][0] : &sb[0][0][0];
          std::uint32_t* b = p ? bl[ni] : bh[ni];
          b[0] = shared32(s + c * kMmaPitch + kk + 2 * t4);
          b[1] = shared32(s + c * kMmaPitch + kk + 8 + 2 * t4);
        }
      }
      for (int mi = 0; mi < 2; ++mi)
        for (int ni = 0; ni < 4; ++ni) {
          float* d = part[mi][ni];
          mma16816(d, al[mi][0], al[mi][1], al[mi][2], al[mi][3], bh[ni][0], bh[ni][1]);
          mma16816(d, ah[mi][0], ah[mi][1], ah[mi][2], ah[mi][3], bl[ni][0], bl[ni][1]);
          mma16816(d, ah[mi][0], ah[mi][1], ah[mi][2], ah[mi][3], bh[ni][0], bh[ni][1]);
        }
    }
    for (int mi = 0; mi < 2; ++mi)
      for (int ni = 0; ni < 4; ++ni)
        for (int i = 0; i < 4; ++i) acc[mi][ni][i] = __fmaf_rn(part[mi][ni][i], wdown, acc[mi][ni][i]);
    __syncthreads();
  }
  for (int mi = 0; mi < 2; ++mi)
    for (int half = 0; half < 2; ++half) {
      const std::int64_t r = row0 + wm + 16 * mi + g + 8 * half;
      if (r >= m) continue;
      const float down = pow2(-shift[r]);
      for (int ni = 0; ni < 4; ++ni)
        for (int j = 0; j < 2; ++j) {
          const std::int64_t c = col0 + wn + 8 * ni + 2 * t4 + j;
          if (c < n) out[r * n + c] = acc[mi][ni][2 * half + j] * down;
        }
    }
}

// Plain float tables (f32, f16, bf16): rows widened.
__global__ void widen_rows_kernel(DType dt, const void* table, std::int64_t off, const std::int64_t* ids,
                                  std::int64_t first, std::int64_t count, std::int64_t k, float* out) {
  for (std::int64_t t = blockIdx.x * std::int64_t{blockDim.x} + threadIdx.x; t < count * k;
       t += std::int64_t{gridDim.x} * blockDim.x) {
    const std::int64_t r = t / k, e = t % k;
    const std::int64_t row = ids ? ids[r] : first + r;
    out[t] = ld_f32(dt, table, off + row * k + e);
  }
}

// The CPU's 8-bit input form: per `B` elements (32, or 256 for the
// 256-element formats) step max|x| / 127 and values round(x / step) (NaN
// step and zero values for a block with a NaN or an infinity); steps per 32
// elements, sums per 16. A block of 64 threads takes 256 elements, four
// consecutive ones a thread (one 16-byte load where x is so aligned); the
// largest magnitude is joined over 8 lanes by shuffles (B = 32) or over the
// block (B = 256).
constexpr int kActThreads = 64;
constexpr int kActElems = 4 * kActThreads;

template <int B, bool kVector>
__global__ void __launch_bounds__(kActThreads) quantize_act_kernel(const float* x, std::int64_t count, std::int8_t* q,
                                                                   float* d, std::int32_t* sums) {
  __shared__ float s_max[2][kActThreads / 32];
  const int t = threadIdx.x, lane = t & 31;
  int parity = 0;
  for (std::int64_t base = blockIdx.x * std::int64_t{kActElems}; base < count;
       base += std::int64_t{gridDim.x} * kActElems, parity ^= 1) {
    const std::int64_t e = base + 4 * t;
    const bool in = e < count;  // count is a multiple of 32: a thread's four are all in or all out
    float v[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    if (in) {
      if (kVector) {
        const float4 f = *reinterpret_cast<const float4*>(x + e);
        v[0] = f.x, v[1] = f.y, v[2] = f.z, v[3] = f.w;
      } else {
        for (int b = 0; b < 4; ++b) v[b] = x[e + b];
      }
    }
    // a NaN counts as an infinity: the block is then not finite
    float amax = 0.0f;
    for (int b = 0; b < 4; ++b) {
      const float a = fabsf(v[b]);
      amax = fmaxf(amax, a == a ? a : INFINITY);
    }
    for (int o = 1; o < (B == 32 ? 8 : 32); o <<= 1) amax = fmaxf(amax, __shfl_xor_sync(0xffffffffu, amax, o));
    if (B == 256) {
      if (lane == 0) s_max[parity][t >> 5] = amax;
      __syncthreads();
      amax = fmaxf(s_max[parity][0], s_max[parity][1]);
    }
    const bool finite = amax <= 3.40282347e+38f;
    const float step = amax / 127.0f;
    const float inv = step > 0.0f ? 1.0f / step : 0.0f;
    int qi[4];
    for (int b = 0; b < 4; ++b) {
      float r = v[b] * inv;
      r = r < 127.0f ? r : 127.0f;
      r = r > -127.0f ? r : -127.0f;
      qi[b] = finite ? static_cast<int>(rintf(r)) : 0;
    }
    int sum = qi[0] + qi[1] + qi[2] + qi[3];
    sum += __shfl_xor_sync(0xffffffffu, sum, 1);
    sum += __shfl_xor_sync(0xffffffffu, sum, 2);
    if (in) {
      const auto lo = __byte_perm(static_cast<unsigned>(qi[0]), static_cast<unsigned>(qi[1]), 0x0040u);
      const auto hi = __byte_perm(static_cast<unsigned>(qi[2]), static_cast<unsigned>(qi[3]), 0x0040u);
      *reinterpret_cast<std::uint32_t*>(q + e) = __byte_perm(lo, hi, 0x5410u);
      if ((t & 3) == 0) sums[e / 16] = sum;
      if ((t & 7) == 0) d[e / 32] = finite ? step : __int_as_float(0x7fc00000);
    }
  }
}

// The 8-bit input form widened back to f32: x[i] = step * q[i].
__global__ void widen_act_kernel(const std::int8_t* q, const float* d, std::int64_t count, float* x) {
  for (std::int64_t i = blockIdx.x * std::int64_t{blockDim.x} + threadIdx.x; i < count;
       i += std::int64_t{gridDim.x} * blockDim.x)
    x[i] = d[i / 32] * static_cast<float>(q[i]);
}

// ---- Staged decoding: a warp copies a run of whole blocks of one row into
// shared memory with 16-byte loads (coalesced across its lanes) and each lane
// reads its group from there as 32-bit words of four 8-bit values.

template <DType D> struct Fmt;
template <> struct Fmt<DType::Q4_0> { static constexpr int elems = 32, bytes = 18; };
template <> struct Fmt<DType::Q4_1> { static constexpr int elems = 32, bytes = 20; };
template <> struct Fmt<DType::Q5_0> { static constexpr int elems = 32, bytes = 22; };
template <> struct Fmt<DType::Q5_1> { static constexpr int elems = 32, bytes = 24; };
template <> struct Fmt<DType::Q8_0> { static constexpr int elems = 32, bytes = 34; };
template <> struct Fmt<DType::Q8_1> { static constexpr int elems = 32, bytes = 36; };
template <> struct Fmt<DType::Q2K> { static constexpr int elems = 256, bytes = 84; };
template <> struct Fmt<DType::Q3K> { static constexpr int elems = 256, bytes = 110; };
template <> struct Fmt<DType::Q4K> { static constexpr int elems = 256, bytes = 144; };
template <> struct Fmt<DType::Q5K> { static constexpr int elems = 256, bytes = 176; };
template <> struct Fmt<DType::Q6K> { static constexpr int elems = 256, bytes = 210; };
template <> struct Fmt<DType::Q8K> { static constexpr int elems = 256, bytes = 292; };

// Blocks a warp stages at a time: 512 elements of the 32-element formats,
// 2048 of the 256-element ones (whole multiples of 16 bytes for every format
// but Q8_0 / Q8_1's neighbours, which the staging handles at any alignment).
template <DType D> struct Run {
  static constexpr int blocks = Fmt<D>::elems == 32 ? 16 : 8;
  static constexpr int elems = blocks * Fmt<D>::elems;
  static constexpr int bytes = blocks * Fmt<D>::bytes;
  // 16-byte units of the warp's buffer: the run, up to 15 bytes before it
  // (the aligned start) and a word after it that the word reads may touch
  static constexpr int units = (bytes + 15 + 15) / 16 + 1;
};

// Bytes [p, p + len) of global memory into s from byte (p & 15) on: 16-byte
// loads where a unit lies inside the run, single bytes at its ragged ends
// (so nothing outside the run is read). Returns p & 15.
__device__ __forceinline__ int stage_run(const std::uint8_t* p, int len, uint4* s, int lane) {
  const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(p), a0 = a & ~std::uintptr_t{15}, end = a + len;
  if (((a | static_cast<std::uintptr_t>(len)) & 15) == 0) {  // the usual case: whole units
    const auto* src = reinterpret_cast<const uint4*>(p);
    for (int u = lane; u < len / 16; u += 32) s[u] = src[u];
    return 0;
  }
  for (std::uintptr_t u = a0 + 16 * lane; u < end; u += 16 * 32) {
    uint4* dst = s + (u - a0) / 16;
    if (u >= a && u + 16 <= end) {
      *dst = *reinterpret_cast<const uint4*>(u);
    } else {
      auto* d = reinterpret_cast<std::uint8_t*>(dst);
#pragma unroll 1
      for (int b = 0; b < 16; ++b)
        if (u + b >= a && u + b < end) d[b] = *reinterpret_cast<const std::uint8_t*>(u + b);
    }
  }
  return static_cast<int>(a - a0);
}

// The offset of a format's stored values: element = sc (u - zero) - mn for
// the unsigned bytes u that decode_words gives (the 8-bit formats: signed
// bytes, zero 0).
template <DType D>
__host__ __device__ constexpr int zero_of() {
  return D == DType::Q4_0 ? 8 : D == DType::Q5_0 ? 16 : D == DType::Q3K ? 4 : D == DType::Q6K ? 32 : 0;
}

// Bit b (b < 4) of h into bit `to` of byte b.
__device__ __forceinline__ std::uint32_t spread_bits(std::uint32_t h, int to) {
  return ((h & 15u) * 0x00204081u & 0x01010101u) << to;
}

// A block staged at byte `off` of s: words read at byte offsets c from its
// start that are multiples of 4, all with the block's one byte selector.
struct Staged {
  const std::uint32_t* w;  // the word holding the block's first byte
  const std::uint8_t* b;   // the block's first byte
  unsigned sel;            // bytes (off & 3) .. + 3 of a word pair
  __device__ __forceinline__ Staged(const std::uint32_t* s, int off)
      : w(s + (off >> 2)), b(reinterpret_cast<const std::uint8_t*>(s) + off), sel(0x3210u + 0x1111u * (off & 3)) {}
  template <int N>
  __device__ __forceinline__ void words(int c, std::uint32_t (&out)[N]) const {
    const std::uint32_t* p = w + (c >> 2);
    std::uint32_t prev = p[0];
    for (int j = 0; j < N; ++j) {
      const std::uint32_t next = p[j + 1];
      out[j] = __byte_perm(prev, next, sel);
      prev = next;
    }
  }
  __device__ __forceinline__ std::uint32_t word(int c) const {
    std::uint32_t o[1];
    words<1>(c, o);
    return o[0];
  }
  __device__ __forceinline__ int byte(int c) const { return b[c]; }
  __device__ __forceinline__ float f16(int c) const { return d_f16_to_f32(static_cast<std::uint16_t>(word(c))); }
  __device__ __forceinline__ void f16_pair(int c, float& lo, float& hi) const {
    const std::uint32_t v = word(c);
    lo = d_f16_to_f32(static_cast<std::uint16_t>(v));
    hi = d_f16_to_f32(static_cast<std::uint16_t>(v >> 16));
  }
};

// Group g (16 elements) of the block at byte `off` of s, as decode_group
// gives it: the scale and minimum, and words j0 .. j0 + N - 1 of its values
// (word j: elements 4j .. 4j + 3, one byte each, zero_of<D>() above the
// value; signed bytes for the 8-bit formats).
template <DType D, int N>
__device__ __forceinline__ void decode_words(const std::uint32_t* s, int off, int g, int j0, std::uint32_t (&q)[N],
                                             float& sc, float& mn) {
  mn = 0.0f;
  const Staged k(s, off);
  if constexpr (D == DType::Q4_0 || D == DType::Q5_0 || D == DType::Q8_0) {
    // fields after the 2-byte scale: read from a view 2 bytes on
    const Staged k2(s, off + 2);
    sc = k.f16(0);
    std::uint32_t w[N];
    if constexpr (D == DType::Q8_0) {
      k2.words<N>(16 * g + 4 * j0, q);
    } else {
      constexpr bool five = D == DType::Q5_0;
      k2.words<N>((five ? 4 : 0) + 4 * j0, w);
      const std::uint32_t qh = five ? k2.word(0) : 0u;
      for (int j = 0; j < N; ++j) {
        std::uint32_t u = (w[j] >> (4 * g)) & 0x0f0f0f0fu;
        if (five) u |= spread_bits(qh >> (16 * g + 4 * (j0 + j)), 4);
        q[j] = u;
      }
    }
  } else if constexpr (D == DType::Q4_1 || D == DType::Q5_1) {
    constexpr bool five = D == DType::Q5_1;
    k.f16_pair(0, sc, mn);
    mn = -mn;
    std::uint32_t w[N];
    k.words<N>((five ? 8 : 4) + 4 * j0, w);
    const std::uint32_t qh = five ? k.word(4) : 0u;
    for (int j = 0; j < N; ++j) {
      std::uint32_t u = (w[j] >> (4 * g)) & 0x0f0f0f0fu;
      if (five) u |= spread_bits(qh >> (16 * g + 4 * (j0 + j)), 4);
      q[j] = u;
    }
  } else if constexpr (D == DType::Q8_1) {
    sc = k.f16(0);
    k.words<N>(4 + 16 * g + 4 * j0, q);
  } else if constexpr (D == DType::Q2K || D == DType::Q3K) {
    const int half = g >> 3, shift = 2 * ((g & 7) >> 1), lo16 = 16 * (g & 1);
    std::uint32_t w[N];
    k.words<N>((D == DType::Q2K ? 16 : 32) + 32 * half + lo16 + 4 * j0, w);
    if constexpr (D == DType::Q2K) {
      const int sb = k.byte(g);
      float d, dmin;
      k.f16_pair(80, d, dmin);
      sc = d * static_cast<float>(sb & 15);
      mn = dmin * static_cast<float>(sb >> 4);
      for (int j = 0; j < N; ++j) q[j] = (w[j] >> shift) & 0x03030303u;
    } else {
      std::uint32_t h[N];
      k.words<N>(lo16 + 4 * j0, h);
      const int low = (k.byte(96 + (g & 7)) >> (4 * (g >> 3))) & 15;  // no branch: lanes differ in g
      const int high = (k.byte(104 + (g & 3)) >> (2 * (g >> 2))) & 3;
      sc = k.f16(108) * static_cast<float>((low | (high << 4)) - 32);
      // v - (bit set ? 0 : 4) = (v | bit << 2) - 4, the 4 as zero_of
      for (int j = 0; j < N; ++j)
        q[j] = ((w[j] >> shift) & 0x03030303u) | (((h[j] >> (4 * half + (shift >> 1))) & 0x01010101u) << 2);
    }
  } else if constexpr (D == DType::Q4K || D == DType::Q5K) {
    constexpr bool five = D == DType::Q5K;
    const int jj = g >> 2, r = g & 3, lo16 = 16 * (r & 1);
    const int kk = g >> 1;
    // no branch on kk < 4 (lanes differ in g): bytes kk, 4 + kk, 8 + kk read for both forms
    const int b0 = k.byte(kk), b1 = k.byte(4 + kk), b2 = k.byte(8 + kk);
    const int scv = kk < 4 ? (b1 & 63) : ((b2 & 15) | ((b0 >> 6) << 4));
    const int mv = kk < 4 ? (b2 & 63) : ((b2 >> 4) | ((b1 >> 6) << 4));
    float d, dmin;
    k.f16_pair(0, d, dmin);
    sc = d * static_cast<float>(scv);
    mn = dmin * static_cast<float>(mv);
    std::uint32_t w[N];
    k.words<N>((five ? 48 : 16) + 32 * jj + lo16 + 4 * j0, w);
    std::uint32_t h[N];
    if (five) k.words<N>(16 + lo16 + 4 * j0, h);
    for (int j = 0; j < N; ++j) {
      std::uint32_t u = (w[j] >> (4 * (r >> 1))) & 0x0f0f0f0fu;
      if (five) u |= ((h[j] >> (2 * jj + (r >> 1))) & 0x01010101u) << 4;
      q[j] = u;
    }
  } else if constexpr (D == DType::Q6K) {
    const int half = g >> 3, quarter = (g & 7) >> 1, lo16 = 16 * (g & 1);
    sc = k.f16(208) * static_cast<float>(static_cast<std::int8_t>(k.byte(192 + g)));
    std::uint32_t l[N], h[N];
    k.words<N>(64 * half + 32 * (quarter & 1) + lo16 + 4 * j0, l);
    k.words<N>(128 + 32 * half + lo16 + 4 * j0, h);
    for (int j = 0; j < N; ++j)
      q[j] = ((l[j] >> (4 * (quarter >> 1))) & 0x0f0f0f0fu) | (((h[j] >> (2 * quarter)) & 0x03030303u) << 4);
  } else {
    static_assert(D == DType::Q8K);
    sc = __uint_as_float(k.word(0));
    k.words<N>(4 + 16 * g + 4 * j0, q);
  }
}

constexpr int kMaxFewRows = 8;
constexpr int kWarps = kThreads / 32;

// Zeroes a warp's staging buffer once, so that word reads past a run's end
// see defined bytes.
template <DType D>
__device__ __forceinline__ void clear_stage(uint4* s, int lane) {
  for (int u = lane; u < Run<D>::units; u += 32) s[u] = make_uint4(0, 0, 0, 0);
  __syncwarp();
}

// out (m, n) = x (m, k) w^T for m <= 8, x in the 8-bit form (xq, steps xd
// per 32, sums xs per 16). One warp per few weight rows: it stages runs of
// each row's blocks and each lane takes one 16-element group of each at a
// time, its dot products with every input row in dp4a (each input word read
// once for all the rows), the scales per group, the lanes' sums joined by
// shuffles. Four rows a warp where their staging fits the 48 KiB of static
// shared memory, else two.
template <DType D>
__host__ __device__ constexpr int rows_per_warp() {
  return Run<D>::units * 16 * 4 * kWarps <= 48 * 1024 ? 4 : 2;
}

template <DType D>
__global__ void __launch_bounds__(kThreads) few_rows_kernel(const std::uint8_t* w, std::int64_t n, std::int64_t k,
                                                            std::int64_t row_bytes, int m, const std::int8_t* xq,
                                                            const float* xd, const std::int32_t* xs,
                                                            const float* bias, float* out) {
  using R = Run<D>;
  constexpr int per_block = Fmt<D>::elems / 16, W = rows_per_warp<D>(), z = zero_of<D>();
  constexpr bool with_min = D == DType::Q4_1 || D == DType::Q5_1 || D == DType::Q2K || D == DType::Q4K || D == DType::Q5K;
  __shared__ uint4 stage[kWarps][W][R::units];
  const int lane = threadIdx.x & 31, warp = threadIdx.x >> 5;
  for (int r = 0; r < W; ++r) clear_stage<D>(stage[warp][r], lane);
  const std::int64_t warps = std::int64_t{gridDim.x} * kWarps;
  const int g = lane % per_block;
  for (std::int64_t j0 = (blockIdx.x * std::int64_t{kWarps} + warp) * W; j0 < n; j0 += warps * W) {
    // a last row of its own is taken twice, its second sums dropped
    std::int64_t rows[W];
    for (int r = 0; r < W; ++r) rows[r] = j0 + r < n ? j0 + r : j0;
    float acc[W][kMaxFewRows];
    for (int r = 0; r < W; ++r)
      for (int i = 0; i < kMaxFewRows; ++i) acc[r][i] = 0.0f;
    for (std::int64_t c0 = 0; c0 < k; c0 += R::elems) {
      const int elems = static_cast<int>(k - c0 < R::elems ? k - c0 : R::elems);
      const std::int64_t start = c0 / Fmt<D>::elems * Fmt<D>::bytes;
      __syncwarp();
      int off[W];
      for (int r = 0; r < W; ++r)
        off[r] = stage_run(w + rows[r] * row_bytes + start, elems / Fmt<D>::elems * Fmt<D>::bytes, stage[warp][r], lane) +
                 lane / per_block * Fmt<D>::bytes;
      __syncwarp();
      // a lane keeps its group of the block (32 is a multiple of the groups per block)
      const int groups = elems / 16;
      for (std::int64_t gi = lane, e = c0 + 16 * lane; gi < groups; gi += 32, e += 16 * 32) {
        std::uint32_t q[W][4];
        float sc[W], mn[W];
        for (int r = 0; r < W; ++r) {
          decode_words<D, 4>(reinterpret_cast<const std::uint32_t*>(stage[warp][r]), off[r], g, 0, q[r], sc[r], mn[r]);
          off[r] += 32 / per_block * Fmt<D>::bytes;
        }
#pragma unroll
        for (int i = 0; i < kMaxFewRows; ++i) {
          if (i >= m) break;
          const int4 xv = *reinterpret_cast<const int4*>(xq + i * k + e);  // k and e multiples of 16
          const float dx = xd[i * (k / 32) + (e >> 5)];
          const int isum = with_min || z ? xs[i * (k / 16) + (e >> 4)] : 0;
          const float xsum = static_cast<float>(isum);
          for (int r = 0; r < W; ++r) {
            int dot = __dp4a(static_cast<int>(q[r][0]), xv.x, -z * isum);
            dot = __dp4a(static_cast<int>(q[r][1]), xv.y, dot);
            dot = __dp4a(static_cast<int>(q[r][2]), xv.z, dot);
            dot = __dp4a(static_cast<int>(q[r][3]), xv.w, dot);
            float v = sc[r] * dx * static_cast<float>(dot);
            if (with_min) v -= dx * mn[r] * xsum;
            acc[r][i] += v;
          }
        }
      }
    }
    for (int r = 0; r < W; ++r) {
      if (j0 + r >= n) break;
#pragma unroll
      for (int i = 0; i < kMaxFewRows; ++i) {
        if (i >= m) break;
        float v = acc[r][i];
        for (int o = 16; o > 0; o >>= 1) v += __shfl_xor_sync(0xffffffffu, v, o);
        if (lane == 0) out[i * n + j0 + r] = bias ? v + bias[j0 + r] : v;
      }
    }
  }
}

// One 16-byte store of v to 16-byte aligned global memory at p (written out:
// the compiler splits a float4 assignment here into four stores).
__device__ __forceinline__ void store4(float* p, float a, float b, float c, float d) {
  asm volatile("st.global.v4.f32 [%0], {%1, %2, %3, %4};" ::"l"(__cvta_generic_to_global(p)), "f"(a), "f"(b), "f"(c), "f"(d));
}

// Rows `ids[r]` (or first + r when ids is null) of a (rows, k) table into
// f32 (count, k). One warp per row, a run of its blocks at a time: staged
// as in few_rows_kernel, then four lanes to a group, each widening one word
// to four floats, so that a warp's stores cover 512 contiguous bytes.
template <DType D>
__global__ void __launch_bounds__(kThreads) dequant_kernel(const std::uint8_t* table, std::int64_t row_bytes,
                                                           const std::int64_t* ids, std::int64_t first,
                                                           std::int64_t count, std::int64_t k, float* out) {
  using R = Run<D>;
  constexpr int per_block = Fmt<D>::elems / 16;
  __shared__ uint4 stage[kWarps][R::units];
  const int lane = threadIdx.x & 31, warp = threadIdx.x >> 5;
  uint4* buf = stage[warp];
  const auto* s = reinterpret_cast<const std::uint32_t*>(buf);
  clear_stage<D>(buf, lane);
  const std::int64_t warps = std::int64_t{gridDim.x} * kWarps;
  for (std::int64_t r = blockIdx.x * std::int64_t{kWarps} + warp; r < count; r += warps) {
    const std::int64_t row = ids ? ids[r] : first + r;
    for (std::int64_t c0 = 0; c0 < k; c0 += R::elems) {
      const int elems = static_cast<int>(k - c0 < R::elems ? k - c0 : R::elems);
      __syncwarp();
      const int lead = stage_run(table + row * row_bytes + c0 / Fmt<D>::elems * Fmt<D>::bytes,
                                 elems / Fmt<D>::elems * Fmt<D>::bytes, buf, lane);
      __syncwarp();
      float* y = out + r * k + c0;
      for (int quad = lane; quad < elems / 4; quad += 32) {
        const int gi = quad >> 2;
        std::uint32_t q[1];
        float sc, mn;
        decode_words<D, 1>(s, lead + gi / per_block * Fmt<D>::bytes, gi % per_block, quad & 3, q, sc, mn);
        float v[4];
        for (int b = 0; b < 4; ++b)
          v[b] = __fsub_rn(__fmul_rn(sc, static_cast<float>(static_cast<std::int8_t>(q[0] >> (8 * b)) - zero_of<D>())), mn);
        store4(y + 4 * quad, v[0], v[1], v[2], v[3]);  // k a multiple of 16: 16-byte aligned
      }
    }
  }
}

// fn(std::integral_constant<DType, dt>{}) for a block format.
template <class Fn>
Status with_format(DType dt, Fn&& fn) {
  switch (dt) {
    case DType::Q4_0: return fn(std::integral_constant<DType, DType::Q4_0>{});
    case DType::Q4_1: return fn(std::integral_constant<DType, DType::Q4_1>{});
    case DType::Q5_0: return fn(std::integral_constant<DType, DType::Q5_0>{});
    case DType::Q5_1: return fn(std::integral_constant<DType, DType::Q5_1>{});
    case DType::Q8_0: return fn(std::integral_constant<DType, DType::Q8_0>{});
    case DType::Q8_1: return fn(std::integral_constant<DType, DType::Q8_1>{});
    case DType::Q2K: return fn(std::integral_constant<DType, DType::Q2K>{});
    case DType::Q3K: return fn(std::integral_constant<DType, DType::Q3K>{});
    case DType::Q4K: return fn(std::integral_constant<DType, DType::Q4K>{});
    case DType::Q5K: return fn(std::integral_constant<DType, DType::Q5K>{});
    case DType::Q6K: return fn(std::integral_constant<DType, DType::Q6K>{});
    case DType::Q8K: return fn(std::integral_constant<DType, DType::Q8K>{});
    default: return zelv::err(std::string("no block format ") + std::string(dtype_name(dt)));
  }
}

Format format_of(DType dt, std::int64_t k) {
  const auto& info = dtype_info(dt);
  return Format{dt, static_cast<int>(info.block_elems), static_cast<int>(info.block_bytes),
                static_cast<std::int64_t>(*dtype_storage_bytes(dt, static_cast<std::uint64_t>(k)))};
}

}  // namespace

// Whether the current device runs the many-row product on tensor cores (see
// the top of this file); a device that cannot be asked does not.
static bool tensor_core_rows() {
  int dev = 0, major = 0, minor = 0;
  if (cudaGetDevice(&dev) != cudaSuccess ||
      cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, dev) != cudaSuccess ||
      cudaDeviceGetAttribute(&minor, cudaDevAttrComputeCapabilityMinor, dev) != cudaSuccess) {
    (void)cudaGetLastError();
    return false;
  }
  return minor == 0 && (major == 8 || major == 9 || major == 10);
}

// Rows [first, first + count) or ids[0..count) of table (rows, k) widened to
// f32 into out (count, k).
static Status widen_rows(const Tensor& table, const std::int64_t* ids, std::int64_t first, std::int64_t count,
                         float* out) {
  const DType dt = table.dtype();
  const std::int64_t k = table.dim(1);
  if (count == 0 || k == 0) return {};
  if (!is_quantized(dt)) {
    widen_rows_kernel<<<grid_for(count * k, kThreads), kThreads, 0, stream()>>>(dt, table.storage()->data(),
                                                                               table.offset(), ids, first, count, k, out);
    return launched("dequantize");
  }
  const Format f = format_of(dt, k);
  const auto off = *dtype_storage_bytes(dt, static_cast<std::uint64_t>(table.offset()));
  return with_format(dt, [&](auto tag) -> Status {
    constexpr DType D = decltype(tag)::value;
    dequant_kernel<D><<<grid_for(count * 32, kThreads), kThreads, 0, stream()>>>(
        data_of<const std::uint8_t>(table) + off, f.row_bytes, ids, first, count, k, out);
    return launched("dequantize");
  });
}

Result<Tensor> CudaBackend::dequantize_rows(const Tensor& table, std::span<const std::int64_t> rows) {
  ZELV_CHECK(operand(table, "embedding"));
  const std::int64_t count = static_cast<std::int64_t>(rows.size()), k = table.dim(1);
  ZELV_TRY(Tensor out, new_tensor(Shape{count, k}, DType::F32));
  if (out.numel() == 0) return out;
  ZELV_TRY(auto ids, scratch(rows.size() * sizeof(std::int64_t)));
  ZELV_CHECK(upload(*ids, 0, rows.data(), rows.size() * sizeof(std::int64_t)));
  ZELV_CHECK(widen_rows(table, static_cast<const std::int64_t*>(ids->data()), 0, count, data_of<float>(out)));
  return out;
}

Result<Tensor> CudaBackend::quantized_linear(const Tensor& x, const Tensor& w, const Tensor* bias) {
  ZELV_CHECK(operand(x, "linear"));
  ZELV_CHECK(operand(w, "linear"));
  if (bias) ZELV_CHECK(operand(*bias, "linear"));
  const DType dt = w.dtype();
  const std::int64_t m = x.dim(0), k = x.dim(1), n = w.dim(0);
  if (!is_quantized(dt)) {
    // A plain weight: the product with its transpose.
    Tensor x3(x.storage(), x.dtype(), Shape{1, m, k}, Strides{m * k, k, 1}, x.offset());
    Tensor wt(w.storage(), dt, Shape{1, k, n}, Strides{n * k, 1, k}, w.offset());
    ZELV_TRY(Tensor o, matmul(x3, wt, bias));
    return Tensor(o.storage(), o.dtype(), Shape{m, n}, contiguous_strides(Shape{m, n}), o.offset());
  }
  ZELV_TRY(Tensor out, new_tensor(Shape{m, n}, DType::F32));
  if (out.numel() == 0) return out;
  Tensor b;
  if (bias) {
    b = *bias;
    if (!b.is_contiguous()) {
      ZELV_TRY(b, cast(*bias, DType::F32));
    }
  }
  auto with_bias = [&](const Tensor& o) -> Result<Tensor> {
    if (!bias) return o;
    Tensor bv(b.storage(), DType::F32, o.shape(), Strides{0, 1}, b.offset());
    return binary(BinaryOp::Add, o, bv);
  };
  if (k == 0) {
    ZELV_TRY(Tensor z, fill(out.shape(), DType::F32, 0.0));
    return with_bias(z);
  }
  const Format f = format_of(dt, k);
  const float* xp = data_of<const float>(x) + x.offset();
  const bool quantize_input = !force_dequantize();
  std::shared_ptr<Storage> xq, xd, xs;
  if (quantize_input) {
    const int ab = f.block_elems == 256 ? 256 : 32;
    ZELV_TRY(xq, scratch(static_cast<std::size_t>(m * k)));
    ZELV_TRY(xd, scratch(static_cast<std::size_t>(m * k / 32) * sizeof(float)));
    ZELV_TRY(xs, scratch(static_cast<std::size_t>(m * k / 16) * sizeof(std::int32_t)));
    const bool vec = reinterpret_cast<std::uintptr_t>(xp) % 16 == 0;
    auto* q8 = static_cast<std::int8_t*>(xq->data());
    auto* steps = static_cast<float*>(xd->data());
    auto* sums = static_cast<std::int32_t*>(xs->data());
    const unsigned grid = grid_for(m * k, kActElems);
    if (ab == 256)
      (vec ? quantize_act_kernel<256, true> : quantize_act_kernel<256, false>)<<<grid, kActThreads, 0, stream()>>>(
          xp, m * k, q8, steps, sums);
    else
      (vec ? quantize_act_kernel<32, true> : quantize_act_kernel<32, false>)<<<grid, kActThreads, 0, stream()>>>(
          xp, m * k, q8, steps, sums);
    ZELV_CHECK(launched("linear (input quantization)"));
  }
  if (quantize_input && m <= kMaxFewRows) {
    const auto woff = *dtype_storage_bytes(dt, static_cast<std::uint64_t>(w.offset()));
    ZELV_CHECK(with_format(dt, [&](auto tag) -> Status {
      constexpr int W = rows_per_warp<decltype(tag)::value>();
      few_rows_kernel<decltype(tag)::value><<<grid_for((n + W - 1) / W * 32, kThreads), kThreads, 0, stream()>>>(
          data_of<const std::uint8_t>(w) + woff, n, k, f.row_bytes, static_cast<int>(m),
          static_cast<const std::int8_t*>(xq->data()), static_cast<const float*>(xd->data()),
          static_cast<const std::int32_t*>(xs->data()), bias ? data_of<const float>(b) + b.offset() : nullptr,
          data_of<float>(out));
      return launched("linear (few rows)");
    }));
    return out;
  }
  // the input the product multiplies: the 8-bit form widened, or (switch on) x itself
  Tensor x3(x.storage(), DType::F32, Shape{1, m, k}, Strides{m * k, k, 1}, x.offset());
  const float* xin = xp;
  if (quantize_input) {
    ZELV_TRY(auto xw, scratch(static_cast<std::size_t>(m * k) * sizeof(float)));
    widen_act_kernel<<<grid_for(m * k, kThreads), kThreads, 0, stream()>>>(
        static_cast<const std::int8_t*>(xq->data()), static_cast<const float*>(xd->data()), m * k,
        static_cast<float*>(xw->data()));
    ZELV_CHECK(launched("linear (input widening)"));
    x3 = Tensor(xw, DType::F32, Shape{1, m, k}, Strides{m * k, k, 1}, 0);
    xin = static_cast<const float*>(xw->data());
  }
  if (k % kMmaK == 0 && !force_dequantize() && (m + kMmaTile - 1) / kMmaTile <= 65535 &&
      (n + kMmaTile - 1) / kMmaTile <= INT32_MAX && tensor_core_rows()) {
    ZELV_TRY(auto shifts, scratch(static_cast<std::size_t>(m) * sizeof(int)));
    int* sh = static_cast<int*>(shifts->data());
    row_shift_kernel<<<grid_for(m * 32, kThreads), kThreads, 0, stream()>>>(xin, m, k, sh);
    ZELV_CHECK(launched("linear (row ranges)"));
    const auto woff = *dtype_storage_bytes(dt, static_cast<std::uint64_t>(w.offset()));
    const dim3 grid(static_cast<unsigned>((n + kMmaTile - 1) / kMmaTile), static_cast<unsigned>((m + kMmaTile - 1) / kMmaTile));
    mma_rows_kernel<<<grid, kMmaThreads, 0, stream()>>>(f, data_of<const std::uint8_t>(w) + woff, n, k, xin, m, sh,
                                                       data_of<float>(out));
    ZELV_CHECK(launched("linear (many rows)"));
    return with_bias(out);
  }
  // Weight tiles widened to f32, each multiplied through cuBLASLt into its
  // columns of the output.
  const std::int64_t tile_rows = std::min<std::int64_t>(n, std::max<std::int64_t>(1, static_cast<std::int64_t>(kTileBytes) / (k * 4)));
  ZELV_TRY(auto tile, scratch(static_cast<std::size_t>(tile_rows * k) * sizeof(float)));
  for (std::int64_t j0 = 0; j0 < n; j0 += tile_rows) {
    const std::int64_t c = std::min(tile_rows, n - j0);
    ZELV_CHECK(widen_rows(w, nullptr, j0, c, static_cast<float*>(tile->data())));
    Tensor wt(tile, DType::F32, Shape{1, k, c}, Strides{c * k, 1, k}, 0);
    ZELV_TRY(Tensor part, matmul(x3, wt, nullptr));
    Tensor dst(out.storage(), DType::F32, Shape{1, m, c}, Strides{m * n, n, 1}, j0);
    ZELV_CHECK(copy_into(dst, part));
  }
  return with_bias(out);
}

}  // namespace zelv_tensor::cuda
