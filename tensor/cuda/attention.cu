// Fused attention on tensor cores: q (b, tq, h, d), k and v (b, tk, h, d) in
// f16, f16 output in the query layout.
//
// Tiling with an online softmax: a block takes 16 query rows per warp and
// walks the key tiles; per tile S = Q K^T runs on mma.m16n8k16 (f16 inputs,
// f32 accumulation), each row keeps its running maximum and sum in f32, the
// probabilities are rounded to f16 and O += P V runs on the same
// instruction. Only a (query tile x key tile) block of scores ever exists,
// so memory stays linear in the sequence. Head sizes: multiples of 8 up to
// 256 (padded with zeros to 64, 128 or 256 in shared memory). Causal: query
// i sees keys j <= i + (tk - tq), as the CPU back end; a row that sees no
// key gives zeros.
#include <cuda_fp16.h>

#include "tensor/cuda/common.hpp"

namespace zelv_tensor::cuda {

namespace {

struct AttnParams {
  const __half* q;
  const __half* k;
  const __half* v;
  __half* o;
  std::int64_t qs[3], ks[3], vs[3];  // element strides of batch, position, head (d is unit-stride)
  std::int64_t H, tq, tk, d, qtiles;
  float scale_log2;  // scale * log2(e): exp(x * scale) = exp2(x * scale_log2)
  bool causal;
};

__device__ __forceinline__ std::uint32_t pack_half2(float lo, float hi) {
  const __half2 h = __floats2half2_rn(lo, hi);
  return *reinterpret_cast<const std::uint32_t*>(&h);
}

__device__ __forceinline__ std::uint32_t ld32(const __half* p) { return *reinterpret_cast<const std::uint32_t*>(p); }

// DP: padded head size; BK: keys per tile; WARPS: 16 query rows each.
template <int DP, int BK, int WARPS>
__global__ void __launch_bounds__(WARPS * 32) flash_kernel(AttnParams p) {
  constexpr int BQ = WARPS * 16;
  constexpr int LDQ = DP + 8, LDK = DP + 8, LDV = BK + 8;  // padded rows: no bank conflicts on fragment loads
  extern __shared__ __align__(16) unsigned char smem_raw[];
  __half* Qs = reinterpret_cast<__half*>(smem_raw);
  __half* Ks = Qs + BQ * LDQ;
  __half* Vt = Ks + BK * LDK;  // V transposed: Vt[dim][key]

  const int tid = threadIdx.x, warp = tid / 32, lane = tid & 31, g = lane >> 2, t4 = lane & 3;
  const std::int64_t bh = blockIdx.x / p.qtiles, qt = blockIdx.x % p.qtiles;
  const std::int64_t b = bh / p.H, h = bh % p.H;
  const std::int64_t q0 = qt * BQ;
  const std::int64_t shift = p.tk - p.tq;
  const int d = static_cast<int>(p.d);
  const uint4 zero4 = make_uint4(0, 0, 0, 0);

  for (int c = tid; c < BQ * (DP / 8); c += WARPS * 32) {
    const int r = c / (DP / 8), col = (c % (DP / 8)) * 8;
    uint4 val = zero4;
    if (q0 + r < p.tq && col < d)
      val = *reinterpret_cast<const uint4*>(p.q + b * p.qs[0] + (q0 + r) * p.qs[1] + h * p.qs[2] + col);
    *reinterpret_cast<uint4*>(Qs + r * LDQ + col) = val;
  }

  float o[DP / 8][4];
#pragma unroll
  for (int i = 0; i < DP / 8; ++i) o[i][0] = o[i][1] = o[i][2] = o[i][3] = 0.0f;
  float m[2] = {-INFINITY, -INFINITY};
  float l[2] = {0.0f, 0.0f};  // this thread's part of the row sums
  const std::int64_t row_q[2] = {q0 + warp * 16 + g, q0 + warp * 16 + g + 8};

  std::int64_t kend = p.tk;
  if (p.causal) {
    const std::int64_t last = q0 + BQ + shift;  // past the last key any row of the block sees
    kend = last < 0 ? 0 : (last > p.tk ? p.tk : last);
  }
  for (std::int64_t k0 = 0; k0 < kend; k0 += BK) {
    __syncthreads();  // the previous tile is no longer read
    for (int c = tid; c < BK * (DP / 8); c += WARPS * 32) {
      const int r = c / (DP / 8), col = (c % (DP / 8)) * 8;
      uint4 kv = zero4, vv = zero4;
      if (k0 + r < p.tk && col < d) {
        kv = *reinterpret_cast<const uint4*>(p.k + b * p.ks[0] + (k0 + r) * p.ks[1] + h * p.ks[2] + col);
        vv = *reinterpret_cast<const uint4*>(p.v + b * p.vs[0] + (k0 + r) * p.vs[1] + h * p.vs[2] + col);
      }
      *reinterpret_cast<uint4*>(Ks + r * LDK + col) = kv;
      const __half* vh = reinterpret_cast<const __half*>(&vv);
#pragma unroll
      for (int i = 0; i < 8; ++i) Vt[(col + i) * LDV + r] = vh[i];
    }
    __syncthreads();

    // S = Q K^T for this warp's 16 rows.
    float s[BK / 8][4];
#pragma unroll
    for (int nt = 0; nt < BK / 8; ++nt) s[nt][0] = s[nt][1] = s[nt][2] = s[nt][3] = 0.0f;
    const __half* qrow = Qs + (warp * 16 + g) * LDQ;
#pragma unroll
    for (int kk = 0; kk < DP; kk += 16) {
      const std::uint32_t a0 = ld32(qrow + kk + 2 * t4), a1 = ld32(qrow + 8 * LDQ + kk + 2 * t4);
      const std::uint32_t a2 = ld32(qrow + kk + 8 + 2 * t4), a3 = ld32(qrow + 8 * LDQ + kk + 8 + 2 * t4);
#pragma unroll
      for (int nt = 0; nt < BK / 8; ++nt) {
        const __half* krow = Ks + (nt * 8 + g) * LDK + kk;
        mma16816(s[nt], a0, a1, a2, a3, ld32(krow + 2 * t4), ld32(krow + 8 + 2 * t4));
      }
    }

    // Mask, scale, and the online softmax of rows g (r = 0) and g + 8 (r = 1).
    float tile_max[2] = {-INFINITY, -INFINITY};
#pragma unroll
    for (int nt = 0; nt < BK / 8; ++nt)
#pragma unroll
      for (int e = 0; e < 4; ++e) {
        const int r = e >> 1;
        const std::int64_t key = k0 + nt * 8 + 2 * t4 + (e & 1);
        const bool valid = key < p.tk && (!p.causal || key <= row_q[r] + shift);
        s[nt][e] = valid ? s[nt][e] * p.scale_log2 : -INFINITY;
        tile_max[r] = fmaxf(tile_max[r], s[nt][e]);
      }
    float corr[2], mu[2];
#pragma unroll
    for (int r = 0; r < 2; ++r) {
      tile_max[r] = fmaxf(tile_max[r], __shfl_xor_sync(0xffffffffu, tile_max[r], 1));
      tile_max[r] = fmaxf(tile_max[r], __shfl_xor_sync(0xffffffffu, tile_max[r], 2));
      const float mn = fmaxf(m[r], tile_max[r]);
      mu[r] = mn == -INFINITY ? 0.0f : mn;  // nothing seen yet: every p and the correction are 0
      corr[r] = exp2f(m[r] - mu[r]);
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
#pragma unroll
    for (int nt = 0; nt < BK / 8; ++nt)
#pragma unroll
      for (int e = 0; e < 4; ++e) {
        const float pv = exp2f(s[nt][e] - mu[e >> 1]);
        s[nt][e] = pv;
        l[e >> 1] += pv;
      }

    // O += P V: the accumulators of two adjacent key tiles are the A
    // fragment of one k = 16 step.
#pragma unroll
    for (int kk = 0; kk < BK / 16; ++kk) {
      const std::uint32_t a0 = pack_half2(s[2 * kk][0], s[2 * kk][1]);
      const std::uint32_t a1 = pack_half2(s[2 * kk][2], s[2 * kk][3]);
      const std::uint32_t a2 = pack_half2(s[2 * kk + 1][0], s[2 * kk + 1][1]);
      const std::uint32_t a3 = pack_half2(s[2 * kk + 1][2], s[2 * kk + 1][3]);
#pragma unroll
      for (int dt = 0; dt < DP / 8; ++dt) {
        const __half* vrow = Vt + (dt * 8 + g) * LDV + kk * 16;
        mma16816(o[dt], a0, a1, a2, a3, ld32(vrow + 2 * t4), ld32(vrow + 8 + 2 * t4));
      }
    }
  }

#pragma unroll
  for (int r = 0; r < 2; ++r) {
    l[r] += __shfl_xor_sync(0xffffffffu, l[r], 1);
    l[r] += __shfl_xor_sync(0xffffffffu, l[r], 2);
  }
  const float inv[2] = {l[0] > 0 ? 1.0f / l[0] : 0.0f, l[1] > 0 ? 1.0f / l[1] : 0.0f};
#pragma unroll
  for (int r = 0; r < 2; ++r) {
    if (row_q[r] >= p.tq) continue;
    __half* orow = p.o + ((b * p.tq + row_q[r]) * p.H + h) * p.d;
#pragma unroll
    for (int dt = 0; dt < DP / 8; ++dt) {
      const int col = dt * 8 + 2 * t4;
      if (col < d)
        *reinterpret_cast<std::uint32_t*>(orow + col) = pack_half2(o[dt][2 * r] * inv[r], o[dt][2 * r + 1] * inv[r]);
    }
  }
}

template <int DP, int BK, int WARPS>
Status launch(const AttnParams& p, std::int64_t blocks) {
  constexpr int BQ = WARPS * 16;
  constexpr std::size_t smem = (std::size_t{BQ} * (DP + 8) + std::size_t{BK} * (DP + 8) + std::size_t{DP} * (BK + 8)) * 2;
  static const cudaError_t attr =
      cudaFuncSetAttribute(flash_kernel<DP, BK, WARPS>, cudaFuncAttributeMaxDynamicSharedMemorySize, static_cast<int>(smem));
  if (attr != cudaSuccess) return check("cudaFuncSetAttribute (flash_attention)", attr);
  flash_kernel<DP, BK, WARPS><<<static_cast<unsigned>(blocks), WARPS * 32, smem, stream()>>>(p);
  return launched("flash_attention");
}

bool aligned8(const Tensor& t) {
  return t.strides()[3] == 1 && t.offset() % 8 == 0 && t.strides()[0] % 8 == 0 && t.strides()[1] % 8 == 0 &&
         t.strides()[2] % 8 == 0;
}

}  // namespace

Result<Tensor> CudaBackend::flash_attention(const Tensor& q0, const Tensor& k0, const Tensor& v0, float scale,
                                            bool causal) {
  ZELV_CHECK(operand(q0, "flash_attention"));
  ZELV_CHECK(operand(k0, "flash_attention"));
  ZELV_CHECK(operand(v0, "flash_attention"));
  const std::int64_t B = q0.dim(0), tq = q0.dim(1), H = q0.dim(2), d = q0.dim(3), tk = k0.dim(1);
  if (d % 8 != 0 || d > 256)
    return zelv::err("flash_attention: head size " + std::to_string(d) +
                     " is not served on CUDA devices (multiples of 8 up to 256)");
  ZELV_TRY(Tensor out, new_tensor(q0.shape(), DType::F16));
  if (out.numel() == 0) return out;
  if (tk == 0) return fill(out.shape(), DType::F16, 0.0);
  // 16-byte loads along d: unit-stride rows at multiples of 8 elements, or a
  // contiguous copy.
  Tensor q = q0, k = k0, v = v0;
  if (!aligned8(q)) {
    ZELV_TRY(q, cast(q0, DType::F16));
  }
  if (!aligned8(k)) {
    ZELV_TRY(k, cast(k0, DType::F16));
  }
  if (!aligned8(v)) {
    ZELV_TRY(v, cast(v0, DType::F16));
  }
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
  p.tq = tq;
  p.tk = tk;
  p.d = d;
  p.scale_log2 = scale * 1.4426950408889634f;
  p.causal = causal;
  if (d <= 64) {
    p.qtiles = (tq + 63) / 64;
    ZELV_CHECK((launch<64, 64, 4>(p, B * H * p.qtiles)));
  } else if (d <= 128) {
    p.qtiles = (tq + 63) / 64;
    ZELV_CHECK((launch<128, 64, 4>(p, B * H * p.qtiles)));
  } else {
    p.qtiles = (tq + 31) / 32;
    ZELV_CHECK((launch<256, 32, 2>(p, B * H * p.qtiles)));
  }
  return out;
}

}  // namespace zelv_tensor::cuda
