// Creation, reading back, conversion, views and layout.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "tensor/front.hpp"

namespace zelv_tensor {

using detail::str;

namespace {

Status check_shape(const Shape& s, std::string_view op) {
  std::int64_t n = 1;
  for (int i = 0; i < s.rank(); ++i) {
    if (s[i] < 0) return zelv::err(str(op) + ": negative extent in " + s.to_string());
    if (s[i] != 0 && __builtin_mul_overflow(n, s[i], &n))
      return zelv::err(str(op) + ": shape " + s.to_string() + " has too many elements");
  }
  if (n > (std::int64_t{1} << 56)) return zelv::err(str(op) + ": shape " + s.to_string() + " has too many elements");
  return {};
}

Status check_plain_dtype(DType dt, std::string_view op) {
  if (is_quantized(dt)) return zelv::err(str(op) + ": unsupported dtype " + str(dtype_name(dt)) + " (quantized)");
  if (is_f8(dt)) return zelv::err(str(op) + ": unsupported dtype " + str(dtype_name(dt)) + " (8-bit float)");
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// Creation

Result<Tensor> empty(const Shape& shape, DType dtype, Device device) {
  ZELV_CHECK(check_shape(shape, "empty"));
  ZELV_TRY(Backend * be, backend_for(device));
  auto bytes = dtype_storage_bytes(dtype, static_cast<std::uint64_t>(shape.numel()));
  if (!bytes) return zelv::err("empty: shape " + shape.to_string() + " does not fit dtype " + str(dtype_name(dtype)));
  ZELV_TRY(auto st, be->allocate(*bytes));
  return Tensor(std::move(st), dtype, shape, contiguous_strides(shape), 0);
}

Result<Tensor> full(const Shape& shape, double value, DType dtype, Device device) {
  ZELV_CHECK(check_shape(shape, "full"));
  ZELV_CHECK(check_plain_dtype(dtype, "full"));
  ZELV_TRY(Backend * be, backend_for(device));
  return be->fill(shape, dtype, value);
}
Result<Tensor> zeros(const Shape& shape, DType dtype, Device device) { return full(shape, 0.0, dtype, device); }
Result<Tensor> ones(const Shape& shape, DType dtype, Device device) { return full(shape, 1.0, dtype, device); }
Result<Tensor> zeros_like(const Tensor& t) {
  ZELV_CHECK(detail::need(t, "zeros_like"));
  return zeros(t.shape(), t.dtype(), t.device());
}
Result<Tensor> ones_like(const Tensor& t) {
  ZELV_CHECK(detail::need(t, "ones_like"));
  return ones(t.shape(), t.dtype(), t.device());
}
Result<Tensor> full_like(const Tensor& t, double value) {
  ZELV_CHECK(detail::need(t, "full_like"));
  return full(t.shape(), value, t.dtype(), t.device());
}

Result<Tensor> arange(double start, double end, double step, DType dtype, Device device) {
  ZELV_CHECK(check_plain_dtype(dtype, "arange"));
  if (step == 0 || !(step == step) || !(start == start) || !(end == end))
    return zelv::err("arange: invalid range");
  const double span = (end - start) / step;
  if (!(span < 9e15)) return zelv::err("arange: range too large");
  std::int64_t count = span > 0 ? static_cast<std::int64_t>(std::ceil(span)) : 0;
  ZELV_TRY(Backend * be, backend_for(device));
  return be->arange(count, start, step, dtype);
}

Result<Tensor> from_bytes(const void* data, std::size_t bytes, DType dtype, const Shape& shape, Device device) {
  ZELV_CHECK(check_shape(shape, "from_bytes"));
  auto need = dtype_storage_bytes(dtype, static_cast<std::uint64_t>(shape.numel()));
  if (!need || *need != bytes)
    return zelv::err("from_bytes: " + std::to_string(bytes) + " bytes do not hold shape " + shape.to_string() +
                     " of " + str(dtype_name(dtype)));
  ZELV_TRY(Tensor t, empty(shape, dtype, device));
  ZELV_TRY(Backend * be, backend_for(device));
  ZELV_CHECK(be->upload(*t.storage(), 0, data, bytes));
  return t;
}

namespace {
template <class T>
Result<Tensor> from_host_t(std::span<const T> v, const Shape& shape, DType dt, Device device) {
  return from_bytes(v.data(), v.size() * sizeof(T), dt, shape, device);
}
}  // namespace

Result<Tensor> from_host(std::span<const float> v, const Shape& shape, Device device) {
  return from_host_t(v, shape, DType::F32, device);
}
Result<Tensor> from_host(std::span<const double> v, const Shape& shape, Device device) {
  return from_host_t(v, shape, DType::F64, device);
}
Result<Tensor> from_host(std::span<const std::uint8_t> v, const Shape& shape, Device device) {
  return from_host_t(v, shape, DType::U8, device);
}
Result<Tensor> from_host(std::span<const std::uint32_t> v, const Shape& shape, Device device) {
  return from_host_t(v, shape, DType::U32, device);
}
Result<Tensor> from_host(std::span<const std::int64_t> v, const Shape& shape, Device device) {
  return from_host_t(v, shape, DType::I64, device);
}
Result<Tensor> scalar(double value, DType dtype, Device device) { return full(Shape{}, value, dtype, device); }

// ---------------------------------------------------------------------------
// Reading back

Result<std::vector<std::uint8_t>> to_bytes(const Tensor& t) {
  ZELV_TRY(Backend * be, detail::backend_of(t, "to_bytes"));
  ZELV_TRY(Tensor c, contiguous(t));
  auto bytes = dtype_storage_bytes(c.dtype(), static_cast<std::uint64_t>(c.numel()));
  auto off = dtype_storage_bytes(c.dtype(), static_cast<std::uint64_t>(c.offset()));
  if (!bytes || !off) return zelv::err("to_bytes: bad layout");
  std::vector<std::uint8_t> out(*bytes);
  ZELV_CHECK(be->download(*c.storage(), *off, out.data(), *bytes));
  return out;
}

namespace {
template <class T>
Result<std::vector<T>> to_vector_t(const Tensor& t, DType dt, std::string_view op) {
  ZELV_CHECK(detail::need(t, op));
  ZELV_CHECK(detail::need_plain(t, op));
  ZELV_TRY(Tensor c, to_dtype(t, dt));
  ZELV_TRY(auto bytes, to_bytes(c));
  std::vector<T> out(bytes.size() / sizeof(T));
  if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}
}  // namespace

Result<std::vector<float>> to_vector_f32(const Tensor& t) { return to_vector_t<float>(t, DType::F32, "to_vector_f32"); }
Result<std::vector<double>> to_vector_f64(const Tensor& t) { return to_vector_t<double>(t, DType::F64, "to_vector_f64"); }
Result<std::vector<std::int64_t>> to_vector_i64(const Tensor& t) {
  return to_vector_t<std::int64_t>(t, DType::I64, "to_vector_i64");
}
Result<std::vector<std::uint8_t>> to_vector_u8(const Tensor& t) {
  return to_vector_t<std::uint8_t>(t, DType::U8, "to_vector_u8");
}

Result<double> to_scalar(const Tensor& t) {
  ZELV_CHECK(detail::need(t, "to_scalar"));
  if (t.numel() != 1) return zelv::err("to_scalar: tensor of shape " + t.shape().to_string() + " is not one element");
  ZELV_TRY(auto v, to_vector_f64(t));
  return v[0];
}

// ---------------------------------------------------------------------------
// Conversion

Result<Tensor> to_dtype(const Tensor& t, DType dtype) {
  ZELV_TRY(Backend * be, detail::backend_of(t, "to_dtype"));
  if (t.dtype() == dtype && t.is_contiguous()) return t;
  // 8-bit floats only widen (to a float dtype); nothing narrows into them.
  if (t.dtype() != dtype && (is_f8(dtype) || (is_f8(t.dtype()) && !is_float(dtype))))
    return zelv::err("to_dtype: no conversion from " + str(dtype_name(t.dtype())) + " to " + str(dtype_name(dtype)));
  return be->cast(t, dtype);
}

Result<Tensor> contiguous(const Tensor& t) {
  ZELV_TRY(Backend * be, detail::backend_of(t, "contiguous"));
  if (t.is_contiguous()) return t;
  return be->cast(t, t.dtype());
}

Result<Tensor> copy(const Tensor& t) {
  ZELV_TRY(Backend * be, detail::backend_of(t, "copy"));
  return be->cast(t, t.dtype());
}

Result<Tensor> to_device(const Tensor& t, Device device) {
  ZELV_CHECK(detail::need(t, "to_device"));
  if (t.device() == device) return t;
  // Made contiguous on its own device first; then one copy straight between
  // the CPU tensor's memory and the device (a mapped weight goes up without a
  // host copy of its own).
  ZELV_TRY(Tensor c, contiguous(t));
  auto bytes = dtype_storage_bytes(c.dtype(), static_cast<std::uint64_t>(c.numel()));
  auto off = dtype_storage_bytes(c.dtype(), static_cast<std::uint64_t>(c.offset()));
  if (!bytes || !off) return zelv::err("to_device: bad layout");
  ZELV_TRY(Tensor out, empty(c.shape(), c.dtype(), device));
  if (c.device().is_cpu()) {
    ZELV_TRY(Backend * dst, backend_for(device));
    ZELV_CHECK(dst->upload(*out.storage(), 0, static_cast<const std::uint8_t*>(c.storage()->data()) + *off, *bytes));
    return out;
  }
  ZELV_TRY(Backend * src, backend_for(c.device()));
  if (device.is_cpu()) {
    ZELV_CHECK(src->download(*c.storage(), *off, out.storage()->data(), *bytes));
    return out;
  }
  std::vector<std::uint8_t> host(*bytes);
  ZELV_CHECK(src->download(*c.storage(), *off, host.data(), *bytes));
  ZELV_TRY(Backend * dst, backend_for(device));
  ZELV_CHECK(dst->upload(*out.storage(), 0, host.data(), *bytes));
  return out;
}

// ---------------------------------------------------------------------------
// Views

namespace detail {

// The stride computation of a view: groups of old dimensions that are
// contiguous among themselves can be re-split into any new extents.
bool view_strides(const Tensor& t, const Shape& shape, Strides& out) {
  const Shape& os = t.shape();
  const Strides& ost = t.strides();
  out = shape;
  if (t.numel() == 0) {
    out = contiguous_strides(shape);
    return true;
  }
  int view_d = shape.rank() - 1;
  std::int64_t chunk_base_stride = os.rank() ? ost[os.rank() - 1] : 1;
  std::int64_t tensor_numel = 1, view_numel = 1;
  for (int tensor_d = os.rank() - 1; tensor_d >= 0; --tensor_d) {
    tensor_numel *= os[tensor_d];
    if (tensor_d == 0 || (os[tensor_d - 1] != 1 && ost[tensor_d - 1] != tensor_numel * chunk_base_stride)) {
      while (view_d >= 0 && (view_numel < tensor_numel || shape[view_d] == 1)) {
        out[view_d] = view_numel * chunk_base_stride;
        view_numel *= shape[view_d];
        --view_d;
      }
      if (view_numel != tensor_numel) return false;
      if (tensor_d > 0) {
        chunk_base_stride = ost[tensor_d - 1];
        tensor_numel = 1;
        view_numel = 1;
      }
    }
  }
  return view_d == -1;
}

}  // namespace detail

Result<Tensor> reshape(const Tensor& t, std::span<const std::int64_t> dims) {
  ZELV_CHECK(detail::need(t, "reshape"));
  if (dims.size() > static_cast<std::size_t>(kMaxRank)) return zelv::err("reshape: too many dimensions");
  Shape s(dims);
  int infer = -1;
  std::int64_t known = 1;
  for (int i = 0; i < s.rank(); ++i) {
    if (s[i] == -1) {
      if (infer >= 0) return zelv::err("reshape: more than one -1 in " + s.to_string());
      infer = i;
    } else if (s[i] < 0) {
      return zelv::err("reshape: negative extent in " + s.to_string());
    } else if (__builtin_mul_overflow(known, s[i], &known)) {
      return zelv::err("reshape: shape " + s.to_string() + " overflows");
    }
  }
  if (infer >= 0) {
    if (known == 0 || t.numel() % known != 0)
      return zelv::err("reshape: cannot infer " + s.to_string() + " from " + t.shape().to_string());
    s[infer] = t.numel() / known;
    known = t.numel();
  }
  if (known != t.numel())
    return zelv::err("reshape: shape " + s.to_string() + " does not match " + t.shape().to_string());
  if (is_quantized(t.dtype())) {
    if (!t.is_contiguous() || (s.rank() && s.back() % dtype_info(t.dtype()).block_elems != 0))
      return zelv::err("reshape: quantized tensor needs whole blocks in the last dimension");
    return detail::view_of(t, s, contiguous_strides(s), t.offset());
  }
  Strides st;
  if (detail::view_strides(t, s, st)) return detail::view_of(t, s, st, t.offset());
  ZELV_TRY(Tensor c, contiguous(t));
  return detail::view_of(c, s, contiguous_strides(s), c.offset());
}

Result<Tensor> reshape(const Tensor& t, std::initializer_list<std::int64_t> shape) {
  return reshape(t, std::span<const std::int64_t>(shape.begin(), shape.size()));
}

Result<Tensor> flatten(const Tensor& t, int start_dim, int end_dim) {
  ZELV_CHECK(detail::need(t, "flatten"));
  if (t.rank() == 0) return reshape(t, {1});
  ZELV_TRY(int s, detail::dim_arg(start_dim, t.rank(), "flatten"));
  ZELV_TRY(int e, detail::dim_arg(end_dim, t.rank(), "flatten"));
  if (s > e) return zelv::err("flatten: start dimension after end dimension");
  std::vector<std::int64_t> dims;
  std::int64_t m = 1;
  for (int i = 0; i < t.rank(); ++i) {
    if (i < s || i > e) dims.push_back(t.shape()[i]);
    else {
      m *= t.shape()[i];
      if (i == e) dims.push_back(m);
    }
  }
  return reshape(t, dims);
}

Result<Tensor> permute(const Tensor& t, std::span<const int> dims) {
  ZELV_CHECK(detail::need(t, "permute"));
  if (static_cast<int>(dims.size()) != t.rank())
    return zelv::err("permute: " + std::to_string(dims.size()) + " dimensions given for rank " + std::to_string(t.rank()));
  if (is_quantized(t.dtype())) return zelv::err("permute: quantized tensors cannot be permuted");
  Shape s = t.shape();
  Strides st = t.strides();
  bool seen[kMaxRank] = {};
  for (int i = 0; i < t.rank(); ++i) {
    ZELV_TRY(int d, detail::dim_arg(dims[static_cast<std::size_t>(i)], t.rank(), "permute"));
    if (seen[d]) return zelv::err("permute: repeated dimension " + std::to_string(d));
    seen[d] = true;
    s[i] = t.shape()[d];
    st[i] = t.strides()[d];
  }
  return detail::view_of(t, s, st, t.offset());
}

Result<Tensor> permute(const Tensor& t, std::initializer_list<int> dims) {
  return permute(t, std::span<const int>(dims.begin(), dims.size()));
}

Result<Tensor> transpose(const Tensor& t, int dim0, int dim1) {
  ZELV_CHECK(detail::need(t, "transpose"));
  ZELV_TRY(int a, detail::dim_arg(dim0, t.rank(), "transpose"));
  ZELV_TRY(int b, detail::dim_arg(dim1, t.rank(), "transpose"));
  int p[kMaxRank];
  for (int i = 0; i < t.rank(); ++i) p[i] = i;
  std::swap(p[a], p[b]);
  return permute(t, std::span<const int>(p, static_cast<std::size_t>(t.rank())));
}

Result<Tensor> narrow(const Tensor& t, int dim, std::int64_t start, std::int64_t length) {
  ZELV_CHECK(detail::need(t, "narrow"));
  ZELV_TRY(int d, detail::dim_arg(dim, t.rank(), "narrow"));
  const std::int64_t ext = t.shape()[d];
  if (start < 0 || length < 0 || start > ext || length > ext - start)
    return zelv::err("narrow: range " + std::to_string(start) + "+" + std::to_string(length) +
                     " out of bounds for dimension " + std::to_string(d) + " of " + t.shape().to_string());
  if (is_quantized(t.dtype()) && d != 0) return zelv::err("narrow: quantized tensors narrow only along dimension 0");
  Shape s = t.shape();
  s[d] = length;
  return detail::view_of(t, s, t.strides(), t.offset() + start * t.strides()[d]);
}

Result<Tensor> select(const Tensor& t, int dim, std::int64_t index) {
  ZELV_CHECK(detail::need(t, "select"));
  ZELV_TRY(int d, detail::dim_arg(dim, t.rank(), "select"));
  if (index < 0 || index >= t.shape()[d])
    return zelv::err("select: index " + std::to_string(index) + " out of range for dimension " + std::to_string(d) +
                     " of " + t.shape().to_string());
  ZELV_TRY(Tensor n, narrow(t, d, index, 1));
  return squeeze(n, d);
}

Result<Tensor> squeeze(const Tensor& t, int dim) {
  ZELV_CHECK(detail::need(t, "squeeze"));
  ZELV_TRY(int d, detail::dim_arg(dim, t.rank(), "squeeze"));
  if (t.shape()[d] != 1)
    return zelv::err("squeeze: dimension " + std::to_string(d) + " of " + t.shape().to_string() + " is not 1");
  Shape s = t.shape();
  Strides st = t.strides();
  s.erase(d);
  st.erase(d);
  return detail::view_of(t, s, st, t.offset());
}

Result<Tensor> unsqueeze(const Tensor& t, int dim) {
  ZELV_CHECK(detail::need(t, "unsqueeze"));
  if (t.rank() >= kMaxRank) return zelv::err("unsqueeze: rank limit reached");
  ZELV_TRY(int d, detail::dim_arg(dim, t.rank() + 1, "unsqueeze"));
  Shape s = t.shape();
  Strides st = t.strides();
  const std::int64_t stride = d < t.rank() ? t.strides()[d] * t.shape()[d] : 1;
  s.insert(d, 1);
  st.insert(d, stride);
  return detail::view_of(t, s, st, t.offset());
}

Result<Shape> broadcast_shapes(const Shape& a, const Shape& b) {
  const int r = std::max(a.rank(), b.rank());
  Shape out;
  for (int i = 0; i < r; ++i) {
    const int ia = i - (r - a.rank()), ib = i - (r - b.rank());
    const std::int64_t da = ia >= 0 ? a[ia] : 1, db = ib >= 0 ? b[ib] : 1;
    if (da != db && da != 1 && db != 1)
      return zelv::err("shape mismatch " + a.to_string() + " vs " + b.to_string());
    out.push_back(da == 1 ? db : da);
  }
  return out;
}

Result<Tensor> broadcast_to(const Tensor& t, const Shape& shape) {
  ZELV_CHECK(detail::need(t, "broadcast_to"));
  if (t.shape() == shape) return t;
  if (shape.rank() < t.rank())
    return zelv::err("broadcast_to: cannot broadcast " + t.shape().to_string() + " to " + shape.to_string());
  Strides st = shape;
  const int lead = shape.rank() - t.rank();
  for (int i = 0; i < shape.rank(); ++i) {
    if (i < lead) {
      st[i] = 0;
      continue;
    }
    const std::int64_t e = t.shape()[i - lead];
    if (e == shape[i]) st[i] = t.strides()[i - lead];
    else if (e == 1) st[i] = 0;
    else return zelv::err("broadcast_to: cannot broadcast " + t.shape().to_string() + " to " + shape.to_string());
  }
  return detail::view_of(t, shape, st, t.offset());
}

// ---------------------------------------------------------------------------
// Layout operations that copy

Result<Tensor> cat(std::span<const Tensor> ts, int dim) {
  if (ts.empty()) return zelv::err("cat: no tensors");
  const Tensor& f = ts[0];
  ZELV_TRY(Backend * be, detail::backend_of(f, "cat"));
  ZELV_CHECK(detail::need_plain(f, "cat"));
  ZELV_TRY(int d, detail::dim_arg(dim, f.rank(), "cat"));
  Shape out = f.shape();
  std::int64_t total = 0;
  for (const Tensor& t : ts) {
    ZELV_CHECK(detail::need(t, "cat"));
    ZELV_CHECK(detail::same_dtype(f, t, "cat"));
    bool ok = t.rank() == f.rank();
    for (int i = 0; ok && i < f.rank(); ++i)
      if (i != d && t.shape()[i] != f.shape()[i]) ok = false;
    if (!ok) return zelv::err("cat: shape mismatch " + f.shape().to_string() + " vs " + t.shape().to_string() +
                              " along dimension " + std::to_string(d));
    total += t.shape()[d];
  }
  out[d] = total;
  ZELV_TRY(Tensor o, empty(out, f.dtype(), f.device()));
  std::int64_t pos = 0;
  for (const Tensor& t : ts) {
    ZELV_TRY(Tensor part, narrow(o, d, pos, t.shape()[d]));
    ZELV_CHECK(be->copy_into(part, t));
    pos += t.shape()[d];
  }
  return o;
}

Result<Tensor> cat(std::initializer_list<Tensor> ts, int dim) {
  return cat(std::span<const Tensor>(ts.begin(), ts.size()), dim);
}

Result<Tensor> stack(std::span<const Tensor> ts, int dim) {
  if (ts.empty()) return zelv::err("stack: no tensors");
  std::vector<Tensor> us;
  us.reserve(ts.size());
  for (const Tensor& t : ts) {
    ZELV_CHECK(detail::need(t, "stack"));
    if (t.shape() != ts[0].shape())
      return zelv::err("stack: shape mismatch " + ts[0].shape().to_string() + " vs " + t.shape().to_string());
    ZELV_TRY(Tensor u, unsqueeze(t, dim));
    us.push_back(std::move(u));
  }
  ZELV_TRY(int d, detail::dim_arg(dim, ts[0].rank() + 1, "stack"));
  return cat(us, d);
}

Result<Tensor> stack(std::initializer_list<Tensor> ts, int dim) {
  return stack(std::span<const Tensor>(ts.begin(), ts.size()), dim);
}

Result<std::vector<Tensor>> chunk(const Tensor& t, int chunks, int dim) {
  ZELV_CHECK(detail::need(t, "chunk"));
  if (chunks <= 0) return zelv::err("chunk: chunk count must be positive");
  ZELV_TRY(int d, detail::dim_arg(dim, t.rank(), "chunk"));
  const std::int64_t ext = t.shape()[d];
  const std::int64_t size = std::max<std::int64_t>(1, (ext + chunks - 1) / chunks);
  std::vector<Tensor> out;
  for (std::int64_t s = 0; s < ext; s += size) {
    ZELV_TRY(Tensor p, narrow(t, d, s, std::min(size, ext - s)));
    out.push_back(std::move(p));
  }
  if (ext == 0) out.push_back(t);
  return out;
}

Result<Tensor> repeat(const Tensor& t, std::span<const std::int64_t> reps) {
  ZELV_CHECK(detail::need(t, "repeat"));
  if (static_cast<int>(reps.size()) < t.rank())
    return zelv::err("repeat: fewer repeat counts than dimensions of " + t.shape().to_string());
  const int r = static_cast<int>(reps.size());
  if (2 * r > kMaxRank) {
    // Fall back to repeated cat for high ranks.
    Tensor cur = t;
    for (int i = 0; i < r - t.rank(); ++i) {
      ZELV_TRY(cur, unsqueeze(cur, 0));
    }
    for (int d = 0; d < r; ++d) {
      if (reps[static_cast<std::size_t>(d)] < 0) return zelv::err("repeat: negative count");
      std::vector<Tensor> parts(static_cast<std::size_t>(reps[static_cast<std::size_t>(d)]), cur);
      if (parts.empty()) {
        Shape s = cur.shape();
        s[d] = 0;
        ZELV_TRY(cur, empty(s, cur.dtype(), cur.device()));
      } else {
        ZELV_TRY(cur, cat(parts, d));
      }
    }
    return cur;
  }
  // View as (1, d0, 1, d1, ...), broadcast to (r0, d0, r1, d1, ...), copy.
  Tensor cur = t;
  for (int i = 0; i < r - t.rank(); ++i) {
    ZELV_TRY(cur, unsqueeze(cur, 0));
  }
  Shape inter, target, result;
  Strides ist;
  for (int d = 0; d < r; ++d) {
    const std::int64_t n = reps[static_cast<std::size_t>(d)];
    if (n < 0) return zelv::err("repeat: negative count");
    inter.push_back(1);
    ist.push_back(0);
    inter.push_back(cur.shape()[d]);
    ist.push_back(cur.strides()[d]);
    target.push_back(n);
    target.push_back(cur.shape()[d]);
    result.push_back(n * cur.shape()[d]);
  }
  Tensor v = detail::view_of(cur, inter, ist, cur.offset());
  ZELV_TRY(Tensor b, broadcast_to(v, target));
  ZELV_TRY(Tensor c, copy(b));
  return reshape(c, result.to_vector());
}

Result<Tensor> repeat(const Tensor& t, std::initializer_list<std::int64_t> reps) {
  return repeat(t, std::span<const std::int64_t>(reps.begin(), reps.size()));
}

Result<Tensor> pad_zeros(const Tensor& t, int dim, std::int64_t before, std::int64_t after) {
  ZELV_TRY(Backend * be, detail::backend_of(t, "pad_zeros"));
  ZELV_CHECK(detail::need_plain(t, "pad_zeros"));
  ZELV_TRY(int d, detail::dim_arg(dim, t.rank(), "pad_zeros"));
  if (before < 0 || after < 0) return zelv::err("pad_zeros: negative padding");
  Shape s = t.shape();
  s[d] += before + after;
  ZELV_TRY(Tensor o, zeros(s, t.dtype(), t.device()));
  ZELV_TRY(Tensor part, narrow(o, d, before, t.shape()[d]));
  ZELV_CHECK(be->copy_into(part, t));
  return o;
}

Result<Tensor> pad2d(const Tensor& t, std::int64_t left, std::int64_t right, std::int64_t top, std::int64_t bottom) {
  ZELV_TRY(Backend * be, detail::backend_of(t, "pad2d"));
  ZELV_CHECK(detail::need_plain(t, "pad2d"));
  if (t.rank() < 2) return zelv::err("pad2d: needs rank 2 or more, got " + t.shape().to_string());
  if (left < 0 || right < 0 || top < 0 || bottom < 0) return zelv::err("pad2d: negative padding");
  Shape s = t.shape();
  s[t.rank() - 1] += left + right;
  s[t.rank() - 2] += top + bottom;
  ZELV_TRY(Tensor o, zeros(s, t.dtype(), t.device()));
  ZELV_TRY(Tensor p1, narrow(o, -1, left, t.dim(-1)));
  ZELV_TRY(Tensor p2, narrow(p1, -2, top, t.dim(-2)));
  ZELV_CHECK(be->copy_into(p2, t));
  return o;
}

}  // namespace zelv_tensor
