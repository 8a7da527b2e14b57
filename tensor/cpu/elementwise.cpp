// The CPU back end's elementwise operations (as cuda/elementwise.cu is the
// CUDA one's): strided copies and dtype conversions, fills and ranges,
// unary and binary arithmetic, reductions, random numbers. Every loop walks
// its operands with the shared stride walker (tensor/walk.hpp) and sums in
// an order fixed by the shape, so results do not change with the threads.
#include "tensor/cpu/cpu_backend.hpp"
#include "tensor/cpu/quant_kernels.hpp"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>

#include "tensor/cpu/common.hpp"
#include "tensor/cpu/simd.hpp"

namespace zelv_tensor {
namespace cpu {

// ---------------------------------------------------------------------------
// Copies and conversions

namespace {

template <class T>
void copy_strided(const Walk& w, std::int64_t n, std::uint8_t* dst_base, const std::uint8_t* src_base) {
  parallel_for(n, 1 << 16, [&](std::int64_t b, std::int64_t e) {
    walk_range(w, b, e, [&](const std::int64_t* off, std::int64_t len, const std::int64_t* st, std::int64_t) {
      T* d = reinterpret_cast<T*>(dst_base) + off[0];
      const T* s = reinterpret_cast<const T*>(src_base) + off[1];
      if (st[0] == 1 && st[1] == 1) {
        std::memcpy(d, s, static_cast<std::size_t>(len) * sizeof(T));
      } else {
        for (std::int64_t i = 0; i < len; ++i) d[i * st[0]] = s[i * st[1]];
      }
    });
  });
}

}  // namespace

Status CpuBackend::copy_into(const Tensor& dst, const Tensor& src) {
  if (dst.shape() != src.shape() || dst.dtype() != src.dtype()) return zelv::err("copy_into: layout mismatch");
  if (is_quantized(src.dtype())) {
    if (!dst.is_contiguous() || !src.is_contiguous()) return zelv::err("copy_into: quantized tensors must be contiguous");
    const auto bytes = *dtype_storage_bytes(src.dtype(), static_cast<std::uint64_t>(src.numel()));
    const auto bo = *dtype_storage_bytes(src.dtype(), static_cast<std::uint64_t>(src.offset()));
    const auto bd = *dtype_storage_bytes(dst.dtype(), static_cast<std::uint64_t>(dst.offset()));
    std::memcpy(base_bytes(dst) + bd, base_bytes(src) + bo, bytes);
    return {};
  }
  Walk w = make_walk(src.shape(), {&dst, &src});
  const auto n = src.numel();
  switch (dtype_size(src.dtype())) {
    case 1: copy_strided<std::uint8_t>(w, n, base_bytes(dst), base_bytes(src)); break;
    case 2: copy_strided<std::uint16_t>(w, n, base_bytes(dst), base_bytes(src)); break;
    case 4: copy_strided<std::uint32_t>(w, n, base_bytes(dst), base_bytes(src)); break;
    case 8: copy_strided<std::uint64_t>(w, n, base_bytes(dst), base_bytes(src)); break;
    default: return zelv::err("copy_into: unsupported dtype");
  }
  return {};
}

Result<Tensor> CpuBackend::cast(const Tensor& src, DType dtype) {
  ZELV_TRY(Tensor out, new_tensor(src.shape(), dtype));
  if (src.dtype() == dtype) {
    ZELV_CHECK(copy_into(out, src));
    return out;
  }
  if (is_quantized(src.dtype()) || is_quantized(dtype)) {
    // Blocks to floats (dequantize) and floats to blocks (quantize).
    if ((is_quantized(src.dtype()) && is_float(dtype)) || (is_float(src.dtype()) && is_quantized(dtype)))
      return cast_quantized(src, dtype);
    return zelv::err("to_dtype: no conversion between " + std::string(dtype_name(src.dtype())) + " and " +
                     std::string(dtype_name(dtype)));
  }
  const DType sd = src.dtype();
  void* ob = out.storage()->data();
  const void* sb = src.storage()->data();
  if (is_f8(sd) && dtype == DType::BF16 && src.is_contiguous()) {
    // The widening of a weight for a product: one lookup per element.
    const std::uint16_t* table = f8_bf16_table(sd);
    const auto* in = static_cast<const std::uint8_t*>(sb) + src.offset();
    auto* o = static_cast<std::uint16_t*>(ob);
    parallel_for(src.numel(), 1 << 16, [&](std::int64_t b, std::int64_t e) {
      for (std::int64_t i = b; i < e; ++i) o[i] = table[in[i]];
    });
    return out;
  }
  if (src.is_contiguous() && (sd == DType::F32 || dtype == DType::F32) &&
      (sd == DType::F16 || sd == DType::BF16 || dtype == DType::F16 || dtype == DType::BF16)) {
    // Dense f32 <-> 16-bit: convert the arrays directly.
    parallel_for(src.numel(), 1 << 15, [&](std::int64_t b, std::int64_t e) {
      if (sd == DType::F32) store_f32(dtype, ob, b, e - b, static_cast<const float*>(sb) + src.offset() + b);
      else load_f32(sd, sb, src.offset() + b, 1, e - b, static_cast<float*>(ob) + b);
    });
    return out;
  }
  Walk w = make_walk(src.shape(), {&src});
  // Integer <-> integer and f64 sources keep full precision through i64/f64.
  const bool via_i64 = !is_float(sd) && !is_float(dtype);
  const bool via_f64 = !via_i64 && (sd == DType::F64 || dtype == DType::F64 || sd == DType::U32 || sd == DType::I64);
  parallel_for(src.numel(), 1 << 15, [&](std::int64_t b, std::int64_t e) {
    alignas(64) float bf[512];
    alignas(64) double bd[512];
    alignas(64) std::int64_t bi[512];
    walk_range(w, b, e, [&](const std::int64_t* off, std::int64_t len, const std::int64_t* st, std::int64_t lin) {
      for (std::int64_t i = 0; i < len; i += 512) {
        const std::int64_t m = std::min<std::int64_t>(512, len - i);
        if (via_i64) {
          load_i64(sd, sb, off[0] + i * st[0], st[0], m, bi);
          store_i64(dtype, ob, lin + i, m, bi);
        } else if (via_f64) {
          load_f64(sd, sb, off[0] + i * st[0], st[0], m, bd);
          store_f64(dtype, ob, lin + i, m, bd);
        } else {
          load_f32(sd, sb, off[0] + i * st[0], st[0], m, bf);
          store_f32(dtype, ob, lin + i, m, bf);
        }
      }
    });
  });
  return out;
}

Result<Tensor> CpuBackend::fill(const Shape& shape, DType dtype, double value) {
  ZELV_TRY(Tensor out, new_tensor(shape, dtype));
  const std::int64_t n = shape.numel();
  void* ob = out.storage()->data();
  if (value == 0.0 && !std::signbit(value)) {
    std::memset(ob, 0, out.storage()->bytes());
    return out;
  }
  double one = value;
  std::uint8_t pattern[8];
  store_f64(dtype, pattern, 0, 1, &one);
  const std::size_t es = dtype_size(dtype);
  auto* p = static_cast<std::uint8_t*>(ob);
  parallel_for(n, 1 << 16, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t i = b; i < e; ++i) std::memcpy(p + static_cast<std::size_t>(i) * es, pattern, es);
  });
  return out;
}

Result<Tensor> CpuBackend::arange(std::int64_t count, double start, double step, DType dtype) {
  ZELV_TRY(Tensor out, new_tensor(Shape{count}, dtype));
  void* ob = out.storage()->data();
  double buf[256];
  for (std::int64_t i = 0; i < count; i += 256) {
    const std::int64_t m = std::min<std::int64_t>(256, count - i);
    for (std::int64_t j = 0; j < m; ++j) buf[j] = start + static_cast<double>(i + j) * step;
    store_f64(dtype, ob, i, m, buf);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Elementwise

namespace {

constexpr double kSqrt2OverPi = 0.7978845608028654;
constexpr double kInvSqrt2 = 0.7071067811865476;

// SiLU and the GELU forms of one element; -inf gives -0 (the limit, where
// the formulas would give -inf * 0). Neither GELU form cancels in the
// negative tail: the erf form is x Phi(x) from erfc in double, and the tanh
// form x (1 + tanh u) / 2 is written x / (1 + exp(-2u)), which is the same
// function without the 1 + tanh(u) that loses every digit as tanh(u) nears -1.
template <class T>
T gelu_like(UnaryOp op, T x) {
  if (x == -std::numeric_limits<T>::infinity()) return T(-0.0);
  switch (op) {
    case UnaryOp::Silu: return x / (T(1) + std::exp(-x));
    case UnaryOp::QuickGelu: return x / (T(1) + std::exp(T(-1.702) * x));
    case UnaryOp::GeluErf: return static_cast<T>(0.5 * static_cast<double>(x) * std::erfc(-static_cast<double>(x) * kInvSqrt2));
    default: {
      const T u = T(kSqrt2OverPi) * (x + T(0.044715) * x * x * x);
      return x / (T(1) + std::exp(T(-2) * u));
    }
  }
}

template <class T>
void apply_unary(UnaryOp op, T* v, std::int64_t n, T p0, T p1) {
  using std::abs;
  switch (op) {
    case UnaryOp::Neg: for (std::int64_t i = 0; i < n; ++i) v[i] = -v[i]; break;
    case UnaryOp::Abs: for (std::int64_t i = 0; i < n; ++i) v[i] = std::abs(v[i]); break;
    case UnaryOp::Exp: for (std::int64_t i = 0; i < n; ++i) v[i] = std::exp(v[i]); break;
    case UnaryOp::Log: for (std::int64_t i = 0; i < n; ++i) v[i] = std::log(v[i]); break;
    case UnaryOp::Sqrt: for (std::int64_t i = 0; i < n; ++i) v[i] = std::sqrt(v[i]); break;
    case UnaryOp::Sqr: for (std::int64_t i = 0; i < n; ++i) v[i] = v[i] * v[i]; break;
    case UnaryOp::Recip: for (std::int64_t i = 0; i < n; ++i) v[i] = T(1) / v[i]; break;
    case UnaryOp::Sin: for (std::int64_t i = 0; i < n; ++i) v[i] = std::sin(v[i]); break;
    case UnaryOp::Cos: for (std::int64_t i = 0; i < n; ++i) v[i] = std::cos(v[i]); break;
    case UnaryOp::Tanh: for (std::int64_t i = 0; i < n; ++i) v[i] = std::tanh(v[i]); break;
    case UnaryOp::Sigmoid: for (std::int64_t i = 0; i < n; ++i) v[i] = T(1) / (T(1) + std::exp(-v[i])); break;
    case UnaryOp::Relu: for (std::int64_t i = 0; i < n; ++i) v[i] = v[i] > T(0) ? v[i] : (v[i] != v[i] ? v[i] : T(0)); break;
    case UnaryOp::Silu:
    case UnaryOp::GeluErf:
    case UnaryOp::GeluTanh:
    case UnaryOp::QuickGelu:
      for (std::int64_t i = 0; i < n; ++i) v[i] = gelu_like(op, v[i]);
      break;
    case UnaryOp::Affine: for (std::int64_t i = 0; i < n; ++i) v[i] = v[i] * p0 + p1; break;
    case UnaryOp::Clamp:
      for (std::int64_t i = 0; i < n; ++i) v[i] = v[i] != v[i] ? v[i] : (v[i] < p0 ? p0 : (v[i] > p1 ? p1 : v[i]));
      break;
    case UnaryOp::Pow: for (std::int64_t i = 0; i < n; ++i) v[i] = std::pow(v[i], p0); break;
    case UnaryOp::AddScalar: for (std::int64_t i = 0; i < n; ++i) v[i] = v[i] + p0; break;
    case UnaryOp::SubScalar: for (std::int64_t i = 0; i < n; ++i) v[i] = v[i] - p0; break;
    case UnaryOp::MulScalar: for (std::int64_t i = 0; i < n; ++i) v[i] = v[i] * p0; break;
    case UnaryOp::DivScalar: for (std::int64_t i = 0; i < n; ++i) v[i] = v[i] / p0; break;
  }
}

void apply_unary_int(UnaryOp op, std::int64_t* v, std::int64_t n, std::int64_t p0, std::int64_t p1) {
  switch (op) {
    case UnaryOp::Neg: for (std::int64_t i = 0; i < n; ++i) v[i] = -v[i]; break;
    case UnaryOp::Abs: for (std::int64_t i = 0; i < n; ++i) v[i] = v[i] < 0 ? -v[i] : v[i]; break;
    case UnaryOp::Sqr: for (std::int64_t i = 0; i < n; ++i) v[i] = v[i] * v[i]; break;
    case UnaryOp::Affine: for (std::int64_t i = 0; i < n; ++i) v[i] = v[i] * p0 + p1; break;
    case UnaryOp::Clamp: for (std::int64_t i = 0; i < n; ++i) v[i] = std::min(std::max(v[i], p0), p1); break;
    case UnaryOp::AddScalar: for (std::int64_t i = 0; i < n; ++i) v[i] += p0; break;
    case UnaryOp::SubScalar: for (std::int64_t i = 0; i < n; ++i) v[i] -= p0; break;
    case UnaryOp::MulScalar: for (std::int64_t i = 0; i < n; ++i) v[i] *= p0; break;
    case UnaryOp::DivScalar:
      for (std::int64_t i = 0; i < n; ++i) v[i] = p0 == 0 ? 0 : v[i] / p0;
      break;
    case UnaryOp::Relu: for (std::int64_t i = 0; i < n; ++i) v[i] = std::max<std::int64_t>(v[i], 0); break;
    default: break;
  }
}

template <class T>
void apply_binary(BinaryOp op, T* a, const T* b, std::int64_t n) {
  switch (op) {
    case BinaryOp::Add: for (std::int64_t i = 0; i < n; ++i) a[i] = a[i] + b[i]; break;
    case BinaryOp::Sub: for (std::int64_t i = 0; i < n; ++i) a[i] = a[i] - b[i]; break;
    case BinaryOp::Mul: for (std::int64_t i = 0; i < n; ++i) a[i] = a[i] * b[i]; break;
    case BinaryOp::Div:
      if constexpr (std::is_integral_v<T>) {
        for (std::int64_t i = 0; i < n; ++i) a[i] = b[i] == 0 ? 0 : a[i] / b[i];
      } else {
        for (std::int64_t i = 0; i < n; ++i) a[i] = a[i] / b[i];
      }
      break;
    case BinaryOp::Minimum:
      for (std::int64_t i = 0; i < n; ++i) a[i] = (a[i] != a[i] || b[i] != b[i]) ? a[i] + b[i] : (b[i] < a[i] ? b[i] : a[i]);
      break;
    case BinaryOp::Maximum:
      for (std::int64_t i = 0; i < n; ++i) a[i] = (a[i] != a[i] || b[i] != b[i]) ? a[i] + b[i] : (b[i] > a[i] ? b[i] : a[i]);
      break;
  }
}

constexpr std::int64_t kBlock = 512;

}  // namespace

namespace {
// The vectorised form of an activation, if it has one.
std::optional<avx2::Gate> gate_of(UnaryOp op) {
  switch (op) {
    case UnaryOp::Silu: return avx2::Gate::Silu;
    case UnaryOp::QuickGelu: return avx2::Gate::QuickGelu;
    case UnaryOp::Sigmoid: return avx2::Gate::Sigmoid;
    case UnaryOp::GeluTanh: return avx2::Gate::GeluTanh;
    case UnaryOp::GeluErf: return avx2::Gate::GeluErf;
    default: return std::nullopt;
  }
}
}  // namespace

Result<Tensor> CpuBackend::unary(UnaryOp op, const Tensor& x, double p0, double p1) {
  ZELV_TRY(Tensor out, new_tensor(x.shape(), x.dtype()));
  Walk w = make_walk(x.shape(), {&x});
  const DType dt = x.dtype();
  const Compute c = compute_of(dt);
  const void* xb = x.storage()->data();
  void* ob = out.storage()->data();
  const std::optional<avx2::Gate> gate = has_avx2() ? gate_of(op) : std::nullopt;
  parallel_for(x.numel(), 1 << 14, [&](std::int64_t b, std::int64_t e) {
    alignas(64) float bf[kBlock];
    alignas(64) double bd[kBlock];
    alignas(64) std::int64_t bi[kBlock];
    walk_range(w, b, e, [&](const std::int64_t* off, std::int64_t len, const std::int64_t* st, std::int64_t lin) {
      if (gate && dt == DType::F32 && st[0] == 1) {
        // dense f32: straight from the input to the output
        avx2::gate(*gate, static_cast<const float*>(xb) + off[0], static_cast<float*>(ob) + lin, len);
        return;
      }
      for (std::int64_t i = 0; i < len; i += kBlock) {
        const std::int64_t m = std::min(kBlock, len - i);
        const std::int64_t so = off[0] + i * st[0];
        if (c == Compute::F32) {
          load_f32(dt, xb, so, st[0], m, bf);
          if (gate) avx2::gate(*gate, bf, bf, m);
          else apply_unary<float>(op, bf, m, static_cast<float>(p0), static_cast<float>(p1));
          store_f32(dt, ob, lin + i, m, bf);
        } else if (c == Compute::F64) {
          load_f64(dt, xb, so, st[0], m, bd);
          apply_unary<double>(op, bd, m, p0, p1);
          store_f64(dt, ob, lin + i, m, bd);
        } else {
          load_i64(dt, xb, so, st[0], m, bi);
          apply_unary_int(op, bi, m, saturate_int<std::int64_t>(p0), saturate_int<std::int64_t>(p1));
          store_i64(dt, ob, lin + i, m, bi);
        }
      }
    });
  });
  return out;
}

Result<Tensor> CpuBackend::geglu(const Tensor& a, const Tensor& g, UnaryOp gelu) {
  ZELV_TRY(Tensor out, new_tensor(a.shape(), a.dtype()));
  Walk w = make_walk(a.shape(), {&a, &g});
  const DType dt = a.dtype();
  const void* ab = a.storage()->data();
  const void* gb = g.storage()->data();
  void* ob = out.storage()->data();
  const std::optional<avx2::Gate> gate = has_avx2() ? gate_of(gelu) : std::nullopt;
  parallel_for(a.numel(), 1 << 14, [&](std::int64_t lb, std::int64_t le) {
    alignas(64) float fa[kBlock], fg[kBlock];
    alignas(64) double da[kBlock], dg[kBlock];
    walk_range(w, lb, le, [&](const std::int64_t* off, std::int64_t len, const std::int64_t* st, std::int64_t lin) {
      if (gate && dt == DType::F32 && st[0] == 1 && st[1] == 1) {
        avx2::glu(*gate, static_cast<const float*>(ab) + off[0], static_cast<const float*>(gb) + off[1],
                  static_cast<float*>(ob) + lin, len);
        return;
      }
      for (std::int64_t i = 0; i < len; i += kBlock) {
        const std::int64_t m = std::min(kBlock, len - i);
        if (dt == DType::F64) {
          load_f64(dt, ab, off[0] + i * st[0], st[0], m, da);
          load_f64(dt, gb, off[1] + i * st[1], st[1], m, dg);
          for (std::int64_t j = 0; j < m; ++j) da[j] *= gelu_like(gelu, dg[j]);
          store_f64(dt, ob, lin + i, m, da);
        } else {
          load_f32(dt, ab, off[0] + i * st[0], st[0], m, fa);
          load_f32(dt, gb, off[1] + i * st[1], st[1], m, fg);
          if (gate) {
            avx2::glu(*gate, fa, fg, fa, m);
          } else {
            for (std::int64_t j = 0; j < m; ++j) fa[j] *= gelu_like(gelu, fg[j]);
          }
          store_f32(dt, ob, lin + i, m, fa);
        }
      }
    });
  });
  return out;
}

Result<Tensor> CpuBackend::binary(BinaryOp op, const Tensor& a, const Tensor& b) {
  ZELV_TRY(Tensor out, new_tensor(a.shape(), a.dtype()));
  Walk w = make_walk(a.shape(), {&a, &b});
  const DType dt = a.dtype();
  const Compute c = compute_of(dt);
  const void* ab = a.storage()->data();
  const void* bb = b.storage()->data();
  void* ob = out.storage()->data();
  parallel_for(a.numel(), 1 << 14, [&](std::int64_t lb, std::int64_t le) {
    alignas(64) float fa[kBlock], fb[kBlock];
    alignas(64) double da[kBlock], db[kBlock];
    alignas(64) std::int64_t ia[kBlock], ib[kBlock];
    walk_range(w, lb, le, [&](const std::int64_t* off, std::int64_t len, const std::int64_t* st, std::int64_t lin) {
      if (dt == DType::F32 && st[0] == 1 && (st[1] == 1 || st[1] == 0)) {
        // dense f32 (the second operand possibly a broadcast scalar): in place
        const float* pa = static_cast<const float*>(ab) + off[0];
        const float* pb = static_cast<const float*>(bb) + off[1];
        float* po = static_cast<float*>(ob) + lin;
        if (st[1] == 0) std::fill(fb, fb + kBlock, *pb);
        for (std::int64_t i = 0; i < len; i += kBlock) {
          const std::int64_t m = std::min(kBlock, len - i);
          std::memcpy(po + i, pa + i, static_cast<std::size_t>(m) * 4);  // stays in L1 for the op
          apply_binary<float>(op, po + i, st[1] == 1 ? pb + i : fb, m);
        }
        return;
      }
      for (std::int64_t i = 0; i < len; i += kBlock) {
        const std::int64_t m = std::min(kBlock, len - i);
        const std::int64_t oa = off[0] + i * st[0], obb = off[1] + i * st[1];
        if (c == Compute::F32) {
          load_f32(dt, ab, oa, st[0], m, fa);
          if (st[1] == 0) {
            float v;
            load_f32(dt, bb, obb, 1, 1, &v);
            for (std::int64_t j = 0; j < m; ++j) fb[j] = v;
          } else {
            load_f32(dt, bb, obb, st[1], m, fb);
          }
          apply_binary<float>(op, fa, fb, m);
          store_f32(dt, ob, lin + i, m, fa);
        } else if (c == Compute::F64) {
          load_f64(dt, ab, oa, st[0], m, da);
          load_f64(dt, bb, obb, st[1], m, db);
          apply_binary<double>(op, da, db, m);
          store_f64(dt, ob, lin + i, m, da);
        } else {
          load_i64(dt, ab, oa, st[0], m, ia);
          load_i64(dt, bb, obb, st[1], m, ib);
          apply_binary<std::int64_t>(op, ia, ib, m);
          store_i64(dt, ob, lin + i, m, ia);
        }
      }
    });
  });
  return out;
}

// ---------------------------------------------------------------------------
// Reductions

namespace {

struct RedAcc {
  double s = 0;       // sum
  double best = 0;    // max/min
  std::int64_t arg = -1;
  std::int64_t isum = 0;
  std::int64_t ibest = 0;
  bool has = false;
};

}  // namespace

Result<Tensor> CpuBackend::reduce(ReduceOp op, const Tensor& x, int dim) {
  const DType dt = x.dtype();
  Shape oshape = x.shape();
  const std::int64_t R = oshape[dim];
  oshape[dim] = 1;
  const bool integer = !is_float(dt);
  DType odt = dt;
  if (op == ReduceOp::ArgMax) odt = DType::I64;
  else if (op == ReduceOp::Sum && integer) odt = DType::I64;
  ZELV_TRY(Tensor out, new_tensor(oshape, odt));
  // A view of x with the reduced dimension collapsed to index 0: walking the
  // output shape over it visits the start of every reduced run.
  Tensor xv(x.storage(), dt, oshape, x.strides(), x.offset());
  const std::int64_t rs = x.strides()[dim];
  Walk w = make_walk(oshape, {&xv});
  const void* xb = x.storage()->data();
  void* ob = out.storage()->data();
  const std::int64_t n_out = oshape.numel();
  parallel_for(n_out, std::max<std::int64_t>(1, (1 << 14) / std::max<std::int64_t>(R, 1)),
               [&](std::int64_t b, std::int64_t e) {
    std::vector<double> buf(static_cast<std::size_t>(std::min<std::int64_t>(R, 4096)));
    std::vector<std::int64_t> ibuf(integer ? buf.size() : 0);
    walk_range(w, b, e, [&](const std::int64_t* off, std::int64_t len, const std::int64_t* st, std::int64_t lin) {
      for (std::int64_t j = 0; j < len; ++j) {
        const std::int64_t base = off[0] + j * st[0];
        RedAcc acc;
        for (std::int64_t r0 = 0; r0 < R; r0 += 4096) {
          const std::int64_t m = std::min<std::int64_t>(4096, R - r0);
          if (integer) {
            load_i64(dt, xb, base + r0 * rs, rs, m, ibuf.data());
            for (std::int64_t i = 0; i < m; ++i) {
              const std::int64_t v = ibuf[static_cast<std::size_t>(i)];
              acc.isum += v;
              if (!acc.has || (op == ReduceOp::Min ? v < acc.ibest : v > acc.ibest)) {
                acc.ibest = v;
                acc.arg = r0 + i;
                acc.has = true;
              }
            }
          } else {
            load_f64(dt, xb, base + r0 * rs, rs, m, buf.data());
            for (std::int64_t i = 0; i < m; ++i) {
              const double v = buf[static_cast<std::size_t>(i)];
              acc.s += v;
              if (!acc.has) {
                acc.best = v;
                acc.arg = r0 + i;
                acc.has = true;
              } else if (acc.best == acc.best) {  // once NaN, stays NaN
                if (v != v || (op == ReduceOp::Min ? v < acc.best : v > acc.best)) {
                  acc.best = v;
                  acc.arg = r0 + i;
                }
              }
            }
          }
        }
        const std::int64_t o = lin + j;
        if (op == ReduceOp::ArgMax) {
          std::int64_t a = std::max<std::int64_t>(acc.arg, 0);
          store_i64(odt, ob, o, 1, &a);
        } else if (integer) {
          std::int64_t v = op == ReduceOp::Sum ? acc.isum : acc.ibest;
          store_i64(odt, ob, o, 1, &v);
        } else {
          double v = op == ReduceOp::Sum ? acc.s
                     : op == ReduceOp::Mean ? (R ? acc.s / static_cast<double>(R) : std::nan(""))
                                            : acc.best;
          if (dt != DType::F64 && (op == ReduceOp::Sum || op == ReduceOp::Mean)) {
            // f32 result of an f64 accumulation
            float f = static_cast<float>(v);
            store_f32(odt, ob, o, 1, &f);
          } else {
            store_f64(odt, ob, o, 1, &v);
          }
        }
      }
    });
  });
  return out;
}

// ---------------------------------------------------------------------------
// Random numbers: Philox4x32-10 (see tensor/random.hpp for the stream layout)

namespace {

inline void philox(std::uint64_t seed, std::uint64_t ctr, std::uint32_t out[4]) {
  std::uint32_t k0 = static_cast<std::uint32_t>(seed), k1 = static_cast<std::uint32_t>(seed >> 32);
  std::uint32_t c0 = static_cast<std::uint32_t>(ctr), c1 = static_cast<std::uint32_t>(ctr >> 32), c2 = 0, c3 = 0;
  for (int r = 0; r < 10; ++r) {
    if (r) {
      k0 += 0x9E3779B9u;
      k1 += 0xBB67AE85u;
    }
    const std::uint64_t p0 = static_cast<std::uint64_t>(0xD2511F53u) * c0;
    const std::uint64_t p1 = static_cast<std::uint64_t>(0xCD9E8D57u) * c2;
    const std::uint32_t n0 = static_cast<std::uint32_t>(p1 >> 32) ^ c1 ^ k0;
    const std::uint32_t n2 = static_cast<std::uint32_t>(p0 >> 32) ^ c3 ^ k1;
    c1 = static_cast<std::uint32_t>(p1);
    c3 = static_cast<std::uint32_t>(p0);
    c0 = n0;
    c2 = n2;
  }
  out[0] = c0;
  out[1] = c1;
  out[2] = c2;
  out[3] = c3;
}

inline std::uint64_t u53(std::uint32_t lo, std::uint32_t hi) {
  return (static_cast<std::uint64_t>(hi) << 21) | (lo >> 11);
}

constexpr double k2Pow53Inv = 1.0 / 9007199254740992.0;

}  // namespace

Result<Tensor> CpuBackend::random_normal_at(const Shape& shape, DType dtype, double mean, double std,
                                            std::uint64_t seed, std::uint64_t off0) {
  ZELV_TRY(Tensor out, new_tensor(shape, dtype));
  const std::int64_t n = shape.numel();
  const std::uint64_t blocks = static_cast<std::uint64_t>((n + 1) / 2);
  void* ob = out.storage()->data();
  parallel_for(static_cast<std::int64_t>(blocks), 4096, [&](std::int64_t b, std::int64_t e) {
    double buf[512];
    for (std::int64_t j0 = b; j0 < e; j0 += 256) {
      const std::int64_t j1 = std::min(e, j0 + 256);
      for (std::int64_t j = j0; j < j1; ++j) {
        std::uint32_t w[4];
        philox(seed, off0 + static_cast<std::uint64_t>(j), w);
        const double u1 = static_cast<double>(u53(w[0], w[1]) + 1) * k2Pow53Inv;
        const double u2 = static_cast<double>(u53(w[2], w[3])) * k2Pow53Inv;
        const double r = std::sqrt(-2.0 * std::log(u1));
        const double a = 6.283185307179586 * u2;
        buf[2 * (j - j0)] = mean + std * (r * std::cos(a));
        buf[2 * (j - j0) + 1] = mean + std * (r * std::sin(a));
      }
      const std::int64_t first = 2 * j0;
      const std::int64_t count = std::min<std::int64_t>(2 * (j1 - j0), n - first);
      store_f64(dtype, ob, first, count, buf);
    }
  });
  return out;
}

// The largest value of `dtype` below hi (toward lo), which replaces a
// uniform draw that rounded up to hi.
double uniform_below_hi(DType dtype, double lo, double hi) {
  double below_hi = hi;
  double h = hi;
  std::uint8_t tmp[8];
  store_f64(dtype, tmp, 0, 1, &h);
  double back;
  load_f64(dtype, tmp, 0, 1, 1, &back);
  // step down one unit of the dtype
  if (dtype == DType::F64) below_hi = std::nextafter(hi, lo);
  else if (dtype == DType::F32) below_hi = std::nextafter(static_cast<float>(back), static_cast<float>(lo));
  else {
    std::uint16_t bits;
    std::memcpy(&bits, tmp, 2);
    const bool neg = (bits & 0x8000u) != 0;
    const bool toward_lo = lo < hi;
    bits = static_cast<std::uint16_t>((neg != toward_lo) ? bits - 1 : bits + 1);
    std::memcpy(tmp, &bits, 2);
    load_f64(dtype, tmp, 0, 1, 1, &below_hi);
  }
  return below_hi;
}

Result<Tensor> CpuBackend::random_uniform(const Shape& shape, DType dtype, double lo, double hi) {
  ZELV_TRY(Tensor out, new_tensor(shape, dtype));
  const std::int64_t n = shape.numel();
  const std::uint64_t blocks = static_cast<std::uint64_t>((n + 1) / 2);
  const auto reserved = stream_.reserve(blocks);
  const auto seed = reserved.first;
  const auto off0 = reserved.second;
  void* ob = out.storage()->data();
  const double below_hi = uniform_below_hi(dtype, lo, hi);
  parallel_for(static_cast<std::int64_t>(blocks), 4096, [&](std::int64_t b, std::int64_t e) {
    double buf[512];
    for (std::int64_t j0 = b; j0 < e; j0 += 256) {
      const std::int64_t j1 = std::min(e, j0 + 256);
      for (std::int64_t j = j0; j < j1; ++j) {
        std::uint32_t w[4];
        philox(seed, off0 + static_cast<std::uint64_t>(j), w);
        buf[2 * (j - j0)] = lo + (hi - lo) * (static_cast<double>(u53(w[0], w[1])) * k2Pow53Inv);
        buf[2 * (j - j0) + 1] = lo + (hi - lo) * (static_cast<double>(u53(w[2], w[3])) * k2Pow53Inv);
      }
      const std::int64_t first = 2 * j0;
      const std::int64_t count = std::min<std::int64_t>(2 * (j1 - j0), n - first);
      std::uint8_t* o = static_cast<std::uint8_t*>(ob);
      store_f64(dtype, o, first, count, buf);
      // Replace values that rounded up to hi.
      if (hi > lo) {
        for (std::int64_t i = 0; i < count; ++i) {
          double v;
          load_f64(dtype, ob, first + i, 1, 1, &v);
          if (v >= hi) store_f64(dtype, ob, first + i, 1, &below_hi);
        }
      }
    }
  });
  return out;
}

}  // namespace cpu
}  // namespace zelv_tensor

namespace zelv_tensor::cpu {

Result<Tensor> CpuBackend::quantized_linear(const Tensor& x, const Tensor& w, const Tensor* bias) {
  count_flops(2.0 * static_cast<double>(x.numel()) * static_cast<double>(w.dim(0)));
  return cpu::quantized_linear(x, w, bias);
}
Result<Tensor> CpuBackend::dequantize_rows(const Tensor& table, std::span<const std::int64_t> rows) {
  return cpu::dequantize_rows(table, rows);
}

}  // namespace zelv_tensor::cpu
