#include "tensor/growing.hpp"

#include <algorithm>
#include <limits>

#include "tensor/front.hpp"

namespace zelv_tensor {

namespace {

// The first reservation holds at least this many positions.
constexpr std::int64_t kMinCapacity = 16;

}  // namespace

Status GrowingTensor::append(const Tensor& part) {
  ZELV_TRY(Backend * be, detail::backend_of(part, "GrowingTensor::append"));
  ZELV_CHECK(detail::need_plain(part, "GrowingTensor::append"));
  const int rank = block_.defined() ? block_.rank() : part.rank();
  ZELV_TRY(int d, detail::dim_arg(dim_, rank, "GrowingTensor::append"));
  if (block_.defined()) {
    ZELV_CHECK(detail::same_dtype(block_, part, "GrowingTensor::append"));
    bool fits = part.rank() == rank;
    for (int i = 0; fits && i < rank; ++i)
      if (i != d && part.shape()[i] != block_.shape()[i]) fits = false;
    if (!fits)
      return zelv::err("GrowingTensor::append: part " + part.shape().to_string() + " does not fit " +
                       view_.shape().to_string() + " along dimension " + std::to_string(d));
  }
  const std::int64_t add = part.shape()[d];
  if (add == 0) return {};
  if (length_ > std::numeric_limits<std::int64_t>::max() - add)
    return zelv::err("GrowingTensor::append: length overflows");
  const std::int64_t need = length_ + add;

  if (!block_.defined() || need > capacity_) {
    // Room for twice what is needed (so the step after a long first part
    // does not move it all again), or at once for all the owner expects (a
    // long run of parts then never holds two blocks), then carry the held
    // prefix over.
    std::int64_t cap = need <= std::numeric_limits<std::int64_t>::max() / 2 ? 2 * need : need;
    cap = std::max(cap, kMinCapacity);
    if (expected_ >= need) cap = expected_;
    Shape s = block_.defined() ? block_.shape() : part.shape();
    s[d] = cap;
    auto fresh = empty(s, part.dtype(), part.device());
    if (!fresh && cap > need) {
      // Doubling may ask for more than is free; exactly enough may still fit.
      s[d] = need;
      fresh = empty(s, part.dtype(), part.device());
    }
    if (!fresh) return zelv::err("GrowingTensor::append: " + fresh.error());
    if (length_ > 0) {
      ZELV_TRY(Tensor head, narrow(*fresh, d, 0, length_));
      ZELV_CHECK(be->copy_into(head, view_));
    }
    block_ = std::move(*fresh);
    capacity_ = s[d];
  }
  // Positions length_.. are past every view handed out (and the block is
  // fresh or no longer shared since clear()), so nobody sees this write.
  ZELV_TRY(Tensor tail, narrow(block_, d, length_, add));
  ZELV_CHECK(be->copy_into(tail, part));
  ZELV_TRY(view_, narrow(block_, d, 0, need));
  length_ = need;
  return {};
}

void GrowingTensor::clear() {
  view_ = Tensor();
  length_ = 0;
  // Views of the old contents keep the storage alive: writing over it again
  // would change them, so the block is dropped.
  if (block_.defined() && block_.storage().use_count() > 1) {
    block_ = Tensor();
    capacity_ = 0;
  }
}

}  // namespace zelv_tensor
