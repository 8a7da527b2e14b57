// The many-row product with block-quantized weights in 16-bit tensor-core
// products (f16 mma m16n8k16, f32 accumulation), for the parts whose f32
// rate is too small beside their tensor rate for the 8-bit path's scales
// (quant.cu says which device takes which).
//
// The input is taken in the CPU's 8-bit form (as every path with the
// switch off: steps per 32 elements, per 256 for the 256-element formats)
// widened to x' = step q and, in a pass of its own, scaled by a power of two
// per row, 2^s, that brings the row's largest magnitude to [2^14, 2^15), and
// rounded once to f16. f16 rather than bf16: after the exact row scale its
// 11 significant bits keep eight times bf16's precision, and FLUX's
// activations, which pass f16's range, are in range for every row scale; an
// element more than 2^28 times below its row's largest becomes an f16
// subnormal (2^39 times: 0), an error of at most 2^-40 of the row's largest,
// far inside the product's tolerance at the row's scale.
//
// Each weight tile is dequantized once per block of 256 input rows into the
// CPU's dequantized form, element = sc (u - zero) - mn computed in f32
// without contraction (so the f32 value has the CPU's bits, see the top of
// quant.cu), and rounded once to f16; the f32 sums come out of the mma, and
// the row's scale 2^-s is taken off in the epilogue (exact), before the
// bias. The difference from the CPU's product is then the two f16
// roundings, at most 2^-11 of each operand: the weights are those of models
// stored in f16 or bf16 at the magnitudes networks have (a dequantized
// element above 65504 would become an infinity here).
//
// Block tile: 256 input rows by 64 weight rows, 32 of k a step, 8 warps
// (4 by 2) each 64 x 32 of it, so that each weight tile is decoded once for
// 256 input rows. A step stages the step's blocks of the weight rows from
// 16-byte loads, stored by words into rows of an odd number of words (a
// block of 256 elements once for its eight steps, kept beside the tiles);
// the first four warps decode them by words of four values, a warp on 32
// consecutive weight rows of one group (16 k), into an f16 tile, and every
// thread copies 16 bytes of four input rows. Both tiles have rows of 80
// bytes: the fragment reads (8 rows, one word each of four consecutive), the
// tiles' 16-byte stores (8 rows a phase) and the decoding's word reads (32
// rows) meet every bank at most once.
#include "tensor/cuda/common.hpp"
#include "tensor/cuda/quant_blocks.hpp"
#include "tensor/quant.hpp"

namespace zelv_tensor::cuda {

namespace {

constexpr int kRows = 256;     // input rows per block
constexpr int kCols = 64;      // weight rows per block
constexpr int kStep = 32;      // k per step
constexpr int kPitch = 40;     // halves per shared row of either tile (kStep + 8: 80 bytes, five 16-byte units)
constexpr int kThreads = 256;  // 8 warps
constexpr int kDecoders = 2 * kCols;  // the threads that decode a step: 64 weight rows by 2 groups of 16 k
constexpr int kTop = 15;       // a row's largest magnitude in [2^(kTop - 1), 2^kTop) after its scale

// 2^e for |e| <= 126.
__device__ __forceinline__ float pow2(int e) { return __uint_as_float(static_cast<std::uint32_t>(127 + e) << 23); }

// ---- The input pass: one warp per row, 256 elements an iteration (eight
// consecutive a lane, in two runs of four 128 apart). First the row's
// largest finite magnitude and its exponent s, then the 8-bit form of each
// block of B elements (the CPU's: step, values) widened, times 2^s, to f16.
constexpr int kPassThreads = 256;

template <bool kVector>
__device__ __forceinline__ void load4(const float* p, bool in, float (&v)[4]) {
  if (!in) {
    v[0] = v[1] = v[2] = v[3] = 0.0f;
  } else if (kVector) {
    const float4 f = *reinterpret_cast<const float4*>(p);
    v[0] = f.x, v[1] = f.y, v[2] = f.z, v[3] = f.w;
  } else {
    for (int b = 0; b < 4; ++b) v[b] = p[b];
  }
}

template <int B, bool kVector>
__global__ void __launch_bounds__(kPassThreads) input16_kernel(const float* x, std::int64_t m, std::int64_t k,
                                                                std::uint32_t* x16, int* shift) {
  const int lane = threadIdx.x & 31;
  const std::int64_t warps = std::int64_t{gridDim.x} * (kPassThreads / 32);
  for (std::int64_t r = blockIdx.x * std::int64_t{kPassThreads / 32} + threadIdx.x / 32; r < m; r += warps) {
    const float* row = x + r * k;
    float mx = 0.0f;
    for (std::int64_t e = 4 * lane; e < k; e += 128) {
      float v[4];
      load4<kVector>(row + e, true, v);
      for (int b = 0; b < 4; ++b) {
        const float a = fabsf(v[b]);
        if (a <= 3.40282347e+38f) mx = fmaxf(mx, a);  // infinities and NaN: their block's NaN comes through
      }
    }
    for (int o = 16; o; o >>= 1) mx = fmaxf(mx, __shfl_xor_sync(0xffffffffu, mx, o));
    int s = mx > 0.0f ? kTop - 1 - ilogbf(mx) : 0;
    s = s < -120 ? -120 : (s > 120 ? 120 : s);
    if (lane == 0) shift[r] = s;
    const float up = pow2(s);
    std::uint32_t* out = x16 + r * (k / 2);
    for (std::int64_t c0 = 0; c0 < k; c0 += 256) {
      float v[2][4], amax[2];
      for (int h = 0; h < 2; ++h) {
        const std::int64_t e = c0 + 128 * h + 4 * lane;
        load4<kVector>(row + e, e < k, v[h]);  // k a multiple of 32: a lane's four are all in or all out
        amax[h] = 0.0f;
        for (int b = 0; b < 4; ++b) {
          const float a = fabsf(v[h][b]);
          amax[h] = fmaxf(amax[h], a == a ? a : INFINITY);
        }
      }
      if (B == 256) amax[0] = amax[1] = fmaxf(amax[0], amax[1]);
      for (int h = 0; h < 2; ++h)
        for (int o = 1; o < (B == 32 ? 8 : 32); o <<= 1) amax[h] = fmaxf(amax[h], __shfl_xor_sync(0xffffffffu, amax[h], o));
      for (int h = 0; h < 2; ++h) {
        const std::int64_t e = c0 + 128 * h + 4 * lane;
        if (e >= k) continue;
        const ActStep st = act_step(amax[h]);
        const float step = st.stored();
        float w[4];
        for (int b = 0; b < 4; ++b) {
          // the CPU's widened value step q, then the row's scale
          w[b] = __fmul_rn(__fmul_rn(step, act_rounded(v[h][b], st)), up);
        }
        const __half2 lo = __floats2half2_rn(w[0], w[1]), hi = __floats2half2_rn(w[2], w[3]);
        *reinterpret_cast<uint2*>(out + e / 2) = make_uint2(*reinterpret_cast<const std::uint32_t*>(&lo),
                                                            *reinterpret_cast<const std::uint32_t*>(&hi));
      }
    }
  }
}

// ---- The product.

template <DType D>
__host__ __device__ constexpr bool with_minimum() {
  return D == DType::Q4_1 || D == DType::Q5_1 || D == DType::Q2K || D == DType::Q4K || D == DType::Q5K;
}
template <DType D>
__host__ __device__ constexpr bool signed_values() {
  return D == DType::Q8_0 || D == DType::Q8_1 || D == DType::Q8K;
}
// 16-byte units of a weight row's staged block: the block, up to 15 bytes
// before it (the aligned start) and a word after it that the word reads may
// touch.
template <DType D>
__host__ __device__ constexpr int units() {
  return (Fmt<D>::bytes + 15 + 4 + 15) / 16;
}
// The shared row of a staged block in words: an odd number, so that 32
// consecutive rows read at the same offset meet every bank once (and so do
// the staging's word stores, 32 rows a unit). Weight rows whose starts
// differ in alignment by 8 bytes (an odd number of blocks of a format whose
// blocks are not whole 16-byte units) shift every other row by two words,
// which an odd pitch also keeps apart.
template <DType D>
__host__ __device__ constexpr int raw_pitch() {
  return 4 * units<D>() + 1;
}

__device__ __forceinline__ std::uint32_t ld32(const std::uint16_t* p) { return *reinterpret_cast<const std::uint32_t*>(p); }

// out (m, n) = x (m, k) w^T (+ bias): x16 the input's f16 rows (each times
// 2^shift[r]), w (n, k) quantized, whose n rows bound what a staged unit
// reads; k a multiple of 32. Block (bx, by): output rows 256 by ..,
// columns 64 bx ...
template <DType D>
__global__ void __launch_bounds__(kThreads, 2) rows16_kernel(const std::uint8_t* w, std::int64_t n, std::int64_t k,
                                                             std::int64_t row_bytes, const std::uint16_t* x16,
                                                             const int* shift, std::int64_t m, const float* bias,
                                                             float* out) {
  constexpr int be = Fmt<D>::elems, bb = Fmt<D>::bytes, U = units<D>(), P = raw_pitch<D>();
  // u - zero as a float: the byte under 2^23's exponent, less 2^23 + zero
  // (signed values: their bytes + 128, less 2^23 + 128)
  constexpr float base = 8388608.0f + (signed_values<D>() ? 128.0f : static_cast<float>(zero_of<D>()));
  __shared__ std::uint32_t s_raw[kCols][P];
  __shared__ __align__(16) std::uint16_t s_a[kRows][kPitch];
  __shared__ __align__(16) std::uint16_t s_b[kCols][kPitch];
  const int t = threadIdx.x, lane = t & 31, warp = t >> 5, g = lane >> 2, t4 = lane & 3;
  const int wm = (warp >> 1) * 64, wn = (warp & 1) * 32;  // the warp's corner in the tile
  const std::int64_t row0 = std::int64_t{blockIdx.y} * kRows, col0 = std::int64_t{blockIdx.x} * kCols;
  const std::uintptr_t w_lo = reinterpret_cast<std::uintptr_t>(w), w_hi = w_lo + static_cast<std::uintptr_t>(n * row_bytes);
  // a thread stages units wq, wq + 4, .. of weight row wr's block, and the
  // first kDecoders decode group wq of the step from it (rows past n repeat
  // the last)
  const int wr = t & (kCols - 1), wq = t / kCols;
  const std::uintptr_t my_row = w_lo + static_cast<std::uintptr_t>((col0 + wr < n ? col0 + wr : n - 1) * row_bytes);
  // and copies 16 bytes of 4 input rows a step: rows ar + 64 it, bytes 16 ac ..
  // (8 threads on 8 rows: their shared stores meet no bank twice)
  const int ar = 8 * warp + (lane & 7), ac = lane >> 3;
  const std::uint16_t* xa = x16 + (row0 + ar) * k + 8 * ac;
  constexpr int kCopies = kRows / 64;
  unsigned in_rows = 0;
#pragma unroll
  for (int it = 0; it < kCopies; ++it) in_rows |= (row0 + ar + 64 * it < m ? 1u : 0u) << it;
  float acc[4][4][4] = {};
  for (std::int64_t k0 = 0; k0 < k; k0 += kStep, xa += kStep) {
    const std::uintptr_t start = my_row + static_cast<std::uintptr_t>(k0 / be * bb);
    if (k0 % be == 0) {  // the same for every thread; else the block staged before
      const std::uintptr_t a0 = start & ~std::uintptr_t{15};
      const bool inside = a0 >= w_lo && a0 + 16 * U <= w_hi;
#pragma unroll
      for (int j = 0; j < (U + 3) / 4; ++j) {
        const int u = wq + 4 * j;
        if (u < U) {
          const uint4 v = inside ? *reinterpret_cast<const uint4*>(a0 + 16 * u) : weight_unit(a0 + 16 * u, w_lo, w_hi);
          std::uint32_t* d = &s_raw[wr][4 * u];
          d[0] = v.x, d[1] = v.y, d[2] = v.z, d[3] = v.w;
        }
      }
    }
    // the input's rows, 64 bytes each; rows past m are zeros
    if (in_rows == (1u << kCopies) - 1) {
#pragma unroll
      for (int it = 0; it < kCopies; ++it)
        *reinterpret_cast<uint4*>(&s_a[ar + 64 * it][8 * ac]) = *reinterpret_cast<const uint4*>(xa + 64 * it * k);
    } else {
#pragma unroll
      for (int it = 0; it < kCopies; ++it) {
        uint4 v = make_uint4(0, 0, 0, 0);
        if (in_rows >> it & 1) v = *reinterpret_cast<const uint4*>(xa + 64 * it * k);
        *reinterpret_cast<uint4*>(&s_a[ar + 64 * it][8 * ac]) = v;
      }
    }
    __syncthreads();
    if (t < kDecoders) {  // whole warps
      std::uint32_t q[4];
      float sc, mn;
      const int lead = static_cast<int>(start & 15);
      decode_words<D, 4>(s_raw[wr], lead, be == 32 ? wq : static_cast<int>(k0 % be / 16) + wq, 0, q, sc, mn);
      std::uint32_t h2[8];
#pragma unroll
      for (int j = 0; j < 4; ++j) {
        const std::uint32_t word = signed_values<D>() ? q[j] ^ 0x80808080u : q[j];
        float v[4];
#pragma unroll
        for (int b = 0; b < 4; ++b) {
          const float u = sub_bits(__byte_perm(word, 0x4B000000u, 0x7440u + b), base);
          v[b] = with_minimum<D>() ? __fsub_rn(__fmul_rn(sc, u), mn) : __fmul_rn(sc, u);
        }
        const __half2 lo = __floats2half2_rn(v[0], v[1]), hi = __floats2half2_rn(v[2], v[3]);
        h2[2 * j] = *reinterpret_cast<const std::uint32_t*>(&lo);
        h2[2 * j + 1] = *reinterpret_cast<const std::uint32_t*>(&hi);
      }
      uint4* group = reinterpret_cast<uint4*>(&s_b[wr][16 * wq]);
      group[0] = make_uint4(h2[0], h2[1], h2[2], h2[3]);
      group[1] = make_uint4(h2[4], h2[5], h2[6], h2[7]);
    }
    __syncthreads();
#pragma unroll
    for (int kk = 0; kk < kStep; kk += 16) {
      std::uint32_t b[4][2];
#pragma unroll
      for (int ni = 0; ni < 4; ++ni) {
        const std::uint16_t* s = &s_b[wn + 8 * ni + g][kk + 2 * t4];
        b[ni][0] = ld32(s);
        b[ni][1] = ld32(s + 8);
      }
#pragma unroll
      for (int mi = 0; mi < 4; ++mi) {
        const std::uint16_t* s = &s_a[wm + 16 * mi + g][kk + 2 * t4];
        const std::uint32_t a0 = ld32(s), a1 = ld32(s + 8 * kPitch), a2 = ld32(s + 8), a3 = ld32(s + 8 * kPitch + 8);
#pragma unroll
        for (int ni = 0; ni < 4; ++ni) mma16816(acc[mi][ni], a0, a1, a2, a3, b[ni][0], b[ni][1]);
      }
    }
    __syncthreads();
  }
  const bool pairs = n % 2 == 0;
#pragma unroll
  for (int mi = 0; mi < 4; ++mi)
#pragma unroll
    for (int hr = 0; hr < 2; ++hr) {
      const std::int64_t r = row0 + wm + 16 * mi + g + 8 * hr;
      if (r >= m) continue;
      const float down = pow2(-shift[r]);
#pragma unroll
      for (int ni = 0; ni < 4; ++ni) {
        const std::int64_t c = col0 + wn + 8 * ni + 2 * t4;
        float v0 = acc[mi][ni][2 * hr] * down, v1 = acc[mi][ni][2 * hr + 1] * down;
        if (pairs && c < n) {  // c even, n even: both in, 8-byte aligned
          if (bias) v0 += bias[c], v1 += bias[c + 1];
          *reinterpret_cast<float2*>(out + r * n + c) = make_float2(v0, v1);
        } else {
          if (c < n) out[r * n + c] = bias ? v0 + bias[c] : v0;
          if (c + 1 < n) out[r * n + c + 1] = bias ? v1 + bias[c + 1] : v1;
        }
      }
    }
}

}  // namespace

bool rows16_fits(std::int64_t m, std::int64_t k, std::int64_t n) {
  return k % 32 == 0 && (m + kRows - 1) / kRows <= 65535 && (n + kCols - 1) / kCols <= INT32_MAX;
}

Status rows16_linear(DType dt, const float* x, std::int64_t m, std::int64_t k, const std::uint8_t* w, std::int64_t n,
                     std::int64_t row_bytes, const float* bias, float* out) {
  ZELV_TRY(auto x16, scratch(static_cast<std::size_t>(m * k) * sizeof(std::uint16_t)));
  ZELV_TRY(auto shifts, scratch(static_cast<std::size_t>(m) * sizeof(int)));
  auto* xh = static_cast<std::uint32_t*>(x16->data());
  int* sh = static_cast<int*>(shifts->data());
  const bool vec = reinterpret_cast<std::uintptr_t>(x) % 16 == 0 && k % 4 == 0;
  const unsigned pass_grid = grid_for(m * 32, kPassThreads);
  if (dtype_info(dt).block_elems == 256)
    (vec ? input16_kernel<256, true> : input16_kernel<256, false>)<<<pass_grid, kPassThreads, 0, stream()>>>(x, m, k, xh, sh);
  else
    (vec ? input16_kernel<32, true> : input16_kernel<32, false>)<<<pass_grid, kPassThreads, 0, stream()>>>(x, m, k, xh, sh);
  ZELV_CHECK(launched("linear (input to f16)"));
  return with_format(dt, [&](auto tag) -> Status {
    const dim3 grid(static_cast<unsigned>((n + kCols - 1) / kCols), static_cast<unsigned>((m + kRows - 1) / kRows));
    rows16_kernel<decltype(tag)::value><<<grid, kThreads, 0, stream()>>>(
        w, n, k, row_bytes, reinterpret_cast<const std::uint16_t*>(xh), sh, m, bias, out);
    return launched("linear (many rows, f16)");
  });
}

}  // namespace zelv_tensor::cuda
