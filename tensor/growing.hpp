// GrowingTensor: a tensor that grows along one dimension by appending, such
// as a network's attention cache. Room is reserved ahead (twice the length
// needed whenever it runs out) and each appended part is written once
// after what is already held, so a step costs the size of its part, not of
// the whole.
//
// `view()` hands out ordinary immutable tensors: the filled prefix, a strided
// view of the reserved block. Appending writes only positions past every
// prefix handed out, and a block that a view still holds is never written
// again after `clear()` (fresh room is taken instead), so views stay valid
// and unchanged for as long as they live.
//
// Threads: one owner at a time; views may go to other threads.
// Errors: a part whose dtype, device, rank or other extents differ from the
// first part's, quantized dtypes, and sizes that do not fit memory are
// refused with a message; a refused append leaves the contents unchanged.
#pragma once

#include <cstdint>

#include "tensor/tensor.hpp"

namespace zelv_tensor {

class GrowingTensor {
 public:
  // Grows along dimension `dim` (negative counts from the end of the first
  // part's rank).
  explicit GrowingTensor(int dim) : dim_(dim) {}

  // Adds `part` after the held contents along the growing dimension.
  Status append(const Tensor& part);
  // The held contents (undefined before the first append and after clear).
  Tensor view() const { return view_; }
  // Positions held along the growing dimension.
  std::int64_t length() const { return length_; }
  // Positions that fit before the next reallocation.
  std::int64_t capacity() const { return capacity_; }
  // The most positions the owner expects to hold: while they suffice, the
  // first reservation takes room for all of them at once and no more
  // (appends past it are still taken, growing as before). 0, the default,
  // means no expectation.
  void set_expected_length(std::int64_t length) { expected_ = length; }
  // Empties the tensor. The reserved block is kept for the next appends
  // unless a view of it is still alive.
  void clear();

 private:
  int dim_;
  Tensor block_;  // the reserved block, capacity_ positions along the dimension
  Tensor view_;   // the filled prefix of block_
  std::int64_t length_ = 0;
  std::int64_t capacity_ = 0;
  std::int64_t expected_ = 0;
};

}  // namespace zelv_tensor
