// Matrix products through cuBLASLt.
//
// cuBLASLt is column-major: the row-major product C (m, n) = A (m, k) B (k, n)
// is computed as the column-major C^T (n, m) = B^T (n, k) A^T (k, m), so b's
// memory is cuBLASLt's first operand and a's the second. An operand whose
// rows or columns are unit-stride is used where it lies (transposed when its
// columns are); any other view is made contiguous first. Batch strides are
// passed as they are, 0 included. f16/bf16 multiply on tensor cores with f32
// accumulation and one rounding of the result; f32 is computed in f32 (no
// TF32), f64 in f64. The bias is added in the epilogue, before the rounding.
#include <cublasLt.h>

#include <mutex>
#include <optional>
#include <type_traits>

#include "tensor/cuda/common.hpp"

namespace zelv_tensor::cuda {

namespace {

constexpr std::size_t kWorkspaceBytes = std::size_t{32} << 20;

Status lt_check(const char* call, cublasStatus_t s) {
  if (s == CUBLAS_STATUS_SUCCESS) return {};
  return zelv::err(std::string(call) + ": " + cublasLtGetStatusString(s));
}

Result<cublasLtHandle_t> lt_handle() {
  static std::mutex mu;
  static cublasLtHandle_t h = nullptr;
  std::lock_guard lock(mu);
  if (!h) ZELV_CHECK(lt_check("cublasLtCreate", cublasLtCreate(&h)));
  return h;
}

// RAII holders of the descriptors of one call.
struct Desc {
  cublasLtMatmulDesc_t op = nullptr;
  cublasLtMatrixLayout_t a = nullptr, b = nullptr, d = nullptr;
  cublasLtMatmulPreference_t pref = nullptr;
  ~Desc() {
    if (pref) cublasLtMatmulPreferenceDestroy(pref);
    if (d) cublasLtMatrixLayoutDestroy(d);
    if (b) cublasLtMatrixLayoutDestroy(b);
    if (a) cublasLtMatrixLayoutDestroy(a);
    if (op) cublasLtMatmulDescDestroy(op);
  }
};

// An operand as cuBLASLt reads it: a column-major matrix of `rows` x `cols`
// with leading dimension `ld`, transposed or not.
struct Operand {
  const void* ptr = nullptr;
  bool trans = false;
  std::uint64_t rows = 0, cols = 0;
  std::int64_t ld = 0;
  std::int64_t batch_stride = 0;
};

// x (batch, r, c) row-major in the product's terms; as cuBLASLt's operand it
// is the column-major (c, r) matrix, or the transposed (r, c) one when x's
// columns are the unit-stride direction. nullopt: neither (copy first).
std::optional<Operand> as_operand(const Tensor& x, std::size_t es) {
  const std::int64_t r = x.dim(1), c = x.dim(2);
  const std::int64_t sr = x.strides()[1], sc = x.strides()[2];
  Operand o;
  o.ptr = static_cast<const std::uint8_t*>(x.storage()->data()) + x.offset() * static_cast<std::int64_t>(es);
  o.batch_stride = x.dim(0) == 1 ? 0 : x.strides()[0];
  if ((sc == 1 || c == 1) && (sr >= c || r == 1)) {
    o.trans = false;
    o.rows = static_cast<std::uint64_t>(c);
    o.cols = static_cast<std::uint64_t>(r);
    o.ld = std::max<std::int64_t>(r == 1 ? c : sr, std::max<std::int64_t>(c, 1));
    return o;
  }
  if ((sr == 1 || r == 1) && (sc >= r || c == 1)) {
    o.trans = true;
    o.rows = static_cast<std::uint64_t>(r);
    o.cols = static_cast<std::uint64_t>(c);
    o.ld = std::max<std::int64_t>(c == 1 ? r : sc, std::max<std::int64_t>(r, 1));
    return o;
  }
  return std::nullopt;
}

// Largest power of two (up to 256) dividing the address and every step the
// kernel takes from it.
std::uint32_t alignment(const void* p, std::int64_t ld, std::int64_t batch_stride, std::size_t es) {
  std::uint64_t bits = reinterpret_cast<std::uintptr_t>(p) | static_cast<std::uint64_t>(ld) * es |
                       static_cast<std::uint64_t>(batch_stride) * es | 256u;
  return static_cast<std::uint32_t>(bits & (~bits + 1));
}

// ---------------------------------------------------------------------------
// The mixed product: f32 activations, an f16 or bf16 weight.

constexpr int kMixTile = 64;          // output rows and columns per block
constexpr int kMixK = 32;             // k per step
constexpr int kMixPitch = kMixK + 8;  // halves per shared row (no bank conflicts on the fragments)
constexpr int kMixThreads = 128;      // 4 warps, each 32 x 32 of the tile

struct MixParams {
  const float* a;          // (batch, m, k)
  std::int64_t as[3];      // element strides of a: batch, row, k
  const std::uint16_t* w;  // (batch, k, n): f16 or bf16 bits
  std::int64_t ws[3];      // element strides of w: batch, k, n
  const float* bias;       // (n) contiguous, or null
  float* out;              // (batch, m, n) contiguous
  const int* shift;        // per row of the batch * m: the exponent of its scale
  std::int64_t batch, m, k, n;
};

// The exponent s that brings mx (a row's largest finite magnitude) to
// [2^(top - 1), 2^top); 0 for a row without a finite non-zero element.
__device__ __forceinline__ int mix_shift(float mx, int top) {
  if (!(mx > 0.0f)) return 0;
  const int biased = static_cast<int>((__float_as_uint(mx) >> 23) & 255u);
  const int e = biased == 0 ? -126 : biased - 126;  // mx = f 2^e, f in [0.5, 1)
  const int s = top - e;
  return s < -120 ? -120 : (s > 120 ? 120 : s);
}
__device__ __forceinline__ float mix_pow2(int e) { return __uint_as_float(static_cast<std::uint32_t>(127 + e) << 23); }

// Per row of a (one warp each) the exponent of its scale.
__global__ void mix_shift_kernel(MixParams p, int top, int* shift) {
  const int lane = threadIdx.x % 32;
  for (std::int64_t r = blockIdx.x * std::int64_t{blockDim.x / 32} + threadIdx.x / 32; r < p.batch * p.m;
       r += std::int64_t{gridDim.x} * (blockDim.x / 32)) {
  const float* row = p.a + (r / p.m) * p.as[0] + (r % p.m) * p.as[1];
  float mx = 0.0f;
  for (std::int64_t e = lane; e < p.k; e += 32) {
    const float v = fabsf(row[e * p.as[2]]);
    if (v <= 3.402823466e38f) mx = fmaxf(mx, v);  // infinities and NaN pass unscaled
  }
  for (int o = 16; o; o >>= 1) mx = fmaxf(mx, __shfl_xor_sync(0xffffffffu, mx, o));
  if (lane == 0) shift[r] = mix_shift(mx, top);
  }
}

__device__ __forceinline__ std::uint32_t mix_ld32(const std::uint16_t* p) {
  return *reinterpret_cast<const std::uint32_t*>(p);
}

template <class E>
__device__ __forceinline__ void mix_mma(float c[4], const std::uint32_t (&a)[4], const std::uint32_t (&b)[2]) {
  if constexpr (std::is_same_v<E, __half>) {
    mma16816(c, a[0], a[1], a[2], a[3], b[0], b[1]);
  } else {
    mma16816_bf16(c, a[0], a[1], a[2], a[3], b[0], b[1]);
  }
}

// out (batch, m, n) = a w + bias. Block (bx, by, bz): batch bz, rows 64 by ..,
// columns 64 bx ... VEC: a's rows and w's columns are unit-stride along k,
// 16-byte aligned at every row, and k a multiple of 8, so that both tiles
// arrive in 16-byte pieces; otherwise element by element.
template <class E, bool VEC>
__global__ void __launch_bounds__(kMixThreads) mixed_kernel(MixParams p) {
  constexpr int P = std::is_same_v<E, __half> ? 2 : 3;
  __shared__ __align__(16) std::uint16_t sa[P][kMixTile][kMixPitch];  // the activation's parts
  __shared__ __align__(16) std::uint16_t sb[kMixTile][kMixPitch];     // the weight, a row per output column
  __shared__ float s_up[kMixTile];
  const int t = threadIdx.x, lane = t & 31, warp = t >> 5, g = lane >> 2, t4 = lane & 3;
  const int wm = (warp >> 1) * 32, wn = (warp & 1) * 32;  // the warp's corner in the tile
  const std::int64_t bz = blockIdx.z;
  const std::int64_t row0 = std::int64_t{blockIdx.y} * kMixTile, col0 = std::int64_t{blockIdx.x} * kMixTile;
  const float* a = p.a + bz * p.as[0];
  const std::uint16_t* w = p.w + bz * p.ws[0];
  if (t < kMixTile) s_up[t] = row0 + t < p.m ? mix_pow2(p.shift[bz * p.m + row0 + t]) : 0.0f;
  float acc[2][4][4] = {};
  __syncthreads();
  for (std::int64_t k0 = 0; k0 < p.k; k0 += kMixK) {
    if constexpr (VEC) {
      // a: a warp reads four rows of 32 floats; w: a warp 8 columns of 32 k.
#pragma unroll
      for (int i = 0; i < kMixTile * kMixK / 4 / kMixThreads; ++i) {
        const int c = t + i * kMixThreads, r = c / (kMixK / 4), e = (c % (kMixK / 4)) * 4;
        float4 v = make_float4(0.0f, 0.0f, 0.0f, 0.0f);
        if (row0 + r < p.m && k0 + e < p.k) v = *reinterpret_cast<const float4*>(a + (row0 + r) * p.as[1] + k0 + e);
        const float up = s_up[r];
        const float vs[4] = {v.x * up, v.y * up, v.z * up, v.w * up};
        std::uint16_t parts[4][P];
#pragma unroll
        for (int j = 0; j < 4; ++j) split_parts<E, P>(vs[j], parts[j]);
#pragma unroll
        for (int q = 0; q < P; ++q)
          *reinterpret_cast<uint2*>(&sa[q][r][e]) =
              make_uint2(parts[0][q] | (std::uint32_t{parts[1][q]} << 16), parts[2][q] | (std::uint32_t{parts[3][q]} << 16));
      }
#pragma unroll
      for (int i = 0; i < kMixTile * kMixK / 8 / kMixThreads; ++i) {
        const int c = t + i * kMixThreads, r = c / (kMixK / 8), e = (c % (kMixK / 8)) * 8;
        uint4 v = make_uint4(0, 0, 0, 0);
        if (col0 + r < p.n && k0 + e < p.k) v = *reinterpret_cast<const uint4*>(w + (col0 + r) * p.ws[2] + k0 + e);
        *reinterpret_cast<uint4*>(&sb[r][e]) = v;
      }
    } else {
#pragma unroll 4
      for (int j = 0; j < kMixTile * kMixK / kMixThreads; ++j) {
        const int i = t + j * kMixThreads, r = i / kMixK, e = i % kMixK;
        const float v = row0 + r < p.m && k0 + e < p.k ? a[(row0 + r) * p.as[1] + (k0 + e) * p.as[2]] * s_up[r] : 0.0f;
        std::uint16_t parts[P];
        split_parts<E, P>(v, parts);
#pragma unroll
        for (int q = 0; q < P; ++q) sa[q][r][e] = parts[q];
      }
      // consecutive threads on consecutive columns (a weight stored (k, n))
#pragma unroll 4
      for (int j = 0; j < kMixTile * kMixK / kMixThreads; ++j) {
        const int i = t + j * kMixThreads, r = i % kMixTile, e = i / kMixTile;
        sb[r][e] = col0 + r < p.n && k0 + e < p.k ? w[(k0 + e) * p.ws[1] + (col0 + r) * p.ws[2]] : std::uint16_t{0};
      }
    }
    __syncthreads();
#pragma unroll
    for (int kk = 0; kk < kMixK; kk += 16) {
      std::uint32_t b[4][2];
#pragma unroll
      for (int ni = 0; ni < 4; ++ni) {
        const std::uint16_t* s = &sb[wn + 8 * ni + g][kk + 2 * t4];
        b[ni][0] = mix_ld32(s);
        b[ni][1] = mix_ld32(s + 8);
      }
#pragma unroll
      for (int q = P - 1; q >= 0; --q)
#pragma unroll
        for (int mi = 0; mi < 2; ++mi) {
          const std::uint16_t* s = &sa[q][wm + 16 * mi + g][kk + 2 * t4];
          const std::uint32_t af[4] = {mix_ld32(s), mix_ld32(s + 8 * kMixPitch), mix_ld32(s + 8),
                                       mix_ld32(s + 8 * kMixPitch + 8)};
#pragma unroll
          for (int ni = 0; ni < 4; ++ni) mix_mma<E>(acc[mi][ni], af, b[ni]);
        }
    }
    __syncthreads();
  }
  float* out = p.out + bz * p.m * p.n;
#pragma unroll
  for (int mi = 0; mi < 2; ++mi)
#pragma unroll
    for (int half = 0; half < 2; ++half) {
      const std::int64_t r = row0 + wm + 16 * mi + g + 8 * half;
      if (r >= p.m) continue;
      const float down = mix_pow2(-p.shift[bz * p.m + r]);
#pragma unroll
      for (int ni = 0; ni < 4; ++ni)
#pragma unroll
        for (int j = 0; j < 2; ++j) {
          const std::int64_t c = col0 + wn + 8 * ni + 2 * t4 + j;
          if (c < p.n) {
            const float v = acc[mi][ni][2 * half + j] * down;
            out[r * p.n + c] = p.bias ? v + p.bias[c] : v;
          }
        }
    }
}

// Whether the current device multiplies f16 (any = true) or also bf16
// (x.0 parts, whose tensor cores run f32-accumulated products at many times
// the f32 rate) in mixed_kernel.
bool mixed_products(bool bf16) {
  const int cc = device_capability();
  return cc >= 80 && (!bf16 || cc % 10 == 0);
}

bool aligned16(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % 16 == 0; }

// f32 a (batch, m, k) times a 16-bit weight b (batch, k, n), bias (n) f32
// contiguous or null; nullopt where mixed_kernel does not serve it.
Result<std::optional<Tensor>> mixed_matmul(CudaBackend& be, const Tensor& a, const Tensor& b, const Tensor* bias) {
  const bool bf16 = b.dtype() == DType::BF16;
  const std::int64_t batch = a.dim(0), m = a.dim(1), k = a.dim(2), n = b.dim(2);
  if (a.dtype() != DType::F32 || (b.dtype() != DType::F16 && !bf16) || k == 0 || m == 0 || n == 0 ||
      (m + kMixTile - 1) / kMixTile > 65535 || batch > 65535 || (n + kMixTile - 1) / kMixTile > INT32_MAX ||
      !mixed_products(bf16))
    return std::optional<Tensor>();
  MixParams p{};
  p.a = data_of<const float>(a) + a.offset();
  p.w = data_of<const std::uint16_t>(b) + b.offset();
  for (int i = 0; i < 3; ++i) {
    p.as[i] = a.dim(i) == 1 ? 0 : a.strides()[i];
    p.ws[i] = b.dim(i) == 1 ? 0 : b.strides()[i];
  }
  p.bias = bias ? data_of<const float>(*bias) + bias->offset() : nullptr;
  p.batch = batch, p.m = m, p.k = k, p.n = n;
  ZELV_TRY(Tensor out, be.new_tensor(Shape{batch, m, n}, DType::F32));
  p.out = data_of<float>(out);
  const bool vec = k % 8 == 0 && (p.as[2] == 1 || k == 1) && p.ws[1] == 1 && aligned16(p.a) && aligned16(p.w) &&
                   p.as[0] % 4 == 0 && p.as[1] % 4 == 0 && p.ws[0] % 8 == 0 && p.ws[2] % 8 == 0;
  ZELV_TRY(auto shifts, scratch(static_cast<std::size_t>(batch * m) * sizeof(int)));
  int* sh = static_cast<int*>(shifts->data());
  p.shift = sh;
  mix_shift_kernel<<<grid_for(batch * m * 32, 256), 256, 0, stream()>>>(p, bf16 ? 0 : 15, sh);
  ZELV_CHECK(launched("matmul (row ranges)"));
  const dim3 grid(static_cast<unsigned>((n + kMixTile - 1) / kMixTile), static_cast<unsigned>((m + kMixTile - 1) / kMixTile),
                  static_cast<unsigned>(batch));
  if (bf16)
    (vec ? mixed_kernel<__nv_bfloat16, true> : mixed_kernel<__nv_bfloat16, false>)<<<grid, kMixThreads, 0, stream()>>>(p);
  else
    (vec ? mixed_kernel<__half, true> : mixed_kernel<__half, false>)<<<grid, kMixThreads, 0, stream()>>>(p);
  ZELV_CHECK(launched("matmul (f32 x 16-bit weight)"));
  return std::optional<Tensor>(std::move(out));
}

}  // namespace

// The product into `out` through cuBLASLt (see lt_matmul in common.hpp).
Status lt_matmul(const Tensor& a0, const Tensor& b0, const Tensor* bias, const Tensor& out, double alpha_v,
                 double beta_v) {
  const DType dt = a0.dtype(), odt = out.dtype();
  Tensor a = a0, b = b0;
  const std::int64_t batch = out.dim(0), m = out.dim(1), k = a.dim(2), n = out.dim(2);
  const std::size_t es = dtype_size(dt), os = dtype_size(odt);
  auto oa = as_operand(a, es);
  if (!oa) {
    ZELV_TRY(a, backend().cast(a, dt));
    oa = as_operand(a, es);
  }
  auto ob = as_operand(b, es);
  if (!ob) {
    ZELV_TRY(b, backend().cast(b, dt));
    ob = as_operand(b, es);
  }
  if (batch > INT32_MAX) return zelv::err("matmul: batch of " + std::to_string(batch) + " is too large");

  cudaDataType_t type;
  cublasComputeType_t compute;
  cudaDataType_t scale_type;
  switch (dt) {
    case DType::F32: type = CUDA_R_32F, compute = CUBLAS_COMPUTE_32F, scale_type = CUDA_R_32F; break;
    case DType::F64: type = CUDA_R_64F, compute = CUBLAS_COMPUTE_64F, scale_type = CUDA_R_64F; break;
    case DType::F16: type = CUDA_R_16F, compute = CUBLAS_COMPUTE_32F, scale_type = CUDA_R_32F; break;
    case DType::BF16: type = CUDA_R_16BF, compute = CUBLAS_COMPUTE_32F, scale_type = CUDA_R_32F; break;
    default: return zelv::err("matmul: unsupported dtype " + std::string(dtype_name(dt)));
  }
  const bool sixteen = dt == DType::F16 || dt == DType::BF16;
  if (odt != dt && !(sixteen && odt == DType::F32))
    return zelv::err("matmul: " + std::string(dtype_name(dt)) + " operands cannot give " + std::string(dtype_name(odt)));
  const cudaDataType_t out_type = odt == dt ? type : CUDA_R_32F;

  ZELV_TRY(cublasLtHandle_t h, lt_handle());
  Desc desc;
  ZELV_CHECK(lt_check("cublasLtMatmulDescCreate", cublasLtMatmulDescCreate(&desc.op, compute, scale_type)));
  const cublasOperation_t ta = ob->trans ? CUBLAS_OP_T : CUBLAS_OP_N;
  const cublasOperation_t tb = oa->trans ? CUBLAS_OP_T : CUBLAS_OP_N;
  ZELV_CHECK(lt_check("cublasLtMatmulDescSetAttribute",
                      cublasLtMatmulDescSetAttribute(desc.op, CUBLASLT_MATMUL_DESC_TRANSA, &ta, sizeof ta)));
  ZELV_CHECK(lt_check("cublasLtMatmulDescSetAttribute",
                      cublasLtMatmulDescSetAttribute(desc.op, CUBLASLT_MATMUL_DESC_TRANSB, &tb, sizeof tb)));
  const void* bias_ptr = nullptr;
  if (bias) {
    const cublasLtEpilogue_t epi = CUBLASLT_EPILOGUE_BIAS;
    bias_ptr = static_cast<const std::uint8_t*>(bias->storage()->data()) + bias->offset() * static_cast<std::int64_t>(os);
    ZELV_CHECK(lt_check("cublasLtMatmulDescSetAttribute",
                        cublasLtMatmulDescSetAttribute(desc.op, CUBLASLT_MATMUL_DESC_EPILOGUE, &epi, sizeof epi)));
    ZELV_CHECK(lt_check("cublasLtMatmulDescSetAttribute", cublasLtMatmulDescSetAttribute(
                                                              desc.op, CUBLASLT_MATMUL_DESC_BIAS_POINTER, &bias_ptr,
                                                              sizeof bias_ptr)));
  }
  auto layout = [&](cublasLtMatrixLayout_t* l, cudaDataType_t t, std::uint64_t rows, std::uint64_t cols,
                    std::int64_t ld, std::int64_t bstride) -> Status {
    ZELV_CHECK(lt_check("cublasLtMatrixLayoutCreate", cublasLtMatrixLayoutCreate(l, t, rows, cols, ld)));
    const std::int32_t count = static_cast<std::int32_t>(batch);
    ZELV_CHECK(lt_check("cublasLtMatrixLayoutSetAttribute",
                        cublasLtMatrixLayoutSetAttribute(*l, CUBLASLT_MATRIX_LAYOUT_BATCH_COUNT, &count, sizeof count)));
    return lt_check("cublasLtMatrixLayoutSetAttribute",
                    cublasLtMatrixLayoutSetAttribute(*l, CUBLASLT_MATRIX_LAYOUT_STRIDED_BATCH_OFFSET, &bstride,
                                                     sizeof bstride));
  };
  ZELV_CHECK(layout(&desc.a, type, ob->rows, ob->cols, ob->ld, ob->batch_stride));
  ZELV_CHECK(layout(&desc.b, type, oa->rows, oa->cols, oa->ld, oa->batch_stride));
  ZELV_CHECK(layout(&desc.d, out_type, static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(m), n, m * n));

  ZELV_TRY(auto ws, scratch(kWorkspaceBytes));
  ZELV_CHECK(lt_check("cublasLtMatmulPreferenceCreate", cublasLtMatmulPreferenceCreate(&desc.pref)));
  const std::uint64_t ws_bytes = kWorkspaceBytes;
  ZELV_CHECK(lt_check("cublasLtMatmulPreferenceSetAttribute",
                      cublasLtMatmulPreferenceSetAttribute(desc.pref, CUBLASLT_MATMUL_PREF_MAX_WORKSPACE_BYTES,
                                                           &ws_bytes, sizeof ws_bytes)));
  void* dptr = static_cast<std::uint8_t*>(out.storage()->data()) + out.offset() * static_cast<std::int64_t>(os);
  const std::uint32_t al_a = alignment(ob->ptr, ob->ld, ob->batch_stride, es);
  const std::uint32_t al_b = alignment(oa->ptr, oa->ld, oa->batch_stride, es);
  const std::uint32_t al_d = alignment(dptr, n, m * n, os);
  const std::pair<cublasLtMatmulPreferenceAttributes_t, std::uint32_t> aligns[] = {
      {CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_A_BYTES, al_a},
      {CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_B_BYTES, al_b},
      {CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_C_BYTES, al_d},
      {CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_D_BYTES, al_d},
  };
  for (const auto& [attr, v] : aligns)
    ZELV_CHECK(lt_check("cublasLtMatmulPreferenceSetAttribute",
                        cublasLtMatmulPreferenceSetAttribute(desc.pref, attr, &v, sizeof v)));

  cublasLtMatmulHeuristicResult_t result{};
  int found = 0;
  ZELV_CHECK(lt_check("cublasLtMatmulAlgoGetHeuristic",
                      cublasLtMatmulAlgoGetHeuristic(h, desc.op, desc.a, desc.b, desc.d, desc.d, desc.pref, 1, &result,
                                                     &found)));
  if (found == 0)
    return zelv::err("matmul: cuBLASLt has no algorithm for " + std::string(dtype_name(dt)) + " [" +
                     std::to_string(batch) + ", " + std::to_string(m) + ", " + std::to_string(k) + "] x [" +
                     std::to_string(k) + ", " + std::to_string(n) + "]");
  const float alpha_f = static_cast<float>(alpha_v), beta_f = static_cast<float>(beta_v);
  const void* alpha = dt == DType::F64 ? static_cast<const void*>(&alpha_v) : &alpha_f;
  const void* beta = dt == DType::F64 ? static_cast<const void*>(&beta_v) : &beta_f;
  return lt_check("cublasLtMatmul", cublasLtMatmul(h, desc.op, alpha, ob->ptr, desc.a, oa->ptr, desc.b, beta, dptr,
                                                   desc.d, dptr, desc.d, &result.algo, ws->data(), kWorkspaceBytes,
                                                   stream()));
}

Result<Tensor> CudaBackend::matmul(const Tensor& a0, const Tensor& b0, const Tensor* bias0) {
  ZELV_CHECK(operand(a0, "matmul"));
  ZELV_CHECK(operand(b0, "matmul"));
  if (bias0) ZELV_CHECK(operand(*bias0, "matmul"));
  const DType dt = a0.dtype();
  Tensor a = a0, b = b0, bias_t;
  if (bias0) {
    bias_t = *bias0;
    if (bias_t.dtype() != dt || !bias_t.is_contiguous()) {
      ZELV_TRY(bias_t, cast(*bias0, dt));
    }
  }
  // f32 activations with a 16-bit weight: mixed_kernel where it serves,
  // otherwise the weight widened exactly to f32 (a temporary on the device),
  // as the CPU's product of widened operands.
  if (b.dtype() != dt) {
    ZELV_TRY(auto mixed, mixed_matmul(*this, a, b, bias0 ? &bias_t : nullptr));
    if (mixed) return std::move(*mixed);
    ZELV_TRY(b, cast(b0, dt));
  }
  const std::int64_t batch = a.dim(0), m = a.dim(1), k = a.dim(2), n = b.dim(2);
  ZELV_TRY(Tensor out, new_tensor(Shape{batch, m, n}, dt));
  if (out.numel() == 0) return out;
  if (k == 0) {
    // An empty sum: zeros, plus the bias.
    if (!bias0) return fill(out.shape(), dt, 0.0);
    Tensor bv(bias_t.storage(), dt, out.shape(), Strides{0, 0, bias_t.strides()[0]}, bias_t.offset());
    return cast(bv, dt);
  }
  // The bias in the epilogue where cuBLASLt has it (not for f64: added after).
  const bool epilogue_bias = bias0 && dt != DType::F64;
  ZELV_CHECK(lt_matmul(a, b, epilogue_bias ? &bias_t : nullptr, out, 1.0, 0.0));
  if (bias0 && !epilogue_bias) {
    Tensor bv(bias_t.storage(), dt, out.shape(), Strides{0, 0, bias_t.strides()[0]}, bias_t.offset());
    return binary(BinaryOp::Add, out, bv);
  }
  return out;
}

}  // namespace zelv_tensor::cuda
