// ZELV's tensor library: n-dimensional arrays on a device, the operations the
// diffusion networks need, a seeded generator per device and a memory-mapped
// safetensors weight store.
//
// Include this header for everything; the pieces live in
//   tensor/dtype.hpp        element types, f16/bf16 conversions
//   tensor/shape.hpp        Shape / Strides
//   tensor/device.hpp       Device
//   tensor/ops.hpp          every operation (creation, views, math, networks)
//   tensor/random.hpp       the per-device generator
//   tensor/safetensors.hpp  safetensors files and the weight store
//   tensor/backend.hpp      the interface a device back end implements
//
// Conventions
// - Errors are values: every operation that can fail returns
//   zelv::Result<Tensor> (or Result<T>), with an error text that names the
//   operation and the offending shapes or dtypes, e.g.
//   "add: shape mismatch [2, 3] vs [4]" or "matmul: dtype mismatch f32 vs f16".
// - Tensors are immutable values with shared storage: operations return new
//   tensors and never write into their inputs. View operations (reshape of a
//   contiguous tensor, transpose, permute, narrow, select, squeeze, unsqueeze,
//   broadcast_to) share storage and copy nothing.
// - Dimension arguments may be negative (-1 is the last dimension).
// - Binary operations need equal dtypes and devices; nothing is promoted
//   implicitly. Shapes broadcast as in numpy (trailing dimensions aligned,
//   extent 1 stretches).
// - 16-bit float tensors are computed in f32 and rounded once to the output
//   dtype, round to nearest even. Sums and the statistics of normalisations
//   add up in f64 totals.
// - Every operation accepts strided (non-contiguous) inputs.
//
// Example (a linear layer with GELU, weights from a safetensors file):
//
//   namespace zt = zelv_tensor;
//   ZELV_TRY(auto store, zt::WeightStore::open({path}, zt::DType::F16));
//   auto fc = store.scoped("mlp.fc1");
//   ZELV_TRY(auto w, fc.get("weight", {4 * h, h}));
//   ZELV_TRY(auto b, fc.get("bias", {4 * h}));
//   ZELV_TRY(auto y, zt::linear(x, w, &b));       // x: (..., h) f16
//   ZELV_TRY(auto g, zt::gelu_tanh(y));
//   ZELV_TRY(auto m, zt::max_all(g));
//   ZELV_TRY(double peak, zt::to_scalar(m));
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "tensor/device.hpp"
#include "tensor/dtype.hpp"
#include "tensor/shape.hpp"
#include "tensor/storage.hpp"

namespace zelv_tensor {

template <class T>
using Result = zelv::Result<T>;
using zelv::Status;

class Tensor {
 public:
  // An undefined tensor (no storage). Only `defined()` may be asked of it.
  Tensor() = default;

  // For back ends and views: a tensor over `storage` with the given layout.
  // `offset` and `strides` count elements. The caller guarantees that every
  // addressed element lies inside the storage.
  Tensor(std::shared_ptr<Storage> storage, DType dtype, const Shape& shape, const Strides& strides,
         std::int64_t offset);

  bool defined() const { return storage_ != nullptr; }
  DType dtype() const { return dtype_; }
  Device device() const;
  const Shape& shape() const { return shape_; }
  const Strides& strides() const { return strides_; }
  std::int64_t offset() const { return offset_; }
  int rank() const { return shape_.rank(); }
  // Extent of dimension `d` (negative counts from the end). Asserts the
  // range; out of range gives 0 in release builds.
  std::int64_t dim(int d) const;
  std::int64_t numel() const { return shape_.numel(); }
  // Row-major with no gaps (extent-1 dimensions may have any stride).
  bool is_contiguous() const;
  const std::shared_ptr<Storage>& storage() const { return storage_; }

  // Diagnostic text: "Tensor[dims 1, 4, 64, 64; f32, cpu]".
  std::string to_string() const;

 private:
  std::shared_ptr<Storage> storage_;
  DType dtype_ = DType::F32;
  Shape shape_;
  Strides strides_;
  std::int64_t offset_ = 0;
};

}  // namespace zelv_tensor

#include "tensor/ops.hpp"
#include "tensor/random.hpp"
