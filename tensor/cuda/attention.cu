// Fused attention on tensor cores: q (b, tq, h, d), k and v (b, tk, h, d) in
// f16 or bf16 (bf16 from compute capability 8.0), output in the inputs'
// dtype and the query layout. f32 inputs take flash_f32_kernel (below): the
// same online softmax on the CUDA cores, with its own register blocking.
//
// Tiling with an online softmax: a block takes 16 query rows per warp and
// walks the key tiles; per tile S = Q K^T runs on mma.m16n8k16 (f16 inputs,
// f32 accumulation), each row keeps its running maximum and sum in f32, the
// probabilities are rounded to the inputs' dtype and O += P V runs on the same
// instruction. Only a (query tile x key tile) block of scores ever exists,
// so memory stays linear in the sequence. Head sizes: multiples of 8 up to
// 256 (padded with zeros to 64, 128 or 256 in shared memory). Causal: query
// i sees keys j <= i + (tk - tq), as the CPU back end; a row that sees no
// key gives zeros.
//
// Attention of 16-bit operands in f32 arithmetic (wide_attention, at the
// end): the scores are cuBLASLt products of the exact 16-bit values with f32
// sums and output; the softmax writes each probability, scaled by a power of
// two, as the sum of 16-bit parts (2 of f16, 3 of bf16: 22 and 24 bits of
// it), and the parts' products with v accumulate into one f32 output.
#include <cuda_bf16.h>
#include <cuda_fp16.h>

#include <type_traits>

#include "tensor/cuda/common.hpp"

namespace zelv_tensor::cuda {

namespace {

struct AttnParams {
  const __half* q;
  const __half* k;
  const __half* v;
  __half* o;
  std::int64_t qs[3], ks[3], vs[3];  // element strides of batch, position, head (d is unit-stride)
  std::int64_t H, rep, tq, tk, d, qtiles;  // rep: query heads a key/value head serves
  float scale_log2;  // scale * log2(e): exp(x * scale) = exp2(x * scale_log2)
  bool causal;
};

__device__ __forceinline__ std::uint32_t pack_half2(float lo, float hi) {
  const __half2 h = __floats2half2_rn(lo, hi);
  return *reinterpret_cast<const std::uint32_t*>(&h);
}

// Two floats rounded to E and packed, the lower one first.
template <class E>
__device__ __forceinline__ std::uint32_t pack2(float lo, float hi) {
  if constexpr (std::is_same_v<E, __half>) {
    return pack_half2(lo, hi);
  } else {
    const __nv_bfloat162 h = __floats2bfloat162_rn(lo, hi);
    return *reinterpret_cast<const std::uint32_t*>(&h);
  }
}

// mma.m16n8k16 with E inputs and f32 accumulators (as mma16816).
template <class E>
__device__ __forceinline__ void mma_e(float c[4], std::uint32_t a0, std::uint32_t a1, std::uint32_t a2,
                                      std::uint32_t a3, std::uint32_t b0, std::uint32_t b1) {
  if constexpr (std::is_same_v<E, __half>) {
    mma16816(c, a0, a1, a2, a3, b0, b1);
  } else {
    mma16816_bf16(c, a0, a1, a2, a3, b0, b1);
  }
}

__device__ __forceinline__ std::uint32_t ld32(const __half* p) { return *reinterpret_cast<const std::uint32_t*>(p); }

// DP: padded head size; BK: keys per tile; WARPS: 16 query rows each.
// Shared memory holds one K tile (rows of keys, padded by 8 halves) and one
// V tile transposed (rows of head dimensions over the tile's keys). Up to
// head size 128 each warp keeps its Q fragments in registers (Q passes
// through the tile buffer once); at 128 and above K and V take turns in one
// buffer, so that three blocks fit an sm_86 multiprocessor.
template <int DP, int BK, int WARPS>
struct FlashTiles {
  static constexpr int kThreads = WARPS * 32, BQ = WARPS * 16;
  static constexpr bool kQInRegisters = DP <= 128;
  static constexpr bool kSharedKV = DP >= 128;
  static constexpr int LDQ = DP + 8, LDK = DP + 8, LDV = BK + 8;
  // V's rows: four more after every 8 dimensions, so that the two halves
  // of a warp, which store 8 dimensions apart, meet the other 16 banks.
  static constexpr int kVRowGap = 4;
  static constexpr int kVRows = DP + kVRowGap * (DP / 8);
  static constexpr int kQ = kQInRegisters ? 0 : BQ * LDQ;  // halves of the resident Q
  static constexpr int kK = BK * LDK, kV = kVRows * LDV;
  static constexpr int kTile = kSharedKV ? (kK > kV ? kK : kV) : kK + kV;
  static constexpr int kStage = kQInRegisters ? BQ * LDQ : 0;
  static constexpr std::size_t kSharedBytes = std::size_t{2} * (kQ + (kTile > kStage ? kTile : kStage));
  static_assert(DP % 16 == 0 && BK % 32 == 0 && kThreads % (DP / 8) == 0);
  static_assert((BK / 2) * (DP / 8) % kThreads == 0 && (BK * DP / 8) % kThreads == 0);
};

__device__ __forceinline__ float fast_exp2(float x) {
  float y;
  asm("ex2.approx.ftz.f32 %0, %1;" : "=f"(y) : "f"(x));
  return y;
}

// Registers: a head of 128 is held to 168 a thread, three blocks on sm_86
// (25% occupancy). A head of 256 needs 128 f32 accumulators a thread: at
// most 8 warps fit a multiprocessor's registers (17% on sm_86), and with
// its resident Q two blocks its shared memory (8%); smaller query tiles
// would only move the limit to the per-block overheads.
// E: __half or __nv_bfloat16 (the tiles move 16-bit elements as bits).
template <int DP, int BK, int WARPS, class E>
__global__ void __launch_bounds__(WARPS * 32, DP == 128 ? 3 : 1) flash_kernel(AttnParams p) {
  using T = FlashTiles<DP, BK, WARPS>;
  constexpr int NT = T::kThreads, BQ = T::BQ, LDQ = T::LDQ, LDK = T::LDK, LDV = T::LDV;
  extern __shared__ __align__(16) unsigned char smem_raw[];
  __half* Qs = reinterpret_cast<__half*>(smem_raw);  // resident Q, or the staging area
  __half* tiles = Qs + T::kQ;
  __half* Ks = tiles;
  __half* Vt = T::kSharedKV ? tiles : tiles + T::kK;  // Vt[dim row][key]

  const int tid = threadIdx.x, warp = tid / 32, lane = tid & 31, g = lane >> 2, t4 = lane & 3;
  const std::int64_t bh = blockIdx.x / p.qtiles, qt = blockIdx.x % p.qtiles;
  const std::int64_t b = bh / p.H, h = bh % p.H;
  // Positions in 32 bits (the host keeps tq and tk below 2^30).
  const int tq = static_cast<int>(p.tq), tk = static_cast<int>(p.tk);
  const int q0 = static_cast<int>(qt) * BQ;
  const int shift = tk - tq;
  const int d = static_cast<int>(p.d);
  const uint4 zero4 = make_uint4(0, 0, 0, 0);

  // Q: 16-byte rows pieces into shared memory.
  {
    const int col = (tid % (DP / 8)) * 8, r0 = tid / (DP / 8);
    const __half* src = p.q + b * p.qs[0] + h * p.qs[2] + col;
#pragma unroll
    for (int i = 0; i < BQ * (DP / 8) / NT; ++i) {
      const int r = r0 + i * (NT / (DP / 8));
      uint4 val = zero4;
      if (q0 + r < tq && col < d) val = *reinterpret_cast<const uint4*>(src + (q0 + r) * p.qs[1]);
      *reinterpret_cast<uint4*>(Qs + r * LDQ + col) = val;
    }
  }
  __syncthreads();
  const __half* qrow = Qs + (warp * 16 + g) * LDQ;
  std::uint32_t qf[T::kQInRegisters ? DP / 16 : 1][4];
  if constexpr (T::kQInRegisters) {
#pragma unroll
    for (int kk = 0; kk < DP / 16; ++kk) {
      qf[kk][0] = ld32(qrow + kk * 16 + 2 * t4);
      qf[kk][1] = ld32(qrow + 8 * LDQ + kk * 16 + 2 * t4);
      qf[kk][2] = ld32(qrow + kk * 16 + 8 + 2 * t4);
      qf[kk][3] = ld32(qrow + 8 * LDQ + kk * 16 + 8 + 2 * t4);
    }
  }

  float o[DP / 8][4];
#pragma unroll
  for (int i = 0; i < DP / 8; ++i) o[i][0] = o[i][1] = o[i][2] = o[i][3] = 0.0f;
  float m[2] = {-INFINITY, -INFINITY};
  float l[2] = {0.0f, 0.0f};  // this thread's part of the row sums
  const int wq0 = q0 + warp * 16;
  const int row_q[2] = {wq0 + g, wq0 + g + 8};

  int kend = tk;
  if (p.causal) {
    const int last = q0 + BQ + shift;  // past the last key any row of the block sees
    kend = last < 0 ? 0 : (last > tk ? tk : last);
  }
  // Loads of a tile: K as 16-byte row pieces; V as pairs of keys over 16
  // dimensions, each thread's lanes on consecutive key pairs so that the
  // transposed 4-byte stores of a warp meet distinct banks.
  const int k_col = (tid % (DP / 8)) * 8, k_r0 = tid / (DP / 8);
  const __half* kbase = p.k + b * p.ks[0] + (h / p.rep) * p.ks[2] + k_col;
  const __half* vbase = p.v + b * p.vs[0] + (h / p.rep) * p.vs[2];
  auto load_k = [&](int k0) {
#pragma unroll
    for (int i = 0; i < BK * (DP / 8) / NT; ++i) {
      const int r = k_r0 + i * (NT / (DP / 8));
      uint4 kv = zero4;
      if (k0 + r < tk && k_col < d) kv = *reinterpret_cast<const uint4*>(kbase + (k0 + r) * p.ks[1]);
      *reinterpret_cast<uint4*>(Ks + r * LDK + k_col) = kv;
    }
  };
  auto load_v = [&](int k0) {
    // Beside the accumulators, Q and P of a head of 128 one piece at a
    // time keeps within the registers.
#pragma unroll(T::kSharedKV ? 1 : 8)
    for (int i = 0; i < (BK / 2) * (DP / 8) / NT; ++i) {
      // Two lanes a key pair: the halves of 16 dimensions, one 32-byte
      // sector of each key row.
      const int u = tid + i * NT, half = u & 1, pair = (u >> 1) % (BK / 2), c8 = 2 * ((u >> 1) / (BK / 2)) + half;
      uint4 w[2] = {zero4, zero4};  // keys 2 pair and 2 pair + 1, dims 8 c8 .. + 7
#pragma unroll
      for (int kr = 0; kr < 2; ++kr) {
        const int key = k0 + 2 * pair + kr;
        if (key < tk && 8 * c8 < d) w[kr] = *reinterpret_cast<const uint4*>(vbase + key * p.vs[1] + 8 * c8);
      }
      const std::uint32_t* a = reinterpret_cast<const std::uint32_t*>(&w[0]);
      const std::uint32_t* c = reinterpret_cast<const std::uint32_t*>(&w[1]);
      std::uint32_t* dst = reinterpret_cast<std::uint32_t*>(Vt + (c8 * (8 + T::kVRowGap)) * LDV + 2 * pair);
#pragma unroll
      for (int j = 0; j < 4; ++j) {
        dst[(2 * j) * (LDV / 2)] = __byte_perm(a[j], c[j], 0x5410);
        dst[(2 * j + 1) * (LDV / 2)] = __byte_perm(a[j], c[j], 0x7632);
      }
    }
  };
  const bool scaled_max = p.scale_log2 > 0.0f;  // max(s) * scale is the max of the scaled scores
  for (int k0 = 0; k0 < kend; k0 += BK) {
    __syncthreads();  // the previous tile is no longer read
    load_k(k0);
    if constexpr (!T::kSharedKV) load_v(k0);
    __syncthreads();
    // The warp's rows see a key of this tile: not past the queries, not
    // wholly before the causal diagonal.
    const bool active = wq0 < tq && (!p.causal || k0 <= wq0 + 15 + shift);
    // Keys past tk or the diagonal inside the tile, or a scale that is not
    // positive: mask and scale each score.
    const bool masked = !scaled_max || k0 + BK > tk || (p.causal && k0 + BK - 1 > wq0 + shift);

    float s[BK / 8][4];
    std::uint32_t pf[BK / 16][4];
    if (active) {
      // S = Q K^T for this warp's 16 rows.
#pragma unroll
      for (int nt = 0; nt < BK / 8; ++nt) s[nt][0] = s[nt][1] = s[nt][2] = s[nt][3] = 0.0f;
#pragma unroll
      for (int kk = 0; kk < DP / 16; ++kk) {
        std::uint32_t a0, a1, a2, a3;
        if constexpr (T::kQInRegisters) {
          a0 = qf[kk][0], a1 = qf[kk][1], a2 = qf[kk][2], a3 = qf[kk][3];
        } else {
          a0 = ld32(qrow + kk * 16 + 2 * t4), a1 = ld32(qrow + 8 * LDQ + kk * 16 + 2 * t4);
          a2 = ld32(qrow + kk * 16 + 8 + 2 * t4), a3 = ld32(qrow + 8 * LDQ + kk * 16 + 8 + 2 * t4);
        }
#pragma unroll
        for (int nt = 0; nt < BK / 8; ++nt) {
          const __half* krow = Ks + (nt * 8 + g) * LDK + kk * 16;
          mma_e<E>(s[nt], a0, a1, a2, a3, ld32(krow + 2 * t4), ld32(krow + 8 + 2 * t4));
        }
      }

      // The online softmax of rows g (r = 0) and g + 8 (r = 1). Unmasked,
      // the scores stay unscaled and the scale joins the exponent's fma.
      float f = p.scale_log2;
      if (masked) {
        int lim[2];
#pragma unroll
        for (int r = 0; r < 2; ++r) {
          int end = tk;
          if (p.causal && row_q[r] + shift + 1 < end) end = row_q[r] + shift + 1;
          end -= k0;
          lim[r] = end < 0 ? 0 : (end > BK ? BK : end);
        }
#pragma unroll
        for (int nt = 0; nt < BK / 8; ++nt)
#pragma unroll
          for (int e = 0; e < 4; ++e) {
            const int key = nt * 8 + 2 * t4 + (e & 1);
            s[nt][e] = key < lim[e >> 1] ? s[nt][e] * p.scale_log2 : -INFINITY;
          }
        f = 1.0f;
      }
      float tile_max[2] = {-INFINITY, -INFINITY};
#pragma unroll
      for (int nt = 0; nt < BK / 8; ++nt) {
        tile_max[0] = fmaxf(tile_max[0], fmaxf(s[nt][0], s[nt][1]));
        tile_max[1] = fmaxf(tile_max[1], fmaxf(s[nt][2], s[nt][3]));
      }
      float corr[2], mu[2];
#pragma unroll
      for (int r = 0; r < 2; ++r) {
        tile_max[r] = fmaxf(tile_max[r], __shfl_xor_sync(0xffffffffu, tile_max[r], 1));
        tile_max[r] = fmaxf(tile_max[r], __shfl_xor_sync(0xffffffffu, tile_max[r], 2));
        const float mn = fmaxf(m[r], tile_max[r] * f);
        mu[r] = mn == -INFINITY ? 0.0f : mn;  // nothing seen yet: every p and the correction are 0
        corr[r] = fast_exp2(m[r] - mu[r]);
        m[r] = mn;
        l[r] *= corr[r];
      }
#pragma unroll
      for (int i = 0; i < DP / 8; ++i) {
        o[i][0] *= corr[0];
        o[i][1] *= corr[0];
        o[i][2] *= corr[1];
        o[i][3] *= corr[1];
      }
      // The probabilities, rounded to f16: the accumulators of two adjacent
      // key tiles are the A fragment of one k = 16 step of O += P V.
#pragma unroll
      for (int nt = 0; nt < BK / 8; ++nt) {
        float pv[4];
#pragma unroll
        for (int e = 0; e < 4; ++e) {
          pv[e] = fast_exp2(fmaf(s[nt][e], f, -mu[e >> 1]));
          l[e >> 1] += pv[e];
        }
        pf[nt / 2][(nt & 1) * 2] = pack2<E>(pv[0], pv[1]);
        pf[nt / 2][(nt & 1) * 2 + 1] = pack2<E>(pv[2], pv[3]);
      }
    }
    if constexpr (T::kSharedKV) {
      __syncthreads();  // K is no longer read
      load_v(k0);
      __syncthreads();
    }
    if (active) {
#pragma unroll
      for (int kk = 0; kk < BK / 16; ++kk) {
#pragma unroll
        for (int dt = 0; dt < DP / 8; ++dt) {
          const __half* vr = Vt + (dt * (8 + T::kVRowGap) + g) * LDV + kk * 16;
          mma_e<E>(o[dt], pf[kk][0], pf[kk][1], pf[kk][2], pf[kk][3], ld32(vr + 2 * t4), ld32(vr + 8 + 2 * t4));
        }
      }
    }
  }

#pragma unroll
  for (int r = 0; r < 2; ++r) {
    l[r] += __shfl_xor_sync(0xffffffffu, l[r], 1);
    l[r] += __shfl_xor_sync(0xffffffffu, l[r], 2);
  }
  const float inv[2] = {l[0] > 0 ? 1.0f / l[0] : 0.0f, l[1] > 0 ? 1.0f / l[1] : 0.0f};
  // O through shared memory (where Q was), so that the rows leave in
  // 16-byte pieces.
  __syncthreads();
#pragma unroll
  for (int r = 0; r < 2; ++r)
#pragma unroll
    for (int dt = 0; dt < DP / 8; ++dt)
      *reinterpret_cast<std::uint32_t*>(Qs + (warp * 16 + g + 8 * r) * LDQ + dt * 8 + 2 * t4) =
          pack2<E>(o[dt][2 * r] * inv[r], o[dt][2 * r + 1] * inv[r]);
  __syncthreads();
  {
    const int col = (tid % (DP / 8)) * 8, r0 = tid / (DP / 8);
    __half* dst = p.o + (b * p.tq * p.H + h) * p.d + col;
#pragma unroll
    for (int i = 0; i < BQ * (DP / 8) / NT; ++i) {
      const int r = r0 + i * (NT / (DP / 8));
      if (q0 + r < tq && col < d)
        *reinterpret_cast<uint4*>(dst + static_cast<std::int64_t>(q0 + r) * p.H * p.d) =
            *reinterpret_cast<const uint4*>(Qs + r * LDQ + col);
    }
  }
}

template <int DP, int BK, int WARPS, class E>
Status launch_tiles(const AttnParams& p, std::int64_t blocks) {
  constexpr std::size_t smem = FlashTiles<DP, BK, WARPS>::kSharedBytes;
  static const cudaError_t attr = cudaFuncSetAttribute(
      flash_kernel<DP, BK, WARPS, E>, cudaFuncAttributeMaxDynamicSharedMemorySize, static_cast<int>(smem));
  if (attr != cudaSuccess) return check("cudaFuncSetAttribute (flash_attention)", attr);
  flash_kernel<DP, BK, WARPS, E><<<static_cast<unsigned>(blocks), WARPS * 32, smem, stream()>>>(p);
  return launched("flash_attention");
}

template <int DP, int BK, int WARPS>
Status launch(const AttnParams& p, std::int64_t blocks, DType dt) {
  return dt == DType::BF16 ? launch_tiles<DP, BK, WARPS, __nv_bfloat16>(p, blocks)
                           : launch_tiles<DP, BK, WARPS, __half>(p, blocks);
}

// ---------------------------------------------------------------------------
// f32 inputs: the same online softmax on the CUDA cores, in f32 throughout,
// so that the result is the plain f32 path's up to the order of the sums
// (f32's range and accuracy, which a 16-bit form of the inputs would lose),
// and the scores never leave the block. Each score is one chain of fused
// multiply-adds over d in order and then scaled, as the plain path's
// product: with scores of hundreds an ulp of a score is one of its
// probability, so the chain's order is kept.
//
// A block: kF32Warps warps of kF32Rows queries, tiles of kF32Keys keys.
// Each lane blocks registers in both products:
//   - S = Q K^T: a lane holds the warp's 8 queries x keys lane + 32 j
//     (j < 4). K arrives in slices of 32 dimensions (rows padded by 4
//     floats: 32 lanes on 32 rows meet all 32 banks in 16-byte reads); Q is
//     read through the L1 cache at warp-uniform addresses (one 16-byte word
//     broadcast to the warp): per 4 dimensions 8 Q and 4 K reads feed 128
//     FMAs.
//   - O += P V: lane (og, dg) = (lane / 8, lane % 8) holds 2 queries x DP/8
//     dimensions (4 (dg + 8 i) .. + 3); V arrives in slices of 32 keys.
//     Rows are unpadded (a multiple of 32 words); each lane walks the
//     slice's 8 groups of 4 keys in its own order (group s ^ (dg + 2 og)),
//     so that the 32 lanes of a request read 32 different 16-byte words and
//     every 8-lane phase meets all 32 banks: per 4 keys 2 P and DP/8 V reads
//     feed DP FMAs. This order is free: the sums over keys are the online
//     softmax's anyway.
// The row maximum is a warp reduction per tile (kept in shared memory from
// tile to tile, out of the registers), the row sums stay per lane
// until the end, and each row's rescale passes through shared memory to the
// lanes of the second layout. Heads up to 256, any multiple of 8.
//
// No tensor-core form: by the A100's rates three f16 products of hi / lo
// parts a product (as mixed_kernel splits its activations) would bound this
// at a fifth of the f32 time, but their sums do not keep each score's one
// chain, and scores of hundreds then move the probabilities by more than the
// f32 route allows (with values of 1e6 the split scores miss the plain
// path's outputs by 1.4e-3 of themselves; the chain in order stays within
// 1e-5 of the values).
struct AttnF32Params {
  const float* q;
  const float* k;
  const float* v;
  float* o;
  std::int64_t qs[3], ks[3], vs[3];  // element strides of batch, position, head (d unit-stride, 16-byte rows)
  std::int64_t H, rep, tq, tk, d, qtiles;  // rep: query heads a key/value head serves
  float scale_log2;  // scale * log2(e)
  bool causal;
  int window;  // > 0: keys `window` or more positions behind a query are hidden too
};

constexpr int kF32Rows = 8;                        // queries a warp
constexpr int kF32Warps = 6;                       // two blocks (12 warps, 25%) an sm_86 multiprocessor
constexpr int kF32Keys = 128;                      // keys a tile, 4 a lane
constexpr int kF32KDims = 32;                      // dimensions of a K slice
constexpr int kF32KPitch = kF32KDims + 4;          // floats a K slice row
constexpr int kF32VKeys = 32;                      // keys of a V slice
constexpr int kF32Queries = kF32Rows * kF32Warps;  // queries a block

template <int DP>
struct F32Tiles {
  static constexpr int kKSlice = kF32Keys * kF32KPitch, kVSlice = kF32VKeys * DP;
  static constexpr int kBuf = kKSlice > kVSlice ? kKSlice : kVSlice;  // K and V slices take turns
  static constexpr int kP = kF32Queries * kF32Keys;
  static constexpr std::size_t kSharedBytes = sizeof(float) * (std::size_t{kBuf} + kP + 2 * kF32Queries);
  static_assert(DP % 32 == 0 && kF32Keys == 4 * 32 && kF32VKeys == 32);
};

// Rows first .. first + R - 1 of src (row stride `stride`, W floats of each
// taken, 16-byte aligned) into dst [R][pitch]: rows from `rows` on and
// columns from `cols` on are zeros. kF32Warps * 32 threads; each keeps one
// column of 4 floats, since the block's threads are a multiple of W / 4.
template <int R, int W, int pitch>
__device__ __forceinline__ void load_rows(float* dst, const float* src, std::int64_t stride, int rows, int cols,
                                          int first) {
  constexpr int NT = kF32Warps * 32, PER = W / 4, STEP = NT / PER, N = R * PER;
  static_assert(NT % PER == 0);
  const int t = static_cast<int>(threadIdx.x), r0 = t / PER, c = (t % PER) * 4;
  const bool col = c < cols;
  const float* g = src + (first + r0) * stride + c;
  const std::int64_t gstep = STEP * stride;
  float* s = dst + r0 * pitch + c;
#pragma unroll
  for (int n = 0; n < (N + NT - 1) / NT; ++n) {
    if (N % NT != 0 && t + n * NT >= N) break;
    float4 v = make_float4(0.0f, 0.0f, 0.0f, 0.0f);
    if (col && r0 + n * STEP < rows) v = *reinterpret_cast<const float4*>(g);
    *reinterpret_cast<float4*>(s + n * STEP * pitch) = v;
    g += gstep;
  }
}

// Registers and shared memory: heads of 64 and 128 hold 32 scores and 16
// or 32 accumulators a lane in 43 KB a block, two blocks an sm_86
// multiprocessor (25%); a head of 256 has 64 accumulators and a V slice of
// 32 KB beside the probabilities (57 KB), one block (12%): heads of 256 are
// rare in f32, and a smaller slice would break the 8 key groups a lane
// walks.
template <int DP>
__global__ void __launch_bounds__(kF32Warps * 32, DP <= 128 ? 2 : 1) flash_f32_kernel(AttnF32Params p) {
  using T = F32Tiles<DP>;
  constexpr int BK = kF32Keys, KD = kF32KDims, KP = kF32KPitch, VK = kF32VKeys;
  constexpr int DPV = DP / 32;  // 16-byte words of V a lane per key
  extern __shared__ __align__(16) unsigned char smem_raw[];
  float* Buf = reinterpret_cast<float*>(smem_raw);  // a K slice [BK][KP] or a V slice [VK][DP]
  float* Ps = Buf + T::kBuf;                         // [kF32Queries][BK]
  float* Rs = Ps + T::kP;                            // per query: a tile's rescale, at the end 1 / sum
  float* Ms = Rs + kF32Queries;                      // per query: the running maximum (out of the registers)

  const int tid = threadIdx.x, warp = tid / 32, lane = tid & 31;
  const std::int64_t bh = blockIdx.x / p.qtiles, qt = blockIdx.x % p.qtiles;
  const std::int64_t b = bh / p.H, h = bh % p.H;
  const int tq = static_cast<int>(p.tq), tk = static_cast<int>(p.tk), d = static_cast<int>(p.d);
  const int q0 = static_cast<int>(qt) * kF32Queries, shift = tk - tq;
  const int wq = warp * kF32Rows, wq0 = q0 + wq;  // the warp's first query, in the block and the sequence
  const float* kb = p.k + b * p.ks[0] + (h / p.rep) * p.ks[2];
  const float* vb = p.v + b * p.vs[0] + (h / p.rep) * p.vs[2];
  // the warp's query rows (those past the sequence read its last row)
  const float* qw = p.q + b * p.qs[0] + h * p.qs[2];
  const float* qrow[kF32Rows];
#pragma unroll
  for (int r = 0; r < kF32Rows; ++r) qrow[r] = qw + static_cast<std::int64_t>(wq0 + r < tq ? wq0 + r : tq - 1) * p.qs[1];
  const int og = lane / 8, dg = lane % 8, poff = (dg + 2 * og) & 7;
  float o[2][DPV][4] = {};
  float l[kF32Rows] = {};
  if (lane < kF32Rows) Ms[wq + lane] = -INFINITY;
  int kend = tk;
  if (p.causal) {
    const int last = q0 + kF32Queries + shift;
    kend = last < 0 ? 0 : (last > tk ? tk : last);
  }
  // With a window, the block's first query sees nothing before kbegin.
  int kbegin = 0;
  if (p.window > 0) {
    const int first = q0 + shift - p.window + 1;
    kbegin = first < 0 ? 0 : (first > tk ? tk : first) / BK * BK;
  }
  const bool active = wq0 < tq;  // the warp has a query to answer
  for (int k0 = kbegin; k0 < kend; k0 += BK) {
    float s[kF32Rows][4] = {};
    for (int dc = 0; dc < d; dc += KD) {
      __syncthreads();  // the buffer's previous slice is no longer read
      load_rows<BK, KD, KP>(Buf, kb + dc, p.ks[1], tk - k0, d - dc, k0);
      __syncthreads();
      if (!active) continue;
      const int n = d - dc < KD ? d - dc : KD;  // a multiple of 8
      const float* qd[kF32Rows];
#pragma unroll
      for (int r = 0; r < kF32Rows; ++r) qd[r] = qrow[r] + dc;
      const float* kd = Buf + lane * KP;
#pragma unroll
      for (int c = 0; c < KD; c += 4) {
        if (c >= n) break;
        float4 kv[4];
#pragma unroll
        for (int j = 0; j < 4; ++j) kv[j] = *reinterpret_cast<const float4*>(kd + 32 * j * KP + c);
#pragma unroll
        for (int r = 0; r < kF32Rows; ++r) {
          const float4 qv = *reinterpret_cast<const float4*>(qd[r] + c);
#pragma unroll
          for (int j = 0; j < 4; ++j) {
            s[r][j] = fmaf(qv.x, kv[j].x, s[r][j]);
            s[r][j] = fmaf(qv.y, kv[j].y, s[r][j]);
            s[r][j] = fmaf(qv.z, kv[j].z, s[r][j]);
            s[r][j] = fmaf(qv.w, kv[j].w, s[r][j]);
          }
        }
      }
    }
    if (active) {
#pragma unroll
      for (int r = 0; r < kF32Rows; ++r)
#pragma unroll
        for (int j = 0; j < 4; ++j) s[r][j] *= p.scale_log2;
      // Keys past the sequence and, causal, past a query's diagonal (or
      // behind its window) score -inf.
      const bool behind = p.window > 0 && k0 < wq0 + kF32Rows + shift - p.window;
      if (k0 + BK > tk || (p.causal && k0 + BK - 1 > wq0 + shift) || behind) {
#pragma unroll
        for (int r = 0; r < kF32Rows; ++r)
#pragma unroll
          for (int j = 0; j < 4; ++j) {
            const int key = k0 + lane + 32 * j;
            if (key >= tk || (p.causal && key > wq0 + r + shift) ||
                (p.window > 0 && key <= wq0 + r + shift - p.window))
              s[r][j] = -INFINITY;
          }
      }
      float m[kF32Rows];
#pragma unroll
      for (int r = 0; r < kF32Rows; ++r) m[r] = Ms[wq + r];
      __syncwarp();  // every lane has read them before lane 0 writes
#pragma unroll
      for (int r = 0; r < kF32Rows; ++r) {
        float mx = fmaxf(fmaxf(s[r][0], s[r][1]), fmaxf(s[r][2], s[r][3]));
#pragma unroll
        for (int off = 16; off; off >>= 1) mx = fmaxf(mx, __shfl_xor_sync(0xffffffffu, mx, off));
        const float mn = fmaxf(m[r], mx);
        const float mu = mn == -INFINITY ? 0.0f : mn;  // nothing seen yet: every p and the rescale are 0
        const float corr = fast_exp2(m[r] - mu);
        float sum = 0.0f;
#pragma unroll
        for (int j = 0; j < 4; ++j) {
          const float pj = fast_exp2(s[r][j] - mu);
          sum += pj;
          Ps[(wq + r) * BK + lane + 32 * j] = pj;
        }
        l[r] = l[r] * corr + sum;
        if (lane == 0) Rs[wq + r] = corr, Ms[wq + r] = mn;
      }
    }
    for (int vk = 0; vk < BK && k0 + vk < kend; vk += VK) {
      __syncthreads();  // the K slice (or the previous V slice) is no longer read; P is in place
      load_rows<VK, DP, DP>(Buf, vb, p.vs[1], tk - k0 - vk, d, k0 + vk);
      __syncthreads();
      if (!active) continue;
      const float* prow = Ps + (wq + 2 * og) * BK + vk;
      if (vk == 0) {
#pragma unroll
        for (int r = 0; r < 2; ++r) {
          const float corr = Rs[wq + 2 * og + r];
#pragma unroll
          for (int i = 0; i < DPV; ++i)
#pragma unroll
            for (int e = 0; e < 4; ++e) o[r][i][e] *= corr;
        }
      }
#pragma unroll
      for (int st = 0; st < VK / 4; ++st) {
        const int kc = 4 * (st ^ poff);  // the first of 4 keys
        const float4 p0 = *reinterpret_cast<const float4*>(prow + kc);
        const float4 p1 = *reinterpret_cast<const float4*>(prow + BK + kc);
        const float pk[2][4] = {{p0.x, p0.y, p0.z, p0.w}, {p1.x, p1.y, p1.z, p1.w}};
#pragma unroll
        for (int j = 0; j < 4; ++j)
#pragma unroll
          for (int i = 0; i < DPV; ++i) {
            const float4 v = *reinterpret_cast<const float4*>(Buf + (kc + j) * DP + 4 * (dg + 8 * i));
#pragma unroll
            for (int r = 0; r < 2; ++r) {
              o[r][i][0] = fmaf(pk[r][j], v.x, o[r][i][0]);
              o[r][i][1] = fmaf(pk[r][j], v.y, o[r][i][1]);
              o[r][i][2] = fmaf(pk[r][j], v.z, o[r][i][2]);
              o[r][i][3] = fmaf(pk[r][j], v.w, o[r][i][3]);
            }
          }
      }
    }
  }
  if (!active) return;
  // The row sums: the warp's lanes, then to the output's lanes.
  __syncwarp();
#pragma unroll
  for (int r = 0; r < kF32Rows; ++r) {
    float sum = l[r];
#pragma unroll
    for (int off = 16; off; off >>= 1) sum += __shfl_xor_sync(0xffffffffu, sum, off);
    // a row that saw no key gives zeros; a NaN sum stays NaN
    if (lane == 0) Rs[wq + r] = sum == 0.0f ? 0.0f : 1.0f / sum;
  }
  __syncwarp();
  float* ob = p.o + (b * p.tq * p.H + h) * p.d;
#pragma unroll
  for (int r = 0; r < 2; ++r) {
    const int qi = wq0 + 2 * og + r;
    if (qi >= tq) continue;
    const float inv = Rs[wq + 2 * og + r];
    float* orow = ob + static_cast<std::int64_t>(qi) * p.H * p.d;
#pragma unroll
    for (int i = 0; i < DPV; ++i) {
      const int c = 4 * (dg + 8 * i);
      if (c < d)
        *reinterpret_cast<float4*>(orow + c) =
            make_float4(o[r][i][0] * inv, o[r][i][1] * inv, o[r][i][2] * inv, o[r][i][3] * inv);
    }
  }
}

template <int DP>
Status launch_f32(const AttnF32Params& p, std::int64_t blocks) {
  constexpr std::size_t smem = F32Tiles<DP>::kSharedBytes;
  static const cudaError_t attr = cudaFuncSetAttribute(flash_f32_kernel<DP>, cudaFuncAttributeMaxDynamicSharedMemorySize,
                                                       static_cast<int>(smem));
  if (attr != cudaSuccess) return check("cudaFuncSetAttribute (flash_attention f32)", attr);
  flash_f32_kernel<DP><<<static_cast<unsigned>(blocks), kF32Warps * 32, smem, stream()>>>(p);
  return launched("flash_attention (f32)");
}

// Whether t's rows along d are unit-stride and start at multiples of n elements.
bool aligned_rows(const Tensor& t, std::int64_t n) {
  return t.strides()[3] == 1 && t.offset() % n == 0 && t.strides()[0] % n == 0 && t.strides()[1] % n == 0 &&
         t.strides()[2] % n == 0;
}

// The f32 form (flash_f32_kernel): 16-byte reads along d, so unit-stride
// rows at multiples of 4 floats, or a contiguous copy.
Result<Tensor> flash_attention_f32(CudaBackend& be, const Tensor& q0, const Tensor& k0, const Tensor& v0, float scale,
                                   bool causal, std::int64_t window) {
  const std::int64_t B = q0.dim(0), tq = q0.dim(1), H = q0.dim(2), d = q0.dim(3), tk = k0.dim(1);
  ZELV_TRY(Tensor out, be.new_tensor(q0.shape(), DType::F32));
  if (out.numel() == 0) return out;
  if (tk == 0) return be.fill(out.shape(), DType::F32, 0.0);
  Tensor q = q0, k = k0, v = v0;
  for (Tensor* t : {&q, &k, &v})
    if (!aligned_rows(*t, 4)) {
      ZELV_TRY(*t, be.cast(*t, DType::F32));
    }
  if (tq > (1 << 30) || tk > (1 << 30))
    return zelv::err("flash_attention: " + std::to_string(tq) + " queries over " + std::to_string(tk) +
                     " keys is more than one launch takes (2^30)");
  AttnF32Params p{};
  p.qtiles = (tq + kF32Queries - 1) / kF32Queries;
  if (B * H * p.qtiles > INT32_MAX)
    return zelv::err("flash_attention: " + q0.shape().to_string() + " has too many query tiles for one launch");
  p.q = data_of<const float>(q) + q.offset();
  p.k = data_of<const float>(k) + k.offset();
  p.v = data_of<const float>(v) + v.offset();
  p.o = data_of<float>(out);
  for (int i = 0; i < 3; ++i) {
    p.qs[i] = q.strides()[i];
    p.ks[i] = k.strides()[i];
    p.vs[i] = v.strides()[i];
  }
  p.H = H, p.rep = H / k0.dim(2), p.tq = tq, p.tk = tk, p.d = d;
  p.scale_log2 = scale * 1.4426950408889634f;
  p.causal = causal;
  // a window as long as the keys hides nothing the causal mask shows
  p.window = window >= tk ? 0 : static_cast<int>(window);
  const std::int64_t blocks = B * H * p.qtiles;
  if (d <= 64) {
    ZELV_CHECK(launch_f32<64>(p, blocks));
  } else if (d <= 128) {
    ZELV_CHECK(launch_f32<128>(p, blocks));
  } else {
    ZELV_CHECK(launch_f32<256>(p, blocks));
  }
  return out;
}

// Whether the current device has bf16 tensor-core products (8.0 on); a
// device that cannot be asked has not.
bool bf16_products() { return device_capability() >= 80; }


}  // namespace

Result<Tensor> CudaBackend::flash_attention(const Tensor& q0, const Tensor& k0, const Tensor& v0, float scale,
                                            bool causal, std::int64_t window) {
  ZELV_CHECK(operand(q0, "flash_attention"));
  ZELV_CHECK(operand(k0, "flash_attention"));
  ZELV_CHECK(operand(v0, "flash_attention"));
  const std::int64_t B = q0.dim(0), tq = q0.dim(1), H = q0.dim(2), d = q0.dim(3), tk = k0.dim(1);
  if (d % 8 != 0 || d > 256)
    return zelv::err("flash_attention: head size " + std::to_string(d) +
                     " is not served on CUDA devices (multiples of 8 up to 256)");
  const DType dt = q0.dtype();
  if (dt == DType::F32) return flash_attention_f32(*this, q0, k0, v0, scale, causal, window);
  if (dt != DType::F16 && dt != DType::BF16)
    return zelv::err("flash_attention: " + std::string(dtype_name(dt)) + " inputs (f16, bf16 or f32 on CUDA devices)");
  if (dt == DType::BF16 && !bf16_products())
    return zelv::err("flash_attention: bf16 inputs need a CUDA device of compute capability 8.0 or newer");
  ZELV_TRY(Tensor out, new_tensor(q0.shape(), dt));
  if (out.numel() == 0) return out;
  if (tk == 0) return fill(out.shape(), dt, 0.0);
  // 16-byte loads along d: unit-stride rows at multiples of 8 elements, or a
  // contiguous copy.
  Tensor q = q0, k = k0, v = v0;
  if (!aligned_rows(q, 8)) {
    ZELV_TRY(q, cast(q0, dt));
  }
  if (!aligned_rows(k, 8)) {
    ZELV_TRY(k, cast(k0, dt));
  }
  if (!aligned_rows(v, 8)) {
    ZELV_TRY(v, cast(v0, dt));
  }
  if (tq > (1 << 30) || tk > (1 << 30))
    return zelv::err("flash_attention: " + std::to_string(tq) + " queries over " + std::to_string(tk) +
                     " keys is more than one launch takes (2^30)");
  if (B * H * ((tq + 31) / 32) > INT32_MAX)
    return zelv::err("flash_attention: " + q0.shape().to_string() + " has too many query tiles for one launch");
  AttnParams p{};
  p.q = data_of<const __half>(q) + q.offset();
  p.k = data_of<const __half>(k) + k.offset();
  p.v = data_of<const __half>(v) + v.offset();
  p.o = data_of<__half>(out);
  for (int i = 0; i < 3; ++i) {
    p.qs[i] = q.strides()[i];
    p.ks[i] = k.strides()[i];
    p.vs[i] = v.strides()[i];
  }
  p.H = H;
  p.rep = H / k0.dim(2);
  p.tq = tq;
  p.tk = tk;
  p.d = d;
  p.scale_log2 = scale * 1.4426950408889634f;
  p.causal = causal;
  if (d <= 64) {
    p.qtiles = (tq + 63) / 64;
    ZELV_CHECK((launch<64, 64, 4>(p, B * H * p.qtiles, dt)));
  } else if (d <= 128) {
    p.qtiles = (tq + 63) / 64;
    ZELV_CHECK((launch<128, 64, 4>(p, B * H * p.qtiles, dt)));
  } else {
    p.qtiles = (tq + 31) / 32;
    ZELV_CHECK((launch<256, 32, 2>(p, B * H * p.qtiles, dt)));
  }
  return out;
}

// f16 probabilities are scaled by 2^15 before the split (at most 32768, far
// below f16's largest), so that the low part of all but the least ones stays
// a normal number; bf16 has f32's range and needs none.
constexpr double kF16PartScale = 32768.0;

Result<std::optional<Tensor>> CudaBackend::wide_attention(const Tensor& q, const Tensor& k, const Tensor& v,
                                                          double scale) {
  ZELV_CHECK(operand(q, "attention"));
  ZELV_CHECK(operand(k, "attention"));
  ZELV_CHECK(operand(v, "attention"));
  const DType dt = q.dtype();
  if (dt != DType::F16 && dt != DType::BF16) return std::optional<Tensor>();
  const std::int64_t b = q.dim(0), m = q.dim(1), t = k.dim(1), dv = v.dim(2);
  const Tensor kt(k.storage(), dt, Shape{b, k.dim(2), t}, Strides{k.strides()[0], k.strides()[2], k.strides()[1]},
                  k.offset());
  ZELV_TRY(Tensor scores, new_tensor(Shape{b, m, t}, DType::F32));
  ZELV_CHECK(lt_matmul(q, kt, nullptr, scores, 1.0, 0.0));
  const bool half = dt == DType::F16;
  const int n = half ? 2 : 3;
  const double up = half ? kF16PartScale : 1.0;
  ZELV_TRY(Tensor parts, softmax_parts(scores, scale, dt, n, up));
  scores = Tensor();
  ZELV_TRY(Tensor out, new_tensor(Shape{b, m, dv}, DType::F32));
  const Shape ps{b, m, t};
  for (int i = 0; i < n; ++i) {
    const Tensor part(parts.storage(), dt, ps, contiguous_strides(ps), i * b * m * t);
    ZELV_CHECK(lt_matmul(part, v, nullptr, out, 1.0 / up, i == 0 ? 0.0 : 1.0));
  }
  return std::optional<Tensor>(std::move(out));
}

}  // namespace zelv_tensor::cuda
