#include "tensor/tensor.hpp"

#include <cassert>

#include "tensor/backend.hpp"

namespace zelv_tensor {

Tensor::Tensor(std::shared_ptr<Storage> storage, DType dtype, const Shape& shape, const Strides& strides,
               std::int64_t offset)
    : storage_(std::move(storage)), dtype_(dtype), shape_(shape), strides_(strides), offset_(offset) {}

Device Tensor::device() const { return storage_ ? storage_->device() : Device::cpu(); }

std::int64_t Tensor::dim(int d) const {
  auto n = normalize_dim(d, shape_.rank());
  assert(n.has_value());
  return n ? shape_[*n] : 0;
}

bool Tensor::is_contiguous() const {
  std::int64_t expect = 1;
  for (int i = shape_.rank() - 1; i >= 0; --i) {
    if (shape_[i] == 1) continue;
    if (strides_[i] != expect) return false;
    expect *= shape_[i];
  }
  return true;
}

std::string Tensor::to_string() const {
  if (!defined()) return "Tensor[undefined]";
  std::string s = "Tensor[dims ";
  for (int i = 0; i < shape_.rank(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape_[i]);
  }
  s += "; ";
  s += dtype_name(dtype_);
  s += ", " + device().to_string() + "]";
  return s;
}

}  // namespace zelv_tensor
