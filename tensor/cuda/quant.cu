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
//   for the 256-element formats, sums per 16) and one warp per weight row
//   reads each block once for all input rows, with 4-byte integer dot
//   products (dp4a).
// - Many rows with the switch off: the input rows are quantized to the same
//   8-bit form and widened back to f32 (step times value), so that the
//   product is the CPU's quantized one up to the order of the sums; then as
//   below.
// - Otherwise (set_force_dequantize(true)): weight rows are dequantized to
//   f32 in tiles of at most 256 MiB and multiplied through cuBLASLt in f32.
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

// Rows `ids[r]` (or r when ids is null) of a (rows, k) table into f32
// (count, k): one thread per 16-element group.
__global__ void dequant_kernel(Format f, const std::uint8_t* table, const std::int64_t* ids, std::int64_t first,
                               std::int64_t count, std::int64_t k, float* out) {
  const std::int64_t groups = k / 16, total = count * groups;
  for (std::int64_t t = blockIdx.x * std::int64_t{blockDim.x} + threadIdx.x; t < total;
       t += std::int64_t{gridDim.x} * blockDim.x) {
    const std::int64_t r = t / groups, gi = t % groups;
    const std::int64_t row = ids ? ids[r] : first + r;
    const std::int64_t e = gi * 16;
    const std::uint8_t* blk = table + row * f.row_bytes + (e / f.block_elems) * f.block_bytes;
    std::int8_t q[16];
    float sc, mn;
    decode_group(f.dt, blk, static_cast<int>((e % f.block_elems) / 16), q, sc, mn);
    float* y = out + r * k + e;
    for (int i = 0; i < 16; ++i) y[i] = __fsub_rn(__fmul_rn(sc, static_cast<float>(q[i])), mn);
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

// The CPU's 8-bit input form: per `block` elements step max|x| / 127 and
// values round(x / step) (NaN step and zero values for a block with a NaN or
// an infinity); steps per 32 elements, sums per 16. One warp per block.
__global__ void quantize_act_kernel(const float* x, std::int64_t blocks, int block, std::int8_t* q, float* d,
                                    std::int32_t* sums) {
  const int lane = threadIdx.x & 31;
  const std::int64_t warps = std::int64_t{gridDim.x} * (blockDim.x / 32);
  for (std::int64_t b = blockIdx.x * std::int64_t{blockDim.x / 32} + threadIdx.x / 32; b < blocks; b += warps) {
    const float* xb = x + b * block;
    float amax = 0.0f;
    int finite = 1;
    for (int j = lane; j < block; j += 32) {
      const float a = fabsf(xb[j]);
      finite &= a <= 3.40282347e+38f;
      amax = a > amax ? a : amax;
    }
    for (int s = 16; s > 0; s >>= 1) {
      amax = fmaxf(amax, __shfl_xor_sync(0xffffffffu, amax, s));
      finite &= __shfl_xor_sync(0xffffffffu, finite, s);
    }
    const float step = amax / 127.0f;
    const float inv = step > 0.0f ? 1.0f / step : 0.0f;
    for (int j = lane; j < block; j += 32) {
      float v = xb[j] * inv;
      v = v < 127.0f ? v : 127.0f;
      v = v > -127.0f ? v : -127.0f;
      q[b * block + j] = finite ? static_cast<std::int8_t>(rintf(v)) : 0;
    }
    __syncwarp();
    for (int c = lane; c < block / 32; c += 32) d[b * (block / 32) + c] = finite ? step : __int_as_float(0x7fc00000);
    for (int h = lane; h < block / 16; h += 32) {
      std::int32_t s = 0;
      for (int j = 0; j < 16; ++j) s += q[b * block + 16 * h + j];
      sums[b * (block / 16) + h] = s;
    }
  }
}

// The 8-bit input form widened back to f32: x[i] = step * q[i].
__global__ void widen_act_kernel(const std::int8_t* q, const float* d, std::int64_t count, float* x) {
  for (std::int64_t i = blockIdx.x * std::int64_t{blockDim.x} + threadIdx.x; i < count;
       i += std::int64_t{gridDim.x} * blockDim.x)
    x[i] = d[i / 32] * static_cast<float>(q[i]);
}

__device__ __forceinline__ int pack4(const std::int8_t* p) {
  return static_cast<int>(static_cast<std::uint8_t>(p[0]) | (static_cast<std::uint32_t>(static_cast<std::uint8_t>(p[1])) << 8) |
                          (static_cast<std::uint32_t>(static_cast<std::uint8_t>(p[2])) << 16) |
                          (static_cast<std::uint32_t>(static_cast<std::uint8_t>(p[3])) << 24));
}

constexpr int kMaxFewRows = 8;

// One warp per weight row; each lane takes 16-element groups and serves
// every input row from the decoded group.
__global__ void few_rows_kernel(Format f, const std::uint8_t* w, std::int64_t n, std::int64_t k, int m, bool has_min,
                                const std::int8_t* xq, const float* xd, const std::int32_t* xs, const float* bias,
                                float* out) {
  const int lane = threadIdx.x & 31;
  const std::int64_t warps = std::int64_t{gridDim.x} * (blockDim.x / 32);
  const std::int64_t groups = k / 16;
  for (std::int64_t j = blockIdx.x * std::int64_t{blockDim.x / 32} + threadIdx.x / 32; j < n; j += warps) {
    float acc[kMaxFewRows];
    for (int i = 0; i < kMaxFewRows; ++i) acc[i] = 0.0f;
    const std::uint8_t* row = w + j * f.row_bytes;
    for (std::int64_t gi = lane; gi < groups; gi += 32) {
      const std::int64_t e = gi * 16;
      alignas(16) std::int8_t q[16];
      float sc, mn;
      decode_group(f.dt, row + (e / f.block_elems) * f.block_bytes, static_cast<int>((e % f.block_elems) / 16), q, sc, mn);
      const int w0 = pack4(q), w1 = pack4(q + 4), w2 = pack4(q + 8), w3 = pack4(q + 12);
      for (int i = 0; i < m; ++i) {
        const int* xv = reinterpret_cast<const int*>(xq + i * k + e);  // 16-byte aligned: k and e multiples of 16
        int s = __dp4a(w0, xv[0], 0);
        s = __dp4a(w1, xv[1], s);
        s = __dp4a(w2, xv[2], s);
        s = __dp4a(w3, xv[3], s);
        const float dx = xd[(i * k + e) / 32];
        float v = sc * dx * static_cast<float>(s);
        if (has_min) v -= dx * mn * static_cast<float>(xs[(i * k + e) / 16]);
        acc[i] += v;
      }
    }
    for (int i = 0; i < m; ++i) {
      float v = acc[i];
      for (int s = 16; s > 0; s >>= 1) v += __shfl_xor_sync(0xffffffffu, v, s);
      if (lane == 0) out[i * n + j] = bias ? v + bias[j] : v;
    }
  }
}

bool has_min(DType dt) {
  return dt == DType::Q4_1 || dt == DType::Q5_1 || dt == DType::Q2K || dt == DType::Q4K || dt == DType::Q5K;
}

Format format_of(DType dt, std::int64_t k) {
  const auto& info = dtype_info(dt);
  return Format{dt, static_cast<int>(info.block_elems), static_cast<int>(info.block_bytes),
                static_cast<std::int64_t>(*dtype_storage_bytes(dt, static_cast<std::uint64_t>(k)))};
}

}  // namespace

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
  dequant_kernel<<<grid_for(count * (k / 16), kThreads), kThreads, 0, stream()>>>(
      f, data_of<const std::uint8_t>(table) + off, ids, first, count, k, out);
  return launched("dequantize");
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
    const std::int64_t blocks = m * k / ab;
    quantize_act_kernel<<<grid_for(blocks * 32, kThreads), kThreads, 0, stream()>>>(
        xp, blocks, ab, static_cast<std::int8_t*>(xq->data()), static_cast<float*>(xd->data()),
        static_cast<std::int32_t*>(xs->data()));
    ZELV_CHECK(launched("linear (input quantization)"));
  }
  if (quantize_input && m <= kMaxFewRows) {
    const auto woff = *dtype_storage_bytes(dt, static_cast<std::uint64_t>(w.offset()));
    few_rows_kernel<<<grid_for(n * 32, kThreads), kThreads, 0, stream()>>>(
        f, data_of<const std::uint8_t>(w) + woff, n, k, static_cast<int>(m), has_min(dt),
        static_cast<const std::int8_t*>(xq->data()), static_cast<const float*>(xd->data()),
        static_cast<const std::int32_t*>(xs->data()), bias ? data_of<const float>(b) + b.offset() : nullptr,
        data_of<float>(out));
    ZELV_CHECK(launched("linear (few rows)"));
    return out;
  }
  // Weight tiles widened to f32, each multiplied through cuBLASLt into its
  // columns of the output.
  const std::int64_t tile_rows = std::min<std::int64_t>(n, std::max<std::int64_t>(1, static_cast<std::int64_t>(kTileBytes) / (k * 4)));
  ZELV_TRY(auto tile, scratch(static_cast<std::size_t>(tile_rows * k) * sizeof(float)));
  Tensor x3(x.storage(), DType::F32, Shape{1, m, k}, Strides{m * k, k, 1}, x.offset());
  if (quantize_input) {
    ZELV_TRY(auto xw, scratch(static_cast<std::size_t>(m * k) * sizeof(float)));
    widen_act_kernel<<<grid_for(m * k, kThreads), kThreads, 0, stream()>>>(
        static_cast<const std::int8_t*>(xq->data()), static_cast<const float*>(xd->data()), m * k,
        static_cast<float*>(xw->data()));
    ZELV_CHECK(launched("linear (input widening)"));
    x3 = Tensor(xw, DType::F32, Shape{1, m, k}, Strides{m * k, k, 1}, 0);
  }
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
