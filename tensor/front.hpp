// Helpers shared by the front-end operation files (not part of the API).
#pragma once

#include <string>
#include <string_view>

#include "tensor/backend.hpp"
#include "tensor/tensor.hpp"

namespace zelv_tensor::detail {

inline std::string str(std::string_view a) { return std::string(a); }

inline Status need(const Tensor& t, std::string_view op) {
  if (!t.defined()) return zelv::err(str(op) + ": undefined tensor");
  return {};
}

inline Result<Backend*> backend_of(const Tensor& t, std::string_view op) {
  if (!t.defined()) return zelv::err(str(op) + ": undefined tensor");
  return backend_for(t.device());
}

inline Status same_dtype(const Tensor& a, const Tensor& b, std::string_view op) {
  if (a.dtype() != b.dtype())
    return zelv::err(str(op) + ": dtype mismatch " + str(dtype_name(a.dtype())) + " vs " + str(dtype_name(b.dtype())));
  if (a.device() != b.device())
    return zelv::err(str(op) + ": device mismatch " + a.device().to_string() + " vs " + b.device().to_string());
  return {};
}

inline Status need_float(const Tensor& t, std::string_view op) {
  if (!is_float(t.dtype())) return zelv::err(str(op) + ": unsupported dtype " + str(dtype_name(t.dtype())));
  return {};
}

inline Status need_plain(const Tensor& t, std::string_view op) {
  if (is_quantized(t.dtype()))
    return zelv::err(str(op) + ": unsupported dtype " + str(dtype_name(t.dtype())) + " (quantized)");
  if (is_f8(t.dtype()))
    return zelv::err(str(op) + ": unsupported dtype " + str(dtype_name(t.dtype())) + " (8-bit float: widen it first)");
  return {};
}

inline Result<int> dim_arg(int dim, int rank, std::string_view op) {
  auto d = normalize_dim(dim, rank);
  if (!d) return zelv::err(str(op) + ": dimension " + std::to_string(dim) + " out of range for rank " + std::to_string(rank));
  return *d;
}

// A view with new layout over the same storage.
inline Tensor view_of(const Tensor& t, const Shape& shape, const Strides& strides, std::int64_t offset) {
  return Tensor(t.storage(), t.dtype(), shape, strides, offset);
}

// Tries to express `t` with `shape` (same numel) without copying.
bool view_strides(const Tensor& t, const Shape& shape, Strides& out);

}  // namespace zelv_tensor::detail
