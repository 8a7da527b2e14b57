// Shared pieces of the CUDA back end (the .cu files of tensor/cuda only):
// the back end class, the calling thread's stream, device memory, strided
// layouts passed to kernels, element conversions that give the CPU back
// end's bits, and launch helpers.
#pragma once

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "tensor/backend.hpp"
#include "tensor/walk.hpp"
#include "tensor/cuda/backend.hpp"

namespace zelv_tensor::cuda {

// ---------------------------------------------------------------------------
// Errors: a CUDA call's failure as an error value naming the call.

std::string error_text(const char* call, cudaError_t e);
inline Status check(const char* call, cudaError_t e) {
  if (e == cudaSuccess) return {};
  return zelv::err(error_text(call, e));
}
// After a kernel launch: a launch error (bad configuration, no kernel image
// for this GPU) as an error value naming the kernel.
Status launched(const char* kernel);

// ---------------------------------------------------------------------------
// The back end

class CudaBackend final : public Backend {
 public:
  CudaBackend(int ordinal, std::string name);
  Device device() const override { return Device(DeviceKind::Cuda, ordinal_); }
  const std::string& name() const { return name_; }

  Result<std::shared_ptr<Storage>> allocate(std::size_t bytes) override;
  Status upload(Storage& dst, std::size_t offset, const void* src, std::size_t bytes) override;
  Status download(const Storage& src, std::size_t offset, void* dst, std::size_t bytes) override;

  Status copy_into(const Tensor& dst, const Tensor& src) override;
  Result<Tensor> cast(const Tensor& src, DType dtype) override;
  Result<Tensor> fill(const Shape& shape, DType dtype, double value) override;
  Result<Tensor> arange(std::int64_t count, double start, double step, DType dtype) override;

  Result<Tensor> unary(UnaryOp op, const Tensor& x, double p0, double p1) override;
  Result<Tensor> geglu(const Tensor& a, const Tensor& g, UnaryOp gelu) override;
  Result<Tensor> binary(BinaryOp op, const Tensor& a, const Tensor& b) override;
  Result<Tensor> reduce(ReduceOp op, const Tensor& x, int dim) override;

  Result<Tensor> matmul(const Tensor& a, const Tensor& b, const Tensor* bias) override;
  Result<Tensor> quantized_linear(const Tensor& x, const Tensor& w, const Tensor* bias) override;
  Result<Tensor> dequantize_rows(const Tensor& table, std::span<const std::int64_t> rows) override;
  Result<Tensor> conv2d(const Tensor& x, const Tensor& w, const Tensor* bias, const Conv2dParams& p) override;
  Result<Tensor> conv2d_add(const Tensor& x, const Tensor& w, const Tensor* bias, const Tensor& residual,
                            const Conv2dParams& p) override;
  Result<Tensor> group_norm(const Tensor& x, const Tensor* w, const Tensor* b, const NormParams& p) override;
  Result<Tensor> layer_norm(const Tensor& x, const Tensor* w, const Tensor* b, double eps, bool rms) override;
  Result<Tensor> softmax(const Tensor& x, const SoftmaxOptions& opts, bool log) override;
  Result<Tensor> upsample_nearest2d(const Tensor& x, std::int64_t out_h, std::int64_t out_w) override;
  Result<Tensor> index_select(const Tensor& t, const Tensor& ids, int dim) override;
  Result<Tensor> rope(const Tensor& x, const Tensor& cos, const Tensor& sin, bool interleaved) override;
  Result<Tensor> flash_attention(const Tensor& q, const Tensor& k, const Tensor& v, float scale, bool causal,
                                 std::int64_t window) override;
  Result<std::optional<Tensor>> wide_attention(const Tensor& q, const Tensor& k, const Tensor& v,
                                               double scale) override;

  Result<Tensor> random_normal_at(const Shape& shape, DType dtype, double mean, double std, std::uint64_t seed,
                                  std::uint64_t offset) override;
  Result<Tensor> random_uniform(const Shape& shape, DType dtype, double lo, double hi) override;

  // A fresh contiguous tensor on this device.
  Result<Tensor> new_tensor(const Shape& shape, DType dtype);
  // Refuses a tensor that is not on this device or whose storage is not a
  // live allocation of this back end (freed, or made up by hand), or whose
  // elements reach past its storage. `op` names the operation.
  Status operand(const Tensor& t, const char* op);

 private:
  int ordinal_;
  std::string name_;
};

CudaBackend& backend();

// The calling thread's stream (created on first use, kept for the thread's
// life and handed on to a later thread).
cudaStream_t stream();

// Raw device memory from the pool, ordered on the calling thread's stream
// (scratch space of one operation). Freed when the returned Storage goes.
Result<std::shared_ptr<Storage>> scratch(std::size_t bytes);

// out = alpha a b + beta out (+ bias, of out's dtype, per column) through
// cuBLASLt: a (batch, m, k) and b (batch, k, n) of one dtype (views whose
// rows or columns are unit-stride are used in place, batch strides 0
// included), out a contiguous (batch, m, n) of that dtype or, for f16 and
// bf16 operands, f32 (tensor-core products with f32 accumulation and no
// rounding to 16 bits); beta 0 does not read out.
Status lt_matmul(const Tensor& a, const Tensor& b, const Tensor* bias, const Tensor& out, double alpha, double beta);

// Softmax over the rows of a contiguous f32 x (.., d) of x scale, each
// probability times `up` (a power of two) split into `parts` 16-bit values
// of dtype `part` that sum to it (f16 in 2 parts, bf16 in 3): (parts, rows, d);
// f32 in 1 part with `up` 1: the probabilities themselves, in x's shape.
Result<Tensor> softmax_parts(const Tensor& x, double scale, DType part, int parts, double up);

// ---------------------------------------------------------------------------
// Strided layouts for kernels: up to 4 operands over one iteration shape,
// coalesced like the CPU walks (extent-1 dimensions dropped, dimensions
// contiguous in every operand merged).

using Layout = Walk;
inline Layout make_layout(const Shape& shape, std::initializer_list<const Tensor*> ops) {
  return make_walk(shape, ops);
}

// Element offset of operand `op` at row-major index `lin` of the iteration.
__device__ __forceinline__ std::int64_t layout_offset(const Layout& l, int op, std::int64_t lin) {
  std::int64_t off = l.offsets[op];
  for (int d = l.rank - 1; d >= 0; --d) {
    const std::int64_t e = l.shape[d];
    const std::int64_t i = lin % e;
    lin /= e;
    off += i * l.strides[op][d];
  }
  return off;
}

// The current device's compute capability as major * 10 + minor (8.6 is
// 86); 0 for a device that cannot be asked, which then takes no path that
// needs a capability.
inline int device_capability() {
  int dev = 0, major = 0, minor = 0;
  if (cudaGetDevice(&dev) != cudaSuccess ||
      cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, dev) != cudaSuccess ||
      cudaDeviceGetAttribute(&minor, cudaDevAttrComputeCapabilityMinor, dev) != cudaSuccess) {
    (void)cudaGetLastError();
    return 0;
  }
  return major * 10 + minor;
}

// Grid for a grid-stride loop over n items at `threads` per block.
inline unsigned grid_for(std::int64_t n, int threads) {
  const std::int64_t blocks = (n + threads - 1) / threads;
  return static_cast<unsigned>(blocks < 1 ? 1 : (blocks > (1 << 20) ? (1 << 20) : blocks));
}

template <class T>
inline T* data_of(const Tensor& t) {
  return static_cast<T*>(t.storage()->data());
}

// ---------------------------------------------------------------------------
// D += A B for one 16x8 tile, k = 16: a0..a3 hold A (16x16, row-major
// fragments), b0, b1 B (16x8, column fragments), c the f32 accumulators.
__device__ __forceinline__ void mma16816(float c[4], std::uint32_t a0, std::uint32_t a1, std::uint32_t a2,
                                         std::uint32_t a3, std::uint32_t b0, std::uint32_t b1) {
#if __CUDA_ARCH__ >= 800
  asm volatile(
      "mma.sync.aligned.m16n8k16.row.col.f32.f16.f16.f32 {%0,%1,%2,%3}, {%4,%5,%6,%7}, {%8,%9}, {%0,%1,%2,%3};\n"
      : "+f"(c[0]), "+f"(c[1]), "+f"(c[2]), "+f"(c[3])
      : "r"(a0), "r"(a1), "r"(a2), "r"(a3), "r"(b0), "r"(b1));
#else
  // Turing: two k = 8 steps (the first uses columns 0..7 of A and rows 0..7
  // of B, the second the rest).
  asm volatile("mma.sync.aligned.m16n8k8.row.col.f32.f16.f16.f32 {%0,%1,%2,%3}, {%4,%5}, {%6}, {%0,%1,%2,%3};\n"
               : "+f"(c[0]), "+f"(c[1]), "+f"(c[2]), "+f"(c[3])
               : "r"(a0), "r"(a1), "r"(b0));
  asm volatile("mma.sync.aligned.m16n8k8.row.col.f32.f16.f16.f32 {%0,%1,%2,%3}, {%4,%5}, {%6}, {%0,%1,%2,%3};\n"
               : "+f"(c[0]), "+f"(c[1]), "+f"(c[2]), "+f"(c[3])
               : "r"(a2), "r"(a3), "r"(b1));
#endif
}

// The same with bf16 inputs (compute capability 8.0 on; the host launches
// bf16 products only there).
__device__ __forceinline__ void mma16816_bf16(float c[4], std::uint32_t a0, std::uint32_t a1, std::uint32_t a2,
                                              std::uint32_t a3, std::uint32_t b0, std::uint32_t b1) {
#if __CUDA_ARCH__ >= 800
  asm volatile(
      "mma.sync.aligned.m16n8k16.row.col.f32.bf16.bf16.f32 {%0,%1,%2,%3}, {%4,%5,%6,%7}, {%8,%9}, {%0,%1,%2,%3};\n"
      : "+f"(c[0]), "+f"(c[1]), "+f"(c[2]), "+f"(c[3])
      : "r"(a0), "r"(a1), "r"(a2), "r"(a3), "r"(b0), "r"(b1));
#else
  __trap();
#endif
}

// v as the sum of P parts of E (the leading one first); a non-finite v is
// its leading part alone.
template <class E, int P>
__device__ __forceinline__ void split_parts(float v, std::uint16_t (&part)[P]) {
#pragma unroll
  for (int i = 0; i < P; ++i) {
    std::uint16_t bits;
    float back;
    if constexpr (std::is_same_v<E, __half>) {
      const __half h = __float2half_rn(v);
      bits = __half_as_ushort(h);
      back = __half2float(h);
    } else {
      bits = __bfloat16_as_ushort(__float2bfloat16_rn(v));
      back = __uint_as_float(std::uint32_t{bits} << 16);
    }
    part[i] = bits;
    v = __fsub_rn(v, back);
    if (!isfinite(v)) v = 0.0f;
  }
}

// Element conversions with the CPU back end's bits (tensor/dtype.hpp and the
// CPU loads and stores): 16-bit floats rounded to nearest even with the same
// NaN payloads, float -> integer dropping the fraction and saturating, f64 ->
// 16-bit through f32, integers wrapping into u8/u32.

// A NaN keeps its sign and payload (the CPU's widening); the conversion
// instruction would make every NaN the canonical positive one.
__device__ __forceinline__ float d_f16_to_f32(std::uint16_t h) {
  const float f = __half2float(__ushort_as_half(h));
  if (f != f)
    return __uint_as_float((static_cast<std::uint32_t>(h & 0x8000u) << 16) | 0x7f800000u |
                           (static_cast<std::uint32_t>(h & 0x3ffu) << 13));
  return f;
}

// Round to nearest even with the conversion instruction; a NaN keeps its
// sign and becomes the quiet 0x7e00 pattern, as the CPU's narrowing does.
__device__ __forceinline__ std::uint16_t d_f32_to_f16(float f) {
  if (f != f) return static_cast<std::uint16_t>(((__float_as_uint(f) >> 16) & 0x8000u) | 0x7e00u);
  return __half_as_ushort(__float2half_rn(f));
}

__device__ __forceinline__ float d_bf16_to_f32(std::uint16_t b) {
  return __uint_as_float(static_cast<std::uint32_t>(b) << 16);
}

__device__ __forceinline__ std::uint16_t d_f32_to_bf16(float f) {
  const std::uint32_t x = __float_as_uint(f);
  if ((x & 0x7fffffffu) > 0x7f800000u) return static_cast<std::uint16_t>(((x >> 16) & 0x8000u) | 0x7fc0u);
  const std::uint32_t rounding = 0x7fffu + ((x >> 16) & 1u);
  return static_cast<std::uint16_t>((x + rounding) >> 16);
}

// N (1, 2, 4 or 8) consecutive f32 / f16 / bf16 elements from element e of
// base, in one access of N elements' bytes (two of 16 for eight f32; the
// address aligned to it), as f32; and back, with one rounding. The stores go
// through __stwb (the default write-back policy), which keeps each one a
// single vector store: the compiler otherwise splits some into 4-byte
// stores where the values come from branches (a group_norm plane's f32
// stores and 16-bit packing), a quarter of each request's sectors used.
template <DType D, int N>
__device__ __forceinline__ void ld_vec(const void* base, std::int64_t e, float (&v)[N]) {
  static_assert(N == 1 || N == 2 || N == 4 || N == 8);
  if constexpr (D == DType::F32) {
    const float* f = static_cast<const float*>(base) + e;
    if constexpr (N == 1) {
      v[0] = *f;
    } else if constexpr (N == 2) {
      const float2 a = *reinterpret_cast<const float2*>(f);
      v[0] = a.x, v[1] = a.y;
    } else {
      const float4* p = reinterpret_cast<const float4*>(f);
#pragma unroll
      for (int j = 0; j < N / 4; ++j) {
        const float4 a = p[j];
        v[4 * j] = a.x, v[4 * j + 1] = a.y, v[4 * j + 2] = a.z, v[4 * j + 3] = a.w;
      }
    }
  } else {
    const std::uint16_t* p = static_cast<const std::uint16_t*>(base) + e;
    auto widen = [](std::uint16_t h) { return D == DType::F16 ? d_f16_to_f32(h) : d_bf16_to_f32(h); };
    if constexpr (N == 1) {
      v[0] = widen(*p);
    } else {
      std::uint32_t w[N / 2];
      if constexpr (N == 8) {
        const uint4 q = *reinterpret_cast<const uint4*>(p);
        w[0] = q.x, w[1] = q.y, w[2] = q.z, w[3] = q.w;
      } else if constexpr (N == 4) {
        const uint2 q = *reinterpret_cast<const uint2*>(p);
        w[0] = q.x, w[1] = q.y;
      } else {
        w[0] = *reinterpret_cast<const std::uint32_t*>(p);
      }
#pragma unroll
      for (int j = 0; j < N / 2; ++j) {
        v[2 * j] = widen(static_cast<std::uint16_t>(w[j] & 0xffffu));
        v[2 * j + 1] = widen(static_cast<std::uint16_t>(w[j] >> 16));
      }
    }
  }
}

template <DType D, int N>
__device__ __forceinline__ void st_vec(void* base, std::int64_t e, const float (&v)[N]) {
  static_assert(N == 1 || N == 2 || N == 4 || N == 8);
  if constexpr (D == DType::F32) {
    float* f = static_cast<float*>(base) + e;
    if constexpr (N == 1) {
      *f = v[0];
    } else if constexpr (N == 2) {
      __stwb(reinterpret_cast<float2*>(f), make_float2(v[0], v[1]));
    } else {
      float4* p = reinterpret_cast<float4*>(f);
#pragma unroll
      for (int j = 0; j < N / 4; ++j) __stwb(p + j, make_float4(v[4 * j], v[4 * j + 1], v[4 * j + 2], v[4 * j + 3]));
    }
  } else {
    auto narrow = [](float x) -> std::uint32_t { return D == DType::F16 ? d_f32_to_f16(x) : d_f32_to_bf16(x); };
    std::uint16_t* p = static_cast<std::uint16_t*>(base) + e;
    if constexpr (N == 1) {
      *p = static_cast<std::uint16_t>(narrow(v[0]));
    } else {
      std::uint32_t w[N / 2];
#pragma unroll
      for (int j = 0; j < N / 2; ++j) w[j] = narrow(v[2 * j]) | (narrow(v[2 * j + 1]) << 16);
      if constexpr (N == 8) __stwb(reinterpret_cast<uint4*>(p), make_uint4(w[0], w[1], w[2], w[3]));
      else if constexpr (N == 4) __stwb(reinterpret_cast<uint2*>(p), make_uint2(w[0], w[1]));
      else *reinterpret_cast<std::uint32_t*>(p) = w[0];
    }
  }
}

// The integer range of the saturating conversions (std::numeric_limits is
// host-only for nvcc).
template <class I>
struct IntRange;
template <>
struct IntRange<std::uint8_t> {
  static constexpr std::uint8_t lo = 0, hi = 255;
};
template <>
struct IntRange<std::uint32_t> {
  static constexpr std::uint32_t lo = 0, hi = 4294967295u;
};
template <>
struct IntRange<std::int64_t> {
  static constexpr std::int64_t lo = -9223372036854775807LL - 1, hi = 9223372036854775807LL;
};

template <class I>
__device__ __forceinline__ I d_saturate(double v) {
  if (!(v == v)) return 0;
  constexpr double lo = static_cast<double>(IntRange<I>::lo);
  constexpr double hi = static_cast<double>(IntRange<I>::hi);
  if (v <= lo) return IntRange<I>::lo;
  if (v >= hi) return IntRange<I>::hi;
  return static_cast<I>(v);
}

// Dtype codes as kernels see them (the enum's values).
__device__ __forceinline__ float ld_f32(DType dt, const void* base, std::int64_t i) {
  switch (dt) {
    case DType::F32: return static_cast<const float*>(base)[i];
    case DType::F16: return d_f16_to_f32(static_cast<const std::uint16_t*>(base)[i]);
    case DType::BF16: return d_bf16_to_f32(static_cast<const std::uint16_t*>(base)[i]);
    case DType::F64: return static_cast<float>(static_cast<const double*>(base)[i]);
    case DType::U8: return static_cast<float>(static_cast<const std::uint8_t*>(base)[i]);
    case DType::U32: return static_cast<float>(static_cast<const std::uint32_t*>(base)[i]);
    case DType::I64: return static_cast<float>(static_cast<const std::int64_t*>(base)[i]);
    case DType::F8E4M3: return d_bf16_to_f32(f8_to_bf16_bits(static_cast<const std::uint8_t*>(base)[i], true));
    case DType::F8E5M2: return d_bf16_to_f32(f8_to_bf16_bits(static_cast<const std::uint8_t*>(base)[i], false));
    default: return 0.0f;
  }
}

__device__ __forceinline__ double ld_f64(DType dt, const void* base, std::int64_t i) {
  switch (dt) {
    case DType::F64: return static_cast<const double*>(base)[i];
    case DType::F32: return static_cast<const float*>(base)[i];
    case DType::F16: return d_f16_to_f32(static_cast<const std::uint16_t*>(base)[i]);
    case DType::BF16: return d_bf16_to_f32(static_cast<const std::uint16_t*>(base)[i]);
    case DType::U8: return static_cast<const std::uint8_t*>(base)[i];
    case DType::U32: return static_cast<const std::uint32_t*>(base)[i];
    case DType::I64: return static_cast<double>(static_cast<const std::int64_t*>(base)[i]);
    case DType::F8E4M3: return d_bf16_to_f32(f8_to_bf16_bits(static_cast<const std::uint8_t*>(base)[i], true));
    case DType::F8E5M2: return d_bf16_to_f32(f8_to_bf16_bits(static_cast<const std::uint8_t*>(base)[i], false));
    default: return 0.0;
  }
}

__device__ __forceinline__ std::int64_t ld_i64(DType dt, const void* base, std::int64_t i) {
  switch (dt) {
    case DType::I64: return static_cast<const std::int64_t*>(base)[i];
    case DType::U32: return static_cast<const std::uint32_t*>(base)[i];
    case DType::U8: return static_cast<const std::uint8_t*>(base)[i];
    case DType::F64: return d_saturate<std::int64_t>(static_cast<const double*>(base)[i]);
    case DType::F32: return d_saturate<std::int64_t>(static_cast<const float*>(base)[i]);
    case DType::F16: return d_saturate<std::int64_t>(d_f16_to_f32(static_cast<const std::uint16_t*>(base)[i]));
    case DType::BF16: return d_saturate<std::int64_t>(d_bf16_to_f32(static_cast<const std::uint16_t*>(base)[i]));
    default: return 0;
  }
}

__device__ __forceinline__ void st_f32(DType dt, void* base, std::int64_t i, float v) {
  switch (dt) {
    case DType::F32: static_cast<float*>(base)[i] = v; return;
    case DType::F16: static_cast<std::uint16_t*>(base)[i] = d_f32_to_f16(v); return;
    case DType::BF16: static_cast<std::uint16_t*>(base)[i] = d_f32_to_bf16(v); return;
    case DType::F64: static_cast<double*>(base)[i] = v; return;
    case DType::U8: static_cast<std::uint8_t*>(base)[i] = d_saturate<std::uint8_t>(v); return;
    case DType::U32: static_cast<std::uint32_t*>(base)[i] = d_saturate<std::uint32_t>(v); return;
    case DType::I64: static_cast<std::int64_t*>(base)[i] = d_saturate<std::int64_t>(v); return;
    default: return;
  }
}

__device__ __forceinline__ void st_f64(DType dt, void* base, std::int64_t i, double v) {
  switch (dt) {
    case DType::F64: static_cast<double*>(base)[i] = v; return;
    case DType::F32: static_cast<float*>(base)[i] = static_cast<float>(v); return;
    case DType::F16: static_cast<std::uint16_t*>(base)[i] = d_f32_to_f16(static_cast<float>(v)); return;
    case DType::BF16: static_cast<std::uint16_t*>(base)[i] = d_f32_to_bf16(static_cast<float>(v)); return;
    case DType::U8: static_cast<std::uint8_t*>(base)[i] = d_saturate<std::uint8_t>(v); return;
    case DType::U32: static_cast<std::uint32_t*>(base)[i] = d_saturate<std::uint32_t>(v); return;
    case DType::I64: static_cast<std::int64_t*>(base)[i] = d_saturate<std::int64_t>(v); return;
    default: return;
  }
}

__device__ __forceinline__ void st_i64(DType dt, void* base, std::int64_t i, std::int64_t v) {
  switch (dt) {
    case DType::I64: static_cast<std::int64_t*>(base)[i] = v; return;
    case DType::U32: static_cast<std::uint32_t*>(base)[i] = static_cast<std::uint32_t>(v); return;
    case DType::U8: static_cast<std::uint8_t*>(base)[i] = static_cast<std::uint8_t>(v); return;
    case DType::F64: static_cast<double*>(base)[i] = static_cast<double>(v); return;
    case DType::F32: static_cast<float*>(base)[i] = static_cast<float>(v); return;
    case DType::F16: static_cast<std::uint16_t*>(base)[i] = d_f32_to_f16(static_cast<float>(v)); return;
    case DType::BF16: static_cast<std::uint16_t*>(base)[i] = d_f32_to_bf16(static_cast<float>(v)); return;
    default: return;
  }
}

// Calls f with the dtype as a compile-time constant, for the float types the
// vector kernels are instantiated for; an error names any other.
template <class F>
Status by_dtype(DType dt, F f) {
  switch (dt) {
    case DType::F32: f(std::integral_constant<DType, DType::F32>{}); break;
    case DType::F16: f(std::integral_constant<DType, DType::F16>{}); break;
    case DType::BF16: f(std::integral_constant<DType, DType::BF16>{}); break;
    default: return zelv::err("no vector kernel for " + std::string(dtype_name(dt)));
  }
  return {};
}

}  // namespace zelv_tensor::cuda
