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
// Each weight tile is dequantized once per block of 128 input rows into the
// CPU's dequantized form, element = sc (u - zero) - mn computed in f32
// without contraction (so the f32 value has the CPU's bits, see the top of
// quant.cu), and rounded once to f16; the f32 sums come out of the mma, and
// the row's scale 2^-s is taken off in the epilogue (exact), before the
// bias. The difference from the CPU's product is then the two f16
// roundings, at most 2^-11 of each operand: the weights are those of models
// stored in f16 or bf16 at the magnitudes networks have (a dequantized
// element above 65504 would become an infinity here).
//
// Block tile: 128 input rows by 64 weight rows, 32 of k a step, 4 warps each
// 64 x 32 of it. A step stages the step's blocks of the weight rows with
// 16-byte loads (a block of 256 elements once for its eight steps, kept
// beside the tiles), decodes them by words of four values, two threads a
// row, into an f16 tile, and copies the input's f16 rows; rows of 80 bytes
// (the input's) and of 96 bytes with halves swapped (the weight's, see
// s_b) keep the fragment reads and the tiles' stores free of bank conflicts.
#include "tensor/cuda/common.hpp"
#include "tensor/cuda/quant_blocks.hpp"
#include "tensor/quant.hpp"

namespace zelv_tensor::cuda {

namespace {

constexpr int kRows = 128;     // input rows per block
constexpr int kCols = 64;      // weight rows per block
constexpr int kStep = 32;      // k per step
constexpr int kPitch = 40;     // halves per shared input row (kStep + 8)
constexpr int kBPitch = 48;    // halves per shared weight row (kStep + 16; see rows16_kernel)
constexpr int kThreads = 128;  // 4 warps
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
// The shared row of a staged block: an odd number of units, so that the
// decoding's word reads (two threads a row, 16 rows a warp) meet at most
// two to a bank.
template <DType D>
__host__ __device__ constexpr int unit_pitch() {
  return units<D>() | 1;
}

__device__ __forceinline__ std::uint32_t ld32(const std::uint16_t* p) { return *reinterpret_cast<const std::uint32_t*>(p); }

// out (m, n) = x (m, k) w^T (+ bias): x16 the input's f16 rows (each times
// 2^shift[r]), w (n, k) quantized, whose n rows bound what a staged unit
// reads; k a multiple of 32. Block (bx, by): output rows 128 by ..,
// columns 64 bx ...
template <DType D>
__global__ void __launch_bounds__(kThreads, 4) rows16_kernel(const std::uint8_t* w, std::int64_t n, std::int64_t k,
                                                             std::int64_t row_bytes, const std::uint16_t* x16,
                                                             const int* shift, std::int64_t m, const float* bias,
                                                             float* out) {
  constexpr int be = Fmt<D>::elems, bb = Fmt<D>::bytes, U = units<D>();
  // u - zero as a float: the byte under 2^23's exponent, less 2^23 + zero
  // (signed values: their bytes + 128, less 2^23 + 128)
  constexpr float base = 8388608.0f + (signed_values<D>() ? 128.0f : static_cast<float>(zero_of<D>()));
  __shared__ uint4 s_raw[kCols][unit_pitch<D>()];
  __shared__ __align__(16) std::uint16_t s_a[kRows][kPitch];
  // The weight tile: rows of 96 bytes whose 16-byte halves of a group (8 k
  // each) are swapped in rows 4 .. 7 of every 8, so that the fragment reads
  // (8 rows, one word each of four consecutive) meet every bank once; the
  // decoding's stores (8 lanes: 4 rows by 2 groups) write the halves of the
  // odd rows second-first, which fills the 32 banks once in each of the two
  // stores (rows of 80 bytes, as the input's, would meet two to a bank).
  __shared__ __align__(16) std::uint16_t s_b[kCols][kBPitch];
  const int t = threadIdx.x, lane = t & 31, warp = t >> 5, g = lane >> 2, t4 = lane & 3;
  const int wm = (warp >> 1) * 64, wn = (warp & 1) * 32;  // the warp's corner in the tile
  const std::int64_t row0 = std::int64_t{blockIdx.y} * kRows, col0 = std::int64_t{blockIdx.x} * kCols;
  const std::uintptr_t w_lo = reinterpret_cast<std::uintptr_t>(w), w_hi = w_lo + static_cast<std::uintptr_t>(n * row_bytes);
  // a thread stages units dh, dh + 2, .. of weight row dr's block and
  // decodes group dh of the step from it (rows past n repeat the last)
  const int dr = t >> 1, dh = t & 1;
  const std::uintptr_t my_row = w_lo + static_cast<std::uintptr_t>((col0 + dr < n ? col0 + dr : n - 1) * row_bytes);
  // and copies 16 bytes of 4 input rows a step: rows ar + 32 it, bytes 16 ac ..
  // (8 threads on 8 rows: their shared stores meet no bank twice)
  const int ar = 8 * warp + (lane & 7), ac = lane >> 3;
  const std::uint16_t* xa = x16 + (row0 + ar) * k + 8 * ac;
  unsigned in_rows = 0;
#pragma unroll
  for (int it = 0; it < kRows / 32; ++it) in_rows |= (row0 + ar + 32 * it < m ? 1u : 0u) << it;
  float acc[4][4][4] = {};
  for (std::int64_t k0 = 0; k0 < k; k0 += kStep, xa += kStep) {
    const std::uintptr_t start = my_row + static_cast<std::uintptr_t>(k0 / be * bb);
    if (k0 % be == 0) {  // the same for every thread; else the block staged before
      const std::uintptr_t a0 = start & ~std::uintptr_t{15};
      if (a0 >= w_lo && a0 + 16 * U <= w_hi) {
#pragma unroll
        for (int u = dh; u < U; u += 2) s_raw[dr][u] = *reinterpret_cast<const uint4*>(a0 + 16 * u);
      } else {
#pragma unroll
        for (int u = dh; u < U; u += 2) s_raw[dr][u] = weight_unit(a0 + 16 * u, w_lo, w_hi);
      }
    }
    // the input's rows, 64 bytes each; rows past m are zeros
    if (in_rows == (1u << kRows / 32) - 1) {
#pragma unroll
      for (int it = 0; it < kRows / 32; ++it)
        *reinterpret_cast<uint4*>(&s_a[ar + 32 * it][8 * ac]) = *reinterpret_cast<const uint4*>(xa + 32 * it * k);
    } else {
#pragma unroll
      for (int it = 0; it < kRows / 32; ++it) {
        uint4 v = make_uint4(0, 0, 0, 0);
        if (in_rows >> it & 1) v = *reinterpret_cast<const uint4*>(xa + 32 * it * k);
        *reinterpret_cast<uint4*>(&s_a[ar + 32 * it][8 * ac]) = v;
      }
    }
    __syncthreads();
    {
      std::uint32_t q[4];
      float sc, mn;
      const int lead = static_cast<int>(start & 15);
      decode_words<D, 4>(reinterpret_cast<const std::uint32_t*>(s_raw[dr]), lead,
                         be == 32 ? dh : static_cast<int>(k0 % be / 16) + dh, 0, q, sc, mn);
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
      // the half stored first at half `first` of the group's place: the group's half first ^ swapped
      const int first = dr & 1, swapped = (dr >> 2) & 1;
      // (indexed as 16-byte units, whose alignment the compiler then keeps: whole 16-byte stores; the halves
      // chosen by masks, so that no branch splits the warp's stores)
      uint4* group = reinterpret_cast<uint4*>(&s_b[dr][16 * dh]);
      const std::uint32_t m = 0u - static_cast<std::uint32_t>(first ^ swapped);  // all ones: words 4 .. 7 first
      group[first] = make_uint4(h2[0] ^ ((h2[0] ^ h2[4]) & m), h2[1] ^ ((h2[1] ^ h2[5]) & m),
                                h2[2] ^ ((h2[2] ^ h2[6]) & m), h2[3] ^ ((h2[3] ^ h2[7]) & m));
      group[1 - first] = make_uint4(h2[4] ^ ((h2[0] ^ h2[4]) & m), h2[5] ^ ((h2[1] ^ h2[5]) & m),
                                    h2[6] ^ ((h2[2] ^ h2[6]) & m), h2[7] ^ ((h2[3] ^ h2[7]) & m));
    }
    __syncthreads();
#pragma unroll
    for (int kk = 0; kk < kStep; kk += 16) {
      std::uint32_t b[4][2];
#pragma unroll
      for (int ni = 0; ni < 4; ++ni) {
        const std::uint16_t* s = &s_b[wn + 8 * ni + g][kk + 2 * t4];
        const int swapped = (g >> 2) & 1;  // the row's halves swapped (see s_b)
        b[ni][0] = ld32(s + 8 * swapped);
        b[ni][1] = ld32(s + 8 - 8 * swapped);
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
